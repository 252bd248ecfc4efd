/* Group 4 encoder and decoder: exact codes for small rasters, round trips,
 * and the decoder's handling of broken code. */
#include "g4.h"
#include "sig_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sigtest::raster;

// Checks g4_encode against codes written out by hand, g4_decode against the encoder's output, and
// g4_decode alone on damaged or unusual code. Codes are strings of 0 and 1: bytes_from_bits packs
// them for the decoder, and bit_string turns encoder output back into text, so a mismatch can be
// read bit by bit. Rasters have one bit per pixel, 1 for black, the leftmost pixel in the high bit
// and each row starting on a new byte.
std::string bit_string(const std::vector<uint8_t> &bytes)
{
    std::string s;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i)
            s += (b >> i & 1) ? '1' : '0';
    return s;
}

// Packs the first character into the high bit and fills the last byte with zeros, so "1" becomes
// 0x80. The string is taken by value because the fill is appended to it. An empty string gives no
// bytes.
std::vector<uint8_t> bytes_from_bits(std::string bits)
{
    while (bits.size() % 8)
        bits += '0';
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bits.size(); i += 8)
        out.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
}

// Two end-of-line codes of eleven zeros and a one, which close the image data.
const std::string EOFB = "000000000001000000000001";

/* A row of width pixels: white, then black from x = black_from to the end. */
raster white_then_black(uint32_t width, uint32_t black_from)
{
    raster r(width, 1);
    // The span's end is exclusive: (2600, 2561) leaves 39 black pixels, the last run in that test
    // case.
    r.fill_row_span(0, black_from, width);
    return r;
}

struct code_case {
    const char *name;
    raster image;
    std::string code; /* expected bits, up to the zero fill */
};

TEST(kd_sigimage_g4, EncodesKnownCodes)
{
    raster f8(16, 1);
    // A row always starts with a white run, so black at pixel 0 needs a white run of length 0
    // before it in horizontal mode.
    f8.fill_row_span(0, 0, 5);
    raster two_rows_same(16, 2);
    two_rows_same.fill_row_span(0, 4, 9);
    two_rows_same.fill_row_span(1, 4, 9);
    raster shifted(16, 2);
    shifted.fill_row_span(0, 4, 9);
    shifted.fill_row_span(1, 5, 11); /* a1 = b1 + 1 (VR1), a2 = b2 + 2 (VR2) */
    raster pass(16, 2);
    pass.fill_row_span(0, 2, 4); /* the black run above ends before the row's first change */
    // The run above ends at 4, before this row's first change at 10, so pass mode moves a0 to 4.
    // The next change above is then the row end, 6 pixels from 10 and beyond vertical mode's reach
    // of 3. Horizontal mode follows with white 6, counted from 4 and not from 0, and black 6. That
    // reaches pixel 16, so no closing V0 is written.
    pass.fill_row_span(1, 10, 16);

    const code_case cases[] = {
        {"all white 16x1: V0", raster(16, 1), "1" + EOFB},
        {"all white 16x2: V0 V0", raster(16, 2), "11" + EOFB},
        {"black run of 5: H W0 B5, V0", f8, "001" "00110101" "0011" "1" + EOFB},
        {"same row twice: H W4 B5 V0, then V0 V0 V0", two_rows_same,
         "001" "1011" "0011" "1" "111" + EOFB},
        {"row below shifted: VR1 VR2 V0", shifted, "001" "1011" "0011" "1" "011" "000011" "1" + EOFB},
        {"pass mode", pass, "001" "0111" "11" "1" "0001" "001" "1110" "0010" + EOFB},
        {"run of 2561: 2560 make-up and terminating 1", white_then_black(2600, 2561),
         "001" "000000011111" "000111" "000011010111" + EOFB},
        {"run of 5121: 2560 twice and terminating 1", white_then_black(5160, 5121),
         "001" "000000011111" "000000011111" "000111" "000011010111" + EOFB},
        {"run of 2560: make-up 2560 and terminating 0", white_then_black(2600, 2560),
         "001" "000000011111" "00110101" "000001101100" + EOFB},
        {"white 64 black 64: make-up codes", white_then_black(128, 64),
         "001" "11011" "00110101" "0000001111" "0000110111" + EOFB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> code;
        ASSERT_TRUE(g4_encode(c.image.bits.data(), c.image.width, c.image.height, code));
        // The expected bits take the same trip through bytes to gain the zero fill: V0 and EOFB
        // are 25 bits, but the encoder returns 32.
        EXPECT_EQ(bit_string(code), bit_string(bytes_from_bits(c.code)));
        std::vector<uint8_t> back;
        ASSERT_TRUE(g4_decode(code.data(), code.size(), c.image.width, c.image.height, back));
        EXPECT_EQ(back, c.image.bits);
    }
}

TEST(kd_sigimage_g4, AllWhiteRowIsTheDocumentedBytes)
{
    const uint8_t white[2] = {0, 0};
    std::vector<uint8_t> code;
    ASSERT_TRUE(g4_encode(white, 16, 1, code));
    EXPECT_EQ(code, (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x80}));
    const uint8_t f8[2] = {0xF8, 0x00};
    // The vector still holds the previous four bytes, so the exact comparison below also shows
    // that the encoder replaces its output and doesn't append. Here the row takes 16 bits and EOFB
    // 24, so there is no fill.
    ASSERT_TRUE(g4_encode(f8, 16, 1, code));
    EXPECT_EQ(code, (std::vector<uint8_t>{0x26, 0xA7, 0x00, 0x10, 0x01}));
}

