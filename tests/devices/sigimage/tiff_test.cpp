/* TIFF object, writer layout, parser errors, and the bitstring reader's
 * handling of strips, byte orders, fill order, photometric and sizes. */
#include "g4.h"
#include "sig_test_util.h"
#include "sigimage.h"
#include "tiff.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <iterator>

namespace {

using sigtest::raster;

// Reads two bytes, high byte first. The index is not checked, so at + 1 must lie inside the file;
// callers establish the file's size or build it themselves first.
uint16_t be16(const std::vector<uint8_t> &f, size_t at) { return uint16_t(f[at] << 8 | f[at + 1]); }
uint32_t be32(const std::vector<uint8_t> &f, size_t at)
{
    // Each byte is widened to uint32_t before the shift: a plain uint8_t would promote to int, and
    // a byte of 0x80 or more shifted by 24 would reach the sign bit.
    return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}
void put_be16(std::vector<uint8_t> &f, size_t at, uint16_t v)
{
    // Overwrites in place and never grows the vector, so offsets elsewhere in the file stay valid
    // after a change.
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}
void put_be32(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
    // Shifts of 24, 16, 8 and 0 put the high byte first: 200 becomes 00 00 00 C8.
    for (int i = 0; i < 4; ++i)
        f[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

/* The file the writer makes of an all-white 16 x 2 bitstring. */
std::vector<uint8_t> white_16x2()
{
    // Two rows of 16 pixels take 2 bytes each, so the length passed below must be 4. A zero bit is
    // a white pixel.
    const uint8_t bits[4] = {0, 0, 0, 0};
    std::vector<uint8_t> tiff;
    EXPECT_TRUE(sig_bitstring_to_tiff(bits, 4, 16, 2, tiff));
    return tiff;
}

/* Byte offset of directory entry i of the file above (directory at 8). */
constexpr size_t entry_at(size_t i) { return 10 + 12 * i; }

// Pins the exact bytes of the smallest convenient file. The other tests change fields at fixed
// offsets in this same file, so a change of layout shows here first and makes their offsets wrong
// too.
TEST(kd_sigimage_tiff, WriterLayoutOf16x2)
{
    const std::vector<uint8_t> f = white_16x2();
    // 8 bytes of header, 2 of entry count, 8 entries of 12 (96), 4 for the next directory offset,
    // two RATIONALs of 8 and 4 bytes of strip: 130. This is an ASSERT because the reads below do
    // not check their index.
    ASSERT_EQ(f.size(), 130u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 8),
              (std::vector<uint8_t>{'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08}));
    ASSERT_EQ(be16(f, 8), 8);
    const struct {
        uint16_t tag, type;
        uint32_t count, value;
    } expected[8] = {
        {256, 4, 1, 16},  {257, 4, 1, 2},   {259, 3, 1, 4 << 16}, {262, 3, 1, 0},
        {273, 4, 1, 126}, {279, 4, 1, 4},   {282, 5, 1, 110},     {283, 5, 1, 118},
    };
    // Within an entry the tag is at +0, the type at +2, the count at +4 and the value or its
    // offset at +8. StripOffsets holds 126 directly, while a RATIONAL needs 8 bytes, so entries 6
    // and 7 hold the offsets 110 and 118.
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(be16(f, entry_at(i)), expected[i].tag);
        EXPECT_EQ(be16(f, entry_at(i) + 2), expected[i].type);
        EXPECT_EQ(be32(f, entry_at(i) + 4), expected[i].count);
        EXPECT_EQ(be32(f, entry_at(i) + 8), expected[i].value); /* SHORTs left-justified */
    }
    // entry_at(8) is 10 + 96 = 106, just behind the eighth entry, where the offset of the next
    // directory stands.
    EXPECT_EQ(be32(f, entry_at(8)), 0u) << "no next directory";
    // Each resolution is a numerator followed by a denominator, here 100 / 1, stored between the
    // directory and the strip.
    EXPECT_EQ(be32(f, 110), 100u);
    EXPECT_EQ(be32(f, 114), 1u);
    EXPECT_EQ(be32(f, 118), 100u);
    EXPECT_EQ(be32(f, 122), 1u);
    // The G4 code of two white rows: each row equals the white line above it and costs a single 1
    // bit, then comes the end-of-block mark, 000000000001 twice. 11 and those 24 bits, padded with
    // zeros to 32, give C0 04 00 40.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 126, f.end()), (std::vector<uint8_t>{0xC0, 0x04, 0x00, 0x40}));
}

// Each case breaks one thing in a file that otherwise parses, so the text must come from the check
// for exactly that fault. The order of the parser's checks matters too: where one change trips two
// checks, the expected text fixes which one reports.
TEST(kd_sigimage_tiff, ParserErrorsNameTheFault)
{
    const std::vector<uint8_t> good = white_16x2();
    struct error_case {
        const char *expected;
        std::vector<uint8_t> file;
    };
    std::vector<error_case> cases;
    // Copies the good file before changing it, so cases do not build on one another. The change is
    // taken as auto because each lambda has its own type.
    auto mutate = [&](const char *expected, auto change) {
        std::vector<uint8_t> f = good;
        change(f);
        cases.push_back({expected, f});
    };
    // Seven bytes, one short of the 8-byte header, although the mark and version are right.
    cases.push_back({"Not a TIFF. Image data not long enough", {'M', 'M', 0, 42, 0, 0, 0}});
    mutate("Not a TIFF. Unknown endian format", [](auto &f) { f[0] = 'X'; });
    mutate("Not a TIFF. Unknown endian format", [](auto &f) { f[1] = 'I'; });
    mutate("Not a Tiff. Invalid tiff version (43 != 42)", [](auto &f) { put_be16(f, 2, 43); });
    mutate("dir offset (200) past end of file", [](auto &f) { put_be32(f, 4, 200); });
    // Offset 129 is still inside the 130-byte file, but the 2-byte entry count there would end at
    // 131. The case above, 200, starts past the end altogether.
    mutate("dir offset (129) past end of file", [](auto &f) { put_be32(f, 4, 129); });
    // 500 entries of 12 bytes need 6000 bytes, far more than the file has, so the count must be
    // refused before any entry is read.
    mutate("ifd count (500) would exceed file size", [](auto &f) { put_be16(f, 8, 500); });
    // Entry 1 was ImageLength (257); renamed to 256 it repeats the tag of entry 0.
    mutate("duplicate tag 0x0100 found", [](auto &f) { put_be16(f, entry_at(1), 256); });
    // Tag 0x011a is 282, XResolution. Its 8 bytes starting at 125 would end at 133, past the 130
    // bytes of the file.
    mutate("ifd 0x011a value offset would extend past size of file",
           [](auto &f) { put_be32(f, entry_at(6) + 8, 125); });
    // Renaming the entry to a neighbouring tag removes StripOffsets without moving anything else;
    // 274 and, further down, 280 are not otherwise present, so no duplicate is reported instead.
    mutate("no ifd entry for StripOffsets found", [](auto &f) { put_be16(f, entry_at(4), 274); });
    mutate("StripOffsets must not have a count of 0", [](auto &f) { put_be32(f, entry_at(4) + 4, 0); });
    // Type 11 is FLOAT, also 4 bytes wide, so the value still fits in the entry and only the
    // datatype is at fault.
    mutate("StripOffsets must be an integer datatype", [](auto &f) { put_be16(f, entry_at(4) + 2, 11); });
    mutate("no ifd entry for StripByteCounts found", [](auto &f) { put_be16(f, entry_at(5), 280); });
    // The type becomes SHORT along with the count of 2: two SHORTs fill the 4-byte value field
    // exactly. Two LONGs would need 8 bytes, and the field would then be read as an offset.
    mutate("ifd entry StripByteCounts has different count than StripOffsets",
           [](auto &f) { put_be16(f, entry_at(5) + 2, 3), put_be32(f, entry_at(5) + 4, 2); });
    mutate("StripByteCounts must be an integer datatype", [](auto &f) { put_be16(f, entry_at(5) + 2, 11); });
    mutate("calculated strip size is 0", [](auto &f) { put_be32(f, entry_at(5) + 8, 0); });
    mutate("strip 0 has a zero offset or size", [](auto &f) { put_be32(f, entry_at(4) + 8, 0); });
    // Offset 128 lies inside the file, but 128 + 4 = 132 is past its 130 bytes.
    mutate("strip 0 would read past end of data (offset: 128 size: 4)",
           [](auto &f) { put_be32(f, entry_at(4) + 8, 128); });
    // A strip of 200 bytes at offset 126 would also read past the end; the expected text shows
    // that the total of the strip sizes is checked against the file size before the single strips
    // are.
    mutate("strips are larger than the file (200 bytes)", [](auto &f) { put_be32(f, entry_at(5) + 8, 200); });
    // A failed parse must give both a null result and the exact text. err is new for each case, so
    // a text left by the case before cannot pass for this one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        std::string err;
        EXPECT_EQ(tiff_parse(c.file.data(), c.file.size(), err), nullptr);
        EXPECT_EQ(err, c.expected);
    }
    std::string err;
    // A null pointer with a length that claims data must be refused before the first byte is read,
    // with the same text as a short file.
    EXPECT_EQ(tiff_parse(nullptr, 100, err), nullptr);
    EXPECT_EQ(err, "Not a TIFF. Image data not long enough");
}

// Following the chain without noticing the repeat would never end. The loop is not an error: the
// directory is kept once and the parse succeeds.
TEST(kd_sigimage_tiff, DirectoryChainThatLoopsEnds)
{
    std::vector<uint8_t> f = white_16x2();
    put_be32(f, entry_at(8), 8); /* the directory names itself as the next one */
    std::string err;
    auto image = tiff_parse(f.data(), f.size(), err);
    ASSERT_NE(image, nullptr) << err;
    EXPECT_EQ(image->dirs.size(), 1u);
}

/* Directories each holding only StripOffsets and StripByteCounts, all naming
 * the same 100-byte strip at the end of the file. */
std::vector<uint8_t> dirs_sharing_a_strip(size_t dirs)
{
    // A directory with two entries takes 2 + 2 * 12 + 4 = 30 bytes. They follow the 8-byte header
    // without gaps, so the shared strip starts at 38 for one directory and at 68 for two.
    const size_t strip_at = 8 + 30 * dirs;
    std::vector<uint8_t> f(strip_at + 100, 0);
    f[0] = f[1] = 'M';
    put_be16(f, 2, 42);
    put_be32(f, 4, 8);
    for (size_t d = 0; d < dirs; ++d) {
        const size_t at = 8 + 30 * d;
        put_be16(f, at, 2);
        for (size_t e = 0; e < 2; ++e) { /* StripOffsets, then StripByteCounts: LONG, 1 */
            put_be16(f, at + 2 + 12 * e, e ? 279 : 273);
            put_be16(f, at + 4 + 12 * e, 4);
            put_be32(f, at + 6 + 12 * e, 1);
            put_be32(f, at + 10 + 12 * e, e ? 100 : uint32_t(strip_at));
        }
        // The link to the next directory is at 2 + 24 = 26 within each one; the last holds 0,
        // which ends the chain.
        put_be32(f, at + 26, d + 1 < dirs ? uint32_t(at + 30) : 0);
    }
    return f;
}

TEST(kd_sigimage_tiff, DirectoriesSharingOneStripAreRefused)
{
    /* Copying the shared strip once per directory would let a file of n
     * bytes cost about n * n / 30 bytes of memory. */
    std::string err;
    // One directory gives a 138-byte file with 100 bytes of strips, which is accepted. This shows
    // that the builder's files are valid and that the refusal below comes from the sharing.
    std::vector<uint8_t> one = dirs_sharing_a_strip(1);
    EXPECT_NE(tiff_parse(one.data(), one.size(), err), nullptr) << err;
    std::vector<uint8_t> two = dirs_sharing_a_strip(2);
    EXPECT_EQ(tiff_parse(two.data(), two.size(), err), nullptr);
    // The sum runs over all directories: 100 + 100 = 200 bytes of strips in a file of 168. Each
    // strip lies inside the file on its own, so a check per strip or per directory would let it
    // through.
    EXPECT_EQ(err, "strips are larger than the file (200 bytes)");
}

// The fields are chosen for the different ways values are stored: a SHORT or LONG inside the
// entry, a RATIONAL (8 bytes) and a text (9 bytes) apart from it, and two SSHORTs that fill the
// 4-byte field together. The two directories also exercise the chain.
TEST(kd_sigimage_tiff, SerializeAndParseRoundTripInBothByteOrders)
{
    for (const char *order : {"MM", "II"}) {
        SCOPED_TRACE(order);
        tiff_image image;
        image.byte_order[0] = image.byte_order[1] = order[0];
        std::string err;
        for (int d = 0; d < 2; ++d) {
            image.dirs.emplace_back();
            tiff_dir &dir = image.dirs.back();
            dir.strips = {uint8_t(d + 1), 2, 3};
            // 300 is 0x012C, whose two bytes differ, so a missed or doubled byte swap would come
            // back as 0x2C01 = 11265.
            ASSERT_TRUE(tiff_set_int(dir, TIFF_TAG_IMAGE_WIDTH, TIFF_SHORT, 300 + d, tiff_set_mode::replace, err));
            ASSERT_TRUE(tiff_set_int(dir, TIFF_TAG_IMAGE_LENGTH, TIFF_LONG, 70000, tiff_set_mode::replace, err));
            ASSERT_TRUE(tiff_set_rational(dir, TIFF_TAG_X_RESOLUTION, 300, 2, tiff_set_mode::replace, err));
            ASSERT_TRUE(tiff_set_ascii(dir, 305, "kdevices", tiff_set_mode::replace, err));
            // -5 travels as a uint32_t; only its low 16 bits fit an SSHORT. The read below must
            // extend the sign again to give -5 and not 65531.
            ASSERT_TRUE(tiff_set_int(dir, 700, TIFF_SSHORT, uint32_t(-5), tiff_set_mode::replace, err));
            ASSERT_TRUE(tiff_set_int(dir, 700, TIFF_SSHORT, 7, tiff_set_mode::append, err));
        }
        std::vector<uint8_t> file;
        ASSERT_TRUE(tiff_serialize(image, file, err)) << err;
        EXPECT_EQ(file[0], uint8_t(order[0]));
        auto back = tiff_parse(file.data(), file.size(), err);
        ASSERT_NE(back, nullptr) << err;
        ASSERT_EQ(back->dirs.size(), 2u);
        for (int d = 0; d < 2; ++d) {
            const tiff_dir &dir = back->dirs[size_t(d)];
            EXPECT_EQ(tiff_entry_int(*tiff_find_entry(dir, TIFF_TAG_IMAGE_WIDTH), 0), 300 + d);
            EXPECT_EQ(tiff_entry_int(*tiff_find_entry(dir, TIFF_TAG_IMAGE_LENGTH), 0), 70000);
            const tiff_entry *res = tiff_find_entry(dir, TIFF_TAG_X_RESOLUTION);
            ASSERT_NE(res, nullptr);
            // In memory the entry's value is in the order of the machine, whichever order the file
            // had, so copying its bytes into two integers gives numerator and denominator. memcpy
            // is used because the byte vector is not an array of uint32_t.
            uint32_t rational[2];
            std::memcpy(rational, res->value.data(), 8);
            EXPECT_EQ(rational[0], 300u);
            EXPECT_EQ(rational[1], 2u);
            const tiff_entry *text = tiff_find_entry(dir, 305);
            ASSERT_NE(text, nullptr);
            // Eight letters and the terminating zero, which TIFF counts in an ASCII field. STREQ
            // below depends on that zero being stored.
            EXPECT_EQ(text->count, 9u);
            EXPECT_STREQ(reinterpret_cast<const char *>(text->value.data()), "kdevices");
            const tiff_entry *pair = tiff_find_entry(dir, 700);
            ASSERT_NE(pair, nullptr);
            EXPECT_EQ(tiff_entry_int(*pair, 0), -5);
            EXPECT_EQ(tiff_entry_int(*pair, 1), 7);
            // The entry has 2 values, at indexes 0 and 1. Reading past them gives 0 and not a
            // failure, so a caller must look at the count to tell this from a stored 0.
            EXPECT_EQ(tiff_entry_int(*pair, 2), 0) << "out of range";
            EXPECT_EQ(dir.strips, (std::vector<uint8_t>{uint8_t(d + 1), 2, 3}));
        }
    }
}

// The steps build on one another in the same directory: add refuses a tag that is present, append
// needs the same type and raises the count, and replace may change the type and starts again at
// count 1.
TEST(kd_sigimage_tiff, SetEntryModesAndErrors)
{
    tiff_dir dir;
    std::string err;
    EXPECT_TRUE(tiff_set_int(dir, 300, TIFF_SHORT, 1, tiff_set_mode::add, err));
    EXPECT_FALSE(tiff_set_int(dir, 300, TIFF_SHORT, 2, tiff_set_mode::add, err));
    EXPECT_EQ(err, "duplicate IFD Entry 0x012c exists");
    EXPECT_TRUE(tiff_set_int(dir, 300, TIFF_SHORT, 2, tiff_set_mode::append, err));
    EXPECT_EQ(tiff_find_entry(dir, 300)->count, 2u);
    EXPECT_FALSE(tiff_set_int(dir, 300, TIFF_LONG, 3, tiff_set_mode::append, err));
    EXPECT_EQ(err, "cannot append different type to IFD 0x012c entry");
    EXPECT_TRUE(tiff_set_int(dir, 300, TIFF_LONG, 9, tiff_set_mode::replace, err));
    EXPECT_EQ(tiff_find_entry(dir, 300)->count, 1u);
    EXPECT_EQ(tiff_entry_int(*tiff_find_entry(dir, 300), 0), 9);
    const uint32_t v = 1;
    // TIFF 6.0 types end at 12, so the size of a value of type 13 is unknown and nothing can be
    // copied from the pointer.
    EXPECT_FALSE(tiff_set_entry(dir, 301, 13, &v, tiff_set_mode::replace, err));
    EXPECT_EQ(err, "unknown size for type 13 specified for IFD 0x012d");
    EXPECT_TRUE(tiff_set_ascii(dir, 302, "ab", tiff_set_mode::replace, err));
    EXPECT_TRUE(tiff_set_ascii(dir, 302, "c", tiff_set_mode::append, err));
    // "ab" takes 3 bytes with its zero and "c" takes 2. Appending keeps the first zero, so the
    // field holds two strings and not "abc".
    EXPECT_EQ(tiff_find_entry(dir, 302)->count, 5u) << "both texts with their terminating zeros";
    EXPECT_TRUE(tiff_remove_entry(dir, 302, err));
    EXPECT_FALSE(tiff_remove_entry(dir, 302, err));
    EXPECT_EQ(err, "IFD Entry matching 0x012e not found");

    tiff_image empty;
    std::vector<uint8_t> file;
    EXPECT_FALSE(tiff_serialize(empty, file, err));
    EXPECT_EQ(err, "No directories in tiff image");
    tiff_image bad_order;
    bad_order.byte_order[0] = 'X';
    // The directory is needed so that the byte order is the only fault; without it the error above
    // would be a possible result as well.
    bad_order.dirs.emplace_back();
    EXPECT_FALSE(tiff_serialize(bad_order, file, err));
    EXPECT_EQ(err, "unknown tiff endian specified");
}

/* An image of n directories, directory d holding ImageWidth 100 + d and
 * the strip {d}. */
tiff_image numbered_dirs(size_t n)
{
    tiff_image image;
    std::string err;
    for (size_t d = 0; d < n; ++d) {
        // Taking back() anew on each use avoids keeping a reference across emplace_back, which may
        // move the whole list.
        image.dirs.emplace_back();
        image.dirs.back().strips = {uint8_t(d)};
        EXPECT_TRUE(tiff_set_int(image.dirs.back(), TIFF_TAG_IMAGE_WIDTH, TIFF_SHORT, uint32_t(100 + d),
                                 tiff_set_mode::replace, err));
    }
    return image;
}

/* The ImageWidth of each directory: which directories an image holds, in order. */
std::vector<int64_t> widths(const tiff_image &image)
{
    std::vector<int64_t> v;
    for (const auto &dir : image.dirs) {
        const tiff_entry *e = tiff_find_entry(dir, TIFF_TAG_IMAGE_WIDTH);
        // -1 marks a directory without ImageWidth. It cannot be mistaken for one made by
        // numbered_dirs, whose widths start at 100.
        v.push_back(e ? tiff_entry_int(*e, 0) : -1);
    }
    return v;
}

TEST(kd_sigimage_tiff, MoveDirectoryTakesItOutOfOneImageIntoTheOther)
{
    tiff_image from = numbered_dirs(3), to = numbered_dirs(1);
    std::string err;
    // Index 1 counts in the source. The directory is appended to the end of the destination, and
    // the source closes the gap and keeps the order of the rest.
    ASSERT_TRUE(tiff_move_dir(to, from, 1, err)) << err;
    EXPECT_EQ(widths(from), (std::vector<int64_t>{100, 102}));
    EXPECT_EQ(widths(to), (std::vector<int64_t>{100, 101}));
    EXPECT_EQ(to.dirs[1].strips, std::vector<uint8_t>{1}) << "the strip data goes with it";
    // Index 0 twice, because the first move makes the remaining directory (102) the new index 0.
    // The source may end up empty.
    ASSERT_TRUE(tiff_move_dir(to, from, 0, err)) << err;
    ASSERT_TRUE(tiff_move_dir(to, from, 0, err)) << err;
    EXPECT_TRUE(from.dirs.empty());
    EXPECT_EQ(widths(to), (std::vector<int64_t>{100, 101, 100, 102}));

    /* Refused moves leave both images as they were. */
    const struct {
        const char *name;
        size_t index;
        bool same_image;
        const char *expected;
    } refused[] = {
        {"index past the last directory", 2, false, "Invalid params"},
        {"index far out", SIZE_MAX, false, "Invalid params"},
        {"into the image it is in", 0, true, "Directory already belongs to tiff"},
        {"into itself, bad index", 5, true, "Invalid params"},
    };
    // Both images are made afresh for each case. With same_image the destination is a itself;
    // index 5 there expects "Invalid params", which shows that the index is checked before the
    // question of whose directory it is.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        tiff_image a = numbered_dirs(2), b = numbered_dirs(1);
        tiff_image &dest = c.same_image ? a : b;
        // Cleared so that the text compared below must have been set by this very call.
        err.clear();
        EXPECT_FALSE(tiff_move_dir(dest, a, c.index, err));
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(widths(a), (std::vector<int64_t>{100, 101}));
        EXPECT_EQ(widths(b), (std::vector<int64_t>{100}));
    }
    // With no directories even index 0 is out of range; a check against size() - 1 would wrap
    // here.
    tiff_image empty;
    EXPECT_FALSE(tiff_move_dir(to, empty, 0, err));
    EXPECT_EQ(err, "Invalid params");
}

TEST(kd_sigimage_tiff, CopyDirectoryIsWholeAndIndependent)
{
    tiff_image from = numbered_dirs(2), to;
    std::string err;
    ASSERT_TRUE(tiff_set_ascii(from.dirs[1], 305, "kdevices", tiff_set_mode::replace, err));
    // strip_lengths is set by hand, since numbered_dirs leaves it empty and an empty list would
    // not show whether it is copied.
    from.dirs[1].strip_lengths = {1};
    ASSERT_TRUE(tiff_copy_dir(to, from.dirs[1], err)) << err;
    ASSERT_EQ(to.dirs.size(), 1u);
    EXPECT_EQ(widths(from), (std::vector<int64_t>{100, 101})) << "the source keeps its directory";
    const tiff_dir &copy = to.dirs[0];
    // ImageWidth and the text with tag 305. The text is 9 bytes long, so the comparison below
    // covers a value longer than the 4 bytes an entry holds in a file.
    ASSERT_EQ(copy.entries.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(copy.entries[i].tag, from.dirs[1].entries[i].tag);
        EXPECT_EQ(copy.entries[i].type, from.dirs[1].entries[i].type);
        EXPECT_EQ(copy.entries[i].count, from.dirs[1].entries[i].count);
        EXPECT_EQ(copy.entries[i].value, from.dirs[1].entries[i].value);
    }
    EXPECT_EQ(copy.strips, std::vector<uint8_t>{1});
    EXPECT_EQ(copy.strip_lengths, std::vector<size_t>{1});

    /* Changing the copy leaves the source alone. */
    ASSERT_TRUE(tiff_set_int(to.dirs[0], TIFF_TAG_IMAGE_WIDTH, TIFF_SHORT, 7, tiff_set_mode::replace, err));
    // Writes through the strip bytes and, above, through an entry, the two places where sharing
    // storage with the source would show.
    to.dirs[0].strips[0] = 9;
    EXPECT_EQ(widths(from), (std::vector<int64_t>{100, 101}));
    EXPECT_EQ(from.dirs[1].strips, std::vector<uint8_t>{1});

    /* A directory copied into its own image, many times over, so that the
     * list of directories grows while the source is one of them. */
    tiff_image self = numbered_dirs(1);
    // After i copies the list has i + 1 directories, so index i is the newest one and each copy is
    // made from the copy before. Damage in any round would be carried on to the last directory,
    // checked below. The argument refers into the very list being grown.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(tiff_copy_dir(self, self.dirs[size_t(i)], err)) << err;
    EXPECT_EQ(widths(self), std::vector<int64_t>(41, 100));
    EXPECT_EQ(self.dirs.back().strips, std::vector<uint8_t>{0});
}

TEST(kd_sigimage_tiff, NameTables)
{
    /* Every tag TIFF 6.0 defines (its Appendix A), by number; every other
     * number has no name. */
    const struct {
        uint16_t tag;
        const char *name;
    } tags[] = {
        {254, "NewSubfileType"},
        {255, "SubfileType"},
        {256, "ImageWidth"},
        {257, "ImageLength"},
        {258, "BitsPerSample"},
        {259, "Compression"},
        {262, "PhotometricInterpretation"},
        {263, "Threshholding"},
        {264, "CellWidth"},
        {265, "CellLength"},
        {266, "FillOrder"},
        {269, "DocumentName"},
        {270, "ImageDescription"},
        {271, "Make"},
        {272, "Model"},
        {273, "StripOffsets"},
        {274, "Orientation"},
        {277, "SamplesPerPixel"},
        {278, "RowsPerStrip"},
        {279, "StripByteCounts"},
        {280, "MinSampleValue"},
        {281, "MaxSampleValue"},
        {282, "XResolution"},
        {283, "YResolution"},
        {284, "PlanarConfiguration"},
        {285, "PageName"},
        {286, "XPosition"},
        {287, "YPosition"},
        {288, "FreeOffsets"},
        {289, "FreeByteCounts"},
        {290, "GrayResponseUnit"},
        {291, "GrayResponseCurve"},
        {292, "T4Options"},
        {293, "T6Options"},
        {296, "ResolutionUnit"},
        {297, "PageNumber"},
        {301, "TransferFunction"},
        {305, "Software"},
        {306, "DateTime"},
        {315, "Artist"},
        {316, "HostComputer"},
        {317, "Predictor"},
        {318, "WhitePoint"},
        {319, "PrimaryChromaticities"},
        {320, "ColorMap"},
        {321, "HalftoneHints"},
        {322, "TileWidth"},
        {323, "TileLength"},
        {324, "TileOffsets"},
        {325, "TileByteCounts"},
        {332, "InkSet"},
        {333, "InkNames"},
        {334, "NumberOfInks"},
        {336, "DotRange"},
        {337, "TargetPrinter"},
        {338, "ExtraSamples"},
        {339, "SampleFormat"},
        {340, "SMinSampleValue"},
        {341, "SMaxSampleValue"},
        {342, "TransferRange"},
        {512, "JPEGProc"},
        {513, "JPEGInterchangeFormat"},
        {514, "JPEGInterchangeFormatLength"},
        {515, "JPEGRestartInterval"},
        {517, "JPEGLosslessPredictors"},
        {518, "JPEGPointTransforms"},
        {519, "JPEGQTables"},
        {520, "JPEGDCTables"},
        {521, "JPEGACTables"},
        {529, "YCbCrCoefficients"},
        {530, "YCbCrSubSampling"},
        {531, "YCbCrPositioning"},
        {532, "ReferenceBlackWhite"},
        {33432, "Copyright"},
    };
    // Guards the table itself: a row lost or added by mistake stops the test before the walk
    // below.
    ASSERT_EQ(std::size(tags), 74u);
    size_t next = 0;
    // Walks all 65536 numbers with next pointing at the first row not yet met. The counter is
    // wider than a tag because a uint16_t would wrap from 0xFFFF to 0 and the loop would not end.
    for (uint32_t tag = 0; tag <= 0xFFFF; ++tag) {
        const bool defined = next < std::size(tags) && tags[next].tag == tag;
        EXPECT_STREQ(tiff_tag_name(uint16_t(tag)), defined ? tags[next].name : "N/A") << tag;
        next += defined;
    }
    // A row out of order would hold next in place for the rest of the walk, so reaching the end
    // proves that every row was met.
    EXPECT_EQ(next, std::size(tags)) << "the expected table is in ascending order";

    // The index is the type number: 1 to 12 are the defined types, and 0 and 13 are the numbers
    // just outside them.
    const char *const types[] = {"Unknown", "BYTE",  "ASCII",     "SHORT", "LONG",   "RATIONAL", "SBYTE",
                                 "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE", "Unknown"};
    for (uint16_t type = 0; type < std::size(types); ++type)
        EXPECT_STREQ(tiff_type_name(type), types[type]) << type;
    EXPECT_STREQ(tiff_type_name(16), "Unknown") << "BigTIFF's LONG8 is not TIFF 6.0";
    EXPECT_STREQ(tiff_type_name(0xFFFF), "Unknown");
}

/* ------------------------------------------------ bitstring <-> TIFF */

/* A TIFF file with one directory holding the given strips and fields. */
struct tiff_builder {
    // The strips are kept apart from the directory until file() joins them, so a test can add,
    // drop or replace them at any time. file() may be called again after a change of field, strips
    // or order, and a copy of the builder is independent.
    tiff_image image;
    std::vector<std::vector<uint8_t>> strips;
    char order = 'M';

    tiff_builder() { image.dirs.emplace_back(); }
    tiff_dir &dir() { return image.dirs.front(); }
    tiff_builder &field(uint16_t tag, uint32_t value, uint16_t type = TIFF_SHORT)
    {
        // Replace mode lets a test override a field already set, such as the compression from
        // bilevel. Returning the builder allows the calls to be chained.
        std::string err;
        EXPECT_TRUE(tiff_set_int(dir(), tag, type, value, tiff_set_mode::replace, err));
        return *this;
    }
    /* Serialized with the strips at their own offsets (the writer itself
     * knows only one strip per directory). */
    std::vector<uint8_t> file()
    {
        image.byte_order[0] = image.byte_order[1] = order;
        std::vector<uint8_t> joined;
        for (const auto &s : strips)
            joined.insert(joined.end(), s.begin(), s.end());
        // Assigned and not appended, so a second call of file() does not double the strip data.
        dir().strips = joined;
        std::vector<uint8_t> f;
        std::string err;
        EXPECT_TRUE(tiff_serialize(image, f, err)) << err;
        if (strips.size() <= 1)
            return f;
        /* Replace the single strip entry by the list of strips: append
         * offset and count arrays and point both entries at them. */
        const bool big = order == 'M';
        // Writes in the order of the file being built: 16 becomes 00 00 00 10 with M and 10 00 00
        // 00 with I. The lambdas hold f by reference, so they still work after the resize below.
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                f[at + size_t(i)] = uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
        };
        auto get32 = [&](size_t at) {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i)
                v |= uint32_t(f[at + size_t(i)]) << (big ? 24 - 8 * i : 8 * i);
            return v;
        };
        auto get16 = [&](size_t at) { return uint16_t(big ? f[at] << 8 | f[at + 1] : f[at + 1] << 8 | f[at]); };
        // Reads the entry count at 8, where the writer puts the first directory; the entries
        // follow from 10, 12 bytes each. This builder has a single directory, so no chain is
        // followed.
        const size_t n = get16(8);
        size_t offsets_entry = 0, counts_entry = 0;
        for (size_t i = 0; i < n; ++i) {
            if (get16(10 + 12 * i) == TIFF_TAG_STRIP_OFFSETS)
                offsets_entry = 10 + 12 * i;
            if (get16(10 + 12 * i) == TIFF_TAG_STRIP_BYTE_COUNTS)
                counts_entry = 10 + 12 * i;
        }
        // With one strip the entry holds the offset itself, not a pointer to it. The joined strips
        // lie there one after another, so each further offset is the previous one plus the
        // previous length.
        uint32_t at = get32(offsets_entry + 8);
        const size_t arrays = f.size();
        // Room for two arrays of 4-byte numbers, all offsets first and then all lengths. Four
        // strips add 32 bytes: offsets at arrays, lengths at arrays + 16. Appending at the end
        // leaves every existing offset valid.
        f.resize(f.size() + 8 * strips.size());
        for (size_t s = 0; s < strips.size(); ++s) {
            put32(arrays + 4 * s, at);
            put32(arrays + 4 * (strips.size() + s), uint32_t(strips[s].size()));
            at += uint32_t(strips[s].size());
        }
        // Two or more LONGs do not fit in the 4-byte value field, so it now holds where the array
        // starts. The type is left alone: the arrays are written as LONGs, so both entries must
        // already have that type.
        put32(offsets_entry + 4, uint32_t(strips.size()));
        put32(offsets_entry + 8, uint32_t(arrays));
        put32(counts_entry + 4, uint32_t(strips.size()));
        put32(counts_entry + 8, uint32_t(arrays + 4 * strips.size()));
        return f;
    }
};

