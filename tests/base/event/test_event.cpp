// Event loop: tasks from many threads, both timer modes, liveness of stopped
// and removed timers and triggers, and the ways a loop ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kstd/event.h"
#include "kstd/thread.h"

namespace {

// Runs the loop on this thread until pred() holds or 20 s have passed.
bool run_until(K_event_t *loop, const std::function<bool()> &pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        K_event_run_once(loop, 50);
    }
    return true;
}

struct Loop {
    K_event_t *loop = K_event_create(0);
    ~Loop() { K_event_destroy(loop); }
};

struct Counter {
    int calls = 0;
    std::thread::id thread;
};

void count_timer(K_event_timer_t *, void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    ++c->calls;
    c->thread = std::this_thread::get_id();
}

// ------------------------------------------------------------------ tasks

struct TaskLog {
    std::mutex mutex;
    std::vector<std::vector<int>> seen; // per producer, sequence numbers in run order
    std::atomic<int> total{0};
    int expected = 0;
    std::thread::id loop_thread;
    std::atomic<int> wrong_thread{0};
    K_event_t *loop = nullptr;
};

struct TaskItem {
    TaskLog *log;
    int producer;
    int seq;
};

void record_task(K_event_t *loop, void *arg)
{
    auto *item = static_cast<TaskItem *>(arg);
    TaskLog *log = item->log;
    if (std::this_thread::get_id() != log->loop_thread || loop != log->loop)
        ++log->wrong_thread;
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->seen[item->producer].push_back(item->seq);
    }
    if (++log->total == log->expected)
        K_event_done(loop);
}

void run_loop_thread(void *arg)
{
    auto *log = static_cast<TaskLog *>(arg);
    log->loop_thread = std::this_thread::get_id();
    K_event_run(log->loop);
}

TEST(kstd_event_tasks, queued_from_threads_run_once_in_order_on_loop_thread)
{
    const struct {
        int producers;
        int per_producer;
    } cases[] = {{1, 2000}, {4, 1000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.producers);
        Loop l;
        TaskLog log;
        log.loop = l.loop;
        log.expected = c.producers * c.per_producer;
        log.seen.resize(c.producers);
        std::vector<TaskItem> items;
        for (int p = 0; p < c.producers; ++p)
            for (int s = 0; s < c.per_producer; ++s)
                items.push_back(TaskItem{&log, p, s});
        K_thread_t *loop_thread = nullptr;
        ASSERT_EQ(K_OK, K_thread_create(&loop_thread, run_loop_thread, &log));
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p)
            producers.emplace_back([&, p] {
                for (int s = 0; s < c.per_producer; ++s)
                    ASSERT_EQ(K_OK, K_event_queue_task(l.loop, record_task, &items[p * c.per_producer + s]));
            });
        for (auto &t : producers)
            t.join();
        ASSERT_EQ(K_OK, K_thread_join(loop_thread));
        EXPECT_EQ(log.expected, log.total.load());
        EXPECT_EQ(0, log.wrong_thread.load());
        for (int p = 0; p < c.producers; ++p) {
            ASSERT_EQ(static_cast<size_t>(c.per_producer), log.seen[p].size());
            for (int s = 0; s < c.per_producer; ++s)
                ASSERT_EQ(s, log.seen[p][s]) << "producer " << p;
        }
    }
}

void bump(K_event_t *, void *arg)
{
    ++*static_cast<int *>(arg);
}

void bump_twice(K_event_t *, void *arg)
{
    *static_cast<int *>(arg) += 2;
}

TEST(kstd_event_tasks, cancel_drops_queued_tasks_of_a_callback_and_argument)
{
    Loop l;
    int a = 0, b = 0;
    ASSERT_EQ(K_OK, K_event_queue_task(l.loop, bump, &a));
    ASSERT_EQ(K_OK, K_event_queue_task(l.loop, bump, &b));
    ASSERT_EQ(K_OK, K_event_queue_task(l.loop, bump, &a));
    // Another owner's task that happens to carry the same argument (two
    // kinds of object each numbered from 1) is not the canceller's to drop.
    ASSERT_EQ(K_OK, K_event_queue_task(l.loop, bump_twice, &a));
    EXPECT_EQ(2u, K_event_cancel_tasks(l.loop, bump, &a));
    ASSERT_TRUE(run_until(l.loop, [&] { return b == 1; }));
    K_event_poll(l.loop);
    EXPECT_EQ(2, a);
    EXPECT_EQ(K_EINVAL, K_event_queue_task(l.loop, nullptr, &a));
    EXPECT_EQ(K_EINVAL, K_event_queue_task(nullptr, bump, &a));
}

