// The customer requests outside a payment: a yes/no question on the
// terminal (reqconfirm), a phone number, invoice number or ZIP code typed on
// the terminal or, for a phone number, on the on-screen dialog (reqinput),
// and a signature captured on the terminal (reqsignature).
#include <cstring>

#include "kdevices/kd_ops.h"
#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/dialog_use.h"
#include "pravine/flow.h"
#include "pravine/flows_device.h"
#include "pravine/gui.h"
#include "pravine/names.h"
#include "pravine/registry.h"

namespace {

// The states of flow_request_phone_gui().
enum : uint32_t {
    // The two states run in this order without either handler naming the other: phone_show returns
    // SM_NEXT and leaves its next argument unused.
    PHONE_SHOW = 1,
    PHONE_TAKE = 2,
};

// The states of flow_request_input().
enum : uint32_t {
    // input_choose writes INPUT_DEVICE or INPUT_PHONE_GUI into *next, so the numbers must stay the
    // ids under which flow_request_input inserts its states.
    INPUT_CHOOSE = 1,
    INPUT_DEVICE = 2,
    INPUT_PHONE_GUI = 3,
};

bool empty(const char *s) { return !s || !*s; }

// The take state shared by the three: success calls ok with the result; a
// cancel on the terminal is CANCELED; anything else is the failed device
// operation (22) with the device's text or fail_text.
int take_request(txn_t *txn, const char *fail_text, void (*ok)(txn_t *, const K_hash_dict_t *))
{
    // Starts as null, and each ok handler tests r before looking anything up in it; a new handler
    // passed to take_request has to do the same.
    K_hash_dict_t *r = nullptr;
    const KD_result_t code = devop_take_result(txn, &r);
    int st = SM_NEXT;
    if (code == KD_RESULT_SUCCESS) {
        ok(txn, r);
    } else if (code == KD_RESULT_CANCEL) {
        txn_set_result_msg(txn, RESULT_CANCELED, "Canceled");
        st = SM_ERROR;
    } else {
        // The device's text goes through "%s" rather than being the format itself, so a percent
        // sign in it is printed as it stands.
        txn_set_result_msg(txn, RESULT_DEVICE_OP_FAILED, "%s", result_error_text(r, fail_text));
        st = SM_ERROR;
    }
    // Destroyed last, because the ok handler and result_error_text work on r above. The one call
    // covers success, cancel and failure alike.
    K_hash_dict_destroy(r);
    return st;
}

// ------------------------------------------------------------ confirm

int confirm_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // The capability is tested before anything is started. SM_DONE ends the small machine at this
    // point, so the wait and take states do not run for an operation that was never begun, and the
    // device error set here stays the answer.
    if (!(txn->dev.caps & KD_CAP_CONFIRM)) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Device is not confirm capable");
        return SM_DONE;
    }
    return flow_devop_started(txn, KD_dev_confirm(txn->dev.device, txn_req(txn, "p_message"), devop_done_cb,
                                                  txn_token(txn)),
                              "Failed to request confirmation, %s");
}

// Answering no is still a successful request: the result is RESULT_SUCCESS either way, and the
// customer's choice is found in p_confirmed alone. A caller must therefore read that field and not
// the result code.
void confirm_ok(txn_t *txn, const K_hash_dict_t *r)
{
    txn_set_result_msg(txn, RESULT_SUCCESS, "Response received");
    K_hash_dict_insert(txn->answer.reply, "p_confirmed", K_str_istrue(r ? K_hash_dict_get(r, "confirmed") : nullptr) ? "yes"
                                                                                                            : "no");
}

int confirm_take(void *data, uint32_t *) { return take_request(flow_txn(data), "Failed to get confirmation", confirm_ok); }

// -------------------------------------------------------------- input

int input_choose(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    const KD_input_type_t kind = txn_input_type(txn);
    // The dialog is chosen when no device is attached, and also when FLAG_GUIONLY is set although
    // there is one.
    const bool on_dialog = !txn->dev.device || (txn->pos.flags & FLAG_GUIONLY);
    // Tested before the dialog check, so an unknown type is reported as an invalid parameter even
    // when no device is attached, and not as a type the GUI lacks.
    if (kind == KD_INPUT_NONE) {
        txn_set_result_msg(txn, RESULT_INVALID_PARAM, "Unsupported or unknown input type");
        return SM_ERROR;
    }
    // The dialog route takes a phone number and nothing else. A ZIP code asked for with
    // FLAG_GUIONLY set ends here with a device error, while a phone number under the same flag
    // goes on to INPUT_PHONE_GUI (3); with a device and no flag both go to INPUT_DEVICE (2).
    if (kind != KD_INPUT_PHONENUM && on_dialog) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Input type not supported by GUI");
        return SM_ERROR;
    }
    *next = kind == KD_INPUT_PHONENUM && on_dialog ? INPUT_PHONE_GUI : INPUT_DEVICE;
    return SM_NEXT;
}

// Runs for each input type that input_choose lets through to the device; the type is read from the
// record again, because the states share nothing but txn.
int input_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & KD_CAP_FREEFORM)) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Device cannot request input");
        return SM_DONE;
    }
    return flow_devop_started(txn, KD_dev_input(txn->dev.device, txn_input_type(txn), devop_done_cb, txn_token(txn)),
                              "Failed to request input, %s");
}

