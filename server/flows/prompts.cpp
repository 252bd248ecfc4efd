// The short questions and texts of a transaction on the device: tip,
// cashback with its maximum, the confirmations of the total, of the food
// amount and of a retry, the zip code, a 2-second pause and clearing the
// screen. Each asks only when its question applies and otherwise ends as
// done: a gap in capability or configuration never fails a transaction.
//
// Amounts are 64-bit cents. A device's amount or percent answer is taken
// only when it is a plain number; a product or a sum that would pass the
// 64-bit range is refused, never wrapped.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "kdevices/kd_device.h"
#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "ktlv.h"
#include "pravine/config.h"
#include "pravine/dispatch.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/flows_prompts.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"
#include "prompts_common.h"

namespace {

// The states of flow_tip().
enum : uint32_t {
    // A state's id fixes its place in the path: the check comes first, then request, wait and
    // take. A handler that returns SM_DONE ends the flow early, so the later steps are skipped
    // when the question does not apply.
    TIP_CHECK = 1,
    TIP_REQUEST = 2,
    TIP_WAIT = 3,
    TIP_TAKE = 4,
};

// The states of flow_cashback().
enum : uint32_t {
    CB_CHECK = 1,
    CB_REQUEST = 2,
    CB_WAIT = 3,
    CB_TAKE = 4,
    // States 5 to 8 are a side path for an amount over the maximum. cashback_take() enters it by
    // setting the next state, and it leads back to CB_CHECK, either directly from over_max_show()
    // or through back_to_check() after the pause.
    CB_OVER_MAX_SHOW = 5,
    CB_OVER_MAX_WAIT = 6,
    CB_OVER_MAX_TAKE = 7,
    CB_DELAY = 8,
};

// The states of flow_zip_device().
enum : uint32_t {
    ZIP_CHECK = 1,
    ZIP_REQUEST = 2,
    ZIP_WAIT = 3,
    ZIP_TAKE = 4,
};

// The states of flow_delay().
enum : uint32_t {
    DELAY_START = 1,
    DELAY_WAIT = 2,
    DELAY_TAKE_DROP = 3,
};

// The states of flow_clear_screen().
enum : uint32_t {
    CLEAR_START = 1,
    CLEAR_WAIT = 2,
    CLEAR_TAKE_DROP = 3,
};

// The display capability of the drivers that can show a text.
constexpr uint32_t kCapDisplay = 0x4000;
// Prompt ids of the device library's prompt table.
constexpr int kMsgCashbackMax = 17, kMsgRetry = 46, kMsgFoodAmount = 47, kMsgPinError = 48, kMsgError = 50,
              kMsgAmountOk = 61;
// Industry codes.
constexpr uint32_t kIndRetail = 1, kIndRestaurant = 8, kIndGrocery = 64;

// A missing value and an empty one count as the same, so the result of a lookup can be passed in
// without a null check of its own.
bool empty(const char *s) { return !s || !*s; }

// The total in cents, or 0 when it cannot be computed or is not positive. Callers therefore read 0
// as "no usable total", and the result is never negative, which the casts to uint64_t in the
// request steps rely on.
int64_t total_of(const txn_t *txn)
{
    int ok = 0;
    const int64_t t = txn_total_cents(txn, &ok);
    return ok && t > 0 ? t : 0;
}

// The text of a prompt in the record's language.
const char *txn_prompt(const txn_t *txn, int id)
{
    const char *t = KD_msg_to_string(static_cast<KD_language_t>(txn_language(txn)), id);
    return t ? t : "";
}

// The text of a prompt in the device's language.
const char *device_prompt(const txn_t *txn, int id)
{
    const char *t = KD_msg_to_string_dev(txn->dev.device, id);
    return t ? t : "";
}

// "<prompt> $units.cents", cut to size - 1 characters.
void amount_question(const char *prompt, int64_t cents, char *out, size_t size)
{
    // The longest 64-bit amount, 92233720368547758.07, takes 20 characters, so the number is never
    // cut here; only the finished question can be cut.
    char amount[32];
    prompt_cents_text(cents, amount, sizeof amount);
    // A negative return is a formatting error, after which the buffer's contents cannot be relied
    // on, so the question becomes an empty string.
    if (std::snprintf(out, size, "%s $%s", prompt, amount) < 0 && size)
        out[0] = '\0';
}

// The mapping most prompts share for a taken result other than success.
// A cancel means "no" to an optional amount unless the transaction itself
// is being canceled.
int take_failure(txn_t *txn, KD_result_t code, const K_hash_dict_t *r, bool cancel_is_none)
{
    if (code == KD_RESULT_CANCEL && cancel_is_none && !txn->guard.cancel_reason)
        return SM_DONE;
    return flow_devop_taken_correctable(txn, code, r, RESULT_DEVICE_OP_FAILED, "Failure");
}

// A device answer that is not a number: a failed device operation, never
// an amount of zero.
int refuse_answer(txn_t *txn, const char *what)
{
    txn_set_result_msg(txn, RESULT_DEVICE_OP_FAILED, "Invalid %s from device", what);
    return SM_ERROR;
}

// Sets the tip or cashback (field) to cents as text into text; a total
// that would leave the 64-bit range keeps the earlier value and refuses the
// answer.
int set_amount(txn_t *txn, char *&field, int64_t cents, char *text, size_t size, const char *what)
{
    // The new text goes into the field first because txn_total_cents() works from the transaction,
    // not from a passed amount. The old pointer is kept until the total is known to fit, so a
    // refusal can put it back unchanged.
    prompt_cents_text(cents, text, size);
    char *before = field;
    field = K_strdup(text);
    int ok = 0;
    txn_total_cents(txn, &ok);
    if (!ok) {
        // A total the card's amount cannot hold is refused as such; anything
        // else is a device answer that is no amount.
        const char *why = txn_total_problem(txn);
        // The reason is asked for while the refused amount is still in the field; once the earlier
        // value is back, the problem would no longer show.
        const bool limit = why && std::strstr(why, TXN_MAX_TOTAL_TEXT);
        K_free(field);
        field = before;
        if (limit) {
            // The reason goes through "%s", so a percent sign in it is not read as a format.
            txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", why);
            return SM_ERROR;
        }
        return refuse_answer(txn, what);
    }
    // The earlier text is released only now that the new one has been accepted; on both refusal
    // paths it is still the field's value.
    K_free(before);
    return SM_DONE;
}

// ----------------------------------------------------------------- tip

int tip_check(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const uint32_t industry = merchinfo_industry(txn);
    // A tip is asked for only on a restaurant or retail sale, with tip percents configured and a
    // device that can offer a choice of amounts. A request that already has "examount" is skipped,
    // which includes one that tip_take() filled in from an earlier amount answer.
    if (!txn->dev.device || (txn->pos.flags & (FLAG_GUIONLY | FLAG_NOTIP)) || txn_action_class(txn) != ACTION_CLASS_SALE ||
        (industry != kIndRestaurant && industry != kIndRetail) || !empty(txn_req(txn, "examount")) ||
        empty(config_get(CONFIG_PRAVINE_TIPPERCENT)) || !(txn->dev.caps & KD_CAP_AMOUNT_SELECT))
        return SM_DONE;
    return SM_NEXT;
}

int tip_request(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    return flow_devop_started(txn, KD_dev_select_amount(txn->dev.device, KD_AMOUNT_TIP, txn_device_txn_type(txn),
                                                        static_cast<uint64_t>(total_of(txn)), devop_done_cb,
                                                        txn_token(txn)),
                              "Could not request tip selection, %s");
}

// Reads the answer as a percent if there is one, otherwise as an amount in cents; with neither,
// the customer chose no tip. A cancel also ends as done without a tip, through take_failure().
int tip_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_DONE;
    if (code != KD_RESULT_SUCCESS) {
        st = take_failure(txn, code, r, true);
    } else {
        const char *percent = r ? K_hash_dict_get(r, "percent") : nullptr;
        const char *amount = r ? K_hash_dict_get(r, "amount") : nullptr;
        char text[32];
        int64_t tip = 0, base = 0;
        if (!empty(percent)) {
            // The percent applies to the request's "amount", not to the total that was shown to
            // the device. With a base of 2000 cents and the answer "15", the tip is 2000 * 15 /
            // 100 = 300, stored as "3.00".
            if (K_atofi100_ex(txn_req(txn, "amount"), &base) != K_OK || base < 0 ||
                !tip_from_percent(base, percent, &tip))
                st = refuse_answer(txn, "tip percent");
        } else if (!empty(amount)) {
            // The device gives whole cents: "350" becomes a tip of 3.50, while "3.50" is refused
            // because of the point.
            if (!prompt_plain_number(amount, &tip))
                st = refuse_answer(txn, "tip amount");
        } else {
            // This return skips the shared cleanup at the end, so it has to destroy the result
            // itself.
            K_hash_dict_destroy(r);
            return SM_DONE; // no tip chosen
        }
        if (st == SM_DONE) {
            st = set_amount(txn, txn->card.tip, tip, text, sizeof text, "tip amount");
            // At this point text holds the accepted amount as set_amount() wrote it. Only a tip
            // given as an amount is copied to the request; one worked out from a percent stays in
            // the card's tip field alone.
            if (st == SM_DONE && empty(percent))
                K_hash_dict_insert(txn->pos.request, "examount", text);
        }
    }
    // Must come last: percent and amount point into this dictionary and are still tested above.
    K_hash_dict_destroy(r);
    return st;
}

