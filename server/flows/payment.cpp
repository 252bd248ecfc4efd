// The card acceptance on the device: "Payment" (device or dialog),
// "Payment - device" (start with the interfaces still allowed, read the
// answer: chip, swipe or tap data, fallback, offline decline, bad reads, an
// unloaded device; loop until usable card data or give up), "Payment
// continue - device" (the amount to the card's EMV processing), "EMV
// complete" (the payment server's answer to the card, the reversal when the
// card refuses it, the final EMV data to the payment server) and "Cancel EMV
// start".
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/dispatch.h"
#include "pravine/flow.h"
#include "pravine/flows_txn.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

// The states of flow_payment_device().
enum : uint32_t {
    // Entry point, which only hands over to PD_PAY_START. Retries go back to PD_PAY_START and
    // never to this state.
    PD_REQ = 1,
    PD_PAY_START = 3,
    PD_WAIT = 4,
    PD_PAY_INTERPRET = 5,
    PD_PAY_FALLBACK_NOTE = 6,
    PD_DEVICE_LOAD = 7,
    // Entered from the failure message. The card has to be out before EMV complete runs and the
    // interfaces are started again.
    PD_REMOVE_CARD = 8,
    PD_FALLBACK_MESSAGE = 9,
    // Shared stop for offline declines, chip failures and plain bad reads. For a bad read, where
    // no outcome is set, emv_start() returns at once and pay_fallback_rule() simply starts the
    // next attempt.
    PD_EMV_COMPLETE = 10,
};

// The states of flow_payment().
enum : uint32_t {
    PAY_CHOOSE = 1,
    PAY_DEVICE = 2,
    PAY_SWIPE_GUI = 3,
};

// The states of flow_payment_continue_device().
enum : uint32_t {
    PC_CONT_START = 1,
    PC_WAIT = 2,
    PC_CONT_INTERPRET = 3,
    PC_CONT_DONE = 4,
    PC_REMOVE_CARD = 5,
    PC_EMV_COMPLETE = 6,
};

// The states of flow_emv_complete().
enum : uint32_t {
    EC_EMV_START = 1,
    // This state and EC_EMV_TAKE are not inserted by name in flow_emv_complete():
    // flow_insert_device_step() gets only the id of the start state and adds the wait and take
    // steps itself. Keep the three numbers consecutive.
    EC_EMV_WAIT = 2,
    EC_EMV_TAKE = 3,
    EC_REVERSAL = 4,
    EC_EMV_FINAL = 5,
    EC_EMV_FINAL_SEND = 6,
    // Reached after the final EMV data was sent, and also straight from the reversal through
    // emv_reversal_post().
    EC_EMV_RESPONSE = 7,
};

// The states of flow_cancel_emv_start().
enum : uint32_t {
    CE_CANCEL_CHECK = 1,
    CE_CANCEL_START = 2,
    CE_WAIT = 3,
    CE_CANCEL_TAKE = 4,
};

// Authorisation response code Z3 (declined offline, unable to go online),
// which a store-and-forward approval gives the card.
const char kSafResponse[] = "8A025A33";

// A missing dictionary, a missing key and a value that is not true all give false, so callers need
// no checks of their own before asking.
bool is_true(const K_hash_dict_t *d, const char *key)
{
    const char *v = d ? K_hash_dict_get(d, key) : nullptr;
    return v && K_str_istrue(v);
}

bool has_chip_data(const txn_t *txn) { return card_has(txn, "icc"); }
// Clear or encrypted track data both count, so the fallback rules work the same whether or not the
// device encrypts.
bool has_track_data(const txn_t *txn) { return card_has(txn, "trackdata") || card_has(txn, "e_trackdata"); }

bool saf_approval(const txn_t *txn)
{
    // All three must hold: the transaction is approved, the setting is on, and the server's
    // ksoft_code is "saf_approved" in any letter case. A missing setting or code means an ordinary
    // approval.
    const char *saf = config_get(CONFIG_KALVEX_SAFD_COMM);
    const char *ksoft = flow_server_value(txn, "ksoft_code");
    return txn->exchange.auth_outcome == AUTH_APPROVED && saf && K_str_istrue(saf) && ksoft &&
           K_str_icmp(ksoft, "saf_approved") == 0;
}

// What every device answer of a payment says about the card, whatever its
// code: chip data, a tap, an interface the device turned off.
void note_card(txn_t *txn, K_hash_dict_t *result)
{
    if (!result)
        return;
    // Chip data in the answer cancels an earlier fallback reason: a card that failed once and is
    // then read by chip must not be reported as a fallback. Cases that record a new reason
    // therefore set fallback_state after this call.
    if (value_says_chip(K_hash_dict_get(result, "icc"))) {
        txn->card.card_data |= CARDDATA_CHIP;
        txn->card.fallback_state = 0;
    }
    if (is_true(result, "rfid")) {
        txn->card.card_data |= CARDDATA_CONTACTLESS;
        card_put(txn, "rfid", "yes");
    }
    // A decimal bit mask. "6", for example, adds the bits 2 and 4 to the interfaces already
    // excluded; bits are added here and never taken away. Text that does not parse changes
    // nothing. The key is removed only after parsing, because off points into the dictionary, and
    // it has to go so that card_merge() does not store it as card data.
    const char *off = K_hash_dict_get(result, "interface_disabled");
    if (off && *off) {
        uint64_t bits = 0;
        if (K_str_to_uint64(off, 10, &bits) == 0)
            txn->card.excluded_ifaces |= static_cast<uint32_t>(bits);
        K_hash_dict_remove(result, "interface_disabled");
    }
}

