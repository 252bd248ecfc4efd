// The ID TECH messenger on a device connected to a reader played by kdsim,
// over a fake USB HID device and over a pty: commands arrive as good frames
// (checked by the reader's own framer), answers reach the device whole,
// resends come in order, counted and never early, whatever is left of an
// earlier exchange is thrown away by the next send, and the answers a slow
// reader still owes to the copies of the message before are passed over
// where they cannot answer the next message, and taken where they can.
// Whether a resend is still to come is read from the messenger's timer;
// what was written is counted up to a marker frame sent last.
#include "idtech_clock.h"
#include "idtech_fixture.h"

namespace idtest {
namespace {

class IdtechMessenger : public IdtechTest, public ::testing::WithParamInterface<sim::Link> {
protected:
    KD_t *dev = nullptr;
    void SetUp() override
    {
        IdtechTest::SetUp();
        dev = connected(GetParam());
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(messenger, nullptr);
    }
    // The frames the reader received before a marker frame sent now (the
    // link keeps their order, so every frame written earlier is counted).
    size_t frames_before_marker()
    {
        static const std::string marker = "78FF5A";
        idtech_messenger_set_max_resends(messenger, 0);
        if (!idtech_messenger_send_hex(messenger, marker.c_str()))
            return SIZE_MAX;
        std::vector<kdsim::Unit> got;
        if (!run_until([&] {
                got = frames();
                return !got.empty() && hexs(got.back().data) == marker;
            }))
            return SIZE_MAX;
        return got.size() - 1;
    }
    // The interval of the messenger's resend timer; 0 when no resend is due.
    uint64_t resend_due() const { return idclock::interval(messenger->resend_timer); }
};

TEST_P(IdtechMessenger, CommandsArriveAsGoodFrames)
{
    idtech_messenger_set_max_resends(messenger, 0);
    Bytes big(130);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7831"));
    ASSERT_TRUE(run_until([&] { return frames().size() == 1; }));
    ASSERT_TRUE(idtech_messenger_send(messenger, big.data(), big.size()));
    ASSERT_TRUE(run_until([&] { return frames().size() == 2; })) << reader->transcript();
    const std::vector<kdsim::Unit> got = frames();
    EXPECT_EQ(hexs(got[0].data), "7831");
    EXPECT_EQ(got[1].data, big);
    // Nothing the reader could not read.
    for (const kdsim::Unit &u : reader->received())
        EXPECT_TRUE(u.kind == kdsim::Unit::Kind::frame && u.lrc_ok) << reader->transcript();
}

TEST_P(IdtechMessenger, AnswersReachTheDeviceWhole)
{
    sim::SendOptions slow;
    slow.gap = 20ms;
    slow.reports.per_report = 5;
    slow.serial_splits = {1, 3, 9, 40};
    const Bytes text = kdsim::bytes("ID TECH Augusta S USB-HID V1.2.3 with a long tail of text");
    reader->on(sim::match::command("7831"), sim::reply(GetParam(), sim::ack(text), slow));
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7831"));
    K_parser_t *f = nullptr;
    ASSERT_TRUE(run_until([&] { return (f = idtech_frame_take(dev)) != nullptr; }));
    idtech_messenger_stop(messenger);
    EXPECT_EQ(rest_hex(f), hexs(sim::ack(text)));
    K_parser_destroy(f);
    // Long answers up to the data limit pass; one byte more does not. A
    // short marker answer follows each (again and again: over serial a
    // refused frame drops whatever arrived with it) until one is taken.
    const Bytes marker = sim::ack(kdsim::bytes("END"));
    for (size_t n : {size_t{6000}, size_t{6001}}) {
        SCOPED_TRACE(n);
        Bytes data(n, 0x41);
        data[0] = 0x06;
        sim::send(*reader, GetParam(), data);
        std::vector<Bytes> taken;
        for (int i = 0; i < 100 && (taken.empty() || taken.back() != marker); ++i) {
            sim::send(*reader, GetParam(), marker);
            pump(100);
            while (K_parser_t *got = idtech_frame_take(dev)) {
                const uint8_t *b = K_parser_peek(got);
                taken.emplace_back(b, b + K_parser_remaining(got));
                K_parser_destroy(got);
            }
        }
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(taken.back(), marker);
        const bool big_taken = std::find(taken.begin(), taken.end(), data) != taken.end();
        EXPECT_EQ(big_taken, n <= IDTECH_MAX_RX_DATA);
        if (n <= IDTECH_MAX_RX_DATA) {
            EXPECT_EQ(taken.front(), data) << "the long answer comes first";
        }
    }
}

TEST_P(IdtechMessenger, ResendsInOrderAndNeverEarly)
{
    // Defaults: 3 resends, 500 ms apart.
    EXPECT_EQ(idtech_messenger_get_max_resends(messenger), 3u);
    EXPECT_EQ(idtech_messenger_get_interval(messenger), 500u);
    take_log(dev);
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "72460201"));
    ASSERT_TRUE(run_until([&] { return frames().size() >= 4; }, 10000)) << reader->transcript();
    // And no fifth.
    EXPECT_EQ(resend_due(), 0u);
    const std::vector<kdsim::Unit> got = frames();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(hexs(got[i].data), "72460201");
        // The k-th resend is written no earlier than k intervals after the send.
        EXPECT_GE(got[i].when - sent, std::chrono::milliseconds(500 * i)) << "frame " << i;
    }
    EXPECT_EQ(count_of(take_log(dev), "IDTECH messenger - RESEND!"), 3u);
    // Used up: a resend on request writes nothing.
    EXPECT_FALSE(idtech_messenger_can_resend(messenger));
    EXPECT_FALSE(idtech_messenger_resend_now(messenger));
    EXPECT_EQ(frames_before_marker(), 4u);
}

