// The amount list of a select-amount entry ("10|15|20|other"), a
// configuration field that comes from the payment server. Invariants: no
// crash; at most 6 amounts are kept, each at least 1, in the order given,
// and the kept text is their list.
#include <cstdlib>
#include <string>

#include "kd_framework.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    amount_list out = parse_amounts(text.c_str());
    const size_t kept = K_list_u64_count(out.kept);
    if (kept > 6 || out.counted < kept)
        std::abort();
    std::string joined;
    for (size_t i = 0; i < kept; ++i) {
        const uint64_t v = K_list_u64_get(out.kept, i);
        if (v < 1)
            std::abort();
        if (i)
            joined += '|';
        joined += std::to_string(v);
    }
    if (joined != out.text)
        std::abort();
    K_list_u64_destroy(out.kept);
    return 0;
}
