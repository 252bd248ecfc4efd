// The STX/ETX/LRC message layer against a simulated device on a pty: the
// bytes of a frame, ACK and NAK of what the device sends, noise, resends of
// an unanswered frame (counted, not timed), one frame outstanding at a time,
// the XPI settings (NAK on a silent line, EOT as a frame start), messages
// that begin with the ACK byte, and the limits that keep memory bounded.
#include "sim_fixture.h"

namespace kdtest {
namespace {

using kdsim::Bytes;
using kdsim::hex;
using kdsim::Script;
namespace match = kdsim::match;

class Framing : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        sim = kdsim::Sim::pty();
    }

    // A framed device on the simulator, open, logging into a buffer.
    KD_t *framed(uint64_t resend_ms = 0)
    {
        with_defaults([&](device_defaults &d) { d.resend_timeout_ms = resend_ms; });
        KD_t *dev = make(KD_CONN_SERIAL, sim->path());
        EXPECT_NE(dev, nullptr);
        if (!dev)
            return nullptr;
        KD_dev_logging_enable_buffer(dev, 0x7F, 0, 0);
        EXPECT_EQ(open_result(dev), KD_RESULT_SUCCESS);
        EXPECT_TRUE(sim_count(*sim, kdsim::Counter::connects, 1));
        return dev;
    }

    size_t frames_received(const std::string &data) const
    {
        size_t n = 0;
        for (const kdsim::Unit &u : sim->received())
            n += u.kind == kdsim::Unit::Kind::frame && u.lrc_ok && u.text() == data;
        return n;
    }

    // Waits until the device holds a received entry.
    bool await_entry(KD_t *dev)
    {
        return run_until([&] { return framing_has_message(dev) != 0; }, 5000);
    }

    std::unique_ptr<kdsim::Sim> sim;
};

TEST_F(Framing, FrameBytesAndLrc)
{
    sim->set_auto_ack(true);
    KD_t *dev = framed();
    cb_rec rec;
    start_info(dev, script({send_msg("AB"), await_ack()}), rec);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << sim->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    // STX 'A' 'B' ETX and 0x41 ^ 0x42 ^ 0x03 = 0x00.
    EXPECT_EQ(sim->received_bytes(), hex("02 41 42 03 00"));
}

TEST_F(Framing, NoiseGoodFrameBadFrameInOneRead)
{
    KD_t *dev = framed();
    sim->send(hex("78 79 7a 02 31 03 32 02 31 03 00"));
    ASSERT_TRUE(sim_bytes(*sim, hex("06 15"))) << sim->transcript();
    pump(100);
    EXPECT_EQ(sim->received_bytes(), hex("06 15"));
    const std::string log = take_log(dev);
    EXPECT_TRUE(has(log, "Unexpected data was dropped (3 bytes).")) << log;
    EXPECT_TRUE(has(log, "Message LRC verification failed.")) << log;
    // Only the good frame is queued.
    int ack = -1;
    K_parser_t *msg = framing_stx_take_message(dev, &ack);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg)), "1");
    EXPECT_EQ(ack, 0);
    K_parser_destroy(msg);
    EXPECT_EQ(framing_has_message(dev), 0);
}

TEST_F(Framing, BadFrameThenGoodFrameInOneReadAreBothAnswered)
{
    KD_t *dev = framed();
    sim->send(cat(kdsim::stx_frame("X", false), kdsim::stx_frame("Y")));
    ASSERT_TRUE(sim_bytes(*sim, hex("15 06"))) << sim->transcript();
    ASSERT_TRUE(await_entry(dev));
    K_parser_t *msg = framing_read_message(dev);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(K_parser_peek(msg)[0], 'Y');
    K_parser_destroy(msg);
}

