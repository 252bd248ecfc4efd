// The machines that bring an XPI device into a known state and describe
// it: "Device open" (after every connect), "Device open - reboot" (after
// the reconnect of a reboot), "Reset" (close, start cancel, an empty
// display text), "Reboot", "Display string", and "Device infomation", which
// reads model, versions, serial number and encryption into the record.
//
// Invariant: every state that sends a command starts the op timer and the
// state that takes its answer stops it; a device whose serial number
// differs from the one an earlier open read fails the open with
// DEVICE_SWAPPED and leaves the record's serial number as it was.
#include <algorithm>

#include "kstd/str.h"
#include "xpi.h"

namespace {

// The _MS limits go to the op timer along with a command, except REBOOT_DELAY_MS, which is a plain
// pause between two states of the reboot.
constexpr uint64_t COMMAND_MS = 5000;
constexpr uint64_t INFO_MS = 3000;
constexpr uint64_t DISPLAY_MS = 150000;
constexpr uint64_t REBOOT_STATUS_MS = 1000;
constexpr uint64_t REBOOT_DELAY_MS = 2000;
constexpr size_t IDLE_TEXT_MAX = 16;
constexpr size_t KEYID_MAX = 63;
// The S95 answer after its status holds more than this.
constexpr size_t INFO_MIN = 89;

// ---------------------------------------------------------------- Device open

int open_cancel(void *data, uint32_t *)
{
    // The payment clean-up sends this same command to end a pending card request. It goes first
    // here so that anything the device was still busy with is cancelled before the idle prompt and
    // the queries follow.
    xpi_send(xpi_dev(data), "S00200", COMMAND_MS);
    return SM_NEXT;
}

// Sends the configured idle message as the Z8 body. A missing setting counts as an empty text, so
// Z8 goes out in either case and the acknowledging state behind it has something to wait for.
int open_idle_prompt(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const char *idle = load_get_configfield(dev->load_config, KD_CONFIGFIELD_IDLE_MESSAGE);
    // The cut comes before the cleaning, so the limit counts raw characters: of a 20 character
    // message the first 16 are cleaned and sent.
    const std::string text = xpi_text_clean(std::string_view(idle ? idle : "").substr(0, IDLE_TEXT_MAX));
    xpi_msg_send(dev, "Z8", text, false, COMMAND_MS);
    return SM_NEXT;
}

// Shared by the open and the reset machine. In both it is followed by xpi_state_ack, which takes
// the answer.
int send_status_query(void *data, uint32_t *)
{
    xpi_send(xpi_dev(data), "S01", COMMAND_MS);
    return SM_NEXT;
}

// ---------------------------------------------------------------- Device open - reboot

int reboot_status_query(void *data, uint32_t *)
{
    // The framing is reset before the first command after the reconnect, so the query does not
    // start from the state the exchange had before the device went down. The wait is one second
    // here, against five for the S01 of a normal open.
    KD_t *dev = xpi_dev(data);
    framing_reset(dev);
    xpi_send(dev, "S01", REBOOT_STATUS_MS);
    return SM_NEXT;
}

// ---------------------------------------------------------------- Reset

int reset_send(void *data, uint32_t *)
{
    // The framing is reset before the command is sent, not after it, because the acknowledgement
    // that the next state waits for belongs to the new exchange.
    KD_t *dev = xpi_dev(data);
    framing_reset(dev);
    xpi_send(dev, "S00211", COMMAND_MS);
    return SM_NEXT;
}

// ---------------------------------------------------------------- Reboot

int reboot_message(void *data, int *, uint32_t *)
{
    // Runs before the "Display string" sub-machine and leaves the text where display_send looks
    // for it. With no text for the language an empty string is stored; the return value is 1 in
    // both cases, so the display step is not skipped.
    KD_t *dev = xpi_dev(data);
    const char *text = KD_msg_to_string(dev->language, 58);
    xpi_param_set_str(dev, XPI_P_PROMPT, text ? text : "");
    return 1;
}

// Runs again for as long as xpi_delay reports that time is left, and moves on once it returns
// false. The pause lies between the answer to the display command and M421, so the message stands
// for two seconds before the reboot is sent.
int reboot_delay(void *data, uint32_t *)
{
    return xpi_delay(xpi_dev(data), REBOOT_DELAY_MS) ? SM_WAIT : SM_NEXT;
}

int reboot_send(void *data, uint32_t *)
{
    xpi_send(xpi_dev(data), "M421", COMMAND_MS);
    return SM_NEXT;
}

// ---------------------------------------------------------------- Display string

int display_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // The prompt pointer comes from the parameter, so the body has to be complete before
    // xpi_param_remove. Removing it keeps a later display request from showing this text again.
    const char *prompt = xpi_param_str(dev, XPI_P_PROMPT);
    std::string body;
    xpi_put_lines(body, xpi_text_clean(prompt ? prompt : ""), 4, 16, false);
    body += "99999";
    xpi_param_remove(dev, XPI_P_PROMPT);
    xpi_msg_send(dev, "S14", body, false, DISPLAY_MS);
    return SM_NEXT;
}

