/* ktlv: EMV BER-TLV data held as hexadecimal text, parsed into tag
 * dictionaries, built back, merged, filled with typed values and dumped by
 * the names of the EMV data elements (EMV Book 3, Annex A and B).
 *
 * Conventions of the whole interface:
 * - TLV text is hexadecimal (either case, even length): a flat sequence of
 *   tag, length, value. Constructed templates (70, 77, 6F...) are not
 *   descended into; their contents are one value.
 * - A tag dictionary is a kstd string dictionary (K_hash_dict_t, keys ignore
 *   letter case). Key: the tag in upper-case hexadecimal, the whole tag (one
 *   to four bytes: "5A", "9F02", "DF8101"). Value: the element's value as
 *   hexadecimal text. The caller owns it and destroys it with
 *   K_hash_dict_destroy.
 * - Tags given to the functions below are hexadecimal text too ("9F02" or
 *   "9f02").
 * - Integer results: 1 success, 0 failure. Pointer results: NULL on failure.
 * - Error texts are written, cut to errsize, into the caller's buffer err
 *   (err may be NULL or errsize 0 when the caller does not want the text).
 * - Strings returned as "new" are allocated by kstd; the caller frees them
 *   with K_free.
 * - The library keeps no state besides a constant table: every function may
 *   be called from any thread; one dictionary must not be used by two
 *   threads at once. */
#ifndef KTLV_H
#define KTLV_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"

#if defined(KTLV_BUILDING)
#define KTLV_API __attribute__((visibility("default")))
#else
#define KTLV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Value format of a tag (EMV Book 3, 4.3: b, n, cn, an/ans). */
typedef enum {
    K_TLV_TYPE_BINARY = 0,       /* hex; shown as the hex text itself                       */
    K_TLV_TYPE_NUMBER = 1,       /* BCD digits (n); shown in decimal without leading zeros  */
    K_TLV_TYPE_CNUMBER = 2,      /* compressed numeric (cn); D shown as "=", F padding ends */
    K_TLV_TYPE_MONEY = 3,        /* BCD amount in cents; shown "units.cc"                   */
    K_TLV_TYPE_MONEY_BINARY = 4, /* big-endian binary amount in cents; shown "units.cc"     */
    K_TLV_TYPE_ASCII = 5,        /* hex of printable text; shown as the text                */
} K_tlv_type_t;

/* ------------------------------------------------------------ whole texts */

/* Parses TLV text into a new tag dictionary (caller destroys it with
 * K_hash_dict_destroy). Elements of length 0 are skipped; a known tag's
 * length must lie within the table's bounds; a one-byte 8A (authorisation
 * response code) is stored as the hex of the two characters it was written
 * with ("00" -> "3030"). NULL with a message in err when the text does not
 * parse; nothing is kept then. */
KTLV_API K_hash_dict_t *K_tlv_parse_tlv(const char *tlv, char *err, size_t errsize);

/* Builds TLV text from dict for the tags in taglist: entries separated by
 * "|", each a tag with an optional suffix "*" (the tag is required) or "!"
 * (left out when its value is empty or all zeros); empty entries are
 * ignored. A NULL or empty taglist means every tag of dict in its order.
 * Returns new text (caller frees with K_free) with upper-case tags and
 * lengths and the values as stored; NULL with a message when an entry is
 * invalid, a required tag is missing or no listed tag is present. */
KTLV_API char *K_tlv_output_tlv(const char *taglist, const K_hash_dict_t *dict, char *err, size_t errsize);

/* Parses both texts, lets the second's tags replace the first's (the first's
 * order kept, new tags appended) and returns every tag as new TLV text
 * (caller frees with K_free). NULL with the parse or build message otherwise. */
KTLV_API char *K_tlv_merge_tlv(const char *first, const char *second, char *err, size_t errsize);

/* The BER length field of the value stored under key, as new upper-case hex
 * text (caller frees with K_free): "7F" for 127 bytes, "81C8" for 200,
 * "82012C" for 300. NULL when dict lacks the key. */
KTLV_API char *K_tlv_tag_get_data_length(const K_hash_dict_t *dict, const char *key);

