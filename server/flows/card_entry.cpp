// Getting the card data: "Card entry" (the payment on the device or a swipe
// on the dialog, or keyed entry), "Key" (device or dialog), "Swipe" outside
// a payment (device or dialog), "Card request" (the cardrequest action: card
// data back only for a card the payment server does not know as a payment
// card) and "Fallback message" (why the last entry failed). Everything that
// comes in lands in the record's encrypted card store.
#include <cstring>
#include <initializer_list>

#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/dialog_use.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/flows_txn.h"
#include "pravine/gui.h"
#include "pravine/keyed_capture.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

// The states of flow_card_entry().
enum : uint32_t {
    CE_ENTRY_START = 1,
    CE_ENTRY_PAYMENT = 2,
    CE_ENTRY_KEY = 3,
};

// The states of flow_key().
enum : uint32_t {
    KEY_CHOOSE = 1,
    KEY_DEVICE = 2,
    KEY_GUI = 3,
};

// The states of flow_key_gui().
enum : uint32_t {
    KEY_GUI_SHOW = 1,
    KEY_GUI_TAKE = 2,
};

// The states of flow_swipe().
enum : uint32_t {
    SWIPE_CHOOSE = 1,
    SWIPE_DEVICE = 2,
    SWIPE_GUI = 3,
};

// The states of flow_swipe_gui().
enum : uint32_t {
    SWIPE_GUI_SHOW = 1,
    SWIPE_GUI_TAKE = 2,
};

// The states of flow_card_request().
enum : uint32_t {
    CR_REQUEST_START = 1,
    CR_SWIPE = 2,
    CR_SWIPE_SEND = 3,
    CR_REQUEST_FINISH = 4,
};

// The states of flow_fallback_message().
enum : uint32_t {
    FM_FALLBACK_SHOW = 1,
    FM_FALLBACK_SHOW_WAIT = 2,
    FM_FALLBACK_TAKE = 3,
    FM_DELAY = 4,
};

// A key that is absent and one present with an empty value count the same in the checks below.
bool empty(const char *s) { return !s || !*s; }

// Lets a handler branch in its return statement. Handlers that return a plain SM_NEXT leave *next
// untouched and name no target.
int goto_state(uint32_t *next, uint32_t id)
{
    *next = id;
    return SM_NEXT;
}

// ------------------------------------------------------------ card entry

int entry_start(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // The counter is only read here: with 0 or 1 attempts behind it the record gets another one,
    // with 2 the flow ends before the card data is reset.
    if (txn->card.entry_attempts >= 2) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Could not capture card data");
        return SM_ERROR;
    }
    // Must come before either branch: both end in a merge into the card store, and a new entry
    // should not mix with what an earlier attempt left there.
    txn_reset_card_data(txn);
    return goto_state(next, txn_card_not_present(txn) ? CE_ENTRY_KEY : CE_ENTRY_PAYMENT);
}

// ------------------------------------------------------------------ key

int key_choose(void *data, uint32_t *next)
{
    const txn_t *txn = flow_txn(data);
    // The dialog is chosen without a device, and also with one attached if the request carries
    // FLAG_GUIONLY.
    return goto_state(next, !txn->dev.device || (txn->pos.flags & FLAG_GUIONLY) ? KEY_GUI : KEY_DEVICE);
}

// Only starts the entry. The typed data arrives later through devop_done_cb and is picked up by
// key_device_take.
int key_device_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // A bit mask: 1 for any class but gift, 2 with FLAG_CVV, 4 with FLAG_AVS. A non-gift request
    // with both flags gives 7, a gift request with FLAG_CVV alone gives 2. The dialog's mask in
    // key_gui_show assigns 2 and 4 the other way round, so the two must not be shared.
    uint32_t verify = (txn->pos.requested_class & CARDCLASS_GIFT) ? 0 : 1;
    if (txn->pos.flags & FLAG_CVV)
        verify |= 2;
    if (txn->pos.flags & FLAG_AVS)
        verify |= 4;
    int ok = 0;
    const int64_t total = txn_total_cents(txn, &ok);
    // Checked before the total is cast to unsigned for the device call; without a valid total the
    // device is not asked at all.
    if (!ok) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", txn_total_problem(txn));
        return SM_ERROR;
    }
    // The callback is given the record's token, not its pointer. The call's immediate result goes
    // to flow_devop_started with the text for a failed start.
    return flow_devop_started(txn,
                              KD_dev_keyed(txn->dev.device, txn_device_txn_type(txn), static_cast<uint64_t>(total),
                                           static_cast<KD_keyed_verify_t>(verify), devop_done_cb, txn_token(txn)),
                              "Keyed failed, %s");
}

