/* Device pen data to a Group 4 TIFF image. */
#include "sig_stream.h"

#include "g4.h"
#include "sigimage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

/* Largest drawing, in pixels, the renderer produces. */
constexpr int64_t max_width = 1024;
constexpr int64_t max_height = 768;

struct box {
    int64_t min_x, min_y, max_x, max_y;
};

// Returns false and leaves b unchanged when the drawing has no point, strokes without points
// included. The box is inclusive on both sides, so callers add 1 to turn a difference into a width
// or height.
bool bounding_box(const sig_drawing &d, box &b)
{
    bool any = false;
    for (const auto &stroke : d.strokes)
        for (const auto &p : stroke) {
            if (!any) {
                b = box{p.x, p.y, p.x, p.y};
                any = true;
                continue;
            }
            b.min_x = std::min(b.min_x, p.x);
            b.min_y = std::min(b.min_y, p.y);
            b.max_x = std::max(b.max_x, p.x);
            b.max_y = std::max(b.max_y, p.y);
        }
    return any;
}

template <typename F>
void for_each_point(sig_drawing &d, F f)
{
    for (auto &stroke : d.strokes)
        for (auto &p : stroke)
            f(p);
}

/* A line with both end points drawn (Bresenham). */
void draw_line(sig_raster &r, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    // err holds the balance between steps in x and steps in y. Both tests use the same e2, so one
    // round may step in x, in y or diagonally, and the loop ends exactly on the end point. Equal
    // end points set one pixel.
    const int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const int64_t dy = y1 > y0 ? y1 - y0 : y0 - y1;
    const int64_t sx = x0 < x1 ? 1 : -1;
    const int64_t sy = y0 < y1 ? 1 : -1;
    int64_t err = dx - dy;
    for (;;) {
        r.set(x0, y0);
        if (x0 == x1 && y0 == y1)
            return;
        const int64_t e2 = 2 * err;
        if (e2 > -dy) {
            err -= dy;
            x0 += sx;
        }
        if (e2 < dx) {
            err += dx;
            y0 += sy;
        }
    }
}

/* The line drawn four times, shifted by 0 to 3 pixels across its main
 * direction. A copy is drawn only when both its ends are inside the raster,
 * and the first one that is not ends the line, so lines along the right or
 * bottom edge come out thinner rather than cut off at an angle. */
void draw_thick_line(sig_raster &r, const sig_point &a, const sig_point &b)
{
    const int64_t dx = b.x > a.x ? b.x - a.x : a.x - b.x;
    const int64_t dy = b.y > a.y ? b.y - a.y : a.y - b.y;
    const bool steep = dy >= dx;
    for (int64_t i = 0; i < 4; ++i) {
        const int64_t ox = steep ? i : 0;
        const int64_t oy = steep ? 0 : i;
        // sig_raster::set checks no bounds, so this test is what keeps the writes inside the bits.
        // Testing the two ends is enough, because a line never leaves the rectangle they span.
        if (!r.inside(a.x + ox, a.y + oy) || !r.inside(b.x + ox, b.y + oy))
            return;
        draw_line(r, a.x + ox, a.y + oy, b.x + ox, b.y + oy);
    }
}

} // namespace

sig_decoder_fn sig_decoder_for(int id)
{
    return id == 0 ? sig_decode_3byte : nullptr;
}

sig_renderer_fn sig_renderer_for(int id)
{
    return id == 0 ? sig_render_tiff : nullptr;
}

bool sig_decode_3byte(const uint8_t *stream, size_t len, sig_drawing &drawing)
{
    drawing.strokes.clear();
    if (!stream && len)
        return false;
    bool pen_up = true; /* the next point is absolute and starts a stroke */
    int64_t hx = 0, hy = 0;
    size_t i = 0;
    while (i < len) {
        const uint8_t b = stream[i];
        if (b >= 0x20 && b <= 0x5F) {
            // i is below len here, so the subtraction cannot wrap. A failure clears the strokes
            // already decoded, so a caller never sees half a drawing.
            if (len - i < 3) {
                drawing.strokes.clear();
                return false;
            }
            const int64_t b1 = stream[i], b2 = stream[i + 1], b3 = stream[i + 2];
            i += 3;
            // The third byte carries the low three bits of both coordinates. For 0x30 0x28 0x2D,
            // x9 is 16 * 8 + 1 = 129 and y9 is 8 * 8 + 5 = 69; as an absolute point with hx and hy
            // 0 this gives (129, 954).
            const int64_t x9 = ((b1 - 0x20) << 3) + (((b3 - 0x20) >> 3) & 7);
            const int64_t y9 = ((b2 - 0x20) << 3) + (b3 & 7);
            if (pen_up) {
                /* Device y grows upwards; image y downwards. */
                drawing.strokes.push_back(sig_stroke{sig_point{hx | x9, 1023 - (hy | y9)}});
                pen_up = false;
            } else {
                /* A move: both parts are 9-bit two's complement numbers. */
                auto signed9 = [](int64_t v) { return (v & 0x100) ? (v & 0x1FF) - 0x200 : (v & 0x1FF); };
                // A stroke is created together with its first point, so back().back() exists
                // whenever pen_up is false. The new point is computed before push_back runs, so
                // the reference is not used after the vector grows.
                const sig_point &last = drawing.strokes.back().back();
                drawing.strokes.back().push_back(sig_point{last.x + signed9(x9), last.y - signed9(y9)});
            }
        } else if (b >= 0x60 && b <= 0x6F) {
            // The four low bits become bits 9 and 10 of x and y, above the nine bits a point
            // record carries: 0x65 gives hx = 4 << 7 = 512 and hy = 1 << 9 = 512. Of several
            // pen-ups in a row, the last one counts.
            hx = int64_t(b & 0x0C) << 7;
            hy = int64_t(b & 0x03) << 9;
            pen_up = true;
            ++i;
        } else if (b == 0x70) {
            ++i;
        } else {
            drawing.strokes.clear();
            return false;
        }
    }
    return true;
}

