// The TCPX driver's frame: tcpx_init fills the device's slots and settings;
// each slot clears the operation parameters it owns, stores its arguments
// and installs its machine. Also the private record with its two timers,
// the op parameter helpers, errors, and machine building.
//
// Invariant: a slot either accepts (1, machine installed or none needed)
// or refuses with a code and leaves no machine behind; a machine's failure
// never reads as SUCCESS.
#include <cstdarg>
#include <memory>

#include "kstd/str.h"
#include "tcpx.h"

// ---------------------------------------------------------------- record

tcpx_data_t *tcpx_data(KD_t *dev)
{
    return dev ? static_cast<tcpx_data_t *>(dev->driver_data) : nullptr;
}

void tcpx_queue_entry_free(void *entry)
{
    auto *e = static_cast<tcpx_queue_entry_t *>(entry);
    if (!e)
        return;
    K_parser_destroy(e->data);
    delete e;
}

void tcpx_timer_run_sm(K_event_timer_t *timer, void *arg)
{
    K_event_timer_stop(timer);
    // The device may go inside: it is not touched after the run.
    op_run_machine(static_cast<KD_t *>(arg));
}

tcpx_data_t *tcpx_data_create(KD_t *dev)
{
    auto tcpx = std::make_unique<tcpx_data_t>();
    tcpx->info = K_hash_dict_create(0);
    tcpx->saved_packet = K_buf_create(0);
    tcpx->delay_timer = K_event_timer_add(dev->loop, tcpx_timer_run_sm, dev, K_EVENT_TIMER_ONESHOT);
    tcpx->ack_timer = K_event_timer_add(dev->loop, tcpx_timer_run_sm, dev, K_EVENT_TIMER_ONESHOT);
    if (!tcpx->info || !tcpx->saved_packet || !tcpx->delay_timer || !tcpx->ack_timer) {
        K_hash_dict_destroy(tcpx->info);
        K_buf_destroy(tcpx->saved_packet);
        K_event_timer_remove(tcpx->delay_timer);
        K_event_timer_remove(tcpx->ack_timer);
        return nullptr;
    }
    return tcpx.release();
}

void tcpx_data_destroy(KD_t *dev)
{
    std::unique_ptr<tcpx_data_t> tcpx(tcpx_data(dev));
    dev->driver_data = nullptr;
    if (!tcpx)
        return;
    for (tcpx_queue_entry_t *e : tcpx->async_queue)
        tcpx_queue_entry_free(e);
    tcpx->async_queue.clear();
    K_buf_destroy(tcpx->saved_packet);
    K_event_timer_remove(tcpx->delay_timer);
    K_event_timer_remove(tcpx->ack_timer);
    K_hash_dict_destroy(tcpx->info);
}

// ---------------------------------------------------------------- op parameters

void tcpx_op_params_clear(KD_t *dev, bool all)
{
    if (!dev)
        return;
    for (uint64_t id = all ? 1 : 9; id <= TCPX_PARAM_REMOVAL_PROMPTED; ++id)
        op_param_remove(dev, id);
    K_event_timer_stop(dev->timeout_timer);
    if (tcpx_data_t *tcpx = tcpx_data(dev)) {
        K_event_timer_stop(tcpx->ack_timer);
        K_event_timer_stop(tcpx->delay_timer);
    }
}

bool tcpx_payment_active(KD_t *dev)
{
    return op_param_flag(dev, TCPX_PARAM_PAYMENT_ACTIVE);
}

// ---------------------------------------------------------------- errors

namespace {

// While a cancel runs quietly its failures are logged, not recorded.
unsigned tcpx_error_flags(KD_t *dev)
{
    return op_param_flag(dev, TCPX_PARAM_CANCEL_QUIET) ? KD_ERROR_QUIET : 0;
}

} // namespace

void tcpx_set_error(KD_t *dev, KD_result_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    op_error_v(dev, "TCPX", tcpx_error_flags(dev), code, fmt, ap);
    va_end(ap);
}

int tcpx_fail(KD_t *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    op_error_v(dev, "TCPX", tcpx_error_flags(dev), KD_RESULT_DEVICE_ERROR, fmt, ap);
    va_end(ap);
    return SM_ERROR;
}

