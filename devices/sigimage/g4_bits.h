/* Word-level helpers shared by the Group 4 encoder and decoder: big-endian
 * loads and stores and the changing-element lists both directions work on.
 *
 * The codec keeps its own inline bit reader and writer instead of the base
 * layer's bit buffer and bit parser: those are opaque objects behind calls
 * into another shared library, one call per code word, which costs more than
 * the coding itself. */
#ifndef KD_SIGIMAGE_G4_BITS_H
#define KD_SIGIMAGE_G4_BITS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sig::g4 {

inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be64(uint8_t *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

/* Word i (64 pixels, first pixel in the top bit) of a row of row_bytes bytes;
 * bytes past the row read as zero. */
inline uint64_t load_row_word(const uint8_t *row, size_t row_bytes, size_t i)
{
    size_t at = i * 8;
    if (at + 8 <= row_bytes)
        return load_be64(row + at);
    uint8_t tmp[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(tmp, row + at, row_bytes - at);
    return load_be64(tmp);
}

/* Mask of the pixels of the last word of a row of width pixels that lie
 * inside the row. */
inline uint64_t last_word_mask(uint32_t width)
{
    unsigned used = width & 63;
    return used ? ~uint64_t(0) << (64 - used) : ~uint64_t(0);
}

} // namespace sig::g4

#endif
