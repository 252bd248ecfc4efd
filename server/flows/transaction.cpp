// "Transaction" and "Transaction - GUI": a payment as a fixed list of
// numbered steps, each a sub-flow. What makes these flows is the choice of
// the next step: after each sub-flow a post hook looks at how it ended and at
// the record, and names the step that follows. Every retry (a correction
// key, the PIN again, a chip card that was swiped, an answer that asks to
// start over) is a jump back. A txnstart pauses at step 16 with
// "Transaction started" and resumes there when its txnfinish has come.
//
// Step numbers are the steps' identities (there is no step 6); a hook that
// names no step lets the list go on.
#include <initializer_list>

#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/flows_txn.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

const char *const kCardItems[] = {"icc",         "trackdata", "e_trackdata", "e_id",          "account",
                                  "expdate",     "e_account", "e_datafield", "e_datafieldfmt"};

int go(uint32_t *next, uint32_t step)
{
    *next = step;
    return SM_NEXT;
}

// Steps 4 (wait message) go on to next_step, which is used once.
int go_wait(txn_t *txn, uint32_t *next, uint64_t then)
{
    txn->next_step = then;
    return go(next, 4);
}

// A correction key sends the flow back to step back.
bool corrected(txn_t *txn, uint32_t *next, uint32_t back)
{
    if (!txn->correction)
        return false;
    txn->correction = 0;
    *next = back;
    return true;
}

int pass_state(void *, uint32_t *) { return SM_NEXT; }

// A step whose sub-flow is not built here runs an empty machine until one is
// registered, so that its pre and post hooks still decide the road.
K_state_machine_t *sub_or_pass(enum flow_sub sub)
{
    K_state_machine_t *m = flow_sub_build(sub);
    if (m)
        return m;
    m = K_state_machine_create(STATUS_WORKING, "Pass", 0);
    if (m)
        K_state_machine_insert_state(m, 1, STATUS_WORKING, "Pass", pass_state, nullptr, nullptr);
    return m;
}

// ---------------------------------------------------------- pre hooks

int pre_txnrequest(void *data, int *, uint32_t *) { return flow_txn(data)->action == ACTION_TXNREQUEST; }
int pre_txnfinish(void *data, int *, uint32_t *) { return flow_txn(data)->action == ACTION_TXNFINISH; }

int pre_card_data(void *data, int *, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    for (const char *k : kCardItems)
        if (card_has(txn, k))
            return 1;
    txn->entry_attempts++;
    *next = 8;
    return 0;
}

int pre_contactless(void *data, int *, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    char *rfid = securestore_get_str(txn->card_store, "rfid");
    const bool tap = rfid && K_str_istrue(rfid);
    securestore_plain_free(rfid);
    if (!tap)
        return 1;
    txn->card_class = CARDCLASS_CREDIT;
    txn->next_step = 11;
    *next = 4;
    return 0;
}

int pre_confirm_amount(void *data, int *, uint32_t *)
{
    const txn_t *txn = flow_txn(data);
    return txn->action == ACTION_TXNFINISH && !(txn->flags & FLAG_NOCONFIRM) && !(txn->card_class & CARDCLASS_EBTFS);
}

int pre_confirm_food(void *data, int *, uint32_t *)
{
    const txn_t *txn = flow_txn(data);
    return !(txn->flags & FLAG_NOCONFIRM) && (txn->card_class & CARDCLASS_EBTFS);
}

// --------------------------------------------------------- post hooks

int after_reset(void *, int, uint32_t *next) { return go(next, 8); }

int after_wait(void *data, int, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    const uint64_t then = txn->next_step;
    txn->next_step = 0;
    return go(next, then ? static_cast<uint32_t>(then) : 27);
}

int after_wait_paused(void *, int, uint32_t *next) { return go(next, 16); }

int after_retry(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_destroy(txn->saved_reply);
    txn->saved_reply = txn->reply ? K_hash_dict_dup(txn->reply) : nullptr;
    txn->saved_auth_outcome = txn->auth_outcome;
    txn->correction = 0;
    if (sub_status != SM_DONE) {
        txn->retry_kind = 1;
        return go(next, 27);
    }
    switch (txn->retry_kind) {
    case 2:
    case 3: txn_reset_exchange(txn); return go(next, 12);
    case 4: return go(next, 20);
    case 5:
    case 6:
        txn->custom_represent = REPRESENT_RETRY;
        txn_reset_exchange(txn);
        return go(next, 3);
    case 7:
        txn_reset_for_retry(txn);
        txn->retry = 1;
        txn->entry_attempts_insert = 0;
        txn->custom_represent = REPRESENT_RETRY;
        return go(next, 8);
    default: return go(next, 27);
    }
}

