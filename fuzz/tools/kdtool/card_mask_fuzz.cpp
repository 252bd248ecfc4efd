/* kdtool's masking of result values: any bytes as chip data, as a card data
 * key's value and as any other value. Masking only hides: the result is
 * "<redacted>" or the value with some characters turned into '*'. */
#include "card_mask.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(const char *key, const std::string &value)
{
    const std::string shown = kdtool::mask_result_value(key, value);
    if (shown == "<redacted>" && !value.empty())
        return;
    if (shown.size() != value.size())
        std::abort();
    for (size_t i = 0; i < shown.size(); ++i)
        if (shown[i] != value[i] && shown[i] != '*')
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(data), size);
    check("icc", value);
    check("error", value);
    if (kdtool::mask_result_value("pin", value) != (value.empty() ? "" : "<redacted>"))
        std::abort();
    return 0;
}
