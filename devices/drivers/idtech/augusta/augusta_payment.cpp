// The Augusta's payments: the magnetic-stripe swipe with its polling, and
// the EMV start, continue and complete with the reader's LCD output
// messages in between.
#include <string>

#include "augusta.h"

// Tells display messages apart from other replies. It returns 0 when the frame is not one, 1 when
// it was read and -1 when it is malformed, with the device error already set. On 0 the prefix was
// not matched and nothing was consumed, so the caller can hand the same parser on to the ACK
// check. Both outputs are written on every path.
int augusta_parse_lcd_output(K_parser_t *p, KD_t *dev, const char *label, int *cls, uint64_t *last_code)
{
    *cls = IDTECH_LCD_UNKNOWN;
    *last_code = 0;
    if (!p || !idtech_parser_match_hex(p, "497201"))
        return 0;
    auto fail = [dev, label](const char *rest) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s%s", label, rest);
        return -1;
    };
    uint16_t total = 0;
    if (!idtech_read_u16le(p, &total))
        return fail(": couldn't read overall length of output message");
    // The length counts everything after itself and must match exactly. After 49 72 01 05 00,
    // precisely 5 bytes have to remain; 4 or 6 are refused before any field is read.
    if (K_parser_remaining(p) != total)
        return fail(": length of output message is inconsistent");
    uint8_t mode = 0;
    if (K_parser_read_byte(p, &mode) != K_OK)
        return fail(": couldn't read display mode from output message");
    *cls = idtech_lcd_command_log(dev, mode);
    if (*cls == IDTECH_LCD_UNKNOWN) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", label, mode);
        return -1;
    }
    // Mode 0x10 is accepted on its mode byte alone: no timeout or line fields are read, and
    // last_code stays 0.
    if (mode == 0x10)
        return 1;
    // The keypad timeout field carries its own length and its value is not used. With 02 00 in
    // front, two bytes are skipped so that the parser stands on the language and line fields.
    uint16_t n = 0;
    if (!idtech_read_u16le(p, &n))
        return fail(": output message is missing keypad entry timeout field length");
    if (K_parser_skip(p, n) != K_OK)
        return fail(": output message is missing keypad entry timeout field");
    // Only the row codes are wanted, so no text list is passed. The list belongs to this function
    // and is destroyed below whether or not the lines could be read.
    K_list_u64_t *codes = K_list_u64_create(0);
    const bool ok = idtech_parse_display_lines(p, dev, label, codes, nullptr);
    const size_t count = K_list_u64_count(codes);
    // The code of the last line stands for the whole message: lines with rows 3 and 14 give 14. A
    // message without lines leaves 0.
    if (ok && count > 0)
        *last_code = K_list_u64_get(codes, count - 1);
    K_list_u64_destroy(codes);
    // On a failure idtech_parse_display_lines has already set the error under this label.
    return ok ? 1 : -1;
}

namespace {

// ---------------------------------------------------------------- swipe

// The swipe's states: the reader is polled until the card data comes.
enum { SWIPE_MSR_ENABLE_SEND = 1, SWIPE_MSR_ENABLE_RECV, SWIPE_ARM_SEND, SWIPE_ARM_RECV, SWIPE_POLL_START,
       SWIPE_POLL_SEND, SWIPE_POLL_RECV };

// Clears swipe_armed before anything is sent, so that a flag left from an earlier swipe cannot
// make the cleanup send a disarm when this run fails before arming.
int msr_enable_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    aug_data(dev)->swipe_armed = 0;
    return augusta_send(dev, "7353011A0132");
}

int msr_enable_recv(void *data, uint32_t *) { return augusta_recv_status(aug_dev(data), "enable msr buffer", {}); }

int arm_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "7346500130"); }

// The flag is set only once the reader has acknowledged the arm command; disarm_send relies on it
// to decide whether there is anything to undo.
int arm_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    const int rc = augusta_recv_status(dev, "arm swipe", {});
    if (rc == SM_NEXT)
        aug_data(dev)->swipe_armed = 1;
    return rc;
}

