// Connections: the connection names, the refusals of malformed or
// unreachable connection strings with their texts, and USB HID devices
// (kstd's fake backend) opened by the type's ids and serial number.
#include <cstring>

#include "io/hid_fake.h"
#include "sim_fixture.h"

namespace kdtest {
namespace {

// The three functions treat unknown parts differently. Reading a text skips unknown words, joining
// flags skips unknown bits, and naming a single flag answers UNKNOWN for anything but exactly one
// known bit or 0.
TEST(ConnNames, FromToAndJoined)
{
    // The flags are combined as bits, so serial and ip give 2 + 8 = 10 and naming ip twice still
    // gives 8. IPCLIENT has a name when written out but is not accepted when read.
    const struct {
        const char *text;
        uint32_t flags;
    } from[] = {
        {"serial|ip|usb", 10}, {"SeRiAl", 2}, {"hid|BLUETOOTH", 5}, {"IPCLIENT", 0},
        {"", 0},               {"ip|ip", 8},  {"|", 0},             {"HID|SERIAL|BLUETOOTH|IP", 15},
    };
    for (const auto &c : from)
        EXPECT_EQ(KD_conn_from_string(c.text), c.flags) << c.text;
    EXPECT_EQ(KD_conn_from_string(nullptr), 0u);

    const struct {
        uint32_t flag;
        const char *name;
    } to[] = {{0, "NONE"}, {1, "HID"}, {2, "SERIAL"}, {4, "BLUETOOTH"}, {8, "IP"}, {16, "IPCLIENT"},
              {3, "UNKNOWN"}, {32, "UNKNOWN"}, {0x80000000u, "UNKNOWN"}};
    for (const auto &c : to)
        EXPECT_STREQ(KD_conn_to_string(c.flag), c.name) << c.flag;

    // 0x30 is 16 + 32; the 32 is unknown and dropped, which leaves IPCLIENT. 0xFFFFFFE0 has none
    // of the five known bits and so reads NONE, the same as 0.
    const struct {
        uint32_t flags;
        const char *names;
    } joined[] = {{0, "NONE"}, {31, "HID|SERIAL|BLUETOOTH|IP|IPCLIENT"}, {10, "SERIAL|IP"},
                  {0xFFFFFFE0u, "NONE"}, {0x30, "IPCLIENT"}};
    for (const auto &c : joined) {
        // The joined text is allocated for the caller, who has to release it with K_free.
        char *text = KD_conns_to_string(c.flags);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.names) << c.flags;
        K_free(text);
    }
}

TEST(ConnStrings, IpPortsAreNeverWrapped)
{
    // The large numbers would turn into valid ports if they were cut to size: 70000 leaves 4464 in
    // 16 bits, and 4294967297 leaves 1 in 32 bits. Digits that are too large give K_ERANGE, while
    // text that is no plain number, a minus sign included, gives K_EPARSE.
    const struct {
        const char *port;
        int rc;
        uint32_t value;
    } cases[] = {{"1", K_OK, 1}, {"65535", K_OK, 65535}, {"0", K_ERANGE, 0}, {"65536", K_ERANGE, 0},
                 {"70000", K_ERANGE, 0}, {"4294967297", K_ERANGE, 0}, {"99999999999999999999999", K_ERANGE, 0},
                 {"", K_EPARSE, 0}, {"8a", K_EPARSE, 0}, {"-1", K_EPARSE, 0}};
    for (const auto &c : cases) {
        uint32_t port = 0;
        EXPECT_EQ(conn_parse_port(c.port, &port), c.rc) << c.port;
        // The port is compared only on success; the 0 in the failing rows is a filler.
        if (c.rc == K_OK) {
            EXPECT_EQ(port, c.value) << c.port;
        }
    }
    std::string host, port, address, uuid;
    // Starts as true so that the first address, which has no UUID, shows the function clearing it.
    bool has_uuid = true;
    EXPECT_TRUE(conn_split_ip("example.com:8000", host, port));
    EXPECT_EQ(host, "example.com");
    EXPECT_EQ(port, "8000");
    // Exactly one colon is accepted. An IPv6 literal has more of them, so it is refused and not
    // split at a guess.
    EXPECT_FALSE(conn_split_ip("::1:9000", host, port));
    EXPECT_FALSE(conn_split_ip("127.0.0.1", host, port));
    EXPECT_TRUE(conn_split_bluetooth("00:11:22:33:44:55", address, uuid, has_uuid));
    EXPECT_FALSE(has_uuid);
    EXPECT_TRUE(conn_split_bluetooth("00:11:22:33:44:55,1101", address, uuid, has_uuid));
    EXPECT_TRUE(has_uuid);
    EXPECT_EQ(uuid, "1101");
    EXPECT_FALSE(conn_split_bluetooth("a,b,c", address, uuid, has_uuid));
}

// One refused open. The message is compared as the beginning of the text KD_open returns, while
// the logged text may stand anywhere in the log.
struct open_case {
    const char *name;
    KD_conn_type_t conn;
    const char *conn_str;
    KD_result_t answer;
    const char *message;
    const char *logged; // in the device's log ("" when the connection has no text of its own)
};

class ConnOpen : public FwTest {
protected:
    bool open_ok(KD_t *dev)
    {
        // Opening has two stages, and both have to succeed: the call itself, and later the
        // callback. If the call is refused the function returns at once, because no callback will
        // follow.
        cb_rec rec;
        char msg[128] = "";
        if (KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg) != KD_RESULT_SUCCESS)
            return false;
        return run_until([&] { return rec.calls > 0; }) && rec.result == KD_RESULT_SUCCESS;
    }
};

