// The end of a payment: reversal (then void) at the payment server, the
// card's removal, the outcome on the device with the keys the terminal now
// holds, the reset before another card entry, the wait message; and the
// small card-store helpers the transaction flows share.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "pravine/dispatch.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/flows_txn.h"
#include "pravine/kalvex_link.h"
#include "pravine/keyed_capture.h"
#include "pravine/log.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

// The states of flow_reversal().
enum : uint32_t {
    REV_START = 1,
    REV_LOAD_MAC_KEYS_MINI = 2,
    REV_ATTEMPT = 3,
    REV_PARAMS = 4,
    REV_PARAMS_SEND = 5,
    REV_PARSE = 6,
    REV_VOID_PARAMS = 7,
    REV_VOID_PARAMS_SEND = 8,
    REV_VOID_PARSE = 9,
};

// The states of flow_remove_card().
enum : uint32_t {
    RC_REMOVE_START = 1,
    RC_WAIT = 2,
    RC_REMOVE_TAKE = 3,
};

// The states of flow_transaction_done().
enum : uint32_t {
    TD_DONE_MESSAGE = 1,
    TD_DONE_MESSAGE_WAIT = 2,
    TD_TAKE_AND_DROP = 3,
    TD_DELAY = 4,
    TD_REMOVE_CARD = 5,
};

// The states of flow_transaction_reset().
enum : uint32_t {
    TR_REMOVE_CARD = 1,
    TR_RESET_STATE = 2,
    TR_CLEAR = 3,
};

// The states of flow_wait_message().
enum : uint32_t {
    WM_WAIT_SHOW = 1,
    WM_WAIT_SHOW_WAIT = 2,
    WM_TAKE_AND_DROP = 3,
};

K_state_machine_t *machine(uint32_t ndescr, const char *name)
{
    return K_state_machine_create(ndescr, name, 0);
}

const char *serial_of(const txn_t *txn)
{
    return txn->dev.device_info ? K_hash_dict_get(txn->dev.device_info, "serialnum") : nullptr;
}

void replace_str(char **slot, char *value)
{
    K_free(*slot);
    *slot = value;
}

// Prompt text in the transaction's language.
const char *prompt(const txn_t *txn, int id)
{
    const char *t = KD_msg_to_string(static_cast<KD_language_t>(txn_language(txn)), id);
    return t ? t : "";
}

// ------------------------------------------------------------ reversal

void reversal_params(txn_t *txn, const char *action)
{
    K_hash_dict_insert(txn->exchange.server_params, "ttid", txn->exchange.ttid ? txn->exchange.ttid : "");
    if (txn->exchange.reversal_reason && *txn->exchange.reversal_reason)
        K_hash_dict_insert(txn->exchange.server_params, "reversal_reason", txn->exchange.reversal_reason);
    if (card_has(txn, "icc")) {
        for (const char *k : {"icc", "e_trackdata", "e_id"}) {
            char *v = securestore_get_str(txn->card.card_store, k);
            if (v)
                K_hash_dict_insert(txn->exchange.server_params, k, v);
            securestore_plain_free(v);
        }
    }
    K_hash_dict_insert(txn->exchange.server_params, "action", action);
}

int rev_start(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    *next = REV_ATTEMPT;
    if (txn->exchange.reversal_reason && K_str_icmp(txn->exchange.reversal_reason, "MACFAILURE") == 0 && (txn->exchange.tpk || txn->exchange.tak)) {
        char *tpk = nullptr, *tak = nullptr;
        registry_keys_get(serial_of(txn), &tpk, &tak);
        replace_str(&txn->exchange.tpk, tpk);
        replace_str(&txn->exchange.tak, tak);
        *next = REV_LOAD_MAC_KEYS_MINI;
    }
    return SM_NEXT;
}

