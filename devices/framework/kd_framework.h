/* Framework-private interfaces of kdevices: the engine's internal calls
 * shared between the framework's files, the library-wide state, and the
 * hook points through which later modules (the STX/ETX/LRC framing, the
 * further connection kinds, reboot and reconnect, the IP server) plug into
 * the device object. Drivers never include this header. */
#ifndef KD_FRAMEWORK_H
#define KD_FRAMEWORK_H

#include "kd_driver.h"
#include "kstd/io_dev.h"

/* ------------------------------------------------------ library state */

/* The library-wide log (NULL before KD_init and after KD_deinit). */
extern K_log_t *dev_log_global;
/* The resolver of IP connections (NULL: kstd's process-wide one). */
extern K_dns_resolver_t *dns_resolver;

/* Liveness registry: every device between KD_create and its free has a
 * unique token; queued work checks it before touching the device. */
uint64_t dev_register(KD_t *dev);
void dev_unregister(KD_t *dev);
bool dev_alive(const KD_t *dev, uint64_t token);

/* RAII guard around every framework entry into a device (tasks, timers,
 * io events, KD_* calls that may run callbacks): a KD_destroy that comes
 * while a guarded frame runs frees the device when the outermost frame
 * returns, so no frame ever touches a freed device. */
class dev_frame {
public:
    explicit dev_frame(KD_t *dev);
    ~dev_frame();
    dev_frame(const dev_frame &) = delete;
    dev_frame &operator=(const dev_frame &) = delete;

private:
    KD_t *dev_;
};

/* Frees the device (deferred while a frame runs on it). */
void dev_free(KD_t *dev);

/* Queues fn(dev) on the device's loop; it runs only if the device is still
 * alive then, inside a frame. */
void dev_queue(KD_t *dev, void (*fn)(KD_t *dev));
/* The same for a run of dev->sm: fn runs only while the machine that was
 * current when it was queued still is. */
void dev_queue_sm(KD_t *dev, void (*fn)(KD_t *dev));
/* Drops every task the device queued (at its free). */
void dev_cancel_queued(KD_t *dev);

/* ------------------------------------------------------ engine */

/* Entry check of every operation entry (see op_prepare in engine.cpp):
 * logs "OP START" and the detail line, answers 8, 9 or 2, or readies the
 * result and answers 1. slot_present: the entry's slot is set. */
int op_prepare(KD_t *dev, bool slot_present, const char *name, const char *detail_fmt, ...)
    K_PRINTF_LIKE(4, 5);
/* Pushes (cb, arg) and starts dev->sm (or queues the finish). */
void op_start(KD_t *dev, KD_op_cb cb, void *arg);
/* Logs "OP START RESULT (%zu): %s" with the given depth. */
void op_log_start_result(KD_t *dev, size_t depth, int result);
/* Callback stack. */
void op_push(KD_t *dev, KD_op_cb cb, void *arg, int kind);
size_t op_depth(const KD_t *dev);
/* Empties the stack; none of the dropped callbacks is called. Nothing in
 * the library calls it. */
void op_clear_callbacks(KD_t *dev);
/* Creates result_dict when missing. */
void op_ensure_dict(KD_t *dev);
/* Sets "error" in result_dict (created when missing). */
void op_set_error(KD_t *dev, const char *text);
/* Drops dev->sm (its pending runs become no-ops). */
void op_drop_sm(KD_t *dev);
/* Enables the trace on dev->sm and queues its first run. */
void op_run_sm_queued(KD_t *dev);
/* The io event dispatcher of every attached connection (arg: the device). */
void dev_io_event(K_io_t *io, int event, void *arg);
/* Timer callbacks (arg: the device). */
void op_timeout_fired(K_event_timer_t *timer, void *arg);
void op_delay_fired(K_event_timer_t *timer, void *arg);
void op_reconnect_fired(K_event_timer_t *timer, void *arg);
/* Close and destroy. */
int dev_close(KD_t *dev, KD_op_cb cb, void *arg);
/* The IP server's keep-alive operation ("heartbeat") on a device it holds:
 * an entry like the KD_dev_* ones. */
int dev_heartbeat(KD_t *dev, KD_op_cb cb, void *arg);

/* ------------------------------------------------------ connections */

/* Destroys an io the library is done with; its trace is removed first, so
 * that nothing of its end reaches a device that is gone. */
void conn_io_destroy(K_io_t *io);
/* Lets go of the device's connection (io := NULL): an io lent by the IP
 * server goes back to it (failed: dropped there), any other is destroyed. */
void conn_release(KD_t *dev, bool failed);

/* Creators of the further connection kinds: each makes the io for
 * dev->conn_str, or writes its message and answers 0. */
int conn_create_hid(KD_t *dev, char *msg, size_t size, K_io_t **io);
int conn_create_bluetooth(KD_t *dev, char *msg, size_t size, K_io_t **io);
/* IPCLIENT: 1 with *io NULL while the IP server's connection is awaited (it
 * arrives through conn_ipclient_ready), 0 with a message. */