// Encodes rows from row0 on as a complete G4 code of its own, as TIFF requires of each strip: the
// first row of a strip is coded against an all-white line, not against the last row of the strip
// before.
std::vector<uint8_t> g4_strip(const raster &r, uint32_t row0, uint32_t rows)
{
    std::vector<uint8_t> code;
    EXPECT_TRUE(g4_encode(r.bits.data() + row0 * sigtest::row_bytes(r.width), r.width, rows, code));
    return code;
}

std::vector<uint8_t> deflate_strip(const uint8_t *data, size_t len)
{
    // compressBound gives the largest size the result can need. compress takes n as the room
    // available and sets it to the size used, so the vector is cut to that afterwards.
    uLongf n = compressBound(uLong(len));
    std::vector<uint8_t> out(n);
    EXPECT_EQ(compress(out.data(), &n, data, uLong(len)), Z_OK);
    out.resize(n);
    return out;
}

tiff_builder bilevel(const raster &r, uint16_t compression)
{
    // Only size and compression are set. Photometric, fill order, bits per sample and the rest
    // stay absent, so tests built on this also depend on the reader's defaults for them. The
    // strips are left to the caller.
    tiff_builder b;
    b.field(TIFF_TAG_IMAGE_WIDTH, r.width, TIFF_LONG)
        .field(TIFF_TAG_IMAGE_LENGTH, r.height, TIFF_LONG)
        .field(TIFF_TAG_COMPRESSION, compression);
    return b;
}

