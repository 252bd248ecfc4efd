// Open, open after a reboot and close of a TCPX terminal: the device
// information (serial number with the swap check, versions, model,
// contactless support, load id), the VEGA EMV session, and the machines
// close runs (card removal, a blank screen, the logo bitmap) with the
// cancel machines the open starts with.
//
// Each request state sends one command and starts the op timer (5000 ms
// unless said); each reply state reads the answer with tcpx_reply, waits
// while none came and checks the id and status.
//
// Invariant: the driver's record changes only from an answer that read
// whole; a serial number other than the one an earlier open stored fails
// the open as a swap and leaves the stored one in place.
#include <cstring>

#include "kstd/str.h"
#include "tcpx.h"

namespace {

KD_t *dev_of(void *data)
{
    return tcpx_dev(data);
}

void info_set(KD_t *dev, const char *key, const std::string &value)
{
    // Without a driver record the value is dropped without an error, so the answer checks test
    // tcpx_data themselves first.
    if (tcpx_data_t *tcpx = tcpx_data(dev))
        K_hash_dict_insert(tcpx->info, key, value.c_str());
}

// A reply state: SM_WAIT while nothing came, SM_ERROR on a bad message,
// else what check makes of the reply.
int reply_state(KD_t *dev, const char *op_text, int (*check)(KD_t *, const tcpx_reply_t &))
{
    // The check function must record its own error before it returns 0, since this turns a 0 into
    // SM_ERROR without adding a reason. tcpx_reply has already recorded one when got is negative.
    tcpx_reply_t reply;
    const int got = tcpx_reply(dev, op_text, reply);
    if (got == 0)
        return SM_WAIT;
    if (got < 0)
        return SM_ERROR;
    return check(dev, reply) ? SM_NEXT : SM_ERROR;
}

bool is(const tcpx_reply_t &r, const char *id)
{
    return r.id == id;
}

// "%02u.%02u" of a reported version number.
std::string version_text(uint64_t number)
{
    char text[32];
    // The last two decimal digits are the minor part: 205 becomes "02.05" and 1234 becomes
    // "12.34".
    K_snprintf(text, sizeof text, "%02u.%02u", static_cast<unsigned>(number / 100), static_cast<unsigned>(number % 100));
    return text;
}

// The "58" displays of open and close await no key.
constexpr const char *DISPLAY_NO_KEY = "00";

} // namespace

// ---------------------------------------------------------------- answers

bool tcpx_serial_normalize(std::string &serial)
{
    char *trimmed = K_str_trim_dup(serial.c_str());
    std::string s = trimmed ? trimmed : "";
    K_free(trimmed);
    // A serial number without an inner blank is only trimmed. One with a blank must be six
    // characters, a blank, six zeros and two characters, and the last two move to the front:
    // "123456 00000078" becomes "78123456".
    if (s.find(' ') != std::string::npos) {
        // The size test must come first, as compare throws when its start lies beyond the end of
        // the string. On false the caller's serial is left unchanged.
        if (s.size() != 15 || s.compare(6, 7, " 000000") != 0)
            return false;
        s = s.substr(13, 2) + s.substr(0, 6);
    }
    serial = s;
    return true;
}

