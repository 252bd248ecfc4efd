// Any scenario file: read into a scenario or refused with a reason; a
// scenario that was read plays an open, an EMV command and a close without
// a crash, its timers coming to an end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin_fuzz_host.h"
#include "tcpx_internal.h"

using namespace kdsim;
using namespace kdsim::tcpx;

namespace {

Unit frame_of(const std::string &payload)
{
    Unit u;
    u.kind = Unit::Kind::frame;
    u.data = bytes(payload);
    u.raw = stx_frame(payload);
    return u;
}

std::string packet(const char *id, const Bytes &b)
{
    return std::string(id) + "." + p16_encode(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string err;
    auto s = parse_scenario(std::string_view(reinterpret_cast<const char *>(data), size), &err);
    if (!s) {
        if (err.empty())
            __builtin_trap();  // a refusal always says why
        return 0;
    }
    plugin::FuzzHost host;
    Core core(host, *s, nullptr);
    core.on_connect();
    Bytes open = hex("001B 02 00 01 5052415649 4E45000000000000 5645474100000000 00000000");
    Bytes emv = hex("0022 04 00 00 01");
    const Bytes names = hex("5052415649 4E45000000000000 5645474100000000 00000000");
    emv.insert(emv.end(), names.begin(), names.end());
    const Bytes tail = hex("02 FF 0200 0005");
    emv.insert(emv.end(), tail.begin(), tail.end());
    Bytes close = open;
    close[2] = 3;
    const std::string conversation[] = {
        "50.", "51.S", "5D.4", "5D.3", "5D.5", "60.0", packet("F1", open), packet("F1", emv),
        packet("F1", hex("0002 05 00")), packet("F1", hex("0002 05 01")), packet("F1", close),
        packet("F0", hex("0004 07 0000 0C")), "58.0040" + std::string(64, ' '), "6U.0000000",
    };
    Unit ack;
    ack.kind = Unit::Kind::ack;
    ack.raw = ack.data = {ACK};
    for (const std::string &m : conversation) {
        core.on_unit(frame_of(m));
        core.on_unit(ack);
        if (!host.run())
            __builtin_trap();
    }
    return 0;
}
