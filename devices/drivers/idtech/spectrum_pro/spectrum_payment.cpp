// Payment on the reader: the magnetic stripe read with the PIN pad's
// insert prompt, Cancel key and beeps, and the wait for the card to leave.
#include <cstring>
#include <string>

#include "kstd/str.h"
#include "spectrum_pro.h"

namespace {

// Builds and installs the payment operation: a magnetic stripe read or an EMV machine, after
// cancelling an EMV transaction that is still active. The stripe read shows the insert prompt,
// polls the reader until a card is seated, asks for its removal and then fetches the data. While
// polling, frames from the PIN pad are sorted from the reader's answers, so that Cancel ends the
// wait and other keys restart the listening. Display lines and flags travel in op parameters; the
// poll timer, failure count and pending Cancel sit in spectrum_data, which wait_setup prepares
// before the first poll.
KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

spectrum_data_t *R(void *data)
{
    return spectrum_data(D(data));
}

// Pre-hook for steps that talk to the PIN pad: 0 skips the step, so a reader without a pad runs
// the same machines.
int pinpad_only(void *data, int *, uint32_t *)
{
    return spectrum_pinpad_connected(D(data)) ? 1 : 0;
}

// The transaction type and amount, then the insert prompt, into the display
// lines; false (error set) when they do not fit.
bool insert_prompt_lines(KD_t *dev)
{
    // A type of 0 and an amount of 0 each add nothing; with both, the text stays empty.
    std::string info;
    const uint64_t type = op_param_u64(dev, SP_TXN_TYPE, 0);
    const uint64_t amount = op_param_u64(dev, SP_AMOUNT, 0);
    if (type != 0) {
        const char *name = prompt_txn_type(dev->language, static_cast<int>(type));
        info += name ? name : "";
        info += " ";
    }
    if (amount != 0) {
        K_buf_t *b = K_buf_create(16);
        if (K_buf_add_int_money_dot(b, static_cast<int64_t>(amount), 14) == K_OK)
            info += std::string("$") + K_buf_str(b);
        K_buf_destroy(b);
    }
    K_list_str_t *lines = K_str_explode_lines(info.c_str(), 4, 20, 0);
    const size_t n = lines ? K_list_str_count(lines) : 0;
    if (n == 0) {
        K_list_str_destroy(lines);
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "Transaction info is empty or doesn't fit on screen");
        return false;
    }
    const char *prompt = KD_msg_to_string(dev->language, 85);
    // The prompt gets the lines the transaction text left over: after two lines of text its limit
    // is two.
    K_list_str_t *plines = K_str_explode_lines(prompt ? prompt : "", 4 - n, 20, 0);
    const size_t m = plines ? K_list_str_count(plines) : 0;
    if (m == 0) {
        K_list_str_destroy(lines);
        K_list_str_destroy(plines);
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "MSG_CARD_I (\"%s\") is empty or doesn't fit on screen",
                         prompt ? prompt : "");
        return false;
    }
    uint64_t at = 0;
    for (size_t i = 0; i < n; ++i)
        op_param_set_str(dev, SP_LINE0 + at++, K_list_str_get(lines, i));
    if (n + m < 4)
        op_param_set_str(dev, SP_LINE0 + at++, " ");
    for (size_t i = 0; i < m; ++i)
        op_param_set_str(dev, SP_LINE0 + at++, K_list_str_get(plines, i));
    // Lines not used this time are removed, so that text from an earlier prompt cannot show up
    // below this one.
    for (; at < 4; ++at)
        op_param_remove(dev, SP_LINE0 + at);
    K_list_str_destroy(lines);
    K_list_str_destroy(plines);
    return true;
}

// ---- display message and wait for card insert

// The insert wait's states: between polls of the reader a key pressed on
// the PIN pad starts its listening again; and those of its clean-up.
enum { IW_PASSTHROUGH_ON = 0, IW_PROMPT, IW_BEEPER_OFF, IW_PASSTHROUGH_OFF, IW_SETUP, IW_PAUSE, IW_LISTEN, IW_REPOLL,
       IW_STATUS_REQUEST, IW_STATUS_RECEIVE };
enum { WC_PAUSE = 0, WC_PASSTHROUGH_ON, WC_STOP_LISTENING, WC_BEEPER_ON, WC_CHECK, WC_FAIL_BEEP, WC_PASSTHROUGH_OFF };