int conn_create_ipclient(KD_t *dev, char *msg, size_t size, K_io_t **io);
/* Unregisters whatever the IPCLIENT wait of the device left (its trigger,
 * its place in the IP server's waiters, a connection handed over but not
 * yet taken, which goes back to the IP server). */
void conn_ipclient_forget(KD_t *dev);
/* 1 while an IPCLIENT open or reconnect attempt waits for the IP server's
 * connection (the wait is limited; see conn_ipclient.cpp). */
bool conn_ipclient_waiting(const KD_t *dev);
/* KD_cancel of such a wait: it ends at once, the open with CANCEL, a
 * reboot cycle as cancelled. false when nothing waits. */
bool conn_ipclient_cancel(KD_t *dev);
/* Test hook: the longest wait for the connection (0: the default, 60 s). */
void conn_ipclient_test_set_wait(uint64_t ms);

/* Connection strings. "host:port" with exactly one ':' (false: not two
 * parts); "address[,uuid]" (false: no part or more than two). */
bool conn_split_ip(const char *text, std::string &host, std::string &port);
bool conn_split_bluetooth(const char *text, std::string &address, std::string &uuid, bool &has_uuid);
/* The port of an IP connection: K_OK with *port in 1..65535, K_EPARSE when
 * it is no number, K_ERANGE when it lies outside (never wrapped). */
int conn_parse_port(const char *text, uint32_t *port);

/* ------------------------------------------------------ IP server */

/* The IP server's side of a connection lent to a caller's IPCLIENT device
 * (any thread; each takes the IP server's lock). release: the caller is done
 * with it (it goes back to its client, or is destroyed when the client is
 * gone or was replaced); drop: it failed (the client goes with it). The
 * io must already be detached from the caller's loop. */
void ipserver_release(int dev_type, const char *serial, K_io_t *io);
void ipserver_drop(int dev_type, K_io_t *io);

/* A caller's device waiting for a client's connection: the trigger fires on
 * the device's loop when the connection was handed over to it (handed), or
 * when the client became free or went away. */
struct ipclient_wait {
    KD_t *dev = nullptr;                   /* the waiting device (its loop runs the trigger)     */
    K_event_trigger_t *trigger = nullptr;  /* signalled under the IP server's lock               */
    void *target = nullptr;                /* the client waited for (IP server's; under its lock) */
    K_io_t *handed = nullptr;              /* a connection handed over, not yet taken            */
    K_event_timer_t *timer = nullptr;      /* limits the wait (device's loop)                    */
    bool armed = false;                    /* a wait is running (device's loop)                  */
};
/* Takes the connection registered under serial for the waiter: 1 with *io
 * (handed over, detached from the IP server's loop); 8 when it is in use or
 * being handed over (w is registered: its trigger fires later); 7 when no
 * device of that serial is connected. */
int ipserver_take_or_wait(int dev_type, const char *serial, ipclient_wait *w, K_io_t **io);
/* Removes the waiter from the IP server (a connection handed to it and not
 * taken goes back). */
void ipserver_forget(ipclient_wait *w);

/* Library-wide set-up and tear-down of the IP server (its thread, loop,
 * tables, heartbeat). */
void ipserver_init();
void ipserver_deinit();

/* Starts a listener (the KD_ipserver_* entries); allow_any_port lets tests
 * listen on port 0, and *bound (may be NULL) receives the port. */
int ipserver_start(int dev_type, uint32_t port, int network, const char *key_file, const char *cert_file,
                   const char *ca_dir, bool tls, char *msg, size_t size, bool allow_any_port, int *bound);

/* Test hooks: the heartbeat interval (ms, from now on), a heartbeat round
 * now, the most connections that may wait for their registration, and the
 * counts of registered and of not yet registered clients of a type. The
 * defaults come back with the next KD_init. */
void ipserver_test_set_heartbeat(uint64_t ms);
void ipserver_test_heartbeat_now();
void ipserver_test_set_pending_limit(size_t limit);
size_t ipserver_test_registered(int dev_type);
size_t ipserver_test_pending(int dev_type);
/* Registrations made since KD_init (all types), and the serial number of
 * the last one. */
uint64_t ipserver_test_registrations();
std::string ipserver_test_last_serial();
/* Connections accepted since KD_init, and client records not destroyed yet. */
uint64_t ipserver_test_accepted();
size_t ipserver_test_clients();

/* ------------------------------------------------------ reboot */

/* The reboot cycle: pushes its two steps for reboot_request and
 * KD_dev_reboot, handles a firing of the reconnect timer, and removes the
 * steps (with their arguments) from the callback stack. */
void reboot_push_steps(KD_t *dev);
void reboot_reconnect_fired(KD_t *dev);
void reboot_remove_steps(KD_t *dev);
/* A reconnect attempt that waited for a connection in vain ends the cycle
 * with its reconnect timeout, why being the last error. */
void reboot_attempt_abandoned(KD_t *dev, const char *why);

/* ------------------------------------------------------ framing kinds */

