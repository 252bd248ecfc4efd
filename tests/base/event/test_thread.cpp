// Threads, mutexes and condition variables.
#include <gtest/gtest.h>

#include <atomic>

#include "kstd/thread.h"

namespace {

// The state a test and its producers share: mutex guards value and ready, and cond announces a
// change of ready. It has to outlive every thread given its address, so the tests join before it
// leaves scope.
struct Shared {
    K_mutex_t *mutex = K_mutex_create(0);
    K_cond_t *cond = K_cond_create();
    int value = 0;
    bool ready = false;
    ~Shared()
    {
        K_cond_destroy(cond);
        K_mutex_destroy(mutex);
    }
};

// Adds 1000 to value, taking the mutex anew for each step so that several producers can
// interleave, then sets ready and wakes the waiters while still holding the lock.
void producer(void *arg)
{
    auto *s = static_cast<Shared *>(arg);
    for (int i = 0; i < 1000; ++i) {
        K_mutex_lock(s->mutex);
        ++s->value;
        K_mutex_unlock(s->mutex);
    }
    K_mutex_lock(s->mutex);
    s->ready = true;
    K_cond_broadcast(s->cond);
    K_mutex_unlock(s->mutex);
}

TEST(kstd_event_thread, threads_count_under_a_mutex_and_signal)
{
    Shared s;
    K_thread_t *t[4];
    for (auto &th : t)
        ASSERT_EQ(K_OK, K_thread_create(&th, producer, &s));
    K_mutex_lock(s.mutex);
    // ready turns true when the first producer finishes, so the other three may still be counting
    // here. Testing it under the mutex covers a broadcast sent before the wait began.
    while (!s.ready)
        K_cond_wait(s.cond, s.mutex);
    K_mutex_unlock(s.mutex);
    for (auto &th : t) {
        EXPECT_FALSE(K_thread_is_current(th));
        ASSERT_EQ(K_OK, K_thread_join(th));
    }
    // 4 threads times 1000 steps. Every writer has been joined, so the read needs no lock.
    EXPECT_EQ(4000, s.value);
}

TEST(kstd_event_thread, timedwait_times_out_and_recursive_mutex)
{
    Shared s;
    K_mutex_lock(s.mutex);
    EXPECT_EQ(K_ETIMEOUT, K_cond_timedwait(s.cond, s.mutex, 5));
    K_mutex_unlock(s.mutex);

    K_mutex_t *r = K_mutex_create(1);
    K_mutex_lock(r);
    EXPECT_EQ(K_OK, K_mutex_trylock(r)); // the owner may take it again
    // Two successful takes need two releases before the mutex may be destroyed.
    K_mutex_unlock(r);
    K_mutex_unlock(r);
    K_mutex_destroy(r);

    K_mutex_lock(s.mutex);
    std::atomic<int> got{-1};
    K_thread_t *t;
    ASSERT_EQ(K_OK, K_thread_create(
                        &t, [](void *arg) { *static_cast<std::atomic<int> *>(arg) = 0; }, &got));
    ASSERT_EQ(K_OK, K_thread_join(t));
    EXPECT_EQ(0, got.load());
    // Another thread cannot take a mutex this thread holds.
    struct Arg {
        K_mutex_t *m;
        std::atomic<int> rc;
    } a{s.mutex, {0}};
    K_thread_t *other;
    ASSERT_EQ(K_OK, K_thread_create(
                        &other,
                        [](void *p) {
                            auto *x = static_cast<Arg *>(p);
                            x->rc = K_mutex_trylock(x->m);
                        },
                        &a));
    ASSERT_EQ(K_OK, K_thread_join(other));
    EXPECT_EQ(K_EBUSY, a.rc.load());
    K_mutex_unlock(s.mutex);
    EXPECT_EQ(K_EINVAL, K_thread_create(nullptr, producer, &s));
}

// A wait with a timeout meant as "for ever" waits for the signal instead of
// timing out at once.
TEST(kstd_event_thread, timedwait_with_a_very_long_timeout_waits_for_the_signal)
{
    Shared s;
    K_mutex_lock(s.mutex); // held until the wait below releases it
    K_thread_t *t;
    ASSERT_EQ(K_OK, K_thread_create(&t, producer, &s));
    int rc = K_OK;
    // A deadline formed as now + UINT64_MAX in 64 bits would wrap to a moment already past; rc
    // would then end this loop before ready is set.
    while (!s.ready && rc == K_OK)
        rc = K_cond_timedwait(s.cond, s.mutex, UINT64_MAX);
    K_mutex_unlock(s.mutex);
    ASSERT_EQ(K_OK, K_thread_join(t));
    EXPECT_EQ(K_OK, rc);
    EXPECT_EQ(1000, s.value);
}

}  // namespace
