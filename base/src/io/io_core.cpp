// Io core: events, layers, input and output queues, and the attachment of an
// io to a loop. The transport's descriptor is polled by an Asio
// stream_descriptor that belongs to the attachment, never to the io, so an
// io moves between loops (and threads) by dropping one attachment and making
// another; the descriptor itself is never closed by Asio (release()).
//
// Locking: every piece of io work runs under the io's recursive exec lock,
// taken by the loop handlers and by the public calls. Attaching, detaching
// and destroying never wait for that lock (they only swap the attachment
// under a small mutex and post the rest to the loop), so a thread that holds
// a lock of its own can hand an io over while the io's old loop thread waits
// for that same lock inside an event callback.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "event/loop_internal.h"
#include "io/io_internal.h"

#include <asio/posix/stream_descriptor.hpp>

using Clock = std::chrono::steady_clock;

namespace kstd::io {

enum State { CONNECTING = 0, CONNECTED = 1, CLOSED = 2 };

constexpr size_t kReadChunk = 65536;
// Output queue memory kept once it has drained; a larger one is released.
constexpr size_t kOutKeep = 256 * 1024;
constexpr int64_t kCloseFlushMs = 5000;
// How often a close that waits for the peer's acknowledgement looks again:
// from the first pause up to the longest, doubling (an acknowledgement
// that was delayed comes within some 40 ms).
constexpr int64_t kAckPollFirstMs = 1;
constexpr int64_t kAckPollMostMs = 32;
constexpr int64_t kConnectMs = 30000; // a silent address must not hold a connect for minutes
// A listener whose waiting connections were not taken (accept failed, out of
// descriptors say) offers them again after this pause, not at once for ever.
constexpr int64_t kAcceptRetryMs = 100;

struct Attachment {
    Attachment(K_event *l, K_io_event_cb c, void *a)
        : loop(l), cb(c), arg(a), wake_timer(l->ctx), close_timer(l->ctx), connect_timer(l->ctx), accept_timer(l->ctx),
          ack_timer(l->ctx)
    {
    }

    K_event *loop;
    std::shared_ptr<K_io> io; // dropped at teardown
    K_io_event_cb cb;
    void *arg;
    std::atomic<bool> active{true};
    bool torn_down = false;
    std::optional<asio::posix::stream_descriptor> sd;
    int sd_fd = -1;
    bool wait_read = false;
    bool wait_write = false;
    bool wait_error = false; // a half-closed connection watching for the peer's reset
    asio::steady_timer wake_timer;
    bool wake_armed = false;
    Clock::time_point wake_at{};
    asio::steady_timer close_timer;
    bool close_armed = false;
    asio::steady_timer connect_timer;
    asio::steady_timer accept_timer;
    bool accept_armed = false;
    asio::steady_timer ack_timer; // a close waiting for the peer's acknowledgement
    bool ack_armed = false;
    int64_t ack_pause_ms = 0;
};

}  // namespace kstd::io

using kstd::io::Attachment;
using kstd::io::Layer;

struct K_io : std::enable_shared_from_this<K_io> {
    std::shared_ptr<K_io> user_ref; // the caller's reference, dropped by K_io_destroy
    std::recursive_mutex exec;
    std::mutex attach_mutex;
    std::shared_ptr<Attachment> att; // guarded by attach_mutex
    std::atomic<bool> destroyed{false};
    std::atomic<int> state{kstd::io::CONNECTING};
    bool failed = false;      // closed by an error (reads then answer K_EIO)
    bool closing = false;     // K_io_disconnect in progress
    Clock::time_point close_deadline{};
    Clock::time_point connect_deadline{}; // set when first attached while connecting
    bool listener = false;
    std::unique_ptr<kstd::io::Transport> transport;
    std::vector<std::unique_ptr<Layer>> layers; // bottom first

    // Input read from the transport and not yet taken by the lowest reader.
    std::vector<uint8_t> in;
    size_t in_pos = 0;
    bool read_paused = false; // stopped at the input limit
    size_t input_limit = K_IO_INPUT_LIMIT_DEFAULT;

    // Output not yet taken by the transport.
    std::vector<uint8_t> out;
    size_t out_pos = 0;
    bool notify_write = false;
    uint64_t out_sent = 0; // bytes the transport has taken since the io was made
    uint32_t close_acked_ms = 0;     // an orderly close waits this long for the peer's acknowledgement
    bool half_close = false;         // the peer's end of its sending leaves the io open (K_io_set_half_close)
    bool input_ended = false;        //   and it has come: nothing more is read
    bool delivered_final_set = false; // closed: delivered_final is how far the output went out
    uint64_t delivered_final = 0;

    struct Event {
        size_t from; // index of the first layer to see it
        int event;
    };
    std::deque<Event> events;
    std::vector<Event> raised; // raised by layers during the event being delivered
    bool draining = false;
    bool in_handler = false;
    bool drain_posted = false;
    bool final_sent = false;

    std::unordered_map<Layer *, Clock::time_point> wakeups;
    bool accepted_in_dispatch = false; // K_io_accept took a connection during the ACCEPT event
    std::function<int(K_io *)> accept_hook;

    std::mutex small_mutex; // trace hook and error text
    K_io_trace_cb trace_cb = nullptr;
    void *trace_arg = nullptr;
    std::string error;

    ~K_io();

    size_t in_held() const { return in.size() - in_pos; }
    size_t out_held() const { return out.size() - out_pos; }
    // Output held by the layers below index end (all layers by default).
    size_t layers_out_held(size_t end = SIZE_MAX) const
    {
        size_t n = 0;
        for (size_t i = 0; i < layers.size() && i < end; ++i)
            n += layers[i]->pending_output();
        return n;
    }
    std::shared_ptr<Attachment> current()
    {
        std::lock_guard<std::mutex> lock(attach_mutex);
        return att;
    }
};

