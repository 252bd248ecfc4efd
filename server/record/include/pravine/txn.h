/* Transaction record: the server's record of one request (or of one p_id
 * across a txnstart/txnfinish pair), the p_id registry, the live-record count
 * that the main loop and the configuration-change and shutdown waits watch,
 * cancellation, the device reaper, results, reply and payment-server fields,
 * amounts and the card number.
 *
 * Invariant: a record is touched only on the event-loop thread, and every
 * piece of work queued for it (its run task, a dialog callback, a trigger, a
 * timer) carries the record's id, never its address: the work looks the id
 * up in the live table and does nothing when the record is gone. Ids are
 * never reused. txn_destroy cancels the record's queued tasks, its trigger
 * and its timer. */
#ifndef PRAVINE_TXN_H
#define PRAVINE_TXN_H

#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_types.h"
#include "kstd/containers.h"
#include "kstd/event.h"
#include "kstd/sm.h"
#include "pravine/route.h"
#include "pravine/securestore.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct txn txn_t;
/* Merchant information; defined by the merchant-information cache of the
 * flows, opaque here (see pravine/merch.h for what the checks read of it). */
typedef struct merchinfo merchinfo_t;
/* A record's run task (txn_run or txn_run_closing). */
typedef void (*txn_task_fn)(txn_t *txn);

/* Cancel reasons. */
enum { TXN_CANCEL_NONE = 0, TXN_CANCEL_CANCELED = 1, TXN_CANCEL_TIMEOUT = 2 };
/* Split modes of a txnstart. */
enum { SPLIT_NONE = 0, SPLIT_ASKED = 1, SPLIT_WAITING = 2, SPLIT_ANSWERED = 3, SPLIT_FINISHING = 4 };
/* Load bits (load_needed, load_done). */
enum { LOAD_EMV = 0x2, LOAD_MAC_KEYS = 0x4, LOAD_E2E_KEYS = 0x8 };
/* A device capability bit of the server's own: the device reports the
 * identifier of the EMV configuration it holds. */
enum { CAP_OWN_LOAD_ID = 0x40000 };
/* send_status: how the last payment-server exchange went. */
enum {
    SEND_PENDING = 0, /* under way, or none yet                                 */
    SEND_SUCCESS = 1, /* answered with success                                  */
    SEND_FAILED = 2,  /* answered otherwise, or not sent                        */
    SEND_ERROR = 3,   /* connection error, time-out or no connection            */
};
/* auth_outcome: what the payment server said of the payment. */
enum { AUTH_NONE = 0, AUTH_NOT_APPROVED = 1, AUTH_APPROVED = 2, AUTH_TIMEOUT = 3, AUTH_NONFINANCIAL = 4 };
/* retry_kind: the retry a refused payment allows (card_send_classify). */
enum {
    RETRY_UNDECIDED = 0,   /* no payment refused yet                                   */
    RETRY_NONE = 1,        /* no retry: the refusal stands                             */
    RETRY_PIN = 2,         /* a bad PIN: ask for the PIN again                         */
    RETRY_PIN_LAST = 3,    /* the PIN again, for the last time                         */
    RETRY_RESEND = 4,      /* send the payment again as it is                          */
    RETRY_RESTART_PIN = 5, /* a bad PIN on protected card data: start the payment over */
    RETRY_RESTART = 6,     /* start the payment over (a correctable refusal)           */
    RETRY_INSERT = 7,      /* read the card again, by its chip                         */
};

/* How the undo of an approval goes (a reversal, then a void, the void asked
 * again), as the flows and the late-answer keeper judge it (undo_next). */
typedef struct undo_progress {
    uint32_t voiding;     /* the exchange sent last (or first, for a card other than credit) is a void */
    uint32_t unsure;      /* an exchange may have reached the payment server and got no answer        */
    uint32_t asked_again; /* an unanswered void was asked again                                       */
} undo_progress_t;

/* The record, in groups by the layer that owns the fields: the core (the
 * record module and the request server) writes core and pos; the flows write
 * flow, dev, card, exchange and answer; guard is the flows' and the core's
 * together, each field saying who sets it. The core reaches into the flows'
 * groups only where it acts on its own: the device result the registry
 * delivers, a reply it writes itself, the reversal reason of an answer that
 * could not be delivered. A field is reached through its group:
 * txn->dev.device, txn->answer.reply. */
