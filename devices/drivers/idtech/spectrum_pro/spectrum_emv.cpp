// The EMV transaction on the chip: start, continue, complete, with the
// reader's LCD output messages waited past, and the cancel of a
// transaction still active on the reader when any of them fails.
#include <cstring>
#include <string>

#include "spectrum_pro.h"

namespace {

// Drives a chip payment as state machines: a request state builds and sends a command, and a
// response state polls for the frames that come back. LCD messages from the reader keep the
// response state waiting, while a real answer moves the machine on or fails it. The stages share
// the device's operation parameters: SP_EMV_ACTIVE is set before the start goes out, and the two
// entry points at the end check that a payment is active before they install a continue, complete
// or cancel. Starting comes first, continuing follows if the start's result asks for it, and
// completion carries the host's data.
KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

// Sends an EMV command that is never resent, with the op timer restarted
// (stopped for 0: no limit).
int emv_send(KD_t *dev, const char *cmd, K_buf_t *body, uint64_t timeout_ms)
{
    // The command is sent before the body is freed, because K_buf_str hands out the body's own
    // text. This function owns the body from here on, so callers must not destroy or use it after
    // the call.
    spectrum_send(dev, cmd, K_buf_str(body));
    K_buf_destroy(body);
    idtech_messenger_stop(spectrum_messenger(dev));
    idtech_messenger_set_max_resends(spectrum_messenger(dev), 0);
    if (timeout_ms > 0)
        K_event_timer_reset(dev->timeout_timer, timeout_ms);
    else
        K_event_timer_stop(dev->timeout_timer);
    return SM_NEXT;
}

// How long the start waits for the reader. With a PIN pad the card wait
// (bounded by the caller's time-out) has seen the card seated; without one
// the reader itself waits for the card, so the caller's card entry
// time-out bounds the start.
uint64_t start_wait_ms(KD_t *dev)
{
    // With a PIN pad the limit is a fixed 150000 ms. Without one it is the caller's entry
    // time-out, which may be 0; emv_send then stops the operation timer, and the start waits
    // without limit.
    return spectrum_pinpad_connected(dev) ? 150000 : spectrum_entry_timeout(dev);
}

// The start's states: without a PIN pad there is no insert prompt to show.
enum { ES_PINPAD_CHECK = 0, ES_INSERT_WAIT, ES_DELAY, ES_DELAY_WAIT, ES_REQUEST, ES_RESPONSE };

// Jumping to ES_REQUEST passes over the insert prompt and also the 250 ms delay after it. With a
// PIN pad connected, next is left alone and the machine goes on to ES_INSERT_WAIT.
int start_pinpad_check(void *data, uint32_t *next)
{
    if (!spectrum_pinpad_connected(D(data)))
        *next = ES_REQUEST;
    return SM_NEXT;
}

// Only arms the timer and returns at once; the waiting is done by delay_wait in the state after
// it, so the two must stay adjacent in a machine. The completion machine uses the same pair as its
// last two states.
int start_delay(void *data, uint32_t *)
{
    K_event_timer_start(spectrum_data(D(data))->delay_timer, 250);
    return SM_NEXT;
}

// Polled by the machine: a timer that still runs keeps the state waiting, so the thread is never
// blocked here.
int delay_wait(void *data, uint32_t *)
{
    return K_event_timer_get_status(spectrum_data(D(data))->delay_timer) ? SM_WAIT : SM_NEXT;
}

// Builds the start command from the stored interfaces, amount and transaction type, then hands the
// buffer to emv_send. On a failed build the buffer is still owned here and has to be freed before
// returning.
int start_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_buf_t *b = K_buf_create(128);
    if (!idtech_emv_start_build(dev, b, 1, SP_IFACES, SP_AMOUNT, SP_TXN_TYPE)) {
        K_buf_destroy(b);
        // A builder that already recorded its own error keeps it. Only when the result still reads
        // success is the failure put down to EMV support being disabled, so that SM_ERROR never
        // leaves with a success result.
        if (dev->result == KD_RESULT_SUCCESS)
            idtech_set_error(dev, KD_RESULT_INVALIDUSE, "emv start called when emv support is disabled");
        return SM_ERROR;
    }
    // Marked active before sending, so from the moment the reader may have the command the driver
    // counts a transaction as open. The magstripe outcome in start_response_one takes the mark off
    // again.
    op_param_set_flag(dev, SP_EMV_ACTIVE, true);
    return emv_send(dev, "72460501", b, start_wait_ms(dev));
}

