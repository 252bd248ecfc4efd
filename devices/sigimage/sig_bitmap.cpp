/* Bitstring <-> TIFF conversions and the exported helpers built on them. */
#include "g4.h"
#include "kdevices.h"
#include "sigimage.h"
#include "tiff.h"

#include <zlib.h>

#include <cstring>
#include <new>

namespace {

/* Bits of every byte reversed, for FillOrder 2 data. */
constexpr auto make_reverse_table()
{
    struct table {
        uint8_t v[256];
    } t{};
    for (unsigned i = 0; i < 256; ++i) {
        // Bit b of i lands at bit 7 - b of r, so 0x01 gives 0x80 and 0x06 gives 0x60. Applying the
        // table twice restores the byte.
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b))
                r |= 0x80u >> b;
        t.v[i] = uint8_t(r);
    }
    return t;
}
constexpr auto reverse_bits = make_reverse_table();

/* Clears the padding bits at the end of each row. */
void clear_padding(uint8_t *bits, uint32_t width, uint32_t height)
{
    // Such rows have no padding, and the mask below would come out as 0x00 and wipe their last
    // eight pixels.
    if (width % 8 == 0)
        return;
    const size_t row_bytes = g4_row_bytes(width);
    // The cast keeps the low byte of the shifted value. For width 13, 0xFF00 >> 5 is 0x07F8, so
    // keep is 0xF8 and the five used pixels survive.
    const uint8_t keep = uint8_t(0xFF00u >> (width % 8));
    for (uint32_t y = 0; y < height; ++y)
        bits[y * row_bytes + row_bytes - 1] &= keep;
}

/* Reads an optional SHORT/LONG field: dflt when absent, -1 when present but
 * not a single-valued integer or when its values differ (BitsPerSample may
 * repeat one value per sample). */
int64_t uniform_field(const tiff_dir &dir, uint16_t tag, int64_t dflt)
{
    const tiff_entry *e = tiff_find_entry(dir, tag);
    if (!e)
        return dflt;
    // A count of 0 is refused here, before value 0 is read. Callers need no separate test for -1,
    // because it falls outside what they accept for every field.
    if (!tiff_is_integer_type(e->type) || e->count == 0)
        return -1;
    const int64_t v = tiff_entry_int(*e, 0);
    for (uint32_t i = 1; i < e->count; ++i)
        if (tiff_entry_int(*e, i) != v)
            return -1;
    return v;
}

} // namespace

// Wraps finished Group 4 code in a single-directory TIFF. The code is stored unchanged, so width
// and height must be those it was encoded with. The first field that can't be set ends the chain
// and returns false.
bool sig_write_g4_tiff(const std::vector<uint8_t> &code, uint32_t width, uint32_t height,
                       std::vector<uint8_t> &tiff, std::string &err)
{
    tiff.clear();
    try {
        tiff_image image;
        image.dirs.emplace_back();
        tiff_dir &dir = image.dirs.back();
        dir.strips = code;
        const auto r = tiff_set_mode::replace;
        // Photometric 0 matches the encoder's convention that a 1 bit is black, so the raster
        // needs no inversion on the way in or out.
        if (!tiff_set_rational(dir, TIFF_TAG_X_RESOLUTION, 100, 1, r, err) ||
            !tiff_set_rational(dir, TIFF_TAG_Y_RESOLUTION, 100, 1, r, err) ||
            !tiff_set_int(dir, TIFF_TAG_COMPRESSION, TIFF_SHORT, TIFF_COMPRESSION_CCITT_G4, r, err) ||
            !tiff_set_int(dir, TIFF_TAG_PHOTOMETRIC, TIFF_SHORT, 0, r, err) ||
            !tiff_set_int(dir, TIFF_TAG_IMAGE_WIDTH, TIFF_LONG, width, r, err) ||
            !tiff_set_int(dir, TIFF_TAG_IMAGE_LENGTH, TIFF_LONG, height, r, err))
            return false;
        return tiff_serialize(image, tiff, err);
    } catch (const std::bad_alloc &) {
        err = "out of memory (write tiff)";
        tiff.clear();
        return false;
    }
}