bool contactless(const txn_t *txn) { return (txn->card.card_data & CARDDATA_CONTACTLESS) != 0; }

// A yes/no key of the device's answer: yes sets the outcome it stands for;
// the key leaves the card data either way.
void take_outcome(txn_t *txn, K_hash_dict_t *result, const char *key, uint32_t outcome)
{
    // The outcome is assigned, not added: a yes replaces whatever was there. With several keys set
    // to yes, the one taken last wins, so the order of the calls matters.
    if (result && K_hash_dict_has(result, key)) {
        if (is_true(result, key))
            txn->flow.outcome = outcome;
        K_hash_dict_remove(result, key);
    }
}

// A customer who cancels after a retry question keeps the earlier answer.
int canceled_or_saved(txn_t *txn, const K_hash_dict_t *result)
{
    card_put(txn, "language", result ? K_hash_dict_get(result, "language") : nullptr);
    // With a saved answer, the cancel puts back the reply, the authorisation outcome and the
    // result code together, so that the three agree. The reply is a duplicate, which leaves
    // saved_reply intact for another cancel.
    if (txn->answer.saved_reply) {
        K_hash_dict_destroy(txn->answer.reply);
        txn->answer.reply = K_hash_dict_dup(txn->answer.saved_reply);
        txn->exchange.auth_outcome = txn->exchange.saved_auth_outcome;
        // The numeric result is derived from the reply's own p_errorcode name. If the name is
        // missing or unknown, answer.result keeps the value it had.
        const char *code = K_hash_dict_get(txn->answer.reply, "p_errorcode");
        const int rc = code ? errorcode_from_name(code) : -1;
        if (rc >= 0)
            txn->answer.result = static_cast<uint32_t>(rc);
    } else {
        txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
    }
    // An error status in both cases: even with the earlier answer restored, no further card step
    // may run.
    return SM_ERROR;
}

// The card itself refused during the acceptance or the continue: an offline
// decline (BADPIN, CARDDECLINE) or the card taken out (CARDREMOVED).
void card_refused(txn_t *txn, KD_result_t rc, const K_hash_dict_t *result)
{
    // Set even if the answer carried no chip data, since a refusal of this kind comes from the
    // chip.
    txn->card.card_data |= CARDDATA_CHIP;
    // A removed card sets no outcome, and both callers end their flow with an error. A decline
    // sets OUTCOME_CARD_DECLINED, which sends emv_start() directly to the final data for the
    // payment server.
    if (rc == KD_RESULT_CARDREMOVED) {
        txn_set_result_msg(txn, RESULT_EMV_CARD_REMOVED, "%s", result_error_text(result, "Card removed"));
    } else {
        // Replaces earlier bits such as OUTCOME_EMV_STARTED, so cancel_check() later finds no
        // started EMV processing to cancel.
        txn->flow.outcome = OUTCOME_CARD_DECLINED;
        card_put(txn, "offline_decline", rc == KD_RESULT_BADPIN ? "badpin" : "carddecline");
        txn_set_result_msg(txn, RESULT_EMV_CARD_DENY, "%s", result_error_text(result, "Declined by card"));
    }
    // The answer's data is stored even for a refusal, because emv_final() reports it to the
    // payment server. The dictionary still belongs to the caller, which destroys it.
    card_merge(txn, result);
}

// ------------------------------------------------------ Payment - device

