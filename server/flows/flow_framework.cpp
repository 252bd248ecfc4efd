// The flow framework: the sub-flow registry, the building and step helpers,
// the clean-up machines, "Canceling transaction", "Card type TTID", "Check
// password" and the small helpers many flows share.
//
// Invariant: a state never blocks; whatever it waits for (a device result,
// the dialog, a payment-server answer, a trigger) queues the record's run
// task, which runs the machine again.
#include "pravine/flow.h"

#include <string>

#include "kdevices/kd_names.h"
#include "kstd/str.h"
#include "pravine/dispatch.h"
#include "pravine/flows_admin.h"
#include "pravine/gui.h"
#include "pravine/kalvex_link.h"
#include "pravine/log.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"
#include "pravine/reqserver.h"

namespace {

// Builds the state machines that other flows reuse, and turns device results and payment-server
// answers into the record's result. This table holds builders, not machines: an entry is null
// until registered, and building calls it for a machine that the parent then takes over. Handlers
// share nothing but the record: one state leaves parameters in exchange.server_params, and a state
// after the send reads the answer through flow_server_value. In the clean-up after a cancel,
// guard.payment_sent moves from 1 to 2 once the payment's answer, or the lack of one, has been
// dealt with, so it is noted once.
flow_builder_t g_subs[FLOW_SUB_COUNT] = {};

// Fills the place of a sub-flow that is not there, so the parent keeps its state ids and simply
// moves on.
int pass(void *, uint32_t *) { return SM_NEXT; }

// ---------------------------------------------------------- clean-ups

int gui_cleanup(void *data, int, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // A record that does not have the dialog in use leaves the screen as it is.
    if (txn->dev.dialog_in_use)
        gui_show_status();
    return SM_NEXT;
}

// ------------------------------------------------------ cancel flow

int cancel_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // A reason set earlier is kept, and an empty one counts as unset. The default is a string
    // literal, so the field must not be freed while it holds it.
    if (!txn->exchange.reversal_reason || !*txn->exchange.reversal_reason)
        txn->exchange.reversal_reason = "CLERKCANCEL";
    // Other actions skip this block and go on to the undo steps. SM_DONE inside it ends the cancel
    // flow before those steps run.
    if (txn->pos.action & (ACTION_PASSTHROUGH | ACTION_PASSTHROUGHMAC)) {
        // Canceled before it went out: nothing to undo.
        if (!txn->guard.payment_sent)
            return SM_DONE;
        // A passthrough canceled after it went out: what the payment server
        // made of it is not undone by the cancel alone.
        if (txn->exchange.send_status == SEND_ERROR && txn->guard.send_outcome)
            txn->guard.kalvex_outcome = txn->guard.send_outcome;
        // SEND_FAILED counts as answered too: the payment server replied, though not with a
        // success. The equality test that follows lets in the plain passthrough alone, where the
        // mask above also let in the MACed one.
        const bool answered = txn->exchange.send_status == SEND_SUCCESS || txn->exchange.send_status == SEND_FAILED;
        if (answered && txn->pos.action == ACTION_PASSTHROUGH && route_conn(txn->core.route)) {
            // Its point of sale still waits: it gets the answer itself.
            passthrough_result(txn);
            // Tells the rest of the server that the real answer won over the cancel; the undo
            // steps are skipped, so an approval just delivered stays in force.
            txn->guard.cancel_overruled = 1;
            return SM_DONE;
        }
        // Gone (or a MACed passthrough, whose keys and MAC were not seen
        // through): an approval is undone by the steps below.
    }
    return SM_NEXT;
}

// ---------------------------------------------------- card type by ttid

int cardtype_ttid_params(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const char *ttid = txn_req(txn, "ttid");
    // Fails before anything is put into server_params, so no half-built request is left behind.
    if (!ttid)
        return SM_ERROR;
    K_hash_dict_insert(txn->exchange.server_params, "action", "cardtype");
    K_hash_dict_insert(txn->exchange.server_params, "ttid", ttid);
    return SM_NEXT;
}

// --------------------------------------------------------- password

int password_params(void *data, uint32_t *)
{
    // Only the action is added here; the answer is judged two states later, in password_judge.
    K_hash_dict_insert(flow_txn(data)->exchange.server_params, "action", "chkpwd");
    return SM_NEXT;
}

