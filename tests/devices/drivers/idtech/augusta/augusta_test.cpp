// The Augusta driver's readers and builders on their own (the clock
// command, the firmware file checks, the bootloader status, the reader's
// LCD output messages), and the driver in-process against the kdsim reader
// on a fake USB HID device: the clock's exact bytes, a swapped reader, an
// Augusta S, a firmware update given up.
#include <unistd.h>

#include "augusta_fixture.h"

namespace {

using namespace augtest;

// Builds expected timestamps with timegm, which reads the fields as UTC, so the rows don't depend
// on the machine's time zone. struct tm counts years from 1900 and months from 0, hence the two
// subtractions.
int64_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
}

// Calls the command builder directly on a device made with "none", with no reader opened. The
// years on both sides of the lower limit are tried: 2015 is accepted and 2014 refused, and 2100 is
// refused as well.
TEST_F(AugustaTest, ClockCommandBytes)
{
    KD_t *dev = make("none");
    ASSERT_NE(dev, nullptr);
    // The expected hex is the prefix 785301500806, two decimal digits per field from the year down
    // to the second, then 00. For 2016-03-05 07:08:09 the digits are 160305070809.
    struct row {
        int64_t ts;
        const char *hex;    // nullptr: refused
        const char *error;
    } rows[] = {
        {utc(2016, 3, 5, 7, 8, 9), "785301500806160305070809" "00", ""},
        {utc(2026, 12, 31, 23, 59, 58), "785301500806261231235958" "00", ""},
        {utc(2015, 1, 1, 0, 0, 0), "785301500806150101000000" "00", ""},
        {utc(2014, 6, 1, 12, 0, 0), nullptr, "timestamp year is out of range: 2014"},
        {utc(2100, 6, 1, 12, 0, 0), nullptr, "timestamp year is out of range: 2100"},
        {0, nullptr, "timestamp is invalid!"},
    };
    for (const row &r : rows) {
        std::string hex;
        // Reset for every row, so that the INVALIDUSE expected of a refused row comes from this
        // call and not from the row before.
        dev->result = KD_RESULT_SUCCESS;
        const bool ok = augusta_datetime_command(dev, r.ts, &hex);
        if (r.hex) {
            EXPECT_TRUE(ok) << r.ts;
            EXPECT_EQ(hex, r.hex);
        } else {
            EXPECT_FALSE(ok) << r.ts;
            EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
            // The error is compared only on refusal, and the three refused rows expect different
            // texts, so one left by an earlier row can't match.
            EXPECT_EQ(error_of(dev), r.error);
        }
    }
}

// Makes a firmware image that is zero except for two fields from offset 64: a tag byte, a length
// byte and the text, first for the version (tag 0x01), then for the name (tag 0x02). With "Version
// 1.02" and "Augusta" the tags land at 64 and 78, the texts at 66-77 and 80-86. Each length must
// fit in one byte.
std::vector<uint8_t> firmware(size_t size, const std::string &version, const std::string &name)
{
    std::vector<uint8_t> d(size);
    size_t at = 64;
    // The 4 counts the two tags and two length bytes. An image too small for the fields is
    // returned all zero instead of being written past its end.
    if (size < 64 + 4 + version.size() + name.size())
        return d;
    d[at++] = 0x01;
    d[at++] = static_cast<uint8_t>(version.size());
    for (char c : version)
        d[at++] = static_cast<uint8_t>(c);
    d[at++] = 0x02;
    d[at++] = static_cast<uint8_t>(name.size());
    for (char c : name)
        d[at++] = static_cast<uint8_t>(c);
    return d;
}

