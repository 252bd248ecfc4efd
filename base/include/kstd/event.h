/* Event loops: one loop per thread runs queued tasks, timers, cross-thread
 * triggers and the events of the io objects attached to it (kstd/io.h).
 *
 * Result convention: int-returning calls answer K_OK or a K_E* code
 * (common.h).
 *
 * Threads: a loop is run by one thread at a time (K_event_run). Every
 * callback of a loop runs on that thread, never inside the call that
 * scheduled it. Calls marked "any thread" may be made from other threads;
 * all others belong to the loop's thread (or to any single thread while the
 * loop is not running).
 *
 * Liveness: a timer or trigger that was stopped or removed never calls its
 * callback afterwards, even when its expiry or signal was already queued. */
#ifndef KSTD_EVENT_H
#define KSTD_EVENT_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_event K_event_t;

/* ------------------------------------------------------------------- loops */

/* A new loop (flags: none defined yet, pass 0). NULL when out of memory.
 * Any thread. */
K_API K_event_t *K_event_create(unsigned flags);

/* Frees the loop; it must not be running. Io objects still attached are
 * detached (not destroyed: they stay the caller's); timers and triggers
 * still added are freed and their handles become invalid; queued tasks are
 * dropped without running. NULL is ignored. */
K_API void K_event_destroy(K_event_t *loop);

/* Runs the loop on the calling thread until K_event_done (or the end of
 * K_event_done_with_disconnect). Returns at once, consuming the request,
 * when done was asked before the run began. K_EBUSY when another thread
 * runs the loop. */
K_API int K_event_run(K_event_t *loop);

/* Runs what is ready now without waiting; returns the number of callbacks
 * and internal steps run. For tests and for callers with a loop of their
 * own. */
K_API size_t K_event_poll(K_event_t *loop);

/* Waits up to timeout_ms for one step and runs it; returns the number of
 * steps run (0 on timeout). */
K_API size_t K_event_run_once(K_event_t *loop, uint32_t timeout_ms);

/* Ends K_event_run soon (after the callback running now). Any thread. */
K_API void K_event_done(K_event_t *loop);

/* Disconnects every io attached to the loop (each flushes its output and
 * reports its disconnected event), then ends the loop when all of them have
 * closed or after ms milliseconds, whichever comes first. Any thread. */
K_API void K_event_done_with_disconnect(K_event_t *loop, uint32_t ms);

/* 1 when the calling thread is running the loop now. Any thread. */
K_API int K_event_is_loop_thread(const K_event_t *loop);

/* ------------------------------------------------------------------- tasks */

typedef void (*K_event_task_cb)(K_event_t *loop, void *arg);

/* Queues cb(loop, arg) to run once on the loop, after the callback running
 * now; tasks queued by one thread run in the order queued. Any thread.
 * K_EINVAL for a NULL loop or callback. */
K_API int K_event_queue_task(K_event_t *loop, K_event_task_cb cb, void *arg);

/* Drops every queued task of callback cb with argument arg (an object being
 * destroyed cancels the tasks it queued). A task is known by both: two
 * owners may queue the same argument (two kinds of object numbered from 1
 * each), and cancelling one must never drop the other's work. Returns the
 * number dropped. Called on the loop's thread it guarantees that none of
 * them runs afterwards. */
K_API size_t K_event_cancel_tasks(K_event_t *loop, K_event_task_cb cb, void *arg);

/* ------------------------------------------------------------------ timers */

typedef struct K_event_timer K_event_timer_t;
typedef void (*K_event_timer_cb)(K_event_timer_t *timer, void *arg);

/* Timer modes. Choose ONESHOT for a timeout or a delay (the timer stops
 * itself before its callback runs; start it again for another round), and
 * PERIODIC for a heartbeat or a reaper (it fires every interval, measured
 * from the planned expiry, until stopped). */
enum {
    K_EVENT_TIMER_ONESHOT = 0,
    K_EVENT_TIMER_PERIODIC = 1,
};

/* A stopped timer on the loop. NULL for a NULL loop or callback or an
 * unknown mode. Freed with K_event_timer_remove (or with the loop). */
K_API K_event_timer_t *K_event_timer_add(K_event_t *loop, K_event_timer_cb cb, void *arg, int mode);

/* Removes and frees the timer; it never fires afterwards. Safe inside its own
 * callback. NULL is ignored. */
K_API void K_event_timer_remove(K_event_timer_t *timer);

/* Starts a stopped timer to fire after ms milliseconds (the interval is
 * kept for later resets). A running timer is left as it is (not restarted).
 * K_EINVAL for a periodic timer with 0 ms. */
K_API int K_event_timer_start(K_event_timer_t *timer, uint64_t ms);

/* (Re)starts the timer to fire ms from now, whether it runs or not; ms 0
 * keeps the current interval. A pending expiry of the earlier run is
 * dropped. */
K_API int K_event_timer_reset(K_event_timer_t *timer, uint64_t ms);

/* Stops the timer; an expiry already queued is dropped. Stopping a stopped
 * timer does nothing. */
K_API int K_event_timer_stop(K_event_timer_t *timer);

/* 1 while the timer runs (started and not yet fired, for a one-shot timer),
 * 0 when stopped. */
K_API int K_event_timer_get_status(const K_event_timer_t *timer);

/* The interval in milliseconds last given to start or reset. */
K_API uint64_t K_event_timer_get_interval(const K_event_timer_t *timer);

/* ---------------------------------------------------------------- triggers */

typedef struct K_event_trigger K_event_trigger_t;
typedef void (*K_event_trigger_cb)(K_event_trigger_t *trigger, void *arg);

/* A trigger on the loop: other threads signal it and cb(trigger, arg) runs
 * on the loop. NULL for a NULL loop or callback. Any thread. */
K_API K_event_trigger_t *K_event_trigger_add(K_event_t *loop, K_event_trigger_cb cb, void *arg);

/* Signals the trigger: its callback runs once on the loop. Signals that
 * arrive before the callback has started are merged into that one call.
 * Any thread, as long as the trigger has not been removed (the caller's own
 * locking must ensure that). */
K_API void K_event_trigger_signal(K_event_trigger_t *trigger);

/* Removes and frees the trigger; a signal already queued is dropped. Safe
 * inside its own callback. NULL is ignored. */
K_API void K_event_trigger_remove(K_event_trigger_t *trigger);

#ifdef __cplusplus
}
#endif

#endif
