// Helpers of the client library's tests: a loop driven by the test thread,
// an event recorder for the event face, and a peer with a fresh certificate.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kalvex/lk.h"
#include "kstd/event.h"
#include "kstd/time.h"
#include "peer/test_peer.h"

namespace kvxtest {

// Generous: the tests run on loaded two-core machines and under sanitizers.
constexpr int kWaitMs = 30000;

class Loop {
public:
    Loop() : loop_(K_event_create(0)) {}
    ~Loop()
    {
        K_event_poll(loop_);
        K_event_destroy(loop_);
    }
    K_event_t *get() const { return loop_; }
    // Runs the loop on this thread until pred holds; false after ms.
    bool until(const std::function<bool()> &pred, int ms = kWaitMs)
    {
        const uint64_t end = K_time_monotonic_ms() + static_cast<uint64_t>(ms);
        while (!pred()) {
            if (K_time_monotonic_ms() >= end)
                return false;
            K_event_run_once(loop_, 20);
        }
        return true;
    }
    // Runs the loop until everything queued on it so far has run (to show
    // that nothing more happens): a task queued now runs after them.
    bool drain()
    {
        bool ran = false;
        K_event_queue_task(
            loop_, [](K_event_t *, void *arg) { *static_cast<bool *>(arg) = true; }, &ran);
        return until([&] { return ran; });
    }

private:
    K_event_t *loop_;
};

struct Event {
    int event;
    LK_trans_t *trans;
    void *userdata;    // the transaction's, at the time of the event
    std::string error; // LK_conn_error at the time
};

// Records every event; flags an event delivered while LK_trans_send runs.
struct Recorder {
    std::vector<Event> events;
    bool in_send = false;
    bool event_inside_send = false;
    std::function<void(const Event &)> also; // optional extra reaction

    static void cb(LK_conn_t *conn, void *ud, int event, LK_trans_t *trans)
    {
        Recorder *r = static_cast<Recorder *>(ud);
        if (r->in_send)
            r->event_inside_send = true;
        Event e{event, trans, trans ? LK_trans_get_userdata(trans) : nullptr, LK_conn_error(conn)};
        r->events.push_back(e);
        if (r->also)
            r->also(e);
    }
    int send(LK_trans_t *t)
    {
        in_send = true;
        int rc = LK_trans_send(t);
        in_send = false;
        return rc;
    }
    size_t count(int event) const
    {
        size_t n = 0;
        for (const auto &e : events)
            n += e.event == event;
        return n;
    }
    size_t trans_events() const
    {
        size_t n = 0;
        for (const auto &e : events)
            n += e.trans != nullptr;
        return n;
    }
};

// A peer with a self-signed certificate for localhost / 127.0.0.1.
struct PeerSetup {
    TempDir dir;
    CertFiles files = make_cert(dir, "server", "localhost", {"localhost"}, {"127.0.0.1"});
    std::unique_ptr<Peer> peer = std::make_unique<Peer>(files);
};

// A connection of the event face on loop to the peer, recording into rec.
inline LK_conn_t *connect_to(Loop &loop, Recorder &rec, uint32_t port)
{
    LK_conn_t *c = LK_conn_init(loop.get(), Recorder::cb, "127.0.0.1", port);
    LK_conn_set_userdata(c, &rec);
    return c;
}

struct ConnFree {
    void operator()(LK_conn_t *c) const { LK_conn_destroy(c); }
};
using conn_ptr = std::unique_ptr<LK_conn_t, ConnFree>;

} // namespace kvxtest
