// The TCPX driver's message layer and VEGA channel taken apart, on a device
// of the type that is not connected: P1.6 both ways (against the vectors
// and against the terminal simulator's own codec), the classification of
// what a terminal sends with its error texts, VEGA tags to and from
// BER-TLV, the EMV data bound, the amount answer, the screen layout, the
// answers the open reads, and what the log shows of card data.
#include <ctime>
#include <map>
#include <random>

#include "tcpx_fixture.h"

namespace tcpxtest {
namespace {

class TcpxUnit : public TcpxTest {
protected:
    void SetUp() override
    {
        TcpxTest::SetUp();
        dev = device("/nonexistent/tty");
        ASSERT_NE(dev, nullptr);
        tcpx = tcpx_data(dev);
        ASSERT_NE(tcpx, nullptr);
        dev->result = KD_RESULT_SUCCESS;
    }

    std::string error() const
    {
        const char *e = dev->result_dict ? K_hash_dict_get(dev->result_dict, "error") : nullptr;
        return e ? e : "";
    }
    void reset_result()
    {
        dev->result = KD_RESULT_SUCCESS;
        if (dev->result_dict)
            K_hash_dict_remove(dev->result_dict, "error");
    }

    // One received message through the classification: id and the bytes
    // after the id's full stop (decoded, for F0 and F1).
    struct classified {
        int rc = -1;
        tcpx_message_t rec;
        bool delivered = false;
        Bytes rest;
    };
    classified classify(const char *id, const Bytes &data, int queue_async = 0)
    {
        classified c;
        c.rec.id[0] = id[0];
        c.rec.id[1] = id[1];
        K_parser_t *msg = K_parser_create_copy(data.data(), data.size());
        c.rc = parse_message_int(dev, &msg, &c.rec, "test", queue_async);
        c.delivered = msg != nullptr;
        if (msg)
            c.rest.assign(K_parser_peek(msg), K_parser_peek(msg) + K_parser_remaining(msg));
        K_parser_destroy(msg);
        return c;
    }

    // What the driver wrote to the line (it has no io: tx_buf keeps it),
    // each frame's data, the F0/F1 ones decoded.
    std::vector<std::string> written()
    {
        std::vector<std::string> out;
        const Bytes all(K_buf_data(dev->tx_buf), K_buf_data(dev->tx_buf) + K_buf_len(dev->tx_buf));
        auto framer = kdsim::make_stx_framer();
        std::vector<kdsim::Unit> units;
        framer->feed(all.data(), all.size(), kdsim::Clock::now(), units);
        for (const kdsim::Unit &u : units) {
            std::string text = u.text();
            if (text.rfind("F0.", 0) == 0 || text.rfind("F1.", 0) == 0) {
                const auto bytes = tsim::p16_decode(text.substr(3));
                text = text.substr(0, 3) + (bytes ? str(*bytes) : "<no P1.6>");
            }
            out.push_back(text);
        }
        K_buf_clear(dev->tx_buf);
        return out;
    }

    KD_t *dev = nullptr;
    tcpx_data_t *tcpx = nullptr;
};

// ------------------------------------------------------------------ P1.6

std::string encode(const Bytes &b)
{
    K_buf_t *out = K_buf_create(0);
    tcpx_p16_encode(b.data(), b.size(), out);
    std::string s(K_buf_str(out), K_buf_len(out));
    K_buf_destroy(out);
    return s;
}

std::optional<Bytes> decode(const std::string &s)
{
    K_buf_t *out = K_buf_create(0);
    const bool ok = tcpx_p16_decode(reinterpret_cast<const uint8_t *>(s.data()), s.size(), out);
    std::optional<Bytes> r;
    if (ok)
        r = Bytes(K_buf_data(out), K_buf_data(out) + K_buf_len(out));
    K_buf_destroy(out);
    return r;
}

TEST(TcpxP16, VectorsBothWays)
{
    const struct {
        const char *bytes;
        std::string text;
    } rows[] = {
        {"010203", "\x40\x50\x48\x43\x40"},
        {"0102", "\x40\x50\x48"},
        {"", "\x40"},
        {"01", "\x40\x50"},
        {"FFFFFF", "\x7F\x7F\x7F\x7F\x40"},
        {"00001B02", "\x40\x40\x40\x5B\x40\x60"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bytes);
        const Bytes b = hexb(r.bytes);
        EXPECT_EQ(encode(b), r.text);
        EXPECT_EQ(decode(r.text), b);
        // The terminal simulator's codec, written apart, agrees.
        EXPECT_EQ(tsim::p16_encode(b), r.text);
        EXPECT_EQ(tsim::p16_decode(r.text), b);
    }
    // A lone last character and a payload of one character carry nothing.
    EXPECT_EQ(decode("\x40\x50\x48\x43\x41"), hexb("010203"));
    EXPECT_EQ(decode("\x41"), Bytes());
    EXPECT_EQ(decode(""), Bytes());
    // Characters outside 0x40-0x7F are no P1.6.
    for (const std::string &bad : {std::string("\x3F\x50"), std::string("\x40\x80"), std::string("@P\x1c")})
        EXPECT_FALSE(decode(bad)) << kdsim::printable(kdsim::bytes(bad));
}

TEST(TcpxP16, EveryLengthRoundTripsWithTheSimulator)
{
    std::mt19937 rng(27);
    for (size_t len = 0; len < 200; ++len) {
        Bytes b(len);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        const std::string ours = encode(b);
        EXPECT_EQ(ours, tsim::p16_encode(b)) << len;
        EXPECT_EQ(decode(ours), b) << len;
        EXPECT_EQ(tsim::p16_decode(ours), b) << len;
        EXPECT_EQ(ours.size(), len / 3 * 4 + (len % 3 ? len % 3 + 1 : 1)) << len;
    }
}

// ------------------------------------------------------------ classification

TEST_F(TcpxUnit, TextAndCardRepliesWithTheirErrors)
{
    const struct {
        const char *name;
        const char *id;
        Bytes data;
        int rc;
        int kind;
        uint8_t code, status;
        const char *error;
    } rows[] = {
        {"generic", "58", kdsim::bytes("0"), 1, TCPX_MSG_GENERIC, 0, '0', ""},
        {"generic with data", "5D", kdsim::bytes("04x"), 1, TCPX_MSG_GENERIC, 0, '0', ""},
        {"no status", "58", {}, 0, TCPX_MSG_GENERIC, 0, 0, "test failed (generic): truncated message (no status byte)"},
        {"card", "F0", hexb("0002 07 00"), 1, TCPX_MSG_CARD, 7, 0, ""},
        {"card with data", "F0", hexb("0004 04 00 0102"), 1, TCPX_MSG_CARD, 4, 0, ""},
        {"card length 5, 4 follow", "F0", hexb("0005 07000000"), 0, TCPX_MSG_CARD, 0, 0,
         "test failed (card): invalid length or truncated message"},
        {"card length short of the bytes", "F0", hexb("0001 0700"), 0, TCPX_MSG_CARD, 0, 0,
         "test failed (card): invalid length or truncated message"},
        {"card without a status", "F0", hexb("0001 07"), 0, TCPX_MSG_CARD, 0, 0,
         "test failed (card): message missing required fields"},
        {"card without a length", "F0", hexb("00"), 0, TCPX_MSG_CARD, 0, 0,
         "test failed (card): invalid length or truncated message"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_result();
        const classified c = classify(r.id, r.data);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(error(), r.error);
        if (r.rc) {
            EXPECT_EQ(c.rec.kind, r.kind);
            EXPECT_EQ(c.rec.code, r.code);
            EXPECT_EQ(c.rec.status, r.status);
            EXPECT_TRUE(c.delivered);
        } else {
            EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
            EXPECT_FALSE(c.delivered);
        }
    }
    reset_result();
    tcpx_message_t rec;
    EXPECT_EQ(parse_message_int(dev, nullptr, &rec, "test", 0), 0);
    EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(error(), "test failed: parse_message_int called with invalid params");
}

TEST_F(TcpxUnit, VegaPacketsWithTheirErrors)
{
    const Bytes good = vega_request(9, 2, 255, hexb("9F020101"));
    Bytes long_len = vega_request(9, 2, 255, Bytes(467, 0x11));
    Bytes bad_version = vega_request(9, 2, 255, {}, 0, 2);
    Bytes bad_status = vega_request(9, 2, 255, {}, 1);
    Bytes closed = vega_request(9, 17, 0, {}, 4);
    Bytes no_header(good.begin(), good.begin() + 30);
    no_header[1] = 28;
    Bytes bad_data_len = good;
    bad_data_len[32] = 5;
    // The edges: 498 bytes are taken; a header of three bytes is not; a
    // data length short of the data is refused as one past it is; an
    // acknowledgement with status needs its names.
    const Bytes longest = vega_request(9, 2, 255, Bytes(466, 0x11));
    Bytes header3 = vega_request(9, 2, 255, {});
    header3.pop_back();
    header3[1] = 31;
    Bytes short_data_len = good;
    short_data_len[32] = 3;
    Bytes ack6 = hexb("001C 06 00 00 01");
    ack6.resize(2 + 28, 0);
    const struct {
        const char *name;
        Bytes data;
        int rc;
        const char *error;
    } rows[] = {
        {"request", good, 1, ""},
        {"498 bytes after the length", longest, 1, ""},
        {"three bytes of header", header3, 0, "test failed (vega_async): emv command header missing"},
        {"data length short of the data", short_data_len, 0,
         "test failed (vega_async): truncated EMV packet, or bad length field"},
        {"acknowledgement with status", ack6, 1, ""},
        {"acknowledgement with status, names cut", hexb("000A 06 00 00 01 000000000000"), 0,
         "test failed (vega_ack): message missing required fields"},
        {"468 bytes after the length", long_len, 0,
         "test failed (vega_async): message from device contains more than 498 bytes, can't process "
         "(multi-messaging not supported yet)"},
        {"version 2", bad_version, 0, "test failed (vega_async): unrecognized message version"},
        {"status 1", bad_status, 0, "test failed (vega_async): non-zero status in EMV response message (1)"},
        {"status 4: the session is closed", closed, 1, ""},
        {"no EMV header", no_header, 0, "test failed (vega_async): emv command header missing"},
        {"data length wrong", bad_data_len, 0, "test failed (vega_async): truncated EMV packet, or bad length field"},
        {"length field wrong", hexb("0003 0500"), 0, "test failed (vega): invalid length or truncated message"},
        {"one byte", hexb("0001 05"), 0, "test failed (vega): message missing required fields"},
        {"ack out of order", hexb("0002 05 07"), 0, "test failed (vega_ack): received ACK out-of-order, expected 0 but got 7"},
        {"ack with status too short", hexb("0003 06 00 00"), 0, "test failed (vega_ack): message missing required fields"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reset_result();
        tcpx->out_seq_known = false;
        tcpx_async_queue_flush(dev);
        const classified c = classify("F1", r.data);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(error(), r.error);
        EXPECT_EQ(c.delivered, r.rc == 1);
    }
    // The request's record, and its data after the EMV header.
    reset_result();
    tcpx->out_seq_known = false;
    classified c = classify("F1", good);
    EXPECT_EQ(c.rec.kind, TCPX_MSG_VEGA_ASYNC);
    EXPECT_EQ(c.rec.code, 2);
    EXPECT_EQ(c.rec.status, 255);
    EXPECT_EQ(c.rec.seq_id, 9);
    EXPECT_EQ(c.rest, hexb("9F020101"));
    tcpx->out_seq_known = false;
    c = classify("F1", closed);
    EXPECT_EQ(c.rec.session_closed, 1u);
    K_buf_clear(dev->tx_buf);
}

// Mended: a session reply's status is its byte after the command.
TEST_F(TcpxUnit, SessionRepliesCarryTheirStatus)
{
    for (uint8_t status : {0, 3, 7, 1}) {
        const classified c = classify("F1", Bytes{0, 2, 2, status});
        EXPECT_EQ(c.rc, 1);
        EXPECT_EQ(c.rec.kind, TCPX_MSG_VEGA_SYNC);
        EXPECT_EQ(c.rec.code, 2);
        EXPECT_EQ(c.rec.status, status);
    }
}

// A repeated request is acknowledged each time and delivered once; a
// repeated acknowledgement of the command before is dropped.
TEST_F(TcpxUnit, RepeatsAreAcknowledgedAndNotDelivered)
{
    const Bytes req = vega_request(5, 3, 255, kdsim::bytes("x"));
    classified first = classify("F1", req);
    EXPECT_TRUE(first.delivered);
    classified again = classify("F1", req);
    EXPECT_EQ(again.rc, 1);
    EXPECT_FALSE(again.delivered);
    const std::string ack5 = std::string("F1.") + '\0' + '\x02' + '\x05' + '\x05';
    EXPECT_EQ(written(), (std::vector<std::string>{ack5, ack5}));

    tcpx->in_seq_id = 4;
    classified old_ack = classify("F1", Bytes{0, 2, 5, 3});
    EXPECT_EQ(old_ack.rc, 1);
    EXPECT_FALSE(old_ack.delivered);
    classified ack = classify("F1", Bytes{0, 2, 5, 4});
    EXPECT_TRUE(ack.delivered);
    EXPECT_EQ(ack.rec.kind, TCPX_MSG_VEGA_ACK);
    // Wrapping: the command before 0 is 255.
    tcpx->in_seq_id = 0;
    EXPECT_FALSE(classify("F1", Bytes{0, 2, 5, 255}).delivered);
}

// Mended: a request put on the queue is not dropped when taken, and a new
// session forgets the last request's id.
TEST_F(TcpxUnit, QueuedRequestsComeOutOnceInOrder)
{
    const Bytes a = vega_request(1, 5, 255, kdsim::bytes("en"));
    const Bytes b = vega_request(2, 3, 255, {});
    EXPECT_FALSE(classify("F1", a, 1).delivered); // a reader that queues gets nothing
    EXPECT_FALSE(classify("F1", b, 1).delivered);
    EXPECT_FALSE(classify("F1", b, 1).delivered); // the repeat is acknowledged only
    EXPECT_EQ(tcpx->async_queue.size(), 2u);
    tcpx_message_t rec;
    K_parser_t *p = tcpx_async_queue_take(dev, &rec);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rec.seq_id, 1);
    EXPECT_EQ(rec.requeued, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(p)), K_parser_remaining(p)), "en");
    K_parser_destroy(p);
    // The newest one: its id is the last request's id, and it still comes.
    p = tcpx_async_queue_take(dev, &rec);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rec.seq_id, 2);
    K_parser_destroy(p);
    EXPECT_EQ(tcpx_async_queue_take(dev, &rec), nullptr);

