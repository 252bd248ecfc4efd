/* The framework-to-driver contract of kdevices: the device object, the 40
 * driver slots, and the framework calls that drivers make to run, time,
 * delay, finish and log their operations, exchange framed messages and read
 * the names and prompts.
 *
 * A driver includes only this header and ktlv. Everything here runs on the
 * device's event loop thread; nothing is locked.
 *
 * How an operation runs. An entry (KD_dev_*) checks the device and calls the
 * driver's slot with the operation's arguments. The slot stores what it needs
 * in op_params, builds a state machine in dev->sm and returns 1; or returns a
 * KD_result_t refusal and leaves nothing running. The framework then runs
 * the machine with the device as its data: at the start, after every read
 * (the received bytes are in rx_parser, or in the framing's queue for
 * framed devices), when a driver delay ends and when the machine is
 * cancelled. When the machine ends (any status but SM_WAIT) the framework
 * destroys it and finishes the operation: the caller's callback receives
 * dev->result and dev->result_dict. A slot that returns 1 without a machine
 * ends the operation at once with dev->result.
 *
 * Results. dev->result is SUCCESS when the slot is called; a state that
 * fails sets it (and "error" in result_dict) before ending the machine. The
 * op timeout (dev->timeout_timer, started and stopped by the driver) and
 * KD_cancel reset the machine with SM_REASON_CANCEL, so its clean-ups run,
 * and finish with TIMEOUT or CANCEL unless the driver set another failure.
 *
 * op_done(dev, reason) is called at the end of every step of an operation,
 * after its machine was destroyed: 0 operation ended, 1 reboot cancelled,
 * 2 reboot failed or reconnect open failure, 3 reconnect timeout. */
#ifndef KD_DRIVER_H
#define KD_DRIVER_H

#include <cstdarg>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "emv_helpers.h"
#include "kdevices.h"
#include "load.h"
#include "kstd/buf.h"
#include "kstd/containers.h"
#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/log.h"
#include "kstd/sm.h"

/* ------------------------------------------------------------ slots */

/* The driver slot table, in slot order. An op slot returns 1 when it
 * accepted the operation (arguments stored in op_params, dev->sm built or
 * not), else the KD_result_t that the entry returns to its caller. An empty
 * slot makes its operation answer FUNCNOTSUPPORTED. */
struct kd_slots {
    uint32_t (*capabilities)(KD_t *dev);                                   /* 0: KD_cap_t bits          */
    int (*set_language)(KD_t *dev);                                        /* 1: language fields set    */
    int (*open)(KD_t *dev);                                                /* 2: connected, normal open */
    int (*open_ipclient)(KD_t *dev);                                       /* 3: object of the IP server */
    int (*open_reboot)(KD_t *dev);                                         /* 4: reconnected after reboot */
    int (*reboot_reopen)(KD_t *dev);                                       /* 5: one-shot, reboot_request */
    int (*reboot_resume)(KD_t *dev);                                       /* 6: one-shot, reboot_request */
    int (*heartbeat)(KD_t *dev);                                           /* 7 */
    int (*close)(KD_t *dev);                                               /* 8: 1 runs sm as "close device" */
    void (*destroy)(KD_t *dev);                                            /* 9: frees driver_data      */
    int (*reboot)(KD_t *dev);                                              /* 10 */
    int (*payment_begin)(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces);        /* 11 */
    int (*payment_start)(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces,
                         int64_t timeout_ms);                                                    /* 12 */
    int (*payment_start_cancel)(KD_t *dev);                                                      /* 13 */
    int (*payment_continue)(KD_t *dev, uint64_t amount, uint32_t is_debit);                      /* 14 */
    int (*payment_complete)(KD_t *dev, const char *host_tlv, uint32_t offline);                  /* 15 */
    int (*nonfinancial_swipe)(KD_t *dev);                                                        /* 16 */
    int (*keyed)(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t verify);                /* 17 */
    int (*pin)(KD_t *dev, const char *account, uint32_t key_type);                               /* 18 */
    int (*signature)(KD_t *dev);                                                                 /* 19 */
    int (*input)(KD_t *dev, uint32_t input_type);                                                /* 20 */
    int (*cardclass)(KD_t *dev, uint32_t classes);                                               /* 21 */
    /* amounts: up to 6 values, owned by the caller and valid during the call only */
    int (*select_amount)(KD_t *dev, uint32_t amount_type, uint32_t txn_type, uint64_t amount,
                         const K_list_u64_t *amounts, uint32_t allow_other);                     /* 22 */
    int (*confirm)(KD_t *dev, const char *prompt);                                               /* 23 */
    int (*load_e2e_keys)(KD_t *dev, const char *package, uint32_t reload);                       /* 24 */
    int (*load_ms_keys)(KD_t *dev, const char *pin_key, const char *mac_key, const char *data_key); /* 25 */
    int (*macgen)(KD_t *dev, const char *macdata);                                               /* 26 */
    int (*macverify)(KD_t *dev, const char *macdata, const char *mac);                           /* 27 */
    int (*display_string)(KD_t *dev, const char *text);                                          /* 28 */
    /* data: valid during the call only; the slot copies what it keeps */
    int (*upload_file)(KD_t *dev, const uint8_t *data, uint64_t size, const char *device_name);  /* 29 */
    int (*print)(KD_t *dev, const uint8_t *data, uint64_t size);                                 /* 30 */
    int (*info)(KD_t *dev);                                                                      /* 31 */
    int (*loas)(KD_t *dev);                                                                      /* 32 */
    int (*set_datetime)(KD_t *dev, int64_t now_s);                                               /* 33 */
    int (*get_loadidentifier)(KD_t *dev);                                                        /* 34 */
    int (*load)(KD_t *dev, uint32_t full_load);                                                  /* 35 */
    int (*remove_card)(KD_t *dev);                                                               /* 36 */
    int (*update_pole)(KD_t *dev, const char *text);                                             /* 37: not an operation */
    void (*io_attach)(KD_t *dev, K_io_t *io);                                                    /* 38: before the io joins the loop */
    void (*op_done)(KD_t *dev, int reason);                                                      /* 39 */
};
static_assert(sizeof(kd_slots) == 40 * sizeof(void (*)()), "the driver slot table has 40 slots");

