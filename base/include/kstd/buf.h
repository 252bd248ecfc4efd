/* Byte buffers (K_buf_t) to build messages, parsers (K_parser_t) to read
 * them, and bit buffers and bit parsers for bit-level codecs.
 *
 * Every int-returning call answers K_OK or a K_E* code (common.h). A call
 * that fails leaves the buffer or parser as it was. */
#ifndef KSTD_BUF_H
#define KSTD_BUF_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- buffers */

typedef struct K_buf K_buf_t;

K_API K_buf_t *K_buf_create(size_t initial_capacity);
K_API void K_buf_destroy(K_buf_t *buf);                 /* NULL is ignored */

/* The bytes held. A NUL byte always follows them (not counted in the length),
 * so text can be read with K_buf_str. Valid until the buffer changes. */
K_API const uint8_t *K_buf_data(const K_buf_t *buf);
K_API const char *K_buf_str(const K_buf_t *buf);
K_API size_t K_buf_len(const K_buf_t *buf);

K_API void K_buf_clear(K_buf_t *buf);
K_API void K_buf_consume(K_buf_t *buf, size_t n);        /* drop n bytes at the front (all when n > len) */
K_API int K_buf_truncate(K_buf_t *buf, size_t len);      /* K_EINVAL when len > current length */
/* Hands the bytes to the caller (new memory, NUL-terminated, K_free) and
 * empties the buffer. *len (may be NULL) gets the byte count. */
K_API char *K_buf_detach(K_buf_t *buf, size_t *len);

/* Room for n more bytes at the end; write into it, then K_buf_commit(n). */
K_API uint8_t *K_buf_reserve(K_buf_t *buf, size_t n);
K_API void K_buf_commit(K_buf_t *buf, size_t n);

K_API int K_buf_add_byte(K_buf_t *buf, uint8_t byte);
K_API int K_buf_add_bytes(K_buf_t *buf, const void *data, size_t len);
K_API int K_buf_add_str(K_buf_t *buf, const char *text);           /* without its NUL */
K_API int K_buf_add_printf(K_buf_t *buf, const char *fmt, ...) K_PRINTF_LIKE(2, 3);
K_API int K_buf_add_vprintf(K_buf_t *buf, const char *fmt, va_list ap) K_PRINTF_LIKE(2, 0);
K_API int K_buf_add_fill(K_buf_t *buf, uint8_t byte, size_t count);

/* Bytes as hexadecimal text, two digits per byte (upper case when upper). */
K_API int K_buf_add_hex(K_buf_t *buf, const void *data, size_t len, int upper);
/* Hexadecimal text (either case, even length) as bytes; K_EPARSE otherwise. */
K_API int K_buf_add_hex_bytes(K_buf_t *buf, const char *hex, size_t hexlen);

/* value in decimal, zero-padded on the left to width digits; K_ERANGE when
 * it needs more than width digits. */
K_API int K_buf_add_int_zpad(K_buf_t *buf, uint64_t value, size_t width);
/* value as packed BCD in nbytes bytes (two digits a byte, right-aligned,
 * leading zero digits); K_ERANGE when it needs more than 2*nbytes digits. */
K_API int K_buf_add_int_bcd(K_buf_t *buf, uint64_t value, size_t nbytes);
/* value big-endian / little-endian in nbytes bytes (1..8); K_ERANGE when it
 * does not fit. */
K_API int K_buf_add_int_be(K_buf_t *buf, uint64_t value, size_t nbytes);
K_API int K_buf_add_int_le(K_buf_t *buf, uint64_t value, size_t nbytes);
/* An amount in hundredths as decimal text with a point: 1234 -> "12.34",
 * 5 -> "0.05", -150 -> "-1.50". K_ETOOBIG (nothing added) when the text
 * would be longer than maxlen characters (0: no limit). */
K_API int K_buf_add_int_money_dot(K_buf_t *buf, int64_t cents, size_t maxlen);

/* Justification modes of K_buf_add_str_just. */
enum {
    K_JUST_RIGHT = 0,        /* fill on the left                                   */
    K_JUST_LEFT = 1,         /* fill on the right                                  */
    K_JUST_CENTER_LEFT = 2,  /* centred; an odd fill byte goes to the right side   */
    K_JUST_CENTER = 3,       /* centred; an odd fill byte goes to the left side    */
};
/* text in a field of exactly width bytes padded with fill; a text longer than
 * the field is cut to its first width bytes. */
K_API int K_buf_add_str_just(K_buf_t *buf, const char *text, size_t width, char fill, int mode);

/* ---------------------------------------------------------------- parsers */

/* A parser owns a byte sequence and a read position. Input parsers grow at
 * the end (K_parser_append) while readers consume at the front. */
typedef struct K_parser K_parser_t;

K_API K_parser_t *K_parser_create(void);
K_API K_parser_t *K_parser_create_copy(const void *data, size_t len);
K_API void K_parser_destroy(K_parser_t *p);             /* NULL is ignored */

K_API int K_parser_append(K_parser_t *p, const void *data, size_t len);
/* Unread bytes: a pointer to them (NUL-terminated, valid until the parser
 * changes) and their count. */
K_API const uint8_t *K_parser_peek(const K_parser_t *p);
K_API size_t K_parser_remaining(const K_parser_t *p);
K_API int K_parser_empty(const K_parser_t *p);           /* 1 when nothing is left to read */

K_API int K_parser_skip(K_parser_t *p, size_t n);        /* K_EINCOMPLETE when fewer remain */
K_API void K_parser_clear(K_parser_t *p);                /* consume everything */
/* Number of bytes at the front equal to byte, consumed (0 when none). */
K_API size_t K_parser_skip_byte_run(K_parser_t *p, uint8_t byte);

