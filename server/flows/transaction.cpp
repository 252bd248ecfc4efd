// "Transaction" and "Transaction - GUI": a payment as a fixed list of
// numbered steps (enum txn_step), each a sub-flow. What makes these flows is the choice of
// the next step: after each sub-flow a post hook looks at how it ended and at
// the record, and names the step that follows. Every retry (a correction
// key, the PIN again, a chip card that was swiped, an answer that asks to
// start over) is a jump back. A txnstart pauses at TS_WAITING with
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

// The steps; each value is the step's number in the machine.
enum txn_step : uint32_t {
    // The numbers double as jump targets: hooks write them into *next, and txn->flow.next_step
    // holds one across the wait message. As 0 there means that no step was named, no step may be
    // given the number 0.
    TS_DEVICE_LOAD = 1,        // "Checking device load data"
    TS_TIP = 2,                // "Requesting tip" (txnrequest)
    TS_START = 3,              // "Starting transaction"
    TS_WAIT_MESSAGE = 4,       // "Displaying wait message", then txn->flow.next_step
    TS_WAIT_MESSAGE_PAUSE = 5, // "Displaying wait message", then TS_WAITING
    TS_ASK_RETRY = 7,          // "Asking for retry"
    TS_CARD_ENTRY = 8,         // "Requesting account information"
    TS_CARD_TYPE = 9,          // "Requesting card type"
    TS_CARD_CLASS = 10,        // "Requesting card class"
    TS_ZIP = 11,               // "Requesting zip code"
    TS_PIN = 12,               // "Requesting PIN"
    TS_SECURITY_CODE = 13,     // "Requesting security code"
    TS_EMV_CONTINUE = 14,      // "Continuing EMV payment"
    TS_CASHBACK = 15,          // "Requesting cashback"
    TS_WAITING = 16,           // "Waiting...": a txnstart pauses here
    TS_FINISH_TIP = 17,        // "Requesting tip" (txnfinish)
    TS_CONFIRM_AMOUNT = 18,    // "Confirming amount"
    TS_CONFIRM_FOOD = 19,      // "Confirming food amount"
    TS_MAC_GENERATE = 20,      // "Generating MAC"
    TS_SEND = 21,              // "Sending transaction data"
    TS_LOAD_KEYS = 22,         // "Loading device keys"
    TS_MAC_VERIFY = 23,        // "Verifying MAC"
    TS_EMV_COMPLETE = 24,      // "Processing EMV complete operation"
    TS_SIGNATURE = 25,         // "Requesting signature"
    TS_CANCEL_EMV = 26,        // "Canceling EMV operation"
    TS_FINISHING = 27,         // "Finishing"
};

// The stored items that count as card data. One of them is enough for pre_card_data to let the
// card type step run.
const char *const kCardItems[] = {"icc",         "trackdata", "e_trackdata", "e_id",          "account",
                                  "expdate",     "e_account", "e_datafield", "e_datafieldfmt"};

// A hook can end with this call, since it both names the step and returns the SM_NEXT needed for
// the jump to be taken.
int go(uint32_t *next, txn_step step)
{
    *next = step;
    return SM_NEXT;
}

// The wait message goes on to next_step, which is used once.
int go_wait(txn_t *txn, uint32_t *next, txn_step then)
{
    // Going on to the PIN, for example, stores 12 here and jumps to step 4; after_wait then reads
    // the 12, clears the field and jumps to step 12.
    txn->flow.next_step = then;
    return go(next, TS_WAIT_MESSAGE);
}

// A correction key sends the flow back to step back.
bool corrected(txn_t *txn, uint32_t *next, txn_step back)
{
    // Leaves *next alone when no correction key was pressed, so a hook may choose its step first
    // and call this last to override it, as after_card_class and after_zip do.
    if (!txn->card.correction)
        return false;
    // Cleared as it is used. Otherwise the next hook would take the same key press for a new one
    // and jump back again.
    txn->card.correction = 0;
    *next = back;
    return true;
}

