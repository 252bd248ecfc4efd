// Io core over socket pairs: queued output and WRITE, disconnect flushing,
// the input limit, trace hooks, misuse, and an io handed from one loop thread
// to another while data flows.
#include <gtest/gtest.h>

#include <string>

#include "io_test_util.h"
#include "kstd/buf.h"
#include "kstd/io.h"

using namespace iotest;

namespace {

// Each test connects two ios with K_io_pair_create, attaches them to a loop it runs itself, and
// compares what the callbacks collected with what was written. Bytes go from K_io_write into the
// connection or the io's own queue, and reach the other end's dispatcher as READ events while the
// loop turns. Pair owns both ends and destroys them when the scope closes, so a test that destroys
// one end early sets its pointer to nullptr. The last test runs callbacks on other threads, and
// its collector therefore guards its state with a mutex and atomics.
struct Pair {
    K_io_t *a = nullptr;
    K_io_t *b = nullptr;
    Pair() { EXPECT_EQ(K_OK, K_io_pair_create(&a, &b)); }
    ~Pair()
    {
        K_io_destroy(a);
        K_io_destroy(b);
    }
};

TEST(kstd_io_core, output_is_queued_in_order_and_write_follows_the_drain)
{
    Loop l;
    Pair p;
    Peer writer, reader;
    std::string big = pattern(4 << 20);
    K_buf_t *buf = K_buf_create(0);
    K_buf_add_bytes(buf, big.data(), big.size());
    // Not attached: the connection takes what fits, the io keeps the rest.
    ASSERT_EQ(K_OK, K_io_write_from_buf(p.a, buf));
    // The write empties the caller's buffer even when the connection takes only part of it, so an
    // empty buffer does not mean the bytes were sent.
    EXPECT_EQ(0u, K_buf_len(buf));
    EXPECT_GT(K_io_pending_output(p.a), 0u);
    K_buf_destroy(buf);
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &writer));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &reader));
    ASSERT_TRUE(run_until(l.loop, [&] { return reader.received_size() >= big.size(); }));
    EXPECT_TRUE(reader.text() == big);
    // The reader can have the last byte before the writer's WRITE is dispatched, so that event is
    // awaited separately.
    ASSERT_TRUE(run_until(l.loop, [&] { return writer.writes.load() > 0; }));
    EXPECT_EQ(0u, K_io_pending_output(p.a));
    // CONNECTED comes ahead of WRITE even though the output was queued before the io was attached.
    EXPECT_EQ(K_IO_EVENT_CONNECTED, writer.events.front());
}

TEST(kstd_io_core, disconnect_flushes_queued_output_then_reports_disconnected)
{
    Loop l;
    Pair p;
    Peer writer, reader;
    std::string big = pattern(2 << 20, 7);
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &writer));
    ASSERT_TRUE(run_until(l.loop, [&] { return writer.connected.load() == 1; }));
    // Nothing reads at the far end yet: p.b is attached only after the disconnect, so the flush
    // has to go on after K_io_disconnect has returned.
    ASSERT_EQ(K_OK, K_io_write(p.a, big.data(), big.size(), nullptr));
    ASSERT_EQ(K_OK, K_io_disconnect(p.a));
    // From the disconnect on, new output is refused and the io counts as not connected, while
    // bytes accepted earlier are still delivered.
    EXPECT_EQ(K_ECLOSED, K_io_write(p.a, "late", 4, nullptr));
    EXPECT_FALSE(K_io_is_connected(p.a));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &reader));
    ASSERT_TRUE(run_until(l.loop, [&] { return reader.ended.load() > 0 && writer.ended.load() > 0; }));
    EXPECT_TRUE(reader.text() == big);
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, writer.last_event());
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, reader.last_event());
    // An orderly end also carries a reason text, although the event is DISCONNECTED and not ERROR.
    EXPECT_EQ("Connection closed by peer", reader.error);
}

