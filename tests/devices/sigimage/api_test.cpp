/* The exported helpers, called through libkdevices as a user of the library
 * calls them. */
#include "kdevices.h"
#include "kstd/common.h"
#include "sig_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using sigtest::raster;

// Sends rasters through the exported bitstring-to-TIFF helper and back, then gives both helpers
// bad arguments and the reader patched TIFF bytes. The buffers they return belong to the caller,
// so each test holds them in a pointer that releases through K_free even when an ASSERT leaves the
// test early. No state passes between the tests.
struct k_free_ptr {
    void operator()(unsigned char *p) const { K_free(p); }
};
using owned = std::unique_ptr<unsigned char, k_free_ptr>;

TEST(kd_sigimage_api, BitstringRoundTripsThroughTiff)
{
    for (const raster &r : {sigtest::signature(1024, 768, 41), sigtest::noise(1024, 768, 50, 42),
                            sigtest::noise(12, 5, 50, 43), raster(16, 2)}) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        size_t tiff_len = 0;
        owned tiff(KD_helper_bitstring_to_tiffimage(r.bits.data(), r.bits.size(), r.width, r.height, &tiff_len));
        ASSERT_TRUE(tiff);
        ASSERT_GT(tiff_len, 126u);
        // Big-endian TIFF mark, then the directory offset 8. memcmp is needed because the bytes
        // contain zeros. The patches in the malformed-TIFF test count on this layout.
        EXPECT_EQ(std::memcmp(tiff.get(), "MM\0\x2a\0\0\0\x08", 8), 0);
        unsigned w = 0, h = 0;
        size_t len = 0;
        owned bits(KD_helper_tiffimage_to_bitstring(tiff.get(), tiff_len, &w, &h, &len));
        ASSERT_TRUE(bits);
        EXPECT_EQ(w, r.width);
        EXPECT_EQ(h, r.height);
        ASSERT_EQ(len, r.bits.size());
        EXPECT_EQ(std::memcmp(bits.get(), r.bits.data(), len), 0);
    }
}

TEST(kd_sigimage_api, BadArgumentsGiveNullAndZeroLength)
{
    const std::vector<unsigned char> bits(8, 0);
    size_t len = 77;
    EXPECT_EQ(KD_helper_bitstring_to_tiffimage(nullptr, 4, 16, 2, &len), nullptr);
    EXPECT_EQ(len, 0u);
    // Set to nonzero again, so that the zero seen afterwards must come from the call.
    len = 77;
    // 16x2 takes two bytes a row, 4 in all; a length of 5 is refused although the buffer holds 8.
    EXPECT_EQ(KD_helper_bitstring_to_tiffimage(bits.data(), 5, 16, 2, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(KD_helper_bitstring_to_tiffimage(bits.data(), 4, 16, 2, nullptr), nullptr);
    EXPECT_EQ(KD_helper_bitstring_to_tiffimage(bits.data(), 8, 0, 2, &len), nullptr);

    unsigned w = 5, h = 5;
    len = 5;
    EXPECT_EQ(KD_helper_tiffimage_to_bitstring(nullptr, 10, &w, &h, &len), nullptr);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(KD_helper_tiffimage_to_bitstring(bits.data(), 8, nullptr, &h, &len), nullptr);
}

TEST(kd_sigimage_api, MalformedTiffPrintsItsReasonUnsupportedDoesNot)
{
    const std::vector<unsigned char> white(4, 0);
    size_t tiff_len = 0;
    owned tiff(KD_helper_bitstring_to_tiffimage(white.data(), 4, 16, 2, &tiff_len));
    ASSERT_TRUE(tiff);
    std::vector<unsigned char> dup(tiff.get(), tiff.get() + tiff_len);
    // The directory at 8 starts with a 2-byte count, so 12-byte entries begin at 10 and the second
    // at 22.
    dup[22] = 0x01; /* second entry's tag 257 -> 256 */
    dup[23] = 0x00;
    unsigned w, h;
    size_t len;
    testing::internal::CaptureStdout();
    EXPECT_EQ(KD_helper_tiffimage_to_bitstring(dup.data(), dup.size(), &w, &h, &len), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tiff read error: duplicate tag 0x0100 found\n");

    std::vector<unsigned char> uncompressed(tiff.get(), tiff.get() + tiff_len);
    // Entry 2 starts at 34 and its value at 42; a big-endian short keeps its low byte at 43.
    uncompressed[10 + 2 * 12 + 9] = 1; /* Compression 4 -> 1 */
    testing::internal::CaptureStdout();
    EXPECT_EQ(KD_helper_tiffimage_to_bitstring(uncompressed.data(), uncompressed.size(), &w, &h, &len), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(len, 0u);
}

} // namespace
