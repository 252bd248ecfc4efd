// The RBA terminal's own functions and the checks that keep the driver's
// picture of it right: the device information (unit data, stored serial
// number, encryption type), the check that the same terminal is still
// attached, the line (pole) display, card removal, the clock, printing,
// file upload and the entry of the E2E key load.
//
// The stored serial number is configuration 4.10 on the terminal, written by
// the driver with the terminal's own serial number: a terminal whose stored
// number differs from the one the driver knows is another terminal.
#include <cstring>
#include <ctime>

#include "kstd/str.h"
#include "kstd/time.h"
#include "rba.h"

namespace {

// ------------------------------------------------------------ serial number

// The serial number as the driver stores it in configuration 4.10: the
// last 8 characters, "0"-filled on the left when shorter.
std::string stored_form(const std::string &serial)
{
    // A serial of "12345678901" is stored as "45678901".
    if (serial.size() >= 8)
        return serial.substr(serial.size() - 8);
    // A serial of "12345" becomes "00012345", and an empty one becomes eight zeros, so the result
    // is 8 characters long in both branches and can be compared directly with what
    // stored_serial_of returns.
    return std::string(8 - serial.size(), '0') + serial;
}

// Reads the number that rba_parse_unit_data put into device_info. It is empty until unit data with
// a serial number has been parsed.
std::string known_serial(KD_t *dev)
{
    const char *serial = K_hash_dict_get(rba_data(dev)->device_info, "serialnum");
    return serial ? serial : "";
}

// A "61." answer holding configuration 4.10: its 8 characters, or false when
// the answer is no readable 4.10 entry.
bool stored_serial_of(const std::string &reply, std::string &stored)
{
    const rba_config_reply r = rba_config_reply_parse(reply);
    // An entry for another group or index, or a value under 8 characters, counts as unreadable.
    // di_serial_read then stores the number again, while swap_read makes it an error.
    if (!r.holds(4, 10) || r.value.size() < 8)
        return false;
    // Anything after the eighth character is dropped, because stored_form gives exactly 8 and a
    // longer string would not compare equal.
    stored = r.value.substr(0, 8);
    return true;
}

// ------------------------------------------------------------ unit data

// Field i of the unit data, trimmed, at most 127 characters.
std::string field(K_list_str_t *fields, size_t i)
{
    const char *text = K_list_str_get(fields, i);
    // The cut to 127 comes before the trim, so leading blanks count towards the limit. The trimmed
    // copy belongs to this function and is freed once it is in out; a field that is not there
    // gives an empty string.
    char *trimmed = K_str_trim_dup(text ? std::string(text).substr(0, 127).c_str() : "");
    std::string out = trimmed ? trimmed : "";
    K_free(trimmed);
    return out;
}

} // namespace

