// USB HID through the fake devices: enumeration and filters, opening by
// vendor, product list and serial number, the id-prefixed fixed-length
// report layout of reads and writes, and unplugging. Plus a uhid test that
// runs only where the kernel offers /dev/uhid.
#include <gtest/gtest.h>

#include <linux/uhid.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <memory>

#include "io/hid_devices.h"
#include "io/hid_fake.h"
#include "io/serial_devutil.h"
#include "iodev_util.h"
#include "kstd/io_dev.h"

using namespace kstd::io;

namespace {

using Bytes = std::vector<uint8_t>;

// The three devices of the scan tests: an Ingenico RBA (numbered reports,
// id 2, 32 bytes) and two ID TECH Augusta readers (no report ids, 64 data
// bytes: 65 with the id byte).
class HidFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the devices are added and scanned: the vendor 0 scan expects exactly
        // R1, A1 and A2. Real readers on the machine would upset that count.
        K_io_hid_fake_only(1);
        // The order of these three calls is relied on. Scans list the devices in this order and an
        // open takes the first match, so a1 has to be added before a2.
        r1 = add({0x0B00, 0x0071, "iPP320", "Ingenico", "R1", 2, 32});
        a1 = add({0x0ACD, 0x3820, "Augusta", "ID TECH", "A1", 0, 65});
        a2 = add({0x0ACD, 0x3920, "Augusta KB", "ID TECH", "A2", 0, 65});
    }
    void TearDown() override
    {
        // The list holds only devices that are still plugged in, because unplug() takes its device
        // out first. No device is removed twice.
        for (K_io_hid_fake_t *f : fakes)
            K_io_hid_fake_remove(f);
        K_io_hid_fake_only(0);
    }
    K_io_hid_fake_t *add(const K_io_hid_fake_desc_t &d)
    {
        // A refused descriptor gives null. It is kept out of the list, so TearDown never passes
        // null on, but the member r1, a1 or a2 is then null.
        K_io_hid_fake_t *f = K_io_hid_fake_add(&d);
        if (f)
            fakes.push_back(f);
        return f;
    }
    void unplug(K_io_hid_fake_t *f)
    {
        // f must still be in the list, since erasing end() is undefined. The members r1, a1 and a2
        // are not cleared, so the one that pointed to this device must not be used afterwards.
        fakes.erase(std::find(fakes.begin(), fakes.end(), f));
        K_io_hid_fake_remove(f);
    }

    std::unique_ptr<HidTransport> open(uint16_t vendor, std::vector<uint16_t> products, const char *serial,
                                       int *rc_out = nullptr)
    {
        // Stays null unless the open succeeds, so tests can check the pointer alone and ask for
        // rc_out only when the kind of failure matters.
        std::unique_ptr<HidTransport> t;
        int rc = hid_open_first(vendor, products.data(), products.size(), serial, &t);
        if (rc_out)
            *rc_out = rc;
        return t;
    }

    // What the device received: one packet.
    static Bytes device_recv(K_io_hid_fake_t *f)
    {
        // Far larger than the longest report a fake accepts, so a packet is never cut short. An
        // error or end of stream gives an empty vector, which then fails the caller's comparison.
        Bytes buf(70000);
        ssize_t n = ::recv(K_io_hid_fake_device_fd(f), buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    static void device_send(K_io_hid_fake_t *f, const Bytes &report)
    {
        // MSG_NOSIGNAL turns a closed peer into a send error instead of a SIGPIPE that would kill
        // the test program. A failed ASSERT here leaves only this helper; the calling test runs
        // on.
        ASSERT_EQ(::send(K_io_hid_fake_device_fd(f), report.data(), report.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(report.size()));
    }
    // Reads exactly n bytes from the transport.
    static Bytes read_n(HidTransport &t, size_t n, size_t chunk = 4096)
    {
        // On time-out or error the result is shorter than n, so callers compare the size before
        // they index into it.
        Bytes out;
        Bytes buf(chunk);
        while (out.size() < n) {
            size_t got = 0;
            // Never asks for more than is still missing. Bytes beyond n stay in the transport for
            // the next read, which the split-read test depends on.
            int rc = t.read(buf.data(), std::min(chunk, n - out.size()), &got);
            // Nothing there yet is no failure: wait for the descriptor and try again. Only a
            // time-out of that wait ends the loop.
            if (rc == K_EWOULDBLOCK) {
                if (!iodev_test::wait_readable(t.fd()))
                    break;
                continue;
            }
            if (rc != K_OK)
                break;
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
        return out;
    }

    K_io_hid_fake_t *r1 = nullptr, *a1 = nullptr, *a2 = nullptr;
    std::vector<K_io_hid_fake_t *> fakes;
};

// Builds a report whose byte i is fill_from + i modulo 256, after the id at index 0. For example
// report(2, 32, 9) is 2, 10, 11 and so on up to 40. len must be at least 1, because r[0] is
// written unconditionally.
Bytes report(uint8_t id, size_t len, uint8_t fill_from)
{
    Bytes r(len);
    r[0] = id;
    for (size_t i = 1; i < len; ++i)
        r[i] = static_cast<uint8_t>(fill_from + i);
    return r;
}

}  // namespace

using kstd_iodev_hid = HidFake;

TEST_F(kstd_iodev_hid, EnumerationAndFilters)
{
    ASSERT_TRUE(r1 && a1 && a2);
    const uint16_t rba[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
    const uint16_t augusta[] = {0x3820, 0x3920};
    const uint16_t spectrum[] = {0x4010};
    struct Case {
        uint16_t vendor;
        const uint16_t *products;
        size_t count;
        std::vector<std::string> serials;
    };
    // Vendor 0 matches any vendor, and a null list with count 0 matches any product. The serial
    // numbers stand in the order the scan must return them. The row with augusta + 1 passes only
    // the second product id, so A1 must drop out.
    const Case cases[] = {
        {0, nullptr, 0, {"R1", "A1", "A2"}},
        {0x0B00, rba, 5, {"R1"}},
        {0x0ACD, augusta, 2, {"A1", "A2"}},
        {0x0ACD, augusta + 1, 1, {"A2"}},
        {0x0ACD, nullptr, 0, {"A1", "A2"}},
        {0x0ACD, spectrum, 1, {}},
        {0x1234, nullptr, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("vendor " + std::to_string(c.vendor) + " count " + std::to_string(c.count));
        std::unique_ptr<K_io_hid_enum_t, decltype(&K_io_hid_enum_destroy)> e(
            K_io_hid_enum(c.vendor, c.products, c.count), &K_io_hid_enum_destroy);
        ASSERT_TRUE(e);
        // An ASSERT, because the loop below indexes by the expected count.
        ASSERT_EQ(K_io_hid_enum_count(e.get()), c.serials.size());
        for (size_t i = 0; i < c.serials.size(); ++i)
            EXPECT_EQ(K_io_hid_enum_serial(e.get(), i), c.serials[i]);
    }

    // Indexes 0, 1 and 2 are R1, A1 and A2, in the order SetUp added them.
    std::unique_ptr<K_io_hid_enum_t, decltype(&K_io_hid_enum_destroy)> all(K_io_hid_enum(0, nullptr, 0),
                                                                            &K_io_hid_enum_destroy);
    EXPECT_EQ(K_io_hid_enum_vendor(all.get(), 0), 0x0B00);
    EXPECT_EQ(K_io_hid_enum_product(all.get(), 0), 0x0071);
    EXPECT_STREQ(K_io_hid_enum_product_string(all.get(), 0), "iPP320");
    EXPECT_STREQ(K_io_hid_enum_manufacturer(all.get(), 1), "ID TECH");
    EXPECT_EQ(K_io_hid_enum_product(all.get(), 2), 0x3920);
    EXPECT_STREQ(K_io_hid_enum_product_string(all.get(), 2), "Augusta KB");
    EXPECT_NE(std::string(K_io_hid_enum_path(all.get(), 0)).find("fakehid:"), std::string::npos);
    // Out of range.
    EXPECT_EQ(K_io_hid_enum_serial(all.get(), 3), nullptr);
    // The numeric getters have no null to return, so an index past the end gives 0.
    EXPECT_EQ(K_io_hid_enum_vendor(all.get(), 3), 0);
    EXPECT_EQ(K_io_hid_enum_count(nullptr), 0u);
    EXPECT_EQ(K_io_hid_enum_product_string(nullptr, 0), nullptr);
}

TEST_F(kstd_iodev_hid, OpenBySerialFilter)
{
    struct Case {
        uint16_t vendor;
        std::vector<uint16_t> products;
        const char *serial;
        K_io_hid_fake_t **expect; // nullptr: none found
    };
    const Case cases[] = {
        {0x0ACD, {0x3820, 0x3920}, nullptr, &a1}, // first matching device
        {0x0ACD, {0x3820, 0x3920}, "A2", &a2},
        {0x0ACD, {0x3920, 0x3820}, nullptr, &a1}, // device order, not list order
        {0x0B00, {0x0071, 0x0072}, "R1", &r1},
        {0x0ACD, {0x3820, 0x3920}, "R1", nullptr},
        {0x0ACD, {0x4010}, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "(no serial)");
        // Open counts add up over the whole test and several rows open the same device, so each
        // row compares against the counts taken just before its own open.
        std::map<K_io_hid_fake_t *, unsigned> before;
        for (K_io_hid_fake_t *f : {r1, a1, a2})
            before[f] = K_io_hid_fake_open_count(f);
        int rc = -1;
        // The transport lives for one pass of the loop. The third row expects a1 again, which
        // works only because the first row's transport has been released by then; a device still
        // held would be refused as busy.
        auto t = open(c.vendor, c.products, c.serial, &rc);
        if (!c.expect) {
            EXPECT_EQ(rc, K_ENOTFOUND);
            EXPECT_FALSE(t);
            continue;
        }
        ASSERT_EQ(rc, K_OK);
        ASSERT_TRUE(t);
        // Exactly the expected device was opened.
        for (K_io_hid_fake_t *f : {r1, a1, a2})
            EXPECT_EQ(K_io_hid_fake_open_count(f) - before[f], f == *c.expect ? 1u : 0u);
    }
}

TEST_F(kstd_iodev_hid, NotFoundText)
{
    int rc = 0;
    auto t = open(0x0ACD, {0x3820, 0x3920}, "nope", &rc);
    EXPECT_EQ(rc, K_ENOTFOUND);
    // The text describes the latest failure and not just the code: the same K_ENOTFOUND gives
    // another text after the second open. It is therefore checked before that open.
    const char *text = dev::failure_text(K_ENOTFOUND);
    ASSERT_NE(text, nullptr);
    // Ids appear as four upper-case hex digits, the products joined by slashes. The serial number
    // part is left out when no serial was asked for, as the second text shows.
    EXPECT_STREQ(text, "no HID device 0ACD:3820/3920 with serial number \"nope\" found");
    t = open(0x0ACD, {0x4010}, nullptr, &rc);
    EXPECT_STREQ(dev::failure_text(K_ENOTFOUND), "no HID device 0ACD:4010 found");
}

TEST_F(kstd_iodev_hid, UnnumberedReportsGetIdZero)
{
    auto t = open(0x0ACD, {0x3820}, nullptr);
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->kind(), "hid");
    EXPECT_FALSE(t->layout().numbered);
    // 65 is the id byte plus 64 data bytes. The id byte counts even though this device never sends
    // one.
    EXPECT_EQ(t->layout().input_length, 65u);
    EXPECT_EQ(t->layout().output_length, 65u);

    // The device sends 64 data bytes; the reader gets 0 + 64 bytes.
    Bytes data = report(0x11, 64, 0x20); // first byte is data here, not an id
    device_send(a1, data);
    Bytes got = read_n(*t, 65);
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(got[0], 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 1));

    // A short report is padded to the fixed length.
    device_send(a1, Bytes{0x41, 0x42, 0x43});
    // Three bytes sent become 65 read: the id 0, the three data bytes at 1 to 3, and 61 zeros from
    // index 4.
    got = read_n(*t, 65);
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0x41);
    EXPECT_EQ(got[3], 0x43);
    EXPECT_TRUE(std::all_of(got.begin() + 4, got.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(kstd_iodev_hid, NumberedReportsKeepTheirId)
{
    auto t = open(0x0B00, {0x0071}, "R1");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->layout().numbered);
    EXPECT_EQ(t->layout().input_length, 32u);
    EXPECT_EQ(t->layout().output_length, 32u);
    Bytes r = report(2, 32, 0x30);
    r[1] = 5; // an RBA length byte
    device_send(r1, r);
    // Nothing is put in front here: the 32 bytes sent already start with id 2 and come back
    // unchanged.
    EXPECT_EQ(read_n(*t, 32), r);
}

TEST_F(kstd_iodev_hid, ReportsSplitAcrossSmallReads)
{
    auto t = open(0x0ACD, {0x3820}, nullptr);
    ASSERT_TRUE(t);
    // The data bytes run from 2 to 64 in one report and from 101 to 163 in the other, so mixed-up
    // or repeated pieces would show.
    Bytes one = report(0, 64, 1), two = report(0, 64, 100);
    device_send(a1, Bytes(one.begin() + 0, one.end()));
    device_send(a1, Bytes(two.begin() + 0, two.end()));
    // Two reports in one big read, then the same again in 10-byte pieces:
    // no byte is lost or doubled where a read ends inside a report.
    Bytes both = read_n(*t, 130);
    ASSERT_EQ(both.size(), 130u);
    EXPECT_EQ(both[0], 0);
    // The second report begins at offset 65 with its own id 0, and its data follows at 66.
    EXPECT_EQ(both[65], 0);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), both.begin() + 1));
    EXPECT_TRUE(std::equal(two.begin(), two.end(), both.begin() + 66));

    device_send(a1, one);
    device_send(a1, two);
    // 65 is no multiple of 10. With full pieces the seventh request starts at byte 60, where only
    // five bytes of the first report are left.
    EXPECT_EQ(read_n(*t, 130, 10), both);
    size_t got = 1;
    uint8_t b[4];
    // With both reports used up the read reports that it would block. This also shows that no
    // surplus byte was left behind.
    EXPECT_EQ(t->read(b, sizeof b, &got), K_EWOULDBLOCK);
}