// ------------------------------------------------------------ cashback

bool cashback_applies(txn_t *txn)
{
    // Needs a debit, other debit or EBT cash card, a grocery or retail sale, a configured cashback
    // amount, and a request that has no cashback yet and does not forbid it.
    const uint32_t industry = merchinfo_industry(txn);
    if (!txn->dev.device || !(txn->card.card_class & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT | CARDCLASS_EBTCB)) ||
        txn_action_class(txn) != ACTION_CLASS_SALE || (industry != kIndGrocery && industry != kIndRetail) ||
        !empty(txn_req(txn, "cashbackamount")) || empty(config_get(CONFIG_PRAVINE_CASHBACKAMOUNT)) ||
        !(txn->dev.caps & KD_CAP_AMOUNT_SELECT) || (txn->pos.flags & FLAG_NOCASHBACK))
        return false;
    // Contactless without chip data is turned down at once. A card with neither bit set needs no
    // further check, and a chip card must also pass the test of its cardholder verification below.
    const bool chip = txn->card.card_data & 1, contactless = txn->card.card_data & 8;
    if (contactless && !chip)
        return false;
    if (!chip)
        return true;
    // The chip data comes out of the store as plain text, so it is held only for this one check
    // and released with the store's own function. If there is none, cashback_cvm_allows() answers
    // no.
    char *icc = securestore_get_str(txn->card.card_store, "icc");
    const int allows = cashback_cvm_allows(icc, contactless);
    securestore_plain_free(icc);
    return allows;
}

