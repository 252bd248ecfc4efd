// Serial line transport over pseudo-terminals (and a socat pty pair as an
// independent peer): raw bytes both ways, line settings, baud change on an
// open line, restore on close, hang-up as disconnect, and the error texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "io/serial_devutil.h"
#include "io/serial_transport.h"
#include "iodev_util.h"
#include "kstd/io_dev.h"

using namespace kstd::io;
using iodev_test::Pty;
using iodev_test::TempDir;

namespace {

std::unique_ptr<SerialTransport> open_line(const std::string &path, SerialSettings s = {}, int *rc_out = nullptr)
{
    std::unique_ptr<SerialTransport> t;
    int rc = SerialTransport::open(path, s, &t);
    if (rc_out)
        *rc_out = rc;
    return t;
}

// Reads from the transport until n bytes came (waiting on its descriptor).
std::string read_n(SerialTransport &t, size_t n)
{
    std::string out;
    uint8_t buf[300];
    while (out.size() < n) {
        size_t got = 0;
        int rc = t.read(buf, sizeof buf, &got);
        if (rc == K_EWOULDBLOCK) {
            if (!iodev_test::wait_readable(t.fd()))
                break;
            continue;
        }
        if (rc != K_OK)
            break;
        out.append(reinterpret_cast<char *>(buf), got);
    }
    return out;
}

void write_all(SerialTransport &t, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        size_t n = 0;
        int rc = t.write(reinterpret_cast<const uint8_t *>(data.data()) + done, data.size() - done, &n);
        ASSERT_TRUE(rc == K_OK || rc == K_EWOULDBLOCK) << rc;
        done += n;
    }
}

}  // namespace

TEST(kstd_iodev_serial_pty, RawBytesBothWays)
{
    Pty pty;
    ASSERT_FALSE(pty.slave().empty());
    auto t = open_line(pty.slave());
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->connected());
    EXPECT_TRUE(t->settings_applied());
    EXPECT_STREQ(t->kind(), "serial");

    // Every byte value must pass untouched: no CR/LF mapping, no echo, no
    // signals on ^C, no XON/XOFF handling without flow control.
    const std::string bytes = iodev_test::all_bytes();
    write_all(*t, bytes);
    std::string got;
    ASSERT_TRUE(pty.read_master(&got, bytes.size()));
    EXPECT_EQ(got, bytes);

    // The master side is in its default (cooked) mode: make it raw too, so
    // that what it writes arrives as written.
    struct termios m;
    ASSERT_EQ(tcgetattr(pty.master(), &m), 0);
    cfmakeraw(&m);
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &m), 0);
    ASSERT_TRUE(pty.write_master(bytes));
    EXPECT_EQ(read_n(*t, bytes.size()), bytes);

    // Nothing more is waiting, and nothing was echoed back.
    size_t n = 99;
    uint8_t b[8];
    EXPECT_EQ(t->read(b, sizeof b, &n), K_EWOULDBLOCK);
    EXPECT_EQ(n, 0u);
}

