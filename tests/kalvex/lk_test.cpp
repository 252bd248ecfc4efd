// The event face against a scripted TLS peer: one event per transaction,
// answers matched by identifier, failures when the connection drops, idle
// close and reopen, deletion before the answer.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "kalvex_test_util.h"
#include "kstd/common.h"
#include "kstd/thread.h"

using namespace kvxtest;

namespace {

// The caller owns the result and must pass it to LK_trans_delete. A refused pair is reported under
// its key without ending the test, and ud comes back in the recorded event's userdata.
LK_trans_t *make(LK_conn_t *c, std::vector<std::pair<std::string, std::string>> kv, void *ud = nullptr)
{
    LK_trans_t *t = LK_trans_new(c);
    for (const auto &[k, v] : kv)
        EXPECT_EQ(LK_trans_set_param(t, k.c_str(), v.c_str()), K_OK) << k;
    LK_trans_set_userdata(t, ud);
    return t;
}

// A missing key becomes a marker, because a std::string must not be built from a null pointer and
// an empty value has to stay distinguishable from no value.
std::string param(LK_trans_t *t, const char *key)
{
    const char *v = LK_trans_response_param(t, key);
    return v ? v : "<absent>";
}

} // namespace

// Many transactions sent at once, while the connection is still opening:
// each gets exactly one answered event, later, with its own answer and its
// user data; none is delivered inside LK_trans_send.
TEST(KalvexLk, OneEventPerTransactionQueuedWhileConnecting)
{
    PeerSetup ps;
    Loop loop;
    Recorder rec;
    // Declared after the loop and the recorder, so it is destroyed before them: the connection
    // uses both, and Loop's destructor still polls once for whatever is left on the loop.
    conn_ptr c(connect_to(loop, rec, ps.peer->port()));
    ASSERT_TRUE(c);
    EXPECT_EQ(LK_conn_status(c.get()), LK_CONN_DOWN);
    constexpr int kCount = 40;
    std::vector<LK_trans_t *> ts;
    // Only the addresses of these elements matter. The vector gets its full size here and never
    // grows, so the pointers handed out as user data stay valid.
    std::vector<int> tags(kCount);
    for (int i = 0; i < kCount; i++) {
        ts.push_back(make(c.get(), {{"action", "sale"}, {"n", std::to_string(i)}}, &tags[i]));
        ASSERT_EQ(rec.send(ts.back()), K_OK);
    }
    EXPECT_EQ(LK_conn_status(c.get()), LK_CONN_CONNECTING);
    // The loop has not run since the first send, so nothing can have been delivered yet: the forty
    // transactions are only queued behind the opening connection.
    EXPECT_TRUE(rec.events.empty());
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == kCount; }));
    // Reaching the count is not enough to prove "exactly one", since a surplus event could still
    // be queued; draining gives it the chance to show up.
    ASSERT_TRUE(loop.drain());
    EXPECT_FALSE(rec.event_inside_send);
    EXPECT_EQ(rec.count(LK_EVENT_CONNECTED), 1u);
    EXPECT_EQ(rec.events.front().event, LK_EVENT_CONNECTED);
    EXPECT_EQ(rec.count(LK_EVENT_ANSWERED), static_cast<size_t>(kCount));
    EXPECT_EQ(LK_conn_status(c.get()), LK_CONN_UP);
    std::set<LK_trans_t *> seen;
    for (const auto &e : rec.events) {
        if (!e.trans)
            continue;
        EXPECT_TRUE(seen.insert(e.trans).second) << "two events for one transaction";
        // The distance from the first tag gives back the index: user data &tags[7] yields 7, so
        // the event must belong to ts[7] and its answer must carry n=7.
        const int i = static_cast<int>(static_cast<int *>(e.userdata) - tags.data());
        ASSERT_GE(i, 0);
        ASSERT_LT(i, kCount);
        EXPECT_EQ(e.trans, ts[i]);
        EXPECT_EQ(LK_trans_response_type(e.trans), LK_RESPONSE_DICT);
        EXPECT_EQ(param(e.trans, "n"), std::to_string(i));
    }
    for (LK_trans_t *t : ts)
        LK_trans_delete(t);
    // One connection, identifiers counting from 1 in send order.
    auto frames = ps.peer->frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; i++) {
        EXPECT_EQ(frames[i].conn, 1u);
        EXPECT_EQ(frames[i].id, std::to_string(i + 1));
    }
}