// Runs again after each over-maximum message, so all the conditions are tested afresh before the
// question is repeated.
int cashback_check(void *data, uint32_t *) { return cashback_applies(flow_txn(data)) ? SM_NEXT : SM_DONE; }

int cashback_request(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    return flow_devop_started(txn, KD_dev_select_amount(txn->dev.device, KD_AMOUNT_CASHBACK, txn_device_txn_type(txn),
                                                        static_cast<uint64_t>(total_of(txn)), devop_done_cb,
                                                        txn_token(txn)),
                              "Could not request cashback selection, %s");
}

// Ends the flow with an accepted amount, with no cashback when the answer is empty or canceled, or
// with an error. Only an amount over the maximum keeps the flow going.
int cashback_take(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_DONE;
    if (code != KD_RESULT_SUCCESS) {
        st = take_failure(txn, code, r, true);
    } else if (const char *amount = r ? K_hash_dict_get(r, "amount") : nullptr; !empty(amount)) {
        int64_t cents = 0;
        // The maximum itself is still accepted. With the default of 10000 cents, the answer
        // "10000" is taken and "10001" leads to the message.
        if (!prompt_plain_number(amount, &cents)) {
            st = refuse_answer(txn, "cashback amount");
        } else if (cents > cashback_max_cents(config_get(CONFIG_PRAVINE_CASHBACKMAX))) {
            *next = CB_OVER_MAX_SHOW; // the message, then the question again
            // SM_NEXT goes together with the state set above; SM_DONE would end the flow without
            // asking again.
            st = SM_NEXT;
        } else {
            char text[32];
            st = set_amount(txn, txn->card.cashback, cents, text, sizeof text, "cashback amount");
        }
    }
    K_hash_dict_destroy(r);
    return st;
}

