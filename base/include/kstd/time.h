/* Time: wall-clock seconds, monotonic milliseconds for timeouts, broken-down
 * local and UTC time (thread-safe), and sleeping.
 *
 * Results follow common.h. */
#ifndef KSTD_TIME_H
#define KSTD_TIME_H

#include <time.h>

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds / milliseconds since 1970-01-01 00:00:00 UTC. */
K_API int64_t K_time_unix(void);
K_API int64_t K_time_unix_ms(void);

/* Milliseconds of a clock that never jumps (for timeouts and durations);
 * its zero is arbitrary. */
K_API uint64_t K_time_monotonic_ms(void);

/* Broken-down local time / UTC of t (Unix seconds) into *out; safe to call
 * from any thread. K_OK, or K_EINVAL when out is NULL or t cannot be
 * represented. */
K_API int K_time_tolocal(int64_t t, struct tm *out);
K_API int K_time_toutc(int64_t t, struct tm *out);

/* The UTC time text "YYYY-MM-DDTHH:MM:SSZ" (ISO 8601) to Unix seconds.
 * K_OK, or K_EPARSE for any other form or an impossible date or time. */
K_API int K_time_parse_utc(const char *text, int64_t *out);

/* Sleeps the calling thread for at least ms milliseconds / us microseconds. */
K_API void K_time_sleep_ms(uint64_t ms);
K_API void K_time_sleep_us(uint64_t us);

#ifdef __cplusplus
}
#endif

#endif