// True only if the file decodes to exactly the expected size and bytes, padding bits included.
// False covers a refused file as well as a wrong picture; a caller that cares about the text
// passes err_out.
bool reads_back(const std::vector<uint8_t> &file, const raster &expected, std::string *err_out = nullptr)
{
    uint32_t w = 0, h = 0;
    size_t n = 0;
    std::string err;
    sig_k_bytes bits = sig_tiff_to_bitstring(file.data(), file.size(), w, h, n, err);
    if (err_out)
        *err_out = err;
    // On refusal the byte count and width must be 0, so that a caller never sees a size without a
    // picture.
    if (!bits) {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(w, 0u);
        return false;
    }
    // The sizes are compared first: std::equal reads as many expected bytes as were decoded and
    // would run past the end if there were more.
    return w == expected.width && h == expected.height && n == expected.bits.size() &&
           std::equal(bits.get(), bits.get() + n, expected.bits.begin());
}

TEST(kd_sigimage_tiff, SeveralStripsAreDecodedEachOnItsOwn)
{
    const raster r = sigtest::signature(200, 50, 5);
    // field() returns a reference to the temporary builder, so the result has to be copied into a
    // variable as here; a reference to it would dangle after this line.
    tiff_builder g4 = bilevel(r, TIFF_COMPRESSION_CCITT_G4).field(TIFF_TAG_ROWS_PER_STRIP, 16);
    tiff_builder zip = bilevel(r, TIFF_COMPRESSION_DEFLATE).field(TIFF_TAG_ROWS_PER_STRIP, 16);
    // 50 rows in strips of 16 give 16, 16, 16 and 2 rows, so the last strip is shorter. A row of
    // 200 pixels is 25 bytes, hence the factor below.
    for (uint32_t row0 = 0; row0 < r.height; row0 += 16) {
        const uint32_t rows = std::min(16u, r.height - row0);
        g4.strips.push_back(g4_strip(r, row0, rows));
        zip.strips.push_back(deflate_strip(r.bits.data() + row0 * 25, rows * 25));
    }
    ASSERT_EQ(g4.strips.size(), 4u);
    EXPECT_TRUE(reads_back(g4.file(), r));
    EXPECT_TRUE(reads_back(zip.file(), r));
    // Only the numbers in the header and directory change order; the strip bytes are the same in
    // both files.
    g4.order = zip.order = 'I';
    EXPECT_TRUE(reads_back(g4.file(), r));
    EXPECT_TRUE(reads_back(zip.file(), r));

    /* A strip count that does not match RowsPerStrip is refused. */
    tiff_builder short_of_strips = g4;
    // Three strips where 50 rows at 16 per strip need four.
    short_of_strips.strips.pop_back();
    EXPECT_FALSE(reads_back(short_of_strips.file(), r));
    tiff_builder no_rows_per_strip = g4;
    tiff_builder zero_rows = g4;
    std::string err;
    // Without RowsPerStrip the whole image is one strip, which contradicts the four listed.
    ASSERT_TRUE(tiff_remove_entry(no_rows_per_strip.dir(), TIFF_TAG_ROWS_PER_STRIP, err));
    EXPECT_FALSE(reads_back(no_rows_per_strip.file(), r));
    // Zero rows per strip cannot be divided by and fits no number of strips.
    zero_rows.field(TIFF_TAG_ROWS_PER_STRIP, 0);
    EXPECT_FALSE(reads_back(zero_rows.file(), r));
}

