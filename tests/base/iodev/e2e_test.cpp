// The device connections through the public calls, as the device library
// uses them: io objects on an event loop with their connected, read and
// disconnected events, the baud change of an open line, the HID report
// layout, and the texts of failed creates.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/hid_fake.h"
#include "iodev_util.h"
#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/io_dev.h"

using iodev_test::Pty;

namespace {

// An event loop run step by step from the test, and the events one io got.
class Loop : public ::testing::Test {
protected:
    void SetUp() override { loop = K_event_create(0); }
    void TearDown() override
    {
        // The ios go before the loop they are registered with. Whatever was passed to attach is
        // destroyed here, so a test must not destroy it itself.
        for (K_io_t *io : ios)
            K_io_destroy(io);
        K_event_destroy(loop);
    }

    // The io is not recorded, so events of several attached ios would end up in one list, in order
    // of arrival.
    static void on_event(K_io_t *, int event, void *arg) { static_cast<Loop *>(arg)->events.push_back(event); }

    void attach(K_io_t *io)
    {
        // Stored before the registration, so the io is cleaned up even if adding it to the loop
        // fails.
        ios.push_back(io);
        ASSERT_EQ(K_event_io_add(loop, io, &Loop::on_event, this), K_OK);
    }
    // Runs the loop until pred holds (false after the generous time-out).
    bool run_until(const std::function<bool()> &pred)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iodev_test::wait_ms);
        // The condition is tested before the clock: one that already holds returns without running
        // the loop, and one met by the last step still counts after the deadline.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            K_event_run_once(loop, 50);
        }
        return true;
    }
    // The list is not cleared between steps, so this tells whether an event came at any time so
    // far. Waiting again for an event already seen returns at once.
    bool saw(int event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
    bool wait_event(int event)
    {
        return run_until([&] { return saw(event); });
    }
    // Reads what the io has; waits for READ events until n bytes came.
    std::string read_n(K_io_t *io, size_t n)
    {
        std::string out;
        // Each round drains the io, then stops at n bytes or when the line has ended. The result
        // can be shorter than n after a time-out or disconnect, or longer if more had arrived, so
        // callers check what they got.
        run_until([&] {
            char buf[512];
            size_t got = 0;
            while (K_io_read(io, buf, sizeof buf, &got) == K_OK && got > 0)
                out.append(buf, got);
            return out.size() >= n || saw(K_IO_EVENT_DISCONNECTED) || saw(K_IO_EVENT_ERROR);
        });
        return out;
    }

    K_event_t *loop = nullptr;
    std::vector<K_io_t *> ios;
    std::vector<int> events;
};

}  // namespace

using kstd_iodev_e2e = Loop;

