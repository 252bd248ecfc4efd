// The device load flows: whether a terminal is up to date (its LOAs, the
// load id the payment server gives for them, the id last loaded as kept in
// the INI file or reported by the device, the age of its keys, a reboot it
// asks for), the merchant's EMV configuration built from the payment
// server's termload answers, and the load itself (EMV configuration, MAC
// keys, E2E keys, reboot).
//
// Invariant: the load id of a terminal reaches the INI file and a load
// object reaches the load registry only after everything before it
// succeeded; a failure anywhere leaves neither, and a failure at the device
// forgets the terminal's keys and stored load id so that the next
// transaction loads it again.
#include <cstring>

#include "kdevices/kd_device.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "pravine/config.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/gui.h"
#include "pravine/load_answers.h"
#include "pravine/log.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

// The states of flow_check_loas().
enum : uint32_t {
    // SM_NEXT goes on with the following id unless a state sets *next, so these numbers are the
    // running order and not mere labels.
    LOA_LOAS_CHECK = 1,
    LOA_LOAS_START = 2,
    // Start, wait and take are three neighbouring ids that one flow_insert_device_step call fills,
    // which is why the wait and take ids are not inserted by name. Keep them consecutive.
    LOA_LOAS_WAIT = 3,
    LOA_LOAS_TAKE = 4,
    LOA_LOADID_PARAMS = 5,
    LOA_LOADID_SEND = 6,
    LOA_LOADID_TAKE = 7,
    LOA_LOAS_STORE = 8,
};

// The states of flow_check_device_loaded().
enum : uint32_t {
    // The states up to DL_CHECK_CL_E2E cover forced loads, reboots, capabilities and keys; those
    // from DL_CHECK_CL_EMV on deal with the EMV configuration alone. cl_config picks one of the
    // two endings, 13 for the INI file or 14 to 16 for the device.
    DL_CHECK_CL_START = 1,
    DL_CHECK_CL_FORCE = 2,
    DL_CHECK_LOAS = 3,
    DL_CHECK_CL_REBOOT = 4,
    DL_CHECK_CL_CAPS = 5,
    DL_CHECK_CL_USER = 6,
    DL_CHECK_CL_MAC = 7,
    DL_CHECK_CL_E2E = 8,
    DL_CHECK_CL_EMV = 9,
    DL_CHECK_WAIT_MESSAGE = 10,
    DL_CHECK_LOAS_AGAIN = 11,
    DL_CHECK_CL_CONFIG = 12,
    DL_CHECK_CL_CONFIG_INI = 13,
    DL_CHECK_CL_DEVICE_ID_START = 14,
    DL_CHECK_DEVOP_WAIT = 15,
    DL_CHECK_CL_DEVICE_ID_TAKE = 16,
};

// The states of flow_load_device_data().
enum : uint32_t {
    // From 4 to 15 the ids come in threes: one state sets the request parameters, one sends them,
    // one takes the answer. Request 4, 5, 6 fetches the capks, 7, 8, 9 the AID list, and so on.
    DL_DATA_LD_CHECK = 1,
    DL_DATA_LD_CACHED = 2,
    DL_DATA_WAIT_MESSAGE = 3,
    DL_DATA_LD_CAPKS_PARAMS = 4,
    DL_DATA_CAPKS_SEND = 5,
    DL_DATA_LD_CAPKS_TAKE = 6,
    DL_DATA_LD_AIDS_PARAMS = 7,
    DL_DATA_AIDS_SEND = 8,
    DL_DATA_LD_AIDS_TAKE = 9,
    DL_DATA_LD_CARDS_PARAMS = 10,
    DL_DATA_CARDS_SEND = 11,
    DL_DATA_LD_CARDS_TAKE = 12,
    DL_DATA_LD_TERM_PARAMS = 13,
    DL_DATA_TERM_SEND = 14,
    DL_DATA_LD_TERM_TAKE = 15,
    DL_DATA_LD_INDUSTRY = 16,
    DL_DATA_LD_LOAD_ID = 17,
    DL_DATA_LD_CACHE = 18,
};

// The states of flow_device_load().
enum : uint32_t {
    // Each device operation takes three ids in a row (start, wait, take), for example 3, 4, 5 for
    // the EMV configuration. A state that skips an operation has to jump past all three.
    DL_REMOVE_CARD = 1,
    DL_BEGIN = 2,
    DL_EMV = 3,
    DL_EMV_WAIT = 4,
    DL_EMV_TAKE = 5,
    DL_MAC_PARAMS = 6,
    DL_MAC_SEND = 7,
    DL_MAC_LOAD = 8,
    DL_MAC_LOAD_WAIT = 9,
    DL_MAC_LOAD_TAKE = 10,
    DL_E2E_PARAMS = 11,
    DL_E2E_SEND = 12,
    DL_E2E_LOAD = 13,
    DL_E2E_LOAD_WAIT = 14,
    DL_E2E_LOAD_TAKE = 15,
    DL_REBOOT = 16,
    DL_REBOOT_WAIT = 17,
    DL_REBOOT_TAKE = 18,
    DL_FINISH = 19,
};