int after_card_entry(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, 27);
    if (corrected(txn, next, 3))
        return SM_NEXT;
    const bool decided = (txn->card_data & CARDDATA_CHIP) &&
                         (txn->outcome & (OUTCOME_CARD_DECLINED | OUTCOME_CHIP_FAILURE));
    return go_wait(txn, next, decided ? 24 : 9);
}

int after_card_type(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, (txn->outcome & OUTCOME_EMV_STARTED) ? 26 : 27);
    const bool chip = (txn->card_data & CARDDATA_CHIP) != 0;
    const char *emv = flow_server_value(txn, "emv_capable");
    if (emv && K_str_istrue(emv) && !txn->fallback_state && !txn->emv_fallback && txn->device) {
        if (!chip && txn->entry_attempts_insert == 0) {
            txn->retry = 1;
            txn->custom_represent = REPRESENT_CHIP_CARD_SWIPED;
            return go(next, 8);
        }
        // A chip card read otherwise than by its chip (a contactless chip
        // read aside) would be a magstripe fallback; the note is kept for
        // whoever decides to refuse such fallbacks.
        const char *allowed = flow_server_value(txn, "emv_fallback_allowed");
        if (!chip && allowed && !K_str_istrue(allowed))
            txn->no_fallback = 1;
    }
    if (chip)
        return go(next, 14);
    if (txn->card_class & CARDCLASS_GIFT)
        return go(next, 13);
    if (txn->card_class & (CARDCLASS_DEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB))
        return go(next, 12);
    return go(next, 10);
}

int after_card_type_gui(void *, int sub_status, uint32_t *next)
{
    if (sub_status != SM_DONE)
        return go(next, 27);
    return SM_NEXT;
}

int after_card_class(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE) {
        *next = 27;
    } else if (txn->card_class & CARDCLASS_CREDIT) {
        *next = 11;
    } else if (txn->card_class & CARDCLASS_GIFT) {
        go_wait(txn, next, 13);
    } else if (!(txn->card_class & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB))) {
        if (!txn->correction)
            txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Unknown card selected");
        *next = 27;
    } else {
        go_wait(txn, next, 12);
    }
    corrected(txn, next, 3);
    return SM_NEXT;
}

int after_zip(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status == SM_DONE)
        go_wait(txn, next, 5);
    else
        *next = 27;
    corrected(txn, next, 10);
    return SM_NEXT;
}

// Steps 12, 13, 14 and 15: an error finishes, a correction goes back, else
// the step's own way on.
int after_pin(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, 27);
    if (corrected(txn, next, 10))
        return SM_NEXT;
    return go(next, 15);
}

int after_security_code(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, 27);
    if (corrected(txn, next, 3))
        return SM_NEXT;
    return go(next, 15);
}

int after_continue(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, 27);
    if (corrected(txn, next, 3))
        return SM_NEXT;
    if (txn->action == ACTION_TXNSTART)
        return go(next, 24);
    return go_wait(txn, next, 20);
}

int after_cashback(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, 27);
    if (corrected(txn, next, 3))
        return SM_NEXT;
    return go(next, 5);
}

int after_confirm(txn_t *txn, int sub_status, uint32_t *next, uint32_t self)
{
    if (sub_status != SM_DONE)
        return go(next, 27);
    if (corrected(txn, next, self))
        return SM_NEXT;
    return go_wait(txn, next, 20);
}
int after_confirm_amount(void *data, int st, uint32_t *next) { return after_confirm(flow_txn(data), st, next, 18); }
int after_confirm_food(void *data, int st, uint32_t *next) { return after_confirm(flow_txn(data), st, next, 19); }

int after_mac(void *, int sub_status, uint32_t *next) { return go(next, sub_status == SM_DONE ? 21 : 24); }
int after_send(void *, int, uint32_t *next) { return go(next, 22); }
int after_verify(void *, int, uint32_t *next) { return go(next, 24); }
int to_finish(void *, int, uint32_t *next) { return go(next, 27); }

void forget_loads(txn_t *txn)
{
    const char *serial = txn->device_info ? K_hash_dict_get(txn->device_info, "serialnum") : nullptr;
    if (serial)
        registry_termload_forget(serial);
}

