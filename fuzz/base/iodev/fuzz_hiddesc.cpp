// Descriptions of fake HID devices (device.json) as another process may
// write them: the reader answers K_OK with values within their ranges, or
// K_EPARSE with a reason, and never reads past the end.
#include <cstdlib>
#include <vector>

#include "io/hid_dir.h"
#include "io/hid_rdesc.h"
#include "kstd/common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that reading one byte too far is caught.
    std::vector<char> text(data, data + size);
    kstd::io::HidDirDesc desc;
    std::string why;
    const int rc = kstd::io::hid_dir_parse_desc(text.data(), text.size(), &desc, &why);
    if (rc == K_OK) {
        if (!why.empty() || desc.report_length < 2 || desc.report_length > kstd::io::hid_max_report + 1)
            std::abort();
        for (const std::string *s : {&desc.product_string, &desc.manufacturer, &desc.serial}) {
            if (s->size() > 255)
                std::abort();
            for (unsigned char c : *s)
                if (c < 0x20 || c == 0x7F)
                    std::abort();
        }
    } else if (rc != K_EPARSE || why.empty()) {
        std::abort();
    }
    return 0;
}
