// Io layers: a fixed-size report layer written with the C callbacks (as the
// device drivers write theirs), taking layers by name, raising events, and
// the bandwidth shaping layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "io_test_util.h"
#include "kstd/buf.h"
#include "kstd/io.h"

using namespace iotest;

namespace {

// 8-byte reports: byte 0 the payload length (1..7), then the payload padded
// with zeros. Reads hand out one report's payload at most.
struct Reports {
    // Bytes taken from the layer below and not yet handed out. Between events it may hold part of
    // a report, or several whole ones.
    K_parser_t *in = K_parser_create();
    // The counters belong to the test and outlive this object, which rep_destroy deletes. A null
    // pointer means the call is not counted.
    int *destroyed = nullptr;
    int *unregistered = nullptr;
    ~Reports() { K_parser_destroy(in); }
};

int rep_init(K_io_t *, K_io_layer_t *, void *)
{
    return K_OK;
}

// On READ, moves everything the layer below has into the parser, then lets the event through only
// if a whole report is there. Other events pass untouched.
int rep_event(K_io_t *io, K_io_layer_t *layer, void *handle, int event)
{
    auto *r = static_cast<Reports *>(handle);
    if (event != K_IO_EVENT_READ)
        return K_IO_LAYER_PASS;
    uint8_t buf[64];
    for (;;) {
        // Capacity on the way in, bytes read on the way out, so it is set anew for each round.
        size_t len = sizeof buf;
        if (K_io_layer_read(io, layer, buf, &len) != K_OK)
            break;
        K_parser_append(r->in, buf, len);
    }
    // A partial report is kept and the event swallowed.
    return K_parser_remaining(r->in) >= 8 ? K_IO_LAYER_PASS : K_IO_LAYER_SWALLOW;
}

int rep_read(K_io_t *io, K_io_layer_t *layer, void *handle, uint8_t *buf, size_t *len)
{
    auto *r = static_cast<Reports *>(handle);
    // Any report must fit, since its length is known only once it has been taken from the parser.
    // Refusing a small buffer first means no report is lost.
    if (!buf || *len < 7)
        return K_EINVAL;
    if (K_parser_remaining(r->in) < 8) {
        *len = 0;
        return K_EWOULDBLOCK;
    }
    uint8_t report[8];
    K_parser_read_bytes(r->in, report, 8);
    // The length byte comes from the peer. A value such as 9 would make the copy below run past
    // the 8-byte report.
    if (report[0] == 0 || report[0] > 7)
        return K_EIO;
    std::memcpy(buf, report + 1, report[0]);
    *len = report[0];
    // One call gives out one report, and the bytes of the next have already left the layer below,
    // so no new READ is certain to come for them. With 16 bytes held, the first read leaves 8 and
    // raises READ for the second report.
    if (K_parser_remaining(r->in) >= 8)
        K_io_layer_raise_event(io, layer, K_IO_EVENT_READ);
    return K_OK;
}

// Cuts the data into reports of up to 7 payload bytes: 12 bytes become reports of 7 and 5, or 16
// bytes below. The length counts payload, and stays as given when everything was taken.
int rep_write(K_io_t *io, K_io_layer_t *layer, void *, const uint8_t *data, size_t *len)
{
    if (!data || *len == 0)
        return K_EINVAL;
    size_t done = 0;
    while (done < *len) {
        // Zeroed for each report, so a short payload is padded and no bytes of the previous report
        // leak into it.
        uint8_t report[8] = {0};
        size_t n = std::min<size_t>(7, *len - done);
        report[0] = static_cast<uint8_t>(n);
        std::memcpy(report + 1, data + done, n);
        size_t rl = 8;
        int rc = K_io_layer_write(io, layer, report, &rl);
        // A failure after the first report is told as a shorter success, so the caller knows what
        // was taken: if the second report of 12 bytes fails, the length becomes 7 with K_OK. The
        // error itself is returned only when nothing was written.
        if (rc != K_OK || rl != 8)
            return done ? (*len = done, K_OK) : (rc != K_OK ? rc : K_EIO);
        done += n;
    }
    return K_OK;
}

// Only counts. The handle has to stay valid, because a held layer may still refer to it until
// rep_destroy.
void rep_unregister(K_io_t *, K_io_layer_t *, void *handle)
{
    auto *r = static_cast<Reports *>(handle);
    if (r->unregistered)
        ++*r->unregistered;
}

// Deletes the handle, so a layer added with this callback needs one made with new, unless its init
// refuses.
void rep_destroy(void *handle)
{
    auto *r = static_cast<Reports *>(handle);
    if (r->destroyed)
        ++*r->destroyed;
    delete r;
}

// Owns both ends. A test that destroys one itself clears the pointer, so the destructor does not
// do it again.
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

struct kstd_io_report_layer : ::testing::Test {
    Loop l;
    Pair p;
    Peer dev; // the side with the report layer
    Peer raw; // the far side, seeing the reports as bytes
    K_io_callbacks_t *cbs =
        K_io_callbacks_create(rep_init, rep_read, rep_write, rep_event, rep_unregister, rep_destroy);
    int destroyed = 0;
    int unregistered = 0;