    // A flood keeps the queue bounded: the oldest go.
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(classify("F1", vega_request(static_cast<uint8_t>(10 + i), 3, 255, {}), 1).delivered);
    EXPECT_EQ(tcpx->async_queue.size(), 64u);
    EXPECT_EQ(tcpx->async_queue.front()->msg.seq_id, 10 + 100 - 64);
    tcpx_async_queue_flush(dev);

    // A reader that does not queue gets the older packet first.
    EXPECT_FALSE(classify("F1", vega_request(3, 6, 255, {}), 1).delivered);
    const classified c = classify("F1", vega_request(4, 7, 255, {}), 0);
    ASSERT_TRUE(c.delivered);
    EXPECT_EQ(c.rec.seq_id, 3);
    K_buf_clear(dev->tx_buf);
}

// ---------------------------------------------------------------- VEGA tags

std::string to_tlv(const Bytes &vega, bool *ok = nullptr, size_t *left = nullptr)
{
    K_parser_t *p = K_parser_create_copy(vega.data(), vega.size());
    std::string tlv;
    const bool r = tcpx_vega_tags_to_tlv_str(p, tlv);
    if (ok)
        *ok = r;
    if (left)
        *left = K_parser_remaining(p);
    K_parser_destroy(p);
    return tlv;
}

TEST(TcpxVegaTags, ToBerTlv)
{
    auto tag = [](const std::string &t, size_t n, uint8_t fill) {
        Bytes b = hexb(t);
        b.push_back(static_cast<uint8_t>(n >> 8));
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), n, fill);
        return b;
    };
    auto hex_of = [](size_t n, const char *byte) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += byte;
        return s;
    };
    const struct {
        const char *name;
        Bytes vega;
        std::string tlv;
    } rows[] = {
        {"9F02 of 6 bytes", hexb("9F02 0006 000000001000"), "9F0206000000001000"},
        {"0057: a one-byte tag", hexb("0057 0002 ABCD"), "5702ABCD"},
        {"127 bytes: one octet", tag("0091", 127, 0xAB), "917F" + hex_of(127, "AB")},
        {"128 bytes", tag("0091", 128, 0x01), "918180" + hex_of(128, "01")},
        {"200 bytes", tag("0091", 200, 0x01), "9181C8" + hex_of(200, "01")},
        {"255 bytes: the fewest octets", tag("0091", 255, 0x02), "9181FF" + hex_of(255, "02")},
        {"256 bytes", tag("0091", 256, 0x03), "91820100" + hex_of(256, "03")},
        {"300 bytes", tag("0091", 300, 0x04), "9182012C" + hex_of(300, "04")},
        {"empty value", hexb("9F03 0000"), "9F0300"},
        {"lower-case bytes come out upper-case", hexb("005F 0001 ab"), "5F01AB"},
        {"two tags", hexb("0057 0001 11 9F27 0001 80"), "5701119F270180"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        bool ok = false;
        EXPECT_EQ(to_tlv(r.vega, &ok), r.tlv);
        EXPECT_TRUE(ok);
    }
    // Truncated: the call fails and the parser stays where the tag began.
    for (const char *h : {"9F02 0006 0000", "9F02 0006 00000000", "9F02 00", "0057 0001 11 9F27 0002 80"}) {
        SCOPED_TRACE(h);
        bool ok = true;
        size_t left = 0;
        const Bytes v = hexb(h);
        to_tlv(v, &ok, &left);
        EXPECT_FALSE(ok);
        EXPECT_GT(left, 0u);
    }
    // Where the value stands.
    const Bytes v = hexb("9F02 0002 1234");
    K_parser_t *p = K_parser_create_copy(v.data(), v.size());
    K_buf_t *out = K_buf_create(0);
    K_buf_add_str(out, "XX");
    size_t pos = 0, len = 0;
    EXPECT_TRUE(tcpx_vega_tags_to_tlv(p, out, &pos, &len));
    EXPECT_STREQ(K_buf_str(out), "XX9F02021234");
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(len, 4u);
    K_buf_destroy(out);
    K_parser_destroy(p);
}

