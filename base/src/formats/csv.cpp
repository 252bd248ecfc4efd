// CSV tables (RFC 4180 with the relaxations listed in csv.h) and the row
// formatter used for the CSV lists this system sends.
#include "kstd/csv.h"

#include "fmt_internal.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Rows may differ in length. A header row is moved out of rows, so index 0 is the first data row.
// The cell pointers handed out by the accessors point into these strings and last until
// K_csv_destroy.
struct K_csv {
    std::vector<std::vector<std::string>> rows;  // data rows
    std::vector<std::string> header;             // with K_CSV_HEADER
};

namespace {

// Each turn of the outer loop reads one cell, or skips one empty line; row gathers cells until a
// line ends and then moves into csv.rows. The input x,"a""b" gives the cells x and a"b. Lines are
// counted from 1 for the error texts.
int parse_table(std::string_view t, char delim, char quote, unsigned flags, K_csv &csv, std::string &err)
{
    size_t i = 0;
    // Skips a UTF-8 byte order mark, which would otherwise stick to the first cell and hide its
    // opening quote.
    if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0)
        i = 3;
    size_t line = 1;
    std::vector<std::string> row;
    std::string cell;
    const size_t n = t.size();
    auto end_of_line = [&](size_t &k) {
        // Consumes CR LF, LF or CR at k.
        if (t[k] == '\r' && k + 1 < n && t[k + 1] == '\n')
            k += 2;
        else
            k += 1;
        line++;
    };
    while (i < n) {
        // Only a line without cells is skipped. After "a," the row already holds a cell, so the
        // line end then adds an empty second one. A line of blanks is not empty either: it gives
        // one cell.
        if (row.empty() && (t[i] == '\r' || t[i] == '\n')) {
            end_of_line(i);  // a line with nothing on it
            continue;
        }
        cell.clear();
        // A quote counts only as the first character of a cell: a"b is kept as it stands. Passing
        // 0 as quote turns quoting off.
        if (quote && t[i] == quote) {
            size_t opened = line;
            i++;
            bool closed = false;
            while (i < n) {
                char c = t[i];
                if (c == quote) {
                    // Two quotes in a row stand for one quote character within the cell.
                    if (i + 1 < n && t[i + 1] == quote) {
                        cell += quote;
                        i += 2;
                        continue;
                    }
                    i++;
                    closed = true;
                    break;
                }
                // Line breaks inside quotes stay in the cell. For CR LF only the LF is counted, so
                // the pair is one line.
                if (c == '\n' || (c == '\r' && !(i + 1 < n && t[i + 1] == '\n')))
                    line++;
                cell += c;
                i++;
            }
            if (!closed) {
                err = std::string("line ") + std::to_string(line) + ": unterminated quoted cell (opened on line " +
                      std::to_string(opened) + ")";
                return K_EPARSE;
            }
            // Blanks after the closing quote are dropped, but a tab that is the delimiter must
            // still end the cell.
            while (i < n && kfmt::is_blank(t[i]) && t[i] != delim)
                i++;
            if (i < n && t[i] != delim && t[i] != '\r' && t[i] != '\n') {
                err = std::string("line ") + std::to_string(line) + ": text after the closing quote of a cell";
                return K_EPARSE;
            }
        } else {
            // Unquoted cells keep their leading and trailing blanks.
            size_t start = i;
            while (i < n && t[i] != delim && t[i] != '\r' && t[i] != '\n')
                i++;
            cell.assign(t.substr(start, i - start));
        }
        row.push_back(std::move(cell));
        // The text ended without a line break; the unfinished row is stored after the loop.
        if (i >= n)
            break;
        if (t[i] == delim) {
            i++;
            // The outer loop would not run again at the end of the text, so the last empty cell
            // has to be added here.
            if (i >= n)
                row.emplace_back();  // "a," ends with an empty cell
            continue;
        }
        end_of_line(i);
        csv.rows.push_back(std::move(row));
        // A moved-from vector has no specified content, and the empty-line test above relies on
        // row being empty.
        row.clear();
    }
    if (!row.empty())
        csv.rows.push_back(std::move(row));
    if ((flags & K_CSV_HEADER) && !csv.rows.empty()) {
        csv.header = std::move(csv.rows.front());
        csv.rows.erase(csv.rows.begin());
    }
    return K_OK;
}

} // namespace