    void SetUp() override
    {
        // Once the layer is added, the object belongs to it and is freed through rep_destroy.
        auto *r = new Reports();
        r->destroyed = &destroyed;
        r->unregistered = &unregistered;
        ASSERT_EQ(K_OK, K_io_layer_add(p.a, "REPORTS", cbs, r));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &dev));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &raw));
    }
    // Runs before the fixture's members are destroyed, so unless the test destroyed it, p.a still
    // has its layer at this point.
    void TearDown() override { K_io_callbacks_destroy(cbs); }
};

TEST_F(kstd_io_report_layer, writes_are_cut_into_reports)
{
    const struct {
        std::string data;
        // Built with an explicit length, because the padding zeros would otherwise end the string.
        // The length byte is a literal of its own: written together with "abc", the hex escape
        // would take in those letters as further digits.
        std::string wire;
    } cases[] = {
        {"abc", std::string("\x03" "abc\0\0\0\0", 8)},
        {"hello world!", std::string("\x07" "hello w" "\x05" "orld!\0\0", 16)},
        {"1234567", std::string("\x07" "1234567", 8)},
    };
    std::string expect;
    for (const auto &c : cases) {
        size_t written = 0;
        ASSERT_EQ(K_OK, K_io_write(p.a, c.data.data(), c.data.size(), &written));
        // Payload bytes are counted, not reports: 12 for "hello world!", although 16 go out.
        EXPECT_EQ(c.data.size(), written);
        expect += c.wire;
    }
    // The three cases run together on the wire, 8 + 16 + 8 = 32 bytes.
    ASSERT_TRUE(run_until(l.loop, [&] { return raw.received_size() >= expect.size(); }));
    EXPECT_EQ(expect, raw.text());
}

TEST_F(kstd_io_report_layer, partial_reports_are_swallowed_until_complete)
{
    ASSERT_TRUE(run_until(l.loop, [&] { return dev.connected.load() == 1; }));
    auto reads = [&] {
        int n = 0;
        for (int e : dev.events)
            n += e == K_IO_EVENT_READ;
        return n;
    };
    // The first 3 bytes of a report: no READ reaches the dispatcher.
    K_io_write(p.b, "\x05" "he", 3, nullptr);
    int sentinel = 0;
    K_event_queue_task(l.loop, [](K_event_t *, void *a) { ++*static_cast<int *>(a); }, &sentinel);
    // That no READ comes cannot be waited for, so the loop gets a fixed number of turns.
    for (int i = 0; i < 50; ++i)
        K_event_run_once(l.loop, 2);
    EXPECT_EQ(0, reads());
    EXPECT_EQ("", dev.text());
    // The rest of it, and two more reports in one piece.
    K_io_write(p.b, std::string("llo\0\0", 5).data(), 5, nullptr);
    // Sixteen bytes that may arrive as one READ from below. The dispatcher gets "c" as well
    // because rep_read raises READ again after handing out "ab".
    K_io_write(p.b, std::string("\x02" "ab\0\0\0\0\0" "\x01" "c\0\0\0\0\0\0", 16).data(), 16, nullptr);
    ASSERT_TRUE(run_until(l.loop, [&] { return dev.text() == "helloabc"; }));
    // Only a lower bound, since how many READs there are depends on how the bytes arrive.
    EXPECT_GE(reads(), 1);
}