// Second half of the step begun by key_device_start: takes the result, has its code judged, and
// merges the card data only if the status is still SM_NEXT.
int key_device_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *result = nullptr;
    const KD_result_t rc = devop_take_result(txn, &result);
    // A status other than SM_NEXT passes through unchanged, and the result is then not looked at
    // for card data.
    int st = flow_devop_taken_correctable(txn, rc, result, RESULT_DEVICE_OP_FAILED, "Failure");
    if (st == SM_NEXT) {
        const char *a = K_hash_dict_get(result, "e_account"), *d = K_hash_dict_get(result, "e_datafield");
        // Either encrypted field is enough. With both missing the entry is refused before
        // card_merge, so clear data from the device never reaches the card store.
        if ((txn->pos.flags & FLAG_ENCRYPTEDONLY) && empty(a) && empty(d)) {
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Encrypted keyed requested, but unencrypted output received");
            st = SM_ERROR;
        } else {
            card_merge(txn, result);
        }
    }
    // The one exit for success and refusal alike, so the result is released on both; an early
    // return above would leak it.
    entry_data_free(result);
    return st;
}

int key_gui_show(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Refused before the dialog opens, so the clerk is not asked for a number that could not be
    // used.
    if (txn->pos.flags & FLAG_ENCRYPTEDONLY) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Encrypted keyed data not supported with the GUI");
        return SM_ERROR;
    }
    // The dialog's own mask: 1 for any class but gift, 2 with FLAG_AVS, 4 with FLAG_CVV, 8 with
    // FLAG_GIFTPIN. A non-gift request with FLAG_CVV alone gives 5 here, but 3 in
    // key_device_start.
    int fields = (txn->pos.requested_class & CARDCLASS_GIFT) ? 0 : 1;
    if (txn->pos.flags & FLAG_GIFTPIN)
        fields |= 8;
    if (txn->pos.flags & FLAG_AVS)
        fields |= 2;
    if (txn->pos.flags & FLAG_CVV)
        fields |= 4;
    // Account, expiry and zip from the request are offered as prefilled values; the cv is not.
    // key_gui_take must therefore compare what comes back with the request.
    gui_show_keyed(fields, gui_done_cb, txn_token(txn), txn_req(txn, "account"), txn_req(txn, "expdate"),
                   txn_req(txn, "zip"));
    return SM_NEXT;
}

// Waits for the dialog's entry, then brings the request into line with it before merging it into
// the card store.
int key_gui_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Any other entry type means the keyed data is not there yet, so the flow stays in this state.
    if (gui_entry_type() != GUI_ENTRY_KEYED)
        return SM_WAIT;
    K_hash_dict_t *entry = gui_entry_data();
    gui_show_status();
    // With no entry at all every field counts as missing, so account and expdate are then both
    // dropped from the request.
    auto missing = [&](const char *k) { return !entry || empty(K_hash_dict_get(entry, k)); };
    // A prefilled field the clerk erased must not reach the payment server.
    for (const char *k : {"account", "expdate"})
        if (missing(k))
            K_hash_dict_remove(txn->pos.request, k);
    // Only when the zip was asked for: without FLAG_AVS an absent zip says nothing about the
    // clerk's intent, and the request keeps its own.
    if ((txn->pos.flags & FLAG_AVS) && missing("zip"))
        K_hash_dict_remove(txn->pos.request, "zip");
    // The same rule for the cv: one sent with the request is dropped if the clerk was asked for it
    // and left it empty.
    if ((txn->pos.flags & FLAG_CVV) && missing("cv"))
        K_hash_dict_remove(txn->pos.request, "cv");
    card_merge(txn, entry);
    gui_entry_data_free(entry);
    return SM_DONE;
}