/* Reasons handed to the op_done slot. */
enum {
    KD_OP_DONE_ENDED = 0,
    KD_OP_DONE_REBOOT_CANCELED = 1,
    KD_OP_DONE_REBOOT_FAILED = 2,
    KD_OP_DONE_RECONNECT_TIMEOUT = 3,
};

/* ------------------------------------------------------------ the device */

/* One entry of the callback stack: the caller's callback of the running
 * operation at the bottom, internal steps (open completion, close
 * completion, reboot steps) above it. */
struct kd_cb_entry {
    KD_op_cb cb;   /* called when the entry is popped                          */
    void *arg;     /* its argument                                             */
    int kind;      /* KD_CB_* (framework bookkeeping; drivers never push)      */
};

enum {
    KD_CB_CALLER = 0, /* a caller's operation callback                      */
    KD_CB_STEP = 1,   /* an internal step of the framework                  */
    KD_CB_CLOSE = 2,  /* a caller's close (or destroy) callback             */
};

/* The device's three log modules of the library-wide log; NULL when not
 * enabled. */
struct dev_logging {
    K_log_module_t *file;
    K_log_module_t *buffer;
    K_log_module_t *console;
};

/* A close or destroy asked for while another close runs: it waits. */
struct kd_pending_close {
    KD_op_cb cb;
    void *arg;
    int destroy; /* 1: free the device after the close */
};

struct kd_queued;
struct ipclient_wait;

/* Framework bookkeeping: drivers never read or write these. */
struct kd_framework_state {
    uint64_t token = 0;               /* liveness token: unique per device, checked by queued work */
    unsigned engine_depth = 0;        /* framework frames running on this device now                */
    bool free_pending = false;        /* KD_destroy came while a frame ran: free when it returns   */
    bool finish_queued = false;       /* an op_finish task is queued                                */
    bool close_queued = false;        /* the close task is queued                                   */
    uint64_t sm_generation = 0;       /* bumped whenever dev->sm is dropped or replaced              */
    std::vector<kd_pending_close> pending_closes; /* closes waiting for the running one             */
    std::vector<kd_queued *> queued;  /* tasks queued on the loop and not run yet                     */
    ipclient_wait *ipwait = nullptr;  /* an IPCLIENT open waiting for the IP server's connection      */
    bool reboot_command = false;      /* the reboot cycle was started by KD_dev_reboot                */
    KD_result_t reboot_failure = KD_RESULT_NONE; /* what the reboot command itself answered when it failed */
    std::string reboot_failure_error; /* its "error" text                                             */
    bool reboot_line_lost = false;    /* the line failed under the reboot command (no command failure) */
    bool reboot_cancelled = false;    /* KD_cancel came during the cycle, before the reconnect wait    */
    bool cancel_refused = false;      /* op_refuse_cancel: KD_cancel answers 5 until the operation ends */
};

