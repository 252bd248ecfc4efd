// The scripted test device's script reader: any bytes a test author (or a
// broken file) may hand it. Invariants: no crash; a refused script says why
// and leaves an empty script; an accepted one holds only what a device can
// do: known operations, result codes in range, statuses only for payments,
// refused calls with nothing more, reboots only after SUCCESS.
#include <cstdlib>
#include <string>

#include "kdevices.h"
#include "scripted.h"

namespace {

bool known(const std::string &op)
{
    for (size_t i = 0; i < kdscript::operation_count; ++i)
        if (op == kdscript::operation_names[i])
            return true;
    return false;
}

void check(const kdscript::call &c)
{
    if (c.start < KD_RESULT_SUCCESS || c.start > KD_RESULT_DEVICENOTLOADED || c.result < KD_RESULT_SUCCESS ||
        c.result > KD_RESULT_DEVICENOTLOADED)
        std::abort();
    if (c.start != KD_RESULT_SUCCESS && (!c.statuses.empty() || c.delay_ms || c.until_cancel || !c.dict.empty()))
        std::abort();
    if (c.until_cancel && (c.delay_ms || c.reboot))
        std::abort();
    if (c.reboot && c.result != KD_RESULT_SUCCESS)
        std::abort();
    for (int s : c.statuses)
        if (s < KD_STATUS_PIN || s > KD_STATUS_APP_SELECT)
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kdscript::script s;
    std::string error;
    if (!kdscript::parse(reinterpret_cast<const char *>(data), size, s, error)) {
        if (error.empty() || !s.ops.empty() || s.has_any || !s.serials.empty())
            std::abort();
        return 0;
    }
    if (!error.empty())
        std::abort();
    for (const auto &[op, o] : s.ops) {
        if (!known(op) || (o.calls.empty() && !o.has_default))
            std::abort();
        for (const kdscript::call &c : o.calls)
            check(c);
        if (o.has_default)
            check(o.fallback);
    }
    if (s.has_any)
        check(s.any);
    return 0;
}