int over_max_show(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // If the device cannot show text, or the message does not start, there is no operation to wait
    // for, so the wait, take and pause steps are all skipped and the question is asked again
    // directly.
    if (!(txn->dev.caps & kCapDisplay) ||
        KD_dev_display_message(txn->dev.device, kMsgCashbackMax, devop_done_cb, txn_token(txn)) != KD_RESULT_SUCCESS)
        *next = CB_CHECK;
    return SM_NEXT;
}

// Takes and drops a device result whatever it is.
int take_drop(void *data, uint32_t *)
{
    // The result code is ignored, so a message, pause or clearing that fails on the device still
    // lets the flow go on.
    devop_take_result(flow_txn(data), nullptr);
    return SM_NEXT;
}

// The outcome of the pause is not looked at. The loop ends when the customer gives an amount
// within the maximum, gives none or cancels, when the operation fails, or when the check no longer
// applies.
int back_to_check(void *, int, uint32_t *next)
{
    *next = CB_CHECK;
    return SM_NEXT;
}

// ------------------------------------------------------ confirmations

int confirm_amount_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const int64_t total = total_of(txn);
    // A total of 0 also stands for one that could not be computed, so no question with a
    // meaningless amount is put to the customer.
    if (!(txn->dev.caps & KD_CAP_CONFIRM) || empty(txn_req(txn, "amount")) || total == 0)
        return SM_DONE;
    char question[64];
    amount_question(device_prompt(txn, kMsgAmountOk), total, question, sizeof question);
    return flow_devop_started(txn, KD_dev_confirm(txn->dev.device, question, devop_done_cb, txn_token(txn)),
                              "Failed to request confirmation, %s");
}

int confirm_amount_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    // Success only means that the device answered. The customer agreed only if "confirmed" is
    // true; a missing result or value counts as no and cancels the transaction below.
    if (code == KD_RESULT_SUCCESS && K_str_istrue(r ? K_hash_dict_get(r, "confirmed") : nullptr)) {
        st = SM_NEXT;
    } else if (code == KD_RESULT_SUCCESS || code == KD_RESULT_CANCEL) {
        txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
        st = SM_ERROR;
    } else {
        txn_set_result_msg(txn, RESULT_DEVICE_OP_FAILED, "%s", result_error_text(r, "Failed to confirmation amount"));
        st = SM_ERROR;
    }
    K_hash_dict_destroy(r);
    return st;
}

int confirm_food_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const char *food = txn_req(txn, "p_foodamount");
    int64_t cents = 0;
    // When the food amount is the whole total, a separate question would add nothing: 1500 of 1500
    // cents is skipped, 1500 of 2000 is asked. If the total is unusable it reads as 0, which a
    // positive food amount never equals, so the question is still asked.
    if (!(txn->dev.caps & KD_CAP_CONFIRM) || empty(food) || K_atofi100_ex(food, &cents) != K_OK || cents <= 0 ||
        cents == total_of(txn))
        return SM_DONE;
    char question[24];
    amount_question(device_prompt(txn, kMsgFoodAmount), cents, question, sizeof question);
    // A question that does not start ends the flow as done, without setting an error on the
    // transaction.
    return KD_dev_confirm(txn->dev.device, question, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS ? SM_NEXT
                                                                                                    : SM_DONE;
}

