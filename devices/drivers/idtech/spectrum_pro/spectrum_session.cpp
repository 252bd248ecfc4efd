// Open, open after a reboot, close, reboot, the session start and end,
// PIN pad information, the EMV cancel and the wait for card removal.
#include <cstring>

#include "kstd/time.h"
#include "spectrum_pro.h"

namespace {

KD_t *D(void *data)
{
    return static_cast<KD_t *>(data);
}

// Reads through spectrum_data(dev) without a null check. The public entry points below return
// KD_RESULT_INVALIDUSE when there is no driver data, so steps may only run from machines installed
// after that check.
K_hash_dict_t *info_of(KD_t *dev)
{
    return spectrum_data(dev)->info;
}

// Copies the bytes left in the parser by count, so the field needs no terminator. A zero byte
// inside it stays in the string, but callers that store the value with c_str() keep only the part
// before it.
std::string body_text(K_parser_t *p)
{
    return std::string(reinterpret_cast<const char *>(K_parser_peek(p)), K_parser_remaining(p));
}

// The text after marker in s ("" when absent).
bool text_after(const std::string &s, const char *marker, std::string *out)
{
    // The first occurrence counts, and *out is written only when the marker is found. A caller
    // that goes on after false must reset its own string, as pinpad_answer does.
    const size_t at = s.find(marker);
    if (at == std::string::npos)
        return false;
    *out = s.substr(at + strlen(marker));
    return true;
}

// The length field does not count itself: && makes the read come first, so n is compared with what
// follows the two length bytes. With 40 bytes after the field, only n = 40 passes; both a cut-off
// message and trailing bytes are refused.
bool check_total_length(K_parser_t *p)
{
    uint16_t n = 0;
    return idtech_read_u16le(p, &n) && n == K_parser_remaining(p);
}

} // namespace