namespace kstd::io {
namespace {

void deliver(K_io *io, const std::shared_ptr<Attachment> &att);
void pump_read(K_io *io, const std::shared_ptr<Attachment> &att);
void flush(K_io *io, const std::shared_ptr<Attachment> &att);
void progress_connect(K_io *io, const std::shared_ptr<Attachment> &att);
void schedule_wake(K_io *io, const std::shared_ptr<Attachment> &att);

// Runs f(io) for a live attachment under the io's lock, then delivers the
// events it queued.
template <class F>
void with_io(const std::shared_ptr<Attachment> &att, F &&f)
{
    if (!att->active.load() || att->torn_down)
        return;
    std::shared_ptr<K_io> io = att->io;
    if (!io)
        return;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    if (!att->active.load())
        return;
    bool outer = !io->in_handler;
    io->in_handler = true;
    f(io.get());
    deliver(io.get(), att);
    if (outer)
        io->in_handler = false;
}

void set_error(K_io *io, const std::string &text)
{
    std::lock_guard<std::mutex> lock(io->small_mutex);
    io->error = text;
}

void request_drain(K_io *io)
{
    if (io->in_handler || io->draining || io->drain_posted)
        return;
    std::shared_ptr<Attachment> att = io->current();
    if (!att)
        return; // delivered when attached again
    io->drain_posted = true;
    asio::post(att->loop->ctx, [att] {
        with_io(att, [](K_io *i) { i->drain_posted = false; });
    });
}

void push_event(K_io *io, size_t from, int event)
{
    io->events.push_back(K_io::Event{from, event});
    request_drain(io);
}

void release_descriptor(Attachment *att)
{
    if (!att->sd)
        return;
    asio::error_code ec;
    att->sd->cancel(ec);
    att->sd->release();
    att->sd.reset();
    att->sd_fd = -1;
    att->wait_read = false;
    att->wait_write = false;
    att->wait_error = false;
}

bool ensure_descriptor(K_io *io, Attachment *att)
{
    int fd = io->transport ? io->transport->fd() : -1;
    if (fd < 0)
        return false;
    if (att->sd && att->sd_fd == fd)
        return true;
    release_descriptor(att);
    asio::error_code ec;
    att->sd.emplace(att->loop->ctx);
    att->sd->assign(fd, ec);
    if (ec) {
        att->sd.reset();
        return false;
    }
    att->sd_fd = fd;
    return true;
}

// Output the peer's machine has not acknowledged yet (0 when the transport
// cannot tell).
size_t unacknowledged(K_io *io)
{
    size_t n = 0;
    if (io->state.load() == CLOSED || !io->transport || !io->transport->unacknowledged(&n))
        return 0;
    return n;
}

// How far the output went out to the peer: what the transport took, less
// what a TCP socket still holds unsent (its peer's window closed). What was
// sent may not be acknowledged yet, but the peer's machine took it in: a
// peer that read it and reset the connection at once never acknowledges it
// (the reset goes before its delayed acknowledgement). Once a half-closed
// peer ended its sending, it may have closed its socket altogether, and its
// machine answers what arrives with a reset instead of taking it: then only
// what it acknowledged reached it.
uint64_t output_delivered(K_io *io)
{
    if (io->delivered_final_set)
        return io->delivered_final;
    size_t unsent = 0;
    const bool known = io->state.load() != CLOSED && io->transport &&
                       (io->input_ended ? io->transport->unacknowledged(&unsent) : io->transport->unsent(&unsent));
    if (!known)
        unsent = 0;
    return io->out_sent - std::min<uint64_t>(unsent, io->out_sent);
}

// Closes the connection (the descriptor is released from the loop first).
// How far the output went out is taken first: the socket tells it only
// while it is open, and a reset that follows drops the rest.
void close_transport(K_io *io)
{
    if (!io->delivered_final_set) {
        io->delivered_final = output_delivered(io);
        io->delivered_final_set = true;
    }
    if (std::shared_ptr<Attachment> att = io->current()) {
        release_descriptor(att.get());
        att->connect_timer.cancel();
        att->accept_timer.cancel();
        att->ack_timer.cancel();
        att->ack_armed = false;
    }
    if (io->transport)
        io->transport->close();
    io->state.store(CLOSED);
    io->out.clear();
    io->out_pos = 0;
    io->notify_write = false;
    io->closing = false;
}

void fail(K_io *io, const std::string &text)
{
    if (io->state.load() == CLOSED)
        return;
    set_error(io, text.empty() ? std::string("io error") : text);
    // An io whose close waits for acknowledgements keeps its word on a
    // failure too: what its socket still holds is dropped, not sent after
    // the io counted it undelivered.
    if (io->close_acked_ms && io->transport)
        io->transport->abort_on_close();
    close_transport(io);
    io->failed = true;
    push_event(io, 0, K_IO_EVENT_ERROR);
}

void finish_close(K_io *io)
{
    if (io->state.load() == CLOSED)
        return;
    if (io->close_acked_ms && (io->out_held() > 0 || unacknowledged(io) > 0)) {
        // The peer did not take it all in time (or reset the connection):
        // what is left is dropped with a reset rather than sent after the
        // close was decided.
        set_error(io, io->transport && io->transport->reset()
                          ? "Connection reset by peer before it acknowledged its output"
                          : "Output not acknowledged by the peer in time; connection reset");
        if (io->transport)
            io->transport->abort_on_close();
    } else if (io->transport) {
        io->transport->shutdown_write();
    }
    close_transport(io);
    push_event(io, 0, K_IO_EVENT_DISCONNECTED);
}

// An orderly close of an io that waits for the peer's acknowledgement: the
// FIN goes once the output has gone to the socket, then the close waits
// until the peer acknowledged everything (looking again after a pause that
// grows) or the close's deadline. True when it may close now.
bool acked_for_close(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (!io->close_acked_ms || !att)
        return true;
    if (io->transport)
        io->transport->shutdown_write();
    if (unacknowledged(io) == 0 || (io->transport && io->transport->reset()))
        return true;
    if (att->ack_armed)
        return false;
    att->ack_armed = true;
    att->ack_pause_ms = att->ack_pause_ms ? std::min(att->ack_pause_ms * 2, kAckPollMostMs) : kAckPollFirstMs;
    att->ack_timer.expires_after(std::chrono::milliseconds(att->ack_pause_ms));
    att->ack_timer.async_wait([att](const asio::error_code &ec) {
        if (ec)
            return;
        with_io(att, [&att](K_io *i) {
            att->ack_armed = false;
            if (i->closing)
                flush(i, att);
        });
    });
    return false;
}

void arm_read(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (att->wait_read || !ensure_descriptor(io, att.get()))
        return;
    att->wait_read = true;
    att->sd->async_wait(asio::posix::descriptor_base::wait_read, [att](const asio::error_code &ec) {
        if (ec == asio::error::operation_aborted)
            return;
        with_io(att, [&att](K_io *i) {
            att->wait_read = false;
            if (i->listener)
                push_event(i, 0, K_IO_EVENT_ACCEPT);
            else
                pump_read(i, att);
        });
    });
}

void arm_write(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (att->wait_write || !ensure_descriptor(io, att.get()))
        return;
    att->wait_write = true;
    att->sd->async_wait(asio::posix::descriptor_base::wait_write, [att](const asio::error_code &ec) {
        if (ec == asio::error::operation_aborted)
            return;
        with_io(att, [&att](K_io *i) {
            att->wait_write = false;
            if (i->state.load() == CONNECTING) {
                release_descriptor(att.get()); // finish_connect may close the descriptor
                int rc = i->transport->finish_connect();
                if (rc == K_OK || rc == K_EWOULDBLOCK)
                    progress_connect(i, att);
                else
                    fail(i, i->transport->error_text());
            } else {
                flush(i, att);
            }
        });
    });
}

// A half-closed connection reads no more, but its peer may still reset it
// (it closed its socket, and our output reached it): the reset fails the
// io, also while nothing is written. A closing io's own wait looks at the
// peer's end itself (its FIN with ours reads as an error condition too).
void arm_error(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (att->wait_error || !ensure_descriptor(io, att.get()))
        return;
    att->wait_error = true;
    att->sd->async_wait(asio::posix::descriptor_base::wait_error, [att](const asio::error_code &ec) {
        if (ec == asio::error::operation_aborted)
            return;
        with_io(att, [&att](K_io *i) {
            att->wait_error = false;
            if (i->state.load() != CONNECTED)
                return;
            if (i->closing) {
                flush(i, att);
                return;
            }
            if (i->transport->reset())
                fail(i, "Connection reset by peer");
            else
                arm_error(i, att);
        });
    });
}

// Reads what the transport has, up to the input limit.
void pump_read(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (io->state.load() != CONNECTED || io->input_ended)
        return;
    if (io->listener) {
        arm_read(io, att);
        return;
    }
    bool got_any = false;
    bool eof = false;
    for (;;) {
        size_t held = io->in_held();
        if (held >= io->input_limit) {
            io->read_paused = true;
            break;
        }
        if (io->in_pos > 0 && io->in_pos >= io->in.size() / 2) {
            io->in.erase(io->in.begin(), io->in.begin() + static_cast<std::ptrdiff_t>(io->in_pos));
            io->in_pos = 0;
        }
        size_t want = std::min(kReadChunk, io->input_limit - held);
        // Read into a scratch buffer and append what came: growing the input
        // by a whole chunk first would zero 64 KiB for every read, most of
        // which are a few hundred bytes.
        thread_local std::vector<uint8_t> scratch(kReadChunk);
        size_t got = 0;
        int rc = io->transport->read(scratch.data(), want, &got);
        if (rc == K_OK && got > 0)
            io->in.insert(io->in.end(), scratch.data(), scratch.data() + got);
        if (rc == K_OK && got > 0) {
            got_any = true;
            if (got < want && io->transport->short_read_drains()) {
                // A socket or line that gave less than was asked for had no
                // more at that moment: wait for it instead of asking again
                // (one system call fewer per message). Arming the wait looks
                // at the socket afresh, so bytes or an end that came in
                // meanwhile are reported at once.
                arm_read(io, att);
                break;
            }
            continue;
        }
        if (rc == K_OK || rc == K_EWOULDBLOCK) {
            arm_read(io, att);
            break;
        }
        if (rc == K_ECLOSED) {
            eof = true;
            break;
        }
        if (got_any)
            push_event(io, 0, K_IO_EVENT_READ);
        fail(io, io->transport->error_text());
        return;
    }
    if (got_any)
        push_event(io, 0, K_IO_EVENT_READ);
    if (eof && io->half_close) {
        io->input_ended = true;
        push_event(io, 0, K_IO_EVENT_INPUT_END);
        arm_error(io, att);
        return;
    }
    if (eof) {
        set_error(io, "Connection closed by peer");
        close_transport(io);
        push_event(io, 0, K_IO_EVENT_DISCONNECTED);
    }
}

void flush(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (io->state.load() != CONNECTED)
        return;
    while (io->out_held() > 0) {
        size_t written = 0;
        int rc = io->transport->write(io->out.data() + io->out_pos, io->out_held(), &written);
        if (rc == K_OK && written > 0) {
            io->out_pos += written;
            io->out_sent += written;
            continue;
        }
        if (rc == K_OK || rc == K_EWOULDBLOCK) {
            if (att)
                arm_write(io, att);
            return;
        }
        fail(io, io->transport->error_text());
        return;
    }
    // A burst's queue is given back once it has gone out.
    if (io->out.capacity() > kOutKeep)
        std::vector<uint8_t>().swap(io->out);
    io->out.clear();
    io->out_pos = 0;
    if (io->closing) {
        if (io->layers_out_held() > 0)
            return; // a layer still paces its output: the close follows it (or the deadline)
        if (!acked_for_close(io, att))
            return; // the peer has not acknowledged it all yet: the close follows (or the deadline)
        finish_close(io);
        return;
    }
    if (io->notify_write) {
        io->notify_write = false;
        push_event(io, 0, K_IO_EVENT_WRITE);
    }
}

void on_connected(K_io *io, const std::shared_ptr<Attachment> &att)
{
    io->state.store(CONNECTED);
    att->connect_timer.cancel();
    push_event(io, 0, K_IO_EVENT_CONNECTED);
    pump_read(io, att);
    if (io->out_held() > 0)
        flush(io, att);
}

void progress_connect(K_io *io, const std::shared_ptr<Attachment> &att)
{
    Transport *t = io->transport.get();
    for (int guard = 0; guard < 64; ++guard) {
        if (io->state.load() != CONNECTING)
            return;
        if (t->connected()) {
            on_connected(io, att);
            return;
        }
        if (t->fd() < 0) {
            std::shared_ptr<kstd::event::LoopRef> ref = att->loop->ref;
            std::weak_ptr<Attachment> weak = att;
            int rc = t->prepare([ref, weak] {
                ref->post([weak] {
                    if (std::shared_ptr<Attachment> a = weak.lock())
                        with_io(a, [&a](K_io *i) { progress_connect(i, a); });
                });
            });
            if (rc == K_EWOULDBLOCK)
                return;
            if (rc != K_OK) {
                fail(io, t->error_text());
                return;
            }
            continue;
        }
        arm_write(io, att); // the connect ends when the socket becomes writable
        return;
    }
    fail(io, "connect did not settle");
}

void arm_close_timer(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (!io->closing || att->close_armed)
        return;
    att->close_armed = true;
    att->close_timer.expires_at(io->close_deadline);
    att->close_timer.async_wait([att](const asio::error_code &ec) {
        if (ec)
            return;
        with_io(att, [&att](K_io *i) {
            att->close_armed = false;
            if (i->closing)
                finish_close(i); // the peer did not take the rest in time
        });
    });
}

void run_wakeups(K_io *io, const std::shared_ptr<Attachment> &att)
{
    Clock::time_point now = Clock::now();
    std::vector<Layer *> due;
    for (auto it = io->wakeups.begin(); it != io->wakeups.end();) {
        if (it->second <= now) {
            due.push_back(it->first);
            it = io->wakeups.erase(it);
        } else {
            ++it;
        }
    }
    for (Layer *layer : due) {
        bool present = std::any_of(io->layers.begin(), io->layers.end(),
                                   [layer](const std::unique_ptr<Layer> &l) { return l.get() == layer; });
        if (present)
            layer->on_wakeup(io);
    }
    if (io->closing)
        flush(io, att); // what the layers wrote may have been the last of it
    schedule_wake(io, att);
}

void schedule_wake(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (!att || io->wakeups.empty())
        return;
    Clock::time_point next = Clock::time_point::max();
    for (auto &entry : io->wakeups)
        next = std::min(next, entry.second);
    if (att->wake_armed && att->wake_at <= next)
        return;
    att->wake_armed = true;
    att->wake_at = next;
    att->wake_timer.expires_at(next);
    att->wake_timer.async_wait([att](const asio::error_code &ec) {
        if (ec)
            return;
        with_io(att, [&att](K_io *i) {
            att->wake_armed = false;
            run_wakeups(i, att);
        });
    });
}

size_t layer_index(K_io *io, Layer *layer)
{
    for (size_t i = 0; i < io->layers.size(); ++i)
        if (io->layers[i].get() == layer)
            return i;
    return SIZE_MAX;
}

void listener_rearm(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (io->state.load() != CONNECTED)
        return;
    struct pollfd p = {io->transport->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) {
        arm_read(io, att); // the backlog is empty: the next connection wakes us
        return;
    }
    if (io->accepted_in_dispatch) {
        // More connections wait: offer the next one right away.
        push_event(io, 0, K_IO_EVENT_ACCEPT);
        return;
    }
    // Connections wait but none was taken (accept failed, say for want of
    // descriptors, or was not tried). The listener stays readable, so a
    // read wait would fire at once and for ever: offer them again later.
    if (att->accept_armed)
        return;
    att->accept_armed = true;
    att->accept_timer.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
    att->accept_timer.async_wait([att](const asio::error_code &ec) {
        if (ec)
            return;
        with_io(att, [&att](K_io *i) {
            att->accept_armed = false;
            if (i->state.load() == CONNECTED)
                push_event(i, 0, K_IO_EVENT_ACCEPT);
        });
    });
}

void deliver(K_io *io, const std::shared_ptr<Attachment> &att)
{
    if (io->draining)
        return;
    io->draining = true;
    while (!io->events.empty()) {
        if (!att->active.load() || io->destroyed.load())
            break;
        K_io::Event ev = io->events.front();
        io->events.pop_front();
        bool pass = true;
        for (size_t i = ev.from; pass && i < io->layers.size(); ++i)
            pass = io->layers[i]->on_event(io, ev.event);
        if (pass && !io->final_sent) {
            bool final = ev.event == K_IO_EVENT_DISCONNECTED || ev.event == K_IO_EVENT_ERROR;
            if (final)
                io->final_sent = true;
            if (ev.event == K_IO_EVENT_ACCEPT)
                io->accepted_in_dispatch = false;
            att->cb(io, ev.event, att->arg);
            if (ev.event == K_IO_EVENT_ACCEPT && att->active.load() && !io->destroyed.load())
                listener_rearm(io, att);
            if (final)
                kstd::event::loop_check_shutdown(att->loop);
        }
        // What the layers raised while handling this event comes next, before
        // events queued earlier (a TLS handshake finished by the last bytes
        // before the peer's close reports CONNECTED before DISCONNECTED).
        io->events.insert(io->events.begin(), io->raised.begin(), io->raised.end());
        io->raised.clear();
    }
    io->events.insert(io->events.begin(), io->raised.begin(), io->raised.end());
    io->raised.clear();
    io->draining = false;
}

// Loop thread of the attachment: lets go of the descriptor and timers and of
// the attachment's reference to the io.
void teardown(const std::shared_ptr<Attachment> &att)
{
    if (att->torn_down)
        return;
    att->torn_down = true;
    att->active.store(false);
    release_descriptor(att.get());
    att->wake_timer.cancel();
    att->close_timer.cancel();
    att->connect_timer.cancel();
    att->accept_timer.cancel();
    att->ack_timer.cancel();
    {
        std::lock_guard<std::mutex> lock(att->loop->att_mutex);
        att->loop->attachments.erase(att.get());
    }
    std::shared_ptr<K_io> io = std::move(att->io);
    io.reset(); // the io may end here when its owner destroyed it
}

void detach(K_io *io, bool post_teardown)
{
    std::shared_ptr<Attachment> att;
    {
        std::lock_guard<std::mutex> lock(io->attach_mutex);
        att = std::move(io->att);
    }
    if (!att)
        return;
    att->active.store(false);
    if (post_teardown) {
        asio::post(att->loop->ctx, [att] {
            teardown(att);
            kstd::event::loop_check_shutdown(att->loop);
        });
    }
}

// Base of the layer stack: the io's own input and output queues.
int base_read(K_io *io, uint8_t *buf, size_t *len)
{
    size_t held = io->in_held();
    if (held > 0) {
        size_t n = std::min(held, *len);
        std::memcpy(buf, io->in.data() + io->in_pos, n);
        io->in_pos += n;
        if (io->in_pos == io->in.size()) {
            io->in.clear();
            io->in_pos = 0;
        }
        *len = n;
        if (io->read_paused && io->in_held() < io->input_limit) {
            io->read_paused = false;
            if (std::shared_ptr<Attachment> att = io->current()) {
                asio::post(att->loop->ctx, [att] {
                    with_io(att, [&att](K_io *i) { pump_read(i, att); });
                });
            }
        }
        return K_OK;
    }
    *len = 0;
    if (io->state.load() == CLOSED)
        return io->failed ? K_EIO : K_ECLOSED;
    return io->input_ended ? K_ECLOSED : K_EWOULDBLOCK;
}

int base_write(K_io *io, const uint8_t *data, size_t *len)
{
    if (io->state.load() == CLOSED)
        return K_ECLOSED;
    if (io->listener)
        return K_EINVAL;
    size_t n = *len;
    if (io->out_held() + n > K_IO_OUTPUT_LIMIT)
        return K_ENOMEM;
    size_t written = 0;
    if (io->out_held() == 0 && io->state.load() == CONNECTED) {
        int rc = io->transport->write(data, n, &written);
        if (rc != K_OK && rc != K_EWOULDBLOCK) {
            fail(io, io->transport->error_text());
            return K_EIO;
        }
        if (rc != K_OK)
            written = 0;
        io->out_sent += written;
    }
    if (written < n) {
        // What the transport took goes before more is added, as the input
        // does: a peer that always leaves some output waiting would
        // otherwise keep everything ever written to it.
        if (io->out_pos > 0 && io->out_pos >= io->out.size() / 2) {
            io->out.erase(io->out.begin(), io->out.begin() + static_cast<std::ptrdiff_t>(io->out_pos));
            io->out_pos = 0;
        }
        io->out.insert(io->out.end(), data + written, data + n);
        io->notify_write = true;
        if (io->state.load() == CONNECTED)
            if (std::shared_ptr<Attachment> att = io->current())
                arm_write(io, att);
    }
    return K_OK;
}

void trace(K_io *io, int type, const uint8_t *data, size_t len)
{
    K_io_trace_cb cb;
    void *arg;
    {
        std::lock_guard<std::mutex> lock(io->small_mutex);
        cb = io->trace_cb;
        arg = io->trace_arg;
    }
    if (cb && len > 0)
        cb(io, type, data, len, arg);
}

int top_read(K_io *io, uint8_t *buf, size_t *len)
{
    if (io->layers.empty())
        return base_read(io, buf, len);
    return io->layers.back()->read(io, buf, len);
}

int top_write(K_io *io, const uint8_t *data, size_t *len)
{
    if (io->layers.empty())
        return base_write(io, data, len);
    return io->layers.back()->write(io, data, len);
}

void disconnect(K_io *io)
{
    int state = io->state.load();
    if (state == CLOSED || io->closing)
        return;
    // The layers learn of the orderly end first (TLS then takes the close
    // for ours, not for a failed handshake), also when nothing can be sent.
    for (size_t i = io->layers.size(); i-- > 0;)
        io->layers[i]->on_disconnect(io);
    if (io->state.load() == CLOSED)
        return;
    if (state == CONNECTING || io->listener) {
        close_transport(io);
        push_event(io, 0, K_IO_EVENT_DISCONNECTED);
        return;
    }
    io->closing = true;
    io->close_deadline = Clock::now() + std::chrono::milliseconds(io->close_acked_ms ? io->close_acked_ms : kCloseFlushMs);
    std::shared_ptr<Attachment> att = io->current();
    if (att) {
        flush(io, att);
        if (io->closing)
            arm_close_timer(io, att);
    } else {
        flush(io, nullptr); // not attached: write what the connection takes now
        finish_close(io);
    }
}

}  // namespace

// ------------------------------------------------------- internal interface

K_io *io_create_from_transport(std::unique_ptr<Transport> transport)
{
    std::shared_ptr<K_io> io = std::make_shared<K_io>();
    io->user_ref = io;
    io->listener = transport->listening();
    io->state.store(transport->connected() || io->listener ? CONNECTED : CONNECTING);
    io->transport = std::move(transport);
    return io.get();
}

Transport *io_transport(K_io *io)
{
    if (!io || io->destroyed.load())
        return nullptr;
    return io->transport.get();
}

int layer_read_below(K_io *io, Layer *layer, uint8_t *buf, size_t *len)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    size_t idx = layer_index(io, layer);
    if (idx == SIZE_MAX)
        return K_EINVAL;
    return idx == 0 ? base_read(io, buf, len) : io->layers[idx - 1]->read(io, buf, len);
}

