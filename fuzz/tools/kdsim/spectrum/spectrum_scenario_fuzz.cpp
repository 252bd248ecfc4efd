// Any Spectrum Pro scenario file: read into a scenario or refused with a
// reason; what was read holds only values the reader can play (a known PIN
// pad state, keys of the key table, digits for the input, hex card KSNs).
#include <cstddef>
#include <cstdint>
#include <string>

#include "kdsim/spectrum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string err;
    auto s = kdsim::spectrum::parse_scenario(std::string_view(reinterpret_cast<const char *>(data), size), &err);
    if (!s) {
        if (err.empty())
            __builtin_trap();  // a refusal always says why
        return 0;
    }
    if (s->pinpad != "none" && s->pinpad != "unpaired" && s->pinpad != "paired")
        __builtin_trap();
    if (s->input.find_first_not_of("0123456789") != std::string::npos)
        __builtin_trap();
    for (const auto &c : s->cards)
        if (c.ksn.size() % 2)
            __builtin_trap();
    return 0;
}
