// Test seam: the intervals the code under test gives kstd's event timers.
//
// A test program linked with kd_test_timer_arms has its calls of
// K_event_timer_start and K_event_timer_reset wrapped at link time (the
// library carries the linker's --wrap options): each call is recorded with
// its timer and interval, then made as it would be. A test reads what an
// operation armed (its time-outs, delays and resend periods) as values,
// the long ones included, instead of waiting for them to run out.
//
// Only calls made from the test program's own objects are seen (the driver
// and framework objects it links, kdsim's): the shared kstd library's calls
// to itself are not. Any thread.
#ifndef KD_TEST_TIMER_ARMS_H
#define KD_TEST_TIMER_ARMS_H

#include <cstdint>
#include <vector>

#include "kstd/event.h"

namespace kdtest {

struct timer_arm {
    const K_event_timer_t *timer;
    uint64_t ms; // as given: 0 is a reset that keeps the last interval
};

// Every start and reset since the last clear, in order.
std::vector<timer_arm> timer_arms();
// The intervals given to one timer since the last clear, in order.
std::vector<uint64_t> timer_arms_of(const K_event_timer_t *timer);
void timer_arms_clear();

} // namespace kdtest

#endif
