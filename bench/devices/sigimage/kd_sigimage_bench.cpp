/* Group 4 speed against libtiff's own CCITT Group 4 codec, on the same
 * rasters, both in memory:
 *   codec:  our g4_encode / g4_decode_into against TIFFWriteEncodedStrip /
 *           TIFFReadEncodedStrip on a TIFF kept open in memory (the strip
 *           rewritten or re-read each time, so only the codec and its copy
 *           of the strip count);
 *   files:  the exported helpers (a whole TIFF file in, a bitstring out and
 *           back) against libtiff opening, writing or reading, and closing
 *           a whole in-memory TIFF file.
 * Throughput is in raster bytes (1 bit per pixel). */
#include "g4.h"
#include "kdevices.h"
#include "kstd/common.h"
#include "sigimage.h"
#include "sig_test_util.h"

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

/* ---------------------------------------------------------------- rasters */

/* The test rasters, named for the benchmark's rows. */
struct raster : sigtest::raster {
    // Ends each benchmark's name after the slash, as in "BM_G4Encode/page_1728x2200", so the rows
    // of one raster can be picked out with a name filter.
    std::string name;

    raster(std::string n, sigtest::raster r) : sigtest::raster(std::move(r)), name(std::move(n)) {}
    raster(std::string n, uint32_t w, uint32_t h) : sigtest::raster(w, h), name(std::move(n)) {}
    size_t row_bytes() const { return sigtest::row_bytes(width); }
};

raster make_signature() { return raster("signature_1024x768", sigtest::signature(1024, 768, 1)); }

// Draws a page that resembles text: rows of words built from narrow, speckled marks. The generator
// has a fixed seed, so each run measures the same pixels; adding, removing or reordering a call to
// rng() changes the whole page after it.
raster make_page()
{
    raster r("page_1728x2200", 1728, 2200);
    std::mt19937 rng(2);
    // Text lines start every 40 rows from 100; the last one is at 2060, since 2100 + 130 is no
    // longer below 2200.
    for (uint32_t line = 100; line + 130 < 2200; line += 40) {
        uint32_t x = 120;
        while (x + 160 < 1728) {
            const uint32_t word = 20 + rng() % 120;
            // A mark starts every 9 pixels. The cap of 1608 cuts a long word off at the right
            // margin: a word at x = 1560 with a width of 100 would reach 1660, but its last mark
            // starts at 1605.
            for (uint32_t gx = x; gx < std::min(x + word, 1608u); gx += 9) {
                // Marks are 14 to 23 rows high and share the baseline at line + 24. Their right
                // edge is ragged, because the bound of the inner loop draws a new random number at
                // each test: the first two pixels are always visited, the sixth is the last
                // possible.
                const uint32_t gh = 14 + rng() % 10;
                for (uint32_t yy = line + 24 - gh; yy < line + 24; ++yy)
                    for (uint32_t xx = gx; xx < gx + 2 + rng() % 5; ++xx)
                        if (rng() % 5)
                            r.set(xx, yy);
            }
            x += word + 20;
        }
    }
    return r;
}

// Each bit is random, so there are hardly any long runs or matching rows for Group 4 to profit
// from. This is the opposite extreme to the white page.
raster make_noise()
{
    raster r("noise50_1024x768", 1024, 768);
    std::mt19937 rng(3);
    for (auto &b : r.bits)
        b = uint8_t(rng());
    return r;
}

// Built on the first call and kept until the program ends. The registered benchmarks hold pointers
// to the elements, so the vector must not be changed or copied per call.
const std::vector<raster> &rasters()
{
    static const std::vector<raster> all = {make_signature(), make_page(), make_noise(),
                                            raster("white_1728x2200", 1728, 2200)};
    return all;
}

/* ------------------------------------------------ libtiff on memory files */

struct mem_file {
    std::vector<uint8_t> data;
    // The one file position, shared by reading, writing and seeking as in an ordinary file.
    toff_t pos = 0;
};

tmsize_t mem_read(thandle_t h, void *buf, tmsize_t n)
{
    auto *f = static_cast<mem_file *>(h);
    // The comparison comes first because the subtraction is unsigned and would wrap with a
    // position past the end. At the end of the data the read is short: with 10 bytes, position 8
    // and n = 4, it returns 2.
    const size_t avail = f->pos < f->data.size() ? f->data.size() - size_t(f->pos) : 0;
    const size_t k = std::min(size_t(n), avail);
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return tmsize_t(k);
}

