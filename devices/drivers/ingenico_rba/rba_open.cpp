// Bringing an RBA terminal into a known state and keeping it there: the
// opens (first connection, a device that connected in through the IP
// server, the reopen after a reboot), the resets that end whatever the
// terminal is doing, the IP server's heartbeat, the close, the reboot and
// the terminal's languages.
//
// The first open of a device object reads the unit data and sets the
// terminal up (settings, forms, contactless configuration); every later open
// resets it, checks that the same terminal is attached (its stored serial
// number), sets the languages and clears the line display.
#include "rba.h"

namespace {

// ------------------------------------------------------------ resets

// "Reset - open": the terminal of a version that knows it is asked for its
// status first ("11."); a terminal that is idle needs no reset. Otherwise
// "00.0000" is sent until the terminal answers it; a bare ACK followed by
// silence counts as the answer.
enum { RO_FLUSH = 1, RO_STATUS, RO_STATUS_WAIT, RO_STATUS_READ, RO_SEND, RO_WAIT, RO_READ, RO_ACK, RO_QUIET };

int ro_flush(void *data, uint32_t *)
{
    framing_reset(rba_dev(data));
    framing_stx_send_ack(rba_dev(data), 1);
    return SM_NEXT;
}

// The version compared here is the one on record before this open: rba_sm_open runs this reset
// ahead of the step that reads the device information.
int ro_status(void *data, uint32_t *next)
{
    if (rba_rec(data)->version < RBA_V_STATUS_RESET) {
        *next = RO_SEND;
        return SM_NEXT;
    }
    rba_send(rba_dev(data), "11.");
    return SM_NEXT;
}

// Silence after "11." is not an error here: once the 5 seconds have run out, the machine goes on
// to RO_SEND and resets the terminal instead. An interrupted delay leads to the next state,
// ro_status_read, which looks at what came.
int ro_status_wait(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    if (op_delay_start(dev, 5000))
        return SM_WAIT;
    if (dev->delay_interrupted)
        return SM_NEXT;
    op_delay_stop(dev);
    framing_reset(dev);
    *next = RO_SEND;
    return SM_NEXT;
}

int ro_status_read(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    for (;;) {
        long long id = -1;
        K_parser_t *msg = rba_msg_read(dev, &id, nullptr);
        if (!msg) {
            // A read can return no message and still leave some queued, because take() stops after
            // an ACK. Going back to the wait at this point could leave a reply lying there with no
            // further read event to announce it.
            if (framing_has_message(dev))
                continue;
            *next = RO_STATUS_WAIT;
            return SM_NEXT;
        }
        const std::string reply = rba_msg_rest(msg);
        K_parser_destroy(msg);
        op_delay_stop(dev);
        if (id != 11) {
            // The read has already skipped the two digits and the full stop, so 3 is added to log
            // the full length.
            rba_log_unexpected(dev, id, reply.size() + 3, false);
            continue;
        }
        // Idle (00), or one of the states that a reset would not change.
        const std::string status = reply.substr(0, 2);
        // Ending here leaves RBA_PARAM_RESET_ISSUED unset by this machine, so on terminals that
        // know the status request pre_card_removal can skip the card wait. Any other status,
        // including an empty or one-character one, leads to the reset.
        if (status == "00" || status == "15" || status == "99")
            return SM_DONE;
        *next = RO_SEND;
        return SM_NEXT;
    }
}

// Also reached again from ro_quiet, once for each resend. The flag it sets outlives this machine
// and is read by pre_card_removal.
int ro_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    rba_param_set_flag(dev, RBA_PARAM_RESET_ISSUED, true);
    // No time-out is passed, because rba_send would then restart the timer through rba_timer_start
    // and each resend would win another 5 seconds.
    rba_send(dev, "00.0000");
    K_event_timer_start(dev->timeout_timer, 5000); // a resend keeps the first time-out
    return SM_NEXT;
}

// Works in a loop with ro_read. Without an ACK the terminal has 5 seconds to say something; after
// a bare ACK only 500 ms more, in case a 00. reply follows it. For example, an ACK and then half a
// second of silence ends the reset as done, while silence from the start fails with a time-out.
int ro_wait(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const bool acked = rba_param_flag(dev, RBA_PARAM_RESET_ACKED);
    if (op_delay_start(dev, acked ? 500 : 5000))
        return SM_WAIT;
    if (dev->delay_interrupted)
        return SM_NEXT;
    framing_reset(dev);
    if (acked)
        return SM_DONE; // the bare ACK is the answer
    return rba_fail(dev, KD_RESULT_TIMEOUT, "Device response timeout");
}