// Step 3 of the food-amount and retry questions: yes goes on, no (or a
// cancel) fails.
int confirm_take(txn_t *txn, bool cancel_reads_answer)
{
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st;
    if (code == KD_RESULT_SUCCESS || code == KD_RESULT_CANCEL) {
        // A cancel is read like a success: the "confirmed" value decides, and without it the
        // answer is no.
        if (K_str_istrue(r ? K_hash_dict_get(r, "confirmed") : nullptr)) {
            st = SM_NEXT;
        } else {
            // With the flag set, as for a retry, the step still fails but leaves the transaction's
            // result message as it was.
            if (!cancel_reads_answer)
                txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
            st = SM_ERROR;
        }
    } else {
        // Cancels are handled above, so only other codes, such as a correction or a device
        // failure, get here.
        st = take_failure(txn, code, r, false);
    }
    K_hash_dict_destroy(r);
    return st;
}

int confirm_food_take(void *data, uint32_t *) { return confirm_take(flow_txn(data), false); }

// The refused payment's answer stays the transaction's answer when the
// customer declines the retry.
int confirm_retry_take(void *data, uint32_t *) { return confirm_take(flow_txn(data), true); }

int confirm_retry_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const uint32_t kind = txn->exchange.retry_kind;
    // With no way to ask, RETRY_RESEND and RETRY_INSERT keep their kind, and any other kind is
    // reset to RETRY_NONE so that no retry happens without the customer's consent.
    if (!txn->dev.device || (txn->pos.flags & FLAG_GUIONLY) || !(txn->dev.caps & KD_CAP_CONFIRM)) {
        // Nobody to ask: a forced retry goes ahead, anything else stops.
        if (kind != RETRY_RESEND && kind != RETRY_INSERT)
            txn->exchange.retry_kind = RETRY_NONE;
        return SM_DONE;
    }
    // Nothing to ask: either no retry has been decided on, or it is a resend, which needs no
    // consent. The kind is left unchanged.
    if (kind == RETRY_UNDECIDED || kind == RETRY_NONE || kind == RETRY_RESEND)
        return SM_DONE;
    const int prompt = kind == RETRY_PIN || kind == RETRY_PIN_LAST ? kMsgPinError : kMsgError;
    // The text comes from the reply's "printdata", then its "verbiage", and last from the prompt
    // table, so the customer sees the most specific message there is.
    const char *message = txn->answer.reply ? K_hash_dict_get(txn->answer.reply, "printdata") : nullptr;
    if (empty(message))
        message = txn->answer.reply ? K_hash_dict_get(txn->answer.reply, "verbiage") : nullptr;
    if (empty(message))
        message = txn_prompt(txn, prompt);
    // Room for 23 characters and the terminator, the same limit that retry_question() keeps.
    char question[24];
    retry_question(message, txn_prompt(txn, kMsgRetry), question, sizeof question);
    return KD_dev_confirm(txn->dev.device, question, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS ? SM_NEXT
                                                                                                    : SM_DONE;
}

// ------------------------------------------------------------ zip code

int zip_check(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // The zip is asked for only on a credit card with address verification on, and not when the
    // key flag is set or the card store already has a zip.
    if (!txn->dev.device || !(txn->dev.caps & KD_CAP_FREEFORM) || !(txn->pos.flags & FLAG_AVS) || (txn->pos.flags & FLAG_KEY) ||
        !(txn->card.card_class & CARDCLASS_CREDIT) || securestore_get(txn->card.card_store, "zip", nullptr))
        return SM_DONE;
    return SM_NEXT;
}

int zip_request(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    return flow_devop_started(txn, KD_dev_input(txn->dev.device, KD_INPUT_ZIP, devop_done_cb, txn_token(txn)),
                              "Failed to request zip code, %s");
}

