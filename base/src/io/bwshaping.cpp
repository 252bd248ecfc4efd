// Bandwidth shaping layer: holds data for a latency and passes it at a
// limited rate, per direction, keeping its order. Slow devices that lose
// bytes sent back to back get their pauses from here.
#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "io/io_internal.h"

namespace kstd::io {
namespace {

using Clock = std::chrono::steady_clock;

// Queues bytes as pieces stamped with the time they fall due and releases them front first, in
// steps sized by the rate. Output enters the queue in write() and leaves through pump_write();
// input is pulled from below by take_input(), and pump_read() moves what is due into ready_, where
// read() finds it. Both pumps end in reschedule(), which asks for the next wakeup, and on_wakeup()
// runs them again. A disconnect or error that arrives while input is queued is kept back until
// that queue is empty.
class ShapingLayer final : public Layer {
public:
    ShapingLayer(uint32_t read_rate, uint32_t write_rate) : Layer("BWSHAPING")
    {
        rd_.rate = read_rate;
        wr_.rate = write_rate;
    }

    // A new latency counts for pieces queued from now on, since a piece gets its due time when it
    // is queued. If 200 ms is lowered to 50 ms, a new piece still waits behind the older ones,
    // because the pumps look only at the front.
    void set_latency(int direction, uint32_t ms)
    {
        if (direction & K_IO_DIR_READ)
            rd_.latency_ms = ms;
        if (direction & K_IO_DIR_WRITE)
            wr_.latency_ms = ms;
    }
    void set_rate(int direction, uint32_t rate)
    {
        if (direction & K_IO_DIR_READ)
            rd_.rate = rate;
        if (direction & K_IO_DIR_WRITE)
            wr_.rate = rate;
    }

    int write(K_io *io, const uint8_t *data, size_t *len) override
    {
        // The direct path needs an empty queue as well as no limits: after both limits are set to
        // 0, this write would otherwise overtake bytes that are still queued.
        if (wr_.pieces.empty() && wr_.latency_ms == 0 && wr_.rate == 0)
            return layer_write_below(io, this, data, len);
        if (io_closed(io))
            return K_ECLOSED;
        // Held bytes wait like queued ones: the io's output limit covers both.
        if (io_pending_below(io, this) + pending_output() + *len > K_IO_OUTPUT_LIMIT)
            return K_ENOMEM;
        // The block is taken whole or, by the checks above, not at all, so *len stays as it was on
        // success.
        wr_.pieces.push_back(Piece{std::vector<uint8_t>(data, data + *len), 0, due(wr_)});
        pump_write(io);
        return K_OK;
    }

    int read(K_io *io, uint8_t *buf, size_t *len) override
    {
        // Input the limit kept below comes up only when the reader makes
        // room; no READ from below would announce it again.
        if (ready_pos == ready_.size() && (rd_.latency_ms || rd_.rate || !rd_.pieces.empty()))
            take_input(io);
        if (ready_pos < ready_.size()) {
            size_t n = std::min(*len, ready_.size() - ready_pos);
            std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(ready_pos), n, buf);
            ready_pos += n;
            // ready_pos indexes into ready_, so the two are reset together.
            if (ready_pos == ready_.size()) {
                ready_.clear();
                ready_pos = 0;
            }
            *len = n;
            return K_OK;
        }
        *len = 0;
        // Queued bytes go before the held end: the reader is told to wait while any are left, and
        // only then sees K_ECLOSED.
        if (!rd_.pieces.empty())
            return K_EWOULDBLOCK;
        if (held_final_ >= 0)
            return K_ECLOSED;
        if (rd_.latency_ms == 0 && rd_.rate == 0)
            return layer_read_below(io, this, buf, len);
        return K_EWOULDBLOCK;
    }

    bool on_event(K_io *io, int event) override
    {
        if (event == K_IO_EVENT_READ) {
            take_input(io);
            return false; // raised again when the held bytes are due
        }
        if ((event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) && !rd_.pieces.empty()) {
            held_final_ = event; // the end must not overtake the data before it
            return false;
        }
        return true;
    }

    void on_wakeup(K_io *io) override
    {
        pump_write(io);
        pump_read(io);
    }

    // Only bytes that are due count here; pieces still waiting in rd_ stay out until pump_read()
    // moves them.
    bool has_input() const override { return ready_pos < ready_.size(); }

    size_t pending_output() const override
    {
        size_t n = 0;
        for (const Piece &p : wr_.pieces)
            n += p.data.size() - p.pos;
        return n;
    }

private:
    struct Piece {
        std::vector<uint8_t> data;
        size_t pos;
        Clock::time_point due;
    };
    struct Direction {
        uint32_t rate = 0;
        uint32_t latency_ms = 0;
        std::deque<Piece> pieces;
        Clock::time_point next_free{};
    };

    static Clock::time_point due(const Direction &d) { return Clock::now() + std::chrono::milliseconds(d.latency_ms); }

    // Bytes one step may pass: about a twentieth of a second's worth.
    static size_t step_bytes(const Direction &d, size_t left)
    {
        // With a rate of 1000 a step is at most 50 bytes. With a rate of 10 the division gives 0,
        // and the floor of 1 keeps the queue moving.
        return d.rate ? std::min<size_t>(left, std::max<size_t>(1, d.rate / 20)) : left;
    }

    static void charge(Direction &d, size_t n, Clock::time_point now)
    {
        if (!d.rate)
            return;
        // 50 bytes at a rate of 1000 cost 50000 microseconds, so the next step may run 50 ms
        // later. Counting from the later of next_free and now means that idle time earns no credit
        // for a burst.
        auto cost = std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / d.rate);
        d.next_free = std::max(d.next_free, now) + cost;
    }

