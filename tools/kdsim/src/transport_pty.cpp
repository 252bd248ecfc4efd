// The device on a pseudo-terminal: the simulator holds the master, the
// library opens the slave through a stable symlink. Opens and closes of the
// slave are seen through inotify, so the simulator knows when the library
// connects; a vanishing device closes the master (the library reads EIO and
// HUP) and a returning one puts a new pty behind the same link.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "internal.h"

namespace kdsim::detail {

namespace {

struct BaudRow {
    speed_t speed;
    uint32_t baud;
};

constexpr BaudRow baud_table[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

class PtyTransport : public Transport {
public:
    PtyTransport(TransportHost &host, const PtyOptions &options) : Transport(host), options_(options) {}
    ~PtyTransport() override { stop(); }

    void start() override
    {
        link_ = options_.link;
        if (link_.empty()) {
            char dir[] = "/tmp/kdsim-XXXXXX";
            if (!::mkdtemp(dir))
                throw std::runtime_error("kdsim: cannot make a temporary directory: " + errno_text(errno));
            tmpdir_ = dir;
            link_ = tmpdir_ + "/tty";
        }
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0)
            throw std::runtime_error("kdsim: inotify: " + errno_text(errno));
        if (!create())
            throw std::runtime_error("kdsim: " + error_);
    }

    void collect(std::vector<pollfd> &fds) override
    {
        fds.push_back({inotify_, POLLIN, 0});
        // A master whose slave is closed reports HUP all the time: listen to
        // it only while the slave is open.
        short ev = 0;
        if (master_ >= 0 && opens_ > 0)
            ev = static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
        fds.push_back({ev ? master_ : -1, ev, 0});
    }

    void ready(const pollfd *fds, size_t n) override
    {
        if (n < 2)
            return;
        const int master = master_;
        if (fds[0].revents & POLLIN)
            read_inotify();
        if (master_ != master || master_ < 0 || fds[1].fd < 0)
            return;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            drain();
        if ((fds[1].revents & POLLOUT) && master_ >= 0 && !out_.flush(master_))
            host_.t_event("write to pty failed: " + errno_text(errno));
    }

    bool connected() const override { return connected_; }

    bool write(const uint8_t *data, size_t len) override
    {
        if (master_ < 0)
            return false;
        out_.data.insert(out_.data.end(), data, data + len);
        if (!out_.flush(master_)) {
            host_.t_event("write to pty failed: " + errno_text(errno));
            out_.data.clear();
        }
        return true;
    }

    // A pty cannot close the other side's descriptor: disconnecting is
    // pulling the cable and plugging it in again.
    void disconnect(bool) override
    {
        destroy("closed by the device");
        create();
    }

    void vanish() override
    {
        if (master_ < 0)
            return;
        destroy("the device vanished");
        if (!options_.keep_link_on_vanish)
            ::unlink(link_.c_str());
        host_.t_event("vanished");
    }

    void come_back() override
    {
        if (master_ >= 0)
            return;
        if (create())
            host_.t_event("back: " + slave_);
        else
            host_.t_event("cannot come back: " + error_);
    }

    void refuse(int count) override { refuse_ = count; }

    void stop() override
    {
        // The link is removed only while it still leads to this simulator's
        // pty: another simulator may have put its own behind the same name.
        const bool own_link = !link_.empty() && !slave_.empty() && link_target() == slave_;
        destroy("the simulator stopped");
        if (own_link)
            ::unlink(link_.c_str());
        if (!tmpdir_.empty())
            ::rmdir(tmpdir_.c_str());
        tmpdir_.clear();
        link_.clear();
        if (inotify_ >= 0)
            ::close(inotify_);
        inotify_ = -1;
    }

    std::string path() const override { return link_; }
    std::string pty_slave() const override { return master_ >= 0 ? slave_ : std::string(); }

    uint32_t pty_baud() const override
    {
        struct termios tio;
        if (master_ < 0 || ::tcgetattr(master_, &tio) != 0)
            return 0;
        const speed_t speed = ::cfgetospeed(&tio);
        for (const BaudRow &row : baud_table)
            if (row.speed == speed)
                return row.baud;
        return 0;
    }

private:
    std::string link_target() const
    {
        char buf[4096];
        const ssize_t n = ::readlink(link_.c_str(), buf, sizeof buf);
        return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    bool create()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0) {
            error_ = "posix_openpt: " + errno_text(errno);
            return false;
        }
        char name[128];
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
            error_ = "pty set-up: " + errno_text(errno);
            close_master();
            return false;
        }
        slave_ = name;
        // Raw line: no echo of what the device sends, no line editing. The
        // settings of a pty pair are shared, so setting them on the master
        // sets what the slave's opener finds.
        struct termios tio;
        if (::tcgetattr(master_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(master_, TCSANOW, &tio);
        }
        watch_ = ::inotify_add_watch(inotify_, slave_.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
        if (watch_ < 0) {
            error_ = "inotify on " + slave_ + ": " + errno_text(errno);
            close_master();
            return false;
        }
        // Replace the link in one step, so that an opener never finds it missing.
        const std::string tmp = link_ + ".new";
        ::unlink(tmp.c_str());
        if (::symlink(slave_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link_.c_str()) != 0) {
            error_ = "cannot link " + link_ + " to " + slave_ + ": " + errno_text(errno);
            ::unlink(tmp.c_str());
            close_master();
            return false;
        }
        opens_ = 0;
        host_.t_event("pty " + slave_ + " behind " + link_);
        return true;
    }

    void close_master()
    {
        if (watch_ >= 0 && inotify_ >= 0)
            ::inotify_rm_watch(inotify_, watch_);
        watch_ = -1;
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
        opens_ = 0;
        out_.data.clear();
    }

    void destroy(const std::string &why)
    {
        if (master_ >= 0 && connected_)
            drain();
        close_master();
        if (connected_) {
            connected_ = false;
            host_.t_disconnected(why);
        }
    }

    // Reads what the slave's side wrote, up to EAGAIN (or EIO once it closed).
    void drain()
    {
        uint8_t buf[4096];
        while (master_ >= 0) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                host_.t_data(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
    }

    void read_inotify()
    {
        alignas(struct inotify_event) char buf[4096];
        while (true) {
            const ssize_t n = ::read(inotify_, buf, sizeof buf);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n;) {
                const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + i);
                i += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
                if (ev->wd != watch_ || master_ < 0)
                    continue;  // a pty that is gone already
                if (ev->mask & IN_OPEN)
                    opened();
                else if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE))
                    closed();
            }
        }
    }

    void opened()
    {
        if (++opens_ != 1)
            return;
        if (refuse_ != 0) {
            if (refuse_ > 0)
                --refuse_;
            // Drop this pty at once, as a device that resets, and put a new
            // one behind the link for the next try.
            const std::string dropped = slave_;
            close_master();
            create();
            host_.t_refused(dropped);
            return;
        }
        connected_ = true;
        host_.t_connected(slave_);
    }

    void closed()
    {
        if (opens_ > 0 && --opens_ == 0 && connected_) {
            drain();
            connected_ = false;
            host_.t_disconnected("closed by the other side");
        }
    }

    PtyOptions options_;
    std::string link_;
    std::string tmpdir_;
    std::string slave_;
    std::string error_;
    int master_ = -1;
    int inotify_ = -1;
    int watch_ = -1;
    int opens_ = 0;
    int refuse_ = 0;
    bool connected_ = false;
    OutQueue out_;
};

}  // namespace

std::unique_ptr<Transport> make_pty_transport(TransportHost &host, const PtyOptions &options)
{
    return std::make_unique<PtyTransport>(host, options);
}

}  // namespace kdsim::detail
