/* Text helpers: amounts in hundredths, strict number conversion, line
 * wrapping for small displays, hex dumps for logs, ASCII case-insensitive
 * comparison and trimming.
 *
 * Texts are byte strings (Latin-1 or ASCII); "case" means ASCII letters
 * only. Results follow common.h: int calls answer K_OK or a K_E* code unless
 * said otherwise; new memory is released with K_free. */
#ifndef KSTD_STR_H
#define KSTD_STR_H

#include "kstd/common.h"
#include "kstd/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------- amounts */

/* Decimal text to hundredths: "12.34" -> 1234, "12.3" -> 1230, "12" -> 1200,
 * "-1.5" -> -150, ".5" -> 50; decimals past the second are dropped
 * ("1.239" -> 123). Leading blanks and one sign are allowed; reading stops
 * at the first other character, so "12.34abc" gives 1234 and text with no
 * digits gives 0. A value beyond the int64_t range saturates at
 * INT64_MAX / INT64_MIN rather than wrapping. */
K_API int64_t K_atofi100(const char *text);

/* Strict form: the whole text (leading and trailing blanks allowed) must be
 * an optional sign, digits and optionally a point and digits, at least one
 * digit in all. K_OK with *out in hundredths (extra decimals dropped as
 * above), K_EPARSE for anything else (NULL, empty, "1.2.3", "12a", "."),
 * K_ERANGE when it does not fit in int64_t (*out untouched on errors). */
K_API int K_atofi100_ex(const char *text, int64_t *out);

/* -------------------------------------------------------------- numbers */

/* Text to an unsigned number in base 2..36, or base 0: "0x"/"0X" prefix
 * for hexadecimal, otherwise decimal. Base 16 also accepts the "0x" prefix.
 * Strict: no blanks, no sign, at least one digit, every character a digit of
 * the base. K_OK with *out set; K_EPARSE for malformed text or NULL,
 * K_EINVAL for a bad base, K_ERANGE when the value does not fit (never
 * wraps). *out is untouched on errors. */
K_API int K_str_to_uint32(const char *text, int base, uint32_t *out);
K_API int K_str_to_uint64(const char *text, int base, uint64_t *out);
/* Same rules with one optional leading '-' or '+'. */
K_API int K_str_to_int64(const char *text, int base, int64_t *out);

/* 1 when text is "1", "true", "yes", "on" or "y" in any letter case, else 0
 * (also for NULL). */
K_API int K_str_istrue(const char *text);

/* ---------------------------------------------------------- line wrapping */

enum {
    K_STR_EXPLODE_TRUNCATE = 1, /* keep the lines that fit, drop the rest */
};

/* Splits text into at most max_lines lines of at most width bytes each, for
 * fixed-size displays. Words are separated by blanks (space, tab, CR); a line
 * breaks at the last blank that lets it fit, blanks at a break are dropped,
 * blanks between words on one line are kept. A word longer than width starts
 * a new line and is cut into pieces of width bytes. '\n' forces a line break
 * (an empty line between two '\n'). Leading and trailing blanks of the text
 * give no line; an empty or all-blank text gives an empty list.
 * When the text needs more than max_lines lines: with
 * K_STR_EXPLODE_TRUNCATE the first max_lines lines are returned and the rest
 * is dropped; without it the list is empty (the text does not fit).
 * Returns a new list (K_list_str_destroy); NULL only when out of memory.
 * width 0 or max_lines 0 give an empty list. */
K_API K_list_str_t *K_str_explode_lines(const char *text, size_t max_lines, size_t width, unsigned flags);

/* ------------------------------------------------------------ hex dumps */

/* Hex dump of len bytes for logs, as new text (K_free). One line per 16
 * bytes: prefix, the offset as at least four hex digits, two blanks, the
 * bytes as upper-case hex pairs separated by blanks (an extra blank after the
 * eighth), two blanks, and the bytes as characters ('.' for bytes outside
 * 0x20..0x7E), which start in the same column on a short last line. Lines
 * are separated by '\n'; the last has none. len 0 gives "". NULL when out of
 * memory or data is NULL with len > 0. With prefix "\t":
 * "\t0000  30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?" */
K_API char *K_str_hexdump(const void *data, size_t len, const char *prefix);

/* ------------------------------------------------- case and blanks (ASCII) */

/* strcmp / strncmp ignoring ASCII letter case (<0, 0, >0). NULL sorts first. */
K_API int K_str_icmp(const char *a, const char *b);
K_API int K_str_nicmp(const char *a, const char *b, size_t n);
/* 1 when text begins / ends with affix (ignoring case with the i forms). */
K_API int K_str_startswith(const char *text, const char *prefix);
K_API int K_str_istartswith(const char *text, const char *prefix);
K_API int K_str_endswith(const char *text, const char *suffix);
K_API int K_str_iendswith(const char *text, const char *suffix);
/* 1 when part occurs in text ignoring case (an empty part occurs in any
 * text); 0 for NULL. */
K_API int K_str_icontains(const char *text, const char *part);
/* In place ASCII case change; returns text. */
K_API char *K_str_upper(char *text);
K_API char *K_str_lower(char *text);
/* Removes leading and trailing blanks (space, tab, CR, LF, VT, FF) in place,
 * moving the text to the start of its memory; returns text. */
K_API char *K_str_trim(char *text);
/* The same as new memory (K_free); NULL for NULL. */
K_API char *K_str_trim_dup(const char *text);

#ifdef __cplusplus
}
#endif

#endif
