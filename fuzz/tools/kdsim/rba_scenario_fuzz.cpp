// Any scenario file: read into a scenario or refused with a reason; a
// scenario that was read plays an open, a card request and a chip card's
// first steps, then a request for a swipe alone, without a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rba_fuzz_host.h"

using namespace kdsim;
using namespace kdsim::rba;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string err;
    auto s = parse_scenario(std::string_view(reinterpret_cast<const char *>(data), size), &err);
    if (!s) {
        if (err.empty())
            __builtin_trap();  // a refusal always says why
        return 0;
    }
    s->settings.save_dir.clear();  // the fuzzer writes no files
    FuzzHost host;
    Core core(host, *s, Options(), nullptr);
    core.on_connect();
    const char *const conversation[] = {
        "11.", "07.", "61.4\x1d" "10\x1c", "61.91\x1d" "1", "29.00000409", "23.CARD\x1cPVCCOD.K3Z\x1c" "1\x1cMSCH",
        "33.00.0000\x1c\x1c" "FHNOPU\x1c" "36000\x1c\x1c", "33.09.0000\x1cR\x1cT9F02:06:h000000001000\x1c",
        "13.1000", "33.09.0000\x1cR\x1c\x1c", "33.04.0000\x1c" "D1004:01:a1\x1cT8A:02:h3030\x1c", "20.SIGN",
        "29.10000712", "29.10000700", "21.00304155\x1c%z%m3%M4", "24.PVCSEL.K3Z\x1c", "31.D*14\x1c" "4111\x1cPIN",
        "63./HOST/EMVCLESS.XML\x1c" "1", "00.0000", "23.SWIPE\x1cPVCCOD.K3Z\x1c" "1\x1cM",
    };
    for (const char *m : conversation) {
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