// Reads model, serial number, version and kernel in that order and stores each as soon as it is
// accepted. A failure therefore leaves the earlier values in device_info, with the reason in why
// and the result code as the return value.
int rba_parse_unit_data(KD_t *dev, std::string_view reply, std::string &why)
{
    rba_data_t *rba = rba_data(dev);
    const std::string text(reply);
    K_list_str_t *fields = K_list_str_split(text.c_str(), std::string(1, RBA_FS).c_str());
    // Frees the field list on each of the many early returns below, so a new check can return
    // without cleaning up.
    struct list_guard {
        K_list_str_t *l;
        ~list_guard() { K_list_str_destroy(l); }
    } guard{fields};
    // At least 23 fields must be there, although the highest index read below is 14: a shorter
    // answer is refused as incomplete before anything is stored.
    if (!fields || K_list_str_count(fields) <= 22) {
        why = "Info parse failed: Not enough data.";
        return KD_RESULT_DEVICE_ERROR;
    }
    // Only what the terminal says goes into a text: its own fields are
    // cleaned of control bytes.
    K_hash_dict_t *info = rba->device_info;
    K_hash_dict_insert(info, "device_manuf", "Ingenico");
    K_hash_dict_insert(info, "device_app", "RBA");

    const std::string model = rba_text_clean(field(fields, 1));
    if (model.empty()) {
        why = "Could not read model";
        return KD_RESULT_DEVICE_ERROR;
    }
    // Stored before the model is looked up, so device_info names the terminal even when it is then
    // refused as unsupported.
    K_hash_dict_insert(info, "device_model", model.c_str());
    const int32_t bit = rba_model_from_name(model.c_str());
    if (!bit) {
        why = "Unsupported device model: " + model;
        return KD_RESULT_DEVICE_UNSUPPORTED;
    }
    rba->model = bit;

    const std::string serial = rba_text_clean(field(fields, 2));
    if (serial.empty()) {
        why = "Could not read serialnum";
        return KD_RESULT_DEVICE_ERROR;
    }
    K_hash_dict_insert(info, "serialnum", serial.c_str());

    const std::string version_text = rba_text_clean(field(fields, 8));
    if (version_text.empty()) {
        why = "Could not read rba version";
        return KD_RESULT_DEVICE_ERROR;
    }
    const uint32_t version = rba_version_from_text(version_text.c_str());
    // Zero is the value for text that cannot be read as a version, so it must be ruled out before
    // the number is checked and stored.
    if (version == 0) {
        why = "Could not parse version: " + version_text;
        return KD_RESULT_DEVICE_UNSUPPORTED;
    }
    if (!rba_version_valid(version)) {
        why = "RBA version not supported: " + version_text;
        return KD_RESULT_DEVICE_UNSUPPORTED;
    }
    rba->version = version;
    // A version that is valid but not supported does not fail here; it is only recorded in this
    // flag for other code to consult.
    rba->version_supported = rba_version_supported(version) ? 1 : 0;
    // This holds the number made by rba_version_from_text in decimal, not the text the terminal
    // sent.
    K_hash_dict_insert_printf(info, "device_appver", "%u", version);

    const std::string kernel = rba_text_clean(field(fields, 14));
    if (kernel.empty()) {
        why = "Could not read kernel version";
        return KD_RESULT_DEVICE_ERROR;
    }
    K_hash_dict_insert(info, "device_kernver", kernel.c_str());
    return KD_RESULT_SUCCESS;
}

namespace {

// The encryption type of configuration 91.1 into the record.
int encryption_set(KD_t *dev, long long value)
{
    rba_data_t *rba = rba_data(dev);
    const rba_encryption_row &row = rba_encryption_lookup(value);
    // The name goes into device_info before the type is judged, so it can be seen there even when
    // the type is refused.
    K_hash_dict_insert(rba->device_info, "device_encryption", row.name);
    if (row.kind == RBA_ENC_UNKNOWN) {
        rba->encryption = RBA_ENC_UNKNOWN;
        dev_log(dev, KD_LOG_WARN, "Encryption type (%lld): %s UNSUPPORTED", value, row.name);
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Unsupported encryption type (%lld): %s", value, row.name);
    }
    rba->encryption = row.kind;
    dev_log(dev, KD_LOG_INFO, "Encryption type: %s", row.name);
    return SM_NEXT;
}

// ------------------------------------------------------------ device information

enum { DI_REQUEST = 1, DI_PARSE, DI_SERIAL_REQUEST, DI_SERIAL_READ, DI_SERIAL_STORE, DI_SERIAL_ACK, DI_RESET,
       DI_ENC_REQUEST, DI_ENC_READ };

int di_request(void *data, uint32_t *)
{
    rba_data_t *rba = rba_rec(data);
    if (K_hash_dict_count(rba->device_info)) {
        // The new dictionary is created before the old one is destroyed: if memory runs out, the
        // record still points to a valid dictionary. Replacing it keeps values of an earlier read
        // from mixing with the new ones.
        K_hash_dict_t *fresh = K_hash_dict_create(0);
        if (!fresh)
            return rba_fail(rba_dev(data), KD_RESULT_GENERICFAIL, "%s", "Out of memory");
        K_hash_dict_destroy(rba->device_info);
        rba->device_info = fresh;
    }
    rba_send(rba_dev(data), "07.", 5000);
    return SM_NEXT;
}

int di_parse(void *data, uint32_t *)
{
    std::string reply;
    if (!rba_reply(rba_dev(data), 7, reply))
        return SM_WAIT;
    std::string why;
    const int rc = rba_parse_unit_data(rba_dev(data), reply, why);
    if (rc != KD_RESULT_SUCCESS)
        return rba_fail(rba_dev(data), static_cast<KD_result_t>(rc), "%s", why.c_str());
    return SM_NEXT;
}

// Shared by the device information and swap check machines. In both, the next state must read the
// "61." answer.
int serial_request(void *data, uint32_t *)
{
    rba_send(rba_dev(data), std::string("61.4") + RBA_GS + "10" + RBA_FS, 5000);
    return SM_NEXT;
}

int di_serial_read(void *data, uint32_t *next)
{
    std::string reply;
    if (!rba_reply(rba_dev(data), 61, reply))
        return SM_WAIT;
    std::string stored;
    // A match jumps over storing, acknowledgement and reset. Any other answer, an unreadable one
    // included, falls through to DI_SERIAL_STORE, which writes the number again.
    if (stored_serial_of(reply, stored) && stored == stored_form(known_serial(rba_dev(data))))
        *next = DI_ENC_REQUEST;
    return SM_NEXT;
}

// Writes the same 8-character form that di_serial_read and swap_read compare with, so that a later
// check of this terminal matches.
int di_serial_store(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    rba_send(dev, std::string("60.4") + RBA_GS + "10" + RBA_GS + stored_form(known_serial(dev)), 5000);
    return SM_NEXT;
}

int di_enc_request(void *data, uint32_t *)
{
    rba_send(rba_dev(data), std::string("61.91") + RBA_GS + "1", 5000);
    return SM_NEXT;
}

int di_enc_read(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 61, reply))
        return SM_WAIT;
    const rba_config_reply r = rba_config_reply_parse(reply);
    // The order of the checks matters: the status is tested first, then group and index, and each
    // number is used only after its own parse failure has been ruled out.
    if (r.failed == rba_config_reply::status || r.status_char != '2')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Encryption type lookup failed");
    if (r.failed == rba_config_reply::group)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Group parse failed");
    if (r.group_no != 91)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Incorrect group returned");
    if (r.failed == rba_config_reply::index)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Index parse failed");
    if (r.index_no != 1)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Incorrect index returned");
    uint64_t value = 0;
    size_t digits = 0;
    // Only the leading digits count, so a value of "12" followed by other characters reads as 12.
    // A value that starts with no digit fails below.
    while (digits < r.value.size() && r.value[digits] >= '0' && r.value[digits] <= '9')
        ++digits;
    // Nine digits give at most 999999999, which fits both the 64-bit result and the cast to long
    // long.
    if (digits == 0 || digits > 9 || K_str_to_uint64(r.value.substr(0, digits).c_str(), 10, &value) != K_OK)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Encryption value parse failed");
    return encryption_set(dev, static_cast<long long>(value));
}