// Passes on the code "auth" alone. A missing response, a missing code or any other code ends in an
// error, so a failed send can't pass for a valid password.
int password_judge(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (flow_server_code_is(txn, "auth"))
        return SM_NEXT;
    const char *v = flow_server_value(txn, "verbiage");
    // Server text goes in as an argument, never as the format, so a percent sign in it does no
    // harm. An empty verbiage gets the fixed text, as a missing one does.
    txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", v && *v ? v : "Could not validate user");
    return SM_ERROR;
}

} // namespace

extern "C" {

// A later registration for the same sub-flow replaces the earlier one, and an id at or past
// FLOW_SUB_COUNT is ignored.
void flow_sub_register(enum flow_sub sub, flow_builder_t builder)
{
    if (sub < FLOW_SUB_COUNT)
        g_subs[sub] = builder;
    // Called after the table is written, so whatever reacts to the change already finds the new
    // builder.
    flows_builders_changed();
}

// Lets a flow be offered only when its parts exist: flows_register_all checks four sub-flows this
// way before it registers the MACed passthrough.
int flow_sub_registered(enum flow_sub sub) { return sub < FLOW_SUB_COUNT && g_subs[sub] ? 1 : 0; }

K_state_machine_t *flow_sub_build(enum flow_sub sub)
{
    // Null means there is nothing to insert; flow_insert_sub turns that into a state that just
    // passes.
    return sub < FLOW_SUB_COUNT && g_subs[sub] ? g_subs[sub]() : nullptr;
}

// Takes ownership of sub whatever the outcome: it goes into m or is destroyed here. The caller
// must not use or destroy it afterwards, even on an error.
int flow_insert_sub(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr, K_state_machine_t *sub,
                    K_state_pre_t pre, K_state_post_t post)
{
    // The state keeps its id and description, but pre and post are dropped, so a post handler
    // can't be relied on to run when the sub-flow is absent.
    if (!sub)
        return K_state_machine_insert_state(m, id, ndescr, descr, pass, nullptr, nullptr);
    // The sub-flow was built for this state: it is moved in, not copied.
    const int rc = K_state_machine_insert_sub_state_machine_take(m, id, ndescr, descr, sub, pre, post, nullptr, nullptr);
    // The machine was not taken over, so it is still ours to destroy.
    if (rc != K_OK)
        K_state_machine_destroy(sub);
    return rc;
}

int flow_insert_registered(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr,
                           enum flow_sub sub, K_state_pre_t pre, K_state_post_t post)
{
    return flow_insert_sub(m, id, ndescr, descr, flow_sub_build(sub), pre, post);
}

int flow_insert_kalvex_send(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr, K_state_pre_t pre,
                            K_state_post_t post)
{
    K_state_machine_t *send = flow_kalvex_send();
    // Checked here because flow_insert_sub would turn a null machine into a passing state, and the
    // flow would then go on as if the request had been sent.
    if (!send)
        return K_ENOMEM;
    return flow_insert_sub(m, id, ndescr, descr, send, pre, post);
}

// Uses three ids in a row: with first_id 5, the start is 5, the wait 6 and the take 7, so the next
// free id is 8. The clean-up hangs on the start state alone. The first failed insert stops the
// rest and its code is returned; states already inserted stay in m.
int flow_insert_device_step_texts(K_state_machine_t *m, uint32_t first_id, uint32_t ndescr, const char *start_descr,
                                  K_state_handler_t start, const char *wait_descr, uint32_t take_ndescr,
                                  const char *take_descr, K_state_handler_t take, const K_state_machine_t *cleanup)
{
    int rc = K_state_machine_insert_state(m, first_id, ndescr, start_descr, start, cleanup, nullptr);
    if (rc == K_OK)
        rc = K_state_machine_insert_state(m, first_id + 1, ndescr, wait_descr, devop_wait, nullptr, nullptr);
    if (rc == K_OK)
        rc = K_state_machine_insert_state(m, first_id + 2, take_ndescr, take_descr, take, nullptr, nullptr);
    return rc;
}

int flow_insert_device_step(K_state_machine_t *m, uint32_t first_id, uint32_t ndescr, const char *descr,
                            K_state_handler_t start, K_state_handler_t take, const K_state_machine_t *cleanup)
{
    // The same description and number serve all three states, so the shown status does not change
    // while the device works.
    return flow_insert_device_step_texts(m, first_id, ndescr, descr, start, descr, ndescr, descr, take, cleanup);
}

// Judges only whether the operation could be started; its outcome comes later and goes through
// flow_devop_taken.
int flow_devop_started(txn_t *txn, KD_result_t rc, const char *fmt)
{
    if (rc == KD_RESULT_SUCCESS)
        return SM_NEXT;
    const char *name = KD_result_to_str(rc);
    char text[512];
    // The caller's fmt must hold exactly one %s, which gets the result's name. The text is cut to
    // fit the 512 bytes.
    K_snprintf(text, sizeof text, fmt ? fmt : "%s", name ? name : "");
    txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "%s", text);
    return SM_ERROR;
}