// Walks the fields in their fixed order, so a skipped field still has to be consumed to reach the
// next one. Both replies share the part up to the msr header version; after it the session reply
// has serial number and symmetry flag, the extended one two bootloader versions. Values go into
// info as they are found, so a failure halfway leaves the earlier ones updated. On false, *code
// and *msg are set for the caller to report.
bool spectrum_parse_version_fields(KD_t *dev, K_parser_t *p, bool session, KD_result_t *code, std::string *msg)
{
    *code = KD_RESULT_DEVICE_ERROR;
    K_hash_dict_t *info = info_of(dev);
    // The header carries the last byte of the command being answered: 0x21 for 764621 and 0x23 for
    // 764623. A reply to the other request is therefore refused here.
    if (!spectrum_check_header(p, 0x67, session ? 0x21 : 0x23)) {
        *msg = "unexpected/malformed message header";
        return false;
    }
    if (!check_total_length(p)) {
        *msg = "missing or inconsistent length";
        return false;
    }
    K_parser_t *f = K_parser_create();
    // Gives each early exit the same ending: release f, set the message, return false. It must not
    // be used once f has been destroyed further down, or f would be released twice.
    auto fail = [&](const char *text) {
        K_parser_destroy(f);
        *msg = text;
        return false;
    };
    if (!spectrum_skip_body(p))
        return fail("device UUID field missing");
    if (!spectrum_read_body(p, f))
        return fail("firmware version field missing");
    std::string v;
    if (!text_after(body_text(f), " Firmware V", &v))
        return fail("firmware version field present, but couldn't find firmware version");
    K_hash_dict_insert(info, "device_fwver", v.c_str());
    if (!spectrum_read_body(p, f))
        return fail("app version field missing");
    {
        const std::string s = body_text(f);
        const size_t a = s.find("ID TECH ");
        // The search for the end starts after the 8 characters of "ID TECH ". For "ID TECH Foo
        // Application V1.2", a is 0 and e is 11, so the name is the 3 characters "Foo" and the
        // text after " V" gives "1.2". When a is npos it is passed on to e, so a + 8 is never
        // computed from it.
        const size_t e = a == std::string::npos ? a : s.find(" Application", a + 8);
        if (a == std::string::npos || e == std::string::npos)
            return fail("app version field present, but couldn't find app name");
        K_hash_dict_insert(info, "device_app", s.substr(a + 8, e - a - 8).c_str());
        std::string ver;
        // Searching from e onwards keeps a " V" inside the application name from being taken for
        // the start of the version.
        if (!text_after(s.substr(e), " V", &ver))
            return fail("app version field present, but couldn't find app version");
        K_hash_dict_insert(info, "device_appver", ver.c_str());
    }
    if (!spectrum_read_body(p, f))
        return fail("device model field missing");
    std::string model;
    if (!text_after(body_text(f), "ID TECH ", &model) || model.empty())
        return fail("device model field present, but empty");
    K_hash_dict_insert(info, "device_model", model.c_str());
    if (!spectrum_skip_body(p))
        return fail("msr header version field missing");
    if (session) {
        if (!spectrum_read_body(p, f))
            return fail("serial number field missing");
        const std::string serial = body_text(f);
        if (serial.empty())
            return fail("serial number field present, but empty");
        if (!spectrum_skip_body(p))
            return fail("symmetry flag field missing");
        // Leftover data means the layout is not the one assumed above, so the reply is rejected
        // before its serial number is compared or stored.
        if (!K_parser_empty(p))
            return fail("unexpected extra fields at end of response");
        // Released here because the exits below return directly, without fail.
        K_parser_destroy(f);
        const char *stored = K_hash_dict_get(info, "serialnum");
        // A missing or empty stored serial counts as a first session and accepts any device. A
        // different one is reported as a swap, with both numbers in result_dict, while info keeps
        // the old serial, so a repeated session start reports the swap again.
        if (stored && *stored && serial != stored) {
            K_hash_dict_insert(dev->result_dict, "serialnum_previous", stored);
            K_hash_dict_insert(dev->result_dict, "serialnum", serial.c_str());
            *code = KD_RESULT_DEVICE_SWAPPED;
            *msg = "Device swapped!";
            return false;
        }
        K_hash_dict_insert(info, "serialnum", serial.c_str());
        return true;
    }
    if (!spectrum_skip_body(p))
        return fail("application bootloader version missing");
    if (!spectrum_skip_body(p))
        return fail("firmware bootloader version missing");
    if (!K_parser_empty(p))
        return fail("unexpected extra fields at end of response");
    K_parser_destroy(f);
    return true;
}

namespace {

// ---- session start

int ss_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_hash_dict_insert(info_of(dev), "device_manuf", "ID TECH");
    K_hash_dict_insert(info_of(dev), "device_encryption", "CardShield");
    return spectrum_send(dev, "764621", "080000010203040506070200FFFF");
}

// Used for session start and session end, since both send 764621 and get the same kind of reply.
// The fields are parsed only after a good acknowledgement. Timers keep running on SM_WAIT because
// the step will be entered again for the same request; any other outcome ends the exchange.
int session_response(KD_t *dev)
{
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, "session_response", spectrum_messenger(dev));
    if (rc == SM_NEXT) {
        KD_result_t code;
        std::string msg;
        if (!spectrum_parse_version_fields(dev, f, true, &code, &msg))
            idtech_set_error(dev, code, "session_response failed: %s", msg.c_str());
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

int ss_receive(void *data, uint32_t *)
{
    return session_response(D(data));
}

int kernel_request(void *data, uint32_t *)
{
    return spectrum_send(D(data), "72460802", nullptr);
}

int kernel_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, "receive_kernel_info)", spectrum_messenger(dev));
    if (rc == SM_NEXT) {
        const char *err = nullptr;
        K_parser_t *field = K_parser_create();
        std::string v;
        // The checks form one chain because each consumes input the next depends on: header, then
        // length, then the field. A single err pointer lets both parsers be destroyed on one
        // common path, whichever check fails.
        if (!spectrum_check_header(f, 0x27, 0x0802))
            err = "unexpected/malformed message header";
        else if (!check_total_length(f))
            err = "missing or inconsistent length";
        else if (!spectrum_read_body(f, field))
            err = "device kernel field missing";
        else if (!text_after(body_text(field), " L2 V", &v) || v.empty())
            err = "device kernel field present, but empty";
        else
            K_hash_dict_insert(info_of(dev), "device_kernver", v.c_str());
        K_parser_destroy(field);
        if (err)
            idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "receive_kernel_info failed: %s", err);
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

