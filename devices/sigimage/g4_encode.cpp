/* Group 4 encoder: two-dimensional coding of every row against the row above
 * it (ITU-T T.6 clause 2.2), with the run-length codes of ITU-T T.4. */
#include "g4.h"
#include "g4_bits.h"
#include "g4_tables.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using namespace sig::g4;

/* Collects the changing elements of a row: the positions where the colour
 * differs from the pixel before (pixel -1 counts as white). Even entries
 * start black runs, odd entries white runs. Whole 64-pixel words are
 * compared with their neighbours shifted by one, so a row costs one step per
 * word plus one per change. Returns the count. */
size_t row_changes(const uint8_t *row, uint32_t width, int32_t *out)
{
    const size_t row_bytes = g4_row_bytes(width);
    const size_t words = (size_t(width) + 63) / 64;
    const size_t full = row_bytes / 8 < words ? row_bytes / 8 : words - 1;
    size_t n = 0;
    uint64_t carry = 0; /* the previous word's last pixel, in the top bit */
    for (size_t i = 0; i < words; ++i) {
        uint64_t w = i < full ? load_be64(row + i * 8) : load_row_word(row, row_bytes, i);
        uint64_t d = w ^ ((w >> 1) | carry);
        carry = w << 63;
        if (i + 1 == words)
            d &= last_word_mask(width);
        const int32_t base = int32_t(i * 64);
        while (d) {
            const int z = __builtin_clzll(d);
            out[n++] = base + z;
            d &= ~(uint64_t(0x8000000000000000) >> z);
        }
    }
    return n;
}

/* MSB-first bit writer into memory the caller has made large enough. */
struct bit_writer {
    uint8_t *p;
    uint64_t acc = 0;
    unsigned n = 0;

    void put(uint32_t bits, unsigned len)
    {
        acc = (acc << len) | bits;
        n += len;
        if (n >= 32) {
            n -= 32;
            store_be32(p, uint32_t(acc >> n));
            p += 4;
        }
    }
    void put(code_word c) { put(c.bits, c.len); }

    /* Writes what is left, zero-filled to the next byte boundary. */
    void flush()
    {
        while (n >= 8) {
            n -= 8;
            *p++ = uint8_t(acc >> n);
        }
        if (n) {
            *p++ = uint8_t(acc << (8 - n));
            n = 0;
        }
    }
};

/* A run of one colour: one 2560 make-up code for every started 2560 beyond
 * the first, then the make-up code of the remaining multiple of 64, then the
 * terminating code. */
inline void put_run(bit_writer &w, unsigned colour, uint32_t run)
{
    while (run > 2560) {
        w.put(enc_makeup.code[colour][40]);
        run -= 2560;
    }
    if (run >= 64) {
        w.put(enc_makeup.code[colour][run >> 6]);
        run &= 63;
    }
    w.put(enc_terminating.code[colour][run]);
}

/* Codes one row. cur and ref hold the changing elements of the row and of the
 * reference row, each followed by at least three entries equal to width. */
void code_row(bit_writer &w, const int32_t *cur, const int32_t *ref, int32_t width)
{
    int32_t a0 = -1;     /* -1: the imaginary start before the first pixel */
    unsigned colour = 0; /* colour of a0: 0 white, 1 black */
    size_t ci = 0;       /* index of a1 in cur */
    size_t ri = 0;       /* first entry of ref right of a0 */
    for (;;) {
        const int32_t a1 = cur[ci];
        while (ref[ri] <= a0)
            ++ri;
        /* b1 has the colour opposite to a0's: even entries start black. */
        const size_t bi = ri + ((ri ^ colour) & 1);
        const int32_t b1 = ref[bi];
        const int32_t b2 = ref[bi + 1];
        if (b2 < a1) {
            w.put(enc_mode.code[MODE_PASS]);
            a0 = b2;
            continue;
        }
        const int32_t d = a1 - b1;
        if (d >= -3 && d <= 3) {
            static constexpr uint8_t vmode[7] = {MODE_VL3, MODE_VL2, MODE_VL1, MODE_V0,
                                                 MODE_VR1, MODE_VR2, MODE_VR3};
            w.put(enc_mode.code[vmode[d + 3]]);
            a0 = a1;
            colour ^= 1;
            ++ci;
        } else {
            const int32_t a2 = cur[ci + 1];
            w.put(enc_mode.code[MODE_HORIZONTAL]);
            put_run(w, colour, uint32_t(a1 - (a0 < 0 ? 0 : a0)));
            put_run(w, colour ^ 1, uint32_t(a2 - a1));
            a0 = a2;
            ci += 2;
        }
        if (a0 >= width)
            return;
    }
}

static_assert(enc_mode.code[MODE_V0].bits == 1 && enc_mode.code[MODE_V0].len == 1,
              "a repeated row is written as a string of 1 bits");

} // namespace

bool g4_encode(const uint8_t *raster, uint32_t width, uint32_t height, std::vector<uint8_t> &out)
{
    out.clear();
    if (!raster || width == 0 || height == 0 || width > G4_MAX_DIMENSION || height > G4_MAX_DIMENSION)
        return false;
    const size_t row_bytes = g4_row_bytes(width);
    const size_t list_len = size_t(width) + 4;
    auto lists = std::make_unique_for_overwrite<int32_t[]>(2 * list_len);
    int32_t *cur = lists.get();
    int32_t *ref = cur + list_len;
    size_t nref = 0;
    std::fill(ref, ref + 4, int32_t(width)); /* the imaginary white row above the first */

    out.resize(std::max<size_t>(1024, row_bytes * height / 8));
    bit_writer w{out.data()};
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *row = raster + y * row_bytes;
        if (y > 0 && std::memcmp(row, row - row_bytes, row_bytes) == 0) {
            /* The same row again: every change sits right below its
             * reference, so the row is one V0 per change plus the closing
             * V0 at the row end, and it stays the reference row. */
            const size_t used = size_t(w.p - out.data());
            if (out.size() - used < nref / 8 + 16) {
                out.resize(std::max(out.size() * 2, used + nref / 8 + 16));
                w.p = out.data() + used;
            }
            for (size_t left = nref + 1; left;) {
                const unsigned n = left < 24 ? unsigned(left) : 24;
                w.put((1u << n) - 1, n);
                left -= n;
            }
            continue;
        }
        const size_t ncur = row_changes(row, width, cur);
        std::fill(cur + ncur, cur + ncur + 4, int32_t(width));
        /* Bound on this row's code: under 8 bytes per changing element of
         * either row, plus the 2560 make-up codes of very long runs. */
        const size_t bound = (ncur + nref + 4) * 8 + width / 128 + 16;
        const size_t used = size_t(w.p - out.data());
        if (out.size() - used < bound) {
            out.resize(std::max(out.size() * 2, used + bound));
            w.p = out.data() + used;
        }
        code_row(w, cur, ref, int32_t(width));
        std::swap(cur, ref);
        nref = ncur;
    }
    /* EOFB, then zero fill to the byte boundary. */
    const size_t used = size_t(w.p - out.data());
    if (out.size() - used < 16) {
        out.resize(used + 16);
        w.p = out.data() + used;
    }
    w.put(enc_eol);
    w.put(enc_eol);
    w.flush();
    out.resize(size_t(w.p - out.data()));
    return true;
}
