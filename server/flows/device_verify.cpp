// "Verify - device" and "Verify - GUI": a request's p_device/p_devicetype
// become a device object held by the record, opened (once more after a
// swapped terminal), with its information, capabilities, clock and load
// state brought up to date; then the dialog is taken when the request uses
// it. Also the device's creation and its configuration fields.
//
// Invariant: nothing reaches the device library or the device registry
// before p_device and p_devicetype have passed their checks, so a bad
// request leaves no device object and no registry entry behind.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "kdevices/kd_device.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/dialog_use.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/gui.h"
#include "pravine/log.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/process.h"
#include "pravine/registry.h"

namespace {

// The states of flow_verify_device().
enum : uint32_t {
    // A request whose action is not in the device check mask ends the flow here, before its
    // parameters are looked at.
    VD_VERIFY_NEEDS_DEVICE = 1,
    VD_SETUP_FIRST = 2,
    VD_OPEN_DEVICE = 3,
    VD_OPEN_DEVICE_WAIT = 4,
    VD_TAKE_OPEN = 5,
    // Reached by jumps alone: from setup_first() for a device load on an existing object, and from
    // take_open() after a swapped terminal. take_open() sets *next on all its branches, so it does
    // not fall through to this state.
    VD_DESTROY_DEVICE = 6,
    VD_SETUP_AGAIN = 7,
    VD_OPEN_AGAIN = 8,
    VD_OPEN_AGAIN_WAIT = 9,
    // The second take state has no branch for a swapped terminal, so the device is recreated and
    // reopened at most once per request.
    VD_TAKE_OPEN_AGAIN = 10,
    VD_START_INFO = 11,
    VD_WAIT = 12,
    VD_TAKE_INFO = 13,
    VD_CHECK_CAPS = 14,
    VD_DEVICE_DATETIME = 15,
    VD_CHECK_DEVICE_LOADED = 16,
    VD_LOAD_DEVICE_DATA = 17,
    // Stands between the working states and the error states, so that a successful run ends here
    // instead of running on into VD_FINISH_ERROR.
    VD_FINISH_DONE = 18,
    VD_FINISH_ERROR = 19,
    // A jump target for failures found after an open was started. It runs the close flow and then
    // fails.
    VD_CLOSE_DEVICE = 20,
};

// The states of flow_verify_gui().
enum : uint32_t {
    VG_GUI_STARTING = 1,
    VG_GUI_VERIFYING = 2,
    VG_GUI_SHOWING = 3,
};

const char kBadDevice[] = "Invalid device type: Only 'USB:[serialnum]', 'SER:port', 'BT:mac,[uuid]', "
                          "'IP:ipaddr:port', 'IPCLIENT:serialnum' is supported";

// Null and "" count as the same thing throughout, so an empty parameter is treated like an absent
// one.
bool empty(const char *s) { return !s || !*s; }

// ------------------------------------------------------ Verify - device

// States 2 and 7: the device named by the request, held and associated.
int setup_device(txn_t *txn, bool first, uint32_t *next)
{
    const char *dev = txn_req(txn, "p_device");
    const char *type = txn_req(txn, "p_devicetype");
    // True when exactly one of the two is given. From here on a test of dev alone also answers for
    // type.
    if (empty(dev) != empty(type)) {
        txn_set_result_msg(txn, RESULT_MISSING_PARAM,
                           "Missing parameter: p_device and p_devicetype must be specified together");
        return SM_ERROR;
    }
    // Actions that name a device need one and cannot be limited to the GUI. The two cases share
    // this test and are told apart below, so a missing device is reported as missing even when the
    // GUIONLY flag is set too.
    if ((empty(dev) || (txn->pos.flags & FLAG_GUIONLY)) && (txn->pos.action & ACTIONS_DEVICE_NAMING)) {
        if (empty(dev))
            txn_set_result_msg(txn, RESULT_MISSING_PARAM,
                               "Missing parameter: p_device and p_devicetype must be specified for this p_action");
        else
            txn_set_result_msg(txn, RESULT_INVALID_USE,
                               "GUIONLY flag cannot be used with p_actions that require a device");
        return SM_ERROR;
    }
    // No device given and none required: the verification ends as a success with the record's
    // device left as it was, and gui_starting() later decides whether the request can go on.
    if (empty(dev))
        return SM_DONE;

    // On success device_parse() hands over path, so each exit from here on has to free it.
    uint32_t conn = 0;
    char *path = nullptr;
    if (!device_parse(dev, &conn, &path)) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", kBadDevice);
        return SM_ERROR;
    }
    // The type is checked here, before a registry entry or a device object
    // exists for it, and so is the connection it must support.
    char *trimmed_type = K_str_trim_dup(type);
    const KD_dev_type_t dev_type = KD_dev_type_from_string(trimmed_type ? trimmed_type : "");
    if (dev_type == 0) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "Invalid parameter: unknown p_devicetype '%s'",
                           trimmed_type ? trimmed_type : "");
        K_free(trimmed_type);
        K_free(path);
        return SM_ERROR;
    }
    K_free(trimmed_type);
    // conn is one bit of a connection mask. A known type that lacks that bit is refused here,
    // before the registry or the device library is asked for anything.
    if (!(KD_supported_conns(dev_type) & conn)) {
        txn_set_result_msg(txn, RESULT_INVALID_USE,
                           "Could not open device: does not support requested connectivity type");
        K_free(path);
        return SM_ERROR;
    }

    char *name = device_path_format(conn, path, type);
    // The formatted name is the key under which the device is claimed for this caller's p_id. The
    // claim comes before the lookup of the device object, so a device used by another caller is
    // not touched.
    if (!registry_mark_device_in_use(name, txn->core.p_id)) {
        const char *owner = registry_device_owner(name);
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        K_hash_dict_insert(d, "verbiage", "Device is currently in use by another caller");
        if (!empty(owner))
            K_hash_dict_insert(d, "p_id", owner);
        txn_set_result(txn, RESULT_DEVICE_INUSE, d);
        K_hash_dict_destroy(d);
        K_free(name);
        K_free(path);
        return SM_ERROR;
    }
    // The old name is replaced only after the claim has succeeded. On a refusal the new name is
    // freed instead and the record keeps what it had.
    K_free(txn->dev.device_name);
    txn->dev.device_name = name;
    // The lookup is given the record and no separate name, so device_name has to be set first. A
    // device left registered by an earlier transaction is found here and reused.
    txn->dev.device = registry_device_handle(txn);
    if (!txn->dev.device) {
        txn->dev.device = device_create(txn, conn, type, path);
        K_free(path);
        if (!txn->dev.device) {
            log_msg(LOG_FAIL, txn, LOG_CAT_TRAN, "Failed to create device %s", txn->dev.device_name);
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Could not open device: create failed");
            return SM_ERROR;
        }
        // Registered so that a later request for the same device finds this object. destroy_take()
        // is the counterpart that takes it out again.
        registry_set_device_handle(txn, txn->dev.device);
    } else {
        K_free(path);
        // A device load always starts from a new object.
        if (first && txn->pos.action == ACTION_DEVICELOAD) {
            *next = VD_DESTROY_DEVICE;
            return SM_NEXT;
        }
    }
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "[DEV 0x%X] device '%s' ASSOCIATED",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(txn->dev.device)), txn->dev.device_name);
    // Done for reused devices as well as new ones, since the settings of the previous request are
    // still in the object.
    device_config_fields(txn);
    device_open_hook(txn);
    return SM_NEXT;
}