// The refused payment's retry starts the card over (a restart or the chip
// read again): the card's EMV operation is completed before it is asked.
bool starts_over(const txn_t *txn)
{
    // A range test, so it depends on the order of the retry constants: a new kind placed between
    // RETRY_RESTART_PIN and RETRY_INSERT would count as starting over, here and in the hooks that
    // ask.
    return txn->exchange.retry_kind >= RETRY_RESTART_PIN && txn->exchange.retry_kind <= RETRY_INSERT;
}

int pass_state(void *, uint32_t *) { return SM_NEXT; }

// A step whose sub-flow is not built here runs an empty machine until one is
// registered, so that its pre and post hooks still decide the road.
K_state_machine_t *sub_or_pass(enum flow_sub sub)
{
    // The lookup happens while the transaction machine is being built, so a sub-flow registered
    // later takes effect in machines built after that, not in this one.
    K_state_machine_t *m = flow_sub_build(sub);
    if (m)
        return m;
    m = K_state_machine_create(STATUS_WORKING, "Pass", 0);
    if (m)
        K_state_machine_insert_state(m, 1, STATUS_WORKING, "Pass", pass_state, nullptr, nullptr);
    return m;
}

// ---------------------------------------------------------- pre hooks

int pre_txnrequest(void *data, int *, uint32_t *) { return flow_txn(data)->pos.action == ACTION_TXNREQUEST; }
// A pre hook that returns 0 skips its sub-flow. The tip step appears twice in the list, and this
// pair of hooks makes each action ask at its own place: a txnrequest before the card, a txnfinish
// after the pause.
int pre_txnfinish(void *data, int *, uint32_t *) { return flow_txn(data)->pos.action == ACTION_TXNFINISH; }

int pre_card_data(void *data, int *, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    for (const char *k : kCardItems)
        if (card_has(txn, k))
            return 1;
    // Without any card item there is nothing to find a type for, so the attempt is counted and the
    // flow returns to card entry instead of running this step.
    txn->card.entry_attempts++;
    *next = TS_CARD_ENTRY;
    return 0;
}

// A contactless read skips the card class question: the card is taken as credit and goes by the
// wait message to the ZIP step. The hook sets next_step itself and returns 0, since go_wait would
// return SM_NEXT.
int pre_contactless(void *data, int *, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    char *rfid = securestore_get_str(txn->card.card_store, "rfid");
    const bool tap = rfid && K_str_istrue(rfid);
    // The plain copy is given back before either return, so only the yes or no in tap outlives it.
    securestore_plain_free(rfid);
    if (!tap)
        return 1;
    txn->card.card_class = CARDCLASS_CREDIT;
    txn->flow.next_step = TS_ZIP;
    *next = TS_WAIT_MESSAGE;
    return 0;
}

// Together with pre_confirm_food this picks one question at most: the CARDCLASS_EBTFS bit excludes
// the amount here and is required there. FLAG_NOCONFIRM turns off both, and the list then runs on
// to the MAC step.
int pre_confirm_amount(void *data, int *, uint32_t *)
{
    const txn_t *txn = flow_txn(data);
    return txn->pos.action == ACTION_TXNFINISH && !(txn->pos.flags & FLAG_NOCONFIRM) && !(txn->card.card_class & CARDCLASS_EBTFS);
}

int pre_confirm_food(void *data, int *, uint32_t *)
{
    const txn_t *txn = flow_txn(data);
    return !(txn->pos.flags & FLAG_NOCONFIRM) && (txn->card.card_class & CARDCLASS_EBTFS);
}

// --------------------------------------------------------- post hooks

int after_reset(void *, int, uint32_t *next) { return go(next, TS_CARD_ENTRY); }

// Reading and clearing go together, so a step left over from an earlier round cannot steer a later
// wait message. If nothing was named, the flow finishes rather than jumping to step 0.
int after_wait(void *data, int, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    const uint64_t then = txn->flow.next_step;
    txn->flow.next_step = 0;
    return go(next, then ? static_cast<txn_step>(then) : TS_FINISHING);
}