/* The device object. Fields are in the order of the device's description;
 * each says who changes it. */
struct KD {
    K_event_t *loop = nullptr;                 /* the caller's loop; every timer, task and io runs on it */
    K_io_t *io = nullptr;                      /* the connection, NULL when not connected (framework)   */
    K_event_timer_t *timeout_timer = nullptr;  /* op timeout: drivers start/stop it; expiry = framework  */
    K_event_timer_t *delay_timer = nullptr;    /* KD_dev_delay and op_delay_start                         */
    K_event_timer_t *reconnect_timer = nullptr;/* reconnect attempts of a reboot cycle                    */
    uint32_t delay_running = 0;                /* a driver delay runs (op_delay_start)                    */
    uint32_t delay_interrupted = 0;            /* it was ended early by received data                     */
    uint32_t delay_expired = 0;                /* it ran out                                              */
    uint32_t is_open = 0;                      /* connected and the open machine has run (framework)      */
    uint32_t rebooting = 0;                    /* a reboot cycle is in progress                           */
    uint32_t expect_reboot = 0;                /* the driver expects the device to reboot by itself       */
    uint32_t closing = 0;                      /* KD_close is in progress (framework)                     */
    uint32_t expect_disconnect = 0;            /* the next disconnect is expected (close or reboot)       */
    uint32_t needs_reboot = 0;                 /* set by drivers; read by KD_dev_needs_reboot             */
    KD_language_t default_language = KD_LANG_EN; /* default language                                      */
    KD_language_t language = KD_LANG_EN;       /* current (transaction) language; drivers may change it   */
    KD_conn_type_t conn_type = KD_CONN_NONE;   /* exactly one connection flag                             */
    KD_dev_type_t dev_type = KD_DEV_NONE;      /* chooses the driver                                      */
    std::string conn_str;                      /* connection string (a driver may replace it for a while) */
    uint32_t from_ipserver = 0;                /* made by the IP server for an accepted connection        */
    dev_logging logging{};                     /* the device's log modules (framework)                    */
    std::vector<kd_cb_entry> cb_stack;         /* the callback stack (framework)                          */
    uint32_t op_running = 0;                   /* an operation (or open, close, delay) is in progress      */
    KD_result_t result = KD_RESULT_NONE;       /* result of the running operation (drivers set failures)  */
    K_hash_dict_t *result_dict = nullptr;      /* its result dictionary (drivers fill it)                 */
    KD_status_cb status_cb = nullptr;          /* progress callback of a payment operation                */
    void *status_arg = nullptr;                /* its argument                                            */
    int32_t framing_kind = 0;                  /* 0 none, 3 STX/ETX/LRC; from the device type             */
    void *framing = nullptr;                   /* the framing layer's state (kind 3: struct framing_stx)  */
    K_parser_t *rx_parser = nullptr;           /* bytes received and not yet consumed                     */
    K_buf_t *tx_buf = nullptr;                 /* bytes waiting to be written                             */
    uint64_t reconnect_interval = 100;         /* ms between reconnect attempts (drivers set 1000)        */
    uint64_t reconnect_max = 1;                /* attempts allowed in one reboot cycle                    */
    uint64_t reconnect_count = 0;              /* attempts made in the current cycle                      */
    uint32_t reconnect_retry = 0;              /* a failed reconnect is retried (drivers set 1)           */
    uint32_t serial_baud = 0;                  /* serial parameters, set by the driver's init             */
    uint32_t serial_flow = 0;
    uint32_t serial_mode = 0;
    uint32_t serial_flags = 0;                 /* quirk flags given to KD_create                          */
    KD_load_t *load_config = nullptr;          /* the device's EMV load configuration (owned)             */
    void *driver_data = nullptr;               /* the driver's private record, freed by the destroy slot  */
    K_hash_multi_u64_t *op_params = nullptr;   /* op parameters under driver-private small integer keys   */
    K_state_machine_t *sm = nullptr;           /* the machine of the running operation, built by a slot   */
    kd_slots slots{};                          /* the driver slot table                                   */
    kd_framework_state fw;                     /* framework bookkeeping                                   */
};

/* ------------------------------------------------------ device types */

/* One row of a driver's USB HID id table; a table ends with vendor 0. */
struct hid_id_entry {
    uint16_t vendor;            /* USB vendor id                        */
    const uint16_t *products;   /* its product ids                      */
    size_t nproducts;           /* how many                             */
};