int ext_request(void *data, uint32_t *)
{
    return spectrum_send(D(data), "764623", nullptr);
}

int ext_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, "extended version response", spectrum_messenger(dev));
    if (rc == SM_NEXT) {
        KD_result_t code;
        std::string msg;
        if (!spectrum_parse_version_fields(dev, f, false, &code, &msg))
            idtech_set_error(dev, code, "extended version response failed: %s", msg.c_str());
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

int loadid_request(void *data, uint32_t *)
{
    return spectrum_send(D(data), "72460201", nullptr);
}

int loadid_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    // 0xF201 is passed as an expected status so that a device without terminal data does not fail
    // the session start. It is told apart through st below and stored as an empty loadid,
    // replacing the value of an earlier session.
    static const uint16_t expected[] = {0xF201};
    uint16_t st = 0;
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    int rc = idtech_check_response(f, dev, "response to loadid request", spectrum_messenger(dev), expected, 1,
                                   nullptr, 0, &st);
    if (rc == SM_NEXT && st == 0xF201) {
        dev_log(dev, KD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
        K_hash_dict_insert(info_of(dev), "loadid", "");
    } else if (rc == SM_NEXT) {
        std::string id;
        if (!spectrum_check_header(f, 0x27, 0x0201)) {
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR,
                             "loadid request failed: unexpected/malformed response message header");
        } else if (K_parser_skip(f, 4) != K_OK || !get_loadid_from_terminal_tags(dev, f, &id)) {
            rc = SM_ERROR;
            // get_loadid_from_terminal_tags may already have recorded a more exact error; the
            // general message is set only if the result still says success.
            if (dev->result == KD_RESULT_SUCCESS)
                idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "loadid request failed: malformed terminal data");
        } else {
            dev_log(dev, KD_LOG_INFO, "Saving loadid from device: %s", id.c_str());
            K_hash_dict_insert(info_of(dev), "loadid", id.c_str());
        }
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// Decides whether the rest of the session start runs. The flags come from the driver data, so the
// reader status step has to come first. Without a pinpad SM_DONE ends the machine here, as the
// remaining steps all talk to the pinpad or switch passthrough for it; this is a normal end, not
// an error.
int pinpad_check(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    if (!d->pinpad_connected) {
        K_hash_dict_insert(d->info, "pinpad_status", "not connected");
        return SM_DONE;
    }
    K_hash_dict_insert(d->info, "pinpad_status", d->pinpad_paired ? "connected and paired" : "connected, but not paired");
    return SM_NEXT;
}

// Sets the flag whatever its value was, because the step is to stop any open request, not just one
// noted by this operation. A pre hook returning 1 lets its sub-machine run; 0 skips it.
int stop_any_pre(void *data, int *, uint32_t *)
{
    op_param_set_flag(D(data), SP_LISTENING, true);
    return 1;
}

int pinpad_query(KD_t *dev, const char *hex)
{
    spectrum_send_raw(dev, hex, SP_ANSWER_DATA, idtech_messenger_get_max_resends(spectrum_messenger(dev)), 0, 2000);
    return SM_NEXT;
}

// Shared by the three pinpad receive steps. With a marker the value is the text after it, so "X
// Firmware V1.02" gives "1.02"; with a null marker the whole body is the value. An empty value is
// an error and nothing is stored under key.
int pinpad_answer(KD_t *dev, const char *label, const char *marker, const char *key)
{
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, label, spectrum_messenger(dev));
    if (rc == SM_NEXT) {
        std::string v = body_text(f);
        // text_after leaves v holding the whole body when the marker is missing, so it is cleared
        // to reach the error branch. Passing v as both input and output works because substr
        // builds a new string before the assignment.
        if (marker && !text_after(v, marker, &v))
            v.clear();
        if (v.empty()) {
            std::string name(label);
            // Some labels end in ')'. It is dropped for the error text only, so
            // "receive_pinpad_modelnum)" reads "receive_pinpad_modelnum failed: ...", while
            // idtech_check_ack gets the label unchanged.
            if (!name.empty() && name.back() == ')')
                name.pop_back();
            idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: couldn't parse response", name.c_str());
        } else {
            K_hash_dict_insert(info_of(dev), key, v.c_str());
        }
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

int fw_request(void *data, uint32_t *)
{
    return pinpad_query(D(data), "784601");
}
int fw_receive(void *data, uint32_t *)
{
    return pinpad_answer(D(data), "receive_pinpad_fwver", " Firmware V", "pinpad_fwver");
}
int model_request(void *data, uint32_t *)
{
    return pinpad_query(D(data), "784620");
}
int model_receive(void *data, uint32_t *)
{
    return pinpad_answer(D(data), "receive_pinpad_modelnum)", nullptr, "pinpad_modelnum");
}
int serial_request(void *data, uint32_t *)
{
    return pinpad_query(D(data), "784602");
}
int serial_receive(void *data, uint32_t *)
{
    return pinpad_answer(D(data), "receive_pinpad_serialnum)", nullptr, "pinpad_serialnum");
}

K_state_machine_t *passthrough_off_cleanup()
{
    return spectrum_machine("Cleanup passthrough",
                            {sp_sub(0, "Disable command passthrough", spectrum_passthrough_off_sm)});
}

// Steps 0 to 8 concern the reader and run on each session start; 9 ends the machine if no pinpad
// is connected. The pinpad queries must stay between 10 and 18, where passthrough is on. Step 18
// is the normal way to switch it off, and the cleanup attached to step 10 does the same job for a
// run that does not get that far.
K_state_machine_t *session_start_sm()
{
    return spectrum_machine(
        "session_start",
        {sp_st(0, "Requesting session start", ss_request), sp_st(1, "Receiving session start response", ss_receive),
         sp_st(2, "Requesting EMV kernel information", kernel_request),
         sp_st(3, "Receiving EMV kernel information", kernel_receive),
         sp_st(4, "Requesting extended version info", ext_request),
         sp_st(5, "Receiving extended version info", ext_receive),
         sp_st(6, "Requesting loadid from device", loadid_request),
         sp_st(7, "Receiving loadid from device", loadid_receive),
         sp_sub(8, "Getting card reader/peripheral status", spectrum_reader_status_sm),
         sp_st(9, "Checking whether or not pinpad is connected", pinpad_check),
         sp_sub(10, "Enable command passthrough", spectrum_passthrough_on_sm, nullptr, nullptr,
                passthrough_off_cleanup),
         sp_sub(11, "Stopping any open request for user input", spectrum_stop_listening_sm, stop_any_pre),
         sp_st(12, "Requesting pinpad firmware version", fw_request),
         sp_st(13, "Receiving pinpad firmware version", fw_receive),
         sp_st(14, "Requesting pinpad model number", model_request),
         sp_st(15, "Receiving pinpad model number", model_receive),
         sp_st(16, "Requesting pinpad serial number", serial_request),
         sp_st(17, "Receiving pinpad serial number", serial_receive),
         sp_sub(18, "Disabling L100 passthrough", spectrum_passthrough_off_sm)});
}

// Same command as ss_request; only the last two bytes of the payload differ, 0000 instead of FFFF.
// The reply goes through ss_receive, so ending a session also refreshes the version fields and
// compares the serial number.
int se_request(void *data, uint32_t *)
{
    return spectrum_send(D(data), "764621", "080000010203040506070200" "0000");
}

K_state_machine_t *session_end_sm()
{
    return spectrum_machine("session_end", {sp_st(0, "Requesting session end", se_request),
                                            sp_st(1, "Receiving session end response", ss_receive)});
}

// ---- EMV cancel and card removal

// The states of the EMV cancel, the card removal wait (the prompt shown
// with its own passthrough, or through the caller's) and the reboot.
enum { CANCEL_REQUEST = 0, CANCEL_RECEIVE, CANCEL_REMOVE_CARD };
// These values are both the step numbers in the machine tables and the targets written to *next,
// so enum and table must change together. The two removal machines number their steps differently,
// RM_POLL being 2 and RMD_POLL 3, which is why each has its own start and result step while
// rm_poll, which sets no target, serves both.
enum { RM_START = 0, RM_MESSAGE, RM_POLL, RM_STATUS, RM_RESULT, RM_CLEAR };
enum { RMD_DISPLAY = 0, RMD_START, RMD_BEEP, RMD_POLL, RMD_STATUS, RMD_RESULT, RMD_CLEAR };
enum { REBOOT_CHECK = 0, REBOOT_PASSTHROUGH_ON, REBOOT_MESSAGE, REBOOT_MESSAGE_LINES, REBOOT_PINPAD_REQUEST,
       REBOOT_PINPAD_RECEIVE, REBOOT_PASSTHROUGH_OFF, REBOOT_READER_REQUEST, REBOOT_READER_RECEIVE };

// Without an active payment there is nothing to cancel, so both cancel steps are jumped over, but
// the wait for card removal still runs. This lets spectrum_close use the same machine in either
// case.
int emv_cancel_request(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    if (!spectrum_payment_active(dev)) {
        *next = CANCEL_REMOVE_CARD;
        return SM_NEXT;
    }
    return spectrum_send(dev, "724606", nullptr);
}

int emv_cancel_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    static const uint16_t expected[] = {0x9061, 0xF209};
    const int rc = spectrum_recv_ack_empty(dev, 0x27, 0x06, "emv cancel response", expected, 2);
    // The active mark is dropped only once the cancel is settled. After any other outcome it
    // stays, so a later cancel sends the command again.
    if (rc == SM_NEXT)
        op_param_remove(dev, SP_EMV_ACTIVE);
    return rc;
}

// Runs before the removal machine has polled the reader, so the application gets this status even
// if the card is already out.
int notify_remove(void *data, int *, uint32_t *)
{
    op_notify_status(D(data), KD_STATUS_REMOVE_CARD);
    return 1;
}

// Jumps over RM_MESSAGE so that the reader is polled once before any prompt; if the card is
// already out, no message or beep appears. Stopping the poll timer makes that first poll start at
// once. The limit of 150000 against 500 for each poll allows about 300 polls.
int rm_start(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    K_event_timer_stop(d->poll_timer);
    K_event_timer_reset(d->overall_timer, 150000);
    op_param_set_u64(dev, SP_REMOVAL_START, K_time_monotonic_ms());
    *next = RM_POLL;
    return SM_NEXT;
}

int rm_message_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = D(data);
    if (!spectrum_pinpad_connected(dev))
        return 0;
    // A prompt that cannot be laid out is only skipped here and the wait goes on without it. The
    // display variant, rm_display_pre, makes the same case an error.
    if (!spectrum_set_lines(dev, KD_msg_to_string(dev->language, 36), 4, false)) {
        return 0;
    }
    return 1;
}