// Seconds after which LOAs and keys are renewed. The limits differ by one second: for something
// stored at time 1000, LOAs count as old at 87400 (loas_check uses <=), keys only at 87401 (cl_mac
// and cl_e2e use <).
constexpr int64_t kDay = 86400;
// An extra bit of load_needed beside the LOAD_* ones. It makes the EMV, MAC and E2E steps consider
// a load even when their own bit is not set, and the device is passed 1 instead of 0 for the EMV
// and E2E loads.
constexpr uint32_t kLoadFull = 0x1;
// The three partial loads together. kLoadFull is not named here, so a forced full load sets both.
constexpr uint32_t kLoadAny = LOAD_EMV | LOAD_MAC_KEYS | LOAD_E2E_KEYS;

// Null and "" count alike wherever a text from the device, the registry or the payment server is
// tested.
bool empty(const char *s) { return !s || !*s; }

// Null when the device has given no information yet or reported no serial number; the registry
// calls below are then made with a null serial.
const char *serial_of(const txn_t *txn)
{
    return txn->dev.device_info ? K_hash_dict_get(txn->dev.device_info, "serialnum") : nullptr;
}

// The entry belongs to the registry and may be null, so callers check it. Each state looks it up
// again instead of keeping the pointer, because forget() may run between two states.
registry_termload_t *entry_of(const txn_t *txn) { return registry_termload_entry(serial_of(txn)); }

void forget(const txn_t *txn) { registry_termload_forget(serial_of(txn)); }

// The old value is freed before the new one is copied, so text must never point into the field
// itself. A null text leaves the field null.
void set_text(char *&field, const char *text)
{
    K_free(field);
    field = text ? K_strdup(text) : nullptr;
}

// An unknown user on either side counts as a change, so a request without a username never matches
// a stored one. Case is ignored: "Shop1" and "shop1" are the same user.
bool user_differs(const registry_termload_t *e, const txn_t *txn)
{
    const char *user = txn_req(txn, "username");
    return !e->username || !user || K_str_icmp(e->username, user) != 0;
}

// Fills the parameters that the send state right after it puts on the link. With with_loa set, a
// terminal without known LOAs still sends the "loa" parameter, as an empty text.
void termload_params(txn_t *txn, const char *what, bool with_loa)
{
    K_hash_dict_insert(txn->exchange.server_params, "action", "termload");
    K_hash_dict_insert(txn->exchange.server_params, "termload", what);
    if (with_loa) {
        registry_termload_t *e = entry_of(txn);
        K_hash_dict_insert(txn->exchange.server_params, "loa", e && e->loa ? e->loa : "");
    }
}

// Turns an empty text into null, so that callers choose between the server's wording and their own
// with a single test.
const char *verbiage(const txn_t *txn)
{
    const char *v = flow_server_value(txn, "verbiage");
    return empty(v) ? nullptr : v;
}

// ------------------------------------------- Check device loaded state

void compare_load_id(txn_t *txn, const char *value)
{
    // The registry entry holds the id the payment server gave; value is the one the terminal is
    // believed to carry. Only a match of two known ids avoids the load; a missing entry or id on
    // either side asks for one. A match is recorded with the same call that dl_finish makes after
    // a real load.
    registry_termload_t *e = entry_of(txn);
    if (!e || !e->load_id || !value || K_str_icmp(e->load_id, value) != 0)
        txn->dev.load_needed |= LOAD_EMV;
    else
        registry_termload_update(txn, LOAD_EMV);
}

// The later states only add bits to load_needed, so what an earlier check left there has to go
// first.
int cl_start(void *data, uint32_t *)
{
    flow_txn(data)->dev.load_needed = 0;
    return SM_NEXT;
}

// Only a device load request can force. "full" sets kLoadFull as well as the partial bits, while a
// plain true value sets the partial bits only. The stored state is dropped before the jump to
// DL_CHECK_LOAS, so the LOA flow works on what is left after that. In the ordinary case
// DL_CHECK_LOAS is skipped and the check goes on at DL_CHECK_CL_REBOOT.
int cl_force(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    *next = DL_CHECK_CL_REBOOT;
    if (txn->pos.action != ACTION_DEVICELOAD)
        return SM_NEXT;
    const char *f = txn_req(txn, "p_forceload");
    const bool full = f && K_str_icmp(f, "full") == 0;
    if (full)
        txn->dev.load_needed |= kLoadFull;
    if (full || K_str_istrue(f)) {
        forget(txn);
        registry_termload_reset(serial_of(txn));
        txn->dev.load_needed |= kLoadAny;
        // LOAs and load id matter to EMV terminals only; for others the bits set above are already
        // the whole result.
        if (!(txn->dev.caps & KD_CAP_EMV))
            return SM_DONE;
        *next = DL_CHECK_LOAS;
    }
    return SM_NEXT;
}

// After a forced load the verdict is already in load_needed, so the check ends here once the load
// id is known. Without LOAs or load id the whole check fails.
int cl_loas_post(void *data, int sub_status, uint32_t *)
{
    if (sub_status != SM_DONE)
        return SM_ERROR;
    return (flow_txn(data)->dev.load_needed & kLoadAny) ? SM_DONE : SM_NEXT;
}