int pay_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Each attempt starts here, so data from the previous card or failed read is dropped before
    // the interfaces are chosen.
    txn_reset_card_data(txn);
    const uint32_t ifaces = txn_entry_mask(txn);
    // No interface left is what ends the retry loop. The counters only pick the text: with all
    // three below 2 no entry kind was used up, so the interfaces were unavailable from the start;
    // with two failed inserts, for example, the text is the one about the maximum.
    if (!ifaces) {
        const bool fresh =
            txn->card.entry_attempts_insert < 2 && txn->card.entry_attempts_tap < 2 && txn->card.entry_attempts_swipe < 2;
        txn_set_result_msg(txn, RESULT_BAD_READ, fresh ? "No card entry interfaces can be used"
                                                       : "Max card entry attempts reached");
        return SM_ERROR;
    }
    // The device's interface bits are translated into the entry bits from which the customer's
    // prompt is chosen, so the prompt names just what is about to be started.
    uint32_t entry = 0;
    if (ifaces & KD_IFACE_MSR)
        entry |= ENTRY_SWIPE;
    if (ifaces & KD_IFACE_CONTACT)
        entry |= ENTRY_INSERT;
    if (ifaces & KD_IFACE_CONTACTLESS)
        entry |= ENTRY_TAP;
    const uint32_t status = entry_mask_status(entry);
    txn_set_custom_status(txn, status, status_prompt_text(status));
    // The value passed on when the setting is empty, missing or not a plain number.
    int64_t timeout = -1;
    const char *wait = config_get(CONFIG_PRAVINE_CARDWAIT);
    if (wait && *wait) {
        // Seconds; a wait too long to count in milliseconds is as good as
        // none ending.
        uint64_t secs = 0;
        // Only digits are accepted, so "-5", "30s" and " 30" leave the timeout at -1. For text
        // made of digits, a failed conversion means the number is too large, hence the maximum.
        const bool digits = std::strspn(wait, "0123456789") == std::strlen(wait);
        if (digits && K_str_to_uint64(wait, 10, &secs) != 0)
            secs = UINT64_MAX;
        // "30" becomes 30000. The limit is the largest count of seconds whose thousandfold still
        // fits in an int64_t; from there on INT64_MAX is used, so the multiplication cannot
        // overflow.
        if (digits)
            timeout = secs >= 9223372036854775ull ? INT64_MAX : static_cast<int64_t>(secs * 1000);
    }
    // A total that cannot be worked out is reported through ok and not through the returned
    // amount. The prompt is already set at this point, so this exit has to clear it, as does the
    // failed start below.
    int ok = 0;
    const int64_t total = txn_total_cents(txn, &ok);
    if (!ok) {
        txn_set_custom_status(txn, 0, nullptr);
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", txn_total_problem(txn));
        return SM_ERROR;
    }
    // Only starts the operation. The answer comes later through the callbacks, which get a token
    // for the transaction; PD_WAIT waits for it and pay_interpret() takes it.
    const KD_result_t rc =
        KD_dev_payment_start(txn->dev.device, txn_device_txn_type(txn), static_cast<uint64_t>(total),
                             static_cast<KD_interface_t>(ifaces), timeout, devop_done_cb, devop_status_cb,
                             txn_token(txn));
    if (rc != KD_RESULT_SUCCESS) {
        txn_set_custom_status(txn, 0, nullptr);
        return flow_devop_started(txn, rc, "Request payment failure, %s");
    }
    // Set only once the device accepted the request, so a failed start leaves no trace of a
    // running payment.
    txn->card.payment_started = 1;
    return SM_NEXT;
}

