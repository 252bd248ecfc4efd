/* Device pen data: decoding the three-byte point records and drawing them
 * scaled into a Group 4 TIFF image. */
#include "sig_stream.h"
#include "sig_test_util.h"
#include "sigimage.h"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;

/* A point record for the 9-bit values x9 and y9 (0..511). */
bytes point(unsigned x9, unsigned y9)
{
    return {uint8_t(0x20 + (x9 >> 3)), uint8_t(0x20 + (y9 >> 3)), uint8_t(0x20 + ((x9 & 7) << 3) + (y9 & 7))};
}

/* A relative move in image coordinates (device y points the other way). */
bytes move(int dx, int dy) { return point(unsigned(dx) & 0x1FF, unsigned(-dy) & 0x1FF); }

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/* Decodes and renders a stream into a raster; fails the test on refusal. */
sig_raster render(const bytes &stream)
{
    sig_drawing d;
    EXPECT_TRUE(sig_decode_3byte(stream.data(), stream.size(), d));
    sig_raster r;
    EXPECT_TRUE(sig_render_raster(d, r));
    return r;
}

bool black(const sig_raster &r, uint32_t x, uint32_t y) { return r.bits[y * (r.width / 8) + x / 8] & (0x80 >> (x % 8)); }

/* Black pixels of row y as [first, last] spans. */
std::vector<std::pair<uint32_t, uint32_t>> spans(const sig_raster &r, uint32_t y)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t x = 0; x < r.width; ++x)
        if (black(r, x, y)) {
            if (!out.empty() && out.back().second + 1 == x)
                out.back().second = x;
            else
                out.push_back({x, x});
        }
    return out;
}

TEST(kd_sigimage_stream, DecodesAbsoluteAndRelativePoints)
{
    sig_drawing d;
    const bytes s = cat({{0x60}, point(0, 0), point(8, 0), {0x6D}, point(5, 7), move(-3, 4), {0x70}, move(2, -1)});
    ASSERT_TRUE(sig_decode_3byte(s.data(), s.size(), d));
    ASSERT_EQ(d.strokes.size(), 2u);
    ASSERT_EQ(d.strokes[0].size(), 2u);
    EXPECT_EQ(d.strokes[0][0].x, 0);
    EXPECT_EQ(d.strokes[0][0].y, 1023);
    EXPECT_EQ(d.strokes[0][1].x, 8); /* relative: dx 8, dy 0 */
    EXPECT_EQ(d.strokes[0][1].y, 1023);
    /* 0x6D: high bits hx = 0x0C << 7 = 1536, hy = 1 << 9 = 512. */
    ASSERT_EQ(d.strokes[1].size(), 3u);
    EXPECT_EQ(d.strokes[1][0].x, 1536 + 5);
    EXPECT_EQ(d.strokes[1][0].y, 1023 - (512 + 7));
    EXPECT_EQ(d.strokes[1][1].x, 1536 + 2);
    EXPECT_EQ(d.strokes[1][1].y, 1023 - 519 + 4);
    EXPECT_EQ(d.strokes[1][2].x, 1536 + 4);
    EXPECT_EQ(d.strokes[1][2].y, 1023 - 519 + 3);
}

TEST(kd_sigimage_stream, InvalidStreamsAreRefused)
{
    const struct {
        const char *name;
        bytes stream;
    } cases[] = {
        {"byte 0x1F", cat({{0x60}, point(1, 1), {0x1F}})},
        {"byte 0x80", cat({{0x60}, point(1, 1), {0x80}})},
        {"byte 0x71", cat({{0x71}, point(1, 1)})},
        {"byte 0xFF first", {0xFF}},
        {"point record cut short", cat({{0x60}, point(1, 1), {0x21, 0x20}})},
        {"empty stream", {}},
        {"no point at all", {0x60, 0x70, 0x65}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t *tiff = reinterpret_cast<uint8_t *>(1);
        size_t len = 99;
        EXPECT_EQ(sig_device_to_tiff(0, c.stream.data(), c.stream.size(), 0, &tiff, &len), 0);
        EXPECT_EQ(tiff, nullptr);
        EXPECT_EQ(len, 0u);
    }
    const bytes good = cat({{0x60}, point(0, 0), point(8, 0)});
    uint8_t *tiff = nullptr;
    size_t len = 0;
    EXPECT_EQ(sig_device_to_tiff(1, good.data(), good.size(), 0, &tiff, &len), 0) << "unknown decoder";
    EXPECT_EQ(sig_device_to_tiff(0, good.data(), good.size(), 1, &tiff, &len), 0) << "unknown renderer";
    EXPECT_EQ(sig_decoder_for(0), sig_decode_3byte);
    EXPECT_EQ(sig_renderer_for(0), sig_render_tiff);
}

TEST(kd_sigimage_stream, ShortLineBecomes912x1Image)
{
    /* Pen up; absolute (0, 1023); relative (+8, 0). The 9 x 1 drawing scales
     * by 113, its width 905 rounds up to 912, centred from x = 3. */
    const bytes s = {0x60, 0x20, 0x20, 0x20, 0x21, 0x20, 0x20};
    const sig_raster r = render(s);
    ASSERT_EQ(r.width, 912u);
    ASSERT_EQ(r.height, 1u);
    bytes expected(114, 0xFF);
    expected.front() = 0x1F;
    expected.back() = 0xF0;
    EXPECT_EQ(r.bits, expected);

    uint8_t *tiff = nullptr;
    size_t len = 0;
    ASSERT_EQ(sig_device_to_tiff(0, s.data(), s.size(), 0, &tiff, &len), 1);
    uint32_t w = 0, h = 0;
    size_t n = 0;
    std::string err;
    sig_k_bytes bits = sig_tiff_to_bitstring(tiff, len, w, h, n, err);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(tiff), 2), "MM");
    K_free(tiff);
    ASSERT_TRUE(bits);
    EXPECT_EQ(w, 912u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(bytes(bits.get(), bits.get() + n), expected);
}

