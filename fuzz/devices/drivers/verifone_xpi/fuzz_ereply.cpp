// The E-command replies after a key download's reboot: the E16, E11 and
// E14 answers (the rest of the input cut at 0xFF bytes) through the resume
// machine, the package's TERMID and KEYID from byte 0. Invariants: the
// machine ends with a code of its own or waits; it ends done only when the
// device took TransArmor and reported the package's key id, and it is left
// in TransArmor unless the device information read last said otherwise.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kstd/str.h"
#include "xpi_fuzz_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    KD_t *dev = xpi_fuzz_device();
    xpi_fuzz_reset(dev);
    xpi_data_t *xpi = xpi_data(dev);
    xpi->encryption = XPI_ENC_NONE;
    K_hash_multi_u64_t *rec = K_hash_multi_u64_create();
    K_hash_multi_u64_insert_str(rec, XPI_DL_KEYID, "TAKEY00042");
    K_hash_multi_u64_insert_str(rec, XPI_DL_TERMID, data[0] & 1 ? "1234567" : "");
    K_hash_multi_u64_insert_u64(rec, XPI_DL_DONE, 1);
    op_param_set_ptr(dev, XPI_P_DOWNLOAD, rec,
                     [](void *v) { K_hash_multi_u64_destroy(static_cast<K_hash_multi_u64_t *>(v)); });

    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> answers;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || static_cast<uint8_t>(text[i]) == 0xFF) {
            answers.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    K_state_machine_t *sm = xpi_sm_e2e_resume();
    if (!sm)
        std::abort();
    int status = xpi_fuzz_run(dev, sm);
    bool sawtra = false, sawkey = false;
    for (size_t i = 0; i < answers.size() && i < 8 && status == SM_WAIT; ++i) {
        sawtra = sawtra || answers[i].rfind("E11", 0) == 0;
        sawkey = sawkey || answers[i].rfind("E1400", 0) == 0;
        xpi_fuzz_frame_in(dev, answers[i]);
        framing_on_read(dev);
        // The frames are acknowledged as the device would.
        K_parser_append(dev->rx_parser, "\x06", 1);
        framing_on_read(dev);
        status = xpi_fuzz_run(dev, sm);
    }
    // Done means the device information was read again at the end: the
    // mode is the one it reported.
    const char *mode = xpi->info ? K_hash_dict_get(xpi->info, "device_encryption") : nullptr;
    if (status == SM_DONE &&
        (!sawtra || !sawkey || !mode || (xpi->encryption == XPI_ENC_TRANSARMOR) != (K_str_icmp(mode, "TRA") == 0)))
        std::abort();
    K_state_machine_destroy(sm);
    op_param_remove(dev, XPI_P_DOWNLOAD);
    return 0;
}
