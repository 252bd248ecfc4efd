// The XPI message layer on its own: the frame parser fed each stream at
// every split point (replies measured by their length field with 0x03 in
// their data and in the length field itself, plain replies, a lone EOT, a
// wrong LRC), and the packers of command bodies (BCD, length-prefixed
// numbers, display lines).
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "kdsim/kdsim.h"
#include "xpi.h"

#define FS "\x1c"

namespace {

using kdsim::Bytes;

// What the message layer gets out of a stream: each result 0 (message)
// and 5 (wrong LRC) in order, the message of each 0.
struct taken {
    std::vector<int> results;
    std::vector<std::string> messages;
    size_t left = 0;  // bytes still buffered
};

// Runs the parser as the message layer does after each read: while it
// takes frames (0 or 5); a read stops at any other result.
void drain(K_parser_t *in, taken &t)
{
    for (;;) {
        K_parser_t *msg = nullptr;
        const int rc = xpi_frame_parse(nullptr, in, &msg, 2);
        if (rc != XPI_FRAME_OK && rc != XPI_FRAME_BAD_LRC) {
            EXPECT_EQ(msg, nullptr);
            return;
        }
        t.results.push_back(rc);
        if (rc == XPI_FRAME_OK) {
            EXPECT_NE(msg, nullptr);
            if (msg)
                t.messages.emplace_back(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg));
        } else {
            EXPECT_EQ(msg, nullptr) << "a frame with a wrong LRC reached the driver";
        }
        K_parser_destroy(msg);
    }
}

// The stream given in two reads, cut at split.
taken feed_split(const Bytes &stream, size_t split)
{
    taken t;
    K_parser_t *in = K_parser_create();
    K_parser_append(in, stream.data(), split);
    drain(in, t);
    K_parser_append(in, stream.data() + split, stream.size() - split);
    drain(in, t);
    t.left = K_parser_remaining(in);
    K_parser_destroy(in);
    return t;
}

// A device's length-field reply: id, status, 16-bit length, data.
std::string length_reply(const std::string &id, const std::string &status, const std::string &data)
{
    return id + status + static_cast<char>(data.size() >> 8) + static_cast<char>(data.size() & 0xFF) + data;
}

