// CSV rows of the device lists and capability names.
#include "pravine/csvrow.h"

#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

#include "kstd/common.h"
#include "kstd/csv.h"

namespace {

// Frees the formatted row on each way out of csvrow_add, including when the append fails.
struct kfree {
    void operator()(void *p) const { K_free(p); }
};

} // namespace

extern "C" {

int csvrow_add(K_buf_t *buf, char quote, const csvcell_t *cells, size_t count)
{
    // A null cells pointer is accepted only with a count of zero.
    if (!buf || (count && !cells))
        return K_EINVAL;
    try {
        // Sized up front and never resized: ptrs points into these strings, and moving them could
        // leave those pointers dangling.
        std::vector<std::string> numbers(count);
        std::vector<const char *> ptrs(count);
        std::vector<size_t> lens(count);
        for (size_t i = 0; i < count; i++) {
            const csvcell_t &c = cells[i];
            if (c.kind == CSVCELL_TEXT && c.text) {
                ptrs[i] = c.text;
                lens[i] = static_cast<size_t>(c.length);
            } else if (c.kind == CSVCELL_INT) {
                numbers[i] = std::to_string(c.number);
                ptrs[i] = numbers[i].c_str();
                lens[i] = numbers[i].size();
            } else {
                // Also taken by a text cell whose text is null, so the column keeps its place in
                // the row.
                ptrs[i] = "";
                lens[i] = 0;
            }
        }
        size_t len = 0;
        std::unique_ptr<char, kfree> row(K_csv_format_row(ptrs.data(), lens.data(), count, ',', quote, &len));
        if (!row)
            return K_ENOMEM;
        return K_buf_add_bytes(buf, row.get(), len);
    } catch (...) {
        // Exceptions must not cross the C interface, so a failed allocation becomes an error code.
        return K_ENOMEM;
    }
}

// Formats a one-cell row and cuts off its line ending: abc without quoting gives n = 5, cut to 3.
// The caller owns the result; null bytes count as an empty cell, whatever len says.
char *csvrow_escape(const char *bytes, size_t len, char quote, size_t *outlen)
{
    if (outlen)
        *outlen = 0;
    const char *cells[1] = {bytes ? bytes : ""};
    size_t lens[1] = {bytes ? len : 0};
    size_t n = 0;
    char *row = K_csv_format_row(cells, lens, 1, ',', quote, &n);
    if (!row)
        return nullptr;
    // The row is the cell followed by CR LF.
    n = n >= 2 ? n - 2 : 0;
    row[n] = 0;
    if (outlen)
        *outlen = n;
    return row;
}

char *devcaps_to_str(uint32_t caps)
{
    std::string s;
    // Names come out in table order; bits that match no row are left out, and caps of 0 gives an
    // empty string.
    for (size_t i = 0; i < devcap_row_count; i++) {
        if (!(caps & devcap_rows[i].mask))
            continue;
        if (!s.empty())
            s += '|';
        s += devcap_rows[i].name;
    }
    return K_strdup(s.c_str());
}

} // extern "C"
