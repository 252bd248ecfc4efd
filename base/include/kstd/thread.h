/* Threads, mutexes, condition variables and sleeping, for the few places that
 * run work beside an event loop (a loop's own thread, an IP server thread).
 *
 * Result convention: int-returning calls answer K_OK or a K_E* code
 * (common.h). Every create has its destroy; handles are not copied. */
#ifndef KSTD_THREAD_H
#define KSTD_THREAD_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ----------------------------------------------------------------- threads */

typedef struct K_thread K_thread_t;
typedef void (*K_thread_fn)(void *arg);

/* Starts fn(arg) on a new joinable thread. K_OK with *thread set, K_ENOMEM
 * when no thread could be started. */
K_API int K_thread_create(K_thread_t **thread, K_thread_fn fn, void *arg);
/* Waits for the thread to end and frees the handle. K_EINVAL for NULL or
 * when called from the thread itself (the handle is then kept). */
K_API int K_thread_join(K_thread_t *thread);
/* 1 when the calling thread is this thread. */
K_API int K_thread_is_current(const K_thread_t *thread);

/* ----------------------------------------------------------------- mutexes */

typedef struct K_mutex K_mutex_t;

/* A mutex; with recursive set the owner may lock it again (and must unlock
 * it as often). NULL when out of memory. */
K_API K_mutex_t *K_mutex_create(int recursive);
K_API void K_mutex_destroy(K_mutex_t *mutex);      /* NULL is ignored; must be unlocked */
K_API void K_mutex_lock(K_mutex_t *mutex);
K_API int K_mutex_trylock(K_mutex_t *mutex);       /* K_OK when taken, K_EBUSY otherwise */
K_API void K_mutex_unlock(K_mutex_t *mutex);

/* ------------------------------------------------------ condition variables */

typedef struct K_cond K_cond_t;

K_API K_cond_t *K_cond_create(void);
K_API void K_cond_destroy(K_cond_t *cond);         /* NULL is ignored */
/* Releases mutex (locked once by the caller), waits for a signal and locks it
 * again. Wake-ups may be spurious: wait in a loop on the guarded condition. */
K_API void K_cond_wait(K_cond_t *cond, K_mutex_t *mutex);
/* As K_cond_wait, for at most ms milliseconds: K_OK when signalled,
 * K_ETIMEOUT when the time ran out. */
K_API int K_cond_timedwait(K_cond_t *cond, K_mutex_t *mutex, uint64_t ms);
K_API void K_cond_signal(K_cond_t *cond);
K_API void K_cond_broadcast(K_cond_t *cond);

/* ---------------------------------------------------------------- sleeping */

K_API void K_usleep(uint64_t microseconds);
K_API void K_msleep(uint64_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