TEST_F(kstd_iodev_hid, WritesTakeWholeReports)
{
    auto ta = open(0x0ACD, {0x3820}, nullptr);
    auto tr = open(0x0B00, {0x0071}, nullptr);
    ASSERT_TRUE(ta && tr);
    size_t written = 0;

    // Unnumbered: the id 0 in front is not sent on the wire.
    Bytes r = report(0, 65, 7);
    // The count returned includes the id byte: 65 bytes are taken from the caller although the
    // device receives 64.
    ASSERT_EQ(ta->write(r.data(), r.size(), &written), K_OK);
    EXPECT_EQ(written, 65u);
    EXPECT_EQ(device_recv(a1), Bytes(r.begin() + 1, r.end()));

    // Numbered: the id travels with the report.
    Bytes n = report(2, 32, 9);
    ASSERT_EQ(tr->write(n.data(), n.size(), &written), K_OK);
    EXPECT_EQ(written, 32u);
    EXPECT_EQ(device_recv(r1), n);

    // Several reports in one write go out one by one; a piece of a report
    // at the end is left for the caller.
    Bytes three;
    for (uint8_t i = 0; i < 3; ++i) {
        Bytes x = report(2, 32, static_cast<uint8_t>(i * 40));
        three.insert(three.end(), x.begin(), x.end());
    }
    // A lone id byte makes 97 bytes, which is three reports of 32 and one byte over. The write
    // still succeeds and reports 96, so a caller must look at the count and keep the rest.
    three.push_back(2);
    ASSERT_EQ(tr->write(three.data(), three.size(), &written), K_OK);
    EXPECT_EQ(written, 96u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(device_recv(r1), Bytes(three.begin() + 32 * i, three.begin() + 32 * (i + 1)));

    struct Bad {
        HidTransport *t;
        Bytes data;
        const char *text;
    };
    // In order: less than one whole report, a non-zero id for a device without ids, and id 0 for a
    // device that numbers its reports. Unlike the trailing piece above, a short write with no
    // whole report before it is an error.
    const Bad bad[] = {
        {ta.get(), Bytes(10, 0), "output reports are 65 bytes"},
        {ta.get(), report(1, 65, 0), "has no report ids"},
        {tr.get(), report(0, 32, 0), "numbers its reports"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        // A value no correct result could have, so the 0 expected below proves that the failing
        // write sets the count.
        written = 99;
        EXPECT_EQ(b.t->write(b.data.data(), b.data.size(), &written), K_EINVAL);
        EXPECT_EQ(written, 0u);
        EXPECT_NE(b.t->error_text().find(b.text), std::string::npos) << b.t->error_text();
    }
}

TEST_F(kstd_iodev_hid, UnplugIsDisconnect)
{
    auto t = open(0x0ACD, {0x3820}, nullptr);
    ASSERT_TRUE(t);
    device_send(a1, report(0, 64, 3));
    unplug(a1);
    // The report sent before the unplug is still delivered, then the end.
    EXPECT_EQ(read_n(*t, 65).size(), 65u);
    uint8_t buf[65];
    size_t got = 0;
    // The hang-up itself makes the descriptor readable, so a caller waiting in poll wakes up and
    // learns of the unplug from the next read.
    ASSERT_TRUE(iodev_test::wait_readable(t->fd()));
    EXPECT_EQ(t->read(buf, sizeof buf, &got), K_ECLOSED);
    // The end is lasting: a further read, and the write below, report K_ECLOSED again.
    EXPECT_EQ(t->read(buf, sizeof buf, &got), K_ECLOSED);
    Bytes r = report(0, 65, 0);
    EXPECT_EQ(t->write(r.data(), r.size(), &got), K_ECLOSED);

    // Gone from the list too.
    int rc = 0;
    EXPECT_FALSE(open(0x0ACD, {0x3820}, nullptr, &rc));
    EXPECT_EQ(rc, K_ENOTFOUND);
}

TEST_F(kstd_iodev_hid, OneOpenAtATime)
{
    auto t = open(0x0ACD, {0x3920}, nullptr);
    ASSERT_TRUE(t);
    int rc = 0;
    EXPECT_FALSE(open(0x0ACD, {0x3920}, nullptr, &rc));
    // Busy is kept apart from K_ENOTFOUND: a matching device exists but is already held by t.
    EXPECT_EQ(rc, K_EBUSY);
    EXPECT_NE(std::string(dev::failure_text(K_EBUSY)).find("in use"), std::string::npos);
    // With one matching device busy, the next matching one is opened.
    auto other = open(0x0ACD, {0x3920, 0x3820}, nullptr, &rc);
    ASSERT_TRUE(other);
    // A fake that has not been opened has the descriptor -1, so this shows that a1 was the one
    // taken while a2 was busy.
    EXPECT_GE(K_io_hid_fake_device_fd(a1), 0);
    // Closing is enough to free the device; the transport object itself still exists when the next
    // open succeeds.
    t->close();
    auto again = open(0x0ACD, {0x3920}, nullptr, &rc);
    EXPECT_TRUE(again);
    // Only the opens behind t and again count. The refused attempt and the search that passed over
    // the busy a2 add nothing.
    EXPECT_EQ(K_io_hid_fake_open_count(a2), 2u);
}

TEST(kstd_iodev_hid_fake_add, RefusesBadLengths)
{
    // Length 1 would be an id byte with no data. The length counts the id byte even when the
    // report id is 0.
    K_io_hid_fake_desc_t d = {1, 2, nullptr, nullptr, nullptr, 0, 1};
    EXPECT_EQ(K_io_hid_fake_add(&d), nullptr);
    // One more than 16385, which is the id byte plus the largest report of 16384 data bytes.
    d.report_length = 16386;
    EXPECT_EQ(K_io_hid_fake_add(&d), nullptr);
    EXPECT_EQ(K_io_hid_fake_add(nullptr), nullptr);
    d.report_length = 2;
    K_io_hid_fake_t *f = K_io_hid_fake_add(&d);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(K_io_hid_fake_device_fd(f), -1);
    // This test runs without the fixture, so no TearDown removes the device.
    K_io_hid_fake_remove(f);
}

// With a kernel that has uhid: a virtual USB device with the ID TECH
// layout (64-byte reports, no ids) through the real hidraw path.
TEST(kstd_iodev_hid_uhid, VirtualDeviceThroughHidraw)
{
    int uhid = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    // Any failure to open skips the test, so missing permission counts the same as a missing
    // device.
    if (uhid < 0)
        GTEST_SKIP() << "/dev/uhid is not available on this machine";
    std::vector<uint8_t> rdesc = hid_make_report_descriptor(0, 64);
    struct uhid_event ev;
    // The whole event is written to the kernel, so fields not set below must be zero. The zeros
    // also end the copied strings.
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    std::strcpy(reinterpret_cast<char *>(ev.u.create2.name), "kstd test reader");
    // This becomes the serial number of the device, which the search below asks for. It keeps the
    // test from opening a real reader with the same vendor and product.
    std::strcpy(reinterpret_cast<char *>(ev.u.create2.uniq), "UHID42");
    std::memcpy(ev.u.create2.rd_data, rdesc.data(), rdesc.size());
    ev.u.create2.rd_size = static_cast<uint16_t>(rdesc.size());
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = 0x0ACD;
    ev.u.create2.product = 0x3820;
    ASSERT_EQ(::write(uhid, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));

    // The hidraw node appears a moment later.
    std::unique_ptr<HidTransport> t;
    const uint16_t product = 0x3820;
    int rc = K_ENOTFOUND;
    // Tries up to 500 times with 10 ms between, about five seconds of sleep in all. It repeats on
    // any failure and not only K_ENOTFOUND, as a new node may exist before it can be opened.
    for (int i = 0; i < 500 && rc != K_OK; ++i) {
        rc = hid_open_first(0x0ACD, &product, 1, "UHID42", &t);
        if (rc != K_OK)
            ::usleep(10000);
    }
    ASSERT_EQ(rc, K_OK);
    EXPECT_EQ(t->layout().input_length, 65u);

    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_INPUT2;
    // Only the 64 data bytes are sent, with no id byte. The read below must deliver 65, with the 0
    // added in front and data byte i at index i + 1.
    ev.u.input2.size = 64;
    for (int i = 0; i < 64; ++i)
        ev.u.input2.data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(::write(uhid, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    uint8_t buf[65];
    size_t got = 0;
    ASSERT_TRUE(iodev_test::wait_readable(t->fd()));
    ASSERT_EQ(t->read(buf, sizeof buf, &got), K_OK);
    ASSERT_EQ(got, 65u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[64], 64);

    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    ASSERT_EQ(::write(uhid, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    ::close(uhid);
}
