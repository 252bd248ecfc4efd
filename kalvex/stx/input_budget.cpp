// Process-wide input budget: one atomic counter that every connection's
// reservation goes through, so the check and the take are one step.
#include "kalvex/input_budget.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "kstd/common.h"

// Counts the bytes that all connections hold in unfinished requests and refuses growth past one
// limit. A holder's share is a plain size_t kept by the caller, so one thread at a time may change
// it, while the total is atomic and shared. Reading goes from the io through a stack buffer to the
// append, which grows the share before the parser takes the bytes; the caller lowers the share
// again once requests are consumed.
struct input_budget {
    size_t limit = 0;                 // 0: no limit
    std::atomic<size_t> used{0};      // bytes taken by all holders
    std::atomic<size_t> refusals{0};  // reservations refused so far
};

extern "C" {

input_budget_t *input_budget_create(size_t limit)
{
    input_budget_t *b = new (std::nothrow) input_budget();
    if (b)
        b->limit = limit;
    return b;
}

void input_budget_destroy(input_budget_t *b) { delete b; }

int input_budget_reserve(input_budget_t *b, size_t bytes)
{
    if (!b || bytes == 0)
        return 1;
    // Relaxed order is enough because the counter guards no other data; only its own value must be
    // exact.
    size_t cur = b->used.load(std::memory_order_relaxed);
    for (;;) {
        // The first test keeps cur + bytes from wrapping round, which matters even without a
        // limit. With limit 100 and 90 in use, a reservation of 20 gives 110 and is refused, while
        // 10 is granted.
        const bool over = cur > SIZE_MAX - bytes || (b->limit && cur + bytes > b->limit);
        if (over) {
            b->refusals.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        // If another thread changed the counter, the failed exchange loads the new value into cur
        // and the limit is tested again.
        if (b->used.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed))
            return 1;
    }
}

void input_budget_release(input_budget_t *b, size_t bytes)
{
    if (!b || bytes == 0)
        return;
    size_t cur = b->used.load(std::memory_order_relaxed);
    // Clamped at 0, since an unsigned counter taken below it would wrap to a huge value and block
    // later reservations.
    while (!b->used.compare_exchange_weak(cur, cur > bytes ? cur - bytes : 0, std::memory_order_relaxed)) {
    }
}

int input_budget_hold(input_budget_t *b, size_t *held, size_t now)
{
    if (!held)
        return 0;
    // Only the difference moves: going from 300 to 500 reserves 200, going back releases 200, and
    // an equal value changes nothing.
    if (now > *held) {
        if (!input_budget_reserve(b, now - *held))
            return 0;
    } else {
        input_budget_release(b, *held - now);
    }
    *held = now;
    return 1;
}

size_t input_budget_used(const input_budget_t *b) { return b ? b->used.load(std::memory_order_relaxed) : 0; }
size_t input_budget_limit(const input_budget_t *b) { return b ? b->limit : 0; }
size_t input_budget_refusals(const input_budget_t *b)
{
    return b ? b->refusals.load(std::memory_order_relaxed) : 0;
}

int input_budget_hold_beyond(input_budget_t *b, size_t *held, size_t own, size_t now)
{
    // With own 100, holding 250 bytes makes a share of 150; holding 80 makes it 0.
    return input_budget_hold(b, held, now > own ? now - own : 0);
}

int input_budget_append(input_budget_t *b, size_t *held, size_t own, K_parser_t *parser, const void *data,
                        size_t len)
{
    if (!held || !parser || (len && !data))
        return K_EINVAL;
    // The share is set from the parser's real content plus the new bytes, so bytes consumed since
    // the last call are settled here too.
    if (!input_budget_hold_beyond(b, held, own, K_parser_remaining(parser) + len))
        return K_ETOOBIG;
    int rc = K_parser_append(parser, data, len);
    if (rc != K_OK)
        input_budget_hold_beyond(b, held, own, K_parser_remaining(parser));
    return rc;
}

int input_budget_read_io(input_budget_t *b, size_t *held, size_t own, K_io_t *io, K_parser_t *parser, size_t max,
                         size_t *got)
{
    if (got)
        *got = 0;
    if (!io || !parser || !held)
        return K_EINVAL;
    uint8_t chunk[16384];
    size_t total = 0;
    while (!max || total < max) {
        size_t n = 0;
        // With max 20000, full reads ask for 16384 and then 3616 bytes, so the cap is never
        // overshot.
        const size_t want = max ? std::min(sizeof chunk, max - total) : sizeof chunk;
        int rc = K_io_read(io, chunk, want, &n);
        if (rc == K_EWOULDBLOCK)
            return K_OK;
        // An error after some bytes were appended is answered with K_OK, so the caller handles
        // those bytes first.
        if (rc != K_OK)
            return total > 0 ? K_OK : rc;
        if ((rc = input_budget_append(b, held, own, parser, chunk, n)) != K_OK)
            return rc;
        total += n;
        if (got)
            *got = total;
    }
    return K_OK;
}

} // extern "C"
