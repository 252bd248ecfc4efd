// The ID TECH frame codec: frames written (checked against the simulator's
// own frames and the known vector), frames parsed with every failure code
// and what each leaves of the input, frames taken from a device with their
// drop messages, and the field readers and writers of the replies.
#include <random>

#include "idtech_fixture.h"

namespace idtest {
namespace {

// What the io below a write received.
Bytes written_by(const std::function<bool(K_io_t *, K_buf_t *)> &write, bool *ok)
{
    K_event_t *loop = K_event_create(0);
    K_io_t *a = nullptr;
    K_io_t *b = nullptr;
    // Bytes written to a come out at b: the write under test gets a, and b plays the line below
    // it.
    EXPECT_EQ(K_io_pair_create(&a, &b), K_OK);
    struct sink {
        Bytes got;
        static void event(K_io_t *io, int ev, void *arg)
        {
            if (ev != K_IO_EVENT_READ)
                return;
            uint8_t chunk[4096];
            size_t n = 0;
            // Reads until nothing more is ready and appends each piece, so a frame larger than the
            // 4096-byte chunk still ends up whole in got.
            while (K_io_read(io, chunk, sizeof chunk, &n) == K_OK)
                static_cast<sink *>(arg)->got.insert(static_cast<sink *>(arg)->got.end(), chunk, chunk + n);
        }
    } peer;
    K_event_io_add(loop, a, [](K_io_t *, int, void *) {}, nullptr);
    // The callback holds a pointer to the local peer, so b has to be destroyed before this
    // function returns.
    K_event_io_add(loop, b, sink::event, &peer);
    buf_ptr buf;
    *ok = write(a, buf);
    // Until nothing is ready several times in a row: a socket pair hands
    // written bytes over at once (nothing at all is a result too).
    for (int idle = 0, i = 0; idle < 20 && i < 100000; ++i)
        idle = K_event_poll(loop) ? 0 : idle + 1;
    K_io_destroy(a);
    K_io_destroy(b);
    K_event_run_once(loop, 5);
    K_event_destroy(loop);
    return peer.got;
}

// A frame is 02, the data length in two bytes (low byte first), the data, LRC, CKSUM and 03. LRC
// is the XOR of the data bytes, CKSUM their sum modulo 256.
TEST(IdtechFrame, WrittenFrames)
{
    struct row {
        const char *name;
        Bytes data;
        Bytes expected; // empty: the simulator's frame of data
    };
    // 300 is 0x012C, so the length field is 2C 01 and both of its bytes count. The varying fill
    // makes lost or reordered bytes show in the comparison.
    Bytes big(300);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + 1);
    // For 78 31 the XOR is 49 and the sum A9. For FF 02 the XOR is FD, and the sum 0x101 keeps
    // only its low byte, 01.
    const row rows[] = {
        {"known vector", hexb("000102"), hexb("02 0300 000102 03 03 03")},
        {"a command", hexb("7831"), hexb("02 0200 7831 49 A9 03")},
        {"checksum wraps", hexb("FF02"), hexb("02 0200 FF02 FD 01 03")},
        {"length above 255", big, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bool ok = false;
        const Bytes got = written_by(
            [&](K_io_t *io, K_buf_t *buf) { return idtech_frame_write(io, buf, r.data.data(), r.data.size()); }, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(hexs(got), hexs(r.expected.empty() ? sim::frame(r.data) : r.expected));
    }
    // Both start at 9, a value neither call yields, so a result that was not stored would show.
    // The second call must likewise overwrite the 3s with the zeros of empty data.
    uint8_t lrc = 9, ck = 9;
    idtech_lrc_cksum(hexb("000102").data(), 3, &lrc, &ck);
    EXPECT_EQ(lrc, 3);
    EXPECT_EQ(ck, 3);
    idtech_lrc_cksum(nullptr, 0, &lrc, &ck);
    EXPECT_EQ(lrc, 0);
    EXPECT_EQ(ck, 0);
}

TEST(IdtechFrame, WriteRefusalsAndHex)
{
    bool ok = false;
    // Empty data: true, nothing written.
    Bytes got = written_by([](K_io_t *io, K_buf_t *buf) { return idtech_frame_write(io, buf, nullptr, 0); }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got.empty());
    // Over 0xFFFF bytes, or no io or buffer: false.
    Bytes huge(0x10000, 1);
    // 0x10000 is one more than the 16-bit length field can state. The refusal has to come before
    // the first byte goes out, hence the check that got is empty.
    got = written_by([&](K_io_t *io, K_buf_t *buf) { return idtech_frame_write(io, buf, huge.data(), huge.size()); },
                     &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(got.empty());
    buf_ptr buf;
    // The size is 1 here, so the missing io is the only reason left to refuse.
    EXPECT_FALSE(idtech_frame_write(nullptr, buf, huge.data(), 1));
    // Hexadecimal text in either case; text that does not decode is refused.
    got = written_by([](K_io_t *io, K_buf_t *buf) { return idtech_frame_write_hex(io, buf, "7a31"); }, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hexs(got), hexs(sim::frame(hexb("7A31"))));
    // G is no hexadecimal digit. The digits that do decode must not be sent as a shorter frame
    // either.
    got = written_by([](K_io_t *io, K_buf_t *buf) { return idtech_frame_write_hex(io, buf, "7G31"); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(got.empty());
}

TEST(IdtechFrame, RandomFramesRoundTrip)
{
    // The fixed seed gives the same 200 frames on every run, so a failure can be repeated.
    std::mt19937 rng(31);
    for (int i = 0; i < 200; ++i) {
        // Sizes run from 1 to 400, which covers lengths on both sides of 255.
        Bytes data(1 + rng() % 400);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        parser_ptr in(sim::frame(data));
        parser_ptr out(Bytes{});
        ASSERT_EQ(idtech_frame_parse(in, out), IDTECH_FRAME_OK);
        EXPECT_EQ(rest_hex(out), hexs(data));
        EXPECT_TRUE(K_parser_empty(in));
    }
}

TEST(IdtechFrame, ParseCodes)
{
    struct row {
        const char *name;
        Bytes input;
        int code;
        const char *data; // the frame's data on success
        const char *left; // what the input holds afterwards
    };
    // The bytes are 02 0200 0601 07 07 03: LRC at index 5, CKSUM at index 6, 8 bytes in all.
    const Bytes good = sim::frame(hexb("0601"));
    Bytes good_and_more = good;
    good_and_more.insert(good_and_more.end(), {0x02, 0x01});
    Bytes cksum_only = good;
    cksum_only[6] ^= 0x10; // LRC still matches, CKSUM does not
    sim::FrameFaults long_field;
    // The length field then claims 4 data bytes where 2 follow, so the parser would need 10 bytes
    // and has 8.
    long_field.length_delta = 2;
    sim::FrameFaults no_stx, no_etx, bad_lrc;
    no_stx.bad_stx = true;
    no_etx.bad_etx = true;
    bad_lrc.bad_lrc = true;
    // Success consumes exactly one frame and keeps what follows; each failure here empties the
    // input. In the last row the length FFFF could not be met either, so its code shows that the
    // start byte is judged first.
    const row rows[] = {
        {"good, the next bytes kept", good_and_more, IDTECH_FRAME_OK, "0601", "0201"},
        {"no data", hexb("02 0000 00 00 03"), IDTECH_FRAME_OK, "", ""},
        {"5 bytes", hexb("02 0000 00 00"), IDTECH_FRAME_SHORT, nullptr, ""},
        {"shorter than its length", sim::frame(hexb("0601"), long_field), IDTECH_FRAME_SHORT, nullptr, ""},
        {"no STX", sim::frame(hexb("0601"), no_stx), IDTECH_FRAME_NO_STX, nullptr, ""},
        {"LRC wrong", sim::frame(hexb("0601"), bad_lrc), IDTECH_FRAME_BAD_CHECK, nullptr, ""},
        {"CKSUM wrong, LRC right", cksum_only, IDTECH_FRAME_BAD_CHECK, nullptr, ""},
        {"no ETX", sim::frame(hexb("0601"), no_etx), IDTECH_FRAME_NO_ETX, nullptr, ""},
        {"STX checked before the length", hexb("05 FFFF 00 00 03"), IDTECH_FRAME_NO_STX, nullptr, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        parser_ptr in(r.input);
        parser_ptr out(Bytes{});
        EXPECT_EQ(idtech_frame_parse(in, out), r.code);
        if (r.data)
            EXPECT_EQ(rest_hex(out), r.data);
        else
            EXPECT_TRUE(K_parser_empty(out));
        EXPECT_EQ(rest_hex(in), r.left);
    }
    // Missing or shared parsers.
    parser_ptr in(good);
    // With one parser as both input and output the call reports a short frame and empties it,
    // although the frame in it is good.
    EXPECT_EQ(idtech_frame_parse(in, in), IDTECH_FRAME_SHORT);
    EXPECT_TRUE(K_parser_empty(in));
    EXPECT_EQ(idtech_frame_parse(nullptr, in), IDTECH_FRAME_SHORT);
}

// Adds nothing to its base; it gives the tests that need a device a suite name of their own.
class IdtechTake : public IdtechTest {};

TEST_F(IdtechTake, DropMessagesAndWhatIsLeft)
{
    KD_t *dev = offline();
    ASSERT_NE(dev, nullptr);
    sim::FrameFaults no_stx, no_etx, bad_lrc;
    no_stx.bad_stx = true;
    no_etx.bad_etx = true;
    bad_lrc.bad_lrc = true;
    Bytes two = sim::frame(hexb("0611"));
    const Bytes second = sim::frame(hexb("0622"));
    two.insert(two.end(), second.begin(), second.end());
    // A row below keeps a pointer into this string, so it must live as long as the table.
    const std::string second_hex = hexs(second);
    struct row {
        const char *name;
        Bytes rx;
        const char *taken;  // data of the frame taken, NULL: none
        const char *log;    // WARN text, NULL: none
        const char *left;   // rx_parser afterwards
    };
    // The 5-byte row is a frame for one data byte that lacks its CKSUM and ETX. A short frame has
    // no message of its own and is logged as an unknown error. An empty rx_parser is no error and
    // logs nothing.
    const row rows[] = {
        {"empty", {}, nullptr, nullptr, ""},
        {"one frame per take", two, "0611", nullptr, second_hex.c_str()},
        {"no STX", sim::frame(hexb("06"), no_stx), nullptr, "Message dropped, missing start character (STX).", ""},
        {"no ETX", sim::frame(hexb("06"), no_etx), nullptr, "Message dropped, missing end character (ETX).", ""},
        {"bad check", sim::frame(hexb("06"), bad_lrc), nullptr, "Message dropped, LRC/CKSUM verification failed.", ""},
        {"5 bytes", hexb("0201000606"), nullptr, "Message dropped, unknown error.", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        K_parser_clear(dev->rx_parser);
        K_parser_append(dev->rx_parser, r.rx.data(), r.rx.size());
        // Discards what was logged so far, so the log read after the take belongs to this row
        // alone.
        take_log(dev);
        K_parser_t *f = idtech_frame_take(dev);
        if (r.taken) {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(rest_hex(f), r.taken);
        } else {
            EXPECT_EQ(f, nullptr);
        }
        // The frame taken is a parser of its own that the caller must destroy; the rows without a
        // frame pass NULL here.
        K_parser_destroy(f);
        const std::string log = take_log(dev);
        if (r.log)
            EXPECT_TRUE(has(log, r.log)) << log;
        else
            EXPECT_FALSE(has(log, "Message dropped")) << log;
        EXPECT_EQ(rest_hex(dev->rx_parser), r.left);
    }
}

TEST_F(IdtechTake, ErrorReportSetsResultAndText)
{
    KD_t *dev = offline();
    ASSERT_NE(dev, nullptr);
    // One call has three effects, checked in turn: the device's result code, the "error" entry of
    // its result dictionary and a log line with a prefix.
    idtech_set_error(dev, KD_RESULT_TIMEOUT, "%s failed: %s", "get serial", "[Data Err] Timeout");
    EXPECT_EQ(dev->result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(result_get(dev, "error"), "get serial failed: [Data Err] Timeout");
    EXPECT_TRUE(has(take_log(dev), "ID TECH error message: get serial failed: [Data Err] Timeout"));
    // An empty format sets the code only; the earlier text stays.
    idtech_set_error(dev, KD_RESULT_CANCEL, "%s", "");
    EXPECT_EQ(dev->result, KD_RESULT_CANCEL);
    EXPECT_EQ(result_get(dev, "error"), "get serial failed: [Data Err] Timeout");
    // Records the error as idtech_set_error does and also returns SM_ERROR. A text that is not
    // empty replaces the earlier one.
    EXPECT_EQ(idtech_fail(dev, KD_RESULT_BADREAD, "second"), SM_ERROR);
    EXPECT_EQ(result_get(dev, "error"), "second");
}

TEST(IdtechFields, NumbersAndStatus)
{
    parser_ptr p(hexb("3412 FF"));
    uint16_t v = 1;
    EXPECT_TRUE(idtech_read_u16le(p, &v));
    EXPECT_EQ(v, 0x1234);
    // Only FF is left, one byte too few. The failed read sets v to 0 instead of leaving 0x1234 in
    // it.
    EXPECT_FALSE(idtech_read_u16le(p, &v));
    EXPECT_EQ(v, 0);

    parser_ptr q(hexb("0102030405060708 09"));
    uint64_t u = 0;
    // Nine bytes are there, so it is the width that is refused: a uint64_t holds 8. The refusal
    // consumes nothing, as the next read still starts at 01.
    EXPECT_FALSE(idtech_read_uint_le(q, &u, 9));
    EXPECT_TRUE(idtech_read_uint_le(q, &u, 8));
    EXPECT_EQ(u, 0x0807060504030201ull);
    EXPECT_FALSE(idtech_read_uint_le(q, &u, 2));

    parser_ptr s(hexb("F201 81"));
    // Status codes are read high byte first, unlike the numbers above: F2 01 gives 0xF201. With a
    // single byte left the result is 0.
    EXPECT_EQ(idtech_read_status(s), 0xF201);
    EXPECT_EQ(idtech_read_status(s), 0);

    struct row {
        uint64_t value;
        size_t n;
        bool ok;
        const char *text;
    };
    // A value that does not fit in n bytes is refused and nothing is written, as 0x10000 in 2
    // bytes. A width beyond 8 is allowed and padded with 00 at the high end.
    const row rows[] = {
        {0x1234, 2, true, "3412"},   {0x10000, 2, false, ""},     {0, 1, true, "00"},
        {0xFF, 1, true, "FF"},       {0x100, 1, false, ""},       {0x0102030405060708ull, 8, true, "0807060504030201"},
        {0xFFFFFFFFFFFFFFFFull, 9, true, "FFFFFFFFFFFFFFFF00"},
    };
    for (const row &r : rows) {
        buf_ptr b;
        EXPECT_EQ(idtech_put_uint_le_hex(b, r.value, r.n), r.ok) << r.value;
        EXPECT_EQ(b.str(), r.text) << r.value;
    }
    buf_ptr b;
    EXPECT_TRUE(idtech_put_u16le_hex(b, 0x0E));
    EXPECT_EQ(b.str(), "0E00");
}

TEST(IdtechFields, BcdDigits)
{
    struct row {
        const char *input;
        const char *digits; // NULL: none
        const char *left;
    };
    // The first byte counts the digits, which are packed two to a byte: count 3 reads 12 34 and
    // drops the last half, giving 123. Success uses up the whole input, even the surplus 56. A
    // digit above 9, a count of 0 or too few bytes fails with only the count byte consumed.
    const row rows[] = {
        {"04 123456", "1234", ""},
        {"03 1234", "123", ""},
        {"04 123F", nullptr, "123F"},
        {"02 F1", nullptr, "F1"},
        {"05 1234", nullptr, "1234"},
        {"00 1234", nullptr, "1234"},
        {"", nullptr, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        parser_ptr p(hexb(r.input));
        // The marker text shows that a failed read leaves the caller's string alone.
        std::string out = "unchanged";
        EXPECT_EQ(idtech_read_bcd_digits(p, &out), r.digits != nullptr);
        EXPECT_EQ(out, r.digits ? r.digits : "unchanged");
        EXPECT_EQ(rest_hex(p), r.left);
    }
}

TEST(IdtechFields, SkipAndMatch)
{
    struct row {
        const char *input;
        const char *pattern;
        int flags;
        bool found;
        const char *left;
    };
    // The position moves only when the pattern is found: to its first byte, or past it with the
    // consume flag. A partial match at the end of the input is not a match, an empty pattern
    // matches on the spot, and text that does not decode is never found.
    const row rows[] = {
        {"0102DFEE2502AABB", "DFEE2502", 0, true, "DFEE2502AABB"},
        {"0102DFEE2502AABB", "dfee2502", IDTECH_SKIP_CONSUME_PATTERN, true, "AABB"},
        {"0102DFEE25", "DFEE2502", 0, false, "0102DFEE25"},
        {"0102", "", 0, true, "0102"},
        {"0102", "0G", 0, false, "0102"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.input) + " / " + r.pattern);
        parser_ptr p(hexb(r.input));
        EXPECT_EQ(idtech_parser_skip_to_hex(p, r.pattern, r.flags), r.found);
        EXPECT_EQ(rest_hex(p), r.left);
    }
    parser_ptr p(hexb("062746"));
    // Five bytes are asked for and three are there. This and the next mismatch must consume
    // nothing, or the match of 0627 after them would fail; that match then consumes its two bytes.
    EXPECT_FALSE(idtech_parser_match_hex(p, "0627460000"));
    EXPECT_FALSE(idtech_parser_match_hex(p, "0646"));
    EXPECT_TRUE(idtech_parser_match_hex(p, "0627"));
    EXPECT_EQ(rest_hex(p), "46");
}

} // namespace
} // namespace idtest
