// What the card is and the payment itself: "Card type" asks the payment
// server for the card type and derives the card class, "Card class" settles
// a class left open (by rules or by asking the cardholder), "Card send"
// builds and sends the payment and classifies a refusal into the retry kind
// the transaction flow acts on.
#include <cstring>
#include <initializer_list>
#include <string>

#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/dispatch.h"
#include "pravine/flow.h"
#include "pravine/flows_txn.h"
#include "pravine/gui.h"
#include "pravine/keyed_capture.h"
#include "pravine/log.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

// The states of flow_card_type().
enum : uint32_t {
    CT_TYPE_FROM_REQUEST = 1,
    CT_TYPE_FROM_REQUEST_SEND = 2,
    CT_TYPE_JUDGE = 3,
};

// The states of flow_card_class().
enum : uint32_t {
    CC_CLASS_DECIDE = 1,
    CC_WAIT = 2,
    CC_CLASS_TAKE = 3,
};

// The states of flow_card_send().
enum : uint32_t {
    CS_SEND_BUILD = 1,
    CS_SEND_BUILD_SEND = 2,
    CS_SEND_TAKE = 3,
    // Entered only when send_take names it through *next; the other ways out of send_take end the
    // flow with SM_DONE or SM_ERROR.
    CS_REVERSAL = 4,
};

// The table is read in both directions of the card class question: class_decide compares its whole
// selection with device, class_take looks up the device's answer. Both loops stop at the entry
// whose device is 0, so that entry has to stay last.
struct class_pair {
    uint32_t device, server;
};
// Device card class -> server card class bits.
const class_pair cardclass_map[] = {{KD_CARDCLASS_CREDIT, CARDCLASS_CREDIT},
                                    {KD_CARDCLASS_DEBIT, CARDCLASS_DEBIT},
                                    {KD_CARDCLASS_EBTFS, CARDCLASS_EBTFS},
                                    {KD_CARDCLASS_EBTCB, CARDCLASS_EBTCB},
                                    {KD_CARDCLASS_GIFT, CARDCLASS_GIFT},
                                    {0, 0}};

// Classes that class_decide drops when the device has no KD_CAP_PIN, and for which
// type_from_request skips the card type inquiry unless the card is a chip card.
const uint32_t kDebitish = CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB;

// A null on either side compares as unequal, so values missing from a server answer can be passed
// in unchecked.
bool ieq(const char *a, const char *b) { return a && b && K_str_icmp(a, b) == 0; }
bool empty(const char *s) { return !s || !*s; }

bool card_is_chip(const txn_t *txn) { return (txn->card.card_data & CARDDATA_CHIP) != 0; }

// One encrypted field is enough. send_build demands it under FLAG_ENCRYPTEDONLY, and
// card_send_classify uses it to narrow the retry kinds.
bool encrypted_data(const txn_t *txn)
{
    return card_has(txn, "e_trackdata") || card_has(txn, "e_account") || card_has(txn, "e_datafield");
}

// ------------------------------------------------------------ card type

int type_from_request(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    uint32_t cls = txn->pos.requested_class;
    const char *action = txn_req(txn, "action");
    // An EBT action fixes the class by its prefix: "ebtfssale" gives CARDCLASS_EBTFS, any other
    // action starting with "ebt" gives CARDCLASS_EBTCB. A requested class that shares no bit with
    // it is denied before anything is sent.
    if (action && K_str_istartswith(action, "ebt")) {
        cls = K_str_istartswith(action, "ebtfs") ? CARDCLASS_EBTFS : CARDCLASS_EBTCB;
        if (txn->pos.requested_class && !(txn->pos.requested_class & cls)) {
            card_type_deny(txn, RESULT_INVALID_USE, nullptr,
                           "Required card class is not EBT and cannot be used with EBT actions");
            return SM_ERROR;
        }
    }
    // A debit or EBT class on a card without chip data is settled here, and SM_DONE ends the flow
    // with no inquiry. Both checks write their own denial when they fail, so only the status is
    // left to return.
    if ((cls & kDebitish) && !card_is_chip(txn)) {
        if (!card_class_match(txn, cls) || !card_class_merchant(txn, cls))
            return SM_ERROR;
        txn->card.card_class = cls;
        return SM_DONE;
    }
    txn_params_add_card_data(txn);
    K_hash_dict_insert(txn->exchange.server_params, "action", "cardtype");
    return SM_NEXT;
}

