// Random bytes from the kernel's generator.
#include "kstd/random.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

extern "C" {

K_API int K_random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::memset(buf, 0, len);
            return K_EIO;
        }
        got += static_cast<size_t>(n);
    }
    return K_OK;
}

namespace {

// Identifiers are drawn from the kernel 64 at a time, per thread, instead of
// with a system call each. A forked child starts with an empty pool, so it
// never repeats the numbers its parent hands out next.
thread_local uint64_t t_ids[64];
thread_local size_t t_ids_left = 0;

void forget_ids() { t_ids_left = 0; }

} // namespace

K_API uint64_t K_random_u64(void)
{
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_ids) == 0;
    (void)registered;
    if (t_ids_left == 0 && K_random_bytes(t_ids, sizeof t_ids) == K_OK)
        t_ids_left = 64;
    if (t_ids_left > 0)
        return t_ids[--t_ids_left];
    uint64_t v;
    // No kernel randomness: still distinct per call and process.
    static std::atomic<uint64_t> counter;
    struct timespec a, b;
    clock_gettime(CLOCK_REALTIME, &a);
    clock_gettime(CLOCK_MONOTONIC, &b);
    v = static_cast<uint64_t>(a.tv_sec) * 1000000000u + static_cast<uint64_t>(a.tv_nsec);
    v ^= (static_cast<uint64_t>(b.tv_nsec) << 32) ^ static_cast<uint64_t>(getpid()) ^ (++counter * 0x9E3779B97F4A7C15ULL);
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDULL;
    v ^= v >> 33;
    return v;
}

} // extern "C"
