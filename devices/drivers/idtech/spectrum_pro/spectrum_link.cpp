// The PIN pad link: passthrough on and off, the display, the beeper,
// function-key listening (with the PIN pad's log dump when its log is full)
// and the pause after a key press. Everything goes through the reader's
// passthrough as the bytes given, without a length field.
#include <cstdio>
#include <cstring>

#include "kstd/str.h"
#include "spectrum_pro.h"

namespace {

// Supplies the small machines from which larger PIN pad operations are put together. Most pair a
// state that sends a command with one that waits for its ACK and then stops the timers. They keep
// their progress in operation parameters, such as the next display line, the beep count and the
// listening flag, and share one delay timer for short pauses. Commands for the PIN pad need
// passthrough on first: a caller either arranges that itself or asks for the standalone form,
// which is wrapped in passthrough on and off.
KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

// A receive state that only needs the ACK: stops the timers once there is
// an answer.
int recv_plain_ack(KD_t *dev, const char *label)
{
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, label, spectrum_messenger(dev));
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// ---- passthrough

int pt_on_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!spectrum_pinpad_connected(dev))
        return SM_DONE;
    return spectrum_send_raw(dev, "724620010001", sp_answer_header("274620"), 3, 500, 2000) ? SM_NEXT
                                                                  : idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "enable_passthrough failed: could not send");
}

// Differs from the enable command only in its last byte, 00 in place of 01. It does not look
// whether a PIN pad is connected, so the command goes out in either case.
int pt_off_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    return spectrum_send_raw(dev, "724620010000", sp_answer_header("274620"), 3, 500, 2000) ? SM_NEXT
                                                                  : idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "disable_passthrough failed: could not send");
}

// Shared by both directions; the label only tells them apart in error messages. Besides the ACK,
// the header of the reader's own answer is checked, because this command is handled by the reader
// and not by the PIN pad.
int pt_receive(KD_t *dev, const char *label)
{
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, label, spectrum_messenger(dev));
    if (rc == SM_NEXT && !spectrum_check_header(f, 0x27, 0x20))
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", label);
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

int pt_on_receive(void *data, uint32_t *)
{
    return pt_receive(D(data), "enable_passthrough");
}

int pt_off_receive(void *data, uint32_t *)
{
    return pt_receive(D(data), "disable_passthrough");
}

// The clean-up form of passthrough off: sent whatever the machine's end.
int cleanup_pt_off_request(void *data, int, uint32_t *next)
{
    return pt_off_request(data, next);
}

int cleanup_pt_off_receive(void *data, int, uint32_t *next)
{
    return pt_off_receive(data, next);
}

// ---- display

int clear_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    spectrum_send_raw(dev, "8A4601FF", SP_ANSWER_ALONE, 3, 500, 2000);
    return SM_NEXT;
}

int clear_receive(void *data, uint32_t *)
{
    return recv_plain_ack(D(data), "clear_display");
}

// The display machine's states: one line sent and acknowledged per round.
enum { DISPLAY_START = 0, DISPLAY_LINE, DISPLAY_ACK, DISPLAY_END };

// A line counter left by an earlier run would make the loop begin in the middle, so it is removed;
// display_line then reads the missing counter as 0.
int display_start(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    op_param_remove(dev, SP_NEXT_LINE);
    idtech_messenger_set_max_resends(spectrum_messenger(dev), 3);
    idtech_messenger_set_interval(spectrum_messenger(dev), 500);
    return SM_NEXT;
}

// Sends line n and raises the counter at once, so that the next visit, after the ACK, finds the
// following line. The visit with n at 4 sends nothing and jumps to DISPLAY_END, which is the
// loop's only way out to that state.
int display_line(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    const uint64_t n = op_param_u64(dev, SP_NEXT_LINE, 0);
    if (n > 3) {
        *next = DISPLAY_END;
        return SM_NEXT;
    }
    // The line texts are found by adding n to SP_LINE0, so the parameters for the four lines must
    // have consecutive ids.
    const char *text = op_param_str(dev, SP_LINE0 + n);
    // A line without text is sent as one space, so all four lines are sent in every run.
    if (!text)
        text = " ";
    dev_log(dev, KD_LOG_DEBUG, "displaying line %llu: '%s'", static_cast<unsigned long long>(n), text);
    K_buf_t *b = K_buf_create(64);
    K_buf_add_str(b, "8A4626");
    K_buf_add_printf(b, "%02X", static_cast<unsigned>(n));
    K_buf_add_hex(b, text, strlen(text), 1);
    spectrum_send_raw(dev, K_buf_str(b), SP_ANSWER_ALONE, 3, 0, 2000);
    K_buf_destroy(b);
    op_param_set_u64(dev, SP_NEXT_LINE, n + 1);
    return SM_NEXT;
}