// The flag separates the two passes: only the first may send a device load to the destroy state.
// The second runs after that destroy and always carries on with the object it gets.
int setup_first(void *data, uint32_t *next) { return setup_device(flow_txn(data), true, next); }
int setup_again(void *data, uint32_t *next) { return setup_device(flow_txn(data), false, next); }

// The device library's reason for a refused open: a path and an OS error,
// never card data.
constexpr size_t kOpenTextSize = 4096 + 512;

// The reason names the device's path (up to PATH_MAX) and ends with what
// the system said of it, so it is written whole. The device's name, which
// repeats the path, is cut instead, as far as keeps the line within a log
// line's usual 2047 characters (and never below its first few).
void log_open_failure(txn_t *txn, const char *why)
{
    const std::string head = "Could not open device ", reason = why ? why : "";
    std::string name = txn->dev.device_name ? txn->dev.device_name : "";
    // The fixed part is the 22 characters of head, the ": " and the reason. The three dots count
    // toward the name's share, which is why room - 3 characters are kept below.
    const size_t kLine = 2047, kNameKept = 64, fixed = head.size() + 2 + reason.size();
    // With a reason of 100 characters, fixed is 124 and room is 1923, so a longer name is cut to
    // 1920 plus dots and the line has 2047. If fixed reaches 2047 or more, the unsigned
    // subtraction is avoided and room is 64.
    const size_t room = std::max(fixed < kLine ? kLine - fixed : 0, kNameKept);
    if (name.size() > room)
        name = name.substr(0, room - 3) + "...";
    std::string line = head + name + ": " + reason;
    // Line breaks in the device's text would split the entry into several log lines, so they
    // become spaces.
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    log_text(LOG_FAIL, txn, LOG_CAT_TRAN, line.c_str());
}