int pay_interpret(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *result = nullptr;
    // The answer now belongs to this method and is destroyed at the end. The cases below therefore
    // break with st set and do not return by themselves.
    const KD_result_t rc = devop_take_result(txn, &result);
    txn_set_custom_status(txn, 0, nullptr);
    // Must come before the switch: the cases ask contactless() to tell a tap from another entry,
    // and that bit comes from this answer. The ICC failure case also relies on setting
    // fallback_state after it.
    note_card(txn, result);
    *next = PD_PAY_FALLBACK_NOTE;
    int st = SM_NEXT;
    switch (rc) {
    case KD_RESULT_SUCCESS: {
        // With encrypted output demanded, a success without encrypted track data is an error. The
        // check comes before card_merge(), so the unencrypted data never reaches the card store.
        const char *e = result ? K_hash_dict_get(result, "e_trackdata") : nullptr;
        if ((txn->pos.flags & FLAG_ENCRYPTEDONLY) && (!e || !*e)) {
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR,
                               "Encrypted card data requested, but unencrypted output received");
            st = SM_ERROR;
            break;
        }
        const struct {
            const char *key;
            uint32_t outcome;
        } states[] = {{"goonline", OUTCOME_GO_ONLINE},
                      {"needcontinue", OUTCOME_EMV_STARTED},
                      {"needcomplete", OUTCOME_COMPLETE_DUE}};
        // The table is in order of rising precedence: if both "goonline" and "needcomplete" are
        // yes, the outcome ends as OUTCOME_COMPLETE_DUE. All three keys leave the answer before it
        // is merged.
        for (const auto &s : states)
            take_outcome(txn, result, s.key, s.outcome);
        const char *fb = result ? K_hash_dict_get(result, "emv_fallback") : nullptr;
        if (fb) {
            txn->card.entry_attempts_insert++;
            // A chip malfunction goes through EMV complete, so the failure is reported first and
            // pay_fallback_rule() then decides whether track data is enough. A "noaidmatch" only
            // records the reason and goes on to the fallback note.
            if (K_str_icmp(fb, "chipmalfunction") == 0) {
                txn->flow.outcome = OUTCOME_CHIP_FAILURE;
                card_put(txn, "offline_decline", "chipmalfunction");
                txn->card.fallback_state = 1;
                *next = PD_EMV_COMPLETE;
            } else if (K_str_icmp(fb, "noaidmatch") == 0) {
                txn->card.fallback_state = 2;
            }
            // Removed here and written back by pay_fallback_note() from fallback_state, so the
            // stored value has one source. fb points into the dictionary and must not be used
            // after this.
            K_hash_dict_remove(result, "emv_fallback");
        }
        card_merge(txn, result);
        // Contactless is tested first because a tap can also carry chip data: with both bits set,
        // the attempt counts as a tap and not as an insert.
        if (contactless(txn))
            txn->card.entry_attempts_tap++;
        else if (txn->card.card_data & CARDDATA_CHIP)
            txn->card.entry_attempts_insert++;
        else
            txn->card.entry_attempts_swipe++;
        break;
    }
    case KD_RESULT_CANCEL: st = canceled_or_saved(txn, result); break;
    // Without the contactless bit a bad read counts as a swipe; a failed insert arrives as
    // KD_RESULT_FAILURE_ICC instead.
    case KD_RESULT_BADREAD:
        if (contactless(txn)) {
            txn->card.entry_attempts_tap++;
            txn->answer.custom_represent = REPRESENT_BAD_TAP;
        } else {
            txn->card.entry_attempts_swipe++;
            txn->answer.custom_represent = REPRESENT_BAD_SWIPE;
        }
        *next = PD_FALLBACK_MESSAGE;
        break;
    case KD_RESULT_BADPIN:
    case KD_RESULT_CARDDECLINE:
        // The flow goes on although the card said no, so that EMV complete can report the decline.
        // Afterwards pay_fallback_rule() sees OUTCOME_CARD_DECLINED and ends with an error.
        card_refused(txn, rc, result);
        *next = PD_EMV_COMPLETE;
        break;
    case KD_RESULT_CARDREMOVED:
        card_refused(txn, rc, result);
        st = SM_ERROR;
        break;
    case KD_RESULT_UNSUPPORTEDCARD:
        if (contactless(txn))
            txn->card.entry_attempts_tap++;
        else
            txn->card.entry_attempts_insert++;
        txn->answer.custom_represent = REPRESENT_UNSUPPORTED_CARD;
        // Remembers why the chip could not be used. If a later swipe is accepted,
        // pay_fallback_note() marks it as "noaidmatch".
        txn->card.fallback_state = 2;
        *next = PD_FALLBACK_MESSAGE;
        break;
    case KD_RESULT_CHIPCARDSWIPED:
        txn->card.entry_attempts_swipe++;
        txn->card.retry = 1;
        txn->answer.custom_represent = REPRESENT_CHIP_CARD_SWIPED;
        *next = PD_FALLBACK_MESSAGE;
        break;
    case KD_RESULT_FAILURE_ICC:
        txn->card.entry_attempts_insert++;
        txn->card.card_data |= CARDDATA_CHIP;
        // Overrides the reset that note_card() makes when the failed answer still held chip data.
        // A swipe accepted later is then marked "chipmalfunction".
        txn->card.fallback_state = 1;
        txn->answer.custom_represent = REPRESENT_BAD_INSERT;
        txn->flow.outcome = OUTCOME_CHIP_FAILURE;
        card_put(txn, "offline_decline", "chipmalfunction");
        // The data of the failed chip is kept through the message and the card removal, because
        // EMV complete sends it to the payment server before the next attempt.
        card_merge(txn, result);
        *next = PD_FALLBACK_MESSAGE;
        break;
    case KD_RESULT_FAILURE_CLESS:
        txn->card.entry_attempts_tap++;
        txn->card.card_data |= CARDDATA_CHIP;
        txn->flow.outcome = OUTCOME_CHIP_FAILURE;
        txn->answer.custom_represent = REPRESENT_BAD_TAP;
        card_put(txn, "offline_decline", "chipmalfunction");
        card_merge(txn, result);
        *next = PD_EMV_COMPLETE;
        break;
    case KD_RESULT_CLESS_OVERLIMIT:
        txn->card.entry_attempts_tap++;
        txn->answer.custom_represent = REPRESENT_OVER_TRAN_LIMIT_TAP;
        break;
    case KD_RESULT_DEVICENOTLOADED:
        txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "%s", result_error_text(result, "Device not loaded"));
        // One load per transaction: the first such answer loads the device and starts the card
        // request again, a second one ends the flow. Without this mark a device that stays
        // unloaded would loop for ever.
        if (txn->answer.reply_saved_once) {
            st = SM_ERROR;
            break;
        }
        // The error just recorded must not stay in the answer if the load works, so the reply
        // starts again as an empty dictionary whose keys ignore case.
        K_hash_dict_destroy(txn->answer.reply);
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
        txn->dev.load_needed = LOAD_EMV | LOAD_MAC_KEYS | LOAD_E2E_KEYS;
        txn->answer.reply_saved_once = 1;
        *next = PD_DEVICE_LOAD;
        break;
    default: st = flow_devop_taken_correctable(txn, rc, result, RESULT_DEVICE_OP_FAILED, "Failure"); break;
    }
    K_hash_dict_destroy(result);
    return st;
}

