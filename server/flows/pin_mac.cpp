// PIN entry for a debit or EBT card read from the stripe or keyed, the gift
// card's security code, MAC generation over the payment server's data, the
// load of the PIN and MAC keys an answer carries and the verification of
// the answer's MAC. An approval that a failed key load or MAC verification
// leaves unsecured is reversed with the reason "MACFAILURE".
#include <cstring>
#include <initializer_list>

#include "kdevices/kd_ops.h"
#include "kstd/codec.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/flows_prompts.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"
#include "prompts_common.h"

using prompts::set_reversal_reason;
using prompts::wipe_destroy;
using prompts::wipe_free;

namespace {

// The states of flow_mac_generate().
enum : uint32_t {
    MG_MACGEN_PARAMS = 1,
    MG_MACGEN_PARAMS_SEND = 2,
    MG_MACGEN_START = 3,
    MG_WAIT = 4,
    MG_MACGEN_TAKE = 5,
};

// The states of flow_mac_verify().
enum : uint32_t {
    MV_MACVERIFY_START = 1,
    MV_MACVERIFY_WAIT = 2,
    MV_MACVERIFY_TAKE = 3,
    MV_REVERSAL = 4,
};

// The states of flow_load_mac_keys().
enum : uint32_t {
    MK_MINI = 1,
    MK_REVERSAL = 2,
};

bool empty(const char *s) { return !s || !*s; }

bool approved(const txn_t *txn) { return txn->exchange.auth_outcome == AUTH_APPROVED; }

// The debit networks a merchant names among its card types. A debit card
// whose network the merchant does not take is refused before its PIN is
// asked for (the card type answer normally turns such a card into credit;
// this catches the combinations it leaves).
bool debit_network_refused(txn_t *txn)
{
    if (!(txn->card.card_class & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT)))
        return false;
    if (txn->card.card_class & CARDCLASS_OTHERDEBIT) {
        if (!merchinfo_takes_cardtype(txn, "otherdebit")) {
            txn_set_result_msg(txn, RESULT_INVALID_USE, "Other Debit not supported by merchant account");
            return true;
        }
        return false;
    }
    if (txn->card.debit_network == 1 && !merchinfo_takes_cardtype(txn, "mcdebit")) {
        txn_set_result_msg(txn, RESULT_INVALID_USE, "Mastercard Debit not supported by merchant account");
        return true;
    }
    if (txn->card.debit_network == 2 && !merchinfo_takes_cardtype(txn, "visadebit")) {
        txn_set_result_msg(txn, RESULT_INVALID_USE, "Visa Debit not support by merchant account");
        return true;
    }
    return false;
}

// A new entry replaces whatever PIN block an earlier one left: a PIN the
// payment server refused is never sent again.
void drop_old_pin(txn_t *txn)
{
    securestore_remove(txn->card.card_store, "pin");
    securestore_remove(txn->card.card_store, "ksn");
}

// ------------------------------------------------------------- PIN

int pin_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->card.card_data & 1)
        return SM_DONE; // the chip's kernel asks for its own PIN
    if (!(txn->card.card_class & (CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB)))
        return SM_DONE;
    if (debit_network_refused(txn))
        return SM_ERROR;
    char *pan = txn_pan(txn);
    if (empty(pan)) {
        wipe_free(pan);
        txn_set_result_msg(txn, RESULT_INVALID_USE, "Account could not be determined and is required for pin");
        return SM_ERROR;
    }
    drop_old_pin(txn);
    const KD_result_t rc = KD_dev_pin(txn->dev.device, pan, KD_PIN_KEY_DUKPT, devop_done_cb, txn_token(txn));
    wipe_free(pan);
    return flow_devop_started(txn, rc, "Pin request failed, %s");
}

// Step 3 of "PIN" and "Security code": the PIN block (and for DUKPT its key
// serial number) go into the card-data store only.
int pin_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    switch (code) {
    case KD_RESULT_SUCCESS:
        for (const char *key : {"pin", "ksn"}) {
            const char *v = r ? K_hash_dict_get(r, key) : nullptr;
            if (!empty(v) && !securestore_put(txn->card.card_store, key, v)) {
                txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Could not store card data");
                st = SM_ERROR;
            }
        }
        break;
    case KD_RESULT_CANCEL:
        txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
        st = SM_ERROR;
        break;
    case KD_RESULT_CORRECTION: txn->card.correction = 1; break;
    case KD_RESULT_TIMEOUT:
        txn_set_result_msg(txn, RESULT_TIMEOUT, "%s", result_error_text(r, "Timeout"));
        st = SM_ERROR;
        break;
    default:
        txn_set_result_msg(txn, RESULT_DEVICE_OP_FAILED, "%s", result_error_text(r, "Failure"));
        st = SM_ERROR;
        break;
    }
    wipe_destroy(r);
    return st;
}

