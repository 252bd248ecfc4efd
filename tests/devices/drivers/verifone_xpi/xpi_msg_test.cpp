// The XPI message layer on its own: the frame parser fed each stream at
// every split point (replies measured by their length field with 0x03 in
// their data and in the length field itself, plain replies, a lone EOT, a
// wrong LRC), and the packers of command bodies (BCD, length-prefixed
// numbers, display lines).
#include <gtest/gtest.h>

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
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string out;
        xpi_put_lines(out, r.text, r.lines, r.width, r.hard);
        EXPECT_EQ(kdsim::printable(kdsim::bytes(out)), kdsim::printable(kdsim::bytes(r.out)));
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
}

} // namespace