TEST_F(kstd_io_report_layer, layers_are_taken_by_name_and_freed_with_the_io)
{
    // A second layer of the same name on top.
    auto *r2 = new Reports();
    r2->destroyed = &destroyed;
    ASSERT_EQ(K_OK, K_io_layer_add(p.a, "REPORTS", cbs, r2));
    // The search begins at the top, so the layer added last is found first. Each layer acquired is
    // held until it is released.
    K_io_layer_t *top = K_io_layer_acquire(p.a, "REPORTS");
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(r2, K_io_layer_handle(top));
    EXPECT_STREQ("REPORTS", K_io_layer_name(top));
    // Looks only below the given layer and leaves the hold on top in place, which is why both are
    // released separately.
    K_io_layer_t *below = K_io_layer_acquire_next(p.a, "REPORTS", top);
    ASSERT_NE(nullptr, below);
    EXPECT_NE(top, below);
    EXPECT_EQ(nullptr, K_io_layer_acquire_next(p.a, "REPORTS", below));
    EXPECT_EQ(nullptr, K_io_layer_acquire(p.a, "OTHER"));
    // Misuse of the layer calls.
    size_t len = 0;
    uint8_t b[8];
    EXPECT_EQ(K_EINVAL, K_io_layer_read(p.a, top, b, &len));
    EXPECT_EQ(K_EINVAL, K_io_layer_write(p.a, top, nullptr, &len));
    EXPECT_EQ(K_EINVAL, K_io_layer_raise_event(p.a, top, 9));
    // Leaves top as the only layer held when the io is destroyed.
    K_io_layer_release(below);
    // Destroying the io while a layer is held: freed at the release.
    K_io_destroy(p.a);
    p.a = nullptr;
    K_event_poll(l.loop);
    EXPECT_EQ(1, unregistered); // only the lower layer counts its unregister
    // The lower layer's handle is freed with the io, while r2 waits for the release of top.
    EXPECT_EQ(1, destroyed);
    K_io_layer_release(top);
    EXPECT_EQ(2, destroyed);
}

int refuse_init(K_io_t *, K_io_layer_t *, void *)
{
    return K_EIO;
}

TEST(kstd_io_layers, refused_layer_leaves_the_handle_to_the_caller)
{
    Pair p;
    int destroyed = 0;
    // On the stack on purpose: the handle stays with the caller when init refuses, and rep_destroy
    // would delete it.
    Reports r;
    r.destroyed = &destroyed;
    K_io_callbacks_t *cbs = K_io_callbacks_create(refuse_init, nullptr, nullptr, nullptr, nullptr, rep_destroy);
    EXPECT_EQ(K_EIO, K_io_layer_add(p.a, "NOPE", cbs, &r));
    EXPECT_EQ(0, destroyed);
    // The refused layer must not be left on the io under its name.
    EXPECT_EQ(nullptr, K_io_layer_acquire(p.a, "NOPE"));
    EXPECT_EQ(K_EINVAL, K_io_layer_add(p.a, "", cbs, &r));
    K_io_callbacks_destroy(cbs);
}

// A layer whose callbacks are all NULL passes everything; one that turns
// every READ into OTHER shows raised events.
int to_other(K_io_t *io, K_io_layer_t *layer, void *, int event)
{
    if (event != K_IO_EVENT_READ)
        return K_IO_LAYER_PASS;
    K_io_layer_raise_event(io, layer, K_IO_EVENT_OTHER);
    // Swallowing the READ makes OTHER take its place; with PASS the dispatcher would get both.
    return K_IO_LAYER_SWALLOW;
}