int layer_write_below(K_io *io, Layer *layer, const uint8_t *data, size_t *len)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    size_t idx = layer_index(io, layer);
    if (idx == SIZE_MAX)
        return K_EINVAL;
    return idx == 0 ? base_write(io, data, len) : io->layers[idx - 1]->write(io, data, len);
}

void layer_raise(K_io *io, Layer *layer, int event)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    size_t idx = layer_index(io, layer);
    if (idx == SIZE_MAX)
        return;
    if (io->draining)
        io->raised.push_back(K_io::Event{idx + 1, event});
    else
        push_event(io, idx + 1, event);
}

void layer_wakeup_after(K_io *io, Layer *layer, int64_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    if (ms < 0) {
        io->wakeups.erase(layer);
        return;
    }
    io->wakeups[layer] = Clock::now() + std::chrono::milliseconds(ms);
    schedule_wake(io, io->current());
}

int io_push_layer(K_io *io, std::unique_ptr<Layer> layer)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    if (io->destroyed.load())
        return K_ECLOSED;
    io->layers.push_back(std::move(layer));
    return K_OK;
}

Layer *io_find_layer(K_io *io, const std::function<bool(Layer *)> &match)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    for (size_t i = io->layers.size(); i-- > 0;)
        if (match(io->layers[i].get()))
            return io->layers[i].get();
    return nullptr;
}