TEST(kstd_event_tasks, task_never_runs_inside_queue_call)
{
    Loop l;
    int n = 0;
    K_event_queue_task(l.loop, bump, &n);
    EXPECT_EQ(0, n);
    K_event_poll(l.loop);
    EXPECT_EQ(1, n);
}

// ----------------------------------------------------------------- timers

TEST(kstd_event_timers, oneshot_fires_once_on_loop_thread)
{
    Loop l;
    Counter c, sentinel;
    K_event_timer_t *t = K_event_timer_add(l.loop, count_timer, &c, K_EVENT_TIMER_ONESHOT);
    K_event_timer_t *s = K_event_timer_add(l.loop, count_timer, &sentinel, K_EVENT_TIMER_ONESHOT);
    ASSERT_EQ(K_OK, K_event_timer_start(t, 5));
    EXPECT_EQ(1, K_event_timer_get_status(t));
    ASSERT_TRUE(run_until(l.loop, [&] { return c.calls == 1; }));
    EXPECT_EQ(0, K_event_timer_get_status(t));
    EXPECT_EQ(std::this_thread::get_id(), c.thread);
    // Let a later timer pass: the one-shot timer must not come back.
    ASSERT_EQ(K_OK, K_event_timer_start(s, 40));
    ASSERT_TRUE(run_until(l.loop, [&] { return sentinel.calls == 1; }));
    EXPECT_EQ(1, c.calls);
    // Started again it fires again.
    ASSERT_EQ(K_OK, K_event_timer_start(t, 1));
    ASSERT_TRUE(run_until(l.loop, [&] { return c.calls == 2; }));
    K_event_timer_remove(t);
    K_event_timer_remove(s);
}

// Callers pass "never" as a very long interval: such a timer must wait, not
// fire at once because the deadline wrapped around.
TEST(kstd_event_timers, very_long_intervals_do_not_fire)
{
    const uint64_t intervals[] = {UINT64_MAX, uint64_t{1} << 63, uint64_t{1} << 62, uint64_t{1} << 44};
    Loop l;
    Counter sentinel;
    K_event_timer_t *s = K_event_timer_add(l.loop, count_timer, &sentinel, K_EVENT_TIMER_ONESHOT);
    for (uint64_t ms : intervals) {
        for (int mode : {K_EVENT_TIMER_ONESHOT, K_EVENT_TIMER_PERIODIC}) {
            SCOPED_TRACE(testing::Message() << ms << " ms, mode " << mode);
            Counter c, r;
            K_event_timer_t *started = K_event_timer_add(l.loop, count_timer, &c, mode);
            K_event_timer_t *reset = K_event_timer_add(l.loop, count_timer, &r, mode);
            ASSERT_EQ(K_OK, K_event_timer_start(started, ms));
            ASSERT_EQ(K_OK, K_event_timer_reset(reset, ms));
            ASSERT_EQ(K_OK, K_event_timer_start(s, 30));
            int before = sentinel.calls;
            ASSERT_TRUE(run_until(l.loop, [&] { return sentinel.calls > before; }));
            EXPECT_EQ(0, c.calls);
            EXPECT_EQ(0, r.calls);
            EXPECT_EQ(1, K_event_timer_get_status(started));
            EXPECT_EQ(ms, K_event_timer_get_interval(started));
            K_event_timer_remove(started);
            K_event_timer_remove(reset);
        }
    }
    K_event_timer_remove(s);
}

struct Periodic {
    K_event_timer_t *timer = nullptr;
    int calls = 0;
    int stop_at = 3;
};

void periodic_cb(K_event_timer_t *t, void *arg)
{
    auto *p = static_cast<Periodic *>(arg);
    EXPECT_EQ(1, K_event_timer_get_status(t)); // still running during its callback
    if (++p->calls == p->stop_at)
        K_event_timer_stop(t);
}