Bytes frame(const std::string &payload, bool good = true)
{
    return kdsim::stx_frame(payload, good);
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(XpiFrameParser, EveryStreamReadsTheSameAtEverySplitPoint)
{
    // TLV data of a card entry with ETX bytes inside (9F03 and a value 03).
    const std::string chip("\x9F\x03\x06\x00\x00\x00\x00\x03\x03\x9F\x39\x01\x05", 13);
    // A length of 3: the low byte of the length field is 0x03.
    const std::string three("\x5A\x01\x03", 3);
    // A length of 0x0300: the high byte is 0x03.
    const std::string long_data(0x300, '\x03');
    struct row {
        const char *name;
        Bytes stream;
        std::vector<int> results;
        std::vector<std::string> messages;
    };
    const std::vector<row> rows = {
        {"C31 with ETX bytes in its data", frame(length_reply("C31", "00", chip)), {0},
         {length_reply("C31", "00", chip)}},
        {"C31 whose length byte is 0x03", frame(length_reply("C31", "00", three)), {0},
         {length_reply("C31", "00", three)}},
        {"C36 whose length's high byte is 0x03", frame(length_reply("C36", "00", long_data)), {0},
         {length_reply("C36", "00", long_data)}},
        {"lower-case id is measured too", frame(length_reply("c33", "00", three)), {0},
         {length_reply("c33", "00", three)}},
        {"plain reply to its ETX", frame("D3000"), {0}, {"D3000"}},
        {"S95 answer (no id)", frame("00MX915" FS "08.30"), {0}, {"00MX915" FS "08.30"}},
        {"lone EOT, then a reply", Bytes{XPI_EOT} + frame("E01NOE"), {0, 0}, {"\x04", "E01NOE"}},
        {"wrong LRC, then the frame again", frame("E01NOE", false) + frame("E01NOE"), {5, 0}, {"E01NOE"}},
        {"length reply with a wrong LRC", frame(length_reply("C31", "00", chip), false), {5}, {}},
        {"two replies in a row", frame(length_reply("C34", "00", three)) + frame("C2500"), {0, 0},
         {length_reply("C34", "00", three), "C2500"}},
        // Every reply of the length table is measured by its length field.
        {"C20 with ETX bytes in its data", frame(length_reply("C20", "00", chip)), {0},
         {length_reply("C20", "00", chip)}},
        {"C53 with ETX bytes in its data", frame(length_reply("C53", "00", chip)), {0},
         {length_reply("C53", "00", chip)}},
        {"C54 with ETX bytes in its data", frame(length_reply("C54", "00", chip)), {0},
         {length_reply("C54", "00", chip)}},
        {"E02 with ETX bytes in its data", frame(length_reply("E02", "00", chip)), {0},
         {length_reply("E02", "00", chip)}},
        {"lower-case e02 too", frame(length_reply("e02", "00", three)), {0}, {length_reply("e02", "00", three)}},
    };
    for (const row &r : rows) {
        for (size_t split = 0; split <= r.stream.size(); ++split) {
            SCOPED_TRACE(std::string(r.name) + ", split at " + std::to_string(split));
            const taken t = feed_split(r.stream, split);
            ASSERT_EQ(t.results, r.results);
            ASSERT_EQ(t.messages, r.messages);
            ASSERT_EQ(t.left, 0u);
        }
    }
}

TEST(XpiFrameParser, WaitsForWhatIsNotThereYet)
{
    const std::string three("\x5A\x01\x03", 3);
    const Bytes c31 = frame(length_reply("C31", "00", three));
    struct row {
        const char *name;
        Bytes input;
        int result;
    };
    const row rows[] = {
        {"nothing", {}, XPI_FRAME_NOTHING},
        {"three bytes", Bytes(c31.begin(), c31.begin() + 3), XPI_FRAME_NOTHING},
        // The length field ends at byte 8: until then no ETX is looked for.
        {"header without its last length byte", Bytes(c31.begin(), c31.begin() + 7), XPI_FRAME_INCOMPLETE},
        {"whole header, 0x03 as the length", Bytes(c31.begin(), c31.begin() + 8), XPI_FRAME_INCOMPLETE},
        {"counted data without ETX", Bytes(c31.begin(), c31.end() - 2), XPI_FRAME_INCOMPLETE},
        // The counted frame is whole with its LRC only.
        {"counted frame without its LRC", Bytes(c31.begin(), c31.end() - 1), XPI_FRAME_INCOMPLETE},
        {"plain frame without ETX", kdsim::bytes("\x02" "D3000"), XPI_FRAME_INCOMPLETE},
        {"plain frame without its LRC", kdsim::bytes("\x02" "D3000\x03"), XPI_FRAME_NO_LRC},
        {"noise first", kdsim::bytes("xx\x02" "D3000\x03"), XPI_FRAME_NOT_START},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        K_parser_t *in = K_parser_create_copy(r.input.data(), r.input.size());
        K_parser_t *msg = nullptr;
        EXPECT_EQ(xpi_frame_parse(nullptr, in, &msg, 2), r.result);
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(K_parser_remaining(in), r.input.size()) << "bytes of an unfinished frame were taken";
        K_parser_destroy(in);
    }
}

// A lone EOT from the device opens the line again: a frame queued behind
// one the device never acknowledged goes out at once.
TEST(XpiFrameParser, LoneEotSendsTheQueuedFrame)
{
    KD_init();
    K_event_t *loop = K_event_create(0);
    KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_VERIFONE_VX, "/nonexistent", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    auto written = [&] {
        std::string out(reinterpret_cast<const char *>(K_buf_data(dev->tx_buf)), K_buf_len(dev->tx_buf));
        K_buf_clear(dev->tx_buf);
        return out;
    };
    const Bytes z50 = frame("Z50"), s01 = frame("S01");
    framing_send_message(dev, "Z50", 3);
    EXPECT_EQ(written(), std::string(z50.begin(), z50.end()));
    framing_send_message(dev, "S01", 3);  // waits for Z50's ACK
    EXPECT_EQ(written(), "");
    const uint8_t eot = XPI_EOT;
    K_parser_t *in = K_parser_create_copy(&eot, 1);
    K_parser_t *msg = nullptr;
    EXPECT_EQ(xpi_frame_parse(dev, in, &msg, 2), XPI_FRAME_OK);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(K_parser_remaining(msg), 1u);
    EXPECT_EQ(written(), std::string(s01.begin(), s01.end()));
    K_parser_destroy(msg);
    K_parser_destroy(in);
    framing_reset(dev);
    KD_destroy(dev, nullptr, nullptr);
    for (int i = 0; i < 5; ++i)
        K_event_run_once(loop, 5);
    K_event_destroy(loop);
    KD_deinit();
}

TEST(XpiFrameParser, LrcFlags)
{
    // Flag 1 takes STX into the LRC as well (2, the message layer's, only
    // ETX).
    Bytes with_stx = kdsim::stx_frame("D300");
    with_stx.back() ^= XPI_STX;
    for (const auto &[flags, result] : {std::pair{3, XPI_FRAME_OK}, std::pair{2, XPI_FRAME_BAD_LRC}}) {
        K_parser_t *in = K_parser_create_copy(with_stx.data(), with_stx.size());
        K_parser_t *msg = nullptr;
        EXPECT_EQ(xpi_frame_parse(nullptr, in, &msg, flags), result) << flags;
        K_parser_destroy(msg);
        K_parser_destroy(in);
    }
}

std::string hex_of(const std::string &bytes)
{
    return kdsim::to_hex(kdsim::Bytes(bytes.begin(), bytes.end()));
}

TEST(XpiPackers, Bcd)
{
    struct row {
        const char *digits;
        uint8_t fill;
        size_t min;
        const char *hex;
    };
    const row rows[] = {
        {"123", 0, 4, "01 23 00 00"},  {"FFFF", 0, 2, "FF FF"}, {"1234", 0xFF, 0, "12 34"},
        {"9", 0, 1, "09"},             {"", 0xFF, 2, "FF FF"},  {"a0000000031010", 0, 0, "A0 00 00 00 03 10 10"},
        {"12345678", 0, 2, "12 34 56 78"},  // a longer text is never cut
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.digits);
        std::string out;
        EXPECT_TRUE(xpi_put_bcd(out, r.digits, r.fill, r.min));
        EXPECT_EQ(hex_of(out), r.hex);
    }
    std::string out = "x";
    EXPECT_FALSE(xpi_put_bcd(out, "12G4", 0, 0));
    EXPECT_EQ(out, "x");
}