int flow_devop_taken(txn_t *txn, KD_result_t code, const K_hash_dict_t *result, uint32_t fail_code,
                     const char *fail_text)
{
    // fail_code and fail_text apply to the default case only: a cancel and a time-out keep result
    // codes of their own, so callers can tell them from a real failure.
    switch (code) {
    case KD_RESULT_SUCCESS: return SM_NEXT;
    case KD_RESULT_CANCEL: txn_set_result_msg(txn, RESULT_CANCELED, "Canceled"); break;
    case KD_RESULT_TIMEOUT:
        txn_set_result_msg(txn, RESULT_TIMEOUT, "%s", result_error_text(result, "Timeout"));
        break;
    default:
        txn_set_result_msg(txn, fail_code, "%s", result_error_text(result, fail_text ? fail_text : "Failure"));
        break;
    }
    return SM_ERROR;
}

int flow_devop_taken_correctable(txn_t *txn, KD_result_t code, const K_hash_dict_t *result, uint32_t fail_code,
                                 const char *fail_text)
{
    // A correction is not an error: SM_DONE ends this machine early with no result set, and
    // card.correction tells the flow around it why.
    if (code == KD_RESULT_CORRECTION) {
        txn->card.correction = 1;
        return SM_DONE;
    }
    return flow_devop_taken(txn, code, result, fail_code, fail_text);
}

// The pointer belongs to server_response and dies with it; copy the value before that dictionary
// is destroyed or replaced. Null stands for no record, no response or no such key.
const char *flow_server_value(const txn_t *txn, const char *key)
{
    return txn && txn->exchange.server_response ? K_hash_dict_get(txn->exchange.server_response, key) : nullptr;
}

int flow_server_code_is(const txn_t *txn, const char *text)
{
    const char *code = flow_server_value(txn, "code");
    // Case does not matter, and a missing code matches nothing.
    return code && K_str_icmp(code, text) == 0;
}

int post_kalvex_failure(void *data, int sub_status, uint32_t *)
{
    // Only an error is reported here; a sub-flow that ended in another way lets the parent go on.
    if (sub_status != SM_ERROR)
        return SM_NEXT;
    txn_t *txn = flow_txn(data);
    const char *v = flow_server_value(txn, "verbiage");
    txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", v && *v ? v : "Connection error");
    return SM_ERROR;
}

void flow_note_unanswered(txn_t *txn)
{
    // Anything but a certain "not sent" counts as perhaps sent, so a payment in doubt is never
    // reported as free to send again.
    const bool maybe_sent = txn->guard.send_outcome != KALVEX_OUTCOME_NOTSENT;
    txn->guard.kalvex_outcome = maybe_sent ? KALVEX_OUTCOME_UNKNOWN : KALVEX_OUTCOME_NOTSENT;
    const char *v = flow_server_value(txn, "verbiage");
    // With the verbiage "Timed out" and an outcome of not sent, the reply reads "Timed out: not
    // sent to Kalvex; it can be sent again".
    const std::string why = v && *v ? v : "No answer";
    if (!txn->answer.reply)
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    // If the reply could not be created, the log line below still records the outcome.
    if (txn->answer.reply)
        K_hash_dict_insert_printf(txn->answer.reply, "verbiage", "%s: %s", why.c_str(),
                                  maybe_sent ? "sent to Kalvex, outcome unknown; check with Kalvex before sending it again"
                                             : "not sent to Kalvex; it can be sent again");
    char who[1024];
    txn_describe(txn, who, sizeof who);
    log_msg(LOG_FAIL, txn, LOG_CAT_TRAN, "Payment %s: %s (%s)",
            maybe_sent ? "sent to Kalvex without an answer, outcome unknown" : "not sent to Kalvex", who, why.c_str());
}

