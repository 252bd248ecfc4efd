/* Signature pen data: decoding a device's point stream into strokes and
 * drawing the strokes on a 1-bit raster that becomes a Group 4 TIFF image.
 * sig_device_to_tiff (sigimage.h) strings these together. */
#ifndef KD_SIGIMAGE_SIG_STREAM_H
#define KD_SIGIMAGE_SIG_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* A pen position; device units while decoding, pixels once rendered. Image y
 * grows downwards. */
struct sig_point {
    int64_t x;
    int64_t y;
};

/* One pen-down trace. */
using sig_stroke = std::vector<sig_point>;

/* Strokes in the order the pen drew them. */
struct sig_drawing {
    std::vector<sig_stroke> strokes;
};

/* A white-initialised 1-bit raster whose width is a multiple of 8, so its
 * bits are directly a bitstring: row by row, most significant bit first,
 * 1 = black. */
struct sig_raster {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bits;

    sig_raster() = default;
    sig_raster(uint32_t w, uint32_t h) : width(w), height(h), bits(size_t(w) / 8 * h, 0) {}
    bool inside(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    void set(int64_t x, int64_t y) { bits[size_t(y) * (width / 8) + size_t(x) / 8] |= uint8_t(0x80u >> (x & 7)); }
};

/* A stream decoder: fills the drawing, returns false on an invalid stream. */
using sig_decoder_fn = bool (*)(const uint8_t *stream, size_t len, sig_drawing &drawing);
/* A renderer: appends the image file made from the drawing to out; returns
 * false when nothing can be drawn. The drawing's points are changed. */
using sig_renderer_fn = bool (*)(sig_drawing &drawing, std::vector<uint8_t> &out);

/* Decoder 0 is sig_decode_3byte; any other id gives nullptr. */
sig_decoder_fn sig_decoder_for(int id);
/* Renderer 0 is sig_render_tiff; any other id gives nullptr. */
sig_renderer_fn sig_renderer_for(int id);

/* Decodes the three-byte point records of Ingenico-style pen data:
 *   0x20..0x5F b2 b3  a point (9-bit x and y, absolute after a pen up,
 *                     otherwise a signed move from the previous point);
 *   0x60..0x6F        pen up, carrying the high bits of the next absolute point;
 *   0x70              filler.
 * Any other byte, or a point record cut short, makes the stream invalid. An
 * empty stream gives an empty drawing. */
bool sig_decode_3byte(const uint8_t *stream, size_t len, sig_drawing &drawing);

/* Scales the drawing by a whole factor to fit 1024 x 768 (down by the
 * smallest whole divisor when it is larger), centres it horizontally on a
 * raster whose width is a multiple of 8, and draws every stroke as lines 4
 * pixels thick. Returns false when the drawing has no point. */
bool sig_render_raster(sig_drawing &drawing, sig_raster &raster);

/* sig_render_raster, then the raster as a Group 4 TIFF file appended to out. */
bool sig_render_tiff(sig_drawing &drawing, std::vector<uint8_t> &out);

#endif
