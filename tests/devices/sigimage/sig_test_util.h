/* Helpers of the signature image tests: rasters to test with, PBM files (the
 * format libtiff's ppm2tiff reads) and running libtiff's command-line tools
 * as an independent judge. */
#ifndef KD_SIGIMAGE_TEST_UTIL_H
#define KD_SIGIMAGE_TEST_UTIL_H

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace sigtest {

inline size_t row_bytes(uint32_t width) { return (size_t(width) + 7) / 8; }

/* A bilevel raster in the bitstring layout (rows padded to whole bytes). */
struct raster {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bits;

    raster(uint32_t w, uint32_t h) : width(w), height(h), bits(row_bytes(w) * h, 0) {}
    void set(uint32_t x, uint32_t y, bool black = true)
    {
        uint8_t &b = bits[y * row_bytes(width) + x / 8];
        const uint8_t m = uint8_t(0x80u >> (x % 8));
        b = black ? uint8_t(b | m) : uint8_t(b & ~m);
    }
    bool get(uint32_t x, uint32_t y) const { return bits[y * row_bytes(width) + x / 8] & (0x80u >> (x % 8)); }
    void fill_row_span(uint32_t y, uint32_t x0, uint32_t x1)
    {
        for (uint32_t x = x0; x < x1; ++x)
            set(x, y);
    }
};

/* Each pixel black with probability percent / 100; padding bits stay zero. */
inline raster noise(uint32_t w, uint32_t h, unsigned percent, uint32_t seed)
{
    raster r(w, h);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (rng() % 100 < percent)
                r.set(x, y);
    return r;
}

/* Pen strokes on white, like a captured signature: a few thick curves. */
inline raster signature(uint32_t w, uint32_t h, uint32_t seed)
{
    raster r(w, h);
    std::mt19937 rng(seed);
    for (int stroke = 0; stroke < 12; ++stroke) {
        double x = rng() % w, y = rng() % h, dx = 0, dy = 0;
        for (int step = 0; step < 400; ++step) {
            dx = 0.8 * dx + (int(rng() % 7) - 3) * 0.5;
            dy = 0.8 * dy + (int(rng() % 7) - 3) * 0.5;
            x += dx;
            y += dy;
            for (int ty = 0; ty < 4; ++ty)
                for (int tx = 0; tx < 4; ++tx) {
                    const long px = long(x) + tx, py = long(y) + ty;
                    if (px >= 0 && py >= 0 && px < long(w) && py < long(h))
                        r.set(uint32_t(px), uint32_t(py));
                }
        }
    }
    return r;
}

/* A fax-like page: text-sized blocks on lines, rules and a few solid boxes. */
inline raster page(uint32_t w, uint32_t h, uint32_t seed)
{
    raster r(w, h);
    std::mt19937 rng(seed);
    for (uint32_t line = 100; line + 30 < h - 100; line += 40) {
        uint32_t x = 120;
        while (x + 40 < w - 120) {
            const uint32_t word = 20 + rng() % 120;
            for (uint32_t gx = x; gx < std::min(x + word, w - 120); gx += 9) {
                const uint32_t gh = 14 + rng() % 10;
                for (uint32_t yy = line + 24 - gh; yy < line + 24; ++yy)
                    for (uint32_t xx = gx; xx < gx + 2 + rng() % 5; ++xx)
                        if (rng() % 5)
                            r.set(xx, yy);
            }
            x += word + 20;
        }
        if (line % 400 == 100)
            for (uint32_t yy = line + 28; yy < line + 30; ++yy)
                r.fill_row_span(yy, 100, w - 100);
    }
    for (uint32_t yy = h - 90; yy < h - 30; ++yy)
        r.fill_row_span(yy, w / 3, 2 * w / 3);
    return r;
}

inline std::vector<uint8_t> pbm(const raster &r)
{
    std::string head = "P4\n" + std::to_string(r.width) + " " + std::to_string(r.height) + "\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), r.bits.begin(), r.bits.end());
    return out;
}

inline void write_file(const std::filesystem::path &p, const std::vector<uint8_t> &data)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

inline std::vector<uint8_t> read_file(const std::filesystem::path &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::filesystem::path &p)
{
    auto v = read_file(p);
    return std::string(v.begin(), v.end());
}

/* A fresh directory, removed with everything in it at the end of the scope. */
struct temp_dir {
    std::filesystem::path path;
    temp_dir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "kd_sigimage.XXXXXX").string();
        if (char *p = mkdtemp(templ.data()))
            path = p;
    }
    ~temp_dir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path operator/(const std::string &name) const { return path / name; }
};

/* Whether a program is on the PATH. */
inline bool have_tool(const std::string &name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

/* Runs a shell command; returns its exit status (-1 when it did not exit). */
inline int run(const std::string &cmd)
{
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* The path in single quotes for the shell (built with appends: g++ 12 warns
 * wrongly about "'" + string). */
inline std::string quote(const std::filesystem::path &p)
{
    std::string q(1, '\'');
    q.append(p.string());
    q.push_back('\'');
    return q;
}

} // namespace sigtest

#endif