// What the reply must keep of an approval while it is not undone: its code,
// ttid, amounts and receipt keys (as the reply has them from the payment's
// answer, else as the last answer has them).
void keep_standing(txn_t *txn)
{
    K_hash_dict_destroy(txn->guard.standing);
    txn->guard.standing = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!txn->guard.standing)
        return;
    for (const K_hash_dict_t *from : {static_cast<const K_hash_dict_t *>(txn->answer.reply),
                                      static_cast<const K_hash_dict_t *>(txn->exchange.server_response)}) {
        size_t pos = 0;
        const char *k, *v;
        while (from && K_hash_dict_next(from, &pos, &k, &v)) {
            const bool wanted = K_str_istartswith(k, "rcpt_") || K_str_icmp(k, "auth") == 0 ||
                                K_str_icmp(k, "authamount") == 0 || K_str_icmp(k, "amount") == 0 ||
                                K_str_icmp(k, "account") == 0 || K_str_icmp(k, "batchnum") == 0;
            if (wanted && v && *v && !K_hash_dict_has(txn->guard.standing, k))
                K_hash_dict_insert(txn->guard.standing, k, v);
        }
    }
    K_hash_dict_insert(txn->guard.standing, "code", "AUTH");
    K_hash_dict_insert(txn->guard.standing, "ttid", txn->exchange.ttid);
    // Until the undo's verdict says otherwise.
    K_hash_dict_insert(txn->guard.standing, "p_kalvex_outcome", kalvex_outcome_name(KALVEX_OUTCOME_APPROVED));
    K_hash_dict_insert(txn->guard.standing, "verbiage", "reversal failed (no answer): the approval stands");
}

const char *ttid_of(const txn_t *txn) { return txn->exchange.ttid ? txn->exchange.ttid : ""; }

const char *reason_of(const txn_t *txn) { return txn->exchange.reversal_reason ? txn->exchange.reversal_reason : ""; }

int rev_attempt(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (txn->exchange.auth_outcome == AUTH_APPROVED && txn->exchange.ttid && *txn->exchange.ttid && txn_req(txn, "action")) {
        keep_standing(txn);
        for (const char *k : {"rcpt_resp_code", "rcpt_issuer_resp_code", "auth"})
            K_hash_dict_remove(txn->answer.reply, k);
        // An undo taken up before and cut short (a cancel came while its
        // exchange was out) starts over: what it sent may have arrived.
        const bool again = txn_undo_taken_up(txn, txn->exchange.ttid) != 0;
        // This undo is the approval's only one: an answer of the record
        // that never goes out does not take it back a second time.
        txn_undo_take_up(txn);
        const bool credit = (txn->card.card_class & CARDCLASS_CREDIT) != 0;
        txn->guard.undo = undo_progress_t{credit ? 0u : 1u, again ? 1u : 0u, 0};
        txn->guard.undo_result = txn->answer.result;
        *next = credit ? REV_PARAMS : REV_VOID_PARAMS;
        return SM_NEXT;
    }
    reversal_clear_reply(txn);
    return SM_DONE;
}

int rev_params(void *data, uint32_t *)
{
    reversal_params(flow_txn(data), "reversal");
    return SM_NEXT;
}

int void_params(void *data, uint32_t *)
{
    reversal_params(flow_txn(data), "void");
    return SM_NEXT;
}

// The approval is taken back: the reply says so (REVERSED, with the ttid
// that was undone) and nothing of it stands.
void undo_taken_back(txn_t *txn, const std::string &how)
{
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "Approval ttid %s (%s) taken back: %s", ttid_of(txn), reason_of(txn),
            how.c_str());
    txn->flow.flowflags |= FLOWFLAG_REVERSED;
    K_hash_dict_destroy(txn->guard.standing);
    txn->guard.standing = nullptr;
    const std::string ttid = ttid_of(txn);
    reversal_clear_reply(txn);
    K_hash_dict_insert(txn->answer.reply, "ttid", ttid.c_str());
}

