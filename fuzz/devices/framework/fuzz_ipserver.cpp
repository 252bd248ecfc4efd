// The IP server's first bytes from a device that connected in: accept, the
// server's open (framing and the registration of the serial number the
// device reports), and the end of the connection. Invariants: no crash, no
// leak, every connection's client goes away with it, and only acceptable
// serial numbers (1 to 64 printable characters) are ever registered.
//
// The scriptable test driver stands in for the Ingenico RBA driver: its
// open asks "SN?" and takes the answer "SN=<serial>" (both framed).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kd_framework.h"
#include "kd_test_driver.h"

namespace {

struct setup {
    K_event_t *loop = nullptr;
    int port = 0;
    setup()
    {
        KD_init();
        kdtest::install(KD_DEV_INGENICO_RBA);
        kdtest::device_defaults d;
        d.framing = true;
        kdtest::slot_script open;
        open.machine = true;
        open.steps = {kdtest::start_timeout(200), kdtest::send_msg("SN?"), kdtest::await_msg("SN=", "serialnum")};
        d.slots[kdtest::SLOT_OPEN_IPCLIENT] = open;
        kdtest::set_defaults(d);
        loop = K_event_create(0);
        char msg[128];
        if (!loop || ipserver_start(KD_DEV_INGENICO_RBA, 0, 4, nullptr, nullptr, nullptr, false, msg, sizeof msg, true,
                                    &port) != 1)
            std::abort();
    }
};

struct peer {
    bool connected = false;
    bool ended = false;
    static void on_event(K_io_t *, int event, void *arg)
    {
        auto *p = static_cast<peer *>(arg);
        if (event == K_IO_EVENT_CONNECTED)
            p->connected = true;
        else if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR)
            p->ended = true;
    }
};

template <typename F> bool wait_for(K_event_t *loop, F done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        K_event_run_once(loop, 2);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static setup s;
    const uint64_t accepted = ipserver_test_accepted();
    K_io_t *io = nullptr;
    if (K_io_net_client_create(&io, nullptr, "127.0.0.1", static_cast<uint32_t>(s.port), K_NET_IPV4) != K_OK)
        std::abort();
    peer p;
    K_event_io_add(s.loop, io, peer::on_event, &p);
    if (!wait_for(s.loop, [&] { return p.connected || p.ended; }, 5000))
        std::abort();
    if (p.connected && size)
        K_io_write(io, data, size, nullptr);
    // The bytes, then the end of the connection: the server reads them
    // first (its open answers them, or registers the device) and then
    // loses the connection, which must take its client away.
    K_io_disconnect(io);
    wait_for(s.loop, [&] { return p.ended; }, 5000);
    K_io_destroy(io);
    if (!wait_for(s.loop, [&] { return ipserver_test_accepted() > accepted && ipserver_test_clients() == 0; },
                  5000)) {
        std::fprintf(stderr, "the client outlived its connection: %zu clients, %zu registered, %zu pending\n",
                     ipserver_test_clients(), ipserver_test_registered(KD_DEV_INGENICO_RBA),
                     ipserver_test_pending(KD_DEV_INGENICO_RBA));
        std::abort();
    }
    if (ipserver_test_registered(KD_DEV_INGENICO_RBA) != 0)
        std::abort();
    const std::string serial = ipserver_test_last_serial();
    if (serial.size() > 64)
        std::abort();
    for (char ch : serial)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7E)
            std::abort();
    return 0;
}
