// The device the TCPX fuzz targets drive: one TCPX device object, created
// once with the library, never opened; the targets call the driver's
// readers on it directly and put its state back after each input.
#ifndef TCPX_FUZZ_DEVICE_H
#define TCPX_FUZZ_DEVICE_H

#include <cstdlib>

#include "tcpx.h"

inline KD_t *tcpx_fuzz_device()
{
    static KD_t *dev = [] {
        KD_init();
        K_event_t *loop = K_event_create(0);
        KD_t *d = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_TCPX, "", nullptr, 0);
        if (!d || !tcpx_data(d) || !framing_stx_get(d))
            std::abort();
        return d;
    }();
    return dev;
}

// After an input: nothing queued, nothing written kept, no failure left.
inline void tcpx_fuzz_reset(KD_t *dev)
{
    framing_reset(dev);
    K_buf_clear(dev->tx_buf);
    tcpx_async_queue_flush(dev);
    tcpx_op_params_clear(dev, true);
    dev->result = KD_RESULT_SUCCESS;
    if (dev->result_dict)
        K_hash_dict_clear(dev->result_dict);
}

#endif
