// The answers the RBA driver parses: configuration answers ("61."), the
// unit data ("07.") and the version text. Invariants: no crash; a
// configuration answer read whole has its numbers and a value without FS;
// unit data taken leaves a known model, a valid version and the keys of the
// device information; refused unit data says why.
//
// Input: byte 0 picks the parser (0 configuration, 1 unit data, 2 version);
// the rest is the text after the message id.
#include <cstdlib>
#include <string>

#include "rba_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = rba_fuzz_device();
    if (size < 1)
        return 0;
    const int parser = data[0] % 3;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (parser == 0) {
        const rba_config_reply r = rba_config_reply_parse(text);
        if (r.failed == rba_config_reply::ok &&
            (r.group_no < 0 || r.index_no < 0 || r.value.find(RBA_FS) != std::string::npos))
            std::abort();
        return 0;
    }
    if (parser == 1) {
        rba_data_t *rba = rba_data(dev);
        *rba = rba_data_t{0, 0, rba->device_info, 0, 0, 0};
        K_hash_dict_clear(rba->device_info);
        std::string why;
        const int rc = rba_parse_unit_data(dev, text, why);
        if (rc == KD_RESULT_SUCCESS) {
            if (!rba->model || !rba_version_valid(rba->version) || !why.empty())
                std::abort();
            for (const char *key : {"device_manuf", "device_app", "device_model", "serialnum", "device_appver",
                                    "device_kernver"}) {
                const char *value = K_hash_dict_get(rba->device_info, key);
                if (!value || !*value)
                    std::abort();
                for (const char *c = value; *c; ++c)
                    if (static_cast<unsigned char>(*c) < 0x20)
                        std::abort(); // a control byte would reach the next frame
            }
        } else if (why.empty()) {
            std::abort();
        }
        return 0;
    }
    const uint32_t version = rba_version_from_text(text.c_str());
    if (version && text.size() < 4)
        std::abort();
    rba_version_supported(version);
    return 0;
}