TEST_F(TcpxUnit, HostTlvToVegaAndTagPut)
{
    auto convert = [&](const char *tlv, bool *ok) {
        K_buf_t *out = K_buf_create(0);
        *ok = tcpx_host_tlv_to_vega(dev, out, tlv, "host");
        Bytes b(K_buf_data(out), K_buf_data(out) + K_buf_len(out));
        K_buf_destroy(out);
        return b;
    };
    const struct {
        const char *tlv;
        bool ok;
        Bytes vega;
    } rows[] = {
        {"9F0206000000001000", true, hexb("9F02 0006 000000001000")},
        {"5A084761739001010010", true, hexb("005A 0008 4761739001010010")},
        {"8A023030910A0102030405060708090A", true, hexb("008A 0002 3030 0091 000A 0102030405060708090A")},
        // A three-byte tag is left out, the rest converted.
        {"DF810102ABCD9F270180", true, hexb("9F27 0001 80")},
        {"", true, {}},
        {"9F02", false, {}},
        {"zz", false, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.tlv);
        bool ok = !r.ok;
        const Bytes got = convert(r.tlv, &ok);
        EXPECT_EQ(ok, r.ok);
        if (r.ok) {
            EXPECT_EQ(got, r.vega);
        }
    }
    // The account number never reaches the log.
    const std::string log = take_log(dev);
    EXPECT_TRUE(has(log, "host - tag: 9F0206000000001000")) << log;
    EXPECT_TRUE(has(log, "host - tag: 5A08<masked>")) << log;
    EXPECT_FALSE(has(log, "4761739001010010")) << log;
    EXPECT_TRUE(has(log, "ignoring host tag, can't convert to VEGA format: DF810102")) << log;

    K_buf_t *out = K_buf_create(0);
    const uint8_t data[] = {1, 2, 3};
    EXPECT_FALSE(tcpx_vega_tag_put(out, 0, data, 3));
    EXPECT_FALSE(tcpx_vega_tag_put(out, 0x9F02, data, 3, 2));
    EXPECT_FALSE(tcpx_vega_tag_put(out, 0x9F02, data, 0x10000));
    EXPECT_EQ(K_buf_len(out), 0u);
    EXPECT_TRUE(tcpx_vega_tag_put(out, 0xFF15, data, 1));
    EXPECT_TRUE(tcpx_vega_tag_put(out, 0x5F2A, data, 3, 6));
    EXPECT_EQ(Bytes(K_buf_data(out), K_buf_data(out) + K_buf_len(out)), hexb("FF15 0001 01 5F2A 0006 010203000000"));
    K_buf_destroy(out);
}

// ---------------------------------------------------------------- sending

TEST_F(TcpxUnit, EmvCommandDataBoundAndPacket)
{
    tcpx->in_seq_id = 7;
    const Bytes big(499, 0x42);
    EXPECT_EQ(tcpx_emv_cmd_send(dev, 0, 255, big.data(), big.size()), SM_ERROR);
    EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(error(), "too much data in send command (499 bytes), max is 498");
    EXPECT_TRUE(written().empty());

    reset_result();
    EXPECT_EQ(tcpx_emv_cmd_send(dev, 0, 255, big.data(), 498), SM_NEXT);
    const std::vector<std::string> w = written();
    ASSERT_EQ(w.size(), 1u);
    const std::string &p = w[0];
    ASSERT_EQ(p.size(), 3u + 2 + 530);
    EXPECT_EQ(static_cast<uint8_t>(p[3]) * 256 + static_cast<uint8_t>(p[4]), 530); // the length field
    const std::string names = std::string("PRAVINE") + std::string(5, '\0') + "VEGA" + std::string(8, '\0');
    EXPECT_EQ(p.substr(5, 4), std::string("\x04\x07\x00\x01", 4));
    EXPECT_EQ(p.substr(9, 24), names);
    EXPECT_EQ(p.substr(33, 4), std::string("\x00\xff\xf2\x01", 4)); // service, sub-code, 498 little-endian
    EXPECT_EQ(p.substr(37), std::string(498, 'B'));
    // Kept for resending: the message as it went out.
    const std::string saved(reinterpret_cast<const char *>(K_buf_data(tcpx->saved_packet)), K_buf_len(tcpx->saved_packet));
    EXPECT_EQ(saved.substr(0, 3), "F1.");
    EXPECT_EQ(tsim::p16_decode(saved.substr(3)), kdsim::bytes(p.substr(3)));
    EXPECT_EQ(tcpx->resend_period, 300u);
    EXPECT_TRUE(K_event_timer_get_status(tcpx->ack_timer));
    tcpx_op_params_clear(dev, true);
    EXPECT_FALSE(K_event_timer_get_status(tcpx->ack_timer));
}

TEST_F(TcpxUnit, AmountAnswerAndSessionCommand)
{
    const struct {
        uint64_t amount;
        std::string data;
    } rows[] = {
        {0, std::string("\x03\x00" "123" "\x01\x00" "0", 8)},
        {1000, std::string("\x04\x00" "1000" "\x01\x00" "0", 9)},
        {7, std::string("\x01\x00" "7" "\x01\x00" "0", 6)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.amount);
        op_param_set_u64(dev, TCPX_PARAM_AMOUNT, r.amount);
        EXPECT_EQ(tcpx_emv_send_amount(dev), SM_NEXT);
        const std::vector<std::string> w = written();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(static_cast<uint8_t>(w[0][3 + 30]), 6);  // EMV_GET_AMOUNT
        EXPECT_EQ(static_cast<uint8_t>(w[0][3 + 31]), 1);  // sub-code 1
        EXPECT_EQ(w[0].substr(3 + 34), r.data);
    }
    op_param_set_u64(dev, TCPX_PARAM_REASON_CODE, 3);
    EXPECT_EQ(tcpx_emv_send_amount(dev), SM_ERROR);
    EXPECT_EQ(error(), "unexpected response code (0x03)");
    EXPECT_TRUE(written().empty());

    tcpx_session_cmd_send(dev, TCPX_SESSION_OPEN);
    tcpx_emv_ack_send(dev);
    EXPECT_EQ(framing_has_pending_write(dev) + K_buf_len(dev->tx_buf) > 0, true);
    EXPECT_TRUE(K_event_timer_get_status(dev->timeout_timer));
    EXPECT_EQ(K_event_timer_get_interval(dev->timeout_timer), 600000u);
    tcpx_op_params_clear(dev, true);
}

// ---------------------------------------------------------------- screen

std::string lines(KD_t *dev, const char *text, unsigned n = 4, char sep = 0)
{
    K_buf_t *out = K_buf_create(0);
    tcpx_text_lines(dev, out, text, n, sep);
    std::string s(K_buf_str(out), K_buf_len(out));
    K_buf_destroy(out);
    return s;
}

std::string row(const std::string &t)
{
    // Centred in 16, an odd blank on the left.
    const size_t fill = 16 - t.size();
    return std::string(fill - fill / 2, ' ') + t + std::string(fill / 2, ' ');
}