int tcpx_serial_answer(KD_t *dev, const tcpx_reply_t &r)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    // The data needs 17 bytes, because the first is skipped and the next 16 are the serial number
    // field.
    if (!tcpx || !is(r, "51") || r.status != '0' || r.data.size() <= 16) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "serial number request failed");
        return 0;
    }
    const std::string given = r.data.substr(1, 16);
    // Control bytes become blanks before any c_str() is taken, so a zero byte in the field cannot
    // cut the number short.
    std::string serial = tcpx_text_clean(given, false);
    char *trimmed = K_str_trim_dup(serial.c_str());
    const std::string shown = trimmed ? trimmed : "";
    K_free(trimmed);
    // Looked up before the normalizing below, which removes the inner blank and with it the only
    // sign of the long format.
    const bool moneris = shown.find(' ') != std::string::npos;
    if (!tcpx_serial_normalize(serial)) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "invalid serial number format (given: '%s')", shown.c_str());
        return 0;
    }
    if (moneris)
        dev_log(dev, KD_LOG_INFO, "Moneris serial number found: '%s', normalizing to standard format", serial.c_str());
    const char *stored = K_hash_dict_get(tcpx->info, "serialnum");
    // Both forms were normalized before they were stored or compared, so the same terminal matches
    // in either format. On a mismatch both numbers go into the result, and because the stored one
    // stays, the next open with this terminal fails too.
    if (stored && serial != stored) {
        tcpx_result_set(dev, "serialnum_previous", stored);
        tcpx_result_set(dev, "serialnum", serial);
        tcpx_set_error(dev, KD_RESULT_DEVICE_SWAPPED, "%s", "Device swapped!");
        return 0;
    }
    info_set(dev, "serialnum", serial);
    dev_log(dev, KD_LOG_INFO, "serialnum: '%s'", serial.c_str());
    return 1;
}

int tcpx_version_answer(KD_t *dev, const tcpx_reply_t &r)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx || !is(r, "5D") || r.status != '0') {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "version request failed");
        return 0;
    }
    // The first data byte is skipped, and the rest is a list of fields separated by slashes,
    // counted from zero.
    const std::string rest = r.data.empty() ? std::string() : r.data.substr(1);
    size_t field = 0;
    for (size_t from = 0;; ++field) {
        const size_t slash = rest.find('/', from);
        const std::string f = rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        // From the fourth field on: an identifier and a version, both
        // decimal, the separator between them.
        uint64_t ident = 0, version = 0;
        size_t at = 0, digits = 0;
        // Nine digits at most keep both numbers far from overflow. A tenth digit is left unread,
        // so the test of the whole field below rejects it.
        while (at < f.size() && f[at] >= '0' && f[at] <= '9' && digits < 9) {
            ident = ident * 10 + static_cast<uint64_t>(f[at++] - '0');
            ++digits;
        }
        const size_t ident_end = at;
        while (at < f.size() && f[at] == TCPX_VERSION_SEP)
            ++at;
        const size_t version_start = at;
        digits = 0;
        while (at < f.size() && f[at] >= '0' && f[at] <= '9' && digits < 9) {
            version = version * 10 + static_cast<uint64_t>(f[at++] - '0');
            ++digits;
        }
        // A field counts only if it is exactly digits, at least one separator and digits. Fields 0
        // to 2 are walked as well but never used, even if they happen to look the same.
        const bool read = field >= 3 && ident_end > 0 && version_start > ident_end && digits > 0 && at == f.size();
        // With 3065 and 205 around the separator, device_kernver becomes "02.05". The other
        // identifier also keeps its plain number in app_version, so code can compare versions
        // without parsing text.
        if (read && ident == 3065) {
            info_set(dev, "device_kernver", version_text(version));
            dev_log(dev, KD_LOG_INFO, "device_kernver: EMV DC Kernel %s", version_text(version).c_str());
        } else if (read && ident == 829635) {
            info_set(dev, "device_appver", version_text(version));
            tcpx->app_version = static_cast<uint32_t>(version);
            dev_log(dev, KD_LOG_INFO, "device_appver: TCPX %s", version_text(version).c_str());
        }
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    // Missing or unreadable fields are no error: the open goes on, and a version not found keeps
    // whatever an earlier answer stored.
    return 1;
}

int tcpx_model_answer(KD_t *dev, const tcpx_reply_t &r)
{
    if (!tcpx_data(dev) || !is(r, "5D") || r.status != '0') {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "device model request failed");
        return 0;
    }
    // The first data byte is skipped here as well. An answer without data stores an empty model,
    // which replaces an older value.
    const std::string model = r.data.empty() ? std::string() : tcpx_text_clean(r.data.substr(1), false);
    info_set(dev, "device_model", model);
    info_set(dev, "device_manuf", "Ingenico");
    info_set(dev, "device_app", "TCPX");
    return 1;
}