struct txn {
    /* Bookkeeping of the core (record module, request server, dispatch);
     * the flows read some of it (id, p_id, route) and write none of it. */
    struct {
        uint64_t id;               /* never reused; what queued work carries              */
        int run_queued;            /* the run task is queued (queueing again is a no-op)  */
        int parked;                /* on the request server's waiting list                */
        K_event_trigger_t *trigger; /* the modifyconfig/shutdown wait of this record, owned */
        int trigger_kind;          /* TXN_WAIT_* of the trigger                           */
        int close_after_reply;     /* the connection closes once this answer is written  */
        char status_text[96];      /* the dialog's status from this run: the last described
                                    * state entered ("" once posted)                      */
        K_state_machine_t *machine;     /* what the run task runs                         */
        K_state_machine_t *action_flow; /* the action's flow, run after machine ends done */
        txn_task_fn run_task;      /* txn_run, or txn_run_closing                         */
        route_t *route;            /* reply route, owned; NULL once answered for a split  */
        char *p_id;                /* registered under this p_id                          */
    } core;

    /* What the point of sale asked, as the core took it in: the parsed
     * request and what dispatch made of it. The flows read these; the
     * Transaction flow alone moves split_mode on, once it has answered the
     * first half of a split transaction. */
    struct {
        uint32_t action;           /* ACTION_* bit; a resumed txnstart becomes txnfinish  */
        uint32_t flags;            /* p_flags bits (FLAGS_NONE when none)                 */
        K_hash_dict_t *request;    /* as parsed, without password                         */
        securestore_t *cred_store; /* the request's password, encrypted                   */
        uint32_t requested_class;  /* CARDCLASS_* the request's card class or action names (0: none) */
        uint32_t split_mode;       /* SPLIT_*                                             */
    } pos;

    /* The flows' own progress through the action. */
    struct {
        uint64_t next_step;        /* where the Transaction flow resumes                  */
        merchinfo_t *merchinfo;    /* owned through the flows' destroy hook               */
        uint32_t flowflags;        /* FLOWFLAG_* bits: the reply's p_flowflags            */
        uint32_t outcome;          /* OUTCOME_* bits of the payment on the card           */
    } flow;

    /* The device and the dialog on it (the flows' device operations). */
    struct {
        KD_t *device;              /* borrowed: the device registry owns it               */
        K_hash_dict_t *device_info; /* the device's information result                    */
        KD_load_t *load;           /* owned (KD_load_destroy)                             */
        uint32_t destroy_device;   /* destroy instead of close when done with the device  */
        uint32_t caps;             /* device capability bits                              */
        char *device_name;         /* registry name of the device                         */
        uint32_t load_needed, load_done; /* LOAD_* bits                                   */
        uint32_t device_result_code; /* KD_result_t of the last device operation (0: none) */
        K_hash_dict_t *device_result; /* copy of its result dictionary                    */
        uint32_t dialog_in_use;
    } dev;

    /* The card and how it was read, and what the cardholder added on the
     * device (tip, cashback, signature): the flows' card entry and prompts. */
    struct {
        uint32_t card_class, card_data, debit_network;
        securestore_t *card_store; /* the card data, encrypted                            */
        char *card_type;
        uint32_t payment_started;
        uint32_t emv_fallback, fallback_state, no_fallback;
        uint32_t entry_attempts;
        uint64_t entry_attempts_insert, entry_attempts_tap, entry_attempts_swipe;
        uint32_t excluded_ifaces;
        uint64_t removal_waits;
        uint32_t retry, correction;
        char *tip, *cashback;      /* "units.cents"                                       */
        char *signature;
    } card;

    /* The exchange with the payment server (the flows' payment-server link
     * and the flows that build and judge its transactions). */
    struct {
        K_hash_dict_t *server_extra; /* p_groupid, p_version: added to every payment-server transaction
                                      * (made at its first use: txn_server_extra) */
        K_hash_dict_t *server_params, *server_response;
        char *server_raw;
        uint32_t send_status;      /* SEND_*                                              */
        void *server_txn;          /* payment-server transaction in flight (flows)        */
        K_event_timer_t *server_timer; /* payment-server time-out timer, owned            */
        uint32_t auth_outcome, saved_auth_outcome; /* AUTH_*                              */
        uint32_t retry_kind;       /* RETRY_*                                             */
        char *ttid;
        const char *reversal_reason;
        char *tak, *tpk;
        uint32_t mac_required;
        char *mac, *macdata, *emv_response;
        uint64_t guard_ends_ms;    /* when the guard of the last exchange sent fires (monotonic ms; 0: none)  */
        uint64_t guard_by_ms;      /* a flow's bound: the guard of the next exchange fires by then (0: none) */
    } exchange;