// The peer holds five requests and answers them in reverse order, plus an
// answer to an identifier nobody sent: every transaction gets its own
// answer, the stray one is ignored.
TEST(KalvexLk, AnswersOutOfOrderMatchedByIdentifier)
{
    PeerSetup ps;
    std::vector<Frame> held;
    // Nothing is answered until the fifth request is in, so all five transactions are in flight
    // together when the replies start.
    ps.peer->set_handler([&held](Peer &p, const Frame &f) {
        held.push_back(f);
        if (held.size() < 5)
            return;
        // The stray answer goes first, so matching by order of arrival instead of by identifier
        // would put STRAY into one of the transactions.
        p.reply(f.conn, "999", "code=STRAY\r\n");
        // A body of "n=v3\r\n" is cut after "n=", leaving "v3\r\n", so the reply's last line
        // already has its line end.
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            p.reply(it->conn, it->id, "code=AUTH\r\nechoed=" + it->body.substr(it->body.find("n=") + 2));
    });
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, ps.peer->port()));
    // The start value is above 4294967295, so an identifier cut down to 32 bits would show up in
    // the first frame's id.
    LK_conn_set_next_identifier(c.get(), 12345678901ull);
    std::vector<LK_trans_t *> ts;
    for (int i = 0; i < 5; i++) {
        ts.push_back(make(c.get(), {{"n", std::string("v").append(std::to_string(i))}}));
        ASSERT_EQ(rec.send(ts.back()), K_OK);
    }
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 5; }));
    ASSERT_TRUE(loop.drain());
    EXPECT_EQ(rec.trans_events(), 5u);
    std::vector<LK_trans_t *> order;
    for (const auto &e : rec.events)
        if (e.trans)
            order.push_back(e.trans);
    // Events follow the arrival of the answers, not the order of sending: the transaction sent
    // last is reported first.
    EXPECT_EQ(order, std::vector<LK_trans_t *>(ts.rbegin(), ts.rend()));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(param(ts[i], "code"), "AUTH");
        EXPECT_EQ(param(ts[i], "echoed"), std::string("v").append(std::to_string(i)));
        LK_trans_delete(ts[i]);
    }
    EXPECT_EQ(ps.peer->frames().front().id, "12345678901");
}

