// Bluetooth up to the socket: address and UUID forms, BlueZ info files,
// the support check of this machine, and the transport's lookup and
// connect steps with local sockets standing in for SDP and RFCOMM.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "io/bluetooth_parse.h"
#include "io/bluetooth_transport.h"
#include "iodev_util.h"
#include "kstd/common.h"

using namespace kstd::io;

TEST(kstd_iodev_bt_address, Forms)
{
    struct Case {
        const char *text;
        const char *canonical; // nullptr: refused
    };
    // An address is six pairs of hex digits, separated all by colons, all by dashes or not at all.
    // Blanks around it are dropped, and the canonical text is upper case with colons, so
    // "A0b1C2d3E4f5" becomes "A0:B1:C2:D3:E4:F5". Mixed separators, a missing or surplus digit and
    // trailing text such as ",1101" are refused as a whole; nothing is cut off to make the rest
    // fit.
    const Case cases[] = {
        {"00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
        {"A0b1C2d3E4f5", "A0:B1:C2:D3:E4:F5"},
        {"  00:11:22:33:44:55\n", "00:11:22:33:44:55"},
        {"", nullptr},
        {"00:11:22:33:44", nullptr},
        {"00:11:22:33:44:55:66", nullptr},
        {"00:11:22-33:44:55", nullptr},
        {"0G:11:22:33:44:55", nullptr},
        {"00:11:22:33:44:5", nullptr},
        {"0011223344556", nullptr},
        {"00.11.22.33.44.55", nullptr},
        {"00:11:22:33:44:55,1101", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        BtAddress a{};
        // Fatal on purpose: after a wrong parse result the address must not go on to the text
        // check.
        ASSERT_EQ(bt_parse_address(c.text, &a), c.canonical != nullptr);
        if (c.canonical) {
            EXPECT_EQ(bt_address_text(a), c.canonical);
        }
    }
}

TEST(kstd_iodev_bt_uuid, Forms)
{
    const char *spp = "00001101-0000-1000-8000-00805F9B34FB";
    struct Case {
        const char *text;
        const char *canonical;
        int bits; // of the short form
    };
    // A 4 or 8 digit form fills the first group of the base UUID, so "1101" and "00001101" both
    // give 00001101-0000-1000-8000-00805F9B34FB. Other digit counts such as 3 or 5 are refused,
    // and an opening brace needs its closing one.
    const Case cases[] = {
        {"1101", spp, 16},
        {"0x1101", spp, 16},
        {"00001101", spp, 16},
        {"00001101-0000-1000-8000-00805f9b34fb", spp, 16},
        {"{00001101-0000-1000-8000-00805F9B34FB}", spp, 16},
        {"0x12345678", "12345678-0000-1000-8000-00805F9B34FB", 32},
        {"E7810A71-73AE-499D-8C15-FAA9AEF0C3F2", "E7810A71-73AE-499D-8C15-FAA9AEF0C3F2", 128},
        {"110", nullptr, 0},
        {"11011", nullptr, 0},
        {"xyz1", nullptr, 0},
        {"0x", nullptr, 0},
        {"00001101-0000-1000-8000-00805F9B34F", nullptr, 0},
        {"00001101+0000-1000-8000-00805F9B34FB", nullptr, 0},
        {"{00001101-0000-1000-8000-00805F9B34FB", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        BtUuid u{};
        ASSERT_EQ(bt_parse_uuid(c.text, &u), c.canonical != nullptr);
        if (!c.canonical)
            continue;
        EXPECT_EQ(bt_uuid_text(u), c.canonical);
        int bits = 0;
        // The width follows from the value, not from how it was written: the full 36 character
        // text of 1101 still reports 16 bits, 0x12345678 needs 32, and a UUID outside the base
        // range reports 128.
        bt_uuid_short(u, &bits);
        EXPECT_EQ(bits, c.bits);
    }
    EXPECT_EQ(bt_uuid_text(bt_uuid_spp()), spp);
}

TEST(kstd_iodev_bt_info, Files)
{
    // Alias wins over Name, the unreadable entry "bogus" is dropped without losing the services
    // around it, and the [LinkKey] group is what makes the device paired.
    BtDeviceInfo i = bt_parse_info("[General]\nName=iCMP 123\nAlias=Counter 2\n"
                                   "Services=00001101-0000-1000-8000-00805f9b34fb;bogus;0000110a-0000-1000-8000-00805f9b34fb;\n"
                                   "Trusted=true\n\n[LinkKey]\nKey=0011\nType=4\n");
    EXPECT_EQ(i.name, "Counter 2");
    EXPECT_TRUE(i.paired);
    ASSERT_EQ(i.services.size(), 2u);
    EXPECT_EQ(bt_uuid_text(i.services[1]), "0000110A-0000-1000-8000-00805F9B34FB");

    // Line ends may be CR LF. Keys count only within their own group, so the Name under [DeviceID]
    // must not replace the one from [General].
    i = bt_parse_info("[General]\r\nName=Headset\r\n[DeviceID]\r\nName=ignored\r\n");
    EXPECT_EQ(i.name, "Headset");
    EXPECT_FALSE(i.paired);
    EXPECT_TRUE(i.services.empty());

    i = bt_parse_info("Name=outside a group\n[LongTermKey\n");
    EXPECT_EQ(i.name, "");
    EXPECT_TRUE(i.paired); // an unclosed group header still names the group
    // The length 38 is passed because a string built from the bare literal would end at its first
    // NUL and be empty. The literal is split after \x01 since the following b would otherwise be
    // read as another hex digit. When editing the text, count the bytes again.
    i = bt_parse_info(std::string("\0[General]\n[General]\nName=a\x01" "b\n\0Name=c\n", 38));
    EXPECT_EQ(i.name, "a b"); // control characters become blanks; the NUL line is no key
}

TEST(kstd_iodev_bt_support, ThisMachine)
{
    // Here there is no Bluetooth in the kernel; elsewhere there may be no
    // adapter, or one. Either way the answer must say why in words.
    std::string why;
    int rc = bt_check_support(&why);
    if (rc == K_OK)
        GTEST_SKIP() << "this machine has a Bluetooth adapter";
    // Only the two expected reasons have a fixed wording; any other code just has to come with
    // some text.
    if (rc == K_EUNSUPPORTED)
        EXPECT_NE(why.find("Bluetooth is not supported on this machine"), std::string::npos) << why;
    else if (rc == K_ENOTFOUND)
        EXPECT_NE(why.find("no Bluetooth adapter"), std::string::npos) << why;
    else
        EXPECT_FALSE(why.empty());
}

namespace {

// A stand-in for SDP and RFCOMM: the lookup answers a scripted channel
// (optionally only when released), the connect reaches a local Unix socket
// listening at <dir>/ch<channel>.
struct LocalBluetooth {
    iodev_test::TempDir dir;
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;          // lookups wait until released
    // The lookup reads lookup_rc and channel, so tests set them before they start the transport
    // that is to see them.
    int lookup_rc = K_OK;
    uint8_t channel = 3;
    // Counted on entry, before a held lookup waits, so it tells how many lookups were started, not
    // how many ended.
    std::atomic<int> lookups{0};
    int finished = 0;           // lookups that returned (under mutex)
    std::atomic<int> wakes{0};

    BtBackend backend()
    {
        BtBackend b;
        // Both functions capture this, and the lookup runs on a thread that can outlive the
        // transport. The LocalBluetooth object therefore has to outlive every lookup made through
        // it.
        b.lookup = [this](const BtTarget &, uint8_t *ch, std::string *why) -> int {
            ++lookups;
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return !hold; });
            ++finished;
            cv.notify_all();
            if (lookup_rc != K_OK) {
                *why = "Bluetooth device 00:11:22:33:44:55 offers no service";
                return lookup_rc;
            }
            *ch = channel;
            return K_OK;
        };
        b.connect = [this](const BtTarget &, uint8_t ch, int *fd, std::string *why) -> int {
            int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            struct sockaddr_un a {};
            a.sun_family = AF_UNIX;
            std::string path = dir / ("ch" + std::to_string(ch));
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            // With no listener the connect fails at once, either because the socket file is
            // missing or because its listener was closed. The socket is then closed here and *fd
            // stays untouched; on success the descriptor is handed to the caller.
            if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
                *why = "cannot connect to channel " + std::to_string(ch);
                ::close(s);
                return K_EIO;
            }
            *fd = s;
            return K_OK;
        };
        return b;
    }
    // A listening socket for a channel.
    int listen_on(uint8_t ch)
    {
        // The caller owns the returned listening socket. Closing it leaves the socket file in the
        // directory, so later connects to that channel are refused.
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::string path = dir / ("ch" + std::to_string(ch));
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
    void release()
    {
        // The flag changes under the mutex, so a lookup cannot miss the change between testing
        // hold and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        cv.notify_all();
    }
    // Waits for the transport's wake-up, then calls prepare again.
    int prepare_until_done(BluetoothTransport &t)
    {
        // The wake-up may come from the lookup thread. It counts under the mutex so that the wait
        // below cannot miss it, even when it arrives before the wait begins.
        int rc = t.prepare([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++wakes;
            cv.notify_all();
        });
        while (rc == K_EWOULDBLOCK) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // No wake-up within the time limit gives -1, so a lost wake-up fails the test and
                // does not hang it.
                if (!cv.wait_for(lock, std::chrono::milliseconds(iodev_test::wait_ms), [this] { return wakes > 0; }))
                    return -1;
                // One wake-up is used up per retry, so each further prepare needs a wake-up of its
                // own.
                --wakes;
            }
            // The mutex is free again at this point. Both the lookup and the callback take it, so
            // calling prepare with it held could deadlock.
            rc = t.prepare([this] {
                std::lock_guard<std::mutex> lock(mutex);
                ++wakes;
                cv.notify_all();
            });
        }
        return rc;
    }
};