// ---------------------------------------------------------------- swipe

int swipe_choose(void *data, uint32_t *next)
{
    const txn_t *txn = flow_txn(data);
    // All three must hold. A dialog that can take swipes is still passed over while a device is
    // attached, and every other combination goes to SWIPE_DEVICE.
    const bool dialog = txn->dev.dialog_in_use && (gui_capabilities() & GUI_CAP_SWIPE) && !txn->dev.device;
    return goto_state(next, dialog ? SWIPE_GUI : SWIPE_DEVICE);
}

int swipe_device_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    return flow_devop_started(txn, KD_dev_nonfinancial_swipe(txn->dev.device, devop_done_cb, txn_token(txn)),
                              "Swipe failed, %s");
}

// Works as key_device_take does, except that a bad read is reported with a result code of its own.
int swipe_device_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *result = nullptr;
    const KD_result_t rc = devop_take_result(txn, &result);
    // A bad read skips the common handling of device results, which would otherwise be handed
    // RESULT_DEVICE_OP_FAILED for it.
    int st = rc == KD_RESULT_BADREAD ? SM_ERROR : flow_devop_taken_correctable(txn, rc, result, RESULT_DEVICE_OP_FAILED, "Failure");
    if (rc == KD_RESULT_BADREAD)
        txn_set_result_msg(txn, RESULT_BAD_READ, "%s", result_error_text(result, "Bad read"));
    if (st == SM_NEXT) {
        // Tested before the merge, so a swipe that came back in clear is dropped with the result
        // and not stored.
        if ((txn->pos.flags & FLAG_ENCRYPTEDONLY) && empty(K_hash_dict_get(result, "e_trackdata"))) {
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Encrypted swipe requested, but unencrypted output received");
            st = SM_ERROR;
        } else {
            card_merge(txn, result);
        }
    }
    // Comes last because the bad read message above is taken from this result.
    entry_data_free(result);
    return st;
}

int swipe_gui_show(void *data, uint32_t *)
{
    gui_show_swipe(gui_done_cb, txn_token(flow_txn(data)));
    return SM_NEXT;
}

// Waits for a swipe on the dialog and stores it. The entry is fetched before the dialog returns to
// its status view.
int swipe_gui_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (gui_entry_type() != GUI_ENTRY_SWIPE)
        return SM_WAIT;
    K_hash_dict_t *entry = gui_entry_data();
    card_merge(txn, entry);
    gui_entry_data_free(entry);
    gui_show_status();
    // This check reads the card store, not the entry, so it has to follow the merge.
    if ((txn->pos.flags & FLAG_ENCRYPTEDONLY) && !card_has(txn, "e_trackdata")) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Encrypted swipe requested, but unencrypted output received");
        return SM_ERROR;
    }
    // A swipe where no chip reader was offered, at a merchant that takes
    // chip cards: the payment server is told it is a fallback.
    if ((txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART)) && (merchinfo_features(txn) & MERCH_FEATURE_EMV))
        txn->card.emv_fallback = 1;
    return SM_DONE;
}

// --------------------------------------------------------- card request

int request_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Only bit 2 of the setting counts: 2 and 3 allow the request, 0 and 1 refuse it.
    if (config_unsupported_card() & 2)
        return SM_NEXT;
    txn_set_result_msg(txn, RESULT_INVALID_PARAM, "request not enabled");
    return SM_ERROR;
}

// Stands where the other sub flows use post_pass_status: a finished swipe must also have left
// clear track data before the flow goes on to the server. If the swipe itself failed, no new
// message is set here.
int request_swipe_post(void *data, int sub_status, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (sub_status != SM_DONE)
        return SM_ERROR;
    // A swipe that yielded only e_trackdata stops here, since request_send_pre sends the clear
    // trackdata.
    if (card_has(txn, "trackdata"))
        return SM_NEXT;
    txn_set_result_msg(txn, RESULT_CARD_NOT_SUPPORTED, "Missing unencrypted trackdata");
    return SM_ERROR;
}