// ---------------------------------------------------------------- Device infomation

int info_request(void *data, uint32_t *)
{
    xpi_send(xpi_dev(data), "S95", INFO_MS);
    return SM_NEXT;
}

// Reads the two digit status at the start of an answer: "07" gives 7 and "00" gives 0. A short or
// non-numeric start gives -1, which no real status (0 to 99) can equal, so callers that test for 0
// also reject malformed answers.
long long status_of(std::string_view msg)
{
    if (msg.size() < 2 || msg[0] < '0' || msg[0] > '9' || msg[1] < '0' || msg[1] > '9')
        return -1;
    return (msg[0] - '0') * 10 + (msg[1] - '0');
}

// Takes the next message as the S95 answer without matching a command letter, unlike the E00 and
// E14 answers, because its text starts directly with the status. Until a message is there the
// timer keeps running, so INFO_MS bounds the whole wait.
int info_parse(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    const long long status = status_of(msg);
    if (status != 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not pull device info: %lld", status);
    std::string why;
    // Status 0 proves that the message has at least two characters, so substr(2) cannot throw. The
    // view points into msg, which outlives the call.
    const KD_result_t rc = xpi_parse_device_info(dev, std::string_view(msg).substr(2), why);
    if (rc != KD_RESULT_SUCCESS)
        return xpi_fail(dev, rc, "%s", why.c_str());
    return SM_NEXT;
}

int encryption_request(void *data, uint32_t *)
{
    xpi_send(xpi_dev(data), "E00", INFO_MS);
    return SM_NEXT;
}

// Sets the encryption type that later decides whether the key id is read here and whether a
// payment asks for encrypted card data. The first three characters are compared without regard to
// case; a shorter answer matches neither word and ends up as unknown.
int encryption_parse(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'E', 1, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    xpi_data_t *xpi = xpi_data(dev);
    const std::string word = r.rest.substr(0, 3);
    if (K_str_icmp(word.c_str(), "NOE") == 0) {
        xpi->encryption = XPI_ENC_NONE;
        dev_log(dev, KD_LOG_INFO, "Encryption type: None");
        K_hash_dict_insert(xpi->info, "device_encryption", "None");
    } else if (K_str_icmp(word.c_str(), "TRA") == 0) {
        xpi->encryption = XPI_ENC_TRANSARMOR;
        dev_log(dev, KD_LOG_INFO, "Encryption type: TRA");
        K_hash_dict_insert(xpi->info, "device_encryption", "TRA");
    } else {
        // Not TransArmor as far as the driver knows, whatever an earlier
        // open read: no card data is asked for encrypted.
        xpi->encryption = XPI_ENC_UNKNOWN;
        const std::string clean = xpi_text_clean(word);
        dev_log(dev, KD_LOG_WARN, "Encryption type: %s UNSUPPORTED", clean.c_str());
        K_hash_dict_insert(xpi->info, "device_encryption", clean.c_str());
        // SM_DONE ends the machine at this point, so the key id states are not run and the open
        // still counts as successful.
        return SM_DONE;
    }
    return SM_NEXT;
}

// The number of the last state, named because keyid_request jumps to it. The machine's table uses
// the same constant, so the two stay in step.
enum : uint32_t { INFO_DONE = 7 };

int keyid_request(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    // Without TransArmor no E14 is sent, so state 6 must be jumped over as well: it would wait for
    // an answer that nobody asked for.
    if (xpi_data(dev)->encryption != XPI_ENC_TRANSARMOR) {
        *next = INFO_DONE;
        return SM_NEXT;
    }
    xpi_send(dev, "E14", INFO_MS);
    return SM_NEXT;
}

// Rejects control characters and DEL. The cast to unsigned char matters: where char is signed,
// bytes from 0x80 up would otherwise be negative and fail the comparison. An empty text passes, so
// the caller tests for that separately.
bool printable(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
}

// Only status 1 fails the open. Any other non-zero status, a malformed one (-1) included, and an
// unusable key id are logged and the open goes on without storing a key id.
int keyid_parse(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'E', 14, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    const long long status = status_of(r.rest);
    if (status == 1)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not pull key id");
    if (status != 0) {
        dev_log(dev, KD_LOG_WARN, "Unknown response code pulling E14 key id: %lld", status);
        return SM_NEXT;
    }
    // Status 0 was read from two digits, so the text is at least two long and substr(2) yields an
    // empty view at worst.
    const std::string_view keyid = std::string_view(r.rest).substr(2);
    if (keyid.empty() || keyid.size() > KEYID_MAX || !printable(keyid)) {
        dev_log(dev, KD_LOG_WARN, "Failed to read keyid");
        return SM_NEXT;
    }
    K_hash_dict_insert(xpi_data(dev)->info, "device_encryption_keyid", std::string(keyid).c_str());
    return SM_NEXT;
}

// Does nothing itself; it gives keyid_request a state to land on behind the key id answer.
int info_done(void *, uint32_t *)
{
    return SM_NEXT;
}

// ---------------------------------------------------------------- S95 fields

std::string_view trim(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Splits at the field separator and keeps empty fields, so positions stay meaningful: n separators
// give n + 1 fields, and an empty input gives one empty field. The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> fields_of(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(XPI_FS, from);
        out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return out;
        from = at + 1;
    }
}

