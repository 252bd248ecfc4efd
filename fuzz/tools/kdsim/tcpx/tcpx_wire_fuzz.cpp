// Any bytes from the POS into the TCPX terminal: the first byte picks
// whether a card is in the reader, whether a session is open, whether
// VEGA answers an EMV command and which card the customer presents (with
// keys and menu choices); the rest is cut by kdsim's framer in three
// pieces and handed to the terminal, whose timers are run out after each.
// Nothing may crash, the timers must come to an end, and what the terminal
// holds stays bounded by what it was given.
#include <cstddef>
#include <cstdint>

#include "plugin_fuzz_host.h"
#include "tcpx_internal.h"

using namespace kdsim;
using namespace kdsim::tcpx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;

    Scenario s;
    s.settings.resend = Ms(100);
    s.settings.vega_resend = Ms(50);
    s.card_inserted = pick & 1;
    s.settings.removal_delay = pick & 2 ? Ms(10) : Ms(-1);
    s.settings.session_open = pick & 4;
    if (pick & 8) {
        VegaAnswer a;
        VegaMessage m;
        m.service = 5;
        m.data = {0x65, 0x6E};
        a.send = {m, m};
        s.vega = {a};
    }
    if (pick & 16) {
        Fault f;
        f.match = "F1:emv";
        f.action = Fault::Action::vega_repeat;
        f.times = -1;
        s.faults = {f};
    }
    if (pick & 32) {
        s.card.kind = pick & 64 ? Card::Kind::swipe : Card::Kind::insert;
        s.card.track1 = "B4111111111111111^CARD/TEST^2812";
        s.card.track2 = "4111111111111111=2812";
        s.card.delay = Ms(5);
        s.customer.keys = {'1', 'F'};
        s.customer.menu_choices = {2, 30};
        s.customer.delay = Ms(5);
    }
    plugin::FuzzHost host;
    Core core(host, s, nullptr);
    core.on_connect();
    auto framer = make_stx_framer();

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
