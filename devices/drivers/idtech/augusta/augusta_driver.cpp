// The Augusta's registration and slots, the send and receive helpers every
// machine uses, and the machines of open, reboot, EMV cancel, the bezel LED
// and card removal.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "augusta.h"

// ---------------------------------------------------------------- machines

aug_state aug_st(uint32_t id, const char *name, K_state_handler_t handler, K_state_machine_t *(*cleanup)())
{
    return kd_sm_st(id, name, handler, cleanup);
}

aug_state aug_cst(uint32_t id, const char *name, K_state_cleanup_handler_t handler)
{
    return kd_sm_cst(id, name, handler);
}

aug_state aug_sub(uint32_t id, const char *name, K_state_machine_t *(*sub)(), K_state_pre_t pre, K_state_post_t post,
                  K_state_machine_t *(*cleanup)())
{
    return kd_sm_sub(id, name, sub, pre, post, cleanup);
}

// ---------------------------------------------------------------- helpers

namespace {

// The reader's queries are answered by its own data after the ACK (serial
// number, firmware, model, kernel, terminal data, bootloader status);
// every other command it is sent with resends is answered first by the
// ACK alone (the EMV commands' results come after it, in answers of their
// own). No header names the command.
bool answered_with_data(const char *hex)
{
    // Matched as prefixes, without regard to case. The LED command "724620000000" matches none of
    // them ("784620" differs in its second digit), so it is expected to be answered by the ACK
    // alone; "72460201" matches and may bring data. A new query that returns data has to be added
    // here, or the messenger is told to expect a bare ACK for it.
    static const char *const queries[] = {"784602", "7831", "784620", "72460802", "72460201", "784601"};
    for (const char *q : queries)
        if (strncasecmp(hex, q, strlen(q)) == 0)
            return true;
    return false;
}

} // namespace

// Sets up the messenger afresh for this command, sends it and then arms the overall limit. The
// limit should outlast the resends: with 3 resends at 500 ms the last goes out at 1500 ms, which
// leaves 500 ms of a 2000 ms limit for its answer. A timeout_ms of 0 leaves timeout_timer as it
// stands.
int augusta_send_with(KD_t *dev, const char *hex, uint64_t resends, uint64_t interval_ms, uint64_t timeout_ms)
{
    augusta_data_t *d = aug_data(dev);
    idtech_messenger_set_max_resends(d->messenger, resends);
    idtech_messenger_set_interval(d->messenger, interval_ms);
    idtech_messenger_expect(d->messenger, answered_with_data(hex) ? IDTECH_ANSWER_UNKNOWN : IDTECH_ANSWER_ALONE,
                            nullptr);
    // The limit is armed after this check, so a command that could not be sent starts no timeout
    // of its own.
    if (!idtech_messenger_send_hex(d->messenger, hex))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "could not send a command to the reader");
    if (timeout_ms > 0)
        K_event_timer_reset(dev->timeout_timer, timeout_ms);
    return SM_NEXT;
}

int augusta_send(KD_t *dev, const char *hex)
{
    return augusta_send_with(dev, hex, 3, 500, 2000);
}

// The receiving half of each send/receive pair: one call takes what has arrived and lets
// idtech_check_response judge it. The expected list names status codes the caller wants to handle
// itself, told apart through *status; an empty list asks for none.
int augusta_recv_status(KD_t *dev, const char *label, std::initializer_list<uint16_t> expected, uint16_t *status,
                        K_parser_t **reply)
{
    augusta_data_t *d = aug_data(dev);
    // Cleared before anything is judged, so that on SM_WAIT and SM_ERROR the caller holds a null
    // pointer and has nothing to destroy.
    if (reply)
        *reply = nullptr;
    K_parser_t *f = idtech_frame_take(dev);
    int rc = idtech_check_response(f, dev, label, d->messenger, expected.begin(), expected.size(), nullptr, 0, status);
    // A keep-waiting message may have come with the answer in one read.
    while (rc == SM_WAIT && f && dev->rx_parser && !K_parser_empty(dev->rx_parser)) {
        // The frame just judged is released before the next is taken. Without this loop an answer
        // that arrived behind a keep-waiting message would lie in rx_parser until something else
        // ran the machine.
        K_parser_destroy(f);
        f = idtech_frame_take(dev);
        rc = idtech_check_response(f, dev, label, d->messenger, expected.begin(), expected.size(), nullptr, 0, status);
    }
    // On SM_WAIT both the resends and the limit go on running, since the answer is still due.
    // Success and error both end the exchange, and a resend left running would repeat a command
    // that has already been answered.
    if (rc != SM_WAIT) {
        idtech_messenger_stop(d->messenger);
        K_event_timer_stop(dev->timeout_timer);
    }
    // Ownership of the frame passes to the caller here; on the other paths it is destroyed below.
    if (rc == SM_NEXT && reply) {
        *reply = f;
        return rc;
    }
    K_parser_destroy(f);
    return rc;
}

void aug_result_set(KD_t *dev, const char *key, const std::string &value)
{
    op_result_set(dev, key, value);
}

