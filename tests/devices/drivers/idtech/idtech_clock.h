// The ID TECH drivers' clock in their tests: a test reads the interval a
// driver gave one of its timers (the operation time-out, a resend, a poll,
// a wait) and fires the timer at once instead of waiting it out, so that
// every time-out is tested at the driver's own value without the wait.
//
// Only the loop fires a timer, one handler at a time, and the tests run it
// one handler per step: what a test reads after the step in which the
// driver armed a timer is as the driver left it, however slow the machine.
// A test that waits on a reader (another thread) after that holds the
// timers it still needs.
#ifndef IDTECH_CLOCK_H
#define IDTECH_CLOCK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "idtech.h"
#include "kdevices.h"
#include "kstd/common.h"
#include "kstd/event.h"

namespace idclock {

// What hold() puts a timer off to: longer than any test runs.
constexpr uint64_t kHeld = 3600000;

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

// The interval a running timer was given, the timer put off by kHeld: it
// cannot run out while a test waits on something else; expire() fires it.
inline uint64_t hold(K_event_timer_t *t)
{
    const uint64_t ms = interval(t);
    if (ms)
        K_event_timer_reset(t, kHeld);
    return ms;
}

// Whether the last message the messenger wrote begins with prefix (hex).
inline bool last_sent(const idtech_messenger_t *m, const std::string &prefix)
{
    static const char digits[] = "0123456789ABCDEF";
    if (!m)
        return false;
    const uint8_t *b = K_buf_data(m->last_message);
    std::string hex;
    for (size_t i = 0; i < K_buf_len(m->last_message) && hex.size() < prefix.size(); ++i) {
        hex += digits[b[i] >> 4];
        hex += digits[b[i] & 15];
    }
    return hex.rfind(prefix, 0) == 0;
}

// Whether the messenger has just written a command beginning with prefix
// with that many resends to come, none made yet: after the loop's step in
// which the driver sent it, before its answer.
inline bool just_sent(const idtech_messenger_t *m, const std::string &prefix, uint64_t resends)
{
    return m && m->resend_count == 0 && m->max_resends == resends && interval(m->resend_timer) && last_sent(m, prefix);
}

// Whether the driver has just sent a poll beginning with prefix, never
// resent, whose pace runs on the timer pace: after the step in which it
// sent it, before the pace ran out (one fired by expire() runs at 1 ms).
inline bool just_polled(const idtech_messenger_t *m, K_event_timer_t *pace, const std::string &prefix)
{
    return m && m->max_resends == 0 && interval(pace) > 1 && last_sent(m, prefix);
}

// The command the driver has just sent (just_sent): its time-out held and
// its resends fired one after the other, each read as the driver armed it.
// run_until runs the loop one handler per step until its condition holds.
inline void fire_resends(KD_t *dev, idtech_messenger_t *m, const std::string &prefix, uint64_t resends,
                         uint64_t resend_ms, uint64_t timeout_ms,
                         const std::function<bool(const std::function<bool()> &)> &run_until)
{
    EXPECT_EQ(hold(dev->timeout_timer), timeout_ms) << prefix;
    EXPECT_EQ(m->max_resends, resends) << prefix;
    for (uint64_t n = 1; n <= resends; ++n) {
        EXPECT_EQ(expire(m->resend_timer), resend_ms) << prefix << " resend " << n;
        ASSERT_TRUE(run_until([&] { return m->resend_count >= n; })) << prefix << " resend " << n;
    }
    EXPECT_EQ(interval(m->resend_timer), 0u) << prefix << ": resent once more";
    EXPECT_EQ(interval(dev->timeout_timer), kHeld) << prefix << ": the resends moved the time-out";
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