TEST(kd_sigimage_g4, RefusesMissingRasterOrBadSize)
{
    std::vector<uint8_t> code, raster_out;
    const uint8_t row[2] = {0, 0};
    EXPECT_FALSE(g4_encode(nullptr, 16, 1, code));
    EXPECT_FALSE(g4_encode(row, 0, 1, code));
    EXPECT_FALSE(g4_encode(row, 16, 0, code));
    // The row has only two bytes, so the size must be refused before any pixel is read.
    EXPECT_FALSE(g4_encode(row, G4_MAX_DIMENSION + 1, 1, code));
    EXPECT_TRUE(code.empty());
    const uint8_t white_code[4] = {0x80, 0x08, 0x00, 0x80};
    EXPECT_FALSE(g4_decode(white_code, 4, 0, 1, raster_out));
    EXPECT_FALSE(g4_decode(white_code, 4, 16, G4_MAX_DIMENSION + 1, raster_out));
    EXPECT_FALSE(g4_decode(nullptr, 0, 16, 1, raster_out));
}

TEST(kd_sigimage_g4, RoundTripsRastersOfAnyWidth)
{
    struct shape {
        uint32_t w, h;
        unsigned percent;
    };
    // Widths fall on both sides of a byte boundary and of 64, where make-up codes begin; 5200
    // leaves room for runs that need the 2560 code twice.
    const shape shapes[] = {{1, 5, 50},    {7, 9, 30},     {8, 3, 50},      {9, 4, 50},    {10, 20, 40},
                            {63, 7, 10},   {64, 7, 50},    {65, 7, 90},     {127, 13, 3},  {1728, 40, 2},
                            {1728, 8, 50}, {333, 77, 50},  {5200, 3, 1},    {2000, 5, 100}, {16, 1, 0}};
    uint32_t seed = 1;
    for (const auto &s : shapes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " at " + std::to_string(s.percent) + "%");
        const raster r = sigtest::noise(s.w, s.h, s.percent, seed++);
        std::vector<uint8_t> code, back;
        ASSERT_TRUE(g4_encode(r.bits.data(), r.width, r.height, code));
        ASSERT_TRUE(g4_decode(code.data(), code.size(), r.width, r.height, back));
        EXPECT_EQ(back, r.bits);
    }
    const raster sig = sigtest::signature(1024, 768, 7);
    std::vector<uint8_t> code, back;
    ASSERT_TRUE(g4_encode(sig.bits.data(), sig.width, sig.height, code));
    ASSERT_TRUE(g4_decode(code.data(), code.size(), sig.width, sig.height, back));
    EXPECT_EQ(back, sig.bits);
}

TEST(kd_sigimage_g4, Width10PadsEachRowWithSixZeroBits)
{
    raster r = sigtest::noise(10, 6, 50, 3);
    for (uint32_t y = 0; y < r.height; ++y)
        r.set(9, y); /* every row ends black, right before the padding */
    std::vector<uint8_t> code, back;
    ASSERT_TRUE(g4_encode(r.bits.data(), 10, 6, code));
    /* Padding bits in the input are not pixels: setting them changes nothing. */
    raster dirty = r;
    // Ten pixels use the top two bits of the second byte; mask 0x3F covers the six that remain.
    for (uint32_t y = 0; y < r.height; ++y)
        dirty.bits[y * 2 + 1] |= 0x3F;
    std::vector<uint8_t> dirty_code;
    ASSERT_TRUE(g4_encode(dirty.bits.data(), 10, 6, dirty_code));
    EXPECT_EQ(dirty_code, code);
    ASSERT_TRUE(g4_decode(code.data(), code.size(), 10, 6, back));
    EXPECT_EQ(back, r.bits);
    for (uint32_t y = 0; y < r.height; ++y)
        EXPECT_EQ(back[y * 2 + 1] & 0x3F, 0) << "row " << y;
}

