// Registration, the private record, the slots that answer at once, the
// command conventions, the PIN pad's key messages, the private timers and
// the reader status.
#include <cstring>

#include <cstdio>
#include <cstring>

#include "kstd/str.h"
#include "spectrum_pro.h"

namespace {

// Comma-separated text with one header row, then one row per setup. With a PIN pad there are two
// rows, 3C and 4C, which differ only in termcaps; the reader alone offers just the 4C row.
const char kLoaWithPinpad[] =
    "id,termtype,termcaps,addltermcaps\n3C,25,60D8C8,6000F05001\n4C,25,6008C8,6000F05001\n";
const char kLoaReaderOnly[] = "id,termtype,termcaps,addltermcaps\n4C,25,6008C8,6000F05001\n";

// Shared by the poll, overall and delay timers. It does not tell the machine which one fired; it
// only runs the machine again, so the current step must work out for itself what has elapsed.
void timer_fired(K_event_timer_t *timer, void *arg)
{
    KD_t *dev = static_cast<KD_t *>(arg);
    K_event_timer_stop(timer);
    op_run_machine(dev);
}

// Also takes a half-built record from data_create, hence the test on each timer before it is
// removed. The timers carry the device as their argument, so they go before the record that the
// machine's steps read.
void data_destroy(spectrum_data_t *d)
{
    if (!d)
        return;
    if (d->poll_timer)
        K_event_timer_remove(d->poll_timer);
    if (d->overall_timer)
        K_event_timer_remove(d->overall_timer);
    if (d->delay_timer)
        K_event_timer_remove(d->delay_timer);
    K_hash_dict_destroy(d->info);
    idtech_messenger_destroy(d->messenger);
    delete d;
}

// Every member is assigned before any is checked, so that on a failure data_destroy finds each
// pointer either valid or null. Returns null if one part could not be made; the caller owns the
// result.
spectrum_data_t *data_create(KD_t *dev)
{
    auto *d = new spectrum_data_t;
    d->info = K_hash_dict_create(0);
    d->messenger = idtech_messenger_create(dev);
    d->poll_timer = K_event_timer_add(dev->loop, timer_fired, dev, K_EVENT_TIMER_ONESHOT);
    d->overall_timer = K_event_timer_add(dev->loop, timer_fired, dev, K_EVENT_TIMER_ONESHOT);
    d->delay_timer = K_event_timer_add(dev->loop, timer_fired, dev, K_EVENT_TIMER_ONESHOT);
    if (!d->info || !d->messenger || !d->poll_timer || !d->overall_timer || !d->delay_timer) {
        data_destroy(d);
        return nullptr;
    }
    return d;
}

void slot_destroy(KD_t *dev)
{
    if (!dev)
        return;
    data_destroy(static_cast<spectrum_data_t *>(dev->driver_data));
    // Once this is null, spectrum_data answers null, and the functions that test it refuse instead
    // of using the freed record.
    dev->driver_data = nullptr;
}

void slot_io_attach(KD_t *dev, K_io_t *io)
{
    if (!dev || !io)
        return;
    // Only HID and serial connections get a framing layer here; an io of another connection type
    // is left as it came.
    if (dev->conn_type == KD_CONN_HID)
        idtech_hid_add(io);
    else if (dev->conn_type == KD_CONN_SERIAL)
        idtech_serial_add(io);
}

void slot_op_done(KD_t *dev, int)
{
    if (!dev)
        return;
    // Passing false keeps parameters 1 to 4, which outlive the operation. The timers and the
    // messenger are stopped as well, so that no late tick or resend runs on behalf of an operation
    // that has ended.
    spectrum_op_params_clear(dev, false);
    if (spectrum_data_t *d = spectrum_data(dev)) {
        K_event_timer_stop(d->poll_timer);
        K_event_timer_stop(d->overall_timer);
        K_event_timer_stop(d->delay_timer);
        idtech_messenger_stop(d->messenger);
    }
}

int slot_info(KD_t *dev)
{
    spectrum_data_t *d = spectrum_data(dev);
    if (!d)
        return KD_RESULT_INVALIDUSE;
    dev->result = KD_RESULT_SUCCESS;
    // The result is cleared first, so that it holds the stored reader information and nothing left
    // from an earlier answer.
    K_hash_dict_clear(dev->result_dict);
    K_hash_dict_copy_into(dev->result_dict, d->info);
    return 1;
}

int slot_loas(KD_t *dev)
{
    if (!spectrum_data(dev))
        return KD_RESULT_INVALIDUSE;
    dev->result = KD_RESULT_SUCCESS;
    // The text depends on whether a PIN pad was connected at the last reader status, so the answer
    // can change after a new status is read.
    K_hash_dict_insert(dev->result_dict, "loa", spectrum_loa_text(dev));
    return 1;
}

int slot_get_loadidentifier(KD_t *dev)
{
    spectrum_data_t *d = spectrum_data(dev);
    if (!d)
        return KD_RESULT_INVALIDUSE;
    // A missing load identifier is not an error: the caller gets an empty text under the same key.
    const char *id = K_hash_dict_get(d->info, "loadid");
    K_hash_dict_insert(dev->result_dict, "loadid", id ? id : "");
    return 1;
}

// Fills the slot only to refuse: a valid device gets "not supported", a null one "invalid use".
int slot_set_datetime(KD_t *dev, int64_t)
{
    return dev ? KD_RESULT_FUNCNOTSUPPORTED : KD_RESULT_INVALIDUSE;
}

} // namespace

