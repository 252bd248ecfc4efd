// The TCPX driver's device operations beside open and close: reboot, the
// terminal's date and time, saving the load id to the terminal's table,
// and the cancels of a card-reader wait that the payment machines run.
// Also the small helpers the prompt and payment machines share (the
// driver's delay timer, the result dictionary, a display request).
//
// Each request state sends one command and starts the op timer; each
// reply state reads the answer with tcpx_reply, waits while none came and
// checks the id and status.
#include <cstring>
#include <ctime>

#include "kstd/str.h"
#include "tcpx.h"

// ---------------------------------------------------------------- helpers

void tcpx_delay_start(KD_t *dev, uint64_t ms)
{
    // The delay timer is a one-shot whose callback runs the device's machine again, so a state
    // that starts it can wait and be called once more after ms. Without a driver record nothing
    // starts.
    if (tcpx_data_t *tcpx = tcpx_data(dev))
        K_event_timer_reset(tcpx->delay_timer, ms);
}

void tcpx_delay_stop(KD_t *dev)
{
    if (tcpx_data_t *tcpx = tcpx_data(dev))
        K_event_timer_stop(tcpx->delay_timer);
}

bool tcpx_delay_running(KD_t *dev)
{
    const tcpx_data_t *tcpx = tcpx_data(dev);
    return tcpx && K_event_timer_get_status(tcpx->delay_timer);
}

// The dictionary is made when the first value is stored, so an operation that reports nothing
// leaves dev->result_dict null; tcpx_result_get therefore tests for that before it looks up a key.
void tcpx_result_set(KD_t *dev, const char *key, const std::string &value)
{
    if (!dev->result_dict)
        dev->result_dict = K_hash_dict_create(0);
    K_hash_dict_insert(dev->result_dict, key, value.c_str());
}

// A missing dictionary, a missing key and a stored empty value all come back as "", so a caller
// cannot tell them apart.
std::string tcpx_result_get(KD_t *dev, const char *key)
{
    const char *v = dev->result_dict ? K_hash_dict_get(dev->result_dict, key) : nullptr;
    return v ? v : "";
}

void tcpx_send_display(KD_t *dev, const char *flags, const char *text, uint64_t ms)
{
    K_buf_t *data = K_buf_create(80);
    K_buf_add_str(data, flags);
    K_buf_add_str(data, "40");
    tcpx_text_lines_fs(dev, data, text ? text : "");
    // The body goes out by pointer and length as a view into the buffer, so the buffer must
    // outlive this call and is destroyed after it.
    tcpx_request(dev, "58", std::string_view(K_buf_str(data), K_buf_len(data)), ms);
    K_buf_destroy(data);
}

std::string tcpx_prompt(KD_t *dev, int id)
{
    const char *p = KD_msg_to_string(dev->language, id);
    return p ? p : "";
}

namespace {

KD_t *dev_of(void *data)
{
    return tcpx_dev(data);
}

bool is(const tcpx_reply_t &r, const char *id)
{
    return r.id == id;
}

// A reply state whose answer must be id with status "0".
int ok_reply(KD_t *dev, const char *op_text, const char *id, const char *failure)
{
    tcpx_reply_t reply;
    // Zero means no answer has come yet and the state is to be called again; a negative value ends
    // the machine; otherwise reply is filled and can be checked.
    const int got = tcpx_reply(dev, op_text, reply);
    if (got == 0)
        return SM_WAIT;
    if (got < 0)
        return SM_ERROR;
    // Both must match: an answer to another request is as much a failure as a status other than
    // '0', and either ends with the caller's failure text.
    if (!is(reply, id) || reply.status != '0')
        return tcpx_fail(dev, "%s", failure);
    return SM_NEXT;
}

constexpr uint8_t CARD_INSERT = 7;
constexpr uint8_t CARD_HYBRID = 5;
constexpr uint8_t CARD_SUB_CANCEL = 18;
constexpr int PROMPT_REBOOTING = 58;

} // namespace

// ---------------------------------------------------------------- reboot