BtTarget target()
{
    BtTarget t;
    bt_parse_address("00:11:22:33:44:55", &t.address);
    t.uuid = bt_uuid_spp();
    return t;
}

class BluetoothSteps : public ::testing::Test {
protected:
    // Found channels are remembered beyond the life of a transport, and the tests share one
    // address. Without this a test could skip the lookup it means to check, or start from a
    // channel left by an earlier one.
    void SetUp() override { bt_forget_channels(); }
    void TearDown() override { bt_forget_channels(); }
    LocalBluetooth local;
};

}  // namespace

using kstd_iodev_bt_steps = BluetoothSteps;

TEST_F(kstd_iodev_bt_steps, LookupConnectExchangeAndPeerClose)
{
    // The listener has to exist before prepare, which makes the connect itself once the channel is
    // known.
    int server = local.listen_on(3);
    ASSERT_GE(server, 0);
    BluetoothTransport t(target(), local.backend());
    EXPECT_FALSE(t.connected());
    EXPECT_EQ(t.fd(), -1);
    ASSERT_EQ(local.prepare_until_done(t), K_OK);
    ASSERT_GE(t.fd(), 0);
    // A descriptor from prepare is not yet a connection; connected() is expected to be true only
    // after finish_connect.
    ASSERT_EQ(t.finish_connect(), K_OK);
    EXPECT_TRUE(t.connected());
    EXPECT_EQ(local.lookups, 1);

    int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    size_t n = 0;
    ASSERT_EQ(t.write(reinterpret_cast<const uint8_t *>("ping"), 4, &n), K_OK);
    EXPECT_EQ(n, 4u);
    char buf[8] = {};
    ASSERT_TRUE(iodev_test::wait_readable(peer));
    EXPECT_EQ(::read(peer, buf, sizeof buf), 4);
    ASSERT_EQ(::write(peer, "pong", 4), 4);
    ASSERT_TRUE(iodev_test::wait_readable(t.fd()));
    uint8_t in[8];
    ASSERT_EQ(t.read(in, sizeof in, &n), K_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), n), "pong");

    ::close(peer);
    ASSERT_TRUE(iodev_test::wait_readable(t.fd()));
    // The end of the stream is reported as K_ECLOSED, not as a successful read of 0 bytes, and the
    // error text names the device.
    EXPECT_EQ(t.read(in, sizeof in, &n), K_ECLOSED);
    EXPECT_NE(t.error_text().find("00:11:22:33:44:55"), std::string::npos);
    ::close(server);
}