int tcpx_contactless_answer(KD_t *dev, const tcpx_reply_t &r)
{
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (!tcpx || !is(r, "5D")) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "response to contactless check was invalid");
        return 0;
    }
    // Cleared before the status is looked at, so any status other than '0' means no contactless
    // support and still lets the open go on.
    tcpx->contactless = 0;
    if (r.status == '0') {
        // With status '0' exactly two bytes are required, and only a 'C' in the second turns
        // support on. Any other length is recorded as no support and fails the open.
        if (r.data.size() != 2) {
            info_set(dev, "device_has_contactless", "false");
            tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "couldn't read contactless status byte");
            return 0;
        }
        tcpx->contactless = r.data[1] == 'C' ? 1 : 0;
    }
    info_set(dev, "device_has_contactless", tcpx->contactless ? "true" : "false");
    return 1;
}

int tcpx_loadid_answer(KD_t *dev, const tcpx_reply_t &r)
{
    if (!tcpx_data(dev) || !is(r, "60") || r.status == 0) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "loadid check response was invalid");
        return 0;
    }
    // Any other status stores an empty load id and succeeds, so an older id does not outlive an
    // answer that brought none.
    if (r.status != '0' && r.status != '2') {
        info_set(dev, "loadid", "");
        return 1;
    }
    if (r.data.size() < TCPX_LOADID_RECORD) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "loadid check response didn't have correct amount of data in it");
        return 0;
    }
    // The whole record, to its first zero byte: an id is stored with up to
    // 300 characters and must read back as it was stored.
    const std::string record = r.data.substr(0, TCPX_LOADID_RECORD);
    // If the record has no zero byte, find returns npos and substr takes all of it.
    const std::string loadid = tcpx_text_clean(record.substr(0, record.find('\0')), false);
    info_set(dev, "loadid", loadid);
    dev_log(dev, KD_LOG_INFO, "Retreived loadid from device: %s", loadid.c_str());
    return 1;
}

// ---------------------------------------------------------------- cancel

namespace {

int cancel_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    framing_reset(dev);
    tcpx_request(dev, "50", "");
    return SM_NEXT;
}

int cancel_reply(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // The flag is read before the reply so that it also covers a malformed answer. It does not
    // shorten the wait: while nothing came even a quiet cancel returns SM_WAIT.
    const bool quiet = op_param_flag(dev, TCPX_PARAM_CANCEL_QUIET);
    tcpx_reply_t reply;
    const int got = tcpx_reply(dev, "cancel", reply);
    if (got == 0)
        return SM_WAIT;
    if (quiet)
        return SM_NEXT; // any answer ends it
    if (got < 0)
        return SM_ERROR;
    if (!is(reply, "50") || reply.status != '0')
        return tcpx_fail(dev, "%s", "cancel request failed");
    return SM_NEXT;
}

int quiet_pre(void *data, int *, uint32_t *)
{
    op_param_set_flag(dev_of(data), TCPX_PARAM_CANCEL_QUIET, true);
    return 1;
}

int quiet_post(void *data, int, uint32_t *)
{
    // Removed again so that an ordinary cancel later in the same operation reports its errors.
    op_param_remove(dev_of(data), TCPX_PARAM_CANCEL_QUIET);
    return SM_NEXT; // its outcome does not matter
}

} // namespace

K_state_machine_t *tcpx_sm_cancel()
{
    return tcpx_sm_build("cancel", {
        {.id = 1, .name = "Requesting cancel of user input or MSR request", .handler = cancel_send},
        {.id = 2, .name = "Receiving cancel ack", .handler = cancel_reply},
    });
}

K_state_machine_t *tcpx_sm_cancel_quiet()
{
    return tcpx_sm_build("cancel (ignore errors)", {
        {.id = 7, .name = "Running cancel with error responses suppressed", .sub = tcpx_sm_cancel,
         .pre = quiet_pre, .post = quiet_post},
    });
}

// ---------------------------------------------------------------- session