// A terminal that wants a reboot gets everything loaded again, whatever the registry says. All
// three bits are set without a look at capabilities or merchant features; that is harmless because
// dl_emv, dl_mac_params and dl_e2e_params test those again before they act.
int cl_reboot(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!KD_dev_needs_reboot(txn->dev.device))
        return SM_NEXT;
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "[DEV 0x%0llX] Load check ... Device says it needs reboot!",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(txn->dev.device)));
    forget(txn);
    txn->dev.load_needed = kLoadAny;
    return SM_DONE;
}

// Ends the check with nothing to load when the terminal can take none of the three loads, or when
// the merchant has neither EMV nor Interac and no E2E keys. This spares such terminals the LOA and
// load id queries.
int cl_caps(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->dev.load_needed & kLoadFull)
        return SM_NEXT;
    if (!(txn->dev.caps & (KD_CAP_EMV | KD_CAP_MAC | KD_CAP_E2E)))
        return SM_DONE;
    if (merchinfo_features(txn) & (MERCH_FEATURE_EMV | MERCH_FEATURE_INTERAC))
        return SM_NEXT;
    return merchinfo_e2ekeys(txn) ? SM_NEXT : SM_DONE;
}

// What was loaded for one merchant user must not be taken as valid for another. An entry without a
// username is left alone, since nothing is known to have changed.
int cl_user(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    registry_termload_t *e = entry_of(txn);
    if (e && !empty(e->username) && user_differs(e, txn))
        forget(txn);
    return SM_NEXT;
}

// MAC keys are wanted only when terminal and merchant both support them, and are then renewed on
// an explicit device load, when the terminal is unknown, or when they are over a day old. The
// state adds its bit and goes on, so the E2E and EMV checks still run.
int cl_mac(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & KD_CAP_MAC) || !(merchinfo_features(txn) & MERCH_FEATURE_INTERAC))
        return SM_NEXT;
    registry_termload_t *e = entry_of(txn);
    if (txn->pos.action == ACTION_DEVICELOAD || !e || e->mac_keys_time + kDay < K_time_unix())
        txn->dev.load_needed |= LOAD_MAC_KEYS;
    return SM_NEXT;
}

// Same rule as for the MAC keys, with the merchant's E2E keys setting in place of the Interac
// feature and a time stamp of its own, so one kind of key can be renewed without the other.
int cl_e2e(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & KD_CAP_E2E) || !merchinfo_e2ekeys(txn))
        return SM_NEXT;
    registry_termload_t *e = entry_of(txn);
    if (txn->pos.action == ACTION_DEVICELOAD || !e || e->e2e_keys_time + kDay < K_time_unix())
        txn->dev.load_needed |= LOAD_E2E_KEYS;
    return SM_NEXT;
}

// SM_DONE here is no verdict that the terminal is up to date: bits set by the two key checks stay
// in load_needed, and only the LOA query and the load id comparison are left out.
int cl_emv(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    return (txn->dev.caps & KD_CAP_EMV) && (merchinfo_features(txn) & MERCH_FEATURE_EMV) ? SM_NEXT : SM_DONE;
}

// A terminal that reports its own load id is asked for it, and the INI value is not consulted. For
// others the following state reads the INI file.
int cl_config(void *data, uint32_t *next)
{
    if (flow_txn(data)->dev.caps & CAP_OWN_LOAD_ID)
        *next = DL_CHECK_CL_DEVICE_ID_START;
    return SM_NEXT;
}

// The stored id sits under the serial number: serial 1234 is looked up as "termload/1234". SM_DONE
// matters here, because SM_NEXT would run on into the states that question the device.
int cl_config_ini(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    char key[256];
    K_snprintf(key, sizeof key, "termload/%s", serial_of(txn) ? serial_of(txn) : "");
    const char *stored = config_get_key(key);
    if (empty(stored))
        txn->dev.load_needed |= LOAD_EMV;
    else
        compare_load_id(txn, stored);
    return SM_DONE;
}

// A terminal that cannot be asked is no error: the id counts as unknown and the EMV configuration
// is loaded.
int cl_device_id_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (KD_dev_get_loadidentifier(txn->dev.device, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS)
        return SM_NEXT;
    txn->dev.load_needed |= LOAD_EMV;
    return SM_DONE;
}

// Like a failed start, a failed answer leads to a load and not to an error. The id text belongs to
// r, so r is destroyed only after the comparison.
int cl_device_id_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    if (devop_take_result(txn, &r) == KD_RESULT_SUCCESS)
        compare_load_id(txn, r ? K_hash_dict_get(r, "loadid") : nullptr);
    else
        txn->dev.load_needed |= LOAD_EMV;
    K_hash_dict_destroy(r);
    return SM_DONE;
}

// ------------------------------------------- Check device LOAs and load id