tmsize_t mem_write(thandle_t h, void *buf, tmsize_t n)
{
    auto *f = static_cast<mem_file *>(h);
    // Only a write that passes the end grows the file; an earlier position overwrites in place.
    // After a seek past the end, resize fills the gap with zeros: 8 bytes, position 12 and n = 4
    // give 16 bytes, with 8 to 11 zero.
    if (f->pos + size_t(n) > f->data.size())
        f->data.resize(size_t(f->pos) + size_t(n));
    std::memcpy(f->data.data() + f->pos, buf, size_t(n));
    f->pos += toff_t(n);
    return n;
}

// Moves the position only and neither checks it nor grows the data. toff_t is unsigned, so a
// negative offset arrives wrapped and the addition wraps it back to the right place.
toff_t mem_seek(thandle_t h, toff_t off, int whence)
{
    auto *f = static_cast<mem_file *>(h);
    if (whence == SEEK_SET)
        f->pos = off;
    else if (whence == SEEK_CUR)
        f->pos += off;
    else
        f->pos = f->data.size() + off;
    return f->pos;
}

// Nothing to release: the mem_file belongs to the caller, and libtiff_file still returns its data
// after TIFFClose.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<mem_file *>(h)->data.size(); }

/* Reading maps the memory directly (mode "r" allows it), so libtiff does
 * not even copy the strip. */
int mem_map(thandle_t h, void **base, toff_t *size)
{
    // The mapping is the vector's own memory, so it holds only as long as the vector is not
    // resized. Returning 1 tells libtiff that the mapping succeeded.
    auto *f = static_cast<mem_file *>(h);
    *base = f->data.data();
    *size = f->data.size();
    return 1;
}
void mem_unmap(thandle_t, void *, toff_t) {}

TIFF *mem_open(mem_file &f, const char *mode)
{
    // Rewinds because the same mem_file may be opened repeatedly, as BM_LibtiffReadFile does on
    // each pass. The TIFF keeps the address of f, so f must stay in place until TIFFClose.
    f.pos = 0;
    return TIFFClientOpen("mem", mode, &f, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map, mem_unmap);
}

void set_g4_fields(TIFF *t, const raster &r)
{
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, r.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, r.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // The whole image is one strip, which is why the code here reads and writes strip 0 only.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, r.height);
}

/* A whole libtiff-written Group 4 file of the raster. */
mem_file libtiff_file(const raster &r)
{
    mem_file f;
    TIFF *t = mem_open(f, "w");
    set_g4_fields(t, r);
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t *>(r.bits.data()), tmsize_t(r.bits.size()));
    // Closing writes the directory, so f is a complete TIFF file only after this call.
    TIFFClose(t);
    return f;
}

/* ------------------------------------------------------------ benchmarks */

