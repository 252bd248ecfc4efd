// Event loop: one Asio io_context per loop, run by one thread. Tasks go
// through a queue of our own so that an object being destroyed can cancel
// what it queued. A timer is a steady_timer wait and a deadline of its own:
// the wait's end checks the deadline, so that a stop also drops an expiry
// already queued, and a start, reset or stop that leaves the deadline no
// earlier than the wait under way keeps that wait (which then waits on to
// the deadline) instead of replacing it. Time-outs are mostly pushed back
// or stopped long before they are due, many times a second (one per message
// on a device line), and every replaced wait that was the loop's earliest
// set the kernel timer anew.
#include <algorithm>
#include <chrono>
#include <new>

#include "event/loop_internal.h"

using kstd::event::Task;

struct K_event_timer : std::enable_shared_from_this<K_event_timer> {
    K_event_timer(K_event *l, K_event_timer_cb c, void *a, int m) : loop(l), cb(c), arg(a), mode(m), timer(l->ctx) {}

    K_event *loop;
    K_event_timer_cb cb;
    void *arg;
    int mode;
    uint64_t interval_ms = 0;
    bool running = false;
    std::chrono::steady_clock::time_point deadline{}; // when a running timer is due
    uint64_t waits = 0;   // steady_timer waits begun
    uint64_t waiting = 0; // the one under way, 0 when none
    asio::steady_timer timer;
};

struct K_event_trigger : std::enable_shared_from_this<K_event_trigger> {
    K_event_trigger(K_event *l, K_event_trigger_cb c, void *a) : loop(l), cb(c), arg(a) {}

    K_event *loop;
    K_event_trigger_cb cb;
    void *arg;
    std::atomic<bool> removed{false};
    std::atomic<bool> pending{false};
};

namespace {

// Callers pass huge intervals to mean "never": past a century they are cut
// there, so the deadline cannot wrap around into the past.
std::chrono::steady_clock::duration delay(uint64_t ms)
{
    constexpr uint64_t kMaxMs = uint64_t{100} * 366 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMaxMs)));
}

// Runs the tasks that were queued when the step began, then lets timers
// and io have their turn before the next batch.
void drain_tasks(K_event *loop)
{
    size_t batch;
    {
        std::lock_guard<std::mutex> lock(loop->task_mutex);
        batch = loop->tasks.size();
    }
    for (size_t i = 0; i < batch; ++i) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(loop->task_mutex);
            if (loop->tasks.empty())
                break;
            task = loop->tasks.front();
            loop->tasks.pop_front();
        }
        task.cb(loop, task.arg);
    }
    std::lock_guard<std::mutex> lock(loop->task_mutex);
    if (loop->tasks.empty())
        loop->drain_posted = false;
    else
        asio::post(loop->ctx, [loop] { drain_tasks(loop); });
}

// Marks the calling thread as the loop's runner for the scope.
class RunnerScope {
public:
    explicit RunnerScope(K_event *loop) : loop_(loop), prev_(loop->runner.exchange(std::this_thread::get_id())) {}
    ~RunnerScope() { loop_->runner.store(prev_); }
    RunnerScope(const RunnerScope &) = delete;
    RunnerScope &operator=(const RunnerScope &) = delete;

private:
    K_event *loop_;
    std::thread::id prev_;
};

void timer_wait(const std::shared_ptr<K_event_timer> &t, std::chrono::steady_clock::time_point when);

void timer_fired(const std::weak_ptr<K_event_timer> &weak, uint64_t wait, const asio::error_code &ec)
{
    std::shared_ptr<K_event_timer> t = weak.lock();
    if (!t || t->waiting != wait)
        return; // a wait replaced since
    t->waiting = 0;
    if (ec || !t->running)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < t->deadline) {
        timer_wait(t, t->deadline); // pushed back while this wait ran
        return;
    }
    if (t->mode == K_EVENT_TIMER_PERIODIC) {
        // Next expiry from the planned one, so the period does not drift;
        // after a long stall the timer fires once and then keeps the rhythm.
        auto next = t->deadline + delay(t->interval_ms);
        if (next <= now)
            next = now + delay(t->interval_ms);
        t->deadline = next;
        timer_wait(t, next);
    } else {
        t->running = false;
    }
    t->cb(t.get(), t->arg); // t holds the timer alive even if the callback removes it
}

void timer_wait(const std::shared_ptr<K_event_timer> &t, std::chrono::steady_clock::time_point when)
{
    t->timer.expires_at(when);
    std::weak_ptr<K_event_timer> weak = t;
    const uint64_t wait = ++t->waits;
    t->waiting = wait;
    t->timer.async_wait([weak, wait](const asio::error_code &ec) { timer_fired(weak, wait, ec); });
}

