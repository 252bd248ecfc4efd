/* Logging: a log object to which modules are attached that write accepted
 * lines to a file, keep them in a memory buffer, or print them to a stream;
 * each module chooses lines by level and, optionally, by tag object.
 *
 * A line is logged with a level (a single bit) and a tag object (any pointer
 * the caller uses to say whose line it is, such as a device; may be NULL). A
 * module accepts the line when the level is in its mask and, if the module
 * has a tag, the line's tag is that same pointer. The message is formatted
 * only when some module accepts it, and a log whose modules all have masks
 * without that level returns after one atomic load, so disabled logging
 * costs next to nothing.
 *
 * Line layout: "YYYY-MM-DD HH:MM:SS.mmm LEVEL" (local time; the level name
 * padded to the longest name), then the module's prefix, then the message,
 * then a line end unless the message already ends with one. A blank
 * separates the level from the rest unless the prefix starts with a blank.
 * Module flags can leave out the time and the level.
 *
 * Threads: every call may be made from any thread. Lines from several
 * threads never mix within a line, and each module keeps the order in which
 * lines were accepted. File and stream modules queue their lines (bounded
 * per module) and one writer thread of the log object writes them, so a
 * logging thread never waits for the disk: when a module's queue is full the
 * line is dropped and counted, and a line "... N log lines dropped" is
 * written once there is room again. K_log_flush waits for the queues.
 *
 * Handles: a module handle stays valid until the module is removed
 * (K_log_remove, K_log_buffer_take) or the log is destroyed. */
#ifndef KSTD_LOG_H
#define KSTD_LOG_H

#include <stdio.h>

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_log K_log_t;
typedef struct K_log_module K_log_module_t;

/* The levels of this system; the names of a new log object follow them. */
enum {
    K_LOG_ERROR = 1,
    K_LOG_WARN = 2,
    K_LOG_INFO = 4,
    K_LOG_DETAIL = 8,
    K_LOG_TRACE = 16,
    K_LOG_IO = 32,
    K_LOG_DEBUG = 64,
};
#define K_LOG_ALL 0xFFFFFFFFu /* every level */

/* Module flags. */
enum {
    K_LOG_NO_TIME = 1,       /* leave the time stamp out            */
    K_LOG_NO_LEVEL = 2,      /* leave the level name out            */
    K_LOG_FILE_TRUNCATE = 4, /* file modules: empty the file first (else lines are appended) */
};

/* Stream selectors of K_log_add_stream. */
enum { K_LOG_STDOUT = 0, K_LOG_STDERR = 1 };

/* A log object without modules; level names ERROR, WARN, INFO, DETAIL,
 * TRACE, IO, DEBUG for the bits 1 to 64, other bits are named "L<bit>". */
K_API K_log_t *K_log_create(void);
/* Flushes and removes every module, stops the writer thread. NULL ignored. */
K_API void K_log_destroy(K_log_t *log);
/* Names of the level bits 0 .. count-1 (copied; count at most 32). */
K_API int K_log_set_level_names(K_log_t *log, const char *const *names, size_t count);

/* Adding modules. A new module accepts nothing (mask 0) until its mask is
 * set: set its tag and prefix first, then the mask, so that it never sees a
 * line it should not. NULL on failure.
 *   file:   appends to path (created with mode 0640 when missing; opened at
 *           once, so NULL when it cannot be opened); queue_limit bytes of
 *           lines may wait for the writer thread (0: 1 MiB).
 *   buffer: keeps lines in memory; when the text would exceed size_limit
 *           bytes (0: no limit) or a line is older than age_limit_s seconds
 *           (0: no limit) the oldest lines are dropped; a single line longer
 *           than size_limit is cut to it.
 *   stream: K_LOG_STDOUT or K_LOG_STDERR, queued like a file.
 *   fp:     a stdio stream of the caller (not closed by the log), queued. */
K_API K_log_module_t *K_log_add_file(K_log_t *log, const char *path, size_t queue_limit, unsigned flags);
K_API K_log_module_t *K_log_add_buffer(K_log_t *log, size_t size_limit, unsigned age_limit_s, unsigned flags);
K_API K_log_module_t *K_log_add_stream(K_log_t *log, int which, size_t queue_limit, unsigned flags);
K_API K_log_module_t *K_log_add_fp(K_log_t *log, FILE *fp, size_t queue_limit, unsigned flags);

/* Module settings; K_EINVAL when the module is not attached to log. */
K_API int K_log_module_set_mask(K_log_t *log, K_log_module_t *mod, unsigned mask);
K_API int K_log_module_set_tag(K_log_t *log, K_log_module_t *mod, const void *tag);   /* NULL: any tag */
K_API int K_log_module_set_prefix(K_log_t *log, K_log_module_t *mod, const char *prefix);

/* Removes a module: its queued lines are written first, a file is closed.
 * K_EINVAL when it is not attached to log. */
K_API int K_log_remove(K_log_t *log, K_log_module_t *mod);

/* Buffer modules: the collected text (new memory, K_free; "" when empty;
 * *len may be NULL). take also removes the module; read leaves it. NULL when
 * mod is not a buffer module of log. */
K_API char *K_log_buffer_take(K_log_t *log, K_log_module_t *mod, size_t *len);
K_API char *K_log_buffer_read(K_log_t *log, K_log_module_t *mod, size_t *len);

/* Number of lines a module dropped because its queue or buffer was full. */
K_API uint64_t K_log_module_dropped(K_log_t *log, K_log_module_t *mod);

/* 1 when a line of this level and tag would be accepted by some module. */
K_API int K_log_would_log(const K_log_t *log, unsigned level, const void *tag);

/* Logs one line. log NULL, fmt NULL or no accepting module: nothing. */
K_API void K_log_printf(K_log_t *log, unsigned level, const void *tag, const char *fmt, ...) K_PRINTF_LIKE(4, 5);
K_API void K_log_vprintf(K_log_t *log, unsigned level, const void *tag, const char *fmt, va_list ap)
    K_PRINTF_LIKE(4, 0);
/* Logs text as it is (no format characters interpreted). */
K_API void K_log_write(K_log_t *log, unsigned level, const void *tag, const char *text);

/* Waits until every queued line has been handed to its file or stream. */
K_API void K_log_flush(K_log_t *log);

#ifdef __cplusplus
}
#endif

#endif