// The undo did not happen: the approval stands and the reply will say so
// (why: what went wrong), whatever it reports besides; the log says it at
// failure level with the ttid and the point of sale's ids, so that an
// operator can find it and whose it is.
void undo_stands(txn_t *txn, const std::string &why)
{
    char who[1024];
    txn_describe(txn, who, sizeof who);
    log_msg(LOG_FAIL, txn, LOG_CAT_TRAN, "Undo of ttid %s (%s): %s; the approval stands: %s", ttid_of(txn),
            reason_of(txn), why.c_str(), who);
    if (txn->guard.standing)
        K_hash_dict_insert_printf(txn->guard.standing, "verbiage", "reversal failed (%s): the approval stands",
                                  why.c_str());
}

// Nobody knows whether the undo went through: the reply tells it as an
// unanswered payment is told (TIMEOUT, outcome unknown, check with the
// payment server), with the ttid to ask about, never as an approval.
void undo_in_doubt(txn_t *txn, const std::string &why)
{
    char who[1024];
    txn_describe(txn, who, sizeof who);
    log_msg(LOG_FAIL, txn, LOG_CAT_TRAN,
            "Undo of ttid %s (%s): %s: outcome unknown, the approval may stand; check with Kalvex: %s", ttid_of(txn),
            reason_of(txn), why.c_str(), who);
    K_hash_dict_t *doubt = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!doubt)
        return;
    for (const char *k : {"amount", "authamount"})
        if (const char *v = txn->guard.standing ? K_hash_dict_get(txn->guard.standing, k) : nullptr)
            K_hash_dict_insert(doubt, k, v);
    K_hash_dict_insert(doubt, "code", "TIMEOUT");
    K_hash_dict_insert(doubt, "ttid", ttid_of(txn));
    K_hash_dict_insert(doubt, "p_kalvex_outcome", kalvex_outcome_name(KALVEX_OUTCOME_UNKNOWN));
    K_hash_dict_insert_printf(doubt, "verbiage",
                              "reversal unanswered (%s): outcome unknown, the approval may stand; check with Kalvex",
                              why.c_str());
    K_hash_dict_destroy(txn->guard.standing);
    txn->guard.standing = doubt;
}

// How the undo ends when the approval was not taken back: the reply and
// the log tell the verdict.
void undo_ends(txn_t *txn, enum undo_step verdict, const std::string &why)
{
    txn->exchange.guard_by_ms = 0;
    if (verdict == UNDO_STEP_UNKNOWN)
        undo_in_doubt(txn, why);
    else
        undo_stands(txn, why);
}

// A reversal or void that could not be sent ends the undo (the answer keeps
// what caused it): the approval stands, unless an earlier exchange may have
// undone it.
int rev_send_post(void *data, int sub_status, uint32_t *)
{
    if (sub_status == SM_DONE)
        return SM_NEXT;
    txn_t *txn = flow_txn(data);
    const char *v = flow_server_value(txn, "verbiage");
    const std::string why = std::string("could not be sent: ") + (v && *v ? v : "no reason given");
    undo_ends(txn, undo_end(&txn->guard.undo), why);
    return SM_ERROR;
}

// Judges the answer to the reversal or void just sent, and goes on as it
// says: a void after a reversal not taken, the void again after one whose
// answer was lost, or the end.
int undo_parse(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // The undo's own time-out is no outcome of the payment: the record
    // keeps the result that called for the undo.
    if (txn->exchange.auth_outcome == AUTH_TIMEOUT) {
        txn->exchange.auth_outcome = AUTH_APPROVED;
        txn->answer.result = txn->guard.undo_result;
    }
    const uint32_t st = txn->exchange.send_status;
    const undo_reply_t got = {st == SEND_SUCCESS || st == SEND_FAILED, txn->exchange.server_raw != nullptr,
                              flow_server_value(txn, "code"), flow_server_value(txn, "verbiage"),
                              flow_server_value(txn, "ttid"), txn->guard.send_outcome != KALVEX_OUTCOME_NOTSENT};
    const enum undo_answer answer = undo_answer_of(&got, ttid_of(txn));
    const uint64_t ends = txn->exchange.guard_ends_ms;
    const bool time_left = !ends || K_time_monotonic_ms() < ends;
    txn->exchange.guard_by_ms = 0;
    char why[512];
    undo_answer_text(why, sizeof why, &txn->guard.undo, answer, &got);
    const enum undo_step step = undo_next(&txn->guard.undo, answer, time_left);
    switch (step) {
    case UNDO_STEP_VOID:
        *next = REV_VOID_PARAMS;
        return SM_NEXT;
    case UNDO_STEP_ASK_AGAIN:
        log_msg(LOG_WARN, txn, LOG_CAT_TRAN, "Undo of ttid %s (%s): %s; asking again", ttid_of(txn), reason_of(txn),
                why);
        txn->exchange.guard_by_ms = ends;
        *next = REV_VOID_PARAMS;
        return SM_NEXT;
    case UNDO_STEP_TAKEN_BACK:
        undo_taken_back(txn, why);
        return SM_DONE;
    case UNDO_STEP_STANDS:
    case UNDO_STEP_UNKNOWN: break;
    }
    undo_ends(txn, step, why);
    // Not approved whatever the verdict: the reply keeps what stands or is
    // in doubt.
    reversal_clear_reply(txn);
    return SM_DONE;
}