/* Static facts of a device type (KD_dev_type_info; NULL for an unknown
 * type). The texts and tables are static. */
struct kd_type_info {
    KD_dev_type_t type;          /* 1..5                                              */
    const char *name;            /* "ingenico_rba", ... (KD_dev_type_to_str)          */
    const char *model;           /* model name of the enumeration                     */
    const char *manufacturer;    /* maker's name                                      */
    int framing_kind;            /* 0 none, 3 STX/ETX/LRC                             */
    uint32_t conns;              /* KD_conn_type_t flags (KD_supported_conns)         */
    uint32_t generic_caps;       /* capability bits any model of the type may have    */
    const hid_id_entry *hid_ids; /* USB HID id table, NULL when the type has no HID   */
};
const kd_type_info *kd_dev_type_info(int type);

/* ------------------------------------------------------ registration */

/* A driver's registration: one const descriptor per driver, which the
 * driver hands to the framework when the library loads
 * (KD_DRIVER_REGISTER). KD_create finds the descriptor of the device's type
 * and, once the framing state exists, calls its init: it fills the slots,
 * creates driver_data and sets the reconnect, serial and framing settings;
 * 1 keeps the device, 0 makes KD_create fail. A type of the framework's
 * table (kd_dev_type_info) with no registered driver gets a device without
 * slots, whose every operation answers FUNCNOTSUPPORTED. */
struct kd_driver {
    KD_dev_type_t type;         /* the device type it drives                           */
    int (*init)(KD_t *dev);     /* fills the device's slots, record and settings       */
    /* For a type the framework's table does not hold (else NULL): the type's
     * row while it is offered, NULL while it is not. */
    const kd_type_info *(*type_info)();
    /* The device's connection in place of the framework's (NULL: the
     * framework's, by connection type): 1 attached, the connected event
     * following from the loop; 0 with a message in msg. */
    int (*conn_create)(KD_t *dev, char *msg, size_t size);
};
/* Makes driver the one of its type, replacing the one registered before
 * (answered; NULL when there was none). The descriptor must live as long
 * as the library. */
const kd_driver *kd_driver_register(const kd_driver *driver);

/* Registers driver (a const kd_driver of the including file) when the
 * library loads, before any module's own initialisation. A test build's
 * stand-in for a shipped driver registers with KD_DRIVER_REGISTER_REPLACING:
 * after the drivers, so it takes the type's place. */
#define KD_DRIVER_REGISTER(driver) KD_DRIVER_REGISTER_AT(driver, KD_DRIVER_PRIORITY)
#define KD_DRIVER_REGISTER_REPLACING(driver) KD_DRIVER_REGISTER_AT(driver, KD_DRIVER_PRIORITY + 1)
#define KD_DRIVER_PRIORITY 200
#define KD_DRIVER_REGISTER_AT(driver, priority)                                             \
    __attribute__((constructor(priority))) static void kd_register_##driver()             \
    {                                                                                      \
        kd_driver_register(&driver);                                                       \
    }

/* ------------------------------------------------------ operations */

/* Ends the current step or operation now (see the top of this file). */
void op_finish(KD_t *dev);
/* Queues op_finish as a task on the device's loop (for a machine ended from
 * a driver's own timer). */
void op_queue_finish(KD_t *dev);
/* Runs the operation's machine once now, as the framework does after a
 * read: for a timer of the driver's own whose expiry a waiting state
 * awaits. A machine that ends is destroyed and the operation's finish
 * queued; with no machine a running operation finishes. The device may be
 * destroyed by what runs: the call is guarded as every framework entry
 * is, and the caller must not touch the device after it. */
void op_run_machine(KD_t *dev);
/* A pause inside a state: 1 while it runs (the state returns SM_WAIT and
 * calls again at its next run; the first call starts it), 0 once it has
 * ended by expiry or by received data (delay_interrupted says which);
 * 0 for a NULL device or 0 ms. */
int op_delay_start(KD_t *dev, uint64_t ms);
/* Stops the delay timer and clears the three delay flags. */
void op_delay_stop(KD_t *dev);
/* Reports progress (KD_status_t) to the payment operation's status callback. */
void op_notify_status(KD_t *dev, int status);
/* Cancels the running machine: timers stopped, the machine reset with
 * SM_REASON_CANCEL and run by a queued task, so it ends through its
 * clean-ups. */
void op_cancel(KD_t *dev);
/* From now to the end of the running operation KD_cancel answers 5, as when
 * nothing runs that can be cancelled: the device has committed what the
 * operation sent it, and what must follow (settings that belong with it,
 * the reconnect after the reboot it causes) has to run whatever the caller
 * asks. The operation's own time-outs still end it; a close still drops it.
 * Nothing for a device without a running operation. */