TEST(kstd_event_timers, periodic_fires_until_stopped)
{
    Loop l;
    Periodic p;
    Counter sentinel;
    p.timer = K_event_timer_add(l.loop, periodic_cb, &p, K_EVENT_TIMER_PERIODIC);
    ASSERT_EQ(K_EINVAL, K_event_timer_start(p.timer, 0));
    ASSERT_EQ(K_OK, K_event_timer_start(p.timer, 3));
    ASSERT_TRUE(run_until(l.loop, [&] { return p.calls == 3; }));
    EXPECT_EQ(0, K_event_timer_get_status(p.timer));
    K_event_timer_t *s = K_event_timer_add(l.loop, count_timer, &sentinel, K_EVENT_TIMER_ONESHOT);
    K_event_timer_start(s, 40);
    ASSERT_TRUE(run_until(l.loop, [&] { return sentinel.calls == 1; }));
    EXPECT_EQ(3, p.calls);
    K_event_timer_remove(s);
    K_event_timer_remove(p.timer);
}

TEST(kstd_event_timers, start_does_not_restart_and_reset_does)
{
    Loop l;
    Counter c;
    K_event_timer_t *t = K_event_timer_add(l.loop, count_timer, &c, K_EVENT_TIMER_ONESHOT);
    // Start while running keeps the first expiry: were it restarted with an
    // hour the timer would not fire within the test's time.
    ASSERT_EQ(K_OK, K_event_timer_start(t, 5));
    ASSERT_EQ(K_OK, K_event_timer_start(t, 3600000));
    EXPECT_EQ(5u, K_event_timer_get_interval(t));
    ASSERT_TRUE(run_until(l.loop, [&] { return c.calls == 1; }));

    // Reset replaces a far expiry with a near one.
    ASSERT_EQ(K_OK, K_event_timer_start(t, 3600000));
    ASSERT_EQ(K_OK, K_event_timer_reset(t, 5));
    ASSERT_TRUE(run_until(l.loop, [&] { return c.calls == 2; }));

    // Reset with 0 keeps the interval.
    ASSERT_EQ(K_OK, K_event_timer_reset(t, 0));
    EXPECT_EQ(5u, K_event_timer_get_interval(t));
    ASSERT_TRUE(run_until(l.loop, [&] { return c.calls == 3; }));
    K_event_timer_remove(t);
}

// A time-out pushed back again and again (one per message on a device
// line) never fires before its last deadline, and fires once after it; a
// stopped timer does not fire, and one started again after a stop with a
// nearer time than before fires at the nearer time.
struct Pushed {
    K_event_timer_t *victim = nullptr;
    int pushes = 0, max_pushes = 20;
    std::chrono::steady_clock::time_point last_push{};
    std::vector<std::chrono::steady_clock::time_point> fired;
};

void push_back_cb(K_event_timer_t *t, void *arg)
{
    auto *p = static_cast<Pushed *>(arg);
    p->last_push = std::chrono::steady_clock::now();
    K_event_timer_reset(p->victim, 30);
    if (++p->pushes == p->max_pushes)
        K_event_timer_stop(t);
}

void note_fired(K_event_timer_t *, void *arg)
{
    static_cast<Pushed *>(arg)->fired.push_back(std::chrono::steady_clock::now());
}