// The overall limit is tested first, so an expired wait ends even while the poll timer is still
// running. Running out of time is logged and finishes with SM_DONE rather than an error. The poll
// timer starts before the status request, so the time the request takes counts towards the
// interval.
int rm_poll(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    if (!K_event_timer_get_status(d->overall_timer)) {
        dev_log(dev, KD_LOG_WARN, "TIME OUT while waiting for card removal. Card still in device.");
        K_event_timer_stop(d->poll_timer);
        return SM_DONE;
    }
    if (K_event_timer_get_status(d->poll_timer))
        return SM_WAIT;
    K_event_timer_start(d->poll_timer, 500);
    return SM_NEXT;
}

int rm_result(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    // Either flag alone keeps the wait going; both must be clear for the card to count as removed.
    // Going back to RM_MESSAGE shows the prompt again on each round, and when no target is set the
    // machine falls through to clearing the display.
    if (op_param_flag(dev, SP_CARD_SEATED) || op_param_flag(dev, SP_CARD_INSERTED)) {
        *next = RM_MESSAGE;
        return SM_NEXT;
    }
    K_event_timer_stop(d->poll_timer);
    K_event_timer_stop(d->overall_timer);
    return SM_NEXT;
}

int rm_clear_pre(void *data, int *, uint32_t *)
{
    return spectrum_pinpad_connected(D(data)) ? 1 : 0;
}