namespace {

// Releases the firmware image and the saved connection string unless an update is pending.
// Operations that run while the reader restarts into its bootloader clear their parameters too,
// and the image and the string must outlive them.
void free_firmware(augusta_data_t *d)
{
    if (d->update_pending)
        return;
    // Released with free, so whoever fills fw_data has to allocate it with malloc or its kin, not
    // with new.
    std::free(d->fw_data);
    d->fw_data = nullptr;
    d->fw_size = 0;
    d->fw_file_name.clear();
    d->saved_conn_str.clear();
}

// Removes the parameters from the given id up to 20, the highest id in use; a parameter with a
// higher id would survive unless this bound is raised. Starting at 9 spares ids 1 to 8, among them
// the transaction type and the mark of an open EMV transaction, which later operations need.
void clear_range(KD_t *dev, uint64_t from)
{
    for (uint64_t id = from; id <= 20; ++id)
        op_param_remove(dev, id);
    free_firmware(aug_data(dev));
}

} // namespace

void augusta_clear_all(KD_t *dev) { clear_range(dev, 1); }
void augusta_clear_op(KD_t *dev) { clear_range(dev, 9); }

uint64_t aug_timeout_param(KD_t *dev)
{
    if (!op_param_has(dev, AUG_P_TIMEOUT))
        return 150000;
    const int64_t t = op_param_i64(dev, AUG_P_TIMEOUT, -1);
    // Zero is a given value and is returned as 0; it does not fall back to the default.
    return t < 0 ? 150000 : static_cast<uint64_t>(t);
}

namespace {

// ---------------------------------------------------------------- timer

void op_timer_fired(K_event_timer_t *, void *arg)
{
    KD_t *dev = static_cast<KD_t *>(arg);
    // Stopped before the machine runs, because op_timer_wait, status_send and card_status read the
    // timer's status to learn whether the time is up.
    K_event_timer_stop(aug_data(dev)->op_timer);
    // With no machine left to run, an operation still marked as running is finished here.
    if (!dev->sm) {
        if (dev->op_running)
            op_finish(dev);
        return;
    }
    op_run_machine(dev);
}

// A wait state that arms nothing itself: it waits out whatever an earlier state put on op_timer
// and passes at once when that has already run out. The timer's callback runs the machine again,
// which brings control back here.
int op_timer_wait(void *data, uint32_t *)
{
    return K_event_timer_get_status(aug_data(aug_dev(data))->op_timer) ? SM_WAIT : SM_NEXT;
}

// Takes the reply data after the ACK as text.
std::string reply_text(K_parser_t *p)
{
    // A missing parser gives an empty string, which the callers treat as an empty response. The
    // length comes from the parser, so the reader's text needs no terminating zero.
    if (!p)
        return {};
    return std::string(reinterpret_cast<const char *>(K_parser_peek(p)), K_parser_remaining(p));
}

// Skips up to and including pattern; false when it is not there.
bool skip_past(std::string &s, const char *pattern)
{
    // The string changes only when the pattern is found, so after a false result the caller still
    // has the whole text.
    const size_t at = s.find(pattern);
    if (at == std::string::npos)
        return false;
    s.erase(0, at + std::strlen(pattern));
    return true;
}

// ---------------------------------------------------------------- LEDs

// An LED command: the wait that follows its ACK is armed first (0: none).
int led_send(KD_t *dev, const char *hex, uint64_t wait_ms)
{
    // The wait counts from the sending, not from the ACK: with 50 ms and an ACK after 30 ms, the
    // wait state has 20 ms left. With 0 the timer is not touched, so a wait that is already
    // running goes on.
    if (wait_ms > 0)
        K_event_timer_reset(aug_data(dev)->op_timer, wait_ms);
    return augusta_send(dev, hex);
}

int led_off_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    // The wait comes from a parameter because state handlers take no arguments of their own. It is
    // 50 ms unless an earlier state, as in the card removal, has stored another value.
    return led_send(dev, "724620000000", op_param_u64(dev, AUG_P_LED_WAIT, 50));
}
int led_off_send_nowait(void *data, uint32_t *) { return led_send(aug_dev(data), "724620000000", 0); }
int led_off_recv(void *data, uint32_t *) { return augusta_recv_status(aug_dev(data), "receive icc led off ack", {}); }

int led_blink_send(void *data, uint32_t *) { return led_send(aug_dev(data), "7246200201F4", 50); }
int led_blink_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "receive icc led blink ack", {});
}

int led_on_send(void *data, uint32_t *) { return led_send(aug_dev(data), "72462001", 50); }
int led_on_recv(void *data, uint32_t *) { return augusta_recv_status(aug_dev(data), "receive icc led on ack", {}); }

// The reader's MSR LED is its own until the host takes control of it.
int msr_led_take_send(void *data, uint32_t *) { return led_send(aug_dev(data), "78530111080101000000000000", 50); }
int msr_led_take_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "receive take control of MSR LED ack", {});
}

int msr_led_release_send(void *data, uint32_t *)
{
    return led_send(aug_dev(data), "78530111080001000000000000", 50);
}
int msr_led_release_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "receive release control of MSR LED ack", {});
}

K_state_machine_t *led_blink_machine()
{
    return aug_machine("ICC bezel LED: BLINK", {aug_st(1, "Sending ICC bezel LED blink command", led_blink_send),
                                                aug_st(2, "Receiving ICC bezel LED blink ACK", led_blink_recv),
                                                aug_st(3, "Waiting to allow time for processing", op_timer_wait)});
}

} // namespace

