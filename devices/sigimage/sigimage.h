/* Signature image conversions inside the device library: a device's pen
 * point stream to a Group 4 TIFF image (for the drivers' signature capture),
 * and a 1-bit raster ("bitstring") to a TIFF image and back (behind the
 * exported KD_helper_* functions).
 *
 * Bitstring: rows top to bottom, each row ceil(width / 8) bytes, pixels most
 * significant bit first, 1 = black, 0 = white; the padding bits at the end of
 * a row are ignored on input and zero on output. */
#ifndef KD_SIGIMAGE_SIGIMAGE_H
#define KD_SIGIMAGE_SIGIMAGE_H

#include "kstd/common.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/* Memory handed to callers outside the library, released with K_free. */
struct sig_k_free {
    void operator()(uint8_t *p) const { K_free(p); }
};
using sig_k_bytes = std::unique_ptr<uint8_t[], sig_k_free>;

/* Converts a device's signature point stream into a TIFF file (ITU-T T.6
 * Group 4 strip, "MM" byte order). decoder and renderer select the stream
 * format and the drawing (0 and 0 are the only ones). Returns 1 with *tiff
 * (caller frees with K_free) and *tiff_len set, or 0 with *tiff NULL and
 * *tiff_len 0 when an id is unknown, the stream is invalid or holds no point. */
int sig_device_to_tiff(int decoder, const uint8_t *stream, size_t stream_len, int renderer, uint8_t **tiff,
                       size_t *tiff_len);

/* Writes a bitstring of width x height pixels as a single-directory Group 4
 * TIFF file into tiff. Fails (tiff empty) on a missing bitstring, a zero or
 * too large dimension, or a length other than height * ceil(width / 8). */
bool sig_bitstring_to_tiff(const uint8_t *bits, size_t bits_len, uint32_t width, uint32_t height,
                           std::vector<uint8_t> &tiff);

/* Reads the first image of a TIFF file (either byte order; Group 4 or
 * deflate strips, one or several; FillOrder 1 or 2; WhiteIsZero or
 * BlackIsZero; 1 bit per pixel) as a bitstring. Returns the bitstring (K_free)
 * with width, height and bits_len set, or nullptr. A malformed file leaves its
 * reason in err; a well-formed file this reader does not support leaves err
 * empty. */
sig_k_bytes sig_tiff_to_bitstring(const uint8_t *tiff, size_t tiff_len, uint32_t &width, uint32_t &height,
                                  size_t &bits_len, std::string &err);

/* Writes an already Group 4 coded image as the single-directory TIFF file the
 * library produces: ImageWidth, ImageLength, Compression 4,
 * PhotometricInterpretation 0, one strip, XResolution and YResolution 100/1. */
bool sig_write_g4_tiff(const std::vector<uint8_t> &code, uint32_t width, uint32_t height,
                       std::vector<uint8_t> &tiff, std::string &err);

#endif