// Declared early because remove_message_sm below needs it. The unnamed namespace reopened further
// down is the same one within this source file, so the definition there matches.
int rm_beep_pre(void *data, int *, uint32_t *);

K_state_machine_t *remove_message_sm()
{
    // The prompt shown with its own passthrough (on and off again), and a
    // beep once the card has been waited for 3 s.
    return spectrum_with_passthrough(
        spectrum_machine("remove card",
                         {sp_sub(0, "Displaying remove card message", +[] { return spectrum_display_sm(false); }),
                          sp_sub(1, "Pinpad beep", +[] { return spectrum_single_beep_sm(false); }, rm_beep_pre)}),
        "remove card");
}

} // namespace

namespace {

// Having no pinpad just skips the prompt, leaving *status alone. Text that is empty or too long
// sets *status to SM_ERROR as well, which makes the step fail instead of being skipped. The null
// check on text keeps a null pointer away from %s.
int rm_display_pre(void *data, int *status, uint32_t *)
{
    KD_t *dev = D(data);
    if (!spectrum_pinpad_connected(dev))
        return 0;
    const char *text = KD_msg_to_string(dev->language, 36);
    if (!spectrum_set_lines(dev, text, 4, false)) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "MSG_REMOVEICC (\"%s\") is empty or doesn't fit on screen",
                         text ? text : "");
        *status = SM_ERROR;
        return 0;
    }
    return 1;
}