// ------------------------------------------------------------ registration

int spectrum_init(KD_t *dev)
{
    if (!dev)
        return 0;
    // The record is made before the device is touched, so a failure returns 0 with driver_data and
    // the slots as they were. From here on slot_destroy is what frees it.
    spectrum_data_t *d = data_create(dev);
    if (!d)
        return 0;
    dev->driver_data = d;
    // Starts from an empty table, so a slot not assigned below holds no handler rather than a
    // stale one.
    dev->slots = kd_slots{};
    kd_slots &s = dev->slots;
    s.capabilities = spectrum_capabilities;
    s.open = spectrum_open;
    s.open_reboot = spectrum_open_reboot;
    s.close = spectrum_close;
    s.destroy = slot_destroy;
    s.reboot = spectrum_reboot;
    s.payment_begin = spectrum_payment_begin;
    s.payment_start = spectrum_payment_start;
    s.payment_start_cancel = spectrum_payment_start_cancel;
    s.payment_continue = spectrum_payment_continue;
    s.payment_complete = spectrum_payment_complete;
    s.pin = spectrum_pin;
    s.input = spectrum_input;
    s.cardclass = spectrum_cardclass;
    s.select_amount = spectrum_select_amount;
    s.confirm = spectrum_confirm;
    s.display_string = spectrum_display_string;
    s.info = slot_info;
    s.loas = slot_loas;
    s.set_datetime = slot_set_datetime;
    s.get_loadidentifier = slot_get_loadidentifier;
    s.remove_card = spectrum_remove_card;
    s.upload_file = spectrum_upload_file;
    s.load = spectrum_load;
    s.io_attach = slot_io_attach;
    s.op_done = slot_op_done;
    dev->reconnect_interval = 1000;
    dev->reconnect_max = 60;
    dev->reconnect_retry = 1;
    dev->serial_baud = 115200;
    dev->serial_flow = 0;
    dev->serial_mode = 0;
    return 1;
}

// Null for a null device and also for one whose record is not yet made or already destroyed.
// Callers test the result instead of testing the device separately.
spectrum_data_t *spectrum_data(KD_t *dev)
{
    return dev ? static_cast<spectrum_data_t *>(dev->driver_data) : nullptr;
}

idtech_messenger_t *spectrum_messenger(KD_t *dev)
{
    spectrum_data_t *d = spectrum_data(dev);
    return d ? d->messenger : nullptr;
}

bool spectrum_payment_active(KD_t *dev)
{
    return op_param_flag(dev, SP_EMV_ACTIVE);
}

bool spectrum_pinpad_connected(KD_t *dev)
{
    spectrum_data_t *d = spectrum_data(dev);
    return d && d->pinpad_connected;
}

bool spectrum_pinpad_paired(KD_t *dev)
{
    spectrum_data_t *d = spectrum_data(dev);
    // The paired flag counts only while a PIN pad is connected, since the two come from separate
    // bits of the status and could disagree.
    return d && d->pinpad_connected && d->pinpad_paired;
}

void spectrum_op_params_clear(KD_t *dev, bool all)
{
    // Parameter ids run from 1 to 42, and 1 to 4 are spared unless all is set. A new parameter
    // numbered above 42 would survive both kinds of clearing until this bound is raised, and one
    // that must outlast an operation needs an id below 5.
    for (uint64_t id = all ? 1 : 5; id <= 42; ++id)
        op_param_remove(dev, id);
}

