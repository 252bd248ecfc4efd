// The ID TECH drivers' clock in their tests: a test reads the interval a
// driver gave one of its timers (the operation time-out, a resend, a poll,
// a wait) and fires the timer at once instead of waiting it out, so that
// every time-out is tested at the driver's own value without the wait.
#ifndef IDTECH_CLOCK_H
#define IDTECH_CLOCK_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kdevices.h"
#include "kstd/event.h"
#include "kstd/common.h"

namespace idclock {

// The interval a running timer was given; 0 when it does not run.
inline uint64_t interval(K_event_timer_t *t)
{
    return t && K_event_timer_get_status(t) ? K_event_timer_get_interval(t) : 0;
}

// The same, and the timer fired now (at the loop's next turn).
inline uint64_t expire(K_event_timer_t *t)
{
    const uint64_t ms = interval(t);
    if (ms)
        K_event_timer_reset(t, 1);
    return ms;
}

inline size_t count_prefix(const std::vector<std::string> &list, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &s : list)
        n += s.rfind(prefix, 0) == 0;
    return n;
}

// The devices' logs, every level, gathered as a test goes: a test waits on
// a log line (how often it was written) rather than on time.
struct device_logs {
    std::map<KD_t *, std::string> text;

    static void enable(KD_t *d) { KD_dev_logging_enable_buffer(d, 0x7F, 0, 0); }
    const std::string &of(KD_t *d)
    {
        char *t = KD_dev_logging_get_buffer(d);
        text[d] += t ? t : "";
        K_free(t);
        enable(d);
        return text[d];
    }
    size_t count(KD_t *d, const std::string &line)
    {
        const std::string &all = of(d);
        size_t n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size()))
            ++n;
        return n;
    }
};

} // namespace idclock

#endif