/* Mark the read position and go back to it later. Marks stay valid while only
 * reads and appends happen in between. Consumed bytes are dropped lazily on
 * append so that a long-lived input parser does not grow; the bytes from the
 * four most recent marks on are kept (until K_parser_clear), an older mark
 * may be released that way and is then refused by K_parser_rewind with
 * K_EINVAL. */
K_API size_t K_parser_mark(const K_parser_t *p);
K_API int K_parser_rewind(K_parser_t *p, size_t mark);

K_API int K_parser_read_byte(K_parser_t *p, uint8_t *out);
K_API int K_parser_peek_byte(const K_parser_t *p, uint8_t *out);
K_API int K_parser_read_bytes(K_parser_t *p, void *out, size_t n);
/* n bytes as new NUL-terminated memory (K_free). */
K_API int K_parser_read_str(K_parser_t *p, size_t n, char **out);
/* n bytes appended to buf. */
K_API int K_parser_read_to_buf(K_parser_t *p, size_t n, K_buf_t *buf);

/* Flags of K_parser_read_to. */
enum {
    K_PARSER_CONSUME_PATTERN = 1, /* also consume the pattern (not included in *out) */
    K_PARSER_INCLUDE_PATTERN = 2, /* consume the pattern and include it in *out       */
    K_PARSER_ICASE = 4,           /* compare the pattern ignoring ASCII letter case   */
};
/* Reads the bytes up to the first occurrence of pattern into new
 * NUL-terminated memory (*out, K_free; *outlen may be NULL). K_ENOTFOUND
 * when the pattern does not occur (nothing is consumed). */
K_API int K_parser_read_to(K_parser_t *p, const void *pattern, size_t patlen, int flags,
                           char **out, size_t *outlen);
/* Offset of pattern from the read position, or -1. */
K_API long long K_parser_find(const K_parser_t *p, const void *pattern, size_t patlen);

/* Numbers. Decimal reads take up to maxdigits digits (at least one). */
K_API int K_parser_read_uint_dec(K_parser_t *p, size_t maxdigits, uint64_t *out);
K_API int K_parser_read_int_be(K_parser_t *p, size_t nbytes, uint64_t *out);   /* 1..8 bytes */
K_API int K_parser_read_int_le(K_parser_t *p, size_t nbytes, uint64_t *out);
K_API int K_parser_read_bcd(K_parser_t *p, size_t nbytes, uint64_t *out);      /* K_EPARSE on a nibble > 9 */
/* 2*n hexadecimal characters read as n bytes appended to buf. */
K_API int K_parser_read_hex_bytes(K_parser_t *p, size_t n, K_buf_t *buf);

/* STX/ETX/LRC message reader. Reads one frame STX data ETX LRC from the
 * front of in. option 1: the LRC covers STX through ETX; option 2: the bytes
 * after STX through ETX. Results: K_OK with *msg a new parser holding the
 * data between STX and ETX (the frame is consumed); K_ECHECKSUM when the LRC
 * does not match (the frame is consumed); K_EINCOMPLETE when no whole frame
 * is there yet, K_EPARSE when the first byte is not STX (nothing consumed). */
K_API int K_parser_read_stx_frame(K_parser_t *in, K_parser_t **msg, int option);

/* XOR of every byte. */
K_API uint8_t K_mem_calc_lrc(const void *data, size_t len);

/* ----------------------------------------------------- bit buffers, MSB first */

typedef struct K_bitbuf K_bitbuf_t;

K_API K_bitbuf_t *K_bitbuf_create(size_t initial_bytes);
K_API void K_bitbuf_destroy(K_bitbuf_t *b);
/* Appends the low count bits of bits (count 0..32), most significant first. */
K_API int K_bitbuf_add_bits(K_bitbuf_t *b, uint32_t bits, unsigned count);
/* Appends count copies of bit (0 or 1). */
K_API int K_bitbuf_add_run(K_bitbuf_t *b, int bit, size_t count);
K_API void K_bitbuf_align(K_bitbuf_t *b);                /* zero bits up to a byte boundary */
K_API const uint8_t *K_bitbuf_data(const K_bitbuf_t *b); /* the last byte may be partly filled */
K_API size_t K_bitbuf_len_bits(const K_bitbuf_t *b);
K_API size_t K_bitbuf_len_bytes(const K_bitbuf_t *b);    /* bits rounded up to bytes */
/* Hands the bytes to the caller (K_free) and empties the buffer. */
K_API uint8_t *K_bitbuf_detach(K_bitbuf_t *b, size_t *nbytes);

/* A bit parser reads a byte array it does not own (it must outlive the
 * parser). With lsb_first the bits of each byte are taken from bit 0 up
 * (TIFF FillOrder 2), otherwise from bit 7 down. */
typedef struct K_bitparser K_bitparser_t;

K_API K_bitparser_t *K_bitparser_create(const uint8_t *data, size_t len, int lsb_first);
K_API void K_bitparser_destroy(K_bitparser_t *p);
/* The next count bits (0..32) in *out without consuming them; past the end
 * zero bits are supplied and the result is K_EINCOMPLETE. */
K_API int K_bitparser_peek(const K_bitparser_t *p, unsigned count, uint32_t *out);
K_API int K_bitparser_read(K_bitparser_t *p, unsigned count, uint32_t *out);
K_API int K_bitparser_skip(K_bitparser_t *p, size_t count);
K_API size_t K_bitparser_bits_left(const K_bitparser_t *p);
K_API void K_bitparser_align(K_bitparser_t *p);           /* skip to the next byte boundary */

#ifdef __cplusplus
}
#endif

#endif