void op_refuse_cancel(KD_t *dev);

/* Queues fn(dev) to run later on the device's loop, outside the call that
 * queues it (work a slot must not do inside the caller's call, such as a
 * message sent between two runs of the running operation). It runs only
 * while the device is alive. 1 queued, 0 when it cannot be queued. */
int dev_queue_task(KD_t *dev, void (*fn)(KD_t *dev));

/* Driver-requested reboot: the current machine is about to end with
 * SUCCESS and the device will drop its connection; reopen and resume build
 * the machines that reopen the device and resume the operation (NULL: the
 * open_reboot slot, and no resume). */
void reboot_request(KD_t *dev, int (*reopen)(KD_t *dev), int (*resume)(KD_t *dev));
/* Clears the reboot flags, the one-shot builders and the reboot steps. */
void reboot_clear(KD_t *dev);

/* ------------------------------------------------------ op parameters */

/* Typed access to the device's op parameter table (dev->op_params) under a
 * driver's small integer ids. Getters answer the fallback (false, NULL)
 * for a missing id, a missing device or a value of another type; u64 and
 * i64 read each other. */
bool op_param_flag(KD_t *dev, uint64_t id);
uint64_t op_param_u64(KD_t *dev, uint64_t id, uint64_t fallback = 0);
int64_t op_param_i64(KD_t *dev, uint64_t id, int64_t fallback = 0);
const char *op_param_str(KD_t *dev, uint64_t id); /* owned by the table */
void *op_param_ptr(KD_t *dev, uint64_t id);
bool op_param_has(KD_t *dev, uint64_t id);
void op_param_set_flag(KD_t *dev, uint64_t id, bool value);
void op_param_set_u64(KD_t *dev, uint64_t id, uint64_t value);
void op_param_set_i64(KD_t *dev, uint64_t id, int64_t value);
void op_param_set_str(KD_t *dev, uint64_t id, std::string_view value);
/* The table owns value from now on and destroys it with destroy (may be
 * NULL), also when it cannot be stored. */
void op_param_set_ptr(KD_t *dev, uint64_t id, void *value, K_destroy_cb destroy);
/* Removes the id, destroying a value the table owns. */
void op_param_remove(KD_t *dev, uint64_t id);

/* ------------------------------------------------------ framing */

/* Message framing by the device's framing kind (kind 0: every call does
 * nothing and reports nothing; the driver uses tx_buf and rx_parser).
 *
 * Kind 3 frames every message as STX, data, ETX and an LRC (the XOR of the
 * data and ETX), keeps one frame outstanding until the device answers it
 * with ACK (a NAK makes it go out again), acknowledges every received frame
 * with ACK or rejects it with NAK (bad LRC), drops noise between frames and
 * queues the received messages and the ACKs for the driver's states. */
void framing_send_message(KD_t *dev, const void *data, size_t len);
/* Next received message as a new parser (caller destroys it), skipping an
 * ACK before it; NULL when none. */
K_parser_t *framing_read_message(KD_t *dev);
int framing_has_message(KD_t *dev);
int framing_has_pending_write(KD_t *dev);
void framing_set_may_send(KD_t *dev, int flag);
/* Drops every received message, logging each ("Received unexpected
 * message"); 1 when an ACK came after the last message (or only ACKs were
 * queued), 0 otherwise: a state waiting for a bare ACK goes on waiting. */
int framing_discard_received(KD_t *dev);
/* Drops all pending input and every framing state. */
void framing_reset(KD_t *dev);
/* The read hook, called by the framework after every read. */
void framing_on_read(KD_t *dev);

/* Frame builder: appends the frame of data to frame; K_OK, or a K_E* code
 * that drops the message. */
typedef int (*framing_build_fn)(KD_t *dev, const uint8_t *data, size_t len, K_buf_t *frame);
/* Frame parser: reads one frame from the front of in. 0 with *msg a new
 * parser holding the frame's data (the frame consumed); 5 when the frame's
 * check failed (the frame consumed: the layer answers NAK); any other code
 * when no whole frame is there yet (in untouched). option: 2, the LRC
 * covers the bytes after STX through ETX. */
typedef int (*framing_parse_fn)(KD_t *dev, K_parser_t *in, K_parser_t **msg, int option);

/* The settings of the kind 3 layer that drivers may change (in their init
 * or later; framing_stx_get gives them). */