// The connection drops with three transactions in flight: the
// disconnection is reported first, then each transaction fails once with
// 17; the next send opens a new connection and is answered.
TEST(KalvexLk, InFlightTransactionsFailWhenTheConnectionDrops)
{
    PeerSetup ps;
    // Requests 1 and 2 are left unanswered so that all three are still in flight when the third
    // closes the connection. The later retry is echoed only if its identifier is none of these, so
    // numbering has to carry on over the new connection.
    ps.peer->set_handler([](Peer &p, const Frame &f) {
        if (f.id == "3")
            p.close(f.conn);
        else if (f.id != "1" && f.id != "2")
            Peer::echo(p, f);
    });
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, ps.peer->port()));
    std::vector<LK_trans_t *> ts;
    for (int i = 0; i < 3; i++) {
        ts.push_back(make(c.get(), {{"action", "sale"}}));
        ASSERT_EQ(rec.send(ts.back()), K_OK);
    }
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 3; }));
    EXPECT_EQ(rec.count(LK_EVENT_SEND_FAILED), 3u);
    auto disc = std::find_if(rec.events.begin(), rec.events.end(),
                             [](const Event &e) { return e.event == LK_EVENT_DISCONNECTED; });
    ASSERT_NE(disc, rec.events.end());
    auto first_fail = std::find_if(rec.events.begin(), rec.events.end(),
                                   [](const Event &e) { return e.event == LK_EVENT_SEND_FAILED; });
    // Both iterators point into the same vector, so their offsets compare the order of delivery.
    // The first failure is the one to test: if the disconnection precedes it, it precedes the
    // other two as well.
    EXPECT_LT(disc - rec.events.begin(), first_fail - rec.events.begin());
    EXPECT_FALSE(first_fail->error.empty());
    EXPECT_EQ(LK_conn_status(c.get()), LK_CONN_DOWN);
    for (LK_trans_t *t : ts) {
        EXPECT_EQ(LK_trans_response_type(t), LK_RESPONSE_NONE);
        LK_trans_delete(t);
    }

    // A new transaction is needed because one that has been sent cannot be sent again, even after
    // failing. No explicit connect is called; the send alone has to reopen the connection.
    LK_trans_t *again = make(c.get(), {{"action", "void"}});
    ASSERT_EQ(rec.send(again), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.count(LK_EVENT_ANSWERED) == 1; }));
    EXPECT_EQ(param(again, "action"), "void");
    EXPECT_EQ(rec.count(LK_EVENT_CONNECTED), 2u);
    EXPECT_EQ(ps.peer->connections(), 2u);
    LK_trans_delete(again);
}

// A transaction deleted before its answer gets no event, and its late
// answer does not disturb the others; deleting inside the callback is fine.
TEST(KalvexLk, DeletedBeforeTheAnswerGetsNoEvent)
{
    PeerSetup ps;
    Loop loop;
    Recorder rec;
    // Recorder::cb stores the event before it calls this, so the list keeps pointers to
    // transactions already deleted. The checks below may compare those addresses but must not use
    // them to reach a transaction.
    rec.also = [](const Event &e) {
        if (e.trans)
            LK_trans_delete(e.trans);
    };
    conn_ptr c(connect_to(loop, rec, ps.peer->port()));
    LK_trans_t *a = make(c.get(), {{"n", "a"}});
    LK_trans_t *b = make(c.get(), {{"n", "b"}});
    LK_trans_t *d = make(c.get(), {{"n", "d"}});
    ASSERT_EQ(rec.send(a), K_OK);
    ASSERT_EQ(rec.send(b), K_OK);
    LK_trans_delete(a); // before anything was even written
    // Two frames are expected although a is already deleted: its request still goes out, so its
    // answer comes back with no transaction left to take it.
    ASSERT_TRUE(loop.until([&] { return ps.peer->frame_count() >= 2; }));
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 1; }));
    ASSERT_EQ(rec.send(d), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 2; }));
    ASSERT_TRUE(loop.drain());
    ASSERT_EQ(rec.trans_events(), 2u);
    // Index 0 holds the connected event, so the transaction events start at 1.
    EXPECT_EQ(rec.events[1].trans, b);
    EXPECT_EQ(rec.events[2].trans, d);
}