namespace {

int session_open_send(void *data, uint32_t *)
{
    return tcpx_session_cmd_send(dev_of(data), TCPX_SESSION_OPEN) ? SM_NEXT : SM_ERROR;
}

int session_open_reply(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    uint8_t status = 0;
    const int rc = tcpx_sync_reply_wait(dev, TCPX_SESSION_OPEN, "open session", &status);
    // Waiting and errors are passed on unchanged; status means something only after SM_NEXT.
    if (rc != SM_NEXT)
        return rc;
    tcpx_data_t *tcpx = tcpx_data(dev);
    if (status == TCPX_SESSION_OK) {
        // A new session: its sequence ids start afresh, both ways.
        tcpx->in_seq_id = 0;
        tcpx->out_seq_known = false;
        op_param_remove(dev, TCPX_PARAM_SESSION_REOPEN);
        // Whatever is still queued belongs to the former session and must not be answered in the
        // new one.
        tcpx_async_queue_flush(dev);
        // SM_DONE ends the machine here. SM_NEXT would run state 3 and close the session just
        // opened.
        return SM_DONE;
    }
    if (status == TCPX_SESSION_ALREADY_OPEN) {
        // The flag limits the retry to one round. The states run 1, 2, 3, 1, 2, and a second
        // "already open" settles for the existing session, whose sequence ids and queue are left
        // as they are.
        if (op_param_flag(dev, TCPX_PARAM_SESSION_REOPEN)) {
            dev_log(dev, KD_LOG_WARN, "%s", "EMV session already open, and reopen failed. Using existing session");
            return SM_DONE;
        }
        op_param_set_flag(dev, TCPX_PARAM_SESSION_REOPEN, true);
        return SM_NEXT; // close it, then open again
    }
    return tcpx_fail(dev, "%s", "open session failed");
}

int session_reopen_post(void *, int status, uint32_t *next)
{
    // The close machine must have run to its end. Setting next to 1 sends the open command again;
    // without it the machine would end after state 3 with no session open.
    if (status != SM_DONE)
        return SM_ERROR;
    *next = 1;
    return SM_NEXT;
}

int session_close_send(void *data, uint32_t *)
{
    return tcpx_session_cmd_send(dev_of(data), TCPX_SESSION_CLOSE) ? SM_NEXT : SM_ERROR;
}

int session_close_reply(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    uint8_t status = 0;
    const int rc = tcpx_sync_reply_wait(dev, TCPX_SESSION_CLOSE, "close session", &status);
    if (rc != SM_NEXT)
        return rc;
    // A refused close only warns and goes on, so the closing of the device still reaches card
    // removal and the screen. In a reopen, the second open then decides what happens.
    if (status == TCPX_SESSION_NOT_OPEN)
        dev_log(dev, KD_LOG_WARN, "%s", "EMV session isn't open, skipping session close");
    else if (status != TCPX_SESSION_OK)
        dev_log(dev, KD_LOG_WARN, "%s", "close session failed, session will remain open");
    return SM_NEXT;
}

} // namespace

K_state_machine_t *tcpx_sm_session_close()
{
    return tcpx_sm_build("session close", {
        {.id = 4, .name = "Close VEGA EMV session", .handler = session_close_send},
        {.id = 5, .name = "Receiving VEGA EMV close session ack", .handler = session_close_reply},
    });
}

K_state_machine_t *tcpx_sm_session_open()
{
    return tcpx_sm_build("session open", {
        {.id = 1, .name = "Open VEGA EMV session", .handler = session_open_send},
        {.id = 2, .name = "Receiving VEGA EMV open session ack", .handler = session_open_reply},
        {.id = 3, .name = "Closing existing session before calling open again", .sub = tcpx_sm_session_close,
         .post = session_reopen_post},
    });
}

// ---------------------------------------------------------------- load id

namespace {

int loadid_send(void *data, uint32_t *)
{
    tcpx_request(dev_of(data), "60", "0");
    return SM_NEXT;
}

int loadid_reply(void *data, uint32_t *)
{
    return reply_state(dev_of(data), "loadid check", tcpx_loadid_answer);
}

} // namespace

