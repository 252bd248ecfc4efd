/* Group 4 decoder: table-driven decoding of the mode and run-length codes
 * into lists of changing elements, which are then turned into pixel rows
 * a word at a time. */
#include "g4.h"
#include "g4_bits.h"
#include "g4_tables.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using namespace sig::g4;

/* MSB-first bit reader. acc holds the next n bits at its top; past the end of
 * the data it is fed zero bytes, and consumed() then exceeds the data's bit
 * length, which the caller checks. No code is made only of zero bits, so a
 * decoder that runs past the end stops at its next code. */
struct bit_reader {
    const uint8_t *p;
    const uint8_t *end;
    uint64_t acc = 0;
    unsigned n = 0;
    size_t fed_past_end = 0; /* zero bytes fed after the data */
    size_t total_bits;

    bit_reader(const uint8_t *data, size_t len) : p(data), end(data + len), total_bits(len * 8) {}

    /* Makes at least 56 bits available. */
    void refill()
    {
        if (end - p >= 8) {
            acc |= load_be64(p) >> n;
            p += (63 - n) >> 3;
            n |= 56;
            return;
        }
        while (n <= 56) {
            uint64_t byte = 0;
            if (p < end)
                byte = *p++;
            else
                ++fed_past_end;
            acc |= byte << (56 - n);
            n += 8;
        }
    }
    uint32_t peek(unsigned bits) const { return uint32_t(acc >> (64 - bits)); }
    void consume(unsigned bits)
    {
        acc <<= bits;
        n -= bits;
    }
    /* Bits taken from the data so far (more than total_bits once the data
     * ran out). */
    size_t consumed(const uint8_t *start) const { return (size_t(p - start) + fed_past_end) * 8 - n; }
};

/* Reads one run length (make-up codes until a terminating code). Returns -1
 * when no code matches or the run grows past limit. */
template <typename Table>
inline int32_t read_run(bit_reader &br, const Table &t, int32_t limit)
{
    int32_t run = 0;
    for (;;) {
        if (br.n < 16)
            br.refill();
        run_entry e = t.e[br.peek(Table::first_bits)];
        if (e.kind == ENTRY_SUBTABLE)
            e = t.e[e.value + uint32_t((br.acc << Table::first_bits) >> (64 - Table::second_bits))];
        if (e.kind == ENTRY_INVALID)
            return -1;
        br.consume(e.len);
        run += e.value;
        if (run > limit)
            return -1;
        if (e.kind == ENTRY_TERMINATING)
            return run;
    }
}

/* Turns a row's changing elements into pixels: every change toggles one bit,
 * and a running XOR over the bits gives the colours. Zero-length runs toggle
 * the same bit twice and so vanish. Only the words between the first and the
 * last change are worked on; before them the row is white, after them it
 * keeps the colour of the last run. */
void render_row(const int32_t *changes, size_t count, uint32_t width, size_t row_bytes, uint64_t *words,
                uint8_t *row)
{
    const size_t nwords = (size_t(width) + 63) / 64;
    while (count && uint32_t(changes[count - 1]) >= width)
        --count; /* the closing change at the row end toggles nothing */
    if (count == 0) {
        std::memset(row, 0, row_bytes);
        return;
    }
    const size_t first = size_t(changes[0]) >> 6;
    const size_t last = size_t(changes[count - 1]) >> 6;
    std::memset(words + first, 0, (last - first + 1) * 8);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t x = uint32_t(changes[i]);
        words[x >> 6] ^= uint64_t(0x8000000000000000) >> (x & 63);
    }
    std::memset(row, 0, first * 8);
    uint64_t carry = 0; /* all ones when the previous word ended black */
    for (size_t i = first; i <= last; ++i) {
        uint64_t v = words[i];
        v ^= v >> 1;
        v ^= v >> 2;
        v ^= v >> 4;
        v ^= v >> 8;
        v ^= v >> 16;
        v ^= v >> 32;
        v ^= carry;
        carry = uint64_t(0) - (v & 1);
        if (i + 1 == nwords) {
            uint8_t tmp[8];
            store_be64(tmp, v);
            std::memcpy(row + i * 8, tmp, row_bytes - i * 8);
        } else {
            store_be64(row + i * 8, v);
        }
    }
    if ((last + 1) * 8 < row_bytes)
        std::memset(row + (last + 1) * 8, int(carry & 0xFF), row_bytes - (last + 1) * 8);
    if (width % 8)
        row[row_bytes - 1] &= uint8_t(0xFF00u >> (width % 8));
}

/* Whether two change lists are equal; most lists are short, so an inline
 * loop beats a library call. */
inline bool same_changes(const int32_t *a, const int32_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

/* Hides what the optimiser knows about a size (rows are at most 2048 bytes):
 * knowing it, g++ expands memset and memcpy of rows into string
 * instructions, which are slow to start; not knowing it, it calls the C
 * library's, which are fast at every size. */
inline size_t opaque_size(size_t n)
{
    __asm__("" : "+r"(n));
    return n;
}

/* The bits of EOFB: two EOLs, 000000000001 000000000001. */
constexpr uint32_t eofb_bits = (enc_eol.bits << 12) | enc_eol.bits;

} // namespace

