/* The payment-server link: one process-wide connection of the client
 * library (kalvex/lk.h) on the server's event loop, created by the first
 * send, carrying every exchange a flow asks for. A flow fills
 * txn->exchange.server_params and runs flow_kalvex_send; the link adds the
 * credentials, the device information and the record's extra keys, sends,
 * guards the exchange with the record's timer and turns the answer into
 * send_status, server_response and server_raw before waking the record.
 *
 * Invariant: a payment-server transaction in flight carries the record's
 * token, never its address; the record's destroy hook and the time-out
 * take it from the record, after which a late answer never reaches a
 * record. The time-out of a payment hands it to the late-answer keeper
 * (kalvex_late_*), which takes a late approval back; any other is deleted.
 *
 * send_status: 0 no answer yet; 1 answered with success (a raw CSV answer,
 * or "code" success or auth); 2 answered without success, or the request
 * could not be made or sent; 3 connection error, time-out, or no
 * connection could be made. Event-loop thread only. */
#ifndef PRAVINE_KALVEX_LINK_H
#define PRAVINE_KALVEX_LINK_H

#include <stddef.h>
#include <stdint.h>

#include "kalvex/lk.h"
#include "kstd/sm.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Verification levels of kalvex/ssl_cert_validate. */
enum { KALVEX_VERIFY_NONE = 0, KALVEX_VERIFY_CERT = 1, KALVEX_VERIFY_FUZZY = 2, KALVEX_VERIFY_FULL = 3 };

/* The level of a kalvex/ssl_cert_validate value: absent or empty 0 (as
 * existing configurations expect), "none" 0, "cert" 1, "fuzzy" 2, "full" 3
 * (ignoring case); any other text 3, with *unknown (may be NULL) set. */
int kalvex_verify_level_parse(const char *value, int *unknown);

/* Start-up: reads the verification level and the CA directory
 * (kalvex/ssl_cadir, else "caroots" beside the program; dropped when it
 * cannot be read), warns when the link will not verify the payment server,
 * and installs the record's time-out and destroy hooks. */
void kalvex_tls_init(void);
/* Shutdown: destroys the connection. */
void kalvex_deinit(void);
/* The connection, NULL before the first send. */
LK_conn_t *kalvex_conn(void);
/* The connection to kalvex/host and the current port, with the client
 * certificate, TLS settings and idle time-out of the configuration, being
 * opened; NULL with the reason in err. */
LK_conn_t *kalvex_conn_create(char *err, size_t errlen);
/* Gives the connection a new TLS context from the current settings. */
int kalvex_conn_set_tls(LK_conn_t *conn);
/* Points the connection (when there is one) at host (NULL or empty: the
 * configured kalvex/host) and the current port, and opens it. */
void kalvex_relink(const char *host);

/* The guard time in milliseconds of an exchange, 0 for none:
 * timeout_value: the parameter set's "timeout" (NULL when it had none and
 * "30" was added); a value that is not a number, or 0, gives no timer;
 * action: the set's "action"; conn_up: the connection is up (status 2);
 * passthrough: the record is a passthrough or passthroughmac.
 * Given T: T + 45 s; defaulted: 5 s for chkpwd, cardtype, admin and
 * emvcomplete, else 75 s; 20 s more while the connection is not up. A huge
 * T is clamped so that the guard never exceeds KALVEX_GUARD_MAX_MS. */
#define KALVEX_GUARD_MAX_MS (86400ull * 1000ull)
uint64_t kalvex_guard_ms(const char *timeout_value, const char *action, int conn_up, int passthrough);
/* The guard time the link starts: kalvex_guard_ms, divided by the test
 * divisor, or the test override of the action. */
uint64_t kalvex_guard_ms_for(const char *timeout_value, const char *action, int conn_up, int passthrough);
/* Test seams: every guard time is divided by divisor (0 or 1: as is); the
 * guard of every exchange whose action is action (ignoring case) is ms
 * instead (NULL or 0 ms: none). */
void kalvex_set_guard_divisor(uint32_t divisor);
uint32_t kalvex_guard_divisor(void);
void kalvex_set_guard_override(const char *action, uint64_t ms);
/* Test seam: the link does not take requests whose action is action
 * (ignoring case), as when it cannot hand one to the payment server's
 * connection; NULL or "": it takes them all. */
void kalvex_set_unsendable(const char *action);

/* States and events (exposed for the flows that build on them, and tests). */
int kalvex_trans_send(void *data, uint32_t *next_id);
int kalvex_wait_response(void *data, uint32_t *next_id);
/* The link's success test (send_status 1): raw text, which is how admin
 * and report actions answer, or "code" success or auth. A payment's or an
 * undo's answer is read more strictly: raw text or an answer without a code
 * says nothing of what became of it (flow_payment_answer_unread,
 * undo_answer_of). */
int kalvex_response_ok(LK_trans_t *trans);
void kalvex_conn_event(LK_conn_t *conn, void *userdata, int event, LK_trans_t *trans);
void kalvex_trans_timeout(txn_t *txn);
/* Drops the record's exchange in flight (its destroy hook). */
void kalvex_txn_forget(txn_t *txn);

/* The late-answer keeper (kalvex_late.cpp).
 * kalvex_late_keep: the guard timer gave up on the record's exchange trans;
 * when it is the record's payment (payment_sent 1) the keeper takes trans
 * over with what taking an approval back needs, and answers 1; else 0 (the
 * caller deletes trans). An approval that comes later is reversed (a credit
 * card) or voided with the reason KALVEX_LATE_REVERSAL_REASON; the log
 * tells it with the point of sale's ids and amount.
 * kalvex_late_event: the link's event for trans; 1 when it was the
 * keeper's (handled), 0 otherwise.
 * kalvex_late_count: the exchanges it keeps; kalvex_late_undos: those of
 * them that are reversals or voids sent, not yet answered (a shutdown waits
 * for them). kalvex_late_log: each of them
 * at failure level, why first (a second signal). kalvex_late_clear: the
 * same, then all of them dropped (shutdown). */