// Second half of the road to the pause: after_zip goes through step 4 with 5 stored as the next
// step, step 5 shows the message again, and this hook leads on to step 16.
int after_wait_paused(void *, int, uint32_t *next) { return go(next, TS_WAITING); }

int after_retry(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // The refused answer is kept as a copy of its own, together with its outcome, before the
    // resets below run. The copy from an earlier round is destroyed first, so repeated retries do
    // not pile up.
    K_hash_dict_destroy(txn->answer.saved_reply);
    txn->answer.saved_reply = txn->answer.reply ? K_hash_dict_dup(txn->answer.reply) : nullptr;
    txn->exchange.saved_auth_outcome = txn->exchange.auth_outcome;
    txn->card.correction = 0;
    // The retry was not agreed to. Clearing retry_kind keeps later steps from treating the payment
    // as one that is still to be tried again.
    if (sub_status != SM_DONE) {
        txn->exchange.retry_kind = RETRY_NONE;
        return go(next, TS_FINISHING);
    }
    // How far back the flow goes depends on what has to be redone: a PIN retry returns to step 12,
    // a resend to the MAC at step 20 without resetting the exchange, and a restart to step 3. The
    // kind is read before any reset is called.
    switch (txn->exchange.retry_kind) {
    case RETRY_PIN:
    case RETRY_PIN_LAST: txn_reset_exchange(txn); return go(next, TS_PIN);
    case RETRY_RESEND: return go(next, TS_MAC_GENERATE);
    case RETRY_RESTART_PIN:
    case RETRY_RESTART:
        txn->answer.custom_represent = REPRESENT_RETRY;
        txn_reset_exchange(txn);
        return go(next, TS_START);
    case RETRY_INSERT:
        // The card is to be read by its chip now. The insert counter goes back to 0 after the
        // reset, and the flow enters card entry directly, without the reset step at TS_START.
        txn_reset_for_retry(txn);
        txn->card.retry = 1;
        txn->card.entry_attempts_insert = 0;
        txn->answer.custom_represent = REPRESENT_RETRY;
        return go(next, TS_CARD_ENTRY);
    default: return go(next, TS_FINISHING);
    }
}

int after_card_entry(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    if (corrected(txn, next, TS_START))
        return SM_NEXT;
    // The chip has already declined or failed, so asking for a card type or PIN would be
    // pointless; the EMV operation is completed instead.
    const bool decided = (txn->card.card_data & CARDDATA_CHIP) &&
                         (txn->flow.outcome & (OUTCOME_CARD_DECLINED | OUTCOME_CHIP_FAILURE));
    return go_wait(txn, next, decided ? TS_EMV_COMPLETE : TS_CARD_TYPE);
}

int after_card_type(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // Once an EMV operation has begun it must be cancelled on the device before the flow finishes;
    // otherwise there is nothing to undo.
    if (sub_status != SM_DONE)
        return go(next, (txn->flow.outcome & OUTCOME_EMV_STARTED) ? TS_CANCEL_EMV : TS_FINISHING);
    const bool chip = (txn->card.card_data & CARDDATA_CHIP) != 0;
    const char *emv = flow_server_value(txn, "emv_capable");
    if (emv && K_str_istrue(emv) && !txn->card.fallback_state && !txn->card.emv_fallback && txn->dev.device) {
        // A chip-capable card that was not read by its chip is sent back to be inserted. This
        // holds while entry_attempts_insert is 0; after an insert attempt the flow accepts the
        // card as it was read and goes on below.
        if (!chip && txn->card.entry_attempts_insert == 0) {
            txn->card.retry = 1;
            txn->answer.custom_represent = REPRESENT_CHIP_CARD_SWIPED;
            return go(next, TS_CARD_ENTRY);
        }
        // A chip card read otherwise than by its chip (a contactless chip
        // read aside) would be a magstripe fallback; the note is kept for
        // whoever decides to refuse such fallbacks.
        const char *allowed = flow_server_value(txn, "emv_fallback_allowed");
        if (!chip && allowed && !K_str_istrue(allowed))
            txn->card.no_fallback = 1;
    }
    // The chip is tested before the card class, so a chip debit card continues its EMV payment and
    // does not go to the separate PIN step.
    if (chip)
        return go(next, TS_EMV_CONTINUE);
    // The class bits are tested in this order, so gift wins if several are set.
    // CARDCLASS_OTHERDEBIT is not among the PIN classes here; such a card goes to the card class
    // step, and after_card_class sends it on to the PIN.
    if (txn->card.card_class & CARDCLASS_GIFT)
        return go(next, TS_SECURITY_CODE);
    if (txn->card.card_class & (CARDCLASS_DEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB))
        return go(next, TS_PIN);
    return go(next, TS_CARD_CLASS);
}

