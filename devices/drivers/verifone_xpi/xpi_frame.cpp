// The XPI driver's registration: xpi_driver_init fills the device's slots
// after the framework's own XPI settings (reconnect, serial line, EOT as a
// frame start, NAK on a silent line) and installs the driver's frame
// parser; each slot clears the operation parameters, stores its arguments
// and installs its machine. Also clearing the op parameters and installing
// the machines (guarded).
//
// Invariant: a slot either accepts (1, machine installed or none needed)
// or refuses with a code and installs nothing. Slots the driver does not
// fill answer FUNCNOTSUPPORTED through the framework.
#include <memory>

#include "kstd/str.h"
#include "xpi.h"

// ---------------------------------------------------------------- record

xpi_data_t *xpi_data(KD_t *dev)
{
    // A null device gives a null record, so callers can test one pointer for both a missing device
    // and a device without a driver record.
    return dev ? static_cast<xpi_data_t *>(dev->driver_data) : nullptr;
}

// ---------------------------------------------------------------- op parameters

void xpi_op_params_clear(KD_t *dev, bool payment)
{
    if (!dev)
        return;
    // Both ends of the range are cleared, and each id in between goes too, so an id added between
    // them becomes an operation parameter without any change here.
    for (uint64_t id = XPI_P_RELOAD; id <= XPI_P_INTERFACES; ++id)
        xpi_param_remove(dev, id);
    for (uint64_t id = XPI_P_DEBIT; id <= XPI_P_E2E_PACKAGE; ++id)
        xpi_param_remove(dev, id);
    // These four belong to the payment, not to one operation. With payment false they stay, so
    // that slot_payment_continue still finds what the card entry left.
    if (payment)
        for (uint64_t id : {XPI_P_CTLS, XPI_P_CARD_TLV, XPI_P_TXN_TYPE, XPI_P_DOWNLOAD})
            xpi_param_remove(dev, id);
}

// ---------------------------------------------------------------- machines

int xpi_post_ends(void *, int status, uint32_t *)
{
    // Whatever the inner machine ends with, the outer one sees just two outcomes: SM_DONE stays,
    // and each other status becomes SM_ERROR.
    return status == SM_DONE ? SM_DONE : SM_ERROR;
}

// The operation's machine runs inside this guard: a failure that recorded
// no code of its own ends with DEVICE_ERROR, never with SUCCESS.
int xpi_guard(void *data, int status, uint32_t *)
{
    return op_guard_status(xpi_dev(data), status, "XPI", 0);
}

// ---------------------------------------------------------------- slots

namespace {

// Clears the parameters (with the payment's when asked), then installs.
int accept(KD_t *dev, bool payment, K_state_machine_t *(*builder)())
{
    // The check comes before the clearing and before the builder runs, so a refused call creates
    // no machine that someone would have to free.
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, payment);
    return op_install(dev, xpi_guard, builder());
}

// The capabilities are worked out from the model on each call, so they follow a change of the
// record's model. Without a record the answer is 0, no capability.
uint32_t slot_capabilities(KD_t *dev)
{
    const xpi_data_t *xpi = xpi_data(dev);
    return xpi ? xpi_model_caps(xpi->model) : 0;
}

int slot_open(KD_t *dev)
{
    return accept(dev, true, xpi_sm_open);
}

int slot_open_reboot(KD_t *dev)
{
    return accept(dev, true, xpi_sm_open_reboot);
}

// Closing installs the same reset machine as slot_payment_start_cancel. The driver record stays
// until slot_destroy.
int slot_close(KD_t *dev)
{
    return accept(dev, true, xpi_sm_reset);
}

// Takes back the record that xpi_driver_init released into driver_data. The pointer is nulled
// first, so from then on xpi_data returns null and a second call finds nothing to free. The info
// dictionary is destroyed by hand, while the unique_ptr frees the record itself on return.
void slot_destroy(KD_t *dev)
{
    std::unique_ptr<xpi_data_t> xpi(xpi_data(dev));
    dev->driver_data = nullptr;
    if (xpi)
        K_hash_dict_destroy(xpi->info);
}