// Returns 1 when an answer came but does not say what became of a payment. No answer at all gives
// 0, since that is flow_note_unanswered's case.
int flow_payment_answer_unread(const txn_t *txn)
{
    const uint32_t st = txn->exchange.send_status;
    if (st != SEND_SUCCESS && st != SEND_FAILED)
        return 0;
    const char *code = flow_server_value(txn, "code");
    // A non-empty code with no raw text is readable, whatever the code says.
    if (!txn->exchange.server_raw && code && *code)
        return 0;
    if (!(txn->pos.action & (ACTION_PASSTHROUGH | ACTION_PASSTHROUGHMAC)))
        return 1;
    // A passthrough carries the point of sale's own request: only one of a
    // payment can hold an approval.
    const uint32_t cls = txn_action_class(txn);
    // A return or gift return counts unless its action is "void". So raw text answering a
    // passed-through sale gives 1, and the same text answering a void gives 0.
    return cls == ACTION_CLASS_SALE || cls == ACTION_CLASS_CASHOUT ||
           ((cls == ACTION_CLASS_RETURN || cls == ACTION_CLASS_GIFT_RETURN) &&
            K_str_icmp(txn_req(txn, "action"), "void") != 0);
}

void flow_payment_answer_judged_unread(txn_t *txn)
{
    // Chosen before server_raw is freed, since the choice depends on it; both texts are literals
    // and outlive it.
    const char *said = txn->exchange.server_raw ? "not key=value" : "no code";
    const char *t = flow_server_value(txn, "ttid");
    // Copied because the ttid lives in the response destroyed below.
    const std::string ttid = t ? t : "";
    K_free(txn->exchange.server_raw);
    txn->exchange.server_raw = nullptr;
    K_hash_dict_destroy(txn->exchange.server_response);
    txn->exchange.server_response = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (txn->exchange.server_response)
        K_hash_dict_insert_printf(txn->exchange.server_response, "verbiage",
                                  "Kalvex answered without saying what became of the payment (%s)", said);
    // From here on the exchange reads as unanswered, so the clean-up skips its branch for real
    // answers and can't set RESULT_SUCCESS from this one.
    txn->exchange.send_status = SEND_ERROR;
    txn->answer.result = RESULT_KALVEX_ERROR;
    // It was answered: the request reached the payment server.
    txn->guard.send_outcome = KALVEX_OUTCOME_UNKNOWN;
    // Only a ttid gives something to take the payment back by; without one, the log line is all
    // that is left to act on.
    if (!ttid.empty()) {
        kalvex_late_take_back_unread(txn, ttid.c_str(), said);
    } else {
        char who[1024];
        txn_describe(txn, who, sizeof who);
        log_msg(LOG_FAIL, txn, LOG_CAT_TRAN,
                "Kalvex answered the payment without saying what became of it (%s) and without a ttid: nothing "
                "can be taken back; check with Kalvex: %s",
                said, who);
    }
}

void flow_log_payment_answered(const txn_t *txn)
{
    const char *code = flow_server_value(txn, "code");
    const char *ttid = flow_server_value(txn, "ttid");
    // "none (raw text)" separates an answer that could not be split into keys from one that was
    // split but had no code.
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "[P_ID %s] Kalvex answered the payment: code %s, ttid %s",
            txn->core.p_id ? txn->core.p_id : "",
            code && *code ? code : txn->exchange.server_raw ? "none (raw text)" : "none",
            ttid && *ttid ? ttid : "none");
}

