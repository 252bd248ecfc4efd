/* Request checks and dispatch: every parsed request passes through
 * request_dispatch, which checks the shared secret, the action, the INI
 * status and the credentials, answers at once what needs no flow, refuses
 * new work while a shutdown is pending, and otherwise returns the machine
 * that carries the request ("Verify requested action", or the configuration
 * change or shutdown flow). Loop thread. */
#ifndef PRAVINE_DISPATCH_H
#define PRAVINE_DISPATCH_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/sm.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The machine to run, NULL when the record has been answered. */
K_state_machine_t *request_dispatch(txn_t *txn);

/* Checks: 1 passed, else the p_errorcode value with the text in buf. */
uint32_t request_check_secret(txn_t *txn, char *buf, size_t len);
uint32_t request_check_action(txn_t *txn, char *buf, size_t len);
uint32_t request_check_credentials(txn_t *txn, char *buf, size_t len);

/* "Verify requested action". */
K_state_machine_t *flow_verify_request(void);

/* Amount checks shared by the Verify machine and txnfinish: 1 passed (the
 * request's amounts normalised), else the p_errorcode value with the text in
 * buf. verify_amount_check: "amount", then the other amount keys
 * (verify_extra_amounts_check: "tip", "cashback", "examount",
 * "cashbackamount", "tax", each read as "amount" is; INVALID_PARAM naming
 * the key, or "total amount" when amount, tip and cashback together pass
 * the 12 digits of an EMV amount). */
uint32_t verify_amount_check(txn_t *txn, char *buf, size_t len);
uint32_t verify_extra_amounts_check(txn_t *txn, char *buf, size_t len);
uint32_t verify_food_amount_check(txn_t *txn, char *buf, size_t len);
uint32_t verify_flags_check(txn_t *txn, char *buf, size_t len);
/* Normalises a monetary text: 1 with *cents; 0 not monetary (*why 1), not
 * determinable (*why 2: a third or later decimal other than 0) or too large
 * for 64-bit cents (*why 3). Monetary: one or
 * more digits, optionally a point and one or more digits (decimals past the
 * second only as zeros); no blanks, signs, or a point without digits on
 * both sides. */
int amount_normalise(const char *text, int64_t *cents, int *why);
/* Reads an amount of the payment server's answer: as amount_normalise, but
 * blanks around it are dropped and a point with digits on one side only
 * ("7.", ".50") is still an amount. 1 with *cents, else 0. */
int amount_read_answer(const char *text, int64_t *cents);

#ifdef __cplusplus
}
#endif

#endif