TEST_F(TcpxUnit, ScreenLayout)
{
    const std::string blank(16, ' ');
    EXPECT_EQ(lines(dev, "HELLO"), row("HELLO") + blank + blank + blank);
    EXPECT_EQ(lines(dev, "HELLO").size(), 64u);
    EXPECT_EQ(lines(dev, "HELLO", 3, '\x1c').size(), 51u);
    EXPECT_EQ(lines(dev, "HELLO", 3, '\x1c'), row("HELLO") + "\x1c" + blank + "\x1c" + blank + "\x1c");
    EXPECT_EQ(lines(dev, "HELLO", 0), lines(dev, "HELLO", 4));
    EXPECT_EQ(lines(dev, "HELLO", 9), lines(dev, "HELLO", 4));
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> rows;
    } cases[] = {
        {"paragraphs on lines of their own", "PURCHASE $10.00\x1c\x1cINSERT CARD", {"PURCHASE $10.00", "", "INSERT CARD", ""}},
        {"a paragraph wraps", "PLEASE REMOVE CARD", {"PLEASE REMOVE", "CARD", "", ""}},
        {"too many paragraphs: one text, cut", "A\x1c" "B\x1c" "C\x1c" "D\x1c" "E", {"A B C D E", "", "", ""}},
        {"a paragraph too long for what is left",
         "ONE\x1c" "TWO\x1c" "THREE\x1c" "A LONG PARAGRAPH OF WORDS",
         {"ONE TWO THREE A", "LONG PARAGRAPH", "OF WORDS", ""}},
        {"too long for the screen: cut",
         "AAAA BBBB CCCC DDDD EEEE FFFF GGGG HHHH IIII JJJJ KKKK LLLL MMMM",
         {"AAAA BBBB CCCC", "DDDD EEEE FFFF", "GGGG HHHH IIII", "JJJJ KKKK LLLL"}},
        // Mended: control bytes of a caller's text cannot end the frame.
        {"control bytes blanked, FS kept", std::string("AB\x03" "CD\x1c" "E\x02" "F", 9), {"AB CD", "E F", "", ""}},
        {"empty", "", {"", "", "", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string want;
        for (const std::string &r : c.rows)
            want += row(r);
        const std::string got = lines(dev, c.text.c_str());
        EXPECT_EQ(got, want);
        for (char ch : got)
            EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    }
    EXPECT_EQ(tcpx_text_clean(std::string("a\x1c" "b\x7f", 4), false), "a b ");
}

// ---------------------------------------------------------------- answers

TEST(TcpxAnswers, SerialNumbers)
{
    const struct {
        const char *given;
        bool ok;
        const char *stored;
    } rows[] = {
        {"123456 00000078", true, "78123456"},
        {"  80012345      ", true, "80012345"},
        {"123456 00000", false, ""},
        {"123456 10000078", false, ""},
        {"12345 000000789", false, ""},
        {"123456 000000789", false, ""},
        {"A B", false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.given);
        std::string s = r.given;
        EXPECT_EQ(tcpx_serial_normalize(s), r.ok);
        if (r.ok) {
            EXPECT_EQ(s, r.stored);
        }
    }
}

TEST_F(TcpxUnit, OpenAnswers)
{
    // Versions: fields from the fourth on; the others and unreadable ones
    // are passed over.
    EXPECT_EQ(tcpx_version_answer(dev, reply("5D", '0', "4a/b/c/3065 0412/829635 0123/77 1/x y")), 1);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_appver"), "01.23");
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_kernver"), "04.12");
    EXPECT_EQ(tcpx->app_version, 123u);
    EXPECT_EQ(tcpx_version_answer(dev, reply("5D", '0', "4829635 0999/b/c/1 2")), 1);
    EXPECT_EQ(tcpx->app_version, 123u); // in the first field: not read
    EXPECT_EQ(tcpx_version_answer(dev, reply("5D", '1', "")), 0);
    EXPECT_EQ(error(), "version request failed");

    reset_result();
    EXPECT_EQ(tcpx_contactless_answer(dev, reply("5D", '0', "5C")), 1);
    EXPECT_EQ(tcpx->contactless, 1u);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_has_contactless"), "true");
    EXPECT_EQ(tcpx_contactless_answer(dev, reply("5D", '2', "")), 1);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_has_contactless"), "false");
    EXPECT_EQ(tcpx_contactless_answer(dev, reply("5D", '0', "5X")), 1);
    EXPECT_EQ(tcpx->contactless, 0u);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_has_contactless"), "false");
    EXPECT_EQ(tcpx_contactless_answer(dev, reply("5D", '0', "5CC")), 0);
    EXPECT_EQ(error(), "couldn't read contactless status byte");
    EXPECT_EQ(tcpx_contactless_answer(dev, reply("58", '0', "5C")), 0);
    EXPECT_EQ(error(), "response to contactless check was invalid");

    // Load ids: status 1 is none; a whole record reads to its first zero
    // byte, also past 64 characters (mended: 300 are stored).
    reset_result();
    EXPECT_EQ(tcpx_loadid_answer(dev, reply("60", '1', "")), 1);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "loadid"), "");
    const std::string long_id(100, 'L');
    std::string record = long_id + std::string(200, '\0');
    EXPECT_EQ(tcpx_loadid_answer(dev, reply("60", '0', record)), 1);
    EXPECT_EQ(std::string(K_hash_dict_get(tcpx->info, "loadid")), long_id);
    EXPECT_EQ(tcpx_loadid_answer(dev, reply("60", '2', std::string(300, 'X'))), 1);
    EXPECT_EQ(std::string(K_hash_dict_get(tcpx->info, "loadid")), std::string(300, 'X'));
    EXPECT_EQ(tcpx_loadid_answer(dev, reply("60", '0', std::string(299, 'X'))), 0);
    EXPECT_EQ(error(), "loadid check response didn't have correct amount of data in it");
    EXPECT_EQ(tcpx_loadid_answer(dev, reply("61", '0', record)), 0);
    EXPECT_EQ(error(), "loadid check response was invalid");

    // Serial numbers and the swap check.
    reset_result();
    EXPECT_EQ(tcpx_serial_answer(dev, reply("51", '0', "S123456 00000078 ")), 1);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "serialnum"), "78123456");
    EXPECT_EQ(tcpx_serial_answer(dev, reply("51", '0', "S123456 00000078")), 0); // 16 bytes: not more than 16
    EXPECT_EQ(error(), "serial number request failed");
    EXPECT_EQ(tcpx_serial_answer(dev, reply("51", '0', "S123456 00000    ")), 0);
    EXPECT_EQ(error(), "invalid serial number format (given: '123456 00000')");
    reset_result();
    EXPECT_EQ(tcpx_serial_answer(dev, reply("51", '0', "S90000001        ")), 0);
    EXPECT_EQ(dev->result, KD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(error(), "Device swapped!");
    EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "serialnum_previous"), "78123456");
    EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "serialnum"), "90000001");
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "serialnum"), "78123456");
}

// ---------------------------------------------------------------- the log

// At the io level every message is logged; card data and PIN data are not.
TEST_F(TcpxUnit, TheLogHidesCardData)
{
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    const Bytes tags = hexb("005A 0008 4761739001010010 9F02 0006 000000001000 0057 0003 476173");
    const Bytes req = vega_request(1, 14, 255, tags);
    const Bytes swipe = hexb("000A 04 00 03 476173 00 02 4142");
    const std::string pin = "69.0" "4761739001010010";
    std::string log;
    {
        std::vector<bool> mask = tcpx_log_mask("F1", req.data(), req.size(), true);
        tcpx_log_p16(dev, "READ", req.data(), req.size(), &mask);
        mask = tcpx_log_mask("F0", swipe.data(), swipe.size(), true);
        tcpx_log_p16(dev, "READ", swipe.data(), swipe.size(), &mask);
        tcpx_msg_send_str(dev, "69", "04761739001010010");
        log = take_log(dev);
    }
    // Sixteen bytes a line, the halves apart; the amount is shown.
    EXPECT_TRUE(has(log, "READ (CONVERTED FROM P1.6):\n    0000  00 3D 04 01 00 01 56 45  47 41 00")) << log;
    EXPECT_TRUE(has(log, "\n    0010  00 00 50 52")) << log;
    EXPECT_TRUE(has(log, "00 5A 00 08 ** **  ** ** ** ** ** ** 9F 02")) << log;
    EXPECT_TRUE(has(log, "\n    0030  00 06 00 00 00 00 10 00  00 57 00 03 ** ** **")) << log;
    EXPECT_TRUE(has(log, "0000  00 0A 04 00 ** **")) << log;
    EXPECT_TRUE(has(log, "WRITE: 69.<masked, 17 bytes>")) << log;
    for (const char *secret : {"47 61 73 90 01 01 00 10", "47 61 73", "41 42", "4761739001010010"})
        EXPECT_FALSE(has(log, secret)) << secret << "\n" << log;
    // EMV data that is no tag list is hidden whole.
    const Bytes odd = vega_request(2, 3, 255, hexb("0A4C4142454C0AA000"));
    const std::vector<bool> mask = tcpx_log_mask("F1", odd.data(), odd.size(), true);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), true), 9);
    framing_reset(dev);
}

} // namespace
} // namespace tcpxtest

// ------------------------------------------------------- payments and load

namespace tcpxtest {
namespace {

// A swipe reply's data as the reader sends it: track 2 (characters less
// 0x30), then optionally track 1's status and characters (less 0x20).
TEST_F(TcpxUnit, SwipeTrackAssembly)
{
    const struct {
        uint8_t status;
        std::string data;
        KD_result_t rc;
        std::string out; // trackdata, or the error text
    } rows[] = {
        {0, std::string("\x02\x01\x02", 3), KD_RESULT_SUCCESS, ";12?"},                       // no track 1 at all
        {0, std::string("\x02\x01\x02\x00\x02\x21\x22", 7), KD_RESULT_SUCCESS, "%AB?;12?"},
        {0, std::string("\x02\x01\x02\x01\x02\x21\x22", 7), KD_RESULT_SUCCESS, ";12?"},       // track 1 read badly
        {0, std::string("\x00\x00\x02\x21\x22", 5), KD_RESULT_SUCCESS, "%AB?"},
        {0, std::string("\x02\x01\x02\x00", 4), KD_RESULT_SUCCESS, ";12?"},
        {0, "", KD_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response"},
        {0, std::string("\x05\x01\x02", 3), KD_RESULT_DEVICE_ERROR, "payment start failed: track2 data truncated in swipe response"},
        {0, std::string("\x01\x01\x00\x05\x21", 5), KD_RESULT_DEVICE_ERROR, "payment start failed: track1 data truncated in swipe response"},
        {0, std::string("\x02\x01\xD0", 3), KD_RESULT_BADREAD, "swipe failed: invalid character in track data"},
        {0, std::string("\x01\x01\x00\x01\x40", 5), KD_RESULT_BADREAD, "swipe failed: invalid character in track data"},
        {1, "", KD_RESULT_BADREAD, "swipe failed: parity error"},
        {4, "", KD_RESULT_BADREAD, "swipe failed: end of track not found"},
        {250, "", KD_RESULT_BADREAD, "swipe failed: no MSR reader on device"},
        {0x77, "", KD_RESULT_BADREAD, "swipe failed with unrecognized status code (0x77)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.out);
        reset_result();
        if (dev->result_dict)
            K_hash_dict_remove(dev->result_dict, "trackdata");
        const int ok = tcpx_swipe_decode(dev, r.status, reinterpret_cast<const uint8_t *>(r.data.data()), r.data.size());
        EXPECT_EQ(ok, r.rc == KD_RESULT_SUCCESS ? 1 : 0);
        EXPECT_EQ(dev->result, r.rc);
        if (r.rc == KD_RESULT_SUCCESS)
            EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "trackdata"), r.out.c_str());
        else
            EXPECT_EQ(error(), r.out);
    }
}

TEST_F(TcpxUnit, PinEntryAnswersAndData)
{
    const struct {
        char status;
        std::string data;
        KD_result_t rc;
        std::string error;
    } rows[] = {
        {'0', "00" "0123456789ABCDEF", KD_RESULT_SUCCESS, ""},
        {'0', "000123456789ABCDE", KD_RESULT_DEVICE_ERROR, "pin entry response truncated or incomplete"},
        {'1', "", KD_RESULT_DEVICE_ERROR, "invalid command or key mgmt mode"},
        {'2', "", KD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded"},
        {'3', "", KD_RESULT_CANCEL, "canceled"},
        {'4', "", KD_RESULT_BADPIN, "incomplete pin entry"},
        {'5', "", KD_RESULT_TIMEOUT, "timeout"},
        {'6', "", KD_RESULT_FUNCNOTSUPPORTED, "pin bypass not supported yet (UNDER CONSTRUCTION)"},
        // Any other status is a failure that says which (never a success).
        {'9', "00" "0123456789ABCDEF", KD_RESULT_DEVICE_ERROR, "pin entry failed (status 0x39)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.status);
        reset_result();
        if (dev->result_dict)
            K_hash_dict_remove(dev->result_dict, "pin");
        EXPECT_EQ(tcpx_pin_answer(dev, reply("69", r.status, r.data)), r.rc == KD_RESULT_SUCCESS ? 1 : 0);
        EXPECT_EQ(dev->result, r.rc);
        if (r.rc == KD_RESULT_SUCCESS) {
            EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "pin"), "0123456789ABCDEF");
        } else {
            EXPECT_EQ(error(), r.error);
            EXPECT_EQ(dev->result_dict ? K_hash_dict_get(dev->result_dict, "pin") : nullptr, nullptr);
        }
    }
    reset_result();
    EXPECT_EQ(tcpx_pin_answer(dev, reply("58", '0', "00" "0123456789ABCDEF")), 0);
    EXPECT_EQ(error(), "received response to wrong command");

    // The account right-aligned in 13 with its last digit dropped, the
    // prompt on three lines each ended by FS.
    const std::string prompt = lines(dev, "ENTER PIN AND OK", 3, TCPX_FS);
    EXPECT_EQ(tcpx_pin_data(dev, "4761739001010010"), "0400000173900101001" "0PIN=31FF" + prompt + "1");
    EXPECT_EQ(tcpx_pin_data(dev, "12345"), "0400000000000001234" "0PIN=31FF" + prompt + "1");
    EXPECT_EQ(prompt.size(), 51u);
}

TEST_F(TcpxUnit, MenuDataBoundsAndAnswers)
{
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i)
        twenty.push_back(std::string(1, 'E').append(std::to_string(i)));
    std::string data;
    tcpx_menu_set(dev, "PICK", twenty, nullptr);
    EXPECT_EQ(tcpx_menu_data(dev, data), 1);
    EXPECT_EQ(data.rfind("03110101PICK\x1e\x1e\x1e\x1e" "E1\x1e" "E2\x1e", 0), 0u) << data;
    EXPECT_EQ(data.back(), '\x1e');

