// pravine-testseam: pravine with stand-in flows, for the end-to-end tests
// until the transaction flows exist. It is never installed.
//
//   - "Check password": refuses the password "bad" (KALVEX_ERROR "Could not
//     validate user"), accepts any other;
//   - merchant information: nothing to load;
//   - the action flows of txnrequest/txnstart (on a device or the dialog), cardrequest,
//     deviceinfo, deviceprint, reqconfirm and reqinput: "Holding for test"
//     (status DEVICEOPEN), which waits until the record is canceled, or
//     answers SUCCESS "Held request done" (with the request's amount) at once
//     when the request carries p_test_hold=0; a txnstart first answers
//     "Transaction started" and waits for its txnfinish;
//   - modifyconfig: marks the change pending (new work is parked), waits
//     until it is the only live record besides the parked ones, answers
//     "Configuration modified" and lets the parked records run.
//
// With PRAVINE_TEST_FLOWS=real the real flows are registered instead (the
// password check, merchant information, passthrough, modifyconfig and
// shutdown against a payment server) and the stand-ins only fill what the
// real flows do not provide yet; PRAVINE_TEST_KALVEX_GUARD_DIV then divides
// every payment-server guard time (the log still names the undivided one),
// and PRAVINE_TEST_KALVEX_GUARD=action=ms sets the guard of one action.
// PRAVINE_TEST_HOLD_ANSWERED=1 holds the reply of a passthrough whose flow
// has ended ("Holding the reply for test") until the record is canceled:
// the window in which its point of sale may go away.
//
// Environment (timers and limits for tests): PRAVINE_TEST_REQUEST_TIMEOUT_MS,
// PRAVINE_TEST_MAX_CONNECTIONS, PRAVINE_TEST_INPUT_BUDGET,
// PRAVINE_TEST_REAP_MS, PRAVINE_TEST_OUTPUT_HOLD, PRAVINE_TEST_OUTPUT_BUDGET,
// PRAVINE_TEST_CLOSE_WAIT_MS. PRAVINE_TEST_HOLD_TXN=1 keeps the stand-in for
// the payments with the real flows. PRAVINE_TEST_GUI_PHONE, PRAVINE_TEST_GUI_SWIPE
// and PRAVINE_TEST_GUI_KEYED answer the dialog's phone-number, swipe and keyed
// pages (testseam_gui.cpp, builds with the dialog).
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "kstd/str.h"
#include "pravine/app.h"
#include "pravine/flows.h"
#include "pravine/flows_admin.h"
#include "pravine/kalvex_link.h"
#include "pravine/names.h"
#include "pravine/reqserver.h"
#include "pravine/txn.h"

namespace {

int check_password(void *data, uint32_t *)
{
    auto *txn = static_cast<txn_t *>(data);
    char *pw = txn_password(txn);
    const bool bad = pw && std::strcmp(pw, "bad") == 0;
    securestore_plain_free(pw);
    if (bad) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "Could not validate user");
        return SM_ERROR;
    }
    return SM_NEXT;
}

int pass(void *, uint32_t *) { return SM_NEXT; }

int hold(void *data, uint32_t *)
{
    auto *txn = static_cast<txn_t *>(data);
    // A txnstart answers "Transaction started" and waits for its txnfinish.
    if (txn->pos.split_mode == SPLIT_ASKED) {
        txn->pos.split_mode = SPLIT_WAITING;
        txn_set_result_msg(txn, RESULT_SUCCESS, "Transaction started");
        return SM_WAIT;
    }
    const char *h = txn_req(txn, "p_test_hold");
    if (txn->pos.split_mode == SPLIT_FINISHING || (h && std::strcmp(h, "0") == 0)) {
        txn_set_result_msg(txn, RESULT_SUCCESS, "Held request done");
        const char *amount = txn_req(txn, "amount");
        if (amount)
            K_hash_dict_insert(txn->answer.reply, "amount", amount);
        return SM_NEXT;
    }
    return SM_WAIT;
}

int modify_begin(void *, uint32_t *)
{
    reqserver_set_modify_pending(1);
    return SM_NEXT;
}

int modify_wait(void *data, uint32_t *)
{
    auto *txn = static_cast<txn_t *>(data);
    txn_wait_clear(txn);
    if (!txn_only_one_left()) {
        txn_wait_idle(txn, TXN_WAIT_MODIFY);
        return SM_WAIT;
    }
    txn_set_result_msg(txn, RESULT_SUCCESS, "Configuration modified");
    reqserver_set_modify_pending(0);
    reqserver_release_waiting();
    return SM_NEXT;
}