// ------------------------------------------------------------ swap check

int swap_read(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 61, reply))
        return SM_WAIT;
    // Copied now because the device information state that follows replaces device_info, and with
    // it the number known so far.
    const std::string known = known_serial(dev);
    std::string stored;
    if (!stored_serial_of(reply, stored)) {
        // Without the stored number the open cannot tell which terminal
        // this is: it fails, after reading what is attached.
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not read the stored serial number");
        // The machine goes on to read the device information, and swap_report then ends it with
        // the error set above.
        return SM_NEXT;
    }
    // The same terminal ends the whole machine here, so the device information is not read again.
    if (stored == stored_form(known))
        return SM_DONE;
    rba_set_error(dev, KD_RESULT_DEVICE_SWAPPED, "%s", "Device swapped");
    // The full number known before the swap, not its 8-character form. swap_report adds the new
    // one beside it as "serialnum".
    K_hash_dict_insert(dev->result_dict, "serialnum_previous", known.c_str());
    return SM_NEXT;
}

// Runs after the device information was read again, so known_serial now gives the attached
// terminal's number. It sets no error of its own: SM_ERROR ends the machine with the one swap_read
// set.
int swap_report(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const std::string serial = known_serial(dev);
    K_hash_dict_insert(dev->result_dict, "serialnum", serial.c_str());
    return SM_ERROR;
}

// ------------------------------------------------------------ pole display

int pole_clear(void *data, uint32_t *)
{
    // A model without a pole display ends here as done. Going on would wait for the
    // acknowledgement of a request that was not sent.
    if (!rba_model_has_pole(rba_rec(data)->model))
        return SM_DONE;
    rba_send(rba_dev(data), "15.8", 5000);
    return SM_NEXT;
}

// ------------------------------------------------------------ card removal

const std::string removal_query = std::string("33.01.0000") + RBA_FS + RBA_FS + RBA_FS + RBA_FS;