// ---------------------------------------------------------- remove card

bool removal_needed(const txn_t *txn)
{
    if (txn->card.fallback_state == 1 || txn->card.fallback_state == 2 || txn->answer.result == RESULT_DEVICE_NOT_LOADED)
        return true;
    return (txn->card.card_data & CARDDATA_CHIP) && !(txn->card.card_data & CARDDATA_CONTACTLESS) && !txn->card.emv_fallback &&
           txn->answer.result != RESULT_EMV_CARD_REMOVED;
}

int remove_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!txn->dev.device || !removal_needed(txn))
        return SM_DONE;
    if (txn->card.removal_waits >= 3) {
        txn->card.removal_waits = 0;
        return SM_DONE;
    }
    return KD_dev_remove_card(txn->dev.device, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS ? SM_NEXT : SM_DONE;
}

int remove_take(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *result = nullptr;
    const KD_result_t rc = devop_take_result(txn, &result);
    K_hash_dict_destroy(result);
    if (rc == KD_RESULT_TIMEOUT) {
        txn->card.removal_waits++;
        *next = RC_REMOVE_START;
        return SM_NEXT;
    }
    txn->card.removal_waits = 0;
    return SM_DONE;
}

// ------------------------------------------------------ transaction done

int outcome_prompt(const txn_t *txn)
{
    const bool interac = (merchinfo_card_classes(txn) & CARDCLASS_INTERAC) != 0;
    if (txn->exchange.auth_outcome == AUTH_APPROVED)
        return txn_action_class(txn) == ACTION_CLASS_ADMIN ? 11 : 10;
    if (txn->exchange.auth_outcome == AUTH_NONFINANCIAL)
        return 59;
    if (interac && txn->answer.result == RESULT_CANCELED)
        return 3;
    if (interac) {
        const char *d = txn->answer.reply ? K_hash_dict_get(txn->answer.reply, "issuer_decline") : nullptr;
        return d && K_str_istrue(d) ? 9 : 8;
    }
    switch (txn->answer.result) {
    case RESULT_BAD_READ: return 39;
    case RESULT_EMV_CARD_DENY: return 53;
    case RESULT_CARD_NOT_SUPPORTED: return 5;
    case RESULT_DEVICE_NOT_LOADED: return 54;
    case RESULT_FALLBACK_NOTALLOWED: return 7;
    case RESULT_CANCELED: return 3;
    default: break;
    }
    return txn->exchange.auth_outcome == AUTH_NOT_APPROVED ? 55 : 8;
}

