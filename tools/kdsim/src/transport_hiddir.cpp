// The device as a fake USB HID device of the fake HID directory, played
// from this process for any other: a subdirectory DIR/NAME holding
// device.json (the identity and report layout) and a listening
// SOCK_SEQPACKET socket on which one packet is one report as it travels on
// the wire. The device is built under a dot name and renamed into place,
// so a scanner never sees half of it; unplugging renames it away first and
// then closes the connection, so a reconnecting library never finds the
// device it just lost. Written apart from kstd's reader of the same
// directory, so that one misreading cannot hide on both sides.
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "internal.h"

namespace kdsim::detail {

namespace {

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::atomic<unsigned> build_counter{0};

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The description a scanner reads.
std::string device_json(const HidOptions &o)
{
    return "{\"vendor\": " + std::to_string(o.vendor) + ", \"product\": " + std::to_string(o.product) +
           ", \"product_string\": " + json_text(o.product_string) + ", \"manufacturer\": " +
           json_text(o.manufacturer) + ", \"serial\": " + json_text(o.serial) +
           ", \"report_id\": " + std::to_string(o.report_id) +
           ", \"report_length\": " + std::to_string(o.report_length) + "}\n";
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Removes a device directory we built (its two entries, then itself).
void remove_device_dir(const std::string &d)
{
    ::unlink((d + "/socket").c_str());
    ::unlink((d + "/device.json").c_str());
    ::rmdir(d.c_str());
}

class HidDirTransport : public Transport {
public:
    HidDirTransport(TransportHost &host, const std::string &dir, const HidOptions &options, const std::string &name)
        : Transport(host), options_(options), name_(name)
    {
        namespace fs = std::filesystem;
        std::string d = dir;
        while (d.size() > 1 && d.back() == '/')
            d.pop_back();
        dir_ = d.empty() ? d : fs::absolute(fs::path(d)).lexically_normal().string();
        while (dir_.size() > 1 && dir_.back() == '/')
            dir_.pop_back();
    }
    ~HidDirTransport() override { unplug(false); }

    void start() override
    {
        if (dir_.empty())
            throw std::runtime_error("kdsim: no directory for the HID device");
        struct stat st;
        if (::stat(dir_.c_str(), &st) != 0) {
            if (errno != ENOENT || ::mkdir(dir_.c_str(), 0700) != 0)
                throw std::runtime_error("kdsim: cannot use the HID directory " + dir_ + ": " + errno_text(errno));
        } else if (!S_ISDIR(st.st_mode)) {
            throw std::runtime_error("kdsim: " + dir_ + " is no directory");
        }
        std::string why;
        if (!plug(&why))
            throw std::runtime_error("kdsim: " + why);
    }

    void collect(std::vector<pollfd> &fds) override
    {
        // The connection first: a peer that left is seen before a new one
        // is taken.
        fds.push_back({conn_, static_cast<short>(conn_ >= 0 ? POLLIN : 0), 0});
        fds.push_back({listen_, static_cast<short>(listen_ >= 0 ? POLLIN : 0), 0});
    }

    void ready(const pollfd *fds, size_t n) override
    {
        if (n >= 1 && fds[0].fd >= 0 && fds[0].fd == conn_ && fds[0].revents)
            read_reports();
        if (n >= 2 && fds[1].fd >= 0 && fds[1].fd == listen_ && fds[1].revents)
            take_connections();
    }

    bool connected() const override { return conn_ >= 0; }

    bool write(const uint8_t *data, size_t len) override { return send_report(host_, conn_, data, len); }

    Bytes make_report(const Bytes &payload) const override { return hid_wire_report(options_, payload); }

    // A HID device cannot close the host's handle: it drops off the bus and
    // comes back.
    void disconnect(bool) override
    {
        unplug(true);
        plug_or_say("cannot come back");
    }

    void vanish() override
    {
        if (listen_ < 0)
            return;
        unplug(true);
        host_.t_event("vanished");
    }

    void come_back() override
    {
        if (listen_ >= 0)
            return;
        if (plug_or_say("cannot come back"))
            host_.t_event("back: " + path());
    }

    void replug_hid(const HidOptions &options, const std::string &name) override
    {
        unplug(true);
        options_ = options;
        name_ = name;
        if (plug_or_say("cannot re-enumerate"))
            host_.t_event("re-enumerated: " + path());
    }

    void refuse(int count) override { refuse_ = count; }

    void stop() override { unplug(false); }

    std::unique_ptr<Framer> default_framer() const override { return make_chunk_framer(Unit::Kind::report); }
    std::string path() const override { return device_.empty() ? std::string() : "fakehiddir:" + device_; }

private:
    // The name of the subdirectory: the one given, else one made of the
    // identity, so that another identity is another subdirectory.
    std::string device_name() const
    {
        if (!name_.empty())
            return name_;
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x-%04x", options_.vendor, options_.product);
        std::string name = ids;
        if (!options_.serial.empty()) {
            name += '-';
            for (char c : options_.serial)
                name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ? c : '_';
        }
        return name;
    }

    bool plug_or_say(const char *what)
    {
        std::string why;
        if (plug(&why))
            return true;
        host_.t_event(std::string(what) + ": " + why);
        return false;
    }

    bool plug(std::string *why)
    {
        if (options_.report_length < 2 || options_.report_length > 16385) {
            *why = "a HID report is 2 to 16385 bytes long, the id byte included";
            return false;
        }
        const std::string name = device_name();
        if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.size() > 200) {
            *why = "bad HID device name \"" + name + "\": no '/', no leading '.', at most 200 bytes";
            return false;
        }
        const std::string d = dir_ + "/" + name;
        if (d.size() + 7 > kMaxSocketPath) {
            *why = "the socket path " + d + "/socket is " + std::to_string(d.size() + 7) +
                   " bytes long; a Unix socket address holds at most " + std::to_string(kMaxSocketPath);
            return false;
        }
        struct stat st;
        if (::lstat(d.c_str(), &st) == 0) {
            *why = d + " exists already (another device, or one left behind: remove it)";
            return false;
        }
        const std::string build = dir_ + "/.new-" + name + "-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(build_counter.fetch_add(1));
        if (::mkdir(build.c_str(), 0700) != 0) {
            *why = "cannot make " + build + ": " + errno_text(errno);
            return false;
        }
        int lfd = -1;
        auto fail = [&](const std::string &text) {
            *why = text;
            if (lfd >= 0)
                ::close(lfd);
            remove_device_dir(build);
            return false;
        };
        const int jfd = ::open((build + "/device.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (jfd < 0)
            return fail("cannot write " + build + "/device.json: " + errno_text(errno));
        const bool written = write_all(jfd, device_json(options_));
        const int werr = errno;
        ::close(jfd);
        if (!written)
            return fail("cannot write " + build + "/device.json: " + errno_text(werr));

        // Bound through the directory's descriptor: the building name may
        // be longer than a socket address holds, the final one is not.
        const int dfd = ::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
            return fail("cannot open " + build + ": " + errno_text(errno));
        lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/socket", dfd);
        const bool bound = lfd >= 0 && ::bind(lfd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
                           ::listen(lfd, 8) == 0;
        const int berr = errno;
        ::close(dfd);
        if (!bound)
            return fail("cannot listen on " + build + "/socket: " + errno_text(berr));
        if (::renameat2(AT_FDCWD, build.c_str(), AT_FDCWD, d.c_str(), RENAME_NOREPLACE) != 0) {
            const int err = errno;
            return fail(err == EEXIST || err == ENOTEMPTY ? d + " exists already"
                                                          : "cannot move the device into " + d + ": " + errno_text(err));
        }
        listen_ = lfd;
        device_ = d;
        host_.t_event("HID device plugged in: " + path());
        return true;
    }

    // Renames the device away, stops listening, then closes the connection.
    void unplug(bool report)
    {
        if (!device_.empty()) {
            const std::string gone = dir_ + "/.gone-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(build_counter.fetch_add(1));
            if (::rename(device_.c_str(), gone.c_str()) == 0)
                remove_device_dir(gone);
            else
                remove_device_dir(device_);
            device_.clear();
        }
        if (listen_ >= 0)
            ::close(listen_);
        listen_ = -1;
        if (conn_ >= 0) {
            ::close(conn_);
            conn_ = -1;
            if (report)
                host_.t_disconnected("the device was unplugged");
        }
    }

    void read_reports()
    {
        std::string why;
        if (detail::read_reports(host_, conn_, why))
            return;
        ::close(conn_);
        conn_ = -1;
        host_.t_disconnected(why);
    }

    void take_connections()
    {
        while (listen_ >= 0) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    host_.t_event("accept failed: " + errno_text(errno));
                return;
            }
            if (refuse_ != 0) {
                if (refuse_ > 0)
                    --refuse_;
                ::close(fd);
                host_.t_refused(path());
                continue;
            }
            // One connection at a time: a second one is closed at once. A
            // program that closes the device and a program that opens it
            // right after can come in the same poll round: what the old
            // connection still holds (its hang-up, say) is taken first, so
            // the new one is not refused for a connection that has ended.
            if (conn_ >= 0)
                read_reports();
            if (conn_ >= 0) {
                ::close(fd);
                host_.t_event("a second connection was closed: the device is open");
                continue;
            }
            conn_ = fd;
            host_.t_connected(path());
        }
    }

    HidOptions options_;
    std::string name_;    // the name given, "" to make one of the identity
    std::string dir_;     // absolute
    std::string device_;  // DIR/NAME while plugged in, else ""
    int listen_ = -1;
    int conn_ = -1;
    int refuse_ = 0;
};

}  // namespace

std::unique_ptr<Transport> make_hiddir_transport(TransportHost &host, const std::string &dir,
                                                 const HidOptions &options, const std::string &name)
{
    return std::make_unique<HidDirTransport>(host, dir, options, name);
}

}  // namespace kdsim::detail