int seccode_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!txn->dev.device || txn->card.card_class != CARDCLASS_GIFT || !(txn->pos.flags & FLAG_GIFTPIN))
        return SM_DONE;
    drop_old_pin(txn);
    return flow_devop_started(txn, KD_dev_pin(txn->dev.device, nullptr, KD_PIN_KEY_SECCODE, devop_done_cb, txn_token(txn)),
                              "Could not request security code, %s");
}

// ------------------------------------------------------ MAC generate

int macgen_params(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!txn->exchange.mac_required)
        return SM_DONE;
    if (!(txn->dev.caps & KD_CAP_MAC)) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "Device not capable of MAC generation");
        return SM_ERROR;
    }
    txn_params_add_card_data(txn);
    txn_params_add_request(txn);
    const char *action = txn_req(txn, "action");
    K_hash_dict_insert(txn->exchange.server_params, "action", "interacmac");
    K_hash_dict_insert(txn->exchange.server_params, "interacmac", action ? action : "");
    return SM_NEXT;
}

// The payment server's MAC data, Base64-decoded (new text, wipe_free);
// NULL with the result set when it is missing or does not decode.
char *decoded_macdata(txn_t *txn, const char *b64, const char *missing, uint32_t missing_code, const char *bad)
{
    if (empty(b64)) {
        txn_set_result_msg(txn, missing_code, "%s", missing);
        return nullptr;
    }
    size_t len = 0;
    int err = 0;
    auto *bytes = reinterpret_cast<char *>(K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, b64, &len, &err));
    if (!bytes || len == 0 || bytes[0] == 0) {
        if (bytes)
            explicit_bzero(bytes, len);
        K_free(bytes);
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", bad);
        return nullptr;
    }
    return bytes;
}

int macgen_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    char *macdata = decoded_macdata(txn, flow_server_value(txn, "macdata"), "Failed to retrieve MAC data",
                                    RESULT_KALVEX_ERROR, "Failed to decode MAC data");
    if (!macdata)
        return SM_ERROR;
    const KD_result_t rc = KD_dev_macgen(txn->dev.device, macdata, devop_done_cb, txn_token(txn));
    wipe_free(macdata);
    return flow_devop_started(txn, rc, "Failed to generate MAC: %s");
}

int macgen_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    if (code == KD_RESULT_SUCCESS) {
        const char *mac = r ? K_hash_dict_get(r, "mac") : nullptr;
        if (!empty(mac) && !securestore_put(txn->card.card_store, "mac", mac)) {
            txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Could not store card data");
            st = SM_ERROR;
        }
    } else if (code == KD_RESULT_CANCEL || code == KD_RESULT_TIMEOUT) {
        st = flow_devop_taken(txn, code, r, RESULT_MAC_FAILURE, "Failure");
    } else {
        txn_set_result_msg(txn, RESULT_MAC_FAILURE, "MAC generation failed: %s", result_error_text(r, "Failure"));
        st = SM_ERROR;
    }
    wipe_destroy(r);
    return st;
}

// ------------------------------------------------- reversal after MAC

// Pre of the reversal step: only an approval is undone; without one the
// step fails without a reversal.
int mac_reversal_pre(void *data, int *status, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!approved(txn)) {
        *status = SM_ERROR;
        return 0;
    }
    // The key load's own "device failure" is this same failure.
    if (txn->exchange.reversal_reason && std::strcmp(txn->exchange.reversal_reason, "DEVICEFAILURE") == 0)
        txn->exchange.reversal_reason = nullptr;
    set_reversal_reason(txn, "MACFAILURE");
    return 1;
}

int post_error(void *, int, uint32_t *) { return SM_ERROR; }

// Without a reversal flow in this build the approval cannot be undone: the
// step records why and fails, as after a failed reversal.
int mac_reversal_missing(void *data, uint32_t *)
{
    int status = SM_ERROR;
    uint32_t next = K_SM_ID_NONE;
    mac_reversal_pre(data, &status, &next);
    return SM_ERROR;
}

// -------------------------------------------------------- MAC verify