void io_fail(K_io *io, const std::string &text)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    fail(io, text);
}

void io_set_error(K_io *io, const std::string &text)
{
    set_error(io, text);
}

bool io_is_listener(K_io *io)
{
    return io->listener;
}

bool io_transport_connected(K_io *io)
{
    return io->state.load() == CONNECTED;
}

bool io_closed(K_io *io)
{
    return io->state.load() == CLOSED;
}

size_t io_pending_below(K_io *io, Layer *layer)
{
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    return io->out_held() + io->layers_out_held(layer_index(io, layer));
}

bool io_attached(K_io *io)
{
    return io->current() != nullptr;
}

size_t io_input_limit(K_io *io)
{
    return io->input_limit;
}

void io_set_accept_hook(K_io *listener, std::function<int(K_io *)> hook)
{
    std::lock_guard<std::recursive_mutex> lock(listener->exec);
    listener->accept_hook = std::move(hook);
}

IoLock::IoLock(K_io *io) : io_(io)
{
    io_->exec.lock();
}

IoLock::~IoLock()
{
    io_->exec.unlock();
}

void loop_disconnect_all(K_event *loop)
{
    std::vector<std::shared_ptr<Attachment>> list;
    {
        std::lock_guard<std::mutex> lock(loop->att_mutex);
        for (auto &entry : loop->attachments)
            list.push_back(entry.second);
    }
    for (auto &att : list)
        with_io(att, [](K_io *io) { disconnect(io); });
}