int pay_fallback_note(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Last step of a usable read. A state of 1 or 2 turns into the matching text; with 0, as after
    // a good chip read, nothing is stored.
    if (txn->card.fallback_state == 1)
        card_put(txn, "emv_fallback", "chipmalfunction");
    else if (txn->card.fallback_state == 2)
        card_put(txn, "emv_fallback", "noaidmatch");
    return SM_DONE;
}

int pay_load_post(void *, int sub_status, uint32_t *next)
{
    // After a successful load the card is asked for again from the beginning; a failed load ends
    // the acceptance.
    if (sub_status != SM_DONE)
        return SM_ERROR;
    *next = PD_PAY_START;
    return SM_NEXT;
}

int pay_message_post(void *, int sub_status, uint32_t *next)
{
    if (sub_status != SM_DONE)
        return SM_ERROR;
    *next = PD_REMOVE_CARD;
    return SM_NEXT;
}

int pay_removal_post(void *, int sub_status, uint32_t *next)
{
    // The removal leads to EMV complete and not directly to a new attempt: a chip failure still
    // has to be reported, and pay_fallback_rule() has the decision on the retry.
    if (sub_status != SM_DONE)
        return SM_ERROR;
    *next = PD_EMV_COMPLETE;
    return SM_NEXT;
}

int pay_fallback_rule(void *data, int sub_status, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // Covers a device marked for destruction too: emv_response() then returns an error, which
    // keeps the loop from starting that device again.
    if (sub_status != SM_DONE)
        return SM_ERROR;
    *next = PD_PAY_START;
    // If the answer that reported the chip failure brought track data and no chip data, this is a
    // completed fallback: the outcome and the "offline_decline" mark are cleared and the swipe
    // goes on as a normal card. Otherwise the card is requested again.
    if (txn->flow.outcome & OUTCOME_CHIP_FAILURE) {
        if (!has_chip_data(txn) && has_track_data(txn)) {
            txn->flow.outcome = 0;
            securestore_remove(txn->card.card_store, "offline_decline");
            *next = PD_PAY_FALLBACK_NOTE;
        }
        return SM_NEXT;
    }
    // Final refusals stop here. What gets past, such as a bad swipe with no outcome set, goes back
    // to pay_start(), where the interfaces still allowed limit the number of rounds.
    if ((txn->flow.outcome & OUTCOME_CARD_DECLINED) || txn->exchange.send_status == SEND_ERROR || txn->answer.result == RESULT_EMV_CARD_REMOVED)
        return SM_ERROR;
    return SM_NEXT;
}

// ---------------------------------------------------- "Payment" (either)

int payment_choose(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    *next = txn->dev.device && !(txn->pos.flags & FLAG_GUIONLY) ? PAY_DEVICE : PAY_SWIPE_GUI;
    return SM_NEXT;
}

// ---------------------------------------------- Payment continue - device

int cont_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Nothing to do for a swipe, or for a chip whose processing already ended during the
    // acceptance. OUTCOME_EMV_STARTED is set only when the device answered "needcontinue".
    if (!(txn->card.card_data & CARDDATA_CHIP) || !(txn->flow.outcome & OUTCOME_EMV_STARTED))
        return SM_DONE;
    int ok = 0;
    // Worked out anew and not remembered from pay_start(), so the card gets the amount as it
    // stands now.
    const int64_t total = txn_total_cents(txn, &ok);
    if (!ok) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", txn_total_problem(txn));
        return SM_ERROR;
    }
    // Reduced to 0 or 1: either debit class bit makes the device treat the card as debit.
    const int debit = (txn->card.card_class & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT)) != 0;
    const KD_result_t rc = KD_dev_payment_continue(txn->dev.device, static_cast<uint64_t>(total), debit,
                                                   devop_done_cb, devop_status_cb, txn_token(txn));
    return flow_devop_started(txn, rc, "Request payment continue failure, %s");
}

int cont_interpret(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *result = nullptr;
    const KD_result_t rc = devop_take_result(txn, &result);
    // The same order as in pay_interpret(): the card's flags are brought up to date before the
    // result code is looked at.
    note_card(txn, result);
    *next = PC_CONT_DONE;
    int st = SM_NEXT;
    switch (rc) {
    case KD_RESULT_SUCCESS:
        // A yes replaces OUTCOME_EMV_STARTED, so the processing no longer counts as open for
        // cancel_check(). If neither key is yes, the bit stays.
        take_outcome(txn, result, "goonline", OUTCOME_GO_ONLINE);
        take_outcome(txn, result, "needcomplete", OUTCOME_COMPLETE_DUE);
        card_merge(txn, result);
        // A txnstart has its completion run right here, inside the continue flow. For other
        // actions the flow ends at PC_CONT_DONE.
        if (txn->pos.action == ACTION_TXNSTART)
            *next = PC_EMV_COMPLETE;
        break;
    case KD_RESULT_CANCEL: st = canceled_or_saved(txn, result); break;
    case KD_RESULT_BADPIN:
    case KD_RESULT_CARDDECLINE:
        card_refused(txn, rc, result);
        *next = PC_EMV_COMPLETE;
        break;
    case KD_RESULT_CARDREMOVED:
        card_refused(txn, rc, result);
        st = SM_ERROR;
        break;
    default: st = flow_devop_taken_correctable(txn, rc, result, RESULT_DEVICE_OP_FAILED, "Failure"); break;
    }
    K_hash_dict_destroy(result);
    return st;
}