// Does the same as rm_start with this machine's own target. The prompt has already been shown by
// RMD_DISPLAY, so the jump passes over only the beep.
int rm_start_display(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    K_event_timer_stop(d->poll_timer);
    K_event_timer_reset(d->overall_timer, 150000);
    op_param_set_u64(dev, SP_REMOVAL_START, K_time_monotonic_ms());
    *next = RMD_POLL;
    return SM_NEXT;
}

int rm_result_display(void *data, uint32_t *next)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    if (op_param_flag(dev, SP_CARD_SEATED) || op_param_flag(dev, SP_CARD_INSERTED)) {
        *next = RMD_BEEP;
        return SM_NEXT;
    }
    K_event_timer_stop(d->poll_timer);
    K_event_timer_stop(d->overall_timer);
    return SM_NEXT;
}

// The single beep under the 3 s rule: only once the removal wait has run
// that long.
int rm_beep_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = D(data);
    spectrum_data_t *d = spectrum_data(dev);
    if (!d->pinpad_connected || !K_event_timer_get_status(d->overall_timer))
        return 0;
    // With a start at 1000, a check at 3900 gives 2900 and stays silent, while one at 4000 gives
    // 3000 and beeps. Nothing records that a beep was made, so each later round of the loop beeps
    // again while the card stays in.
    if (K_time_monotonic_ms() - op_param_u64(dev, SP_REMOVAL_START, 0) < 3000)
        return 0;
    op_param_set_u64(dev, SP_BEEP_MS, 500);
    return 1;
}

} // namespace

