/* Group 4 decoder: the first four bytes give width (1..4096) and height
 * (1..1024), the rest is the code. A raster that decodes must encode and
 * decode back to itself; the same holds for the input taken as a raster. */
#include "g4.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t width = 1 + ((uint32_t(data[0]) << 8 | data[1]) % 4096);
    const uint32_t height = 1 + ((uint32_t(data[2]) << 8 | data[3]) % 1024);
    data += 4;
    size -= 4;

    std::vector<uint8_t> raster, code, back;
    if (g4_decode(data, size, width, height, raster)) {
        if (raster.size() != g4_row_bytes(width) * height)
            std::abort();
        if (!g4_encode(raster.data(), width, height, code) || !g4_decode(code.data(), code.size(), width, height, back) ||
            back != raster)
            std::abort();
    }

    /* The rest taken as a raster of whole rows (padding bits cleared). */
    const size_t row_bytes = g4_row_bytes(width);
    const uint32_t rows = uint32_t(std::min<size_t>(height, size / row_bytes));
    if (rows == 0)
        return 0;
    std::vector<uint8_t> image(data, data + rows * row_bytes);
    if (width % 8)
        for (uint32_t y = 0; y < rows; ++y)
            image[(y + 1) * row_bytes - 1] &= uint8_t(0xFF00u >> (width % 8));
    if (!g4_encode(image.data(), width, rows, code) || !g4_decode(code.data(), code.size(), width, rows, back) ||
        back != image)
        std::abort();
    return 0;
}