int zip_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    if (code == KD_RESULT_SUCCESS) {
        const char *zip = r ? K_hash_dict_get(r, "input") : nullptr;
        // An empty answer is not an error: nothing is stored and the flow goes on without a zip.
        if (!empty(zip) && !securestore_put(txn->card.card_store, "zip", zip)) {
            txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Could not store card data");
            st = SM_ERROR;
        }
    } else if (code == KD_RESULT_CANCEL) {
        txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
        st = SM_ERROR;
    } else if (code == KD_RESULT_CORRECTION) {
        // The customer steps back (the transaction flow returns to the
        // card class question).
        txn->card.correction = 1;
        st = SM_DONE;
    } else {
        txn_set_result_msg(txn, RESULT_DEVICE_OP_FAILED, "%s", result_error_text(r, "Failed to get zip code"));
        st = SM_ERROR;
    }
    // The result holds the zip the customer typed, so it goes through the wiping destroy and not
    // the plain one used for the other answers.
    prompts::wipe_destroy(r);
    return st;
}

// ------------------------------------------------------ delay, clear

int delay_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // A pause that cannot be started is simply left out.
    return KD_dev_delay(txn->dev.device, 2000, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS ? SM_NEXT : SM_DONE;
}

int clear_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & kCapDisplay))
        return SM_DONE;
    // A null string in place of a text is the request to clear the screen.
    return KD_dev_display_string(txn->dev.device, nullptr, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS ? SM_NEXT
                                                                                                          : SM_DONE;
}

K_state_machine_t *machine(uint32_t ndescr, const char *name)
{
    return K_state_machine_create(ndescr, name, 0);
}

void insert(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr, K_state_handler_t h)
{
    K_state_machine_insert_state(m, id, ndescr, descr, h, nullptr, nullptr);
}

} // namespace

extern "C" {

// --------------------------------------------------- arithmetic, parsing

int prompt_plain_number(const char *text, int64_t *out)
{
    // Accepts digits only: "1250" gives 1250, while "12.50", "-5", " 7" and an empty text return 0
    // and leave *out untouched.
    if (empty(text))
        return 0;
    int64_t v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        // Both steps are checked, as either can pass the range. 9223372036854775807 is the highest
        // value accepted; with a last digit of 8, the addition overflows and the text is refused.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, *p - '0', &v))
            return 0;
    }
    if (out)
        *out = v;
    return 1;
}

int tip_from_percent(int64_t amount_cents, const char *percent, int64_t *tip_cents)
{
    int64_t p = 0, product = 0, sum = 0;
    if (amount_cents < 0 || !prompt_plain_number(percent, &p) || __builtin_mul_overflow(amount_cents, p, &product))
        return 0;
    // The division drops any fraction of a cent: 1999 cents at 15 percent is 29985 / 100 = 299.
    const int64_t tip = product / 100;
    // The sum is worked out only for its range check; a tip that fits by itself is still refused
    // if amount and tip together do not.
    if (__builtin_add_overflow(amount_cents, tip, &sum))
        return 0;
    if (tip_cents)
        *tip_cents = tip;
    return 1;
}

int prompt_cents_text(int64_t cents, char *buf, size_t size)
{
    if (!buf || !size)
        return 0;
    buf[0] = 0;
    // A negative value must be stopped here, since the unsigned casts below would turn it into a
    // huge amount. The buffer is already an empty string by then.
    if (cents < 0)
        return 0;
    // The cents are padded to two digits: 5 becomes "0.05" and 1250 becomes "12.50".
    const int n = std::snprintf(buf, size, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
                                static_cast<unsigned long long>(cents % 100));
    // snprintf returns the length it needed, so a value of size or more means the text was cut. A
    // cut amount would read as a different number, so the buffer is emptied instead.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = 0;
        return 0;
    }
    return 1;
}

int64_t cashback_max_cents(const char *ini_value)
{
    int64_t v = 0;
    // A missing, unreadable, zero or negative setting falls back to 10000 cents, which is 100.00.
    // Setting the maximum to 0 therefore does not turn cashback off; an empty cashback amount
    // setting does, in cashback_applies().
    if (empty(ini_value) || K_atofi100_ex(ini_value, &v) != K_OK || v <= 0)
        return 10000;
    return v;
}