TEST_F(Framing, SilentDeviceGetsThreeResends)
{
    KD_t *dev = framed(30);
    cb_rec rec;
    start_info(dev, script({send_msg("AB"), wait_forever()}), rec);
    ASSERT_TRUE(run_until([&] { return frames_received("AB") == 4; })) << sim->transcript();
    // Ten more resend intervals: nothing else goes out.
    pump(300);
    EXPECT_EQ(frames_received("AB"), 4u);
    EXPECT_EQ(count_of(take_log(dev), "NO RESPONSE: RESEND!"), 3u);
    EXPECT_EQ(KD_cancel(dev), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
}

TEST_F(Framing, DeviceThatKeepsAnsweringNakGetsNoMoreThanThreeResends)
{
    sim->on(match::frame("AB"), Script().nak());
    KD_t *dev = framed(60000);
    cb_rec rec;
    start_info(dev, script({send_msg("AB"), wait_forever()}), rec);
    ASSERT_TRUE(run_until([&] { return frames_received("AB") == 4; })) << sim->transcript();
    ASSERT_TRUE(run_until([&] { return has(take_log(dev), "NAK received"); }));
    pump(100);
    EXPECT_EQ(frames_received("AB"), 4u);
    // A further NAK is not answered either.
    sim->clear_rules();
    sim->send(hex("15"));
    pump(100);
    EXPECT_EQ(frames_received("AB"), 4u);
    KD_cancel(dev);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
}

TEST_F(Framing, SecondFrameWaitsForTheFirstAck)
{
    KD_t *dev = framed();
    cb_rec rec;
    start_info(dev, script({send_msg("A"), send_msg("B"), await_msg("DONE")}), rec);
    ASSERT_TRUE(sim_got(*sim, match::frame("A")));
    pump(100);
    EXPECT_EQ(frames_received("B"), 0u);
    EXPECT_EQ(framing_has_pending_write(dev), 1);
    sim->send(hex("06"));
    ASSERT_TRUE(sim_got(*sim, match::frame("B"))) << sim->transcript();
    EXPECT_EQ(framing_has_pending_write(dev), 0);
    sim->send(cat(hex("06"), kdsim::stx_frame("DONE")));
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(frames_received("A"), 1u);
    EXPECT_EQ(frames_received("B"), 1u);
}

TEST_F(Framing, AckAndReplyInOneRead)
{
    KD_t *dev = framed();
    sim->send(cat(hex("06"), kdsim::stx_frame("R1")));
    ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).messages == 1; }));
    int ack = 0;
    K_parser_t *msg = framing_stx_take_message(dev, &ack);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(ack, 1);
    K_parser_destroy(msg);

    // The same queue through discard: the reply came last, so no bare ACK.
    sim->send(cat(hex("06"), kdsim::stx_frame("R2")));
    ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).messages == 2; }));
    EXPECT_EQ(framing_discard_received(dev), 0);
    EXPECT_TRUE(has(take_log(dev), "Received unexpected message (2 bytes)"));

    // Two ACKs: one take (or discard) never swallows both.
    sim->send(hex("06 06"));
    ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).queued == 2; }));
    EXPECT_EQ(framing_stx_take_message(dev, &ack), nullptr);
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(framing_has_message(dev), 1);
    EXPECT_EQ(framing_discard_received(dev), 1);
    EXPECT_EQ(framing_has_message(dev), 0);

    sim->send(hex("06 06"));
    ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).queued == 2; }));
    EXPECT_EQ(framing_discard_received(dev), 1);
    EXPECT_EQ(framing_discard_received(dev), 1);
    EXPECT_EQ(framing_has_message(dev), 0);
    EXPECT_EQ(framing_discard_received(dev), 0);
}

// A state waiting for a bare ACK takes the ACK and no more: the reply that
// came with it is the next state's, whatever came before the ACK goes.
TEST_F(Framing, TakeAckLeavesWhatCameAfterTheAck)
{
    KD_t *dev = framed();
    struct row {
        const char *name;
        Bytes input;
        size_t entries;     // received entries the input makes
        int taken;          // framing_stx_take_ack
        const char *left;   // the message still queued ("" none)
        size_t unexpected;  // messages logged as unexpected
        int acks_left;      // ACK marks still queued after the take
    };
    const row rows[] = {
        {"ACK and reply in one read", cat(hex("06"), kdsim::stx_frame("R1")), 2, 1, "R1", 0, 0},
        {"stale message, ACK, reply", cat(cat(kdsim::stx_frame("OLD"), hex("06")), kdsim::stx_frame("R2")), 3, 1,
         "R2", 1, 0},
        {"bare ACK", hex("06"), 1, 1, "", 0, 0},
        {"message without an ACK", kdsim::stx_frame("M"), 1, 0, "", 1, 0},
        {"two ACKs: the second stays", hex("06 06"), 2, 1, "", 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        framing_reset(dev);
        take_log(dev);
        sim->send(r.input);
        ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).queued == r.entries; }))
            << sim->transcript();
        EXPECT_EQ(framing_stx_take_ack(dev), r.taken);
        EXPECT_EQ(count_of(take_log(dev), "Received unexpected message"), r.unexpected);
        EXPECT_EQ(framing_stx_get_counts(dev).queued, (*r.left ? 1u : 0u) + static_cast<size_t>(r.acks_left));
        for (int i = 0; i < r.acks_left; ++i)
            EXPECT_EQ(framing_stx_take_ack(dev), 1);
        int ack = -1;
        K_parser_t *msg = framing_stx_take_message(dev, &ack);
        if (*r.left) {
            ASSERT_NE(msg, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg)), r.left);
            EXPECT_EQ(ack, 0) << "the ACK in front of the reply was taken twice";
        } else {
            EXPECT_EQ(msg, nullptr);
        }
        K_parser_destroy(msg);
        EXPECT_EQ(framing_stx_take_ack(dev), 0);
    }
}

