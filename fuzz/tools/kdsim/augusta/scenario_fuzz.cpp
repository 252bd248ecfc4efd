// kdsim's Augusta reader: any scenario file. Invariant: no crash; a file
// that is refused says why.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kdsim/augusta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    static const std::string path = "/tmp/kdsim_augusta_scenario_fuzz." + std::to_string(::getpid());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::string err;
    if (!kdsim::augusta::load_scenario(path, &err) && err.empty())
        std::abort();
    ::unlink(path.c_str());
    return 0;
}