// Ends the flow on the normal path, so it does not run on into the sub-flows that only some
// results need.
int cont_done(void *, uint32_t *) { return SM_DONE; }

int cont_complete_post(void *data, int sub_status, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return SM_ERROR;
    // As in pay_fallback_rule(), track data without chip data is accepted after a chip failure.
    // This flow has no state that requests a card, though, so it ends here instead of looping.
    if (txn->flow.outcome & OUTCOME_CHIP_FAILURE) {
        if (!has_chip_data(txn) && has_track_data(txn)) {
            txn->flow.outcome = 0;
            return SM_DONE;
        }
        return SM_NEXT;
    }
    if ((txn->flow.outcome & OUTCOME_CARD_DECLINED) || txn->exchange.send_status == SEND_ERROR || txn->answer.result == RESULT_EMV_CARD_REMOVED)
        return SM_ERROR;
    return SM_NEXT;
}

// ----------------------------------------------------------- EMV complete

int emv_start(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // The card has already given its verdict, so the device is not asked to complete anything;
    // only the report to the payment server is left.
    if (txn->flow.outcome & (OUTCOME_CARD_DECLINED | OUTCOME_CHIP_FAILURE)) {
        *next = EC_EMV_FINAL;
        return SM_NEXT;
    }
    if (!(txn->flow.outcome & OUTCOME_COMPLETE_DUE) || !txn->dev.device)
        return SM_DONE;
    // Cleared before the request, so a second run of this flow returns at once and the device is
    // asked to complete only one time.
    txn->flow.outcome &= ~static_cast<uint32_t>(OUTCOME_COMPLETE_DUE);
    // The card gets the fixed offline response in place of any earlier one. The old text is freed
    // first, as the transaction owns it.
    if (saf_approval(txn)) {
        K_free(txn->exchange.emv_response);
        txn->exchange.emv_response = K_strdup(kSafResponse);
    }
    if (KD_dev_payment_complete(txn->dev.device, txn->exchange.emv_response ? txn->exchange.emv_response : "", devop_done_cb,
                                devop_status_cb, txn_token(txn)) == KD_RESULT_SUCCESS)
        return SM_NEXT;
    if (txn->pos.action == ACTION_TXNSTART) {
        // Nothing will come back: a txnstart does not read the completion,
        // so it goes on at once instead of waiting for a callback.
        *next = EC_EMV_FINAL;
        return SM_NEXT;
    }
    *next = EC_REVERSAL;
    // After a send error the result already tells of that failure, so neither it nor the reversal
    // reason is overwritten.
    if (txn->exchange.send_status != SEND_ERROR) {
        txn_set_reversal_reason(txn, "DEVICEFAILURE");
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Request payment complete failure");
    }
    return SM_NEXT;
}

int emv_take(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *result = nullptr;
    const KD_result_t rc = devop_take_result(txn, &result);
    // Neither case uses the content, but the answer still has to be taken and destroyed. The flow
    // ends without final data or a reversal.
    if (txn->pos.action == ACTION_TXNSTART || contactless(txn)) {
        K_hash_dict_destroy(result);
        return SM_DONE;
    }
    *next = EC_REVERSAL;
    switch (rc) {
    case KD_RESULT_SUCCESS:
        card_merge(txn, result);
        *next = EC_EMV_FINAL;
        break;
    case KD_RESULT_TIMEOUT:
        txn_set_result_msg(txn, RESULT_TIMEOUT, "%s", result_error_text(result, "Timeout"));
        break;
    case KD_RESULT_CARDDECLINE:
        // The card's closing data is stored even though it declined, so that emv_final() can send
        // it.
        card_put(txn, "icc", result ? K_hash_dict_get(result, "icc") : nullptr);
        // A store-and-forward approval stands even if the card declines. An ordinary approval is
        // reversed. If the server had declined as well, the reversal state is still next, but
        // emv_reversal_pre() lets nothing be reversed and the result stays untouched.
        if (saf_approval(txn)) {
            *next = EC_EMV_FINAL;
        } else if (txn->exchange.auth_outcome == AUTH_APPROVED && txn->exchange.send_status != SEND_ERROR) {
            txn_set_reversal_reason(txn, "CARDDECLINE");
            txn_set_result_msg(txn, RESULT_EMV_CARD_DENY, "%s", result_error_text(result, "Card decline"));
        }
        break;
    case KD_RESULT_CARDREMOVED:
        if (txn->exchange.send_status != SEND_ERROR) {
            txn_set_reversal_reason(txn, "CARDREMOVED");
            txn_set_result_msg(txn, RESULT_EMV_CARD_REMOVED, "%s", result_error_text(result, "Card removed"));
        }
        break;
    case KD_RESULT_FAILURE_ICC:
        K_hash_dict_insert(txn->answer.reply, "p_emv_chip_malfunction", "yes");
        // Nothing to undo without an approval. Debit network 1, the one checked against "mcdebit"
        // in the PIN code, keeps its approval in spite of the chip failure. Any other approval is
        // reversed.
        if (txn->exchange.auth_outcome != AUTH_APPROVED || txn->card.debit_network == 1) {
            *next = EC_EMV_FINAL;
        } else if (txn->exchange.send_status != SEND_ERROR) {
            txn_set_reversal_reason(txn, "DEVICEFAILURE");
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "%s", result_error_text(result, "ICC failure"));
        }
        break;
    default:
        txn_set_reversal_reason(txn, "DEVICEFAILURE");
        txn_set_result_msg(txn, RESULT_DEVICE_OP_FAILED, "%s", result_error_text(result, "Failure"));
        break;
    }
    K_hash_dict_destroy(result);
    return SM_NEXT;
}