// Turns the answer to the inquiry into a card class. Failures come first, then the type name, then
// the merchant's setup for types that leave the class open. A class of 0 or CARDCLASS_UNDETERMINED
// may remain at the end, and class_decide settles those.
int type_judge(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const char *verbiage = flow_server_value(txn, "verbiage");
    if (txn->exchange.send_status == SEND_ERROR) {
        card_type_deny(txn, RESULT_KALVEX_ERROR, nullptr, verbiage ? verbiage : "");
        return SM_ERROR;
    }
    const char *cardtype = flow_server_value(txn, "cardtype");
    const char *ksoft = flow_server_value(txn, "ksoft_code");
    // The flow keeps its own copy of the type, because class_take compares it with "unknown" much
    // later. A send that ended in SEND_ERROR returns above this point and leaves the earlier type
    // in place.
    K_free(txn->card.card_type);
    txn->card.card_type = cardtype ? K_strdup(cardtype) : nullptr;
    if (ieq(ksoft, "DATA_BADTRANS") || ieq(ksoft, "DATA_TRACKDATA")) {
        card_type_deny(txn, RESULT_KALVEX_ERROR, ksoft, verbiage ? verbiage : "");
        return SM_ERROR;
    }
    const bool unknown = empty(cardtype) || ieq(cardtype, "UNKNOWN");
    // A failed inquiry is final for a chip card. With a known type and a code other than
    // SETUP_CARDTYPE it is reported as a server error, otherwise as an unsupported card. Other
    // cards go on, since SETUP_CARDTYPE may still lead to debit below.
    if (txn->exchange.send_status == SEND_FAILED && card_is_chip(txn)) {
        const bool kalvex = !unknown && !ieq(ksoft, "SETUP_CARDTYPE");
        card_type_deny(txn, kalvex ? RESULT_KALVEX_ERROR : RESULT_CARD_NOT_SUPPORTED, ksoft, verbiage ? verbiage : "");
        return SM_ERROR;
    }
    const bool present = !txn_card_not_present(txn);
    // An unknown type on a present card is no error by itself: class_decide looks for a class
    // later. If the request demands a class, though, nothing can confirm it, and the card is
    // denied.
    if (present && unknown) {
        if (!txn->pos.requested_class) {
            txn->card.card_class = CARDCLASS_UNDETERMINED;
            return SM_DONE;
        }
        txn->card.card_class = 0;
        card_type_deny(txn, RESULT_INVALID_USE, nullptr, "Unknown card class does not match required card class");
        return SM_ERROR;
    }
    // Zero means that the type name did not decide the class. For a present card "visa" only sets
    // debit_network to 2 and leaves 0, while "visadebit" sets the network and CARDCLASS_DEBIT.
    uint32_t cls = 0;
    if (ieq(cardtype, "interac")) {
        txn->card.card_data |= CARDDATA_INTERAC;
        cls = CARDCLASS_INTERAC;
    } else if (ieq(cardtype, "gift")) {
        cls = CARDCLASS_GIFT;
    } else if (cardtype) {
        if (K_str_istartswith(cardtype, "mc"))
            txn->card.debit_network = 1;
        else if (K_str_istartswith(cardtype, "visa"))
            txn->card.debit_network = 2;
        // Without the card present these types count as credit, so even "visadebit" becomes
        // CARDCLASS_CREDIT here. Gift and interac are handled before this and keep their own
        // class.
        if (!present)
            cls = CARDCLASS_CREDIT;
        else if (ieq(cardtype, "mcdebit") || ieq(cardtype, "visadebit"))
            cls = CARDCLASS_DEBIT;
        else if (ieq(cardtype, "otherdebit"))
            cls = CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT;
    }
    const uint32_t merchant = merchinfo_card_classes(txn);
    // This code overrides whatever the type name gave: a card on network 1 or 2 becomes debit if
    // the merchant takes debit, and is denied in any other case.
    if (ieq(ksoft, "SETUP_CARDTYPE")) {
        if ((txn->card.debit_network == 1 || txn->card.debit_network == 2) && (merchant & CARDCLASS_DEBIT)) {
            cls = CARDCLASS_DEBIT;
        } else {
            card_type_deny(txn, RESULT_CARD_NOT_SUPPORTED, ksoft, verbiage ? verbiage : "");
            return SM_ERROR;
        }
    } else if (cls == 0) {
        // Chip cards default to credit, and a merchant taking just one of credit and debit decides
        // for the rest. If the merchant takes both and the request names neither, the class stays
        // 0 and class_decide has to choose.
        const bool credit = merchant & CARDCLASS_CREDIT, debit = merchant & CARDCLASS_DEBIT;
        if (card_is_chip(txn))
            cls = CARDCLASS_CREDIT;
        else if (credit && !debit)
            cls = CARDCLASS_CREDIT;
        else if (debit && !credit)
            cls = CARDCLASS_DEBIT;
        else if (txn->pos.requested_class & (CARDCLASS_CREDIT | CARDCLASS_DEBIT))
            cls = txn->pos.requested_class;
    }
    // With an open class of 0 the merchant check passes, but the match check passes only if the
    // request demands no class.
    if (!card_class_match(txn, cls) || !card_class_merchant(txn, cls))
        return SM_ERROR;
    txn->card.card_class = cls;
    card_put(txn, "language", flow_server_value(txn, "language"));
    // The flag is only ever raised here: an answer without mac_required does not clear an earlier
    // demand.
    const char *mac = flow_server_value(txn, "mac_required");
    if (!empty(mac) && K_str_istrue(mac))
        txn->exchange.mac_required = 1;
    if (txn->exchange.mac_required && !(txn->dev.caps & KD_CAP_MAC)) {
        card_type_deny(txn, RESULT_DEVICE_ERROR, nullptr, "Device does not support MACing");
        return SM_ERROR;
    }
    // Without the card present only credit and gift get through; an interac card, for example, is
    // denied here although its class passed the checks above.
    if (present || (txn->card.card_class & (CARDCLASS_CREDIT | CARDCLASS_GIFT)))
        return SM_DONE;
    card_type_deny(txn, RESULT_DEVICE_ERROR, nullptr, "Card not valid for keyed entry");
    return SM_ERROR;
}