int loas_check(void *data, uint32_t *)
{
    // SM_DONE means that the registry already holds all that is needed and neither terminal nor
    // payment server is asked. That takes an entry for the same user, with LOAs and load id, less
    // than a day old, and a request other than an explicit device load.
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & KD_CAP_EMV))
        return SM_DONE;
    registry_termload_t *e = entry_of(txn);
    if (!e)
        return SM_NEXT;
    if (txn->pos.action == ACTION_DEVICELOAD || user_differs(e, txn) || empty(e->loa) || empty(e->load_id) ||
        e->loa_time + kDay <= K_time_unix())
        return SM_NEXT;
    return SM_DONE;
}

// LOAs already held are reused even when their day has passed, and only the load id is asked for
// again. The jump to LOA_LOADID_PARAMS passes over the wait and take states, which would otherwise
// wait for an operation that was never started.
int loas_start(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    registry_termload_t *e = entry_of(txn);
    if (e && !empty(e->loa)) {
        *next = LOA_LOADID_PARAMS;
        return SM_NEXT;
    }
    return flow_devop_started(txn, KD_dev_loas(txn->dev.device, devop_done_cb, txn_token(txn)), "Loa request failed, %s");
}

// A successful answer without a "loa" value clears the stored one; the load id request then
// carries an empty text. A failed answer leaves the stored value as it was and ends the flow.
int loas_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    if (code == KD_RESULT_SUCCESS) {
        if (registry_termload_t *e = entry_of(txn))
            set_text(e->loa, r ? K_hash_dict_get(r, "loa") : nullptr);
    } else {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "%s",
                           result_error_text(r, "LOAs were not returned from the device"));
        st = SM_ERROR;
    }
    K_hash_dict_destroy(r);
    return st;
}

int loadid_params(void *data, uint32_t *)
{
    termload_params(flow_txn(data), "loadid", true);
    return SM_NEXT;
}

// The send state lets every outcome through, so this is where a failed request is noticed. On
// success the id goes to the registry entry, where compare_load_id, ld_load_id and
// deviceload_answer find it.
int loadid_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->exchange.send_status != SEND_SUCCESS) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", verbiage(txn) ? verbiage(txn) : "failed to get loadid");
        return SM_ERROR;
    }
    // The id becomes an INI value and the key of cached load objects: an
    // answer without a usable one is no answer.
    const char *id = flow_server_value(txn, "id");
    if (!load_id_valid(id)) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", empty(id) ? "failed to get loadid" : "Invalid load id");
        return SM_ERROR;
    }
    registry_termload_t *e = entry_of(txn);
    if (e)
        set_text(e->load_id, id);
    // The other values of the server's answer are passed on to the caller of an explicit device
    // load. The id is removed from a duplicate, so the exchange's own response stays whole. If no
    // duplicate can be made, these extras are missing but the flow goes on.
    if (txn->pos.action == ACTION_DEVICELOAD && txn->exchange.server_response) {
        // The id itself joins the answer only once the load has succeeded
        // (deviceload_answer): a failed load reports no new id.
        K_hash_dict_t *copy = K_hash_dict_dup(txn->exchange.server_response);
        if (copy) {
            K_hash_dict_remove(copy, "id");
            K_hash_dict_copy_into(txn->answer.reply, copy);
            K_hash_dict_destroy(copy);
        }
    }
    return SM_NEXT;
}

// The time is stamped last, after a valid load id has come in. A query that fails earlier leaves
// the old time, so the stored data does not pass for fresh.
int loas_store(void *data, uint32_t *)
{
    if (registry_termload_t *e = entry_of(flow_txn(data)))
        e->loa_time = K_time_unix();
    return SM_NEXT;
}

// --------------------------------------------- Process device loading data

int ld_check(void *data, uint32_t *)
{
    // When merchant or terminal has no EMV the flow succeeds at once and leaves the transaction's
    // load object untouched.
    txn_t *txn = flow_txn(data);
    return (merchinfo_features(txn) & MERCH_FEATURE_EMV) && (txn->dev.caps & KD_CAP_EMV) ? SM_NEXT : SM_DONE;
}

// A cached object saves all four termload requests. Otherwise the states that follow fill a new,
// empty object in txn->dev.load; any earlier one is destroyed first, so leftovers of a broken-off
// attempt never mix with new data.
int ld_cached(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (KD_load_t *cached = registry_load_get(txn)) {
        registry_load_merge(txn, cached);
        return SM_DONE;
    }
    KD_load_destroy(txn->dev.load);
    txn->dev.load = KD_load_create();
    if (!txn->dev.load) {
        txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Out of memory");
        return SM_ERROR;
    }
    return SM_NEXT;
}

// A CSV answer: the raw text, else the failure with its texts.
const char *csv_answer(txn_t *txn, const char *failed_fmt, const char *missing, size_t *len)
{
    // The returned text still belongs to the exchange and must not be freed. Null means that the
    // failure result is already set, whether the send failed or succeeded without raw text.
    if (txn->exchange.send_status == SEND_SUCCESS && txn->exchange.server_raw) {
        *len = std::strlen(txn->exchange.server_raw);
        return txn->exchange.server_raw;
    }
    // failed_fmt must hold exactly one %s. With the server text "No access", "failed to get capks:
    // %s" becomes "failed to get capks: No access"; without a server text the fixed message is
    // used.
    if (verbiage(txn))
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, failed_fmt, verbiage(txn));
    else
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", missing);
    return nullptr;
}