// States 3 and 8.
int open_device(void *data, uint32_t *next)
{
    // Serves both opens. An open that could not be started has no result to wait for, so it jumps
    // past the wait and take states to VD_FINISH_ERROR. That number is the same for both passes.
    txn_t *txn = flow_txn(data);
    // Room for the whole reason: it names the device's path (up to PATH_MAX)
    // before saying why it could not be opened.
    char msg[kOpenTextSize] = "";
    const KD_result_t rc = KD_open(txn->dev.device, devop_done_cb, txn_token(txn), msg, sizeof msg);
    if (rc != KD_RESULT_SUCCESS) {
        // An unsupported connection is the caller's mistake and is answered as invalid use,
        // without an entry in the failure log. Other reasons are logged and returned as a device
        // error with the library's text.
        if (rc == KD_RESULT_DEVICECONNUNSUPPORTED) {
            txn_set_result_msg(txn, RESULT_INVALID_USE,
                               "Could not open device: does not support requested connectivity type");
        } else {
            log_open_failure(txn, msg);
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Could not open device: %s", msg);
        }
        *next = VD_FINISH_ERROR;
    }
    // The language number is cast without a mapping, so the values behind language_from_text() and
    // KD_language_t have to agree.
    KD_dev_set_current_language(txn->dev.device, static_cast<KD_language_t>(txn_language(txn)));
    return SM_NEXT;
}

// State 5.
int take_open(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    if (code == KD_RESULT_SUCCESS) {
        *next = VD_START_INFO;
    } else if (code == KD_RESULT_DEVICE_SWAPPED) {
        // Another terminal answers on the connection: what is known of
        // either serial number's loads no longer holds.
        for (const char *key : {"serialnum", "serialnum_previous"}) {
            const char *serial = r ? K_hash_dict_get(r, key) : nullptr;
            if (!empty(serial))
                registry_termload_forget(serial);
        }
        // The claim is given up here because setup_again() claims the name anew after the old
        // object has been destroyed.
        registry_mark_device_unused(txn->dev.device_name);
        *next = VD_DESTROY_DEVICE;
    } else {
        // The text may belong to r, so r is destroyed only after the log line and the result have
        // been written.
        const char *why = result_error_text(r, "Failure");
        log_open_failure(txn, why);
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Could not open device: %s", why);
        *next = VD_CLOSE_DEVICE;
    }
    K_hash_dict_destroy(r);
    return SM_NEXT;
}

// State 10.
int take_open_again(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    // A swapped terminal is an ordinary failure this time. On success *next stays unset and the
    // flow moves on to VD_START_INFO.
    if (code != KD_RESULT_SUCCESS) {
        const char *why = result_error_text(r, "Failure");
        log_open_failure(txn, why);
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Could not open device: %s", why);
        *next = VD_CLOSE_DEVICE;
    }
    K_hash_dict_destroy(r);
    return SM_NEXT;
}

// State 11.
int start_info(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    const KD_result_t rc = KD_dev_info(txn->dev.device, devop_done_cb, txn_token(txn));
    if (rc != KD_RESULT_SUCCESS) {
        const char *name = KD_result_to_str(rc);
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Could not get device information, %s", name ? name : "");
        *next = VD_FINISH_ERROR;
    }
    return SM_NEXT;
}