// The GUI list has no card class, PIN or cashback step, so success names no step and the list goes
// on to TS_WAITING.
int after_card_type_gui(void *, int sub_status, uint32_t *next)
{
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    return SM_NEXT;
}

int after_card_class(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE) {
        *next = TS_FINISHING;
    } else if (txn->card.card_class & CARDCLASS_CREDIT) {
        *next = TS_ZIP;
    } else if (txn->card.card_class & CARDCLASS_GIFT) {
        go_wait(txn, next, TS_SECURITY_CODE);
    } else if (!(txn->card.card_class & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB))) {
        // A correction key leaves no class chosen as well. That is no error, so the message is
        // held back and the corrected call below replaces TS_FINISHING with TS_START.
        if (!txn->card.correction)
            txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Unknown card selected");
        *next = TS_FINISHING;
    } else {
        go_wait(txn, next, TS_PIN);
    }
    // Called last and for every outcome, so a correction key wins even over a failed sub-flow.
    // after_pin and the hooks like it check the failure first.
    corrected(txn, next, TS_START);
    return SM_NEXT;
}

int after_zip(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status == SM_DONE)
        go_wait(txn, next, TS_WAIT_MESSAGE_PAUSE);
    else
        *next = TS_FINISHING;
    // One step back from the ZIP code is the card class, not the start, so the card need not be
    // read again.
    corrected(txn, next, TS_CARD_CLASS);
    return SM_NEXT;
}

// The PIN, the security code, the EMV continuation and the cashback: an
// error finishes, a correction goes back, else
// the step's own way on.
int after_pin(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    if (corrected(txn, next, TS_CARD_CLASS))
        return SM_NEXT;
    return go(next, TS_CASHBACK);
}

int after_security_code(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    if (corrected(txn, next, TS_START))
        return SM_NEXT;
    return go(next, TS_CASHBACK);
}

int after_continue(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    if (corrected(txn, next, TS_START))
        return SM_NEXT;
    // A txnstart does not send the payment yet: it completes the EMV operation, and after_complete
    // then leads it to the cashback and the pause. Other actions go on to the MAC and the sending.
    if (txn->pos.action == ACTION_TXNSTART)
        return go(next, TS_EMV_COMPLETE);
    return go_wait(txn, next, TS_MAC_GENERATE);
}

int after_cashback(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    if (corrected(txn, next, TS_START))
        return SM_NEXT;
    return go(next, TS_WAIT_MESSAGE_PAUSE);
}

// Shared by the two confirmations; self is the step a correction key repeats, so the same amount
// question is asked again.
int after_confirm(txn_t *txn, int sub_status, uint32_t *next, txn_step self)
{
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    if (corrected(txn, next, self))
        return SM_NEXT;
    return go_wait(txn, next, TS_MAC_GENERATE);
}
int after_confirm_amount(void *data, int st, uint32_t *next) { return after_confirm(flow_txn(data), st, next, TS_CONFIRM_AMOUNT); }
int after_confirm_food(void *data, int st, uint32_t *next) { return after_confirm(flow_txn(data), st, next, TS_CONFIRM_FOOD); }

