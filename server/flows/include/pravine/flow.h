/* The flow framework: how the transaction flows are built and what they
 * share. A flow is a kstd state machine made by a builder named
 * flow_<what>; every state is a plain function of the transaction record
 * (the machine's data is the txn_t) and carries the p_status code and the
 * text that a status request reports while it runs.
 *
 * Patterns (README of this directory has worked examples):
 *   - device step: three states sharing one description: start the KD_dev_*
 *     operation with devop_done_cb and txn_token(txn) (flow_devop_started
 *     maps the entry point's answer), wait (devop_wait), take the result
 *     (devop_take_result, then flow_devop_taken maps the usual failures);
 *     flow_insert_device_step inserts the three;
 *   - server step: a state fills txn->exchange.server_params ("action" and its
 *     sub-keys), the next runs flow_kalvex_send as a sub-machine
 *     (flow_insert_kalvex_send; post_kalvex_failure reports a send that could
 *     not be made), the state after it judges send_status and reads
 *     server_response or server_raw;
 *   - dialog step: a start state calls gui_show_* with gui_done_cb and
 *     txn_token(txn) and carries flow_cleanup_gui, the next waits until the
 *     dialog reports the page done.
 *
 * Sub-flows that later parts of the flows provide are reached through the
 * sub-flow registry below, so that a flow can name them before they exist;
 * a state whose sub-flow is not registered passes.
 *
 * Every call here runs on the event-loop thread. */
#ifndef PRAVINE_FLOW_H
#define PRAVINE_FLOW_H

#include <stdint.h>

#include "kdevices/kd_types.h"
#include "kstd/containers.h"
#include "kstd/sm.h"
#include "pravine/flows.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record of a handler's data argument. */
static inline txn_t *flow_txn(void *data) { return (txn_t *)data; }

/* ------------------------------------------------------- sub-flow registry */

/* Sub-flows named by the flows of this directory and built elsewhere. */
enum flow_sub {
    FLOW_SUB_DEVICE_LOAD = 0,     /* "Checking device load" of passthroughmac       */
    FLOW_SUB_MAC_GENERATE,        /* MAC generation                                 */
    FLOW_SUB_CARD_SEND,           /* sending the card transaction                   */
    FLOW_SUB_LOAD_MAC_KEYS,       /* loading the MAC keys an answer carries         */
    FLOW_SUB_LOAD_MAC_KEYS_MINI,  /* the cancel flow's MAC-key load                 */
    FLOW_SUB_EMV_COMPLETE,        /* EMV completion on the card                     */
    FLOW_SUB_REVERSAL,            /* reversal at the payment server                 */
    FLOW_SUB_TRANSACTION_DONE,    /* finishing the transaction on the device        */
    FLOW_SUB_REMOVE_CARD,         /* waiting for the card to be taken out           */
    FLOW_SUB_WAIT_MESSAGE,        /* "please wait" on the device                    */
    FLOW_SUB_TIP,                 /* tip prompt                                     */
    FLOW_SUB_CONFIRM_RETRY,       /* "retry?" after a refused PIN                   */
    FLOW_SUB_ZIP_DEVICE,          /* zip code on the device                         */
    FLOW_SUB_PIN,                 /* PIN entry                                      */
    FLOW_SUB_SECURITY_CODE,       /* gift-card security code                        */
    FLOW_SUB_CASHBACK,            /* cashback prompt                                */
    FLOW_SUB_CONFIRM_AMOUNT,      /* amount confirmation                            */
    FLOW_SUB_CONFIRM_FOOD_AMOUNT, /* food-amount confirmation                       */
    FLOW_SUB_MAC_VERIFY,          /* MAC verification of an answer                  */
    FLOW_SUB_SIGNATURE,           /* signature capture and imageadd                 */
    FLOW_SUB_DELAY,               /* a short pause on the device                    */
    FLOW_SUB_CLEAR_SCREEN,        /* clearing the device's screen                   */
    FLOW_SUB_COUNT
};
/* Registers (replaces; NULL removes) the builder of a sub-flow. */
void flow_sub_register(enum flow_sub sub, flow_builder_t builder);
int flow_sub_registered(enum flow_sub sub);
/* A new machine of the sub-flow, NULL when none is registered. */
K_state_machine_t *flow_sub_build(enum flow_sub sub);

/* ------------------------------------------------------------- building */

/* Inserts machine sub (the call copies it and destroys the caller's sub) as
 * state id; a NULL sub inserts a state that passes (SM_NEXT). K_OK or the
 * insert's error. */
int flow_insert_sub(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr, K_state_machine_t *sub,
                    K_state_pre_t pre, K_state_post_t post);
/* The same with a registered sub-flow. */
int flow_insert_registered(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr,
                           enum flow_sub sub, K_state_pre_t pre, K_state_post_t post);
/* State id runs flow_kalvex_send (or flow_kalvex_send_nofail) as a
 * sub-machine. */
int flow_insert_kalvex_send(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr, K_state_pre_t pre,
                            K_state_post_t post);
/* A device step: states first_id (start), first_id + 1 (devop_wait) and
 * first_id + 2 (take), all with ndescr and descr; cleanup (may be NULL) goes
 * on the start state. */
int flow_insert_device_step(K_state_machine_t *m, uint32_t first_id, uint32_t ndescr, const char *descr,
                            K_state_handler_t start, K_state_handler_t take, const K_state_machine_t *cleanup);