TEST(kstd_iodev_serial_pty, LineSettingsByModeAndFlow)
{
    struct Case {
        uint32_t baud, flow, mode;
        speed_t speed;
        tcflag_t csize;
        bool parenb, parodd, cstopb, crtscts, ixon;
    };
    const Case cases[] = {
        {115200, 0, 0, B115200, CS8, false, false, false, false, false},  // 8N1, the drivers' default
        {115200, 0, 17, B115200, CS7, true, false, false, false, false}, // 7E1
        {9600, 0, K_IO_SERIAL_PARITY_ODD, B9600, CS8, true, true, false, false, false},
        {19200, 0, K_IO_SERIAL_STOP2, B19200, CS8, false, false, true, false, false},
        {57600, K_IO_SERIAL_FLOW_RTSCTS, 0, B57600, CS8, false, false, false, true, false},
        {38400, K_IO_SERIAL_FLOW_XONXOFF, 0, B38400, CS8, false, false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("baud " + std::to_string(c.baud) + " flow " + std::to_string(c.flow) + " mode " +
                     std::to_string(c.mode));
        const SerialSettings s{c.baud, c.flow, c.mode, 0};
        std::string why;
        ASSERT_EQ(serial_check_settings(s, &why), K_OK) << why;

        // What a real line is given.
        struct termios want;
        std::memset(&want, 0xFF, sizeof want); // whatever the line had before
        serial_make_termios(want, s, c.speed);
        EXPECT_EQ(cfgetospeed(&want), c.speed);
        EXPECT_EQ(cfgetispeed(&want), c.speed);
        EXPECT_EQ(want.c_cflag & CSIZE, c.csize);
        EXPECT_EQ((want.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ((want.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ((want.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((want.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ((want.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ((want.c_iflag & INPCK) != 0, c.parenb);
        EXPECT_EQ(want.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(want.c_iflag & (ICRNL | INLCR | IGNCR | IXANY), 0u);
        EXPECT_EQ(want.c_oflag & OPOST, 0u);
        EXPECT_TRUE(want.c_cflag & CREAD);
        EXPECT_TRUE(want.c_cflag & CLOCAL);
        EXPECT_EQ(want.c_cc[VMIN], 1);

        // A pseudo-terminal holds all of it but the character format (it
        // has no wire and stays 8N1), and still opens.
        Pty pty;
        auto t = open_line(pty.slave(), s);
        ASSERT_TRUE(t);
        struct termios have;
        ASSERT_EQ(tcgetattr(t->fd(), &have), 0);
        EXPECT_EQ(cfgetospeed(&have), c.speed);
        EXPECT_EQ((have.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((have.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ((have.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ(have.c_lflag & (ICANON | ECHO | ISIG), 0u);
    }
}

TEST(kstd_iodev_serial_pty, BaudChangeOnOpenLine)
{
    Pty pty;
    auto t = open_line(pty.slave());
    ASSERT_TRUE(t);
    write_all(*t, "before");
    std::string got;
    ASSERT_TRUE(pty.read_master(&got, 6));

    ASSERT_EQ(t->set_baud(9600), K_OK);
    struct termios have;
    ASSERT_EQ(tcgetattr(t->fd(), &have), 0);
    EXPECT_EQ(cfgetospeed(&have), B9600);
    EXPECT_EQ(cfgetispeed(&have), B9600);
    EXPECT_EQ(t->baud(), 9600u);
    // Raw mode survives the change.
    EXPECT_EQ(have.c_lflag & (ICANON | ECHO), 0u);

    write_all(*t, "after");
    ASSERT_TRUE(pty.read_master(&got, 5));
    EXPECT_EQ(got, "after");

    EXPECT_EQ(t->set_baud(12345), K_EINVAL);
    EXPECT_NE(t->error_text().find("12345"), std::string::npos);
    ASSERT_EQ(tcgetattr(t->fd(), &have), 0);
    EXPECT_EQ(cfgetospeed(&have), B9600);
}

TEST(kstd_iodev_serial_pty, MasterCloseIsDisconnect)
{
    Pty pty;
    auto t = open_line(pty.slave());
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty.write_master("x"));
    pty.close_master();

    // The line becomes readable (hang-up) and a read then reports the end,
    // also when a byte was still waiting; it never keeps answering
    // would-block on a readable descriptor (which would spin a loop).
    int reads = 0, rc = K_OK;
    uint8_t buf[16];
    while (reads < 10) {
        ASSERT_TRUE(iodev_test::wait_readable(t->fd()));
        size_t got = 0;
        rc = t->read(buf, sizeof buf, &got);
        ++reads;
        if (rc != K_OK)
            break;
    }
    EXPECT_EQ(rc, K_ECLOSED);
    EXPECT_LE(reads, 2);
    size_t n = 0;
    EXPECT_EQ(t->write(reinterpret_cast<const uint8_t *>("y"), 1, &n), K_ECLOSED);
    EXPECT_FALSE(t->error_text().empty());
}

TEST(kstd_iodev_serial_pty, CloseRestoresOrKeepsSettings)
{
    for (uint32_t flags : {0u, static_cast<uint32_t>(K_IO_SERIAL_NO_RESTORE_ON_CLOSE),
                           static_cast<uint32_t>(K_IO_SERIAL_NO_FLUSH_ON_CLOSE)}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        Pty pty;
        // A second descriptor on the line to look at its settings after
        // the transport closed (settings belong to the line, not the fd).
        int watch = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(watch, 0);
        struct termios before;
        ASSERT_EQ(tcgetattr(watch, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON);

        auto t = open_line(pty.slave(), SerialSettings{9600, 0, 0, flags});
        ASSERT_TRUE(t);
        t->close();
        EXPECT_EQ(t->fd(), -1);
        EXPECT_FALSE(t->connected());

        struct termios after;
        ASSERT_EQ(tcgetattr(watch, &after), 0);
        if (flags & K_IO_SERIAL_NO_RESTORE_ON_CLOSE) {
            EXPECT_FALSE(after.c_lflag & ICANON);
            EXPECT_EQ(cfgetospeed(&after), B9600);
        } else {
            EXPECT_EQ(after.c_lflag, before.c_lflag);
            EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        }
        ::close(watch);
    }
}

TEST(kstd_iodev_serial_pty, SecondOpenIsBusy)
{
    Pty pty;
    auto first = open_line(pty.slave());
    ASSERT_TRUE(first);
    int rc = K_OK;
    auto second = open_line(pty.slave(), {}, &rc);
    EXPECT_FALSE(second);
    EXPECT_EQ(rc, K_EBUSY);
    EXPECT_NE(std::string(dev::failure_text(K_EBUSY)).find("in use"), std::string::npos);
    first->close();
    auto third = open_line(pty.slave(), {}, &rc);
    EXPECT_TRUE(third);
}

TEST(kstd_iodev_serial_errors, Table)
{
    TempDir dir;
    dir.write("plain.txt", "not a line");
    dir.mkdir("adir");
    struct Case {
        std::string path;
        SerialSettings settings;
        int code;
        const char *text; // part of the failure text
    };
    const uint32_t ignore = K_IO_SERIAL_IGNORE_TERMIOS_FAILURE;
    const Case cases[] = {
        {dir / "missing", {}, K_ENOENT, "No such file or directory"},
        {dir / "plain.txt", {}, K_EUNSUPPORTED, "is not a serial port"},
        {dir / "plain.txt", {115200, 0, 0, ignore}, K_EUNSUPPORTED, "is not a serial port"},
        {dir / "adir", {}, K_EIO, "Is a directory"},
        {"/dev/null", {}, K_EUNSUPPORTED, "is not a serial port"},
        {"/dev/null", {115200, 0, 0, ignore}, K_EUNSUPPORTED, "is not a serial port"},
        {"", {}, K_EINVAL, "no serial port"},
        {"/dev/null", {12345, 0, 0, 0}, K_EINVAL, "unsupported baud rate 12345"},
        {"/dev/null", {0, 0, 0, 0}, K_EINVAL, "unsupported baud rate 0"},
        {"/dev/null", {9600, 3, 0, 0}, K_EINVAL, "unsupported flow control 3"},
        {"/dev/null", {9600, 0, 3, 0}, K_EINVAL, "unsupported serial mode 3"},
        {"/dev/null", {9600, 0, 0x40, 0}, K_EINVAL, "unsupported serial mode 64"},
        {"/dev/null", {9600, 0, 0, 0x20}, K_EINVAL, "unknown serial flags 32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + " baud " + std::to_string(c.settings.baud));
        int rc = -1;
        auto t = open_line(c.path, c.settings, &rc);
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(t != nullptr, c.code == K_OK);
        if (c.text) {
            const char *text = dev::failure_text(rc);
            ASSERT_NE(text, nullptr);
            EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
            if (!c.path.empty() && c.code != K_EINVAL) {
                EXPECT_NE(std::string(text).find(c.path), std::string::npos) << text;
            }
        }
    }
}

TEST(kstd_iodev_serial_errors, OnlyATerminalIsALineWhateverTheQuirks)
{
    // A path that is no terminal is refused before a byte could be written
    // to it, also with the quirk that forgives a line's settings.
    TempDir dir;
    dir.write("plain.txt", "not a line");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "sock").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Whoever opens the fifo's other end sees what a line would have sent.
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        std::string path;
        int code; // 0: any failure (a socket cannot even be opened)
    };
    const Case cases[] = {
        {dir / "plain.txt", K_EUNSUPPORTED},
        {dir / "fifo", K_EUNSUPPORTED},
        {"/dev/null", K_EUNSUPPORTED},
        {dir / "sock", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int rc = -1;
        auto t = open_line(c.path, {115200, 0, 0, K_IO_SERIAL_IGNORE_TERMIOS_FAILURE}, &rc);
        EXPECT_FALSE(t);
        if (c.code)
            EXPECT_EQ(rc, c.code);
        else
            EXPECT_NE(rc, K_OK);
    }
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    std::ifstream plain(dir / "plain.txt");
    std::string text((std::istreambuf_iterator<char>(plain)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "not a line");
    ::close(reader);
    ::close(sock);
}

TEST(kstd_iodev_serial_errors, IgnoredQuirkFlagsAreAccepted)
{
    // async_timeout and busy_polling change nothing here but must not be
    // refused: the server passes them from its configuration.
    Pty pty;
    auto t = open_line(pty.slave(), SerialSettings{115200, 0, 0, K_IO_SERIAL_ASYNC_TIMEOUT | K_IO_SERIAL_BUSY_POLLING});
    ASSERT_TRUE(t);
    write_all(*t, "ok");
    std::string got;
    ASSERT_TRUE(pty.read_master(&got, 2));
    EXPECT_EQ(got, "ok");
}

// socat makes a linked pair of pseudo-terminals: an independent peer that
// relays bytes between two of our lines, and hangs both up when it ends.
TEST(kstd_iodev_serial_socat, PairRelaysAndHangsUp)
{
    if (::access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat is not installed";
    TempDir dir;
    const std::string a = dir / "a", b = dir / "b";
    std::string arg_a = "pty,raw,echo=0,link=" + a, arg_b = "pty,raw,echo=0,link=" + b;
    char *argv[] = {const_cast<char *>("socat"), const_cast<char *>("-b65536"), arg_a.data(), arg_b.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/socat", nullptr, nullptr, argv, environ), 0);
    // Wait for both links (socat makes them before it relays).
    for (int i = 0; i < 1000 && !(dev::exists(a) && dev::exists(b)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(dev::exists(a) && dev::exists(b));

    auto ta = open_line(a);
    auto tb = open_line(b);
    ASSERT_TRUE(ta && tb);
    const std::string bytes = iodev_test::all_bytes();
    write_all(*ta, bytes);
    EXPECT_EQ(read_n(*tb, bytes.size()), bytes);
    write_all(*tb, "answer");
    EXPECT_EQ(read_n(*ta, 6), "answer");

    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    // socat closed both masters: each line now reports the end.
    uint8_t buf[16];
    size_t got;
    ASSERT_TRUE(iodev_test::wait_readable(ta->fd()));
    EXPECT_EQ(ta->read(buf, sizeof buf, &got), K_ECLOSED);
}