int done_message(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART | ACTION_TXNFINISH | ACTION_CARDREQUEST)))
        return SM_DONE;
    registry_keys_store(serial_of(txn), txn->exchange.tpk && *txn->exchange.tpk ? txn->exchange.tpk : nullptr,
                        txn->exchange.tak && *txn->exchange.tak ? txn->exchange.tak : nullptr);
    txn_response_add_merchant(txn);
    if (!(txn->dev.caps & TXN_CAP_DISPLAY) || !txn->dev.device) {
        *next = TD_REMOVE_CARD;
        return SM_NEXT;
    }
    if (txn->guard.cancel_reason) {
        K_hash_dict_remove(txn->answer.reply, "p_need_signature");
        if (txn->guard.cancel_reason == TXN_CANCEL_CANCELED)
            txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
        else
            txn_set_result_msg(txn, RESULT_TIMEOUT, "Timeout");
    }
    if (KD_dev_display_string(txn->dev.device, prompt(txn, outcome_prompt(txn)), devop_done_cb, txn_token(txn)) ==
        KD_RESULT_SUCCESS)
        return SM_NEXT;
    *next = TD_REMOVE_CARD;
    return SM_NEXT;
}

int take_and_drop(void *data, uint32_t *)
{
    K_hash_dict_t *result = nullptr;
    devop_take_result(flow_txn(data), &result);
    K_hash_dict_destroy(result);
    return SM_NEXT;
}

// ----------------------------------------------------- transaction reset

int reset_remove_pre(void *data, int *, uint32_t *)
{
    const txn_t *txn = flow_txn(data);
    return !((txn->card.card_data & CARDDATA_CHIP) && !(txn->card.card_data & CARDDATA_CONTACTLESS));
}

int reset_clear_pre(void *data, int *status, uint32_t *)
{
    if (flow_txn(data)->card.card_data)
        return 1;
    *status = SM_DONE;
    return 0;
}

int reset_state(void *data, uint32_t *)
{
    txn_reset_for_retry(flow_txn(data));
    return SM_DONE;
}

// ---------------------------------------------------------- wait message

int wait_show(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!txn->dev.device || !(txn->dev.caps & TXN_CAP_DISPLAY))
        return SM_DONE;
    return KD_dev_display_string(txn->dev.device, prompt(txn, 42), devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS
               ? SM_NEXT
               : SM_DONE;
}

// Without a clearing sub-flow the state still ends the reset when there
// was no earlier attempt.
int reset_clear_plain(void *data, uint32_t *) { return flow_txn(data)->card.card_data ? SM_NEXT : SM_DONE; }

} // namespace

extern "C" {

void txn_set_reversal_reason(txn_t *txn, const char *reason)
{
    if (txn && (!txn->exchange.reversal_reason || !*txn->exchange.reversal_reason))
        txn->exchange.reversal_reason = reason;
}

int card_has(const txn_t *txn, const char *name)
{
    return txn && txn->card.card_store && securestore_get(txn->card.card_store, name, nullptr);
}

void card_put(txn_t *txn, const char *name, const char *value)
{
    if (txn && value && *value)
        securestore_put(txn->card.card_store, name, value);
}

void card_merge(txn_t *txn, const K_hash_dict_t *result)
{
    if (!txn || !result)
        return;
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(result, &pos, &k, &v))
        if (v && *v)
            securestore_put(txn->card.card_store, k, v);
}

int value_says_chip(const char *value)
{
    if (!value || !*value)
        return 0;
    if (K_str_istrue(value))
        return 1;
    for (const char *p = value; *p; p++)
        if (!std::strchr("0123456789abcdefABCDEF", *p))
            return 0;
    return 1;
}

void reversal_clear_reply(txn_t *txn)
{
    txn->exchange.reversal_reason = nullptr;
    txn->exchange.auth_outcome = AUTH_NOT_APPROVED;
    if (!txn->answer.reply)
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    for (const char *k : {"rcpt_resp_code", "rcpt_issuer_resp_code", "issuer_decline"})
        K_hash_dict_remove(txn->answer.reply, k);
    K_hash_dict_insert(txn->answer.reply, "code", "DENY");
    K_free(txn->exchange.ttid);
    txn->exchange.ttid = nullptr;
    if (txn->exchange.server_response) {
        size_t pos = 0;
        const char *k, *v;
        std::vector<std::string> drop;
        while (K_hash_dict_next(txn->exchange.server_response, &pos, &k, &v))
            if (K_str_istartswith(k, "rcpt_"))
                drop.emplace_back(k);
        for (const std::string &k2 : drop)
            K_hash_dict_remove(txn->exchange.server_response, k2.c_str());
    }
}

