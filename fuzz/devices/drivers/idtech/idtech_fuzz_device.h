// The devices the ID TECH fuzz targets drive: one Augusta and one Spectrum
// Pro device object, created once with the library and never opened; the
// targets call the common layer's readers on them directly. Also a socket
// pair with an ID TECH io layer on the host's side, fed what a reader sends.
#ifndef IDTECH_FUZZ_DEVICE_H
#define IDTECH_FUZZ_DEVICE_H

#include <cstdlib>
#include <vector>

#include "idtech.h"

struct idtech_fuzz_devices {
    K_event_t *loop = nullptr;
    KD_t *augusta = nullptr;
    KD_t *spectrum = nullptr;
    idtech_messenger_t *messenger = nullptr; // on the Augusta
};

inline idtech_fuzz_devices &idtech_fuzz()
{
    static idtech_fuzz_devices d = [] {
        KD_init();
        idtech_fuzz_devices x;
        x.loop = K_event_create(0);
        x.augusta = KD_create(x.loop, KD_CONN_HID, KD_DEV_IDTECH_AUGUSTA, "", nullptr, 0);
        x.spectrum = KD_create(x.loop, KD_CONN_SERIAL, KD_DEV_IDTECH_SPECTRUM_PRO, "", nullptr, 0);
        if (!x.augusta || !x.spectrum)
            std::abort();
        x.messenger = idtech_messenger_create(x.augusta);
        if (!x.messenger)
            std::abort();
        return x;
    }();
    return d;
}

// A fresh operation on the device: result SUCCESS, an empty result
// dictionary, no op parameters.
inline KD_t *idtech_fuzz_fresh(KD_t *dev)
{
    dev->result = KD_RESULT_SUCCESS;
    if (!dev->result_dict)
        dev->result_dict = K_hash_dict_create(0);
    K_hash_dict_clear(dev->result_dict);
    K_hash_multi_u64_clear(dev->op_params);
    dev->language = KD_LANG_EN;
    return dev;
}

// The host's side of a connection with the layer on it, and the frames
// the layer hands up (one per read).
struct idtech_fuzz_link {
    K_event_t *loop = K_event_create(0);
    K_io_t *top = nullptr;
    K_io_t *peer = nullptr;
    std::vector<std::vector<uint8_t>> frames;

    explicit idtech_fuzz_link(bool hid)
    {
        if (!loop || K_io_pair_create(&top, &peer) != K_OK || (hid ? idtech_hid_add(top) : idtech_serial_add(top)) != K_OK ||
            K_event_io_add(loop, top, event, this) != K_OK)
            std::abort();
    }
    ~idtech_fuzz_link()
    {
        K_io_destroy(top);
        K_io_destroy(peer);
        K_event_run_once(loop, 0);
        K_event_destroy(loop);
    }
    idtech_fuzz_link(const idtech_fuzz_link &) = delete;
    idtech_fuzz_link &operator=(const idtech_fuzz_link &) = delete;

    // The reader sends these bytes; the loop runs until they are through.
    void send(const uint8_t *data, size_t len)
    {
        K_io_write(peer, data, len, nullptr);
        // Runs what is ready until nothing more is: the bytes are through.
        for (int idle = 0, i = 0; idle < 3 && i < 1000; ++i)
            idle = K_event_poll(loop) ? 0 : idle + 1;
    }

    static void event(K_io_t *io, int ev, void *arg)
    {
        if (ev != K_IO_EVENT_READ)
            return;
        auto *l = static_cast<idtech_fuzz_link *>(arg);
        uint8_t buf[8192];
        size_t n = 0;
        while (K_io_read(io, buf, sizeof buf, &n) == K_OK)
            l->frames.emplace_back(buf, buf + n);
    }
};

#endif