TEST_F(ConnOpen, RefusalsAndTheirTexts)
{
    // Limits HID to the fake devices, so that a real one plugged into the machine cannot make the
    // row without a device succeed. It is switched back at the end because the setting is not tied
    // to this fixture.
    K_io_hid_fake_only(1);
    // The open's text says why, as the log does.
    const open_case cases[] = {
        {"IP without a port", KD_CONN_IP, "127.0.0.1", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: the connection is not host:port",
         "KD OPEN: Device connection create FAIL: Failed to connect via IP: the connection is not host:port\n"},
        {"IPv6 literal", KD_CONN_IP, "::1:9000", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: the connection is not host:port",
         "KD OPEN: Device connection create FAIL: Failed to connect via IP: the connection is not host:port\n"},
        {"port above 65535", KD_CONN_IP, "127.0.0.1:70000", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: port out of range",
         "Failed to connect via IP: port out of range"},
        {"port 0", KD_CONN_IP, "127.0.0.1:0", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: port out of range",
         "Failed to connect via IP: port out of range"},
        {"port not a number", KD_CONN_IP, "127.0.0.1:http", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via IP: port is not a number",
         "Failed to connect via IP: port is not a number"},
        {"three Bluetooth parts", KD_CONN_BLUETOOTH, "a,b,c", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via bluetooth: the connection is not address[,uuid]",
         "KD OPEN: Device connection create FAIL: Failed to connect via bluetooth: the connection is not "
         "address[,uuid]\n"},
        {"bad Bluetooth address", KD_CONN_BLUETOOTH, "zz,1101", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via bluetooth: ", "Failed to connect via bluetooth: "},
        {"no HID device", KD_CONN_HID, "", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via USB HID: ", "Failed to connect via USB HID: "},
        {"no serial port", KD_CONN_SERIAL, "/nonexistent/tty", KD_RESULT_GENERICFAIL,
         "Device failed to open connection: Failed to connect via serial: ", "Failed to connect via serial: "},
        {"no connection type", KD_CONN_NONE, "", KD_RESULT_DEVICECONNUNSUPPORTED,
         "Device does not support connection type", "Device does not support connection type"},
    };
    for (const open_case &c : cases) {
        KD_t *dev = make(c.conn, c.conn_str);
        ASSERT_NE(dev, nullptr) << c.name;
        // The log has to be buffered before the open, since take_log() is to find the lines that
        // the open writes.
        KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        cb_rec rec;
        char msg[128] = "";
        EXPECT_EQ(KD_open(dev, cb_rec::cb, &rec, msg, sizeof msg), c.answer) << c.name;
        // A reason the system supplies (errno texts) follows the fixed part.
        EXPECT_EQ(std::string(msg).rfind(c.message, 0), 0u) << c.name << ": " << msg;
        // The fixed part is 34 characters long, so a text that stops there without a reason fails.
        // The unsupported type has a text of its own, which at 39 characters passes too.
        EXPECT_GT(std::strlen(msg), std::strlen("Device failed to open connection: ")) << c.name << ": " << msg;
        const std::string log = take_log(dev);
        EXPECT_TRUE(has(log, c.logged)) << c.name << ": " << log;
        EXPECT_EQ(KD_isop_running(dev), 0) << c.name;
        // A refused open is reported by its return value alone. The loop is run for a moment to
        // show that no late callback comes on top, which would make the caller handle the failure
        // twice.
        pump(10);
        EXPECT_EQ(rec.calls, 0) << c.name;
    }
    K_io_hid_fake_only(0);
}

// A fake USB HID device for the duration of a test.
struct fake_hid {
    K_io_hid_fake_t *fake = nullptr;
    fake_hid(uint16_t vendor, uint16_t product, const char *serial, const char *product_text = "",
             uint8_t report_id = 2, uint32_t length = 32)
    {
        // The braces zero the descriptor, so fields that are not set below do not hold leftovers.
        K_io_hid_fake_desc_t d{};
        d.vendor = vendor;
        d.product = product;
        d.product_string = product_text;
        d.manufacturer = "Test";
        d.serial = serial;
        d.report_id = report_id;
        d.report_length = length;
        fake = K_io_hid_fake_add(&d);
    }
    ~fake_hid() { K_io_hid_fake_remove(fake); }
    // Counts the opens made so far and not the handles open now: it stays at 1 through the close
    // below and goes to 2 with the next open.
    unsigned opens() const { return K_io_hid_fake_open_count(fake); }
};

TEST_F(ConnOpen, HidByTableAndSerialNumber)
{
    K_io_hid_fake_only(1);
    {
        // Both fakes are present for the first open, and only the second has ids from the type's
        // table. Since the other one was added first, taking simply the first device found would
        // be noticed.
        fake_hid other(0x0ACD, 0x3820, "A1", "Augusta");
        fake_hid rba(0x0B00, 0x0074, "R9", "iPP350");
        // Empty serial: the first device of the type's table.
        KD_t *dev = KD_create(loop, KD_CONN_HID, KD_DEV_INGENICO_RBA, "", nullptr, 0);
        ASSERT_NE(dev, nullptr);
        // This device is created by hand, so it is added to the list that is destroyed at the end
        // of the block.
        devices.push_back(dev);
        EXPECT_EQ(open_ok(dev), true);
        EXPECT_EQ(rba.opens(), 1u);
        EXPECT_EQ(other.opens(), 0u);
        EXPECT_EQ(std::count(of(dev).calls.begin(), of(dev).calls.end(), "io_attach"), 1);

        // A serial number picks that device only.
        KD_t *by_serial = make(KD_CONN_HID, "R9");
        ASSERT_NE(by_serial, nullptr);
        char msg[128];
        cb_rec rec;
        // Held by the first device: busy.
        EXPECT_EQ(KD_open(by_serial, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_GENERICFAIL);
        cb_rec closed;
        ASSERT_EQ(KD_close(dev, cb_rec::cb, &closed), 1);
        // Closing finishes in the loop. The second open has to wait for the callback, or it would
        // find the device still held.
        ASSERT_TRUE(run_until([&] { return closed.calls > 0; }));
        EXPECT_EQ(open_ok(by_serial), true);
        EXPECT_EQ(rba.opens(), 2u);

        KD_t *unknown = make(KD_CONN_HID, "NOPE");
        KD_dev_logging_enable_buffer(unknown, 0x7F, 0, 0);
        EXPECT_EQ(KD_open(unknown, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_GENERICFAIL);
        EXPECT_TRUE(has(take_log(unknown), "Failed to connect via USB HID: "));

        // Devices of a type without HID ids are never opened over HID.
        KD_t *tcpx = KD_create(loop, KD_CONN_HID, KD_DEV_INGENICO_TCPX, "", nullptr, 0);
        ASSERT_NE(tcpx, nullptr);
        EXPECT_EQ(KD_open(tcpx, cb_rec::cb, &rec, msg, sizeof msg), KD_RESULT_DEVICECONNUNSUPPORTED);
        KD_destroy(tcpx, nullptr, nullptr);
        // The devices are destroyed while the fakes still exist, as the fakes go away at the
        // closing brace. The list is then cleared so that no destroyed device is left in it, and
        // the loop runs on briefly for what is still queued.
        for (KD_t *d : devices)
            KD_destroy(d, nullptr, nullptr);
        devices.clear();
        pump(20);
    }
    K_io_hid_fake_only(0);
}

} // namespace
} // namespace kdtest