TEST(kd_sigimage_g4, DecoderRejectsBrokenCode)
{
    /* 16x2: row 0 = H W4 B5, V0; row 1 = V0 V0 V0. */
    const std::string good = "001" "1011" "0011" "1" "111";
    struct broken {
        const char *name;
        std::string bits;
        size_t cut_bytes; /* bytes dropped from the end after packing */
    };
    // Some cases depend on positions. Cutting one byte from good plus EOFB leaves 32 of 39 bits,
    // so 17 bits of EOFB. VR3 on a white row aims at 16 + 3 = 19, past the end. White 4 and black
    // 10 put a0 at 14, and VL3 from 16 then aims at 13, behind it. The overlong white run is 50
    // pixels in a row of 16.
    const broken cases[] = {
        {"no EOFB after the last row", good, 0},
        {"something else after the last row", good + "1" + EOFB, 0},
        {"a single EOL after the last row", good + "000000000001", 0},
        {"data ends inside a horizontal run", "001" "1011" "00", 0},
        {"EOFB cut short", good + EOFB, 1},
        {"EOL that is not followed by a second EOL", "000000000001" "1" + EOFB, 0},
        {"EOFB in the middle of a row", "001" "1011" "0011" + EOFB, 0},
        {"vertical mode right of the row end", "0000011" + EOFB, 0},
        {"vertical mode left of a0", "001" "1011" "0000100" "0000010" + EOFB, 0},
        {"horizontal runs longer than the row", "001" "01010011" "0011" + EOFB, 0},
        {"uncompressed mode extension", "0000001111" + EOFB, 0},
        {"no code matches (white run)", "001" "000000000000" + EOFB, 0},
        {"empty data", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> code = c.bits.empty() ? std::vector<uint8_t>{} : bytes_from_bits(c.bits);
        code.resize(code.size() - c.cut_bytes);
        std::vector<uint8_t> out;
        const uint8_t dummy = 0;
        // An empty vector may have a null data pointer; the dummy address makes this case test
        // zero length and not a null pointer.
        EXPECT_FALSE(g4_decode(code.empty() ? &dummy : code.data(), code.size(), 16, 2, out));
        // A failure in row 1 must not leave the finished row 0 behind.
        EXPECT_TRUE(out.empty());
    }
    /* The unbroken code decodes. */
    std::vector<uint8_t> code = bytes_from_bits(good + EOFB), out;
    ASSERT_TRUE(g4_decode(code.data(), code.size(), 16, 2, out));
    // Black covers pixels 4 to 8: four low bits of the first byte and the high bit of the second.
    EXPECT_EQ(out, (std::vector<uint8_t>{0x0F, 0x80, 0x0F, 0x80}));
}

TEST(kd_sigimage_g4, EarlyEofbLeavesTheRemainingRowsWhite)
{
    const uint8_t f8_code[5] = {0x26, 0xA7, 0x00, 0x10, 0x01}; /* one row F8 00, then EOFB */
    std::vector<uint8_t> out;
    // EOFB is accepted here because it stands at the start of row 1; in the middle of a row it is
    // an error.
    ASSERT_TRUE(g4_decode(f8_code, sizeof f8_code, 16, 3, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0xF8, 0x00, 0, 0, 0, 0}));
}

TEST(kd_sigimage_g4, ZeroLengthRunsAreBounded)
{
    /* Row 0 is black at pixel 1 only (H W1 B1, V0). In row 1, VL1 and VL2
     * both point at pixel 0 again and again, each adding a zero-length run;
     * three V0 then finish the row like row 0. A few such runs are tolerated
     * (and vanish), but a decoder must give up rather than store changes
     * without bound. */
    auto code = [](int pairs) {
        std::string bits = "001" "000111" "010" "1";
        // VL1 takes the change above at 1 back to 0, and VL2 takes the one at 2 back to 0. The
        // colour is white again after each pair and a0 hasn't moved, so the pair can repeat
        // forever.
        for (int i = 0; i < pairs; ++i)
            bits += "010" "000010";
        return bytes_from_bits(bits + "111" + EOFB);
    };
    std::vector<uint8_t> out;
    const std::vector<uint8_t> few = code(2);
    ASSERT_TRUE(g4_decode(few.data(), few.size(), 16, 2, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x40, 0x00, 0x40, 0x00}));
    // A hundred pairs make 200 changes at pixel 0, in a row only 16 pixels wide.
    const std::vector<uint8_t> many = code(100);
    EXPECT_FALSE(g4_decode(many.data(), many.size(), 16, 2, out));
}

} // namespace
