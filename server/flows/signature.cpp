// The signature of an approved payment: whether the cardholder must sign
// (the no-CVM floor, the chip's cardholder verification, the card class, the
// industry), the capture on the device when it can and the user may store
// images, and the image stored at the payment server ("imageadd") under the
// transaction's ttid. A signature that is needed but cannot be captured
// electronically is asked for on paper ("p_need_signature"); a capture the
// customer cancels or the device fails undoes the approval.
#include <cstring>

#include "kdevices/kd_ops.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/dispatch.h"
#include "pravine/flow.h"
#include "pravine/flows_prompts.h"
#include "pravine/kalvex_link.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"
#include "prompts_common.h"

namespace {

// The states of flow_signature().
enum : uint32_t {
    // SIG_REVERSAL lies between SIG_TAKE and SIG_CHECK, so sig_take has to name the following
    // state in each case that goes on; a bare SM_NEXT after a good capture would lead into the
    // reversal.
    SIG_START = 1,
    SIG_WAIT = 2,
    SIG_TAKE = 3,
    SIG_REVERSAL = 4,
    SIG_CHECK = 5,
    SIG_PARAMS = 6,
    SIG_STORED = 7,
    SIG_SEND = 8,
};

// In cents, like the totals it is compared with.
constexpr int64_t kDefaultFloor = 5000; // 50.00
// Industry bits: mail order and e-commerce sign nothing; industry 128 asks
// for no paper signature.
constexpr uint32_t kIndCardNotPresent = 2 | 4, kIndNoPaper = 128;

bool empty(const char *s) { return !s || !*s; }

// A total that cannot be worked out counts as 0. With a floor of 2500 such a payment is below it
// and asks for no signature; with a floor of 0 it is at the floor and does.
int64_t total_of(const txn_t *txn)
{
    int ok = 0;
    const int64_t t = txn_total_cents(txn, &ok);
    return ok ? t : 0;
}

// A receipt field of the answer: the reply's, else the payment server's.
const char *reply_value(const txn_t *txn, const char *key)
{
    // The reply comes first, so a receipt value already placed there wins over the server's value
    // of the same name. The result is null when neither has it.
    const char *v = txn->answer.reply ? K_hash_dict_get(txn->answer.reply, key) : nullptr;
    return v ? v : flow_server_value(txn, key);
}

void need_paper(txn_t *txn) { K_hash_dict_insert(txn->answer.reply, "p_need_signature", "yes"); }

// ---------------------------------------------------------------- states

int sig_start(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (empty(txn->exchange.ttid))
        return SM_DONE; // nothing was authorised
    // An image already in the record needs no capture and is sent as it is. This comes before
    // sig_needed, so it is stored even where no signature would have been asked for.
    if (!empty(txn->card.signature)) {
        *next = SIG_PARAMS;
        return SM_NEXT;
    }
    if (!sig_needed(txn))
        return SM_DONE;
    const bool possible = sig_capture_possible(txn);
    // The order of the tests matters: KD_dev_signature comes last, so the device is asked only
    // when it can capture and the user may store the image. If it does not start, control falls
    // through to the paper signature.
    if (possible && merchinfo_admin_may(txn, "imageadd") &&
        KD_dev_signature(txn->dev.device, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS)
        return SM_NEXT;
    // The industry bit drops the paper request just where no capture is possible. A device that
    // could capture but did not start, or a user without the right to store images, still leads to
    // need_paper.
    if (!possible && (merchinfo_industry(txn) & kIndNoPaper))
        return SM_DONE;
    need_paper(txn);
    return SM_DONE;
}

int sig_take(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    switch (code) {
    case KD_RESULT_SUCCESS: {
        const char *image = r ? K_hash_dict_get(r, "image") : nullptr;
        // The earlier image is overwritten before its pointer is replaced.
        prompts::wipe_free(txn->card.signature);
        // A copy is needed because r and its strings are wiped at the end of this function. A
        // result without an image becomes "", which sig_check then turns into a paper signature.
        txn->card.signature = K_strdup(image ? image : "");
        *next = SIG_CHECK;
        break;
    }
    case KD_RESULT_CANCEL:
        txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
        prompts::set_reversal_reason(txn, "CUSTOMERCANCEL");
        *next = SIG_REVERSAL;
        break;
    case KD_RESULT_TIMEOUT: {
        // With the setting "ignore", in any letter case, a timeout keeps the approval: paper is
        // asked for and p_signature_timeout tells the caller why. With another value or none, the
        // approval is undone as if the customer had cancelled.
        const char *setting = config_get(CONFIG_PRAVINE_SIGNATURETIMEOUT);
        if (setting && K_str_icmp(setting, "ignore") == 0) {
            need_paper(txn);
            K_hash_dict_insert(txn->answer.reply, "p_signature_timeout", "yes");
            st = SM_DONE;
        } else {
            txn_set_result_msg(txn, RESULT_TIMEOUT, "Signature not captured");
            prompts::set_reversal_reason(txn, "CUSTOMERCANCEL");
            *next = SIG_REVERSAL;
        }
        break;
    }
    default:
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Signature request failed");
        prompts::set_reversal_reason(txn, "DEVICEFAILURE");
        *next = SIG_REVERSAL;
        break;
    }
    // Reached from each case, so the captured image does not stay in the result's memory after a
    // cancel or failure either.
    prompts::wipe_destroy(r);
    return st;
}

// After the reversal the flow is done, whatever the reversal did.
int reversal_done(void *, int, uint32_t *) { return SM_DONE; }
// Stands in for the reversal when none is registered. The result and the reversal reason were set
// in sig_take before this state, so ending here leaves the failure in the answer.
int reversal_missing(void *, uint32_t *) { return SM_DONE; }

int sig_check(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!empty(txn->card.signature))
        return SM_NEXT;
    need_paper(txn);
    return SM_DONE;
}

int sig_params(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // These parameters form the imageadd request that the send step transmits; ttid ties the image
    // to the payment that was approved.
    K_hash_dict_insert(txn->exchange.server_params, "action", "admin");
    K_hash_dict_insert(txn->exchange.server_params, "admin", "imageadd");
    K_hash_dict_insert(txn->exchange.server_params, "image_type", "signature");
    K_hash_dict_insert(txn->exchange.server_params, "ttid", txn->exchange.ttid);
    K_hash_dict_insert(txn->exchange.server_params, "image", txn->card.signature);
    return SM_NEXT;
}

int sig_stored(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->exchange.send_status == SEND_SUCCESS)
        txn->flow.flowflags |= FLOWFLAG_SIGCAPTURED;
    else
        need_paper(txn); // the payment server's trouble is no failure of the payment
    return SM_DONE;
}

} // namespace