// An LCD output message in place of the answer: the class of its display
// mode (IDTECH_LCD_*), 6 when the frame is no LCD message.
int lcd_output(KD_t *dev, K_parser_t *p, const char *name, K_list_u64_t *codes)
{
    static const uint8_t head[] = {0x27, 0x46, 0xB0};
    // Peeking leaves the parser where it was, so a frame answered with 6 can still be read from
    // its first byte by idtech_check_response. A null parser or one with fewer than three bytes
    // also gives 6.
    if (!p || K_parser_remaining(p) < 3 || memcmp(K_parser_peek(p), head, 3) != 0)
        return 6;
    K_parser_skip(p, 3);
    uint16_t len = 0;
    if (!idtech_read_u16le(p, &len)) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s: couldn't read overall length of output message", name);
        return IDTECH_LCD_UNKNOWN;
    }
    // The length counts what follows it, the mode byte included. After 27 46 B0, the bytes 03 00
    // read as 3, so exactly three bytes must remain: the mode and two more. A longer or shorter
    // rest is refused before anything in it is read.
    if (len != K_parser_remaining(p)) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s: length of output message is inconsistent", name);
        return IDTECH_LCD_UNKNOWN;
    }
    uint8_t mode = 0;
    if (K_parser_read_byte(p, &mode) != K_OK) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s: couldn't read display mode from output message", name);
        return IDTECH_LCD_UNKNOWN;
    }
    int cls = IDTECH_LCD_UNKNOWN;
    // Only these five modes reach idtech_lcd_command_log, which turns the mode into its class.
    // Another mode ends the parse with a device error, since the layout of the rest would not be
    // known.
    switch (mode) {
    case 1:
    case 2:
    case 3:
    case 8:
    case 16:
        cls = idtech_lcd_command_log(dev, mode);
        break;
    default:
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", name, mode);
        return IDTECH_LCD_UNKNOWN;
    }
    // A clear message returns before the display lines are parsed, so codes stays empty for it.
    if (cls == IDTECH_LCD_CLEAR)
        return cls;
    if (cls == IDTECH_LCD_MENU || cls == IDTECH_LCD_PROMPT_KEY) {
        // Menu and key prompts carry two length-prefixed time-out fields ahead of their display
        // lines. Their values are not used, but both must be skipped or the line parser would
        // start in the wrong place.
        for (const char *field : {"major", "minor"}) {
            if (K_parser_remaining(p) < 2) {
                idtech_set_error(dev, KD_RESULT_DEVICE_ERROR,
                                 "%s: output message is missing keypad entry %s timeout field length", name, field);
                return IDTECH_LCD_UNKNOWN;
            }
            if (!spectrum_skip_body(p)) {
                idtech_set_error(dev, KD_RESULT_DEVICE_ERROR,
                                 "%s: output message is missing keypad entry %s timeout field", name, field);
                return IDTECH_LCD_UNKNOWN;
            }
        }
    }
    // The texts are collected only because the parser wants a list for them; they are dropped
    // here. What the caller gets back is the message codes, in the list it owns.
    K_list_str_t *texts = K_list_str_create(0);
    const bool ok = idtech_parse_display_lines(p, dev, name, codes, texts);
    K_list_str_destroy(texts);
    return ok ? cls : IDTECH_LCD_UNKNOWN;
}