// A good ACK leads back to DISPLAY_LINE instead of on to DISPLAY_END. Only display_line knows when
// the last line has been sent.
int display_ack(void *data, uint32_t *next)
{
    const int rc = recv_plain_ack(D(data), "receive_display");
    if (rc == SM_NEXT)
        *next = DISPLAY_LINE;
    return rc;
}

int display_end(void *data, uint32_t *)
{
    op_param_remove(D(data), SP_NEXT_LINE);
    return SM_NEXT;
}

// ---- beeper

int beep_send(KD_t *dev, const char *hex, uint64_t delay_ms)
{
    if (!spectrum_pinpad_connected(dev))
        return SM_DONE;
    spectrum_send_raw(dev, hex, SP_ANSWER_ALONE, 3, 500, 2000);
    K_event_timer_start(spectrum_data(dev)->delay_timer, delay_ms);
    return SM_NEXT;
}

// The delay must run out before the ACK is even looked at, so a quick answer does not shorten the
// pause. An ACK that arrives earlier is picked up afterwards.
int beep_wait(KD_t *dev)
{
    if (K_event_timer_get_status(spectrum_data(dev)->delay_timer))
        return SM_WAIT;
    return recv_plain_ack(dev, "receiving ack");
}

int beeper_off(void *data, uint32_t *)
{
    return beep_send(D(data), "7546010100", 20);
}

int beeper_on(void *data, uint32_t *)
{
    return beep_send(D(data), "7546010101", 20);
}

int beep_wait_state(void *data, uint32_t *)
{
    return beep_wait(D(data));
}

// The tone length comes from SP_BEEP_MS, or is 200 ms when that is not set. The delay armed below
// is 200 ms whatever the length, so a longer tone does not extend the wait.
int single_beep(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const uint64_t ms = op_param_u64(dev, SP_BEEP_MS, 200);
    // The length as its u16 little-endian hexadecimal text, sent as ASCII.
    char len_text[8];
    // Low byte first: 200 is 0x00C8 and becomes the text "C800", whose four characters are then
    // added as hexadecimal. Only the low 16 bits are used, so lengths above 65535 lose their upper
    // part.
    snprintf(len_text, sizeof len_text, "%02X%02X", static_cast<unsigned>(ms & 0xFF),
             static_cast<unsigned>((ms >> 8) & 0xFF));
    K_buf_t *b = K_buf_create(40);
    K_buf_add_str(b, "75460102413030");
    K_buf_add_hex(b, "F", 1, 1);
    K_buf_add_hex(b, len_text, 4, 1);
    // beep_send reads the buffer's text, so the buffer can be freed only after it returns; the
    // result is kept until then.
    const int rc = beep_send(dev, K_buf_str(b), 200);
    K_buf_destroy(b);
    return rc;
}

enum { TRIPLE_BEEP = 0, TRIPLE_WAIT };

int triple_beep(void *data, uint32_t *)
{
    return beep_send(D(data), "754601024130304636343030", 120);
}

// Runs after each beep and loops back until three are done. The counter goes from missing to 1,
// then to 2, each time returning to TRIPLE_BEEP; at 3 it is removed, so that the next triple beep
// starts counting from nothing, and the machine ends.
int triple_wait(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    const int rc = beep_wait(dev);
    if (rc != SM_NEXT)
        return rc;
    const uint64_t count = op_param_u64(dev, SP_TRIPLE_COUNT, 0) + 1;
    if (count >= 3) {
        op_param_remove(dev, SP_TRIPLE_COUNT);
        return SM_DONE;
    }
    op_param_set_u64(dev, SP_TRIPLE_COUNT, count);
    *next = TRIPLE_BEEP;
    return SM_NEXT;
}

// ---- function keys

int listen_start(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    idtech_messenger_set_max_resends(spectrum_messenger(dev), 0);
    // Answered by the button press header, then the keys as they come.
    idtech_messenger_expect(spectrum_messenger(dev), IDTECH_ANSWER_HEADER, "574650");
    idtech_messenger_send_hex(spectrum_messenger(dev), "75460B");
    K_event_timer_start(spectrum_data(dev)->delay_timer, 20);
    op_param_set_flag(dev, SP_LISTENING, true);
    return SM_NEXT;
}

int delay_wait(void *data, uint32_t *)
{
    return K_event_timer_get_status(spectrum_data(D(data))->delay_timer) ? SM_WAIT : SM_NEXT;
}