int after_keys(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE) {
        forget_loads(txn);
        return go(next, 27);
    }
    if (!txn->cancel_reason && txn->retry_kind > 1)
        return go(next, txn->retry_kind >= 5 && txn->retry_kind <= 7 ? 24 : 7);
    return go(next, txn->auth_outcome == AUTH_APPROVED ? 23 : 24);
}

int after_keys_gui(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE) {
        forget_loads(txn);
        return go(next, 27);
    }
    if (!txn->cancel_reason) {
        const uint32_t k = txn->retry_kind;
        if (k == 4 || k == 5 || k == 6) {
            txn_reset_exchange(txn);
            return go(next, 3);
        }
        if (k == 2 || k == 3 || k == 7)
            return go(next, 23);
    }
    return go(next, txn->auth_outcome == AUTH_APPROVED ? 23 : 27);
}

int after_complete(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (txn->cancel_reason)
        return SM_DONE;
    if (sub_status != SM_DONE)
        return go(next, 27);
    if (txn->retry_kind >= 5 && txn->retry_kind <= 7)
        return go(next, 7);
    if (txn->action == ACTION_TXNSTART)
        return go(next, 15);
    if ((txn->outcome & OUTCOME_CARD_DECLINED) || txn->auth_outcome != AUTH_APPROVED || txn->send_status == 3)
        return go(next, 27);
    return go(next, 25);
}

// ------------------------------------------------------------- states

int step_waiting(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->action == ACTION_TXNSTART) {
        if (txn->split_mode != SPLIT_ASKED)
            return SM_WAIT; // answered; the txnfinish or a cancel wakes the flow
        if (txn->device_name)
            registry_set_reap_time(txn->device_name);
        const char *bin = config_get(CONFIG_PRAVINE_RETURNBIN);
        if (bin && K_str_istrue(bin)) {
            char *masked = txn_masked_pan(txn);
            if (masked && *masked)
                K_hash_dict_insert(txn->reply, "account", masked);
            K_free(masked);
        }
        txn->split_mode = SPLIT_WAITING;
        txn_set_result_msg(txn, RESULT_SUCCESS, "Transaction started");
        return SM_WAIT;
    }
    if (txn->device_name)
        registry_clear_reap_time(txn->device_name);
    txn->payment_started = 0;
    return SM_NEXT;
}

int step_finishing(void *data, uint32_t *)
{
    txn_response_add_merchant(flow_txn(data));
    return SM_DONE;
}

struct Step {
    uint32_t id;
    const char *descr;
    int sub; // enum flow_sub, or -1: one of this file's own, -2: a plain state
    K_state_machine_t *(*own)(void);
    K_state_pre_t pre;
    K_state_post_t post;
    uint32_t ndescr;
};

void insert_steps(K_state_machine_t *m, const Step *steps, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Step &s = steps[i];
        if (s.id == 16) {
            K_state_machine_insert_state(m, 16, STATUS_WORKING, s.descr, step_waiting, nullptr, nullptr);
            continue;
        }
        if (s.id == 27) {
            K_state_machine_insert_state(m, 27, STATUS_WORKING, s.descr, step_finishing, nullptr, nullptr);
            continue;
        }
        K_state_machine_t *sub = s.own ? s.own() : sub_or_pass(static_cast<enum flow_sub>(s.sub));
        flow_insert_sub(m, s.id, s.ndescr, s.descr, sub, s.pre, s.post);
    }
}

const char kWait[] = "Displaying wait message";

} // namespace

