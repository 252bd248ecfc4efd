// JSON reader on arbitrary bytes: errors come with a position; an accepted
// value written out reads back to the same text.
#include "kstd/json.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static std::string dump(const K_json_t *j, unsigned flags)
{
    size_t len = 0;
    char *p = K_json_to_string(j, flags, &len);
    if (!p)
        std::abort();
    std::string s(p, len);
    std::free(p);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    K_json_t *j = nullptr;
    char err[256] = "";
    if (K_json_parse(reinterpret_cast<const char *>(data), size, &j, err, sizeof err) != K_OK) {
        if (!std::strstr(err, "line "))
            std::abort();
        return 0;
    }
    std::string once = dump(j, 0);
    std::string pretty = dump(j, K_JSON_PRETTY);
    K_json_t *again = nullptr;
    if (K_json_parse(pretty.data(), pretty.size(), &again, err, sizeof err) != K_OK)
        std::abort();
    if (dump(again, 0) != once)
        std::abort();
    K_json_destroy(again);
    K_json_destroy(j);
    return 0;
}