// ----------------------------------------------------------- card class

enum class Check { Go, Done, Error };

// Narrows the choice for a card of unknown type. Check::Go means the caller goes on with the
// device classes added to sel, Done means card_class is set, and Error means the result is already
// written.
Check class_undetermined(txn_t *txn, uint32_t mask, uint32_t &sel)
{
    const bool txnreq = (config_unsupported_card() & 1) != 0;
    // Gift does not count here: a merchant mask of credit and gift alone still ends in this
    // branch. With bit 0 of the setting on and track data held, the card data is returned instead
    // of a refusal.
    if (!(mask & (CARDCLASS_OTHERDEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB))) {
        if (txnreq && card_has(txn, "trackdata")) {
            card_nonfinancial_reply(txn);
            return Check::Error;
        }
        txn_set_result_msg(txn, RESULT_CARD_NOT_SUPPORTED, "Card not supported");
        return Check::Error;
    }
    // Other debit is the only candidate left, so there is nothing to ask.
    if ((mask & CARDCLASS_OTHERDEBIT) && !(mask & (CARDCLASS_EBTFS | CARDCLASS_EBTCB | CARDCLASS_GIFT))) {
        txn->card.card_class = CARDCLASS_OTHERDEBIT;
        return Check::Done;
    }
    // Gift is offered only under the conditions in which card data may be returned, because
    // class_take answers a gift choice with card_nonfinancial_reply and not with a payment.
    if ((mask & CARDCLASS_GIFT) && txnreq && card_has(txn, "trackdata"))
        sel |= KD_CARDCLASS_GIFT;
    // The device has no entry for other debit, so plain debit stands in for it. class_take adds
    // CARDCLASS_OTHERDEBIT again when the stored type is "unknown".
    if (mask & CARDCLASS_OTHERDEBIT)
        sel |= KD_CARDCLASS_DEBIT;
    return Check::Go;
}

