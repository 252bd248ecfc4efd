// Bluetooth RFCOMM transport: looks the service's RFCOMM channel up with SDP
// on a worker thread (the lookup waits for the remote device), then
// connects a non-blocking RFCOMM socket; the io core drives both through
// prepare() and finish_connect().
#ifndef KSTD_IO_BLUETOOTH_TRANSPORT_H
#define KSTD_IO_BLUETOOTH_TRANSPORT_H

#include <functional>
#include <memory>
#include <string>

#include "io/bluetooth_parse.h"
#include "io/transport.h"

namespace kstd::io {

struct BtTarget {
    BtAddress address{};
    BtUuid uuid{};
};

// How a transport finds and reaches its device; the RFCOMM backend talks
// to BlueZ, tests put local sockets in its place.
struct BtBackend {
    // Blocking lookup of the service's RFCOMM channel (runs on a worker
    // thread). K_OK with *channel, or a K_E* code with *why.
    std::function<int(const BtTarget &, uint8_t *channel, std::string *why)> lookup;
    // Creates a non-blocking socket and starts its connect to the channel.
    // K_OK with *fd (the connect may still be running), or a code with *why.
    std::function<int(const BtTarget &, uint8_t channel, int *fd, std::string *why)> connect;
};

// The BlueZ backend: SDP lookup and RFCOMM sockets.
BtBackend bt_rfcomm_backend();

// Checks that this machine can make RFCOMM connections at all: K_OK,
// K_EUNSUPPORTED (no Bluetooth in the kernel) or K_ENOTFOUND (no adapter),
// with *why.
int bt_check_support(std::string *why);

// Forgets every remembered channel (tests).
void bt_forget_channels();

class BluetoothTransport final : public Transport {
public:
    BluetoothTransport(const BtTarget &target, BtBackend backend);
    ~BluetoothTransport() override;

    int fd() const override { return fd_; }
    int read(uint8_t *buf, size_t len, size_t *got) override;
    int write(const uint8_t *data, size_t len, size_t *written) override;
    bool connected() const override { return connected_; }
    int prepare(const std::function<void()> &wake) override;
    int finish_connect() override;
    void shutdown_write() override;
    void close() override;
    const char *kind() const override { return "bluetooth"; }
    std::string error_text() const override { return error_; }

private:
    struct Lookup; // shared with the worker thread

    int start_connect(uint8_t channel);
    int fail_errno(int err, const char *what);

    BtTarget target_;
    BtBackend backend_;
    std::string name_; // "00:11:22:33:44:55" for texts
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    uint8_t channel_ = 0;
    bool channel_from_cache_ = false;
    std::shared_ptr<Lookup> lookup_;
    std::string error_;
};

}  // namespace kstd::io

#endif
