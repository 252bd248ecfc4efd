/* Request server: per connection an input parser and an output buffer;
 * detects the framing of every request, parses it, creates a transaction
 * record answering on the connection, asks the dispatcher for its machine
 * and runs that machine as a task on the event loop until the record is
 * answered and destroyed. Parks new work while a configuration change is
 * pending and cancels the records of a connection that goes away.
 *
 * Memory is bounded as a whole: each connection holds at most one request's
 * worth of unread input, the unread input of all connections together stays
 * within a budget, half-received requests time out, and the number of
 * connections is capped; beyond a limit the client gets an error answer in
 * its framing and the connection is closed. A connection without a request
 * (nothing arriving, nothing being answered) is closed after the idle time,
 * and at the cap the connection idle longest is closed to make room for a
 * new one; only when none is idle is the new client turned away. Loop
 * thread only. */
#ifndef PRAVINE_REQSERVER_H
#define PRAVINE_REQSERVER_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/io.h"
#include "pravine/route.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rs_conn rs_conn_t;

/* Limits; 0 in a field of reqserver_configure keeps its default. */
typedef struct reqserver_limits {
    size_t max_connections;  /* connections served at once (default 2048; INI pravine/maxconnections) */
    size_t max_request;      /* largest request on the wire (default CODEC_MAX_MESSAGE)    */
    size_t input_budget;     /* unread input of all connections together (default 64 MiB)  */
    uint64_t request_timeout_ms; /* a request begun must be complete within (default 60 s) */
    uint64_t reap_interval_ms;   /* device reaper period (default 300 s)                   */
    uint64_t idle_timeout_ms;    /* a connection without a request is closed after (default 300 s;
                                  * INI pravine/idletimeout in seconds) */
    size_t output_hold;      /* a connection's answers unread by its peer at which its input
                              * is no longer read until the peer reads (default 256 KiB)   */
    size_t output_budget;    /* a connection's answers unread by its peer past which it is
                              * closed (default 16 MiB)                                     */
    uint64_t close_wait_ms;  /* a connection the server closes after its answers waits this
                              * long for its peer to take them (default 5 s)                */
} reqserver_limits_t;

/* Test seam: shorter limits (call before reqserver_init). */
void reqserver_configure(const reqserver_limits_t *limits);
const reqserver_limits_t *reqserver_get_limits(void);

/* Creates the connection tables, the waiting list and the reaper, then
 * starts the listeners (listener_start). 0 with the reason in err. */
int reqserver_init(char *err, size_t errlen);
/* Without listeners (fuzzing, unit tests). */
int reqserver_init_core(void);
void reqserver_deinit(void);
/* Shutdown, once no record is left: stops the listeners and closes every
 * connection as after its answers (each close waits, within the close
 * wait, for the peer's machine to take what it was sent; an approval it did
 * not take is then taken back). The connections still open; called again
 * until none is. */
size_t reqserver_close_for_shutdown(void);

/* Connections. reqserver_conn_open registers a connection (io may be NULL
 * for an in-process client whose answers stay in its output buffer). At
 * the cap it first closes the connection idle longest, if any; NULL when
 * the cap is still reached and no more over-the-cap connections may wait
 * for their "busy" answer: the caller refuses the connection. */
rs_conn_t *reqserver_conn_open(K_io_t *io);
/* New input on the connection: it is read and answered in turns (a few
 * dozen requests, or 64 KiB read, at a time; the next turn is queued
 * behind the work of the other connections). */
void reqserver_on_read(rs_conn_t *conn);
/* The peer ended its sending (K_IO_EVENT_INPUT_END): the requests it sent
 * are still read and answered, and the connection closes once their answers
 * are out (or once the request time from now has passed: what the peer did
 * not take is then dropped, an approval in it taken back). */
void reqserver_input_ended(rs_conn_t *conn);
/* Bytes handed in directly (fuzzing, tests). */
void reqserver_feed(rs_conn_t *conn, const void *data, size_t len);
/* The io can take more output. */
void reqserver_flush(rs_conn_t *conn);
/* The connection is gone: cancels its records and frees the state. */
void reqserver_conn_closed(rs_conn_t *conn);
/* Output written to an io-less connection and not yet taken (tests). */
const uint8_t *reqserver_conn_output(rs_conn_t *conn, size_t *len);
void reqserver_conn_output_consume(rs_conn_t *conn, size_t len);
size_t reqserver_conn_count(void);
/* 1 when a connection over the cap may still be taken for a polite refusal. */
int reqserver_overflow_ok(void);

/* Bindings of records to connections. */
void reqserver_bind(rs_conn_t *conn, txn_t *txn);
void reqserver_unbind(txn_t *txn);
/* The connection a route answers on (NULL when it went away). */
rs_conn_t *route_conn(const route_t *route);

/* Waiting list. */
void reqserver_release_waiting(void);
size_t reqserver_waiting_count(void);
void reqserver_set_modify_pending(int on);
int reqserver_modify_pending(void);

/* Answers. */
void route_send_dict(route_t *route, const K_hash_dict_t *dict);
void route_send_raw(route_t *route, const char *text);
void route_send_error(route_t *route, uint32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void txn_reply(txn_t *txn);

/* Run tasks. */
void txn_run(txn_t *txn);
void txn_run_closing(txn_t *txn);
/* Installs the record's trace callback on a machine. */
void txn_trace_machine(txn_t *txn, K_state_machine_t *machine);

/* Counters (tests, fuzzing): requests parsed, error answers for malformed
 * input, answers written. */
typedef struct reqserver_stats {
    uint64_t parsed, malformed, answers, refused;
} reqserver_stats_t;
reqserver_stats_t reqserver_stats(void);

#ifdef __cplusplus
}
#endif

#endif