// Where a write's last byte lies (sent + pending right after it) tells when
// it has gone: once the peer reads, and never when the connection fails
// with it still queued.
TEST(kstd_io_core, output_sent_tells_whether_a_write_has_gone)
{
    Loop l;
    Peer writer;
    {
        Pair p;
        Peer reader;
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &writer));
        ASSERT_TRUE(run_until(l.loop, [&] { return writer.connected.load() == 1; }));
        EXPECT_EQ(0u, K_io_output_sent(p.a));
        const std::string big = pattern(4 << 20, 3);
        ASSERT_EQ(K_OK, K_io_write(p.a, big.data(), big.size(), nullptr));
        ASSERT_EQ(K_OK, K_io_write(p.a, "last", 4, nullptr));
        // Bytes move from pending to sent without changing the sum, so it marks the end of the
        // stream however much has gone already: 4194304 + 4 = 4194308 here. Taken after a later
        // write, it would mark that write's end instead.
        const uint64_t last = K_io_output_sent(p.a) + K_io_pending_output(p.a);
        EXPECT_EQ(big.size() + 4, last);
        EXPECT_LT(K_io_output_sent(p.a), last); // the peer reads nothing yet
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &reader));
        ASSERT_TRUE(run_until(l.loop, [&] { return K_io_output_sent(p.a) >= last; }));
        // Nothing was written after "last", so the count stops exactly at the mark.
        EXPECT_EQ(last, K_io_output_sent(p.a));
        // Sent bytes may still be on their way to the reader, so their arrival is a wait of its
        // own.
        ASSERT_TRUE(run_until(l.loop, [&] { return reader.received_size() == big.size() + 4; }));
    }
    Pair p;
    Peer failing;
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &failing));
    ASSERT_TRUE(run_until(l.loop, [&] { return failing.connected.load() == 1; }));
    const std::string big = pattern(4 << 20, 5);
    ASSERT_EQ(K_OK, K_io_write(p.a, big.data(), big.size(), nullptr));
    const uint64_t last = K_io_output_sent(p.a) + K_io_pending_output(p.a);
    // The peer goes away without having read anything, which fails p.a with output still queued.
    // Clearing the pointer keeps ~Pair from destroying the io a second time.
    K_io_destroy(p.b);
    p.b = nullptr;
    ASSERT_TRUE(run_until(l.loop, [&] { return failing.ended.load() > 0; }));
    EXPECT_LT(K_io_output_sent(p.a), last);
    // The failure drops the queue, so pending output of 0 does not prove that a write has gone.
    // Only comparing the sent count with the mark tells the two cases apart.
    EXPECT_EQ(0u, K_io_pending_output(p.a));
}

// Reads into a parser that never consumes: like a peer that never completes
// a message.
struct Hoarder {
    K_parser_t *parser = K_parser_create();
    // Holds the first failure: once it is not K_OK the callback stops reading, so a later READ
    // cannot overwrite it.
    int result = K_OK;
    std::vector<int> events;
    std::string error;
    ~Hoarder() { K_parser_destroy(parser); }
    static void dispatch(K_io_t *io, int event, void *arg)
    {
        auto *h = static_cast<Hoarder *>(arg);
        h->events.push_back(event);
        if (event == K_IO_EVENT_READ && h->result == K_OK)
            h->result = K_io_read_to_parser(io, h->parser, nullptr);
        if (event == K_IO_EVENT_ERROR) {
            char text[128];
            K_io_get_error(io, text, sizeof text);
            h->error = text;
        }
    }
};

TEST(kstd_io_core, input_limit_stops_a_peer_that_never_completes_a_message)
{
    Loop l;
    Pair p;
    Hoarder h;
    Peer sender;
    // Set before the io is attached, so the limit already holds for the first read.
    ASSERT_EQ(K_OK, K_io_set_input_limit(p.b, 4096));
    EXPECT_EQ(4096u, K_io_get_input_limit(p.b));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Hoarder::dispatch, &h));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &sender));
    std::string chunk = pattern(1000);
    // 20 chunks of 1000 bytes make 20000, well past the limit. The 4096th byte is the 96th of the
    // fifth chunk.
    for (int i = 0; i < 20; ++i)
        K_io_write(p.a, chunk.data(), chunk.size(), nullptr);
    // Hoarder only records the failed read and closes nothing, so the ERROR event comes from the
    // io itself.
    ASSERT_TRUE(run_until(l.loop, [&] { return !h.events.empty() && h.events.back() == K_IO_EVENT_ERROR; }));
    EXPECT_EQ(K_ETOOBIG, h.result);
    EXPECT_EQ(4096u, K_parser_remaining(h.parser)); // never more than the limit
    EXPECT_EQ("Input limit of 4096 bytes exceeded", h.error);
    // The sender sees the connection go.
    ASSERT_TRUE(run_until(l.loop, [&] { return sender.ended.load() > 0; }));
}