// Runs once per swipe, ahead of the poll loop, so the timeout covers the whole of the polling and
// not each request. A timeout of 0 leaves the timer untouched here.
int poll_start(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    const uint64_t timeout = aug_timeout_param(dev);
    aug_data(dev)->poll_count = 0;
    if (timeout > 0)
        K_event_timer_reset(dev->timeout_timer, timeout);
    return SM_NEXT;
}

// Paces the polling: while op_timer from the previous request still runs, the state waits and
// sends nothing.
int poll_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    if (K_event_timer_get_status(d->op_timer))
        return SM_WAIT;
    // Must come before the send, which starts the resend timer only when the maximum is above 0.
    // Repeating is the poll loop's work, and messenger resends would add requests of their own.
    idtech_messenger_set_max_resends(d->messenger, 0);
    // The 500 ms are counted from the request, not from its answer: an answer after 120 ms leaves
    // about 380 ms until the next poll.
    K_event_timer_reset(d->op_timer, 500);
    if (!idtech_messenger_send_hex(d->messenger, "7346510130"))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "could not send a command to the reader");
    return SM_NEXT;
}

// Turns the poll's verdict into a machine step. The frame is owned here, so each branch destroys
// it before leaving, and the card data branch only after it has been parsed.
int poll_recv(void *data, uint32_t *next)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    K_parser_t *f = idtech_frame_take(dev);
    const int rc = idtech_poll_card_data(f, dev, "get msr data", d->op_timer, &d->poll_count, 3);
    if (rc == SM_WAIT) {
        K_parser_destroy(f);
        return SM_WAIT;
    }
    // SM_NEXT from the check means poll again, so the next state is set back to the request; this
    // closes the loop between the last two states.
    if (rc == SM_NEXT) {
        K_parser_destroy(f);
        *next = SWIPE_POLL_SEND;
        return SM_NEXT;
    }
    if (rc == SM_DONE) {
        // Card data has come, so the timeout and the armed flag are cleared before parsing. If the
        // parse then fails, the cleanup sends no disarm.
        K_event_timer_stop(dev->timeout_timer);
        d->swipe_armed = 0;
        const char *msg = "";
        idtech_msr_info_t info;
        const KD_result_t r = idtech_msr_parse(dev, d->info, f, &msg, &info);
        K_parser_destroy(f);
        if (r != KD_RESULT_SUCCESS)
            return idtech_fail(dev, r, "get msr data failed: %s", msg);
        // idtech_msr_parse has put the track data into result_dict itself; only the encryption
        // name and the fallback flag are kept as operation parameters.
        op_param_set_str(dev, AUG_P_ENC, idtech_encryption_name(info.encryption));
        op_param_set_flag(dev, AUG_P_FALLBACK, info.fallback);
        return SM_DONE;
    }
    K_parser_destroy(f);
    // The flag survives only a DEVICE_ERROR, so the cleanup disarms the reader after that result
    // and sends nothing after the others.
    if (dev->result != KD_RESULT_DEVICE_ERROR)
        d->swipe_armed = 0;
    K_event_timer_stop(dev->timeout_timer);
    return SM_ERROR;
}

// With nothing armed, SM_DONE ends the cleanup here, so the receive state does not wait for an
// acknowledgement of a command that was never sent. The flag is cleared before sending.
int disarm_send(void *data, int, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    if (!d->swipe_armed)
        return SM_DONE;
    d->swipe_armed = 0;
    return augusta_send(dev, "7346500132");
}

int disarm_recv(void *data, int, uint32_t *) { return augusta_recv_status(aug_dev(data), "disarm swipe", {}); }

K_state_machine_t *swipe_cleanup()
{
    return aug_machine("mag swipe cleanup", {aug_cst(1, "Request disarm from swipe", disarm_send),
                                             aug_cst(2, "Receive disarm from swipe ack", disarm_recv)});
}

