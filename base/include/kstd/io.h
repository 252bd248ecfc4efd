/* Io objects: byte-stream connections (TCP clients and accepted connections,
 * and the device connections of kstd/io_dev.h) and TCP listeners, driven by
 * the event loop they are attached to, with stackable io layers (TLS,
 * bandwidth shaping, report framing) and a trace hook.
 *
 * Result convention: int-returning calls answer K_OK or a K_E* code
 * (common.h); reads and writes answer K_OK, K_EWOULDBLOCK (1, try later),
 * K_EIO (3, see K_io_get_error), K_EINVAL (14, invalid use), K_ECLOSED
 * (15, closed) or K_ENOMEM / K_ETOOBIG (a limit was reached).
 *
 * Events (K_io_event_cb): each io reports to the dispatcher of the loop it
 * is attached to. K_IO_EVENT_DISCONNECTED and K_IO_EVENT_ERROR are final:
 * nothing follows them, the io is closed and only K_io_destroy is left.
 *
 * Threads: an io is used on the thread of the loop it is attached to (or
 * by any one thread while it is attached to none). K_event_io_add,
 * K_event_io_remove and K_io_destroy may be called from any thread, so a
 * connection can be handed from one loop thread to another: remove it from
 * its loop, then add it to the other loop; the new thread may use it as soon
 * as K_event_io_add has returned. Nothing is lost on the way: unread input
 * and queued output stay with the io.
 *
 * Ownership: every io handed out by a create or accept call belongs to the
 * caller, who frees it with K_io_destroy (also allowed inside its own event
 * callback). */
#ifndef KSTD_IO_H
#define KSTD_IO_H

#include "kstd/buf.h"
#include "kstd/common.h"
#include "kstd/event.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_io K_io_t;

/* Event numbers passed to the dispatcher. */
enum {
    K_IO_EVENT_CONNECTED = 0,    /* ready for data; also reported on every K_event_io_add of a
                                    connected io; for TLS, once the handshake is done          */
    K_IO_EVENT_ACCEPT = 1,       /* a listener has a connection to K_io_accept                  */
    K_IO_EVENT_READ = 2,         /* new input to read (read it all: no reminder follows)        */
    K_IO_EVENT_DISCONNECTED = 3, /* closed in order (by K_io_disconnect or by the peer); final  */
    K_IO_EVENT_ERROR = 4,        /* failed (K_io_get_error says why); final                     */
    K_IO_EVENT_WRITE = 5,        /* output that had to wait has all been written                */
    K_IO_EVENT_OTHER = 6,        /* raised by io layers for their own purposes                  */
    K_IO_EVENT_INPUT_END = 7,    /* with half-close on (K_io_set_half_close): the peer ended its
                                    sending; the io stays open for writing; not final           */
};

typedef void (*K_io_event_cb)(K_io_t *io, int event, void *arg);

/* ------------------------------------------------------- loop attachment */

/* Attaches the io to the loop: from now on cb(io, event, arg) gets its
 * events on the loop's thread. A connected io reports CONNECTED first (also
 * when it was connected long before), then READ when input is waiting; an
 * unconnected TCP client starts its name lookup and connect now and reports
 * CONNECTED or ERROR; a listener reports ACCEPT only. An io removed again
 * before the loop got to it reports nothing there. K_EBUSY when the io is attached already (remove it
 * first), K_ECLOSED when it is closed, K_EINVAL for NULL arguments. Any
 * thread. */
K_API int K_event_io_add(K_event_t *loop, K_io_t *io, K_io_event_cb cb, void *arg);

/* Detaches the io from its loop: no event reaches the old dispatcher after
 * this call returns (one running on the loop's thread at that moment
 * finishes). The connection stays open. K_ENOTFOUND when not attached. Any
 * thread. */
K_API int K_event_io_remove(K_io_t *io);

/* The loop the io is attached to, or NULL. */
K_API K_event_t *K_io_loop(K_io_t *io);

/* ------------------------------------------------------------ lifecycle */

