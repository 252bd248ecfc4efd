// The device operation flows: "Done with device" with its close and
// destroy, the simple device requests (information, print, reboot,
// upload), the terminal's clock and the MAC-key mini-load. Each device
// operation is a start, a wait and a take state (flow.h).
#include <cinttypes>
#include <cstring>

#include "kdevices/kd_device.h"
#include "kdevices/kd_logging.h"
#include "kdevices/kd_names.h"
#include "kdevices/kd_ops.h"
#include "kstd/codec.h"
#include "kstd/common.h"
#include "kstd/time.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/log.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/process.h"
#include "pravine/registry.h"

namespace {

// The states of flow_close_device().
enum : uint32_t {
    // flow_insert_device_step() is given just the start number, so the wait and take numbers have
    // to follow it directly. The same holds for the other start, wait and take trios below.
    CLOSE_START = 1,
    CLOSE_WAIT = 2,
    CLOSE_TAKE = 3,
};

// The states of flow_destroy_device().
enum : uint32_t {
    DESTROY_START = 1,
    DESTROY_WAIT = 2,
    DESTROY_TAKE = 3,
};

// The states of flow_done_with_device().
enum : uint32_t {
    // The numbering carries the control flow: a state that returns SM_NEXT without setting *next
    // goes on to the following number. A failed close (3) thus falls into the destroy (4), and the
    // destroy falls into the release (5).
    DONE_CHECK = 1,
    DONE_END = 2,
    DONE_CLOSE_DEVICE = 3,
    DONE_DESTROY_DEVICE = 4,
    DONE_RELEASE = 5,
};

// The states of flow_device_info().
enum : uint32_t {
    INFO_ANSWER = 1,
};

// The states of flow_device_print().
enum : uint32_t {
    PRINT_START = 1,
    PRINT_WAIT = 2,
    PRINT_TAKE = 3,
};

// The states of flow_device_reboot().
enum : uint32_t {
    REBOOT_START = 1,
    REBOOT_WAIT = 2,
    REBOOT_TAKE = 3,
};

// The states of flow_device_upload().
enum : uint32_t {
    UPLOAD_START = 1,
    UPLOAD_WAIT = 2,
    UPLOAD_TAKE = 3,
};

// The states of flow_device_datetime().
enum : uint32_t {
    DATETIME_START = 1,
    DATETIME_WAIT = 2,
    DATETIME_TAKE = 3,
};

// The states of flow_load_mac_keys_mini().
enum : uint32_t {
    MINI_MAC_MINI_START = 1,
    MINI_MAC_MINI_WAIT = 2,
    MINI_MAC_MINI_TAKE = 3,
};

// In seconds, the unit of K_time_unix(). It serves both as the interval between clock settings and
// as the tolerance against the build time.
constexpr int64_t kDay = 86400;

// The result points into device_info, so it must not be used after that dictionary is replaced or
// destroyed. Without device information it is null.
const char *serial_of(const txn_t *txn)
{
    return txn->dev.device_info ? K_hash_dict_get(txn->dev.device_info, "serialnum") : nullptr;
}

// The pointer goes through uintptr_t to become the unsigned long long that the %llX in the log
// format expects.
unsigned long long dev_id(const KD_t *dev) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(dev)); }

// ------------------------------------------------------ Done with device

int done_check(void *data, uint32_t *) { return flow_txn(data)->dev.device ? SM_NEXT : SM_DONE; }

// Picks the way out after the transaction-end flow: if that flow failed, or the device is marked
// for destruction, the close is skipped. Otherwise *next stays unset and the flow moves on to
// DONE_CLOSE_DEVICE.
int done_finish_post(void *data, int sub_status, uint32_t *next)
{
    if (sub_status != SM_DONE || flow_txn(data)->dev.destroy_device)
        *next = DONE_DESTROY_DEVICE;
    return SM_NEXT;
}
// "Finishing" without a transaction-end flow: close unless the device is
// to be destroyed.
int done_finish_plain(void *data, uint32_t *next) { return done_finish_post(data, SM_DONE, next); }

// A successful close jumps over the destroy state. A failed one leaves *next alone and so runs
// into DONE_DESTROY_DEVICE, which means a device that could not be closed is not kept for the next
// transaction.
int done_close_post(void *, int sub_status, uint32_t *next)
{
    if (sub_status == SM_DONE)
        *next = DONE_RELEASE;
    return SM_NEXT;
}

// Reached after a close as well as after a destroy. In the second case destroy_take() has already
// cleared the pointer, and clearing it again changes nothing.
int done_release(void *data, uint32_t *)
{
    // The transaction lets go; a closed device stays registered for the next.
    flow_txn(data)->dev.device = nullptr;
    return SM_NEXT;
}