// ---------------------------------------------------------------- EMV

int restart_timeout(KD_t *dev, uint64_t ms)
{
    // A time of 0 leaves the timer as it is; it neither stops nor restarts it.
    if (ms > 0)
        K_event_timer_reset(dev->timeout_timer, ms);
    return SM_NEXT;
}

int start_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    K_buf_t *buf = K_buf_create(256);
    K_buf_add_str(buf, "72460501");
    // On a refusal, such as interfaces without contact, nothing is sent and the transaction is not
    // marked active.
    if (!idtech_emv_start_build(dev, buf, 0, AUG_P_IFACES, AUG_P_AMOUNT, AUG_P_TXN_TYPE)) {
        K_buf_destroy(buf);
        return SM_ERROR;
    }
    const int rc = augusta_send(dev, K_buf_str(buf));
    K_buf_destroy(buf);
    // Marked active only after the command was sent. A magnetic-stripe result removes the mark in
    // start_handle, and the continue and complete result readers are given the same parameter.
    if (rc == SM_NEXT)
        op_param_set_flag(dev, AUG_P_ACTIVE, true);
    return rc;
}

// The first answer of start, continue and complete: on pass the reader
// works on its own, so nothing is resent and the wait is the operation's.
int initial_recv(KD_t *dev, const char *label, uint64_t timeout)
{
    const int rc = augusta_recv_status(dev, label, {});
    if (rc == SM_NEXT) {
        idtech_messenger_set_max_resends(aug_data(dev)->messenger, 0);
        restart_timeout(dev, timeout);
    }
    return rc;
}

int start_ack_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    return initial_recv(dev, "emv start - initial response", aug_timeout_param(dev));
}

// Works through the frames until one decides the start: a display message, a wait verdict or a
// final reply. When no frame is left it returns SM_WAIT with the timeout still running; on any
// other return the timer is stopped.
int start_handle(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    const uint32_t ifaces = static_cast<uint32_t>(op_param_u64(dev, AUG_P_IFACES));
    // Several messages may have come in one read: each is taken in turn.
    for (;;) {
        K_parser_t *f = idtech_frame_take(dev);
        if (!f)
            return SM_WAIT;
        int cls = 0;
        uint64_t last = 0;
        const int lcd = augusta_parse_lcd_output(f, dev, "emv start response", &cls, &last);
        int rc = SM_NEXT;
        if (lcd < 0) {
            rc = SM_ERROR;
        } else if (lcd > 0) {
            // These displays need an answer from the cardholder, which this driver does not give,
            // so the start fails instead of waiting for the timeout.
            if (cls == IDTECH_LCD_MENU || cls == IDTECH_LCD_PROMPT_KEY || cls == IDTECH_LCD_LANGUAGE_MENU) {
                rc = idtech_fail(dev, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
            } else if (last == 14 && (ifaces & KD_IFACE_MSR)) {
                // Row 14 as the last line ends the start only when the caller allowed the magnetic
                // stripe. Without KD_IFACE_MSR the same message is waited past like other text.
                rc = idtech_fail(dev, KD_RESULT_CHIPCARDSWIPED,
                                 "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode");
            } else {
                // The continue skips the shared release further down, so the frame is destroyed
                // here. Each such message also gives the reader the full timeout again.
                K_parser_destroy(f);
                restart_timeout(dev, aug_timeout_param(dev));
                continue;
            }
        } else {
            // The frame was no display message and is still unread, so the check starts at its
            // first byte; on SM_NEXT the parser stands on the reply data for the result reader.
            rc = idtech_check_ack(f, dev, "emv start response", d->messenger);
            if (rc == SM_NEXT) {
                // Three outcomes: a failure becomes SM_ERROR, a stripe read ends the machine with
                // SM_DONE because the payment is over, and go to authorisation keeps SM_NEXT.
                const int r = idtech_emv_start_result(dev, f, d->info, AUG_P_ENC, AUG_P_FALLBACK, AUG_P_ICC, ifaces);
                if (r == IDTECH_START_FAILED) {
                    rc = SM_ERROR;
                } else if (r == IDTECH_START_MAGSTRIPE) {
                    op_param_remove(dev, AUG_P_ACTIVE);
                    rc = SM_DONE;
                }
            }
        }
        K_parser_destroy(f);
        // A wait verdict concerns this frame only. Looping takes frames already received before
        // the state goes back to waiting.
        if (rc == SM_WAIT)
            continue;
        K_event_timer_stop(dev->timeout_timer);
        return rc;
    }
}

K_state_machine_t *emv_cleanup()
{
    return aug_machine("cleanup", {aug_sub(1, "Cleanup cancel EMV transaction", augusta_cancel_machine)});
}

int notify_removal(void *data, uint32_t *)
{
    op_notify_status(aug_dev(data), 2);
    return SM_NEXT;
}

// The order matters: the transaction is cancelled first, then the status is notified, and only
// then does the card removal machine run.
K_state_machine_t *emv_cleanup_with_removal()
{
    return aug_machine("cleanup", {aug_sub(1, "Cleanup cancel EMV transaction", augusta_cancel_machine),
                                   aug_st(2, "Cleanup remove inserted card", notify_removal),
                                   aug_sub(3, "Cleanup remove inserted card", augusta_remove_card_machine)});
}

int continue_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    K_buf_t *buf = K_buf_create(128);
    K_buf_add_str(buf, "72460502");
    idtech_emv_continue_build(dev, buf, AUG_P_AMOUNT);
    const int rc = augusta_send(dev, K_buf_str(buf));
    K_buf_destroy(buf);
    return rc;
}

