/* Common definitions of the kstd base layer: export macro, result codes,
 * memory ownership and bounded formatting.
 *
 * Result convention of kstd: functions that can fail return an int, K_OK (0)
 * on success or one of the K_E* codes below. Functions that hand out memory
 * say so in their comment; such memory comes from malloc and is released with
 * K_free (free works too, but K_free keeps callers independent of that). */
#ifndef KSTD_COMMON_H
#define KSTD_COMMON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define K_API __attribute__((visibility("default")))
#define K_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. The numbers are part of the interface: callers compare
 * against them (1 would block, 3 io error, 9 missing file, 12 too large,
 * 14 invalid use). */
enum {
    K_OK = 0,
    K_EWOULDBLOCK = 1, /* nothing to read / cannot write now; try again later */
    K_EINCOMPLETE = 2, /* input ends before a whole item; nothing consumed     */
    K_EIO = 3,         /* io error (see the object's error text)               */
    K_ENOMEM = 4,      /* allocation failed or a size limit was reached         */
    K_ECHECKSUM = 5,   /* checksum or LRC mismatch                              */
    K_EPARSE = 6,      /* malformed input                                       */
    K_ENOTFOUND = 7,   /* no such item                                          */
    K_EBUSY = 8,       /* in use                                                */
    K_ENOENT = 9,      /* file or path does not exist                           */
    K_EEXIST = 10,     /* already exists                                        */
    K_EPERM = 11,      /* permission denied                                     */
    K_ETOOBIG = 12,    /* larger than the allowed limit                         */
    K_ETIMEOUT = 13,   /* timed out                                             */
    K_EINVAL = 14,     /* invalid use or argument                               */
    K_ECLOSED = 15,    /* the peer or the object is closed                      */
    K_EUNSUPPORTED = 16, /* not supported here                                  */
    K_ERANGE = 17,     /* a number does not fit                                 */
};

/* Static English text of a result code ("unknown error" for others). */
K_API const char *K_strerror(int code);

/* Allocation. Every pointer that kstd hands to a caller to release is
 * released with K_free (NULL is ignored). */
K_API void *K_malloc(size_t size);
K_API void *K_calloc(size_t count, size_t size);
K_API void *K_realloc(void *ptr, size_t size);
K_API char *K_strdup(const char *text);          /* NULL for NULL */
K_API char *K_strndup(const char *text, size_t n);
K_API void K_free(void *ptr);

/* Bounded formatting into buf of size bytes: never writes past buf, always
 * NUL-terminates when size > 0. Returns the number of characters stored
 * (without the NUL), which is less than the full length when truncated. */
K_API int K_snprintf(char *buf, size_t size, const char *fmt, ...) K_PRINTF_LIKE(3, 4);
K_API int K_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) K_PRINTF_LIKE(3, 0);

/* Formats into new memory; caller frees with K_free. NULL on failure. */
K_API char *K_str_printf(const char *fmt, ...) K_PRINTF_LIKE(1, 2);
K_API char *K_str_vprintf(const char *fmt, va_list ap) K_PRINTF_LIKE(1, 0);

/* Prints to standard output and flushes it. Returns the characters written. */
K_API int K_printf(const char *fmt, ...) K_PRINTF_LIKE(1, 2);

#ifdef __cplusplus
}
#endif

#endif
