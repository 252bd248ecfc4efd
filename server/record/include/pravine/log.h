/* Logging of the server: one line per message on standard error with the
 * time, the level and the category. Failures, warnings and information are
 * written by default; with pravine/debug true, state traces, request and
 * reply contents and payment-server exchanges too.
 *
 * Dictionaries are logged through log_dict, which writes the value of every
 * key that may carry a password, secret, card number, track, PIN block,
 * CVV, key, MAC data or image as "<redacted>" and masks, in the other
 * values, every run of digits that is a card number (12 to 19 digits that
 * pass the Luhn check) but its last four; the identifiers an operator
 * matches the log against (p_id, the request identifier, p_groupid, ttid)
 * are written as they are. Nothing else in the server logs request
 * values. Any thread. */
#ifndef PRAVINE_LOG_H
#define PRAVINE_LOG_H

#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels. */
enum {
    LOG_FAIL = 1,   /* failures                        */
    LOG_WARN = 2,   /* warnings                        */
    LOG_INFO = 4,   /* start, stop, connections        */
    LOG_STATE = 8,  /* state traces                    */
    LOG_DATA = 16,  /* request and reply contents      */
    LOG_KALVEX = 32 /* payment-server exchanges        */
};
/* Categories. */
enum { LOG_CAT_NONE = 0, LOG_CAT_SYS = 1, LOG_CAT_CONN = 2, LOG_CAT_K_CONN = 3, LOG_CAT_TRAN = 4 };

/* Starts logging to standard error with the default levels. */
void log_init(void);
/* Adds the debug levels (pravine/debug true). */
void log_set_debug(int on);
/* Flushes and stops logging; later calls log nothing. */
void log_deinit(void);
/* Waits until every line logged so far is written (any thread). */
void log_flush(void);
/* 1 when a line of this level would be written. */
int log_enabled(unsigned level);

/* One line. obj is the object the line is about (unused in the text). The
 * text is cut at 2047 characters. */
void log_msg(unsigned level, const void *obj, unsigned category, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* One line of text written whole, however long (a reason from outside that
 * must not lose its end). */
void log_text(unsigned level, const void *obj, unsigned category, const char *text);
/* A dictionary as one line "<what>: key=value, ..." with the redactions
 * described above. */
void log_dict(unsigned level, unsigned category, const char *what, const K_hash_dict_t *dict);
/* The redacted form of one value (new text, K_free). */
char *log_redact_value(const char *key, const char *value);
/* 1 when the values of key are never logged. */
int log_key_is_secret(const char *key);
/* Connection traces see plain text under TLS: they are never written. */
void log_io_trace(K_io_t *io, int type, const uint8_t *data, size_t len, void *arg);
const char *log_category_name(unsigned category);

#ifdef __cplusplus
}
#endif

#endif