// Continue and complete use a fixed 1500 ms in place of the caller's timeout; later_handle
// restarts the same time after each display message.
int continue_ack_recv(void *data, uint32_t *)
{
    return initial_recv(aug_dev(data), "emv continue - initial response", 1500);
}

// The continue's and complete's replies: LCD output messages are waited
// past.
int later_handle(KD_t *dev, const char *label, bool complete)
{
    augusta_data_t *d = aug_data(dev);
    for (;;) {
        K_parser_t *f = idtech_frame_take(dev);
        if (!f)
            return SM_WAIT;
        int cls = 0;
        uint64_t last = 0;
        // The display class and last code are not looked at, so menus do not end the operation
        // here as they do in start_handle.
        if (augusta_parse_lcd_output(f, dev, label, &cls, &last) != 0) {
            K_parser_destroy(f);
            K_event_timer_reset(dev->timeout_timer, 1500);
            continue;
        }
        int rc = idtech_check_ack(f, dev, label, d->messenger);
        if (rc == SM_NEXT) {
            // Both readers may change the active mark; only the continue also gets the chip data
            // parameter.
            const bool ok = complete ? idtech_emv_complete_result(dev, f, AUG_P_ACTIVE)
                                     : idtech_emv_continue_result(dev, f, AUG_P_ICC, AUG_P_ACTIVE);
            rc = ok ? SM_NEXT : SM_ERROR;
        }
        K_parser_destroy(f);
        if (rc == SM_WAIT)
            continue;
        K_event_timer_stop(dev->timeout_timer);
        return rc;
    }
}

int continue_handle(void *data, uint32_t *) { return later_handle(aug_dev(data), "emv continue response", false); }

int complete_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    K_buf_t *buf = K_buf_create(256);
    K_buf_add_str(buf, "72460503");
    // Host data that is not hexadecimal BER-TLV is refused here, before anything is sent to the
    // reader.
    if (!idtech_emv_complete_build(dev, buf, AUG_P_HOST_TLV, AUG_P_OFFLINE)) {
        K_buf_destroy(buf);
        return SM_ERROR;
    }
    const int rc = augusta_send(dev, K_buf_str(buf));
    K_buf_destroy(buf);
    return rc;
}