    /* The answer to the point of sale: the flows build it, the core sends it. */
    struct {
        K_hash_dict_t *reply, *saved_reply;
        char *reply_raw;           /* raw text reply (CSV lists), sent instead of reply   */
        uint32_t result;           /* p_errorcode value                                   */
        uint32_t reply_saved_once;
        uint32_t custom_status;
        const char *custom_status_text;
        uint32_t custom_represent;
    } answer;

    /* What a point of sale can rely on after a failure or a cancel: the
     * cancel (the core's) and the outcome of the payment (the flows'). */
    struct {
        uint32_t cancel_reason;    /* TXN_CANCEL_* (core)                                 */
        uint32_t cancel_flow_started; /* the flow a cancel runs has started (core)        */
        uint32_t cancel_deferred;  /* a cancel came while a device operation ran: taken up once it is back */
        uint32_t finished;         /* the flows have ended: the outcome is decided; a cancel changes nothing */
        uint32_t cancel_overruled; /* the cancel came too late: the answer the payment server gave stands  */
        uint32_t undelivered;      /* the connection went away while the answer waited for the device      */
        uint32_t send_outcome;     /* KALVEX_OUTCOME_NOTSENT or _UNKNOWN: the last exchange got no answer */
        uint32_t kalvex_outcome;   /* KALVEX_OUTCOME_*: what the reply's p_kalvex_outcome says            */
        K_hash_dict_t *standing;   /* an approval a failed undo left standing, or whose undo went
                                    * unanswered (owned): the reply keys that say so (code, ttid,
                                    * amounts, receipt keys of one that stands, p_kalvex_outcome), and
                                    * "verbiage", what the reply's verbiage adds                       */
        uint32_t payment_sent;     /* 1: the payment (or the passthrough) went to the payment-server link;
                                    * 2: and its outcome was judged                                      */
        char *undo_ttid;           /* the approval whose undo the flows took up (owned): no other path
                                    * takes it back (flows)                                              */
        undo_progress_t undo;      /* how that undo goes (flows)                                         */
        uint32_t undo_result;      /* the result when it began: an undo's time-out leaves it (flows)    */
        uint32_t approval_followed; /* the approval in the reply is the request server's to follow until it
                                     * reaches the point of sale, or it took it back (core): nothing else
                                     * takes it back                                                     */
    } guard;
};

/* What the payment server holds after a payment exchange that failed, as
 * the reply's p_kalvex_outcome tells it (server/flows/README.md). */
enum {
    KALVEX_OUTCOME_NONE = 0,     /* answered, or nothing sent                                       */
    KALVEX_OUTCOME_NOTSENT = 1,  /* "notsent": the request never left: the payment server has nothing */
    KALVEX_OUTCOME_UNKNOWN = 2,  /* "unknown": sent, no answer: it may hold an approval              */
    KALVEX_OUTCOME_APPROVED = 3, /* "approved": an approval stands that the reply's failure did not undo */
};
/* The p_kalvex_outcome text of an outcome, NULL for KALVEX_OUTCOME_NONE. */
const char *kalvex_outcome_name(uint32_t outcome);

/* The flows take up the undo of the record's approval (exchange.ttid): from
 * then on no other path (the keeper of an answer that never went out) takes
 * that approval back, whatever the undo comes to. */
void txn_undo_take_up(txn_t *txn);
/* Whether the flows took up the undo of the approval ttid. */
int txn_undo_taken_up(const txn_t *txn, const char *ttid);

/* Start-up and release of the record module (the live table and the p_id
 * registry) on loop. Safe to call deinit when init never ran. */
int txn_module_init(K_event_t *loop);
void txn_module_deinit(void);
K_event_t *txn_loop(void);

/* A new record for a parsed request (copied; the password goes into the
 * credential store) answering on route (taken over). NULL when out of memory
 * or when the encrypted stores cannot be made; route stays the caller's then. */
txn_t *txn_create(const K_hash_dict_t *request, route_t *route);
/* The same, taking request itself instead of a copy (on success only: on
 * NULL it stays the caller's). */
txn_t *txn_create_take(K_hash_dict_t *request, route_t *route);
/* What goes with every payment-server transaction of the record (p_groupid,
 * a random number drawn for the record, and p_version), made at its first
 * use; and the record's payment-server time-out timer, likewise. Most
 * requests never talk to the payment server. NULL when out of memory. */