TEST_F(Framing, NakAndReplyInOneRead)
{
    KD_t *dev = framed();
    cb_rec rec;
    sim->on(match::frame("Q"), Script().send(cat(hex("15"), kdsim::stx_frame("R"))), 1);
    sim->on(match::frame("Q"), Script().ack());
    start_info(dev, script({send_msg("Q"), await_msg("R")}), rec);
    // The NAK brings the frame again; the reply is read with it.
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; })) << sim->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return frames_received("Q") == 2; })) << sim->transcript();
}

// The reply behind the NAK is taken and ACKed in the same read, even when
// the device then stays silent.
TEST_F(Framing, ReplyBehindANakIsTakenAtOnce)
{
    KD_t *dev = framed();
    cb_rec rec;
    sim->on(match::frame("Q"), Script().send(cat(hex("15"), kdsim::stx_frame("R"))), 1);
    start_info(dev, script({send_msg("Q"), await_msg("R")}), rec);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 3000)) << sim->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    // The resend of the NAKed frame, then the ACK of the reply.
    const kdsim::Bytes expected = cat(cat(kdsim::stx_frame("Q"), kdsim::stx_frame("Q")), hex("06"));
    ASSERT_TRUE(sim_bytes(*sim, expected)) << sim->transcript();
    pump(50);
    EXPECT_EQ(sim->received_bytes(), expected);
}

// NAK and reply in one read, then the device sends the reply again (it
// answers our resend once more): with drop_repeats the reply is queued once.
TEST_F(Framing, ReplyRepeatedAfterANakIsQueuedOnce)
{
    struct repeat_case {
        const char *name;
        uint32_t drop_repeats;
        uint64_t queued; // copies of the reply left for the driver
    };
    const repeat_case cases[] = {{"dropped", 1, 1}, {"kept without the setting", 0, 2}};
    for (const repeat_case &c : cases) {
        sim = kdsim::Sim::pty();
        KD_t *dev = framed();
        framing_stx_get(dev)->drop_repeats = c.drop_repeats;
        sim->on(match::frame("Q"), Script().send(cat(hex("15"), kdsim::stx_frame("R"))), 1);
        sim->on(match::frame("Q"), Script().ack_and_frame("R"), 1);
        cb_rec rec;
        start_info(dev, script({send_msg("Q"), wait_forever()}), rec);
        ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).messages == 2; })) << c.name << sim->transcript();
        pump(50);
        const framing_stx_counts counts = framing_stx_get_counts(dev);
        EXPECT_EQ(counts.repeats, 2 - c.queued) << c.name;
        uint64_t replies = 0;
        while (K_parser_t *msg = framing_read_message(dev)) {
            replies += K_parser_remaining(msg) == 1 && K_parser_peek(msg)[0] == 'R';
            K_parser_destroy(msg);
        }
        EXPECT_EQ(replies, c.queued) << c.name;
        EXPECT_EQ(has(take_log(dev), "Repeated message dropped (1 bytes)"), c.drop_repeats != 0) << c.name;
        // Both copies were ACKed.
        EXPECT_EQ(framing_stx_get_counts(dev).acks_sent, 2u) << c.name;
        KD_cancel(dev);
        ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
    }
}