extern "C" {

// present tells a configured floor from the default, a difference the return value cannot show. It
// is set before the value is parsed, so an unreadable setting also counts as present.
int64_t sig_floor_cents(const char *ini_value, int64_t dflt, int *present)
{
    if (present)
        *present = !empty(ini_value);
    if (empty(ini_value))
        return dflt;
    int64_t v = 0;
    // An unreadable or negative setting becomes 0 rather than dflt. With "-1" the floor is 0 and
    // present is 1, so a total of 1 cent already reaches it: a bad setting asks for more
    // signatures, not fewer.
    if (K_atofi100_ex(ini_value, &v) != K_OK || v < 0)
        return 0;
    return v;
}

int sig_context_allows(const txn_t *txn)
{
    switch (txn_action_class(txn)) {
    case ACTION_CLASS_BALANCE:
    case ACTION_CLASS_AVS:
    case ACTION_CLASS_ADMIN: return 0;
    default: break;
    }
    // An explicit false settles it. When the field is absent or true, the industry decides: value
    // 4 shares a bit with the mask 6 and gives 0, value 128 does not and gives 1.
    const char *cp = txn_req(txn, "cardpresent");
    if (cp && !K_str_istrue(cp))
        return 0;
    return merchinfo_industry(txn) & kIndCardNotPresent ? 0 : 1;
}

int sig_needed_emv(const txn_t *txn)
{
    int present = 0;
    const int64_t floor = sig_floor_cents(config_get(CONFIG_PRAVINE_NOCVMFLOOR), kDefaultFloor, &present);
    const int64_t total = total_of(txn);
    const char *cvm = reply_value(txn, "rcpt_emv_cvm");
    // A debit card whose PIN was bypassed has had no verification, so from the floor up a
    // signature takes its place. Here the default floor counts: without a setting, 4999 cents
    // needs none and 5000 does.
    if (cvm && K_str_icmp(cvm, "none") == 0 && (txn->card.card_class & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT)) &&
        K_str_istrue(reply_value(txn, "rcpt_emv_pinbypass")) && total >= floor)
        return 1;
    if (!cvm || (K_str_icmp(cvm, "sig") != 0 && K_str_icmp(cvm, "pinsig") != 0 && K_str_icmp(cvm, "onlinepinsig") != 0))
        return 0;
    // The chip asked for a signature. Without a configured floor it is always taken; a floor of
    // 25.00 waives it at 2499 cents and keeps it at 2500. The default of 5000 plays no part here.
    return !present || total >= floor;
}

