// The answers the RBA driver parses: configuration answers ("61."), the
// unit data ("07.") and the version text. Invariants: no crash; a
// configuration answer read whole has its numbers and a value without FS;
// unit data taken leaves a known model, a valid version and the keys of the
// device information; refused unit data says why.
//
// The settings answer of the first open's set-up: read whole or refused
// with a reason, never a crash. A settings write's answer ("60."): taken
// only when it begins with the status 2.
//
// Input: byte 0 picks the parser (0 configuration, 1 unit data, 2 version,
// 3 settings, 4 settings write); the rest is the text after the message id
// (after the status for the settings).
#include <cstdlib>
#include <string>

#include "rba_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = rba_fuzz_device();
    if (size < 1)
        return 0;
    const int parser = data[0] % 5;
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
    if (parser == 3) {
        rba_data(dev)->model = RBA_MODEL_IMP350;
        rba_data(dev)->version = 210000;
        rba_param_set_u64(dev, RBA_PARAM_SETTINGS_COUNT, 27);
        bool need_write = false;
        std::string err;
        const KD_result_t rc = rba_settings_parse(dev, text, need_write, err);
        if ((rc == KD_RESULT_SUCCESS) != err.empty() || (rc != KD_RESULT_SUCCESS && rc != KD_RESULT_DEVICE_ERROR))
            std::abort();
        return 0;
    }
    if (parser == 4) {
        if (rba_config_written(text) != (!text.empty() && text[0] == '2'))
            std::abort();
        return 0;
    }
    const uint32_t version = rba_version_from_text(text.c_str());
    if (version && text.size() < 4)
        std::abort();
    rba_version_supported(version);
    return 0;
}