// The sizes probe a rule of 832 bytes plus whole 1024-byte units, at least one: 2880 (832 + 2048)
// and 832 + 1024 pass, while 832 alone, 832 + 512 and 1000 fail. The texts show that case is
// ignored and that the name may go on after "Augusta" but not stop short of it.
TEST_F(AugustaTest, FirmwareFileChecks)
{
    KD_t *dev = make("none");
    ASSERT_NE(dev, nullptr);
    struct row {
        std::vector<uint8_t> file;
        const char *error;  // "" : accepted
    } rows[] = {
        {firmware(2880, "Version 1.02", "Augusta"), ""},
        {firmware(832 + 1024, "VERSION 9", "AUGUSTA S"), ""},
        {firmware(1000, "Version 1.02", "Augusta"), "invalid firmware file, file is truncated or wrong format"},
        {firmware(832, "Version 1.02", "Augusta"), "invalid firmware file, file is truncated or wrong format"},
        {firmware(832 + 512, "Version 1.02", "Augusta"), "invalid firmware file, file is truncated or wrong format"},
        {firmware(2880, "Release 1.02", "Augusta"), "invalid firmware file, couldn't read firmware version"},
        {firmware(2880, "Version 1.02", "Spectrum"),
         "invalid firmware file, device name was 'Spectrum', expected 'Augusta'"},
        {firmware(2880, "Version 1.02", "Augus"), "invalid firmware file, device name was 'Augus', expected 'Augusta'"},
        {firmware(2880, "Vers", "Augusta"), "invalid firmware file, couldn't read firmware version"},
    };
    for (const row &r : rows) {
        dev->result = KD_RESULT_SUCCESS;
        // Three rows in succession expect the same size error, so without the removal a later one
        // could pass on the text left by an earlier one.
        if (dev->result_dict)
            K_hash_dict_remove(dev->result_dict, "error");
        std::string version;
        const bool ok = augusta_check_firmware(dev, r.file.data(), r.file.size(), &version);
        EXPECT_EQ(ok, *r.error == 0) << r.error;
        EXPECT_EQ(error_of(dev), r.error);
    }
    std::vector<uint8_t> f = firmware(2880, "Version 1.02", "Augusta");
    // Overwrites the version field's tag; size and texts stay valid, so the tag alone causes the
    // refusal.
    f[64] = 0x03;
    EXPECT_FALSE(augusta_check_firmware(dev, f.data(), f.size(), nullptr));
    EXPECT_EQ(error_of(dev), "invalid firmware file, wrong format for firmware version field");
    f = firmware(2880, "Version 1.02", "Augusta");
    // Skips the version's tag, its length byte and the 12 characters of "Version 1.02" to reach
    // offset 78, the name field's tag.
    f[64 + 2 + 12] = 0x07;
    EXPECT_FALSE(augusta_check_firmware(dev, f.data(), f.size(), nullptr));
    EXPECT_EQ(error_of(dev), "invalid firmware file, wrong format for device name field");
}

// Feeds hand-built status responses to the parser. The sizes accepted are 1024, 3072 and 4096; 0,
// 512, 1000 and 1536 are refused, so being a multiple of 512 is not enough.
TEST_F(AugustaTest, BootloaderStatus)
{
    KD_t *dev = make("none");
    ASSERT_NE(dev, nullptr);
    // Lays out a response as the 14-character head, a space, the seven-character version, the
    // block size with its low byte first (1024 becomes 00 04) and the trailing zeros. That is 28
    // bytes with the default of 4 zeros; the row with 5 makes 29 and is refused for its length.
    auto status = [](const std::string &head, uint16_t block, size_t extra = 4) {
        std::vector<uint8_t> s(head.begin(), head.end());
        s.push_back(0x20);
        for (char c : std::string("V1.00.1"))
            s.push_back(static_cast<uint8_t>(c));
        s.push_back(static_cast<uint8_t>(block & 0xFF));
        s.push_back(static_cast<uint8_t>(block >> 8));
        s.insert(s.end(), extra, 0);
        return s;
    };
    struct row {
        std::vector<uint8_t> data;
        uint64_t block;  // 0: refused
        const char *error;
    } rows[] = {
        {status("Bootloader FW ", 1024), 1024, ""},
        {status("BOOTLOADER fw ", 4096), 4096, ""},
        {status("Bootloader FW ", 1000), 0, "Invalid block size in bootloader status response"},
        {status("Bootloader FW ", 512), 0, "Invalid block size in bootloader status response"},
        {status("Bootloader FW ", 1536), 0, "Invalid block size in bootloader status response"},
        {status("Bootloader FW ", 3072), 3072, ""},
        {status("Bootloader FW ", 0), 0, "Invalid block size in bootloader status response"},
        {status("Application   ", 1024), 0, "Incorrect initial string in bootloader status response"},
        {status("Bootloader FW ", 1024, 5), 0,
         "Incorrect bootloader status response (the switch to bootloader mode earlier may have failed)."},
    };
    for (const row &r : rows) {
        K_parser_t *p = K_parser_create_copy(r.data.data(), r.data.size());
        uint64_t block = 0;
        const bool ok = augusta_parse_bootloader_status(dev, p, &block);
        K_parser_destroy(p);
        EXPECT_EQ(ok, r.block != 0) << r.error;
        // The error text isn't cleared between rows, so it is compared only on refusal: 3072 is
        // accepted right after three refused sizes.
        if (ok)
            EXPECT_EQ(block, r.block);
        else
            EXPECT_EQ(error_of(dev), r.error);
    }
}

