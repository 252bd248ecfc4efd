/* Inline bit reader and bit writer for codecs whose inner loop reads or
 * writes a few bits at a time (CCITT T.4/T.6 in TIFF): no call per peek.
 *
 * K_bitreader_t reads a byte array it does not own (it must outlive the
 * reader), MSB-first or, with lsb_first, taking each byte from bit 0 up
 * (TIFF 6.0 FillOrder 2). It keeps up to 64 bits in a cache refilled eight
 * bytes at a time. Past the end it supplies zero bits and counts them in
 * overrun, so a decoder checks K_bitreader_overrun once instead of testing
 * every read.
 *
 * K_bitwriter_t appends MSB-first bits to a K_buf_t (buf.h).
 *
 * The structures are plain values on the caller's stack; their fields are
 * private to these functions. The opaque K_bitparser_t / K_bitbuf_t of buf.h
 * offer the same with error codes. */
#ifndef KSTD_BITIO_H
#define KSTD_BITIO_H

#include <string.h>

#include "kstd/buf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_bitreader {
    const uint8_t *next; /* next byte to load into the cache            */
    const uint8_t *end;  /* one past the last byte                       */
    uint64_t cache;      /* unread bits, the next one in bit 63          */
    unsigned avail;      /* how many bits of cache are real data         */
    int lsb_first;       /* reverse the bits of every byte               */
    size_t overrun;      /* zero bits consumed past the end              */
} K_bitreader_t;

static inline uint64_t K_bitio_reverse_bytes_(uint64_t w)
{
    w = ((w >> 1) & 0x5555555555555555ULL) | ((w & 0x5555555555555555ULL) << 1);
    w = ((w >> 2) & 0x3333333333333333ULL) | ((w & 0x3333333333333333ULL) << 2);
    w = ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((w & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return w;
}

static inline void K_bitreader_init(K_bitreader_t *r, const uint8_t *data, size_t len, int lsb_first)
{
    r->next = data;
    r->end = data ? data + len : data;
    r->cache = 0;
    r->avail = 0;
    r->lsb_first = lsb_first;
    r->overrun = 0;
}

/* Loads bytes until the cache holds at least 56 bits or the data ends. */
static inline void K_bitreader_refill(K_bitreader_t *r)
{
    if (r->avail >= 56)
        return;
    if ((size_t)(r->end - r->next) >= 8) {
        /* Load eight bytes; bits past the counted ones are the next bytes'
         * own bits, so loading them again later ORs in the same values. */
        uint64_t w;
        memcpy(&w, r->next, 8);
        w = __builtin_bswap64(w);
        if (r->lsb_first)
            w = K_bitio_reverse_bytes_(w);
        r->cache |= w >> r->avail;
        r->next += (63 - r->avail) >> 3;
        r->avail |= 56;
        return;
    }
    while (r->avail <= 56 && r->next < r->end) {
        uint64_t b = *r->next++;
        if (r->lsb_first)
            b = K_bitio_reverse_bytes_(b) & 0xFF;
        r->cache |= b << (56 - r->avail);
        r->avail += 8;
    }
}

/* The next count bits (0..32) without consuming them; zeros past the end. */
static inline uint32_t K_bitreader_peek(K_bitreader_t *r, unsigned count)
{
    if (r->avail < count)
        K_bitreader_refill(r);
    return count ? (uint32_t)(r->cache >> (64 - count)) : 0;
}

/* Consumes count bits (0..32). */
static inline void K_bitreader_skip(K_bitreader_t *r, unsigned count)
{
    if (r->avail < count)
        K_bitreader_refill(r);
    if (count <= r->avail) {
        r->cache = count < 64 ? r->cache << count : 0;
        r->avail -= count;
    } else {
        r->overrun += count - r->avail;
        r->cache = 0;
        r->avail = 0;
    }
}

static inline uint32_t K_bitreader_read(K_bitreader_t *r, unsigned count)
{
    uint32_t v = K_bitreader_peek(r, count);
    K_bitreader_skip(r, count);
    return v;
}

static inline size_t K_bitreader_bits_left(const K_bitreader_t *r)
{
    return (size_t)(r->end - r->next) * 8 + r->avail;
}

/* Consumes any number of bits. */
static inline void K_bitreader_skip_long(K_bitreader_t *r, size_t count)
{
    size_t left = K_bitreader_bits_left(r);
    if (count > left) {
        r->overrun += count - left;
        r->next = r->end;
        r->cache = 0;
        r->avail = 0;
        return;
    }
    if (count > r->avail) {
        count -= r->avail;
        r->cache = 0;
        r->avail = 0;
        r->next += count / 8;
        count %= 8;
    }
    K_bitreader_skip(r, (unsigned)count);
}

/* Skips to the next byte boundary of the data. */
static inline void K_bitreader_align(K_bitreader_t *r)
{
    K_bitreader_skip(r, r->avail & 7);
}

/* Zero bits consumed past the end (0 while every read was real data). */
static inline size_t K_bitreader_overrun(const K_bitreader_t *r) { return r->overrun; }

typedef struct K_bitwriter {
    K_buf_t *out;   /* receives whole bytes                     */
    uint64_t acc;   /* pending bits, the newest in bit 0         */
    unsigned nbits; /* pending bit count, below 32 between calls */
    int error;      /* first error of a buffer append, else K_OK */
} K_bitwriter_t;

static inline void K_bitwriter_init(K_bitwriter_t *w, K_buf_t *out)
{
    w->out = out;
    w->acc = 0;
    w->nbits = 0;
    w->error = K_OK;
}

/* Appends the low count bits (0..32) of bits, most significant first. */
static inline void K_bitwriter_put(K_bitwriter_t *w, uint32_t bits, unsigned count)
{
    uint64_t mask = ((uint64_t)1 << count) - 1;
    w->acc = (w->acc << count) | (bits & mask);
    w->nbits += count;
    if (w->nbits >= 32) {
        uint8_t b[4];
        w->nbits -= 32;
        uint32_t word = (uint32_t)(w->acc >> w->nbits);
        b[0] = (uint8_t)(word >> 24);
        b[1] = (uint8_t)(word >> 16);
        b[2] = (uint8_t)(word >> 8);
        b[3] = (uint8_t)word;
        int rc = K_buf_add_bytes(w->out, b, 4);
        if (rc != K_OK && w->error == K_OK)
            w->error = rc;
    }
}

/* Appends count copies of bit (0 or 1). */
static inline void K_bitwriter_put_run(K_bitwriter_t *w, int bit, size_t count)
{
    uint32_t ones = bit ? 0xFFFFFFFFu : 0;
    while (count >= 32) {
        K_bitwriter_put(w, ones, 32);
        count -= 32;
    }
    K_bitwriter_put(w, ones, (unsigned)count);
}

/* Bits written so far, whole bytes in the buffer included. */
static inline size_t K_bitwriter_bits(const K_bitwriter_t *w) { return K_buf_len(w->out) * 8 + w->nbits; }

/* Pads with zero bits to a byte boundary and writes every pending byte.
 * Returns K_OK or the first error met since init. */
static inline int K_bitwriter_flush(K_bitwriter_t *w)
{
    if (w->nbits & 7)
        K_bitwriter_put(w, 0, 8 - (w->nbits & 7));
    while (w->nbits >= 8) {
        w->nbits -= 8;
        int rc = K_buf_add_byte(w->out, (uint8_t)(w->acc >> w->nbits));
        if (rc != K_OK && w->error == K_OK)
            w->error = rc;
    }
    w->acc = 0;
    return w->error;
}

#ifdef __cplusplus
}
#endif

#endif