// Without a MAC nothing is sent. The flow still goes to the EMV completion, so that a chip
// operation in progress is not left open.
int after_mac(void *, int sub_status, uint32_t *next) { return go(next, sub_status == SM_DONE ? TS_SEND : TS_EMV_COMPLETE); }
// The status of the sending is ignored on purpose of the list: keys are loaded either way, and
// after_keys then judges the answer by retry_kind and auth_outcome.
int after_send(void *, int, uint32_t *next) { return go(next, TS_LOAD_KEYS); }
int after_verify(void *, int, uint32_t *next) { return go(next, TS_EMV_COMPLETE); }
int to_finish(void *, int, uint32_t *next) { return go(next, TS_FINISHING); }

// After a failed key load, what the registry holds about loads for this device is dropped. Without
// device information or a serial number there is no key to look it up by, and nothing is done.
void forget_loads(txn_t *txn)
{
    const char *serial = txn->dev.device_info ? K_hash_dict_get(txn->dev.device_info, "serialnum") : nullptr;
    if (serial)
        registry_termload_forget(serial);
}

int after_keys(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE) {
        forget_loads(txn);
        return go(next, TS_FINISHING);
    }
    // A cancelled payment is not offered a retry. Otherwise a retry that starts the card over
    // first completes the EMV operation and reaches the question through after_complete, while a
    // PIN retry or a resend asks at once.
    if (!txn->guard.cancel_reason && txn->exchange.retry_kind > RETRY_NONE)
        return go(next, starts_over(txn) ? TS_EMV_COMPLETE : TS_ASK_RETRY);
    // The MAC is verified for an approval only; both roads meet again at the EMV completion.
    return go(next, txn->exchange.auth_outcome == AUTH_APPROVED ? TS_MAC_VERIFY : TS_EMV_COMPLETE);
}

int after_keys_gui(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE) {
        forget_loads(txn);
        return go(next, TS_FINISHING);
    }
    if (!txn->guard.cancel_reason) {
        // The GUI list has no question step, so a resend or restart is carried out without asking:
        // the exchange is reset and the flow begins again at step 3.
        const uint32_t k = txn->exchange.retry_kind;
        if (k == RETRY_RESEND || k == RETRY_RESTART_PIN || k == RETRY_RESTART) {
            txn_reset_exchange(txn);
            return go(next, TS_START);
        }
        if (k == RETRY_PIN || k == RETRY_PIN_LAST || k == RETRY_INSERT)
            return go(next, TS_MAC_VERIFY);
    }
    return go(next, txn->exchange.auth_outcome == AUTH_APPROVED ? TS_MAC_VERIFY : TS_FINISHING);
}

int after_complete(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // Tested first, so a cancelled payment gets neither a retry question nor a signature request.
    if (txn->guard.cancel_reason)
        return SM_DONE;
    if (sub_status != SM_DONE)
        return go(next, TS_FINISHING);
    // This must come before the approval test: a payment to be started over was refused, and the
    // test below would finish it without asking.
    if (starts_over(txn))
        return go(next, TS_ASK_RETRY);
    // A txnstart has no authorisation yet at this point, so it has to branch off before
    // auth_outcome is looked at.
    if (txn->pos.action == ACTION_TXNSTART)
        return go(next, TS_CASHBACK);
    if ((txn->flow.outcome & OUTCOME_CARD_DECLINED) || txn->exchange.auth_outcome != AUTH_APPROVED || txn->exchange.send_status == SEND_ERROR)
        return go(next, TS_FINISHING);
    return go(next, TS_SIGNATURE);
}

// ------------------------------------------------------------- states