// With an idle time-out the connection closes once nothing is in flight
// (event 2, "Idle timeout") and opens again for the next send; a slow
// answer is not idleness.
TEST(KalvexLk, IdleCloseAndReopen)
{
    PeerSetup ps;
    std::thread late;
    ps.peer->set_handler([&late](Peer &p, const Frame &f) {
        if (f.body.find("slow=1") != std::string::npos) {
            // The reply comes from its own thread so that the handler returns at once. The frame
            // is copied because it is used after the handler has ended, while the peer is captured
            // by reference and has to outlive the thread.
            late = std::thread([&p, f] {
                K_msleep(2500);
                p.reply(f.conn, f.id, "code=AUTH\r\n");
            });
            return;
        }
        Peer::echo(p, f);
    });
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, ps.peer->port()));
    // One second against an answer that takes 2.5: a timer that also ran while a transaction was
    // waiting would close the connection before the answer came.
    ASSERT_EQ(LK_conn_set_idle_timeout(c.get(), 1), K_OK);
    LK_trans_t *slow = make(c.get(), {{"slow", "1"}});
    ASSERT_EQ(rec.send(slow), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 1; }));
    EXPECT_EQ(rec.events.back().event, LK_EVENT_ANSWERED);
    EXPECT_EQ(rec.count(LK_EVENT_DISCONNECTED), 0u);
    ASSERT_TRUE(loop.until([&] { return rec.count(LK_EVENT_DISCONNECTED) == 1; }));
    EXPECT_EQ(rec.events.back().error, "Idle timeout");
    EXPECT_EQ(LK_conn_status(c.get()), LK_CONN_DOWN);

    LK_trans_t *next = make(c.get(), {{"n", "2"}});
    ASSERT_EQ(rec.send(next), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 2; }));
    EXPECT_EQ(rec.events.back().event, LK_EVENT_ANSWERED);
    EXPECT_EQ(rec.count(LK_EVENT_CONNECTED), 2u);
    EXPECT_EQ(ps.peer->connections(), 2u);
    LK_trans_delete(slow);
    LK_trans_delete(next);
    // The thread must be joined before it is destroyed, as destroying a joinable std::thread ends
    // the program.
    late.join();
}

// Broken answers: the connection is dropped (event 3) and every
// transaction in flight fails with 18; the library then works again.
TEST(KalvexLk, UnreadableAnswersFailWith18)
{
    struct row {
        const char *name;
        std::string bytes;
        size_t max_answer;
    };
    // The literals are split after each hex escape because such an escape takes in every hex digit
    // that follows: "\x021" would be one character, not STX and '1'. The last two rows exceed the
    // cap without and with the closing ETX, so the limit has to hold for an unfinished frame as
    // well as for a complete one.
    const row rows[] = {
        {"stray byte", "X", 0},
        {"frame without FS", "\x02" "1code=AUTH\x03", 0},
        {"second STX before ETX", "\x02" "1\x1c" "code=\x02" "2\x1c\x03", 0},
        {"answer over the cap", "\x02" "1\x1c" + std::string(5000, 'a'), 4096},
        {"whole answer over the cap", "\x02" "1\x1c" + std::string(5000, 'a') + "\x03", 4096},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        PeerSetup ps;
        std::string bytes = r.bytes;
        // The broken bytes wait for the second request, so both transactions are in flight when
        // the stream breaks. The handler keeps its own copy of the bytes.
        ps.peer->set_handler([bytes](Peer &p, const Frame &f) {
            if (f.id == "2")
                p.send(f.conn, bytes);
        });
        Loop loop;
        Recorder rec;
        conn_ptr c(connect_to(loop, rec, ps.peer->port()));
        LK_conn_set_max_answer(c.get(), r.max_answer);
        LK_trans_t *a = make(c.get(), {{"n", "1"}});
        LK_trans_t *b = make(c.get(), {{"n", "2"}});
        ASSERT_EQ(rec.send(a), K_OK);
        ASSERT_EQ(rec.send(b), K_OK);
        ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 2; }));
        // Both transactions fail, although the bytes name at most the first: once the stream
        // cannot be read, no later answer on it can be matched.
        EXPECT_EQ(rec.count(LK_EVENT_BAD_ANSWER), 2u);
        EXPECT_EQ(rec.count(LK_EVENT_CONN_ERROR), 1u);
        // The first letter is left out so that both "Answer" and "answer" match.
        EXPECT_NE(std::string(LK_conn_error(c.get())).find("nswer"), std::string::npos) << LK_conn_error(c.get());
        LK_trans_delete(a);
        LK_trans_delete(b);
    }
}