TEST_F(kstd_iodev_bt_steps, ChannelIsRememberedAndLookedUpAgainWhenStale)
{
    int server3 = local.listen_on(3);
    {
        BluetoothTransport first(target(), local.backend());
        // Reaching the channel in prepare is enough for it to be remembered; finish_connect is not
        // called here.
        ASSERT_EQ(local.prepare_until_done(first), K_OK);
    }
    // A second connect to the same device goes straight to the channel.
    {
        BluetoothTransport second(target(), local.backend());
        // The first call succeeds with a callback that does nothing, which works only because no
        // lookup has to be waited for. The count stays at 1.
        ASSERT_EQ(second.prepare([] {}), K_OK);
        EXPECT_EQ(local.lookups, 1);
    }
    // The device moved its service to channel 5: the remembered channel
    // fails and a new lookup finds the new one.
    ::close(server3);
    // The third transport tries channel 3, is refused, and looks up again, which gives 5. That
    // makes two lookups in all, the first transport's and this one.
    local.channel = 5;
    int server5 = local.listen_on(5);
    BluetoothTransport third(target(), local.backend());
    ASSERT_EQ(local.prepare_until_done(third), K_OK);
    EXPECT_EQ(local.lookups, 2);
    EXPECT_EQ(third.finish_connect(), K_OK);
    ::close(server5);
}