K_state_machine_t *augusta_led_off_wait_machine()
{
    return aug_machine("ICC bezel LED: OFF", {aug_st(1, "Turning off ICC bezel LED", led_off_send),
                                              aug_st(2, "Receiving ICC bezel off ACK", led_off_recv),
                                              aug_st(3, "Waiting to allow time for processing", op_timer_wait)});
}

// Has no wait state and leaves op_timer alone, for use inside a machine that has its own wait
// running on that timer.
K_state_machine_t *augusta_led_off_nowait_machine()
{
    return aug_machine("ICC bezel LED: OFF", {aug_st(1, "Turning off ICC bezel LED", led_off_send_nowait),
                                              aug_st(2, "Receiving ICC bezel off ACK", led_off_recv)});
}

K_state_machine_t *augusta_msr_led_machine(bool take)
{
    if (take)
        return aug_machine("Take control of MSR LED",
                           {aug_st(1, "Sending MSR LED get control request", msr_led_take_send),
                            aug_st(2, "Receiving MSR LED get control ack", msr_led_take_recv),
                            aug_st(3, "Waiting to allow time for processing", op_timer_wait)});
    return aug_machine("Release control of MSR LED",
                       {aug_st(1, "Sending MSR LED release control request", msr_led_release_send),
                        aug_st(2, "Receiving MSR LED release control ack", msr_led_release_recv),
                        aug_st(3, "Waiting to allow time for processing", op_timer_wait)});
}

K_state_machine_t *augusta_led_on_machine()
{
    return aug_machine("ICC bezel LED: ON", {aug_st(1, "Sending ICC bezel LED on command", led_on_send),
                                             aug_st(2, "Receiving ICC bezel LED on ACK", led_on_recv),
                                             aug_st(3, "Waiting to allow time for processing", op_timer_wait)});
}

namespace {

// ---------------------------------------------------------------- EMV cancel

int cancel_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    // Without the mark of an open transaction the machine ends here: nothing is sent, and the LED
    // step and the final wait are passed over. This lets slot_close install the cancel without
    // checking first.
    if (!op_param_flag(dev, AUG_P_ACTIVE))
        return SM_DONE;
    // The resends are spaced wider than usual. The third goes out at 6000 ms, so the limit of 6400
    // ms leaves it 400 ms to be answered.
    return augusta_send_with(dev, "724606", 3, 2000, 6400);
}

int cancel_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    const int rc = augusta_recv_status(dev, "emv cancel response", {});
    if (rc == SM_NEXT) {
        // The time the reader gets to wind up the transaction starts at its ACK. The LED command
        // that follows runs inside these 4000 ms, and the last state waits for what is left of
        // them.
        K_event_timer_reset(aug_data(dev)->op_timer, 4000);
        // The mark goes only once the reader has accepted the cancel. If the cancel fails the mark
        // stays, and the next payment tries to cancel again before it starts.
        op_param_remove(dev, AUG_P_ACTIVE);
    }
    return rc;
}

} // namespace

// The LED step has to be the machine without a wait: the other one would arm op_timer again with
// its own short time and cut the 4000 ms set by cancel_recv.
K_state_machine_t *augusta_cancel_machine()
{
    return aug_machine("cancel emv transaction",
                       {aug_st(1, "Requesting EMV cancel", cancel_send),
                        aug_st(2, "Receiving EMV cancel acknowledgement", cancel_recv),
                        aug_sub(3, "Turning off ICC bezel LED", augusta_led_off_nowait_machine),
                        aug_st(4, "Waiting for cancel to process", op_timer_wait)});
}

namespace {

// ---------------------------------------------------------------- card removal

// The card status check: SM_WAIT, SM_ERROR, or SM_NEXT with *seated.
int card_status(KD_t *dev, bool *seated)
{
    // Judges one poll. The card is taken as seated until a status byte says otherwise, so a missed
    // or failed poll leads to another poll and is not mistaken for a removal.
    augusta_data_t *d = aug_data(dev);
    *seated = true;
    K_parser_t *f = idtech_frame_take(dev);
    const int rc = idtech_check_ack(f, dev, "icc status check response", d->messenger);
    if (rc == SM_WAIT) {
        // A frame that still means waiting, or a poll whose 500 ms are not over, keeps the state
        // waiting. When op_timer fires it is stopped and the machine runs again, and with no frame
        // there the poll counts as missed.
        K_parser_destroy(f);
        // An unanswered poll counts as a failed check once its time is up.
        if (f || K_event_timer_get_status(d->op_timer))
            return SM_WAIT;
        idtech_messenger_stop(d->messenger);
        // Two bad polls in a row are tolerated and the third fails the operation. Missed and
        // failed polls share the count, and a good answer sets it back to 0: miss, error, answer,
        // miss leaves it at 1.
        if (++d->poll_count < 3)
            return SM_NEXT;
        K_event_timer_stop(dev->timeout_timer);
        return idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "icc status check response failed: no response from device");
    }
    // Only the resending stops here. While the card stays in, op_timer runs on, so an answer after
    // 40 ms still leaves 460 ms before status_send lets the next request out.
    idtech_messenger_stop(d->messenger);
    if (rc == SM_ERROR) {
        K_parser_destroy(f);
        if (++d->poll_count < 3)
            return SM_NEXT;
        // Both timers are stopped when the operation fails, so that neither fires into whatever
        // runs next.
        K_event_timer_stop(dev->timeout_timer);
        K_event_timer_stop(d->op_timer);
        return SM_ERROR;
    }
    // Only the first byte after the ACK is read, and an ACK without it is an error at once, not
    // counted as one of the tolerated bad polls. Bit 0x02 tells whether the card is seated: 0x03
    // means seated, 0x01 not.
    uint8_t b = 0;
    const bool have = K_parser_read_byte(f, &b) == K_OK;
    K_parser_destroy(f);
    if (!have) {
        K_event_timer_stop(dev->timeout_timer);
        K_event_timer_stop(d->op_timer);
        return idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "icc status check - invalid response message");
    }
    *seated = (b & 0x02) != 0;
    dev_log(dev, KD_LOG_DEBUG, "card seated: %s", *seated ? "yes" : "no");
    d->poll_count = 0;
    // The card is out, so the removal limit and the poll pacing both end; the LED step that
    // follows arms op_timer anew.
    if (!*seated) {
        K_event_timer_stop(dev->timeout_timer);
        K_event_timer_stop(d->op_timer);
    }
    return SM_NEXT;
}