/* -------------------------------------------------------------- tag table */

/* Name of the EMV data element (static text), NULL for a tag not in the table. */
KTLV_API const char *K_tlv_tag_name(const char *tag);
/* Minimum and maximum value length in bytes (0: no bound); both 0 for a tag
 * not in the table. Either pointer may be NULL. */
KTLV_API void K_tlv_tag_lens(const char *tag, uint64_t *min, uint64_t *max);
/* Value format; K_TLV_TYPE_BINARY for a tag not in the table. */
KTLV_API K_tlv_type_t K_tlv_tag_type(const char *tag);

/* ---------------------------------------------------------- typed inserts */

/* Each insert checks the value against the tag's format and length bounds
 * and inserts or replaces it under the tag in upper case. 1 on success; 0
 * with a message in err, dict unchanged, on failure. */

/* value: hexadecimal text of the value's bytes. */
KTLV_API int K_tlv_tag_insert_binary(K_hash_dict_t *dict, const char *tag, const char *value, char *err,
                                     size_t errsize);
/* text: printable characters, stored hex-encoded; ASCII and unknown tags only. */
KTLV_API int K_tlv_tag_insert_ascii(K_hash_dict_t *dict, const char *tag, const char *text, char *err,
                                    size_t errsize);
/* value in the tag's format: BCD zero-padded to the tag's minimum length
 * (and to whole bytes), cn with F padding, 4-byte big-endian binary, or
 * zero-padded text. A value too large for the tag is refused. */
KTLV_API int K_tlv_tag_insert_number(K_hash_dict_t *dict, const char *tag, uint32_t value, char *err,
                                     size_t errsize);
/* digits: a digit string; for cn tags "=" stands for the separator D
 * ("1234=2512" -> 1234D2512F); for n and amount tags any number of digits. */
KTLV_API int K_tlv_tag_insert_cnumber(K_hash_dict_t *dict, const char *tag, const char *digits, char *err,
                                      size_t errsize);
/* amount: decimal text ("12.34" -> 1234 cents), inserted as by
 * K_tlv_tag_insert_number but without its 32-bit limit: any amount the tag's
 * length can hold is stored exactly; more is refused. */
KTLV_API int K_tlv_tag_insert_money(K_hash_dict_t *dict, const char *tag, const char *amount, char *err,
                                    size_t errsize);

/* ----------------------------------------------------------------- reads */

/* The stored hex text (owned by dict, valid until that tag changes), or NULL. */
KTLV_API const char *K_tlv_tag_get_data_raw(const K_hash_dict_t *dict, const char *tag);
/* Formats the tag's value by its type into out (size bytes, always
 * NUL-terminated when size > 0): decimal for n, digits with "=" for cn (track
 * 2 of tag 57 as "PAN=YYMM..."), "units.cc" for amounts, text for ASCII, hex
 * otherwise. A value that does not format by its type is given as its hex
 * text (cut to size). 1 when the tag is present, else 0 (out then ""). */
KTLV_API int K_tlv_tag_get_data(const K_hash_dict_t *dict, const char *tag, char *out, size_t size);
/* The value as a number: n, cn and ASCII tags whose formatted value is all
 * digits give that number; amount tags give their value in cents. 0 (and
 * *out 0) when the tag is absent, binary, not a number or larger than 32 bits. */
KTLV_API int K_tlv_tag_get_data_numeric(const K_hash_dict_t *dict, const char *tag, uint32_t *out);
/* Removes the tag: 1 removed, 0 absent. */
KTLV_API int K_tlv_tag_remove(K_hash_dict_t *dict, const char *tag);

/* A readable multi-line dump of every tag for logs, as new text (caller
 * frees with K_free):
 *   (N TLV tags):
 *       9F02  - Amount, Authorised (Numeric)  ...  - 10.00
 * Card data (PAN, track 2 and other track data, cardholder name, PIN data)
 * is masked so that the dump can be logged; a template (70, 77...) that holds
 * card data or does not read as TLV is hidden whole. NULL only when out of
 * memory. */
KTLV_API char *K_tlv_dump_tags(const K_hash_dict_t *dict);

#ifdef __cplusplus
}
#endif

#endif