/* Detaches and frees the io and closes its connection without flushing
 * (queued output is dropped: use K_io_disconnect first for an orderly end);
 * an attached io is closed on its loop's next turn, never under a callback
 * that is running there. Layers get
 * their unregister and destroy callbacks. Any thread; NULL is ignored. */
K_API void K_io_destroy(K_io_t *io);

/* Orderly end: writes what is queued (TLS sends its close alert), closes,
 * then reports DISCONNECTED. Output that cannot be written within 5 s is
 * dropped. An io that is not connected yet is closed at once. K_OK, also
 * when already closed or closing. */
K_API int K_io_disconnect(K_io_t *io);

/* Abortive end: closes at once, dropping the output still queued, and on a
 * TCP connection sends a reset, so that nothing not yet sent to the peer
 * reaches it afterwards (K_io_output_delivered tells how far it got).
 * Reports DISCONNECTED. K_OK, also when already closed. */
K_API int K_io_abort(K_io_t *io);

/* With wait_ms above 0, an orderly end (K_io_disconnect) of a TCP
 * connection sends its FIN once the output has gone to the socket and then
 * waits, within wait_ms of the disconnect (instead of its 5 s for the
 * output), until the peer's machine has acknowledged every byte before it
 * closes and reports DISCONNECTED; when it has not by then, what is left
 * is dropped with a reset, never sent later. So once DISCONNECTED has come,
 * K_io_output_delivered is final: bytes past it never reach the peer; so
 * too when the io fails (its socket is then reset). A peer's reset ends the
 * wait at once. 0, the default: off. K_OK. */
K_API int K_io_set_close_acked(K_io_t *io, uint32_t wait_ms);

/* Half-close of a TCP connection. With on, the peer's end of its sending
 * (its FIN) no longer closes the io: it reports INPUT_END after the input
 * that came before it (reads answer what the io holds, then K_ECLOSED), and
 * goes on writing until this end closes it (K_io_disconnect, K_io_abort) or
 * it fails; a reset from the peer then fails it (ERROR, also while nothing
 * is written). A peer that closed its socket altogether looks the same
 * until data reaches it, which its machine answers with a reset instead of
 * taking it: from the peer's end on, K_io_output_delivered counts only what
 * the peer's machine acknowledged. 0, the default: the peer's end closes
 * the io (DISCONNECTED). Set it before the io is attached. K_OK. */
K_API int K_io_set_half_close(K_io_t *io, int on);

/* 1 while connected (and not closing). */
K_API int K_io_is_connected(K_io_t *io);

/* Short name of the connection kind: "tcp", "tcp-listen", "pair", "serial",
 * "hid", "bluetooth". */
K_API const char *K_io_kind(K_io_t *io);

/* Copies the io's last error text (empty when none) into buf (size bytes,
 * NUL-terminated, truncated when longer). Returns the characters stored. */
K_API size_t K_io_get_error(K_io_t *io, char *buf, size_t size);

/* ------------------------------------------------------------- reading */

/* Reads up to size bytes: K_OK with *got > 0, K_EWOULDBLOCK when nothing is
 * waiting, K_ECLOSED once closed and nothing is left, K_EIO on a failure. */
K_API int K_io_read(K_io_t *io, void *buf, size_t size, size_t *got);

/* Appends everything waiting to the parser. K_OK (also when nothing was
 * waiting), K_ECLOSED / K_EIO as for K_io_read, K_ETOOBIG when the parser
 * would hold more than the io's input limit of unread bytes: the io then
 * fails with the text "Input limit of N bytes exceeded" and reports ERROR.
 * *got (may be NULL) gets the number of bytes appended. */
K_API int K_io_read_to_parser(K_io_t *io, K_parser_t *parser, size_t *got);

/* Input limit: the most unread input an io holds for its reader (in the io
 * and, through K_io_read_to_parser, in the reader's parser). Input beyond it
 * stays with the peer (flow control) until the reader takes some; a parser
 * that would grow past it fails the io (see above), so a peer that never
 * completes a message cannot make memory grow without bound. Default
 * K_IO_INPUT_LIMIT_DEFAULT; 0 restores the default. */