// "08.30" -> "8.30": the leading zeros of the whole part go, one digit stays.
std::string_view without_leading_zeros(std::string_view v)
{
    // The digit test on v[1] is what protects the last zero: "00.85" becomes "0.85" and stops
    // there, because a point follows.
    while (v.size() > 1 && v[0] == '0' && v[1] >= '0' && v[1] <= '9')
        v.remove_prefix(1);
    return v;
}

} // namespace

// Expects the S95 answer without its status and fills the record field by field. Values are stored
// as soon as they are read, so a failure further on leaves the earlier ones in place. On failure
// why holds the text for the caller's error.
KD_result_t xpi_parse_device_info(KD_t *dev, std::string_view reply, std::string &why)
{
    xpi_data_t *xpi = xpi_data(dev);
    if (reply.size() <= INFO_MIN) {
        why = "Invalid response format";
        return KD_RESULT_DEVICE_ERROR;
    }
    const std::vector<std::string_view> f = fields_of(reply);
    if (f.size() < 4) {
        why = "Info parse failed: Not enough data.";
        return KD_RESULT_DEVICE_ERROR;
    }
    K_hash_dict_t *info = xpi->info;
    K_hash_dict_insert(info, "device_manuf", "Verifone");
    K_hash_dict_insert(info, "device_app", "XPI");

    // The model is the first field up to its first space, so "ABC 12" gives "ABC"; without a space
    // find returns npos and the whole field is taken.
    const std::string model = xpi_text_clean(f[0].substr(0, f[0].find(' ')));
    if (model.empty()) {
        why = "Could not read model";
        return KD_RESULT_DEVICE_ERROR;
    }
    K_hash_dict_insert(info, "device_model", model.c_str());
    xpi->model = xpi_model_from_name(model);
    if (!xpi->model) {
        why = "Unsupported device model: " + model;
        return KD_RESULT_DEVICE_UNSUPPORTED;
    }

    const std::string version = xpi_text_clean(without_leading_zeros(trim(f[1])));
    K_hash_dict_insert(info, "device_appver", version.c_str());
    // The version is compared in hundredths: "8.30" becomes 830. A text that cannot be read, or a
    // negative number, counts as 0 and is put to the same support check.
    int64_t hundredths = 0;
    if (K_atofi100_ex(version.c_str(), &hundredths) != K_OK || hundredths < 0)
        hundredths = 0;
    if (!xpi_version_supported(hundredths)) {
        char text[32];
        // Turns the hundredths back into text; the two digit padding keeps 805 from appearing as
        // 8.5 instead of 8.05.
        snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                 static_cast<long long>(hundredths % 100));
        why = std::string("Unsupported xpi version: ") + text;
        return KD_RESULT_DEVICE_UNSUPPORTED;
    }
    xpi->xpi_version = static_cast<int32_t>(std::min<int64_t>(hundredths, INT32_MAX));

    // Library version, EMV kernel version and serial number, 9, 9 and up
    // to 16 characters; a shorter field is read as far as it goes.
    const std::string_view f3 = f[2];
    const std::string_view library = trim(f3.substr(0, 9));
    // The size tests are needed because substr throws when the start lies beyond the end. The
    // parts begin at 0, 9 and 18, so a field of 12 characters gives a library version, a 3
    // character kernel version and no serial number.
    const std::string_view kernel = trim(f3.size() > 9 ? f3.substr(9, 9) : std::string_view());
    const std::string_view serial = trim(f3.size() > 18 ? f3.substr(18, 16) : std::string_view());
    if (library.empty()) {
        why = "Could not read library version";
        return KD_RESULT_DEVICE_ERROR;
    }
    if (kernel.empty()) {
        why = "Could not read EMV Kernel version";
        return KD_RESULT_DEVICE_ERROR;
    }
    K_hash_dict_insert(info, "device_kernver", xpi_text_clean(kernel).c_str());
    if (serial.empty()) {
        why = "Could not read serial number";
        return KD_RESULT_DEVICE_ERROR;
    }
    // The comparison uses the cleaned text because that is the form stored by the earlier open; a
    // raw serial number could differ from it for the same device.
    const std::string serial_text = xpi_text_clean(serial);
    const char *known = K_hash_dict_get(info, "serialnum");
    if (!known || serial_text == known) {
        K_hash_dict_insert(info, "serialnum", serial_text.c_str());
        return KD_RESULT_SUCCESS;
    }
    // Both numbers go into the result, the old one read from the record, and the record itself is
    // not written. A retry with the same device therefore fails again.
    xpi_result_set(dev, "serialnum_previous", known);
    xpi_result_set(dev, "serialnum", serial_text);
    why = "Device swapped!";
    return KD_RESULT_DEVICE_SWAPPED;
}

