// The recording behind timer_arms.h: the linker sends the program's calls
// of the two timer functions here (--wrap), and __real_ reaches kstd's.
#include "timer_arms.h"

#include <mutex>

namespace {

std::mutex g_lock;
std::vector<kdtest::timer_arm> g_arms;
// A long test cannot grow without end: beyond this the oldest half goes.
constexpr size_t g_keep = 100000;

void record(const K_event_timer_t *timer, uint64_t ms)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_arms.size() >= g_keep)
        g_arms.erase(g_arms.begin(), g_arms.begin() + g_keep / 2);
    g_arms.push_back({timer, ms});
}

} // namespace

extern "C" {
int __real_K_event_timer_start(K_event_timer_t *timer, uint64_t ms);
int __real_K_event_timer_reset(K_event_timer_t *timer, uint64_t ms);

int __wrap_K_event_timer_start(K_event_timer_t *timer, uint64_t ms)
{
    record(timer, ms);
    return __real_K_event_timer_start(timer, ms);
}

int __wrap_K_event_timer_reset(K_event_timer_t *timer, uint64_t ms)
{
    record(timer, ms);
    return __real_K_event_timer_reset(timer, ms);
}
}

namespace kdtest {

std::vector<timer_arm> timer_arms()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_arms;
}

std::vector<uint64_t> timer_arms_of(const K_event_timer_t *timer)
{
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<uint64_t> out;
    for (const timer_arm &a : g_arms)
        if (a.timer == timer)
            out.push_back(a.ms);
    return out;
}

void timer_arms_clear()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_arms.clear();
}

} // namespace kdtest