int kalvex_cleanup_wait(void *data, int reason, uint32_t *)
{
    // Only a cancel leaves an exchange without a reader; a machine ending
    // in error has already judged its answer.
    if (reason != SM_REASON_CANCEL)
        return SM_NEXT;
    txn_t *txn = flow_txn(data);
    // Both are needed: a pending status without a server_txn has no exchange that could still
    // bring an answer, and waiting on it might never end.
    if (txn->exchange.send_status == SEND_PENDING && txn->exchange.server_txn)
        return SM_WAIT;
    // The payment's own answer, read here instead of by its flow: traced
    // as every payment's is, and one that says nothing of the payment is
    // judged as no answer.
    if (txn->guard.payment_sent == 1 &&
        (txn->exchange.send_status == SEND_SUCCESS || txn->exchange.send_status == SEND_FAILED)) {
        // Set before judging, because an unread answer turns send_status into SEND_ERROR; with
        // payment_sent still 1, the last check below would note the same payment a second time.
        txn->guard.payment_sent = 2;
        flow_log_payment_answered(txn);
        if (flow_payment_answer_unread(txn)) {
            flow_payment_answer_judged_unread(txn);
            // Must follow the judging, which sets the verbiage and the unknown outcome that this
            // call puts into the reply.
            flow_note_unanswered(txn);
        }
    }
    // A time-out or a lost connection is no answer: its outcome (3 after
    // a time-out) and result stand, and nothing reads as approved.
    if (txn_undo_taken_up(txn, txn->exchange.ttid)) {
        // The exchange was an undo of the approval, still under way: its
        // answer says nothing of the payment, nor its time-out; the cancel's
        // own undo takes the approval up again.
        if (txn->exchange.auth_outcome == AUTH_TIMEOUT) {
            // The time-out belonged to the undo, so the approval and the result kept in
            // undo_result are put back; otherwise the approval would look like a payment that
            // timed out.
            txn->exchange.auth_outcome = AUTH_APPROVED;
            txn->answer.result = txn->guard.undo_result;
        }
    } else if (txn->exchange.send_status == SEND_SUCCESS || txn->exchange.send_status == SEND_FAILED) {
        const char *ttid = flow_server_value(txn, "ttid");
        // An answer without a ttid leaves the one already on record, which an undo may still need.
        if (ttid && *ttid) {
            K_free(txn->exchange.ttid);
            txn->exchange.ttid = K_strdup(ttid);
        }
        // Success here means only that an answer was read. Whether the payment was approved is in
        // auth_outcome: any code but "auth", or none, gives RESULT_SUCCESS with AUTH_NOT_APPROVED.
        txn->answer.result = RESULT_SUCCESS;
        txn->exchange.auth_outcome = flow_server_code_is(txn, "auth") ? AUTH_APPROVED : AUTH_NOT_APPROVED;
    }
    // The payment itself got no answer, and the cancel came before it was
    // judged: the reply must still say what the payment server may hold.
    if (txn->exchange.send_status == SEND_ERROR && txn->guard.payment_sent == 1) {
        txn->guard.payment_sent = 2;
        flow_note_unanswered(txn);
    }
    // Emptied so that the interrupted request's parameters don't mix with those of a request built
    // later in the same dictionary.
    if (txn->exchange.server_params && K_hash_dict_count(txn->exchange.server_params) > 0)
        K_hash_dict_clear(txn->exchange.server_params);
    return SM_NEXT;
}

K_state_machine_t *flow_cleanup_kalvex(void)
{
    K_state_machine_t *m = K_state_machine_cleanup_create(STATUS_KALVEX, "Clean up Kalvex", 0);
    if (m)
        K_state_machine_cleanup_insert_state(m, 1, STATUS_KALVEX, "Waiting for response from Kalvex",
                                             kalvex_cleanup_wait, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_cleanup_gui(void)
{
    K_state_machine_t *m = K_state_machine_cleanup_create(STATUS_WORKING, "Clean up GUI", 0);
    if (m)
        K_state_machine_cleanup_insert_state(m, 1, STATUS_WORKING, "Showing GUI status screen", gui_cleanup, nullptr,
                                             nullptr);
    return m;
}

// The first state decides whether there is anything to undo; the other three then run in order.
// Their post handler keeps the flow moving, so a failed key load or EMV completion does not keep
// the reversal from being tried.
K_state_machine_t *flow_cancel(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CANCEL, "Canceling transaction", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, 1, STATUS_CANCEL, "Cancel", cancel_start, nullptr, nullptr);
    flow_insert_registered(m, 2, STATUS_CANCEL, "Loading device keys", FLOW_SUB_LOAD_MAC_KEYS_MINI, nullptr,
                           post_always_next);
    flow_insert_registered(m, 3, STATUS_CANCEL, "Processing EMV complete operation", FLOW_SUB_EMV_COMPLETE, nullptr,
                           post_always_next);
    flow_insert_registered(m, 4, STATUS_CANCEL, "Attempting to reverse transaction", FLOW_SUB_REVERSAL, nullptr,
                           post_always_next);
    return m;
}

K_state_machine_t *flow_cardtype_ttid(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Card type TTID", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, 1, STATUS_WORKING, "Requesting card type", cardtype_ttid_params, nullptr,
                                 nullptr);
    // A failed send becomes the record's error here, with the server's verbiage or "Connection
    // error".
    flow_insert_kalvex_send(m, 2, STATUS_WORKING, "Sending data", nullptr, post_kalvex_failure);
    return m;
}

