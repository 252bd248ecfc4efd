// Runs one of the RBA driver's machines on the fuzz device against a
// terminal's answer: the machine sends its request (it goes nowhere: the
// device has no connection), the answer arrives framed as a terminal
// sends it, and the machine runs again to its end.
#ifndef RBA_FUZZ_MACHINE_H
#define RBA_FUZZ_MACHINE_H

#include <string>

#include "rba_fuzz_device.h"

// The status the machine ended with (SM_WAIT when it still waits).
inline int rba_fuzz_run(KD_t *dev, K_state_machine_t *sm, const std::string &answer)
{
    if (!sm)
        std::abort();
    int status = K_state_machine_run(sm, dev);
    if (status == SM_WAIT) {
        std::string frame = "\x02" + answer + "\x03";
        uint8_t lrc = 0;
        for (size_t i = 1; i < frame.size(); ++i)
            lrc ^= static_cast<uint8_t>(frame[i]);
        frame += static_cast<char>(lrc);
        K_parser_append(dev->rx_parser, frame.data(), frame.size());
        framing_on_read(dev);
        status = K_state_machine_run(sm, dev);
    }
    K_state_machine_destroy(sm);
    if (status != SM_WAIT && status != SM_DONE && status != SM_ERROR)
        std::abort();
    return status;
}

// Everything the run left behind goes, for the next input.
inline void rba_fuzz_reset(KD_t *dev)
{
    K_event_timer_stop(dev->timeout_timer);
    rba_op_params_clear(dev, true);
    framing_reset(dev);
    K_buf_clear(dev->tx_buf);
    K_hash_dict_destroy(dev->result_dict);
    dev->result_dict = nullptr;
    dev->result = KD_RESULT_NONE;
}

// A failed run records why: a result code other than SUCCESS.
inline void rba_fuzz_check_failure(KD_t *dev, int status)
{
    if (status == SM_ERROR && (dev->result == KD_RESULT_SUCCESS || dev->result == KD_RESULT_NONE))
        std::abort();
}

inline const char *rba_fuzz_result(KD_t *dev, const char *key)
{
    return dev->result_dict ? K_hash_dict_get(dev->result_dict, key) : nullptr;
}

#endif