int cashback_cvm_allows(const char *icc, int contactless)
{
    if (empty(icc))
        return 0;
    K_hash_dict_t *tlv = K_tlv_parse_tlv(icc, nullptr, 0);
    if (!tlv)
        return 0;
    // 9F34 is the EMV tag for the cardholder verification results; the method used is in its first
    // byte, the first two hex digits of this text.
    const char *cvm = K_tlv_tag_get_data_raw(tlv, "9F34");
    int allows = 0;
    if (cvm && std::strlen(cvm) >= 2 && K_str_icmp(cvm, "000000") != 0 && K_str_icmp(cvm, "3F0000") != 0) {
        unsigned byte = 0;
        if (std::sscanf(cvm, "%2x", &byte) == 1) {
            // The mask drops the two top bits, which are not part of the method: "42" and "02"
            // both give 2 and allow cashback. "44" gives 4, which allows it for a contact chip but
            // not for contactless.
            switch (byte & 0x3F) {
            case 2:
            case 3:
            case 5: allows = 1; break;
            case 1:
            case 4: allows = !contactless; break;
            default: break;
            }
        }
    }
    prompts::wipe_destroy(tlv); // it holds the card number
    return allows;
}

// Builds "message -retry?" in at most 23 characters by shortening the message, so the question at
// the end stays whole. "Card declined by issuer" with "Retry" has an 8-character suffix, which
// leaves 15 for the message: "Card declined b -Retry?".
void retry_question(const char *message, const char *retry, char *out, size_t size)
{
    if (!out || !size)
        return;
    const std::string word = retry ? retry : "";
    const std::string suffix = " -" + word + "?";
    const size_t cap = std::min<size_t>(size - 1, 23);
    std::string q;
    // A retry word of 21 or more characters makes a suffix too long for the line, so the message
    // and the dash are dropped and only the word and its question mark are kept.
    if (suffix.size() >= 24) {
        q = word + "?";
    } else {
        // Without this test, a buffer smaller than the suffix would make the unsigned subtraction
        // wrap to a huge length.
        const size_t room = cap > suffix.size() ? cap - suffix.size() : 0;
        q = std::string(message ? message : "").substr(0, room) + suffix;
    }
    // The last cut covers what the steps above leave too long, such as a long retry word or a
    // small buffer, so that the copy and its terminator fit in size bytes.
    q.resize(std::min(q.size(), cap));
    std::memcpy(out, q.data(), q.size());
    out[q.size()] = 0;
}

// ------------------------------------------------------------- builders

K_state_machine_t *flow_tip(void)
{
    K_state_machine_t *m = machine(STATUS_TIP, "Tip");
    if (!m)
        return nullptr;
    insert(m, TIP_CHECK, STATUS_WORKING, "Checking tip", tip_check);
    insert(m, TIP_REQUEST, STATUS_TIP, "Requesting tip", tip_request);
    // devop_wait sits between the handler that starts an operation and the one that takes its
    // result. tip_take() must not run before the device has answered.
    insert(m, TIP_WAIT, STATUS_TIP, "Waiting for tip selection", devop_wait);
    insert(m, TIP_TAKE, STATUS_WORKING, "Processing tip selection", tip_take);
    return m;
}

K_state_machine_t *flow_cashback(void)
{
    const uint32_t s = STATUS_CASHBACK;
    K_state_machine_t *m = machine(s, "Cashback");
    if (!m)
        return nullptr;
    insert(m, CB_CHECK, STATUS_WORKING, "Checking cashback configuration", cashback_check);
    insert(m, CB_REQUEST, s, "Requesting cashback", cashback_request);
    insert(m, CB_WAIT, s, "Waiting for cashback selection", devop_wait);
    insert(m, CB_TAKE, s, "Processing cashback amount", cashback_take);
    insert(m, CB_OVER_MAX_SHOW, s, "Showing cashback over max message", over_max_show);
    insert(m, CB_OVER_MAX_WAIT, s, "Showing cashback over max message", devop_wait);
    insert(m, CB_OVER_MAX_TAKE, s, "Showing cashback over max message", take_drop);
    // The pause is a whole machine of its own, built here and run as one state. It gives the
    // customer time to read the message before back_to_check() returns to the question.
    flow_insert_sub(m, CB_DELAY, s, "Showing cashback over max message", flow_delay(), nullptr, back_to_check);
    return m;
}