// Adds the EBT classes to the question. A class survives only if the merchant mask has it, the
// action is a sale, balance or return, and the user may run that EBT transaction; for other
// actions neither argument changes.
void class_ebt(const txn_t *txn, uint32_t &mask, uint32_t &sel)
{
    if (!(mask & (CARDCLASS_EBTFS | CARDCLASS_EBTCB)))
        return;
    const uint32_t ac = txn_action_class(txn);
    auto drop_unless = [&](uint32_t bit, const char *trantype) {
        if (!merchinfo_user_may(txn, trantype))
            mask &= ~bit;
    };
    if (ac == ACTION_CLASS_SALE) {
        drop_unless(CARDCLASS_EBTFS, "ebtfssale");
        drop_unless(CARDCLASS_EBTCB, "ebtcbsale");
    } else if (ac == ACTION_CLASS_BALANCE) {
        drop_unless(CARDCLASS_EBTFS, "ebtfsbalance");
        drop_unless(CARDCLASS_EBTCB, "ebtcbbalance");
    } else if (ac == ACTION_CLASS_RETURN) {
        // A return can go to food stamps only, so the cash benefit bit is cleared whatever the
        // user may do.
        drop_unless(CARDCLASS_EBTFS, "ebtfsreturn");
        mask &= ~static_cast<uint32_t>(CARDCLASS_EBTCB);
    } else {
        return;
    }
    if ((mask & CARDCLASS_EBTCB) && (ac == ACTION_CLASS_SALE || ac == ACTION_CLASS_BALANCE))
        sel |= KD_CARDCLASS_EBTCB;
    // A balance needs no amount, but a sale or return offers food stamps only when the request
    // carries p_foodamount. send_build later refuses an EBTFS sale without a usable food amount.
    if ((mask & CARDCLASS_EBTFS) &&
        (ac == ACTION_CLASS_BALANCE ||
         (txn_req(txn, "p_foodamount") && (ac == ACTION_CLASS_SALE || ac == ACTION_CLASS_RETURN))))
        sel |= KD_CARDCLASS_EBTFS;
}

// Settles an open class by rules where it can and asks the cardholder only when several classes
// remain. mask holds server class bits the merchant and device allow; sel collects the device
// class bits to offer. A class already decided by flow_card_type passes straight through.
int class_decide(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->card.card_class != 0 && txn->card.card_class != CARDCLASS_UNDETERMINED)
        return SM_DONE;
    uint32_t mask = merchinfo_card_classes(txn);
    // Without PIN support all debit and EBT bits go: a mask of credit and debit becomes credit
    // alone, which is then taken without a question.
    if (!(txn->dev.caps & KD_CAP_PIN))
        mask &= ~kDebitish;
    uint32_t sel = 0;
    if (txn->card.card_class == CARDCLASS_UNDETERMINED) {
        const Check c = class_undetermined(txn, mask, sel);
        if (c != Check::Go)
            return c == Check::Done ? SM_DONE : SM_ERROR;
    }
    class_ebt(txn, mask, sel);
    if (txn->card.card_class == 0) {
        // A card on a debit network whose debit type the merchant does not take can only run as
        // credit. This returns at once, even if class_ebt has put EBT classes into sel.
        if ((txn->card.debit_network == 1 && !merchinfo_takes_cardtype(txn, "mcdebit")) ||
            (txn->card.debit_network == 2 && !merchinfo_takes_cardtype(txn, "visadebit"))) {
            txn->card.card_class = CARDCLASS_CREDIT;
            return SM_DONE;
        }
        if (mask & CARDCLASS_CREDIT)
            sel |= KD_CARDCLASS_CREDIT;
        if (mask & CARDCLASS_DEBIT)
            sel |= KD_CARDCLASS_DEBIT;
    }
    // Credit is the fallback whenever no question can be put: for admin actions, for a missing
    // device or capability, and for an empty selection.
    if (txn_action_class(txn) == ACTION_CLASS_ADMIN || !(txn->dev.caps & TXN_CAP_CARDCLASS) || sel == 0 || !txn->dev.device) {
        txn->card.card_class = CARDCLASS_CREDIT;
        return SM_DONE;
    }
    // A selection equal to one table entry leaves no choice and is taken unasked. Credit and debit
    // together match no single entry, so the loop runs out and the device is asked.
    for (const class_pair *p = cardclass_map; p->device; p++)
        if (sel == p->device) {
            txn->card.card_class = p->server;
            return SM_DONE;
        }
    // This only starts the question. The answer arrives through devop_done_cb under the
    // transaction's token, the next state waits for it, and class_take reads it.
    const KD_result_t rc =
        KD_dev_cardclass(txn->dev.device, static_cast<KD_cardclass_t>(sel), devop_done_cb, txn_token(txn));
    return flow_devop_started(txn, rc, "Could not request card class, %s");
}

