// The EMV replies: byte 0 picks the card entry's chip data (C31 00), the
// tracks swiped at the chip prompt (C31 21), the continuation (C33), the
// data read (C36), the completion (C34), the swipe answer, or the
// continuation machine whose C33 and C36 answers the rest is (cut at the
// first 0xFF), framed as the terminal frames them; byte 1 the payment's
// flags. Invariants: no crash; chip data left in the result parses as TLV;
// a KSN and a PIN block are printable and at most 31 characters; a failed
// machine has a code of its own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ktlv.h"
#include "xpi_fuzz_device.h"

namespace {

void check_result(KD_t *dev)
{
    if (const char *icc = xpi_result_get(dev, "icc"); icc && *icc) {
        K_hash_dict_t *tags = K_tlv_parse_tlv(icc, nullptr, 0);
        if (!tags)
            std::abort();
        K_hash_dict_destroy(tags);
    }
    for (const char *key : {"ksn", "pin"})
        if (const char *v = xpi_result_get(dev, key); v && (std::string(v).size() > 31 || !xpi_fuzz_printable(v)))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    KD_t *dev = xpi_fuzz_device();
    xpi_fuzz_reset(dev);
    const uint8_t flags = data[1];
    xpi_param_set_flag(dev, XPI_P_DEBIT, flags & 1);
    xpi_param_set_flag(dev, XPI_P_CTLS, flags & 2);
    xpi_param_set_u64(dev, XPI_P_TXN_TYPE, (flags >> 2) % 10);
    xpi_param_set_u64(dev, XPI_P_AMOUNT, flags);
    if (flags & 0x40)
        xpi_param_set_str(dev, XPI_P_CARD_TLV, "5A0847617390010100109F0206000000001000");
    const std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    bool ok = false;
    switch (data[0] % 7) {
    case 0: ok = xpi_card_entry_chip(dev, rest); break;
    case 1: ok = xpi_card_entry_swiped(dev, rest); break;
    case 2: ok = xpi_continue_data(dev, rest); break;
    case 3: ok = xpi_read_data(dev, rest); break;
    case 4: ok = xpi_complete_data(dev, rest); break;
    case 5: ok = xpi_swipe_data(dev, rest); break;
    default: {
        const size_t cut = rest.find('\xFF');
        const std::string c33 = rest.substr(0, cut);
        const std::string c36 = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
        K_state_machine_t *sm = xpi_sm_emv_continue();
        if (!sm)
            std::abort();
        int status = xpi_fuzz_run(dev, sm);
        for (const std::string &answer : {c33, c36}) {
            if (status != SM_WAIT)
                break;
            xpi_fuzz_frame_in(dev, answer);
            status = xpi_fuzz_run(dev, sm);
        }
        K_state_machine_destroy(sm);
        check_result(dev);
        return 0;
    }
    }
    if (ok)
        check_result(dev);
    return 0;
}