K_state_machine_t *flow_check_password(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Check password", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, 1, STATUS_WORKING, "Checking password", password_params, nullptr, nullptr);
    // A send that could not be made leaves its reason in the answer's
    // verbiage, which the judging state reports.
    flow_insert_kalvex_send(m, 2, STATUS_WORKING, "Checking password", nullptr, post_always_next);
    K_state_machine_insert_state(m, 3, STATUS_WORKING, "Checking password", password_judge, nullptr, nullptr);
    return m;
}

// A missing or unknown input type gives KD_INPUT_NONE; case does not matter.
KD_input_type_t txn_input_type(const txn_t *txn)
{
    const char *t = txn_req(txn, "p_inputtype");
    if (!t)
        return KD_INPUT_NONE;
    if (K_str_icmp(t, "phonenum") == 0)
        return KD_INPUT_PHONENUM;
    if (K_str_icmp(t, "invoicenum") == 0)
        return KD_INPUT_INVOICENUM;
    if (K_str_icmp(t, "zip") == 0)
        return KD_INPUT_ZIP;
    return KD_INPUT_NONE;
}

KD_txn_type_t txn_device_txn_type(const txn_t *txn)
{
    switch (txn_action_class(txn)) {
    case ACTION_CLASS_SALE: return KD_TXN_PURCHASE;
    case ACTION_CLASS_ACTIVATE: return KD_TXN_ACTIVATION;
    case ACTION_CLASS_GIFT_RETURN: return KD_TXN_RELOAD;
    case ACTION_CLASS_BALANCE: return KD_TXN_BALANCE_INQUIRY;
    case ACTION_CLASS_AVS: return KD_TXN_VERIFICATION;
    case ACTION_CLASS_ADMIN: return KD_TXN_ADMINISTRATIVE;
    case ACTION_CLASS_CASHOUT: return KD_TXN_CASHOUT;
    // Takes the plain return and every class not listed above, so a new action class is shown to
    // the device as a refund until it gets its own case.
    default: return KD_TXN_REFUND;
    }
}

// Works out which card interfaces to offer. The order matters: the retry rule narrows first, then
// limits and capabilities remove bits, then the fallback fills a mask that has run dry, and the
// exclusions come last.
KD_interface_t txn_entry_mask(const txn_t *txn)
{
    const uint32_t all = KD_IFACE_MSR | KD_IFACE_CONTACT | KD_IFACE_CONTACTLESS;
    uint32_t m = all;
    // A retry asks for the chip alone until three inserts have been made; from the third on, the
    // full mask returns and the next check takes the contact bit out.
    if (txn->card.retry && txn->card.entry_attempts_insert < 3)
        m = KD_IFACE_CONTACT;
    if (txn->card.entry_attempts_insert >= 3)
        m &= ~static_cast<uint32_t>(KD_IFACE_CONTACT);
    if (txn->card.entry_attempts_tap >= 3)
        m &= ~static_cast<uint32_t>(KD_IFACE_CONTACTLESS);
    if (!(txn->dev.caps & KD_CAP_EMV))
        m &= ~static_cast<uint32_t>(KD_IFACE_CONTACT);
    if (!(txn->dev.caps & KD_CAP_CONTACTLESS))
        m &= ~static_cast<uint32_t>(KD_IFACE_CONTACTLESS);
    if (!merchinfo_emv_contact(txn))
        m &= ~static_cast<uint32_t>(KD_IFACE_CONTACT);
    // Three swipes end card entry whatever else is left. Otherwise a retry after one insert on a
    // device without EMV starts as contact only, drops to 0 above, and becomes swipe and tap here.
    if (txn->card.entry_attempts_swipe >= 3)
        m = 0;
    else if (m == KD_IFACE_CONTACTLESS || m == 0)
        m = KD_IFACE_MSR | KD_IFACE_CONTACTLESS;
    // Applied after the fallback so that it can't bring back an excluded interface; the result can
    // be 0.
    return m & ~txn->card.excluded_ifaces;
}

} // extern "C"