// Three ways out: a 00. reply ends the machine, a read without a message returns to ro_wait, and a
// message with another id goes on to ro_ack and ro_quiet, after which the request is sent again.
int ro_read(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    // The flag must describe this read only. Left over from an earlier one, it would let ro_wait
    // take silence after some other data as the answer.
    rba_param_remove(dev, RBA_PARAM_RESET_ACKED);
    for (;;) {
        long long id = -1;
        int ack = 0;
        K_parser_t *msg = rba_msg_read(dev, &id, &ack);
        if (!msg) {
            // An ACK counts only when no message came with it; a message is judged by its id
            // alone.
            if (ack)
                rba_param_set_flag(dev, RBA_PARAM_RESET_ACKED, true);
            if (framing_has_message(dev))
                continue;
            *next = RO_WAIT;
            return SM_NEXT;
        }
        const size_t len = K_parser_remaining(msg) + 3;
        K_parser_destroy(msg);
        if (id == 0) {
            rba_timer_stop(dev);
            return SM_DONE;
        }
        rba_log_unexpected(dev, id, len, false);
        return SM_NEXT;
    }
}

int ro_ack(void *data, uint32_t *)
{
    framing_reset(rba_dev(data));
    framing_stx_send_ack(rba_dev(data), 1);
    return SM_NEXT;
}

// Loops with ro_ack until the line has been silent for 200 ms, so that the next "00.0000" is not
// sent into the middle of older traffic. The timer started in ro_send is not stopped meanwhile,
// which bounds the loop.
int ro_quiet(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    if (op_delay_start(dev, 200))
        return SM_WAIT;
    *next = dev->delay_interrupted ? RO_ACK : RO_SEND;
    return SM_NEXT;
}

// "Reset" and "Reset - force": "00.0000", answered 00 (or 09).
int reset_flush(void *data, uint32_t *)
{
    framing_reset(rba_dev(data));
    return SM_NEXT;
}

// Unlike ro_send, this starts the time-out afresh, and reset_read has no delay of its own: the
// timer is what limits its wait.
int reset_send(void *data, uint32_t *)
{
    rba_send(rba_dev(data), "00.0000", 5000);
    return SM_NEXT;
}

// Messages with other ids are logged and dropped without a resend, and the wait goes on under the
// same timer.
int reset_read(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    for (;;) {
        long long id = -1;
        K_parser_t *msg = rba_msg_read(dev, &id, nullptr);
        if (!msg) {
            if (framing_has_message(dev))
                continue;
            return SM_WAIT;
        }
        const size_t len = K_parser_remaining(msg) + 3;
        K_parser_destroy(msg);
        if (id == 0 || id == 9) {
            rba_timer_stop(dev);
            return SM_DONE;
        }
        // The kernel of a contact chip transaction may still be talking.
        if (id == 33 && rba_param_flag(dev, RBA_PARAM_EMV_ACTIVE) && !rba_param_flag(dev, RBA_PARAM_CONTACTLESS)) {
            // The 5 seconds of reset_send would be too short while the kernel is still sending, so
            // each such 33. message sets the limit to 90 seconds from its arrival. In a
            // contactless transaction a 33. is merely unexpected and leaves the timer as it is.
            rba_timer_start(dev, 90000);
            continue;
        }
        rba_log_unexpected(dev, id, len, false);
    }
}

// Clean-ups.
int cleanup_check(void *data, int reason, uint32_t *)
{
    // The timer is stopped whatever the reason, since the operation being cleaned up may have left
    // it running; only an error or a cancel goes on to the reset.
    rba_timer_stop(rba_dev(data));
    return reason == SM_REASON_ERROR || reason == SM_REASON_CANCEL ? SM_NEXT : SM_DONE;
}

// ------------------------------------------------------------ language

// The terminal's digit of a language: "1" English, "2" Spanish, "3" French.
char language_digit(int lang)
{
    // The sum relies on KD_LANG_EN being 0 and the languages being consecutive: 2 gives '3'. A
    // language outside the range gives 0, which callers must test before putting it in a message.
    return lang >= KD_LANG_EN && lang <= KD_LANG_FR ? static_cast<char>('1' + lang) : 0;
}