    const struct {
        std::vector<std::string> entries;
        std::vector<uint64_t> tags;
        bool with_tags;
        std::string error;
    } refused[] = {
        {{}, {}, false, "Menu called with no entries given."},
        {std::vector<std::string>(21, "X"), {}, false, "Menu called with two many entries, max is 20 (given 21)."},
        {{"A", "B"}, {1}, true, "Menu called with 2 entries, but 1 tags - these must match."},
        {{"A", "B"}, {1, 0x10000}, true, "Tag 1 in menu (65536) exceeds max value of 65535 (K_UINT16_MAX)"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.error);
        reset_result();
        tcpx_menu_set(dev, "T", r.entries, r.with_tags ? &r.tags : nullptr);
        EXPECT_EQ(tcpx_menu_data(dev, data), 0);
        EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
        EXPECT_EQ(error(), r.error);
    }

    // Control bytes of a caller's text cannot end the frame or add an
    // entry: STX, ETX, FS and RS become blanks.
    reset_result();
    const std::vector<uint64_t> tags{0x1F, 2};
    tcpx_menu_set(dev, "T\x02X\x03", {"A\x1e" "B", "C\x1c" "D"}, &tags);
    ASSERT_EQ(tcpx_menu_data(dev, data), 1);
    EXPECT_EQ(data, "03110101T X \x1e\x1e\x1e\x1e" "A B\x1c" "001F\x1e" "C D\x1c" "0002\x1e");

    auto reply = [](char status, const std::string &d) {
        tcpx_reply_t r;
        r.id = "6C";
        r.status = status;
        r.data = d;
        return r;
    };
    const struct {
        char status;
        std::string data;
        KD_result_t rc;
        uint64_t selection;
        std::string error;
    } answers[] = {
        {'0', "01", KD_RESULT_SUCCESS, 0, ""},
        {'0', "20", KD_RESULT_SUCCESS, 19, ""},
        {'0', "02001F", KD_RESULT_SUCCESS, 0x1F, ""},
        {'1', "", KD_RESULT_INVALIDUSE, 0, "menu selection failed - invalid command"},
        {'4', "", KD_RESULT_CANCEL, 0, "canceled"},
        {'5', "", KD_RESULT_TIMEOUT, 0, "timeout"},
        {'7', "", KD_RESULT_DEVICE_ERROR, 0, "menu selection failed - unknown error (7)"},
        {'0', "x1", KD_RESULT_DEVICE_ERROR, 0, "menu selection failed - invalid selection in response"},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(a.data);
        reset_result();
        op_param_remove(dev, TCPX_PARAM_MENU_SELECTION);
        EXPECT_EQ(tcpx_menu_answer(dev, reply(a.status, a.data)), a.rc == KD_RESULT_SUCCESS ? 1 : 0);
        EXPECT_EQ(dev->result, a.rc);
        if (a.rc == KD_RESULT_SUCCESS)
            EXPECT_EQ(op_param_u64(dev, TCPX_PARAM_MENU_SELECTION, 99), a.selection);
        else
            EXPECT_EQ(error(), a.error);
    }
}

// A display's text with frame bytes in it goes out as one frame whose data
// holds none of them.
TEST_F(TcpxUnit, DisplayTextCannotBreakAFrame)
{
    tcpx_send_display(dev, "A0", "OK\x02?\x03" "END\x1cNEXT", 0);
    const std::vector<std::string> w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].size(), 3u + 4 + 64);
    EXPECT_EQ(w[0].find_first_of(std::string("\x02\x03\x1c", 3)), std::string::npos) << w[0];
    EXPECT_EQ(w[0].substr(0, 7), "58.A040");
    EXPECT_NE(w[0].find("OK ? END"), std::string::npos);
    EXPECT_NE(w[0].find("NEXT"), std::string::npos);
}

TEST_F(TcpxUnit, PaymentPromptText)
{
    const std::string fs(1, TCPX_FS);
    EXPECT_EQ(tcpx_payment_text(dev, KD_TXN_PURCHASE, 1234, KD_IFACE_MSR | KD_IFACE_CONTACT),
              "PURCHASE $12.34" + fs + fs + "INSERT OR SWIPE CARD");
    EXPECT_EQ(tcpx_payment_text(dev, 0, 0, KD_IFACE_MSR), fs + fs + prompt_card_entry(dev, KD_IFACE_MSR));
    // A first line of exactly 16 characters is still followed by an empty one.
    EXPECT_EQ(tcpx_payment_text(dev, KD_TXN_PURCHASE, 12345, KD_IFACE_MSR | KD_IFACE_CONTACT),
              "PURCHASE $123.45" + fs + fs + "INSERT OR SWIPE CARD");
    EXPECT_EQ(tcpx_payment_text(dev, KD_TXN_PURCHASE, 123456, KD_IFACE_CONTACT), "PURCHASE $1234.56" + fs + "INSERT CARD");
    EXPECT_EQ(tcpx_payment_text(dev, KD_TXN_REFUND, 500, KD_IFACE_MSR), "REFUND $5.00" + fs + fs + "SWIPE CARD");
    // Too long for the dollar sign: it goes.
    EXPECT_EQ(tcpx_payment_text(dev, 0, 1234567890123LL, KD_IFACE_MSR).substr(0, 16), "12345678901.23" + fs + fs);
}

