// Throughput of the event loop: tasks queued by 1 and 4 producer threads
// and run by the loop thread, and timers added, fired and removed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kstd/event.h"

namespace {

std::atomic<long> g_ran{0};

void count_task(K_event_t *, void *)
{
    g_ran.fetch_add(1, std::memory_order_relaxed);
}

void BM_QueueTasks(benchmark::State &state)
{
    const int producers = static_cast<int>(state.range(0));
    const long per_producer = 20000;
    K_event_t *loop = K_event_create(0);
    std::thread runner([loop] { K_event_run(loop); });
    for (auto _ : state) {
        g_ran = 0;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([loop] {
                for (long i = 0; i < per_producer; ++i)
                    K_event_queue_task(loop, count_task, nullptr);
            });
        for (auto &t : threads)
            t.join();
        // Joining the producers shows only that the tasks are queued; with 4 producers the wait
        // lasts until 80,000 have run on the loop thread.
        while (g_ran.load() < producers * per_producer)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * producers * per_producer);
    // The order matters: the loop is told to end, its thread is joined, and only then is it
    // destroyed, since runner uses it until K_event_run returns.
    K_event_done(loop);
    runner.join();
    K_event_destroy(loop);
}
// Real time is used because the work is done on other threads, and the CPU time of this one would
// miss it.
BENCHMARK(BM_QueueTasks)->Arg(1)->Arg(4)->UseRealTime();

void fired(K_event_timer_t *, void *arg)
{
    ++*static_cast<long *>(arg);
}

void BM_TimerAddFireRemove(benchmark::State &state)
{
    K_event_t *loop = K_event_create(0);
    long count = 0;
    for (auto _ : state) {
        K_event_timer_t *t = K_event_timer_add(loop, fired, &count, K_EVENT_TIMER_ONESHOT);
        K_event_timer_start(t, 0);
        long before = count;
        // One call is not taken as proof that the timer fired, so it is repeated until the
        // callback changes count. No other thread runs this loop, so a plain long is enough.
        while (count == before)
            K_event_run_once(loop, 10);
        K_event_timer_remove(t);
    }
    state.SetItemsProcessed(state.iterations());
    K_event_destroy(loop);
}
BENCHMARK(BM_TimerAddFireRemove);

void BM_TimerResetBurst(benchmark::State &state)
{
    // Many timers re-armed before they fire, as op timeouts are.
    K_event_t *loop = K_event_create(0);
    long count = 0;
    std::vector<K_event_timer_t *> timers;
    for (int i = 0; i < 1000; ++i)
        timers.push_back(K_event_timer_add(loop, fired, &count, K_EVENT_TIMER_ONESHOT));
    for (auto _ : state) {
        for (K_event_timer_t *t : timers)
            K_event_timer_reset(t, 60000);
        K_event_poll(loop);
    }
    // An item is one reset, 1000 per iteration; the timers are created once, outside the timing.
    state.SetItemsProcessed(state.iterations() * 1000);
    for (K_event_timer_t *t : timers)
        K_event_timer_remove(t);
    K_event_destroy(loop);
}
BENCHMARK(BM_TimerResetBurst);

}  // namespace