size_t loop_open_count(K_event *loop)
{
    std::vector<std::shared_ptr<Attachment>> list;
    {
        std::lock_guard<std::mutex> lock(loop->att_mutex);
        for (auto &entry : loop->attachments)
            list.push_back(entry.second);
    }
    size_t open = 0;
    for (auto &att : list) {
        std::shared_ptr<K_io> io = att->io;
        if (att->active.load() && io && io->state.load() != CLOSED)
            ++open;
    }
    return open;
}

void loop_teardown_all(K_event *loop)
{
    std::vector<std::shared_ptr<Attachment>> list;
    {
        std::lock_guard<std::mutex> lock(loop->att_mutex);
        for (auto &entry : loop->attachments)
            list.push_back(entry.second);
    }
    for (auto &att : list) {
        if (std::shared_ptr<K_io> io = att->io) {
            std::lock_guard<std::mutex> lock(io->attach_mutex);
            if (io->att == att)
                io->att.reset();
        }
        teardown(att);
    }
}

}  // namespace kstd::io

K_io::~K_io()
{
    for (size_t i = layers.size(); i-- > 0;)
        layers[i]->on_unregister(this);
    while (!layers.empty()) {
        std::unique_ptr<Layer> layer = std::move(layers.back());
        layers.pop_back();
        if (layer->holds > 0) {
            layer->orphan = true; // the last K_io_layer_release frees it
            (void)layer.release();
        }
    }
    if (transport)
        transport->close();
}