int slot_reboot(KD_t *dev)
{
    return accept(dev, true, xpi_sm_reboot);
}

// Must run after xpi_op_params_clear, since the clearing would remove the transaction type and the
// interfaces stored here.
void store_payment(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces)
{
    xpi_param_set_u64(dev, XPI_P_TXN_TYPE, txn_type);
    xpi_param_set_u64(dev, XPI_P_AMOUNT, amount);
    xpi_param_set_u64(dev, XPI_P_INTERFACES, ifaces);
}

int slot_payment_begin(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    // Begin waits for the card without a time-out: one an earlier start
    // stored must not cut this card entry short.
    xpi_param_remove(dev, XPI_P_TIMEOUT);
    store_payment(dev, txn_type, amount, ifaces);
    return op_install(dev, xpi_guard, xpi_sm_begin_payment());
}

// Differs from slot_payment_begin in its time-out and in its machine. A negative time-out means
// the default of 150000 ms, so -1 stores 150000, while 0 is stored as 0.
int slot_payment_start(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    store_payment(dev, txn_type, amount, ifaces);
    xpi_param_set_u64(dev, XPI_P_TIMEOUT, timeout_ms < 0 ? 150000 : static_cast<uint64_t>(timeout_ms));
    return op_install(dev, xpi_guard, xpi_sm_card_request());
}

// A card read without a payment: amount 0, the MSR interface alone, and -1 to get the default
// time-out of slot_payment_start.
int slot_nonfinancial_swipe(KD_t *dev)
{
    return slot_payment_start(dev, KD_TXN_NON_FINANCIAL, 0, KD_IFACE_MSR, -1);
}

int slot_payment_start_cancel(KD_t *dev)
{
    return accept(dev, true, xpi_sm_reset);
}

int slot_payment_continue(KD_t *dev, uint64_t amount, uint32_t is_debit)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    // False keeps the payment's own parameters, the transaction type and card data among them,
    // which the continued payment still builds on.
    xpi_op_params_clear(dev, false);
    xpi_param_set_flag(dev, XPI_P_DEBIT, is_debit != 0);
    xpi_param_set_u64(dev, XPI_P_AMOUNT, amount);
    return op_install(dev, xpi_guard, xpi_sm_continue_payment());
}

// Clears nothing itself, so the parameters still held from the earlier steps remain readable to
// the machine. A null host_tlv is stored as an empty text.
int slot_payment_complete(KD_t *dev, const char *host_tlv, uint32_t offline)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_param_set_str(dev, XPI_P_HOST_TLV, host_tlv ? host_tlv : "");
    xpi_param_set_flag(dev, XPI_P_COMPLETE_FLAG, offline != 0);
    return op_install(dev, xpi_guard, xpi_sm_complete_payment());
}

// The transaction type and amount are accepted to fit the slot's signature but not stored; the
// machine gets the verify value alone.
int slot_keyed(KD_t *dev, uint32_t, uint64_t, uint32_t verify)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    xpi_param_set_u64(dev, XPI_P_KEYED_FLAGS, verify);
    return op_install(dev, xpi_guard, xpi_sm_keyed());
}

int slot_pin(KD_t *dev, const char *account, uint32_t key_type)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    xpi_param_set_str(dev, XPI_P_PIN_ACCOUNT, account ? account : "");
    xpi_param_set_u64(dev, XPI_P_PIN_KEY_TYPE, key_type);
    return op_install(dev, xpi_guard, xpi_sm_pin());
}