TEST(kstd_event_timers, pushed_back_stopped_and_restarted_timers_fire_when_due)
{
    Loop l;
    Pushed p;
    p.victim = K_event_timer_add(l.loop, note_fired, &p, K_EVENT_TIMER_ONESHOT);
    K_event_timer_t *pusher = K_event_timer_add(l.loop, push_back_cb, &p, K_EVENT_TIMER_PERIODIC);
    p.last_push = std::chrono::steady_clock::now();
    ASSERT_EQ(K_OK, K_event_timer_start(p.victim, 30));
    ASSERT_EQ(K_OK, K_event_timer_start(pusher, 5));
    ASSERT_TRUE(run_until(l.loop, [&] { return !p.fired.empty(); }));
    // Whenever it fired, it was 30 ms after the push before it at least
    // (under load the pushes may lag, and it may fire between two of them).
    EXPECT_GE(p.fired.front() - p.last_push, std::chrono::milliseconds(30));
    Counter sentinel;
    K_event_timer_t *s = K_event_timer_add(l.loop, count_timer, &sentinel, K_EVENT_TIMER_ONESHOT);
    K_event_timer_start(s, 60);
    ASSERT_TRUE(run_until(l.loop, [&] { return sentinel.calls == 1 && p.pushes == p.max_pushes; }));
    K_event_timer_start(s, 60);
    ASSERT_TRUE(run_until(l.loop, [&] { return sentinel.calls == 2; }));
    ASSERT_FALSE(p.fired.empty());
    EXPECT_GE(p.fired.back() - p.last_push, std::chrono::milliseconds(30));
    EXPECT_EQ(0, K_event_timer_get_status(p.victim));
    const size_t fired = p.fired.size();

    // Stopped before it was due: it stays quiet.
    ASSERT_EQ(K_OK, K_event_timer_start(p.victim, 5));
    ASSERT_EQ(K_OK, K_event_timer_stop(p.victim));
    K_event_timer_start(s, 40);
    ASSERT_TRUE(run_until(l.loop, [&] { return sentinel.calls == 3; }));
    EXPECT_EQ(fired, p.fired.size());

    // Stopped with an hour to go, started again with 5 ms: due in 5 ms.
    ASSERT_EQ(K_OK, K_event_timer_start(p.victim, 3600000));
    ASSERT_EQ(K_OK, K_event_timer_stop(p.victim));
    ASSERT_EQ(K_OK, K_event_timer_start(p.victim, 5));
    ASSERT_TRUE(run_until(l.loop, [&] { return p.fired.size() == fired + 1; }));
    K_event_timer_remove(s);
    K_event_timer_remove(pusher);
    K_event_timer_remove(p.victim);
}

// Two timers expire in the same loop turn; the first one's callback acts on
// the second, whose expiry is then already queued.
struct QueuedCase {
    const char *name;
    std::function<void(K_event_timer_t **victim)> act;
    int expected_victim_calls; // before the sentinel
};

struct QueuedState {
    K_event_timer_t *victim = nullptr;
    const QueuedCase *c = nullptr;
    bool acted = false;
};

void first_cb(K_event_timer_t *, void *arg)
{
    auto *s = static_cast<QueuedState *>(arg);
    s->c->act(&s->victim);
    s->acted = true;
}

void sleep_task(K_event_t *, void *)
{
    K_msleep(30); // both timers expire while the loop is busy here
}

TEST(kstd_event_timers, stop_remove_or_reset_drop_an_expiry_already_queued)
{
    const QueuedCase cases[] = {
        {"stop", [](K_event_timer_t **v) { K_event_timer_stop(*v); }, 0},
        {"remove", [](K_event_timer_t **v) { K_event_timer_remove(*v); *v = nullptr; }, 0},
        {"reset far", [](K_event_timer_t **v) { K_event_timer_reset(*v, 3600000); }, 0},
    };
    for (const QueuedCase &c : cases) {
        SCOPED_TRACE(c.name);
        Loop l;
        QueuedState state;
        state.c = &c;
        Counter victim, sentinel;
        K_event_timer_t *first = K_event_timer_add(l.loop, first_cb, &state, K_EVENT_TIMER_ONESHOT);
        state.victim = K_event_timer_add(l.loop, count_timer, &victim, K_EVENT_TIMER_ONESHOT);
        K_event_timer_start(first, 1);
        K_event_timer_start(state.victim, 2);
        K_event_queue_task(l.loop, sleep_task, nullptr);
        ASSERT_TRUE(run_until(l.loop, [&] { return state.acted; }));
        K_event_timer_t *s = K_event_timer_add(l.loop, count_timer, &sentinel, K_EVENT_TIMER_ONESHOT);
        K_event_timer_start(s, 30);
        ASSERT_TRUE(run_until(l.loop, [&] { return sentinel.calls == 1; }));
        EXPECT_EQ(c.expected_victim_calls, victim.calls);
        K_event_timer_remove(first);
        K_event_timer_remove(state.victim);
        K_event_timer_remove(s);
    }
}

void remove_self(K_event_timer_t *t, void *arg)
{
    ++*static_cast<int *>(arg);
    K_event_timer_remove(t);
}