extern "C" {

K_API int K_csv_parse_ex(const char *data, size_t len, char delimiter, char quote, unsigned flags, K_csv_t **out,
                         char *err, size_t errlen)
{
    // Null data is accepted only with len 0. A quote equal to the delimiter would be ambiguous,
    // and unknown flag bits are refused.
    const bool args_ok = (data || !len) && delimiter != '\r' && delimiter != '\n' && delimiter != '\0' &&
                         !(quote && quote == delimiter) && quote != '\r' && quote != '\n' &&
                         !(flags & ~static_cast<unsigned>(K_CSV_HEADER));
    return kfmt::parse_new(out, args_ok, err, errlen, [&](K_csv &csv, std::string &e) {
        return parse_table(std::string_view(data ? data : "", len), delimiter, quote, flags, csv, e);
    });
}

// Gives null for bad arguments, parse errors and lack of memory alike; K_csv_parse_ex tells them
// apart.
K_API K_csv_t *K_csv_parse(const char *data, size_t len, char delimiter, char quote, unsigned flags)
{
    K_csv_t *out = nullptr;
    K_csv_parse_ex(data, len, delimiter, quote, flags, &out, nullptr, 0);
    return out;
}

K_API void K_csv_destroy(K_csv_t *csv) { delete csv; }

K_API size_t K_csv_rows(const K_csv_t *csv) { return csv ? csv->rows.size() : 0; }

K_API size_t K_csv_cols(const K_csv_t *csv, size_t row)
{
    return csv && row < csv->rows.size() ? csv->rows[row].size() : 0;
}

// Null means that there is no such cell, and *len is then left untouched; an empty cell gives "".
// The length matters for cells with embedded NUL bytes.
K_API const char *K_csv_cell_len(const K_csv_t *csv, size_t row, size_t col, size_t *len)
{
    if (!csv || row >= csv->rows.size() || col >= csv->rows[row].size())
        return nullptr;
    const std::string &c = csv->rows[row][col];
    if (len)
        *len = c.size();
    return c.c_str();
}

K_API const char *K_csv_cell(const K_csv_t *csv, size_t row, size_t col)
{
    return K_csv_cell_len(csv, row, col, nullptr);
}

K_API size_t K_csv_header_count(const K_csv_t *csv) { return csv ? csv->header.size() : 0; }

K_API const char *K_csv_header(const K_csv_t *csv, size_t col)
{
    return csv && col < csv->header.size() ? csv->header[col].c_str() : nullptr;
}

// Ignores ASCII case and surrounding blanks, so " Name " matches "name". With duplicate names the
// first column wins; without a header the result is -1.
K_API long long K_csv_column(const K_csv_t *csv, const char *name)
{
    if (!csv || !name)
        return -1;
    std::string_view want = kfmt::trim_blanks(name);
    for (size_t k = 0; k < csv->header.size(); k++)
        if (kfmt::iequal(kfmt::trim_blanks(csv->header[k]), want))
            return static_cast<long long>(k);
    return -1;
}

// A row too short to reach a known column gives "", while an unknown column or row gives null.
K_API const char *K_csv_cell_by_name(const K_csv_t *csv, size_t row, const char *name)
{
    long long col = K_csv_column(csv, name);
    if (col < 0 || row >= csv->rows.size())
        return nullptr;
    const auto &r = csv->rows[row];
    return static_cast<size_t>(col) < r.size() ? r[static_cast<size_t>(col)].c_str() : "";
}

// Builds one line ending in CR LF as a malloc'd string, which the caller frees. Null cells are
// written as empty ones, and lens may be null when the cells are NUL-terminated.
K_API char *K_csv_format_row(const char *const *cells, const size_t *lens, size_t count, char delimiter, char quote,
                             size_t *outlen)
{
    if ((!cells && count) || delimiter == '\r' || delimiter == '\n' || delimiter == '\0' ||
        (quote && quote == delimiter))
        return nullptr;
    try {
        std::string out;
        // Stands in for the delimiter when there is no quote character to protect it.
        const char replacement = delimiter == ';' ? ',' : ';';
        for (size_t k = 0; k < count; k++) {
            if (k)
                out += delimiter;
            if (!cells[k])
                continue;
            std::string_view c(cells[k], lens ? lens[k] : std::strlen(cells[k]));
            bool special = c.find_first_of(std::string{delimiter, '\r', '\n'}) != std::string_view::npos;
            // Without a quote character this looks for '"', so that the branch which drops it is
            // taken.
            bool has_quote = c.find(quote ? quote : '"') != std::string_view::npos;
            if (!special && !has_quote) {
                out += c;
            } else if (quote) {
                // Encloses the cell and doubles its quotes: say "hi" becomes "say ""hi""".
                out += quote;
                for (char ch : c) {
                    if (ch == quote)
                        out += quote;
                    out += ch;
                }
                out += quote;
            } else {
                // Unquoted output loses information: with a comma as delimiter, the cell a,"b" is
                // written as a;b, and CR LF turns into two spaces.
                for (char ch : c) {
                    if (ch == '\r' || ch == '\n')
                        out += ' ';
                    else if (ch == delimiter)
                        out += replacement;
                    else if (ch != '"')
                        out += ch;
                }
            }
        }
        out += "\r\n";
        return kfmt::dup_out(out, outlen);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // extern "C"