K_state_machine_t *tcpx_sm_get_loadid()
{
    return tcpx_sm_build("get loadid", {
        {.id = 1, .name = "Requesting saved loadid from device data", .handler = loadid_send},
        {.id = 2, .name = "Receiving saved loadid from device data", .handler = loadid_reply},
    });
}

// ---------------------------------------------------------------- open

namespace {

int open_drain(void *data, uint32_t *)
{
    // Done before the first command, so that an old message cannot be taken for the answer to one
    // of the requests below.
    tcpx_drain_input(dev_of(data));
    return SM_NEXT;
}

int serial_send(void *data, uint32_t *)
{
    tcpx_request(dev_of(data), "51", "S");
    return SM_NEXT;
}

int serial_reply(void *data, uint32_t *)
{
    return reply_state(dev_of(data), "serial number request", tcpx_serial_answer);
}

int version_send(void *data, uint32_t *)
{
    // Version, model and contactless support are all asked with "5D" and answered with "5D"; only
    // the data sent differs. The checks cannot tell these answers apart, so each must be read
    // before the next request goes out.
    tcpx_request(dev_of(data), "5D", "4");
    return SM_NEXT;
}

int version_reply(void *data, uint32_t *)
{
    return reply_state(dev_of(data), "version request", tcpx_version_answer);
}

int model_send(void *data, uint32_t *)
{
    tcpx_request(dev_of(data), "5D", "3");
    return SM_NEXT;
}

int model_reply(void *data, uint32_t *)
{
    return reply_state(dev_of(data), "device model request", tcpx_model_answer);
}

int contactless_send(void *data, uint32_t *)
{
    tcpx_request(dev_of(data), "5D", "5");
    return SM_NEXT;
}

int contactless_reply(void *data, uint32_t *)
{
    return reply_state(dev_of(data), "contactless check", tcpx_contactless_answer);
}

} // namespace

K_state_machine_t *tcpx_sm_open()
{
    // The serial number comes first of the device data because a swap ends the open there, before
    // the versions, model and load id of another terminal could overwrite the stored ones.
    return tcpx_sm_build("open", {
        {.id = 1, .name = "Clearing any old leftover reads", .handler = open_drain},
        {.id = 2, .name = "Close any hanging input or MSR commands", .sub = tcpx_sm_cancel_quiet},
        {.id = 3, .name = "Requesting serial number", .handler = serial_send},
        {.id = 4, .name = "Receiving serial number", .handler = serial_reply},
        {.id = 5, .name = "Requesting TCPX version number", .handler = version_send},
        {.id = 6, .name = "Receiving TCPX version number", .handler = version_reply},
        {.id = 7, .name = "Requesting device model", .handler = model_send},
        {.id = 8, .name = "Receiving device model", .handler = model_reply},
        {.id = 9, .name = "Checking for contactless support", .handler = contactless_send},
        {.id = 10, .name = "Receiving contactless support status", .handler = contactless_reply},
        {.id = 11, .name = "Retrieving loadid from device (if any)", .sub = tcpx_sm_get_loadid},
        {.id = 12, .name = "Opening session", .sub = tcpx_sm_session_open},
    });
}

K_state_machine_t *tcpx_sm_open_reboot()
{
    // Serial number, model, contactless support and load id are not asked again and keep their
    // stored values. The version is read anew, and the session is opened through the same machine
    // as in a full open.
    return tcpx_sm_build("open - reboot", {
        {.id = 5, .name = "Requesting TCPX version number", .handler = version_send},
        {.id = 6, .name = "Receiving TCPX version number", .handler = version_reply},
        {.id = 12, .name = "Opening session", .sub = tcpx_sm_session_open},
    });
}

// ---------------------------------------------------------------- display

namespace {

int display_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    tcpx_send_display(dev, DISPLAY_NO_KEY, op_param_str(dev, TCPX_PARAM_PROMPT_TEXT), 5000);
    return SM_NEXT;
}

int display_check(KD_t *dev, const tcpx_reply_t &r)
{
    if (!is(r, "58") || r.status != '0') {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "display message failed");
        return 0;
    }
    return 1;
}