// Takes one frame and decides the start's next step. LCD messages and the final answer share this
// path, and both the frame and the code list are released at the end whichever branch ran, so
// branches set rc instead of returning.
int start_response_one(KD_t *dev)
{
    const char *name = "emv start response";
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    if (!f)
        return SM_WAIT;
    K_list_u64_t *codes = K_list_u64_create(0);
    const int lcd = lcd_output(dev, f, name, codes);
    int rc = SM_WAIT;
    if (lcd != 6) {
        // These three classes need a choice from the user, which this driver does not offer, so
        // the start fails here instead of leaving the reader to wait for a key.
        if (lcd == IDTECH_LCD_MENU || lcd == IDTECH_LCD_PROMPT_KEY || lcd == IDTECH_LCD_LANGUAGE_MENU) {
            rc = idtech_fail(dev, KD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
        } else if (lcd == IDTECH_LCD_UNKNOWN) {
            rc = SM_ERROR;
        } else {
            // Either of these two codes in the message is passed on as a remove-card status. The
            // start itself is not ended by it and goes on waiting for the reader's answer.
            if (K_list_u64_find(codes, 19) >= 0 || K_list_u64_find(codes, 39) >= 0)
                op_notify_status(dev, KD_STATUS_REMOVE_CARD);
            // Each harmless LCD message gives the reader a fresh waiting period. A wait of 0 means
            // no limit, and the timer is then left stopped, as emv_send left it.
            if (const uint64_t wait = start_wait_ms(dev))
                K_event_timer_start(dev->timeout_timer, wait);
        }
    } else {
        // 0x9032 is listed as expected so that the check lets it through with SM_NEXT and reports
        // it in st. The code below can then give it the card-removed result in place of a general
        // device error.
        static const uint16_t expected[] = {0x9032};
        uint16_t st = 0;
        rc = idtech_check_response(f, dev, name, spectrum_messenger(dev), expected, 1, nullptr, 0, &st);
        if (rc == SM_NEXT && st == 0x9032) {
            rc = idtech_fail(dev, KD_RESULT_CARDREMOVED, "emv start - card removed prematurely");
        } else if (rc == SM_NEXT) {
            uint16_t skip = 0;
            if (!spectrum_check_header(f, 0x27, 0x0501)) {
                rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR,
                                 "emv start failed: unexpected/malformed response message header");
            } else {
                // Two 16-bit fields follow the header and are stepped over, so the result parser
                // begins four bytes further on. The continue and completion answers are read with
                // the same offset.
                idtech_read_u16le(f, &skip);
                idtech_read_u16le(f, &skip);
                const int r = idtech_emv_start_result(dev, f, spectrum_data(dev)->info, SP_CARD_ENC,
                                                      SP_CARD_FALLBACK, SP_START_TAGS,
                                                      static_cast<uint32_t>(op_param_u64(dev, SP_IFACES, 0)));
                // A magstripe result means that no chip transaction is open on the reader. The
                // active mark is removed, so that later continue or complete calls are refused,
                // and the machine ends with SM_DONE.
                if (r == IDTECH_START_MAGSTRIPE) {
                    op_param_remove(dev, SP_EMV_ACTIVE);
                    rc = SM_DONE;
                } else if (r == IDTECH_START_GO_AUTH) {
                    rc = SM_NEXT;
                } else {
                    rc = SM_ERROR;
                }
            }
        }
    }
    K_list_u64_destroy(codes);
    K_parser_destroy(f);
    // The timer must keep running while the state waits, above all when an LCD message has just
    // restarted it. Any other outcome ends this exchange, and its time limit with it.
    if (rc != SM_WAIT)
        K_event_timer_stop(dev->timeout_timer);
    return rc;
}

// Several messages may come in one read (the reader's LCD messages and its
// answer): each is taken in turn while the state waits.
int each_frame(void *data, int (*one)(KD_t *))
{
    KD_t *dev = D(data);
    for (;;) {
        const int rc = one(dev);
        if (rc != SM_WAIT || !dev->rx_parser || K_parser_empty(dev->rx_parser))
            return rc;
    }
}

int start_response(void *data, uint32_t *)
{
    return each_frame(data, start_response_one);
}

// Attached to the response states and not to the request states, so it covers the time after a
// command has gone out, when the reader may hold a transaction that has to be cancelled.
K_state_machine_t *cancel_cleanup()
{
    return spectrum_machine("Cleanup cancel EMV transaction",
                            {sp_sub(0, "Cleanup cancel EMV transaction", spectrum_emv_cancel_sm)});
}

