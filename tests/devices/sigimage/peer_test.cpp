/* libtiff's tools as the independent judge: libtiff decodes the TIFF files we
 * write to the source pixels (and its Group 4 encoder produces the very same
 * strip), and we decode the files libtiff writes, in every variant its tools
 * can produce, to the source pixels. */
#include "g4.h"
#include "sig_test_util.h"
#include "sigimage.h"
#include "tiff.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace sigtest;

// Generated rasters travel in both directions between the project's TIFF code and libtiff's
// command-line tools, and the pixel bytes are compared at the end. One way, a raster is written as
// TIFF into a temporary directory, a shell command reads it, and the command's exit status,
// messages and printed bytes are parsed back into the bitstring layout. The other way, a raster
// goes out as PBM, a tool converts it, and the project's own parser or decoder reads the result.
// Each test first checks that the tools are installed and skips itself otherwise, then works in a
// directory of its own.
bool have_libtiff_tools()
{
    return have_tool("ppm2tiff") && have_tool("tiffcp") && have_tool("tiffinfo");
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro expanded in the
// test body; inside a helper function it would leave only the helper and the test would run on.
#define REQUIRE_LIBTIFF_TOOLS()                                                                    \
    do {                                                                                           \
        if (!have_libtiff_tools())                                                                 \
            GTEST_SKIP() << "libtiff tools (ppm2tiff, tiffcp, tiffinfo) are not installed";       \
    } while (0)

/* A raster that holds, in horizontal mode, every terminating code, every
 * make-up code and runs above 2560 in both colours: data rows alternate with
 * white rows, so each data row is coded against a white reference row. */
raster all_run_lengths()
{
    std::vector<std::pair<uint32_t, uint32_t>> runs; /* white, black */
    // White runs 0 to 63 and black runs 1 to 64. Black 64 is coded as make-up 64 plus terminating
    // code 0, which brings in the one black terminating code the other rows of this loop lack.
    for (uint32_t i = 0; i < 64; ++i)
        runs.push_back({i, i + 1});
    // Each k adds a remainder to the multiple of 64, so make-up codes meet varied terminating
    // codes. For k = 41 the runs are 65 * 41 = 2665 white and 2624 + 287 % 64 = 2655 black, both
    // already above 2560.
    for (uint32_t k = 1; k <= 41; ++k)
        runs.push_back({64 * k + k % 64, 64 * k + (7 * k) % 64});
    // 5121 is 2 * 2560 + 1, so the 2560 make-up code has to be repeated before the terminating
    // code, once in white and once in black. The 2560 pair ends exactly on a make-up code and
    // needs terminating code 0.
    runs.push_back({5121, 40});
    runs.push_back({40, 5121});
    runs.push_back({2560, 2560});
    // The width must exceed the longest pair, 2665 + 2655 = 5320, because fill_row_span does not
    // check its bounds. Two rows per pair make 216 rows; the odd ones stay white as reference
    // rows.
    raster r(5400, uint32_t(2 * runs.size()));
    for (size_t i = 0; i < runs.size(); ++i)
        r.fill_row_span(uint32_t(2 * i), runs[i].first, runs[i].first + runs[i].second);
    return r;
}

// The name goes into SCOPED_TRACE, so a failure inside a loop tells which raster caused it.
struct named_raster {
    std::string name;
    raster image;
};

// Seeds are fixed, so each call builds the same images and a failure can be repeated. The small
// ones aim at edges: widths that are not whole bytes, a page without any black, a black run that
// reaches the right edge, and a single pixel.
std::vector<named_raster> test_rasters()
{
    raster ends_black(40, 3);
    // Each row starts its black one pixel further right (20, 21, 22) but ends at the row's edge,
    // so the last run is closed by the end of the row and not by a white pixel.
    for (uint32_t y = 0; y < 3; ++y)
        ends_black.fill_row_span(y, 20 + y, 40);
    raster one_black(1, 1);
    one_black.set(0, 0);
    std::vector<named_raster> v;
    v.push_back({"signature 1024x768", signature(1024, 768, 11)});
    v.push_back({"page 1728x2200", page(1728, 2200, 12)});
    v.push_back({"noise 50% 333x77", noise(333, 77, 50, 13)});
    v.push_back({"noise 10% width 10", noise(10, 31, 10, 14)});
    v.push_back({"noise 50% width 12", noise(12, 9, 50, 15)});
    v.push_back({"all white 16x2", raster(16, 2)});
    v.push_back({"rows ending black", ends_black});
    v.push_back({"one black pixel", one_black});
    v.push_back({"every run length", all_run_lengths()});
    return v;
}

/* The pixels libtiff decodes from a file, read from `tiffinfo -d` (one line of
 * hexadecimal bytes per row). libtiff leaves the padding bits of a row as
 * they come, so they are cleared here. */
bool libtiff_pixels(const temp_dir &dir, const std::filesystem::path &file, uint32_t width, uint32_t height,
                    std::vector<uint8_t> &bits, std::string &errors)
{
    // Standard output and standard error go to separate files, so warnings cannot mix with the
    // hexadecimal rows. The messages are handed back on success too, which lets callers insist
    // that libtiff had nothing to say.
    const auto out = dir / "tiffinfo.out", err = dir / "tiffinfo.err";
    const int rc = run("tiffinfo -d " + quote(file) + " >" + quote(out) + " 2>" + quote(err));
    errors = read_text(err);
    if (rc != 0)
        return false;
    std::istringstream text(read_text(out));
    std::string line;
    bool in_strip = false;
    bits.clear();
    while (std::getline(text, line)) {
        // Nothing counts as pixel data before the first "Strip " line, since the directory listing
        // above it also has indented lines that would be taken for hexadecimal. Rows of later
        // strips are appended in file order.
        if (line.rfind("Strip ", 0) == 0) {
            in_strip = true;
            continue;
        }
        if (!in_strip || line.empty() || line[0] != ' ')
            continue;
        std::istringstream hex(line);
        std::string byte;
        while (hex >> byte)
            bits.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    }
    // Besides catching missing or surplus rows, this check keeps the indexing below within the
    // vector.
    if (bits.size() != row_bytes(width) * height)
        return false;
    // Only the last byte of each row has padding. For width 333, 333 % 8 = 5 and 0xFF00 >> 5 =
    // 0x7F8, whose low byte 0xF8 keeps the five leftmost pixels.
    if (width % 8)
        for (uint32_t y = 0; y < height; ++y)
            bits[(y + 1) * row_bytes(width) - 1] &= uint8_t(0xFF00u >> (width % 8));
    return true;
}

/* The single strip of a TIFF file, read with our own parser. */
std::vector<uint8_t> only_strip(const std::vector<uint8_t> &file)
{
    std::string err;
    auto image = tiff_parse(file.data(), file.size(), err);
    // An empty result stands for a parse failure as well as for more than one directory or strip,
    // so callers have to check for it before they compare.
    if (!image || image->dirs.size() != 1 || image->dirs[0].strip_lengths.size() != 1)
        return {};
    return image->dirs[0].strips;
}

TEST(kd_sigimage_peer, LibtiffDecodesOurFilesToTheSourcePixels)
{
    REQUIRE_LIBTIFF_TOOLS();
    temp_dir dir;
    for (const auto &t : test_rasters()) {
        SCOPED_TRACE(t.name);
        std::vector<uint8_t> tiff;
        ASSERT_TRUE(sig_bitstring_to_tiff(t.image.bits.data(), t.image.bits.size(), t.image.width,
                                          t.image.height, tiff));
        // The same file name is used again for each raster; write_file truncates what the previous
        // round left.
        write_file(dir / "ours.tif", tiff);
        std::vector<uint8_t> pixels;
        std::string errors;
        ASSERT_TRUE(libtiff_pixels(dir, dir / "ours.tif", t.image.width, t.image.height, pixels, errors))
            << errors;
        // A warning fails the test even when the pixels are right.
        EXPECT_EQ(errors, "");
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole images byte by byte.
        EXPECT_TRUE(pixels == t.image.bits);
        // A second pass that reads the image data without printing it must also succeed silently.
        EXPECT_EQ(run("tiffinfo -D " + quote(dir / "ours.tif") + " >/dev/null 2>" + quote(dir / "d.err")), 0);
        EXPECT_EQ(read_text(dir / "d.err"), "");
    }
}

/* The pixels libtiff decodes from directory `index` of a file: tiffcp takes
 * that directory out into a file of its own, as it is. */
bool libtiff_directory_pixels(const temp_dir &dir, const std::filesystem::path &file, int index, uint32_t width,
                              uint32_t height, std::vector<uint8_t> &bits, std::string &errors)
{
    const auto one = dir / "one.tif";
    // Drops the result of an earlier call, so the pixels read below can only come from this one.
    std::filesystem::remove(one);
    // tiffcp takes "file,index" as one argument, with directories counted from 0, so the suffix is
    // added before quoting.
    if (run("tiffcp " + quote(file.string() + "," + std::to_string(index)) + " " + quote(one) + " 2>" +
            quote(dir / "tiffcp.err")) != 0) {
        errors = read_text(dir / "tiffcp.err");
        return false;
    }
    return libtiff_pixels(dir, one, width, height, bits, errors);
}

/* Our TIFF object of the file the writer makes of a raster. */
std::unique_ptr<tiff_image> written(const raster &r)
{
    std::vector<uint8_t> file;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and
    // execution goes on. The result may be null, and callers have to check before using it.
    EXPECT_TRUE(sig_bitstring_to_tiff(r.bits.data(), r.bits.size(), r.width, r.height, file));
    std::string err;
    auto image = tiff_parse(file.data(), file.size(), err);
    EXPECT_NE(image, nullptr) << err;
    return image;
}

TEST(kd_sigimage_peer, LibtiffReadsImagesMadeByMovingAndCopyingDirectories)
{
    REQUIRE_LIBTIFF_TOOLS();
    temp_dir dir;
    const raster first = signature(640, 200, 41), second = noise(333, 77, 30, 42);
    std::unique_ptr<tiff_image> a = written(first), b = written(second);
    ASSERT_TRUE(a && b);
    std::string err;
    // Set before the move, so that the entry has to travel with b's directory; tag 305 is Software
    // in the TIFF standard.
    ASSERT_TRUE(tiff_set_ascii(b->dirs[0], 305, "kdevices", tiff_set_mode::replace, err));

    /* Moved: b's directory becomes a's second, in a little-endian file. */
    ASSERT_TRUE(tiff_move_dir(*a, *b, 0, err)) << err;
    // The byte order belongs to the image, not to a directory, so both directories come out
    // little-endian when a is serialized.
    a->byte_order[0] = a->byte_order[1] = 'I';
    std::vector<uint8_t> moved;
    ASSERT_TRUE(tiff_serialize(*a, moved, err)) << err;
    write_file(dir / "moved.tif", moved);
    std::vector<uint8_t> empty;
    // The move leaves b without directories, and an image without any cannot be serialized.
    EXPECT_FALSE(tiff_serialize(*b, empty, err)) << "b gave its only directory away";
    EXPECT_EQ(err, "No directories in tiff image");

    /* Copied: a third directory, a copy of the moved one, and a copy of the
     * first into an image of its own (big-endian). */
    ASSERT_TRUE(tiff_copy_dir(*a, a->dirs[1], err)) << err;
    std::vector<uint8_t> three;
    ASSERT_TRUE(tiff_serialize(*a, three, err)) << err;
    write_file(dir / "three.tif", three);
    tiff_image c;
    ASSERT_TRUE(tiff_copy_dir(c, a->dirs[0], err)) << err;
    std::vector<uint8_t> copied;
    ASSERT_TRUE(tiff_serialize(c, copied, err)) << err;
    write_file(dir / "copied.tif", copied);

    // After the copy, a holds first, second, second; moved.tif was written before it and has only
    // the first two.
    const struct {
        const char *file;
        int index;
        const raster *expected;
    } reads[] = {
        {"moved.tif", 0, &first}, {"moved.tif", 1, &second}, {"three.tif", 0, &first},
        {"three.tif", 1, &second}, {"three.tif", 2, &second}, {"copied.tif", 0, &first},
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(std::string(r.file) + " directory " + std::to_string(r.index));
        std::vector<uint8_t> pixels;
        std::string errors;
        ASSERT_TRUE(libtiff_directory_pixels(dir, dir / r.file, r.index, r.expected->width, r.expected->height,
                                             pixels, errors))
            << errors;
        EXPECT_EQ(errors, "");
        EXPECT_TRUE(pixels == r.expected->bits);
    }

    /* tiffdump sees the byte order, the number of directories and the text
     * entry that went along with the moved directory and its copy. */
    ASSERT_EQ(run("tiffdump " + quote(dir / "three.tif") + " >" + quote(dir / "dump.txt") + " 2>&1"), 0);
    const std::string dump = read_text(dir / "dump.txt");
    EXPECT_NE(dump.find("little-endian"), std::string::npos) << dump;
    // Stepping one character past each match lets find go on to the next. The entry's count of 9
    // is the eight letters of "kdevices" plus the closing NUL, and it is expected twice because
    // the first directory never had it.
    size_t dirs = 0, texts = 0;
    for (size_t at = 0; (at = dump.find("Directory ", at)) != std::string::npos; ++at)
        ++dirs;
    for (size_t at = 0; (at = dump.find("(305) ASCII (2) 9<kdevices\\0>", at)) != std::string::npos; ++at)
        ++texts;
    EXPECT_EQ(dirs, 3u) << dump;
    EXPECT_EQ(texts, 2u) << dump;
    EXPECT_NE(read_text(dir / "copied.tif").substr(0, 2), "II") << "c is a new image: big-endian";
}

/* tiffdump names the field types as we do. */
TEST(kd_sigimage_peer, TypeNamesAreLibtiffs)
{
    REQUIRE_LIBTIFF_TOOLS();
    if (!have_tool("tiffdump"))
        GTEST_SKIP() << "tiffdump is not installed";
    tiff_image image = *written(raster(16, 2));
    std::string err;
    /* One private tag (65000 + type) of each type, one element of zeros. */
    const uint8_t zeros[8] = {};
    // The eight zero bytes are enough for one element of even the widest types. Tags rise along
    // with the types, and each keeps its entry recognisable in the dump.
    for (uint16_t type = TIFF_BYTE; type <= TIFF_DOUBLE; ++type)
        ASSERT_TRUE(tiff_set_entry(image.dirs[0], uint16_t(65000 + type), type, zeros, tiff_set_mode::replace, err))
            << err;
    std::vector<uint8_t> file;
    ASSERT_TRUE(tiff_serialize(image, file, err)) << err;
    temp_dir dir;
    write_file(dir / "types.tif", file);
    ASSERT_EQ(run("tiffdump " + quote(dir / "types.tif") + " >" + quote(dir / "dump.txt") + " 2>&1"), 0);
    const std::string dump = read_text(dir / "dump.txt");
    for (uint16_t type = TIFF_BYTE; type <= TIFF_DOUBLE; ++type) {
        char line[64];
        // The text stops at "1<", the count and the opening bracket, because how the zero is
        // printed depends on the type. Type 1 gives "65001 (0xfde9)" followed by its name.
        std::snprintf(line, sizeof line, "%u (0x%x) %s (%u) 1<", 65000u + type, 65000u + type, tiff_type_name(type),
                      unsigned(type));
        EXPECT_NE(dump.find(line), std::string::npos) << line << " in\n" << dump;
    }
}

TEST(kd_sigimage_peer, OurGroup4StripIsByteForByteLibtiffs)
{
    REQUIRE_LIBTIFF_TOOLS();
    temp_dir dir;
    for (const auto &t : test_rasters()) {
        SCOPED_TRACE(t.name);
        write_file(dir / "src.pbm", pbm(t.image));
        // Rows per strip equal to the height puts the whole image in one strip, which only_strip
        // requires and which matches the single run of g4_encode over all rows.
        ASSERT_EQ(run("ppm2tiff -c g4 -r " + std::to_string(t.image.height) + " " + quote(dir / "src.pbm") + " " +
                      quote(dir / "libtiff.tif")),
                  0);
        const std::vector<uint8_t> theirs = only_strip(read_file(dir / "libtiff.tif"));
        ASSERT_FALSE(theirs.empty());
        std::vector<uint8_t> ours;
        ASSERT_TRUE(g4_encode(t.image.bits.data(), t.image.width, t.image.height, ours));
        EXPECT_TRUE(ours == theirs) << "ours " << ours.size() << " bytes, libtiff's " << theirs.size();
    }
}

TEST(kd_sigimage_peer, WeDecodeEveryVariantLibtiffWrites)
{
    REQUIRE_LIBTIFF_TOOLS();
    temp_dir dir;
    /* Each variant turns src.pbm (or plain.tif, its uncompressed TIFF) into
     * variant.tif. */
    const struct {
        const char *name;
        // Run with the temporary directory as working directory, hence the bare file names. The -r
        // values also give short last strips: with 8 rows per strip, the 77-row raster becomes ten
        // strips, the last of 5 rows.
        const char *command;
    } variants[] = {
        {"ppm2tiff g4 (default strips)", "ppm2tiff -c g4 src.pbm variant.tif"},
        {"ppm2tiff g4 one strip", "ppm2tiff -c g4 -r 100000 src.pbm variant.tif"},
        {"ppm2tiff zip", "ppm2tiff -c zip src.pbm variant.tif"},
        {"tiffcp g4, strips of 8 rows", "tiffcp -c g4 -r 8 plain.tif variant.tif"},
        {"tiffcp zip, strips of 8 rows", "tiffcp -c zip -r 8 plain.tif variant.tif"},
        {"tiffcp g4 little-endian (II)", "tiffcp -L -c g4 plain.tif variant.tif"},
        {"tiffcp zip little-endian (II)", "tiffcp -L -c zip -r 3 plain.tif variant.tif"},
        {"tiffcp g4 big-endian (MM)", "tiffcp -B -c g4 -r 5 plain.tif variant.tif"},
        {"tiffcp g4 FillOrder 2", "tiffcp -f lsb2msb -c g4 -r 7 plain.tif variant.tif"},
        {"tiffcp zip FillOrder 2", "tiffcp -f lsb2msb -c zip plain.tif variant.tif"},
    };
    const std::vector<named_raster> rasters = {{"signature", signature(1024, 768, 21)},
                                               {"noise 50% 333x77", noise(333, 77, 50, 22)},
                                               {"width 10", noise(10, 19, 30, 23)},
                                               {"every run length", all_run_lengths()}};
    for (const auto &r : rasters) {
        write_file(dir / "src.pbm", pbm(r.image));
        // The tiffcp variants read plain.tif, so it has to be rebuilt for each raster before the
        // inner loop starts.
        ASSERT_EQ(run("cd " + quote(dir.path) + " && ppm2tiff -c none src.pbm plain.tif"), 0);
        for (const auto &v : variants) {
            SCOPED_TRACE(r.name + ", " + v.name);
            ASSERT_EQ(run("cd " + quote(dir.path) + " && " + v.command + " 2>/dev/null"), 0);
            const std::vector<uint8_t> file = read_file(dir / "variant.tif");
            uint32_t w = 0, h = 0;
            size_t n = 0;
            std::string err;
            sig_k_bytes bits = sig_tiff_to_bitstring(file.data(), file.size(), w, h, n, err);
            ASSERT_TRUE(bits) << err;
            EXPECT_EQ(w, r.image.width);
            EXPECT_EQ(h, r.image.height);
            // The length must match before std::equal runs, as it reads n bytes from the raster
            // too.
            ASSERT_EQ(n, r.image.bits.size());
            EXPECT_TRUE(std::equal(bits.get(), bits.get() + n, r.image.bits.begin()));
        }
    }
}

TEST(kd_sigimage_peer, OtherCompressionsAreRefused)
{
    REQUIRE_LIBTIFF_TOOLS();
    temp_dir dir;
    write_file(dir / "src.pbm", pbm(signature(200, 100, 31)));
    for (const char *c : {"none", "g3", "g3:2d", "lzw", "packbits"}) {
        SCOPED_TRACE(c);
        ASSERT_EQ(run("cd " + quote(dir.path) + " && ppm2tiff -c " + c + " src.pbm variant.tif"), 0);
        const std::vector<uint8_t> file = read_file(dir / "variant.tif");
        // Nonzero starting values show that a refusal resets the outputs to 0 and does not merely
        // leave them alone.
        uint32_t w = 7, h = 7;
        size_t n = 7;
        std::string err;
        EXPECT_FALSE(sig_tiff_to_bitstring(file.data(), file.size(), w, h, n, err));
        EXPECT_EQ(err, "") << "a well-formed file is refused without a parse error";
        EXPECT_EQ(w, 0u);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(n, 0u);
    }
}

TEST(kd_sigimage_peer, SignatureFromPenDataIsReadableByLibtiff)
{
    REQUIRE_LIBTIFF_TOOLS();
    /* Pen up, a start at (128, 767), then a zigzag: moves of (+3, +2) and
     * (0, -2) in image coordinates. */
    std::vector<uint8_t> stream = {0x60, 0x30, 0x40, 0x20};
    // In down_right, y is 0x3F * 8 + 6 = 510, which is -2 in nine signed bits and +2 in the image,
    // where y points the other way. Each pair moves (+3, 0) in total, so 40 pairs lead from x 128
    // to 248 with y between 767 and 769.
    for (int i = 0; i < 40; ++i) {
        const uint8_t down_right[3] = {0x20, 0x5F, 0x3E};
        const uint8_t up[3] = {0x20, 0x20, 0x22};
        stream.insert(stream.end(), down_right, down_right + 3);
        stream.insert(stream.end(), up, up + 3);
    }
    uint8_t *tiff = nullptr;
    size_t len = 0;
    ASSERT_EQ(sig_device_to_tiff(0, stream.data(), stream.size(), 0, &tiff, &len), 1);
    // The buffer belongs to the caller and is released with K_free; copying it first means that a
    // later failed assertion cannot leak it.
    std::vector<uint8_t> file(tiff, tiff + len);
    K_free(tiff);
    temp_dir dir;
    write_file(dir / "sig.tif", file);
    uint32_t w = 0, h = 0;
    size_t n = 0;
    std::string err;
    // Our decoder runs first because libtiff_pixels needs the width and height it reports.
    sig_k_bytes ours = sig_tiff_to_bitstring(file.data(), file.size(), w, h, n, err);
    ASSERT_TRUE(ours);
    std::vector<uint8_t> pixels;
    std::string errors;
    ASSERT_TRUE(libtiff_pixels(dir, dir / "sig.tif", w, h, pixels, errors)) << errors;
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), ours.get()));
    // Two blank images would also be equal, so at least one byte must be nonzero.
    EXPECT_NE(std::count(pixels.begin(), pixels.end(), 0), ptrdiff_t(pixels.size())) << "something is drawn";
}

} // namespace