struct framing_stx {
    uint32_t may_send = 1;           /* the next queued frame may be written                     */
    uint32_t alt_start_set = 0;      /* EOT (0x04) also starts a frame when noise is skipped     */
    int32_t resend_mode = 1;         /* 1 repeat the last frame, 2 send NAK, when unanswered     */
    uint64_t max_resends = 3;        /* resends of one frame without an answer (NAKs included)   */
    uint64_t resend_count = 0;       /* resends made since the last answer (framework)           */
    uint64_t resend_timeout = 1000;  /* ms without an answer before a resend                     */
    uint32_t drop_repeats = 0;       /* a message equal to the last one received, before the     */
                                     /* device ACKed a frame written since, is ACKed, not queued */
    framing_build_fn build_frame = nullptr; /* NULL: framing_stx_build from the next send        */
    framing_parse_fn parse_frame = nullptr; /* NULL: framing_stx_parse from the next read        */
};
/* The device's kind 3 settings; NULL for another framing kind. */
framing_stx *framing_stx_get(KD_t *dev);
/* The default builder (STX, data, ETX, LRC) and parser (kstd's STX/ETX/LRC
 * reader). */
int framing_stx_build(KD_t *dev, const uint8_t *data, size_t len, K_buf_t *frame);
int framing_stx_parse(KD_t *dev, K_parser_t *in, K_parser_t **msg, int option);
/* framing_send_message for a device known to use kind 3. */
void framing_stx_send_message(KD_t *dev, const void *data, size_t len);
/* The next received message as a new parser (caller destroys it), or NULL.
 * *ack (may be NULL) tells whether an ACK came before it; a second ACK
 * stays queued and ends the search (NULL), so one call never swallows the
 * answers to two frames. */
K_parser_t *framing_stx_take_message(KD_t *dev, int *ack);
/* The answer of a state that waits for a bare ACK: takes the queue up to
 * and including its first ACK mark. Messages in front of the mark came
 * before the device acknowledged the frame and answer nothing: they are
 * logged ("Received unexpected message") and dropped. Whatever came after
 * the mark (a reply read together with its ACK) stays queued for the next
 * state. 1 when an ACK was taken; 0 when none is queued (the messages are
 * dropped all the same). */
int framing_stx_take_ack(KD_t *dev);
/* 1: writes the last frame again; 0: writes the next queued frame when
 * sending is allowed. */
void framing_stx_transmit(KD_t *dev, int resend);
/* 1: writes ACK; 0: writes NAK (and waits for the device's resend). Both go
 * out at once, ahead of queued frames. */
void framing_stx_send_ack(KD_t *dev, int ack);

/* Writes tx_buf to the io (drivers that frame their own messages). 1 when
 * written or queued, 0 without io or on an io failure. */
int dev_write_tx(KD_t *dev);

/* ------------------------------------------------------ connections */

/* Creates the device's connection for conn_type and conn_str and attaches
 * it: 1 attached (or awaited), 0 with a message in msg (NULL / 0: the text is
 * only logged). */
int conn_create(KD_t *dev, char *msg, size_t size);
/* Attaches io to the device's loop (driver io_attach slot first, io trace):
 * 1 attached (dev->io set), 0 refused. */
int conn_attach(KD_t *dev, K_io_t *io);

/* ------------------------------------------------------ logging */

/* One line to the device's log modules (does nothing, without formatting,
 * when the device has none). level: one KD_log_level_t bit. */
void dev_log(KD_t *dev, unsigned level, const char *fmt, ...) K_PRINTF_LIKE(3, 4);
/* 1 when a line of the level would reach one of the device's modules. */
int dev_log_would(KD_t *dev, unsigned level);
/* Hex dump of the bytes, each line prefixed with a tab ("\t<No Data>" for NULL). */
void dev_log_hexdump(KD_t *dev, unsigned level, const void *data, size_t len);
/* The named dump of a TLV tag dictionary / of TLV hex text (card data masked). */
void dev_log_tlv_dict(KD_t *dev, unsigned level, const K_hash_dict_t *dict);
void dev_log_tlv(KD_t *dev, unsigned level, const char *tlv);
/* Io trace hook: arg is the device. Raw bytes hold card data in clear, so
 * connections get it only while the trace is switched on (off by default;
 * KD_IO_TRACE=1 in the environment at KD_init switches it on). */
