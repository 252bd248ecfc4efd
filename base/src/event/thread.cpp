// Threads, mutexes and condition variables as thin wrappers of the standard
// library, for callers that need them behind a C interface.
#include "kstd/thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Huge waits mean "for ever": cut at a century so that the deadline cannot
// wrap around into the past.
constexpr uint64_t kMaxMs = uint64_t{100} * 366 * 24 * 3600 * 1000;

// The cut also keeps the cast below positive: UINT64_MAX would become -1 as int64_t. The limit is
// 3,162,240,000,000 ms, about 3.16e18 ns, which still fits a signed 64-bit nanosecond count.
std::chrono::milliseconds clamp_ms(uint64_t ms)
{
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMaxMs)));
}

}  // namespace

struct K_thread {
    std::thread thread;
};

// Holds both kinds of mutex but uses just the one that recursive selects, so that flag must not
// change after construction. The lock, try_lock and unlock names let the standard condition
// variable take a K_mutex directly.
struct K_mutex {
    explicit K_mutex(bool r) : recursive(r) {}
    bool recursive;
    std::mutex plain;
    std::recursive_mutex rec;

    void lock()
    {
        if (recursive)
            rec.lock();
        else
            plain.lock();
    }
    bool try_lock() { return recursive ? rec.try_lock() : plain.try_lock(); }
    void unlock()
    {
        if (recursive)
            rec.unlock();
        else
            plain.unlock();
    }
};

// The _any variant is needed because std::condition_variable accepts only a
// std::unique_lock<std::mutex>, not a K_mutex.
struct K_cond {
    std::condition_variable_any cv;
};

extern "C" {

int K_thread_create(K_thread_t **thread, K_thread_fn fn, void *arg)
{
    if (!thread || !fn)
        return K_EINVAL;
    *thread = nullptr;
    K_thread *t = new (std::nothrow) K_thread();
    if (!t)
        return K_ENOMEM;
    try {
        // The new thread may run fn before the caller's *thread is set, so fn must not count on
        // finding its handle there.
        t->thread = std::thread([fn, arg] { fn(arg); });
    } catch (const std::system_error &) {
        delete t;
        return K_ENOMEM;
    }
    *thread = t;
    return K_OK;
}

// A successful join frees the handle, so it must not be used afterwards. A thread that tries to
// join itself gets K_EINVAL instead of a deadlock, and its handle stays valid.
int K_thread_join(K_thread_t *thread)
{
    if (!thread || thread->thread.get_id() == std::this_thread::get_id())
        return K_EINVAL;
    if (thread->thread.joinable())
        thread->thread.join();
    delete thread;
    return K_OK;
}

int K_thread_is_current(const K_thread_t *thread)
{
    return thread && thread->thread.get_id() == std::this_thread::get_id();
}

K_mutex_t *K_mutex_create(int recursive)
{
    return new (std::nothrow) K_mutex(recursive != 0);
}

void K_mutex_destroy(K_mutex_t *mutex)
{
    delete mutex;
}

void K_mutex_lock(K_mutex_t *mutex)
{
    if (mutex)
        mutex->lock();
}

// On a recursive mutex the owner succeeds again, and each success needs its own unlock.
int K_mutex_trylock(K_mutex_t *mutex)
{
    if (!mutex)
        return K_EINVAL;
    return mutex->try_lock() ? K_OK : K_EBUSY;
}

void K_mutex_unlock(K_mutex_t *mutex)
{
    if (mutex)
        mutex->unlock();
}

K_cond_t *K_cond_create(void)
{
    return new (std::nothrow) K_cond();
}

void K_cond_destroy(K_cond_t *cond)
{
    delete cond;
}

// The caller must hold mutex; it is released while waiting and held again on return. Only one
// level is released, so a recursive mutex locked twice stays locked during the wait. Wakeups can
// be spurious: test the condition in a loop.
void K_cond_wait(K_cond_t *cond, K_mutex_t *mutex)
{
    if (!cond || !mutex)
        return;
    cond->cv.wait(*mutex);
}

// K_OK may also mean a spurious wakeup. Each call starts the full ms again, so a loop with one
// overall deadline has to pass the time remaining.
int K_cond_timedwait(K_cond_t *cond, K_mutex_t *mutex, uint64_t ms)
{
    if (!cond || !mutex)
        return K_EINVAL;
    return cond->cv.wait_for(*mutex, clamp_ms(ms)) == std::cv_status::timeout ? K_ETIMEOUT : K_OK;
}

void K_cond_signal(K_cond_t *cond)
{
    if (cond)
        cond->cv.notify_one();
}

void K_cond_broadcast(K_cond_t *cond)
{
    if (cond)
        cond->cv.notify_all();
}

void K_usleep(uint64_t microseconds)
{
    // The same century limit, expressed in microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(std::min(microseconds, kMaxMs * 1000))));
}

void K_msleep(uint64_t milliseconds)
{
    std::this_thread::sleep_for(clamp_ms(milliseconds));
}

}  // extern "C"