K_state_machine_t *flow_reversal(void)
{
    const uint32_t s = STATUS_REVERSAL;
    K_state_machine_t *m = machine(s, "Reversal");
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, REV_START, s, "Starting reversal", rev_start, nullptr, nullptr);
    flow_insert_registered(m, REV_LOAD_MAC_KEYS_MINI, s, "Checking if MAC keys need to be reverted", FLOW_SUB_LOAD_MAC_KEYS_MINI, nullptr,
                           post_always_next);
    K_state_machine_insert_state(m, REV_ATTEMPT, s, "Attempting to reverse transaction", rev_attempt, nullptr, nullptr);
    K_state_machine_insert_state(m, REV_PARAMS, s, "Sending reversal", rev_params, nullptr, nullptr);
    flow_insert_kalvex_send(m, REV_PARAMS_SEND, s, "Sending reversal", nullptr, rev_send_post);
    K_state_machine_insert_state(m, REV_PARSE, s, "Parsing reversal response", undo_parse, nullptr, nullptr);
    K_state_machine_insert_state(m, REV_VOID_PARAMS, s, "Sending void", void_params, nullptr, nullptr);
    flow_insert_kalvex_send(m, REV_VOID_PARAMS_SEND, s, "Sending void", nullptr, rev_send_post);
    K_state_machine_insert_state(m, REV_VOID_PARSE, s, "Parsing void response", undo_parse, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_remove_card(void)
{
    const uint32_t s = STATUS_REMOVECARD;
    K_state_machine_t *m = machine(s, "Remove card");
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, RC_REMOVE_START, s, "Waiting for card removal", remove_start, nullptr, nullptr);
    K_state_machine_insert_state(m, RC_WAIT, s, "Waiting for card removal", devop_wait, nullptr, nullptr);
    K_state_machine_insert_state(m, RC_REMOVE_TAKE, STATUS_WORKING, "Processing card removal", remove_take, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_transaction_done(void)
{
    K_state_machine_t *m = machine(STATUS_WORKING, "Transaction done");
    if (!m)
        return nullptr;
    flow_insert_device_step(m, TD_DONE_MESSAGE, STATUS_WORKING, "Finishing", done_message, take_and_drop, nullptr);
    flow_insert_registered(m, TD_DELAY, STATUS_WORKING, "Showing message", FLOW_SUB_DELAY, nullptr, post_always_next);
    flow_insert_sub(m, TD_REMOVE_CARD, STATUS_REMOVECARD, "Waiting for card removal", flow_remove_card(), nullptr,
                    post_always_next);
    return m;
}

K_state_machine_t *flow_transaction_reset(void)
{
    K_state_machine_t *m = machine(STATUS_WORKING, "Transaction reset");
    if (!m)
        return nullptr;
    flow_insert_sub(m, TR_REMOVE_CARD, STATUS_WORKING, "Waiting for card removal", flow_remove_card(), reset_remove_pre,
                    post_always_next);
    if (K_state_machine_t *clear = flow_sub_build(FLOW_SUB_CLEAR_SCREEN))
        flow_insert_sub(m, TR_CLEAR, STATUS_WORKING, "Clearing the screen", clear, reset_clear_pre, post_always_next);
    else
        K_state_machine_insert_state(m, TR_CLEAR, STATUS_WORKING, "Clearing the screen", reset_clear_plain, nullptr,
                                     nullptr);
    K_state_machine_insert_state(m, TR_RESET_STATE, STATUS_WORKING, "Resetting transaction state", reset_state, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_wait_message(void)
{
    const char *d = "Displaying wait message";
    K_state_machine_t *m = machine(STATUS_WORKING, "Wait message");
    if (!m)
        return nullptr;
    flow_insert_device_step(m, WM_WAIT_SHOW, STATUS_WORKING, d, wait_show, take_and_drop, nullptr);
    return m;
}

} // extern "C"