// Sends one status poll, at most one in 500 ms. op_timer serves twice: it spaces the requests, and
// it is the deadline by which card_status expects the answer.
int status_send(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    if (K_event_timer_get_status(d->op_timer))
        return SM_WAIT;
    // The messenger does not resend, as the next poll is itself the repeat. The setting stays on
    // the messenger until augusta_send_with sets it again for another command.
    idtech_messenger_set_max_resends(d->messenger, 0);
    K_event_timer_reset(d->op_timer, 500);
    if (!idtech_messenger_send_hex(d->messenger, "724624"))
        return idtech_fail(dev, KD_RESULT_GENERICFAIL, "could not send a command to the reader");
    return SM_NEXT;
}

// If no card is seated at the first look, SM_DONE ends the whole removal before the LED is
// touched. A seated card, or a poll that went unanswered, goes on to the blinking and the polling.
int status_first_recv(void *data, uint32_t *)
{
    bool seated = true;
    const int rc = card_status(aug_dev(data), &seated);
    if (rc == SM_NEXT && !seated)
        return SM_DONE;
    return rc;
}

int status_poll_start(void *data, uint32_t *)
{
    // A miss in the first look is not carried over, so the polling starts with its full allowance
    // of bad polls.
    aug_data(aug_dev(data))->poll_count = 0;
    return SM_NEXT;
}

// The removal wait's states, in the order of their ids (the limit was
// added last, run after the blink).
enum { RC_STATUS_SEND = 1, RC_STATUS_FIRST_RECV, RC_POLL_START, RC_BLINK, RC_STATUS_REQUEST, RC_STATUS_RECV,
       RC_LED_WAIT, RC_LED_OFF, RC_REMOVAL_LIMIT };

// The removal's limit is armed once the blink has started: the blink's own
// command uses the operation timer (and stops it when answered).
int removal_limit(void *data, uint32_t *)
{
    // Armed once for all the polls together. The loop does not arm it again, and card_status stops
    // it when the card is out or the polling fails.
    K_event_timer_reset(aug_dev(data)->timeout_timer, 150000);
    return SM_NEXT;
}

// Closes the polling loop: while the card is seated, or the poll was missed, it jumps back to the
// request. Once the card is out *next is left alone and the machine goes on to the LED steps.
int status_recv(void *data, uint32_t *next)
{
    bool seated = true;
    const int rc = card_status(aug_dev(data), &seated);
    if (rc == SM_NEXT && seated)
        *next = RC_STATUS_REQUEST;
    return rc;
}

int set_led_wait(void *data, uint32_t *)
{
    // Read by led_off_send in the machine that follows. The parameter is one of those
    // augusta_clear_op removes, so the longer wait does not outlast this operation.
    op_param_set_u64(aug_dev(data), AUG_P_LED_WAIT, 500);
    return SM_NEXT;
}

// The same step as set_led_wait in the form a clean-up state requires; the status it is given
// plays no part.
int set_led_wait_cleanup(void *data, int, uint32_t *)
{
    op_param_set_u64(aug_dev(data), AUG_P_LED_WAIT, 500);
    return SM_NEXT;
}

// Builds the clean-up that turns the LED off with the longer wait when the removal ends early. It
// is put together by hand because it mixes a clean-up state with an ordinary sub-machine.
K_state_machine_t *remove_card_cleanup()
{
    K_state_machine_t *sm = K_state_machine_cleanup_create(0, "remove card cleanup", 0);
    K_state_machine_t *off = augusta_led_off_wait_machine();
    // The chain stops at the first step that fails, and the half-built machine is then destroyed
    // and nullptr returned.
    bool ok = sm && off &&
              K_state_machine_cleanup_insert_state(sm, 1, 0, "Setting LED wait", set_led_wait_cleanup, nullptr,
                                                   nullptr) == K_OK &&
              K_state_machine_insert_sub_state_machine(sm, 2, 0, "ICC bezel LED: OFF", off, nullptr, nullptr, nullptr,
                                                       nullptr) == K_OK;
    // The handle to the LED machine is given up whether or not the insert worked; from here on
    // only sm matters.
    K_state_machine_destroy(off);
    if (!ok) {
        K_state_machine_destroy(sm);
        return nullptr;
    }
    return sm;
}

} // namespace

