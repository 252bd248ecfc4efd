// Serial line transport over termios.
#include "io/serial_transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "io/serial_devutil.h"
#include "kstd/io_dev.h"

namespace kstd::io {

namespace {

constexpr uint32_t known_mode_bits = 0x0F | K_IO_SERIAL_DATA7 | K_IO_SERIAL_STOP2;
constexpr uint32_t known_flags = K_IO_SERIAL_IGNORE_TERMIOS_FAILURE | K_IO_SERIAL_NO_FLUSH_ON_CLOSE |
                                 K_IO_SERIAL_NO_RESTORE_ON_CLOSE | K_IO_SERIAL_ASYNC_TIMEOUT |
                                 K_IO_SERIAL_BUSY_POLLING;

}  // namespace

void serial_make_termios(struct termios &t, const SerialSettings &s, speed_t speed)
{
    cfmakeraw(&t);
    // cfmakeraw leaves these as they were; a line left in an odd state by
    // another program must not strip or check bits here.
    t.c_iflag &= ~(INPCK | ISTRIP | IUCLC | IMAXBEL | IUTF8 | IGNPAR);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= (s.mode & K_IO_SERIAL_DATA7) ? CS7 : CS8;
    switch (s.mode & 0x0F) {
    case K_IO_SERIAL_PARITY_EVEN:
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK | ISTRIP;
        break;
    case K_IO_SERIAL_PARITY_ODD:
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK | ISTRIP;
        break;
    default:
        break;
    }
    if (s.mode & K_IO_SERIAL_STOP2)
        t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.flow == K_IO_SERIAL_FLOW_RTSCTS)
        t.c_cflag |= CRTSCTS;
    else if (s.flow == K_IO_SERIAL_FLOW_XONXOFF)
        t.c_iflag |= IXON | IXOFF;
    // Non-blocking reads return what is there; a read of 0 bytes then only
    // happens on hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
}

namespace {

// True for a pseudo-terminal: it has no wire, so its driver keeps 8 data
// bits without parity whatever is asked (the simulators of the tests and
// tools run on them).
bool is_pty(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3; // UNIX98 and BSD pty slaves
}

// True when the driver holds the settings that matter in want.
bool settings_match(const struct termios &have, const struct termios &want, bool pty)
{
    const tcflag_t cmask = pty ? (CSTOPB | CRTSCTS) : (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    return (have.c_cflag & cmask) == (want.c_cflag & cmask) && cfgetospeed(&have) == cfgetospeed(&want) &&
           (have.c_iflag & (IXON | IXOFF)) == (want.c_iflag & (IXON | IXOFF)) &&
           (have.c_lflag & (ICANON | ECHO)) == (want.c_lflag & (ICANON | ECHO));
}

}  // namespace

bool serial_speed_for(uint32_t baud, speed_t *speed)
{
    for (size_t i = 0; i < serial_baud_table_size; ++i) {
        if (serial_baud_table[i].rate == baud) {
            *speed = serial_baud_table[i].speed;
            return true;
        }
    }
    return false;
}

int serial_check_settings(const SerialSettings &s, std::string *why)
{
    speed_t speed = B0;
    if (!serial_speed_for(s.baud, &speed)) {
        *why = "unsupported baud rate " + std::to_string(s.baud);
        return K_EINVAL;
    }
    if (s.flow > K_IO_SERIAL_FLOW_XONXOFF) {
        *why = "unsupported flow control " + std::to_string(s.flow);
        return K_EINVAL;
    }
    if ((s.mode & ~known_mode_bits) != 0 || (s.mode & 0x0F) > K_IO_SERIAL_PARITY_ODD) {
        *why = "unsupported serial mode " + std::to_string(s.mode);
        return K_EINVAL;
    }
    if ((s.flags & ~known_flags) != 0) {
        *why = "unknown serial flags " + std::to_string(s.flags);
        return K_EINVAL;
    }
    return K_OK;
}

int SerialTransport::open(const std::string &path, const SerialSettings &settings,
                          std::unique_ptr<SerialTransport> *out)
{
    std::string why;
    if (path.empty())
        return dev::fail(K_EINVAL, "no serial port given");
    if (int rc = serial_check_settings(settings, &why); rc != K_OK)
        return dev::fail(rc, why + " for " + path);

    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        return dev::fail(dev::code_from_errno(err), "cannot open serial port " + path + ": " + dev::errno_text(err));
    }
    std::unique_ptr<SerialTransport> t(new SerialTransport(fd, path, settings));
    const bool ignore = settings.flags & K_IO_SERIAL_IGNORE_TERMIOS_FAILURE;

    // Another program (or another io of ours) using the same line would
    // steal bytes from the protocol: take the line for ourselves.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return dev::fail(K_EBUSY, "serial port " + path + " is in use");

    // Only a terminal device is a line, whatever the quirks say: a file, a
    // directory, a pipe, a socket or another character device would take
    // the protocol's bytes (card data among them) without being a terminal.
    // The quirk only forgives a terminal that refuses its settings.
    t->is_tty_ = ::isatty(fd) == 1;
    if (!t->is_tty_)
        return dev::fail(K_EUNSUPPORTED, path + " is not a serial port");
    ::ioctl(fd, TIOCEXCL);