// Parses the CSV text of the given length into the load object. Zero means failure, with the
// reason written to the error buffer given by the last two arguments.
typedef int (*csv_taker_t)(KD_load_t *, const char *, size_t, char *, size_t);

// Shared by the capks, AID and card parameter answers. A parser that fails midway may leave the
// object partly filled; SM_ERROR then keeps the flow from ever reaching ld_cache, so such an
// object is not cached.
int take_csv(txn_t *txn, const char *failed_fmt, const char *missing, csv_taker_t take)
{
    size_t len = 0;
    const char *csv = csv_answer(txn, failed_fmt, missing, &len);
    if (!csv)
        return SM_ERROR;
    char err[256] = "";
    if (!take(txn->dev.load, csv, len, err, sizeof err)) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", err);
        return SM_ERROR;
    }
    return SM_NEXT;
}

// The capks and the AID list are asked for without the terminal's LOAs; the card and terminal
// parameters further down send them along.
int ld_capks_params(void *data, uint32_t *)
{
    termload_params(flow_txn(data), "capks", false);
    return SM_NEXT;
}
int ld_capks_take(void *data, uint32_t *)
{
    return take_csv(flow_txn(data), "failed to get capks: %s", "Did not get capks CSV data", load_take_capks);
}
int ld_aids_params(void *data, uint32_t *)
{
    termload_params(flow_txn(data), "aidlist", false);
    return SM_NEXT;
}
int ld_aids_take(void *data, uint32_t *)
{
    return take_csv(flow_txn(data), "failed to get AIDs: %s", "Did not get AIDs CSV data", load_take_aidlist);
}
int ld_cards_params(void *data, uint32_t *)
{
    termload_params(flow_txn(data), "cardparams", true);
    return SM_NEXT;
}
int ld_cards_take(void *data, uint32_t *)
{
    return take_csv(flow_txn(data), "failed to get cardparams: %s", "Did not get cardparams CSV data",
                    load_take_cardparams);
}
int ld_term_params(void *data, uint32_t *)
{
    termload_params(flow_txn(data), "termparams", true);
    return SM_NEXT;
}
// Unlike the three answers before it, this one is read from the parsed response and not from the
// raw text, so it cannot go through take_csv.
int ld_term_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->exchange.send_status != SEND_SUCCESS) {
        if (verbiage(txn))
            txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "failed to get termparams: %s", verbiage(txn));
        else
            txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "failed to get termparams");
        return SM_ERROR;
    }
    char err[256] = "";
    if (!load_take_termparams(txn->dev.load, txn->exchange.server_response, err, sizeof err)) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", err);
        return SM_ERROR;
    }
    return SM_NEXT;
}

int ld_industry(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    KD_load_set_emvfield(txn->dev.load, nullptr, KD_EMVFIELD_INDUSTRY, industry_name(txn), KD_LOAD_CONTACT);
    return SM_NEXT;
}

// Writes the payment server's id into the object itself. Like ld_industry this must come before
// ld_cache, which takes the object away from the transaction.
int ld_load_id(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    registry_termload_t *e = entry_of(txn);
    KD_load_set_emvfield(txn->dev.load, nullptr, KD_EMVFIELD_LOAD_ID, e ? e->load_id : nullptr, KD_LOAD_CONTACT);
    return SM_NEXT;
}

int ld_cache(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    KD_load_t *load = txn->dev.load;
    // The transaction lets go of the object first, since from here on either the registry owns it
    // or it is destroyed below. Leaving the pointer would give it two owners.
    txn->dev.load = nullptr;
    // Another transaction may have cached the same load id meanwhile; the
    // merge notes the object as this device's last only once it is cached.
    const bool cached = registry_load_put(txn, load);
    registry_load_merge(txn, load);
    // A refused object is still ours. It is destroyed only after the merge, which reads from it.
    if (!cached)
        KD_load_destroy(load);
    return SM_DONE;
}

// ---------------------------------------------------------- Device load

void allow_cancel(const txn_t *txn, int can)
{
    // The dialog is touched only when this transaction is using it.
    if (txn->dev.dialog_in_use)
        gui_set_can_cancel(can);
}

// States 5, 10, 15, 18.
int load_result(void *data, uint32_t *)
{
    // Common end of the EMV, MAC key, E2E key and reboot operations. Cancel and timeout keep their
    // own result codes, anything else becomes "not loaded". The message may come from r, so r is
    // destroyed after the result is set. Every failure also forgets the terminal, because what it
    // now holds is uncertain.
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    if (code == KD_RESULT_SUCCESS) {
        K_hash_dict_destroy(r);
        return SM_NEXT;
    }
    if (code == KD_RESULT_CANCEL)
        txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
    else if (code == KD_RESULT_TIMEOUT)
        txn_set_result_msg(txn, RESULT_TIMEOUT, "%s", result_error_text(r, "Timeout"));
    else
        txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "%s", result_error_text(r, "Failure"));
    K_hash_dict_destroy(r);
    forget(txn);
    return SM_ERROR;
}