K_hash_dict_t *txn_server_extra(txn_t *txn);
K_event_timer_t *txn_server_timer(txn_t *txn);
/* Frees the record: releases the dialog and the device, unregisters the
 * p_id, cancels its queued work, counts one live record less. NULL ignored. */
void txn_destroy(txn_t *txn);
/* The live record of an id, NULL when it is gone. */
txn_t *txn_by_id(uint64_t id);
/* Queued work carries this instead of the record. */
void *txn_token(const txn_t *txn);
txn_t *txn_from_token(void *token);

/* Live count (read by the main thread too). */
long long txn_count(void);
int txn_any_alive(void);

/* Queues the record's run task once (a second call before it ran does
 * nothing). */
void txn_queue_run(txn_t *txn);
/* The run task itself (arg: txn_token of the record), for another thread
 * to queue on the loop (it may not touch the record): runs the record's
 * next step; a record gone meanwhile is ignored. */
void txn_run_task(K_event_t *loop, void *token);

/* p_id registry. pid_associate: 0 for an empty p_id, no record, or a p_id in
 * use. pid_find: the registered record or NULL. */
int pid_associate(const char *p_id, txn_t *txn);
void pid_remove(const char *p_id);
txn_t *pid_find(const char *p_id);
/* Calls fn for every registered record (fn must not register or remove). */
void pid_foreach(void (*fn)(txn_t *txn, void *arg), void *arg);

/* Cancel (reason TXN_CANCEL_CANCELED or TXN_CANCEL_TIMEOUT); nothing when
 * the record is already canceling. */
void txn_cancel(txn_t *txn, uint32_t reason);
/* Cancels every txnstart whose device's reap time has come (every one with
 * a reap time when force). */
void txn_reap_devices(int force);

