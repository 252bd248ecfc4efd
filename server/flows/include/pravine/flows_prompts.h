/* The short device flows the transaction flow runs as sub-flows: PIN entry
 * and the gift card's security code, MAC generation, the MAC-key load and
 * MAC verification of an answer (each undoing an approval it cannot
 * secure), the tip and cashback selections, the confirmations of the
 * total, of the food amount and of a retry, the zip code, a short pause,
 * clearing the screen, and the signature with its need rules and its
 * "imageadd" to the payment server.
 *
 * Every prompt first decides whether its question applies (device
 * capability, request flags, merchant industry, configuration, card) and
 * ends as done without asking when it does not, so the transaction flow
 * runs them unconditionally.
 *
 * Card secrets: a PIN block and its key serial number go straight from the
 * device's result into the encrypted card-data store; the result and every
 * plain copy (MAC data, the decoded ICC data, the card number) are wiped
 * before they are freed. A new PIN entry first drops the PIN block of an
 * earlier one, so a PIN the payment server refused is never sent again.
 *
 * All on the event-loop thread. */
#ifndef PRAVINE_FLOWS_PROMPTS_H
#define PRAVINE_FLOWS_PROMPTS_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/sm.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------- builders */

/* "PIN", "Security code", "MAC generate", "MAC verify", "Load MAC keys". */
K_state_machine_t *flow_pin(void);
K_state_machine_t *flow_security_code(void);
K_state_machine_t *flow_mac_generate(void);
K_state_machine_t *flow_mac_verify(void);
K_state_machine_t *flow_load_mac_keys(void);
/* "Tip", "Cashback", "Confirm amount", "Confirm food amount", "Confirm
 * retry", "Zip code - device", "Delay", "Clear screen". */
K_state_machine_t *flow_tip(void);
K_state_machine_t *flow_cashback(void);
K_state_machine_t *flow_confirm_amount(void);
K_state_machine_t *flow_confirm_food_amount(void);
K_state_machine_t *flow_confirm_retry(void);
K_state_machine_t *flow_zip_device(void);
K_state_machine_t *flow_delay(void);
K_state_machine_t *flow_clear_screen(void);
/* "Signature". */
K_state_machine_t *flow_signature(void);

/* Registers the builders above in the sub-flow registry. */
void flows_prompts_register(void);

/* ------------------------------------------------- arithmetic and parsing */

/* A device's amount or percent answer: 1 and *out when text is a plain
 * number (one or more ASCII digits, nothing else) that fits in int64_t;
 * 0 for anything else (empty, a sign, blanks, a point, letters, too big). */
int prompt_plain_number(const char *text, int64_t *out);
/* The tip of a percent answer on amount_cents: amount x percent / 100,
 * truncated. 0 when percent is not a plain number or when the product or
 * the amount plus the tip would pass INT64_MAX. */
int tip_from_percent(int64_t amount_cents, const char *percent, int64_t *tip_cents);
/* Cents as "units.cents" (two decimals) into buf; 0 for a negative value or
 * a buffer too small. */
int prompt_cents_text(int64_t cents, char *buf, size_t size);
/* The cashback maximum of the INI value pravine/cashbackmax in cents:
 * 10000 when absent, empty, 0 or not an amount. */
int64_t cashback_max_cents(const char *ini_value);
/* Whether the cardholder verification of chip data allows cashback: icc is
 * the card's TLV text (tag 9F34, CVM results, decides), contactless says
 * the chip was read without contact. */
int cashback_cvm_allows(const char *icc, int contactless);
/* The retry question shown after a refused payment (at most 23
 * characters): message followed by " -<retry>?", the message cut so that
 * the suffix stays whole; "<retry>?" alone when the suffix itself is 24
 * characters or more. NULL message or retry count as empty. */
void retry_question(const char *message, const char *retry, char *out, size_t size);

/* ---------------------------------------------------- signature rules */

/* The no-CVM floor in cents: the INI value pravine/nocvmfloor when it is
 * set (an unreadable or negative value counts as 0, so signatures are
 * asked for), else dflt; *present tells whether it was set. */
int64_t sig_floor_cents(const char *ini_value, int64_t dflt, int *present);
int sig_context_allows(const txn_t *txn);
int sig_needed_emv(const txn_t *txn);
int sig_needed(const txn_t *txn);
int sig_capture_possible(const txn_t *txn);

#ifdef __cplusplus
}
#endif

#endif
