// Any bytes from the POS: the first byte picks the link (plain or HID
// reports), the terminal's encryption and the card it presents; the rest
// is cut by kdsim's framer in three pieces and handed to the terminal,
// whose timers are run out after each. Nothing may crash, the timers must
// come to an end, and what the terminal holds stays bounded by what it was
// given.
#include <cstddef>
#include <cstdint>

#include "rba_fuzz_host.h"

using namespace kdsim;
using namespace kdsim::rba;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;

    Scenario s;
    s.settings.resend = Ms(100);
    static const char *const encryption[] = {"0", "7", "10", "11", "2", "9"};
    s.config["91.1"] = encryption[(pick >> 1) % 6];
    Card c;
    static const Card::Kind kinds[] = {Card::Kind::swipe, Card::Kind::chip, Card::Kind::contactless_chip,
                                       Card::Kind::contactless_msd};
    c.kind = kinds[(pick >> 4) & 3];
    c.emv.cvm = pick & 0x40 ? "offline_pin" : "none";
    s.cards = {c};
    s.signature.points = sample_signature();
    s.inputs = {{-1, "012", "0", Ms(0), -1}};
    s.keys = {{"", "A", "0", Ms(0), -1}};

    Options o;
    o.hid = pick & 1;
    FuzzHost host;
    Core core(host, s, o, nullptr);
    core.on_connect();
    auto framer = o.hid ? nullptr : make_stx_framer();
    std::unique_ptr<Framer> inner = make_stx_framer();

    const size_t cuts[] = {0, size / 3, 2 * size / 3, size};
    for (int piece = 0; piece < 3; ++piece) {
        std::vector<Unit> units;
        const uint8_t *at = data + cuts[piece];
        const size_t len = cuts[piece + 1] - cuts[piece];
        if (framer) {
            framer->feed(at, len, Clock::now(), units);
        } else {
            // 32-byte reports: id, length, payload.
            for (size_t r = 0; r + 2 <= len; r += 32)
                if (at[r + 1] >= 1 && at[r + 1] <= 30 && r + 2 + at[r + 1] <= len)
                    inner->feed(at + r + 2, at[r + 1], Clock::now(), units);
        }
        for (const Unit &u : units)
            core.on_unit(u);
        if (!host.run())
            __builtin_trap();  // a timer chain that never ends
    }
    if (core.footprint() > 64 * size + (64u << 10))
        __builtin_trap();  // holds more than it was given
    core.on_disconnect();
    return 0;
}
