// The device as a fake USB HID device of kstd: the library finds it by
// vendor, product and serial number and opens it as a real one; every open
// gives the simulator a packet socket on which one packet is one report as
// it travels on the wire. Vanishing unplugs the device, coming back plugs it
// in again.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "internal.h"
#include "io/hid_fake.h"
#include "kstd/io_dev.h"

namespace kdsim::detail {

namespace {

class HidTransport : public Transport {
public:
    HidTransport(TransportHost &host, const HidOptions &options) : Transport(host), options_(options) {}
    ~HidTransport() override
    {
        close_link();
        if (fake_)
            K_io_hid_fake_remove(fake_);
    }

    void start() override
    {
        if (options_.report_length < 2)
            throw std::runtime_error("kdsim: a HID report needs at least 2 bytes");
        if (!plug())
            throw std::runtime_error("kdsim: cannot add the fake HID device");
    }

    void collect(std::vector<pollfd> &fds) override
    {
        fds.push_back({fd_, static_cast<short>(fd_ >= 0 ? POLLIN : 0), 0});
    }

    void ready(const pollfd *fds, size_t n) override
    {
        if (n < 1 || fds[0].fd < 0 || fds[0].fd != fd_ || !fds[0].revents)
            return;
        std::string why;
        if (read_reports(host_, fd_, why))
            return;
        close_link();
        host_.t_disconnected("closed by the other side");
    }

    // The library's open is seen by the fake device's open counter.
    int tick_interval_ms() const override { return 5; }

    void tick() override
    {
        if (!fake_)
            return;
        const unsigned opens = K_io_hid_fake_open_count(fake_);
        if (opens == seen_opens_)
            return;
        seen_opens_ = opens;
        const int dfd = K_io_hid_fake_device_fd(fake_);
        struct stat st;
        if (dfd < 0 || ::fstat(dfd, &st) != 0 || !S_ISSOCK(st.st_mode))
            return;
        if (fd_ >= 0 && st.st_ino == ino_)
            return;  // the same connection seen again
        if (fd_ >= 0) {
            close_link();
            host_.t_disconnected("the device was opened again");
        }
        if (refuse_ != 0) {
            if (refuse_ > 0)
                --refuse_;
            // A refusing device drops off the bus and comes back.
            const std::string dropped = path_;
            unplug();
            plug();
            host_.t_refused(dropped);
            return;
        }
        fd_ = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            host_.t_event("cannot take the HID connection: " + errno_text(errno));
            return;
        }
        ino_ = st.st_ino;
        host_.t_connected(path_);
    }

    bool connected() const override { return fd_ >= 0; }

    bool write(const uint8_t *data, size_t len) override { return send_report(host_, fd_, data, len); }

    Bytes make_report(const Bytes &payload) const override { return hid_wire_report(options_, payload); }

    // A HID device cannot close the host's handle: it drops off the bus and
    // comes back.
    void disconnect(bool) override
    {
        unplug();
        plug();
    }

    void vanish() override
    {
        if (!fake_)
            return;
        unplug();
        host_.t_event("vanished");
    }

    void come_back() override
    {
        if (fake_)
            return;
        if (plug())
            host_.t_event("back: " + path_);
        else
            host_.t_event("cannot come back: the fake HID device was refused");
    }

    void replug_hid(const HidOptions &options, const std::string &) override
    {
        unplug();
        options_ = options;
        if (plug())
            host_.t_event("re-enumerated: " + path_);
        else
            host_.t_event("cannot re-enumerate: the fake HID device was refused");
    }

    void refuse(int count) override { refuse_ = count; }

    void stop() override
    {
        close_link();
        if (fake_)
            K_io_hid_fake_remove(fake_);
        fake_ = nullptr;
    }

    std::unique_ptr<Framer> default_framer() const override { return make_chunk_framer(Unit::Kind::report); }
    std::string path() const override { return path_; }

private:
    bool plug()
    {
        K_io_hid_fake_desc_t desc = {};
        desc.vendor = options_.vendor;
        desc.product = options_.product;
        desc.product_string = options_.product_string.c_str();
        desc.manufacturer = options_.manufacturer.c_str();
        desc.serial = options_.serial.c_str();
        desc.report_id = options_.report_id;
        desc.report_length = options_.report_length;
        fake_ = K_io_hid_fake_add(&desc);
        if (!fake_)
            return false;
        seen_opens_ = K_io_hid_fake_open_count(fake_);
        path_ = find_path();
        host_.t_event("HID device plugged in: " + path_);
        return true;
    }

    void unplug()
    {
        if (fd_ >= 0) {
            // Our copy of the connection goes first, or the io would not see
            // the device leave.
            close_link();
            host_.t_disconnected("the device was unplugged");
        }
        if (fake_)
            K_io_hid_fake_remove(fake_);
        fake_ = nullptr;
        path_.clear();
    }

    void close_link()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        ino_ = 0;
    }

    // The node name of the newest device with our ids and serial number.
    std::string find_path() const
    {
        const uint16_t product = options_.product;
        std::string found;
        K_io_hid_enum_t *e = K_io_hid_enum(options_.vendor, &product, 1);
        for (size_t i = 0; e && i < K_io_hid_enum_count(e); ++i) {
            const char *serial = K_io_hid_enum_serial(e, i);
            const char *p = K_io_hid_enum_path(e, i);
            if (p && serial && options_.serial == serial && std::string(p).rfind("fakehid:", 0) == 0)
                found = p;
        }
        K_io_hid_enum_destroy(e);
        return found;
    }

    HidOptions options_;
    K_io_hid_fake_t *fake_ = nullptr;
    std::string path_;
    int fd_ = -1;
    ino_t ino_ = 0;
    unsigned seen_opens_ = 0;
    int refuse_ = 0;
};

}  // namespace

std::unique_ptr<Transport> make_hid_transport(TransportHost &host, const HidOptions &options)
{
    return std::make_unique<HidTransport>(host, options);
}

}  // namespace kdsim::detail