TEST(kstd_io_core, a_reader_that_does_not_read_holds_back_the_peer)
{
    Loop l;
    Pair p;
    Peer sender;
    std::vector<int> events;
    ASSERT_EQ(K_OK, K_io_set_input_limit(p.b, 1024));
    // The callback notes events and never reads, so the input stays unread until the test reads it
    // further down.
    ASSERT_EQ(K_OK, K_event_io_add(
                        l.loop, p.b, [](K_io_t *, int e, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(e); },
                        &events));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &sender));
    std::string big = pattern(8 << 20);
    K_io_write(p.a, big.data(), big.size(), nullptr);
    // A fixed number of turns, because the point is that the data stops moving and no event
    // announces that.
    for (int i = 0; i < 200; ++i)
        K_event_run_once(l.loop, 1);
    // The socket buffers filled up and the rest waits with the writer.
    EXPECT_GT(K_io_pending_output(p.a), 0u);
    // Reading now lets everything through, in order.
    std::string got;
    // The predicate is the only reader of p.b. It reads until K_io_read has nothing more to give,
    // which makes room for the loop to bring in the next part.
    ASSERT_TRUE(run_until(l.loop, [&] {
        char buf[65536];
        size_t n;
        while (K_io_read(p.b, buf, sizeof buf, &n) == K_OK)
            got.append(buf, n);
        return got.size() >= big.size();
    }));
    EXPECT_TRUE(got == big);
}

struct TraceLog {
    std::string reads;
    std::string writes;
    static void hook(K_io_t *, int type, const uint8_t *data, size_t len, void *arg)
    {
        // Any type other than K_IO_TRACE_READ is logged as a write.
        auto *t = static_cast<TraceLog *>(arg);
        (type == K_IO_TRACE_READ ? t->reads : t->writes).append(reinterpret_cast<const char *>(data), len);
    }
};

TEST(kstd_io_core, trace_sees_reads_and_writes_and_can_be_repointed)
{
    Loop l;
    Pair p;
    Peer pa, pb;
    TraceLog first, second;
    ASSERT_EQ(K_OK, K_io_add_trace(p.a, TraceLog::hook, &first));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &pb));
    K_io_write(p.a, "out1", 4, nullptr);
    K_io_write(p.b, "in1", 3, nullptr);
    // Both directions must be through before the hook is repointed, or bytes of the first round
    // could land in the second log.
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.text() == "in1" && pb.text() == "out1"; }));
    // Adding a trace again replaces the earlier one: the first log stays at "in1" and "out1".
    ASSERT_EQ(K_OK, K_io_add_trace(p.a, TraceLog::hook, &second));
    K_io_write(p.a, "out2", 4, nullptr);
    K_io_write(p.b, "in2", 3, nullptr);
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.text() == "in1in2"; }));
    // A null hook takes the trace off, so "out3" appears in neither log.
    ASSERT_EQ(K_OK, K_io_add_trace(p.a, nullptr, nullptr));
    K_io_write(p.a, "out3", 4, nullptr);
    EXPECT_EQ("in1", first.reads);
    EXPECT_EQ("out1", first.writes);
    EXPECT_EQ("in2", second.reads);
    EXPECT_EQ("out2", second.writes);
}

TEST(kstd_io_core, misuse_is_refused)
{
    Loop l;
    Pair p;
    Peer pa;
    EXPECT_EQ(K_ENOTFOUND, K_event_io_remove(p.a));
    EXPECT_EQ(nullptr, K_io_loop(p.a));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
    EXPECT_EQ(l.loop, K_io_loop(p.a));
    // An io belongs to one loop at a time. Even the same loop is refused until K_event_io_remove
    // has been called.
    EXPECT_EQ(K_EBUSY, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
    EXPECT_EQ(K_EINVAL, K_event_io_add(l.loop, p.b, nullptr, nullptr));
    char buf[4];
    size_t got;
    // An open connection without input gives K_EWOULDBLOCK, which is not a failure of the io.
    EXPECT_EQ(K_EWOULDBLOCK, K_io_read(p.a, buf, sizeof buf, &got));
    EXPECT_EQ(K_EINVAL, K_io_read(p.a, nullptr, 4, &got));
    K_io_t *client = nullptr;
    EXPECT_EQ(K_EINVAL, K_io_accept(p.a, &client));
    // An io connected long before reports CONNECTED when attached.
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.connected.load() == 1; }));
    ASSERT_EQ(K_OK, K_event_io_remove(p.a));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
    // CONNECTED is reported once for each attachment, so the count is 2 on a connection that never
    // dropped. A callback must not take it for a new connection.
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.connected.load() == 2; }));
}

TEST(kstd_io_core, destroy_inside_own_callback)
{
    Loop l;
    // Plain pointers instead of Pair, whose destructor would destroy again the io that the
    // callback has already destroyed.
    K_io_t *a, *b;
    ASSERT_EQ(K_OK, K_io_pair_create(&a, &b));
    Peer pa;
    pa.io = a;
    pa.destroy_on_end = true;
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, a, Peer::dispatch, &pa));
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.connected.load() == 1; }));
    K_io_destroy(b); // a sees its peer go and destroys itself in the callback
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.io == nullptr; }));
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, pa.last_event());
    // One more turn after the destroy, so that anything the loop still held for the io would run
    // here.
    K_event_poll(l.loop);
}