TEST(kstd_event_timers, remove_inside_own_callback_and_bad_arguments)
{
    Loop l;
    int n = 0;
    K_event_timer_t *t = K_event_timer_add(l.loop, remove_self, &n, K_EVENT_TIMER_PERIODIC);
    ASSERT_NE(nullptr, t);
    K_event_timer_start(t, 2);
    ASSERT_TRUE(run_until(l.loop, [&] { return n == 1; }));
    EXPECT_EQ(nullptr, K_event_timer_add(l.loop, remove_self, &n, 7));
    EXPECT_EQ(nullptr, K_event_timer_add(l.loop, nullptr, &n, K_EVENT_TIMER_ONESHOT));
    EXPECT_EQ(K_EINVAL, K_event_timer_start(nullptr, 1));
    // A timer left on the loop is freed with it.
    K_event_timer_t *left = K_event_timer_add(l.loop, remove_self, &n, K_EVENT_TIMER_ONESHOT);
    K_event_timer_start(left, 3600000);
}

// --------------------------------------------------------------- triggers

struct TriggerLog {
    std::atomic<int> calls{0};
    std::thread::id thread;
};

void trigger_cb(K_event_trigger_t *, void *arg)
{
    auto *log = static_cast<TriggerLog *>(arg);
    log->thread = std::this_thread::get_id();
    ++log->calls;
}

TEST(kstd_event_triggers, signals_from_threads_run_on_loop_and_merge)
{
    Loop l;
    TriggerLog log;
    K_event_trigger_t *t = K_event_trigger_add(l.loop, trigger_cb, &log);
    ASSERT_NE(nullptr, t);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([t] {
            for (int k = 0; k < 100; ++k)
                K_event_trigger_signal(t);
        });
    for (auto &th : threads)
        th.join();
    // Every signal came before the loop ran: they merge into one call.
    ASSERT_TRUE(run_until(l.loop, [&] { return log.calls.load() >= 1; }));
    K_event_poll(l.loop);
    EXPECT_EQ(1, log.calls.load());
    EXPECT_EQ(std::this_thread::get_id(), log.thread);
    // A signal after the call started gives another call.
    std::thread([t] { K_event_trigger_signal(t); }).join();
    ASSERT_TRUE(run_until(l.loop, [&] { return log.calls.load() == 2; }));
    K_event_trigger_remove(t);
}

TEST(kstd_event_triggers, removed_trigger_never_fires_even_when_signal_queued)
{
    Loop l;
    TriggerLog log;
    K_event_trigger_t *t = K_event_trigger_add(l.loop, trigger_cb, &log);
    std::thread([t] { K_event_trigger_signal(t); }).join();
    K_event_trigger_remove(t);
    int n = 0;
    K_event_queue_task(l.loop, bump, &n);
    ASSERT_TRUE(run_until(l.loop, [&] { return n == 1; }));
    K_event_poll(l.loop);
    EXPECT_EQ(0, log.calls.load());
}

// ------------------------------------------------------------- loop ends

void done_task(K_event_t *loop, void *)
{
    K_event_done(loop);
}

TEST(kstd_event_loop, run_ends_on_done_and_done_before_run)
{
    Loop l;
    K_event_done(l.loop); // asked before the run: the run returns at once
    EXPECT_EQ(K_OK, K_event_run(l.loop));
    K_event_queue_task(l.loop, done_task, nullptr);
    EXPECT_EQ(K_OK, K_event_run(l.loop));
    // From another thread while running.
    std::atomic<bool> flags[2] = {false, false}; // task ran, it ran on the loop thread
    K_event_queue_task(
        l.loop,
        [](K_event_t *loop, void *arg) {
            auto *f = static_cast<std::atomic<bool> *>(arg);
            f[1] = K_event_is_loop_thread(loop) == 1;
            f[0] = true;
        },
        flags);
    std::thread stopper([&] {
        while (!flags[0])
            std::this_thread::yield();
        K_event_done(l.loop);
    });
    EXPECT_FALSE(K_event_is_loop_thread(l.loop));
    EXPECT_EQ(K_OK, K_event_run(l.loop));
    stopper.join();
    EXPECT_TRUE(flags[1]); // true on the thread running the loop
}

TEST(kstd_event_loop, done_with_disconnect_ends_an_empty_loop)
{
    Loop l;
    K_event_done_with_disconnect(l.loop, 3600000);
    EXPECT_EQ(K_OK, K_event_run(l.loop));
}

}  // namespace
