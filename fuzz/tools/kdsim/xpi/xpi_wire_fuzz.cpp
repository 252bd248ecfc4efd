// Any bytes from the POS: the first byte picks the terminal's encryption,
// the card it presents and whether it is in download mode first; the rest is cut by the terminal's framer in
// three pieces and handed to it, whose timers are run out after each.
// Nothing may crash, the timers must come to an end, and what the terminal
// holds stays bounded by what it was given.
#include <cstddef>
#include <cstdint>

#include "xpi_fuzz_host.h"

using namespace kdsim;
using namespace kdsim::xpi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;

    Scenario s;
    s.settings.resend = Ms(100);
    s.info.encryption = pick & 1 ? "TRA" : "NOE";
    Card c;
    static const Card::Kind kinds[] = {Card::Kind::chip, Card::Kind::swipe, Card::Kind::contactless,
                                       Card::Kind::cancel};
    c.kind = kinds[(pick >> 1) & 3];
    if (pick & 8) {
        c.emv.ksn = "FFFF9876543210E00001";
        c.emv.pin_block = "0123456789ABCDEF";
    }
    s.cards = {c};

    FuzzHost host;
    Core core(host, s, nullptr);
    core.on_connect();
    std::unique_ptr<Framer> framer = make_framer(core.download_flag());
    if (pick & 16) {
        // In download mode: what follows is read as its frames.
        Unit enter;
        enter.kind = Unit::Kind::frame;
        enter.data = bytes_of("*01P00");
        enter.raw = enter.data;
        core.on_unit(enter);
    }
    const size_t cuts[] = {0, size / 3, 2 * size / 3, size};
    for (int piece = 0; piece < 3; ++piece) {
        std::vector<Unit> units;
        framer->feed(data + cuts[piece], cuts[piece + 1] - cuts[piece], Clock::now(), units);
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