// A "29." answer for a language variable holds the wanted digit.
bool language_matches(const std::string &reply, int lang)
{
    // The reply comes without its "29.". The first character is the status and the value starts at
    // index 8, so at least nine characters are needed: in "200004091" the digit compared is the
    // final 1. An unsupported language has no digit and never matches.
    const char digit = language_digit(lang);
    return digit && reply.size() > 8 && reply[0] == '2' && reply[8] == digit;
}

// The same four steps run twice, first for the default language and then for the current one. A
// variable is written only if its reading differs from the wanted value, so a terminal that is
// already right gets two reads and no write.
enum { SL_CHECK_DEFAULT = 1, SL_READ_DEFAULT, SL_SET_DEFAULT, SL_ACK_DEFAULT, SL_CHECK_CURRENT, SL_READ_CURRENT,
       SL_SET_CURRENT, SL_ACK_CURRENT };

int sl_check_default(void *data, uint32_t *)
{
    rba_send(rba_dev(data), "29.00000409", 5000);
    return SM_NEXT;
}

int sl_read_default(void *data, uint32_t *next)
{
    std::string reply;
    if (!rba_reply(rba_dev(data), 29, reply))
        return SM_WAIT;
    // A match jumps over the set and ACK states; otherwise the next state writes the default.
    if (language_matches(reply, rba_dev(data)->default_language))
        *next = SL_CHECK_CURRENT;
    return SM_NEXT;
}

int sl_set_default(void *data, uint32_t *)
{
    const char digit = language_digit(rba_dev(data)->default_language);
    // Without a digit there is nothing to write, and SM_DONE ends the whole machine, not just the
    // half for the default language.
    if (!digit)
        return SM_DONE;
    // For language 2 this sends "28.900004093". The state after it waits for the terminal's ACK
    // only, not for a 28. reply, and stops the timer when it comes.
    rba_send(rba_dev(data), std::string("28.90000409") + digit, 5000);
    return SM_NEXT;
}

int sl_check_current(void *data, uint32_t *)
{
    rba_send(rba_dev(data), "29.00000410", 5000);
    return SM_NEXT;
}

int sl_read_current(void *data, uint32_t *)
{
    std::string reply;
    if (!rba_reply(rba_dev(data), 29, reply))
        return SM_WAIT;
    return language_matches(reply, rba_dev(data)->language) ? SM_DONE : SM_NEXT;
}

int sl_set_current(void *data, uint32_t *)
{
    const char digit = language_digit(rba_dev(data)->language);
    if (!digit)
        return SM_DONE;
    rba_send(rba_dev(data), std::string("28.90000410") + digit, 5000);
    return SM_NEXT;
}

// For use as the last state of a machine: the SM_NEXT of the shared ACK wait would point past the
// end, so it becomes SM_DONE. SM_WAIT passes through unchanged.
int ack_wait_done(void *data, uint32_t *)
{
    const int status = rba_state_ack_wait(rba_dev(data));
    return status == SM_NEXT ? SM_DONE : status;
}

// ------------------------------------------------------------ opens

int pre_setup_not_done(void *data, int *, uint32_t *)
{
    // Set to 1 by open_forms_check, so the unit data is read on the opens before that point and
    // the swap check runs on those after it.
    return rba_rec(data)->setup_done == 0;
}

int pre_setup_done(void *data, int *, uint32_t *)
{
    return rba_rec(data)->setup_done == 1;
}

// The card-removal wait of the open: terminals before 21.0, and any
// terminal that had to be reset.
int pre_card_removal(void *data, int *, uint32_t *)
{
    // On a first open the version is already known here, because the device information step comes
    // before this one.
    return rba_rec(data)->version < RBA_V_STATUS_RESET || rba_param_flag(rba_dev(data), RBA_PARAM_RESET_ISSUED);
}

// Terminals before 14.0 take no more than the unit data.
int post_open_info(void *data, int status, uint32_t *)
{
    if (status != SM_DONE)
        return SM_ERROR;
    // SM_DONE ends the open at this step, so open_forms_check is not reached and does not mark the
    // setup as done.
    return rba_rec(data)->version < RBA_V_FULL_OPEN ? SM_DONE : SM_NEXT;
}