int class_take(void *data, uint32_t *)
{
    // The result dictionary belongs to this function once taken. Each case therefore breaks out to
    // the single destroy at the end, and st stays SM_ERROR unless a case changes it.
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *result = nullptr;
    const KD_result_t rc = devop_take_result(txn, &result);
    int st = SM_ERROR;
    switch (rc) {
    case KD_RESULT_SUCCESS: {
        uint64_t chosen = 0;
        const char *v = result ? K_hash_dict_get(result, "cardclass") : nullptr;
        uint32_t cls = 0;
        // The device answers with the class as decimal text. Text that does not convert, or a
        // number outside the table, leaves cls at 0 and is reported as an unknown selection.
        if (v && K_str_to_uint64(v, 10, &chosen) == 0)
            for (const class_pair *p = cardclass_map; p->device; p++)
                if (chosen == p->device)
                    cls = p->server;
        if (cls == CARDCLASS_DEBIT && ieq(txn->card.card_type, "unknown"))
            cls = CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT;
        if (!cls) {
            txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Unknown card selected");
        } else if (cls == CARDCLASS_GIFT) {
            // A gift choice is recorded but ends the flow: st is still SM_ERROR, and the reply
            // carries the card data instead of a payment.
            txn->card.card_class = cls;
            card_nonfinancial_reply(txn);
        } else {
            txn->card.card_class = cls;
            st = SM_DONE;
        }
        break;
    }
    case KD_RESULT_CANNOTRUN:
    case KD_RESULT_CANCEL: txn_set_result_msg(txn, RESULT_CANCELED, "Canceled"); break;
    default: st = flow_devop_taken_correctable(txn, rc, result, RESULT_DEVICE_OP_FAILED, "Failure"); break;
    }
    K_hash_dict_destroy(result);
    return st;
}

// ------------------------------------------------------------ card send

int send_build(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    txn->guard.kalvex_outcome = KALVEX_OUTCOME_NONE;
    if (txn->dev.dialog_in_use)
        gui_set_can_cancel(0);
    // Checked before any parameter is added, so card data that arrived unencrypted never gets into
    // this payment's parameters.
    if ((txn->pos.flags & FLAG_ENCRYPTEDONLY) && !encrypted_data(txn)) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Encrypted card data requested, but unencrypted output received");
        return SM_ERROR;
    }
    txn_params_add_card_data(txn);
    txn_params_add_request(txn);
    // Comes after the request's parameters so that the computed total is the last value written
    // under "amount". If no total can be formed, the payment is not sent.
    if (txn_req(txn, "amount")) {
        char total[32];
        if (!txn_amount_text(txn, total, sizeof total)) {
            txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", txn_total_problem(txn));
            return SM_ERROR;
        }
        K_hash_dict_insert(txn->exchange.server_params, "amount", total);
    }
    // The string is owned here and may be null; both the refusal below and the normal path have to
    // free it.
    char *action = txn_effective_action(txn);
    bool food = false;
    // An EBTFS return without p_foodamount is left out on purpose of this test and keeps the full
    // total, while a sale or voucher without it gets in and is refused.
    if (txn->card.card_class == CARDCLASS_EBTFS && action &&
        (ieq(action, "ebtfssale") || ieq(action, "ebtfsvoucher") ||
         (ieq(action, "ebtfsreturn") && txn_req(txn, "p_foodamount")))) {
        const char *fa = txn_req(txn, "p_foodamount");
        int64_t cents = 0;
        int why = 0;
        if (!fa || !amount_normalise(fa, &cents, &why) || cents == 0) {
            K_free(action);
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Transaction is EBTFS ineligible: p_foodamount missing or $0");
            return SM_ERROR;
        }
        // Only the food part is charged: with a total of 30.00 and a p_foodamount of 12.50, the
        // amount sent becomes 12.50. The food flag then also keeps the tip and cashback out.
        K_hash_dict_insert(txn->exchange.server_params, "amount", fa);
        food = true;
    }
    if (txn->card.card_class & (CARDCLASS_EBTFS | CARDCLASS_EBTCB))
        K_hash_dict_remove(txn->exchange.server_params, "tax");
    // The request's action is replaced only if the effective one differs by more than letter case.
    // A request without an action counts as different.
    if (action && !ieq(action, txn_req(txn, "action")))
        K_hash_dict_insert(txn->exchange.server_params, "action", action);
    K_free(action);
    if (!food) {
        if (!empty(txn->card.tip))
            K_hash_dict_insert(txn->exchange.server_params, "examount", txn->card.tip);
        if (!empty(txn->card.cashback))
            K_hash_dict_insert(txn->exchange.server_params, "cashbackamount", txn->card.cashback);
    }
    // What was sent, so that a process that ends before the answer leaves
    // a trace of it in the log.
    char who[1024];
    txn_describe(txn, who, sizeof who);
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "Payment to Kalvex: %s", who);
    // Set before the send state runs: 1 marks a payment on its way, and send_post or send_take
    // moves it to 2 once the send is over.
    txn->guard.payment_sent = 1;
    return SM_NEXT;
}