#define KALVEX_LATE_REVERSAL_REASON "TIMEOUT"
int kalvex_late_keep(txn_t *txn, LK_trans_t *trans);
/* The same keeper for an approval whose answer may never reach the point of
 * sale (the record's txn_undo_ops): keep_answer takes what undoing the
 * record's approval ttid needs, NULL when out of memory or without a ttid;
 * answer_gone frees it (the answer went out); answer_lost reverses
 * (a credit card) or voids it with the reason DELIVERYFAILURE, logging why
 * the answer was not delivered, and frees it. */
void *kalvex_late_keep_answer(txn_t *txn, const char *ttid);
void kalvex_late_answer_gone(void *kept);
void kalvex_late_answer_lost(void *kept, const char *why);
/* The answer to the payment of txn did not say what became of it (said:
 * "no code", "not key=value") but named ttid: it may be an approval, and it
 * is taken back as a late one is (reason KALVEX_LATE_REVERSAL_REASON), the
 * point of sale being told the outcome is unknown. Nothing says it was
 * approved, so an undo that is refused ends unknown, never "stands". */
void kalvex_late_take_back_unread(txn_t *txn, const char *ttid, const char *said);
int kalvex_late_event(LK_conn_t *conn, int event, LK_trans_t *trans);
size_t kalvex_late_count(void);
size_t kalvex_late_undos(void);
void kalvex_late_log(const char *why);
void kalvex_late_clear(void);

/* Judging the undo of an approval (undo_judge.cpp), for the flows'
 * "Reversal" and the keeper alike: what one exchange of the undo got, and
 * where the undo goes from there. An undo whose answer is lost is asked
 * again by a void of the same ttid, which the payment server refuses
 * "Transaction N is already reversed" or "... already voided" once an
 * earlier undo went through. An answer that does not say what became of
 * the undo (no code, an empty body, raw text, an acceptance naming another
 * ttid) is read as no answer. Once an exchange may have reached the payment
 * server unanswered, only an answer that the approval is taken back settles
 * it: any other refusal leaves the outcome unknown. */
enum undo_answer {
    UNDO_ACCEPTED = 0, /* answered with success: taken back                         */
    UNDO_ALREADY,      /* refused "already reversed" or "already voided": taken back */
    UNDO_REFUSED,      /* refused otherwise                                          */
    UNDO_UNANSWERED,   /* no answer, and the request may have arrived                */
    UNDO_NOT_SENT,     /* the request never left                                     */
    UNDO_UNREAD,       /* answered without saying what became of it: as unanswered  */
};
enum undo_step {
    UNDO_STEP_VOID = 0,   /* send a void                                                  */
    UNDO_STEP_ASK_AGAIN,  /* send the void again, its guard ending with the unanswered one's */
    UNDO_STEP_TAKEN_BACK, /* the approval is taken back                                    */
    UNDO_STEP_STANDS,     /* it stands: nothing can have taken it back                     */
    UNDO_STEP_UNKNOWN,    /* it may stand: only the payment server can tell                */
};
/* What one exchange of an undo got back. */
typedef struct undo_reply {
    int answered;         /* an answer came                                              */
    int raw;              /* it was raw text, not key=value lines                         */
    const char *code;     /* its code, NULL when it has none                             */
    const char *verbiage; /* its verbiage; without an answer, what went wrong            */
    const char *ttid;     /* the ttid it names, NULL when none                           */
    int may_have_arrived; /* without an answer: the request was handed to a connection
                           * that was or came up, so it may have reached the server     */
} undo_reply_t;
/* Whether a refusal's verbiage says that ttid is undone already: "Transaction
 * <ttid> is already reversed" or "... already voided", in any letter case,
 * blanks around it and a final full stop allowed; nothing else (another
 * ttid, "is not already reversed"). */
int undo_refusal_took_back(const char *verbiage, const char *ttid);
/* What an exchange of the undo of ttid got: accepted (code success or auth,
 * naming ttid or no ttid at all), refused (another code; "already" when it
 * says so of ttid), unread (no code, an empty one, raw text, or an
 * acceptance naming another ttid), unanswered or not sent. */
enum undo_answer undo_answer_of(const undo_reply_t *r, const char *ttid);
/* The step after answer to the exchange p names (p->voiding: it was a void;
 * set before the first exchange for a card other than credit), p updated:
 * a reversal not accepted, unread or unanswered is followed by a void; an
 * unread or unanswered void is asked again once while time_left (its guard
 * time has not run out). */
enum undo_step undo_next(undo_progress_t *p, enum undo_answer answer, int time_left);
/* The verdict of an undo that cannot go on: unknown once an exchange may
 * have reached the payment server unanswered, else the approval stands. */
enum undo_step undo_end(const undo_progress_t *p);
/* "reversal" or "void": the exchange p names. */
const char *undo_exchange_name(const undo_progress_t *p);
/* What the exchange p names got, for the log and the reply ("void
 * answered: <verbiage>", "reversal not answered: <what went wrong>", "void
 * accepted", "void answered without saying what became of it: no code");
 * r: what it got back. Call it before undo_next moves p on. */
void undo_answer_text(char *buf, size_t size, const undo_progress_t *p, enum undo_answer answer,
                      const undo_reply_t *r);

/* "Kalvex" and "Kalvex - no fail": send server_params, wait for the answer. */
K_state_machine_t *flow_kalvex_send(void);
K_state_machine_t *flow_kalvex_send_nofail(void);

#ifdef __cplusplus
}
#endif

#endif
