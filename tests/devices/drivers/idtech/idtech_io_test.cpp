// The IDTECH_HID and IDTECH_SERIAL io layers on a socket pair: the host's
// frames cut into reports, the device's reports and byte stream turned into
// whole frames (the error bit, the length check, the 6000-byte data limit,
// cutting, resets), and what one read hands out. The device side is built
// by kdsim's ID TECH piece, written apart from the layers.
#include "idtech_fixture.h"

namespace idtest {
namespace {

// A connection with the layer on the host's side; the test plays the
// device on the other end.
class Layer {
public:
    explicit Layer(bool hid, bool read_in_callback = true) : hid_(hid), read_(read_in_callback)
    {
        loop_ = K_event_create(0);
        EXPECT_EQ(K_io_pair_create(&top_, &peer_), K_OK);
        EXPECT_EQ(hid ? idtech_hid_add(top_) : idtech_serial_add(top_), K_OK);
        K_event_io_add(loop_, top_, on_top, this);
        K_event_io_add(loop_, peer_, on_peer, this);
    }
    ~Layer()
    {
        K_io_destroy(top_);
        K_io_destroy(peer_);
        K_event_run_once(loop_, 5);
        K_event_destroy(loop_);
    }

    K_io_t *top() const { return top_; }
    // The device sends bytes (HID: whole wire reports of 64 bytes, each
    // written with the id byte 0 in front, as the HID io reads them).
    void device_sends(const Bytes &b, int rounds = 20)
    {
        K_io_write(peer_, b.data(), b.size(), nullptr);
        pump(rounds);
    }
    void device_sends_reports(const std::vector<Bytes> &payloads)
    {
        Bytes stream;
        for (const Bytes &p : payloads) {
            stream.push_back(0);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        device_sends(stream);
    }
    // Runs the loop until it has nothing ready several times in a row: a
    // socket pair hands written bytes over at once, so they are through.
    void pump(int rounds = 20)
    {
        for (int idle = 0, i = 0; idle < rounds && i < 100000; ++i)
            idle = K_event_poll(loop_) ? 0 : idle + 1;
    }
    // The frames handed up, one per read.
    std::vector<Bytes> frames;
    // Read events that reached the top.
    int read_events = 0;
    // What the host's writes put on the line.
    Bytes line;

private:
    static void on_top(K_io_t *io, int ev, void *arg)
    {
        auto *l = static_cast<Layer *>(arg);
        if (ev != K_IO_EVENT_READ)
            return;
        ++l->read_events;
        if (!l->read_)
            return;
        uint8_t buf[16384];
        size_t n = 0;
        while (K_io_read(io, buf, sizeof buf, &n) == K_OK)
            l->frames.emplace_back(buf, buf + n);
    }
    static void on_peer(K_io_t *io, int ev, void *arg)
    {
        auto *l = static_cast<Layer *>(arg);
        if (ev != K_IO_EVENT_READ)
            return;
        uint8_t buf[4096];
        size_t n = 0;
        while (K_io_read(io, buf, sizeof buf, &n) == K_OK)
            l->line.insert(l->line.end(), buf, buf + n);
    }

    bool hid_;
    bool read_;
    K_event_t *loop_ = nullptr;
    K_io_t *top_ = nullptr;
    K_io_t *peer_ = nullptr;
};

Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// ---------------------------------------------------------------- HID writes

TEST(IdtechHid, WritesCutIntoReports)
{
    struct row {
        size_t size;
        std::vector<uint8_t> controls;
    };
    const row rows[] = {{63, {0x3F}}, {64, {0xBF, 0x01}}, {130, {0xBF, 0xBF, 0x04}}, {1, {0x01}}, {126, {0xBF, 0x3F}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        Layer l(true);
        const Bytes data = pattern(r.size);
        size_t written = 0;
        ASSERT_EQ(K_io_write(l.top(), data.data(), data.size(), &written), K_OK);
        EXPECT_EQ(written, r.size);
        l.pump();
        ASSERT_EQ(l.line.size(), 65 * r.controls.size());
        Bytes carried;
        for (size_t i = 0; i < r.controls.size(); ++i) {
            const uint8_t *rep = l.line.data() + 65 * i;
            EXPECT_EQ(rep[0], 0) << "report id";
            EXPECT_EQ(rep[1], r.controls[i]) << "report " << i;
            const size_t n = rep[1] & 0x3F;
            carried.insert(carried.end(), rep + 2, rep + 2 + n);
            for (size_t k = 2 + n; k < 65; ++k)
                EXPECT_EQ(rep[k], 0) << "padding of report " << i;
        }
        EXPECT_EQ(carried, data);
        // The reader's own cut of the same bytes.
        Bytes expected;
        for (const Bytes &p : sim::reports(data)) {
            expected.push_back(0);
            expected.insert(expected.end(), p.begin(), p.end());
        }
        EXPECT_EQ(hexs(l.line), hexs(expected));
    }
}

// ---------------------------------------------------------------- HID reads

TEST(IdtechHid, ReportsReassembledIntoFrames)
{
    struct row {
        const char *name;
        size_t data;
        size_t per_report;
        size_t cut; // bytes per write of the report stream (0: all at once)
    };
    const row rows[] = {
        {"one report", 10, 63, 0},           {"three reports", 120, 63, 0},
        {"short reports", 40, 7, 0},         {"written a byte at a time", 70, 63, 1},
        {"written in odd pieces", 200, 63, 37},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Layer l(true);
        const Bytes f = sim::frame(pattern(r.data, 5));
        sim::ReportFaults rf;
        rf.per_report = r.per_report;
        Bytes stream;
        for (const Bytes &p : sim::reports(f, rf)) {
            stream.push_back(0);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        const size_t cut = r.cut ? r.cut : stream.size();
        for (size_t at = 0; at < stream.size(); at += cut) {
            EXPECT_TRUE(l.frames.empty()) << "a frame before its last report";
            l.device_sends(Bytes(stream.begin() + static_cast<long>(at),
                                 stream.begin() + static_cast<long>(std::min(stream.size(), at + cut))),
                           3);
        }
        l.pump();
        ASSERT_EQ(l.frames.size(), 1u);
        EXPECT_EQ(hexs(l.frames[0]), hexs(f));
    }
}

TEST(IdtechHid, ErrorBitThrowsTheFrameAway)
{
    Layer l(true);
    // Reports 0xBF, 0xC5 (error bit), 0x10: all thrown away.
    const Bytes f = sim::frame(pattern(63 + 5 + 16 - 6, 9));
    ASSERT_EQ(f.size(), 84u);
    std::vector<Bytes> reps;
    Bytes r1(64, 0), r2(64, 0), r3(64, 0);
    r1[0] = 0xBF;
    std::copy(f.begin(), f.begin() + 63, r1.begin() + 1);
    r2[0] = 0xC5;
    std::copy(f.begin() + 63, f.begin() + 68, r2.begin() + 1);
    r3[0] = 0x10;
    std::copy(f.begin() + 68, f.end(), r3.begin() + 1);
    l.device_sends_reports({r1, r2, r3});
    EXPECT_TRUE(l.frames.empty());
    EXPECT_EQ(l.read_events, 0);
    // The next frame's reports are reassembled normally.
    const Bytes next = sim::frame(hexb("0601020304"));
    l.device_sends_reports(sim::reports(next));
    ASSERT_EQ(l.frames.size(), 1u);
    EXPECT_EQ(hexs(l.frames[0]), hexs(next));
    // The simulator's error report (here the last one) does the same.
    sim::ReportFaults rf;
    rf.error_report = 1;
    l.device_sends_reports(sim::reports(sim::frame(pattern(100)), rf));
    l.device_sends_reports(sim::reports(next));
    ASSERT_EQ(l.frames.size(), 2u);
    EXPECT_EQ(hexs(l.frames[1]), hexs(next));
}

TEST(IdtechHid, LengthCheck)
{
    // 20 bytes whose length field says 16 (a frame of 14 data bytes would
    // be 20 long).
    Bytes odd = sim::frame(pattern(14));
    odd[1] = 16;
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "length check on" : "length check off");
        Layer l(true);
        idtech_hid_set_length_check(l.top(), check);
        l.device_sends_reports(sim::reports(odd));
        if (check) {
            EXPECT_TRUE(l.frames.empty());
        } else {
            ASSERT_EQ(l.frames.size(), 1u);
            EXPECT_EQ(hexs(l.frames[0]), hexs(odd));
        }
    }
}

TEST(IdtechHid, DataLimitIsTheSerialOne)
{
    struct row {
        size_t data;
        bool passes;
    };
    for (const row &r : {row{6000, true}, row{6001, false}, row{5995, true}, row{6500, false}}) {
        SCOPED_TRACE(r.data);
        Layer l(true);
        const Bytes f = sim::frame(pattern(r.data, 3));
        l.device_sends_reports(sim::reports(f));
        ASSERT_EQ(l.frames.size(), r.passes ? 1u : 0u);
        if (r.passes) {
            EXPECT_EQ(l.frames[0].size(), r.data + 6);
        }
        // Whatever came before, the next frame passes.
        const Bytes next = sim::frame(hexb("06AA"));
        l.device_sends_reports(sim::reports(next));
        ASSERT_FALSE(l.frames.empty());
        EXPECT_EQ(hexs(l.frames.back()), hexs(next));
    }
}

TEST(IdtechHid, OneReadNeverPassesTheEndOfAFrame)
{
    Layer l(true, false);
    const Bytes a = sim::frame(pattern(24, 1)); // 30 bytes
    const Bytes b = sim::frame(pattern(4, 2));
    l.device_sends_reports(sim::reports(a));
    l.device_sends_reports(sim::reports(b));
    EXPECT_GE(l.read_events, 1);
    Bytes got;
    uint8_t buf[64];
    for (int i = 0; i < 3; ++i) {
        size_t n = 0;
        ASSERT_EQ(K_io_read(l.top(), buf, 10, &n), K_OK);
        EXPECT_EQ(n, 10u);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, a);
    size_t n = 0;
    ASSERT_EQ(K_io_read(l.top(), buf, sizeof buf, &n), K_OK);
    EXPECT_EQ(Bytes(buf, buf + n), b);
    EXPECT_EQ(K_io_read(l.top(), buf, sizeof buf, &n), K_EWOULDBLOCK);
}

TEST(IdtechHid, ResetDropsAHalfReceivedFrame)
{
    Layer l(true);
    const Bytes f = sim::frame(pattern(100));
    const std::vector<Bytes> reps = sim::reports(f);
    ASSERT_EQ(reps.size(), 2u);
    l.device_sends_reports({reps[0]});
    idtech_hid_reset(l.top());
    l.device_sends_reports({reps[1]});
    EXPECT_TRUE(l.frames.empty());
    const Bytes next = sim::frame(hexb("0601"));
    l.device_sends_reports(sim::reports(next));
    ASSERT_EQ(l.frames.size(), 1u);
    EXPECT_EQ(l.frames[0], next);
}

// ---------------------------------------------------------------- serial

TEST(IdtechSerial, FramesCutFromTheStream)
{
    const Bytes a = sim::frame(hexb("06313233"));
    const Bytes b = sim::frame(pattern(300));
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    {
        SCOPED_TRACE("two frames in one read");
        Layer l(false);
        l.device_sends(both);
        ASSERT_EQ(l.frames.size(), 2u);
        EXPECT_EQ(l.frames[0], a);
        EXPECT_EQ(l.frames[1], b);
    }
    {
        SCOPED_TRACE("a frame split over reads");
        for (size_t cut : {1, 2, 3, 150, 305}) {
            Layer l(false);
            l.device_sends(Bytes(b.begin(), b.begin() + static_cast<long>(cut)));
            EXPECT_TRUE(l.frames.empty()) << cut;
            EXPECT_EQ(l.read_events, 0) << cut;
            l.device_sends(Bytes(b.begin() + static_cast<long>(cut), b.end()));
            ASSERT_EQ(l.frames.size(), 1u) << cut;
            EXPECT_EQ(l.frames[0], b);
        }
    }
    {
        SCOPED_TRACE("writes pass through");
        Layer l(false);
        const Bytes out = pattern(100);
        K_io_write(l.top(), out.data(), out.size(), nullptr);
        l.pump();
        EXPECT_EQ(l.line, out);
    }
}

TEST(IdtechSerial, BadStreamsDropEverythingBuffered)
{
    const Bytes good = sim::frame(hexb("0601"));
    sim::FrameFaults no_etx;
    no_etx.bad_etx = true;
    struct row {
        const char *name;
        Bytes stream;
    };
    Bytes noise_first = hexb("05");
    noise_first.insert(noise_first.end(), good.begin(), good.end());
    Bytes bad_end = sim::frame(hexb("0602"), no_etx);
    bad_end.insert(bad_end.end(), good.begin(), good.end());
    Bytes too_long = hexb("02 7117"); // 6001
    too_long.insert(too_long.end(), good.begin(), good.end());
    const row rows[] = {
        {"a stream beginning 0x05", noise_first},
        {"a bad end byte", bad_end},
        {"a length of 6001", too_long},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        Layer l(false);
        l.device_sends(r.stream);
        EXPECT_TRUE(l.frames.empty());
        // A frame sent afterwards is cut again.
        l.device_sends(good);
        ASSERT_EQ(l.frames.size(), 1u);
        EXPECT_EQ(l.frames[0], good);
    }
}

TEST(IdtechSerial, DataLimit)
{
    for (size_t n : {size_t{6000}, size_t{6001}}) {
        SCOPED_TRACE(n);
        Layer l(false);
        l.device_sends(sim::frame(pattern(n)));
        EXPECT_EQ(l.frames.size(), n <= 6000 ? 1u : 0u);
    }
}

TEST(IdtechSerial, ResetDropsAHalfReceivedFrame)
{
    Layer l(false);
    const Bytes f = sim::frame(pattern(50));
    l.device_sends(Bytes(f.begin(), f.begin() + 20));
    idtech_serial_reset(l.top());
    l.device_sends(Bytes(f.begin() + 20, f.end()));
    EXPECT_TRUE(l.frames.empty());
    l.device_sends(f);
    ASSERT_EQ(l.frames.size(), 1u);
    EXPECT_EQ(l.frames[0], f);
}

TEST(IdtechLayers, NothingQueuedAndResetsWithoutLayers)
{
    Layer l(true, false);
    size_t n = 0;
    uint8_t buf[4];
    EXPECT_EQ(K_io_read(l.top(), buf, sizeof buf, &n), K_EWOULDBLOCK);
    // Resetting a kind of layer the io does not have does nothing.
    idtech_serial_reset(l.top());
    idtech_hid_reset(nullptr);
    EXPECT_EQ(idtech_hid_add(nullptr), K_EINVAL);
}

} // namespace
} // namespace idtest