// State 13.
int take_info(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    const char *serial = r ? K_hash_dict_get(r, "serialnum") : nullptr;
    // trimmed is a copy of its own, so replacing the entry in r further down does not pull the
    // text away from under it.
    char *trimmed = serial ? K_str_trim_dup(serial) : nullptr;
    // A successful answer with no serial number, or with blanks alone, is treated as a failure,
    // because the clock flow and the load records find their registry entry by that number.
    if (code == KD_RESULT_SUCCESS && !empty(trimmed)) {
        // The trimmed form goes back into the dictionary, so later lookups by serial number do not
        // depend on padding sent by the terminal.
        K_hash_dict_insert(r, "serialnum", trimmed);
        K_hash_dict_destroy(txn->dev.device_info);
        // The record takes over r here, which is why this path returns without destroying it.
        txn->dev.device_info = r;
        K_free(trimmed);
        return SM_NEXT;
    }
    txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "%s",
                       code == KD_RESULT_SUCCESS ? "No serial number found" : "Could not get terimal data");
    K_free(trimmed);
    K_hash_dict_destroy(r);
    *next = VD_FINISH_ERROR;
    return SM_NEXT;
}

// State 14.
int check_caps(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // Stored before the checks because they read it, and because the later device operations test
    // the same field.
    txn->dev.caps = KD_dev_capabilities(txn->dev.device);
    const uint32_t pin_classes = CARDCLASS_DEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB | CARDCLASS_INTERAC;
    char text[256] = "";
    // The first refusal wins. A debit request on a device without KD_CAP_PIN, for example, is
    // refused for PIN entry even if it also asks for keyed entry that the device lacks.
    if ((txn->pos.requested_class & pin_classes) && !(txn->dev.caps & KD_CAP_PIN)) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "p_devicetype provided does not support PIN entry");
    } else if ((txn->pos.flags & FLAG_KEY) && !(txn->dev.caps & KD_CAP_KEY)) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "p_devicetype provided does not support KEY entry");
    } else if (!merchinfo_check_termload_perms(txn, text, sizeof text)) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", text);
    } else if (txn->pos.action == ACTION_PASSTHROUGHMAC && !(txn->dev.caps & KD_CAP_MAC)) {
        txn_set_result_msg(txn, RESULT_INVALID_USE, "MACing is required but device cannot perform MACing");
    } else {
        return SM_NEXT;
    }
    *next = VD_CLOSE_DEVICE;
    // Returns SM_NEXT although the check failed: an error status would end the flow at once and
    // leave out the close that *next points to.
    return SM_NEXT;
}

// These two states turn a jump into a final status. The result message has been set by the state
// that jumped.
int finish_done(void *, uint32_t *) { return SM_DONE; }
int finish_error(void *, uint32_t *) { return SM_ERROR; }

// State 20: closes the device after a failed open or check, unless it is
// going to be destroyed anyway; the state fails whatever the close did.
int close_gate(void *data, int *status, uint32_t *)
{
    // Returning 1 lets the close sub-flow run. Returning 0 skips it, and the state then ends with
    // the status set below.
    if (!flow_txn(data)->dev.destroy_device)
        return 1;
    *status = SM_ERROR;
    return 0;
}
// Replaces even a successful close by an error, because this state is entered only after something
// else has failed and that failure must reach the caller.
int post_fail(void *, int, uint32_t *) { return SM_ERROR; }

// ------------------------------------------------------- Verify - GUI

int gui_starting(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Splits requests by whether they may use the dialog. Those that may go on when a GUI exists,
    // end quietly when there is none, and fail only if the GUI was demanded. Those limited to the
    // device need nothing here except a device.
    if (!(txn->pos.flags & FLAG_DEVICEONLY) && !(txn->pos.action & ACTIONS_DEVICE_ONLY)) {
        if (gui_capabilities())
            return SM_NEXT;
        if (!(txn->pos.flags & FLAG_GUIONLY))
            return SM_DONE;
        txn_set_result_msg(txn, RESULT_INVALID_USE, "GUI only requested but GUI not supported");
        return SM_ERROR;
    }
    // Depends on "Verify - device" having run before, since that flow puts the device into the
    // record.
    if (txn->dev.device)
        return SM_DONE;
    txn_set_result_msg(txn, RESULT_INVALID_USE, "Device must be specified for requested action");
    return SM_ERROR;
}