// A message equal to an earlier one is no repeat once the device ACKed a
// frame written in between: it answers that frame.
TEST_F(Framing, SameReplyToANewFrameIsQueued)
{
    KD_t *dev = framed();
    framing_stx_get(dev)->drop_repeats = 1;
    sim->on(match::frame("Q"), Script().ack_and_frame("R"));
    cb_rec rec;
    start_info(dev, script({send_msg("Q"), await_msg("R"), send_msg("Q"), await_msg("R")}), rec);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }, 3000)) << sim->transcript();
    EXPECT_EQ(rec.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(framing_stx_get_counts(dev).repeats, 0u);
}

TEST_F(Framing, MessagesStartingWithTheAckByteStayMessages)
{
    KD_t *dev = framed();
    sim->send(cat(kdsim::stx_frame(std::string("\x06HELLO")), hex("02 03 03")));
    ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).messages == 2; }));
    int ack = -1;
    K_parser_t *msg = framing_stx_take_message(dev, &ack);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg)), "\x06HELLO");
    EXPECT_EQ(ack, 0);
    K_parser_destroy(msg);
    // The empty frame is a message too.
    msg = framing_stx_take_message(dev, &ack);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(K_parser_remaining(msg), 0u);
    EXPECT_EQ(ack, 0);
    K_parser_destroy(msg);
    ASSERT_TRUE(sim_bytes(*sim, hex("06 06")));
    pump(50);
    EXPECT_EQ(sim->received_bytes(), hex("06 06"));
}

TEST_F(Framing, XpiSettingsNakOnSilenceAndEotStartsAFrame)
{
    KD_t *dev = framed(30);
    framing_configure(dev, 1, 2);
    cb_rec rec;
    start_info(dev, script({send_msg("AB"), wait_forever()}), rec);
    ASSERT_TRUE(sim_bytes(*sim, cat(kdsim::stx_frame("AB"), hex("15 15 15")))) << sim->transcript();
    pump(300);
    EXPECT_EQ(sim->received_bytes(), cat(kdsim::stx_frame("AB"), hex("15 15 15")));
    KD_cancel(dev);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
    take_log(dev);

    // EOT in front of a frame is no noise here.
    sim->clear_records();
    sim->send(cat(hex("04"), kdsim::stx_frame("X")));
    ASSERT_TRUE(sim_bytes(*sim, hex("06")));
    ASSERT_TRUE(await_entry(dev));
    EXPECT_FALSE(has(take_log(dev), "Unexpected data was dropped")) << "EOT taken for noise";
}

TEST_F(Framing, EotIsNoiseWithoutTheXpiSettings)
{
    KD_t *dev = framed();
    sim->send(cat(hex("04"), kdsim::stx_frame("X")));
    ASSERT_TRUE(sim_bytes(*sim, hex("06")));
    EXPECT_TRUE(has(take_log(dev), "Unexpected data was dropped (1 bytes)."));
}

TEST_F(Framing, OverlongFrameIsDroppedAndTheNextOneRead)
{
    KD_t *dev = framed();
    Bytes endless(1, 0x02);
    endless.insert(endless.end(), FRAMING_STX_MAX_FRAME + 100, 'a');
    sim->send(endless);
    std::string log;
    ASSERT_TRUE(run_until([&] {
        log += take_log(dev);
        return has(log, "Frame longer than 65536 bytes was dropped");
    }));
    EXPECT_EQ(framing_stx_get_counts(dev).naks_sent, 0u);
    sim->send(kdsim::stx_frame("NEXT"));
    ASSERT_TRUE(sim_bytes(*sim, hex("06")));
    ASSERT_TRUE(await_entry(dev));
    K_parser_t *msg = framing_read_message(dev);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg)), "NEXT");
    K_parser_destroy(msg);
    EXPECT_LE(K_parser_remaining(dev->rx_parser), FRAMING_STX_MAX_FRAME);
}

TEST_F(Framing, UntakenMessagesAreCapped)
{
    KD_t *dev = framed();
    Bytes many;
    const auto name = [](size_t i) {
        std::string n = "M";
        n += std::to_string(i);
        return n;
    };
    for (size_t i = 0; i < 100; ++i)
        many = cat(many, kdsim::stx_frame(name(i)));
    sim->send(many);
    ASSERT_TRUE(run_until([&] { return framing_stx_get_counts(dev).messages == 100; })) << sim->transcript();
    const framing_stx_counts c = framing_stx_get_counts(dev);
    EXPECT_EQ(c.acks_sent, 100u);
    EXPECT_EQ(c.queued, FRAMING_STX_MAX_QUEUED);
    // The newest are kept.
    K_parser_t *msg = framing_read_message(dev);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg)),
              name(100 - FRAMING_STX_MAX_QUEUED));
    K_parser_destroy(msg);
    EXPECT_TRUE(has(take_log(dev), "oldest entries dropped"));
}

