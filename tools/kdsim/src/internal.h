// Inside kdsim: the transports (pty, TCP listen, connect-in, fake HID in
// this process or in the fake HID directory) and
// the host interface through which they report to the simulator's core.
// Everything here runs on the simulator's own thread.
#ifndef KDSIM_INTERNAL_H
#define KDSIM_INTERNAL_H

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "kdsim/kdsim.h"

namespace kdsim::detail {

// What a transport tells the core.
class TransportHost {
public:
    virtual ~TransportHost() = default;
    virtual void t_connected(const std::string &detail) = 0;
    virtual void t_data(const uint8_t *data, size_t len) = 0;
    virtual void t_disconnected(const std::string &why) = 0;
    virtual void t_refused(const std::string &detail) = 0;
    virtual void t_event(const std::string &text) = 0;
};

// One way of being a device. The core polls the descriptors a transport
// lists and hands their results back to it.
class Transport {
public:
    explicit Transport(TransportHost &host) : host_(host) {}
    virtual ~Transport() = default;

    virtual void start() = 0;  // throws std::runtime_error when the device cannot be set up
    virtual void collect(std::vector<pollfd> &fds) = 0;
    virtual void ready(const pollfd *fds, size_t n) = 0;  // the entries collect added, in order
    virtual int tick_interval_ms() const { return -1; }   // -1: no ticks
    virtual void tick() {}

    virtual bool connected() const = 0;
    // Queues bytes for the peer; false when there is no connection.
    virtual bool write(const uint8_t *data, size_t len) = 0;
    virtual Bytes make_report(const Bytes &payload) const { return payload; }

    virtual void disconnect(bool reset) = 0;
    virtual void vanish() = 0;
    virtual void come_back() = 0;
    virtual void refuse(int count) = 0;
    // HID devices: unplugged and plugged in again under another identity.
    virtual void replug_hid(const HidOptions &options, const std::string &name)
    {
        (void)options;
        (void)name;
        host_.t_event("re-enumerate: not a HID device");
    }
    virtual void stop_listening() { host_.t_event("stop listening: not a listening device"); }
    virtual void start_listening() { host_.t_event("start listening: not a listening device"); }
    virtual void stop() = 0;  // closes everything; the transport is not used again

    virtual std::unique_ptr<Framer> default_framer() const { return make_stx_framer(); }
    virtual std::string path() const { return {}; }
    virtual int port() const { return 0; }
    virtual std::string pty_slave() const { return {}; }
    virtual uint32_t pty_baud() const { return 0; }

protected:
    TransportHost &host_;
};

std::unique_ptr<Transport> make_pty_transport(TransportHost &host, const PtyOptions &options);
std::unique_ptr<Transport> make_listen_transport(TransportHost &host, const ListenOptions &options);
std::unique_ptr<Transport> make_connect_transport(TransportHost &host, const ConnectOptions &options);
std::unique_ptr<Transport> make_hid_transport(TransportHost &host, const HidOptions &options);
std::unique_ptr<Transport> make_hiddir_transport(TransportHost &host, const std::string &dir,
                                                 const HidOptions &options, const std::string &name);

// Output waiting for a non-blocking descriptor.
struct OutQueue {
    Bytes data;
    // Writes what the descriptor takes: true while the descriptor is fine
    // (data may remain), false on an error (errno set).
    bool flush(int fd);
    bool empty() const { return data.empty(); }
};

std::string errno_text(int err);

// One report to a fake HID device's host over its socket (one message a
// report): false when there is no connection (fd < 0); a report the host
// does not take is told as an event, not a lost connection.
bool send_report(TransportHost &host, int fd, const uint8_t *data, size_t len);

// Hands the reports waiting on a fake HID device's socket (one message a
// report) to host, while fd stays open: false when the host closed its end
// or reading failed (why says which).
bool read_reports(TransportHost &host, const int &fd, std::string &why);

// One HID report as it travels on the wire: the id byte for a numbered
// device, then the payload, padded with zeros (or cut) to the report length.
Bytes hid_wire_report(const HidOptions &options, const Bytes &payload);

}  // namespace kdsim::detail

#endif