void BM_G4Encode(benchmark::State &state, const raster *r)
{
    std::vector<uint8_t> code;
    for (auto _ : state) {
        g4_encode(r->bits.data(), r->width, r->height, code);
        benchmark::DoNotOptimize(code.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
    // Size of the code after the last pass, to set against the raster's size: the 1024x768 rasters
    // have 98304 bytes.
    state.counters["code_bytes"] = double(code.size());
}

void BM_LibtiffG4Encode(benchmark::State &state, const raster *r)
{
    mem_file f;
    TIFF *t = mem_open(f, "w");
    set_g4_fields(t, *r);
    for (auto _ : state) {
        TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t *>(r->bits.data()), tmsize_t(r->bits.size()));
        benchmark::DoNotOptimize(f.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
    // Closed outside the timed loop, so writing the directory is not counted; BM_LibtiffWriteFile
    // includes it.
    TIFFClose(t);
}

void BM_G4Decode(benchmark::State &state, const raster *r)
{
    std::vector<uint8_t> code;
    g4_encode(r->bits.data(), r->width, r->height, code);
    std::vector<uint8_t> out(r->bits.size());
    for (auto _ : state) {
        if (!g4_decode_into(code.data(), code.size(), r->width, r->height, out.data(), r->row_bytes()))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Compared once after the loop, so the check costs no measured time; it covers the output of
    // the last pass.
    if (out != r->bits)
        state.SkipWithError("decoded raster differs");
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
}

void BM_LibtiffG4Decode(benchmark::State &state, const raster *r)
{
    mem_file f = libtiff_file(*r);
    TIFF *t = mem_open(f, "r");
    std::vector<uint8_t> out(r->bits.size());
    for (auto _ : state) {
        if (TIFFReadEncodedStrip(t, 0, out.data(), tmsize_t(out.size())) < 0)
            state.SkipWithError("libtiff decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
    TIFFClose(t);
}

void BM_HelperBitstringToTiff(benchmark::State &state, const raster *r)
{
    for (auto _ : state) {
        size_t len = 0;
        unsigned char *tiff = KD_helper_bitstring_to_tiffimage(r->bits.data(), r->bits.size(), r->width, r->height, &len);
        benchmark::DoNotOptimize(tiff);
        // The caller owns the returned file and frees it with K_free, so allocation and release
        // are part of the measured time.
        K_free(tiff);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
}

void BM_LibtiffWriteFile(benchmark::State &state, const raster *r)
{
    for (auto _ : state) {
        // Starts from an empty mem_file on each pass, so growing the memory is timed along with
        // opening, encoding and closing.
        mem_file f = libtiff_file(*r);
        benchmark::DoNotOptimize(f.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
}

void BM_HelperTiffToBitstring(benchmark::State &state, const raster *r)
{
    size_t tiff_len = 0;
    unsigned char *tiff = KD_helper_bitstring_to_tiffimage(r->bits.data(), r->bits.size(), r->width, r->height, &tiff_len);
    for (auto _ : state) {
        unsigned w, h;
        size_t len;
        unsigned char *bits = KD_helper_tiffimage_to_bitstring(tiff, tiff_len, &w, &h, &len);
        if (!bits)
            state.SkipWithError("helper failed");
        benchmark::DoNotOptimize(bits);
        K_free(bits);
    }
    K_free(tiff);
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
}

void BM_LibtiffReadFile(benchmark::State &state, const raster *r)
{
    mem_file f = libtiff_file(*r);
    for (auto _ : state) {
        TIFF *t = mem_open(f, "r");
        // TIFFGetField takes variable arguments and writes through the pointers unchecked, so
        // these must be exactly uint32_t.
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        const tmsize_t size = TIFFStripSize(t);
        // Allocated on each pass, as the helper also hands out a buffer that has to be freed each
        // time. With a single strip, the strip size is that of the whole raster.
        auto *bits = static_cast<uint8_t *>(std::malloc(size_t(size)));
        if (TIFFReadEncodedStrip(t, 0, bits, size) < 0)
            state.SkipWithError("libtiff read failed");
        benchmark::DoNotOptimize(bits);
        std::free(bits);
        TIFFClose(t);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * r->bits.size()));
}

int register_all()
{
    TIFFSetWarningHandler(nullptr);
    // The loop variable must stay a reference: &r is kept until the benchmarks run, long after
    // this function has returned. Four rasters with eight benchmarks each make 32 rows.
    for (const raster &r : rasters()) {
        benchmark::RegisterBenchmark(("BM_G4Encode/" + r.name).c_str(), BM_G4Encode, &r);
        benchmark::RegisterBenchmark(("BM_LibtiffG4Encode/" + r.name).c_str(), BM_LibtiffG4Encode, &r);
        benchmark::RegisterBenchmark(("BM_G4Decode/" + r.name).c_str(), BM_G4Decode, &r);
        benchmark::RegisterBenchmark(("BM_LibtiffG4Decode/" + r.name).c_str(), BM_LibtiffG4Decode, &r);
        benchmark::RegisterBenchmark(("BM_HelperBitstringToTiff/" + r.name).c_str(), BM_HelperBitstringToTiff, &r);
        benchmark::RegisterBenchmark(("BM_LibtiffWriteFile/" + r.name).c_str(), BM_LibtiffWriteFile, &r);
        benchmark::RegisterBenchmark(("BM_HelperTiffToBitstring/" + r.name).c_str(), BM_HelperTiffToBitstring, &r);
        benchmark::RegisterBenchmark(("BM_LibtiffReadFile/" + r.name).c_str(), BM_LibtiffReadFile, &r);
    }
    return 0;
}

// Its initialisation registers the benchmarks before main starts, so they are known when the
// library runs them; the value itself is not used.
[[maybe_unused]] const int registered = register_all();

} // namespace