int emv_reversal_pre(void *data, int *, uint32_t *)
{
    // Several paths lead to the reversal state without an approval, so this test is what keeps a
    // declined transaction from being reversed.
    return flow_txn(data)->exchange.auth_outcome == AUTH_APPROVED;
}

int emv_reversal_post(void *, int, uint32_t *next)
{
    *next = EC_EMV_RESPONSE;
    return SM_NEXT;
}

int emv_final(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // The payment server could not be reached before, so no second message is tried.
    if (txn->exchange.send_status == SEND_ERROR)
        return SM_DONE;
    // A refusal or chip failure is reported with the complete card data and request. A normal
    // completion refers to the earlier transaction by its ttid, so without one, or for an action
    // that moves no money, there is nothing to send.
    if (txn->flow.outcome & (OUTCOME_CARD_DECLINED | OUTCOME_CHIP_FAILURE)) {
        txn_params_add_card_data(txn);
        txn_params_add_request(txn);
    } else {
        if (!txn->exchange.ttid || !*txn->exchange.ttid || !txn_action_is_monetary(txn))
            return SM_DONE;
        K_hash_dict_insert(txn->exchange.server_params, "ttid", txn->exchange.ttid);
        // The encrypted track data and e_id go along only if there is chip data. Each plain copy
        // from the store is released through securestore_plain_free() right after use.
        if (card_has(txn, "icc"))
            for (const char *k : {"icc", "e_trackdata", "e_id"}) {
                char *v = securestore_get_str(txn->card.card_store, k);
                if (v)
                    K_hash_dict_insert(txn->exchange.server_params, k, v);
                securestore_plain_free(v);
            }
    }
    // Set after the request's parameters were added, so that "emvcomplete" is the action that
    // stands.
    K_hash_dict_insert(txn->exchange.server_params, "action", "emvcomplete");
    K_hash_dict_remove(txn->exchange.server_params, "admin");
    return SM_NEXT;
}

// An "icc" that only says chip (a flag, not data) is not sent.
int emv_send_pre(void *data, int *, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // An "icc" of "yes" is removed, real chip data stays. The send goes ahead in both cases.
    const char *icc = K_hash_dict_get(txn->exchange.server_params, "icc");
    if (icc && K_str_istrue(icc))
        K_hash_dict_remove(txn->exchange.server_params, "icc");
    return 1;
}

int emv_response(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    txn_response_add_fields(txn);
    // A device about to be destroyed makes the flow fail, so the callers stop instead of using it
    // for another attempt.
    return txn->dev.destroy_device ? SM_ERROR : SM_DONE;
}

// ------------------------------------------------------- Cancel EMV start

int cancel_check(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->flow.outcome & OUTCOME_EMV_STARTED) || !txn->dev.device)
        return SM_DONE;
    // Cleared before the cancel is tried, so a repeated run does not cancel twice, even if the
    // device refuses the request.
    txn->flow.outcome &= ~static_cast<uint32_t>(OUTCOME_EMV_STARTED);
    return SM_NEXT;
}

int cancel_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // A request the device did not accept brings no answer, so the flow ends here and does not
    // enter the wait. The failure is not reported.
    return KD_dev_payment_start_cancel(txn->dev.device, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS ? SM_NEXT
                                                                                                         : SM_DONE;
}

int cancel_take(void *data, uint32_t *)
{
    K_hash_dict_t *result = nullptr;
    // The result code makes no difference, but the answer must be taken so that its dictionary can
    // be destroyed.
    devop_take_result(flow_txn(data), &result);
    K_hash_dict_destroy(result);
    return SM_DONE;
}

} // namespace