// A send that could not be made ends the flow without a result of its own:
// the link left send_status and its reason.
int send_post(void *data, int sub_status, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // An answer of any kind goes on to send_take; everything below handles a send that got none.
    if (sub_status == SM_DONE)
        return SM_NEXT;
    txn->guard.payment_sent = 2;
    if (!txn->answer.reply)
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    const char *v = flow_server_value(txn, "verbiage");
    if (v)
        K_hash_dict_insert(txn->answer.reply, "verbiage", v);
    flow_note_unanswered(txn);
    return SM_DONE;
}

// Replaces an owned string, but only with a value that has content. Keys and ids from an earlier
// answer thus outlive a later one that omits them.
void keep(char **slot, const char *value)
{
    if (empty(value))
        return;
    K_free(*slot);
    *slot = K_strdup(value);
}

// Judges the answer in a fixed order: unread answers are sorted out first, then the reply and kept
// values are filled in for every outcome, and only then do success, transport error and refusal
// part ways.
int send_take(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    txn->guard.payment_sent = 2;
    if (txn->exchange.send_status == SEND_SUCCESS || txn->exchange.send_status == SEND_FAILED)
        flow_log_payment_answered(txn);
    // An answer that does not say what became of the payment may hide an
    // approval: told as an unanswered payment, never as a refusal.
    if (flow_payment_answer_unread(txn))
        flow_payment_answer_judged_unread(txn);
    if (txn->exchange.server_response) {
        K_hash_dict_destroy(txn->answer.reply);
        txn->answer.reply = K_hash_dict_dup(txn->exchange.server_response);
        // These fields are taken out of the copy that goes into the reply; server_response itself
        // stays whole, and the values needed later are read from it below.
        for (const char *k : {"tpk", "tak", "mac", "macdata", "icc"})
            K_hash_dict_remove(txn->answer.reply, k);
    } else if (!txn->answer.reply) {
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    }
    const char *fa = txn_req(txn, "p_foodamount");
    if (txn->card.card_class == CARDCLASS_EBTFS) {
        K_hash_dict_insert(txn->answer.reply, "p_wasfood", "yes");
        int64_t food = 0;
        int why = 0;
        int ok = 0;
        const int64_t total = txn_total_cents(txn, &ok);
        // Tells the caller that only part was charged when the server names no amount itself:
        // total 30.00 with food 12.50 puts 12.50 into authamount. If the food amount covers the
        // total, nothing is added.
        if (fa && amount_normalise(fa, &food, &why) && ok && total > food && !K_hash_dict_has(txn->answer.reply, "authamount"))
            K_hash_dict_insert(txn->answer.reply, "authamount", fa);
    } else if (fa) {
        K_hash_dict_insert(txn->answer.reply, "p_wasfood", "no");
    }
    keep(&txn->exchange.tpk, flow_server_value(txn, "tpk"));
    keep(&txn->exchange.tak, flow_server_value(txn, "tak"));
    keep(&txn->exchange.emv_response, flow_server_value(txn, "icc"));
    keep(&txn->exchange.ttid, flow_server_value(txn, "ttid"));
    txn->exchange.auth_outcome = card_send_auth_outcome(txn);
    if (txn->exchange.send_status == SEND_SUCCESS && txn->exchange.server_response) {
        // An approval must say what it approved: an amount that does not
        // read as cents is no approval, and the one the server holds is
        // taken back.
        const char *authamount = flow_server_value(txn, "authamount");
        int64_t cents = 0;
        // A missing authamount is accepted; only one that is present and unreadable leads to the
        // reversal.
        if (!empty(authamount) && !amount_read_answer(authamount, &cents)) {
            char who[1024];
            txn_describe(txn, who, sizeof who);
            log_msg(LOG_FAIL, txn, LOG_CAT_TRAN, "Approval of ttid %s carries an amount that does not read as one: %s",
                    txn->exchange.ttid ? txn->exchange.ttid : "", who);
            txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "Invalid amount in Kalvex response");
            *next = CS_REVERSAL;
            return SM_NEXT;
        }
        txn_set_result(txn, RESULT_SUCCESS, nullptr);
        txn_response_add_fields(txn);
        // Unlike the values passed through keep, these are replaced even by nothing, so an old MAC
        // cannot be paired with this answer.
        K_free(txn->exchange.mac);
        K_free(txn->exchange.macdata);
        const char *mac = flow_server_value(txn, "mac"), *macdata = flow_server_value(txn, "macdata");
        txn->exchange.mac = empty(mac) ? nullptr : K_strdup(mac);
        txn->exchange.macdata = empty(macdata) ? nullptr : K_strdup(macdata);
        txn->exchange.retry_kind = RETRY_NONE;
        return SM_DONE;
    }
    if (txn->exchange.send_status == SEND_ERROR) {
        flow_note_unanswered(txn);
        return SM_ERROR;
    }
    if (txn->exchange.server_response) {
        const char *v = flow_server_value(txn, "verbiage");
        std::string text = v ? v : "";
        // The refusal text is cut to 254 bytes before it becomes the result message.
        if (text.size() > 254)
            text.resize(254);
        // The classifier reads the retry_kind of the previous attempt, so it has to run before
        // that field is overwritten with its result.
        txn->exchange.retry_kind = card_send_classify(txn);
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", text.c_str());
    } else {
        // An answer without key values is turned into a send error, and retry_kind keeps its
        // former value because there is no code to classify.
        txn->exchange.send_status = SEND_ERROR;
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "Key value response not received");
    }
    return SM_ERROR;
}