int macverify_start(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (!txn->exchange.mac_required || !approved(txn))
        return SM_DONE;
    *next = MV_REVERSAL;
    if (!txn->dev.device || !(txn->dev.caps & KD_CAP_MAC)) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "Device not capable of MAC verification");
        return SM_NEXT;
    }
    if (empty(txn->exchange.mac)) {
        txn_set_result_msg(txn, RESULT_MAC_FAILURE, "MAC missing in response");
        return SM_NEXT;
    }
    char *macdata = decoded_macdata(txn, txn->exchange.macdata, "MAC data missing in response", RESULT_MAC_FAILURE,
                                    "Failed to decode MAC data from response");
    if (!macdata)
        return SM_NEXT;
    const KD_result_t rc = KD_dev_macverify(txn->dev.device, macdata, txn->exchange.mac, devop_done_cb, txn_token(txn));
    wipe_free(macdata);
    if (flow_devop_started(txn, rc, "Failed to verify MAC: %s") != SM_NEXT)
        return SM_NEXT;
    *next = MV_MACVERIFY_WAIT;
    return SM_NEXT;
}

int macverify_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st;
    if (code == KD_RESULT_SUCCESS) {
        st = SM_DONE;
    } else if (code == KD_RESULT_CANCEL || code == KD_RESULT_TIMEOUT) {
        // The answer's MAC was never verified: the approval is undone as
        // after a failed verification, canceled by the customer or not
        // seen through in time.
        flow_devop_taken(txn, code, r, RESULT_MAC_FAILURE, "Failure");
        set_reversal_reason(txn, code == KD_RESULT_CANCEL ? "CUSTOMERCANCEL" : "MACFAILURE");
        st = SM_NEXT;
    } else {
        txn_set_result_msg(txn, RESULT_MAC_FAILURE, "MAC verification failed: %s", result_error_text(r, "Failure"));
        st = SM_NEXT;
    }
    wipe_destroy(r);
    return st;
}

// ----------------------------------------------------- Load MAC keys

// Loaded: the flow is done; not loaded: on to the reversal.
int keys_post(void *, int sub_status, uint32_t *) { return sub_status == SM_DONE ? SM_DONE : SM_NEXT; }

int keys_missing(void *, uint32_t *) { return SM_DONE; }

K_state_machine_t *machine(uint32_t ndescr, const char *name)
{
    return K_state_machine_create(ndescr, name, 0);
}

} // namespace

extern "C" {

K_state_machine_t *flow_pin(void)
{
    return prompts::question_flow(STATUS_PIN, "PIN", "Requesting PIN", pin_start, "Requesting PIN", "Requesting PIN",
                                  pin_take);
}

K_state_machine_t *flow_security_code(void)
{
    const char *d = "Requesting security code";
    return prompts::question_flow(STATUS_PIN, "Security code", d, seccode_start, d, d, pin_take);
}

K_state_machine_t *flow_mac_generate(void)
{
    const uint32_t s = STATUS_WORKING;
    K_state_machine_t *m = machine(s, "MAC generate");
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, MG_MACGEN_PARAMS, s, "Requesting MAC parameters", macgen_params, nullptr, nullptr);
    flow_insert_kalvex_send(m, MG_MACGEN_PARAMS_SEND, s, "Requesting MAC parameters", nullptr, post_kalvex_failure);
    K_state_machine_insert_state(m, MG_MACGEN_START, s, "Processing MAC parameters in response", macgen_start, nullptr, nullptr);
    K_state_machine_insert_state(m, MG_WAIT, s, "MACing data", devop_wait, nullptr, nullptr);
    K_state_machine_insert_state(m, MG_MACGEN_TAKE, s, "MACing data", macgen_take, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_mac_verify(void)
{
    const uint32_t s = STATUS_WORKING;
    K_state_machine_t *m = machine(s, "MAC verify");
    if (!m)
        return nullptr;
    flow_insert_device_step(m, MV_MACVERIFY_START, s, "Verifying MAC", macverify_start, macverify_take, nullptr);
    prompts::insert_reversal(m, MV_REVERSAL, STATUS_REVERSAL, "Attempting to reverse transaction", mac_reversal_pre, post_error,
                             mac_reversal_missing);
    return m;
}

K_state_machine_t *flow_load_mac_keys(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICELOAD, "Load MAC keys");
    if (!m)
        return nullptr;
    if (K_state_machine_t *mini = flow_sub_build(FLOW_SUB_LOAD_MAC_KEYS_MINI))
        flow_insert_sub(m, MK_MINI, STATUS_WORKING, "Loading MAC keys", mini, nullptr, keys_post);
    else
        K_state_machine_insert_state(m, MK_MINI, STATUS_WORKING, "Loading MAC keys", keys_missing, nullptr, nullptr);
    prompts::insert_reversal(m, MK_REVERSAL, STATUS_REVERSAL, "Reversing transaction", mac_reversal_pre, post_error,
                             mac_reversal_missing);
    return m;
}

} // extern "C"
