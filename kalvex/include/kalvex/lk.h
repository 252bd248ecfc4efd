/* Event-driven client of the Kalvex payment server: one TLS connection on a
 * kstd event loop carrying key=value transactions, with every outcome
 * reported as an event on that loop.
 *
 * Wire protocol: each request and answer is one frame STX, identifier, FS,
 * body, ETX. The library numbers the requests of a connection 1, 2, 3... in
 * decimal; an answer carries its request's identifier, so several
 * transactions may be in flight and their answers may come in any order. A
 * request body is key=value lines ended by CR LF, a value holding '"', CR,
 * LF or blanks at either end being quoted ("" for a quote). An answer body
 * is raw text (a CSV list) when its first non-empty line holds no '=',
 * otherwise key=value lines. Answers are capped at 64 MiB.
 *
 * Result convention: int-returning calls answer K_OK (0) or a K_E* code of
 * kstd/common.h (K_EINVAL invalid use, K_EIO no connection could be opened,
 * K_EBUSY already sent, K_ETOOBIG request too large); LK_conn_error gives
 * the text of the last failure.
 *
 * Threads: a connection and its transactions belong to the thread that runs
 * their loop; every call except LK_conn_init and LK_conn_destroy (allowed on
 * any single thread while the loop is not running) is made there, and every
 * callback runs there, never inside a call of this library.
 *
 * Events (the event argument of LK_conn_event_cb):
 *   1  LK_EVENT_CONNECTED     the connection is up (TLS handshake done)
 *   2  LK_EVENT_DISCONNECTED  the connection closed in order: by the server,
 *                             after the idle time-out, or by LK_conn_disconnect
 *                             or LK_conn_change_server
 *   3  LK_EVENT_CONN_ERROR    the connection could not be opened (name lookup,
 *                             connect, TLS handshake or certificate check) or
 *                             failed, or the server broke the framing
 *  16  LK_EVENT_ANSWERED      the transaction's answer is there
 *  17  LK_EVENT_SEND_FAILED   the transaction was sent but no answer will come:
 *                             the connection could not be opened, or closed or
 *                             failed before the answer
 *  18  LK_EVENT_BAD_ANSWER    the answers could not be read: the server broke
 *                             the framing or sent an answer over the cap; the
 *                             connection is dropped and every transaction in
 *                             flight on it gets this event
 * A connection event comes before the failures it causes; LK_conn_error
 * holds the reason for both. Every transaction that LK_trans_send accepted
 * gets exactly one of 16, 17 and 18, unless LK_trans_delete came first. */
#ifndef KALVEX_LK_H
#define KALVEX_LK_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/tls.h"

#define LK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LK_conn LK_conn_t;
typedef struct LK_trans LK_trans_t;

enum {
    LK_EVENT_CONNECTED = 1,
    LK_EVENT_DISCONNECTED = 2,
    LK_EVENT_CONN_ERROR = 3,
    LK_EVENT_ANSWERED = 16,
    LK_EVENT_SEND_FAILED = 17,
    LK_EVENT_BAD_ANSWER = 18,
};

/* Connection states (LK_conn_status). */
enum {
    LK_CONN_DOWN = 0,
    LK_CONN_CONNECTING = 1,
    LK_CONN_UP = 2,
};

/* Answer types (LK_trans_response_type). */
enum {
    LK_RESPONSE_NONE = 0, /* no answer (yet) */
    LK_RESPONSE_DICT = 1, /* key=value lines */
    LK_RESPONSE_RAW = 2,  /* raw text (CSV) */
};

/* Event callback: the connection, its user data (LK_conn_set_userdata), the
 * event number, and the transaction (NULL for events 1 to 3). The callback
 * may delete the transaction and may call any function of this header,
 * LK_conn_destroy included. */
typedef void (*LK_conn_event_cb)(LK_conn_t *conn, void *userdata, int event, LK_trans_t *trans);

/* Called with every io the library creates, before it is attached to the
 * loop (to add a trace hook with K_io_add_trace, for example). */
typedef void (*LK_conn_iocreate_cb)(K_io_t *io, void *arg);

/* ------------------------------------------------------------ connections */

/* A connection to host:port on loop, not yet opened. NULL for a NULL loop or
 * callback, an empty host or a port outside 1..65535. Freed with
 * LK_conn_destroy. */
LK_API LK_conn_t *LK_conn_init(K_event_t *loop, LK_conn_event_cb cb, const char *host, uint32_t port);

/* Stops the connection and frees it: no event is delivered afterwards. The
 * caller's transactions stay valid for LK_trans_delete (they never get an
 * event). NULL is ignored. */
LK_API void LK_conn_destroy(LK_conn_t *conn);

/* The pointer handed to the event callback as its second argument. */
LK_API void LK_conn_set_userdata(LK_conn_t *conn, void *userdata);

LK_API void LK_conn_set_iocreate_callback(LK_conn_t *conn, LK_conn_iocreate_cb cb, void *arg);