// Whatever the reversal's outcome, the flow ends as an error, since send_take has already set the
// failed result.
int send_reversed(void *, int, uint32_t *) { return SM_ERROR; }

} // namespace

extern "C" {

// Writes a complete denial, so callers only have to return SM_ERROR. A missing code, or
// INT_SUCCESS, which would contradict the denial, is sent as UNKNOWN.
void card_type_deny(txn_t *txn, uint32_t code, const char *ksoft_code, const char *text)
{
    txn_set_result_msg(txn, code, "%s", text ? text : "");
    K_hash_dict_insert(txn->answer.reply, "code", "DENY");
    K_hash_dict_insert(txn->answer.reply, "ksoft_code",
                       empty(ksoft_code) || ieq(ksoft_code, "INT_SUCCESS") ? "UNKNOWN" : ksoft_code);
    txn_response_add_fields(txn);
}

// The whole class value must equal the requested one; a shared bit is not enough. No requested
// class accepts everything. On a mismatch the class is still recorded, with credit standing in for
// an undecided 0.
int card_class_match(txn_t *txn, uint32_t cls)
{
    if (!txn->pos.requested_class || txn->pos.requested_class == cls)
        return 1;
    txn->card.card_class = cls ? cls : static_cast<uint32_t>(CARDCLASS_CREDIT);
    card_type_deny(txn, RESULT_INVALID_USE, nullptr, "Required card class does not match card");
    return 0;
}

// Here one shared bit is enough, and an undecided class of 0 passes so that class_decide can
// settle it later.
int card_class_merchant(txn_t *txn, uint32_t cls)
{
    if (!cls || (merchinfo_card_classes(txn) & cls))
        return 1;
    card_type_deny(txn, RESULT_CARD_NOT_SUPPORTED, nullptr, "Merchant account not configured for this card");
    return 0;
}

// Ends a transaction by returning the card data without a payment. A store that yields no
// dictionary gives a reply with just the verbiage. The dictionary is still owned here after
// txn_set_result and is freed below.
void card_nonfinancial_reply(txn_t *txn)
{
    K_hash_dict_t *d = securestore_to_dict(txn->card.card_store);
    if (!d)
        d = K_hash_dict_create(K_HASH_DICT_ICASE);
    // The card data goes back to the POS, never what proves the cardholder.
    for (const char *k : {"pin", "ksn", "cv"})
        K_hash_dict_remove(d, k);
    K_hash_dict_insert(d, "verbiage", "non-financial data returned");
    txn_set_result(txn, RESULT_NONFINANCIAL, d);
    entry_data_free(d);
    txn->exchange.auth_outcome = AUTH_NONFINANCIAL;
}

uint32_t card_send_auth_outcome(const txn_t *txn)
{
    if (flow_server_code_is(txn, "auth"))
        return AUTH_APPROVED;
    if (flow_server_code_is(txn, "timeout"))
        return AUTH_TIMEOUT;
    return AUTH_NOT_APPROVED;
}

// Maps a refusal code to the retry allowed next. The previous kind limits the chain: after a
// resend, insert, plain restart or last PIN try, the answer is always RETRY_NONE.
uint32_t card_send_classify(const txn_t *txn)
{
    const uint32_t prior = txn->exchange.retry_kind;
    if (prior != RETRY_UNDECIDED && prior != RETRY_PIN && prior != RETRY_RESTART_PIN)
        return RETRY_NONE;
    if (txn->pos.flags & FLAG_KEY)
        return RETRY_NONE;
    const char *code = flow_server_value(txn, "phard_code");
    if (empty(code))
        return RETRY_NONE;
    const bool pin_error = ieq(code, "BAD_PIN") || ieq(code, "ENCRYPTION_ERROR");
    // Once a PIN has been asked for again, only another PIN error can lead to a further try.
    if ((prior == RETRY_PIN || prior == RETRY_RESTART_PIN) && !pin_error)
        return RETRY_NONE;
    // These two kinds return before the card data is looked at, so they apply to chip and
    // encrypted cards as well.
    if (ieq(code, "RETRY"))
        return RETRY_RESEND;
    if (ieq(code, "RETRY_FORCE_INSERT"))
        return RETRY_INSERT;
    uint32_t kind = RETRY_NONE;
    // The first BAD_PIN gives RETRY_PIN and a second one RETRY_PIN_LAST. Interac cards get the
    // last try at once.
    if (pin_error) {
        kind = txn->card.card_class == CARDCLASS_INTERAC ? RETRY_PIN_LAST
               : (prior == RETRY_PIN || prior == RETRY_RESTART_PIN) ? RETRY_PIN_LAST
                                                                   : RETRY_PIN;
    } else {
        static const char *const correctable[] = {
            "INVALID_ACCOUNT_TYPE", "DATE_ERROR",     "EXCEED_ACTIVITY_LIMIT", "NOREPLY",         "ACCTERROR",
            "CASHBACK_EXCEEDED",    "CASHBACK_NOAVAIL", "CID_ERROR",           "INSUFFICIENT_FUNDS", "REENTER",
            "INVALID_SERVICE_CODE", "CALL",           "EXCEED_WITHDRAWAL_LIMIT", "SYSTEM_ERROR",  "ACCOUNT_CLOSED",
            "NOT_ACTIVE",           "ID_ERROR"};
        for (const char *c : correctable)
            if (ieq(code, c))
                kind = RETRY_RESTART;
        if (kind == RETRY_NONE)
            return RETRY_NONE;
    }
    const bool clear = !(txn->card.card_data & (CARDDATA_CHIP | CARDDATA_CONTACTLESS)) && !encrypted_data(txn);
    if (clear)
        return kind;
    // Chip, contactless and encrypted cards have to start over instead of reusing what was read. A
    // first BAD_PIN becomes RETRY_RESTART_PIN; a second one becomes RETRY_RESTART, after which no
    // retry follows.
    return kind == RETRY_PIN ? RETRY_RESTART_PIN : RETRY_RESTART;
}

K_state_machine_t *flow_card_type(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_KALVEX, "Card type", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, CT_TYPE_FROM_REQUEST, STATUS_KALVEX, "Requesting card type", type_from_request, nullptr, nullptr);
    // post_always_next lets failed sends through as well, because type_judge itself sorts the
    // outcomes by send_status.
    flow_insert_kalvex_send(m, CT_TYPE_FROM_REQUEST_SEND, STATUS_KALVEX, "Sending data", nullptr, post_always_next);
    K_state_machine_insert_state(m, CT_TYPE_JUDGE, STATUS_WORKING, "Determining card type", type_judge, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_card_class(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARDCLASS, "Card class", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, CC_CLASS_DECIDE, STATUS_CARDCLASS, "Requesting card class", class_decide, nullptr, nullptr);
    // Reached only if class_decide started a device question; a class settled by rule ends the
    // flow before this state.
    K_state_machine_insert_state(m, CC_WAIT, STATUS_CARDCLASS, "Waiting for card class selection", devop_wait, nullptr,
                                 nullptr);
    K_state_machine_insert_state(m, CC_CLASS_TAKE, STATUS_WORKING, "Processing card class selection", class_take, nullptr,
                                 nullptr);
    return m;
}

K_state_machine_t *flow_card_send(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_KALVEX, "Card send", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, CS_SEND_BUILD, STATUS_KALVEX, "Sending transaction data", send_build, nullptr, nullptr);
    // Unlike the card type inquiry, a payment send has its own post step, so that one which could
    // not be made ends here and does not reach send_take.
    flow_insert_kalvex_send(m, CS_SEND_BUILD_SEND, STATUS_KALVEX, "Sending transaction data", nullptr, send_post);
    K_state_machine_insert_state(m, CS_SEND_TAKE, STATUS_WORKING, "Processing transaction response", send_take, nullptr,
                                 nullptr);
    flow_insert_registered(m, CS_REVERSAL, STATUS_REVERSAL, "Attempting to reverse transaction", FLOW_SUB_REVERSAL, nullptr,
                           send_reversed);
    return m;
}

} // extern "C"