/* The same step with a text for each state and a status code of its own for
 * the take state: start (ndescr, start_descr, cleanup), wait (ndescr,
 * wait_descr), take (take_ndescr, take_descr). */
int flow_insert_device_step_texts(K_state_machine_t *m, uint32_t first_id, uint32_t ndescr, const char *start_descr,
                                  K_state_handler_t start, const char *wait_descr, uint32_t take_ndescr,
                                  const char *take_descr, K_state_handler_t take, const K_state_machine_t *cleanup);

/* ------------------------------------------------------ step helpers */

/* The answer of a KD_dev_* entry point: KD_RESULT_SUCCESS (1, started) gives
 * SM_NEXT; anything else sets DEVICE_ERROR with fmt, whose %s gets
 * KD_result_to_str of the answer, and gives SM_ERROR. */
int flow_devop_started(txn_t *txn, KD_result_t rc, const char *fmt);
/* The usual judgement of a taken device result: KD_RESULT_SUCCESS gives
 * SM_NEXT (the caller reads result and sets the reply); CANCEL gives
 * CANCELED "Canceled"; TIMEOUT gives TIMEOUT with the result's "error" or
 * "Timeout"; anything else fail_code with the result's "error" or
 * fail_text. Failures give SM_ERROR. result is not destroyed. */
int flow_devop_taken(txn_t *txn, KD_result_t code, const K_hash_dict_t *result, uint32_t fail_code,
                     const char *fail_text);
/* As flow_devop_taken for a step the customer may step back from:
 * CORRECTION sets txn->card.correction and gives SM_DONE (the flow returns to the
 * question before). */
int flow_devop_taken_correctable(txn_t *txn, KD_result_t code, const K_hash_dict_t *result, uint32_t fail_code,
                                 const char *fail_text);

/* The answer's value of key (server_response), NULL when none. */
const char *flow_server_value(const txn_t *txn, const char *key);
/* 1 when the answer's "code" is text (ignoring case). */
int flow_server_code_is(const txn_t *txn, const char *text);

/* A payment request that got no answer (send_status 3, or a send that
 * could not be made): from the link's send_outcome, the record's
 * kalvex_outcome becomes KALVEX_OUTCOME_NOTSENT (nothing left: safe to send
 * again) or KALVEX_OUTCOME_UNKNOWN (it may have reached the payment server:
 * to be checked there first), the reply's verbiage says which after the
 * link's reason, and the log says it at failure level with the record's
 * identifiers and amount. */
void flow_note_unanswered(txn_t *txn);
/* The answer to the record's payment (or a passthrough of a payment) is
 * in, and it does not say what became of the payment: raw text, or
 * key=value lines without a code (an empty body too). Admin and report
 * actions answer raw text, and a passthrough of them is read as it is. */
int flow_payment_answer_unread(const txn_t *txn);
/* Judges such an answer as no answer that arrived: send_status
 * SEND_ERROR, send_outcome KALVEX_OUTCOME_UNKNOWN, the answer's keys
 * replaced by a verbiage that says what it lacked (so nothing of it reads
 * as an approval); a ttid it named is taken back by the late-answer keeper,
 * as a late approval is. The caller then tells it as an unanswered payment
 * (flow_note_unanswered). */
void flow_payment_answer_judged_unread(txn_t *txn);
/* "Kalvex answered the payment: code C, ttid T" with the point of sale's
 * p_id, at information level, for every payment's answer whichever flow
 * reads it. */
void flow_log_payment_answered(const txn_t *txn);

/* ------------------------------------------------------- shared pieces */

/* Post function of a flow_kalvex_send state: a send that could not be made
 * (the machine failed) sets KALVEX_ERROR with the link's reason (the
 * answer's "verbiage") and fails the state; a finished exchange goes on. */
int post_kalvex_failure(void *data, int sub_status, uint32_t *next_id);

/* Clean-up machines. flow_cleanup_kalvex: a transaction canceled while the
 * payment server works waits for the answer (or the link's time-out) and
 * learns from a real answer its ttid and whether it was approved
 * (auth_outcome 2 approved, 1 not); after a time-out or a failed exchange
 * auth_outcome and result stay as the link left them. It acts only when the
 * machine is canceled. flow_cleanup_gui: the dialog goes back to its status
 * page. Callers destroy them with K_state_machine_cleanup_destroy. */
K_state_machine_t *flow_cleanup_kalvex(void);
K_state_machine_t *flow_cleanup_gui(void);
/* The clean-up handler of flow_cleanup_kalvex (exposed for tests). */
int kalvex_cleanup_wait(void *data, int reason, uint32_t *next_id);

/* "Canceling transaction", "Card type TTID", "Check password". */
K_state_machine_t *flow_cancel(void);
K_state_machine_t *flow_cardtype_ttid(void);
K_state_machine_t *flow_check_password(void);

/* The request's p_inputtype: "phonenum" 1, "invoicenum" 2, "zip" 3, else 0. */
KD_input_type_t txn_input_type(const txn_t *txn);
/* The device transaction type of the request's action class. */
KD_txn_type_t txn_device_txn_type(const txn_t *txn);
/* The card interfaces still offered (KD_IFACE_* bits): attempts, retry,
 * device capabilities, the merchant's contact EMV and excluded_ifaces. */
KD_interface_t txn_entry_mask(const txn_t *txn);

#ifdef __cplusplus
}
#endif

#endif