// Looks once, blinks the LED, then polls until the card is gone and turns the LED off. The
// clean-up hangs on the blink because that is the first state to change the LED; an end before it
// leaves nothing to undo.
K_state_machine_t *augusta_remove_card_machine()
{
    return aug_machine("remove card",
                       {aug_st(RC_STATUS_SEND, "Initial request card insert status", status_send),
                        aug_st(RC_STATUS_FIRST_RECV, "Initial receive card insert status", status_first_recv),
                        aug_st(RC_POLL_START, "Start polling for card insert status", status_poll_start),
                        aug_sub(RC_BLINK, "ICC bezel LED: BLINK", led_blink_machine, nullptr, nullptr, remove_card_cleanup),
                        aug_st(RC_REMOVAL_LIMIT, "Polling until the card is removed", removal_limit),
                        aug_st(RC_STATUS_REQUEST, "Request card insert status", status_send),
                        aug_st(RC_STATUS_RECV, "Receive card insert status", status_recv),
                        aug_st(RC_LED_WAIT, "Setting LED wait", set_led_wait),
                        aug_sub(RC_LED_OFF, "Turning off ICC bezel LED", augusta_led_off_wait_machine)});
}

namespace {

// ---------------------------------------------------------------- open

// The open's states; the open after a reboot runs some of them.
enum { OPEN_PROBE_SEND = 1, OPEN_PROBE_RECV, OPEN_CANCEL, OPEN_FW_SEND, OPEN_FW_RECV, OPEN_SERIAL_SEND,
       OPEN_SERIAL_RECV, OPEN_MODEL_SEND, OPEN_MODEL_RECV, OPEN_KERNEL_SEND, OPEN_KERNEL_RECV, OPEN_LOADID_SEND,
       OPEN_LOADID_RECV, OPEN_QUICKCHIP_SEND, OPEN_QUICKCHIP_RECV };

int probe_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "784602"); }

// The probe is the serial number query, with 0x6A01 accepted as an answer of its own: the reader
// gives it while an EMV transaction is open. The serial number itself is ignored here and asked
// for again later, when that transaction is out of the way.
int probe_recv(void *data, uint32_t *next)
{
    KD_t *dev = aug_dev(data);
    uint16_t status = 0;
    const int rc = augusta_recv_status(dev, "check if in EMV", {0x6A01}, &status);
    if (rc != SM_NEXT)
        return rc;
    if (status == 0x6A01) {
        // Must be set before the jump, since cancel_send ends without sending anything when the
        // mark is missing.
        op_param_set_flag(dev, AUG_P_ACTIVE, true);
        dev_log(dev, KD_LOG_WARN, "Orphaned EMV transaction detected, resetting device to proper state");
        *next = OPEN_CANCEL;
    } else {
        *next = OPEN_FW_SEND;
    }
    return SM_NEXT;
}

int fw_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "7831"); }

// Takes the version out of the reader's text and notes whether it is an Augusta S. An unusable
// text records an error but returns SM_NEXT, so the open still makes its remaining queries; the
// serial, model and kernel states do the same.
int fw_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    K_parser_t *p = nullptr;
    const int rc = augusta_recv_status(dev, "get firmware version", {}, nullptr, &p);
    if (rc != SM_NEXT)
        return rc;
    std::string s = reply_text(p);
    K_parser_destroy(p);
    std::string version;
    // From "Augusta S USB-HID V1.00" this leaves "S USB-HID V1.00", which sets augusta_s, and the
    // next skip leaves "1.00". From "Augusta USB-HID V1.00" it leaves "USB-HID V1.00", so the flag
    // becomes 0 and the version is found all the same.
    if (skip_past(s, "Augusta ")) {
        d->augusta_s = !s.empty() && s[0] == 'S';
        // The blank before "USB-HID" may be the one after "Augusta".
        if (skip_past(s, "USB-HID V"))
            version = s;
    }
    if (version.empty())
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "get firmware version failed: empty response");
    else
        K_hash_dict_insert(d->info, "device_fwver", version.c_str());
    return SM_NEXT;
}

int serial_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "784602"); }

int serial_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    augusta_data_t *d = aug_data(dev);
    K_parser_t *p = nullptr;
    const int rc = augusta_recv_status(dev, "get serial number", {}, nullptr, &p);
    if (rc != SM_NEXT)
        return rc;
    const std::string serial = reply_text(p);
    K_parser_destroy(p);
    if (serial.empty()) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "get serial number failed: empty response");
        return SM_NEXT;
    }
    // The first serial number read is kept for the life of the record and later opens are compared
    // with it.
    const char *stored = K_hash_dict_get(d->info, "serialnum");
    if (!stored || serial == stored) {
        K_hash_dict_insert(d->info, "serialnum", serial.c_str());
        return SM_NEXT;
    }
    // On a mismatch both numbers go into the result, while info keeps the old one. Another open
    // with the replacement device therefore reports the swap again.
    aug_result_set(dev, "serialnum_previous", stored);
    aug_result_set(dev, "serialnum", serial);
    idtech_set_error(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    return SM_NEXT;
}

int model_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "784620"); }

int model_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    K_parser_t *p = nullptr;
    const int rc = augusta_recv_status(dev, "get model number", {}, nullptr, &p);
    if (rc != SM_NEXT)
        return rc;
    const std::string model = reply_text(p);
    K_parser_destroy(p);
    if (model.empty())
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "get model number failed: empty response");
    else
        K_hash_dict_insert(aug_data(dev)->info, "device_model", model.c_str());
    return SM_NEXT;
}