int display_reply(void *data, uint32_t *)
{
    return reply_state(dev_of(data), "display message", display_check);
}

int blank_text_pre(void *data, int *, uint32_t *)
{
    // This overwrites the operation's prompt text, so a prompt needed after a clear screen has to
    // be set again.
    op_param_set_str(dev_of(data), TCPX_PARAM_PROMPT_TEXT, "");
    return 1;
}

int image_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // Presence is tested apart from the value because 0 is a valid id, the one the logo uses.
    if (!op_param_has(dev, TCPX_PARAM_BITMAP_ID)) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "no bitmap id was given");
        return SM_ERROR;
    }
    const uint64_t id = op_param_u64(dev, TCPX_PARAM_BITMAP_ID);
    // The id travels as two hex digits, so 255 is the largest that fits. The message clamps a huge
    // value to 0x7FFFFFFF, because it is printed as an int.
    if (id > 255) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "invalid bitmap id (%d), exceeds max value (%d)",
                       static_cast<int>(id > 0x7FFFFFFF ? 0x7FFFFFFF : id), 255);
        return SM_ERROR;
    }
    char text[16];
    // Seven characters, with the id in the second and third: 10 gives "00A0000" and the logo's 0
    // gives "0000000".
    K_snprintf(text, sizeof text, "0%02X0000", static_cast<unsigned>(id));
    tcpx_request(dev, "6U", text);
    return SM_NEXT;
}

int image_check(KD_t *dev, const tcpx_reply_t &r)
{
    const unsigned id = static_cast<unsigned>(op_param_u64(dev, TCPX_PARAM_BITMAP_ID));
    if (is(r, "6U") && r.status == '0')
        return 1;
    // A missing bitmap is only logged, so a terminal without a loaded logo still closes normally.
    if (is(r, "6U") && r.status == '3') {
        dev_log(dev, KD_LOG_WARN, "skipped image display: file 'bitmap%02X.bmp' not found on device", id);
        return 1;
    }
    tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "image display failed for file 'bitmap%02X.bmp'", id);
    return 0;
}

int image_reply(void *data, uint32_t *)
{
    return reply_state(dev_of(data), "display image", image_check);
}

int logo_pre(void *data, int *, uint32_t *)
{
    op_param_set_u64(dev_of(data), TCPX_PARAM_BITMAP_ID, 0);
    return 1;
}

} // namespace

K_state_machine_t *tcpx_sm_display_message()
{
    return tcpx_sm_build("display message", {
        {.id = 1, .name = "Requesting display message", .handler = display_send},
        {.id = 2, .name = "Receiving display message ack", .handler = display_reply},
    });
}

K_state_machine_t *tcpx_sm_clear_screen()
{
    return tcpx_sm_build("clear screen", {
        {.id = 3, .name = "sending blank display message", .sub = tcpx_sm_display_message, .pre = blank_text_pre},
    });
}

K_state_machine_t *tcpx_sm_display_image()
{
    return tcpx_sm_build("display image", {
        {.id = 1, .name = "Requesting display image", .handler = image_send},
        {.id = 2, .name = "Receiving display image ack", .handler = image_reply},
    });
}

// ---------------------------------------------------------------- remove card