int gui_verifying(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    if (!dialog_claim(txn)) {
        txn_set_result_msg(txn, RESULT_DEVICE_INUSE, "GUI is currently in use by another caller");
        return SM_ERROR;
    }
    // Set directly after the claim, before the checks that can still refuse the request, so the
    // record shows that the dialog is held even when this state fails.
    txn->dev.dialog_in_use = 1;
    // With a device present and the GUI not demanded, the card is entered at the device, so the
    // dialog's entry capabilities do not matter and the checks are passed over.
    if (txn->dev.device && !(txn->pos.flags & FLAG_GUIONLY)) {
        *next = VG_GUI_SHOWING;
        return SM_NEXT;
    }
    const int caps = gui_capabilities();
    const char *refusal = nullptr;
    // Keyed and swiped entry are alternatives: a keyed request is not tested for swipe support.
    // Keyed entry combined with ENCRYPTEDONLY is refused even if the GUI can do keyed entry.
    if (txn->pos.flags & FLAG_KEY) {
        if (!(caps & GUI_CAP_KEYED))
            refusal = "GUI does not support KEY entry";
        else if (txn->pos.flags & FLAG_ENCRYPTEDONLY)
            refusal = "GUI does not support encrypted KEY entry";
    } else if (!(caps & GUI_CAP_SWIPE)) {
        refusal = "GUI does not support SWIPE entry";
    }
    const uint32_t pin_classes = CARDCLASS_DEBIT | CARDCLASS_EBTFS | CARDCLASS_EBTCB | CARDCLASS_INTERAC;
    // An earlier refusal is kept. FLAG_GIFTPIN counts just when a card class was requested; with
    // requested_class 0 this test passes whatever the flags are.
    if (!refusal && txn->pos.requested_class &&
        ((txn->pos.requested_class & pin_classes) || (txn->pos.flags & FLAG_GIFTPIN)))
        refusal = "GUI does not support PIN entry";
    if (refusal) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "%s", refusal);
        return SM_ERROR;
    }
    return SM_NEXT;
}

int gui_showing(void *data, uint32_t *)
{
    if (flow_txn(data)->dev.dialog_in_use) {
        // The data is reset before the dialog is shown, as it would otherwise appear with what it
        // last held.
        gui_reset_data();
        gui_show();
        gui_show_status();
    }
    return SM_NEXT;
}

// Compares without regard to case. The length is checked first, so a text shorter than the prefix
// is no match.
bool has_prefix(const std::string &s, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    return s.size() >= n && K_str_nicmp(s.c_str(), prefix, n) == 0;
}

// Leaves the field alone for a null or empty value. Callers that want an old value gone have to
// clear it beforehand, as device_config_fields() does.
void set_field(KD_load_t *ld, uint64_t id, const char *value)
{
    if (!empty(value))
        KD_load_set_configfield(ld, id, value);
}

} // namespace