// The card-status answer says a card is inserted: "I" at position 10 of the
// text after "33.".
bool card_inserted(const std::string &reply)
{
    // The length test keeps the index in range. An answer of 10 characters or fewer gives false
    // here, so rc_read, which must tell "no card" from "too short to say", tests the length
    // itself.
    return reply.size() > 10 && reply[10] == 'I';
}

enum { RW_START = 1, RW_QUERY, RW_READ, RW_END = 5 };

int rw_start(void *data, uint32_t *)
{
    framing_reset(rba_dev(data));
    // Started once for the whole wait. The loop between rw_query and rw_read does not start it
    // again, so a card left in the terminal cannot keep the machine waiting forever.
    rba_timer_start(rba_dev(data), 150000);
    return SM_NEXT;
}

int rw_query(void *data, uint32_t *)
{
    // Passes no time of its own, unlike the other requests here: the timer started by rw_start or
    // rc_start covers it, and a new one on each round would extend the wait.
    rba_send(rba_dev(data), removal_query);
    return SM_NEXT;
}

int rw_read(void *data, uint32_t *next)
{
    // The op timer limits the whole wait: it keeps running.
    K_parser_t *msg = rba_msg_wait(rba_dev(data), 33);
    if (!msg)
        return SM_WAIT;
    // The text is copied into reply, so the message can be destroyed before the text is examined.
    const std::string reply = rba_msg_rest(msg);
    K_parser_destroy(msg);
    if (card_inserted(reply)) {
        // While the card is in, the machine goes back to RW_QUERY and asks again, repeating this
        // status on each round.
        op_notify_status(rba_dev(data), KD_STATUS_REMOVE_CARD);
        *next = RW_QUERY;
    }
    return SM_NEXT;
}

// Reached once an answer no longer shows a card. The timer from rw_start must be stopped here,
// since rw_read leaves it running, and the request to remove the card is withdrawn.
int rw_end(void *data, uint32_t *)
{
    rba_timer_stop(rba_dev(data));
    op_notify_status(rba_dev(data), KD_STATUS_NONE);
    return SM_DONE;
}

// This timer covers a single question and answer. The longer wait for the card to be taken out has
// its own, started by rw_start.
int rc_start(void *data, uint32_t *)
{
    framing_reset(rba_dev(data));
    rba_timer_start(rba_dev(data), 5000);
    return SM_NEXT;
}

int rc_read(void *data, uint32_t *)
{
    std::string reply;
    if (!rba_reply(rba_dev(data), 33, reply))
        return SM_WAIT;
    // Only an answer long enough to hold the card position may end the machine as "no card". A
    // short one is treated like an inserted card and goes on to the reset and the wait.
    if (reply.size() > 10 && !card_inserted(reply)) {
        op_notify_status(rba_dev(data), KD_STATUS_NONE);
        return SM_DONE; // no card
    }
    op_notify_status(rba_dev(data), KD_STATUS_REMOVE_CARD);
    return SM_NEXT;
}

// ------------------------------------------------------------ date and time

