// Any scenario file: read into a scenario or refused with a reason; a
// scenario that was read plays an open, a swipe, a chip card's commands
// and the encrypted card data without a crash, and its timers end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xpi_fuzz_host.h"

using namespace kdsim;
using namespace kdsim::xpi;

namespace {

std::string counted(const std::string &id, const std::string &body)
{
    return id + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xFF) + body;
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
    FuzzHost host;
    Core core(host, *s, nullptr);
    core.on_connect();
    const std::string fs(1, static_cast<char>(FS));
    const std::string c30 = std::string("\xC1\x01\x00\xC1\x01\x01\xC1\x03\x26\x12\x13\xC1\x03\x03\x44\x29"
                                        "\xC1\x01\x00\xC1\x01\x31\xC1\x00\xC1\x01\x64\xC1\x00\xC1\x01\x00", 32);
    std::string c32 = std::string("\xC1\x01\x64\xC1\x00", 5);
    const std::string conversation[] = {
        "S00200", "Z8IDLE", "S01", "S95", "E00", "E14", "S20000" + fs + "100", "S00200", "D30" + fs + "1",
        counted("C30", c30), "E06", counted("C32", c32), counted("C36", "\xE1\x01\x9A"), "C257100100", "M421",
        counted("C34", std::string("\xC1\x01\x00\xC1\x01\x00\xE1\x00", 8)), "S002",
    };
    for (const std::string &m : conversation) {
        Unit u;
        u.kind = Unit::Kind::frame;
        u.data = bytes(m);
        u.raw = stx_frame(m);
        core.on_unit(u);
        Unit ack;
        ack.kind = Unit::Kind::ack;
        ack.raw = ack.data = {ACK};
        core.on_unit(ack);
        if (!host.run())
            __builtin_trap();
    }
    return 0;
}