// ---------------------------------------------------------------- machines

// The operation's machine runs inside this guard: a failure without a code
// of its own ends with DEVICE_ERROR.
int tcpx_guard(void *data, int status, uint32_t *)
{
    KD_t *dev = tcpx_dev(data);
    return op_guard_status(dev, status, "TCPX", tcpx_error_flags(dev));
}

// ---------------------------------------------------------------- slots

namespace {

uint32_t slot_capabilities(KD_t *)
{
    return TCPX_CAPABILITIES;
}

int slot_open(KD_t *dev)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, true);
    return op_install(dev, tcpx_guard, tcpx_sm_open());
}

int slot_open_reboot(KD_t *dev)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    return op_install(dev, tcpx_guard, tcpx_sm_open_reboot());
}

int slot_close(KD_t *dev)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, false);
    return op_install(dev, tcpx_guard, tcpx_sm_close());
}

void slot_destroy(KD_t *dev)
{
    tcpx_data_destroy(dev);
}

// No machine: the answer is what the last open learnt, as a copy.
int slot_info(KD_t *dev)
{
    const tcpx_data_t *tcpx = tcpx_data(dev);
    return tcpx ? op_answer_copy(dev, tcpx->info) : KD_RESULT_INVALIDUSE;
}

int slot_loas(KD_t *dev)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    op_result_set(dev, "loa", TCPX_LOA_CSV);
    dev->result = KD_RESULT_SUCCESS;
    return KD_RESULT_SUCCESS;
}

int slot_get_loadidentifier(KD_t *dev)
{
    const tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx)
        return KD_RESULT_INVALIDUSE;
    const char *loadid = K_hash_dict_get(tcpx->info, "loadid");
    op_result_set(dev, "loadid", loadid ? loadid : "");
    dev->result = KD_RESULT_SUCCESS;
    return KD_RESULT_SUCCESS;
}

void slot_op_done(KD_t *dev, int)
{
    tcpx_op_params_clear(dev, false);
}

// The slots that install a machine: the device must be there; all clears
// ids 1 to 32, else 9 to 32.
int accept(KD_t *dev, bool all, K_state_machine_t *(*build)())
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, all);
    return op_install(dev, tcpx_guard, build());
}

int slot_reboot(KD_t *dev)
{
    return accept(dev, true, tcpx_sm_reboot);
}

void store_payment(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces)
{
    op_param_set_u64(dev, TCPX_PARAM_TXN_TYPE, txn_type);
    op_param_set_i64(dev, TCPX_PARAM_AMOUNT, static_cast<int64_t>(amount > INT64_MAX ? INT64_MAX : amount));
    op_param_set_u64(dev, TCPX_PARAM_INTERFACES, ifaces);
}

int slot_payment_begin(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, true);
    store_payment(dev, txn_type, amount, ifaces);
    return op_install(dev, tcpx_guard, tcpx_sm_begin());
}

int slot_payment_start(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, true);
    // The terminal reads swipes and chips: a start for a tap alone would
    // wait for a card that cannot come. It ends at once, before a message
    // goes to the terminal, with its reason (a refusal by the slot could
    // carry no text to the caller); a tap among others is left out.
    if (!(ifaces & (KD_IFACE_MSR | KD_IFACE_CONTACT))) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s",
                       "payment start needs msr or contact: this terminal reads no contactless card");
        return KD_RESULT_SUCCESS;
    }
    store_payment(dev, txn_type, amount, ifaces);
    if (timeout_ms >= 0)
        op_param_set_i64(dev, TCPX_PARAM_ENTRY_TIMEOUT, timeout_ms);
    return op_install(dev, tcpx_guard, tcpx_sm_payment_start());
}

int slot_payment_start_cancel(KD_t *dev)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (!tcpx_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    return accept(dev, false, tcpx_sm_emv_cancel);
}