TEST(kd_sigimage_stream, EdgeCasesOfTheDrawing)
{
    {
        SCOPED_TRACE("first point has the largest x");
        /* (100, y) to (50, y): 51 wide, scaled by 20, 1001 wide on 1008. */
        const sig_raster r = render(cat({{0x60}, point(100, 0), move(-50, 0)}));
        EXPECT_EQ(r.width, 1008u);
        EXPECT_EQ(spans(r, 0), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1003}}));
    }
    {
        SCOPED_TRACE("a single-point stroke counts in the box but draws nothing");
        /* Dot at x 0; line 16..24: 25 wide, scaled by 40, 961 wide on 968. */
        const sig_raster r = render(cat({{0x60}, point(0, 0), {0x60}, point(16, 0), move(8, 0)}));
        EXPECT_EQ(r.width, 968u);
        EXPECT_EQ(spans(r, 0), (std::vector<std::pair<uint32_t, uint32_t>>{{643, 963}}));
    }
    {
        SCOPED_TRACE("a steep line is four pixels thick across");
        /* (0,0)-(0,10): 11 high, scaled by 69 to 691 rows, on 8 columns from x 3. */
        const sig_raster r = render(cat({{0x60}, point(0, 0), move(0, 10)}));
        EXPECT_EQ(r.width, 8u);
        EXPECT_EQ(r.height, 691u);
        for (uint32_t y : {0u, 345u, 690u})
            EXPECT_EQ(spans(r, y), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 6}})) << "row " << y;
    }
    {
        SCOPED_TRACE("0x70 bytes between records change nothing");
        const bytes plain = cat({{0x60}, point(3, 9), move(40, -7), move(-5, 30), {0x62}, point(60, 80), move(2, 2)});
        const bytes padded = cat({{0x70, 0x60, 0x70}, point(3, 9), {0x70}, move(40, -7), move(-5, 30), {0x70, 0x62},
                                  point(60, 80), {0x70, 0x70}, move(2, 2), {0x70}});
        uint8_t *a = nullptr, *b = nullptr;
        size_t alen = 0, blen = 0;
        ASSERT_EQ(sig_device_to_tiff(0, plain.data(), plain.size(), 0, &a, &alen), 1);
        ASSERT_EQ(sig_device_to_tiff(0, padded.data(), padded.size(), 0, &b, &blen), 1);
        EXPECT_EQ(bytes(a, a + alen), bytes(b, b + blen));
        K_free(a);
        K_free(b);
    }
}

TEST(kd_sigimage_stream, LargeDrawingIsScaledDownNotCollapsed)
{
    /* Twelve moves of +255: 3061 units wide. The smallest whole divisor that
     * fits 1024 is 3, giving 1021 pixels on a 1024-wide raster. */
    bytes s = cat({{0x60}, point(0, 0)});
    for (int i = 0; i < 12; ++i)
        s = cat({s, move(255, 0)});
    const sig_raster r = render(s);
    EXPECT_EQ(r.width, 1024u);
    EXPECT_EQ(r.height, 1u);
    EXPECT_EQ(spans(r, 0), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1021}}));

    /* 4 moves of 255 down: 1021 high; divisor 2 gives 511 rows. */
    bytes tall = cat({{0x60}, point(0, 0)});
    for (int i = 0; i < 4; ++i)
        tall = cat({tall, move(0, 255)});
    const sig_raster t = render(tall);
    EXPECT_EQ(t.height, 511u);
    EXPECT_EQ(t.width, 8u);
}

TEST(kd_sigimage_stream, CoordinatesOutsideTheDeviceRangeStaySigned)
{
    /* The second absolute point lands at y = -1 (hy 1024 > 1023) and moves
     * to the left of 0 go negative; neither may wrap around. */
    const bytes wrap = {0x61, 0x20, 0x5F, 0x27, 0x62, 0x20, 0x20, 0x20};
    sig_drawing d;
    ASSERT_TRUE(sig_decode_3byte(wrap.data(), wrap.size(), d));
    ASSERT_EQ(d.strokes.size(), 2u);
    EXPECT_EQ(d.strokes[0][0].y, 0);
    EXPECT_EQ(d.strokes[1][0].y, -1);
    sig_raster r;
    ASSERT_TRUE(sig_render_raster(d, r));
    EXPECT_EQ(r.width, 8u);
    EXPECT_EQ(r.height, 385u); /* 2 units high, scaled by 384 */
    EXPECT_EQ(std::count(r.bits.begin(), r.bits.end(), 0), ptrdiff_t(r.bits.size())) << "only dots: nothing drawn";

    /* x 0, -8, -16: 17 x 3 units, scaled by 60 to 961 x 121 on 968 columns;
     * the ends land at (963, 0) and (3, 120). */
    const sig_raster left = render(cat({{0x60}, point(0, 0), move(-8, 0), move(-8, 2)}));
    EXPECT_EQ(left.width, 968u);
    EXPECT_EQ(left.height, 121u);
    EXPECT_TRUE(black(left, 963, 0));
    EXPECT_TRUE(black(left, 3, 120));
}

} // namespace