extern "C" {

int verify_needs_device(void *data, uint32_t *)
{
    return (flow_txn(data)->pos.action & ACTIONS_DEVICE_CHECK) ? SM_NEXT : SM_DONE;
}

// Returns nonzero on success, with *path owned by the caller and possibly empty for a HID
// connection. On failure *path is null; *conn should be ignored then, as it may already be set if
// the copy of the path fails.
int device_parse(const char *p_device, uint32_t *conn, char **path)
{
    *conn = 0;
    *path = nullptr;
    if (!p_device)
        return 0;
    char *t = K_str_trim_dup(p_device);
    const std::string v = t ? t : "";
    K_free(t);
    struct prefix {
        const char *text;
        uint32_t conn;
        bool rest; // the rest is the path
    };
    // Searched in order and the first match wins, so "HID:" has to stand before "HID", which would
    // match the same text and drop the path. "IP:" and "IPCLIENT:" cannot be confused, because the
    // colon is part of the prefix.
    static const prefix prefixes[] = {
        {"HID:", KD_CONN_HID, true}, {"HID", KD_CONN_HID, false},      {"USB", KD_CONN_HID, false},
        {"SER:", KD_CONN_SERIAL, true}, {"BT:", KD_CONN_BLUETOOTH, true}, {"IP:", KD_CONN_IP, true},
        {"IPCLIENT:", KD_CONN_IPCLIENT, true},
    };
    for (const prefix &p : prefixes) {
        if (!has_prefix(v, p.text))
            continue;
        std::string rest;
        if (p.rest) {
            char *r = K_str_trim_dup(v.c_str() + std::strlen(p.text));
            rest = r ? r : "";
            K_free(r);
        }
        // Control characters in the path make the whole text invalid. The loop variable is
        // unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative values
        // below 0x20.
        for (unsigned char c : rest)
            if (c < 0x20 || c == 0x7f)
                return 0;
        // Only a USB device may be left to the first one found.
        if (rest.empty() && p.conn != KD_CONN_HID)
            return 0;
        *conn = p.conn;
        *path = K_strdup(rest.c_str());
        return *path != nullptr;
    }
    return 0;
}

KD_t *device_create(txn_t *txn, uint32_t conn, const char *type, const char *conn_str)
{
    // Holds the starting values handed to KD_create(). It belongs to this function and is
    // destroyed below whether or not a device came out of it.
    KD_load_t *load = KD_load_create();
    if (!load)
        return nullptr;
    // The floor limits a chip-card merchant's device starts with, until
    // the merchant's load configuration sets its own.
    if (merchinfo_emv_contactless(txn))
        KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "9999.99", KD_LOAD_CONTACTLESS);
    if (txn->flow.merchinfo && merchinfo_emv_contact(txn))
        KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00", KD_LOAD_CONTACTLESS);
    char *t = K_str_trim_dup(type ? type : "");
    // The type is trimmed in the same way as in setup_device(), so the name that was checked there
    // gives the same device type here.
    KD_t *dev = KD_create(process_loop(), static_cast<KD_conn_type_t>(conn), KD_dev_type_from_string(t ? t : ""),
                          conn_str, load, config_serial_quirks());
    K_free(t);
    KD_load_destroy(load);
    return dev;
}

void device_config_fields(txn_t *txn)
{
    KD_load_t *ld = KD_dev_get_ld(txn->dev.device);
    if (!ld)
        return;
    // Cleared first because the device object outlives a transaction: a field that this request
    // does not set would otherwise keep the value of the one before.
    for (uint64_t id : {KD_CONFIGFIELD_IDLE_MESSAGE, KD_CONFIGFIELD_TIP_PERCENTS, KD_CONFIGFIELD_CASHBACK_AMOUNTS,
                        KD_CONFIGFIELD_CASHBACK_MAX, KD_CONFIGFIELD_NOCVM_FLOOR})
        KD_load_set_configfield(ld, id, nullptr);
    // The idle message comes from the first source that has one: the request, the message stored
    // for this device, then the configuration. Presence is what counts, so an empty
    // p_deviceidlemessage gives an empty message and does not fall back.
    if (K_hash_dict_has(txn->pos.request, "p_deviceidlemessage")) {
        const char *msg = txn_req(txn, "p_deviceidlemessage");
        KD_load_set_configfield(ld, KD_CONFIGFIELD_IDLE_MESSAGE, msg ? msg : "");
        // Kept under the device's name, so later requests that leave the parameter out find it in
        // the branch below.
        config_idle_message_set(txn->dev.device_name, msg);
    } else if (const char *stored = config_idle_message_get(txn->dev.device_name)) {
        KD_load_set_configfield(ld, KD_CONFIGFIELD_IDLE_MESSAGE, stored);
    } else if (config_has_key(config_key_name(CONFIG_PRAVINE_IDLE_MESSAGE))) {
        const char *v = config_get(CONFIG_PRAVINE_IDLE_MESSAGE);
        KD_load_set_configfield(ld, KD_CONFIGFIELD_IDLE_MESSAGE, v ? v : "");
    }
    set_field(ld, KD_CONFIGFIELD_TIP_PERCENTS, config_get(CONFIG_PRAVINE_TIPPERCENT));
    // Leaves before the remaining fields are filled, so they stay in the cleared state set above.
    if (txn->pos.flags & FLAG_NOCASHBACK)
        return;
    set_field(ld, KD_CONFIGFIELD_CASHBACK_AMOUNTS, config_get(CONFIG_PRAVINE_CASHBACKAMOUNT));
    set_field(ld, KD_CONFIGFIELD_CASHBACK_MAX, config_get(CONFIG_PRAVINE_CASHBACKMAX));
    set_field(ld, KD_CONFIGFIELD_NOCVM_FLOOR, config_get(CONFIG_PRAVINE_NOCVMFLOOR));
}

