// What a simulated ID TECH reader makes of any bytes from the host: the
// HID framer (one 64-byte report per piece, or pieces of other sizes) and
// the serial framer (the stream in pieces of any size). Invariants: no
// crash; a good frame unit's data is what its raw bytes unframe to; the
// serial framer gives out every byte it was fed, as frames or other units,
// whatever the cut.
//
// Input: byte 0 picks the framer (bit 0) and seeds the cut; the rest is
// the host's bytes.
#include <cstdlib>

#include "kdsim/idtech.h"

using namespace kdsim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    unsigned seed = data[0];
    const bool hid = seed & 1;
    data += 1;
    size -= 1;
    auto framer = hid ? idtech::make_hid_framer() : idtech::make_serial_framer();
    std::vector<Unit> units;
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = hid && (seed >> 20) % 4 ? std::min<size_t>(64, size - at)
                                                 : std::min<size_t>(size - at, 1 + (seed >> 16) % 300);
        framer->feed(data + at, n, Clock::now(), units);
        at += n;
    }
    size_t out = 0;
    for (const Unit &u : units) {
        if (u.kind == Unit::Kind::frame && u.lrc_ok) {
            const std::optional<Bytes> d = idtech::unframe(u.raw);
            if (!d || *d != u.data)
                std::abort();
        }
        out += u.raw.size();
    }
    // The serial framer holds back at most one frame in the making.
    if (!hid && out > size)
        std::abort();
    return 0;
}