int sig_needed(const txn_t *txn)
{
    if (!sig_context_allows(txn) || txn->exchange.auth_outcome != AUTH_APPROVED)
        return 0;
    if (txn->card.card_data & 1)
        return sig_needed_emv(txn);
    // A card not read by its chip signs only as a credit card. The default floor passed below is
    // 0, but without a setting !present already answers yes.
    if (!(txn->card.card_class & CARDCLASS_CREDIT))
        return 0;
    int present = 0;
    const int64_t floor = sig_floor_cents(config_get(CONFIG_PRAVINE_NOCVMFLOOR), 0, &present);
    return !present || total_of(txn) >= floor;
}

int sig_capture_possible(const txn_t *txn)
{
    return txn->dev.device && (txn->dev.caps & KD_CAP_SIGNATURE) && !(txn->pos.flags & FLAG_NOSIGNATURE);
}

K_state_machine_t *flow_signature(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_SIGNATURE, "Signature", 0);
    if (!m)
        return nullptr;
    const uint32_t s = STATUS_SIGNATURE;
    K_state_machine_insert_state(m, SIG_START, STATUS_WORKING, "Requesting signature", sig_start, nullptr, nullptr);
    K_state_machine_insert_state(m, SIG_WAIT, s, "Requesting signature", devop_wait, nullptr, nullptr);
    K_state_machine_insert_state(m, SIG_TAKE, s, "Requesting signature", sig_take, nullptr, nullptr);
    // No pre hook is given, and both the post hook and the fallback end the flow, so SIG_CHECK is
    // never entered by way of a reversal.
    prompts::insert_reversal(m, SIG_REVERSAL, STATUS_REVERSAL, "Attempting to reverse transaction", nullptr, reversal_done,
                             reversal_missing);
    K_state_machine_insert_state(m, SIG_CHECK, s, "Processing signature", sig_check, nullptr, nullptr);
    K_state_machine_insert_state(m, SIG_PARAMS, STATUS_KALVEX, "Sending signature to Kalvex", sig_params, nullptr, nullptr);
    flow_insert_sub(m, SIG_SEND, STATUS_KALVEX, "Sending signature to Kalvex", flow_kalvex_send_nofail(), nullptr,
                    post_always_next);
    K_state_machine_insert_state(m, SIG_STORED, STATUS_WORKING, "Processing signature response", sig_stored, nullptr, nullptr);
    return m;
}

} // extern "C"