void dev_log_io_trace(K_io_t *io, int type, const uint8_t *data, size_t len, void *arg);
void dev_log_io_trace_enable(int on);
void dev_log_io_trace_from_env();
/* Installs the trace on io for dev when it is on, else removes any. */
void dev_io_trace_attach(K_io_t *io, KD_t *dev);
/* Name of one level bit ("NONE" for 0, "UNKNOWN" for others). */
const char *log_level_to_str(unsigned level);

/* ------------------------------------------------------ EMV helpers */

/* The device-taking forms of the EMV helpers of emv_helpers.h: they read
 * the device's load configuration and write the running operation's result
 * dictionary. */

/* Chip data (TLV hexadecimal text) under "icc" of the result dictionary
 * (created when missing), with the merge rules of the dictionary form; a
 * merge that fails keeps the old value and is logged at WARN. */
void op_result_set_icc(KD_t *dev, const char *text, uint32_t merge);
/* Byte n of EMV field id for aid of the device's load configuration. */
uint8_t emv_field_byte(KD_t *dev, const char *aid, uint64_t id, uint32_t ctls_first, size_t n);
/* The 4 bytes of tag 9F66 for aid, appended to buf. */
int emv_build_ttq(KD_t *dev, const char *aid, K_buf_t *buf);
/* The transaction category code (tag 9F53) of the device's configuration. */
const char *emv_txn_category_code(KD_t *dev, char *buf, size_t size);

/* ------------------------------------------------------ names and prompts */

const char *lang_to_str(int lang);           /* "EN", "ES", "FR", else "UNKNOWN"               */
const char *lang_to_name(int lang);          /* "ENGLISH", "ESPANOL", "FRANCAIS"               */
int lang_from_code(const char *code);        /* "en" 0, "es" 1, "fr" 2 (any case); else 0      */
const char *interfaces_to_str(uint32_t ifaces);
const char *keyed_verify_to_str(uint32_t verify);
const char *pin_key_type_to_str(int type);
const char *input_type_to_str(int type);
const char *conn_type_to_str(int conn);      /* "NONE", "HID", "SERIAL", "BLUETOOTH", "IP", "IPCLIENT", else "UNKNOWN" */
/* Card-entry prompt for the interfaces in the device's current language
 * (NULL for 0 or above 7). */
const char *prompt_card_entry(KD_t *dev, uint32_t ifaces);
/* Transaction type as a prompt text in the language ("UNKNOWN" row for others). */
const char *prompt_txn_type(int lang, int txn_type);


/* ----------------------------------------------------- machine building */

/* One state of a machine a driver builds: an ordinary state (handler), a
 * sub-machine state (sub, or sub_built, with its pre and post steps) or, in a
 * clean-up machine, a state that gets the clean-up reason (cleanup_handler);
 * cleanup makes the clean-up machine armed with the state. sub_built is a
 * machine the caller built already (one that depends on its arguments):
 * kd_sm_build takes it, whether the build succeeds or not. A state with none
 * of handler, sub, sub_built and cleanup_handler cannot be added. */
struct kd_sm_state {
    uint32_t id = 0;
    const char *name = "";
    K_state_handler_t handler = nullptr;
    K_state_machine_t *(*sub)() = nullptr;
    K_state_pre_t pre = nullptr;
    K_state_post_t post = nullptr;
    K_state_machine_t *(*cleanup)() = nullptr;
    K_state_cleanup_handler_t cleanup_handler = nullptr;
    uint32_t ndescr = 0;  // the state's numeric description
    K_state_machine_t *sub_built = nullptr;
};
/* A machine of the states, in order; NULL when one could not be added. */
K_state_machine_t *kd_sm_build(const char *name, std::initializer_list<kd_sm_state> states, unsigned flags);
/* An ordinary state, armed with the clean-up machine cleanup builds. */
inline kd_sm_state kd_sm_st(uint32_t id, const char *name, K_state_handler_t handler,
                            K_state_machine_t *(*cleanup)() = nullptr)
{
    kd_sm_state s;
    s.id = id;
    s.name = name;
    s.handler = handler;
    s.cleanup = cleanup;
    return s;
}
/* A state of a clean-up machine: its handler gets the clean-up reason. */
inline kd_sm_state kd_sm_cst(uint32_t id, const char *name, K_state_cleanup_handler_t handler)
{
    kd_sm_state s;
    s.id = id;
    s.name = name;
    s.cleanup_handler = handler;
    return s;
}
/* A state that runs the machine sub builds, with its pre and post steps. */
inline kd_sm_state kd_sm_sub(uint32_t id, const char *name, K_state_machine_t *(*sub)(), K_state_pre_t pre = nullptr,
                             K_state_post_t post = nullptr, K_state_machine_t *(*cleanup)() = nullptr)
{
    kd_sm_state s;
    s.id = id;
    s.name = name;
    s.sub = sub;
    s.pre = pre;
    s.post = post;
    s.cleanup = cleanup;
    return s;
}