// An empty entry on the terminal still counts as a response: the result is success and p_input is
// left out. The on-screen dialog differs here, since phone_take fails the request when nothing was
// typed.
void input_ok(txn_t *txn, const K_hash_dict_t *r)
{
    txn_set_result_msg(txn, RESULT_SUCCESS, "Response received");
    const char *input = r ? K_hash_dict_get(r, "input") : nullptr;
    if (!empty(input))
        K_hash_dict_insert(txn->answer.reply, "p_input", input);
}

int input_take(void *data, uint32_t *) { return take_request(flow_txn(data), "Failed to get input", input_ok); }

// Shows the dialog and returns at once; the answer is picked up by phone_take after gui_done_cb
// has been called.
int phone_show(void *data, uint32_t *)
{
    gui_show_phone(gui_done_cb, txn_token(flow_txn(data)));
    return SM_NEXT;
}

int phone_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // The flow can be run while the phone entry is not there yet. Waiting again, before any data
    // is fetched, keeps the handler from consuming or misreading an entry of another kind.
    if (gui_entry_type() != GUI_ENTRY_PHONE)
        return SM_WAIT;
    // From here on the entry belongs to this handler, and both outcomes below reach the one
    // gui_entry_data_free at the end.
    K_hash_dict_t *entry = gui_entry_data();
    // Puts the status display back before the input is judged, so the phone dialog goes away for a
    // missing number as well.
    gui_show_status();
    const char *input = entry ? K_hash_dict_get(entry, "input") : nullptr;
    int st = SM_NEXT;
    if (!empty(input)) {
        K_hash_dict_insert(txn->answer.reply, "p_input", input);
        txn_set_result_msg(txn, RESULT_SUCCESS, "Response received");
    } else {
        // Nothing typed is no phone number: the request failed.
        txn_set_result_msg(txn, RESULT_MISSING_PARAM, "Phone number missing");
        st = SM_ERROR;
    }
    // input points into entry, so the entry may be freed only after p_input has been inserted.
    gui_entry_data_free(entry);
    return st;
}

// ---------------------------------------------------------- signature

int signature_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!(txn->dev.caps & KD_CAP_SIGNATURE)) {
        txn_set_result_msg(txn, RESULT_DEVICE_ERROR, "Device is not signature capable");
        return SM_DONE;
    }
    return flow_devop_started(txn, KD_dev_signature(txn->dev.device, devop_done_cb, txn_token(txn)),
                              "Failed to request signature, %s");
}

// Success is reported even if the result holds no image; p_signature is then missing from the
// reply. Unlike p_input, an image that is present but empty is passed on.
void signature_ok(txn_t *txn, const K_hash_dict_t *r)
{
    txn_set_result_msg(txn, RESULT_SUCCESS, "Signature returned");
    const char *image = r ? K_hash_dict_get(r, "image") : nullptr;
    if (image)
        K_hash_dict_insert(txn->answer.reply, "p_signature", image);
}

int signature_take(void *data, uint32_t *)
{
    return take_request(flow_txn(data), "Failed to get signature", signature_ok);
}

} // namespace

extern "C" {

K_state_machine_t *flow_request_confirm(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_CONFIRM, "Request confirmation", 0);
    if (m)
        flow_insert_device_step_texts(m, 1, STATUS_CONFIRM, "Requesting confirmation", confirm_start, "Waiting for confirmation", STATUS_WORKING, "Processing confirmation", confirm_take, nullptr);
    return m;
}

// Also used as the INPUT_DEVICE step of flow_request_input. It does not look at the input type
// itself, so a caller that runs it directly skips the checks made in input_choose.
K_state_machine_t *flow_request_input_device(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_INPUT, "Request input - device", 0);
    if (m)
        flow_insert_device_step_texts(m, 1, STATUS_INPUT, "Requesting input", input_start, "Requesting input", STATUS_WORKING, "Requesting input", input_take, nullptr);
    return m;
}

K_state_machine_t *flow_request_phone_gui(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_INPUT, "Request phone number - GUI", 0);
    if (!m)
        return nullptr;
    // The cleanup machine is tied to PHONE_SHOW, the state that opens the dialog, and this
    // function's own handle to it is given up once the state is inserted.
    K_state_machine_t *cleanup = flow_cleanup_gui();
    K_state_machine_insert_state(m, PHONE_SHOW, STATUS_INPUT, "Requesting phone number", phone_show, cleanup, nullptr);
    K_state_machine_cleanup_destroy(cleanup);
    K_state_machine_insert_state(m, PHONE_TAKE, STATUS_INPUT, "Requesting phone number", phone_take, nullptr, nullptr);
    return m;
}

K_state_machine_t *flow_request_input(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_INPUT, "Request input", 0);
    if (!m)
        return nullptr;
    K_state_machine_insert_state(m, INPUT_CHOOSE, STATUS_INPUT, "Requesting input", input_choose, nullptr, nullptr);
    // Both roads are built up front, and input_choose decides at run time which of them is
    // entered.
    flow_insert_sub(m, INPUT_DEVICE, STATUS_WORKING, "Requesting input", flow_request_input_device(), nullptr, post_pass_status);
    flow_insert_sub(m, INPUT_PHONE_GUI, STATUS_INPUT, "Requesting phone number", flow_request_phone_gui(), nullptr,
                    post_pass_status);
    return m;
}

K_state_machine_t *flow_request_signature(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_SIGNATURE, "Request signature", 0);
    if (m)
        flow_insert_device_step_texts(m, 1, STATUS_SIGNATURE, "Requesting signature", signature_start, "Requesting signature", STATUS_WORKING, "Requesting signature", signature_take, nullptr);
    return m;
}

} // extern "C"