/* Results. The format is printf-like; texts from outside go through "%s". */
void txn_set_result(txn_t *txn, uint32_t code, const K_hash_dict_t *dict);
void txn_set_result_raw(txn_t *txn, uint32_t code, const char *text);
void txn_set_result_msg(txn_t *txn, uint32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void txn_set_custom_status(txn_t *txn, uint32_t code, const char *text);

/* Reply and payment-server fields. */
void txn_response_add_fields(txn_t *txn);
void txn_response_add_merchant(txn_t *txn);
void txn_response_add_device_log(txn_t *txn);
void txn_copy_server_field(txn_t *txn, const char *key);
void txn_copy_card_field(txn_t *txn, const char *key);
void txn_params_add_request(txn_t *txn);
void txn_params_add_card_data(txn_t *txn);
void txn_reset_card_data(txn_t *txn);
void txn_reset_exchange(txn_t *txn);
void txn_reset_for_retry(txn_t *txn);

/* One line naming the record as its point of sale knows it, for the log:
 * p_id, request identifier, user, p_action, action and amount (values as
 * the log shows them: long digit runs masked, line breaks and control
 * characters replaced). */
void txn_describe(const txn_t *txn, char *buf, size_t size);
/* Writes every live record that has not finished to the log at failure
 * level, with where it got to and what the payment server holds of it:
 * the last word before the process ends at once. Returns how many. */
int txn_log_in_flight(const char *why);

/* The request's password (new text, securestore_plain_free), NULL when none. */
char *txn_password(const txn_t *txn);
/* A request value, NULL when absent. */
const char *txn_req(const txn_t *txn, const char *key);

/* Action classes of the request's "action" (action_class.cpp). */
enum {
    ACTION_CLASS_NONE = 0, ACTION_CLASS_SALE = 1, ACTION_CLASS_RETURN = 2, ACTION_CLASS_BALANCE = 3,
    ACTION_CLASS_AVS = 4, ACTION_CLASS_ACTIVATE = 5, ACTION_CLASS_GIFT_RETURN = 6, ACTION_CLASS_ADMIN = 7,
    ACTION_CLASS_CASHOUT = 8,
};
uint32_t txn_action_class(const txn_t *txn);
uint32_t action_class_of(const char *action, uint32_t card_class);
/* New text: the action sent for EBT cards. */
char *txn_effective_action(const txn_t *txn);
int txn_action_is_monetary(const txn_t *txn);
int txn_action_is_financial(const txn_t *txn);

/* Amounts, in cents (64-bit). A transaction's total never passes what EMV's
 * 12-digit amount (9F02) holds: 9,999,999,999.99. */
#define TXN_MAX_TOTAL_CENTS 999999999999LL
#define TXN_MAX_TOTAL_TEXT "9999999999.99"
int txn_action_takes_amount(const txn_t *txn);
int txn_amount_required(const txn_t *txn);
int txn_card_not_present(const txn_t *txn);
/* Amount plus tip plus cashback; 0 without amount. 0 and *ok 0 (ok may be
 * NULL) when a part is negative, not a number, or the sum passes
 * TXN_MAX_TOTAL_CENTS. */
int64_t txn_total_cents(const txn_t *txn, int *ok);
/* Why the total cannot be used (the text of an INVALID_PARAM refusal), NULL
 * when it can. */
const char *txn_total_problem(const txn_t *txn);
/* The total as "units.cents" into buf; 0 (empty text) without an amount or
 * when the total is not valid. */
int txn_amount_text(const txn_t *txn, char *buf, size_t size);

/* Card number from the card store, and its masked form (new text). */
char *txn_pan_from_icc(const txn_t *txn);
char *txn_pan_from_track(const txn_t *txn);
char *txn_pan_from_account(const txn_t *txn);
char *txn_pan(const txn_t *txn);
char *txn_masked_pan(const txn_t *txn);
/* Masks a card number as the reply shows it (keep_bin: the first six digits
 * stay for numbers of 11 characters or more). New text; NULL for NULL/"". */
char *pan_mask(const char *pan, int keep_bin);

/* Waits of the configuration change and shutdown flows: the record waits
 * until it is the only live record not parked. txn_wait_idle adds the
 * record's trigger (replacing an earlier one); the trigger queues its run
 * task when the other records are gone. txn_wait_clear removes it. */
enum { TXN_WAIT_MODIFY = 1, TXN_WAIT_SHUTDOWN = 2 };
int txn_wait_idle(txn_t *txn, int kind);
void txn_wait_clear(txn_t *txn);
/* 1 when the record is the only live record besides the parked ones. */
int txn_only_one_left(void);

/* The owner of the records, above them: the request server, which binds
 * records to connections and parks them while a configuration change is
 * pending. It registers these at start-up (reqserver_init_core), as an event
 * loop's handlers are registered, so the record tells it what it must know
 * without calling up. Without an owner (or a NULL member) nothing is bound
 * and nothing is parked. */
typedef struct txn_owner {
    /* The record is being destroyed: it leaves the waiting list and its
     * connection. */
    void (*unbind)(txn_t *txn);
    /* The number of records parked on the waiting list. */
    size_t (*parked_count)(void);
} txn_owner_t;
void txn_set_owner(const txn_owner_t *owner);

/* The dialog's user, above the records: it claims the on-screen dialog for a
 * record (txn->dev.dialog_in_use) and registers these at start-up
 * (dialog_use_register), so that a record holding the dialog tells it what
 * changed without calling up. Called only while txn->dev.dialog_in_use is set;
 * without them (or for a NULL member) the dialog is told nothing. */
typedef struct txn_dialog {
    /* The record is being destroyed: the dialog is hidden, its entry dropped
     * and it is free for the next record. */
    void (*released)(txn_t *txn);
    /* The record was canceled: the dialog goes back to its status page. */
    void (*canceled)(txn_t *txn);
    /* The record is reset for another try: the dialog's cancel button is
     * offered again. */
    void (*reset)(txn_t *txn);
} txn_dialog_t;
void txn_set_dialog(const txn_dialog_t *dialog);

/* Called when a record is destroyed, for the flows' own per-record state
 * (merchant information, payment-server transaction). */
typedef void (*txn_destroy_hook_t)(txn_t *txn);
void txn_set_destroy_hook(txn_destroy_hook_t hook);
/* Payment-server time-out: the timer of every record calls this (set by the
 * payment-server link). */
typedef void (*txn_timer_hook_t)(txn_t *txn);
void txn_set_server_timeout_hook(txn_timer_hook_t hook);
/* Taking back an approval whose answer may never reach the point of sale
 * (set by the flows). keep: what undoing the record's approval ttid needs,
 * kept apart from the record, which may be gone before the answer's fate
 * is known (NULL when it cannot be kept). The request server then gives it
 * to drop once the answer has gone out, or to undo (why: what kept the
 * answer from going out) when its connection ended first or was already
 * gone. */
typedef struct txn_undo_ops {
    void *(*keep)(txn_t *txn, const char *ttid);
    void (*drop)(void *kept);
    void (*undo)(void *kept, const char *why);
} txn_undo_ops_t;
void txn_set_undo_ops(const txn_undo_ops_t *ops);
/* The ops set, NULL when none (no flow takes payments back). */
const txn_undo_ops_t *txn_undo_ops(void);

#ifdef __cplusplus
}
#endif

#endif