uint32_t spectrum_capabilities(KD_t *dev)
{
    spectrum_data_t *d = spectrum_data(dev);
    if (!d)
        return 0;
    // Each step adds bits to the one before: 0x28000 for the reader alone, 0x7600 more with a PIN
    // pad (0x2F600), and 0x40 more once it is paired (0x2F640). The flags come from the last
    // status parsed by spectrum_parse_reader_status.
    if (!d->pinpad_connected)
        return 0x28000;
    return d->pinpad_paired ? 0x2F640 : 0x2F600;
}

const char *spectrum_loa_text(KD_t *dev)
{
    // Connection alone decides; an unpaired PIN pad still gets the longer list.
    return spectrum_pinpad_connected(dev) ? kLoaWithPinpad : kLoaReaderOnly;
}

// ------------------------------------------------------------ sending

void spectrum_stop_timers(KD_t *dev)
{
    // Ends both the resending and the device's overall wait for an answer. The poll, overall and
    // delay timers of the private record are not touched; slot_op_done stops those.
    idtech_messenger_stop(spectrum_messenger(dev));
    if (dev)
        K_event_timer_stop(dev->timeout_timer);
}

namespace {

void log_key(KD_t *dev, int cls)
{
    if (cls == SP_MSG_KEY_TIMEOUT)
        dev_log(dev, KD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
    else
        dev_log(dev, KD_LOG_DEBUG, "Ignoring button press (\"%s\")", spectrum_key_name(cls));
}

// A reader command's answer begins with its response header: the
// command's first byte with its two digits swapped, then the rest of the
// command and its sub-command as sent (72 46 08 02 is answered 27 46 08
// 02). The card data request (sent to clear, then to read) is answered
// by the card's data, the ACK alone or a refusal: nothing to go by.
void expect_reader_answer(idtech_messenger_t *m, const char *cmd)
{
    const size_t n = strlen(cmd);
    // A text under two digits has nothing to swap, so it joins the card data request in being sent
    // without a known answer.
    if (n < 2 || strcmp(cmd, "764630") == 0) {
        idtech_messenger_expect(m, IDTECH_ANSWER_UNKNOWN, nullptr);
        return;
    }
    // Works on hex text, so swapping two characters swaps the digits of the first byte: "764625"
    // becomes "674625", the same 67 46 25 that spectrum_parse_reader_status checks for.
    std::string header(cmd, n);
    std::swap(header[0], header[1]);
    idtech_messenger_expect(m, IDTECH_ANSWER_HEADER, header.c_str());
}

} // namespace

// Sends command, two-byte body length (low byte first) and body, all as hex text. Data "0102" is
// four digits, so two bytes, and "764625" would go out as "764625" "0200" "0102"; with null data
// the length is "0000". The data needs an even number of digits and at most 65535 bytes to fit the
// length field.
int spectrum_send_ex(KD_t *dev, const char *cmd, const char *data, uint64_t resends, uint64_t interval_ms,
                     uint64_t timeout_ms)
{
    idtech_messenger_t *m = spectrum_messenger(dev);
    // Frames that came in before this command answer nothing of it; a key
    // among them ends the PIN pad's listening.
    while (K_parser_t *f = idtech_frame_take(dev)) {
        const int cls = spectrum_classify_message(f);
        if (spectrum_is_key_event(cls)) {
            op_param_remove(dev, SP_LISTENING);
            log_key(dev, cls);
        }
        K_parser_destroy(f);
    }
    idtech_messenger_set_max_resends(m, resends);
    // Zero means "leave as set": the interval of the previous command stays in force. The timeout
    // below treats zero the same way and does not start the timer.
    if (interval_ms)
        idtech_messenger_set_interval(m, interval_ms);
    const size_t dlen = data ? strlen(data) : 0;
    std::string hex = cmd;
    K_buf_t *b = K_buf_create(8);
    idtech_put_u16le_hex(b, dlen / 2);
    hex.append(K_buf_str(b), K_buf_len(b));
    K_buf_destroy(b);
    if (data)
        hex += data;
    // Set before the send, so the messenger already knows this command's answer when the bytes go
    // out.
    expect_reader_answer(m, cmd);
    idtech_messenger_send_hex(m, hex.c_str());
    if (timeout_ms)
        K_event_timer_start(dev->timeout_timer, timeout_ms);
    return SM_NEXT;
}

int spectrum_send(KD_t *dev, const char *cmd, const char *data)
{
    // Three resends 500 ms apart end at 1500 ms, which leaves the last one 500 ms to be answered
    // before the 2000 ms timeout.
    return spectrum_send_ex(dev, cmd, data, 3, 500, 2000);
}

// Unlike spectrum_send_ex, this sends the hex exactly as given, adds no length field and leaves
// waiting frames in the queue. The caller must say what answer to expect, and learns from the
// return value whether the send was accepted.
bool spectrum_send_raw(KD_t *dev, const char *hex, sp_answer answer, uint64_t resends, uint64_t interval_ms,
                       uint64_t timeout_ms)
{
    idtech_messenger_t *m = spectrum_messenger(dev);
    idtech_messenger_set_max_resends(m, resends);
    if (interval_ms)
        idtech_messenger_set_interval(m, interval_ms);
    idtech_messenger_expect(m, answer.kind, answer.header);
    const bool ok = idtech_messenger_send_hex(m, hex);
    if (timeout_ms)
        K_event_timer_start(dev->timeout_timer, timeout_ms);
    return ok;
}

// ------------------------------------------------------------ receiving

bool spectrum_check_header(K_parser_t *p, uint8_t resp, uint16_t sub)
{
    // A sub-command of 0x100 or more takes two bytes, high byte first: 0x0802 is matched as 08 02
    // in a four-byte header, 0x25 as the single byte 25 in a three-byte one.
    const size_t n = sub >= 0x100 ? 4 : 3;
    if (!p || K_parser_remaining(p) < n)
        return false;
    uint8_t h[4] = {};
    // The header is consumed even when it does not match; only a frame too short for it is left
    // unread. On success the parser stands at the body length, where spectrum_read_body and
    // spectrum_skip_body begin.
    K_parser_read_bytes(p, h, n);
    if (h[0] != resp || h[1] != 0x46)
        return false;
    if (n == 3)
        return h[2] == sub;
    return h[2] == (sub >> 8) && h[3] == (sub & 0xFF);
}

// Copies one length-prefixed body into out and moves p past it. The length is low byte first, so
// 06 00 means six bytes. If the length or the body is cut short, p does not move, but out has
// already been emptied.
bool spectrum_read_body(K_parser_t *p, K_parser_t *out)
{
    if (!p || !out)
        return false;
    K_parser_clear(out);
    if (K_parser_remaining(p) < 2)
        return false;
    const uint8_t *b = K_parser_peek(p);
    const size_t n = b[0] | (b[1] << 8);
    if (K_parser_remaining(p) < 2 + n)
        return false;
    K_parser_append(out, b + 2, n);
    K_parser_skip(p, 2 + n);
    return true;
}

// Moves past one body without copying it, under the same length checks as spectrum_read_body.
bool spectrum_skip_body(K_parser_t *p)
{
    if (!p || K_parser_remaining(p) < 2)
        return false;
    const uint8_t *b = K_parser_peek(p);
    const size_t n = b[0] | (b[1] << 8);
    if (K_parser_remaining(p) < 2 + n)
        return false;
    K_parser_skip(p, 2 + n);
    return true;
}

// Only peeks, so a frame classed as SP_MSG_OTHER can still be handed on and parsed from its first
// byte.
int spectrum_classify_message(const K_parser_t *p)
{
    if (!p)
        return SP_MSG_OTHER;
    const size_t n = K_parser_remaining(p);
    const uint8_t *b = K_parser_peek(p);
    static const struct {
        uint8_t bytes[4];
        size_t len;
        int cls;
    } table[] = {
        {{0x06, 0x57, 0x46, 0x50}, 4, SP_MSG_PRESS_HEADER}, {{0x15, 0x81, 0x00}, 3, SP_MSG_KEY_TIMEOUT},
        {{0x06, 0x46, 0x31}, 3, SP_KEY_F1},       {{0x06, 0x46, 0x32}, 3, SP_KEY_F2},
        {{0x06, 0x46, 0x33}, 3, SP_KEY_F3},       {{0x06, 0x43}, 2, SP_KEY_CANCEL},
        {{0x06, 0x42}, 2, SP_KEY_CLEAR},          {{0x06, 0x45}, 2, SP_KEY_ENTER},
        {{0x06, 0x2A}, 2, SP_KEY_STAR},           {{0x06, 0x23}, 2, SP_KEY_HASH},
        {{0x06, 0x3F}, 2, SP_KEY_QUESTION},
    };
    // The whole frame must match, not just its start: 06 43 is Cancel, but a longer reply that
    // begins 06 43 is an ordinary message.
    for (const auto &row : table)
        if (n == row.len && memcmp(b, row.bytes, n) == 0)
            return row.cls;
    return SP_MSG_OTHER;
}

const char *spectrum_key_name(int cls)
{
    // Indexed by message class, so the order here must follow the class values, and
    // SP_KEY_QUESTION must stay the last one for the range check below.
    static const char *const names[] = {"none (message unrecognized)",
                                        "button press header message",
                                        "timeout while waiting for button press",
                                        "F1",
                                        "F2",
                                        "F3",
                                        "Cancel",
                                        "Clear",
                                        "Enter",
                                        "*",
                                        "#",
                                        "?"};
    return cls >= 0 && cls <= SP_KEY_QUESTION ? names[cls] : "unknown";
}

bool spectrum_is_key_event(int cls)
{
    // A listening timeout counts as a key event, because it ends the listening just as a press
    // does. The press header has a lower value and is left out: the key itself is still to come.
    return cls >= SP_MSG_KEY_TIMEOUT && cls <= SP_KEY_QUESTION;
}

// Drops key messages until a real reply turns up, and returns it for the caller to destroy; null
// means that the queue ran out. key_seen is only ever set to true, so the caller must start it at
// false.
K_parser_t *spectrum_take_response(KD_t *dev, bool *key_seen)
{
    while (K_parser_t *f = idtech_frame_take(dev)) {
        const int cls = spectrum_classify_message(f);
        if (cls == SP_MSG_OTHER)
            return f;
        if (cls == SP_MSG_PRESS_HEADER) {
            dev_log(dev, KD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
        } else {
            // A press or a timeout means the PIN pad no longer listens, so the flag goes with it.
            op_param_remove(dev, SP_LISTENING);
            log_key(dev, cls);
            if (key_seen)
                *key_seen = true;
        }
        K_parser_destroy(f);
    }
    return nullptr;
}

// Takes one reply and judges it in two steps: first its status against those the caller expects,
// then its header. The frame's body is not examined or handed back; only the status is.
int spectrum_recv_ack(KD_t *dev, uint8_t resp, uint16_t sub, const char *name, const uint16_t *expected,
                      size_t nexpected, uint16_t *status)
{
    uint16_t st = 0;
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    int rc = idtech_check_response(f, dev, name, spectrum_messenger(dev), expected, nexpected, nullptr, 0, &st);
    if (status)
        *status = st;
    // The header is checked only for status zero. A non-zero status that the caller listed as
    // expected passes without it.
    if (rc == SM_NEXT && st == 0 && !spectrum_check_header(f, resp, sub))
        rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
    K_parser_destroy(f);
    // While the answer is still awaited, resends and timeout must keep running; any other outcome
    // ends them.
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// Like spectrum_recv_ack, but a successful reply must also have no body: after the header there
// may be nothing at all or a zero length, 00 00. A remainder of 01 00, or one of any size other
// than two bytes, fails.
int spectrum_recv_ack_empty(KD_t *dev, uint8_t resp, uint16_t sub, const char *name, const uint16_t *expected,
                            size_t nexpected)
{
    uint16_t st = 0;
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    int rc = idtech_check_response(f, dev, name, spectrum_messenger(dev), expected, nexpected, nullptr, 0, &st);
    // An expected NAK carries no reply header: it passes as it stands.
    if (rc == SM_NEXT && st == 0) {
        if (!spectrum_check_header(f, resp, sub)) {
            rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header", name);
        } else if (!K_parser_empty(f)) {
            // Starts non-zero, so that bytes which were never read cannot pass for a zero length.
            uint8_t b[2] = {1, 1};
            if (K_parser_remaining(f) != 2 || K_parser_read_bytes(f, b, 2) != K_OK || b[0] != 0 || b[1] != 0)
                rc = idtech_fail(dev, KD_RESULT_DEVICE_ERROR,
                                 "%s failed: expected empty message body, but it wasn't empty", name);
        }
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

// ------------------------------------------------------------ display lines

size_t spectrum_set_lines(KD_t *dev, const char *text, size_t max_lines, bool truncate)
{
    // Breaks the text into lines of up to 20 characters; a null text is treated as empty.
    K_list_str_t *lines = K_str_explode_lines(text ? text : "", max_lines, 20, truncate ? K_STR_EXPLODE_TRUNCATE : 0);
    const size_t n = lines ? K_list_str_count(lines) : 0;
    // All four line parameters are rewritten each time, and unused ones removed, so a shorter text
    // leaves no line of the previous one behind. Only four lines are stored, even if the returned
    // count is higher.
    for (uint64_t i = 0; i < 4; ++i) {
        if (i < n)
            op_param_set_str(dev, SP_LINE0 + i, K_list_str_get(lines, i));
        else
            op_param_remove(dev, SP_LINE0 + i);
    }
    K_list_str_destroy(lines);
    return n;
}

// ------------------------------------------------------------ reader status

bool spectrum_parse_reader_status(KD_t *dev, K_parser_t *p, KD_result_t *code, const char **msg)
{
    *code = KD_RESULT_DEVICE_ERROR;
    spectrum_data_t *d = spectrum_data(dev);
    if (!d || !spectrum_check_header(p, 0x67, 0x25)) {
        *msg = "unexpected/malformed message header";
        return false;
    }
    K_parser_t *body = K_parser_create();
    if (!spectrum_read_body(p, body)) {
        K_parser_destroy(body);
        *msg = "reader status field missing";
        return false;
    }
    // The flags below reach as far as s[5], so six bytes are the least that can be read; a longer
    // body is accepted and its extra bytes ignored.
    if (K_parser_remaining(body) < 6) {
        K_parser_destroy(body);
        *msg = "reader status field is present, but its format is unrecognized";
        return false;
    }
    // Points into body, so every flag is taken out as a bool before body is destroyed.
    const uint8_t *s = K_parser_peek(body);
    // All four bits of 0x3C must be set: 0x3C gives paired, while 0x1C lacks one and does not.
    const bool paired = (s[1] & 0x3C) == 0x3C;
    const bool seated = s[4] & 0x10;
    const bool inserted = s[4] & 0x04;
    const bool magdata = s[4] & 0x02;
    const bool logfull = s[4] & 0x01;
    const bool connected = s[5] & 0x10;
    K_parser_destroy(body);
    // PIN pad and magnetic data state go into the private record, where the capabilities and the
    // loa text find it between operations; the card's position is kept as operation parameters.
    d->pinpad_paired = paired;
    d->pinpad_connected = connected;
    d->magdata_present = magdata;
    op_param_set_flag(dev, SP_CARD_SEATED, seated);
    op_param_set_flag(dev, SP_CARD_INSERTED, inserted);
    auto yn = [](bool b) { return b ? "yes" : "no"; };
    dev_log(dev, KD_LOG_DEBUG,
            "reader_status update:\n  card seated:      %s\n  card inserted:    %s\n  pinpad connected: %s\n"
            "  pinpad paired:    %s\n  magdata present:  %s\n  log full:         %s\n",
            yn(seated), yn(inserted), yn(connected), yn(paired), yn(magdata), yn(logfull));
    return true;
}

namespace {

// A request without data; the answer is left to rs_receive, the machine's next state.
int rs_request(void *data, uint32_t *)
{
    return spectrum_send(static_cast<KD_t *>(data), "764625", nullptr);
}

// Runs again for as long as idtech_check_ack says to wait. Key messages that arrive meanwhile are
// dropped by spectrum_take_response and do not count as the answer.
int rs_receive(void *data, uint32_t *)
{
    KD_t *dev = static_cast<KD_t *>(data);
    K_parser_t *f = spectrum_take_response(dev, nullptr);
    int rc = idtech_check_ack(f, dev, "reader_status", spectrum_messenger(dev));
    if (rc == SM_NEXT) {
        KD_result_t code;
        const char *msg = nullptr;
        if (!spectrum_parse_reader_status(dev, f, &code, &msg))
            idtech_set_error(dev, code, "reader_status failed: %s", msg);
    }
    K_parser_destroy(f);
    if (rc != SM_WAIT)
        spectrum_stop_timers(dev);
    return rc;
}

} // namespace

// Two states in order: the request returns SM_NEXT and so leads to the receiving state, which
// updates the private record and the card flags through spectrum_parse_reader_status.
K_state_machine_t *spectrum_reader_status_sm()
{
    return spectrum_machine("reader_status", {sp_st(0, "Requesting card reader/peripheral status", rs_request),
                                              sp_st(1, "Receiving card reader/peripheral status", rs_receive)});
}

const kd_driver spectrum_driver{KD_DEV_IDTECH_SPECTRUM_PRO, spectrum_init, nullptr, nullptr};
KD_DRIVER_REGISTER(spectrum_driver)