int request_send_pre(void *data, int *, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_insert(txn->exchange.server_params, "action", "cardtype");
    // A plain copy out of the encrypted store, released as soon as it has been put into the
    // parameters.
    char *track = securestore_get_str(txn->card.card_store, "trackdata");
    if (track)
        K_hash_dict_insert(txn->exchange.server_params, "trackdata", track);
    securestore_plain_free(track);
    return 1;
}

// Decides from the server's cardtype: none is an error, "unknown" returns the card data, and any
// other type is refused as a financial card.
int request_finish(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const char *type = flow_server_value(txn, "cardtype");
    if (!type || !*type) {
        // No card type came (the payment server was not reached, timed out
        // or refused the card data): nothing says the card is a payment
        // card, nor that it is none.
        const char *v = flow_server_value(txn, "verbiage");
        // The server's own wording is preferred and passed as an argument, so a percent sign in it
        // is not read as a format.
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", v && *v ? v : "No card type returned");
        return SM_ERROR;
    }
    // The comparison ignores case, so "Unknown" passes too.
    if (K_str_icmp(type, "unknown") != 0) {
        txn_set_result_msg(txn, RESULT_CARD_NOT_SUPPORTED, "financial card");
        return SM_ERROR;
    }
    // Reached only for a type of "unknown"; moving it above either check would give out data of a
    // card that may be a payment card.
    card_nonfinancial_reply(txn);
    return SM_DONE;
}

// ----------------------------------------------------- fallback message

int fallback_show(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Nothing to show the text on: the flow ends as done, without an error and without the delay.
    if (!txn->dev.device || !(txn->dev.caps & TXN_CAP_DISPLAY))
        return SM_DONE;
    // The order of the tests decides: contactless comes before fallback_state 2, and that before
    // chip. Card data with both the contactless and chip bits gives 41; chip with fallback_state 2
    // gives 6; none of them leaves 39.
    int id = 39;
    if (txn->card.card_data & CARDDATA_CONTACTLESS)
        id = 41;
    else if (txn->card.fallback_state == 2)
        id = 6;
    else if (txn->card.card_data & CARDDATA_CHIP)
        id = 40;
    const char *text = KD_msg_to_string(static_cast<KD_language_t>(txn_language(txn)), id);
    // The message is a courtesy: if the display cannot be started the flow is simply done, and no
    // result message is set.
    return KD_dev_display_string(txn->dev.device, text ? text : "", devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS
               ? SM_NEXT
               : SM_DONE;
}

// The result is taken and destroyed, but its code is ignored: a display that failed does not stop
// the flow.
int fallback_take(void *data, uint32_t *)
{
    K_hash_dict_t *result = nullptr;
    devop_take_result(flow_txn(data), &result);
    K_hash_dict_destroy(result);
    return SM_NEXT;
}

K_state_machine_t *with_gui_cleanup(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr,
                                    K_state_handler_t fn)
{
    // The cleanup stays this function's to destroy after the state has been inserted.
    K_state_machine_t *cleanup = flow_cleanup_gui();
    K_state_machine_insert_state(m, id, ndescr, descr, fn, cleanup, nullptr);
    K_state_machine_cleanup_destroy(cleanup);
    return m;
}

} // namespace

extern "C" {

// entry_start names which of the two sub flows runs. Both are built beforehand, and the status of
// the one that ran is handed on by post_pass_status.
K_state_machine_t *flow_card_entry(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARD, "Card entry", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, CE_ENTRY_START, STATUS_CARD, "Starting card entry", entry_start, nullptr, nullptr);
    flow_insert_sub(m, CE_ENTRY_PAYMENT, STATUS_CARD, "Requesting card", flow_payment(), nullptr, post_pass_status);
    flow_insert_sub(m, CE_ENTRY_KEY, STATUS_KEYED, "Requesting keyed entry", flow_key(), nullptr, post_pass_status);
    return m;
}

K_state_machine_t *flow_key(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_KEYED, "Key", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, KEY_CHOOSE, STATUS_KEYED, "Starting keyed entry", key_choose, nullptr, nullptr);
    flow_insert_sub(m, KEY_GUI, STATUS_KEYED, "Requesting keyed entry", flow_key_gui(), nullptr, post_pass_status);
    flow_insert_sub(m, KEY_DEVICE, STATUS_KEYED, "Requesting keyed entry", flow_key_device(), nullptr, post_pass_status);
    return m;
}