    if (::tcgetattr(fd, &t->saved_) != 0) {
        int err = errno;
        if (!ignore)
            return dev::fail(err == ENOTTY ? K_EUNSUPPORTED : dev::code_from_errno(err),
                             "cannot read the settings of serial port " + path + ": " + dev::errno_text(err));
        *out = std::move(t);
        return K_OK;
    }
    t->saved_valid_ = true;

    speed_t speed = B0;
    serial_speed_for(settings.baud, &speed);
    struct termios want = t->saved_;
    serial_make_termios(want, settings, speed);
    struct termios have {};
    if (::tcsetattr(fd, TCSANOW, &want) != 0) {
        int err = errno;
        if (!ignore)
            return dev::fail(err == EINVAL || err == ENOTTY ? K_EUNSUPPORTED : dev::code_from_errno(err),
                             "cannot set up serial port " + path + ": " + dev::errno_text(err));
    } else if (::tcgetattr(fd, &have) != 0 || !settings_match(have, want, is_pty(fd))) {
        // tcsetattr succeeds when any one change was applied; check them all.
        if (!ignore)
            return dev::fail(K_EUNSUPPORTED, "serial port " + path + " does not accept " +
                                                 std::to_string(settings.baud) + " baud with mode " +
                                                 std::to_string(settings.mode) + " and flow control " +
                                                 std::to_string(settings.flow));
    } else {
        t->applied_ = true;
    }
    *out = std::move(t);
    return K_OK;
}

SerialTransport::~SerialTransport() { close(); }

int SerialTransport::fail_io(int err, const char *what)
{
    error_ = std::string(what) + " " + path_ + ": " + dev::errno_text(err);
    // The line went away: unplugged adapter, hung-up or closed
    // pseudo-terminal master.
    if (err == EIO || err == ENXIO || err == ENODEV || err == EPIPE || err == ECONNRESET)
        return K_ECLOSED;
    return K_EIO;
}

int SerialTransport::read(uint8_t *buf, size_t len, size_t *got)
{
    *got = 0;
    if (fd_ < 0)
        return K_ECLOSED;
    if (len == 0)
        return K_OK;
    for (;;) {
        ssize_t n = ::read(fd_, buf, len);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return K_OK;
        }
        if (n == 0) {
            error_ = "serial port " + path_ + " hung up";
            return K_ECLOSED;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return K_EWOULDBLOCK;
        return fail_io(errno, "cannot read from");
    }
}

int SerialTransport::write(const uint8_t *data, size_t len, size_t *written)
{
    *written = 0;
    if (fd_ < 0)
        return K_ECLOSED;
    if (len == 0)
        return K_OK;
    for (;;) {
        ssize_t n = ::write(fd_, data, len);
        if (n >= 0) {
            *written = static_cast<size_t>(n);
            return n == 0 ? K_EWOULDBLOCK : K_OK;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return K_EWOULDBLOCK;
        return fail_io(errno, "cannot write to");
    }
}

void SerialTransport::drain(int max_ms)
{
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::milliseconds(max_ms);
    int pending = 0;
    while (::ioctl(fd_, TIOCOUTQ, &pending) == 0 && pending > 0 && clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int SerialTransport::set_baud(uint32_t baud)
{
    speed_t speed = B0;
    if (!serial_speed_for(baud, &speed)) {
        error_ = "unsupported baud rate " + std::to_string(baud);
        return K_EINVAL;
    }
    if (fd_ < 0)
        return K_ECLOSED;
    const bool ignore = settings_.flags & K_IO_SERIAL_IGNORE_TERMIOS_FAILURE;
    settings_.baud = baud;
    struct termios t;
    if (!is_tty_ || ::tcgetattr(fd_, &t) != 0) {
        if (ignore)
            return K_OK;
        error_ = "cannot read the settings of serial port " + path_;
        return K_EIO;
    }
    // Bytes already handed to the driver were meant for the old rate.
    drain(500);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    struct termios have;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0 || ::tcgetattr(fd_, &have) != 0 || cfgetospeed(&have) != speed) {
        if (ignore)
            return K_OK;
        error_ = "serial port " + path_ + " does not accept " + std::to_string(baud) + " baud";
        return K_EIO;
    }
    return K_OK;
}

void SerialTransport::close()
{
    if (fd_ < 0)
        return;
    if (is_tty_) {
        if (!(settings_.flags & K_IO_SERIAL_NO_FLUSH_ON_CLOSE)) {
            // Give what was written a moment to go out, but never let a
            // stalled line hold the close up for the driver's 30 seconds.
            ::tcflush(fd_, TCIFLUSH);
            drain(250);
            ::tcflush(fd_, TCOFLUSH);
        }
        if (saved_valid_ && !(settings_.flags & K_IO_SERIAL_NO_RESTORE_ON_CLOSE))
            ::tcsetattr(fd_, TCSANOW, &saved_);
        ::ioctl(fd_, TIOCNXCL);
    }
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kstd::io