/* ----------------------------------------------------- the drivers' frames */

/* What every driver's frame (its init, slots and the helpers its machines
 * share) does alike: the failure of the running operation, the result
 * dictionary, the guard around an operation's machine and its installing,
 * and the line settings of an init. */

/* How op_error_v treats a failure: KD_ERROR_SKIP_EMPTY, an empty text
 * records the code alone (as a NULL or empty format always does);
 * KD_ERROR_QUIET, nothing is recorded and the text is only logged, marked
 * "(suppressed)". */
constexpr unsigned KD_ERROR_SKIP_EMPTY = 1;
constexpr unsigned KD_ERROR_QUIET = 2;
/* The running operation's failure: code into dev->result and the text fmt
 * makes under "error" of the result dictionary (created when missing),
 * logged at INFO as "<who> error message: <text>". Nothing for a NULL
 * device. */
void op_error_v(KD_t *dev, const char *who, unsigned flags, KD_result_t code, const char *fmt, va_list ap)
    K_PRINTF_LIKE(5, 0);
/* op_error_v with the arguments; op_fail also answers SM_ERROR for the state
 * to return. A driver gives them its own name and flags, as
 * "#define rba_fail(dev, ...) op_fail(dev, "RBA", 0, __VA_ARGS__)", so that
 * its calls keep their format checks. */
void op_set_error(KD_t *dev, const char *who, unsigned flags, KD_result_t code, const char *fmt, ...)
    K_PRINTF_LIKE(5, 6);
int op_fail(KD_t *dev, const char *who, unsigned flags, KD_result_t code, const char *fmt, ...) K_PRINTF_LIKE(5, 6);
/* 1 while the running operation has recorded no failure (result SUCCESS or
 * NONE). */
bool op_result_unset(KD_t *dev);
/* value under key of the result dictionary (created when missing); nothing
 * for a NULL device. */
void op_result_set(KD_t *dev, const char *key, std::string_view value);
/* The value under key of the result dictionary; NULL when absent. */
const char *op_result_get(KD_t *dev, const char *key);
/* Removes key from the result dictionary. */
void op_result_remove(KD_t *dev, const char *key);
/* The operation answers at once with a copy of dict (an empty dictionary
 * for NULL) as its result dictionary and SUCCESS: SUCCESS, or GENERICFAIL
 * when no copy could be made (the result left as it was). */
int op_answer_copy(KD_t *dev, const K_hash_dict_t *dict);

/* machine (taken) inside a guard: a machine named as machine whose one
 * state 1 runs machine with guard as its post-step, so that the guard sees
 * how the operation ended; NULL for a NULL machine or guard, or when the
 * guard could not be built. */
K_state_machine_t *op_guarded(K_state_machine_t *machine, K_state_post_t guard);
/* What a driver's guard post-step does: a machine that ended in error with
 * no failure recorded (op_result_unset) gets DEVICE_ERROR with the text
 * "<machine> failed", through op_set_error with who and flags; status is
 * answered unchanged. */
int op_guard_status(KD_t *dev, int status, const char *who, unsigned flags);
/* The one way a driver installs an operation's machine: machine (taken),
 * inside the driver's guard (op_guarded), becomes dev->sm, dropping the one
 * there. The guard is what keeps a machine that ends in error with no
 * failure recorded from being reported as anything but a failure: a
 * driver's guard calls op_guard_status. SUCCESS, or GENERICFAIL for a NULL
 * machine or guard, or when the guard could not be built (dev->sm left
 * alone). */
int op_install(KD_t *dev, K_state_post_t guard, K_state_machine_t *machine);

/* The reconnect of a reboot cycle: an attempt every interval_ms, at most
 * max, a failed one retried when retry. */
void dev_set_reconnect(KD_t *dev, uint64_t interval_ms, uint64_t max, uint32_t retry);
/* The serial line: speed, flow control and the line mode K_io_serial_create
 * takes. */
void dev_set_serial(KD_t *dev, uint32_t baud, uint32_t flow, uint32_t mode);
/* The kind 3 framing's resend time-out and drop_repeats (struct
 * framing_stx); nothing for another framing kind. */
void framing_stx_setup(KD_t *dev, uint64_t resend_timeout_ms, uint32_t drop_repeats);

#endif
