// status, cancel, devicepolemsg and txnfinish: the actions on a transaction
// that is still running, found by p_id and touched only with the same
// username and password.
#include "pravine/outstanding.h"

#include <cstring>

#include "kdevices/kd_device.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/dispatch.h"
#include "pravine/names.h"
#include "pravine/reqserver.h"

namespace {

// Carries out requests that act on another, still running transaction. Each entry point first
// calls txn_find_outstanding, which looks the target up and compares credentials; when it gives
// NULL, the request already has its error answer and the caller just returns. Status only reads
// the target, cancel and the pole message act on it, and finish merges the new request into it and
// lets it run on. The outcome is set on the asking request, except for an accepted finish, where
// the started record takes over the route and answers there.
bool same_icase(const char *a, const char *b) { return a && b && K_str_icmp(a, b) == 0; }

// The text goes through "%s" so that a percent sign in it is not read as a format.
void answer(txn_t *req, uint32_t code, const char *text) { txn_set_result_msg(req, code, "%s", text); }

} // namespace

extern "C" {

// Gives the running record, or NULL after answering req. User name and password are compared
// without regard to case, and a missing value matches nothing, not even another missing one.
txn_t *txn_find_outstanding(txn_t *req)
{
    const char *p_id = txn_req(req, "p_id");
    if (!p_id || !*p_id) {
        answer(req, RESULT_INVALID_USE, "p_id missing or invalid command");
        return nullptr;
    }
    txn_t *out = pid_find(p_id);
    if (!out) {
        answer(req, RESULT_PID_NOT_FOUND, "No outstanding transaction found");
        return nullptr;
    }
    char *pw_req = txn_password(req);
    char *pw_out = txn_password(out);
    const bool ok = same_icase(txn_req(req, "username"), txn_req(out, "username")) && same_icase(pw_req, pw_out);
    // Both plain passwords are released before the result is looked at, so neither return leaves
    // one behind.
    securestore_plain_free(pw_req);
    securestore_plain_free(pw_out);
    if (!ok) {
        answer(req, RESULT_INVALID_PARAM, "Authentication mismatch");
        return nullptr;
    }
    return out;
}

// The first source that applies wins: a cancel under way, then a status set on the record, then
// the description of the machine's active state, and last "Working...".
void txn_status_reply(txn_t *req)
{
    txn_t *out = txn_find_outstanding(req);
    if (!out)
        return;
    const bool canceling = out->guard.cancel_reason != TXN_CANCEL_NONE;
    const char *text;
    uint32_t code;
    const char *represent = nullptr;
    if (canceling) {
        text = "Canceling...";
        code = STATUS_CANCEL;
    } else if (out->answer.custom_status) {
        text = out->answer.custom_status_text ? out->answer.custom_status_text : "Working...";
        code = out->answer.custom_status;
        // The representation is given only with a status from STATUS_CARD to STATUS_CARD_T; with
        // others the field is left out.
        if (out->answer.custom_represent && code >= STATUS_CARD && code <= STATUS_CARD_T)
            represent = represent_name(out->answer.custom_represent);
    } else {
        text = out->core.machine ? K_state_machine_active_state_descr(out->core.machine, 1) : nullptr;
        code = out->core.machine ? K_state_machine_active_state_ndescr(out->core.machine, 1) : 0;
        if (!text || !*text) {
            text = "Working...";
            code = STATUS_WORKING;
        }
    }
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    K_hash_dict_insert(d, "verbiage", text);
    K_hash_dict_insert(d, "p_status", status_name(code));
    // A finished record reports "no" even if its action could be cancelled, in line with the
    // refusal in txn_cancel_request.
    K_hash_dict_insert(d, "p_cancelable", action_cancelable(out->pos.action, canceling) && !out->guard.finished ? "yes" : "no");
    if (represent)
        K_hash_dict_insert(d, "p_represent", represent);
    txn_set_result(req, RESULT_SUCCESS, d);
    K_hash_dict_destroy(d);
}

void txn_cancel_request(txn_t *req)
{
    txn_t *out = txn_find_outstanding(req);
    if (!out)
        return;
    // A repeated cancel is answered as a success and does not start a second one.
    if (out->guard.cancel_reason) {
        answer(req, RESULT_SUCCESS, "Cancellation already in progress...");
        return;
    }
    // Its outcome is decided (answered, or waiting only for the device to be
    // finished with): a cancel now would change nothing, and must not say
    // it does.
    if (out->guard.finished) {
        answer(req, RESULT_INVALID_USE, "Transaction already completed");
        return;
    }
    if (!action_cancelable(out->pos.action, 0)) {
        answer(req, RESULT_INVALID_USE, "Not eligible for cancellation");
        return;
    }
    answer(req, RESULT_SUCCESS, "Canceling transaction");
    txn_cancel(out, TXN_CANCEL_CANCELED);
}

// The checks go from lasting reasons to passing ones: only the last refusal, when payment has not
// started, may turn into a success if the client tries again.
void txn_pole_message(txn_t *req)
{
    txn_t *out = txn_find_outstanding(req);
    if (!out)
        return;
    if (out->pos.split_mode == SPLIT_NONE) {
        answer(req, RESULT_INVALID_USE, "Pole display can only be used with quick chip");
    } else if (out->guard.cancel_reason) {
        answer(req, RESULT_CANCELED, "Transaction is canceling");
    } else if (!(out->dev.caps & KD_CAP_POLEDISPLAY) || !out->dev.device) {
        answer(req, RESULT_DEVICE_ERROR, "Device does not support pole display");
    } else if (out->card.payment_started) {
        const char *msg = txn_req(req, "p_message");
        // A missing p_message is sent as an empty text.
        KD_dev_update_pole(out->dev.device, msg ? msg : "");
        answer(req, RESULT_SUCCESS, "Pole message sent to device");
    } else {
        answer(req, RESULT_DEVICE_OP_FAILED, "Pole display cannot be updated at this time");
    }
}

// Every check runs against the started record's request as it would be
// after the merge; only when all pass is the merge kept, so a refused
// txnfinish leaves the waiting transaction exactly as it was.
void txn_finish_request(txn_t *req)
{
    txn_t *out = txn_find_outstanding(req);
    if (!out)
        return;
    // An accepted finish changes the action below, so a second txnfinish for the same record is
    // refused here.
    if (out->pos.action != ACTION_TXNSTART) {
        answer(req, RESULT_INVALID_PARAM, "Transaction not eligible for finish");
        return;
    }
    if (out->pos.split_mode != SPLIT_ANSWERED) {
        answer(req, RESULT_INVALID_USE, "Start not complete");
        return;
    }
    const char *fa = txn_req(req, "action");
    // The action may be left out; when it is given it has to match the one of the start.
    if (fa && !same_icase(fa, txn_req(out, "action"))) {
        answer(req, RESULT_INVALID_PARAM, "Start and Finish action cannot be different");
        return;
    }
    if (txn_amount_required(out) && !txn_req(req, "amount")) {
        answer(req, RESULT_INVALID_PARAM, "Missing amount");
        return;
    }
    // Merged into a duplicate, because the started request has to be there unchanged if a check
    // fails.
    K_hash_dict_t *merged = K_hash_dict_dup(out->pos.request);
    K_hash_dict_copy_into(merged, req->pos.request);
    // p_flags are the finishing request's own, or none.
    const char *ff = txn_req(req, "p_flags");
    if (ff)
        K_hash_dict_insert(merged, "p_flags", ff);
    else
        K_hash_dict_remove(merged, "p_flags");

    K_hash_dict_t *saved_request = out->pos.request;
    const uint32_t saved_action = out->pos.action, saved_flags = out->pos.flags;
    // The checks read the record itself, so the merged request and the new action are put in place
    // for them and taken back on failure.
    out->pos.request = merged;
    out->pos.action = ACTION_TXNFINISH;
    char text[256] = "";
    uint32_t rc = verify_amount_check(out, text, sizeof text);
    if (rc == RESULT_SUCCESS)
        rc = verify_food_amount_check(out, text, sizeof text);
    if (rc == RESULT_SUCCESS)
        rc = verify_flags_check(out, text, sizeof text);
    int total_ok = 1;
    if (rc == RESULT_SUCCESS) {
        // Adding up the total can fail although each amount passed by itself, so it is tried
        // before the merge is kept.
        txn_total_cents(out, &total_ok);
        if (!total_ok) {
            rc = RESULT_INVALID_PARAM;
            K_snprintf(text, sizeof text, "%s", txn_total_problem(out));
        }
    }
    if (rc != RESULT_SUCCESS) {
        out->pos.request = saved_request;
        out->pos.action = saved_action;
        out->pos.flags = saved_flags;
        K_hash_dict_destroy(merged);
        answer(req, rc, text);
        return;
    }
    // No way back from here: the checks have passed, so the request kept for restoring is freed.
    K_hash_dict_destroy(saved_request);
    out->pos.split_mode = SPLIT_FINISHING;
    // Pole messages are refused again until payment starts anew.
    out->card.payment_started = 0;

    // The started record answers on the finishing request's connection.
    rs_conn_t *conn = route_conn(req->core.route);
    reqserver_unbind(req);
    route_destroy(out->core.route);
    out->core.route = req->core.route;
    // The route now belongs to the started record; clearing it here keeps it from having two
    // owners.
    req->core.route = nullptr;
    if (conn)
        reqserver_bind(conn, out);
    // Queued last, when request, action, split mode and route all fit together.
    txn_queue_run(out);
}

} // extern "C"