// ---------------------------------------------------------- hand-over

// Receives on whatever loop the io is on; answers every byte with its
// complement so that writes after the move are checked too.
struct Mover {
    // Guards got, which the loop threads append to and the test thread compares. The atomics let
    // the test poll progress without the lock.
    std::mutex mutex;
    std::string got;
    std::atomic<size_t> size{0};
    std::atomic<int> connected{0};
    std::atomic<int> ended{0};
    static void dispatch(K_io_t *io, int event, void *arg)
    {
        auto *m = static_cast<Mover *>(arg);
        if (event == K_IO_EVENT_CONNECTED)
            ++m->connected;
        if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR)
            ++m->ended;
        if (event != K_IO_EVENT_READ)
            return;
        char buf[4096];
        size_t n;
        while (K_io_read(io, buf, sizeof buf, &n) == K_OK) {
            // Complemented in place for the answer: 0x41 goes back as 0xBE. Complementing again
            // below restores 0x41 for got.
            for (size_t i = 0; i < n; ++i)
                buf[i] = static_cast<char>(~buf[i]);
            K_io_write(io, buf, n, nullptr);
            std::lock_guard<std::mutex> lock(m->mutex);
            for (size_t i = 0; i < n; ++i)
                m->got.push_back(static_cast<char>(~buf[i]));
            // Updated after the answer was written, so once size covers all the data, every answer
            // has been passed to K_io_write.
            m->size = m->got.size();
        }
    }
};

TEST(kstd_io_core, io_moves_between_loop_threads_without_losing_bytes)
{
    LoopThread first, second;
    Loop main;
    Pair p;
    Mover mover;
    Peer sender;
    std::string data = pattern(3000000, 3);
    ASSERT_EQ(K_OK, K_event_io_add(main.loop, p.a, Peer::dispatch, &sender));
    ASSERT_EQ(K_OK, K_event_io_add(first.loop(), p.b, Mover::dispatch, &mover));
    // An io moved on before its loop got to it reports nothing there: let
    // every loop take it up before the next move.
    ASSERT_TRUE(run_until(main.loop, [&] { return mover.connected.load() == 1; }));
    // Must divide both data.size() and 750000: 300 chunks make up the data and 75 lie between
    // moves. Otherwise the last write would read past the end of data, or the test for a move
    // would miss its mark.
    const size_t chunk = 10000;
    size_t sent = 0;
    int moves = 0;
    K_event_t *targets[] = {second.loop(), first.loop(), second.loop()};
    while (sent < data.size()) {
        K_io_write(p.a, data.data() + sent, chunk, nullptr);
        sent += chunk;
        K_event_poll(main.loop);
        // Moves happen after 750000, 1500000 and 2250000 bytes. The count also stops a fourth at
        // 3000000, where targets has no entry left.
        if (sent % 750000 == 0 && moves < 3) {
            // Handed over from this thread, neither of the two loops'.
            ASSERT_EQ(K_OK, K_event_io_remove(p.b));
            ASSERT_EQ(K_OK, K_event_io_add(targets[moves], p.b, Mover::dispatch, &mover));
            ++moves;
            // Each new loop reports CONNECTED before the next move.
            ASSERT_TRUE(run_until(main.loop, [&] { return mover.connected.load() == moves + 1; }))
                << "move " << moves << " connected " << mover.connected.load() << " got " << mover.size.load()
                << " ended " << mover.ended.load() << " up " << K_io_is_connected(p.b);
        }
    }
    ASSERT_TRUE(run_until(main.loop, [&] { return mover.size.load() >= data.size(); }))
        << "got " << mover.size.load() << " pending " << K_io_pending_output(p.a);
    ASSERT_TRUE(run_until(main.loop, [&] { return sender.received_size() >= data.size(); }))
        << "back " << sender.received_size();
    {
        std::lock_guard<std::mutex> lock(mover.mutex);
        EXPECT_TRUE(mover.got == data);
    }
    std::string back = sender.text();
    for (char &ch : back)
        ch = static_cast<char>(~ch);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(4, mover.connected.load()); // once per attachment
    // Taking an io off its loop is not an end: none of the moves reports DISCONNECTED or ERROR.
    EXPECT_EQ(0, mover.ended.load());
    EXPECT_EQ(3, moves);
    // The last move left p.b on the second loop. It is detached here because mover is destroyed
    // before the pair and the loop threads, and a later callback would use a dead Mover.
    second.call([&] { K_event_io_remove(p.b); });
}

}  // namespace
