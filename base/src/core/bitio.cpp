// Bit buffers (MSB-first writers) and bit parsers (readers in either bit
// order) behind opaque handles; the parser is the inline reader of bitio.h.
#include "kstd/bitio.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Packs values of up to 32 bits into bytes, most significant bit first, and reads bit fields back
// with a check against the bits left. On the writing side, added bits gather in acc and move to
// bytes as soon as eight are there. K_bitbuf_data shows an unfinished byte by appending a
// zero-padded copy to bytes; the next add takes that copy off again, so looking at the data does
// not change what is written later. On the reading side, read and skip move the position only when
// enough bits are left.
struct K_bitbuf {
    std::vector<uint8_t> bytes; // whole bytes, plus the partial byte while tail_in_bytes
    uint64_t acc = 0;           // pending bits, the newest in bit 0
    unsigned nacc = 0;          // pending bit count, below 8 between calls
    bool tail_in_bytes = false; // the partial byte sits at the end of bytes for K_bitbuf_data

    void drop_tail()
    {
        if (tail_in_bytes) {
            bytes.pop_back();
            tail_in_bytes = false;
        }
    }
    // Needs count <= 32: with at most 7 bits pending, acc then holds no more than 39. With 3 bits
    // pending and 7 added, the upper 8 of the 10 go out as a byte and 2 stay.
    void push_bits(uint32_t bits, unsigned count)
    {
        uint64_t mask = (uint64_t{1} << count) - 1;
        acc = (acc << count) | (bits & mask);
        nacc += count;
        while (nacc >= 8) {
            nacc -= 8;
            bytes.push_back(static_cast<uint8_t>(acc >> nacc));
        }
        acc &= (uint64_t{1} << nacc) - 1;
    }
};

struct K_bitparser {
    mutable K_bitreader_t r; // refilling the cache does not change what the parser reads
};

extern "C" {

K_API K_bitbuf_t *K_bitbuf_create(size_t initial_bytes)
{
    auto *b = new (std::nothrow) K_bitbuf();
    if (!b)
        return nullptr;
    try {
        b->bytes.reserve(initial_bytes);
    } catch (...) {
        delete b;
        return nullptr;
    }
    return b;
}

K_API void K_bitbuf_destroy(K_bitbuf_t *b) { delete b; }

K_API int K_bitbuf_add_bits(K_bitbuf_t *b, uint32_t bits, unsigned count)
{
    if (count > 32)
        return K_EINVAL;
    b->drop_tail();
    try {
        b->push_bits(bits, count);
    } catch (...) {
        return K_ENOMEM;
    }
    return K_OK;
}

K_API int K_bitbuf_add_run(K_bitbuf_t *b, int bit, size_t count)
{
    b->drop_tail();
    uint32_t ones = bit ? 0xFFFFFFFFu : 0;
    try {
        // Up to the byte boundary, then whole bytes, then the rest.
        unsigned head = (8 - b->nacc) & 7;
        // A run too short to reach the boundary ends inside the partial byte. With 3 bits pending
        // and a run of 20, head is 5, and the 15 left give one whole byte and 7 bits for the loop.
        if (head > count)
            head = static_cast<unsigned>(count);
        b->push_bits(ones, head);
        count -= head;
        if (b->nacc == 0 && count >= 8) {
            b->bytes.insert(b->bytes.end(), count / 8, static_cast<uint8_t>(bit ? 0xFF : 0));
            count %= 8;
        }
        while (count > 0) {
            unsigned n = count > 32 ? 32 : static_cast<unsigned>(count);
            b->push_bits(ones, n);
            count -= n;
        }
    } catch (...) {
        return K_ENOMEM;
    }
    return K_OK;
}

K_API void K_bitbuf_align(K_bitbuf_t *b)
{
    if (b->nacc)
        K_bitbuf_add_bits(b, 0, 8 - b->nacc);
}

K_API const uint8_t *K_bitbuf_data(const K_bitbuf_t *b)
{
    auto *m = const_cast<K_bitbuf_t *>(b);
    if (m->nacc && !m->tail_in_bytes) {
        try {
            // Moves the pending bits to the top of the byte: 101 becomes 0xA0. acc and nacc keep
            // their values because later bits still have to join them.
            m->bytes.push_back(static_cast<uint8_t>(m->acc << (8 - m->nacc)));
            m->tail_in_bytes = true;
        } catch (...) {
            return nullptr;
        }
    }
    return m->bytes.empty() ? reinterpret_cast<const uint8_t *>("") : m->bytes.data();
}

K_API size_t K_bitbuf_len_bits(const K_bitbuf_t *b)
{
    // The padded copy is not counted as a byte; its real bits are in nacc.
    return (b->bytes.size() - (b->tail_in_bytes ? 1 : 0)) * 8 + b->nacc;
}

K_API size_t K_bitbuf_len_bytes(const K_bitbuf_t *b) { return (K_bitbuf_len_bits(b) + 7) / 8; }

K_API uint8_t *K_bitbuf_detach(K_bitbuf_t *b, size_t *nbytes)
{
    // Comes before the copy, since it puts the partial byte into bytes, which the rounded-up
    // length n includes.
    const uint8_t *data = K_bitbuf_data(b);
    size_t n = K_bitbuf_len_bytes(b);
    // Asks for at least one byte, so that an empty buffer also yields a pointer the caller can
    // free.
    auto *out = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    if (!out)
        return nullptr;
    if (n)
        std::memcpy(out, data, n);
    if (nbytes)
        *nbytes = n;
    b->bytes.clear();
    b->acc = 0;
    b->nacc = 0;
    b->tail_in_bytes = false;
    return out;
}

K_API K_bitparser_t *K_bitparser_create(const uint8_t *data, size_t len, int lsb_first)
{
    if (len && !data)
        return nullptr;
    auto *p = new (std::nothrow) K_bitparser();
    if (p)
        K_bitreader_init(&p->r, data, len, lsb_first);
    return p;
}

K_API void K_bitparser_destroy(K_bitparser_t *p) { delete p; }

K_API int K_bitparser_peek(const K_bitparser_t *p, unsigned count, uint32_t *out)
{
    if (count > 32)
        return K_EINVAL;
    uint32_t v = K_bitreader_peek(&p->r, count);
    // The value is stored even when too few bits are left; only the return code tells the two
    // cases apart.
    if (out)
        *out = v;
    return count <= K_bitreader_bits_left(&p->r) ? K_OK : K_EINCOMPLETE;
}

K_API int K_bitparser_read(K_bitparser_t *p, unsigned count, uint32_t *out)
{
    int rc = K_bitparser_peek(p, count, out);
    // On K_EINCOMPLETE the position stays, so the caller can try again with a smaller count.
    if (rc == K_OK)
        K_bitreader_skip(&p->r, count);
    return rc;
}

K_API int K_bitparser_skip(K_bitparser_t *p, size_t count)
{
    if (count > K_bitreader_bits_left(&p->r))
        return K_EINCOMPLETE;
    K_bitreader_skip_long(&p->r, count);
    return K_OK;
}

K_API size_t K_bitparser_bits_left(const K_bitparser_t *p) { return K_bitreader_bits_left(&p->r); }

K_API void K_bitparser_align(K_bitparser_t *p) { K_bitreader_align(&p->r); }

} // extern "C"
