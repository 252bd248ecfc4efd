/* kdevices: the payment-device library's public interface, plain C functions
 * on opaque handles.
 *
 * Memory the library hands to the caller comes from the base layer's
 * allocator and is released with K_free (kstd/common.h). */
#ifndef KDEVICES_H
#define KDEVICES_H

#include <stddef.h>

/* Marks the functions the library exports; everything else stays hidden. */
#define KD_API __attribute__((visibility("default")))

/* The device interface: types and result convention, device life,
 * operations, logging, names and prompts, enumeration, the IP server for
 * devices that connect in. */
#include "kdevices/kd_types.h"
#include "kdevices/kd_device.h"
#include "kdevices/kd_ops.h"
#include "kdevices/kd_logging.h"
#include "kdevices/kd_names.h"
#include "kdevices/kd_enumerate.h"
#include "kdevices/kd_ipserver.h"
#if defined(__has_include)
#if __has_include("kdevices/kd_load.h")
#include "kdevices/kd_load.h"
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------ signature images */

/* Converts a 1-bit raster ("bitstring") into a TIFF image: one directory,
 * big-endian ("MM"), CCITT Group 4 compression (ITU-T T.6), WhiteIsZero,
 * one strip, 100 x 100 dpi.
 *
 * bitstring: height rows top to bottom, each (width + 7) / 8 bytes, pixels
 * most significant bit first, 1 = black, 0 = white; the padding bits of the
 * last byte of a row are ignored.
 * bitstring_len: its length in bytes, exactly height * ((width + 7) / 8).
 * width, height: in pixels, 1 to 16384.
 * tiff_len: receives the length of the result (0 on failure); NULL fails the
 * call.
 *
 * Returns the TIFF image (caller frees with K_free), or NULL on a missing or
 * inconsistent argument. */
KD_API unsigned char *KD_helper_bitstring_to_tiffimage(const unsigned char *bitstring, size_t bitstring_len,
                                                       unsigned int width, unsigned int height,
                                                       size_t *tiff_len);

/* Converts the first image of a TIFF file into a bitstring (layout as above,
 * padding bits zero).
 *
 * Accepted: either byte order; Group 4 (Compression 4) or deflate
 * (Compression 8) strips, one or several; FillOrder 1 or 2;
 * PhotometricInterpretation 0 (WhiteIsZero) or 1 (BlackIsZero, inverted on
 * reading so that 1 is still black); 1 bit per sample, 1 sample per pixel;
 * width and height up to 16384. Anything else is refused.
 *
 * tiff, tiff_len: the file and its length in bytes.
 * width, height: receive the image size in pixels (0 on failure).
 * bitstring_len: receives the length of the result (0 on failure).
 * A NULL out pointer fails the call.
 *
 * Returns the bitstring (caller frees with K_free), or NULL. A malformed file
 * has its reason printed to standard output as "tiff read error: <reason>". */
KD_API unsigned char *KD_helper_tiffimage_to_bitstring(const unsigned char *tiff, size_t tiff_len,
                                                       unsigned int *width, unsigned int *height,
                                                       size_t *bitstring_len);

#ifdef __cplusplus
}
#endif

#endif
