// What the device information reads: byte 0 picks the S95 parser alone
// (the rest is the answer after its status) or the "Device infomation"
// machine, whose S95, E01 and E14 answers are the rest cut at 0xFF bytes.
// Invariants: an answer taken leaves a supported model and version and
// printable information; a refused one says why with a failure code; the
// machine ends with a code of its own or waits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "xpi_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    KD_t *dev = xpi_fuzz_device();
    xpi_fuzz_reset(dev);
    xpi_data_t *xpi = xpi_data(dev);
    xpi->model = 0;
    xpi->xpi_version = 0;
    xpi->encryption = XPI_ENC_UNKNOWN;
    K_hash_dict_clear(xpi->info);
    if (data[0] & 0x80)
        K_hash_dict_insert(xpi->info, "serialnum", "804-123-456");
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    if (!(data[0] & 1)) {
        std::string why;
        const KD_result_t rc = xpi_parse_device_info(dev, text, why);
        if (rc == KD_RESULT_SUCCESS) {
            if (!xpi->model || !xpi_version_supported(xpi->xpi_version) || !why.empty())
                std::abort();
            for (const char *key : {"device_manuf", "device_app", "device_model", "device_appver", "device_kernver",
                                    "serialnum"}) {
                const char *v = K_hash_dict_get(xpi->info, key);
                if (!v || !*v || !xpi_fuzz_printable(v))
                    std::abort();
            }
        } else if (why.empty() || (rc != KD_RESULT_DEVICE_ERROR && rc != KD_RESULT_DEVICE_UNSUPPORTED &&
                                   rc != KD_RESULT_DEVICE_SWAPPED)) {
            std::abort();
        } else if (rc == KD_RESULT_DEVICE_SWAPPED && (!xpi_result_get(dev, "serialnum_previous") ||
                                                      !xpi_result_get(dev, "serialnum"))) {
            std::abort();
        }
        return 0;
    }

    std::vector<std::string> answers;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || static_cast<uint8_t>(text[i]) == 0xFF) {
            answers.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    K_state_machine_t *sm = xpi_sm_device_info();
    if (!sm)
        std::abort();
    int status = xpi_fuzz_run(dev, sm);
    for (size_t i = 0; i < answers.size() && i < 3 && status == SM_WAIT; ++i) {
        xpi_fuzz_frame_in(dev, answers[i]);
        status = xpi_fuzz_run(dev, sm);
    }
    K_state_machine_destroy(sm);
    return 0;
}