    // Time the direction can move again, or max() when it is empty.
    static Clock::time_point next_time(const Direction &d)
    {
        if (d.pieces.empty())
            return Clock::time_point::max();
        // A next_free left over from an earlier rate is ignored once the rate is 0.
        return std::max(d.pieces.front().due, d.rate ? d.next_free : Clock::time_point{});
    }

    void reschedule(K_io *io)
    {
        Clock::time_point next = std::min(next_time(rd_), next_time(wr_));
        if (next == Clock::time_point::max()) {
            layer_wakeup_after(io, this, -1);
            return;
        }
        // The cast drops the fraction: 2.7 ms becomes 2, and the added 1 puts the wakeup after the
        // due time instead of just before it. A time already past gives 0 or 1.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        layer_wakeup_after(io, this, std::max<int64_t>(0, ms + 1));
    }

    void pump_write(K_io *io)
    {
        // The time is read once per run, so a step with a cost moves next_free past it and ends
        // the loop; the rest goes out on a later wakeup.
        Clock::time_point now = Clock::now();
        while (!wr_.pieces.empty()) {
            Piece &p = wr_.pieces.front();
            if (p.due > now || (wr_.rate && wr_.next_free > now))
                break;
            size_t n = step_bytes(wr_, p.data.size() - p.pos);
            size_t len = n;
            int rc = layer_write_below(io, this, p.data.data() + p.pos, &len);
            if (rc != K_OK) {
                if (rc != K_EWOULDBLOCK)
                    wr_.pieces.clear(); // the connection failed and reports it
                break;
            }
            // The layer below may take fewer bytes than offered, so only what it took is skipped
            // and charged.
            p.pos += len;
            charge(wr_, len, now);
            if (p.pos == p.data.size())
                wr_.pieces.pop_front();
        }
        reschedule(io);
    }

    void take_input(K_io *io)
    {
        size_t limit = io_input_limit(io);
        for (;;) {
            // Due and queued bytes both count against the limit. With a limit of 20000 and 15000
            // held, the next read asks for 5000.
            size_t held = ready_.size() - ready_pos;
            for (const Piece &p : rd_.pieces)
                held += p.data.size() - p.pos;
            if (held >= limit)
                break; // the rest waits below (and at the peer)
            std::vector<uint8_t> buf(std::min<size_t>(16384, limit - held));
            size_t len = buf.size();
            if (layer_read_below(io, this, buf.data(), &len) != K_OK || len == 0)
                break;
            buf.resize(len);
            rd_.pieces.push_back(Piece{std::move(buf), 0, due(rd_)});
        }
        pump_read(io);
    }

    void pump_read(K_io *io)
    {
        Clock::time_point now = Clock::now();
        bool moved = false;
        while (!rd_.pieces.empty()) {
            Piece &p = rd_.pieces.front();
            if (p.due > now || (rd_.rate && rd_.next_free > now))
                break;
            size_t n = step_bytes(rd_, p.data.size() - p.pos);
            ready_.insert(ready_.end(), p.data.begin() + static_cast<std::ptrdiff_t>(p.pos),
                          p.data.begin() + static_cast<std::ptrdiff_t>(p.pos + n));
            p.pos += n;
            charge(rd_, n, now);
            moved = true;
            if (p.pos == p.data.size())
                rd_.pieces.pop_front();
        }
        if (moved)
            layer_raise(io, this, K_IO_EVENT_READ);
        // READ is raised before the held event, so the reader hears of the last bytes first.
        // moved_final_ lets that event up once, although this code runs on each wakeup.
        if (rd_.pieces.empty() && held_final_ >= 0 && !moved_final_) {
            moved_final_ = true;
            layer_raise(io, this, held_final_);
        }
        reschedule(io);
    }

    Direction rd_;
    Direction wr_;
    std::vector<uint8_t> ready_; // read bytes that are due, for the reader
    size_t ready_pos = 0;
    int held_final_ = -1;
    bool moved_final_ = false;
};

// Gives null when the io has no such layer, which the setters below turn into K_ENOTFOUND.
ShapingLayer *find_shaping(K_io *io)
{
    return static_cast<ShapingLayer *>(
        io_find_layer(io, [](Layer *l) { return dynamic_cast<ShapingLayer *>(l) != nullptr; }));
}

}  // namespace
}  // namespace kstd::io

using namespace kstd::io;

extern "C" {

// A rate of 0 means no limit for that direction; both latencies start at 0.
int K_io_add_bwshaping(K_io_t *io, uint32_t read_bytes_per_s, uint32_t write_bytes_per_s)
{
    if (!io)
        return K_EINVAL;
    return io_push_layer(io, std::make_unique<ShapingLayer>(read_bytes_per_s, write_bytes_per_s));
}

int K_io_bwshaping_set_latency(K_io_t *io, int direction, uint32_t ms)
{
    if (!io || direction < K_IO_DIR_READ || direction > K_IO_DIR_BOTH)
        return K_EINVAL;
    // The lock is taken before the search and held until the layer has been changed.
    IoLock lock(io);
    ShapingLayer *layer = find_shaping(io);
    if (!layer)
        return K_ENOTFOUND;
    layer->set_latency(direction, ms);
    return K_OK;
}

int K_io_bwshaping_set_rate(K_io_t *io, int direction, uint32_t bytes_per_s)
{
    if (!io || direction < K_IO_DIR_READ || direction > K_IO_DIR_BOTH)
        return K_EINVAL;
    IoLock lock(io);
    ShapingLayer *layer = find_shaping(io);
    if (!layer)
        return K_ENOTFOUND;
    layer->set_rate(direction, bytes_per_s);
    return K_OK;
}

}  // extern "C"