// Starts the polling phase with clean counters and jumps over IW_PAUSE, which is needed only when
// listening is restarted after a key.
int wait_setup(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    const uint64_t timeout = spectrum_entry_timeout(dev);
    R(data)->poll_failures = 0;
    R(data)->cancel_pressed = false;
    // A timeout of 0 leaves the timer alone, so this wait sets no time limit of its own.
    if (timeout > 0)
        K_event_timer_reset(dev->timeout_timer, timeout);
    *next = IW_LISTEN;
    return SM_NEXT;
}

// Takes the frames that came in while waiting: true when the card holder
// pressed Cancel (the error set); *key set for any other key.
bool take_keys(KD_t *dev, bool *key, const char *unexpected)
{
    // Reads on after an ordinary key, so a Cancel queued behind it is still found in the same
    // call.
    while (K_parser_t *f = idtech_frame_take(dev)) {
        const int cls = spectrum_classify_message(f);
        K_parser_destroy(f);
        if (cls == SP_KEY_CANCEL) {
            // The remaining frames are dropped, so the clean-up's first command does not meet old
            // key messages.
            while (K_parser_t *rest = idtech_frame_take(dev))
                K_parser_destroy(rest);
            idtech_set_error(dev, KD_RESULT_CANCEL, "Canceled");
            return true;
        }
        if (spectrum_is_key_event(cls)) {
            // A key, or the pad's own key timeout, ends its listening. Clearing the flag records
            // that a restart is due.
            op_param_remove(dev, SP_LISTENING);
            if (cls == SP_MSG_KEY_TIMEOUT)
                dev_log(dev, KD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
            else
                dev_log(dev, KD_LOG_DEBUG, "Ignoring button press (\"%s\")", spectrum_key_name(cls));
            *key = true;
        } else if (cls == SP_MSG_PRESS_HEADER) {
            dev_log(dev, KD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
        } else {
            dev_log(dev, KD_LOG_WARN, "%s", unexpected);
        }
    }
    return false;
}

// Waits out the interval between polls while watching for keys. Keys are handled before the timer
// is looked at, so Cancel takes effect without waiting for the next poll.
int wait_repoll(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    bool key = false;
    if (take_keys(dev, &key, "Unexpected message received while waiting for repoll."))
        return SM_ERROR;
    if (key && spectrum_pinpad_connected(dev)) {
        *next = IW_PAUSE;
        return SM_NEXT;
    }
    spectrum_data_t *d = R(data);
    if (K_event_timer_get_status(d->poll_timer))
        return SM_WAIT;
    // This timer has two uses: it is the deadline for the coming answer in status_receive, and
    // what is left of it then delays the next poll. An answer after 120 ms leaves 380 ms to wait.
    K_event_timer_start(d->poll_timer, 500);
    return SM_NEXT;
}

// Looks for keys once more, since one may have arrived after wait_repoll last ran. If listening
// must restart, no request goes out and the machine returns to the polling loop.
int status_request(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    bool key = false;
    if (take_keys(dev, &key, "Unexpected message received while requesting card data."))
        return SM_ERROR;
    if (key && spectrum_pinpad_connected(dev)) {
        *next = IW_PAUSE;
        return SM_NEXT;
    }
    return spectrum_send_ex(dev, "764625", nullptr, 0, 0, 0);
}

// After a poll: a key ended the PIN pad's listening (in this read or in an
// earlier one while the answer was awaited), so it is started again before
// the next poll.
uint32_t after_poll(KD_t *dev)
{
    return spectrum_pinpad_connected(dev) && !op_param_flag(dev, SP_LISTENING) ? IW_PAUSE : IW_REPOLL;
}

// Takes the answer to one poll. It ends the wait when a card is seated, goes round again when none
// is, and tolerates two failed polls in a row.
int status_receive(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = R(data);
    // Cancel pressed while the poll's answer was due: the answer is taken
    // first (or its wait runs out), so that it does not come in as the
    // answer to the clean-up's first command.
    const auto cancelled = [&] {
        d->cancel_pressed = false;
        while (K_parser_t *rest = idtech_frame_take(dev))
            K_parser_destroy(rest);
        return idtech_fail(dev, KD_RESULT_CANCEL, "Canceled");
    };
    // The timer has run out without an answer. A pending Cancel wins; otherwise the third failure
    // in a row ends the wait, as 1 and 2 only lead to another poll.
    if (!K_event_timer_get_status(d->poll_timer)) {
        if (d->cancel_pressed)
            return cancelled();
        if (++d->poll_failures > 2)
            return idtech_fail(dev, KD_RESULT_TIMEOUT, "No response from device");
        *next = after_poll(dev);
        return SM_NEXT;
    }
    K_parser_t *f = nullptr;
    // Pad messages are consumed here until the first other frame, which is taken as the answer.
    // After the loop f is that frame, or null if the queue ran empty.
    while ((f = idtech_frame_take(dev))) {
        const int cls = spectrum_classify_message(f);
        if (cls == SP_KEY_CANCEL) {
            // Cancel is only noted here. The flag lives in spectrum_data because the answer may
            // arrive in a later call of this state.
            d->cancel_pressed = true;
            K_parser_destroy(f);
            continue;
        }
        if (cls == SP_MSG_OTHER)
            break;
        if (spectrum_is_key_event(cls))
            op_param_remove(dev, SP_LISTENING);
        K_parser_destroy(f);
    }
    if (d->cancel_pressed && f) {
        K_parser_destroy(f);
        return cancelled();
    }
    if (!f)
        return SM_WAIT;
    // The answer's result and error text stay as they were when a failed
    // poll is retried.
    const KD_result_t keep = dev->result;
    const char *e = K_hash_dict_get(dev->result_dict, "error");
    // Copied, because the acknowledgement check may replace the dictionary entry that e points
    // into.
    const std::string keep_error = e ? e : "";
    const bool had_error = e != nullptr;
    int rc = idtech_check_ack(f, dev, "reader_status", spectrum_messenger(dev));
    if (rc == SM_WAIT) {
        K_parser_destroy(f);
        return SM_WAIT;
    }
    if (rc == SM_NEXT) {
        KD_result_t code;
        const char *msg = nullptr;
        const bool ok = spectrum_parse_reader_status(dev, f, &code, &msg);
        K_parser_destroy(f);
        // A status that reports a failure ends the wait at once; only polls without a valid
        // acknowledgement are retried.
        if (!ok)
            return idtech_fail(dev, code, "reader_status failed: %s", msg);
        // A good answer restarts the count, so isolated failures over a long wait do not add up to
        // an abort.
        d->poll_failures = 0;
        if (op_param_flag(dev, SP_CARD_SEATED)) {
            K_event_timer_stop(dev->timeout_timer);
            K_event_timer_stop(d->poll_timer);
            return SM_DONE;
        }
    } else {
        K_parser_destroy(f);
        // The third failure keeps the error just set. Before that the saved result and text are
        // put back, and the text is removed if there was none.
        if (++d->poll_failures > 2)
            return SM_ERROR;
        dev->result = keep;
        if (had_error)
            K_hash_dict_insert(dev->result_dict, "error", keep_error.c_str());
        else
            K_hash_dict_remove(dev->result_dict, "error");
    }
    *next = after_poll(dev);
    return SM_NEXT;
}

// Splits the clean-up by outcome: after success it jumps over the fail beep, otherwise it falls
// through to it. Both paths end by switching the passthrough off.
int wait_success_check(void *data, int reason, uint32_t *next)
{
    (void)data;
    if (reason == SM_REASON_DONE)
        *next = WC_PASSTHROUGH_OFF;
    return SM_NEXT;
}

// Undoes what the wait did to the PIN pad. Passthrough is on while the pad is commanded, and the
// beeper comes back on before the check because the fail beep needs it.
K_state_machine_t *wait_cleanup()
{
    return spectrum_machine(
        "Cleanup card insert wait",
        {sp_sub(WC_PAUSE, "Cleanup button press delay", spectrum_fkey_pause_sm, pinpad_only),
         sp_sub(WC_PASSTHROUGH_ON, "Enable pinpad passthrough", spectrum_passthrough_on_sm, pinpad_only),
         sp_sub(WC_STOP_LISTENING, "Cleanup stop listening", spectrum_stop_listening_sm, pinpad_only),
         sp_sub(WC_BEEPER_ON, "Cleanup enable beeper", +[] { return spectrum_beeper_sm(true); }, pinpad_only),
         sp_cst(WC_CHECK, "Check for error or cancel", wait_success_check),
         sp_sub(WC_FAIL_BEEP, "Play fail/cancel beep", spectrum_triple_beep_sm, pinpad_only),
         sp_sub(WC_PASSTHROUGH_OFF, "Disable pinpad passthrough", spectrum_passthrough_off_sm, pinpad_only)});
}

} // namespace

// Prompts on the pad, silences it, then polls. IW_REPOLL to IW_STATUS_RECEIVE form the loop,
// entered again through IW_PAUSE and IW_LISTEN when listening has ended. The flag makes the
// clean-up run after success too; without it the beeper would stay off and the pad would go on
// listening.
K_state_machine_t *spectrum_insert_wait_sm()
{
    return spectrum_machine(
        "display message and wait for card insert",
        {sp_sub(IW_PASSTHROUGH_ON, "Enable pinpad passthrough", spectrum_passthrough_on_sm, pinpad_only),
         sp_sub(IW_PROMPT, "Displaying insert prompt message", +[] { return spectrum_display_sm(false); }, pinpad_only,
                nullptr, wait_cleanup),
         sp_sub(IW_BEEPER_OFF, "Disable beeper", +[] { return spectrum_beeper_sm(false); }, pinpad_only),
         sp_sub(IW_PASSTHROUGH_OFF, "Disable pinpad passthrough", spectrum_passthrough_off_sm, pinpad_only),
         sp_st(IW_SETUP, "Setting up for insert card status polling", wait_setup),
         sp_sub(IW_PAUSE, "Delaying until device ready to start listening", spectrum_fkey_pause_sm, pinpad_only),
         sp_sub(IW_LISTEN, "Start listening for function key", spectrum_start_listening_sm, pinpad_only),
         sp_st(IW_REPOLL, "Waiting for repoll / cancel", wait_repoll),
         sp_st(IW_STATUS_REQUEST, "Requesting card insert status", status_request),
         sp_st(IW_STATUS_RECEIVE, "Receiving card insert status", status_receive)},
        K_SM_FLAG_CLEANUP_ON_DONE);
}

namespace {

// ---- msr_swipe

int prompt_insert(void *data, int *status, uint32_t *)
{
    // The lines are built first; a prompt that does not fit fails the read.
    if (!insert_prompt_lines(D(data))) {
        *status = SM_ERROR;
        return 0;
    }
    return 1;
}

// Turns the finished wait into a step forward for the swipe machine; any other status becomes an
// error.
int prompt_post(void *data, int status, uint32_t *)
{
    (void)data;
    return status == SM_DONE ? SM_NEXT : SM_ERROR;
}

// Sends the same command as data_request, but clear_receive only checks the answer and throws it
// away unparsed.
int clear_request(void *data, uint32_t *)
{
    return spectrum_send(D(data), "764630", nullptr);
}

int clear_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_resend(f, dev, "card data clear", spectrum_messenger(dev));
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// Tells the application to ask for removal before the pad's display step starts.
int remove_prompt(void *data, int *, uint32_t *)
{
    op_notify_status(D(data), KD_STATUS_REMOVE_CARD);
    return 1;
}

int data_request(void *data, uint32_t *)
{
    return spectrum_send_ex(D(data), "764630", nullptr, 4, 500, 2500);
}

// Checks and parses the card data, and accepts only CardShield encryption. The later steps learn
// of it through op parameters.
int data_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    int rc = idtech_check_card_data(f, dev, "get card data", spectrum_messenger(dev));
    if (rc == SM_NEXT) {
        const char *msg = nullptr;
        idtech_msr_info_t info;
        const KD_result_t code = idtech_msr_parse(dev, spectrum_data(dev)->info, f, &msg, &info);
        if (code != KD_RESULT_SUCCESS) {
            rc = idtech_fail(dev, code, "get card data failed: %s", msg ? msg : "");
        } else if (info.encryption != IDTECH_ENC_CARDSHIELD) {
            // The parser may already have put these fields in the result; they are removed so that
            // a refused card's data is not handed out with the error.
            K_hash_dict_remove(dev->result_dict, "e_trackdata");
            K_hash_dict_remove(dev->result_dict, "e_id");
            rc = idtech_fail(dev, KD_RESULT_UNSUPPORTEDCARD, "get card data failed: unsupported encryption type '%s'",
                             idtech_encryption_name(info.encryption));
        } else {
            op_param_set_str(dev, SP_CARD_ENC, "CardShield");
            op_param_set_flag(dev, SP_CARD_FALLBACK, info.fallback);
        }
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// The order matters: the first answer is discarded while the card is still in, and the data that
// counts is requested after the removal step.
K_state_machine_t *msr_swipe_sm()
{
    return spectrum_machine(
        "msr_swipe", {sp_sub(0, "Prompting for card insert", spectrum_insert_wait_sm, prompt_insert, prompt_post),
                      sp_st(1, "Requesting card data clear", clear_request),
                      sp_st(2, "Receiving card data clear ack", clear_receive),
                      sp_sub(3, "Prompting for card remove", spectrum_remove_card_display_sm, remove_prompt),
                      sp_st(4, "Requesting card data", data_request),
                      sp_st(5, "Receiving card data", data_receive)});
}

// A payment that finds an earlier EMV transaction still active on the
// reader cancels it there first, so that the reader is not left inside it.
int earlier_pre(void *data, int *, uint32_t *)
{
    return spectrum_payment_active(D(data)) ? 1 : 0;
}

// Shared body of both payment entry points. Where the load functions refuse during an active
// payment, this one puts a cancel step in front of the new payment.
int begin_payment(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms, bool begin)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    // Read before the parameters are cleared, since the active flag is among them and is put back
    // below.
    const bool earlier = spectrum_payment_active(dev);
    spectrum_op_params_clear(dev, true);
    op_param_set_u64(dev, SP_TXN_TYPE, txn_type);
    op_param_set_u64(dev, SP_AMOUNT, amount);
    op_param_set_u64(dev, SP_IFACES, ifaces);
    // A negative timeout is not stored, which makes spectrum_entry_timeout fall back to its
    // default; 0 is stored as given.
    if (timeout_ms >= 0)
        op_param_set_i64(dev, SP_ENTRY_TIMEOUT, timeout_ms);
    // The stripe read is used only when contact is not offered as well. MSR alone gives the swipe
    // machine, MSR with contact gives an EMV one, and begin then chooses between the two EMV
    // machines.
    const bool swipe = (ifaces & KD_IFACE_MSR) && !(ifaces & KD_IFACE_CONTACT);
    K_state_machine_t *payment = swipe ? msr_swipe_sm() : begin ? spectrum_emv_begin_sm() : spectrum_emv_start_sm();
    if (!earlier)
        return op_install(dev, idtech_guard, payment);
    // Restores the flag so that earlier_pre still sees the old transaction and lets the cancel
    // step run.
    op_param_set_flag(dev, SP_EMV_ACTIVE, true);
    return op_install(dev, idtech_guard, spectrum_machine(swipe ? "msr_swipe" : "emv payment",
                                            {sp_sub(0, "Cancelling earlier EMV transaction", spectrum_emv_cancel_sm,
                                                    earlier_pre),
                                             sp_sub_built(1, "Payment", payment)}));
}

} // namespace

// Entry timeout in milliseconds. A missing or negative value gives 150000, so -1 becomes 150000
// while 0 and 30000 are returned unchanged.
uint64_t spectrum_entry_timeout(KD_t *dev)
{
    const int64_t t = op_param_has(dev, SP_ENTRY_TIMEOUT) ? op_param_i64(dev, SP_ENTRY_TIMEOUT, -1) : -1;
    return t < 0 ? 150000 : static_cast<uint64_t>(t);
}

// Makes the prompt hook available outside this file, so other machines can prepare the display
// lines before they run the insert wait.
int spectrum_insert_prompt_pre(void *data, int *status, uint32_t *next)
{
    return prompt_insert(data, status, next);
}

// Passes -1, so the default entry timeout applies.
int spectrum_payment_begin(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces)
{
    return begin_payment(dev, txn_type, amount, ifaces, -1, true);
}

int spectrum_payment_start(KD_t *dev, uint32_t txn_type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms)
{
    return begin_payment(dev, txn_type, amount, ifaces, timeout_ms, false);
}
