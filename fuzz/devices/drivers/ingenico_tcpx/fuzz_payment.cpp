// The TCPX driver's payment and prompt answers: what a terminal says after
// a swipe (the reader's status and track data), a menu ("6C") and a PIN
// entry ("69"). Invariants: no crash; an answer refused has recorded a
// failure with its text; an answer taken leaves what it promises (the
// track text's sentinels, a menu selection, a PIN block of 16 characters)
// and never a success beside a failure.
//
// Input: byte 0 picks the answer, byte 1 is the status byte (swipe) or
// character (menu, PIN); the rest is the answer's data.
#include <cstdlib>
#include <cstring>

#include "tcpx_fuzz_device.h"

namespace {

void check(KD_t *dev, int ok)
{
    const char *error = dev->result_dict ? K_hash_dict_get(dev->result_dict, "error") : nullptr;
    if (!ok && (dev->result == KD_RESULT_SUCCESS || !error || !*error))
        std::abort();
    if (ok && dev->result != KD_RESULT_SUCCESS)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    KD_t *const dev = tcpx_fuzz_device();
    if (size < 2)
        return 0;
    dev->result = KD_RESULT_SUCCESS;
    const uint8_t pick = data[0] % 3;
    const uint8_t status = data[1];
    const uint8_t *rest = data + 2;
    const size_t len = size - 2;
    tcpx_reply_t reply;
    reply.status = static_cast<char>(status);
    reply.data.assign(reinterpret_cast<const char *>(rest), len);
    switch (pick) {
    case 0: {
        const int ok = tcpx_swipe_decode(dev, status, rest, len);
        check(dev, ok);
        if (ok) {
            const char *t = K_hash_dict_get(dev->result_dict, "trackdata");
            if (!t || (*t && t[std::strlen(t) - 1] != '?'))
                std::abort();
        }
        break;
    }
    case 1: {
        reply.id = "6C";
        const int ok = tcpx_menu_answer(dev, reply);
        check(dev, ok);
        if (ok && !op_param_has(dev, TCPX_PARAM_MENU_SELECTION))
            std::abort();
        break;
    }
    default: {
        reply.id = "69";
        const int ok = tcpx_pin_answer(dev, reply);
        check(dev, ok);
        if (ok) {
            const char *pin = K_hash_dict_get(dev->result_dict, "pin");
            if (!pin || std::strlen(pin) > 16)
                std::abort();
        }
        break;
    }
    }
    tcpx_fuzz_reset(dev);
    return 0;
}