extern "C" {

K_state_machine_t *flow_payment_device(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARD, "Payment - device", 0);
    if (!m)
        return nullptr;
    const char *req = "Requesting card";
    K_state_machine_insert_state(m, PD_REQ, STATUS_CARD, req, [](void *, uint32_t *n) { *n = PD_PAY_START; return SM_NEXT; },
                                 nullptr, nullptr);
    K_state_machine_insert_state(m, PD_PAY_START, STATUS_CARD, req, pay_start, nullptr, nullptr);
    K_state_machine_insert_state(m, PD_WAIT, STATUS_CARD, req, devop_wait, nullptr, nullptr);
    K_state_machine_insert_state(m, PD_PAY_INTERPRET, STATUS_CARD, req, pay_interpret, nullptr, nullptr);
    K_state_machine_insert_state(m, PD_PAY_FALLBACK_NOTE, STATUS_WORKING, "Processing card", pay_fallback_note, nullptr, nullptr);
    flow_insert_registered(m, PD_DEVICE_LOAD, STATUS_DEVICELOAD, "Loading device", FLOW_SUB_DEVICE_LOAD, nullptr, pay_load_post);
    flow_insert_sub(m, PD_FALLBACK_MESSAGE, STATUS_WORKING, "Displaying entry failure message", flow_fallback_message(), nullptr,
                    pay_message_post);
    // Each parent flow builds its own EMV complete machine; the one inserted in the continue flow
    // is separate and has a different post step.
    flow_insert_sub(m, PD_EMV_COMPLETE, STATUS_EMVCOMPLETE, "Processing EMV complete operation", flow_emv_complete(), nullptr,
                    pay_fallback_rule);
    flow_insert_sub(m, PD_REMOVE_CARD, STATUS_REMOVECARD, "Waiting for card removal", flow_remove_card(), nullptr,
                    pay_removal_post);
    return m;
}

K_state_machine_t *flow_payment(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARD, "Payment", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, PAY_CHOOSE, STATUS_CARD, "Starting transaction", payment_choose, nullptr, nullptr);
    flow_insert_sub(m, PAY_SWIPE_GUI, STATUS_CARD, "Requesting swipe", flow_swipe_gui(), nullptr, post_pass_status);
    flow_insert_sub(m, PAY_DEVICE, STATUS_CARD, "Requesting card", flow_payment_device(), nullptr, post_pass_status);
    return m;
}

K_state_machine_t *flow_payment_continue_device(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Payment continue - device", 0);
    if (!m)
        return nullptr;
    const char *d = "Processing entry";
    K_state_machine_insert_state(m, PC_CONT_START, STATUS_WORKING, d, cont_start, nullptr, nullptr);
    K_state_machine_insert_state(m, PC_WAIT, STATUS_EMVFLOW, d, devop_wait, nullptr, nullptr);
    K_state_machine_insert_state(m, PC_CONT_INTERPRET, STATUS_EMVFLOW, d, cont_interpret, nullptr, nullptr);
    K_state_machine_insert_state(m, PC_CONT_DONE, STATUS_EMVFLOW, d, cont_done, nullptr, nullptr);
    flow_insert_sub(m, PC_EMV_COMPLETE, STATUS_EMVCOMPLETE, "Processing EMV complete operation", flow_emv_complete(), nullptr,
                    cont_complete_post);
    flow_insert_sub(m, PC_REMOVE_CARD, STATUS_REMOVECARD, "Waiting for card removal", flow_remove_card(), nullptr,
                    post_always_next);
    return m;
}

K_state_machine_t *flow_emv_complete(void)
{
    const uint32_t s = STATUS_EMVCOMPLETE;
    K_state_machine_t *m = K_state_machine_create(s, "EMV complete", 0);
    if (!m)
        return nullptr;
    // Adds start, wait and take in one call. emv_start() can leave this sequence through next when
    // no device answer is to be expected.
    flow_insert_device_step(m, EC_EMV_START, s, "Informing device of transaction outcome", emv_start, emv_take, nullptr);
    flow_insert_registered(m, EC_REVERSAL, STATUS_REVERSAL, "Attempting to reverse transaction", FLOW_SUB_REVERSAL,
                           emv_reversal_pre, emv_reversal_post);
    K_state_machine_insert_state(m, EC_EMV_FINAL, s, "Sending final EMV data", emv_final, nullptr, nullptr);
    flow_insert_kalvex_send(m, EC_EMV_FINAL_SEND, s, "Sending data to Kalvex", emv_send_pre, nullptr);
    K_state_machine_insert_state(m, EC_EMV_RESPONSE, s, "Processing response for final EMV data", emv_response, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_cancel_emv_start(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Cancel EMV start", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, CE_CANCEL_CHECK, STATUS_WORKING, "Checking if cancel is necessary", cancel_check, nullptr,
                                 nullptr);
    K_state_machine_insert_state(m, CE_CANCEL_START, STATUS_WORKING, "Canceling EMV", cancel_start, nullptr, nullptr);
    K_state_machine_insert_state(m, CE_WAIT, STATUS_WORKING, "Waiting for device to cancel EMV", devop_wait, nullptr,
                                 nullptr);
    K_state_machine_insert_state(m, CE_CANCEL_TAKE, STATUS_WORKING, "Processing EMV cancellation", cancel_take, nullptr, nullptr);
    return m;
}

} // extern "C"