// ------------------------------------------------------------ close

int close_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // The callback gets a token made from the transaction, and the outcome is fetched later by
    // close_take(). If the close cannot be started there is nothing to wait for, so the flow fails
    // at once.
    return KD_close(txn->dev.device, devop_done_cb, txn_token(txn)) ? SM_NEXT : SM_ERROR;
}

int close_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // A failure sets no result message here. The flow that runs this one decides what it means:
    // "Done with device" goes on to destroy the device, "Verify - device" fails in any case.
    if (devop_take_result(txn, nullptr) != KD_RESULT_SUCCESS)
        return SM_ERROR;
    KD_dev_logging_cancel(txn->dev.device);
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "[DEV 0x%0llX] DEVICE '%s' CLOSED", dev_id(txn->dev.device),
            txn->dev.device_name ? txn->dev.device_name : "");
    return SM_NEXT;
}

// ---------------------------------------------------------- destroy

int destroy_start(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    // When KD_destroy() returns false the wait state is skipped, but the take state still runs, so
    // the record and the registry drop the handle either way.
    if (!KD_destroy(txn->dev.device, devop_done_cb, txn_token(txn)))
        *next = DESTROY_TAKE;
    return SM_NEXT;
}

int destroy_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // The outcome is fetched and ignored: whatever it was, the handle is not used as a device
    // again.
    devop_take_result(txn, nullptr);
    // Logged before the pointer is cleared, because the line identifies the device by its address.
    // The pointer is printed here and not followed.
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "[DEV 0x%X] DEVICE '%s' DESTROYED",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(txn->dev.device)), txn->dev.device_name ? txn->dev.device_name : "");
    txn->dev.device = nullptr;
    // The registry must forget the handle too. setup_device() asks it for an existing object and
    // creates a new one just when it gets null, so a handle left here would be picked up by the
    // next request.
    registry_set_device_handle(txn, nullptr);
    return SM_NEXT;
}

// ------------------------------------------------------- information

int info_answer(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Works on a copy, so the reply's own fields do not end up in the record's device_info. With
    // no information stored, the answer still goes out with the three fields added below.
    K_hash_dict_t *d = txn->dev.device_info ? K_hash_dict_dup(txn->dev.device_info) : K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!d) {
        txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Out of memory");
        return SM_ERROR;
    }
    K_hash_dict_insert(d, "p_version", process_version_text());
    K_hash_dict_insert(d, "code", "AUTH");
    K_hash_dict_insert(d, "verbiage", "Device info");
    txn_set_result(txn, RESULT_SUCCESS, d);
    // The dictionary stays owned by this function after txn_set_result(), so it is destroyed here.
    K_hash_dict_destroy(d);
    return SM_NEXT;
}

// ------------------------------------------------------------- print

int print_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // dev.caps was filled by check_caps() during "Verify - device". Testing the bit first gives
    // the caller a clear refusal before any operation is started.
    if (!(txn->dev.caps & KD_CAP_PRINT)) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Device does not support printing");
        return SM_ERROR;
    }
    const char *text = txn_req(txn, "p_text");
    // A missing p_text becomes an empty string because std::strlen() must not be given null. The
    // print is then started with length 0.
    if (!text)
        text = "";
    return flow_devop_started(txn, KD_dev_print(txn->dev.device, text, std::strlen(text), devop_done_cb, txn_token(txn)),
                              "Could not start printing, %s");
}

// The take state of the requests whose every failure is a DEVICE_ERROR
// with the device's text: success sets code 1 with ok_text.
int take_plain(txn_t *txn, const char *ok_text, const char *fail_fmt)
{
    K_hash_dict_t *r = nullptr;
    // Fetching the result also hands over the dictionary r, which this function owns from here on
    // and destroys on both paths.
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    if (code == KD_RESULT_SUCCESS) {
        // ok_text goes through "%s" so that a percent sign in it would be printed as it is.
        // fail_fmt, in contrast, is itself the format and must contain exactly one %s for the
        // device's text.
        txn_set_result_msg(txn, RESULT_SUCCESS, "%s", ok_text);
    } else {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, fail_fmt, result_error_text(r, "Failure"));
        st = SM_ERROR;
    }
    // Destroyed after the failure text has been formatted, since that text may come out of this
    // dictionary.
    K_hash_dict_destroy(r);
    return st;
}

int print_take(void *data, uint32_t *) { return take_plain(flow_txn(data), "Receipt printed", "Printing failed: %s"); }

// ------------------------------------------------------------ reboot

int reboot_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & KD_CAP_REBOOT)) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Device does not support rebooting");
        return SM_ERROR;
    }
    return flow_devop_started(txn, KD_dev_reboot(txn->dev.device, devop_done_cb, txn_token(txn)),
                              "Could reboot device, %s");
}