extern "C" {

K_state_machine_t *flow_transaction(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Transaction", 0);
    if (!m)
        return nullptr;
    const uint32_t W = STATUS_WORKING;
    const Step steps[] = {
        {1, "Checking device load data", FLOW_SUB_DEVICE_LOAD, nullptr, nullptr, nullptr, W},
        {2, "Requesting tip", FLOW_SUB_TIP, nullptr, pre_txnrequest, nullptr, W},
        {3, "Starting transaction", -1, flow_transaction_reset, nullptr, after_reset, W},
        {4, kWait, -1, flow_wait_message, nullptr, after_wait, W},
        {5, kWait, -1, flow_wait_message, nullptr, after_wait_paused, W},
        {7, "Asking for retry", FLOW_SUB_CONFIRM_RETRY, nullptr, nullptr, after_retry, W},
        {8, "Requesting account information", -1, flow_card_entry, nullptr, after_card_entry, W},
        {9, "Requesting card type", -1, flow_card_type, pre_card_data, after_card_type, W},
        {10, "Requesting card class", -1, flow_card_class, pre_contactless, after_card_class, W},
        {11, "Requesting zip code", FLOW_SUB_ZIP_DEVICE, nullptr, nullptr, after_zip, W},
        {12, "Requesting PIN", FLOW_SUB_PIN, nullptr, nullptr, after_pin, W},
        {13, "Requesting security code", FLOW_SUB_SECURITY_CODE, nullptr, nullptr, after_security_code, W},
        {14, "Continuing EMV payment", -1, flow_payment_continue_device, nullptr, after_continue, W},
        {15, "Requesting cashback", FLOW_SUB_CASHBACK, nullptr, nullptr, after_cashback, W},
        {16, "Waiting...", -2, nullptr, nullptr, nullptr, W},
        {17, "Requesting tip", FLOW_SUB_TIP, nullptr, pre_txnfinish, nullptr, W},
        {18, "Confirming amount", FLOW_SUB_CONFIRM_AMOUNT, nullptr, pre_confirm_amount, after_confirm_amount, W},
        {19, "Confirming food amount", FLOW_SUB_CONFIRM_FOOD_AMOUNT, nullptr, pre_confirm_food, after_confirm_food, W},
        {20, "Generating MAC", FLOW_SUB_MAC_GENERATE, nullptr, nullptr, after_mac, W},
        {21, "Sending transaction data", -1, flow_card_send, nullptr, after_send, W},
        {22, "Loading device keys", FLOW_SUB_LOAD_MAC_KEYS, nullptr, nullptr, after_keys, W},
        {23, "Verifying MAC", FLOW_SUB_MAC_VERIFY, nullptr, nullptr, after_verify, W},
        {24, "Processing EMV complete operation", -1, flow_emv_complete, nullptr, after_complete, W},
        {25, "Requesting signature", FLOW_SUB_SIGNATURE, nullptr, nullptr, to_finish, W},
        {26, "Canceling EMV operation", -1, flow_cancel_emv_start, nullptr, to_finish, W},
        {27, "Finishing", -2, nullptr, nullptr, nullptr, W},
    };
    insert_steps(m, steps, sizeof steps / sizeof steps[0]);
    return m;
}

K_state_machine_t *flow_transaction_gui(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Transaction - GUI", 0);
    if (!m)
        return nullptr;
    const uint32_t W = STATUS_WORKING;
    const Step steps[] = {
        {3, "Starting transaction", -1, flow_transaction_reset, nullptr, after_reset, W},
        {4, kWait, -1, flow_wait_message, nullptr, after_wait, W},
        {5, kWait, -1, flow_wait_message, nullptr, after_wait_paused, W},
        {8, "Requesting account information", -1, flow_card_entry, nullptr, after_card_entry, STATUS_CARD},
        {9, "Requesting card type", -1, flow_card_type, pre_card_data, after_card_type_gui, W},
        {16, "Waiting...", -2, nullptr, nullptr, nullptr, W},
        {20, "Generating MAC", FLOW_SUB_MAC_GENERATE, nullptr, nullptr, after_mac, W},
        {21, "Sending transaction data", -1, flow_card_send, nullptr, after_send, STATUS_KALVEX},
        {22, "Loading device keys", FLOW_SUB_LOAD_MAC_KEYS, nullptr, nullptr, after_keys_gui, STATUS_DEVICELOAD},
        {23, "Verifying MAC", FLOW_SUB_MAC_VERIFY, nullptr, nullptr, to_finish, W},
        {27, "Finishing", -2, nullptr, nullptr, nullptr, W},
    };
    insert_steps(m, steps, sizeof steps / sizeof steps[0]);
    return m;
}

void flows_txn_register(void)
{
    flow_register_slot(FLOW_SLOT_TRANSACTION, flow_transaction);
    flow_register_slot(FLOW_SLOT_TRANSACTION_GUI, flow_transaction_gui);
    flow_register_action(ACTION_CARDREQUEST, flow_card_request);
    flow_sub_register(FLOW_SUB_CARD_SEND, flow_card_send);
    flow_sub_register(FLOW_SUB_EMV_COMPLETE, flow_emv_complete);
    flow_sub_register(FLOW_SUB_REVERSAL, flow_reversal);
    flow_sub_register(FLOW_SUB_TRANSACTION_DONE, flow_transaction_done);
    flow_sub_register(FLOW_SUB_REMOVE_CARD, flow_remove_card);
    flow_sub_register(FLOW_SUB_WAIT_MESSAGE, flow_wait_message);
}

} // extern "C"