K_state_machine_t *one(const char *name, uint32_t ndescr, const char *state, K_state_handler_t fn)
{
    K_state_machine_t *m = K_state_machine_create(0, name, 0);
    K_state_machine_insert_state(m, 1, ndescr, state, fn, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_password() { return one("Check password", 0, "Checking password", check_password); }
K_state_machine_t *flow_merchant() { return one("Merchant information", 0, "Getting merchant information", pass); }
K_state_machine_t *flow_hold() { return one("Hold", STATUS_DEVICEOPEN, "Holding for test", hold); }

// The record's run once its flow has ended: its reply is written only once
// it is canceled.
void run_once_canceled(txn_t *txn)
{
    if (!txn->guard.cancel_reason)
        return;
    txn->core.run_task = txn_run;
    txn_run(txn);
}

int hold_reply(void *data, uint32_t *)
{
    static_cast<txn_t *>(data)->core.run_task = run_once_canceled;
    return SM_DONE;
}

// The real passthrough, then its reply (the payment server's answer) held
// once the flow has ended.
K_state_machine_t *flow_passthrough_held()
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Passthrough, its reply held", 0);
    K_state_machine_t *pt = flow_passthrough();
    if (!m || !pt || K_state_machine_insert_sub_state_machine_take(m, 1, STATUS_WORKING, "Passthrough", pt, nullptr,
                                                                   nullptr, nullptr, nullptr) != K_OK) {
        K_state_machine_destroy(pt);
        K_state_machine_destroy(m);
        return nullptr;
    }
    K_state_machine_insert_state(m, 2, STATUS_WORKING, "Holding the reply for test", hold_reply, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_modify()
{
    K_state_machine_t *m = K_state_machine_create(0, "Modify configuration", 0);
    K_state_machine_insert_state(m, 1, 0, "Attempting configuration modification", modify_begin, nullptr, nullptr);
    K_state_machine_insert_state(m, 2, 0, "Modifying configuration", modify_wait, nullptr, nullptr);
    return m;
}

size_t env_num(const char *name)
{
    const char *v = std::getenv(name);
    uint64_t n = 0;
    return v && K_str_to_uint64(v, 10, &n) == 0 ? static_cast<size_t>(n) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *real = std::getenv("PRAVINE_TEST_FLOWS");
    if (real && std::strcmp(real, "real") == 0) {
        flows_register_all();
        kalvex_set_guard_divisor(static_cast<uint32_t>(env_num("PRAVINE_TEST_KALVEX_GUARD_DIV")));
        // "action=ms": that action's guard alone is ms, so that a test can
        // have a payment outlast its guard while the short exchanges before
        // it keep theirs.
        if (const char *g = std::getenv("PRAVINE_TEST_KALVEX_GUARD")) {
            const char *eq = std::strchr(g, '=');
            uint64_t ms = 0;
            if (eq && K_str_to_uint64(eq + 1, 10, &ms) == 0)
                kalvex_set_guard_override(std::string(g, eq).c_str(), ms);
        }
        // "action": the link takes no request of that action, so that a
        // test can have a reversal fail to go out at once.
        kalvex_set_unsendable(std::getenv("PRAVINE_TEST_KALVEX_UNSENDABLE"));
        const char *held_answer = std::getenv("PRAVINE_TEST_HOLD_ANSWERED");
        if (held_answer && std::strcmp(held_answer, "1") == 0)
            flow_register_action(ACTION_PASSTHROUGH, flow_passthrough_held);
    } else {
        flow_register_slot(FLOW_SLOT_CHECK_PASSWORD, flow_password);
        flow_register_slot(FLOW_SLOT_MERCHANT_INFO, flow_merchant);
        flow_register_slot(FLOW_SLOT_MODIFY_CONFIG, flow_modify);
    }
    // PRAVINE_TEST_HOLD_TXN=1 keeps the stand-in for txnrequest and txnstart
    // also with the real flows, for tests of what comes before a payment.
    const char *hold_txn = std::getenv("PRAVINE_TEST_HOLD_TXN");
    if (hold_txn && std::strcmp(hold_txn, "1") == 0)
        for (enum flow_slot slot : {FLOW_SLOT_TRANSACTION, FLOW_SLOT_TRANSACTION_GUI})
            flow_register_slot(slot, flow_hold);
    // The stand-ins fill only what no real flow provides.
    for (enum flow_slot slot : {FLOW_SLOT_TRANSACTION, FLOW_SLOT_TRANSACTION_GUI})
        if (!flow_slot_registered(slot))
            flow_register_slot(slot, flow_hold);
    const uint32_t held[] = {ACTION_CARDREQUEST, ACTION_DEVICEINFO, ACTION_DEVICEPRINT, ACTION_REQCONFIRM,
                             ACTION_REQINPUT};
    for (uint32_t a : held)
        if (!flow_action_registered(a))
            flow_register_action(a, flow_hold);
    reqserver_limits_t l = {};
    l.request_timeout_ms = env_num("PRAVINE_TEST_REQUEST_TIMEOUT_MS");
    l.max_connections = env_num("PRAVINE_TEST_MAX_CONNECTIONS");
    l.input_budget = env_num("PRAVINE_TEST_INPUT_BUDGET");
    l.reap_interval_ms = env_num("PRAVINE_TEST_REAP_MS");
    l.output_hold = env_num("PRAVINE_TEST_OUTPUT_HOLD");
    l.output_budget = env_num("PRAVINE_TEST_OUTPUT_BUDGET");
    l.close_wait_ms = env_num("PRAVINE_TEST_CLOSE_WAIT_MS");
    reqserver_configure(&l);
    return pravine_main(argc, argv);
}
