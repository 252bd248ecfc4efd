// The RBA driver's PIN and keyed entry against any answer of the terminal:
// the PIN block and KSN of a 31. answer (DUKPT or master/session), a code
// typed on the keypad (21.: clear PIN, CVV, ZIP), and the keyed account of
// a 23./87. answer in every encryption format. Invariants: no crash; a
// failure records its code; a PIN block and a KSN are hexadecimal and at
// most 31 characters (a DUKPT KSN never keeps its FFFF filler); a typed
// code is digits as typed; no stored value holds a control byte.
//
// Input: byte 0 picks the reader (0 DUKPT, 1 master/session, 2 clear code,
// 3 keyed account), byte 1 the encryption kind and the keyed checks; the
// rest is the terminal's message ("31.0...").
#include <cstdlib>
#include <cstring>

#include "kstd/codec.h"
#include "rba_fuzz_machine.h"

namespace {

bool hex_field(const char *text)
{
    if (!text)
        return true;
    const size_t n = std::strlen(text);
    if (n == 0 || n > 31)
        return false;
    for (const char *c = text; *c; ++c)
        if (K_hex_digit_value(static_cast<unsigned char>(*c)) < 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = rba_fuzz_device();
    if (size < 2)
        return 0;
    const int reader = data[0] % 4;
    const uint8_t params = data[1];
    const std::string answer(reinterpret_cast<const char *>(data + 2), size - 2);
    rba_data(dev)->model = RBA_MODEL_ISC250;
    rba_data(dev)->version = 210000;
    rba_data(dev)->encryption = params % 6;

    K_state_machine_t *sm = nullptr;
    if (reader <= 1) {
        rba_param_set_str(dev, RBA_PARAM_PIN_ACCOUNT, "4000056655665556");
        rba_param_set_u64(dev, RBA_PARAM_PIN_KEY_TYPE, reader == 0 ? KD_PIN_KEY_DUKPT : KD_PIN_KEY_MASTERSESSION);
        sm = rba_sm_pin_encrypted();
    } else if (reader == 2) {
        sm = params & 1 ? rba_sm_pin_unencrypted() : params & 2 ? rba_sm_keyed_cvv() : rba_sm_keyed_zip();
    } else {
        rba_param_set_u64(dev, RBA_PARAM_KEYED_VERIFY, (params >> 3) & 7);
        sm = rba_sm_keyed_account();
    }
    const int status = rba_fuzz_run(dev, sm, answer);
    rba_fuzz_check_failure(dev, status);
    if (status == SM_DONE) {
        if (!hex_field(rba_fuzz_result(dev, "pin")) && reader <= 1)
            std::abort();
        const char *ksn = rba_fuzz_result(dev, "ksn");
        // The filler is the first four of the 20 characters: a KSN that
        // still has 20 kept it (one that was all F's may begin FFFF again).
        if (ksn && (!hex_field(ksn) || (std::strlen(ksn) == 20 && std::strncmp(ksn, "FFFF", 4) == 0) ||
                    reader != 0))
            std::abort();
        for (const char *key : {"cv", "zip"})
            if (const char *code = rba_fuzz_result(dev, key))
                for (const char *c = code; *c; ++c)
                    if (*c < '0' || *c > '9')
                        std::abort();
        size_t pos = 0;
        const char *key = nullptr;
        const char *value = nullptr;
        while (dev->result_dict && K_hash_dict_next(dev->result_dict, &pos, &key, &value))
            for (const char *c = value; *c; ++c)
                if (static_cast<unsigned char>(*c) < 0x20)
                    std::abort();
    }
    rba_fuzz_reset(dev);
    return 0;
}