// Without a device, or for a request that only uses the GUI, the flow ends without setting an
// answer. Canceling is switched off before any load starts; when nothing needs loading it is
// allowed again at once and the caller still gets its success answer.
int dl_begin(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if ((txn->pos.flags & FLAG_GUIONLY) || !txn->dev.device)
        return SM_DONE;
    allow_cancel(txn, 0);
    if (txn->dev.load_needed)
        return SM_NEXT;
    allow_cancel(txn, 1);
    deviceload_answer(txn);
    return SM_DONE;
}

// A full load goes ahead whatever the merchant's features and the terminal's capabilities; a
// partial one needs both and the LOAD_EMV bit. When neither applies, the jump to DL_MAC_PARAMS
// passes over the wait and take states.
int dl_emv(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    KD_result_t rc;
    if (txn->dev.load_needed & kLoadFull) {
        rc = KD_dev_load(txn->dev.device, 1, devop_done_cb, txn_token(txn));
    } else if ((merchinfo_features(txn) & MERCH_FEATURE_EMV) && (txn->dev.caps & KD_CAP_EMV) &&
               (txn->dev.load_needed & LOAD_EMV)) {
        rc = KD_dev_load(txn->dev.device, 0, devop_done_cb, txn_token(txn));
    } else {
        *next = DL_MAC_PARAMS;
        return SM_NEXT;
    }
    if (rc == KD_RESULT_SUCCESS) {
        // Set when the operation has started, not when it has finished. That is enough, because
        // load_done is read in dl_finish only, and a failure seen by load_result ends the flow
        // before that.
        txn->dev.load_done |= LOAD_EMV;
        return SM_NEXT;
    }
    const char *name = KD_result_to_str(rc);
    txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "device load: failed to load, %s", name ? name : "");
    return SM_ERROR;
}

// Decides whether keys are fetched at all. kLoadFull replaces only the LOAD_MAC_KEYS bit; merchant
// feature and capability are needed in either case.
int dl_mac_params(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if ((merchinfo_features(txn) & MERCH_FEATURE_INTERAC) && (txn->dev.caps & KD_CAP_MAC) &&
        (txn->dev.load_needed & (kLoadFull | LOAD_MAC_KEYS))) {
        termload_params(txn, "interackeys", false);
        return SM_NEXT;
    }
    *next = DL_E2E_PARAMS;
    return SM_NEXT;
}

// The send status is not looked at: a request that failed shows up as two missing keys. One key is
// enough, so a valid tpk with an empty tak goes on, but each key that is present has to be valid.
int dl_mac_load(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const char *tpk = flow_server_value(txn, "tpk");
    const char *tak = flow_server_value(txn, "tak");
    if (empty(tpk) && empty(tak)) {
        txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "device load: failed to retrieve master session keys");
        forget(txn);
        return SM_ERROR;
    }
    // Keys go into the terminal as they are: a key that is not hexadecimal
    // never reaches it nor the key registry.
    if ((!empty(tpk) && !load_key_valid(tpk)) || (!empty(tak) && !load_key_valid(tak))) {
        txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "device load: invalid master session keys");
        forget(txn);
        return SM_ERROR;
    }
    // The keys are stored before the terminal has taken them. If the operation cannot be started
    // or fails later, the terminal is forgotten.
    registry_keys_store(serial_of(txn), tpk, tak);
    if (KD_dev_load_ms_keys(txn->dev.device, tpk, tak, nullptr, devop_done_cb, txn_token(txn)) != KD_RESULT_SUCCESS) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Loading MAC keys failed");
        forget(txn);
        return SM_ERROR;
    }
    txn->dev.load_done |= LOAD_MAC_KEYS;
    return SM_NEXT;
}

// The same decision as for the MAC keys. The jump goes to DL_REBOOT and passes over sending,
// loading, waiting and taking.
int dl_e2e_params(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (merchinfo_e2ekeys(txn) && (txn->dev.caps & KD_CAP_E2E) && (txn->dev.load_needed & (kLoadFull | LOAD_E2E_KEYS))) {
        termload_params(txn, "e2ekeys", false);
        return SM_NEXT;
    }
    *next = DL_REBOOT;
    return SM_NEXT;
}

// The key block check also stands in for a check of the send status, since insert_send lets failed
// requests through to this state.
int dl_e2e_load(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const char *kb = flow_server_value(txn, "keyblock");
    if (!load_keyblock_valid(kb)) {
        txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "device load: failed to retrieve e2e keys");
        return SM_ERROR;
    }
    const KD_result_t rc =
        KD_dev_load_e2e_keys(txn->dev.device, kb, (txn->dev.load_needed & kLoadFull) ? 1 : 0, devop_done_cb, txn_token(txn));
    if (rc != KD_RESULT_SUCCESS) {
        const char *name = KD_result_to_str(rc);
        txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "device load: failed to load e2e keys, %s",
                           name ? name : "");
        return SM_ERROR;
    }
    txn->dev.load_done |= LOAD_E2E_KEYS;
    return SM_NEXT;
}