namespace {

int reboot_text_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // slot_reboot clears the operation parameters before it installs the machine, so the text has
    // to be set here, just before the display sub-machine that needs it.
    op_param_set_str(dev, TCPX_PARAM_PROMPT_TEXT, tcpx_prompt(dev, PROMPT_REBOOTING));
    return 1;
}

int reboot_send(void *data, uint32_t *)
{
    tcpx_request(dev_of(data), "ER", "");
    return SM_NEXT;
}

int reboot_reply(void *data, uint32_t *)
{
    return ok_reply(dev_of(data), "reboot", "ER", "reboot failed");
}

} // namespace

// The machine ends with the terminal's acknowledgement and has no state that waits for the restart
// itself.
K_state_machine_t *tcpx_sm_reboot()
{
    return tcpx_sm_build("reboot", {
        {.id = 1, .name = "Displaying reboot message", .sub = tcpx_sm_display_message, .pre = reboot_text_pre},
        {.id = 2, .name = "Requesting device reboot", .handler = reboot_send},
        {.id = 3, .name = "Receiving reboot ack, about to go down", .handler = reboot_reply},
    });
}

// ---------------------------------------------------------------- date and time

bool tcpx_datetime_text(int64_t seconds, std::string &text)
{
    // Zero counts as invalid too, so an unset time cannot send the terminal to 1970.
    if (seconds <= 0)
        return false;
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    // The conversion uses the host's local time zone, so the terminal shows local time and not
    // UTC.
    if (!localtime_r(&t, &tm))
        return false;
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: 5 March 2024, 14:07:09
    // becomes 20240305140709.
    K_snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    // The text must have exactly 14 digits. A year of 10000 or later prints five digits, makes 15
    // and is refused.
    return text.size() == 14;
}

namespace {

int datetime_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    std::string when;
    // A parameter that was not stored and a time that cannot be written as 14 digits are refused
    // alike, before a request goes to the terminal.
    if (!op_param_has(dev, TCPX_PARAM_TIMESTAMP) ||
        !tcpx_datetime_text(op_param_i64(dev, TCPX_PARAM_TIMESTAMP), when)) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "timestamp is invalid");
        return SM_ERROR;
    }
    tcpx_request(dev, "6T", "1" + when);
    return SM_NEXT;
}

int datetime_reply(void *data, uint32_t *)
{
    return ok_reply(dev_of(data), "set date/time", "6T", "set date/time failed");
}

} // namespace

K_state_machine_t *tcpx_sm_set_datetime()
{
    return tcpx_sm_build("set date and time", {
        {.id = 1, .name = "Setting date and time", .handler = datetime_send},
        {.id = 2, .name = "Checking result of set date/time request", .handler = datetime_reply},
    });
}

// ---------------------------------------------------------------- save loadid

namespace {

int loadid_delete_send(void *data, uint32_t *)
{
    // The old records are deleted before the new one is written. If the delete is refused, the
    // machine ends in the reply state and the save is not sent.
    tcpx_request(dev_of(data), "60", "2FF");
    return SM_NEXT;
}

int loadid_delete_reply(void *data, uint32_t *)
{
    return ok_reply(dev_of(data), "loadid delete", "60", "loadid delete all old records failed");
}

int loadid_save_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // The null AID asks for the value of the terminal as a whole, not of one card application.
    const char *given = load_get_emvfield(dev->load_config, nullptr, KD_EMVFIELD_LOAD_ID, 0);
    const std::string loadid = tcpx_text_clean(given ? given : "", false);
    // A longer id must stop here, because the resize below would otherwise cut it silently and the
    // terminal would hold a different id.
    if (loadid.size() > TCPX_LOADID_RECORD) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "loadid too long (must be < 300 chars, was %d)",
                       static_cast<int>(loadid.size()));
        return SM_ERROR;
    }
    // slot_get_loadidentifier answers from this entry without asking the terminal, so it has to
    // follow what is saved.
    if (tcpx_data_t *tcpx = tcpx_data(dev))
        K_hash_dict_insert(tcpx->info, "loadid", loadid.c_str());
    dev_log(dev, KD_LOG_INFO, "Saving loadid to device: %s", loadid.c_str());
    std::string record = "1" + loadid;
    // The request has a fixed size of one leading character plus TCPX_LOADID_RECORD bytes; a
    // shorter id is filled with zero bytes, and no id at all gives a record of zeros.
    record.resize(1 + TCPX_LOADID_RECORD, '\0');
    tcpx_request(dev, "60", record);
    return SM_NEXT;
}