TEST_F(kstd_iodev_bt_steps, LookupFailureIsTheError)
{
    local.lookup_rc = K_ENOTFOUND;
    BluetoothTransport t(target(), local.backend());
    // The lookup's own code K_ENOTFOUND comes out of prepare as K_EIO; the cause survives only in
    // the error text.
    EXPECT_EQ(local.prepare_until_done(t), K_EIO);
    EXPECT_NE(t.error_text().find("offers no service"), std::string::npos) << t.error_text();
    EXPECT_FALSE(t.connected());
}

TEST_F(kstd_iodev_bt_steps, ConnectRefused)
{
    // Nobody listens on the channel.
    BluetoothTransport t(target(), local.backend());
    // The channel comes from a fresh lookup here, so a failed connect is final, unlike the stale
    // channel case above.
    EXPECT_EQ(local.prepare_until_done(t), K_EIO);
    EXPECT_NE(t.error_text().find("cannot connect to channel 3"), std::string::npos) << t.error_text();
}

TEST_F(kstd_iodev_bt_steps, CloseDuringLookupSilencesTheWakeUp)
{
    local.hold = true;
    // Declared outside the block because the callbacks refer to it and the lookup outlasts the
    // transport.
    std::atomic<int> woken{0};
    {
        BluetoothTransport t(target(), local.backend());
        EXPECT_EQ(t.prepare([&woken] { ++woken; }), K_EWOULDBLOCK);
        // Still looking up: asking again changes nothing.
        EXPECT_EQ(t.prepare([&woken] { ++woken; }), K_EWOULDBLOCK);
        t.close();
        // After close the answer is K_EIO, not K_EWOULDBLOCK, so a caller does not go on waiting
        // for a wake-up that will not come.
        EXPECT_EQ(t.prepare([&woken] { ++woken; }), K_EIO);
    } // destroyed while the lookup thread still waits
    local.release();
    // The lookup ends on its own thread; once it returned, nothing may
    // reach the transport that is gone.
    {
        std::unique_lock<std::mutex> lock(local.mutex);
        ASSERT_TRUE(local.cv.wait_for(lock, std::chrono::milliseconds(iodev_test::wait_ms),
                                      [this] { return local.finished == 1; }));
    }
    EXPECT_EQ(woken, 0);
}