// 64 x 10 pixels are 80 bytes, so the strip must inflate to 80 bytes, no fewer and no more.
TEST(kd_sigimage_tiff, DeflateStripMustGiveExactlyItsRows)
{
    const raster r = sigtest::noise(64, 10, 50, 6);
    tiff_builder good = bilevel(r, TIFF_COMPRESSION_DEFLATE);
    good.strips.push_back(deflate_strip(r.bits.data(), r.bits.size()));
    EXPECT_TRUE(reads_back(good.file(), r));
    tiff_builder short_strip = bilevel(r, TIFF_COMPRESSION_DEFLATE);
    // 72 bytes, a valid zlib stream that ends one row early.
    short_strip.strips.push_back(deflate_strip(r.bits.data(), r.bits.size() - 8));
    EXPECT_FALSE(reads_back(short_strip.file(), r));
    tiff_builder long_strip = bilevel(r, TIFF_COMPRESSION_DEFLATE);
    std::vector<uint8_t> more = r.bits;
    // One byte too many, 81: the reader has to notice that the stream goes on after its buffer is
    // full.
    more.push_back(0xAA);
    long_strip.strips.push_back(deflate_strip(more.data(), more.size()));
    EXPECT_FALSE(reads_back(long_strip.file(), r));
    tiff_builder not_zlib = bilevel(r, TIFF_COMPRESSION_DEFLATE);
    // The raw 80 bytes without a zlib stream around them.
    not_zlib.strips.push_back(r.bits);
    EXPECT_FALSE(reads_back(not_zlib.file(), r));
}