// Raw (CSV) answers, key=value answers in their order, and an empty answer.
TEST(KalvexLk, AnswerTypes)
{
    PeerSetup ps;
    ps.peer->set_handler([](Peer &p, const Frame &f) {
        if (f.body.find("csv") != std::string::npos)
            p.reply(f.conn, f.id, "\r\nport,desc\r\nCOM1,\"a=b\"\r\n");
        else if (f.body.find("empty") != std::string::npos)
            p.reply(f.conn, f.id, "");
        else
            p.reply(f.conn, f.id, "z=1\r\nCode=AUTH\r\na=\"x\r\ny\"\r\n");
    });
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, ps.peer->port()));
    LK_trans_t *csv = make(c.get(), {{"q", "csv"}});
    LK_trans_t *kv = make(c.get(), {{"q", "kv"}});
    LK_trans_t *empty = make(c.get(), {{"q", "empty"}});
    for (LK_trans_t *t : {csv, kv, empty})
        ASSERT_EQ(rec.send(t), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.count(LK_EVENT_ANSWERED) == 3; }));

    size_t len = 0;
    EXPECT_EQ(LK_trans_response_type(csv), LK_RESPONSE_RAW);
    EXPECT_EQ(std::string(LK_trans_response_raw(csv, &len)), "\r\nport,desc\r\nCOM1,\"a=b\"\r\n");
    EXPECT_EQ(len, 25u);
    EXPECT_EQ(LK_trans_response_dict(csv), nullptr);
    // Each accessor gives null for an answer of the other type, so a column name in a raw answer
    // is not found as a key. The '=' inside the quoted cell does not turn the answer into
    // key=value pairs.
    EXPECT_EQ(LK_trans_response_param(csv, "port"), nullptr);

    EXPECT_EQ(LK_trans_response_type(kv), LK_RESPONSE_DICT);
    EXPECT_EQ(LK_trans_response_raw(kv, &len), nullptr);
    std::vector<std::string> keys;
    size_t pos = 0;
    const char *k, *v;
    // pos starts at 0 and is advanced by each call. The walk gives the keys in the order of the
    // answer, neither sorted nor hashed, and the values with their outer quotes removed.
    while (K_hash_dict_next(LK_trans_response_dict(kv), &pos, &k, &v))
        keys.push_back(std::string(k) + "=" + v);
    EXPECT_EQ(keys, (std::vector<std::string>{"z=1", "Code=AUTH", "a=x\r\ny"}));
    EXPECT_EQ(LK_trans_response_param(kv, "code"), nullptr) << "keys compare exactly";

    EXPECT_EQ(LK_trans_response_type(empty), LK_RESPONSE_DICT);
    // An empty body counts as a dictionary without keys, not as a raw or missing answer.
    EXPECT_EQ(K_hash_dict_count(LK_trans_response_dict(empty)), 0u);
    for (LK_trans_t *t : {csv, kv, empty})
        LK_trans_delete(t);
}

// Nothing listens: event 3 with the reason, the queued transaction fails
// with 17; LK_conn_connect reports the same way.
TEST(KalvexLk, ConnectionRefused)
{
    uint32_t port;
    {
        // The peer lives only for this block; the port number is kept to connect to after it is
        // gone.
        PeerSetup ps;
        port = ps.peer->port();
    }
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, port));
    LK_trans_t *t = make(c.get(), {{"action", "chkpwd"}});
    ASSERT_EQ(rec.send(t), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 1; }));
    // Exactly two events: a connection that never came up reports neither connected nor
    // disconnected.
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0].event, LK_EVENT_CONN_ERROR);
    EXPECT_EQ(rec.events[1].event, LK_EVENT_SEND_FAILED);
    EXPECT_NE(rec.events[1].error.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << rec.events[1].error;
    EXPECT_EQ(LK_trans_send(t), K_EBUSY) << "a transaction is sent once";
    LK_trans_delete(t);

    EXPECT_EQ(LK_conn_connect(c.get()), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.count(LK_EVENT_CONN_ERROR) == 2; }));
    // Three in all, because the transaction has already had its event: the explicit connect adds a
    // connection error and nothing else.
    EXPECT_EQ(rec.events.size(), 3u);
}