int slot_input(KD_t *dev, uint32_t input_type)
{
    // Refused before the clearing, so a call with KD_INPUT_NONE leaves the stored parameters as
    // they were.
    if (!dev || input_type == KD_INPUT_NONE)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    // 0 stands for "no prompt of our own": an input type outside the three cases stores no prompt
    // here, yet the machine is still installed.
    int prompt = 0;
    switch (input_type) {
    case KD_INPUT_PHONENUM: prompt = 73; break;
    case KD_INPUT_INVOICENUM: prompt = 74; break;
    case KD_INPUT_ZIP: prompt = 71; break;
    default: break;
    }
    if (prompt) {
        const char *text = KD_msg_to_string(dev->language, prompt);
        xpi_param_set_str(dev, XPI_P_PROMPT, text ? text : "");
    }
    xpi_param_set_str(dev, XPI_P_RESULT_KEY, "input");
    return op_install(dev, xpi_guard, xpi_sm_input());
}

int slot_cardclass(KD_t *dev, uint32_t classes)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    // The list is stored after the clearing and before the machine is installed, because
    // xpi_sm_select_list takes no arguments and has to find its choices in the parameters.
    xpi_cardclass_list(dev, classes);
    const char *title = KD_msg_to_string(dev->language, 37);
    xpi_param_set_str(dev, XPI_P_PROMPT, title ? title : "");
    xpi_param_set_str(dev, XPI_P_RESULT_KEY, "cardclass");
    return op_install(dev, xpi_guard, xpi_sm_select_list());
}

// The two unnamed numbers are not used; the kind, the list of amounts and the "other" flag are
// what reaches the machine.
int slot_select_amount(KD_t *dev, uint32_t amount_type, uint32_t, uint64_t, const K_list_u64_t *amounts,
                       uint32_t allow_other)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    xpi_param_set_u64(dev, XPI_P_AMOUNT_KIND, amount_type);
    xpi_store_amounts(dev, amounts);
    xpi_param_set_flag(dev, XPI_P_ALLOW_OTHER, allow_other != 0);
    return op_install(dev, xpi_guard, xpi_sm_select_amount());
}

int slot_confirm(KD_t *dev, const char *prompt)
{
    if (!dev || !prompt || !*prompt)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    xpi_param_set_str(dev, XPI_P_PROMPT, prompt);
    return op_install(dev, xpi_guard, xpi_sm_confirm());
}

int slot_load_e2e_keys(KD_t *dev, const char *package, uint32_t reload)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    // The two refusals from here on come after the clearing: nothing is installed, but the
    // parameters of the previous operation are gone.
    if (!package || !*package)
        return KD_RESULT_GENERICFAIL;
    K_hash_dict_t *dict = xpi_e2e_package_parse(package);
    if (!dict)
        return KD_RESULT_GENERICFAIL;
    xpi_param_set_flag(dev, XPI_P_RELOAD, reload != 0);
    // The dictionary is handed over together with the function that destroys it, so this slot must
    // not free it or use it afterwards.
    op_param_set_ptr(dev, XPI_P_E2E_PACKAGE, dict, [](void *d) { K_hash_dict_destroy(static_cast<K_hash_dict_t *>(d)); });
    return op_install(dev, xpi_guard, xpi_sm_load_e2e_keys());
}

int slot_load(KD_t *dev, uint32_t full_load)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, true);
    xpi_param_set_flag(dev, XPI_P_RELOAD, full_load != 0);
    return op_install(dev, xpi_guard, xpi_sm_load());
}

int slot_remove_card(KD_t *dev)
{
    return accept(dev, true, xpi_sm_remove_card);
}

int slot_signature(KD_t *)
{
    return KD_RESULT_FUNCNOTSUPPORTED;
}

// Keeps the payment's parameters, so a text can be shown between two steps of a payment. A null or
// empty text resets the screen instead of showing a blank one.
int slot_display_string(KD_t *dev, const char *text)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    xpi_op_params_clear(dev, false);
    if (!text || !*text)
        return op_install(dev, xpi_guard, xpi_sm_reset());
    // The cut is in bytes: a text of 200 bytes is stored as its first 127, a shorter one whole.
    xpi_param_set_str(dev, XPI_P_PROMPT, std::string_view(text).substr(0, 127));
    return op_install(dev, xpi_guard, xpi_sm_display_string());
}