// Sends the stored amount again with the continue command. The answer may take 150000 ms with a
// paired PIN pad but only 1500 ms without one.
int continue_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_buf_t *b = K_buf_create(64);
    idtech_emv_continue_build(dev, b, SP_AMOUNT);
    return emv_send(dev, "72460502", b, spectrum_pinpad_paired(dev) ? 150000 : 1500);
}

// The continue's and completion's answers: LCD output is waited past.
int after_lcd(KD_t *dev, K_parser_t *f, const char *name)
{
    K_list_u64_t *codes = K_list_u64_create(0);
    const int lcd = lcd_output(dev, f, name, codes);
    K_list_u64_destroy(codes);
    if (lcd == 6)
        return 6;
    K_event_timer_start(dev->timeout_timer, 1500);
    return SM_WAIT;
}

// An LCD frame leaves rc at SM_WAIT and skips the whole answer branch, including the timer stop,
// so the 1500 ms just granted by after_lcd keep running. A real answer is checked for status
// first, then for its header, and only then parsed.
int continue_response_one(KD_t *dev)
{
    const char *name = "emv continue response";
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    if (!f)
        return SM_WAIT;
    int rc = after_lcd(dev, f, name);
    if (rc == 6) {
        static const uint16_t expected[] = {0x9032};
        uint16_t st = 0;
        rc = idtech_check_response(f, dev, name, spectrum_messenger(dev), expected, 1, nullptr, 0, &st);
        if (rc == SM_NEXT && st == 0x9032) {
            rc = idtech_fail(dev, KD_RESULT_CARDREMOVED, "emv continue - card removed prematurely");
        } else if (rc == SM_NEXT) {
            uint16_t skip = 0;
            if (!spectrum_check_header(f, 0x27, 0x0502)) {
                rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR,
                                 "emv continue failed: unexpected/malformed response message header");
            } else {
                idtech_read_u16le(f, &skip);
                idtech_read_u16le(f, &skip);
                rc = idtech_emv_continue_result(dev, f, SP_START_TAGS, SP_EMV_ACTIVE) ? SM_NEXT : SM_ERROR;
            }
        }
        if (rc != SM_WAIT)
            K_event_timer_stop(dev->timeout_timer);
    }
    K_parser_destroy(f);
    return rc;
}

int continue_response(void *data, uint32_t *)
{
    return each_frame(data, continue_response_one);
}

// Builds the completion from the host's data and the offline flag stored by
// spectrum_payment_complete. If building fails, nothing has been sent and the buffer is freed
// here.
int complete_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_buf_t *b = K_buf_create(128);
    if (!idtech_emv_complete_build(dev, b, SP_HOST_ICC, SP_HOST_OFFLINE)) {
        K_buf_destroy(b);
        return SM_ERROR;
    }
    return emv_send(dev, "72460503", b, 1500);
}

// Follows the same order as the continue's answer: LCD first, then status, header and result. Here
// the four bytes after the header are skipped in one step, and an answer too short for them fails
// the state.
int complete_response_one(KD_t *dev)
{
    const char *name = "emv complete response";
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    if (!f)
        return SM_WAIT;
    int rc = after_lcd(dev, f, name);
    if (rc == 6) {
        static const uint16_t expected[] = {0x9032};
        uint16_t st = 0;
        rc = idtech_check_response(f, dev, name, spectrum_messenger(dev), expected, 1, nullptr, 0, &st);
        if (rc == SM_NEXT && st == 0x9032) {
            rc = idtech_fail(dev, KD_RESULT_CARDREMOVED, "emv complete - card removed prematurely");
        } else if (rc == SM_NEXT) {
            if (!spectrum_check_header(f, 0x27, 0x0503))
                rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR,
                                 "emv complete failed: unexpected/malformed response message header");
            else if (K_parser_skip(f, 4) != K_OK || !idtech_emv_complete_result(dev, f, SP_EMV_ACTIVE))
                rc = SM_ERROR;
        }
        if (rc != SM_WAIT)
            K_event_timer_stop(dev->timeout_timer);
    }
    K_parser_destroy(f);
    return rc;
}

int complete_response(void *data, uint32_t *)
{
    return each_frame(data, complete_response_one);
}