/* A framing kind's layer. create makes dev->framing before the driver init
 * runs; reset is called after rx_parser was drained; the rest back the
 * framing_* calls of kd_driver.h. configure takes the device type's framing
 * settings (EOT as a frame start, resend mode). */
struct kd_framing_ops {
    void *(*create)(KD_t *dev);
    void (*destroy)(KD_t *dev);
    void (*configure)(KD_t *dev, int alt_start_set, int resend_mode);
    void (*reset)(KD_t *dev);
    void (*on_read)(KD_t *dev);
    void (*send)(KD_t *dev, const void *data, size_t len);
    K_parser_t *(*read_message)(KD_t *dev);
    int (*has_message)(KD_t *dev);
    int (*has_pending_write)(KD_t *dev);
    void (*set_may_send)(KD_t *dev, int flag);
    int (*discard_received)(KD_t *dev);
    /* Marks the end of the running operation's machine: what was received
     * up to now belongs to it. */
    void (*mark_end)(KD_t *dev);
    /* reset, but the whole messages received after the last mark_end stay
     * queued (ACKs and everything before the mark go). */
    void (*reset_keep_new)(KD_t *dev);
};
/* The STX/ETX/LRC layer (kind 3). */
const kd_framing_ops *framing_stx_ops();
/* What the kind 3 layer of a device has done (for the fuzz target and
 * tests). */
struct framing_stx_counts {
    uint64_t messages;     /* frames received whole and queued (answered ACK)   */
    uint64_t lrc_failures; /* frames received with a bad LRC (answered NAK)     */
    uint64_t acks_sent;    /* ACK bytes written                                 */
    uint64_t naks_sent;    /* NAK bytes written                                 */
    uint64_t dropped;      /* bytes dropped as noise or as an overlong frame    */
    uint64_t repeats;      /* repeated messages ACKed and not queued            */
    size_t queued;         /* entries in the receive queue now                  */
    size_t queued_bytes;   /* bytes held by them                                */
};
framing_stx_counts framing_stx_get_counts(KD_t *dev);
/* Limits of the kind 3 layer: the longest frame held while it is
 * incomplete, and the most received entries (and bytes) kept for a driver
 * that does not take them. */
constexpr size_t FRAMING_STX_MAX_FRAME = 64 * 1024;
constexpr size_t FRAMING_STX_MAX_QUEUED = 64;
constexpr size_t FRAMING_STX_MAX_QUEUED_BYTES = 1024 * 1024;
/* Creates and destroys dev->framing for dev->framing_kind. */
void framing_create(KD_t *dev);
/* The end of an operation's machine, and the framing reset at the end of
 * the operation: a message that came after the machine ended is no stale
 * answer of that operation (an unsolicited message of the device, such as
 * a kernel's status after a payment start) and is kept for the next one;
 * partial frames, ACKs and what came before are dropped. */
void framing_mark_end(KD_t *dev);
void framing_reset_keep_new(KD_t *dev);
void framing_destroy(KD_t *dev);
/* The type's framing settings (no effect without a layer for the kind). */
void framing_configure(KD_t *dev, int alt_start_set, int resend_mode);

/* ------------------------------------------------------ driver choice */

/* Calls the init of dev->dev_type's registered driver and answers it; with
 * none, 1 for a type of the framework's table (the device has no slots)
 * and 0 for any other type. */
int kd_driver_init(KD_t *dev);
/* The registered driver of a type; NULL when none. */
const kd_driver *kd_driver_find(int type);
/* Drops the registered driver of a type (a test puts back what it replaced). */
void kd_driver_unregister(int type);
/* The registration table, for a walk over every registered driver: its
 * size, and its entry at index (NULL for an empty one). */
size_t kd_driver_count();
const kd_driver *kd_driver_at(size_t index);

/* ------------------------------------------------------ entry points */

/* The amount list of a select-amount entry ("10|15|20|other"): up to 6
 * amounts of 1 or more in kept (caller destroys), how many valid amounts
 * the text held, whether an entry starting with "o" allows another amount,
 * and the kept amounts joined by "|". */
struct amount_list {
    K_list_u64_t *kept = nullptr;
    size_t counted = 0;
    uint32_t allow_other = 0;
    std::string text;
};
amount_list parse_amounts(const char *field);

/* ------------------------------------------------------ logging */

void dev_logging_remove_all(KD_t *dev);
/* The result dictionary as "\tkey = value" lines, card data and keys masked
 * (new text, K_free; NULL when empty). */
char *dev_log_format_kvs(const K_hash_dict_t *dict);
/* 1 when the key names card data, PINs or keys whose value must not be logged. */
int dev_log_key_is_sensitive(const char *key, const char *value);

/* ------------------------------------------------------ prompts */

struct kd_prompt_row {
    int id;           /* 1..90; 0 ends the table */
    const char *en;
    const char *fr;
    const char *es;
};
extern const kd_prompt_row prompt_table[];
extern const size_t prompt_table_rows; /* rows before the end row */

#endif