int kernel_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "72460802"); }

int kernel_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    K_parser_t *p = nullptr;
    const int rc = augusta_recv_status(dev, "get kernel version", {}, nullptr, &p);
    if (rc != SM_NEXT)
        return rc;
    std::string s = reply_text(p);
    K_parser_destroy(p);
    std::string kernel;
    // Whatever comes before the version is dropped: a text ending in " L2 V1.10" gives "1.10".
    // Without the pattern the answer counts as empty.
    if (skip_past(s, " L2 V"))
        kernel = s;
    if (kernel.empty())
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "get kernel version failed: empty response");
    else
        K_hash_dict_insert(aug_data(dev)->info, "device_kernver", kernel.c_str());
    return SM_NEXT;
}

int loadid_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "72460201"); }

int loadid_recv(void *data, uint32_t *)
{
    KD_t *dev = aug_dev(data);
    uint16_t status = 0;
    K_parser_t *p = nullptr;
    const int rc = augusta_recv_status(dev, "response to loadid request", {0xF201}, &status, &p);
    if (rc != SM_NEXT)
        return rc;
    augusta_data_t *d = aug_data(dev);
    // A reader with no terminal data loaded is a normal state, not an error, so that an EMV load
    // can still follow the open.
    if (status == 0xF201) {
        K_parser_destroy(p);
        dev_log(dev, KD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
        K_hash_dict_insert(d->info, "loadid", "");
        return SM_NEXT;
    }
    // Two bytes stand between the ACK and the terminal tags and have to be skipped before the tags
    // are read. Unlike the earlier queries, a malformed answer here ends the open with an error.
    if (!p || K_parser_skip(p, 2) != K_OK) {
        K_parser_destroy(p);
        return idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "response to request for terminal data incorrectly formatted");
    }
    std::string id;
    const bool ok = get_loadid_from_terminal_tags(dev, p, &id);
    K_parser_destroy(p);
    if (!ok)
        return SM_ERROR;
    dev_log(dev, KD_LOG_INFO, "Saving loadid from device: %s", id.c_str());
    K_hash_dict_insert(d->info, "loadid", id.c_str());
    return SM_NEXT;
}

int quickchip_send(void *data, uint32_t *) { return augusta_send(aug_dev(data), "725301290130"); }

int quickchip_recv(void *data, uint32_t *)
{
    return augusta_recv_status(aug_dev(data), "disable quick chip response", {});
}

K_state_machine_t *open_machine()
{
    return aug_machine("open", {aug_st(OPEN_PROBE_SEND, "Checking to see if we're still in EMV txn mode", probe_send),
                                aug_st(OPEN_PROBE_RECV, "Receiving results of EMV txn mode check", probe_recv),
                                aug_sub(OPEN_CANCEL, "Cancelling EMV txn mode", augusta_cancel_machine),
                                aug_st(OPEN_FW_SEND, "Request firmware version", fw_send),
                                aug_st(OPEN_FW_RECV, "Receive firmware version", fw_recv),
                                aug_st(OPEN_SERIAL_SEND, "Request serial number", serial_send),
                                aug_st(OPEN_SERIAL_RECV, "Receive serial number", serial_recv),
                                aug_st(OPEN_MODEL_SEND, "Request model number", model_send),
                                aug_st(OPEN_MODEL_RECV, "Receive model number", model_recv),
                                aug_st(OPEN_KERNEL_SEND, "Request kernel version", kernel_send),
                                aug_st(OPEN_KERNEL_RECV, "Receive kernel version", kernel_recv),
                                aug_st(OPEN_LOADID_SEND, "Request loadid from device", loadid_send),
                                aug_st(OPEN_LOADID_RECV, "Receive loadid from device", loadid_recv),
                                aug_st(OPEN_QUICKCHIP_SEND, "Request disable quick chip mode", quickchip_send),
                                aug_st(OPEN_QUICKCHIP_RECV, "Receive disable quick chip mode", quickchip_recv)});
}

// ---------------------------------------------------------------- reboot

int reboot_send(void *data, uint32_t *) { return augusta_send_with(aug_dev(data), "784649", 3, 750, 3000); }

int reboot_recv(void *data, uint32_t *) { return augusta_recv_status(aug_dev(data), "warm reset", {}); }

// ---------------------------------------------------------------- slots

uint32_t slot_capabilities(KD_t *) { return 0x28000; }

int slot_open(KD_t *dev) { return op_install(dev, idtech_guard, open_machine()); }

int slot_open_reboot(KD_t *dev)
{
    // Forgets all parameters, the open EMV transaction included. While a firmware update is
    // pending, the image and the saved connection string survive this call.
    augusta_clear_all(dev);
    return op_install(dev, idtech_guard, augusta_open_after_reboot_machine());
}

int slot_close(KD_t *dev)
{
    // Clears only the operation's own parameters: the mark of an open transaction has to remain,
    // because it decides whether the cancel sends anything.
    augusta_clear_op(dev);
    return op_install(dev, idtech_guard, augusta_cancel_machine());
}

void slot_destroy(KD_t *dev)
{
    augusta_data_t *d = aug_data(dev);
    if (!d)
        return;
    idtech_messenger_destroy(d->messenger);
    K_event_timer_remove(d->op_timer);
    K_hash_dict_destroy(d->info);
    // Freed directly and not through free_firmware, which would keep the image while an update is
    // pending.
    std::free(d->fw_data);
    delete d;
    // With the pointer cleared, a second call returns at the check above.
    dev->driver_data = nullptr;
}

