/* CSV tables: parse comma-separated text (RFC 4180) into rows and cells that
 * can be read by position or by header name, and format single rows.
 *
 * Reading (K_csv_parse): cells are separated by the delimiter; rows end at
 * CR LF, LF or a lone CR. A cell that starts with the quote character runs
 * to the closing quote; inside it a doubled quote stands for one and
 * delimiters and line breaks are part of the cell; after the closing quote
 * only blanks may come before the next delimiter or line end. A quote inside
 * an unquoted cell is an ordinary character. Lines with no characters at all
 * are skipped (they are not rows of one empty cell); a final line end does
 * not start a row. A UTF-8 byte order mark at the start is skipped. Rows may
 * have different numbers of cells. Cell bytes are kept as they are (no
 * trimming, no re-encoding).
 *
 * Result convention: int calls return K_OK or a K_E* code (common.h). */
#ifndef KSTD_CSV_H
#define KSTD_CSV_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_csv K_csv_t;

/* Flags of K_csv_parse. */
enum {
    K_CSV_HEADER = 1, /* the first row holds column names: it is not a data row,
                       * and cells can be looked up by name */
};

/* Parses len bytes; delimiter must not be CR, LF or the quote; quote 0 means
 * no quoting. Returns a new table (K_csv_destroy) or NULL when the text is
 * malformed (an unterminated quoted cell, text after a closing quote), the
 * arguments are invalid or memory runs out. An empty text gives a table with
 * no rows. */
K_API K_csv_t *K_csv_parse(const char *data, size_t len, char delimiter, char quote, unsigned flags);
/* The same with the reason: K_OK with *out, K_EPARSE with a text such as
 * "line 4: unterminated quoted cell (opened on line 2)" in err, K_EINVAL,
 * K_ENOMEM. */
K_API int K_csv_parse_ex(const char *data, size_t len, char delimiter, char quote, unsigned flags,
                         K_csv_t **out, char *err, size_t errlen);
K_API void K_csv_destroy(K_csv_t *csv);                 /* NULL is ignored */

/* Number of data rows (the header row not counted). */
K_API size_t K_csv_rows(const K_csv_t *csv);
/* Number of cells of data row row (0 past the end). */
K_API size_t K_csv_cols(const K_csv_t *csv, size_t row);
/* A cell of a data row, owned by the table; NULL when row or col is past the
 * end. *len variant: cells may hold NUL bytes. */
K_API const char *K_csv_cell(const K_csv_t *csv, size_t row, size_t col);
K_API const char *K_csv_cell_len(const K_csv_t *csv, size_t row, size_t col, size_t *len);

/* Header row (K_CSV_HEADER): number of names and the name of a column. */
K_API size_t K_csv_header_count(const K_csv_t *csv);
K_API const char *K_csv_header(const K_csv_t *csv, size_t col);
/* Column of a header name, or -1. Names compare with blanks (spaces, tabs)
 * around both sides removed and ignoring ASCII letter case, so " Name "
 * finds the column "name"; of two equal names the first counts. */
K_API long long K_csv_column(const K_csv_t *csv, const char *name);
/* Cell of a data row by header name: NULL when there is no such column or no
 * such row; "" when the row is shorter than the header. */
K_API const char *K_csv_cell_by_name(const K_csv_t *csv, size_t row, const char *name);

/* Formats one row: cells (NULL cells are empty) separated by delimiter and
 * ended by CR LF. lens gives each cell's byte count (NULL: each is a C
 * string). With a quote character, a cell holding the delimiter, CR or LF
 * is written between quotes, and one holding the quote character is written
 * between quotes with that character doubled. With quote 0 nothing is
 * quoted: CR and LF become a blank, the delimiter becomes ';' (',' when the
 * delimiter is ';') and '"' is dropped. New memory (K_free), *outlen (may be
 * NULL) gets its length; NULL on invalid arguments or no memory. */
K_API char *K_csv_format_row(const char *const *cells, const size_t *lens, size_t count, char delimiter,
                             char quote, size_t *outlen);

#ifdef __cplusplus
}
#endif

#endif