K_state_machine_t *flow_confirm_amount(void)
{
    // The start handler decides whether the question applies. When it returns SM_DONE, the wait
    // and the take are not reached, so there is no separate check state as in the tip and cashback
    // flows.
    return prompts::question_flow(STATUS_CONFIRMAMOUNT, "Confirm amount", "Requesting amount confirmation",
                                  confirm_amount_start, "Waiting for amount confirmation",
                                  "Processing amount confirmation", confirm_amount_take);
}

K_state_machine_t *flow_confirm_food_amount(void)
{
    return prompts::question_flow(STATUS_CONFIRMFOOD, "Confirm food amount", "Requesting food amount confirmation",
                                  confirm_food_start, "Waiting for food amount confirmation",
                                  "Processing food amount confirmation", confirm_food_take);
}

K_state_machine_t *flow_confirm_retry(void)
{
    return prompts::question_flow(STATUS_CONFIRMRETRY, "Confirm retry", "Requesting retry confirmation",
                                  confirm_retry_start, "Waiting for retry confirmation",
                                  "Processing retry confirmation", confirm_retry_take);
}

K_state_machine_t *flow_zip_device(void)
{
    const uint32_t s = STATUS_INPUT;
    K_state_machine_t *m = machine(s, "Zip code - device");
    if (!m)
        return nullptr;
    insert(m, ZIP_CHECK, s, "Checking for zip code entry", zip_check);
    insert(m, ZIP_REQUEST, s, "Requesting zip code", zip_request);
    insert(m, ZIP_WAIT, s, "Requesting zip code", devop_wait);
    insert(m, ZIP_TAKE, STATUS_WORKING, "Requesting zip code", zip_take);
    return m;
}

K_state_machine_t *flow_delay(void)
{
    K_state_machine_t *m = machine(STATUS_WORKING, "Delay");
    // If the machine could not be created, no step is inserted and the null is passed on to the
    // caller.
    if (m)
        flow_insert_device_step(m, DELAY_START, STATUS_WORKING, "Waiting", delay_start, take_drop, nullptr);
    return m;
}

K_state_machine_t *flow_clear_screen(void)
{
    K_state_machine_t *m = machine(STATUS_WORKING, "Clear screen");
    // take_drop() is used here too, so a screen that fails to clear does not stop the transaction.
    if (m)
        flow_insert_device_step(m, CLEAR_START, STATUS_WORKING, "Clearing device screen", clear_start, take_drop, nullptr);
    return m;
}

void flows_prompts_register(void)
{
    // The builder functions themselves are handed over and none is called here. This must run
    // before a flow looks up one of these sub-flows by its id.
    flow_sub_register(FLOW_SUB_PIN, flow_pin);
    flow_sub_register(FLOW_SUB_SECURITY_CODE, flow_security_code);
    flow_sub_register(FLOW_SUB_MAC_GENERATE, flow_mac_generate);
    flow_sub_register(FLOW_SUB_MAC_VERIFY, flow_mac_verify);
    flow_sub_register(FLOW_SUB_LOAD_MAC_KEYS, flow_load_mac_keys);
    flow_sub_register(FLOW_SUB_TIP, flow_tip);
    flow_sub_register(FLOW_SUB_CASHBACK, flow_cashback);
    flow_sub_register(FLOW_SUB_CONFIRM_AMOUNT, flow_confirm_amount);
    flow_sub_register(FLOW_SUB_CONFIRM_FOOD_AMOUNT, flow_confirm_food_amount);
    flow_sub_register(FLOW_SUB_CONFIRM_RETRY, flow_confirm_retry);
    flow_sub_register(FLOW_SUB_ZIP_DEVICE, flow_zip_device);
    flow_sub_register(FLOW_SUB_DELAY, flow_delay);
    flow_sub_register(FLOW_SUB_CLEAR_SCREEN, flow_clear_screen);
    flow_sub_register(FLOW_SUB_SIGNATURE, flow_signature);
}

} // extern "C"