K_state_machine_t *flow_key_device(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_KEYED, "Key - device", 0);
    if (!m)
        return nullptr;
    const char *d = "Requesting keyed entry";
    // One call adds the whole device step, beginning at id 1: key_device_start begins it and
    // key_device_take collects its result.
    flow_insert_device_step_texts(m, 1, STATUS_KEYED, d, key_device_start, d, STATUS_WORKING, d, key_device_take,
                                  nullptr);
    return m;
}

K_state_machine_t *flow_key_gui(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_KEYED, "Key - GUI", 0);
    if (!m)
        return nullptr;
    // The cleanup is attached to the state that opens the dialog; the taking state is inserted
    // without one.
    with_gui_cleanup(m, KEY_GUI_SHOW, STATUS_KEYED, "Requesting keyed entry", key_gui_show);
    K_state_machine_insert_state(m, KEY_GUI_TAKE, STATUS_KEYED, "Waiting for keyed entry", key_gui_take, nullptr, nullptr);
    return m;
}

// Built like flow_key: swipe_choose names the sub flow to run. flow_card_request uses it as its
// own sub flow.
K_state_machine_t *flow_swipe(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARD, "Swipe", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, SWIPE_CHOOSE, STATUS_CARD, "Request swipe", swipe_choose, nullptr, nullptr);
    flow_insert_sub(m, SWIPE_GUI, STATUS_CARD, "Requesting swipe", flow_swipe_gui(), nullptr, post_pass_status);
    flow_insert_sub(m, SWIPE_DEVICE, STATUS_CARD, "Requesting swipe", flow_swipe_device(), nullptr, post_pass_status);
    return m;
}

K_state_machine_t *flow_swipe_device(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARD, "Swipe - device", 0);
    if (!m)
        return nullptr;
    const char *d = "Requesting swipe";
    flow_insert_device_step_texts(m, 1, STATUS_CARD, d, swipe_device_start, d, STATUS_WORKING, d, swipe_device_take,
                                  nullptr);
    return m;
}

K_state_machine_t *flow_swipe_gui(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARD, "Swipe - GUI", 0);
    if (!m)
        return nullptr;
    with_gui_cleanup(m, SWIPE_GUI_SHOW, STATUS_CARD, "Requesting swipe", swipe_gui_show);
    K_state_machine_insert_state(m, SWIPE_GUI_TAKE, STATUS_CARD, "Waiting for swipe", swipe_gui_take, nullptr, nullptr);
    return m;
}

// Runs in order: the setting is checked, a card is swiped, its track data is sent, and the
// returned card type decides. The check comes first so that nobody swipes a card for a request
// that is not enabled.
K_state_machine_t *flow_card_request(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CARD, "Card request", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, CR_REQUEST_START, STATUS_CARD, "Starting card request", request_start, nullptr, nullptr);
    flow_insert_sub(m, CR_SWIPE, STATUS_CARD, "Requesting swipe", flow_swipe(), nullptr, request_swipe_post);
    flow_insert_kalvex_send(m, CR_SWIPE_SEND, STATUS_KALVEX, "Sending data", request_send_pre, post_kalvex_failure);
    K_state_machine_insert_state(m, CR_REQUEST_FINISH, STATUS_WORKING, "Finishing card request", request_finish, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_fallback_message(void)
{
    const char *d = "Displaying fallback message";
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Fallback message", 0);
    if (!m)
        return nullptr;
    // Only the first id is passed; 2 and 3 are set aside for the step's wait and take states,
    // which is why FM_DELAY is 4.
    flow_insert_device_step(m, FM_FALLBACK_SHOW, STATUS_WORKING, d, fallback_show, fallback_take, nullptr);
    // Reached only after a message was started on the display, since fallback_show otherwise ends
    // the flow.
    flow_insert_registered(m, FM_DELAY, STATUS_WORKING, d, FLOW_SUB_DELAY, nullptr, post_always_next);
    return m;
}

} // extern "C"
