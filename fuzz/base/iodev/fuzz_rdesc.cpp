// HID report descriptors as a device may present them: the reader must
// answer K_OK with lengths within the kernel's limits, or refuse with a
// reason, and never read past the end.
#include <cstdlib>
#include <vector>

#include "io/hid_rdesc.h"
#include "kstd/common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading one byte too far is caught.
    std::vector<uint8_t> desc(data, data + size);
    kstd::io::HidReportLayout layout;
    std::string why;
    int rc = kstd::io::hid_parse_report_descriptor(desc.data(), desc.size(), &layout, &why);
    if (rc == K_OK) {
        const uint32_t limit = kstd::io::hid_max_report + 1;
        if (layout.input_length > limit || layout.output_length > limit || layout.feature_length > limit)
            std::abort();
        if (!why.empty())
            std::abort();
    } else if ((rc != K_EPARSE && rc != K_ETOOBIG) || why.empty() || layout.input_length != 0) {
        std::abort();
    }
    return 0;
}
