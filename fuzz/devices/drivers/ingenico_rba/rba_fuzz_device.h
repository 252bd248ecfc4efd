// The device the RBA fuzz targets drive: one RBA device object, created
// once with the library, never opened; the targets call the driver's
// readers on it directly.
#ifndef RBA_FUZZ_DEVICE_H
#define RBA_FUZZ_DEVICE_H

#include <cstdlib>

#include "rba.h"

inline KD_t *rba_fuzz_device()
{
    static KD_t *dev = [] {
        KD_init();
        K_event_t *loop = K_event_create(0);
        KD_t *d = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_RBA, "", nullptr, 0);
        if (!d || !rba_data(d) || !framing_stx_get(d))
            std::abort();
        return d;
    }();
    return dev;
}

#endif