// With no listening in progress, SM_DONE ends the whole stop machine, so it can be run at any
// time, also from a clean-up. On the second round the flag is still set, because stop_receive
// keeps it when the log is full.
int stop_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!op_param_flag(dev, SP_LISTENING))
        return SM_DONE;
    spectrum_send_raw(dev, "754609", sp_answer_header("574609"), 3, 500, 2000);
    return SM_NEXT;
}

// The stop-listening machine's states: a full log is dumped and the stop
// asked again.
enum { STOP_REQUEST = 0, STOP_RECEIVE, STOP_DUMP_REQUEST, STOP_DUMP_RECEIVE, STOP_REQUEST_AGAIN, STOP_RECEIVE_AGAIN,
       STOP_DUMP_CHECK, STOP_WAIT };

// Both values are let through as valid statuses. stop_receive then tells them apart: 0x0100 means
// the log is full, and any other accepted status counts as stopped.
const uint16_t kStopExpected[] = {0x1800, 0x0100};

// Serves both rounds of the stop. On success it clears the listening flag, arms a 20 ms delay and
// jumps to STOP_WAIT. With a full log it leaves the flag set and lets the machine go on to the
// next state: the dump after the first round, the check after the second.
int stop_receive(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    uint16_t st = 0;
    const int rc = spectrum_recv_ack(dev, 0x57, 0x09, "receive stop listening ack", kStopExpected, 2, &st);
    if (rc != SM_NEXT)
        return rc;
    if (st == 0x0100) {
        dev_log(dev, KD_LOG_WARN, "Pinpad logs full, dumping logs to allow normal pinpad operation.");
        return SM_NEXT;
    }
    op_param_remove(dev, SP_LISTENING);
    K_event_timer_start(spectrum_data(dev)->delay_timer, 20);
    *next = STOP_WAIT;
    return SM_NEXT;
}

int dump_request(void *data, uint32_t *)
{
    spectrum_send_raw(D(data), "78520151", SP_ANSWER_DATA, 3, 500, 2000);
    return SM_NEXT;
}

int dump_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, "receive dump logs", spectrum_messenger(dev));
    // The remaining bytes are logged as hexadecimal text, since their content need not be
    // printable. They are read from the frame, so it is destroyed only after the log call.
    if (rc == SM_NEXT) {
        K_buf_t *b = K_buf_create(64);
        K_buf_add_hex(b, K_parser_peek(f), K_parser_remaining(f), 1);
        dev_log(dev, KD_LOG_WARN, "Pinpad logs were dumped, contents follow (in hex):\n%s", K_buf_str(b));
        K_buf_destroy(b);
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// Reached when the second stop also reported a full log, because a successful one jumps past this
// state. The flag is then still set, and the operation fails instead of asking for another dump.
int dump_check(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (op_param_flag(dev, SP_LISTENING))
        return idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "Dump logs call succeeded, but pinpad still reports logs full");
    return SM_NEXT;
}

// The 150 ms pause applies only when listening has ended. While it is still on, no new pause is
// armed, and the wait state lasts only as long as the delay timer may still have to run.
int pause_start(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (!op_param_flag(dev, SP_LISTENING))
        K_event_timer_start(spectrum_data(dev)->delay_timer, 150);
    return SM_NEXT;
}

} // namespace

// Neither form restores the earlier state by itself. A caller that turns passthrough on must also
// see that it is turned off, by a later step or a clean-up.
K_state_machine_t *spectrum_passthrough_sm(bool on)
{
    if (on)
        return spectrum_machine("enable_passthrough", {sp_st(0, "Requesting enable passthrough", pt_on_request),
                                                       sp_st(1, "Receiving enable passthrough ack", pt_on_receive)});
    return spectrum_machine("disable_passthrough", {sp_st(0, "Requesting disable passthrough", pt_off_request),
                                                    sp_st(1, "Receiving disable passthrough ack", pt_off_receive)});
}

namespace {

// Tied to the enabling step, so that passthrough is turned off again when the wrapped machine
// fails as well as when it succeeds.
K_state_machine_t *passthrough_cleanup()
{
    return spectrum_machine("Cleanup passthrough",
                            {sp_cst(0, "Requesting disable passthrough", cleanup_pt_off_request),
                             sp_cst(1, "Receiving disable passthrough ack", cleanup_pt_off_receive)});
}

} // namespace