K_state_machine_t *spectrum_remove_card_display_sm()
{
    return spectrum_machine(
        "remove card",
        {sp_sub(RMD_DISPLAY, "Displaying remove card message", +[] { return spectrum_display_sm(true); }, rm_display_pre),
         sp_st(RMD_START, "Start overall timer for removal", rm_start_display),
         sp_sub(RMD_BEEP, "Pinpad beep", +[] { return spectrum_single_beep_sm(true); }, rm_beep_pre),
         sp_st(RMD_POLL, "Start next card insert status poll", rm_poll),
         sp_sub(RMD_STATUS, "Check card insert status", spectrum_reader_status_sm),
         sp_st(RMD_RESULT, "Processing status result", rm_result_display),
         sp_sub(RMD_CLEAR, "Clearing pinpad display", +[] { return spectrum_clear_display_sm(true); }, rm_clear_pre)});
}

K_state_machine_t *spectrum_remove_card_sm()
{
    return spectrum_machine(
        "remove card",
        {sp_st(RM_START, "Start overall timer for removal", rm_start),
         sp_sub(RM_MESSAGE, "Display message and beep", remove_message_sm, rm_message_pre),
         sp_st(RM_POLL, "Start next card insert status poll", rm_poll),
         sp_sub(RM_STATUS, "Check card insert status", spectrum_reader_status_sm),
         sp_st(RM_RESULT, "Processing status result", rm_result),
         sp_sub(RM_CLEAR, "Clearing pinpad display", +[] { return spectrum_clear_display_sm(true); }, rm_clear_pre)});
}

K_state_machine_t *spectrum_emv_cancel_sm()
{
    return spectrum_machine("cancel emv transaction",
                            {sp_st(CANCEL_REQUEST, "Requesting EMV cancel", emv_cancel_request),
                             sp_st(CANCEL_RECEIVE, "Receiving EMV cancel acknowledgement", emv_cancel_receive),
                             sp_sub(CANCEL_REMOVE_CARD, "Remove inserted card", spectrum_remove_card_sm, notify_remove)});
}

// ------------------------------------------------------------ slots

namespace {

// Without a pinpad the machine goes straight to the reader reboot. With one, the pinpad is
// rebooted first, because its commands need the passthrough, which is switched off again before
// the reader restarts.
int reboot_check(void *data, uint32_t *next)
{
    if (!spectrum_pinpad_connected(D(data)))
        *next = REBOOT_READER_REQUEST;
    return SM_NEXT;
}

int reboot_message(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    const char *text = KD_msg_to_string(dev->language, 58);
    if (!spectrum_set_lines(dev, text, 4, false))
        return idtech_fail(dev, KD_RESULT_INVALIDUSE, "MSG_REBOOTING (\"%s\") is empty or doesn't fit on screen",
                           text ? text : "");
    // Gives the user time to read the message: reboot_pinpad_request holds back while this timer
    // runs. It starts before the lines are sent by the next step, so sending them uses up part of
    // the 2000.
    K_event_timer_reset(spectrum_data(dev)->overall_timer, 2000);
    return SM_NEXT;
}

int reboot_pinpad_request(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    if (K_event_timer_get_status(spectrum_data(dev)->overall_timer))
        return SM_WAIT;
    spectrum_send_raw(dev, "784649", SP_ANSWER_ALONE, 3, 750, 3000);
    return SM_NEXT;
}

int reboot_pinpad_receive(void *data, uint32_t *)
{
    KD_t *dev = D(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    const int rc = idtech_check_ack(f, dev, "receive pinpad reboot ack", spectrum_messenger(dev));
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

int reader_reboot_request(void *data, uint32_t *)
{
    return spectrum_send_ex(D(data), "76462E", nullptr, 3, 750, 3000);
}

int reader_reboot_receive(void *data, uint32_t *)
{
    return spectrum_recv_ack_empty(D(data), 0x67, 0x2E, "warm reset", nullptr, 0);
}

} // namespace

// Passthrough is switched off before the session starts, in case an earlier operation left it on;
// the session commands are meant for the reader itself.
int spectrum_open(KD_t *dev)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    spectrum_op_params_clear(dev, true);
    return op_install(dev, idtech_guard, spectrum_machine("Device open",
                                            {sp_sub(0, "Disable command passthrough", spectrum_passthrough_off_sm),
                                             sp_sub(1, "Starting session", session_start_sm)}));
}

// Does not run session_start_sm, so version fields, loadid and pinpad details in info stay as they
// were and no serial number comparison takes place. Only the reader status is fetched again.
int spectrum_open_reboot(KD_t *dev)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    spectrum_op_params_clear(dev, true);
    return op_install(
        dev, idtech_guard, spectrum_machine("Device open - reboot",
                              {sp_sub(0, "Disable command passthrough", spectrum_passthrough_off_sm),
                               sp_sub(1, "Getting card reader/peripheral status", spectrum_reader_status_sm)}));
}