int step_waiting(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->pos.action == ACTION_TXNSTART) {
        // split_mode makes the answer go out once: the first pass finds SPLIT_ASKED and moves it
        // to SPLIT_WAITING, and a later wake-up with the action still ACTION_TXNSTART stops here
        // without touching the reply.
        if (txn->pos.split_mode != SPLIT_ASKED)
            return SM_WAIT; // answered; the txnfinish or a cancel wakes the flow
        // The device is given a reap time for the length of the pause; it is cleared again below
        // when the flow resumes.
        if (txn->dev.device_name)
            registry_set_reap_time(txn->dev.device_name);
        const char *bin = config_get(CONFIG_PRAVINE_RETURNBIN);
        if (bin && K_str_istrue(bin)) {
            char *masked = txn_masked_pan(txn);
            if (masked && *masked)
                K_hash_dict_insert(txn->answer.reply, "account", masked);
            K_free(masked);
        }
        txn->pos.split_mode = SPLIT_WAITING;
        txn_set_result_msg(txn, RESULT_SUCCESS, "Transaction started");
        return SM_WAIT;
    }
    // Reached when the action is no longer, or never was, a txnstart. A payment that does not
    // pause passes through here in one go.
    if (txn->dev.device_name)
        registry_clear_reap_time(txn->dev.device_name);
    txn->card.payment_started = 0;
    return SM_NEXT;
}

int step_finishing(void *data, uint32_t *)
{
    txn_response_add_merchant(flow_txn(data));
    return SM_DONE;
}

// One row of a flow's step table. A row with sub -1 must fill own and a row with sub -2 must fill
// state, because insert_steps goes by these pointers and would otherwise pass the negative number
// on as a sub-flow.
struct Step {
    txn_step id;
    const char *descr;
    int sub; // enum flow_sub, or -1: one of this file's own (own), -2: a plain state (state)
    K_state_machine_t *(*own)(void);
    K_state_pre_t pre;
    K_state_post_t post;
    uint32_t ndescr;
    K_state_handler_t state;
};

