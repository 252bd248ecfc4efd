// Text helpers: amounts, strict numbers, line wrapping, hex dumps, case and
// blanks.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kstd/str.h"

namespace {

// Runs the text helpers over tables of inputs and expected results, plus single checks for null
// and limit values. The strict number readers return a status and write the value through a
// pointer, so their tables pair the two, and the output variable starts with a marker that shows a
// failed call left it alone. Strings the helpers allocate are given back with K_free, and line
// lists with K_list_str_destroy. The tests share no state and can run in any order; only the
// wrapping test goes through a local helper, explode, to compare plain vectors.
TEST(kstd_core_str, atofi100)
{
    // Amounts are expected in hundredths, so "1,000.00" read leniently stops at the comma and
    // gives 1 unit, 100. In the last two rows the whole part times 100 still fits in 64 unsigned
    // bits, but adding the cents does not: .99 would wrap to 83 and .16 to exactly 0.
    struct {
        const char *text;
        int64_t lenient;
        int strict_rc;
    } cases[] = {
        {"12.34", 1234, K_OK},
        {"12.3", 1230, K_OK},
        {"12", 1200, K_OK},
        {"12.", 1200, K_OK},
        {".5", 50, K_OK},
        {"0.05", 5, K_OK},
        {"1.239", 123, K_OK},         // extra decimals dropped, not rounded
        {"  7.10", 710, K_OK},
        {"\t-1.5", -150, K_OK},
        {"+3", 300, K_OK},
        {"12.34 ", 1234, K_OK},       // trailing blanks allowed when strict
        {"12.34abc", 1234, K_EPARSE}, // lenient stops at the first other character
        {"1,000.00", 100, K_EPARSE},
        {"1.2.3", 120, K_EPARSE},
        {"abc", 0, K_EPARSE},
        {"", 0, K_EPARSE},
        {".", 0, K_EPARSE},
        {"-", 0, K_EPARSE},
        {"- 1", 0, K_EPARSE},
        {"92233720368547758.07", INT64_MAX, K_OK},
        {"-92233720368547758.08", INT64_MIN, K_OK},
        {"92233720368547758.08", INT64_MAX, K_ERANGE},  // saturates, never wraps
        {"-92233720368547758.09", INT64_MIN, K_ERANGE},
        {"99999999999999999999999", INT64_MAX, K_ERANGE},
        // Whole units just below the reader's own limit: the cents must not
        // carry the total past 64 bits and wrap to a small amount.
        {"184467440737095516.99", INT64_MAX, K_ERANGE},
        {"-184467440737095516.16", INT64_MIN, K_ERANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(K_atofi100(c.text), c.lenient);
        // No row expects -777, so a write on a rejected text cannot go unnoticed.
        int64_t out = -777;
        EXPECT_EQ(K_atofi100_ex(c.text, &out), c.strict_rc);
        EXPECT_EQ(out, c.strict_rc == K_OK ? c.lenient : -777);
    }
    EXPECT_EQ(K_atofi100(nullptr), 0);
    EXPECT_EQ(K_atofi100_ex(nullptr, nullptr), K_EPARSE);
}

TEST(kstd_core_str, to_uint32)
{
    // Unlike amounts, these numbers allow no blanks on either side. Base 0 takes hex from a 0x
    // prefix and otherwise reads decimal, so "017" is 17 and not 15. Bases run from 2 to 36, where
    // "zz" is 35 * 36 + 35 = 1295; outside that the error is K_EINVAL, not K_EPARSE.
    struct {
        const char *text;
        int base;
        int rc;
        uint32_t value;
    } cases[] = {
        {"0", 10, K_OK, 0},
        {"4294967295", 10, K_OK, 4294967295u},
        {"4294967296", 10, K_ERANGE, 0},
        {"99999999999999999999999", 10, K_ERANGE, 0},
        {"000009C4", 16, K_OK, 0x9C4},
        {"ffffffff", 16, K_OK, 0xFFFFFFFF},
        {"0x1F", 16, K_OK, 0x1F},
        {"0x1F", 0, K_OK, 0x1F},
        {"017", 0, K_OK, 17},        // no octal surprise
        {"101", 2, K_OK, 5},
        {"zz", 36, K_OK, 1295},
        {"12a", 10, K_EPARSE, 0},
        {"-1", 10, K_EPARSE, 0},
        {" 1", 10, K_EPARSE, 0},
        {"1 ", 10, K_EPARSE, 0},
        {"", 10, K_EPARSE, 0},
        {"0x", 16, K_EPARSE, 0},
        {"2", 2, K_EPARSE, 0},
        {"1", 1, K_EINVAL, 0},
        {"1", 37, K_EINVAL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + std::string(" base ").append(std::to_string(c.base)));
        // 12345 is no row's expected value, so it reveals a write made on failure.
        uint32_t v = 12345;
        EXPECT_EQ(K_str_to_uint32(c.text, c.base, &v), c.rc);
        EXPECT_EQ(v, c.rc == K_OK ? c.value : 12345u);
    }
    EXPECT_EQ(K_str_to_uint32(nullptr, 10, nullptr), K_EPARSE);
    uint64_t u = 0;
    EXPECT_EQ(K_str_to_uint64("18446744073709551615", 10, &u), K_OK);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(K_str_to_uint64("18446744073709551616", 10, &u), K_ERANGE);
    int64_t i = 0;
    // The lowest value has a magnitude one above INT64_MAX, so a reader that parses the digits as
    // a positive int64_t and negates afterwards would reject it.
    EXPECT_EQ(K_str_to_int64("-9223372036854775808", 10, &i), K_OK);
    EXPECT_EQ(i, INT64_MIN);
    EXPECT_EQ(K_str_to_int64("9223372036854775808", 10, &i), K_ERANGE);
    EXPECT_EQ(K_str_to_int64("+12", 10, &i), K_OK);
    EXPECT_EQ(i, 12);
}

TEST(kstd_core_str, istrue)
{
    for (const char *yes : {"1", "true", "TRUE", "Yes", "on", "ON", "y", "Y"})
        EXPECT_EQ(K_str_istrue(yes), 1) << yes;
    // The whole text must match: a trailing blank or an extra letter makes it false, and so does a
    // number other than 1.
    for (const char *no : {"0", "false", "no", "off", "n", "", "yes ", "2", "truee"})
        EXPECT_EQ(K_str_istrue(no), 0) << no;
    EXPECT_EQ(K_str_istrue(nullptr), 0);
}

// Copies the lines into strings before the list is destroyed, so the result does not depend on the
// list's memory. A null list is reported as a failure here, which means an empty expected vector
// stands for a list without lines, not for null.
std::vector<std::string> explode(const char *text, size_t lines, size_t width, unsigned flags)
{
    K_list_str_t *l = K_str_explode_lines(text, lines, width, flags);
    EXPECT_NE(l, nullptr);
    std::vector<std::string> out;
    for (size_t i = 0; l && i < K_list_str_count(l); i++)
        out.emplace_back(K_list_str_get(l, i));
    K_list_str_destroy(l);
    return out;
}

TEST(kstd_core_str, explode_lines)
{
    using V = std::vector<std::string>;
    const unsigned T = K_STR_EXPLODE_TRUNCATE;
    // At width 20, "PLEASE INSERT OR" takes 16 characters and " SWIPE" would make it 22, so the
    // break comes before SWIPE. Zero lines, zero width and null text all give an empty list.
    struct {
        const char *text;
        size_t lines, width;
        unsigned flags;
        V expect;
    } cases[] = {
        {"PURCHASE $12.34", 4, 20, 0, {"PURCHASE $12.34"}},
        {"REBOOTING", 4, 20, 0, {"REBOOTING"}},
        {"PLEASE INSERT OR SWIPE YOUR CARD NOW", 4, 20, 0, {"PLEASE INSERT OR", "SWIPE YOUR CARD NOW"}},
        {"exactly twenty chars", 4, 20, 0, {"exactly twenty chars"}},
        {"a  b   c", 4, 20, 0, {"a  b   c"}},               // inner blanks kept
        {"  lead and trail  ", 4, 20, 0, {"lead and trail"}},
        {"aaa bbb", 4, 3, 0, {"aaa", "bbb"}},               // blanks at a break dropped
        {"abcdefghij", 4, 4, 0, {"abcd", "efgh", "ij"}},    // long word cut
        {"x abcdefghij", 4, 4, 0, {"x", "abcd", "efgh", "ij"}},
        {"abcdefgh", 4, 4, 0, {"abcd", "efgh"}},
        {"one\ntwo", 4, 20, 0, {"one", "two"}},
        {"one\n\nthree\n", 4, 20, 0, {"one", "", "three"}},
        {"", 4, 20, 0, {}},
        {"   \t ", 4, 20, 0, {}},
        {"\n\n", 4, 20, 0, {}},
        {"a b c d e", 2, 3, 0, {}},                         // does not fit: no line at all
        {"a b c d e", 2, 3, T, {"a b", "c d"}},             // truncated: the rest dropped
        {"a b c d e", 3, 3, 0, {"a b", "c d", "e"}},
        {"abcdefghijkl", 2, 4, T, {"abcd", "efgh"}},
        {"text", 0, 20, T, {}},
        {"text", 4, 0, T, {}},
        {nullptr, 4, 20, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(explode(c.text, c.lines, c.width, c.flags), c.expect);
    }
    // Every line respects the width for a long random-looking text.
    std::string text;
    // Words have 1 to 13 letters, so none has to be cut at width 20, and 500 of them cannot need
    // more than 1000 lines. Every seventh gap is two blanks wide, to put double blanks at some
    // breaks.
    for (int i = 0; i < 500; i++)
        text += std::string(static_cast<size_t>(i % 13 + 1), static_cast<char>('a' + i % 26)) + (i % 7 ? " " : "  ");
    V lines = explode(text.c_str(), 1000, 20, 0);
    // A text that does not fit gives no lines, and the loop below would then pass without checking
    // anything.
    ASSERT_FALSE(lines.empty());
    std::string joined;
    for (const std::string &l : lines) {
        EXPECT_LE(l.size(), 20u);
        EXPECT_FALSE(l.empty());
        EXPECT_NE(l.front(), ' ');
        EXPECT_NE(l.back(), ' ');
        joined += l;
    }
    // Blanks at a break are dropped, so only the letters and their order can be compared with the
    // source.
    std::string letters;
    for (char ch : text)
        if (ch != ' ')
            letters += ch;
    std::string joined_letters;
    for (char ch : joined)
        if (ch != ' ')
            joined_letters += ch;
    EXPECT_EQ(joined_letters, letters); // nothing lost
}

TEST(kstd_core_str, hexdump)
{
    std::string data;
    for (int i = 0; i < 20; i++)
        data += static_cast<char>(0x3A + i);
    // A zero byte inside the data shows that the length rules, not a terminator.
    data[1] = '\x00';
    // The hex column is 50 characters wide up to the text: two groups of 23, each followed by two
    // blanks. Four bytes fill 11, which leaves the 39 blanks expected on the last line. That line
    // has no newline after it.
    char *dump = K_str_hexdump(data.data(), data.size(), "\t");
    ASSERT_NE(dump, nullptr);
    // The character column lines up on a short last line too.
    EXPECT_EQ(std::string(dump), "\t0000  3A 00 3C 3D 3E 3F 40 41  42 43 44 45 46 47 48 49  :.<=>?@ABCDEFGHI\n"
                                 "\t0010  4A 4B 4C 4D" + std::string(39, ' ') + "JKLM");
    K_free(dump);
    // No data gives an empty string that still has to be freed, while null data with a length
    // gives null.
    dump = K_str_hexdump("", 0, "\t");
    EXPECT_STREQ(dump, "");
    K_free(dump);
    EXPECT_EQ(K_str_hexdump(nullptr, 3, "\t"), nullptr);
    // Bytes 20 and 7E print as themselves, 7F and 80 as dots. A null prefix adds nothing.
    dump = K_str_hexdump("\x7F\x80 ~", 4, nullptr);
    EXPECT_EQ(std::string(dump), "0000  7F 80 20 7E" + std::string(39, ' ') + ".. ~");
    K_free(dump);
}

TEST(kstd_core_str, case_and_blanks)
{
    EXPECT_EQ(K_str_icmp("Hello", "hELLO"), 0);
    EXPECT_LT(K_str_icmp("abc", "ABD"), 0);
    EXPECT_GT(K_str_icmp("abcd", "ABC"), 0);
    // These two differ only in bit 0x20, just like "A" and "a", so folding case by that bit alone
    // would wrongly make them equal.
    EXPECT_NE(K_str_icmp("@", "`"), 0);
    EXPECT_EQ(K_str_nicmp("ebtfsSale", "EBTFS", 5), 0);
    EXPECT_LT(K_str_icmp(nullptr, "a"), 0);
    EXPECT_EQ(K_str_icmp(nullptr, nullptr), 0);
    EXPECT_EQ(K_str_istartswith("EBTCBsale", "ebtcb"), 1);
    EXPECT_EQ(K_str_startswith("EBTCBsale", "ebtcb"), 0);
    EXPECT_EQ(K_str_endswith("file.csv", ".csv"), 1);
    EXPECT_EQ(K_str_iendswith("FILE.CSV", ".csv"), 1);
    // The suffix is longer than the text, so comparing from the end must not start before the
    // first character.
    EXPECT_EQ(K_str_endswith("v", ".csv"), 0);
    EXPECT_EQ(K_str_icontains("Transaction 7 is ALREADY Voided", "already voided"), 1);
    // Here the text runs out while still matching, which must not count as found.
    EXPECT_EQ(K_str_icontains("already voi", "already voided"), 0);
    EXPECT_EQ(K_str_icontains("x", ""), 1);
    EXPECT_EQ(K_str_icontains("", "a"), 0);
    EXPECT_EQ(K_str_icontains(nullptr, "a"), 0);
    char text[] = "  \tMixed Case\r\n ";
    // Trimming changes the buffer itself and moves the text to its start, which is why the next
    // two calls on the same array see no blanks.
    EXPECT_STREQ(K_str_trim(text), "Mixed Case");
    EXPECT_STREQ(K_str_upper(text), "MIXED CASE");
    EXPECT_STREQ(K_str_lower(text), "mixed case");
    char blank[] = " \t ";
    EXPECT_STREQ(K_str_trim(blank), "");
    char *t = K_str_trim_dup("  x  ");
    EXPECT_STREQ(t, "x");
    K_free(t);
}

} // namespace