// "28.90" + variable + the time in the host's local time laid out by fmt.
int datetime_send(KD_t *dev, unsigned variable, const char *fmt)
{
    // A missing timestamp reads as 0 and is refused like an explicit 0, so the terminal's clock is
    // not set to the epoch by mistake.
    const int64_t ts = rba_param_i64(dev, RBA_PARAM_TIMESTAMP, 0);
    struct tm local {};
    if (ts == 0 || K_time_tolocal(ts, &local) != K_OK)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Timestamp is invalid");
    char text[16];
    // strftime returns the number of characters written. Both formats used here give three
    // two-digit numbers, so anything but 6 means the text is not usable.
    if (strftime(text, sizeof text, fmt, &local) != 6)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Timestamp is invalid");
    char msg[32];
    // The variable is zero-filled to six digits: variable 201 at 14:05:09 gives
    // "28.90000201140509", 17 characters.
    K_snprintf(msg, sizeof msg, "28.90%06u%s", variable, text);
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int time_send(void *data, uint32_t *)
{
    return datetime_send(rba_dev(data), 201, "%H%M%S");
}

// For 7 March 2024 the text is "030724". Date and time come from the same stored timestamp, so
// midnight passing between the two requests cannot make them disagree.
int date_send(void *data, uint32_t *)
{
    return datetime_send(rba_dev(data), 202, "%m%d%y");
}

// ------------------------------------------------------------ print

enum { PR_START = 1, PR_SEND, PR_ACK, PR_FINAL };

// With no data or an empty parser the print ends as done, and nothing is sent to the terminal.
int print_start(void *data, uint32_t *)
{
    auto *out = static_cast<K_parser_t *>(rba_param_ptr(rba_dev(data), RBA_PARAM_OUT_DATA));
    return out && !K_parser_empty(out) ? SM_NEXT : SM_DONE;
}

int print_send(void *data, uint32_t *next)
{
    // A true result skips PR_ACK and waits for the final answer. Otherwise the machine goes on to
    // PR_ACK, which returns here for the next block.
    if (rba_print_send_block(rba_dev(data)))
        *next = PR_FINAL;
    // Started again on each pass, so the limit applies to each block and its answer, not to the
    // whole print.
    rba_timer_start(rba_dev(data), 5000);
    return SM_NEXT;
}

int print_ack(void *data, uint32_t *next)
{
    // An acknowledged block leads back to PR_SEND. Any other status, such as still waiting or
    // failed, is handed on unchanged.
    const int status = rba_state_ack_wait(rba_dev(data));
    if (status == SM_NEXT)
        *next = PR_SEND;
    return status;
}

int print_final(void *data, uint32_t *)
{
    std::string reply;
    if (!rba_reply(rba_dev(data), 91, reply))
        return SM_WAIT;
    // Either of these two leading characters counts as printed; an empty answer or any other
    // character is a failure.
    if (!reply.empty() && (reply[0] == '0' || reply[0] == '1'))
        return SM_DONE;
    return rba_fail(rba_dev(data), KD_RESULT_DEVICE_ERROR, "%s", "Failed to print");
}

// ------------------------------------------------------------ upload

int upload_start(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const char *stored = rba_param_str(dev, RBA_PARAM_FILE_NAME);
    const std::string name = stored ? stored : "";
    // The first dot counts, so a name with two dots such as "A.B.OGZ" is refused below: "B.OGZ" is
    // 5 characters, not 3. A missing name is treated as empty and fails here.
    const size_t dot = name.find('.');
    if (dot == std::string::npos)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Filename is missing extension");
    // The limit is for the part before the dot: "ABCDEFGHIJKL.OGZ" has its dot at 12 and passes,
    // and one more letter is refused.
    if (dot >= 13)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Filename cannot exceed 12 characters");
    if (name.size() - dot - 1 != 3)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Filename extension must be 3 characters");
    // Comes after all the name checks, so a refused name leaves setup_done alone and asks for no
    // restart.
    if (K_str_endswith(name.c_str(), ".OGZ")) {
        // The terminal installs the package and restarts by itself: the
        // framework waits for it and reopens it.
        rba_rec(data)->setup_done = 0;
        reboot_request(dev, nullptr, nullptr);
    }
    return SM_NEXT;
}

int pre_wait_message(void *data, int *, uint32_t *)
{
    return rba_prompt_set(rba_dev(data), 42);
}

// Called with the final status of the upload machine. Anything but SM_DONE becomes a general
// device error, and needs_reboot is set only after a complete upload.
int post_upload(void *data, int status, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    if (status != SM_DONE)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Failed to upload file");
    // A file the terminal takes at its next start. A package restarts it by
    // itself, and the caller, told so, loads it again before its next use.
    dev->needs_reboot = 1;
    return SM_NEXT;
}

// ------------------------------------------------------------ E2E keys

int e2e_type(void *data, uint32_t *)
{
    // Checks the package before the loading state runs. A missing package is the caller's misuse,
    // while a missing or different key type is reported as an unsupported parameter.
    KD_t *dev = rba_dev(data);
    auto *package = static_cast<K_hash_dict_t *>(rba_param_ptr(dev, RBA_PARAM_E2E_PACKAGE));
    if (!package)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "E2E package is empty");
    const char *type = K_hash_dict_get(package, "keytype");
    if (!type)
        return rba_fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "%s", "E2E key type is empty");
    if (K_str_icmp(type, "IngenicoRSA") != 0)
        return rba_fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (%s) not supported", type);
    return SM_NEXT;
}

} // namespace

// ------------------------------------------------------------ builders