int slot_payment_continue(KD_t *dev, uint64_t amount, uint32_t is_debit)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (!tcpx_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    tcpx_op_params_clear(dev, false);
    op_param_set_i64(dev, TCPX_PARAM_AMOUNT, static_cast<int64_t>(amount > INT64_MAX ? INT64_MAX : amount));
    op_param_set_flag(dev, TCPX_PARAM_IS_DEBIT, is_debit != 0);
    return op_install(dev, tcpx_guard, tcpx_sm_emv_continue());
}

int slot_payment_complete(KD_t *dev, const char *host_tlv, uint32_t offline)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (!tcpx_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    tcpx_op_params_clear(dev, false);
    op_param_set_str(dev, TCPX_PARAM_HOST_TLV, host_tlv ? host_tlv : "");
    op_param_set_flag(dev, TCPX_PARAM_HOST_OFFLINE, offline != 0);
    return op_install(dev, tcpx_guard, tcpx_sm_emv_complete());
}

int slot_pin(KD_t *dev, const char *account, uint32_t)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, false);
    op_param_set_str(dev, TCPX_PARAM_PIN_ACCOUNT, account ? account : "");
    return op_install(dev, tcpx_guard, tcpx_sm_pin());
}

int slot_cardclass(KD_t *dev, uint32_t classes)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, true);
    op_param_set_u64(dev, TCPX_PARAM_CARD_CLASSES, classes);
    return op_install(dev, tcpx_guard, tcpx_sm_cardclass());
}

int slot_confirm(KD_t *dev, const char *prompt)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (!prompt || !*prompt)
        return KD_RESULT_INVALIDUSE;
    tcpx_op_params_clear(dev, true);
    op_param_set_str(dev, TCPX_PARAM_PROMPT_TEXT, prompt);
    return op_install(dev, tcpx_guard, tcpx_sm_confirm());
}

int slot_display_string(KD_t *dev, const char *text)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    op_param_set_str(dev, TCPX_PARAM_PROMPT_TEXT, text ? text : "");
    return op_install(dev, tcpx_guard, tcpx_sm_display_message());
}

int slot_set_datetime(KD_t *dev, int64_t now_s)
{
    if (!tcpx_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (tcpx_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    tcpx_op_params_clear(dev, true);
    op_param_set_i64(dev, TCPX_PARAM_TIMESTAMP, now_s);
    return op_install(dev, tcpx_guard, tcpx_sm_set_datetime());
}

int slot_load(KD_t *dev, uint32_t)
{
    return accept(dev, true, tcpx_sm_load);
}

int slot_remove_card(KD_t *dev)
{
    return accept(dev, false, tcpx_sm_remove_card);
}

} // namespace

// ---------------------------------------------------------------- init

int tcpx_init(KD_t *dev)
{
    dev_set_reconnect(dev, 1000, 120, 1);
    // 7 data bits, even parity, one stop bit on a real line; a
    // pseudo-terminal keeps 8N1.
    dev_set_serial(dev, 115200, 0, 17);
    // A repeated VEGA packet must reach the channel, which acknowledges it
    // again: the framing keeps repeats.
    framing_stx_setup(dev, 3000, 0);
    tcpx_data_t *tcpx = tcpx_data_create(dev);
    if (!tcpx)
        return 0;
    dev->driver_data = tcpx;

    // Every slot not filled here stays empty (FUNCNOTSUPPORTED).
    kd_slots &s = dev->slots;
    s = kd_slots{};
    s.capabilities = slot_capabilities;
    s.open = slot_open;
    s.open_reboot = slot_open_reboot;
    s.close = slot_close;
    s.destroy = slot_destroy;
    s.info = slot_info;
    s.loas = slot_loas;
    s.get_loadidentifier = slot_get_loadidentifier;
    s.op_done = slot_op_done;
    s.reboot = slot_reboot;
    s.payment_begin = slot_payment_begin;
    s.payment_start = slot_payment_start;
    s.payment_start_cancel = slot_payment_start_cancel;
    s.payment_continue = slot_payment_continue;
    s.payment_complete = slot_payment_complete;
    s.pin = slot_pin;
    s.cardclass = slot_cardclass;
    s.confirm = slot_confirm;
    s.display_string = slot_display_string;
    s.set_datetime = slot_set_datetime;
    s.load = slot_load;
    s.remove_card = slot_remove_card;
    return 1;
}