TEST_P(IdtechMessenger, ResendOnRequestAndStop)
{
    idtech_messenger_set_max_resends(messenger, 2);
    idtech_messenger_set_interval(messenger, 60000);
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "724606"));
    ASSERT_TRUE(run_until([&] { return frames().size() == 1; }));
    EXPECT_TRUE(idtech_messenger_resend_now(messenger));
    ASSERT_TRUE(run_until([&] { return frames().size() == 2; }));
    EXPECT_EQ(resend_due(), 60000u);
    EXPECT_TRUE(idtech_messenger_resend_now(messenger));
    EXPECT_EQ(resend_due(), 0u);
    EXPECT_FALSE(idtech_messenger_resend_now(messenger));
    EXPECT_EQ(frames_before_marker(), 3u);

    // A stopped messenger resends nothing.
    reader->clear_records();
    idtech_messenger_set_max_resends(messenger, 2);
    idtech_messenger_set_interval(messenger, 100);
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "784602"));
    EXPECT_EQ(resend_due(), 100u);
    EXPECT_TRUE(idtech_messenger_can_resend(messenger)) << "a new send counts its resends from 0";
    idtech_messenger_stop(messenger);
    EXPECT_EQ(resend_due(), 0u);
    EXPECT_EQ(frames_before_marker(), 1u);

    // max_resends 0: written once, never again.
    reader->clear_records();
    idtech_messenger_set_max_resends(messenger, 0);
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7346510130"));
    EXPECT_EQ(resend_due(), 0u);
    EXPECT_EQ(frames_before_marker(), 1u);
}

TEST_P(IdtechMessenger, NothingSentForNothingOrBadHex)
{
    idtech_messenger_set_interval(messenger, 100);
    take_log(dev);
    EXPECT_FALSE(idtech_messenger_send(messenger, nullptr, 0));
    EXPECT_FALSE(idtech_messenger_send_hex(messenger, ""));
    EXPECT_FALSE(idtech_messenger_send_hex(messenger, "78G1"));
    EXPECT_FALSE(idtech_messenger_send_hex(messenger, "783"));
    EXPECT_EQ(resend_due(), 0u);
    EXPECT_EQ(frames_before_marker(), 0u);
    EXPECT_EQ(count_of(take_log(dev), "IDTECH message send - programmer error, badly-encoded HEX input!"), 2u);
    // A response header must decode and fit.
    EXPECT_FALSE(idtech_messenger_expect(messenger, IDTECH_ANSWER_HEADER, nullptr));
    EXPECT_FALSE(idtech_messenger_expect(messenger, IDTECH_ANSWER_HEADER, ""));
    EXPECT_FALSE(idtech_messenger_expect(messenger, IDTECH_ANSWER_HEADER, "27462"));
    EXPECT_FALSE(idtech_messenger_expect(messenger, IDTECH_ANSWER_HEADER, "274620010203040506"));
    EXPECT_EQ(messenger->next_answer.kind, IDTECH_ANSWER_UNKNOWN);
    EXPECT_TRUE(idtech_messenger_expect(messenger, IDTECH_ANSWER_HEADER, "2746200102030405"));
    EXPECT_EQ(messenger->next_answer.header_len, 8u);
}