// Requests and parsers alternate, each request followed by the state that takes its answer. The
// encryption type must be known before state 5, which decides on it.
K_state_machine_t *xpi_sm_device_info()
{
    return xpi_machine("Device infomation", {
                                                 xpi_st(1, "Requesting device information", info_request),
                                                 xpi_st(2, "Parsing device information", info_parse),
                                                 xpi_st(3, "Requesting device encryption type", encryption_request),
                                                 xpi_st(4, "Parsing device encryption type response", encryption_parse),
                                                 xpi_st(5, "Requesting device encryption keyid", keyid_request),
                                                 xpi_st(6, "Parsing device encryption keyid", keyid_parse),
                                                 xpi_st(INFO_DONE, "Finishing device information request", info_done),
                                             });
}

// The device information comes last, once the device has been cancelled, given its prompt and
// queried.
K_state_machine_t *xpi_sm_open()
{
    return xpi_machine("Device open", {
                                           xpi_st(1, "Canceling outstanding actions", open_cancel),
                                           xpi_st(2, "Canceling outstanding actions", xpi_state_ack),
                                           xpi_st(3, "Setting idle prompt", open_idle_prompt),
                                           xpi_st(4, "Setting idle prompt", xpi_state_ack),
                                           xpi_st(5, "Showing idle", send_status_query),
                                           xpi_st(6, "Showing idle", xpi_state_ack),
                                           xpi_sub(7, "Getting device information", xpi_sm_device_info),
                                       });
}

K_state_machine_t *xpi_sm_open_reboot()
{
    return xpi_machine("Device open - reboot", {
                                                    xpi_st(1, "Sending status request", reboot_status_query),
                                                    xpi_st(2, "Waiting for status response", xpi_state_ack),
                                                });
}

K_state_machine_t *xpi_sm_reset()
{
    return xpi_machine("Reset", {
                                     xpi_st(1, "Sending reset", reset_send),
                                     xpi_st(2, "Processing reset response", xpi_state_ack),
                                     xpi_st(3, "Sending query", send_status_query),
                                     xpi_st(4, "Processing query response", xpi_state_ack),
                                 });
}

K_state_machine_t *xpi_sm_display_string()
{
    return xpi_machine("Display string", {
                                              xpi_st(1, "Sending request", display_send),
                                              xpi_st(2, "Waiting for response", xpi_state_ack),
                                          });
}

// The message is shown first because the device cannot show it once the reboot is under way.
K_state_machine_t *xpi_sm_reboot()
{
    return xpi_machine("Reboot", {
                                      xpi_sub(1, "Display message", xpi_sm_display_string, reboot_message),
                                      xpi_st(2, "Delay", reboot_delay),
                                      xpi_st(3, "Sending reboot", reboot_send),
                                      xpi_st(4, "Waiting for reset response", xpi_state_ack),
                                  });
}