int reboot_take(void *data, uint32_t *) { return take_plain(flow_txn(data), "Reboot complete", "Reboot failed: %s"); }

// ------------------------------------------------------------ upload

int upload_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & KD_CAP_UPLOAD)) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Device does not support upload");
        return SM_ERROR;
    }
    const char *b64 = txn_req(txn, "p_b64data");
    uint8_t *bytes = nullptr;
    size_t len = 0;
    // Absent and empty data both skip the decoding and lead to an upload of length 0. Text that is
    // present but not valid base64 ends the request before the device is involved.
    if (b64 && *b64) {
        int err = 0;
        bytes = K_bincodec_decode_str_alloc(K_BINCODEC_BASE64, b64, &len, &err);
        if (!bytes) {
            txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Could not decode base64 encoded data");
            return SM_ERROR;
        }
    }
    // Gives the device call a valid address when there are no bytes to send. len is 0 in that
    // case, so the value is never meant to be read.
    static const uint8_t nothing = 0;
    const KD_result_t rc = KD_dev_upload_file_data(txn->dev.device, bytes ? bytes : &nothing, len,
                                                   txn_req(txn, "p_filename"), devop_done_cb, txn_token(txn));
    K_free(bytes);
    // The return code was kept in rc so that the decoded buffer could be released before the
    // failure or success is turned into a state result.
    return flow_devop_started(txn, rc, "Could not start upload, %s");
}

int upload_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    const int st = take_plain(txn, "Data uploaded", "Data upload failed: %s");
    // Asked after take_plain() has set the successful result, because the hint is added to that
    // reply. A failed upload does not carry it.
    if (st == SM_NEXT && KD_dev_needs_reboot(txn->dev.device))
        K_hash_dict_insert(txn->answer.reply, "p_needreboot", "yes");
    return st;
}

// ------------------------------------------------------ date and time

int datetime_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    registry_termload_t *entry = registry_termload_entry(serial_of(txn));
    const int64_t now = K_time_unix();
    // Skips a clock that was set within the last day, except for a device load, which sets it
    // regardless. With a stamp of 1000000 the setting is skipped up to and including 1086400 and
    // done again from 1086401. Without a registry entry there is no stamp to go by, so the clock
    // is set.
    if (txn->pos.action != ACTION_DEVICELOAD && entry && entry->datetime_time + kDay >= now)
        return SM_DONE;
    // A host clock more than a day behind the build time is plainly wrong and must not be copied
    // to the terminal. For a build time of 2000000, any time below 1913600 is refused. The
    // transaction goes on, and no stamp is written.
    if (now < process_build_time() - kDay) {
        log_msg(LOG_WARN, txn, LOG_CAT_TRAN,
                "Cannot set device date and time because current time is earlier than build time");
        return SM_DONE;
    }
    // Stamped before the operation: a failed setting is not retried within
    // the day.
    if (entry)
        entry->datetime_time = now;
    // A setting that cannot be started ends this flow without an error. One that was started and
    // then failed is reported as a device error by datetime_take().
    return KD_dev_set_datetime(txn->dev.device, devop_done_cb, txn_token(txn)) == KD_RESULT_SUCCESS ? SM_NEXT : SM_DONE;
}

int datetime_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    if (code != KD_RESULT_SUCCESS) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "%s", result_error_text(r, "Failure"));
        st = SM_ERROR;
    }
    K_hash_dict_destroy(r);
    return st;
}

// -------------------------------------------------- MAC keys, mini-load

int mac_mini_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // Merchants without the Interac feature and devices without MAC support need no keys, so the
    // flow ends as a success and the transaction continues.
    if (!(merchinfo_features(txn) & MERCH_FEATURE_INTERAC) || !(txn->dev.caps & KD_CAP_MAC))
        return SM_DONE;
    // One non-empty key is enough to go on. The flow ends early just when both are null or empty,
    // as there would be nothing to load.
    if ((!txn->exchange.tpk || !*txn->exchange.tpk) && (!txn->exchange.tak || !*txn->exchange.tak))
        return SM_DONE;
    if (KD_dev_load_ms_keys(txn->dev.device, txn->exchange.tpk, txn->exchange.tak, nullptr, devop_done_cb, txn_token(txn)) ==
        KD_RESULT_SUCCESS)
        return SM_NEXT;
    txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Loading MAC keys failed");
    // The first reason a transaction is reversed for is the one it keeps.
    if (!txn->exchange.reversal_reason || !*txn->exchange.reversal_reason)
        txn->exchange.reversal_reason = "DEVICEFAILURE";
    return SM_ERROR;
}