// Default layer behaviour: straight through to the layer below.
int K_io_layer::read(K_io *io, uint8_t *buf, size_t *len)
{
    return kstd::io::layer_read_below(io, this, buf, len);
}

int K_io_layer::write(K_io *io, const uint8_t *data, size_t *len)
{
    return kstd::io::layer_write_below(io, this, data, len);
}

// ---------------------------------------------------------- C interface

using namespace kstd::io;

namespace {

// A layer made of the caller's C callbacks.
struct CallbackLayer final : K_io_layer {
    CallbackLayer(const char *n, const K_io_callbacks_t &c, void *h);
    ~CallbackLayer() override;
    int read(K_io *io, uint8_t *buf, size_t *len) override;
    int write(K_io *io, const uint8_t *data, size_t *len) override;
    bool on_event(K_io *io, int event) override;
    void on_unregister(K_io *io) override;
    void *handle() override { return handle_; }

    K_io_layer_init_cb init;
    K_io_layer_read_cb read_cb;
    K_io_layer_write_cb write_cb;
    K_io_layer_event_cb event_cb;
    K_io_layer_unregister_cb unregister_cb;
    K_io_layer_destroy_cb destroy_cb;
    void *handle_;
};

}  // namespace

struct K_io_callbacks {
    K_io_layer_init_cb init;
    K_io_layer_read_cb read;
    K_io_layer_write_cb write;
    K_io_layer_event_cb process_event;
    K_io_layer_unregister_cb unregister;
    K_io_layer_destroy_cb destroy;
};

CallbackLayer::CallbackLayer(const char *n, const K_io_callbacks_t &c, void *h)
    : K_io_layer(n), init(c.init), read_cb(c.read), write_cb(c.write), event_cb(c.process_event),
      unregister_cb(c.unregister), destroy_cb(c.destroy), handle_(h)
{
}

CallbackLayer::~CallbackLayer()
{
    if (destroy_cb)
        destroy_cb(handle_);
}

int CallbackLayer::read(K_io *io, uint8_t *buf, size_t *len)
{
    return read_cb ? read_cb(io, this, handle_, buf, len) : K_io_layer::read(io, buf, len);
}

int CallbackLayer::write(K_io *io, const uint8_t *data, size_t *len)
{
    return write_cb ? write_cb(io, this, handle_, data, len) : K_io_layer::write(io, data, len);
}

bool CallbackLayer::on_event(K_io *io, int event)
{
    return !event_cb || event_cb(io, this, handle_, event) != K_IO_LAYER_SWALLOW;
}

void CallbackLayer::on_unregister(K_io *io)
{
    if (unregister_cb)
        unregister_cb(io, this, handle_);
}