// The cleanup step cancels a payment if one is active and waits for the card to be taken out in
// either case, so closing can last as long as the removal limit. The session is ended after that.
int spectrum_close(KD_t *dev)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    spectrum_op_params_clear(dev, false);
    return op_install(dev, idtech_guard, spectrum_machine("Device close", {sp_sub(0, "Cleaning up session", spectrum_emv_cancel_sm),
                                                             sp_sub(1, "Ending session", session_end_sm)}));
}

int spectrum_reboot(KD_t *dev)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    spectrum_op_params_clear(dev, true);
    return op_install(
        dev, idtech_guard, spectrum_machine("reboot",
                              {sp_st(REBOOT_CHECK, "Checking pinpad connected status", reboot_check),
                               sp_sub(REBOOT_PASSTHROUGH_ON, "Enabling pinpad command passthrough", spectrum_passthrough_on_sm, nullptr,
                                      nullptr, passthrough_off_cleanup),
                               sp_st(REBOOT_MESSAGE, "Displaying reboot message", reboot_message),
                               sp_sub(REBOOT_MESSAGE_LINES, "Displaying reboot message lines", +[] { return spectrum_display_sm(false); }),
                               sp_st(REBOOT_PINPAD_REQUEST, "Requesting pinpad reboot", reboot_pinpad_request),
                               sp_st(REBOOT_PINPAD_RECEIVE, "Receiving pinpad reboot ack", reboot_pinpad_receive),
                               sp_sub(REBOOT_PASSTHROUGH_OFF, "Disabling pinpad command passthrough", spectrum_passthrough_off_sm),
                               sp_st(REBOOT_READER_REQUEST, "Requesting reader reboot", reader_reboot_request),
                               sp_st(REBOOT_READER_RECEIVE, "Receiving reader reboot ack", reader_reboot_receive)}));
}

int spectrum_payment_start_cancel(KD_t *dev)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    // This check and the one in spectrum_remove_card are opposites, so only one of the two calls
    // is accepted at a time. Cancelling a payment already includes the removal wait.
    if (!spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    // emv_cancel_request asks spectrum_payment_active again when it runs, so this clearing, called
    // with false, has to leave the payment state in place; otherwise the cancel command would be
    // skipped.
    spectrum_op_params_clear(dev, false);
    return op_install(dev, idtech_guard, spectrum_emv_cancel_sm());
}

int spectrum_remove_card(KD_t *dev)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    if (spectrum_payment_active(dev))
        return KD_RESULT_CANNOTRUN;
    spectrum_op_params_clear(dev, false);
    return op_install(dev, idtech_guard, spectrum_remove_card_sm());
}