namespace {

constexpr uint8_t CARD_WAIT_INSERT = 7;
constexpr uint8_t CARD_SUB_REMOVAL = 12;
constexpr uint8_t CARD_SUB_CANCEL = 18;
constexpr int PROMPT_REMOVE_CARD = 36;

int removal_request(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    tcpx_card_cmd_send(dev, CARD_WAIT_INSERT, CARD_SUB_REMOVAL);
    tcpx_timer_start(dev, 90000);
    // The machine goes straight to state 4, and the first 100 ms pass without a prompt, so nothing
    // is shown or beeped if the card is out by then.
    tcpx_delay_start(dev, 100);
    *next = 4;
    return SM_NEXT;
}

int removal_beep(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    tcpx_msg_send_str(dev, "5B", "5C");
    // The beep is not awaited here. The flag records that a "5B" answer is still due, and
    // prompt_ack removes it when state 4 or 5 reads that answer.
    op_param_set_flag(dev, TCPX_PARAM_BEEP_PENDING, true);
    *next = 4;
    return SM_NEXT;
}

int removal_prompt(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    // The flag keeps the prompt and the status notice to one each for the whole wait. The display
    // is sent with a time of 0, since the wait for the card has its own 90000 ms.
    if (!op_param_flag(dev, TCPX_PARAM_REMOVAL_PROMPTED)) {
        // Not awaited here: its answer comes among the others.
        const char *prompt = KD_msg_to_string(dev->language, PROMPT_REMOVE_CARD);
        tcpx_send_display(dev, DISPLAY_NO_KEY, prompt ? prompt : "", 0);
        op_param_set_flag(dev, TCPX_PARAM_DISPLAY_PENDING, true);
        op_param_set_flag(dev, TCPX_PARAM_REMOVAL_PROMPTED, true);
        op_notify_status(dev, KD_STATUS_REMOVE_CARD);
    }
    *next = 4;
    return SM_NEXT;
}

// A beep's or a display's acknowledgement: false after its failure.
bool prompt_ack(KD_t *dev, const tcpx_message_t &rec)
{
    // Any id other than "5B" is taken for the display's, so callers must have checked with
    // is_prompt_ack first.
    const bool beep = std::strcmp(rec.id, "5B") == 0;
    op_param_remove(dev, beep ? TCPX_PARAM_BEEP_PENDING : TCPX_PARAM_DISPLAY_PENDING);
    if (rec.status != '0') {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", beep ? "beep failed" : "display failed");
        return false;
    }
    return true;
}

bool is_prompt_ack(const tcpx_message_t &rec)
{
    return rec.kind == TCPX_MSG_GENERIC && (std::strcmp(rec.id, "5B") == 0 || std::strcmp(rec.id, "58") == 0);
}

int removal_responses(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    for (;;) {
        tcpx_message_t rec;
        int ok = 1;
        // get_message is used rather than tcpx_reply, because tcpx_reply stops the op timer on any
        // answer and refuses card messages. Here a beep's answer must leave the timer for the card
        // running.
        K_parser_t *msg = get_message(dev, &rec, &ok, "remove card", 1);
        if (!msg) {
            if (!ok)
                return SM_ERROR;
            // The delay paces the reminders: the prompt comes after 100 ms, the first beep 1900 ms
            // later at about 2000 ms, and further beeps every 500 ms. Until it has run out, this
            // state only waits.
            if (tcpx_delay_running(dev))
                return SM_WAIT;
            // Still in the reader: prompt once, then beep every 500 ms.
            if (op_param_flag(dev, TCPX_PARAM_REMOVAL_PROMPTED)) {
                tcpx_delay_start(dev, 500);
                *next = 2;
            } else {
                tcpx_delay_start(dev, 1900);
                *next = 3;
            }
            return SM_NEXT;
        }
        // The fields needed were copied into rec by the parse, so the message can go before they
        // are looked at.
        K_parser_destroy(msg);
        if (rec.kind == TCPX_MSG_CARD) {
            // The answer carries only the command and a status, not the subcommand, so any card
            // message with another command or a status other than 0 fails the removal.
            if (rec.code != CARD_WAIT_INSERT || rec.status != 0)
                return tcpx_fail(dev, "%s", "remove card failed");
            // The card is out.
            tcpx_delay_stop(dev);
            tcpx_timer_start(dev, 300);
            op_notify_status(dev, KD_STATUS_NONE);
            *next = 5;
            return SM_NEXT;
        }
        if (!is_prompt_ack(rec))
            return tcpx_fail(dev, "%s", "remove card failed: received incorrect message response");
        if (!prompt_ack(dev, rec))
            return SM_ERROR;
    }
}

int removal_leftovers(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // Answers still due must be read before the machine ends. The clear screen that follows in a
    // close sends a "58" of its own and could take a late "58" for its answer. Other messages read
    // here are dropped.
    while (op_param_flag(dev, TCPX_PARAM_BEEP_PENDING) || op_param_flag(dev, TCPX_PARAM_DISPLAY_PENDING)) {
        tcpx_message_t rec;
        int ok = 1;
        K_parser_t *msg = get_message(dev, &rec, &ok, "beep", 1);
        if (!msg) {
            if (!ok)
                return SM_ERROR;
            K_event_timer_reset(dev->timeout_timer, 0);
            return SM_WAIT;
        }
        K_parser_destroy(msg);
        if (is_prompt_ack(rec) && !prompt_ack(dev, rec))
            return SM_ERROR;
    }
    tcpx_timer_stop(dev);
    return SM_NEXT;
}

int removal_cancel_send(void *data, int, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // The cancel uses the same command as the request with another subcommand, which is why the
    // reply state checks for the same command code.
    tcpx_card_cmd_send(dev, CARD_WAIT_INSERT, CARD_SUB_CANCEL);
    tcpx_timer_start(dev, 5000);
    return SM_NEXT;
}

int removal_cancel_reply(void *data, int, uint32_t *)
{
    KD_t *dev = dev_of(data);
    uint8_t command = 0, status = 0;
    int ok = 1;
    K_parser_t *msg = get_card_message(dev, &command, &status, &ok, "cancel remove card");
    // Only the plain wait returns here. A malformed or wrong message, with ok at 0, goes on and
    // still ends in SM_NEXT, so the cleanup cannot hang on it.
    if (!msg && ok)
        return SM_WAIT;
    tcpx_timer_stop(dev);
    K_parser_destroy(msg);
    if (msg && (command != CARD_WAIT_INSERT || status != 0)) {
        // The operation has failed already: this one is only told.
        if (tcpx_result_unset(dev))
            tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "cancel remove card failed");
        else
            dev_log(dev, KD_LOG_WARN, "%s", "cancel remove card failed");
    }
    return SM_NEXT;
}

