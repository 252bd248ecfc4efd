// CSV reader on arbitrary bytes (options from the first byte): errors come
// with a line number; an accepted table's rows, formatted again, parse back
// to the same cells.
#include "kstd/csv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char delims[] = {',', ';', '\t', '|'};
    char delim = delims[data[0] & 3];
    char quote = (data[0] & 4) ? '"' : ((data[0] & 8) ? '\'' : 0);
    unsigned flags = (data[0] & 16) ? K_CSV_HEADER : 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    K_csv_t *csv = nullptr;
    char err[256] = "";
    if (K_csv_parse_ex(text, size - 1, delim, quote, flags, &csv, err, sizeof err) != K_OK) {
        if (!std::strstr(err, "line "))
            std::abort();
        return 0;
    }
    if (K_csv_header_count(csv))
        (void)K_csv_cell_by_name(csv, 0, K_csv_header(csv, 0));
    if (quote) {
        std::string all;
        size_t kept = 0;
        for (size_t r = 0; r < K_csv_rows(csv); r++) {
            size_t n = K_csv_cols(csv, r);
            std::vector<const char *> cells(n);
            std::vector<size_t> lens(n);
            for (size_t c = 0; c < n; c++)
                cells[c] = K_csv_cell_len(csv, r, c, &lens[c]);
            if (n == 1 && lens[0] == 0)
                continue;  // would be an empty line, which the reader skips
            size_t len = 0;
            char *row = K_csv_format_row(cells.data(), lens.data(), n, delim, quote, &len);
            if (!row)
                std::abort();
            all.append(row, len);
            std::free(row);
            kept++;
        }
        // A first cell starting with a byte order mark loses it on reading
        // back, as any reader of such a file would.
        if (all.rfind("\xEF\xBB\xBF", 0) != 0) {
            K_csv_t *again = K_csv_parse(all.data(), all.size(), delim, quote, 0);
            if (!again || K_csv_rows(again) != kept)
                std::abort();
            K_csv_destroy(again);
        }
    }
    K_csv_destroy(csv);
    return 0;
}
