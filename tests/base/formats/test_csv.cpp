// CSV tables (quotes, line breaks, header lookup, errors) and the row
// formatter, with a round trip between the two.
#include "kstd/csv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct CsvDel {
    void operator()(K_csv_t *p) const { K_csv_destroy(p); }
};
using Csv = std::unique_ptr<K_csv_t, CsvDel>;

// Copies the table into nested vectors so that a whole parse result can be compared with one ==.
// The column count is asked for per row because rows may differ in length.
Rows rows_of(const K_csv_t *csv)
{
    Rows out;
    for (size_t r = 0; r < K_csv_rows(csv); r++) {
        out.emplace_back();
        for (size_t c = 0; c < K_csv_cols(csv, r); c++) {
            size_t len = 0;
            // The explicit length keeps a NUL byte inside a cell; building the string from the
            // pointer alone would cut "a\0b" to "a".
            const char *p = K_csv_cell_len(csv, r, c, &len);
            out.back().emplace_back(p, len);
        }
    }
    return out;
}

TEST(kstd_formats_csv, parse_table)
{
    // Quoting counts only when the quote is the first character of a cell: a"b,c keeps its quote,
    // while "a"  ,b loses both the quotes and the blanks after them. With quote 0 the text "a,b"
    // splits at its comma into two cells that each keep one quote. A delimiter at the end of a row
    // opens one more, empty cell.
    const struct {
        const char *name;
        std::string text;
        char delim, quote;
        Rows rows;
    } cases[] = {
        {"CR LF rows", "a,b\r\nc,d\r\n", ',', '"', {{"a", "b"}, {"c", "d"}}},
        {"LF rows, no final line end", "a,b\nc,d", ',', '"', {{"a", "b"}, {"c", "d"}}},
        {"lone CR rows", "a\rb\r", ',', '"', {{"a"}, {"b"}}},
        {"quoted delimiter", "\"a,b\",c\n", ',', '"', {{"a,b", "c"}}},
        {"doubled quotes", "\"a\"\"b\",\"\"\"\"\n", ',', '"', {{"a\"b", "\""}}},
        {"line breaks in quotes", "\"l1\r\nl2\",x\n\"l3\nl4\"\n", ',', '"', {{"l1\r\nl2", "x"}, {"l3\nl4"}}},
        {"empty cells", ",,\n\"\",x\n", ',', '"', {{"", "", ""}, {"", "x"}}},
        {"trailing delimiter", "a,\nb,", ',', '"', {{"a", ""}, {"b", ""}}},
        {"blank lines skipped", "a\n\n\r\n\nb\n\n", ',', '"', {{"a"}, {"b"}}},
        {"blanks are content", " a , b \n", ',', '"', {{" a ", " b "}}},
        {"quote inside unquoted cell", "a\"b,c\n", ',', '"', {{"a\"b", "c"}}},
        {"blanks after closing quote", "\"a\"  ,b\n", ',', '"', {{"a", "b"}}},
        {"byte order mark", "\xEF\xBB\xBFname,x\n", ',', '"', {{"name", "x"}}},
        {"ragged rows", "a,b,c\nd\n", ',', '"', {{"a", "b", "c"}, {"d"}}},
        {"semicolon and single quote", "'a;b';c\n", ';', '\'', {{"a;b", "c"}}},
        {"tab delimiter", "a\t\"b\"\t\n", '\t', '"', {{"a", "b", ""}}},
        {"no quoting", "\"a,b\"\n", ',', 0, {{"\"a", "b\""}}},
        {"NUL byte kept", std::string("a\0b,c\n", 6), ',', '"', {{std::string("a\0b", 3), "c"}}},
        {"empty text", "", ',', '"', {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Csv csv(K_csv_parse(c.text.data(), c.text.size(), c.delim, c.quote, 0));
        ASSERT_TRUE(csv);
        EXPECT_EQ(rows_of(csv.get()), c.rows);
    }
}

TEST(kstd_formats_csv, errors_name_the_line)
{
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"\"abc", "line 1: unterminated quoted cell (opened on line 1)"},
        {"a\n\"b\nc\nd", "line 4: unterminated quoted cell (opened on line 2)"},
        {"\"a\"b,c\n", "line 1: text after the closing quote of a cell"},
        {"x\n\"l1\nl2\" y\n", "line 3: text after the closing quote of a cell"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(K_csv_parse(c.text, std::strlen(c.text), ',', '"', 0), nullptr);
        // A non-null start value shows that a failed parse itself sets the result to null.
        K_csv_t *out = reinterpret_cast<K_csv_t *>(1);
        char err[128] = "";
        EXPECT_EQ(K_csv_parse_ex(c.text, std::strlen(c.text), ',', '"', 0, &out, err, sizeof err), K_EPARSE);
        EXPECT_EQ(out, nullptr);
        EXPECT_STREQ(err, c.error);
    }
    EXPECT_EQ(K_csv_parse("a", 1, ',', ',', 0), nullptr);   // delimiter equals quote
    EXPECT_EQ(K_csv_parse("a", 1, '\n', '"', 0), nullptr);  // line end as delimiter
    EXPECT_EQ(K_csv_parse(nullptr, 1, ',', '"', 0), nullptr);
}

TEST(kstd_formats_csv, header_lookup)
{
    // Row 0 has a line break inside its last cell and so covers two text lines. The "# comment"
    // line is ordinary data, as CSV has no comments here, and the last row stops after two of the
    // four columns.
    const std::string plan = " Name ,ACTION,amount,notes\r\n"
                             "t1,sale,1.00,\"two\r\nlines\"\r\n"
                             "# comment,,\r\n"
                             "t2,return\r\n";
    Csv csv(K_csv_parse(plan.data(), plan.size(), ',', '"', K_CSV_HEADER));
    ASSERT_TRUE(csv);
    // Three data rows: the header is not counted, and the quoted line break does not start a row.
    EXPECT_EQ(K_csv_rows(csv.get()), 3u);
    EXPECT_EQ(K_csv_header_count(csv.get()), 4u);
    // The header text is returned with its blanks, although lookups by name ignore them.
    EXPECT_STREQ(K_csv_header(csv.get(), 0), " Name ");
    EXPECT_EQ(K_csv_header(csv.get(), 4), nullptr);
    // A column that exists but is missing from a short row gives "", as for amount in row 2. Null
    // is kept for an unknown column name or a row past the end.
    const struct {
        size_t row;
        const char *name;
        const char *value;  // nullptr: no such column or row
    } cases[] = {
        {0, "name", "t1"},      {0, " NAME\t", "t1"},  {0, "Action", "sale"}, {0, "notes", "two\r\nlines"},
        {2, "amount", ""},      {2, "notes", ""},      {1, "name", "# comment"}, {0, "price", nullptr},
        {3, "name", nullptr},   {0, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " row " + std::to_string(c.row));
        const char *v = K_csv_cell_by_name(csv.get(), c.row, c.name);
        if (c.value) {
            EXPECT_STREQ(v, c.value);
        } else
            EXPECT_EQ(v, nullptr);
    }
    EXPECT_EQ(K_csv_column(csv.get(), "  AMOUNT "), 2);
    EXPECT_EQ(K_csv_column(csv.get(), "nope"), -1);
    EXPECT_STREQ(K_csv_cell(csv.get(), 0, 0), "t1");
    // Access by index is stricter than access by name: a cell beyond the row's end is null.
    EXPECT_EQ(K_csv_cell(csv.get(), 0, 4), nullptr);
    EXPECT_EQ(K_csv_cell(csv.get(), 3, 0), nullptr);

    // A header row alone is a table without data rows.
    Csv only(K_csv_parse("a,b\n", 4, ',', '"', K_CSV_HEADER));
    ASSERT_TRUE(only);
    EXPECT_EQ(K_csv_rows(only.get()), 0u);
    EXPECT_EQ(K_csv_column(only.get(), "b"), 1);
}

// Formats one row of NUL-terminated cells into a std::string and frees the buffer, which belongs
// to the caller.
std::string format(const std::vector<const char *> &cells, char quote, char delim = ',')
{
    size_t len = 0;
    char *p = K_csv_format_row(cells.data(), nullptr, cells.size(), delim, quote, &len);
    std::string s(p, len);
    std::free(p);
    return s;
}

TEST(kstd_formats_csv, format_row_table)
{
    // A null cell is written like an empty one. With quote 0 nothing can be protected, so the
    // formatter alters the content instead: the delimiter is replaced, quotes are dropped, and CR
    // and LF each become a blank, which is why "l1\r\nl2" ends up with two.
    const struct {
        std::vector<const char *> cells;
        char quote;
        const char *out;
    } cases[] = {
        {{"a,b"}, '"', "\"a,b\"\r\n"},
        {{"a\"b"}, '"', "\"a\"\"b\"\r\n"},
        {{"l1\r\nl2", "x"}, '"', "\"l1\r\nl2\",x\r\n"},
        {{"plain", nullptr, "", "3"}, '"', "plain,,,3\r\n"},
        {{"a,b"}, 0, "a;b\r\n"},
        {{"a\"b"}, 0, "ab\r\n"},
        {{"l1\r\nl2"}, 0, "l1  l2\r\n"},
        {{}, '"', "\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format(c.cells, c.quote), c.out);
    }
    // When the delimiter is itself ';', the replacement is ',' instead; the comma in the second
    // cell is harmless and stays.
    EXPECT_EQ(format({"a;b", "c,d"}, 0, ';'), "a,b;c,d\r\n");

    const char *bytes[] = {"a\0b"};
    // Explicit lengths let a cell hold a NUL byte: 3 bytes of content plus CR LF make the 5 bytes
    // expected below.
    size_t lens[] = {3};
    size_t len = 0;
    char *p = K_csv_format_row(bytes, lens, 1, ',', '"', &len);
    EXPECT_EQ(std::string(p, len), std::string("a\0b\r\n", 5));
    std::free(p);
}

TEST(kstd_formats_csv, formatted_rows_parse_back)
{
    const std::string long_cell(5000, 'x');
    // The vectors hold borrowed pointers, so long_cell has to stay alive and unchanged until the
    // last comparison.
    const std::vector<std::vector<const char *>> rows = {
        {"devicetype", "manufacturer", "model"},
        {"ingenico_rba", "Ingenico", "Ingenico RBA 14+"},
        {"a,b", "say \"hi\"", "two\r\nlines"},
        {"", "\"", long_cell.c_str()},
    };
    std::string text;
    for (const auto &r : rows)
        text += format(r, '"');
    Csv csv(K_csv_parse(text.data(), text.size(), ',', '"', K_CSV_HEADER));
    ASSERT_TRUE(csv);
    // The first formatted row is taken as the header, leaving 3 data rows; rows[r] is therefore
    // found at table row r - 1 below.
    ASSERT_EQ(K_csv_rows(csv.get()), rows.size() - 1);
    for (size_t r = 1; r < rows.size(); r++)
        for (size_t c = 0; c < rows[r].size(); c++) {
            EXPECT_STREQ(K_csv_cell(csv.get(), r - 1, c), rows[r][c]) << r << "," << c;
        }
    EXPECT_STREQ(K_csv_cell_by_name(csv.get(), 0, "model"), "Ingenico RBA 14+");
}

} // namespace