K_state_machine_t *removal_cleanup()
{
    return tcpx_sm_build("remove card cleanup", {
        {.id = 6, .name = "Requesting cancel of wait for card removal", .cleanup_handler = removal_cancel_send},
        {.id = 7, .name = "Receiving cancel of wait for card removal", .cleanup_handler = removal_cancel_reply},
    });
}

} // namespace

K_state_machine_t *tcpx_sm_remove_card()
{
    // The table is not run from top to bottom. State 1 jumps to 4, which goes to 3 once and to 2
    // for each beep; both return to 4, and only the card's answer leads on to 5. The cleanup that
    // withdraws the request hangs on state 1, where it is sent.
    return tcpx_sm_build("remove card", {
        {.id = 1, .name = "Requesting card removal", .handler = removal_request, .cleanup = removal_cleanup},
        {.id = 2, .name = "Requesting beep", .handler = removal_beep},
        {.id = 3, .name = "Displaying remove card message", .handler = removal_prompt},
        {.id = 4, .name = "Handling remove card / beep / display responses", .handler = removal_responses},
        {.id = 5, .name = "Handling any leftover beep / display responses", .handler = removal_leftovers},
    });
}

// ---------------------------------------------------------------- close

namespace {

int close_session_pre(void *data, int *, uint32_t *)
{
    framing_reset(dev_of(data));
    return 1;
}

} // namespace

K_state_machine_t *tcpx_sm_close()
{
    // The order matters for the screen: removal may leave its prompt there, so clearing comes
    // after it and the logo last. The session close passes over a refused close, so the card is
    // still asked for.
    return tcpx_sm_build("close", {
        {.id = 1, .name = "closing session", .sub = tcpx_sm_session_close, .pre = close_session_pre},
        {.id = 2, .name = "remove card", .sub = tcpx_sm_remove_card},
        {.id = 3, .name = "clear screen", .sub = tcpx_sm_clear_screen},
        {.id = 4, .name = "displaying logo image from file (if loaded)", .sub = tcpx_sm_display_image,
         .pre = logo_pre},
    });
}
