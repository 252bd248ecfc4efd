/* Random bytes from the operating system's generator (getrandom), for
 * identifiers and keys.
 *
 * Results follow common.h. */
#ifndef KSTD_RANDOM_H
#define KSTD_RANDOM_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills buf with len random bytes. K_OK, or K_EIO when the system cannot
 * supply them (buf is then zeroed rather than left predictable). */
K_API int K_random_bytes(void *buf, size_t len);

/* A random 64-bit number, for identifiers (drawn from the system generator
 * 64 at a time per thread; a forked child draws its own). Should the system
 * generator fail
 * (it does not on a running Linux system), a mix of clocks and the process
 * id is returned instead: unique enough for an identifier, so never use
 * this for keys; use K_random_bytes and check its result. */
K_API uint64_t K_random_u64(void);

#ifdef __cplusplus
}
#endif

#endif
