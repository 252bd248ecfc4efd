// The device the XPI fuzz targets drive: one XPI device object, created
// once with the library, never opened (what it sends goes nowhere); the
// targets call the driver's parsers and machines on it directly, and
// frame_in hands it a terminal's message as the line would.
#ifndef XPI_FUZZ_DEVICE_H
#define XPI_FUZZ_DEVICE_H

#include <cstdlib>
#include <string>

#include "xpi.h"

inline KD_t *xpi_fuzz_device()
{
    static KD_t *dev = [] {
        KD_init();
        K_event_t *loop = K_event_create(0);
        KD_t *d = KD_create(loop, KD_CONN_SERIAL, KD_DEV_VERIFONE_VX, "", nullptr, 0);
        if (!d || !xpi_data(d) || !framing_stx_get(d))
            std::abort();
        return d;
    }();
    return dev;
}

// The message as the terminal frames it (STX, message, ETX, LRC), read.
inline void xpi_fuzz_frame_in(KD_t *dev, const std::string &msg)
{
    std::string frame = "\x02" + msg + "\x03";
    uint8_t lrc = 0;
    for (size_t i = 1; i < frame.size(); ++i)
        lrc ^= static_cast<uint8_t>(frame[i]);
    frame += static_cast<char>(lrc);
    K_parser_append(dev->rx_parser, frame.data(), frame.size());
    framing_on_read(dev);
}

// Everything a run left behind goes, for the next input.
inline void xpi_fuzz_reset(KD_t *dev)
{
    K_event_timer_stop(dev->timeout_timer);
    K_event_timer_stop(dev->delay_timer);
    dev->delay_running = dev->delay_interrupted = dev->delay_expired = 0;
    xpi_op_params_clear(dev, true);
    xpi_param_remove(dev, XPI_P_HOST_TLV);
    xpi_param_remove(dev, XPI_P_TIMEOUT);
    framing_reset(dev);
    K_buf_clear(dev->tx_buf);
    K_hash_dict_destroy(dev->result_dict);
    dev->result_dict = K_hash_dict_create(0);
    dev->result = KD_RESULT_SUCCESS;
    dev->language = KD_LANG_EN;
}

// A machine run until it waits for no more input: SM_DONE or SM_ERROR (a
// failure always with a code of its own), or SM_WAIT.
inline int xpi_fuzz_run(KD_t *dev, K_state_machine_t *sm)
{
    const int status = K_state_machine_run(sm, dev);
    if (status != SM_WAIT && status != SM_DONE && status != SM_ERROR)
        std::abort();
    if (status == SM_ERROR && (dev->result == KD_RESULT_SUCCESS || dev->result == KD_RESULT_NONE))
        std::abort();
    return status;
}

inline bool xpi_fuzz_printable(const char *text)
{
    for (const char *c = text; c && *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return false;
    return true;
}

#endif