// Disconnect with a transaction in flight, then change to another server:
// the transaction fails with 17 after event 2, and the next one goes to the
// new server. The io callback sees every io, and a trace hook added there
// sees the plain frames.
TEST(KalvexLk, DisconnectChangeServerAndIoHook)
{
    PeerSetup first, second;
    first.peer->set_handler([](Peer &, const Frame &) {}); // never answers
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, first.peer->port()));
    struct Hook {
        int ios = 0;
        std::string written;
    } hook;
    // The lambdas capture nothing, so they can serve as plain C callbacks; the counter and the
    // collected bytes reach both through the arg pointer, which must stay valid as long as the
    // connection's ios do.
    LK_conn_set_iocreate_callback(
        c.get(),
        [](K_io_t *io, void *arg) {
            static_cast<Hook *>(arg)->ios++;
            K_io_add_trace(
                io,
                [](K_io_t *, int type, const uint8_t *data, size_t len, void *a) {
                    if (type == K_IO_TRACE_WRITE)
                        static_cast<Hook *>(a)->written.append(reinterpret_cast<const char *>(data), len);
                },
                arg);
        },
        &hook);
    ASSERT_EQ(LK_conn_connect(c.get()), K_OK);
    ASSERT_TRUE(loop.until([&] { return LK_conn_status(c.get()) == LK_CONN_UP; }));
    LK_trans_t *t = make(c.get(), {{"action", "sale"}});
    ASSERT_EQ(rec.send(t), K_OK);
    ASSERT_TRUE(loop.until([&] { return first.peer->frame_count() >= 1; }));
    ASSERT_EQ(LK_conn_disconnect(c.get()), K_OK);
    EXPECT_EQ(LK_conn_status(c.get()), LK_CONN_DOWN);
    EXPECT_EQ(rec.trans_events(), 0u) << "events come later, on the loop";
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 1; }));
    // The last two entries are checked as a pair: the disconnection, then the failure of the
    // transaction that was waiting for its answer.
    EXPECT_EQ(rec.events[rec.events.size() - 2].event, LK_EVENT_DISCONNECTED);
    EXPECT_EQ(rec.events.back().event, LK_EVENT_SEND_FAILED);
    LK_trans_delete(t);

    // An empty host and a port above 65535 are refused with an error code straight from the call,
    // without an event.
    EXPECT_EQ(LK_conn_change_server(c.get(), "", 1), K_EINVAL);
    EXPECT_EQ(LK_conn_change_server(c.get(), "127.0.0.1", 70000), K_EINVAL);
    ASSERT_EQ(LK_conn_change_server(c.get(), "127.0.0.1", second.peer->port()), K_OK);
    LK_trans_t *u = make(c.get(), {{"action", "void"}});
    ASSERT_EQ(rec.send(u), K_OK);
    ASSERT_TRUE(loop.until([&] { return rec.count(LK_EVENT_ANSWERED) == 1; }));
    EXPECT_EQ(second.peer->frame_count(), 1u);
    EXPECT_EQ(first.peer->frame_count(), 1u);
    // One io for each connection, first server and second, which shows that the callback stays set
    // across the change of server.
    EXPECT_EQ(hook.ios, 2);
    EXPECT_NE(hook.written.find("\x02" "1\x1c" "action=sale\r\n\x03"), std::string::npos);
    LK_trans_delete(u);
}

// Destroying the connection with transactions in flight: no event after
// it, and the transactions can still be deleted.
TEST(KalvexLk, DestroyWithTransactionsInFlight)
{
    PeerSetup ps;
    ps.peer->set_handler([](Peer &, const Frame &) {});
    Loop loop;
    Recorder rec;
    // A plain pointer instead of conn_ptr, because the test destroys the connection itself and a
    // second destroy at the end of the scope must not follow.
    LK_conn_t *c = connect_to(loop, rec, ps.peer->port());
    LK_trans_t *t = make(c, {{"a", "1"}});
    ASSERT_EQ(rec.send(t), K_OK);
    ASSERT_TRUE(loop.until([&] { return ps.peer->frame_count() >= 1; }));
    LK_conn_destroy(c);
    ASSERT_TRUE(loop.drain());
    EXPECT_EQ(rec.trans_events(), 0u);
    // The transaction outlives its connection but can no longer be sent. The code is K_EINVAL for
    // the lost connection, not the K_EBUSY of a transaction sent twice.
    EXPECT_EQ(LK_trans_send(t), K_EINVAL);
    LK_trans_delete(t);
}