TEST(kstd_io_layers, pass_through_and_raised_events)
{
    Loop l;
    Pair p;
    Peer pa, pb;
    K_io_callbacks_t *nothing = K_io_callbacks_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    K_io_callbacks_t *other = K_io_callbacks_create(nullptr, nullptr, nullptr, to_other, nullptr, nullptr);
    ASSERT_EQ(K_OK, K_io_layer_add(p.a, "PLAIN", nothing, nullptr));
    ASSERT_EQ(K_OK, K_io_layer_add(p.b, "OTHER", other, nullptr));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &pb));
    K_io_write(p.b, "xyz", 3, nullptr);
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.text() == "xyz"; }));
    K_io_write(p.a, "q", 1, nullptr);
    ASSERT_TRUE(run_until(l.loop, [&] { return pb.saw(K_IO_EVENT_OTHER); }));
    EXPECT_FALSE(pb.saw(K_IO_EVENT_READ));
    K_io_callbacks_destroy(nothing);
    K_io_callbacks_destroy(other);
}

// --------------------------------------------------------- shaping

using Clock = std::chrono::steady_clock;

TEST(kstd_io_layers, shaping_delays_keep_order_and_content)
{
    const struct {
        const char *name;
        // Bytes a second, with 0 for no limit. 6000 bytes at 20000 take 300 ms, and the minimum of
        // 200 ms allows for a head start of up to 2000 bytes.
        uint32_t write_rate;
        uint32_t write_latency;
        uint32_t read_latency;
        size_t bytes;
        int64_t min_ms; // the earliest the last byte can arrive
    } cases[] = {
        {"write latency", 0, 60, 0, 10, 60},
        {"read latency", 0, 0, 60, 10, 60},
        {"write rate", 20000, 0, 0, 6000, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Loop l;
        Pair p;
        Peer pa, pb;
        // Shaping is added even where both rates are 0, because a latency can be set only on an io
        // that has the layer.
        ASSERT_EQ(K_OK, K_io_add_bwshaping(p.a, 0, c.write_rate));
        ASSERT_EQ(K_OK, K_io_bwshaping_set_latency(p.a, K_IO_DIR_WRITE, c.write_latency));
        ASSERT_EQ(K_OK, K_io_add_bwshaping(p.b, 0, 0));
        ASSERT_EQ(K_OK, K_io_bwshaping_set_latency(p.b, K_IO_DIR_READ, c.read_latency));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &pb));
        ASSERT_TRUE(run_until(l.loop, [&] { return pa.connected && pb.connected; }));
        std::string data = pattern(c.bytes);
        // Taken before the write, so the span covers the whole delay. Started afterwards, a
        // correct delivery could look early.
        auto start = Clock::now();
        K_io_write(p.a, data.data(), data.size(), nullptr);
        ASSERT_TRUE(run_until(l.loop, [&] { return pb.received_size() >= data.size(); }));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_TRUE(pb.text() == data);
        EXPECT_GE(ms, c.min_ms); // a lower bound only: never early
    }
    Pair p;
    EXPECT_EQ(K_ENOTFOUND, K_io_bwshaping_set_latency(p.a, K_IO_DIR_WRITE, 50));
    // The direction is checked before the layer is looked up: p.a has no shaping, yet the answer
    // is K_EINVAL and not K_ENOTFOUND.
    EXPECT_EQ(K_EINVAL, K_io_bwshaping_set_latency(p.a, 0, 50));
}

TEST(kstd_io_layers, shaping_keeps_the_end_behind_held_data)
{
    Loop l;
    Pair p;
    Peer pa, pb;
    ASSERT_EQ(K_OK, K_io_add_bwshaping(p.b, 0, 0));
    // The layer sits on the receiving side, so the sender's end can reach p.b while the ten bytes
    // are still held for 40 ms.
    ASSERT_EQ(K_OK, K_io_bwshaping_set_latency(p.b, K_IO_DIR_BOTH, 40));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &pb));
    K_io_write(p.a, "last words", 10, nullptr);
    K_io_disconnect(p.a);
    ASSERT_TRUE(run_until(l.loop, [&] { return pb.ended.load() > 0; }));
    // Checked without a further wait: by the time the end is reported, the held data must have
    // been delivered.
    EXPECT_EQ("last words", pb.text());
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, pb.last_event());
}

}  // namespace