#define K_IO_INPUT_LIMIT_DEFAULT ((size_t)1 << 20)
K_API int K_io_set_input_limit(K_io_t *io, size_t bytes);
K_API size_t K_io_get_input_limit(K_io_t *io);

/* ------------------------------------------------------------- writing */

/* Writes len bytes. The io takes all of them and queues what the connection
 * cannot take yet (WRITE follows when the queue has drained); *written (may
 * be NULL) gets the count taken, less than len only when an io layer took
 * less. Writing before CONNECTED is allowed: the bytes wait for the
 * connection. K_ECLOSED when closed or closing, K_ENOMEM when more than
 * K_IO_OUTPUT_LIMIT bytes would wait. */
#define K_IO_OUTPUT_LIMIT ((size_t)64 << 20)
K_API int K_io_write(K_io_t *io, const void *data, size_t len, size_t *written);

/* Writes the buffer's bytes and consumes from its front what the io took. */
K_API int K_io_write_from_buf(K_io_t *io, K_buf_t *buf);

/* Bytes queued for writing and not yet taken by the connection (also those
 * an io layer such as shaping still holds). */
K_API size_t K_io_pending_output(K_io_t *io);

/* Bytes the connection has taken since the io was made (written to the
 * socket or device), counted below the io's layers: for TLS, the records.
 * With K_io_pending_output it tells whether a write has gone out: right
 * after the write, sent + pending is where its last byte lies, and it has
 * gone once K_io_output_sent reaches that. Still answers once closed: what
 * was not taken by then never went. */
K_API uint64_t K_io_output_sent(K_io_t *io);

/* Bytes of the output sent to the peer's machine, counted as
 * K_io_output_sent counts them: for TCP what the socket took less what it
 * still holds unsent (the peer's window closed), whether the peer has
 * acknowledged it yet or not (once the peer ended its sending on a
 * half-closed connection: what it acknowledged); for any other connection
 * what it took. Once
 * closed, as it stood when the connection ended (also when the peer reset
 * it): bytes past it never reached the peer. */
K_API uint64_t K_io_output_delivered(K_io_t *io);

/* --------------------------------------------------------------- trace */

enum {
    K_IO_TRACE_READ = 1,  /* bytes the reader got   */
    K_IO_TRACE_WRITE = 2, /* bytes the writer gave  */
};
typedef void (*K_io_trace_cb)(K_io_t *io, int type, const uint8_t *data, size_t len, void *arg);

/* Sets the trace hook: cb sees every read and every write at the top of the
 * io (what the reader and writer see, plain text under TLS). Calling it
 * again re-points the hook (another callback or argument); cb NULL removes
 * it. Any thread. */
K_API int K_io_add_trace(K_io_t *io, K_io_trace_cb cb, void *arg);

/* ----------------------------------------------------------------- TCP */

/* Address families (the family argument). */
enum {
    K_NET_ANY = 0,  /* IPv6 or IPv4, whichever the name or address gives */
    K_NET_IPV4 = 4,
    K_NET_IPV6 = 6,
};

/* Name lookups run on a resolver's worker thread so that no loop waits for
 * DNS. NULL arguments use a process-wide resolver. */
typedef struct K_dns_resolver K_dns_resolver_t;
K_API K_dns_resolver_t *K_dns_resolver_create(void);
/* Waits for the lookup running now (if any) and frees the resolver; lookups
 * still queued are answered with an error. NULL is ignored. */
K_API void K_dns_resolver_destroy(K_dns_resolver_t *resolver);

/* A TCP client io for host (a name, an IPv4 or an IPv6 address) and port.
 * Nothing happens until it is attached: then the name is looked up and each
 * address tried in turn; CONNECTED or ERROR follows (ERROR also when no
 * address has answered within 30 s). K_EINVAL (nothing created) for an
 * empty host, a port outside 1..65535 or an unknown family. */