// Splits the first open from the later ones: a later one ends here, and the first goes on to
// settings, forms and contactless configuration. The mark is set before those steps run, not after
// they succeed.
int open_forms_check(void *data, uint32_t *)
{
    rba_data_t *rba = rba_rec(data);
    if (rba->setup_done == 1)
        return SM_DONE;
    rba->setup_done = 1;
    return SM_NEXT;
}

int post_ipclient_info(void *data, int status, uint32_t *)
{
    if (status != SM_DONE)
        return SM_ERROR;
    KD_t *dev = rba_dev(data);
    const char *serial = K_hash_dict_get(rba_rec(data)->device_info, "serialnum");
    if (!dev->result_dict)
        dev->result_dict = K_hash_dict_create(0);
    // The key is put in the result even when the serial number is missing, then with an empty
    // value, so whoever reads the result finds it either way.
    K_hash_dict_insert(dev->result_dict, "serialnum", serial ? serial : "");
    return SM_NEXT;
}

int status_request(void *data, uint32_t *)
{
    rba_send(rba_dev(data), "11.", 1000);
    return SM_NEXT;
}

// Any 11. reply will do, as its status is not looked at: it only shows that the terminal is
// talking again. Other messages are dropped on the way, and rba_reply stops the 1 second timer.
int status_reply(void *data, uint32_t *)
{
    std::string reply;
    return rba_reply(rba_dev(data), 11, reply) ? SM_NEXT : SM_WAIT;
}

// The same wait for a machine that ends with it, as the heartbeat does.
int status_reply_done(void *data, uint32_t *)
{
    std::string reply;
    return rba_reply(rba_dev(data), 11, reply) ? SM_DONE : SM_WAIT;
}

// ------------------------------------------------------------ reboot

int pre_reboot_message(void *data, int *, uint32_t *)
{
    return rba_prompt_set(rba_dev(data), 58);
}

// Ignores how the display step ended, so a terminal that cannot show the message is still
// rebooted.
int post_any(void *, int, uint32_t *)
{
    return SM_NEXT;
}

// Gives the message time to be read before the reboot. Unlike ro_wait it does not ask whether the
// delay was interrupted; either way the reboot follows.
int reboot_delay(void *data, uint32_t *)
{
    return op_delay_start(rba_dev(data), 2000) ? SM_WAIT : SM_NEXT;
}

int reboot_send(void *data, uint32_t *)
{
    rba_send(rba_dev(data), "97.", 1000);
    return SM_NEXT;
}

} // namespace

// ------------------------------------------------------------ builders

K_state_machine_t *rba_sm_reset_open()
{
    // The order matters: a state that returns SM_NEXT without naming a target goes to the one
    // listed after it, so each wait must stand directly before its read, and ro_ack before
    // ro_quiet.
    return rba_machine("Reset - open", {
        kd_sm_st(RO_FLUSH, "Sending request", ro_flush),
        kd_sm_st(RO_STATUS, "Sending request", ro_status),
        kd_sm_st(RO_STATUS_WAIT, "Waiting for reset response", ro_status_wait),
        kd_sm_st(RO_STATUS_READ, "Processing response", ro_status_read),
        kd_sm_st(RO_SEND, "Sending request", ro_send),
        kd_sm_st(RO_WAIT, "Waiting for reset response", ro_wait),
        kd_sm_st(RO_READ, "Processing response", ro_read),
        kd_sm_st(RO_ACK, "Sending ACK", ro_ack),
        kd_sm_st(RO_QUIET, "Waiting for outstanding response", ro_quiet),
    });
}

K_state_machine_t *rba_sm_reset()
{
    return rba_machine("Reset", {
        kd_sm_st(2, "Sending request", reset_send),
        kd_sm_st(3, "Processing response", reset_read),
    });
}

K_state_machine_t *rba_sm_reset_force()
{
    return rba_machine("Reset - force", {
        kd_sm_st(1, "Clearing pending messages", reset_flush),
        kd_sm_st(2, "Sending request", reset_send),
        kd_sm_st(3, "Processing response", reset_read),
    });
}

K_state_machine_t *rba_cleanup_reset_on_failure()
{
    // Meant for operations that may succeed without needing a reset; rba_cleanup_reset below
    // resets whatever the outcome.
    return rba_machine("Reset", {
        kd_sm_cst(1, "Checking if state operation is ncessary", cleanup_check),
        kd_sm_sub(2, "Reset Cleanup", rba_sm_reset),
    });
}

