// Per-device logging: level masks, the device prefix, one device's lines
// only in its modules, the buffer module taken out once, hex dumps, the
// result dictionary dump with card data and keys masked, and the console.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fw_fixture.h"

namespace kdtest {
namespace {

// A file that cannot be opened yields an empty string, not an error, so the checks that a line is
// present are what catch a log that was never written.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rebuilds the prefix from the record's address, in upper-case hex without leading zeros. Two live
// devices cannot share an address, so a match ties a line to one device.
std::string prefix_of(const KD_t *dev)
{
    char text[64];
    std::snprintf(text, sizeof text, " [Dev 0x%" PRIXPTR "]: ", reinterpret_cast<uintptr_t>(dev));
    return text;
}

// Each row runs the same three-step device info operation on a fresh device, so no text carries
// over from the row before. Masks select levels and are not thresholds: the DETAIL row must not
// show INFO's "OP START".
TEST_F(FwTest, LevelsByMask)
{
    replies["PING"] = "PONG";
    struct {
        uint32_t mask;
        bool io_trace;  // the raw io trace switched on
        std::vector<const char *> present;
        std::vector<const char *> absent;
    } cases[] = {
        {KD_LOG_INFO, false, {"OP START (1): device info", "OP DONE RESULT (1): SUCCESS"}, {"State:", "READ:", "OP DONE KVS", "Step"}},
        {KD_LOG_DETAIL, false, {}, {"OP START"}},
        {KD_LOG_TRACE, false, {"State: Step 0: send", "State: Step 1: await: WAIT"}, {"OP START", "READ:"}},
        {KD_LOG_IO, true, {"WRITE:", "\t0000  50 49 4E 47", "READ:", "PONG"}, {"OP START", "State:"}},
        // Raw bytes carry card data: without the switch they are not traced.
        {KD_LOG_IO, false, {}, {"WRITE:", "READ:", "PONG"}},
        {KD_LOG_DEBUG, false, {"OP DONE KVS (1):\n\tserialnum = S123"}, {"OP START", "State:"}},
    };
    for (const auto &c : cases) {
        KD_t *dev = make();
        // The switch takes no device, so it is not tied to this row's device; it is turned off
        // again at the end of the row.
        dev_log_io_trace_enable(c.io_trace);
        open(dev);
        // Added only after the open has finished, so the log holds the info operation alone and
        // the open's own lines cannot upset the lists.
        KD_dev_logging_enable_buffer(dev, c.mask, 0, 0);
        of(dev).slots[SLOT_INFO] = script({send("PING"), await("PONG"), set_key("serialnum", "S123")});
        cb_rec rec;
        ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        char *text = KD_dev_logging_get_buffer(dev);
        ASSERT_NE(text, nullptr);
        const std::string log = text;
        // The caller owns the returned text and must release it with K_free; the copy above lets
        // that happen before any check runs.
        K_free(text);
        for (const char *p : c.present)
            EXPECT_TRUE(has(log, p)) << "mask " << c.mask << " lacks " << p << "\n" << log;
        for (const char *a : c.absent)
            EXPECT_FALSE(has(log, a)) << "mask " << c.mask << " has " << a << "\n" << log;
        // Rows that expect no text may leave the log empty, and then there is no prefix to look
        // for.
        if (!log.empty()) {
            EXPECT_TRUE(has(log, prefix_of(dev))) << log;
        }
        dev_log_io_trace_enable(0);
    }
}

TEST_F(FwTest, ErrorAndWarnLines)
{
    KD_t *dev = make();
    open(dev);
    KD_dev_logging_enable_buffer(dev, KD_LOG_ERROR | KD_LOG_WARN, 0, 0);
    // A machine that ends with its op timeout still running.
    of(dev).slots[SLOT_INFO] = script({start_timeout(60000)});
    // The script's only step starts a 60 s timeout, so the machine ends at once with the timer
    // pending. The framework stops the timer itself and says so at WARN.
    cb_rec rec;
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    // The line drops only after the callback, when no operation is running, which is what makes
    // the disconnect "NOT expected" and logs it at ERROR.
    peer_hangup();
    // A cleared io shows that the loop has handled the hang-up; taking the log earlier could miss
    // the ERROR line.
    ASSERT_TRUE(run_until([&] { return dev->io == nullptr; }));
    const std::string log = take_log(dev, 0);
    EXPECT_TRUE(has(log, "WARN")) << log;
    EXPECT_TRUE(has(log, "Auto stopping timeout timer")) << log;
    EXPECT_TRUE(has(log, "ERROR")) << log;
    EXPECT_TRUE(has(log, "DISCONNECT: NOT expected")) << log;
    EXPECT_FALSE(has(log, "OP DONE RESULT")) << log; // INFO
}

TEST_F(FwTest, EachDeviceLogsOnlyItsOwnLines)
{
    const std::string a = ::testing::TempDir() + "/kd_dev_a.log";
    const std::string b = ::testing::TempDir() + "/kd_dev_b.log";
    // Files left by an earlier run could bring in old lines and spoil the checks for foreign or
    // repeated ones.
    std::remove(a.c_str());
    std::remove(b.c_str());
    KD_t *da = make();
    KD_t *db = make();
    // The call answers 1 when the module is added and 0 when it is not: here for an empty mask, a
    // null device and a path whose directory does not exist.
    EXPECT_EQ(KD_dev_logging_enable_file(da, a.c_str(), 0), 0);
    EXPECT_EQ(KD_dev_logging_enable_file(nullptr, a.c_str(), 4), 0);
    EXPECT_EQ(KD_dev_logging_enable_file(da, "/nonexistent/dir/x.log", 4), 0);
    ASSERT_EQ(KD_dev_logging_enable_file(da, a.c_str(), 0x7F), 1);
    ASSERT_EQ(KD_dev_logging_enable_file(da, a.c_str(), 0x7F), 1); // replaces the first
    ASSERT_EQ(KD_dev_logging_enable_file(db, b.c_str(), 0x7F), 1);
    open(da);
    open(db);
    // Removing a module writes what it still has queued, so both files are complete before they
    // are read.
    KD_dev_logging_cancel(da);
    KD_dev_logging_cancel(db);
    const std::string la = read_file(a);
    const std::string lb = read_file(b);
    EXPECT_TRUE(has(la, prefix_of(da) + "OP START (1): open")) << la;
    EXPECT_TRUE(has(lb, prefix_of(db) + "OP START (1): open")) << lb;
    EXPECT_FALSE(has(la, prefix_of(db)));
    EXPECT_FALSE(has(lb, prefix_of(da)));
    // The file module was replaced, not doubled: each line once.
    const std::string line = prefix_of(da) + "OP START (1): open";
    // First and last match at the same place means one occurrence. Two missing matches would also
    // compare equal, but the presence check above rules that out.
    EXPECT_EQ(la.find(line), la.rfind(line));
    std::remove(a.c_str());
    std::remove(b.c_str());
}

TEST_F(FwTest, BufferTakenOnce)
{
    KD_t *dev = make();
    EXPECT_EQ(KD_dev_logging_get_buffer(dev), nullptr);
    KD_dev_logging_enable_buffer(dev, 0, 0, 0); // mask 0: nothing added
    EXPECT_EQ(KD_dev_logging_get_buffer(dev), nullptr);
    KD_dev_logging_enable_buffer(dev, KD_LOG_INFO, 0, 0);
    // A cheap way to get an INFO line: it works on a device that was never opened and starts no
    // operation.
    EXPECT_EQ(KD_isop_running(dev), 0);
    char *first = KD_dev_logging_get_buffer(dev);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(has(first, "Is op running?"));
    K_free(first);
    // Taking the text also removed the module, so there is nothing to hand out until a buffer is
    // enabled again.
    EXPECT_EQ(KD_dev_logging_get_buffer(dev), nullptr);
    KD_dev_logging_enable_buffer(dev, KD_LOG_INFO, 0, 0);
    // Cancelling drops the module with its text, and a second cancel finds nothing to do. The
    // file, console and null-device calls below must likewise simply return.
    KD_dev_logging_cancel_buffer(dev);
    KD_dev_logging_cancel_buffer(dev);
    EXPECT_EQ(KD_dev_logging_get_buffer(dev), nullptr);
    KD_dev_logging_cancel_file(dev);
    KD_dev_logging_cancel_console(dev);
    KD_dev_logging_cancel(nullptr);
}

TEST_F(FwTest, HexDumpsAndTlv)
{
    KD_t *dev = make();
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    // A null pointer gives the "no data" line whatever the length says; the 5 bytes are not read.
    dev_log_hexdump(dev, KD_LOG_IO, nullptr, 5);
    // Sixteen bytes fill exactly one row: the offset, two groups of eight hex bytes, then the same
    // bytes as text.
    dev_log_hexdump(dev, KD_LOG_IO, "0123456789:;<=>?", 16);
    // Two elements: 9F02 with 6 bytes of value, then 5A with 8 bytes holding the card number. The
    // first must show up by its tag, the second's digits must not.
    dev_log_tlv(dev, KD_LOG_DETAIL, "9F02060000000010005A084111111111111111");
    dev_log_tlv(dev, KD_LOG_DETAIL, "not tlv");
    const std::string log = take_log(dev);
    EXPECT_TRUE(has(log, "\t<No Data>")) << log;
    EXPECT_TRUE(has(log, "\t0000  30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?")) << log;
    EXPECT_TRUE(has(log, "9F02")) << log;
    EXPECT_FALSE(has(log, "4111111111111111")) << log;
    EXPECT_STREQ(log_level_to_str(0), "NONE");
    EXPECT_STREQ(log_level_to_str(KD_LOG_DETAIL), "DETAIL");
    // Only a single level has a name; 3 is not the value of one.
    EXPECT_STREQ(log_level_to_str(3), "UNKNOWN");
}

TEST_F(FwTest, ResultDumpMasksCardDataAndKeys)
{
    KD_t *dev = make();
    open(dev);
    KD_dev_logging_enable_buffer(dev, KD_LOG_DEBUG, 0, 0);
    // One key for each kind of secret, plus a serial number that must stay readable. The icc value
    // is chip data whose first element, 5A, holds the card number.
    of(dev).slots[SLOT_INFO] = script({
        set_key("trackdata", "%B4111111111111111^DOE/J^2512?"),
        set_key("account", "4111111111111111"),
        set_key("expdate", "1225"),
        set_key("pin", "0123456789ABCDEF"),
        set_key("e2e_key", "00112233"),
        set_key("icc", "5A0841111111111111119F2701809F3602001A"),
        set_key("serialnum", "123-456-789"),
    });
    cb_rec rec;
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    // The caller still gets everything.
    EXPECT_EQ(rec.get("account"), "4111111111111111");
    std::string log = take_log(dev, KD_LOG_DEBUG);
    EXPECT_FALSE(has(log, "4111111111111111")) << log;
    EXPECT_FALSE(has(log, "0123456789ABCDEF")) << log;
    EXPECT_FALSE(has(log, "00112233")) << log;
    EXPECT_FALSE(has(log, "1225")) << log;
    // The mask keeps the length of the value: the track string has 30 characters.
    EXPECT_TRUE(has(log, "\ttrackdata = <masked, 30 bytes>")) << log;
    EXPECT_TRUE(has(log, "\ticc = <masked, ")) << log;
    EXPECT_TRUE(has(log, "\tserialnum = 123-456-789")) << log;

    // Chip data without the card number stays readable.
    of(dev).slots[SLOT_INFO] = script({set_key("icc", "9F2701809F3602001A"), set_key("error", "x")});
    // Without the reset the wait below would be satisfied by the first operation's callback and
    // the log taken too early.
    rec.calls = 0;
    ASSERT_EQ(KD_dev_info(dev, cb_rec::cb, &rec), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    log = take_log(dev, KD_LOG_DEBUG);
    EXPECT_TRUE(has(log, "\ticc = 9F2701809F3602001A\n\terror = x")) << log;

    // For icc the value decides, not the key: "yes" passes, while "zz", which is not hex, counts
    // as sensitive. Templates are searched too: 70 0A wraps 5A 08 and eight bytes of card number,
    // and BF0C 0F wraps 61 0D, which wraps 5F20 0A, the cardholder name. The last row's 77 09
    // holds only 9F27 and 9F36, so it stays readable.
    struct {
        const char *key, *value;
        int sensitive;
    } keys[] = {
        {"e_trackdata", "x", 1}, {"cardholdername", "DOE", 1}, {"cv", "123", 1}, {"zip", "12345", 1},
        {"PinBlock", "x", 1}, {"icc", "yes", 0}, {"icc", "zz", 1}, {"confirmed", "yes", 0}, {"language", "FR", 0},
        {"ksn", "FFFF", 1}, {"e_id", "IngenicoDUKPT|FFFF9876543210E00007", 1}, {"macdata", "x", 1},
        {"mac", "x", 1}, {"image", "abc", 0},
        // Card data inside a template (70, 77) or nested deeper still.
        {"icc", "700A5A0841111111111111119F2701809F3602001A", 1},
        {"icc", "9F270180770E570C4111111111111111D2512201", 1},
        {"icc", "BF0C0F610D5F200A444F452F4A4F484E2020", 1},
        {"icc", "77099F2701809F3602001A", 0},
    };
    for (const auto &k : keys)
        EXPECT_EQ(dev_log_key_is_sensitive(k.key, k.value), k.sensitive) << k.key << " = " << k.value;
}

TEST_F(FwTest, ConsoleModule)
{
    KD_t *dev = make();
    // Capture starts before the module is added and ends after it is removed, so queued lines land
    // inside it.
    testing::internal::CaptureStdout();
    KD_dev_logging_enable_console(dev, KD_LOG_INFO);
    EXPECT_EQ(KD_isop_running(dev), 0);
    KD_dev_logging_cancel_console(dev); // removing a module writes what it queued
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, prefix_of(dev) + "Is op running?")) << out;
    EXPECT_FALSE(has(out, "Op is NOT running")) << out; // DETAIL
}

} // namespace
} // namespace kdtest