bool sig_render_raster(sig_drawing &drawing, sig_raster &raster)
{
    box b{};
    if (!bounding_box(drawing, b))
        return false;
    // Moving the drawing to the origin first makes all coordinates non-negative, so the scaling
    // below cannot push them off to one side and the division rounds every point the same way.
    for_each_point(drawing, [&](sig_point &p) {
        p.x -= b.min_x;
        p.y -= b.min_y;
    });
    const int64_t w = b.max_x - b.min_x + 1;
    const int64_t h = b.max_y - b.min_y + 1;
    if (w <= max_width && h <= max_height) {
        // Both quotients are at least 1 in this branch. A 300 x 100 drawing gets min(3, 7) = 3,
        // and its largest x goes from 299 to 897.
        const int64_t s = std::min(max_width / w, max_height / h);
        for_each_point(drawing, [&](sig_point &p) {
            p.x *= s;
            p.y *= s;
        });
    } else {
        /* Too large for a whole scale factor: divide by the smallest whole
         * number that makes it fit. */
        const int64_t d = std::max((w + max_width - 1) / max_width, (h + max_height - 1) / max_height);
        for_each_point(drawing, [&](sig_point &p) {
            p.x /= d;
            p.y /= d;
        });
    }
    // Scaling moves points, not pixels, so the size has to be measured again: the 300 wide drawing
    // is now 898 wide, not 900. image_w becomes 904 and the spare 6 pixels are split, 3 on the
    // left. Rounding up cannot pass 1024, itself a multiple of 8.
    bounding_box(drawing, b);
    const int64_t drawn_w = b.max_x - b.min_x + 1;
    const int64_t image_w = (drawn_w + 7) / 8 * 8;
    const int64_t image_h = b.max_y - b.min_y + 1;
    const int64_t shift_x = -b.min_x + (image_w - drawn_w) / 2;
    for_each_point(drawing, [&](sig_point &p) {
        p.x += shift_x;
        p.y -= b.min_y;
    });
    raster = sig_raster(uint32_t(image_w), uint32_t(image_h));
    // Lines join neighbouring points, so a stroke of one point draws nothing, though it has
    // counted towards the bounding box.
    for (const auto &stroke : drawing.strokes)
        for (size_t i = 1; i < stroke.size(); ++i)
            draw_thick_line(raster, stroke[i - 1], stroke[i]);
    return true;
}

bool sig_render_tiff(sig_drawing &drawing, std::vector<uint8_t> &out)
{
    sig_raster raster;
    if (!sig_render_raster(drawing, raster))
        return false;
    std::vector<uint8_t> code, tiff;
    std::string err;
    if (!g4_encode(raster.bits.data(), raster.width, raster.height, code) ||
        !sig_write_g4_tiff(code, raster.width, raster.height, tiff, err))
        return false;
    out.insert(out.end(), tiff.begin(), tiff.end());
    return true;
}

int sig_device_to_tiff(int decoder, const uint8_t *stream, size_t stream_len, int renderer, uint8_t **tiff,
                       size_t *tiff_len)
{
    // Both outputs are reset before anything can fail, so each later return of 0 leaves them in
    // the state the header promises.
    if (tiff)
        *tiff = nullptr;
    if (tiff_len)
        *tiff_len = 0;
    const sig_decoder_fn decode = sig_decoder_for(decoder);
    const sig_renderer_fn render = sig_renderer_for(renderer);
    if (!decode || !render || !tiff || !tiff_len)
        return 0;
    try {
        sig_drawing drawing;
        std::vector<uint8_t> out;
        if (!decode(stream, stream_len, drawing) || !render(drawing, out))
            return 0;
        // The caller releases the result with K_free, so it must come from K_malloc and not be the
        // vector's own memory. Nothing after this allocation throws, so the catch below has no
        // block to release.
        auto *bytes = static_cast<uint8_t *>(K_malloc(out.size()));
        if (!bytes)
            return 0;
        std::memcpy(bytes, out.data(), out.size());
        *tiff = bytes;
        *tiff_len = out.size();
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}