// After 497201 comes a two-byte length, low byte first, then the display mode. In the first row
// 0A00 announces the 10 bytes that follow, 03 selects a message, and 0300 is the length of the
// text part 810E1C, whose code 0E is the 14 expected.
TEST_F(AugustaTest, LcdOutputMessages)
{
    KD_t *dev = make("none");
    ASSERT_NE(dev, nullptr);
    struct row {
        const char *hex;
        // 1 when an output message was read, 0 when the bytes are something else (0600), -1 when
        // the message is malformed, with the error set.
        int rc;
        int cls;
        uint64_t last;
        const char *error;
    } rows[] = {
        // message, no timeout field bytes, "USE CHIP READER" (code 0x0E)
        {"4972010A0003000000000300810E1C", 1, IDTECH_LCD_MESSAGE, 14, ""},
        // two coded lines: the last one counts
        {"4972010D000300000000060081031C810E1C", 1, IDTECH_LCD_MESSAGE, 14, ""},
        {"4972010D0003000000000600810E1C81031C", 1, IDTECH_LCD_MESSAGE, 3, ""},
        {"49720101" "0010", 1, IDTECH_LCD_CLEAR, 0, ""},
        {"49720101" "0001", -1, IDTECH_LCD_MENU, 0, "x: output message is missing keypad entry timeout field length"},
        {"0600", 0, IDTECH_LCD_UNKNOWN, 0, ""},
        {"497201", -1, IDTECH_LCD_UNKNOWN, 0, "x: couldn't read overall length of output message"},
        {"4972010500" "03", -1, IDTECH_LCD_UNKNOWN, 0, "x: length of output message is inconsistent"},
        {"4972010000", -1, IDTECH_LCD_UNKNOWN, 0, "x: couldn't read display mode from output message"},
        {"49720101" "0077", -1, IDTECH_LCD_UNKNOWN, 0, "x: unrecognized message display code 0x77"},
        {"4972010300" "030500", -1, IDTECH_LCD_MESSAGE, 0, "x: output message is missing keypad entry timeout field"},
    };
    for (const row &r : rows) {
        // The buffer can be destroyed before parsing because the parser is created on a copy of
        // its bytes.
        K_buf_t *b = K_buf_create(64);
        K_buf_add_hex_bytes(b, r.hex, std::strlen(r.hex));
        K_parser_t *p = K_parser_create_copy(K_buf_data(b), K_buf_len(b));
        K_buf_destroy(b);
        if (dev->result_dict)
            K_hash_dict_remove(dev->result_dict, "error");
        int cls = -1;
        // 99 is no row's expected code, so a parser that leaves the output untouched fails the
        // comparison.
        uint64_t last = 99;
        // The "x" passed here is the prefix of the error texts expected in the table.
        const int rc = augusta_parse_lcd_output(p, dev, "x", &cls, &last);
        K_parser_destroy(p);
        EXPECT_EQ(rc, r.rc) << r.hex;
        // Class and last code are compared only for a message that was read; in the other rows
        // those two columns are not checked.
        if (r.rc == 1) {
            EXPECT_EQ(cls, r.cls) << r.hex;
            EXPECT_EQ(last, r.last) << r.hex;
        }
        EXPECT_EQ(error_of(dev), r.error) << r.hex;
    }
}

// The clock through the reader: the seven bytes of the timestamp.
TEST_F(AugustaTest, ClockReachesTheReader)
{
    KD_t *dev = open_reader({});
    // The driver takes the time itself, so the test brackets the operation between two clock
    // readings and accepts any second from one to the other.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    outcome o = wait([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); });
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(o.result, KD_RESULT_SUCCESS) << o.error;
    auto got = reader->wait_in("785301500806", 5s);
    ASSERT_TRUE(got);
    std::string lo, hi;
    ASSERT_TRUE(augusta_datetime_command(dev, before, &lo));
    ASSERT_TRUE(augusta_datetime_command(dev, after, &hi));
    // Comparing strings works as comparing times: the commands share a prefix and a length, and
    // their digits run from year to second.
    EXPECT_GE(*got, lo);
    EXPECT_LE(*got, hi);
}