// Asked only after all loads, so a reboot that one of them calls for is included and done once.
// The result of the reboot goes through load_result like the loads do.
int dl_reboot(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (!KD_dev_needs_reboot(txn->dev.device)) {
        *next = DL_FINISH;
        return SM_NEXT;
    }
    const KD_result_t rc = KD_dev_reboot(txn->dev.device, devop_done_cb, txn_token(txn));
    if (rc == KD_RESULT_SUCCESS)
        return SM_NEXT;
    const char *name = KD_result_to_str(rc);
    txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "device load: failed to reboot device, %s", name ? name : "");
    return SM_ERROR;
}

// Reached only when every started operation has succeeded, so this is the one place in this flow
// that records the loads in the registry.
int dl_finish(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    allow_cancel(txn, 1);
    // Possible although load_needed was set: after a reboot request, for instance, all three bits
    // are on, but a terminal or merchant without the matching support has every step skipped.
    // There is nothing to record then.
    if (!txn->dev.load_done) {
        deviceload_answer(txn);
        return SM_DONE;
    }
    registry_termload_update(txn, txn->dev.load_done);
    deviceload_answer(txn);
    return SM_NEXT;
}

// The id after the send must belong to a state that copes with a missing answer.
void insert_send(K_state_machine_t *m, uint32_t id, uint32_t ndescr, const char *descr)
{
    // The state after the send judges the answer, also when none came.
    flow_insert_kalvex_send(m, id, ndescr, descr, nullptr, post_always_next);
}

} // namespace

extern "C" {

// Does nothing for actions other than a device load, so the flow can also run inside another
// transaction without overwriting its result. The load id that loadid_take held back is added
// here, from the registry entry. The dictionary stays ours and is destroyed after the result is
// set.
void deviceload_answer(txn_t *txn)
{
    if (txn->pos.action != ACTION_DEVICELOAD)
        return;
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!d)
        return;
    K_hash_dict_insert(d, "code", "AUTH");
    K_hash_dict_insert(d, "verbiage", "Device loaded successfully");
    registry_termload_t *e = entry_of(txn);
    if (e && !empty(e->load_id))
        K_hash_dict_insert(d, "id", e->load_id);
    txn_set_result(txn, RESULT_SUCCESS, d);
    K_hash_dict_destroy(d);
}

// Leaves its outcome in the registry entry of the terminal: LOAs, load id and the time of the
// query. Returns null when the machine cannot be created, as the three builders below do.
K_state_machine_t *flow_check_loas(void)
{
    const uint32_t s = STATUS_WORKING;
    K_state_machine_t *m = K_state_machine_create(s, "Check device LOAs and load id", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, LOA_LOAS_CHECK, s, "Check device LOAs and load id", loas_check, nullptr, nullptr);
    // This one call covers LOA_LOAS_START, LOA_LOAS_WAIT and LOA_LOAS_TAKE.
    flow_insert_device_step(m, LOA_LOAS_START, s, "Getting device LOAs", loas_start, loas_take, nullptr);
    K_state_machine_insert_state(m, LOA_LOADID_PARAMS, s, "Getting load id", loadid_params, nullptr, nullptr);
    insert_send(m, LOA_LOADID_SEND, s, "Getting load id");
    K_state_machine_insert_state(m, LOA_LOADID_TAKE, s, "Getting load id", loadid_take, nullptr, nullptr);
    K_state_machine_insert_state(m, LOA_LOAS_STORE, s, "Storing LOAs and load id", loas_store, nullptr, nullptr);
    return m;
}

// The verdict is not the flow's status but the bits in txn->dev.load_needed, which
// flow_device_load acts on; SM_DONE with no bit set means up to date. The LOA flow is built in
// twice: at DL_CHECK_LOAS, reached by a forced load only, and at DL_CHECK_LOAS_AGAIN for the
// ordinary comparison of load ids.
K_state_machine_t *flow_check_device_loaded(void)
{
    const uint32_t s = STATUS_WORKING;
    K_state_machine_t *m = K_state_machine_create(s, "Check device loaded state", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, DL_CHECK_CL_START, s, "Checking device load", cl_start, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_FORCE, s, "Checking if device should be force loaded", cl_force, nullptr, nullptr);
    flow_insert_sub(m, DL_CHECK_LOAS, s, "Getting LOAs and load id", flow_check_loas(), nullptr, cl_loas_post);
    K_state_machine_insert_state(m, DL_CHECK_CL_REBOOT, s, "Checking if device needs reboot", cl_reboot, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_CAPS, s, "Checking device loading capabilities", cl_caps, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_USER, s, "Checking if user changed since last use", cl_user, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_MAC, s, "Checking MAC keys", cl_mac, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_E2E, s, "Checking E2E keys", cl_e2e, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_EMV, s, "Checking EMV needs load", cl_emv, nullptr, nullptr);
    flow_insert_registered(m, DL_CHECK_WAIT_MESSAGE, s, "Please wait", FLOW_SUB_WAIT_MESSAGE, nullptr, nullptr);
    flow_insert_sub(m, DL_CHECK_LOAS_AGAIN, s, "Getting LOAs and load id", flow_check_loas(), nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_CONFIG, s, "Checking EMV configuration", cl_config, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_CONFIG_INI, s, "Checking EMV configuration ini", cl_config_ini, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_DEVICE_ID_START, s, "Checking EMV configuration device", cl_device_id_start, nullptr,
                                 nullptr);
    K_state_machine_insert_state(m, DL_CHECK_DEVOP_WAIT, s, "Checking EMV configuration device wait", devop_wait, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_CHECK_CL_DEVICE_ID_TAKE, s, "Checking EMV configuration device", cl_device_id_take, nullptr,
                                 nullptr);
    return m;
}

