// Inside of an event loop, shared by the loop (event/loop.cpp) and the io
// core (io/io_core.cpp): the two translation units that see Asio. Nothing
// else includes this header, so Asio stays out of the rest of the build.
#ifndef KSTD_EVENT_LOOP_INTERNAL_H
#define KSTD_EVENT_LOOP_INTERNAL_H

// Asio picks its allocation functions by what the standard library has
// declared before it; a standard header first keeps that choice the same in
// every file that includes Asio (it must be included through this header).
#include <cstddef>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kstd/event.h"

namespace kstd::io {
struct Attachment;
}

namespace kstd::event {

// A reference to a loop that other threads may keep while the loop is
// destroyed: post() does nothing once the loop is gone.
struct LoopRef {
    std::mutex mutex;
    K_event *loop = nullptr;

    template <class F>
    bool post(F &&fn);
};

struct Task {
    K_event_task_cb cb;
    void *arg;
};

}  // namespace kstd::event

struct K_event_timer;
struct K_event_trigger;

struct K_event {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    std::atomic<bool> done_requested{false};
    std::atomic<std::thread::id> runner{};
    std::shared_ptr<kstd::event::LoopRef> ref = std::make_shared<kstd::event::LoopRef>();

    // Queued tasks; one drain step is posted to the context at a time.
    std::mutex task_mutex;
    std::deque<kstd::event::Task> tasks;
    bool drain_posted = false;

    // Timers and triggers owned by the loop (the handles point into these).
    std::mutex obj_mutex;
    std::unordered_map<K_event_timer *, std::shared_ptr<K_event_timer>> timers;
    std::unordered_map<K_event_trigger *, std::shared_ptr<K_event_trigger>> triggers;

    // Io attachments (see io_core.cpp); the map holds them alive until torn down.
    std::mutex att_mutex;
    std::unordered_map<kstd::io::Attachment *, std::shared_ptr<kstd::io::Attachment>> attachments;

    // done_with_disconnect in progress (loop thread only).
    bool shutting_down = false;
    std::unique_ptr<asio::steady_timer> shutdown_timer;
};

template <class F>
bool kstd::event::LoopRef::post(F &&fn)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!loop)
        return false;
    asio::post(loop->ctx, std::forward<F>(fn));
    return true;
}

namespace kstd::event {

// Called by the io core on the loop thread whenever an attached io closes or
// is detached: ends a done_with_disconnect when nothing is left open.
void loop_check_shutdown(K_event *loop);

}  // namespace kstd::event

namespace kstd::io {

// Loop thread: starts an orderly disconnect of every attached io.
void loop_disconnect_all(K_event *loop);
// Number of attached ios that are not closed yet (loop thread).
size_t loop_open_count(K_event *loop);
// Loop not running: tears down every attachment at once (loop destruction).
void loop_teardown_all(K_event *loop);

}  // namespace kstd::io

#endif