TEST_P(IdtechMessenger, LateInputIsDiscardedByTheNextSend)
{
    idtech_messenger_set_max_resends(messenger, 0);
    // An answer nobody took.
    sim::send(*reader, GetParam(), sim::ack(kdsim::bytes("late")));
    ASSERT_TRUE(run_until([&] { return !K_parser_empty(dev->rx_parser); }));
    take_log(dev);
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7831"));
    EXPECT_TRUE(K_parser_empty(dev->rx_parser));
    EXPECT_TRUE(has(take_log(dev), "IDTECH message send - unexpected messages received, discarding before next send"));

    // The same before a resend.
    idtech_messenger_set_max_resends(messenger, 1);
    ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7831"));
    sim::send(*reader, GetParam(), sim::ack(kdsim::bytes("late again")));
    ASSERT_TRUE(run_until([&] { return !K_parser_empty(dev->rx_parser); }));
    take_log(dev);
    EXPECT_TRUE(idtech_messenger_resend_now(messenger));
    EXPECT_TRUE(K_parser_empty(dev->rx_parser));
    EXPECT_TRUE(
        has(take_log(dev), "IDTECH message resend - unexpected messages received, discarding before next resend"));
}

TEST_P(IdtechMessenger, HalfAnAnswerNeverJoinsTheNext)
{
    idtech_messenger_set_max_resends(messenger, 0);
    // The first part of an answer (its first report, or its first bytes).
    const Bytes old = sim::frame(sim::ack(Bytes(100, 0x33)));
    if (GetParam() == sim::Link::hid) {
        const std::vector<Bytes> reps = sim::reports(old);
        reader->send_report(reps[0]);
        pump(200);
        ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7831"));
        reader->send_report(reps[1]);
    } else {
        reader->send(Bytes(old.begin(), old.begin() + 40));
        pump(200);
        ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7831"));
        reader->send(Bytes(old.begin() + 40, old.end()));
    }
    // The real answer comes through (sent again while it is not taken: a
    // serial line drops what arrives together with the old answer's tail),
    // and it is the only thing taken.
    const std::string v1 = hexs(sim::ack(kdsim::bytes("V1")));
    std::vector<std::string> taken;
    for (int i = 0; i < 50 && taken.empty(); ++i) {
        sim::send(*reader, GetParam(), sim::ack(kdsim::bytes("V1")));
        run_until(
            [&] {
                while (K_parser_t *f = idtech_frame_take(dev)) {
                    taken.push_back(rest_hex(f));
                    K_parser_destroy(f);
                }
                return !taken.empty();
            },
            200);
    }
    ASSERT_FALSE(taken.empty());
    for (const std::string &t : taken)
        EXPECT_EQ(t, v1);
}

// What the messenger is told of a message's first answer (nothing: it is
// not told).
struct said {
    idtech_answer_t kind = IDTECH_ANSWER_UNKNOWN;
    const char *header = nullptr;
};

