/* Binary-to-text codecs: hexadecimal and Base64 (RFC 4648, standard
 * alphabet, padded), to carry binary data (TLV values, signature images,
 * keys, MACs) in text messages.
 *
 * Results follow common.h. Encoded and decoded memory is new, NUL-terminated
 * (not counted in *outlen) and released with K_free. */
#ifndef KSTD_CODEC_H
#define KSTD_CODEC_H

#include "kstd/buf.h"

/* Value of a hexadecimal digit (either case), -1 for any other byte. */
static inline int K_hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

#ifdef __cplusplus
extern "C" {
#endif

/* Codecs. */
enum {
    K_BINCODEC_HEX = 1,    /* two digits a byte; decoding takes either case       */
    K_BINCODEC_BASE64 = 2, /* RFC 4648 section 4, with '=' padding                */
};

/* Encoding flags. */
enum {
    K_BINCODEC_LOWER = 1,  /* hexadecimal in lower case (default upper case)      */
    K_BINCODEC_WRAP72 = 2, /* Base64 in lines of 72 characters joined by '\n'
                            * (no line break after the last line)                 */
};

/* Encodes len bytes as new text; *outlen (may be NULL) gets its length.
 * NULL when out of memory, for an unknown codec or for NULL data with
 * len > 0. */
K_API char *K_bincodec_encode_alloc(int codec, const void *data, size_t len, unsigned flags, size_t *outlen);

/* Decodes len characters of text to new bytes; *outlen (may be NULL) gets
 * the byte count and *err (may be NULL) K_OK or the reason of a NULL result:
 * K_EPARSE for any invalid input (hex: odd length or a non-hex character;
 * Base64: a character outside the alphabet, a wrong or missing padding, data
 * after the padding, non-zero bits in the last character's unused bits),
 * K_EINVAL for an unknown codec, K_ENOMEM. Base64 decoding skips CR, LF,
 * space and tab anywhere. An empty text decodes to zero bytes (not NULL). */
K_API uint8_t *K_bincodec_decode_alloc(int codec, const char *text, size_t len, size_t *outlen, int *err);
/* The same for a NUL-terminated text. */
K_API uint8_t *K_bincodec_decode_str_alloc(int codec, const char *text, size_t *outlen, int *err);

/* Buffer forms: append the encoding / decoding to out. A failed decode
 * appends nothing. */
K_API int K_bincodec_encode_buf(int codec, const void *data, size_t len, unsigned flags, K_buf_t *out);
K_API int K_bincodec_decode_buf(int codec, const char *text, size_t len, K_buf_t *out);

/* Length of the encoding of len bytes (without the NUL). */
K_API size_t K_bincodec_encoded_len(int codec, size_t len, unsigned flags);

#ifdef __cplusplus
}
#endif

#endif