// The language comes from the reply if it has one, then from the stored card data, then from the
// request. language_from_text() is also given the null or empty value when none of them names a
// language.
uint32_t txn_language(const txn_t *txn)
{
    const char *v = txn->answer.reply ? K_hash_dict_get(txn->answer.reply, "language") : nullptr;
    char *card = nullptr;
    if (empty(v)) {
        card = securestore_get_str(txn->card.card_store, "language");
        v = card;
    }
    if (empty(v))
        v = txn_req(txn, "p_language");
    const uint32_t lang = language_from_text(v);
    // Released after the conversion, because v may point to this text.
    securestore_plain_free(card);
    return lang;
}

K_state_machine_t *flow_verify_device(void)
{
    const uint32_t s = STATUS_DEVICEOPEN;
    K_state_machine_t *m = K_state_machine_create(s, "Verify - device", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, VD_VERIFY_NEEDS_DEVICE, s, "Verifying device", verify_needs_device, nullptr, nullptr);
    K_state_machine_insert_state(m, VD_SETUP_FIRST, s, "Setting up device", setup_first, nullptr, nullptr);
    flow_insert_device_step(m, VD_OPEN_DEVICE, s, "Opening device", open_device, take_open, nullptr);
    flow_insert_sub(m, VD_DESTROY_DEVICE, s, "Retrying to open device", flow_destroy_device(), nullptr, nullptr);
    K_state_machine_insert_state(m, VD_SETUP_AGAIN, s, "Setting up device", setup_again, nullptr, nullptr);
    flow_insert_device_step(m, VD_OPEN_AGAIN, s, "Opening device", open_device, take_open_again, nullptr);
    // The same start, wait and take shape as the opens, inserted state by state, which gives the
    // take state a text of its own.
    K_state_machine_insert_state(m, VD_START_INFO, s, "Getting terminal information", start_info, nullptr, nullptr);
    K_state_machine_insert_state(m, VD_WAIT, s, "Getting terminal information", devop_wait, nullptr, nullptr);
    K_state_machine_insert_state(m, VD_TAKE_INFO, s, "Processing terminal information", take_info, nullptr, nullptr);
    K_state_machine_insert_state(m, VD_CHECK_CAPS, s, "Verify terminal data", check_caps, nullptr, nullptr);
    // Follows the information and capability states on purpose: the clock flow looks up its
    // registry entry by the serial number that take_info() has stored.
    flow_insert_sub(m, VD_DEVICE_DATETIME, s, "Setting device date and time", flow_device_datetime(), nullptr, nullptr);
    flow_insert_sub(m, VD_CHECK_DEVICE_LOADED, s, "Checking if device needs loading", flow_check_device_loaded(), nullptr, nullptr);
    flow_insert_sub(m, VD_LOAD_DEVICE_DATA, s, "Setting device loading data", flow_load_device_data(), nullptr, nullptr);
    K_state_machine_insert_state(m, VD_FINISH_DONE, s, "Finishing device verification", finish_done, nullptr, nullptr);
    K_state_machine_insert_state(m, VD_FINISH_ERROR, s, "Finishing device verification", finish_error, nullptr, nullptr);
    flow_insert_sub(m, VD_CLOSE_DEVICE, s, "Closing device", flow_close_device(), close_gate, post_fail);
    return m;
}

// The states run in order. The dialog is claimed in the second and shown in the third, so a
// refused request does not bring it up.
K_state_machine_t *flow_verify_gui(void)
{
    const uint32_t s = STATUS_WORKING;
    K_state_machine_t *m = K_state_machine_create(s, "Verify - GUI", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, VG_GUI_STARTING, s, "Starting", gui_starting, nullptr, nullptr);
    K_state_machine_insert_state(m, VG_GUI_VERIFYING, s, "Verifying", gui_verifying, nullptr, nullptr);
    K_state_machine_insert_state(m, VG_GUI_SHOWING, s, "Showing GUI", gui_showing, nullptr, nullptr);
    return m;
}

} // extern "C"