// Decides whether the begin machine runs its continue step: only the exact value "yes" gives 1,
// while a missing key or another value gives 0. The comparison comes before the removal because v
// points to the dictionary's entry, and the removal keeps this internal marker out of the results.
int needcontinue_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = D(data);
    const char *v = K_hash_dict_get(dev->result_dict, "needcontinue");
    const bool run = v && strcmp(v, "yes") == 0;
    K_hash_dict_remove(dev->result_dict, "needcontinue");
    return run ? 1 : 0;
}

} // namespace

// Only the first state jumps. With a PIN pad the states run in order, from the insert prompt
// through the delay to the request; without one the request follows the check directly.
K_state_machine_t *spectrum_emv_start_sm()
{
    return spectrum_machine(
        "start emv transaction",
        {sp_st(ES_PINPAD_CHECK, "Checking pinpad connected state", start_pinpad_check),
         sp_sub(ES_INSERT_WAIT, "Prompting for card insert", spectrum_insert_wait_sm, spectrum_insert_prompt_pre),
         sp_st(ES_DELAY, "Start delay", start_delay), sp_st(ES_DELAY_WAIT, "Wait for delay to finish", delay_wait),
         sp_st(ES_REQUEST, "Request start transaction", start_request),
         sp_st(ES_RESPONSE, "Handle start transaction responses", start_response, cancel_cleanup)});
}

K_state_machine_t *spectrum_emv_continue_sm()
{
    return spectrum_machine("continue emv transaction",
                            {sp_st(0, "Request continue transaction", continue_request),
                             sp_st(1, "Handle continue transaction responses", continue_response, cancel_cleanup)});
}

// After the answer the machine stays for another 250 ms delay before it ends, so the operation is
// not finished the moment the result is parsed.
K_state_machine_t *spectrum_emv_complete_sm()
{
    return spectrum_machine("complete emv transaction",
                            {sp_st(0, "Request complete transaction", complete_request),
                             sp_st(1, "Handle complete transaction responses", complete_response, cancel_cleanup),
                             sp_st(2, "Start delay", start_delay), sp_st(3, "Wait for delay to finish", delay_wait)});
}

// Joins start and continue into one operation. The second step depends on the "needcontinue"
// result left by the first, so their order is fixed.
K_state_machine_t *spectrum_emv_begin_sm()
{
    return spectrum_machine("Begin emv transaction",
                            {sp_sub(0, "Starting payment", spectrum_emv_start_sm),
                             sp_sub(1, "Continuing payment", spectrum_emv_continue_sm, needcontinue_pre)});
}

int spectrum_payment_continue(KD_t *dev, uint64_t amount, uint32_t is_debit)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (!spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    spectrum_op_params_clear(dev, false);
    // Read after the clear, so the clear with false has to keep the transaction type that was
    // stored when the payment began.
    const uint64_t type = op_param_u64(dev, SP_TXN_TYPE, 0);
    // For these five types the transaction is cancelled on the reader instead of continued, and
    // the amount is not used. A refund with is_debit 0 takes the cancel, while the same refund
    // with is_debit 1 goes on to the continue.
    const bool cancel = !is_debit && (type == KD_TXN_REFUND || type == KD_TXN_ACTIVATION || type == KD_TXN_RELOAD ||
                                      type == KD_TXN_CASHOUT || type == KD_TXN_ADMINISTRATIVE);
    if (cancel)
        return op_install(dev, idtech_guard, spectrum_emv_cancel_sm());
    op_param_set_u64(dev, SP_AMOUNT, amount);
    return op_install(dev, idtech_guard, spectrum_emv_continue_sm());
}

int spectrum_payment_complete(KD_t *dev, const char *host_tlv, uint32_t offline)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (!spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    spectrum_op_params_clear(dev, false);
    // The host data and the offline flag are stored after the clear, which might otherwise drop
    // them. A null host_tlv becomes an empty string, so the parameter is present in either case.
    op_param_set_str(dev, SP_HOST_ICC, host_tlv ? host_tlv : "");
    op_param_set_flag(dev, SP_HOST_OFFLINE, offline != 0);
    return op_install(dev, idtech_guard, spectrum_emv_complete_sm());
}