TEST(TcpxLoadData, AmountsAndChunks)
{
    const struct {
        const char *text;
        unsigned decimals;
        std::string bytes;
    } amounts[] = {
        {"12.34", 2, std::string("\x00\x00\x04\xD2", 4)},
        {"0.00", 2, std::string(4, '\0')},
        {"12.3", 2, std::string("\x00\x00\x04\xCE", 4)},
        {"12.345", 2, std::string("\x00\x00\x04\xD2", 4)},
        {"-5", 2, std::string("\x00\x00\x01\xF4", 4)},
        {"12", 0, std::string("\x00\x00\x00\x0C", 4)},
        {"99999999999", 2, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"42949672.95", 2, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"42949672.96", 2, std::string("\xFF\xFF\xFF\xFF", 4)},
    };
    for (const auto &a : amounts)
        EXPECT_EQ(tcpx_amount_bytes(a.text, a.decimals), a.bytes) << a.text;

    // 497 bytes: one chunk of 498, flag 0; 498 bytes: 1 + 497 then 1 + 1.
    const struct {
        size_t size;
        std::vector<size_t> chunks;
        std::vector<uint8_t> flags;
        std::vector<uint64_t> resend;
    } rows[] = {
        {497, {498}, {0}, {1000}},
        {498, {498, 2}, {1, 0}, {300, 1000}},
        {994, {498, 498}, {1, 0}, {300, 1000}},
        {995, {498, 498, 2}, {1, 1, 0}, {300, 300, 1000}},
        {1, {2}, {0}, {1000}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        std::string data(r.size, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7);
        size_t at = 0;
        std::string chunk, joined;
        uint64_t resend = 0;
        std::vector<size_t> sizes;
        std::vector<uint8_t> flags;
        std::vector<uint64_t> resends;
        while (tcpx_init_chunk(data, at, chunk, resend)) {
            sizes.push_back(chunk.size());
            flags.push_back(static_cast<uint8_t>(chunk[0]));
            resends.push_back(resend);
            joined += chunk.substr(1);
        }
        EXPECT_EQ(sizes, r.chunks);
        EXPECT_EQ(flags, r.flags);
        EXPECT_EQ(resends, r.resend);
        EXPECT_EQ(joined, data);
    }
    size_t at = 0;
    std::string chunk;
    uint64_t resend = 0;
    EXPECT_FALSE(tcpx_init_chunk("", at, chunk, resend));
}

uint16_t le16(const std::string &s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

TEST_F(TcpxUnit, InitDataLayout)
{
    // No RIDs: empty RID and AID blocks; the terminal block ends with the
    // names text and a line feed.
    dev->load_config = KD_load_create();
    std::string d = tcpx_init_data_build(dev);
    const size_t term = le16(d, 0);
    ASSERT_GT(d.size(), term + 2);
    EXPECT_EQ(le16(d, 2 + term), 0u);
    EXPECT_EQ(le16(d, 4 + term), 0u);
    EXPECT_EQ(d.substr(6 + term), std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 10));
    const std::string names = "CA0C00_ApVis\n";
    EXPECT_EQ(d.substr(2 + term - names.size() - 2, names.size() + 2), std::string("\x0d\x00", 2) + names);
    // Defaults: country and currency 0124, exponent 02.
    EXPECT_EQ(d.substr(2, 1 + 3 + 5), std::string(9, '\0'));
    EXPECT_EQ(d.substr(11, 2), std::string("\x01\x24", 2));
    EXPECT_EQ(d.substr(14, 6), std::string("\x01\x24\x02\x01\x24\x02", 6));

    // One RID with a 128-byte key, one AID with a floor limit of 12.34.
    KD_load_set_emvfield(dev->load_config, nullptr, KD_EMVFIELD_LOAD_ID, "ID1", KD_LOAD_CONTACT);
    KD_load_set_emvfield(dev->load_config, "A0000000031010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "12.34", KD_LOAD_CONTACT);
    KD_load_set_emvfield(dev->load_config, "A0000000031010", KD_EMVFIELD_TAC_DENY, "0010000000", KD_LOAD_CONTACT);
    const std::string modulus(256, 'A');
    ASSERT_EQ(KD_load_add_capk(dev->load_config, "A000000003", "92", modulus.c_str(), "03", "0102"), 1);
    d = tcpx_init_data_build(dev);
    const size_t term2 = le16(d, 0);
    EXPECT_EQ(d.substr(2 + term2 - 24, 24), "CA0C00_ApVis A000000003\n");
    const size_t rid_at = 4 + term2;
    const size_t rid_len = le16(d, rid_at - 2);
    const std::string rid = d.substr(rid_at, rid_len);
    EXPECT_EQ(rid.substr(0, 5), std::string("\xA0\x00\x00\x00\x03", 5));
    const size_t keys = le16(rid, 5);
    ASSERT_EQ(keys, 1u + 1 + 1 + 1 + 248 + 1 + 3 + 2);
    EXPECT_EQ(rid.substr(7, 4), std::string("\x92\x01\x01\x80", 4));
    EXPECT_EQ(rid.substr(11, 128), std::string(128, '\xAA'));
    EXPECT_EQ(rid.substr(11 + 128, 120), std::string(120, '\0'));
    EXPECT_EQ(rid.substr(11 + 248, 4 + 2), std::string("\x01\x03\x00\x00\x01\x02", 6));
    const size_t aid_at = rid_at + rid_len + 2;
    const std::string aid = d.substr(aid_at, le16(d, aid_at - 2));
    EXPECT_EQ(aid.substr(0, 3), std::string("\x01\x00\x07", 3)); // partial matching, no contactless, AID length
    EXPECT_EQ(aid.substr(3, 16), std::string("\xA0\x00\x00\x00\x03\x10\x10", 7) + std::string(9, '\0'));
    EXPECT_EQ(aid.substr(19, 5), std::string("\xA0\x00\x00\x00\x03", 5));
    EXPECT_EQ(aid.substr(24, 2), std::string("\x00\x02", 2)); // aid_version default
    EXPECT_EQ(aid.substr(26 + 5, 5), std::string("\x00\x10\x00\x00\x00", 5)); // tac_deny
    // threshold (empty: zeros), then the floor limit 12.34.
    EXPECT_EQ(aid.substr(26 + 15 + 2, 8), std::string("\x00\x00\x00\x00\x00\x00\x04\xD2", 8));
    KD_load_destroy(dev->load_config);
    dev->load_config = nullptr;
}

} // namespace
} // namespace tcpxtest

// ------------------------------------------------- settings and tables

namespace tcpxtest {
namespace {

// What the driver sets of the line, the framing and the reconnection.
TEST_F(TcpxUnit, SettingsOfTheLineAndTheFraming)
{
    EXPECT_EQ(dev->serial_baud, 115200u);
    EXPECT_EQ(dev->serial_flow, 0u);
    EXPECT_EQ(dev->serial_mode, 17u);
    EXPECT_EQ(dev->reconnect_interval, 1000u);
    EXPECT_EQ(dev->reconnect_max, 120u);
    EXPECT_EQ(dev->reconnect_retry, 1u);
    const framing_stx *f = framing_stx_get(dev);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->resend_timeout, 3000u);
    EXPECT_EQ(f->drop_repeats, 0u);
    EXPECT_EQ(dev->slots.capabilities(dev), 0x65201u);
    // The slots a TCPX terminal has, and some it has not.
    EXPECT_NE(dev->slots.remove_card, nullptr);
    EXPECT_NE(dev->slots.reboot, nullptr);
    EXPECT_NE(dev->slots.load, nullptr);
    EXPECT_EQ(dev->slots.signature, nullptr);
    EXPECT_EQ(dev->slots.print, nullptr);
}

TEST(TcpxTables, ServiceCodeNames)
{
    const std::map<unsigned, std::string> names = {
        {0, "EMV_INIT"}, {1, "EMV_INQUIRE_EMV"}, {2, "EMV_START"}, {3, "EMV_SELECT_APPLICATION"},
        {5, "EMV_SELECT_LANGUAGE"}, {6, "EMV_GET_AMOUNT"}, {7, "EMV_CONFIRM"}, {8, "EMV_GET_ONLINE_PIN"},
        {9, "EMV_RELEASE_SSA"}, {10, "EMV_GET_PREVIOUS_AMOUNT"}, {14, "EMV_GO_ONLINE"}, {15, "EMV_AS_REQUESTED"},
        {17, "EMV_STOP_TRANSACTION"}, {18, "EMV_CALL_BACK"}, {19, "EMV_GET_VERSIONS"}, {20, "EMV_PASS_ICC_CVM_LIST"},
        {21, "EMV_UPDATE_DATA_ITEM"}, {23, "EMV_DO_PROPRIETARY_CVM"}, {24, "EMV_PREPARE_CONTACTLESS"},
        {25, "EMV_START_CONTACTLESS"}, {27, "EMV_GET_INITDATA_SHA1"}, {29, "EMV_CLESS_PROCESS_SCRIPTS"},
        {30, "EMV_INIT_PAYWAVE_DRL"}, {31, "EMV_CLESS_DATA_EXCHANGE"}, {32, "EMV_MOBILE_PHONE_MESSAGE"},
        {33, "EMV_LOG_FILE"}, {34, "EMV_INIT_PAYPASS3_PARAM"}, {255, "EMV_SERVICE_NONE"},
    };
    for (unsigned code = 0; code < 300; ++code) {
        const auto it = names.find(code);
        EXPECT_STREQ(tcpx_scode_name(code), it == names.end() ? "<unknown scode>" : it->second.c_str()) << code;
    }
}

TEST(TcpxTables, AcknowledgementStatusTexts)
{
    const char *const texts[] = {
        "unknown error",
        "communications with EMV app failed",
        "EMV app not found",
        "no open session found (session table failure)",
        "unknown message version",
        "ACK error, packet out of sequence or ACK packet received with wrong seq ID",
        "incoming packet out of sequence",
        "unknown error",
    };
    for (unsigned s = 0; s < 8; ++s)
        EXPECT_STREQ(tcpx_ack_status_text(s), texts[s]) << s;
    EXPECT_STREQ(tcpx_ack_status_text(255), "unknown error");
}

// Tags whose values are card data (account, tracks, name, expiry) and
// templates (bit 6 of the first byte) are hidden; the others are shown.
TEST(TcpxTables, CardDataTags)
{
    for (unsigned tag : {0x56u, 0x57u, 0x5Au, 0x5F20u, 0x5F24u, 0x5F30u, 0x99u, 0x9F0Bu, 0x9F1Fu, 0x9F20u, 0x9F6Bu,
                         0x70u, 0x77u, 0xBF0Cu, 0xFF15u, 0x61u})
        EXPECT_TRUE(tcpx_tag_is_card_data(tag)) << std::hex << tag;
    for (unsigned tag : {0x9F02u, 0x9F27u, 0x95u, 0x82u, 0x9F36u, 0x5F2Au, 0x9F26u, 0x8Au, 0x4Fu, 0x9F1Eu})
        EXPECT_FALSE(tcpx_tag_is_card_data(tag)) << std::hex << tag;
}

// The queue keeps a request and an acknowledgement of the same sequence id
// (different packets); an acknowledgement of the command before the
// current one is dropped when taken.
TEST_F(TcpxUnit, QueueKindsAndOldAcknowledgements)
{
    tcpx->in_seq_id = 3;
    EXPECT_FALSE(classify("F1", vega_request(3, 5, 255, {}), 1).delivered);
    EXPECT_FALSE(classify("F1", Bytes{0, 2, 5, 3}, 1).delivered);
    EXPECT_EQ(tcpx->async_queue.size(), 2u);
    // An acknowledgement of command 2 lies in the queue when 3 is current.
    tcpx_message_t old{};
    old.kind = TCPX_MSG_VEGA_ACK;
    old.code = 5;
    old.seq_id = 2;
    tcpx->async_queue.push_front(new tcpx_queue_entry_t{old, K_parser_create()});
    tcpx_message_t rec;
    K_parser_t *p = tcpx_async_queue_take(dev, &rec);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rec.kind, TCPX_MSG_VEGA_ASYNC);
    EXPECT_EQ(rec.seq_id, 3);
    K_parser_destroy(p);
    p = tcpx_async_queue_take(dev, &rec);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rec.kind, TCPX_MSG_VEGA_ACK);
    EXPECT_EQ(rec.requeued, 1);
    K_parser_destroy(p);
    EXPECT_EQ(tcpx_async_queue_take(dev, &rec), nullptr);
    K_buf_clear(dev->tx_buf);
}