int complete_ack_recv(void *data, uint32_t *)
{
    return initial_recv(aug_dev(data), "emv complete - initial response", 1500);
}

int complete_handle(void *data, uint32_t *) { return later_handle(aug_dev(data), "emv complete response", true); }

// Decides whether the begin machine runs its continue step: 1 for exactly "yes", 0 for another
// value, a missing entry or no result dictionary.
int has_needcontinue(void *data, int *status, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    *status = SM_NEXT;
    const char *v = dev->result_dict ? K_hash_dict_get(dev->result_dict, "needcontinue") : nullptr;
    const bool run = v && std::string(v) == "yes";
    // The entry is a signal between the two steps and is taken out of the caller's results either
    // way. The comparison comes first, so run does not depend on v after the removal.
    if (dev->result_dict)
        K_hash_dict_remove(dev->result_dict, "needcontinue");
    return run ? 1 : 0;
}

} // namespace

// The buffer is enabled and the swipe armed once; after that only the last two states alternate
// until card data, an error or the timeout. The cleanup is attached to the first state, and
// swipe_armed decides whether it sends anything.
K_state_machine_t *augusta_swipe_machine()
{
    return aug_machine("mag swipe", {aug_st(SWIPE_MSR_ENABLE_SEND, "Request msr buffer enable", msr_enable_send, swipe_cleanup),
                                     aug_st(SWIPE_MSR_ENABLE_RECV, "Receive msr buffer enable ack", msr_enable_recv),
                                     aug_st(SWIPE_ARM_SEND, "Request arm for swipe", arm_send),
                                     aug_st(SWIPE_ARM_RECV, "Receive arm for swipe ack", arm_recv),
                                     aug_st(SWIPE_POLL_START, "Start polling for msr data", poll_start),
                                     aug_st(SWIPE_POLL_SEND, "Request msr data", poll_send),
                                     aug_st(SWIPE_POLL_RECV, "Receive msr data", poll_recv)});
}

// The cancelling cleanup is attached to the request state, after the LED step, which sends no
// transaction command.
K_state_machine_t *augusta_emv_start_machine()
{
    return aug_machine("start emv transaction",
                       {aug_sub(1, "Turning on ICC bezel LED", augusta_led_on_machine),
                        aug_st(2, "Request start transaction", start_send, emv_cleanup),
                        aug_st(3, "Receive start transaction ack", start_ack_recv),
                        aug_st(4, "Handle start transaction responses", start_handle)});
}

// Joins start and continue into one operation; has_needcontinue lets the second step run only when
// the result asks for it.
K_state_machine_t *augusta_emv_begin_machine()
{
    return aug_machine("Begin emv transaction",
                       {aug_sub(1, "Starting payment", augusta_emv_start_machine),
                        aug_sub(2, "Continuing payment", augusta_emv_continue_machine, has_needcontinue)});
}

// The cleanup is attached to the acknowledgement state, once the command has gone out, and unlike
// the start's it also sees to the removal of the card.
K_state_machine_t *augusta_emv_continue_machine()
{
    return aug_machine("continue emv transaction",
                       {aug_st(1, "Request continue transaction", continue_send),
                        aug_st(2, "Receive continue transaction ack", continue_ack_recv, emv_cleanup_with_removal),
                        aug_st(3, "Handle continue transaction responses", continue_handle)});
}

// A good reply gives SM_NEXT, not SM_DONE, so the machine goes on to its last step and turns the
// LED off.
K_state_machine_t *augusta_emv_complete_machine()
{
    return aug_machine("complete emv transaction",
                       {aug_st(1, "Request complete transaction", complete_send),
                        aug_st(2, "Receive complete transaction ack", complete_ack_recv, emv_cleanup),
                        aug_st(3, "Handle complete transaction responses", complete_handle),
                        aug_sub(4, "Turn off ICC bezel LED", augusta_led_off_wait_machine)});
}