K_API int K_io_net_client_create(K_io_t **io, K_dns_resolver_t *resolver, const char *host,
                                 uint32_t port, int family);

/* A TCP listener bound and listening on address and port. address NULL or
 * "" means every local address of the family: for K_NET_ANY one socket for
 * IPv6 and IPv4 (IPv4 alone where IPv6 is missing). An IPv6 address ("::1",
 * "::") or NULL with K_NET_IPV6 listens on IPv6 only (IPV6_V6ONLY), so an
 * IPv4 listener can take the same port beside it. port 0 takes a free port
 * (K_io_local_port tells which).
 * K_EINVAL for a bad address or port, K_EIO when the address cannot be
 * bound (*io is then NULL; the text is K_io_last_create_error()). */
K_API int K_io_net_server_create(K_io_t **io, const char *address, uint32_t port, int family);

/* Text of the calling thread's last failed TCP create (static per thread,
 * empty when none). */
K_API const char *K_io_last_create_error(void);

/* Takes one pending connection from a listener (after ACCEPT): K_OK with
 * *client a new connected io, NOT attached to any loop (attach it with
 * K_event_io_add; it reports CONNECTED then, after the TLS handshake when
 * the listener has TLS); K_EWOULDBLOCK when none is pending; K_EIO on a
 * failure; K_EINVAL when io is not a listener. */
K_API int K_io_accept(K_io_t *server, K_io_t **client);

/* Port of the local end (a listener's bound port), 0 when unknown. */
K_API int K_io_local_port(K_io_t *io);
/* The peer's address as text (no brackets around IPv6) into buf; returns
 * the characters stored (0 when unknown). */
K_API size_t K_io_peer_addr(K_io_t *io, char *buf, size_t size);
K_API int K_io_peer_port(K_io_t *io);
/* 4 or 6 for a TCP peer, 0 otherwise. */
K_API int K_io_peer_family(K_io_t *io);

/* The host's fully qualified domain name (new text, K_free), falling back
 * to the plain host name and then to "localhost". */
K_API char *K_net_host_fqdn(void);

/* Two connected ios over a local socket pair, neither attached: for tests
 * and for in-process links. */
K_API int K_io_pair_create(K_io_t **a, K_io_t **b);

/* -------------------------------------------------------------- layers */

/* An io layer sits on the io between the connection (at the bottom) and the
 * reader and writer (at the top); layers added later sit higher. Reads and
 * writes of the io go to the top layer, which reads and writes the layer
 * below with K_io_layer_read / K_io_layer_write. Events travel upwards: each
 * layer's process_event sees them first and may swallow them, or raise
 * events of its own for the layers above with K_io_layer_raise_event.
 *
 * Layer results: K_OK (0) success, K_EWOULDBLOCK (1) would block, K_EIO (3)
 * error, K_EINVAL (14) invalid use (K_ECLOSED (15) from below: closed). */
typedef struct K_io_layer K_io_layer_t;
typedef struct K_io_callbacks K_io_callbacks_t;

/* Called once when the layer is added; anything but K_OK refuses the layer. */
typedef int (*K_io_layer_init_cb)(K_io_t *io, K_io_layer_t *layer, void *handle);
/* Read for the layer above: up to *len bytes into buf; *len gets the count. */
typedef int (*K_io_layer_read_cb)(K_io_t *io, K_io_layer_t *layer, void *handle, uint8_t *buf,
                                  size_t *len);
/* Write for the layer above: *len bytes of data; *len gets the count taken. */
typedef int (*K_io_layer_write_cb)(K_io_t *io, K_io_layer_t *layer, void *handle,
                                   const uint8_t *data, size_t *len);
/* An event coming up from below: return K_IO_LAYER_PASS to hand it on, or
 * K_IO_LAYER_SWALLOW to stop it here. */
typedef int (*K_io_layer_event_cb)(K_io_t *io, K_io_layer_t *layer, void *handle, int event);
/* The layer is being taken off the io (the io is being destroyed). */
typedef void (*K_io_layer_unregister_cb)(K_io_t *io, K_io_layer_t *layer, void *handle);
/* Frees the handle; called last. */
typedef void (*K_io_layer_destroy_cb)(void *handle);