class IdtechLateAnswers : public IdtechMessenger {
protected:
    // Every frame handed up so far, in order.
    void take_all(std::vector<Bytes> &into)
    {
        while (K_parser_t *f = idtech_frame_take(dev)) {
            const uint8_t *p = K_parser_peek(f);
            into.emplace_back(p, p + K_parser_remaining(f));
            K_parser_destroy(f);
        }
    }
    // An exchange whose answer is like no other: nothing is owed after it.
    void settle()
    {
        idtech_messenger_set_max_resends(messenger, 0);
        ASSERT_TRUE(idtech_messenger_send_hex(messenger, "7830"));
        sim::send(*reader, GetParam(), sim::ack(kdsim::bytes("READY")));
        std::vector<Bytes> got;
        ASSERT_TRUE(run_until([&] {
            take_all(got);
            return !got.empty();
        }));
    }
    // The message sent `copies` times, then what the reader sends, all
    // taken.
    void send_answered(const char *hex, const said &s, uint64_t copies, const std::vector<Bytes> &answers)
    {
        idtech_messenger_set_max_resends(messenger, 3);
        if (s.kind != IDTECH_ANSWER_UNKNOWN) {
            ASSERT_TRUE(idtech_messenger_expect(messenger, s.kind, s.header));
        }
        ASSERT_TRUE(idtech_messenger_send_hex(messenger, hex));
        for (uint64_t i = 1; i < copies; ++i)
            ASSERT_TRUE(idtech_messenger_resend_now(messenger));
        idtech_messenger_stop(messenger);
        std::vector<Bytes> got;
        for (const Bytes &f : answers)
            sim::send(*reader, GetParam(), f);
        ASSERT_TRUE(run_until([&] {
            take_all(got);
            return got.size() == answers.size();
        }));
    }
    // The message sent once, then what the reader sends (pieces of `split`
    // in two), and an end marker: what was taken before the marker.
    std::vector<std::string> send_then_taken(const char *hex, const said &s, const std::vector<Bytes> &after,
                                             const Bytes &split = {})
    {
        const Bytes end = sim::ack(kdsim::bytes("END"));
        if (s.kind != IDTECH_ANSWER_UNKNOWN) {
            EXPECT_TRUE(idtech_messenger_expect(messenger, s.kind, s.header));
        }
        EXPECT_TRUE(idtech_messenger_send_hex(messenger, hex));
        idtech_messenger_stop(messenger);
        sim::SendOptions pieces;
        pieces.serial_splits = {4};
        pieces.reports.per_report = 2;
        for (const Bytes &f : after)
            sim::send(*reader, GetParam(), f, f == split ? pieces : sim::SendOptions{});
        // The link keeps the order: everything sent before the end marker has
        // come when it has.
        sim::send(*reader, GetParam(), end);
        std::vector<Bytes> taken;
        EXPECT_TRUE(run_until([&] {
            take_all(taken);
            return !taken.empty() && taken.back() == end;
        }));
        std::vector<std::string> got;
        for (const Bytes &t : taken)
            if (t != end)
                got.push_back(hexs(t));
        return got;
    }
    static std::vector<std::string> hex_all(const std::vector<Bytes> &frames)
    {
        std::vector<std::string> out;
        for (const Bytes &f : frames)
            out.push_back(hexs(f));
        return out;
    }

    const Bytes a = sim::ack(kdsim::bytes("A")), b = sim::ack(kdsim::bytes("B")), c = sim::ack(kdsim::bytes("C"));
    const Bytes ok{0x06};                                     // the ACK alone
    const Bytes pt{0x06, 0x27, 0x46, 0x20};                   // an answer with the header 27 46 20
    const Bytes st{0x06, 0x67, 0x46, 0x25, 0x00, 0x00};       // another header's
    const Bytes nak{0x15, 0x90, 0x62};                        // a refusal
    const Bytes key{0x06, 0x46, 0x31};                        // a key press, no answer of any message
    const Bytes lcd{0x27, 0x46, 0xB0, 0x01, 0x00, 0x10};      // a display message, no answer either
    const said unknown{}, alone{IDTECH_ANSWER_ALONE}, hdr_pt{IDTECH_ANSWER_HEADER, "274620"},
        hdr_st{IDTECH_ANSWER_HEADER, "674625"};
};