TEST_F(kstd_iodev_e2e, SerialLineOverPty)
{
    Pty pty;
    // A second descriptor on the same terminal. Line settings belong to the terminal, not to a
    // descriptor, so this one shows later which speed the io has set.
    int watch = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    struct termios m;
    ASSERT_EQ(tcgetattr(pty.master(), &m), 0);
    // In cooked mode the terminal would echo input and treat \x03 as the interrupt character; the
    // test needs the bytes to pass unchanged.
    cfmakeraw(&m);
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &m), 0);

    K_io_t *io = nullptr;
    ASSERT_EQ(K_io_serial_create(&io, pty.slave().c_str(), 115200, 0, 0, 0), K_OK);
    ASSERT_NE(io, nullptr);
    EXPECT_STREQ(K_io_kind(io), "serial");
    attach(io);
    ASSERT_TRUE(wait_event(K_IO_EVENT_CONNECTED));

    ASSERT_TRUE(pty.write_master("\x02hello\x03"));
    EXPECT_EQ(read_n(io, 7), "\x02hello\x03");
    EXPECT_TRUE(saw(K_IO_EVENT_READ));

    ASSERT_EQ(K_io_write(io, "world", 5, nullptr), K_OK);
    std::string got;
    // The write may only have queued the bytes. The loop has to run until nothing is pending
    // before the master side can expect all 5.
    run_until([&] { return K_io_pending_output(io) == 0; });
    ASSERT_TRUE(pty.read_master(&got, 5));
    EXPECT_EQ(got, "world");

    // The key download of some devices switches the open line to 9600.
    ASSERT_EQ(K_io_serial_set_baud(io, 9600), K_OK);
    struct termios t;
    ASSERT_EQ(tcgetattr(watch, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(K_io_serial_set_baud(io, 1234), K_EINVAL);

    // The device goes away: one disconnected event, and the loop does not
    // spin on the hung-up line.
    pty.close_master();
    // A hang-up counts as a normal end of the connection: a disconnected event and no error event.
    ASSERT_TRUE(wait_event(K_IO_EVENT_DISCONNECTED));
    EXPECT_FALSE(saw(K_IO_EVENT_ERROR));
    EXPECT_EQ(K_io_is_connected(io), 0);
    size_t steps = 0;
    for (int i = 0; i < 5; ++i)
        steps += K_event_run_once(loop, 20);
    // A hung-up descriptor stays ready, so an io still watching it would give the loop work in
    // each of the 5 runs and bring the sum to 5 or more.
    EXPECT_LT(steps, 5u);
    ::close(watch);
}

TEST_F(kstd_iodev_e2e, SerialCreateFailures)
{
    struct Case {
        const char *path;
        uint32_t baud;
        int code;
        const char *text;
    };
    // The order of the checks shows in /dev/null: with 115200 it is refused as no serial port,
    // with 14400 the baud rate is reported first.
    const Case cases[] = {
        {"/dev/does-not-exist-kstd", 115200, K_ENOENT,
         "cannot open serial port /dev/does-not-exist-kstd: No such file or directory"},
        {"/dev/null", 115200, K_EUNSUPPORTED, "/dev/null is not a serial port"},
        {"/dev/null", 14400, K_EINVAL, "unsupported baud rate 14400 for /dev/null"},
        {nullptr, 115200, K_EINVAL, "no serial port given"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as a non-null dummy, so the null check below proves that a failed create clears
        // the pointer.
        K_io_t *io = reinterpret_cast<K_io_t *>(1);
        int rc = K_io_serial_create(&io, c.path, c.baud, 0, 0, 0);
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(io, nullptr);
        EXPECT_STREQ(K_io_dev_strerror(rc), c.text);
    }
    EXPECT_EQ(K_io_serial_create(nullptr, "/dev/null", 115200, 0, 0, 0), K_EINVAL);

    // Baud changes only apply to serial ios.
    K_io_t *a = nullptr, *b = nullptr;
    // The ios of a pair are valid but neither serial nor HID, so the calls below must refuse them
    // by kind. They are never attached and are destroyed by hand.
    ASSERT_EQ(K_io_pair_create(&a, &b), K_OK);
    EXPECT_EQ(K_io_serial_set_baud(a, 9600), K_EINVAL);
    EXPECT_EQ(K_io_serial_set_baud(nullptr, 9600), K_EINVAL);
    K_io_hid_layout_t layout;
    EXPECT_EQ(K_io_hid_layout(a, &layout), K_EINVAL);
    K_io_destroy(a);
    K_io_destroy(b);
}

TEST_F(kstd_iodev_e2e, HidReaderThroughFakeDevice)
{
    // Stays on until it is switched off at the end of the test.
    K_io_hid_fake_only(1);
    // The last two values show up again in the layouts below: 2 and 32 give numbered reports of 32
    // bytes, 0 and 65 give unnumbered ones of 65.
    const K_io_hid_fake_desc_t descs[] = {
        {0x0B00, 0x0071, "iPP320", "Ingenico", "R1", 2, 32},
        {0x0ACD, 0x3820, "Augusta", "ID TECH", "A1", 0, 65},
        {0x0ACD, 0x3920, "Augusta", "ID TECH", "A2", 0, 65},
    };
    std::vector<K_io_hid_fake_t *> fakes;
    for (const auto &d : descs)
        fakes.push_back(K_io_hid_fake_add(&d));

    const uint16_t augusta[] = {0x3820, 0x3920};
    K_io_t *io = nullptr;
    // Both product ids are acceptable and both are present, so the serial number decides: "A2"
    // picks the third fake, fakes[2].
    ASSERT_EQ(K_io_hid_create_one(&io, 0x0ACD, augusta, 2, "A2"), K_OK);
    EXPECT_STREQ(K_io_kind(io), "hid");
    K_io_hid_layout_t layout;
    ASSERT_EQ(K_io_hid_layout(io, &layout), K_OK);
    EXPECT_EQ(layout.input_length, 65u);
    EXPECT_EQ(layout.output_length, 65u);
    EXPECT_EQ(layout.numbered, 0);
    attach(io);
    ASSERT_TRUE(wait_event(K_IO_EVENT_CONNECTED));

    int dev = K_io_hid_fake_device_fd(fakes[2]);
    ASSERT_GE(dev, 0);
    std::string in(64, '\0');
    in[0] = 0x02;
    in[1] = 0x01;
    // The test plays the device here. An unnumbered report is 64 bytes on the wire, and the io
    // puts a 0 in front as the report number, hence 65 bytes read and got.substr(1) equal to what
    // was sent.
    ASSERT_EQ(::send(dev, in.data(), in.size(), 0), 64);
    std::string got = read_n(io, 65);
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got.substr(1), in);

    std::string out(65, '\x55');
    out[0] = 0;
    ASSERT_EQ(K_io_write(io, out.data(), out.size(), nullptr), K_OK);
    run_until([&] { return K_io_pending_output(io) == 0; });
    char wire[100];
    ASSERT_TRUE(iodev_test::wait_readable(dev));
    // The other direction drops the leading 0: 65 bytes written, 64 on the wire. The buffer is
    // larger than that, so a surplus byte would show in the count.
    ASSERT_EQ(::recv(dev, wire, sizeof wire, 0), 64);
    EXPECT_EQ(std::string(wire, 64), out.substr(1));

    // Unplugged: disconnected.
    K_io_hid_fake_remove(fakes[2]);
    // Taken off the list so that the clean-up at the end does not remove the same fake twice.
    fakes.pop_back();
    ASSERT_TRUE(wait_event(K_IO_EVENT_DISCONNECTED));

    // The numbered reader of another driver table.
    const uint16_t rba[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
    K_io_t *rio = nullptr;
    // An empty serial number matches whatever the device reports, here "R1".
    ASSERT_EQ(K_io_hid_create_one(&rio, 0x0B00, rba, 5, ""), K_OK);
    ASSERT_EQ(K_io_hid_layout(rio, &layout), K_OK);
    EXPECT_EQ(layout.input_length, 32u);
    EXPECT_EQ(layout.numbered, 1);
    K_io_destroy(rio);

    K_io_t *none = reinterpret_cast<K_io_t *>(1);
    // Augusta "A1" is still plugged in with a listed product id, so this also checks that a wrong
    // serial number is not accepted as a substitute.
    int rc = K_io_hid_create_one(&none, 0x0ACD, augusta, 2, "A2");
    EXPECT_EQ(rc, K_ENOTFOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(K_io_dev_strerror(rc), "no HID device 0ACD:3820/3920 with serial number \"A2\" found");

    for (K_io_hid_fake_t *f : fakes)
        K_io_hid_fake_remove(f);
    K_io_hid_fake_only(0);
}

TEST_F(kstd_iodev_e2e, BluetoothCreate)
{
    struct Case {
        const char *address, *uuid;
        const char *text;
    };
    const Case bad[] = {
        {"a", nullptr, "invalid Bluetooth address \"a\""},
        {"00:11:22:33:44:55,1101", nullptr, "invalid Bluetooth address \"00:11:22:33:44:55,1101\""},
        {nullptr, nullptr, "invalid Bluetooth address \"\""},
        {"00:11:22:33:44:55", "11x1", "invalid Bluetooth service UUID \"11x1\""},
    };
    // Bad text gives K_EINVAL with or without an adapter, so these cases hold on any machine. A
    // null address is reported like an empty one.
    for (const Case &c : bad) {
        SCOPED_TRACE(c.text);
        K_io_t *io = reinterpret_cast<K_io_t *>(1);
        int rc = K_io_bluetooth_create(&io, c.address, c.uuid);
        EXPECT_EQ(rc, K_EINVAL);
        EXPECT_EQ(io, nullptr);
        EXPECT_STREQ(K_io_dev_strerror(rc), c.text);
    }

    // A valid address: this machine has no Bluetooth, so the create fails
    // with a reason a log line can carry.
    K_io_t *io = nullptr;
    int rc = K_io_bluetooth_create(&io, "00:11:22:33:44:55", "00001101-0000-1000-8000-00805F9B34FB");
    if (rc == K_OK) {
        // A machine with an adapter: nothing to check without a device.
        K_io_destroy(io);
        GTEST_SKIP() << "this machine has a Bluetooth adapter";
    }
    EXPECT_TRUE(rc == K_EUNSUPPORTED || rc == K_ENOTFOUND) << rc;
    EXPECT_EQ(io, nullptr);
    char line[256];
    K_snprintf(line, sizeof line, "Failed to connect via bluetooth: %s", K_io_dev_strerror(rc));
    EXPECT_NE(std::string(line).find("Bluetooth"), std::string::npos) << line;
    // The device text has to say more than the general text of the same code.
    EXPECT_STRNE(K_io_dev_strerror(rc), K_strerror(rc));

    if (::access("/sys/class/bluetooth", F_OK) != 0) {
        // With no Bluetooth the list is empty but not null. The smart pointer calls the matching
        // destroy function on every way out, including a failed assertion.
        std::unique_ptr<K_io_bluetooth_enum_t, decltype(&K_io_bluetooth_enum_destroy)> e(
            K_io_bluetooth_enum(0), &K_io_bluetooth_enum_destroy);
        ASSERT_TRUE(e);
        EXPECT_EQ(K_io_bluetooth_enum_count(e.get()), 0u);
    }
}