int slot_reboot(KD_t *dev)
{
    augusta_clear_all(dev);
    return op_install(dev, idtech_guard, aug_machine("reboot", {aug_st(1, "Requesting device reboot", reboot_send),
                                                   aug_st(2, "Receiving reboot acknowledgement", reboot_recv)}));
}

// Only a request for the magnetic stripe without the contact chip is a plain swipe. Stripe and
// contact together give true, and so does a mask without the stripe bit, 0 included.
bool wants_emv(uint32_t ifaces) { return !(ifaces & KD_IFACE_MSR) || (ifaces & KD_IFACE_CONTACT); }

// A payment that finds an EMV transaction still open on the reader (one
// that was never completed or cancelled) cancels it there before it starts.
int run_pre_cancel(void *data, int *status, uint32_t *)
{
    *status = SM_NEXT;
    // Returns 1 to run the cancel and 0 to pass over it; in that case *status, set to SM_NEXT
    // above, sends the machine on to the payment.
    return op_param_flag(aug_dev(data), AUG_P_ACTIVE) ? 1 : 0;
}

K_state_machine_t *begin_with_cancel()
{
    return aug_machine("Begin emv transaction",
                       {aug_sub(1, "Cancelling open EMV transaction", augusta_cancel_machine, run_pre_cancel),
                        aug_sub(2, "Begin emv transaction", augusta_emv_begin_machine)});
}

K_state_machine_t *start_with_cancel()
{
    return aug_machine("start emv transaction",
                       {aug_sub(1, "Cancelling open EMV transaction", augusta_cancel_machine, run_pre_cancel),
                        aug_sub(2, "start emv transaction", augusta_emv_start_machine)});
}

// Starts a payment from a clean set of parameters. The type has an id below 9 and so lasts for a
// later continue, while amount and interfaces go when this operation ends.
void store_payment(KD_t *dev, uint32_t type, uint64_t amount, uint32_t ifaces)
{
    // Read before everything is cleared and put back after. If it were lost, the payment would
    // start without cancelling the transaction still open on the reader.
    const bool active = op_param_flag(dev, AUG_P_ACTIVE);
    augusta_clear_all(dev);
    if (active)
        op_param_set_flag(dev, AUG_P_ACTIVE, true);
    op_param_set_u64(dev, AUG_P_TXN_TYPE, type);
    op_param_set_u64(dev, AUG_P_AMOUNT, amount);
    op_param_set_u64(dev, AUG_P_IFACES, ifaces);
}

// A swipe needs no chip transaction; one left open on the reader is
// cancelled there first (its mark goes only with the cancel).
int install_swipe(KD_t *dev)
{
    if (op_param_flag(dev, AUG_P_ACTIVE))
        return op_install(dev, idtech_guard, aug_machine("mag swipe",
                                            {aug_sub(1, "Cancelling open EMV transaction", augusta_cancel_machine),
                                             aug_sub(2, "mag swipe", augusta_swipe_machine)}));
    return op_install(dev, idtech_guard, augusta_swipe_machine());
}

int slot_payment_begin(KD_t *dev, uint32_t type, uint64_t amount, uint32_t ifaces)
{
    // No timeout is stored on this path, so aug_timeout_param answers with its default of 150000
    // ms.
    store_payment(dev, type, amount, ifaces);
    if (!wants_emv(ifaces))
        return install_swipe(dev);
    return op_install(dev, idtech_guard, begin_with_cancel());
}

int slot_payment_start(KD_t *dev, uint32_t type, uint64_t amount, uint32_t ifaces, int64_t timeout_ms)
{
    store_payment(dev, type, amount, ifaces);
    // A negative timeout is left out, which selects the default; 0 is stored and kept as 0.
    if (timeout_ms >= 0)
        op_param_set_i64(dev, AUG_P_TIMEOUT, timeout_ms);
    if (!wants_emv(ifaces))
        return install_swipe(dev);
    return op_install(dev, idtech_guard, start_with_cancel());
}

int slot_start_cancel(KD_t *dev)
{
    // Refused before anything is cleared or installed, so a call with no open transaction changes
    // nothing.
    if (!op_param_flag(dev, AUG_P_ACTIVE))
        return KD_RESULT_CANNOTRUN;
    augusta_clear_op(dev);
    return op_install(dev, idtech_guard, augusta_cancel_machine());
}

int slot_continue(KD_t *dev, uint64_t amount, uint32_t is_debit)
{
    if (!op_param_flag(dev, AUG_P_ACTIVE))
        return KD_RESULT_CANNOTRUN;
    augusta_clear_op(dev);
    // Can be read after the clearing, because the type was stored by store_payment under an id
    // that augusta_clear_op spares.
    const uint64_t type = op_param_u64(dev, AUG_P_TXN_TYPE);
    // For these types a continue that is not debit cancels the open transaction on the reader
    // instead. Type 6 with is_debit 0 is cancelled, while type 6 with is_debit 1 and type 1 either
    // way go on.
    if (!is_debit && (type == 2 || (type >= 5 && type <= 8)))
        return op_install(dev, idtech_guard, augusta_cancel_machine());
    op_param_set_u64(dev, AUG_P_AMOUNT, amount);
    return op_install(dev, idtech_guard, augusta_emv_continue_machine());
}