extern "C" {

int K_event_io_add(K_event_t *loop, K_io_t *io, K_io_event_cb cb, void *arg)
{
    if (!loop || !io || !cb || io->destroyed.load())
        return K_EINVAL;
    std::shared_ptr<Attachment> att;
    {
        std::lock_guard<std::mutex> lock(io->attach_mutex);
        if (io->att)
            return K_EBUSY;
        if (io->state.load() == CLOSED)
            return K_ECLOSED;
        try {
            att = std::make_shared<Attachment>(loop, cb, arg);
        } catch (const std::bad_alloc &) {
            return K_ENOMEM;
        }
        att->io = io->shared_from_this();
        io->att = att;
    }
    {
        std::lock_guard<std::mutex> lock(loop->att_mutex);
        loop->attachments.emplace(att.get(), att);
    }
    asio::post(loop->ctx, [att] {
        with_io(att, [&att](K_io *i) {
            i->drain_posted = false;
            if (i->state.load() == CONNECTED) {
                bool layered_input = std::any_of(i->layers.begin(), i->layers.end(),
                                                 [](const std::unique_ptr<Layer> &l) { return l->has_input(); });
                if (i->in_held() > 0 || layered_input)
                    i->events.push_front(K_io::Event{0, K_IO_EVENT_READ});
                if (!i->listener)
                    i->events.push_front(K_io::Event{0, K_IO_EVENT_CONNECTED});
                if (i->input_ended) {
                    i->events.push_back(K_io::Event{0, K_IO_EVENT_INPUT_END});
                    arm_error(i, att);
                }
                pump_read(i, att);
                if (i->out_held() > 0)
                    flush(i, att);
                arm_close_timer(i, att);
            } else if (i->state.load() == CONNECTING) {
                if (i->connect_deadline == Clock::time_point{})
                    i->connect_deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
                att->connect_timer.expires_at(i->connect_deadline);
                att->connect_timer.async_wait([att](const asio::error_code &ec) {
                    if (ec)
                        return;
                    with_io(att, [](K_io *io) {
                        if (io->state.load() != CONNECTING)
                            return;
                        std::string why = io->transport->error_text();
                        fail(io, why.empty() ? "Connect timed out" : "Connect timed out (" + why + ")");
                    });
                });
                progress_connect(i, att);
            }
            schedule_wake(i, att);
        });
    });
    return K_OK;
}

int K_event_io_remove(K_io_t *io)
{
    if (!io)
        return K_EINVAL;
    if (!io->current())
        return K_ENOTFOUND;
    detach(io, true);
    return K_OK;
}

K_event_t *K_io_loop(K_io_t *io)
{
    if (!io)
        return nullptr;
    std::shared_ptr<Attachment> att = io->current();
    return att ? att->loop : nullptr;
}

void K_io_destroy(K_io_t *io)
{
    if (!io || io->destroyed.exchange(true))
        return;
    detach(io, true);
    std::shared_ptr<K_io> ref = std::move(io->user_ref);
    ref.reset(); // frees the io now, or when its old loop lets go of it
}

int K_io_disconnect(K_io_t *io)
{
    if (!io)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    disconnect(io);
    return K_OK;
}

int K_io_abort(K_io_t *io)
{
    if (!io)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    if (io->state.load() == CLOSED)
        return K_OK;
    if (!io->listener && io->state.load() == CONNECTED) {
        set_error(io, "Connection reset by this end; its output was dropped");
        if (io->transport)
            io->transport->abort_on_close();
    }
    close_transport(io); // takes how far the output went before it closes
    push_event(io, 0, K_IO_EVENT_DISCONNECTED);
    return K_OK;
}

int K_io_set_close_acked(K_io_t *io, uint32_t wait_ms)
{
    if (!io)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    io->close_acked_ms = wait_ms;
    return K_OK;
}

int K_io_set_half_close(K_io_t *io, int on)
{
    if (!io)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    io->half_close = on != 0;
    return K_OK;
}

int K_io_is_connected(K_io_t *io)
{
    return io && io->state.load() == CONNECTED && !io->closing;
}

const char *K_io_kind(K_io_t *io)
{
    return io && io->transport ? io->transport->kind() : "";
}

size_t K_io_get_error(K_io_t *io, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (!io)
        return 0;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(io->small_mutex);
        text = io->error;
        if (text.empty() && io->transport)
            text = io->transport->error_text();
    }
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return n;
}

int K_io_read(K_io_t *io, void *buf, size_t size, size_t *got)
{
    if (got)
        *got = 0;
    if (!io || !buf || size == 0)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    size_t len = size;
    int rc = top_read(io, static_cast<uint8_t *>(buf), &len);
    if (rc == K_OK) {
        if (len == 0)
            return K_EWOULDBLOCK;
        trace(io, K_IO_TRACE_READ, static_cast<uint8_t *>(buf), len);
        if (got)
            *got = len;
    }
    return rc;
}

int K_io_read_to_parser(K_io_t *io, K_parser_t *parser, size_t *got)
{
    if (got)
        *got = 0;
    if (!io || !parser)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    uint8_t chunk[16384];
    size_t total = 0;
    for (;;) {
        size_t held = K_parser_remaining(parser);
        size_t room = io->input_limit > held ? io->input_limit - held : 0;
        size_t n = 0;
        // With no room left, one byte tells whether the peer sent more.
        int rc = K_io_read(io, chunk, room ? std::min(room, sizeof chunk) : 1, &n);
        if (rc == K_OK && room == 0) {
            // The reader keeps an incomplete message that is already as large
            // as we allow: stop the peer here rather than grow without end.
            char text[96];
            K_snprintf(text, sizeof text, "Input limit of %zu bytes exceeded", io->input_limit);
            fail(io, text);
            return K_ETOOBIG;
        }
        if (rc == K_OK) {
            int arc = K_parser_append(parser, chunk, n);
            if (arc != K_OK)
                return arc;
            total += n;
            if (got)
                *got = total;
            continue;
        }
        if (rc == K_EWOULDBLOCK)
            return K_OK;
        return total > 0 ? K_OK : rc;
    }
}

int K_io_set_input_limit(K_io_t *io, size_t bytes)
{
    if (!io)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    io->input_limit = bytes ? bytes : K_IO_INPUT_LIMIT_DEFAULT;
    if (io->read_paused && io->in_held() < io->input_limit) {
        io->read_paused = false;
        if (std::shared_ptr<Attachment> att = io->current())
            asio::post(att->loop->ctx, [att] { with_io(att, [&att](K_io *i) { pump_read(i, att); }); });
    }
    return K_OK;
}

size_t K_io_get_input_limit(K_io_t *io)
{
    return io ? io->input_limit : 0;
}

int K_io_write(K_io_t *io, const void *data, size_t len, size_t *written)
{
    if (written)
        *written = 0;
    if (!io || (!data && len > 0))
        return K_EINVAL;
    if (len == 0)
        return K_OK;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    if (io->closing)
        return K_ECLOSED;
    size_t n = len;
    int rc = top_write(io, static_cast<const uint8_t *>(data), &n);
    if (rc == K_OK) {
        trace(io, K_IO_TRACE_WRITE, static_cast<const uint8_t *>(data), n);
        if (written)
            *written = n;
        if (n == 0)
            return K_EWOULDBLOCK;
    }
    return rc;
}

int K_io_write_from_buf(K_io_t *io, K_buf_t *buf)
{
    if (!io || !buf)
        return K_EINVAL;
    size_t len = K_buf_len(buf);
    if (len == 0)
        return K_OK;
    size_t written = 0;
    int rc = K_io_write(io, K_buf_data(buf), len, &written);
    if (written > 0)
        K_buf_consume(buf, written);
    return rc;
}