// The callback may destroy the connection while further events wait.
TEST(KalvexLk, DestroyInsideTheCallback)
{
    PeerSetup ps;
    Loop loop;
    Recorder rec;
    LK_conn_t *c = connect_to(loop, rec, ps.peer->port());
    std::vector<LK_trans_t *> ts;
    // Recorder::cb reads the connection's error before it calls this and does not touch the
    // connection afterwards, so destroying it here leaves the recorder nothing stale to use.
    // Setting c to null prevents a second destroy and ends the wait below.
    rec.also = [&](const Event &e) {
        if (e.event == LK_EVENT_ANSWERED && c) {
            LK_conn_destroy(c);
            c = nullptr;
        }
    };
    for (int i = 0; i < 5; i++) {
        ts.push_back(make(c, {{"n", std::to_string(i)}}));
        ASSERT_EQ(rec.send(ts.back()), K_OK);
    }
    ASSERT_TRUE(loop.until([&] { return c == nullptr; }));
    ASSERT_TRUE(loop.drain());
    // Of the five transactions sent only the first answered one has an event; the other four stay
    // silent once the connection is gone, but still have to be deleted.
    EXPECT_EQ(rec.trans_events(), 1u);
    for (LK_trans_t *t : ts)
        LK_trans_delete(t);
}

// A 20 MiB value full of quotes, line breaks, outer blanks and Latin-1
// bytes goes out quoted as the protocol wants and comes back byte for byte.
TEST(KalvexLk, LargeQuotedMultiLineValueByteForByte)
{
    // The value begins and ends with a blank, which the framing keeps only inside quotes.
    std::string value = " \"start\"\r\n";
    const std::string piece = "line \"quoted\" \xe9\xfc\xff\r\nnext\rlone\ncr \"\"\r\n";
    while (value.size() < (static_cast<size_t>(20) << 20))
        value += piece;
    value += " end ";
    // The expected wire form is built here by hand, independently of the library: one quote around
    // the whole, each inner quote doubled, and line breaks and Latin-1 bytes left alone. The
    // opening " \"start\"" thus becomes "\" \"\"start\"\"".
    std::string quoted = "\"";
    for (char ch : value) {
        quoted += ch;
        if (ch == '"')
            quoted += '"';
    }
    quoted += "\"";

    PeerSetup ps;
    Loop loop;
    Recorder rec;
    conn_ptr c(connect_to(loop, rec, ps.peer->port()));
    LK_trans_t *t = make(c.get(), {{"action", "echo"}, {"big", value}, {"after", "1"}});
    ASSERT_EQ(rec.send(t), K_OK);
    // Two minutes instead of the usual thirty seconds, as over 20 MiB travel both ways.
    ASSERT_TRUE(loop.until([&] { return rec.trans_events() == 1; }, 120000));
    ASSERT_EQ(rec.events.back().event, LK_EVENT_ANSWERED) << rec.events.back().error;
    const K_hash_dict_t *d = LK_trans_response_dict(t);
    ASSERT_NE(d, nullptr);
    // The length is checked first because the next line reads value.size() bytes from the returned
    // pointer, which a shorter answer would not hold.
    ASSERT_EQ(K_hash_dict_get_len(d, "big"), value.size());
    EXPECT_TRUE(std::string(K_hash_dict_get(d, "big"), value.size()) == value);
    // The key after the large value shows that the closing quote was found in the right place.
    EXPECT_EQ(param(t, "after"), "1");
    auto frames = ps.peer->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].body == "action=echo\r\nbig=" + quoted + "\r\nafter=1\r\n");
    LK_trans_delete(t);
}
