// Serial line transport: a tty (real UART, USB adapter or pseudo-terminal)
// opened non-blocking in raw mode, with the baud rate, flow control and
// character format of K_io_serial_create, restored and flushed on close as
// the quirk flags say.
#ifndef KSTD_IO_SERIAL_TRANSPORT_H
#define KSTD_IO_SERIAL_TRANSPORT_H

#include <termios.h>

#include <memory>
#include <string>

#include "io/transport.h"

namespace kstd::io {

// One row of the baud rate table: the rate and its termios speed code.
struct SerialBaudRow {
    uint32_t rate;
    speed_t speed;
};
extern const SerialBaudRow serial_baud_table[];
extern const size_t serial_baud_table_size;

// The termios speed code of a rate; false when the rate is not in the table.
bool serial_speed_for(uint32_t baud, speed_t *speed);

// Line settings as given to K_io_serial_create.
struct SerialSettings {
    uint32_t baud = 115200;
    uint32_t flow = 0;  // K_IO_SERIAL_FLOW_*
    uint32_t mode = 0;  // K_IO_SERIAL_PARITY_* | DATA7 | STOP2
    uint32_t flags = 0; // K_IO_SERIAL_* quirks
};

// Puts checked settings into t: raw mode (no echo, no signals, no line
// editing, no byte translation), the character format, flow control and
// speed; reads return what has arrived.
void serial_make_termios(struct termios &t, const SerialSettings &settings, speed_t speed);

// Checks the settings; K_OK or K_EINVAL with *why set.
int serial_check_settings(const SerialSettings &settings, std::string *why);

class SerialTransport final : public Transport {
public:
    // Opens path with the settings. K_OK with *out set, or an error code
    // whose text is recorded as the thread's last device failure.
    static int open(const std::string &path, const SerialSettings &settings, std::unique_ptr<SerialTransport> *out);

    ~SerialTransport() override;

    int fd() const override { return fd_; }
    int read(uint8_t *buf, size_t len, size_t *got) override;
    int write(const uint8_t *data, size_t len, size_t *written) override;
    bool connected() const override { return fd_ >= 0; }
    void close() override;
    const char *kind() const override { return "serial"; }
    bool short_read_drains() const override { return true; }
    std::string error_text() const override { return error_; }

    // Changes the baud rate of the open line (see K_io_serial_set_baud).
    int set_baud(uint32_t baud);

    const std::string &path() const { return path_; }
    uint32_t baud() const { return settings_.baud; }
    // False when the line's settings could not be applied and the ignore
    // quirk let it open anyway.
    bool settings_applied() const { return applied_; }

private:
    SerialTransport(int fd, std::string path, const SerialSettings &settings)
        : fd_(fd), path_(std::move(path)), settings_(settings) {}

    // Waits until the driver sent its output, at most max_ms.
    void drain(int max_ms);
    int fail_io(int err, const char *what);

    int fd_ = -1;
    std::string path_;
    SerialSettings settings_;
    bool is_tty_ = false;
    bool saved_valid_ = false;
    bool applied_ = false;
    struct termios saved_ {};
    std::string error_;
};

}  // namespace kstd::io

#endif