K_state_machine_t *rba_cleanup_reset()
{
    return rba_machine("Reset", {
        kd_sm_sub(2, "Issuing reset", rba_sm_reset),
    });
}

K_state_machine_t *rba_sm_set_language()
{
    return rba_machine("Set language", {
        kd_sm_st(SL_CHECK_DEFAULT, "Checking default language", sl_check_default),
        kd_sm_st(SL_READ_DEFAULT, "Processing response", sl_read_default),
        kd_sm_st(SL_SET_DEFAULT, "Setting default language", sl_set_default),
        kd_sm_st(SL_ACK_DEFAULT, "Waiting response", rba_state_ack),
        kd_sm_st(SL_CHECK_CURRENT, "Checking current language", sl_check_current),
        kd_sm_st(SL_READ_CURRENT, "Processing response", sl_read_current),
        kd_sm_st(SL_SET_CURRENT, "Setting current language", sl_set_current),
        kd_sm_st(SL_ACK_CURRENT, "Waiting response", ack_wait_done),
    });
}

K_state_machine_t *rba_sm_open()
{
    // A first open takes steps 1, 2, 3 if needed, 5, 6, 7 and then 9 to 11. A later one takes 1, 3
    // if needed, 4, 5 and 6, and ends in 7. Step 2 must come before 3 and 7, which depend on the
    // version and on the open not having ended early.
    return rba_machine("Device open", {
        kd_sm_sub(1, "Issuing reset", rba_sm_reset_open),
        kd_sm_sub(2, "Getting device information", rba_sm_device_info, pre_setup_not_done, post_open_info),
        kd_sm_sub(3, "Waiting for card removal", rba_sm_remove_card_wait, pre_card_removal),
        kd_sm_sub(4, "Checking if device was swapped", rba_sm_swap_check, pre_setup_done),
        kd_sm_sub(5, "Setting language", rba_sm_set_language),
        kd_sm_sub(6, "Clearing pole display", rba_sm_clear_pole),
        kd_sm_st(7, "Checking if the device needs forms uploaded", open_forms_check),
        kd_sm_sub(9, "Configuring device settings", rba_sm_device_settings),
        kd_sm_sub(10, "Uploading forms", rba_sm_upload_forms),
        kd_sm_sub(11, "Uploading MSD contactless configuration", rba_sm_upload_msd),
    });
}

K_state_machine_t *rba_sm_open_ipclient()
{
    // Only identifies the terminal: neither language, settings nor forms are touched, and
    // setup_done is not consulted.
    return rba_machine("Device open - IP Client", {
        kd_sm_sub(1, "Issuing reset", rba_sm_reset_open),
        kd_sm_sub(2, "Getting device information", rba_sm_device_info, nullptr, post_ipclient_info),
    });
}

K_state_machine_t *rba_sm_open_reboot()
{
    // The status exchange comes first as a short test that the terminal answers, before the longer
    // steps are tried.
    return rba_machine("Device open - reboot", {
        kd_sm_st(1, "Sending status request", status_request),
        kd_sm_st(2, "Waiting for status response", status_reply),
        kd_sm_sub(3, "Getting device information", rba_sm_device_info),
        kd_sm_sub(4, "Setting language", rba_sm_set_language),
        kd_sm_sub(5, "reset", rba_sm_reset),
    });
}

K_state_machine_t *rba_sm_heartbeat()
{
    return rba_machine("Heartbeat", {
        kd_sm_st(1, "Sending status", status_request),
        kd_sm_st(2, "Waiting for status response", status_reply_done),
    });
}

K_state_machine_t *rba_sm_close()
{
    // Uses the forced reset, which clears the framing first, so messages left from the card
    // removal are not taken for its answer.
    return rba_machine("Closing", {
        kd_sm_sub(1, "Clearing pole display", rba_sm_clear_pole),
        kd_sm_sub(2, "Waiting for card removal", rba_sm_remove_card),
        kd_sm_sub(3, "Issuing reset", rba_sm_reset_force),
    });
}

K_state_machine_t *rba_sm_reboot()
{
    return rba_machine("Reboot", {
        kd_sm_sub(1, "Display message", rba_sm_display_string, pre_reboot_message, post_any),
        kd_sm_st(2, "Delay", reboot_delay),
        kd_sm_st(3, "Sending reboot", reboot_send),
        kd_sm_st(4, "Waiting for reset response", ack_wait_done),
    });
}