TEST(kd_sigimage_tiff, FillOrderAndPhotometricAreHonoured)
{
    const raster r = sigtest::noise(21, 9, 40, 7); /* width not a multiple of 8 */
    // Mirrors the bits in each byte, as fill order 2 stores them: bit 0 goes to bit 7, so 0xC0
    // becomes 0x03. The order of the bytes does not change.
    auto reversed = [](std::vector<uint8_t> v) {
        for (auto &b : v) {
            uint8_t o = 0;
            for (int i = 0; i < 8; ++i)
                if (b & (1 << i))
                    o = uint8_t(o | (0x80 >> i));
            b = o;
        }
        return v;
    };
    tiff_builder g4_lsb = bilevel(r, TIFF_COMPRESSION_CCITT_G4).field(TIFF_TAG_FILL_ORDER, 2);
    g4_lsb.strips.push_back(reversed(g4_strip(r, 0, r.height)));
    EXPECT_TRUE(reads_back(g4_lsb.file(), r));

    /* BlackIsZero: the file stores the inverse; the padding bits must still
     * come out zero. */
    raster inverse = r;
    // 21 pixels take 3 bytes with 3 padding bits in the last, and those are inverted too. The
    // deflate strip therefore stores them, while a G4 code holds only the 21 pixels and leaves the
    // padding to the reader, so the two cases below differ.
    for (auto &b : inverse.bits)
        b = uint8_t(~b);
    tiff_builder zip_black_is_zero = bilevel(r, TIFF_COMPRESSION_DEFLATE).field(TIFF_TAG_PHOTOMETRIC, 1);
    zip_black_is_zero.strips.push_back(deflate_strip(inverse.bits.data(), inverse.bits.size()));
    EXPECT_TRUE(reads_back(zip_black_is_zero.file(), r));
    tiff_builder g4_black_is_zero = bilevel(r, TIFF_COMPRESSION_CCITT_G4).field(TIFF_TAG_PHOTOMETRIC, 1);
    g4_black_is_zero.strips.push_back(g4_strip(inverse, 0, r.height));
    EXPECT_TRUE(reads_back(g4_black_is_zero.file(), r));
}