// ------------------------------------------ acknowledgements, by hand

class TcpxAckUnit : public TcpxUnit {
protected:
    // A frame from the terminal, as if read off the line.
    void feed(const std::string &payload)
    {
        const Bytes f = kdsim::stx_frame(payload);
        K_parser_append(dev->rx_parser, f.data(), f.size());
        framing_on_read(dev);
    }
    void feed_f1(const Bytes &packet) { feed("F1." + tsim::p16_encode(packet)); }
    void TearDown() override
    {
        tcpx_op_params_clear(dev, true);
        framing_reset(dev);
        TcpxUnit::TearDown();
    }
};

// Nothing came when the acknowledgement timer ran out: the command goes
// out again and the timer is armed with the command's resend period.
TEST_F(TcpxAckUnit, ResendAfterTheFirstCheck)
{
    for (uint64_t period : {0u, 600u, 1000u}) {
        SCOPED_TRACE(period);
        const uint8_t d[] = {0, 5};
        timer_arms_clear();
        ASSERT_EQ(tcpx_emv_cmd_send(dev, 2, 255, d, sizeof d, period), SM_NEXT);
        const std::vector<std::string> first = written();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(tcpx_emv_ack_wait(dev, "t"), SM_WAIT); // the timer runs: nothing yet
        EXPECT_TRUE(written().empty());
        K_event_timer_stop(tcpx->ack_timer);              // as when it runs out
        EXPECT_EQ(tcpx_emv_ack_wait(dev, "t"), SM_WAIT);
        EXPECT_EQ(written(), first);
        const uint64_t resend = period ? period : 300;
        EXPECT_EQ(timer_arms_of(tcpx->ack_timer), (std::vector<uint64_t>{25, resend}));
        EXPECT_TRUE(K_event_timer_get_status(tcpx->ack_timer));
        EXPECT_TRUE(has(take_log(dev), "No EMV ACK RECEIVED -- RESEND! (in_seq_id == " +
                                           std::to_string(tcpx->in_seq_id) + ")"));
        // The acknowledgement ends the wait and counts the command.
        const uint8_t seq = tcpx->in_seq_id;
        feed_f1(Bytes{0, 2, 5, seq});
        EXPECT_EQ(tcpx_emv_ack_wait(dev, "t"), SM_NEXT);
        EXPECT_EQ(tcpx->in_seq_id, static_cast<uint8_t>(seq + 1));
        EXPECT_FALSE(K_event_timer_get_status(tcpx->ack_timer));
        written();
    }
}

// What is kept for resending is the last EMV command: acknowledgements the
// driver sends in between (of VEGA's requests) are not.
TEST_F(TcpxAckUnit, OnlyTheCommandIsKeptForResending)
{
    const uint8_t d[] = {0, 5};
    ASSERT_EQ(tcpx_emv_cmd_send(dev, 2, 255, d, sizeof d), SM_NEXT);
    const std::vector<std::string> command = written();
    ASSERT_EQ(command.size(), 1u);
    const std::string kept(reinterpret_cast<const char *>(K_buf_data(tcpx->saved_packet)), K_buf_len(tcpx->saved_packet));
    tcpx->out_seq_id = 6;
    tcpx_emv_ack_send(dev);
    EXPECT_EQ(written(), std::vector<std::string>{std::string("F1.") + '\0' + '\x02' + '\x05' + '\x06'});
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_buf_data(tcpx->saved_packet)), K_buf_len(tcpx->saved_packet)),
              kept);
    K_event_timer_stop(tcpx->ack_timer);
    EXPECT_EQ(tcpx_emv_ack_wait(dev, "t"), SM_WAIT);
    EXPECT_EQ(written(), command);
}

// A type-6 acknowledgement: status 0 is an acknowledgement like type 5;
// another status fails the command with its text. Any other message where
// the acknowledgement is due is refused.
TEST_F(TcpxAckUnit, AcknowledgementStatuses)
{
    auto ack6 = [](uint8_t seq, uint8_t status) {
        Bytes b{0, 28, 6, seq, status, 1};
        b.resize(2 + 28, 0);
        return b;
    };
    const uint8_t d[] = {0, 5};
    const struct {
        Bytes reply;
        int rc;
        std::string error;
    } rows[] = {
        {ack6(0, 0), SM_NEXT, ""},
        {ack6(1, 3), SM_ERROR, "t ack failed (vega): no open session found (session table failure) (0x03)"},
        {ack6(1, 9), SM_ERROR, "t ack failed (vega): unknown error (0x09)"},
        {vega_request(7, 3, 255, {}), SM_ERROR, "t failed: invalid response message type"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.error);
        reset_result();
        ASSERT_EQ(tcpx_emv_cmd_send(dev, 2, 255, d, sizeof d), SM_NEXT);
        const uint8_t seq = tcpx->in_seq_id;
        feed_f1(r.reply);
        EXPECT_EQ(tcpx_emv_ack_wait(dev, "t"), r.rc);
        EXPECT_EQ(error(), r.error);
        EXPECT_EQ(tcpx->in_seq_id, r.rc == SM_NEXT ? seq + 1 : seq);
        written();
    }
}

// VEGA's own message: its service and reason codes, its data, and VEGA's
// session closing with it; a session reply where a request is due is
// refused.
TEST_F(TcpxAckUnit, AsyncMessages)
{
    feed_f1(vega_request(4, 17, 3, hexb("9F270140"), 4));
    uint8_t scode = 0, reason = 0;
    K_parser_t *data = nullptr;
    uint32_t closed = 0;
    ASSERT_EQ(tcpx_async_msg_wait(dev, "t", &scode, &reason, &data, &closed), SM_NEXT);
    EXPECT_EQ(scode, 17);
    EXPECT_EQ(reason, 3);
    EXPECT_EQ(closed, 1u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(K_parser_peek(data), K_parser_peek(data) + K_parser_remaining(data)), hexb("9F270140"));
    K_parser_destroy(data);
    // Acknowledged at once.
    const std::vector<std::string> w = written();
    EXPECT_NE(std::find(w.begin(), w.end(), std::string("F1.") + '\0' + '\x02' + '\x05' + '\x04'), w.end());
    EXPECT_EQ(tcpx_async_msg_wait(dev, "t", &scode, &reason, &data, &closed), SM_WAIT);
    feed_f1(Bytes{0, 2, 2, 0});
    EXPECT_EQ(tcpx_async_msg_wait(dev, "t", &scode, &reason, &data, &closed), SM_ERROR);
    EXPECT_EQ(error(), "t failed: invalid response message type");
}

// A session reply: its status when it answers the command, else refused.
TEST_F(TcpxAckUnit, SessionReplies)
{
    const struct {
        std::string reply;
        uint8_t command;
        int rc;
        uint8_t status;
        std::string error;
    } rows[] = {
        {"F1." + tsim::p16_encode(Bytes{0, 2, 2, 7}), 2, SM_NEXT, 7, ""},
        {"F1." + tsim::p16_encode(Bytes{0, 2, 16, 0}), 16, SM_NEXT, 0, ""},
        {"F1." + tsim::p16_encode(Bytes{0, 2, 3, 0}), 2, SM_ERROR, 0, "t failed: command ID mismatch"},
        {"58.0", 2, SM_ERROR, 0, "t failed: invalid response message type"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.error);
        reset_result();
        feed(r.reply);
        uint8_t status = 99;
        EXPECT_EQ(tcpx_sync_reply_wait(dev, r.command, "t", &status), r.rc);
        if (r.rc == SM_NEXT) {
            EXPECT_EQ(status, r.status);
        }
        EXPECT_EQ(error(), r.error);
        tcpx_async_queue_flush(dev);
        written();
    }
    uint8_t status = 0;
    EXPECT_EQ(tcpx_sync_reply_wait(dev, 2, "t", &status), SM_WAIT);
}

// ------------------------------------------------------- the wire

// An F0 command: the length of what follows it, the command, two zero
// bytes, the sub-command, the data. A frame written past the framing: STX,
// the message, ETX and the XOR of both.
TEST_F(TcpxUnit, CardCommandsAndRawFrames)
{
    tcpx_card_cmd_send(dev, 7, 12);
    const uint8_t data[] = {0xAB, 0xCD};
    tcpx_card_cmd_send(dev, 4, 3, data, sizeof data);
    // One frame at a time: the second waits for the terminal's ACK.
    std::vector<std::string> w = written();
    ASSERT_GE(w.size(), 1u);
    EXPECT_EQ(w[0], std::string("F0.") + '\0' + '\x04' + '\x07' + '\0' + '\0' + '\x0c');
    framing_reset(dev);
    tcpx_card_cmd_send(dev, 4, 3, data, sizeof data);
    w = written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], std::string("F0.") + '\0' + '\x06' + '\x04' + '\0' + '\0' + '\x03' + "\xAB\xCD");
    framing_reset(dev);

    const uint8_t msg[] = {'F', '1', '.', '@'};
    tcpx_raw_frame_send(dev, msg, sizeof msg);
    const Bytes sent(K_buf_data(dev->tx_buf), K_buf_data(dev->tx_buf) + K_buf_len(dev->tx_buf));
    EXPECT_EQ(sent, kdsim::stx_frame(std::string("F1.@")));
    EXPECT_EQ(sent.back(), 'F' ^ '1' ^ '.' ^ '@' ^ 0x03);
    K_buf_clear(dev->tx_buf);
}