TEST_F(Framing, ResetDropsEverything)
{
    KD_t *dev = framed(60000);
    cb_rec rec;
    start_info(dev, script({send_msg("A"), send_msg("B"), wait_forever()}), rec);
    ASSERT_TRUE(sim_got(*sim, match::frame("A")));
    sim->send(kdsim::stx_frame("X"));
    ASSERT_TRUE(await_entry(dev));
    framing_reset(dev);
    EXPECT_EQ(framing_has_message(dev), 0);
    EXPECT_EQ(framing_has_pending_write(dev), 0);
    // Nothing is left to resend, and sending is allowed again.
    framing_stx_transmit(dev, 1);
    framing_send_message(dev, "C", 1);
    ASSERT_TRUE(sim_got(*sim, match::frame("C")));
    EXPECT_EQ(frames_received("A"), 1u);
    EXPECT_EQ(frames_received("B"), 0u);
    KD_cancel(dev);
    ASSERT_TRUE(run_until([&] { return rec.calls > 0; }));
}

// The window between the end of an operation's machine and its queued
// finish: input read then is handed to the framing exactly as a read event
// does, before the finish task runs. A whole message that came then is the
// device speaking on its own (a kernel's status after a payment start) and
// waits for the next operation; an ACK, a partial frame and what the ended
// operation left unread are dropped.
TEST_F(Framing, WhatArrivesAfterTheMachineEndedIsKeptForTheNextOperation)
{
    struct window_case {
        const char *name;
        std::string with_answer;  // sent in the same write as the answer "A"
        std::string in_window;    // read between the machine's end and its finish
        bool kept;                // the next operation gets "LATE"
    };
    const std::string late = [] {
        const kdsim::Bytes f = kdsim::stx_frame("LATE");
        return std::string(f.begin(), f.end());
    }();
    const window_case cases[] = {
        {"a whole message", "", late, true},
        {"two messages, the second whole", "", late + late, true},
        {"left unread by the ended operation", late, "", false},
        {"a partial frame", "", late.substr(0, 3), false},
        {"an ACK", "", "\x06", false},
    };
    for (const window_case &c : cases) {
        KD_t *dev = framed(60000);
        cb_rec first;
        start_info(dev, script({await_msg("A")}), first);
        const kdsim::Bytes answer = kdsim::stx_frame("A");
        kdsim::Bytes out = answer;
        out.insert(out.end(), c.with_answer.begin(), c.with_answer.end());
        sim->send(out);
        // One loop step at a time: the read that ends the machine queues
        // the finish, which has not run when the machine is gone.
        ASSERT_TRUE(run_until([&] { return dev->sm == nullptr; })) << c.name;
        ASSERT_EQ(first.calls, 0) << c.name;
        if (!c.in_window.empty()) {
            K_parser_append(dev->rx_parser, c.in_window.data(), c.in_window.size());
            framing_on_read(dev);
        }
        ASSERT_TRUE(run_until([&] { return first.calls > 0; })) << c.name;
        EXPECT_EQ(first.result, KD_RESULT_SUCCESS) << c.name;

        cb_rec next;
        start_info(dev, script({start_timeout(300), await_msg("LATE", "late")}), next);
        ASSERT_TRUE(run_until([&] { return next.calls > 0; })) << c.name;
        EXPECT_EQ(next.result, c.kept ? KD_RESULT_SUCCESS : KD_RESULT_TIMEOUT) << c.name << " " << take_log(dev);
        if (c.kept) {
            EXPECT_EQ(next.get("late"), "") << c.name;
        }
        forget(dev);
        KD_destroy(dev, nullptr, nullptr);
        pump(20);
    }
}

TEST_F(Framing, KindZeroDevicesFrameNothing)
{
    with_defaults([](device_defaults &d) { d.framing = false; });
    KD_t *dev = make(KD_CONN_SERIAL, sim->path());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(framing_stx_get(dev), nullptr);
    framing_send_message(dev, "AB", 2);
    EXPECT_EQ(framing_read_message(dev), nullptr);
    EXPECT_EQ(framing_has_message(dev), 0);
    EXPECT_EQ(framing_discard_received(dev), 0);
}

} // namespace
} // namespace kdtest