bool g4_decode_into(const uint8_t *code, size_t code_len, uint32_t width, uint32_t height,
                    uint8_t *out, size_t stride)
{
    if (!code || !out || width == 0 || height == 0 || width > G4_MAX_DIMENSION ||
        height > G4_MAX_DIMENSION || stride < g4_row_bytes(width))
        return false;
    const int32_t w = int32_t(width);
    /* A row has at most width changes; zero-length runs, which a decoder
     * must accept, can add more, so allow twice that before giving up. */
    const size_t max_changes = 2 * size_t(width) + 4;
    const size_t list_len = max_changes + 4;
    auto lists = std::make_unique_for_overwrite<int32_t[]>(2 * list_len);
    auto words = std::make_unique_for_overwrite<uint64_t[]>((size_t(width) + 63) / 64);
    int32_t *cur = lists.get();
    int32_t *ref = cur + list_len;
    std::fill(ref, ref + 4, w); /* the imaginary white row above the first */

    size_t nref = 0; /* changes of the reference row */

    bit_reader br(code, code_len);
    const size_t row_bytes = opaque_size(g4_row_bytes(width));
    for (uint32_t y = 0; y < height; ++y) {
        int32_t a0 = -1;     /* -1: the imaginary start before the first pixel */
        unsigned colour = 0; /* colour of a0: 0 white, 1 black */
        size_t k = 0;        /* changes of this row so far */
        size_t ri = 0;       /* first entry of ref right of a0 */
        while (a0 < w) {
            if (br.n < 32)
                br.refill();
            const mode_entry me = dec_mode.e[br.peek(7)];
            if (k + 2 > max_changes)
                return false;
            switch (me.m) {
            case MODE_V0:
            case MODE_VR1:
            case MODE_VR2:
            case MODE_VR3:
            case MODE_VL1:
            case MODE_VL2:
            case MODE_VL3: {
                static constexpr int8_t delta[10] = {0, 0, 0, 0, 1, 2, 3, -1, -2, -3};
                br.consume(me.len);
                while (ref[ri] <= a0)
                    ++ri;
                const int32_t a1 = ref[ri + ((ri ^ colour) & 1)] + delta[me.m];
                if (a1 < a0 || a1 < 0 || a1 > w)
                    return false;
                cur[k++] = a1;
                a0 = a1;
                colour ^= 1;
                break;
            }
            case MODE_HORIZONTAL: {
                br.consume(me.len);
                const int32_t start = a0 < 0 ? 0 : a0;
                int32_t r1, r2;
                if (colour == 0) {
                    r1 = read_run(br, dec_white, w - start);
                    r2 = r1 < 0 ? -1 : read_run(br, dec_black, w - start - r1);
                } else {
                    r1 = read_run(br, dec_black, w - start);
                    r2 = r1 < 0 ? -1 : read_run(br, dec_white, w - start - r1);
                }
                if (r2 < 0)
                    return false;
                cur[k++] = start + r1;
                cur[k++] = start + r1 + r2;
                a0 = start + r1 + r2;
                break;
            }
            case MODE_PASS: {
                br.consume(me.len);
                while (ref[ri] <= a0)
                    ++ri;
                a0 = ref[ri + ((ri ^ colour) & 1) + 1];
                break;
            }
            default:
                /* Only an EOFB at the start of a row is allowed here: it ends
                 * the image and the remaining rows stay white. */
                if (a0 >= 0 || k != 0 || br.peek(24) != eofb_bits)
                    return false;
                br.consume(24);
                if (br.consumed(code) > br.total_bits)
                    return false;
                for (; y < height; ++y)
                    std::memset(out + y * stride, 0, row_bytes);
                return true;
            }
        }
        if (br.consumed(code) > br.total_bits)
            return false;
        std::fill(cur + k, cur + k + 4, w);
        /* Blank rows, and rows with the same changes as the row above, are
         * most rows of a signature or a page. */
        if (k == 0 || cur[0] >= w)
            std::memset(out + y * stride, 0, row_bytes);
        else if (y > 0 && k == nref && same_changes(cur, ref, k))
            std::memcpy(out + y * stride, out + (y - 1) * stride, row_bytes);
        else
            render_row(cur, k, width, row_bytes, words.get(), out + y * stride);
        std::swap(cur, ref);
        nref = k;
    }
    /* The image must end with EOFB. */
    if (br.n < 32)
        br.refill();
    if (br.peek(24) != eofb_bits)
        return false;
    br.consume(24);
    return br.consumed(code) <= br.total_bits;
}

bool g4_decode(const uint8_t *code, size_t code_len, uint32_t width, uint32_t height,
               std::vector<uint8_t> &raster)
{
    raster.clear();
    if (width == 0 || height == 0 || width > G4_MAX_DIMENSION || height > G4_MAX_DIMENSION)
        return false;
    raster.resize(g4_row_bytes(width) * height);
    if (!g4_decode_into(code, code_len, width, height, raster.data(), g4_row_bytes(width))) {
        raster.clear();
        return false;
    }
    return true;
}