// Another reader behind the same device at the next open: the whole open
// runs and ends with DEVICE_SWAPPED, both serial numbers in the result.
// An Augusta S has no settable clock; a completion without a transaction
// open on the reader cannot run.
TEST_F(AugustaTest, SwappedReaderAndAugustaS)
{
    kdsim::augusta::Scenario sc;
    sc.firmware = "ID TECH Augusta S USB-HID V1.2.3";
    KD_t *dev = open_reader(sc);
    outcome o = wait([&](KD_op_cb cb, void *arg) { return KD_dev_info(dev, cb, arg); });
    EXPECT_EQ(o.dict["device_fwver"], "1.2.3");
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_set_datetime(dev, cb, arg); }).result,
              KD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_dev_payment_complete(dev, "8A023030", cb, nullptr, arg); })
                  .result,
              KD_RESULT_CANNOTRUN);

    // KD_close reports success as 1, not as a KD_result_t, so the lambda translates it for wait,
    // here and wherever a test closes the device.
    ASSERT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_close(dev, cb, arg) == 1 ? KD_RESULT_SUCCESS : KD_RESULT_INVALIDUSE; })
                  .result,
              KD_RESULT_SUCCESS);
    // The serial number changes while the device is closed, and the same KD_t is opened again, so
    // it still has the earlier number to compare with.
    reader->update([](kdsim::augusta::Scenario &s) { s.serial = "AUG0099999"; });
    // Remembers how many commands had arrived, so that the last one checked below is known to
    // belong to the second open.
    const size_t before = reader->received().size();
    outcome opened;
    char msg[128] = "";
    ASSERT_EQ(KD_open(dev, outcome::cb, &opened, msg, sizeof msg), KD_RESULT_SUCCESS) << msg;
    ASSERT_TRUE(run_until([&] { return opened.calls > 0; }));
    EXPECT_EQ(opened.result, KD_RESULT_DEVICE_SWAPPED) << opened.error;
    EXPECT_EQ(opened.error, "Device swapped!");
    EXPECT_EQ(opened.dict["serialnum_previous"], "AUG0012345");
    EXPECT_EQ(opened.dict["serialnum"], "AUG0099999");
    const std::vector<std::string> got = reader->received();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got.back(), "725301290130");  // every step of the open ran
    // No clock command in the whole transcript: the set-clock call on the Augusta S was refused
    // before anything went out, and neither open sends one.
    EXPECT_EQ(reader->transcript().find("785301"), std::string::npos);
}

// A firmware update whose bootloader never shows up, cancelled while the
// driver waits for it: the device gets its own connection string back and
// opens the reader again.
TEST_F(AugustaTest, CancelledUpdateRestoresTheConnection)
{
    kdsim::augusta::Scenario sc;
    sc.bootloader_missing = true;
    KD_t *dev = open_reader(sc);
    // This image passes the file checks, so the update gets as far as the bootloader request.
    const std::vector<uint8_t> fw = firmware(2880, "Version 1.02", "Augusta");
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/augusta_fw_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, fw.data(), fw.size()), static_cast<ssize_t>(fw.size()));
    close(fd);
    outcome o;
    const KD_result_t started = KD_dev_upload_file(dev, path, "fw.bin", outcome::cb, &o);
    // Removed before the result is asserted, so a refused start doesn't leave the file behind.
    unlink(path);
    ASSERT_EQ(started, KD_RESULT_SUCCESS);
    // Waits for both the bootloader request and the replaced connection string; cancelled earlier,
    // the update could pass the AUG-T1 check below without having restored anything. The 0ms makes
    // the event test a mere look, leaving run_until free to keep the driver going.
    ASSERT_TRUE(run_until([&] { return reader->wait_event("bootloader", 0ms) && dev->conn_str == "Bootloader0001"; }));
    // Cancelled before the reader went away the cycle ends at once; once it
    // waits for the reconnection it ends when its attempts run out (a
    // minute): either way the connection string must come back.
    KD_cancel(dev);
    ASSERT_TRUE(run_until([&] { return o.calls > 0; }, 120000));
    // The exact code is left open because the update may end by the cancel or by running out of
    // attempts.
    EXPECT_NE(o.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(dev->conn_str, "AUG-T1");
    EXPECT_EQ(reader->firmware_received().size(), 0u);

    // The reader goes away 50 ms after the bootloader request, maybe after
    // the cancel: it must be gone before it comes back.
    ASSERT_TRUE(reader->wait_event("gone", 20000ms));
    sim->come_back();
    ASSERT_EQ(wait([&](KD_op_cb cb, void *arg) { return KD_close(dev, cb, arg) == 1 ? KD_RESULT_SUCCESS : KD_RESULT_INVALIDUSE; })
                  .result,
              KD_RESULT_SUCCESS);
    outcome opened;
    char msg[128] = "";
    ASSERT_EQ(KD_open(dev, outcome::cb, &opened, msg, sizeof msg), KD_RESULT_SUCCESS) << msg;
    ASSERT_TRUE(run_until([&] { return opened.calls > 0; }));
    // SUCCESS and not DEVICE_SWAPPED: the restored string leads to the same reader, with its
    // serial number unchanged.
    EXPECT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error;
}

}  // namespace