int slot_complete(KD_t *dev, const char *host_tlv, uint32_t offline)
{
    if (!op_param_flag(dev, AUG_P_ACTIVE))
        return KD_RESULT_CANNOTRUN;
    // Comes before the host's data is stored, since the ids used below lie in the range it clears.
    augusta_clear_op(dev);
    op_param_set_str(dev, AUG_P_HOST_TLV, host_tlv ? host_tlv : "");
    op_param_set_flag(dev, AUG_P_OFFLINE, offline != 0);
    return op_install(dev, idtech_guard, augusta_emv_complete_machine());
}

// Answers at once from what the last open read, without asking the reader. The result gets a
// duplicate, as result_dict and info are destroyed separately.
int slot_info(KD_t *dev)
{
    K_hash_dict_destroy(dev->result_dict);
    dev->result_dict = K_hash_dict_dup(aug_data(dev)->info);
    dev->result = KD_RESULT_SUCCESS;
    return 1;
}

int slot_loas(KD_t *dev)
{
    // A fixed table, a heading row and one row for each entry, given without asking the reader.
    aug_result_set(dev, "loa", "id,termtype,termcaps,addltermcaps\n5C,21,6028C8,F000F0A001\n4C,25,6008C8,6000F05001\n");
    dev->result = KD_RESULT_SUCCESS;
    return 1;
}

int slot_get_loadidentifier(KD_t *dev)
{
    const char *id = K_hash_dict_get(aug_data(dev)->info, "loadid");
    aug_result_set(dev, "loadid", id ? id : "");
    dev->result = KD_RESULT_SUCCESS;
    return 1;
}

int slot_remove_card(KD_t *dev)
{
    augusta_clear_op(dev);
    return op_install(dev, idtech_guard, augusta_remove_card_machine());
}

void slot_io_attach(KD_t *dev, K_io_t *io)
{
    if (dev->conn_type == KD_CONN_HID)
        idtech_hid_add(io);
}

void slot_op_done(KD_t *dev, int reason)
{
    augusta_data_t *d = aug_data(dev);
    // A firmware update that ends without reaching the bootloader's resume
    // (failed, timed out, or cancelled even before the reader went away,
    // which ends the cycle as a plain end) gives the device its own
    // connection string back.
    if (d->update_pending && (reason != KD_OP_DONE_ENDED || !dev->rebooting)) {
        // The connection string has to be restored and the pending flag dropped before
        // augusta_clear_op below: with the flag at 0 that call frees the image and empties
        // saved_conn_str. When the operation ended plainly and the reader is rebooting, both are
        // kept for the bootloader.
        dev->conn_str = d->saved_conn_str;
        d->update_pending = 0;
    }
    augusta_clear_op(dev);
}

} // namespace

// Reads again the firmware version, kernel version and load id. There is no probe, serial or model
// query and no quick chip command, so the serial number and model in info stay as an earlier open
// left them and no swap is detected here.
K_state_machine_t *augusta_open_after_reboot_machine()
{
    return aug_machine("open after reboot", {aug_st(OPEN_FW_SEND, "Request firmware version", fw_send),
                                             aug_st(OPEN_FW_RECV, "Receive firmware version", fw_recv),
                                             aug_st(OPEN_KERNEL_SEND, "Request kernel version", kernel_send),
                                             aug_st(OPEN_KERNEL_RECV, "Receive kernel version", kernel_recv),
                                             aug_st(OPEN_LOADID_SEND, "Request loadid from device", loadid_send),
                                             aug_st(OPEN_LOADID_RECV, "Receive loadid from device", loadid_recv)});
}

int augusta_init(KD_t *dev)
{
    // HID only: no serial parameters.
    dev->slots = kd_slots{};
    dev_set_reconnect(dev, 1000, 60, 1);
    auto *d = new augusta_data_t;
    d->info = K_hash_dict_create(0);
    d->messenger = idtech_messenger_create(dev);
    // The callback reaches the record through dev->driver_data, so the assignment below has to be
    // made before the timer can fire.
    d->op_timer = K_event_timer_add(dev->loop, op_timer_fired, dev, K_EVENT_TIMER_ONESHOT);
    dev->driver_data = d;
    // The slots were emptied above, so an operation that gets no handler here stays without one.
    kd_slots &s = dev->slots;
    s.capabilities = slot_capabilities;
    s.open = slot_open;
    s.open_reboot = slot_open_reboot;
    s.close = slot_close;
    s.destroy = slot_destroy;
    s.reboot = slot_reboot;
    s.payment_begin = slot_payment_begin;
    s.payment_start = slot_payment_start;
    s.payment_start_cancel = slot_start_cancel;
    s.payment_continue = slot_continue;
    s.payment_complete = slot_complete;
    s.upload_file = augusta_upload_file;
    s.info = slot_info;
    s.loas = slot_loas;
    s.set_datetime = augusta_set_datetime;
    s.get_loadidentifier = slot_get_loadidentifier;
    s.load = augusta_load;
    s.remove_card = slot_remove_card;
    s.io_attach = slot_io_attach;
    s.op_done = slot_op_done;
    return 1;
}

const kd_driver augusta_driver{KD_DEV_IDTECH_AUGUSTA, augusta_init, nullptr, nullptr};
KD_DRIVER_REGISTER(augusta_driver)