void insert_steps(K_state_machine_t *m, const Step *steps, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const Step &s = steps[i];
        // state is looked at first, then own, then sub. For a plain state the pre and post fields
        // of the row are not used.
        if (s.state) {
            K_state_machine_insert_state(m, s.id, s.ndescr, s.descr, s.state, nullptr, nullptr);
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
    // The order of the rows matters as well as the numbers: steps without a post hook, such as the
    // tips and TS_WAITING, run on to the row after them. After the pause that gives tip, amount,
    // food amount, MAC.
    const Step steps[] = {
        {TS_DEVICE_LOAD, "Checking device load data", FLOW_SUB_DEVICE_LOAD, nullptr, nullptr, nullptr, W, nullptr},
        {TS_TIP, "Requesting tip", FLOW_SUB_TIP, nullptr, pre_txnrequest, nullptr, W, nullptr},
        {TS_START, "Starting transaction", -1, flow_transaction_reset, nullptr, after_reset, W, nullptr},
        {TS_WAIT_MESSAGE, kWait, -1, flow_wait_message, nullptr, after_wait, W, nullptr},
        {TS_WAIT_MESSAGE_PAUSE, kWait, -1, flow_wait_message, nullptr, after_wait_paused, W, nullptr},
        {TS_ASK_RETRY, "Asking for retry", FLOW_SUB_CONFIRM_RETRY, nullptr, nullptr, after_retry, W, nullptr},
        {TS_CARD_ENTRY, "Requesting account information", -1, flow_card_entry, nullptr, after_card_entry, W, nullptr},
        {TS_CARD_TYPE, "Requesting card type", -1, flow_card_type, pre_card_data, after_card_type, W, nullptr},
        {TS_CARD_CLASS, "Requesting card class", -1, flow_card_class, pre_contactless, after_card_class, W, nullptr},
        {TS_ZIP, "Requesting zip code", FLOW_SUB_ZIP_DEVICE, nullptr, nullptr, after_zip, W, nullptr},
        {TS_PIN, "Requesting PIN", FLOW_SUB_PIN, nullptr, nullptr, after_pin, W, nullptr},
        {TS_SECURITY_CODE, "Requesting security code", FLOW_SUB_SECURITY_CODE, nullptr, nullptr, after_security_code, W, nullptr},
        {TS_EMV_CONTINUE, "Continuing EMV payment", -1, flow_payment_continue_device, nullptr, after_continue, W, nullptr},
        {TS_CASHBACK, "Requesting cashback", FLOW_SUB_CASHBACK, nullptr, nullptr, after_cashback, W, nullptr},
        {TS_WAITING, "Waiting...", -2, nullptr, nullptr, nullptr, W, step_waiting},
        {TS_FINISH_TIP, "Requesting tip", FLOW_SUB_TIP, nullptr, pre_txnfinish, nullptr, W, nullptr},
        {TS_CONFIRM_AMOUNT, "Confirming amount", FLOW_SUB_CONFIRM_AMOUNT, nullptr, pre_confirm_amount, after_confirm_amount, W, nullptr},
        {TS_CONFIRM_FOOD, "Confirming food amount", FLOW_SUB_CONFIRM_FOOD_AMOUNT, nullptr, pre_confirm_food, after_confirm_food, W, nullptr},
        {TS_MAC_GENERATE, "Generating MAC", FLOW_SUB_MAC_GENERATE, nullptr, nullptr, after_mac, W, nullptr},
        {TS_SEND, "Sending transaction data", -1, flow_card_send, nullptr, after_send, W, nullptr},
        {TS_LOAD_KEYS, "Loading device keys", FLOW_SUB_LOAD_MAC_KEYS, nullptr, nullptr, after_keys, W, nullptr},
        {TS_MAC_VERIFY, "Verifying MAC", FLOW_SUB_MAC_VERIFY, nullptr, nullptr, after_verify, W, nullptr},
        {TS_EMV_COMPLETE, "Processing EMV complete operation", -1, flow_emv_complete, nullptr, after_complete, W, nullptr},
        {TS_SIGNATURE, "Requesting signature", FLOW_SUB_SIGNATURE, nullptr, nullptr, to_finish, W, nullptr},
        {TS_CANCEL_EMV, "Canceling EMV operation", -1, flow_cancel_emv_start, nullptr, to_finish, W, nullptr},
        {TS_FINISHING, "Finishing", -2, nullptr, nullptr, nullptr, W, step_finishing},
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
    // Without a device to ask, the list is shorter, and the steps that show progress carry status
    // codes of their own instead of STATUS_WORKING.
    const Step steps[] = {
        {TS_START, "Starting transaction", -1, flow_transaction_reset, nullptr, after_reset, W, nullptr},
        {TS_WAIT_MESSAGE, kWait, -1, flow_wait_message, nullptr, after_wait, W, nullptr},
        {TS_WAIT_MESSAGE_PAUSE, kWait, -1, flow_wait_message, nullptr, after_wait_paused, W, nullptr},
        {TS_CARD_ENTRY, "Requesting account information", -1, flow_card_entry, nullptr, after_card_entry, STATUS_CARD, nullptr},
        {TS_CARD_TYPE, "Requesting card type", -1, flow_card_type, pre_card_data, after_card_type_gui, W, nullptr},
        {TS_WAITING, "Waiting...", -2, nullptr, nullptr, nullptr, W, step_waiting},
        {TS_MAC_GENERATE, "Generating MAC", FLOW_SUB_MAC_GENERATE, nullptr, nullptr, after_mac, W, nullptr},
        {TS_SEND, "Sending transaction data", -1, flow_card_send, nullptr, after_send, STATUS_KALVEX, nullptr},
        {TS_LOAD_KEYS, "Loading device keys", FLOW_SUB_LOAD_MAC_KEYS, nullptr, nullptr, after_keys_gui, STATUS_DEVICELOAD, nullptr},
        {TS_MAC_VERIFY, "Verifying MAC", FLOW_SUB_MAC_VERIFY, nullptr, nullptr, to_finish, W, nullptr},
        {TS_FINISHING, "Finishing", -2, nullptr, nullptr, nullptr, W, step_finishing},
    };
    insert_steps(m, steps, sizeof steps / sizeof steps[0]);
    return m;
}

// To be called before the flows are built: sub_or_pass and prompts::insert_reversal look sub-flows
// up at build time. Until FLOW_SUB_REVERSAL is registered, for example, the signature flow is
// built with its fallback and undoes nothing.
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