int mac_mini_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    if (code != KD_RESULT_SUCCESS) {
        // The fallback text tells a timeout from other failures. It is used when the device's
        // result brings no text of its own.
        txn_set_result_msg(txn, RESULT_DEVICE_NOT_LOADED, "%s",
                           result_error_text(r, code == KD_RESULT_TIMEOUT ? "Timeout" : "Failure"));
        // After a failed key load the registry's record of this terminal's loads can no longer be
        // relied on, so it is dropped.
        registry_termload_forget(serial_of(txn));
        st = SM_ERROR;
    }
    K_hash_dict_destroy(r);
    return st;
}

// Returns null when the machine cannot be created. The builders below test for that before
// inserting states and pass the null on to their caller.
K_state_machine_t *machine(uint32_t ndescr, const char *name)
{
    return K_state_machine_create(ndescr, name, 0);
}

} // namespace

extern "C" {

K_state_machine_t *flow_close_device(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICECLOSE, "Close device - c");
    if (m)
        flow_insert_device_step(m, CLOSE_START, STATUS_DEVICECLOSE, "Closing device - c", close_start, close_take, nullptr);
    return m;
}

K_state_machine_t *flow_destroy_device(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICECLOSE, "Closing device - d");
    if (m)
        flow_insert_device_step(m, DESTROY_START, STATUS_DEVICECLOSE, "Closing device - d", destroy_start, destroy_take,
                                nullptr);
    return m;
}

// Typical paths by state number: 1, 2, 3, 5 for a device that closes normally, 1, 2, 3, 4, 5 when
// the close fails, and 1, 2, 4, 5 when it is to be destroyed or the transaction-end flow failed.
// Without a device the flow ends in state 1.
K_state_machine_t *flow_done_with_device(void)
{
    const uint32_t s = STATUS_DEVICECLOSE;
    K_state_machine_t *m = machine(s, "Done with device");
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, DONE_CHECK, s, "Checking close vs destroy", done_check, nullptr, nullptr);
    // The sub-flow is looked up when the machine is built. If none is available, a plain state
    // takes the same number, so the order of the states around it is unchanged.
    if (K_state_machine_t *end = flow_sub_build(FLOW_SUB_TRANSACTION_DONE))
        flow_insert_sub(m, DONE_END, s, "Finishing", end, nullptr, done_finish_post);
    else
        K_state_machine_insert_state(m, DONE_END, s, "Finishing", done_finish_plain, nullptr, nullptr);
    flow_insert_sub(m, DONE_CLOSE_DEVICE, s, "Closing device - c", flow_close_device(), nullptr, done_close_post);
    // post_always_next keeps the outcome of the destroy from stopping the flow before the release
    // state has let go of the device.
    flow_insert_sub(m, DONE_DESTROY_DEVICE, s, "Closing device - d", flow_destroy_device(), nullptr, post_always_next);
    K_state_machine_insert_state(m, DONE_RELEASE, s, "Finished with device", done_release, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_device_info(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICEOPEN, "Device information");
    if (m)
        K_state_machine_insert_state(m, INFO_ANSWER, STATUS_DEVICEOPEN, "Getting device information", info_answer, nullptr,
                                     nullptr);
    return m;
}

K_state_machine_t *flow_device_print(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICEPRINT, "Device print");
    if (m)
        flow_insert_device_step(m, PRINT_START, STATUS_DEVICEPRINT, "Printing", print_start, print_take, nullptr);
    return m;
}

K_state_machine_t *flow_device_reboot(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICEREBOOT, "Reboot device");
    if (m)
        flow_insert_device_step(m, REBOOT_START, STATUS_DEVICEREBOOT, "Rebooting device", reboot_start, reboot_take, nullptr);
    return m;
}

K_state_machine_t *flow_device_upload(void)
{
    K_state_machine_t *m = machine(STATUS_WORKING, "Device upload");
    if (m)
        flow_insert_device_step(m, UPLOAD_START, STATUS_WORKING, "Uploading data", upload_start, upload_take, nullptr);
    return m;
}

K_state_machine_t *flow_device_datetime(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICEOPEN, "Device date and time");
    if (m)
        flow_insert_device_step(m, DATETIME_START, STATUS_DEVICEOPEN, "Setting device date and time", datetime_start,
                                datetime_take, nullptr);
    return m;
}

K_state_machine_t *flow_load_mac_keys_mini(void)
{
    K_state_machine_t *m = machine(STATUS_DEVICELOAD, "Load MAC keys - mini");
    if (m)
        flow_insert_device_step(m, MINI_MAC_MINI_START, STATUS_DEVICELOAD, "Loading MAC keys", mac_mini_start, mac_mini_take,
                                nullptr);
    return m;
}

} // extern "C"