// These files are well-formed TIFFs that parse, but the bitstring reader does not take them. The
// empty text is what sets this apart from a malformed file, which leaves a parse error.
TEST(kd_sigimage_tiff, UnsupportedImagesAreRefusedWithoutMessage)
{
    const raster r = sigtest::noise(32, 4, 50, 8);
    const struct {
        const char *name;
        uint16_t tag;
        uint32_t value;
    } cases[] = {
        {"no compression", TIFF_TAG_COMPRESSION, TIFF_COMPRESSION_NONE},
        {"Group 3", TIFF_TAG_COMPRESSION, 3},
        {"LZW", TIFF_TAG_COMPRESSION, 5},
        {"2 bits per sample", TIFF_TAG_BITS_PER_SAMPLE, 2},
        {"3 samples per pixel", TIFF_TAG_SAMPLES_PER_PIXEL, 3},
        {"RGB", TIFF_TAG_PHOTOMETRIC, 2},
        {"fill order 3", TIFF_TAG_FILL_ORDER, 3},
        {"predictor 2", TIFF_TAG_PREDICTOR, 2},
        {"width 0", TIFF_TAG_IMAGE_WIDTH, 0},
        {"height 0", TIFF_TAG_IMAGE_LENGTH, 0},
        {"width above 16384", TIFF_TAG_IMAGE_WIDTH, 16385},
        {"height above 16384", TIFF_TAG_IMAGE_LENGTH, 70000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tiff_builder b = bilevel(r, TIFF_COMPRESSION_CCITT_G4);
        b.strips.push_back(g4_strip(r, 0, r.height));
        // Set after the strip was made, so the strip stays a proper G4 code and one field alone is
        // the reason for refusal. LONG is needed for 70000, which as a SHORT would be cut to 4464,
        // a height within the limit.
        b.field(c.tag, c.value, TIFF_LONG);
        std::string err;
        EXPECT_FALSE(reads_back(b.file(), r, &err));
        EXPECT_EQ(err, "");
    }
    /* Present but explicitly default fields are fine. */
    tiff_builder explicit_defaults = bilevel(r, TIFF_COMPRESSION_CCITT_G4)
                                         .field(TIFF_TAG_BITS_PER_SAMPLE, 1)
                                         .field(TIFF_TAG_SAMPLES_PER_PIXEL, 1)
                                         .field(TIFF_TAG_FILL_ORDER, 1)
                                         .field(TIFF_TAG_PHOTOMETRIC, 0)
                                         .field(TIFF_TAG_ROWS_PER_STRIP, 0xFFFFFFFF, TIFF_LONG);
    // One strip of 4 rows although RowsPerStrip is 0xFFFFFFFF, TIFF's default for a single strip.
    // Rounding up in 32 bits would wrap here: 4 + 0xFFFFFFFF - 1 gives 2, and so no strips at all.
    explicit_defaults.strips.push_back(g4_strip(r, 0, r.height));
    EXPECT_TRUE(reads_back(explicit_defaults.file(), r));
}

TEST(kd_sigimage_tiff, BitstringRoundTripsAtAnyWidth)
{
    // Widths on both sides of a byte boundary: 1, 12 and 333 leave padding bits in the last byte
    // of a row (333 pixels take 42 bytes with 3 bits over), the others none.
    for (uint32_t width : {1u, 8u, 12u, 16u, 333u, 1024u}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const raster r = sigtest::noise(width, 17, 30, width);
        std::vector<uint8_t> tiff;
        ASSERT_TRUE(sig_bitstring_to_tiff(r.bits.data(), r.bits.size(), width, 17, tiff));
        EXPECT_TRUE(reads_back(tiff, r));
    }
}

TEST(kd_sigimage_tiff, WriterRefusesInconsistentArguments)
{
    const std::vector<uint8_t> bits(4096, 0);
    // Starts with a byte in it, so finding it empty after the first refusal shows that the writer
    // clears its output on failure.
    std::vector<uint8_t> tiff{1};
    const struct {
        const char *name;
        const uint8_t *data;
        size_t len;
        uint32_t w, h;
    } cases[] = {
        {"no bitstring", nullptr, 4, 16, 2},
        {"zero length", bits.data(), 0, 16, 2},
        {"zero width", bits.data(), 4, 0, 2},
        {"zero height", bits.data(), 4, 16, 0},
        {"length not height x row bytes", bits.data(), 5, 16, 2},
        {"width 12 with unpadded length", bits.data(), 3, 12, 2},
        {"width above 16384", bits.data(), 2049, 16392, 1},
        {"huge size whose product wraps", bits.data(), 64, 0x80000000u, 0x80000000u},
    };
    // In each case the pointer, length and size fit together except for one fault. 12 pixels need
    // 2 bytes a row, so two rows are 4 bytes and not 24 / 8 = 3; for width 16392 the length 2049
    // is right, which leaves the limit of 16384 as the only reason.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(sig_bitstring_to_tiff(c.data, c.len, c.w, c.h, tiff));
        EXPECT_TRUE(tiff.empty());
    }
}

// Counterpart to the refusals without a message: here the parser's own text must come through the
// bitstring reader unchanged.
TEST(kd_sigimage_tiff, MalformedFileLeavesAParseError)
{
    std::vector<uint8_t> f = white_16x2();
    put_be16(f, entry_at(1), 256);
    uint32_t w = 1, h = 1;
    size_t n = 1;
    std::string err;
    EXPECT_FALSE(sig_tiff_to_bitstring(f.data(), f.size(), w, h, n, err));
    EXPECT_EQ(err, "duplicate tag 0x0100 found");
    // Null data with a length, and data with length 0: both are refused, and only the result is
    // fixed here, not the text.
    EXPECT_FALSE(sig_tiff_to_bitstring(nullptr, 10, w, h, n, err));
    EXPECT_FALSE(sig_tiff_to_bitstring(f.data(), 0, w, h, n, err));
}

} // namespace