namespace {

// A reader behind a shaping layer with a small input limit: the input that
// had to wait below the layer (and at the peer) must follow once the reader
// has taken what the layer held.
TEST(kstd_io_layers, shaping_reader_gets_input_beyond_the_input_limit)
{
    const struct {
        const char *name;
        uint32_t read_rate;
        uint32_t read_latency;
    } cases[] = {
        {"latency", 0, 5},
        {"rate", 200000, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Loop l;
        Pair p;
        Peer pa, pb;
        ASSERT_EQ(K_OK, K_io_add_bwshaping(p.b, c.read_rate, 0));
        ASSERT_EQ(K_OK, K_io_bwshaping_set_latency(p.b, K_IO_DIR_READ, c.read_latency));
        // The 20000 bytes are twenty times the limit, so the reader gets them all only if reading
        // resumes below the layer again and again.
        ASSERT_EQ(K_OK, K_io_set_input_limit(p.b, 1000));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
        ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &pb));
        std::string data = pattern(20000, 3);
        ASSERT_EQ(K_OK, K_io_write(p.a, data.data(), data.size(), nullptr));
        EXPECT_TRUE(run_until(l.loop, [&] { return pb.received_size() >= data.size(); }, 10))
            << "stalled after " << pb.received_size() << " bytes";
        EXPECT_TRUE(pb.text() == data);
    }
}

// Output held by a shaping layer counts against the io's output limit, is
// written before an orderly disconnect closes, and a closed io takes no more.
TEST(kstd_io_layers, shaping_output_is_bounded_and_flushed_by_disconnect)
{
    {
        Pair p;
        ASSERT_EQ(K_OK, K_io_add_bwshaping(p.a, 0, 1)); // one byte a second: everything waits
        std::string chunk(1 << 20, 'x');
        size_t taken = 0;
        int rc = K_OK;
        // At most 80 MiB is offered, so the loop ends even if no write is refused, and the check
        // on rc then fails.
        for (int i = 0; i < 80 && rc == K_OK; ++i) {
            // Cleared for each write, so a refused one adds only what it reports as taken.
            size_t n = 0;
            rc = K_io_write(p.a, chunk.data(), chunk.size(), &n);
            taken += n;
        }
        EXPECT_EQ(K_ENOMEM, rc);
        EXPECT_LE(taken, K_IO_OUTPUT_LIMIT);
        EXPECT_GT(K_io_pending_output(p.a), K_IO_OUTPUT_LIMIT / 2); // held by the layer, still to be written
    }
    Loop l;
    Pair p;
    Peer pa, pb;
    ASSERT_EQ(K_OK, K_io_add_bwshaping(p.a, 0, 2000));
    // The latency keeps the 300 bytes in the layer when the disconnect follows at once, and 2000
    // bytes a second stretches their way out to about 150 ms.
    ASSERT_EQ(K_OK, K_io_bwshaping_set_latency(p.a, K_IO_DIR_WRITE, 50));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.a, Peer::dispatch, &pa));
    ASSERT_EQ(K_OK, K_event_io_add(l.loop, p.b, Peer::dispatch, &pb));
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.connected && pb.connected; }));
    std::string last = pattern(300, 5);
    ASSERT_EQ(K_OK, K_io_write(p.a, last.data(), last.size(), nullptr));
    ASSERT_EQ(K_OK, K_io_disconnect(p.a));
    ASSERT_TRUE(run_until(l.loop, [&] { return pa.ended && pb.ended; }));
    EXPECT_TRUE(pb.text() == last) << pb.received_size() << " of " << last.size() << " bytes arrived";
    // Held output does not turn the close into a failure: the closing side ends with DISCONNECTED,
    // as the peer does.
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, pa.last_event());
    EXPECT_EQ(K_IO_EVENT_DISCONNECTED, pb.last_event());
    EXPECT_EQ(K_ECLOSED, K_io_write(p.a, "late", 4, nullptr));
}

}  // namespace
