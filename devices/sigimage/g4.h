/* CCITT Group 4 (ITU-T T.6) encoder and decoder for bilevel rasters held in
 * memory, as stored in the strips of the TIFF images the library reads and
 * writes.
 *
 * Raster layout used by both directions: rows top to bottom, each row
 * ceil(width / 8) bytes, pixels most significant bit first, 1 = black,
 * 0 = white. The encoder ignores the padding bits at the end of each row;
 * the decoder writes them as zeros. Nothing is kept between calls. */
#ifndef KD_SIGIMAGE_G4_H
#define KD_SIGIMAGE_G4_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* Largest width and height the codec and the TIFF reader accept. Sizes come
 * from files and devices, so a bound keeps a small input from asking for a
 * huge raster (16384 x 16384 is 32 MiB). */
inline constexpr uint32_t G4_MAX_DIMENSION = 16384;

/* Bytes of one raster row. */
inline constexpr size_t g4_row_bytes(uint32_t width) { return (size_t(width) + 7) / 8; }

/* Encodes a raster of width x height pixels (ITU-T T.6 two-dimensional
 * coding, no EOLs between rows, EOFB at the end, zero fill to a byte
 * boundary). raster holds height * g4_row_bytes(width) bytes. Appends the
 * code to out (which is cleared first). Returns false, with out empty, when
 * the raster is missing or a dimension is 0 or above G4_MAX_DIMENSION. */
bool g4_encode(const uint8_t *raster, uint32_t width, uint32_t height, std::vector<uint8_t> &out);

/* Decodes one Group 4 coded image (one TIFF strip) of width x height pixels
 * into out, whose rows are stride bytes apart (stride >= g4_row_bytes(width)
 * and out holds height rows). The code must end with EOFB after the last row;
 * an EOFB at the start of an earlier row ends the image and leaves the rest
 * white. Returns false on any coding error, on data that ends too early, or
 * on a dimension that is 0 or above G4_MAX_DIMENSION; out is then undefined. */
bool g4_decode_into(const uint8_t *code, size_t code_len, uint32_t width, uint32_t height,
                    uint8_t *out, size_t stride);

/* g4_decode_into into a new raster of height * g4_row_bytes(width) bytes.
 * Returns false (raster empty) on failure. */
bool g4_decode(const uint8_t *code, size_t code_len, uint32_t width, uint32_t height,
               std::vector<uint8_t> &raster);

#endif