// A reader slow to answer: the message went out again before its answer
// came, and the copies' answers come after the next message, or never.
// Frames equal to the first answer, as many as copies went unanswered, are
// passed over unless they are ACKs that can answer the next message (by
// what it was said to draw), until an answer of another kind comes; the
// next message's own answer, in two pieces, and everything else are taken.
TEST_P(IdtechLateAnswers, AnswersOwedToCopiesOfTheMessageBeforeArePassedOverUnlessTheyCanAnswer)
{
    struct row {
        const char *name;
        uint64_t copies;                  // of the first message
        std::vector<Bytes> before, after; // what the reader sends before and after the second
        std::vector<Bytes> taken;         // what the device takes after the second is sent
        said second = {};                 // what the second's first answer was said to carry
        said first = {};                  // and the first's
    } rows[] = {
        {"sent twice, answered once", 2, {a}, {a, b}, {b}},
        {"sent three times, answered once", 3, {a}, {a, a, b}, {b}},
        {"sent three times, both copies' answers late, then more", 3, {a}, {a, a, a, b}, {a, b}},
        {"sent three times, answered and another frame after", 3, {a, c}, {a, b}, {b}},
        {"sent once, answered and another frame after", 1, {a, c}, {a, b}, {a, b}},
        {"sent twice, answered twice", 2, {a, a}, {a, b}, {a, b}},
        {"sent once", 1, {a}, {a, b}, {a, b}},
        {"another frame first", 2, {a}, {b, a}, {b, a}},
        {"never answered", 2, {}, {a, b}, {a, b}},
        // A copy the reader ignored: the next message's own answer is the
        // same frame.
        {"sent twice, one copy ignored, the next answered alike: the ACK alone", 2, {ok}, {ok}, {ok}, alone},
        {"sent twice, one copy ignored, the next answered alike: the same header", 2, {pt}, {pt}, {pt}, hdr_pt},
        {"sent twice, every copy answered, the next answered alike", 2, {ok}, {ok, ok}, {ok, ok}, alone},
        // Late answers the next message cannot draw.
        {"late answer with data, the next answered by the ACK alone", 2, {a}, {a, ok}, {ok}, alone},
        {"late ACK alone, the next's answer has a header", 2, {ok}, {ok, pt}, {pt}, hdr_pt},
        {"late answer with another header", 2, {st}, {st, pt}, {pt}, hdr_pt},
        {"late refusal: it names no command", 2, {nak}, {nak, ok}, {ok}, alone},
        {"a key press between late answers", 3, {st}, {st, key, st, pt}, {key, pt}, hdr_pt},
        {"a display message between late answers", 3, {ok}, {ok, lcd, ok, pt}, {lcd, pt}, hdr_pt},
        {"a key press before the first answer", 2, {key, st}, {st, pt}, {pt}, hdr_pt, hdr_st},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        settle();
        send_answered("7831", r.first, r.copies, r.before);
        const std::vector<std::string> got =
            send_then_taken("7832", r.second, r.after, r.after.empty() ? Bytes{} : r.after.back());
        EXPECT_EQ(got, hex_all(r.taken));
    }
}

// An owed frame taken as the next message's answer may have been a late
// one, its twin still to come: it stays owed to the message after, which
// passes it over when it cannot draw it, until its twin has come. A frame
// that answers nothing counts for nothing.
TEST_P(IdtechLateAnswers, AnOwedFrameTakenAsAnAnswerStaysOwedToTheMessageAfter)
{
    struct row {
        const char *name;
        std::vector<Bytes> before; // answers to the first message, sent twice
        said first, second;
        std::vector<Bytes> second_answers; // all taken
        said third;
        std::vector<Bytes> after, taken; // what the reader sends after the third, what is taken
    } rows[] = {
        {"its twin passed over", {ok}, unknown, alone, {ok}, hdr_pt, {ok, pt}, {pt}},
        {"its twin taken where it can answer", {ok}, unknown, alone, {ok}, alone, {ok}, {ok}},
        {"both came already", {ok}, unknown, alone, {ok, ok}, hdr_pt, {pt}, {pt}},
        {"both came already, nothing said of the message after", {ok}, unknown, alone, {ok, ok}, unknown, {ok}, {ok}},
        {"a key press before it", {st}, hdr_st, hdr_st, {key, st}, hdr_pt, {st, pt}, {pt}},
        {"nothing said of the message after", {ok}, unknown, alone, {ok}, unknown, {ok, pt}, {pt}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        settle();
        send_answered("7831", r.first, 2, r.before);
        send_answered("7832", r.second, 1, r.second_answers);
        EXPECT_EQ(send_then_taken("7833", r.third, r.after), hex_all(r.taken));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, IdtechLateAnswers, ::testing::Values(sim::Link::hid, sim::Link::serial),
                         [](const ::testing::TestParamInfo<sim::Link> &i) {
                             return i.param == sim::Link::hid ? std::string("hid") : std::string("serial");
                         });

INSTANTIATE_TEST_SUITE_P(Links, IdtechMessenger, ::testing::Values(sim::Link::hid, sim::Link::serial),
                         [](const ::testing::TestParamInfo<sim::Link> &i) {
                             return i.param == sim::Link::hid ? std::string("hid") : std::string("serial");
                         });

} // namespace
} // namespace idtest