bool sig_bitstring_to_tiff(const uint8_t *bits, size_t bits_len, uint32_t width, uint32_t height,
                           std::vector<uint8_t> &tiff)
{
    tiff.clear();
    // The dimension limits are tested before the product, which therefore stays within 32 MiB. The
    // length must match exactly: 13 x 2 pixels need 2 * 2 = 4 bytes, and both 3 and 5 are refused.
    if (!bits || bits_len == 0 || width == 0 || height == 0 || width > G4_MAX_DIMENSION ||
        height > G4_MAX_DIMENSION || bits_len != g4_row_bytes(width) * height)
        return false;
    try {
        std::vector<uint8_t> code;
        if (!g4_encode(bits, width, height, code))
            return false;
        // The message stays local, so the caller learns only that the conversion failed.
        std::string err;
        return sig_write_g4_tiff(code, width, height, tiff, err);
    } catch (const std::bad_alloc &) {
        tiff.clear();
        return false;
    }
}

// Decodes the first directory of a TIFF into one packed raster with 1 = black. A null result with
// err empty means missing input or an image refused by the checks here, as these set no message.
// The output sizes stay 0 unless the whole image decodes.
sig_k_bytes sig_tiff_to_bitstring(const uint8_t *data, size_t len, uint32_t &width, uint32_t &height,
                                  size_t &bits_len, std::string &err)
{
    width = height = 0;
    bits_len = 0;
    err.clear();
    if (!data || len == 0)
        return nullptr;
    try {
        std::unique_ptr<tiff_image> image = tiff_parse(data, len, err);
        if (!image || image->dirs.empty())
            return nullptr;
        const tiff_dir &dir = image->dirs.front();

        // The default of -1 makes an absent compression field fail just like a malformed one.
        const int64_t compression = uniform_field(dir, TIFF_TAG_COMPRESSION, -1);
        if (compression != TIFF_COMPRESSION_CCITT_G4 && compression != TIFF_COMPRESSION_DEFLATE)
            return nullptr;
        // An absent size defaults to 0 and is refused by the range test below.
        const int64_t w = uniform_field(dir, TIFF_TAG_IMAGE_WIDTH, 0);
        const int64_t h = uniform_field(dir, TIFF_TAG_IMAGE_LENGTH, 0);
        if (w <= 0 || h <= 0 || w > G4_MAX_DIMENSION || h > G4_MAX_DIMENSION)
            return nullptr;
        /* Only bilevel images: one sample of one bit. Photometric 0 stores
         * black as 1 like the bitstring, 1 the other way round; FillOrder 2
         * stores each byte of the strip with its bits reversed. */
        const int64_t photometric = uniform_field(dir, TIFF_TAG_PHOTOMETRIC, 0);
        const int64_t fill_order = uniform_field(dir, TIFF_TAG_FILL_ORDER, 1);
        if (uniform_field(dir, TIFF_TAG_BITS_PER_SAMPLE, 1) != 1 ||
            uniform_field(dir, TIFF_TAG_SAMPLES_PER_PIXEL, 1) != 1 ||
            uniform_field(dir, TIFF_TAG_PREDICTOR, 1) != 1 || (photometric != 0 && photometric != 1) ||
            (fill_order != 1 && fill_order != 2))
            return nullptr;
        /* Each strip holds RowsPerStrip rows (the last one the rest) and is
         * coded on its own. */
        int64_t rows_per_strip = uniform_field(dir, TIFF_TAG_ROWS_PER_STRIP, h);
        if (rows_per_strip <= 0)
            return nullptr;
        // A larger value simply means that one strip holds the whole image.
        if (rows_per_strip > h)
            rows_per_strip = h;
        // Rounds up so that a short last strip counts: 100 rows at 32 per strip give 131 / 32 = 4
        // strips.
        const size_t strips = size_t((h + rows_per_strip - 1) / rows_per_strip);
        if (dir.strip_lengths.size() != strips)
            return nullptr;

        const uint32_t uw = uint32_t(w), uh = uint32_t(h);
        const size_t row_bytes = g4_row_bytes(uw);
        const size_t total = row_bytes * uh;
        // Strips are decoded straight into this buffer, which out owns through every early return
        // until it is passed to the caller.
        sig_k_bytes out(static_cast<uint8_t *>(K_malloc(total)));
        if (!out)
            return nullptr;
        std::vector<uint8_t> reversed;
        size_t at = 0;
        for (size_t s = 0; s < strips; ++s) {
            // With 100 rows at 32 per strip, strip 3 starts at row 96 and gets min(32, 4) = 4
            // rows.
            const uint32_t row0 = uint32_t(s * size_t(rows_per_strip));
            const uint32_t rows = uint32_t(std::min<int64_t>(rows_per_strip, h - row0));
            // Strips lie back to back in dir.strips, so at is the sum of the lengths of the strips
            // already handled.
            const uint8_t *src = dir.strips.data() + at;
            const size_t src_len = dir.strip_lengths[s];
            at += src_len;
            if (fill_order == 2) {
                // The bits are turned in a copy because dir is const. This has to happen before
                // either decompressor runs, since the fill order applies to the compressed bytes.
                reversed.resize(src_len);
                for (size_t i = 0; i < src_len; ++i)
                    reversed[i] = reverse_bits.v[src[i]];
                src = reversed.data();
            }
            uint8_t *dst = out.get() + row0 * row_bytes;
            if (compression == TIFF_COMPRESSION_CCITT_G4) {
                if (!g4_decode_into(src, src_len, uw, rows, dst, row_bytes))
                    return nullptr;
            } else {
                /* Every deflate strip is a zlib stream of its own and must
                 * give exactly its rows. */
                const size_t want = rows * row_bytes;
                // On entry got is the room in dst, on return the number of bytes written. A stream
                // that ends early can return Z_OK with got below want, hence the second test.
                uLongf got = uLongf(want);
                if (uncompress(dst, &got, src, uLong(src_len)) != Z_OK || got != want)
                    return nullptr;
            }
        }
        if (photometric == 1)
            for (size_t i = 0; i < total; ++i)
                out[i] = uint8_t(~out[i]);
        // This must follow the inversion, which turns zero padding into ones. Deflate strips may
        // also carry arbitrary padding bits. An inverted white row of width 13 goes from FF FF to
        // FF F8.
        clear_padding(out.get(), uw, uh);
        width = uw;
        height = uh;
        bits_len = total;
        return out;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* ------------------------------------------------------------- exported */

extern "C" KD_API unsigned char *KD_helper_bitstring_to_tiffimage(const unsigned char *bitstring,
                                                                  size_t bitstring_len, unsigned int width,
                                                                  unsigned int height, size_t *tiff_len)
{
    if (!tiff_len)
        return nullptr;
    *tiff_len = 0;
    std::vector<uint8_t> tiff;
    if (!sig_bitstring_to_tiff(bitstring, bitstring_len, width, height, tiff))
        return nullptr;
    // The vector's memory is freed on return, so the caller gets its own K_malloc copy.
    auto *out = static_cast<unsigned char *>(K_malloc(tiff.size()));
    if (!out)
        return nullptr;
    std::memcpy(out, tiff.data(), tiff.size());
    *tiff_len = tiff.size();
    return out;
}

extern "C" KD_API unsigned char *KD_helper_tiffimage_to_bitstring(const unsigned char *tiff, size_t tiff_len,
                                                                  unsigned int *width, unsigned int *height,
                                                                  size_t *bitstring_len)
{
    // Whichever outputs were supplied are zeroed before the null test, so they read 0 after any
    // failure.
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    if (bitstring_len)
        *bitstring_len = 0;
    if (!width || !height || !bitstring_len)
        return nullptr;
    uint32_t w = 0, h = 0;
    size_t n = 0;
    std::string err;
    sig_k_bytes bits = sig_tiff_to_bitstring(tiff, tiff_len, w, h, n, err);
    // Printed before the result is tested, as err is the only account of why parsing failed.
    if (!err.empty())
        K_printf("tiff read error: %s\n", err.c_str());
    if (!bits)
        return nullptr;
    *width = w;
    *height = h;
    *bitstring_len = n;
    // Ownership of the K_malloc buffer passes to the caller here.
    return bits.release();
}