// The log copy of a message: FS and other control bytes readable; a
// hybrid swipe's tracks, the EMV data of a VEGA request from byte 34 on.
TEST_F(TcpxUnit, LogCopiesOfMessages)
{
    KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
    tcpx_msg_send_str(dev, "58", "A\x1c" "B\x01" "C");
    EXPECT_TRUE(has(take_log(dev), "WRITE: 58.A<FS>B\\x01C")) << take_log(dev);
    framing_reset(dev);
    K_buf_clear(dev->tx_buf);

    const Bytes hybrid = hexb("0008 05 00 00 02 0102 00");
    std::vector<bool> mask = tcpx_log_mask("F0", hybrid.data(), hybrid.size(), true);
    EXPECT_EQ(mask, (std::vector<bool>{false, false, false, false, true, true, true, true, true}));
    const Bytes insert = hexb("0003 07 00 35");
    mask = tcpx_log_mask("F0", insert.data(), insert.size(), true);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), true), 0);
    const Bytes req = vega_request(1, 14, 255, hexb("005A 0002 4761"));
    mask = tcpx_log_mask("F1", req.data(), req.size(), false);
    ASSERT_EQ(mask.size(), 34u + 6);
    for (size_t i = 0; i < mask.size(); ++i)
        EXPECT_EQ(mask[i], i >= 38) << i;
}

// ------------------------------------------------------ date and time

TEST(TcpxDateTime, LocalTimeAsFourteenDigits)
{
    for (int64_t t : {int64_t{1}, int64_t{1700000000}, int64_t{1735689599}, int64_t{4102444800}}) {
        std::string text;
        ASSERT_TRUE(tcpx_datetime_text(t, text)) << t;
        const time_t tt = static_cast<time_t>(t);
        struct tm tm {};
        localtime_r(&tt, &tm);
        char want[32];
        std::strftime(want, sizeof want, "%Y%m%d%H%M%S", &tm);
        EXPECT_EQ(text, want) << t;
    }
    std::string text;
    EXPECT_FALSE(tcpx_datetime_text(0, text));
    EXPECT_FALSE(tcpx_datetime_text(-5, text));
}

// The model and version answers the open reads: a model in any case is
// the iUP250; versions only from the fourth field on.
TEST_F(TcpxUnit, ModelAndVersionFields)
{
    EXPECT_EQ(tcpx_model_answer(dev, reply("5D", '0', "3IUP250")), 1);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_model"), "IUP250");
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_manuf"), "Ingenico");
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_app"), "TCPX");
    EXPECT_TRUE(tcpx_model_is_iup250(dev));
    EXPECT_EQ(tcpx_model_answer(dev, reply("5D", '0', "3iPP350")), 1);
    EXPECT_FALSE(tcpx_model_is_iup250(dev));
    EXPECT_EQ(tcpx_model_answer(dev, reply("5D", '1', "3iPP350")), 0);
    EXPECT_EQ(error(), "device model request failed");

    tcpx->app_version = 0;
    EXPECT_EQ(tcpx_version_answer(dev, reply("5D", '0', "4a/b/829635 0777")), 1);
    EXPECT_EQ(tcpx->app_version, 0u); // the third field
    EXPECT_EQ(tcpx_version_answer(dev, reply("5D", '0', "4a/b/c/829635 1234")), 1);
    EXPECT_EQ(tcpx->app_version, 1234u);
    EXPECT_STREQ(K_hash_dict_get(tcpx->info, "device_appver"), "12.34");
}

// The slots that need no exchange, called as the entry points would: the
// information as a copy, the LOA table, a load id never reported as "";
// a confirmation without a question is refused.
TEST_F(TcpxUnit, SlotsWithoutAnExchange)
{
    K_hash_dict_insert(tcpx->info, "serialnum", "80012345");
    ASSERT_EQ(dev->slots.get_loadidentifier(dev), KD_RESULT_SUCCESS);
    ASSERT_NE(dev->result_dict, nullptr);
    EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "loadid"), "");
    ASSERT_EQ(dev->slots.info(dev), KD_RESULT_SUCCESS);
    EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "serialnum"), "80012345");
    K_hash_dict_insert(tcpx->info, "serialnum", "other");
    EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "serialnum"), "80012345");
    ASSERT_EQ(dev->slots.loas(dev), KD_RESULT_SUCCESS);
    EXPECT_STREQ(K_hash_dict_get(dev->result_dict, "loa"), TCPX_LOA_CSV);
    EXPECT_EQ(dev->slots.confirm(dev, ""), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(dev->slots.confirm(dev, nullptr), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(dev->sm, nullptr);
}

// ------------------------------------------------ machines run by hand

class TcpxMachineUnit : public TcpxAckUnit {
protected:
    int step(K_state_machine_t *sm) { return K_state_machine_run(sm, dev); }
    bool wrote(const std::string &prefix)
    {
        for (const std::string &w : written())
            if (w.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

// A cancel drops what the terminal sent before it (a key still on the
// line): the answer it reads is the cancel's own.
TEST_F(TcpxMachineUnit, ACancelDropsWhatCameBeforeIt)
{
    K_state_machine_t *sm = tcpx_sm_cancel();
    feed("58.0A");
    ASSERT_EQ(step(sm), SM_WAIT);
    EXPECT_TRUE(wrote("50."));
    feed("50.0");
    EXPECT_EQ(step(sm), SM_DONE) << error();
    K_state_machine_destroy(sm);
}

// The close starts afresh on the line too: a leftover text answer is not
// taken for the session's reply.
TEST_F(TcpxMachineUnit, CloseStartsWithAResetLine)
{
    K_state_machine_t *sm = tcpx_sm_close();
    feed("58.0A");
    ASSERT_EQ(step(sm), SM_WAIT);
    EXPECT_TRUE(wrote(session_cmd(3)));
    feed_f1(Bytes{0, 2, 3, 0});
    EXPECT_EQ(step(sm), SM_WAIT) << error(); // on to the card's removal
    EXPECT_EQ(error(), "");
    K_state_machine_destroy(sm);
}

// The open reads and drops what waited on the line, and says so.
TEST_F(TcpxMachineUnit, OpenDropsLeftovers)
{
    take_log(dev);
    K_state_machine_t *sm = tcpx_sm_open();
    feed("58.0A");
    ASSERT_EQ(step(sm), SM_WAIT);
    EXPECT_TRUE(has(take_log(dev), "Dropping leftover message 58"));
    EXPECT_TRUE(wrote("50."));
    K_state_machine_destroy(sm);
}

// The removal ends only once the beep's and the prompt's answers are in,
// whatever order they come in after the card left.
TEST_F(TcpxMachineUnit, RemovalWaitsForTheLastAnswers)
{
    K_state_machine_t *sm = tcpx_sm_remove_card();
    timer_arms_clear();
    ASSERT_EQ(step(sm), SM_WAIT);                // F0 7/12, the first look in 100 ms
    K_event_timer_stop(tcpx->delay_timer);
    ASSERT_EQ(step(sm), SM_WAIT);                // still there: the prompt in 1900 ms
    K_event_timer_stop(tcpx->delay_timer);
    ASSERT_EQ(step(sm), SM_WAIT);                // the prompt; a beep in 500 ms
    K_event_timer_stop(tcpx->delay_timer);
    ASSERT_EQ(step(sm), SM_WAIT);                // the beep
    EXPECT_EQ(timer_arms_of(tcpx->delay_timer), (std::vector<uint64_t>{100, 1900, 500, 500}));
    feed("F0." + tsim::p16_encode(Bytes{0, 2, 7, 0})); // the card is out
    EXPECT_EQ(step(sm), SM_WAIT);
    feed("58.0");
    EXPECT_EQ(step(sm), SM_WAIT);                // the beep's answer is still due
    feed("5B.0");
    EXPECT_EQ(step(sm), SM_DONE) << error();
    K_state_machine_destroy(sm);
}

// More edges of the channel: a queue left over is flushed (and told)
// before an EMV command; a session reply must answer the command awaited;
// an F0 message that is no P1.6 text is refused.
TEST_F(TcpxMachineUnit, ChannelEdges)
{
    EXPECT_FALSE(classify("F1", vega_request(1, 3, 255, {}), 1).delivered);
    ASSERT_EQ(tcpx->async_queue.size(), 1u);
    const uint8_t d[] = {0, 5};
    take_log(dev);
    ASSERT_EQ(tcpx_emv_cmd_send(dev, 2, 255, d, sizeof d), SM_NEXT);
    EXPECT_TRUE(tcpx->async_queue.empty());
    EXPECT_TRUE(has(take_log(dev), "Unexpected async messages remain in queue, flushed 1 messages before send"));
    written();
    tcpx_op_params_clear(dev, true);

    feed_f1(Bytes{0, 2, 2, 0});
    uint8_t status = 0;
    EXPECT_EQ(tcpx_sync_reply_wait(dev, 16, "t", &status), SM_ERROR);
    EXPECT_EQ(error(), "t failed: command ID mismatch");

    reset_result();
    feed("F0.\x01\x02");
    uint8_t command = 0;
    int ok = 1;
    EXPECT_EQ(get_card_message(dev, &command, &status, &ok, "t"), nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(error(), "t failed (card): invalid P1.6 encoding");
}

} // namespace
} // namespace tcpxtest