// A cached object ends the flow at its second state, before the wait message is shown. Otherwise
// the object is cached only in the last state, so a failed request or a bad answer leaves the
// cache as it was.
K_state_machine_t *flow_load_device_data(void)
{
    const uint32_t s = STATUS_DEVICELOAD;
    K_state_machine_t *m = K_state_machine_create(s, "Process device loading data", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, DL_DATA_LD_CHECK, s, "Verifying loading data", ld_check, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_CACHED, s, "Verifying loading data", ld_cached, nullptr, nullptr);
    flow_insert_registered(m, DL_DATA_WAIT_MESSAGE, STATUS_WORKING, "Please wait", FLOW_SUB_WAIT_MESSAGE, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_CAPKS_PARAMS, s, "Requesting CAPKs", ld_capks_params, nullptr, nullptr);
    insert_send(m, DL_DATA_CAPKS_SEND, s, "Requesting CAPKs");
    K_state_machine_insert_state(m, DL_DATA_LD_CAPKS_TAKE, s, "Processing CAPKs", ld_capks_take, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_AIDS_PARAMS, s, "Requesting AIDs", ld_aids_params, nullptr, nullptr);
    insert_send(m, DL_DATA_AIDS_SEND, s, "Requesting AIDs");
    K_state_machine_insert_state(m, DL_DATA_LD_AIDS_TAKE, s, "Processing AIDs", ld_aids_take, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_CARDS_PARAMS, s, "Requesting card parameters", ld_cards_params, nullptr, nullptr);
    insert_send(m, DL_DATA_CARDS_SEND, s, "Requesting card parameters");
    K_state_machine_insert_state(m, DL_DATA_LD_CARDS_TAKE, s, "Processing card parameters", ld_cards_take, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_TERM_PARAMS, s, "Requesting terminal parameters", ld_term_params, nullptr, nullptr);
    insert_send(m, DL_DATA_TERM_SEND, s, "Requesting terminal parameters");
    K_state_machine_insert_state(m, DL_DATA_LD_TERM_TAKE, s, "Processing terminal parameters", ld_term_take, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_INDUSTRY, s, "Processing industry", ld_industry, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_LOAD_ID, s, "Processing industry", ld_load_id, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_DATA_LD_CACHE, s, "Caching loading data", ld_cache, nullptr, nullptr);
    return m;
}

// Relies on load_needed having been set beforehand, as flow_check_device_loaded does. The card is
// removed first, then EMV configuration, MAC keys and E2E keys follow in that order, with the
// reboot after them and the record in the registry last.
K_state_machine_t *flow_device_load(void)
{
    const uint32_t s = STATUS_DEVICELOAD, r = STATUS_DEVICEREBOOT;
    K_state_machine_t *m = K_state_machine_create(s, "Device load", 0);
    if (!m)
        return nullptr;
    flow_insert_registered(m, DL_REMOVE_CARD, s, "Waiting for card removal", FLOW_SUB_REMOVE_CARD, nullptr, nullptr);
    K_state_machine_insert_state(m, DL_BEGIN, s, "Loading Device", dl_begin, nullptr, nullptr);
    flow_insert_device_step(m, DL_EMV, s, "Loading EMV configuration", dl_emv, load_result, nullptr);
    K_state_machine_insert_state(m, DL_MAC_PARAMS, s, "Determining MACing capability", dl_mac_params, nullptr, nullptr);
    insert_send(m, DL_MAC_SEND, s, "Requesting MAC keys");
    flow_insert_device_step(m, DL_MAC_LOAD, s, "Loading MAC keys", dl_mac_load, load_result, nullptr);
    K_state_machine_insert_state(m, DL_E2E_PARAMS, s, "Determining E2E settings", dl_e2e_params, nullptr, nullptr);
    insert_send(m, DL_E2E_SEND, s, "Requesting E2E keys");
    flow_insert_device_step(m, DL_E2E_LOAD, s, "Loading E2E keys", dl_e2e_load, load_result, nullptr);
    flow_insert_device_step(m, DL_REBOOT, r, "Rebooting device", dl_reboot, load_result, nullptr);
    K_state_machine_insert_state(m, DL_FINISH, s, "Finishing device load", dl_finish, nullptr, nullptr);
    return m;
}

} // extern "C"
