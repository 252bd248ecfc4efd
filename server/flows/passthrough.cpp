// passthrough and passthroughmac: the caller's own keys to the payment
// server, its answer back as the reply.
#include <cstring>

#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/flow.h"
#include "pravine/flows_admin.h"
#include "pravine/log.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

// The states of flow_passthrough().
enum : uint32_t {
    PT_PARAMS = 1,
    PT_PARAMS_SEND = 2,
    PT_RESULT = 3,
};

// The states of flow_passthrough_mac().
enum : uint32_t {
    PTM_DEVICE_LOAD = 1,
    PTM_MAC_GENERATE = 2,
    PTM_CARD_SEND = 3,
    PTM_LOAD_MAC_KEYS = 4,
    PTM_RETRY = 5,
};

int pt_params(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    passthrough_params(txn);
    // What was sent, so that a process that ends before the answer leaves
    // a trace of it in the log: the payment server may hold a payment.
    char who[1024];
    txn_describe(txn, who, sizeof who);
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "Payment to Kalvex: %s", who);
    txn->guard.payment_sent = 1;
    return SM_NEXT;
}

int pt_result(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    txn->guard.payment_sent = 2;
    if (txn->exchange.send_status == SEND_SUCCESS || txn->exchange.send_status == SEND_FAILED)
        flow_log_payment_answered(txn);
    // A payment's answer that does not say what became of it is told as
    // no answer (passthrough_result notes it).
    if (flow_payment_answer_unread(txn))
        flow_payment_answer_judged_unread(txn);
    passthrough_result(txn);
    return SM_DONE;
}

// A passthrough that could not be sent says so, as a payment does.
int pt_send_post(void *data, int sub_status, uint32_t *next)
{
    const int st = post_kalvex_failure(data, sub_status, next);
    if (st == SM_ERROR) {
        flow_txn(data)->guard.payment_sent = 2;
        flow_note_unanswered(flow_txn(data));
    }
    return st;
}

int ptm_mac_pre(void *data, int *, uint32_t *)
{
    flow_txn(data)->exchange.mac_required = 1;
    return 1;
}

// A MAC that could not be made ends the flow with the MAC step's result.
int ptm_mac_post(void *, int sub_status, uint32_t *) { return sub_status == SM_DONE ? SM_NEXT : SM_DONE; }

// Keys that could not be loaded are loaded again by the next transaction.
int ptm_keys_post(void *data, int sub_status, uint32_t *)
{
    if (sub_status == SM_DONE)
        return SM_NEXT;
    txn_t *txn = flow_txn(data);
    const char *serial = txn->dev.device_info ? K_hash_dict_get(txn->dev.device_info, "serialnum") : nullptr;
    if (serial)
        registry_termload_forget(serial);
    return SM_DONE;
}

int ptm_retry(void *data, uint32_t *next)
{
    if (flow_txn(data)->exchange.retry_kind == RETRY_RESEND)
        *next = PTM_MAC_GENERATE;
    return SM_NEXT;
}

} // namespace

extern "C" {

void passthrough_params(txn_t *txn) { txn_params_add_request(txn); }

void reply_strip_key_material(K_hash_dict_t *reply)
{
    static const char *const keys[] = {"tpk", "tak", "mac", "macdata", "icc"};
    if (!reply)
        return;
    for (const char *k : keys)
        K_hash_dict_remove(reply, k);
}

void passthrough_result(txn_t *txn)
{
    if (txn->exchange.server_raw) {
        K_free(txn->answer.reply_raw);
        txn->answer.reply_raw = txn->exchange.server_raw;
        txn->exchange.server_raw = nullptr;
        txn->answer.result = RESULT_SUCCESS;
        return;
    }
    K_hash_dict_destroy(txn->answer.reply);
    txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (txn->answer.reply && txn->exchange.server_response)
        K_hash_dict_copy_into(txn->answer.reply, txn->exchange.server_response);
    // Keys and MAC material of the answer stay in the server.
    reply_strip_key_material(txn->answer.reply);
    txn_set_result(txn, txn->exchange.send_status == SEND_SUCCESS ? RESULT_SUCCESS : RESULT_KALVEX_ERROR, nullptr);
    txn_response_add_fields(txn);
    if (txn->exchange.send_status == SEND_ERROR)
        flow_note_unanswered(txn);
}

K_state_machine_t *flow_passthrough(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Passthrough", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, PT_PARAMS, STATUS_WORKING, "Sending data", pt_params, nullptr, nullptr);
    flow_insert_kalvex_send(m, PT_PARAMS_SEND, STATUS_WORKING, "Sending data", nullptr, pt_send_post);
    K_state_machine_insert_state(m, PT_RESULT, STATUS_WORKING, "Processing response", pt_result, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_passthrough_mac(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Passthrough MAC", 0);
    if (!m)
        return nullptr;
    flow_insert_registered(m, PTM_DEVICE_LOAD, STATUS_WORKING, "Checking device load", FLOW_SUB_DEVICE_LOAD, nullptr, nullptr);
    flow_insert_registered(m, PTM_MAC_GENERATE, STATUS_WORKING, "Generating MAC", FLOW_SUB_MAC_GENERATE, ptm_mac_pre, ptm_mac_post);
    flow_insert_registered(m, PTM_CARD_SEND, STATUS_WORKING, "Sending transaction data", FLOW_SUB_CARD_SEND, nullptr,
                           post_always_next);
    flow_insert_registered(m, PTM_LOAD_MAC_KEYS, STATUS_WORKING, "Loading MAC keys", FLOW_SUB_LOAD_MAC_KEYS, nullptr, ptm_keys_post);
    K_state_machine_insert_state(m, PTM_RETRY, STATUS_WORKING, "Checking if automatic retry is necessary", ptm_retry, nullptr,
                                 nullptr);
    return m;
}

} // extern "C"
