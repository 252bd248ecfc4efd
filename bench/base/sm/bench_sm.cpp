// State-machine steps per second: a 10-state machine run to done, a machine
// that waits and is resumed, and a three-level sub-machine hierarchy.
#include <benchmark/benchmark.h>

#include "kstd/sm.h"

namespace {

struct Counter {
    long steps = 0;
    int waits_left = 0;
};

int step(void *data, uint32_t *)
{
    ++static_cast<Counter *>(data)->steps;
    return SM_NEXT;
}

// Waits once, then goes on: each resume is one run call.
int wait_once(void *data, uint32_t *)
{
    auto *c = static_cast<Counter *>(data);
    ++c->steps;
    if (c->waits_left > 0) {
        --c->waits_left;
        return SM_WAIT;
    }
    c->waits_left = 1;
    return SM_NEXT;
}

int cleanup_step(void *data, int, uint32_t *)
{
    ++static_cast<Counter *>(data)->steps;
    return SM_NEXT;
}

K_state_machine_t *linear(int states, K_state_handler_t h)
{
    K_state_machine_t *m = K_state_machine_create(0, "bench", 128);
    for (int i = 1; i <= states; ++i)
        K_state_machine_insert_state(m, static_cast<uint32_t>(i), 0, "step", h, nullptr, nullptr);
    return m;
}

void BM_TenStatesToDone(benchmark::State &state)
{
    K_state_machine_t *m = linear(10, step);
    Counter c;
    for (auto _ : state)
        benchmark::DoNotOptimize(K_state_machine_run(m, &c));
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(c.steps), benchmark::Counter::kIsRate);
    K_state_machine_destroy(m);
}
BENCHMARK(BM_TenStatesToDone);

// Every state waits once: a run call resumes one state and stops at the next.
void BM_WaitAndResume(benchmark::State &state)
{
    K_state_machine_t *m = linear(10, wait_once);
    Counter c;
    c.waits_left = 1;
    long runs = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(K_state_machine_run(m, &c));
        ++runs;
    }
    state.counters["runs/s"] = benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kIsRate);
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(c.steps), benchmark::Counter::kIsRate);
    K_state_machine_destroy(m);
}
BENCHMARK(BM_WaitAndResume);

// Three levels of 4-state sub-machines (64 handler steps per run), each
// state carrying a clean-up that stays armed and is dropped at the end.
void BM_SubMachineHierarchy(benchmark::State &state)
{
    K_state_machine_t *undo = K_state_machine_cleanup_create(0, "undo", 128);
    K_state_machine_cleanup_insert_state(undo, 1, 0, "undo", cleanup_step, nullptr, nullptr);
    K_state_machine_t *level = linear(4, step);
    for (int depth = 0; depth < 2; ++depth) {
        K_state_machine_t *up = K_state_machine_create(0, "level", 128);
        for (uint32_t i = 1; i <= 4; ++i)
            K_state_machine_insert_sub_state_machine(up, i, 0, "sub", level, nullptr, nullptr,
                                                     state.range(0) ? undo : nullptr, nullptr);
        K_state_machine_destroy(level);
        level = up;
    }
    K_state_machine_destroy(undo);
    Counter c;
    for (auto _ : state)
        benchmark::DoNotOptimize(K_state_machine_run(level, &c));
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(c.steps), benchmark::Counter::kIsRate);
    K_state_machine_destroy(level);
}
BENCHMARK(BM_SubMachineHierarchy)->Arg(0)->Arg(1);

// A failing machine whose 5 clean-ups run in reverse order.
void BM_ErrorWithCleanups(benchmark::State &state)
{
    K_state_machine_t *m = K_state_machine_create(0, "bench", 128);
    for (uint32_t i = 1; i <= 5; ++i) {
        K_state_machine_t *u = K_state_machine_cleanup_create(0, "undo", 128);
        K_state_machine_cleanup_insert_state(u, 1, 0, "undo", cleanup_step, nullptr, nullptr);
        K_state_machine_insert_state(m, i, 0, "step", step, u, nullptr);
        K_state_machine_destroy(u);
    }
    K_state_machine_insert_state(
        m, 6, 0, "fail", [](void *, uint32_t *) { return SM_ERROR; }, nullptr, nullptr);
    Counter c;
    for (auto _ : state)
        benchmark::DoNotOptimize(K_state_machine_run(m, &c));
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(c.steps), benchmark::Counter::kIsRate);
    K_state_machine_destroy(m);
}
BENCHMARK(BM_ErrorWithCleanups);

} // namespace