size_t K_io_pending_output(K_io_t *io)
{
    if (!io)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    return io->out_held() + io->layers_out_held();
}

uint64_t K_io_output_sent(K_io_t *io)
{
    if (!io)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    return io->out_sent;
}

uint64_t K_io_output_delivered(K_io_t *io)
{
    if (!io)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    return output_delivered(io);
}

int K_io_add_trace(K_io_t *io, K_io_trace_cb cb, void *arg)
{
    if (!io)
        return K_EINVAL;
    std::lock_guard<std::mutex> lock(io->small_mutex);
    io->trace_cb = cb;
    io->trace_arg = cb ? arg : nullptr;
    return K_OK;
}

int K_io_accept(K_io_t *server, K_io_t **client)
{
    if (client)
        *client = nullptr;
    if (!server || !client)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(server->exec);
    if (!server->listener)
        return K_EINVAL;
    if (server->state.load() != CONNECTED)
        return K_ECLOSED;
    std::unique_ptr<Transport> t;
    int rc = server->transport->accept(&t);
    if (rc != K_OK) {
        if (rc != K_EWOULDBLOCK)
            set_error(server, server->transport->error_text());
        return rc;
    }
    server->accepted_in_dispatch = true; // taken, even if the hook refuses it below
    K_io *io = io_create_from_transport(std::move(t));
    if (server->accept_hook) {
        rc = server->accept_hook(io);
        if (rc != K_OK) {
            char text[256];
            K_io_get_error(io, text, sizeof text);
            set_error(server, text);
            K_io_destroy(io);
            return rc;
        }
    }
    *client = io;
    return K_OK;
}

int K_io_local_port(K_io_t *io)
{
    return io && io->transport ? io->transport->local_port() : 0;
}

size_t K_io_peer_addr(K_io_t *io, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (!io || !io->transport)
        return 0;
    std::string addr;
    int port = 0;
    if (io->transport->peer(&addr, &port) == 0)
        return 0;
    size_t n = std::min(addr.size(), size - 1);
    std::memcpy(buf, addr.data(), n);
    buf[n] = '\0';
    return n;
}

int K_io_peer_port(K_io_t *io)
{
    std::string addr;
    int port = 0;
    if (!io || !io->transport || io->transport->peer(&addr, &port) == 0)
        return 0;
    return port;
}

int K_io_peer_family(K_io_t *io)
{
    std::string addr;
    int port = 0;
    return io && io->transport ? io->transport->peer(&addr, &port) : 0;
}

K_io_callbacks_t *K_io_callbacks_create(K_io_layer_init_cb init, K_io_layer_read_cb read, K_io_layer_write_cb write,
                                        K_io_layer_event_cb process_event, K_io_layer_unregister_cb unregister,
                                        K_io_layer_destroy_cb destroy)
{
    return new (std::nothrow) K_io_callbacks{init, read, write, process_event, unregister, destroy};
}

void K_io_callbacks_destroy(K_io_callbacks_t *callbacks)
{
    delete callbacks;
}

int K_io_layer_add(K_io_t *io, const char *name, const K_io_callbacks_t *callbacks, void *handle)
{
    if (!io || !name || !*name || !callbacks)
        return K_EINVAL;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    if (io->destroyed.load())
        return K_EINVAL;
    std::unique_ptr<CallbackLayer> layer;
    try {
        layer = std::make_unique<CallbackLayer>(name, *callbacks, handle);
    } catch (const std::bad_alloc &) {
        return K_ENOMEM;
    }
    CallbackLayer *raw = layer.get();
    io->layers.push_back(std::move(layer));
    if (raw->init) {
        int rc = raw->init(io, raw, handle);
        if (rc != K_OK) {
            // Refused: the handle stays the caller's, so no destroy callback.
            raw->destroy_cb = nullptr;
            io->layers.erase(std::find_if(io->layers.begin(), io->layers.end(),
                                          [raw](const std::unique_ptr<Layer> &l) { return l.get() == raw; }));
            return rc;
        }
    }
    return K_OK;
}

K_io_layer_t *K_io_layer_acquire_next(K_io_t *io, const char *name, K_io_layer_t *after)
{
    if (!io || !name)
        return nullptr;
    std::lock_guard<std::recursive_mutex> lock(io->exec);
    size_t start = io->layers.size();
    if (after) {
        start = layer_index(io, after);
        if (start == SIZE_MAX)
            return nullptr;
    }
    for (size_t i = start; i-- > 0;) {
        if (io->layers[i]->name == name) {
            ++io->layers[i]->holds;
            return io->layers[i].get();
        }
    }
    return nullptr;
}

K_io_layer_t *K_io_layer_acquire(K_io_t *io, const char *name)
{
    return K_io_layer_acquire_next(io, name, nullptr);
}

void K_io_layer_release(K_io_layer_t *layer)
{
    if (!layer || layer->holds <= 0)
        return;
    if (--layer->holds == 0 && layer->orphan)
        delete layer;
}

void *K_io_layer_handle(K_io_layer_t *layer)
{
    return layer ? layer->handle() : nullptr;
}

const char *K_io_layer_name(K_io_layer_t *layer)
{
    return layer ? layer->name.c_str() : nullptr;
}

int K_io_layer_read(K_io_t *io, K_io_layer_t *layer, void *buf, size_t *len)
{
    if (!io || !layer || !buf || !len || *len == 0)
        return K_EINVAL;
    return layer_read_below(io, layer, static_cast<uint8_t *>(buf), len);
}

int K_io_layer_write(K_io_t *io, K_io_layer_t *layer, const void *data, size_t *len)
{
    if (!io || !layer || !data || !len || *len == 0)
        return K_EINVAL;
    return layer_write_below(io, layer, static_cast<const uint8_t *>(data), len);
}

int K_io_layer_raise_event(K_io_t *io, K_io_layer_t *layer, int event)
{
    if (!io || !layer || event < K_IO_EVENT_CONNECTED || event > K_IO_EVENT_INPUT_END)
        return K_EINVAL;
    layer_raise(io, layer, event);
    return K_OK;
}

void K_io_set_error(K_io_t *io, const char *text)
{
    if (io)
        set_error(io, text ? text : "");
}

void K_io_fail(K_io_t *io, const char *text)
{
    if (io)
        io_fail(io, text ? text : "");
}

}  // extern "C"