void timer_begin(K_event_timer *t, uint64_t ms)
{
    t->running = true;
    t->deadline = std::chrono::steady_clock::now() + delay(ms);
    if (t->waiting && t->timer.expiry() <= t->deadline)
        return; // the wait under way ends first and waits on to the deadline
    t->timer.cancel();
    timer_wait(t->shared_from_this(), t->deadline);
}

// A stopped timer's wait is left to end on its own (and do nothing): a
// start soon after, the common case, keeps it.
void timer_halt(K_event_timer *t) { t->running = false; }

// A removed timer's wait goes at once.
void timer_drop(K_event_timer *t)
{
    t->running = false;
    t->waiting = 0;
    t->timer.cancel();
}

void finish_shutdown(K_event *loop)
{
    if (!loop->shutting_down)
        return;
    loop->shutting_down = false;
    if (loop->shutdown_timer)
        loop->shutdown_timer->cancel();
    loop->done_requested.store(true);
}

}  // namespace

void kstd::event::loop_check_shutdown(K_event *loop)
{
    if (loop->shutting_down && kstd::io::loop_open_count(loop) == 0)
        finish_shutdown(loop);
}

extern "C" {

K_event_t *K_event_create(unsigned flags)
{
    (void)flags;
    K_event *loop = new (std::nothrow) K_event();
    if (loop)
        loop->ref->loop = loop;
    return loop;
}

void K_event_destroy(K_event_t *loop)
{
    if (!loop)
        return;
    {
        // Resolver threads and other posters see the loop gone from here on.
        std::lock_guard<std::mutex> lock(loop->ref->mutex);
        loop->ref->loop = nullptr;
    }
    kstd::io::loop_teardown_all(loop);
    {
        std::lock_guard<std::mutex> lock(loop->obj_mutex);
        for (auto &entry : loop->timers)
            timer_drop(entry.second.get());
        for (auto &entry : loop->triggers)
            entry.second->removed.store(true);
    }
    loop->shutdown_timer.reset();
    loop->guard.reset();
    // Destroying the context drops every handler not yet run; those holding
    // timers or triggers release them here.
    std::unordered_map<K_event_timer *, std::shared_ptr<K_event_timer>> timers;
    std::unordered_map<K_event_trigger *, std::shared_ptr<K_event_trigger>> triggers;
    {
        std::lock_guard<std::mutex> lock(loop->obj_mutex);
        timers.swap(loop->timers);
        triggers.swap(loop->triggers);
    }
    // The timers go while the context still exists; handlers still queued
    // are destroyed with the context without running.
    timers.clear();
    triggers.clear();
    delete loop;
}

int K_event_run(K_event_t *loop)
{
    if (!loop)
        return K_EINVAL;
    std::thread::id none{};
    std::thread::id self = std::this_thread::get_id();
    if (!loop->runner.compare_exchange_strong(none, self) && none != self)
        return K_EBUSY;
    while (!loop->done_requested.exchange(false))
        loop->ctx.run_one();
    loop->runner.store(std::thread::id{});
    return K_OK;
}

size_t K_event_poll(K_event_t *loop)
{
    if (!loop)
        return 0;
    RunnerScope scope(loop);
    return loop->ctx.poll();
}

size_t K_event_run_once(K_event_t *loop, uint32_t timeout_ms)
{
    if (!loop)
        return 0;
    RunnerScope scope(loop);
    return loop->ctx.run_one_for(std::chrono::milliseconds(timeout_ms));
}

void K_event_done(K_event_t *loop)
{
    if (!loop)
        return;
    loop->done_requested.store(true);
    asio::post(loop->ctx, [] {}); // wakes a run_one that is waiting
}

void K_event_done_with_disconnect(K_event_t *loop, uint32_t ms)
{
    if (!loop)
        return;
    asio::post(loop->ctx, [loop, ms] {
        if (loop->shutting_down)
            return;
        loop->shutting_down = true;
        loop->shutdown_timer = std::make_unique<asio::steady_timer>(loop->ctx);
        loop->shutdown_timer->expires_after(std::chrono::milliseconds(ms));
        loop->shutdown_timer->async_wait([loop](const asio::error_code &ec) {
            if (!ec)
                finish_shutdown(loop);
        });
        kstd::io::loop_disconnect_all(loop);
        kstd::event::loop_check_shutdown(loop);
    });
}

int K_event_is_loop_thread(const K_event_t *loop)
{
    return loop && loop->runner.load() == std::this_thread::get_id();
}

int K_event_queue_task(K_event_t *loop, K_event_task_cb cb, void *arg)
{
    if (!loop || !cb)
        return K_EINVAL;
    std::lock_guard<std::mutex> lock(loop->task_mutex);
    loop->tasks.push_back(Task{cb, arg});
    if (!loop->drain_posted) {
        loop->drain_posted = true;
        asio::post(loop->ctx, [loop] { drain_tasks(loop); });
    }
    return K_OK;
}

size_t K_event_cancel_tasks(K_event_t *loop, K_event_task_cb cb, void *arg)
{
    if (!loop)
        return 0;
    std::lock_guard<std::mutex> lock(loop->task_mutex);
    size_t before = loop->tasks.size();
    std::erase_if(loop->tasks, [cb, arg](const Task &t) { return t.cb == cb && t.arg == arg; });
    return before - loop->tasks.size();
}

K_event_timer_t *K_event_timer_add(K_event_t *loop, K_event_timer_cb cb, void *arg, int mode)
{
    if (!loop || !cb || (mode != K_EVENT_TIMER_ONESHOT && mode != K_EVENT_TIMER_PERIODIC))
        return nullptr;
    try {
        auto t = std::make_shared<K_event_timer>(loop, cb, arg, mode);
        std::lock_guard<std::mutex> lock(loop->obj_mutex);
        loop->timers.emplace(t.get(), t);
        return t.get();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void K_event_timer_remove(K_event_timer_t *timer)
{
    if (!timer)
        return;
    timer_drop(timer);
    std::shared_ptr<K_event_timer> hold;
    std::lock_guard<std::mutex> lock(timer->loop->obj_mutex);
    auto it = timer->loop->timers.find(timer);
    if (it != timer->loop->timers.end()) {
        hold = std::move(it->second); // freed after the lock, or after its own callback
        timer->loop->timers.erase(it);
    }
}

int K_event_timer_start(K_event_timer_t *timer, uint64_t ms)
{
    if (!timer)
        return K_EINVAL;
    if (timer->running)
        return K_OK;
    if (timer->mode == K_EVENT_TIMER_PERIODIC && ms == 0)
        return K_EINVAL;
    timer->interval_ms = ms;
    timer_begin(timer, ms);
    return K_OK;
}

int K_event_timer_reset(K_event_timer_t *timer, uint64_t ms)
{
    if (!timer)
        return K_EINVAL;
    if (ms != 0)
        timer->interval_ms = ms;
    if (timer->mode == K_EVENT_TIMER_PERIODIC && timer->interval_ms == 0)
        return K_EINVAL;
    timer_begin(timer, timer->interval_ms);
    return K_OK;
}

int K_event_timer_stop(K_event_timer_t *timer)
{
    if (!timer)
        return K_EINVAL;
    timer_halt(timer);
    return K_OK;
}

int K_event_timer_get_status(const K_event_timer_t *timer)
{
    return timer && timer->running ? 1 : 0;
}

uint64_t K_event_timer_get_interval(const K_event_timer_t *timer)
{
    return timer ? timer->interval_ms : 0;
}

K_event_trigger_t *K_event_trigger_add(K_event_t *loop, K_event_trigger_cb cb, void *arg)
{
    if (!loop || !cb)
        return nullptr;
    try {
        auto t = std::make_shared<K_event_trigger>(loop, cb, arg);
        std::lock_guard<std::mutex> lock(loop->obj_mutex);
        loop->triggers.emplace(t.get(), t);
        return t.get();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void K_event_trigger_signal(K_event_trigger_t *trigger)
{
    if (!trigger || trigger->removed.load())
        return;
    if (trigger->pending.exchange(true))
        return; // a call is queued already and has not started
    std::shared_ptr<K_event_trigger> self = trigger->shared_from_this();
    asio::post(trigger->loop->ctx, [self] {
        self->pending.store(false);
        if (!self->removed.load())
            self->cb(self.get(), self->arg);
    });
}

void K_event_trigger_remove(K_event_trigger_t *trigger)
{
    if (!trigger)
        return;
    trigger->removed.store(true);
    std::shared_ptr<K_event_trigger> hold;
    std::lock_guard<std::mutex> lock(trigger->loop->obj_mutex);
    auto it = trigger->loop->triggers.find(trigger);
    if (it != trigger->loop->triggers.end()) {
        hold = std::move(it->second);
        trigger->loop->triggers.erase(it);
    }
}

}  // extern "C"