/* Client key and certificate (PEM files) to present to the server; loaded
 * into the connection's TLS context when the next connection opens (a
 * context shared with other holders gets them too). The files are tried at
 * once: K_ENOENT, K_EPERM or K_EPARSE with the reason in LK_conn_error.
 * Both NULL: no client certificate. */
LK_API int LK_conn_set_tls_cert_files(LK_conn_t *conn, const char *key_file, const char *cert_file);

/* The TLS client context (verification level, trusted CAs) of the
 * connections opened from now on. The library takes its own reference
 * (K_tls_ctx_ref), so the caller may destroy its own at once. Without one,
 * the library uses a context that does not verify the server. */
LK_API int LK_conn_set_tls_clientctx(LK_conn_t *conn, K_tls_ctx_t *ctx);

/* Closes the connection after seconds without traffic and without a
 * transaction in flight (event 2, LK_conn_error "Idle timeout"); the next
 * send opens it again. 0 (the default) keeps it open. */
LK_API int LK_conn_set_idle_timeout(LK_conn_t *conn, uint32_t seconds);

/* Largest answer accepted, in bytes (0: the default of 64 MiB). */
LK_API int LK_conn_set_max_answer(LK_conn_t *conn, size_t bytes);

/* Identifier of the next request (default 1; counts up from there, passing
 * over identifiers of requests still waiting for their answer). */
LK_API int LK_conn_set_next_identifier(LK_conn_t *conn, uint64_t identifier);

/* Opens the connection when it is down; event 1 or 3 follows. K_OK also
 * when it is up or opening already. K_EIO when not even the attempt could
 * start (event 3 follows too). Sending opens the connection as well. */
LK_API int LK_conn_connect(LK_conn_t *conn);

/* LK_CONN_DOWN, LK_CONN_CONNECTING or LK_CONN_UP (2). */
LK_API int LK_conn_status(LK_conn_t *conn);

/* Text of the last failure or close ("" when none); owned by the
 * connection, valid until the next call on it. Never holds request values. */
LK_API const char *LK_conn_error(LK_conn_t *conn);

/* Orderly close (event 2 follows; transactions in flight get 17). K_OK also
 * when already down. */
LK_API int LK_conn_disconnect(LK_conn_t *conn);

/* Points the connection to another server for the next open; a connection
 * that is open is closed as by LK_conn_disconnect. K_EINVAL (nothing
 * changed) for an empty host or a port outside 1..65535. */
LK_API int LK_conn_change_server(LK_conn_t *conn, const char *host, uint32_t port);

/* ----------------------------------------------------------- transactions */

/* A new, empty transaction on the connection; NULL when out of memory or
 * conn is NULL. Freed with LK_trans_delete. */
LK_API LK_trans_t *LK_trans_new(LK_conn_t *conn);

/* Frees the transaction; no event is delivered for it afterwards, and a late
 * answer to it is dropped. Allowed inside the event callback and after
 * LK_conn_destroy. NULL is ignored. */
LK_API void LK_trans_delete(LK_trans_t *trans);

LK_API void LK_trans_set_userdata(LK_trans_t *trans, void *userdata);
LK_API void *LK_trans_get_userdata(LK_trans_t *trans);

/* Adds key=value to the request (a repeated key replaces the value and keeps
 * its place). Keys and values are bytes as given (Latin-1 passes
 * unchanged). K_EINVAL for a key that the framing cannot carry (empty,
 * blanks at either end, '=', CR, LF, STX, ETX or FS) or a value holding STX,
 * ETX or FS: the pair is not stored and LK_trans_send will refuse the whole
 * request. K_EBUSY once sent. */
LK_API int LK_trans_set_param(LK_trans_t *trans, const char *key, const char *value);

/* Sends the request (opening the connection when it is down; while it opens
 * the request waits). K_OK: exactly one of events 16, 17, 18 follows, later,
 * on the loop. Otherwise nothing was sent and no event follows: K_EINVAL for
 * a refused request (reason in LK_conn_error), K_EBUSY when sent before,
 * K_ETOOBIG over 64 MiB, K_EIO when no connection could be opened. */
LK_API int LK_trans_send(LK_trans_t *trans);

/* LK_RESPONSE_NONE, LK_RESPONSE_DICT or LK_RESPONSE_RAW. */
LK_API int LK_trans_response_type(LK_trans_t *trans);

/* The raw text of a LK_RESPONSE_RAW answer, NUL-terminated, *len (may be
 * NULL) its byte count; NULL for other answers. Owned by the transaction. */
LK_API const char *LK_trans_response_raw(LK_trans_t *trans, size_t *len);

/* A value of a LK_RESPONSE_DICT answer (keys compared exactly), NULL when
 * absent. Owned by the transaction. */
LK_API const char *LK_trans_response_param(LK_trans_t *trans, const char *key);

/* The whole LK_RESPONSE_DICT answer, keys in the answer's order (values may
 * hold any byte: use K_hash_dict_get_len). Owned by the transaction; NULL
 * for other answers. Callers that keep it duplicate it. */
LK_API const K_hash_dict_t *LK_trans_response_dict(LK_trans_t *trans);

#ifdef __cplusplus
}
#endif

#endif
