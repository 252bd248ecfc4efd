// The IDTECH_SERIAL layer cutting frames out of any byte stream, read in
// pieces of any size. Invariants: no crash; every frame handed up begins
// with STX, ends with ETX, is as long as its length field says and carries
// at most 6000 data bytes; the frames appear in the stream in that order.
//
// Input: byte 0 seeds how the stream is cut into writes; the rest is the
// stream.
#include <algorithm>
#include <cstring>

#include "idtech_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768)
        return 0;
    unsigned seed = data[0];
    data += 1;
    size -= 1;
    idtech_fuzz_link link(false);
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(size - at, 1 + (seed >> 16) % 2000);
        link.send(data + at, n);
        at += n;
    }
    const uint8_t *from = data;
    const uint8_t *end = data + size;
    for (const std::vector<uint8_t> &f : link.frames) {
        if (f.size() < 6 || f.front() != IDTECH_STX || f.back() != IDTECH_ETX)
            std::abort();
        const size_t n = f[1] | static_cast<size_t>(f[2]) << 8;
        if (n > IDTECH_MAX_RX_DATA || n + 6 != f.size())
            std::abort();
        const uint8_t *hit = std::search(from, end, f.begin(), f.end());
        if (hit == end)
            std::abort();
        from = hit + f.size();
    }
    return 0;
}