int loadid_save_reply(void *data, uint32_t *)
{
    return ok_reply(dev_of(data), "loadid save", "60", "loadid save to table failed");
}

} // namespace

K_state_machine_t *tcpx_sm_save_loadid()
{
    return tcpx_sm_build("save loadid", {
        {.id = 3, .name = "Requesting delete of all existing records", .handler = loadid_delete_send},
        {.id = 4, .name = "Receiving delete all ack", .handler = loadid_delete_reply},
        {.id = 5, .name = "Requesting save of current loadid to device data", .handler = loadid_save_send},
        {.id = 6, .name = "Receiving acknowledgment of loadid save to device data", .handler = loadid_save_reply},
    });
}

// ---------------------------------------------------------------- reader waits

namespace {

int insert_cancel_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // This cancel and the hybrid one test the model in opposite ways, so for a given device one of
    // them sends and the other finishes without a request.
    if (tcpx_model_is_iup250(dev))
        return SM_DONE;
    tcpx_card_cmd_send(dev, CARD_INSERT, CARD_SUB_CANCEL);
    tcpx_timer_start(dev, 5000);
    return SM_NEXT;
}

// Shared reply state of both cancels; expect is the command number the answer must carry.
int card_cancel_reply(KD_t *dev, uint8_t expect, const char *failure)
{
    uint8_t command = 0, status = 0;
    int ok = 1;
    K_parser_t *msg = get_card_message(dev, &command, &status, &ok, "cancel card wait");
    // A null message has two meanings, told apart by ok: still set means nothing has arrived,
    // cleared means the wait failed.
    if (!msg && ok)
        return SM_WAIT;
    // The timer from the send state is stopped before the result is judged, so success, refusal
    // and failure all leave it stopped.
    tcpx_timer_stop(dev);
    if (!msg)
        return SM_ERROR;
    // The command and status are already in local variables, so the parser can go before the check
    // and no return path leaks it.
    K_parser_destroy(msg);
    if (command != expect || status != 0)
        return tcpx_fail(dev, "%s", failure);
    return SM_NEXT;
}

int insert_cancel_reply(void *data, uint32_t *)
{
    return card_cancel_reply(dev_of(data), CARD_INSERT, "cancel insert failed");
}

int hybrid_cancel_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (!tcpx_model_is_iup250(dev))
        return SM_DONE;
    tcpx_card_cmd_send(dev, CARD_INSERT, CARD_SUB_CANCEL);
    tcpx_timer_start(dev, 5000);
    return SM_NEXT;
}

int hybrid_cancel_reply(void *data, uint32_t *)
{
    return card_cancel_reply(dev_of(data), CARD_HYBRID, "cancel hybrid swipe/insert failed");
}

} // namespace

K_state_machine_t *tcpx_sm_stop_insert_wait()
{
    return tcpx_sm_build("stop waiting for card insert", {
        {.id = 3, .name = "Requesting card insert cancel", .handler = insert_cancel_send},
        {.id = 4, .name = "Receiving card insert cancel ack", .handler = insert_cancel_reply},
    });
}

K_state_machine_t *tcpx_sm_stop_hybrid_wait()
{
    return tcpx_sm_build("stop waiting for hybrid card swipe/insert", {
        {.id = 5, .name = "Request hybrid card swipe/insert cancel", .handler = hybrid_cancel_send},
        {.id = 6, .name = "Recieve hybrid card swipe/insert cancel ack", .handler = hybrid_cancel_reply},
    });
}