K_state_machine_t *rba_sm_device_info()
{
    // The unit data must come first, because the stored serial number is compared with the one it
    // delivers. The store, acknowledgement and reset states run only when the two differ; the
    // encryption type is read in either case.
    return rba_machine("Device information", {
        kd_sm_st(DI_REQUEST, "Requesting general device information", di_request),
        kd_sm_st(DI_PARSE, "Parsing general device information", di_parse),
        kd_sm_st(DI_SERIAL_REQUEST, "Requesting stored serial number", serial_request),
        kd_sm_st(DI_SERIAL_READ, "Processing response", di_serial_read),
        kd_sm_st(DI_SERIAL_STORE, "Storing serial number", di_serial_store),
        kd_sm_st(DI_SERIAL_ACK, "Processing response", rba_state_ack),
        kd_sm_sub(DI_RESET, "Issuing reset", rba_sm_reset),
        kd_sm_st(DI_ENC_REQUEST, "Requesting device encryption type", di_enc_request),
        kd_sm_st(DI_ENC_READ, "Determining device encryption type", di_enc_read),
    });
}

K_state_machine_t *rba_sm_swap_check()
{
    // States 3 and 4 run only when the serial number differs or cannot be read. The device
    // information machine in state 3 also writes the attached terminal's number to it, so a later
    // check compares with the new terminal.
    return rba_machine("Checking for device swapped", {
        kd_sm_st(1, "Checking serial number", serial_request),
        kd_sm_st(2, "Processing response", swap_read),
        kd_sm_sub(3, "Getting device info", rba_sm_device_info),
        kd_sm_st(4, "Processing response", swap_report),
    });
}

K_state_machine_t *rba_sm_clear_pole()
{
    return rba_sm_request("Clear pole display", pole_clear, rba_state_ack);
}

K_state_machine_t *rba_sm_remove_card_wait()
{
    return rba_machine("Remove card wait", {
        kd_sm_st(RW_START, "Checking if card is inserted", rw_start),
        kd_sm_st(RW_QUERY, "Checking if card is inserted", rw_query),
        kd_sm_st(RW_READ, "Checking if card is inserted", rw_read),
        kd_sm_st(RW_END, "Checking if card is inserted", rw_end),
    });
}

K_state_machine_t *rba_sm_remove_card()
{
    // rc_read ends the machine when no card is in, so the forced reset and the long wait happen
    // only with a card inserted or an unclear answer.
    return rba_machine("Remove card", {
        kd_sm_st(1, "Checking if card is inserted", rc_start),
        kd_sm_st(2, "Checking if card is inserted", rw_query),
        kd_sm_st(3, "Checking if card is inserted", rc_read),
        kd_sm_sub(4, "Issuing reset", rba_sm_reset_force),
        kd_sm_sub(5, "Waiting for card removal", rba_sm_remove_card_wait),
    });
}

K_state_machine_t *rba_sm_set_datetime()
{
    // Each request is followed by its own acknowledgement state, so the date is sent only after
    // the time has been answered.
    return rba_machine("Set date time", {
        kd_sm_st(1, "Setting date and time", time_send),
        kd_sm_st(2, "Setting date and time", rba_state_ack),
        kd_sm_st(3, "Setting date and time", date_send),
        kd_sm_st(4, "Setting date and time", rba_state_ack),
    });
}

K_state_machine_t *rba_sm_print()
{
    return rba_machine("Print", {
        kd_sm_st(PR_START, "Starting print", print_start),
        kd_sm_st(PR_SEND, "Sending data", print_send),
        kd_sm_st(PR_ACK, "Parsing fast response", print_ack),
        kd_sm_st(PR_FINAL, "Parsing final response", print_final),
    });
}

K_state_machine_t *rba_sm_upload_file_op()
{
    return rba_machine("Upload file", {
        kd_sm_st(1, "Starting file upload", upload_start),
        kd_sm_sub(2, "Display wait message", rba_sm_display_string, pre_wait_message),
        kd_sm_sub(3, "Uploading", rba_sm_upload_file, nullptr, post_upload),
    });
}

K_state_machine_t *rba_sm_load_e2e_keys()
{
    // The type check stands first so that a package of another type does not reach the loader.
    return rba_machine("Load E2E keys", {
        kd_sm_st(1, "Determining E2E package type", e2e_type),
        kd_sm_sub(2, "Loading IngenicRSA E2E package", rba_sm_e2e_package_load),
        kd_sm_sub(3, "Display wait message", rba_sm_display_string, rba_pre_loading_message),
    });
}