int slot_upload_file(KD_t *, const uint8_t *, uint64_t, const char *)
{
    return KD_RESULT_FUNCNOTSUPPORTED;
}

// No machine: the answer is what the last device information read.
int slot_info(KD_t *dev)
{
    const xpi_data_t *xpi = xpi_data(dev);
    return xpi ? op_answer_copy(dev, xpi->info) : KD_RESULT_INVALIDUSE;
}

// Needs no exchange with the device: result and list are set before the return, and no machine is
// installed.
int slot_loas(KD_t *dev)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    dev->result = KD_RESULT_SUCCESS;
    xpi_result_set(dev, "loa", xpi_loa_csv());
    return KD_RESULT_SUCCESS;
}

// Writes reach the line no earlier than 50 ms after they were made: the
// device misses a command that follows its last answer too closely.
void slot_io_attach(KD_t *dev, K_io_t *io)
{
    // The latency is set only when the layer was added. A failure is logged and the line stays in
    // use without the delay.
    if (K_io_add_bwshaping(io, 0, 0) != K_OK || K_io_bwshaping_set_latency(io, K_IO_DIR_WRITE, 50) != K_OK)
        dev_log(dev, KD_LOG_ERROR, "%s", "Failed to add the bandwidth shaping io layer");
}

// xpi_e2e_op_done runs first, while the operation's parameters still exist. After a normal end the
// payment's parameters are kept for the next step; any other reason drops them as well.
void slot_op_done(KD_t *dev, int reason)
{
    xpi_e2e_op_done(dev, reason);
    xpi_op_params_clear(dev, reason != KD_OP_DONE_ENDED);
}

} // namespace

// ---------------------------------------------------------------- init

int xpi_driver_init(KD_t *dev)
{
    // Returns 1 on success and 0 on failure. The record stays owned by the unique_ptr until the
    // last check that can fail has passed, so driver_data is never set by a failed init.
    auto xpi = std::make_unique<xpi_data_t>();
    xpi->info = K_hash_dict_create(0);
    if (!xpi->info)
        return 0;
    framing_stx *framing = framing_stx_get(dev);
    if (!framing)
        return 0;
    framing->parse_frame = xpi_frame_parse;
    dev->driver_data = xpi.release();

    kd_slots &s = dev->slots;
    // Empties the whole table first, so that a slot not assigned below is empty and cannot keep an
    // older function.
    s = kd_slots{};
    s.capabilities = slot_capabilities;
    s.open = slot_open;
    s.open_reboot = slot_open_reboot;
    s.close = slot_close;
    s.destroy = slot_destroy;
    s.reboot = slot_reboot;
    s.payment_begin = slot_payment_begin;
    s.payment_start = slot_payment_start;
    s.payment_start_cancel = slot_payment_start_cancel;
    s.payment_continue = slot_payment_continue;
    s.payment_complete = slot_payment_complete;
    s.nonfinancial_swipe = slot_nonfinancial_swipe;
    s.keyed = slot_keyed;
    s.pin = slot_pin;
    s.input = slot_input;
    s.cardclass = slot_cardclass;
    s.select_amount = slot_select_amount;
    s.confirm = slot_confirm;
    s.remove_card = slot_remove_card;
    s.load = slot_load;
    s.load_e2e_keys = slot_load_e2e_keys;
    s.signature = slot_signature;
    s.display_string = slot_display_string;
    s.upload_file = slot_upload_file;
    s.info = slot_info;
    s.loas = slot_loas;
    s.io_attach = slot_io_attach;
    s.op_done = slot_op_done;
    return 1;
}