// Takes a machine that is already built and puts it behind passthrough on. There is no closing
// step for passthrough off: the clean-up does that, and K_SM_FLAG_CLEANUP_ON_DONE makes it run
// after success too. Without the flag a successful run would leave passthrough on.
K_state_machine_t *spectrum_with_passthrough(K_state_machine_t *m, const char *descr)
{
    return spectrum_machine(descr,
                            {sp_sub(0, "Enable command passthrough", spectrum_passthrough_on_sm, nullptr, nullptr,
                                    passthrough_cleanup),
                             sp_sub_built(1, descr, m)},
                            K_SM_FLAG_CLEANUP_ON_DONE);
}

// With standalone false the bare machine is returned, and the caller must already have passthrough
// on. The display and single beep builders follow the same rule.
K_state_machine_t *spectrum_clear_display_sm(bool standalone)
{
    K_state_machine_t *m = spectrum_machine("clear_display", {sp_st(0, "Clearing pinpad screen", clear_request),
                                                              sp_st(1, "Receiving screen clear ack", clear_receive)});
    return standalone ? spectrum_with_passthrough(m, "clear_display") : m;
}

// The order of the states gives the way from a sent line to its ACK; the loop back and the exit
// are made by the handlers through next.
K_state_machine_t *spectrum_display_sm(bool standalone)
{
    K_state_machine_t *m = spectrum_machine("display_message", {sp_st(DISPLAY_START, "Start display loop", display_start),
                                                                sp_st(DISPLAY_LINE, "Request display line", display_line),
                                                                sp_st(DISPLAY_ACK, "Receive display line ack", display_ack),
                                                                sp_st(DISPLAY_END, "End line display", display_end)});
    return standalone ? spectrum_with_passthrough(m, "display_message") : m;
}

K_state_machine_t *spectrum_beeper_sm(bool on)
{
    if (on)
        return spectrum_machine("enable beeper",
                                {sp_st(0, "Requesting enable beeper", beeper_on),
                                 sp_st(1, "Waiting for enable beeper command to be processed", beep_wait_state)});
    return spectrum_machine("disable beeper",
                            {sp_st(0, "Requesting disable beeper", beeper_off),
                             sp_st(1, "Waiting for disable beeper command to be processed", beep_wait_state)});
}

K_state_machine_t *spectrum_single_beep_sm(bool standalone)
{
    K_state_machine_t *m = spectrum_machine("request single beep",
                                            {sp_st(0, "Requesting single beep", single_beep),
                                             sp_st(1, "Waiting for single beep to finish", beep_wait_state)});
    return standalone ? spectrum_with_passthrough(m, "request single beep") : m;
}

// The two states alternate three times under the control of triple_wait. There is no standalone
// form, so passthrough has to be on before this machine runs.
K_state_machine_t *spectrum_triple_beep_sm()
{
    return spectrum_machine("request triple beep",
                            {sp_st(TRIPLE_BEEP, "Requesting one of the triple beeps", triple_beep),
                             sp_st(TRIPLE_WAIT, "Waiting for one of the triple beeps to finish", triple_wait)});
}

// Ends after the short delay with listening still on. The key presses are received elsewhere, and
// spectrum_stop_listening_sm has to follow to end the listening.
K_state_machine_t *spectrum_start_listening_sm()
{
    return spectrum_machine("start listening for fkey",
                            {sp_st(0, "Requesting start listening for function key", listen_start),
                             sp_st(1, "Waiting for last command to be processed", delay_wait)});
}

// The usual path is request, receive, wait, with the four dump and retry states and the check
// jumped over. A full log takes the long path: dump, second request, second receive, then the wait
// on success or the check, and with it the failure, if the log is still full.
K_state_machine_t *spectrum_stop_listening_sm()
{
    return spectrum_machine("stop listening", {sp_st(STOP_REQUEST, "Requesting to stop listening", stop_request),
                                               sp_st(STOP_RECEIVE, "Receiving stop listening ack", stop_receive),
                                               sp_st(STOP_DUMP_REQUEST, "Requesting to dump pinpad logs", dump_request),
                                               sp_st(STOP_DUMP_RECEIVE, "Receiving pinpad log dump", dump_receive),
                                               sp_st(STOP_REQUEST_AGAIN, "Second request to stop listening", stop_request),
                                               sp_st(STOP_RECEIVE_AGAIN, "Second receive to stop listening", stop_receive),
                                               sp_st(STOP_DUMP_CHECK, "Checking for dump failure", dump_check),
                                               sp_st(STOP_WAIT, "Wait for processing", delay_wait)});
}

K_state_machine_t *spectrum_fkey_pause_sm()
{
    return spectrum_machine("Waiting for function key press to finish processing",
                            {sp_st(0, "Starting fkey press delay", pause_start),
                             sp_st(1, "Waiting in fkey press delay", delay_wait)});
}
