/* The main road of a payment: the transaction flow and its steps.
 *
 *   - "Transaction" (a device) and "Transaction - GUI" (the entry dialog):
 *     a fixed list of numbered steps, each a sub-flow; a post hook after each
 *     step names the step that follows (retries are jumps back). A txnstart
 *     pauses at step 16 with "Transaction started" and resumes there when its
 *     txnfinish arrives;
 *   - the payment flows: starting the card acceptance on the device and
 *     reading what came back, the EMV continue, the EMV completion with the
 *     final EMV data, cancelling a started EMV transaction;
 *   - card entry: device, keyed (device or dialog), swipe (device or dialog),
 *     cardrequest, the message after a failed entry;
 *   - card type, card class and card send (with the retry kinds of a refused
 *     payment);
 *   - reversal (then void), card removal, the outcome on the device, the
 *     reset before a new card entry and the wait message.
 *
 * Card data lives in the record's encrypted card store from the moment it
 * arrives until the record is freed; plain copies exist only in the
 * payment-server parameters of one exchange and are wiped when dropped.
 *
 * All on the event-loop thread. */
#ifndef PRAVINE_FLOWS_TXN_H
#define PRAVINE_FLOWS_TXN_H

#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/sm.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device capability bits the flows test that the library's table leaves
 * unnamed: card class selection and a display. */
enum { TXN_CAP_CARDCLASS = 0x200, TXN_CAP_DISPLAY = 0x4000 };

/* card_data bits, outcome bits (the EMV state on the card). */
enum { CARDDATA_CHIP = 0x1, CARDDATA_INTERAC = 0x2, CARDDATA_CONTACTLESS = 0x8 };
enum {
    OUTCOME_CARD_DECLINED = 0x2,
    OUTCOME_CHIP_FAILURE = 0x4,
    OUTCOME_GO_ONLINE = 0x8,
    OUTCOME_EMV_STARTED = 0x20,
    OUTCOME_COMPLETE_DUE = 0x40,
};

/* ----------------------------------------------------------- the flows */

K_state_machine_t *flow_transaction(void);
K_state_machine_t *flow_transaction_gui(void);

K_state_machine_t *flow_payment(void);
K_state_machine_t *flow_payment_device(void);
K_state_machine_t *flow_payment_continue_device(void);
K_state_machine_t *flow_emv_complete(void);
K_state_machine_t *flow_cancel_emv_start(void);

K_state_machine_t *flow_card_entry(void);
K_state_machine_t *flow_key(void);
K_state_machine_t *flow_key_device(void);
K_state_machine_t *flow_key_gui(void);
K_state_machine_t *flow_swipe(void);
K_state_machine_t *flow_swipe_device(void);
K_state_machine_t *flow_swipe_gui(void);
K_state_machine_t *flow_card_request(void);
K_state_machine_t *flow_fallback_message(void);

K_state_machine_t *flow_card_type(void);
K_state_machine_t *flow_card_class(void);
K_state_machine_t *flow_card_send(void);

K_state_machine_t *flow_reversal(void);
K_state_machine_t *flow_remove_card(void);
K_state_machine_t *flow_transaction_done(void);
K_state_machine_t *flow_transaction_reset(void);
K_state_machine_t *flow_wait_message(void);

/* Registers the flows above with the core and the sub-flow registry. */
void flows_txn_register(void);

/* ------------------------------------------------------------ helpers */

/* The reversal reason, set only while none is set: the first cause of a
 * reversal (a dropped connection, a clerk's cancel) is the one reported. */
void txn_set_reversal_reason(txn_t *txn, const char *reason);

/* Card store: 1 when name holds a (non-empty) value. */
int card_has(const txn_t *txn, const char *name);
/* Puts a plain value into the card store. */
void card_put(txn_t *txn, const char *name, const char *value);
/* Merges a copy of a device or dialog result into the card store (the copy
 * is wiped when dropped). */
void card_merge(txn_t *txn, const K_hash_dict_t *result);
/* A result value that says chip data came: true, or hexadecimal text. */
int value_says_chip(const char *value);

/* Refusal of a card: result code with text (never a format), reply "code"
 * DENY and "ksoft_code" (UNKNOWN for none or INT_SUCCESS), reply fields. */
void card_type_deny(txn_t *txn, uint32_t code, const char *ksoft_code, const char *text);
int card_class_match(txn_t *txn, uint32_t cls);
int card_class_merchant(txn_t *txn, uint32_t cls);
/* NONFINANCIAL with the card data in the reply (never PIN, KSN or CVV). */
void card_nonfinancial_reply(txn_t *txn);
/* 2 "auth", 3 "timeout", else 1 (the answer's code, any case). */
uint32_t card_send_auth_outcome(const txn_t *txn);
/* The retry kind of a refused payment answer. */
uint32_t card_send_classify(const txn_t *txn);

/* The transaction is no longer approved: reply DENY, receipt fields and
 * ttid dropped. */
void reversal_clear_reply(txn_t *txn);

#ifdef __cplusplus
}
#endif

#endif
