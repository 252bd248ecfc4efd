// USB HID reports from a terminal through the INGENICOHID layer: whole and
// partial 32-byte reports, lengths of 0 and above 30. Invariants: no
// crash; what the layer hands up is at most 30 bytes per report received,
// each the report's data; a bad length fails the connection.
//
// Input: byte 0 seeds how the reports are cut into writes; the rest is the
// report stream as the HID device below delivers it.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "rba.h"

namespace {

struct conn {
    K_event_t *loop = K_event_create(0);
    K_io_t *top = nullptr;  // the library's side, with the layer
    K_io_t *peer = nullptr; // the terminal's side
    bool failed = false;
    K_parser_t *got = K_parser_create();

    conn()
    {
        if (K_io_pair_create(&top, &peer) != K_OK || ingenicohid_add(top) != K_OK ||
            K_event_io_add(loop, top, event, this) != K_OK)
            std::abort();
    }
    ~conn()
    {
        K_io_destroy(top);
        K_io_destroy(peer);
        K_parser_destroy(got);
        K_event_destroy(loop);
    }
    static void event(K_io_t *io, int ev, void *arg)
    {
        auto *c = static_cast<conn *>(arg);
        if (ev == K_IO_EVENT_READ)
            K_io_read_to_parser(io, c->got, nullptr);
        else if (ev == K_IO_EVENT_ERROR || ev == K_IO_EVENT_DISCONNECTED)
            c->failed = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    unsigned seed = data[0];
    data += 1;
    size -= 1;
    conn c;
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = 1 + (seed >> 16) % 80;
        const size_t n = chunk < size - at ? chunk : size - at;
        K_io_write(c.peer, data + at, n, nullptr);
        at += n;
    }
    // Each whole report gives at most its 30 data bytes; a report whose
    // length byte is out of range stops everything after it.
    const size_t reports = size / 32;
    bool bad = false;
    std::vector<uint8_t> expected;
    for (size_t r = 0; r < reports && !bad; ++r) {
        const uint8_t n = data[r * 32 + 1];
        bad = n == 0 || n > 30;
        if (!bad)
            expected.insert(expected.end(), data + r * 32 + 2, data + r * 32 + 2 + n);
    }
    for (int i = 0; i < 200 && !c.failed && K_parser_remaining(c.got) < expected.size(); ++i)
        K_event_run_once(c.loop, 5);
    if (bad)
        for (int i = 0; i < 200 && !c.failed; ++i)
            K_event_run_once(c.loop, 5);
    if (K_parser_remaining(c.got) > reports * 30 || (bad && !c.failed))
        std::abort();
    if (!bad) {
        // All of it arrives, in order.
        const uint8_t *p = K_parser_peek(c.got);
        if (!c.failed && (K_parser_remaining(c.got) > expected.size() ||
                          !std::equal(p, p + K_parser_remaining(c.got), expected.begin())))
            std::abort();
    }
    return 0;
}