TEST(XpiPackers, LengthPrefixedNumber)
{
    const std::pair<uint64_t, const char *> rows[] = {
        {0, "00"}, {1, "01 01"}, {123, "01 7B"}, {1000, "02 03 E8"}, {0x1000000, "04 01 00 00 00"},
        {UINT64_MAX, "08 FF FF FF FF FF FF FF FF"},
    };
    for (const auto &[value, hex] : rows) {
        std::string out;
        xpi_put_uint_lv(out, value);
        EXPECT_EQ(hex_of(out), hex) << value;
    }
}

TEST(XpiPackers, DisplayLines)
{
    struct row {
        const char *text;
        size_t lines, width;
        bool hard;
        const char *out;
    };
    const row rows[] = {
        {"HELLO", 4, 16, false, "HELLO" FS " " FS FS FS},
        {"", 4, 16, false, FS FS FS FS},
        {"PLEASE INSERT YOUR CARD NOW", 4, 16, false, "PLEASE INSERT" FS "YOUR CARD NOW" FS FS FS},
        {"ABCDEFGHIJKLMNOPQRSTUV", 4, 16, false, "ABCDEFGHIJKLMNOP" FS "QRSTUV" FS FS FS},
        {"ABCDEF GHIJ", 2, 8, true, "ABCDEF G" FS "HIJ" FS},
        {"ONE TWO THREE FOUR FIVE", 2, 9, false, "ONE TWO" FS "THREE" FS},
        {" LEADING SPACE CUT", 2, 9, false, " LEADING" FS "SPACE CUT" FS},
        {"SELECT PAYMENT TYPE", 2, 9, false, "SELECT" FS "PAYMENT" FS},
        {"EXACTLY SIXTEEN!", 4, 16, false, "EXACTLY SIXTEEN!" FS " " FS FS FS},
        {"HELLO", 1, 16, false, "HELLO" FS},
        {"TIP", 2, 9, false, "TIP" FS " " FS},
        // The only space within the width is the first byte: cut at the width.
        {" ABCDEFGHIJ", 2, 9, false, " ABCDEFGH" FS "IJ" FS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string out;
        xpi_put_lines(out, r.text, r.lines, r.width, r.hard);
        EXPECT_EQ(kdsim::printable(kdsim::bytes(out)), kdsim::printable(kdsim::bytes(r.out)));
    }
}

// Every model the driver runs, its code and its capabilities: the MX8xx
// and MX9xx may capture a signature, the others not.
TEST(XpiTables, EveryModelItsCodeAndCapabilities)
{
    struct row {
        const char *name;
        int32_t code;
        uint32_t caps;
    };
    const row rows[] = {
        {"e210", 1, 0x27FEB},  {"e255", 2, 0x27FEB},  {"e315", 3, 0x27FEB},   {"e335", 4, 0x27FEB},
        {"mx860", 5, 0x27FFB}, {"mx870", 6, 0x27FFB}, {"mx880", 7, 0x27FFB},  {"mx915", 8, 0x27FFB},
        {"mx925", 9, 0x27FFB}, {"sc5000", 10, 0x27FEB}, {"vx805", 11, 0x27FEB}, {"vsp200", 12, 0x27FEB},
        {"vx700", 13, 0x27FEB}, {"vx810", 14, 0x27FEB}, {"vx520", 15, 0x27FEB}, {"vx680", 16, 0x27FEB},
        {"vx820", 17, 0x27FEB},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string upper = r.name;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(xpi_model_from_name(r.name), r.code);
        EXPECT_EQ(xpi_model_from_name(upper), r.code);
        EXPECT_EQ(xpi_model_caps(r.code), r.caps);
        // A longer or shorter name is another model.
        EXPECT_EQ(xpi_model_from_name(std::string(r.name) + "0"), 0);
        EXPECT_EQ(xpi_model_from_name(std::string(r.name).substr(1)), 0);
    }
    EXPECT_EQ(xpi_model_caps(0), 0u);
    EXPECT_EQ(xpi_model_caps(-1), 0u);
}

// The three reply-status tables, row by row: what the operation ends with
// and the error text the caller reads.
TEST(XpiTables, ReplyStatusTables)
{
    struct row {
        int status;
        KD_result_t code;
        const char *text;
    };
    const std::vector<row> s_rows = {
        {0, KD_RESULT_SUCCESS, ""}, {1, KD_RESULT_BADREAD, "Bad read"}, {2, KD_RESULT_TIMEOUT, "Timeout"},
        {3, KD_RESULT_CANCEL, "Canceled"},
    };
    const std::vector<row> emv_rows = {
        {0, KD_RESULT_SUCCESS, ""},
        {21, KD_RESULT_SUCCESS, ""},
        {1, KD_RESULT_DEVICE_ERROR, "Invalid command code"},
        {2, KD_RESULT_DEVICE_ERROR, "Invalid format"},
        {3, KD_RESULT_DEVICE_ERROR, "Response has more packets"},
        {4, KD_RESULT_DEVICE_ERROR, "Previous step missing"},
        {5, KD_RESULT_DEVICE_ERROR, "Invalid configuration"},
        {6, KD_RESULT_TIMEOUT, "Timeout"},
        {7, KD_RESULT_TIMEOUT, "Timeout"},
        {8, KD_RESULT_CANCEL, "Canceled"},
        {9, KD_RESULT_DEVICE_ERROR, "Communication with device failed"},
        {10, KD_RESULT_DEVICE_ERROR, "Chip reader failure"},
        {22, KD_RESULT_FAILURE_ICC, "ICC failure"},
        {23, KD_RESULT_CARDREMOVED, "Card removed"},
        {24, KD_RESULT_CARDAPPBLOCKED, "Card blocked"},
        {25, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
        {42, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
        {26, KD_RESULT_BADREAD, "Bad read"},
        {31, KD_RESULT_FAILURE_CLESS, "Contactless failure"},
        {91, KD_RESULT_CARDDECLINE, "Declined by card"},
    };
    const std::vector<row> d_rows = {
        {0, KD_RESULT_SUCCESS, ""},
        {1, KD_RESULT_DEVICE_ERROR, "Failure. Wrong or invalid parameter"},
        {2, KD_RESULT_DEVICE_ERROR, "Invalid data format"},
        {4, KD_RESULT_DEVICE_ERROR, "Error opening file"},
        {5, KD_RESULT_DEVICE_ERROR, "Error reading file"},
        {6, KD_RESULT_DEVICE_ERROR, "Error writing to file"},
        {7, KD_RESULT_DEVICE_ERROR, "Error closing file"},
        {8, KD_RESULT_DEVICE_ERROR, "Error in table record"},
        {9, KD_RESULT_DEVICE_ERROR, "Table filename duplication"},
    };
    const struct {
        const char *name;
        const xpi_status_row *(*find)(int);
        const std::vector<row> &rows;
    } tables[] = {{"S", xpi_status_s, s_rows}, {"EMV", xpi_status_emv, emv_rows}, {"D", xpi_status_d, d_rows}};
    for (const auto &t : tables) {
        SCOPED_TRACE(t.name);
        std::set<int> known;
        for (const row &r : t.rows) {
            SCOPED_TRACE(r.status);
            known.insert(r.status);
            const xpi_status_row *got = t.find(r.status);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->code, r.code);
            EXPECT_STREQ(got->text, r.text);
        }
        // Every other status is unknown (for the D replies 03 as well).
        for (int status = 0; status <= 99; ++status)
            if (!known.count(status)) {
                EXPECT_EQ(t.find(status), nullptr) << status;
            }
    }
}

TEST(XpiTables, ModelsVersionsCapabilities)
{
    EXPECT_EQ(xpi_model_from_name("MX915"), XPI_MODEL_MX915);
    EXPECT_EQ(xpi_model_from_name("mx915"), XPI_MODEL_MX915);
    EXPECT_EQ(xpi_model_caps(xpi_model_from_name("MX915")), 0x27FFBu);
    EXPECT_EQ(xpi_model_from_name("vx820"), 17);
    EXPECT_EQ(xpi_model_caps(17), 0x27FEBu);
    EXPECT_EQ(xpi_model_caps(xpi_model_from_name("MX860")), 0x27FFBu);
    EXPECT_EQ(xpi_model_caps(xpi_model_from_name("MX925")), 0x27FFBu);
    EXPECT_EQ(xpi_model_caps(xpi_model_from_name("E210")), 0x27FEBu);
    EXPECT_EQ(xpi_model_from_name("MX9150"), 0);
    EXPECT_EQ(xpi_model_from_name(""), 0);
    EXPECT_EQ(xpi_model_caps(0), 0u);
    EXPECT_FALSE(xpi_version_supported(822));
    EXPECT_TRUE(xpi_version_supported(823));
    EXPECT_TRUE(xpi_version_supported(1100));
}

TEST(XpiLog, CardDataIsMasked)
{
    const std::string chip = length_reply("C31", "00", "\x57\x08\x47\x61\x73\x90\x01\x01\x00\x10");
    const std::string out = xpi_msg_log_text(chip, true);
    EXPECT_EQ(out.find("\\x47\\x61"), std::string::npos) << out;
    EXPECT_NE(out.find("C3100<masked"), std::string::npos) << out;
    // A swipe answer: status only.
    const std::string swipe = "00;4761739001010010=2512?" FS "%B4761739001010010^NAME^2512?";
    EXPECT_EQ(xpi_msg_log_text(swipe, true), "00;<masked, " + std::to_string(swipe.size() - 3) + " bytes>");
    // Commands and other replies stay readable.
    EXPECT_EQ(xpi_msg_log_text("D3000", true), "D3000");
    EXPECT_EQ(xpi_msg_log_text("S14HELLO" FS, false), "S14HELLO<FS>");
    // Whatever carries card data or an entered value shows its id (and
    // status) only.
    const std::pair<std::string, std::string> masked[] = {
        {length_reply("C33", "00", "\x5A\x08\x47\x61"), "C3300<masked, 6 bytes>"},
        {length_reply("C34", "00", "\x57\x01\x47"), "C3400<masked, 5 bytes>"},
        {length_reply("C36", "00", "\x5A\x01\x47"), "C3600<masked, 5 bytes>"},
        {"E070008KEY" FS "02" FS "AgAAAA==", "E0700<masked, 17 bytes>"},
        {"Z5112345", "Z51<masked, 5 bytes>"},
        {"Z62.4111111111111111", "Z62<masked, 17 bytes>"},
        {"710FFFF9876543210E000010123456789ABCDEF", "710<masked, 36 bytes>"},
    };
    for (const auto &[msg, shown] : masked) {
        const bool incoming = msg.rfind("Z62", 0) != 0;
        EXPECT_EQ(xpi_msg_log_text(msg, incoming), shown) << shown;
    }
}

TEST(XpiText, ControlBytesAndDelBecomeBlanks)
{
    EXPECT_EQ(xpi_text_clean("A\x03" "B\x1C" "C\x7F" "D\x1F" "E~"), "A B C D E~");
}

} // namespace