enum {
    K_IO_LAYER_PASS = 0,
    K_IO_LAYER_SWALLOW = 1,
};

/* A set of layer callbacks, to add one or many layers with. Any callback
 * may be NULL: a NULL read or write passes straight to the layer below, a
 * NULL process_event passes every event. Freed with K_io_callbacks_destroy
 * (layers already added keep their own copy). */
K_API K_io_callbacks_t *K_io_callbacks_create(K_io_layer_init_cb init, K_io_layer_read_cb read,
                                              K_io_layer_write_cb write,
                                              K_io_layer_event_cb process_event,
                                              K_io_layer_unregister_cb unregister,
                                              K_io_layer_destroy_cb destroy);
K_API void K_io_callbacks_destroy(K_io_callbacks_t *callbacks);

/* Adds a layer named name on top of the io with the caller's handle. On K_OK
 * the io owns the handle (destroy callback at the end); on a refusal (init
 * failed: its code; K_EINVAL for bad arguments) the handle stays the
 * caller's. */
K_API int K_io_layer_add(K_io_t *io, const char *name, const K_io_callbacks_t *callbacks,
                         void *handle);

/* Takes the topmost layer of that name (NULL when none): the layer and its
 * handle stay valid, even through K_io_destroy, until K_io_layer_release.
 * K_io_layer_acquire_next gives the next layer of that name below after
 * (after NULL: the topmost), to visit every layer of a name. */
K_API K_io_layer_t *K_io_layer_acquire(K_io_t *io, const char *name);
K_API K_io_layer_t *K_io_layer_acquire_next(K_io_t *io, const char *name, K_io_layer_t *after);
K_API void K_io_layer_release(K_io_layer_t *layer);
K_API void *K_io_layer_handle(K_io_layer_t *layer);
K_API const char *K_io_layer_name(K_io_layer_t *layer);

/* Reads and writes the layer below layer (the connection when it is the
 * lowest). Results as listed above. */
K_API int K_io_layer_read(K_io_t *io, K_io_layer_t *layer, void *buf, size_t *len);
K_API int K_io_layer_write(K_io_t *io, K_io_layer_t *layer, const void *data, size_t *len);

/* Raises event for the layers above layer and then the dispatcher; it is
 * delivered after the event being handled now (never inside this call). */
K_API int K_io_layer_raise_event(K_io_t *io, K_io_layer_t *layer, int event);

/* Sets the io's error text (for a layer about to raise ERROR or fail). */
K_API void K_io_set_error(K_io_t *io, const char *text);

/* Fails the io from a layer: sets the error text, closes the connection and
 * reports ERROR. */
K_API void K_io_fail(K_io_t *io, const char *text);

/* -------------------------------------------------- bandwidth shaping */

/* Directions for the shaping calls. */
enum {
    K_IO_DIR_READ = 1,
    K_IO_DIR_WRITE = 2,
    K_IO_DIR_BOTH = 3,
};

/* Adds a shaping layer named "BWSHAPING" on top of the io. It passes data at
 * no more than the given rates in bytes per second (0: unlimited) and holds
 * each piece for the latency of its direction (0 at first): written bytes
 * reach the connection no earlier than the write latency after the write,
 * read bytes reach the reader no earlier than the read latency after they
 * arrived. Order is always kept. */
K_API int K_io_add_bwshaping(K_io_t *io, uint32_t read_bytes_per_s, uint32_t write_bytes_per_s);
/* Latency of the topmost shaping layer in ms for the direction(s).
 * K_ENOTFOUND without a shaping layer. */
K_API int K_io_bwshaping_set_latency(K_io_t *io, int direction, uint32_t ms);
/* Rate of the topmost shaping layer in bytes per second (0: unlimited). */
K_API int K_io_bwshaping_set_rate(K_io_t *io, int direction, uint32_t bytes_per_s);

#ifdef __cplusplus
}
#endif

#endif
