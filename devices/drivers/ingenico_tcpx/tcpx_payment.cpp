// The TCPX driver's payments: payment start (the prompt and the card
// readers, swipe decoding, chip insert), the contact EMV transaction with
// VEGA (start, continue, complete, cancel) and "begin", which runs start
// and continue in one.
//
// EMV commands go out with tcpx_emv_cmd_send and then to the machine's
// "receiving ack" state, which goes on to its "receiving message" state;
// that one branches by VEGA's service code to the state that answers.
//
// Invariant: payment_active is set from the moment EMV start is sent until
// VEGA stops the transaction or the driver cancels it; card data (tracks,
// EMV tags) reach the result only, never a log line.
#include <cstring>

#include "kstd/str.h"
#include "tcpx.h"

namespace {

KD_t *dev_of(void *data)
{
    return tcpx_dev(data);
}

// The card codes are used in both directions: the wait_ states send them with tcpx_card_cmd_send,
// and payment_action compares them with the code of the card message that comes back. Changing one
// here changes the request and the match together.
constexpr uint8_t CARD_SWIPE = 4;
constexpr uint8_t CARD_HYBRID = 5;
constexpr uint8_t CARD_INSERT = 7;
constexpr uint8_t SUB_SWIPE = 3;
constexpr uint8_t SUB_INSERT = 7;

// Kept in TCPX_PARAM_CARD_ACTION by payment_action and compared for equality, not tested as bits.
// ACTION_VEGA means that a VEGA message arrived in place of a swipe or an insert.
enum : uint64_t {
    ACTION_SWIPE = 1,
    ACTION_CHIP = 2,
    ACTION_VEGA = 4,
};

// Service codes name both the commands sent to VEGA and the messages received from it. The meaning
// depends on the stage: SC_CONFIRM asks for the application to be confirmed during EMV start, but
// carries the offline PIN result during EMV continue.
enum : uint8_t {
    SC_INIT = 0,
    SC_START = 2,
    SC_SELECT_APP = 3,
    SC_SELECT_LANG = 5,
    SC_GET_AMOUNT = 6,
    SC_CONFIRM = 7,
    SC_RELEASE_SSA = 9,
    SC_PREV_AMOUNT = 10,
    SC_GO_ONLINE = 14,
    SC_STOP = 17,
    SC_CALL_BACK = 18,
    SC_CVM_LIST = 20,
};

constexpr int PROMPT_PLEASE_WAIT = 42;
constexpr int PROMPT_CHEQUING = 43;
constexpr int PROMPT_SAVINGS = 44;
constexpr int PROMPT_SELECT_ACCOUNT = 45;
constexpr int PROMPT_SELECT_LANGUAGE = 62;
constexpr int PROMPT_SELECT_APP = 64;
constexpr int PROMPT_APP_OK = 65;
constexpr int PROMPT_PIN_ERROR = 68;
constexpr int PROMPT_LAST_PIN_TRY = 69;

// Fails with a result code of the caller's choice. The text goes through "%s", so a percent sign
// in it is not taken as a format.
int fail_code(KD_t *dev, KD_result_t code, const char *text)
{
    tcpx_set_error(dev, code, "%s", text);
    return SM_ERROR;
}

uint64_t ifaces(KD_t *dev)
{
    return op_param_u64(dev, TCPX_PARAM_INTERFACES);
}

// Runs a sub-machine with its failures told only: a tidy-up inside a
// clean-up must not change the outcome the operation already has.
int quiet_pre(void *data, int *, uint32_t *)
{
    // The flag stays set until quiet_post removes it, so a state that uses this as its .pre needs
    // quiet_post as its .post. Without it, later cancels in the same operation would run quietly
    // too.
    op_param_set_flag(dev_of(data), TCPX_PARAM_CANCEL_QUIET, true);
    return 1;
}

// The sub-machine's status is ignored on purpose: the clean-up goes on to its next step even when
// this one failed.
int quiet_post(void *data, int, uint32_t *)
{
    op_param_remove(dev_of(data), TCPX_PARAM_CANCEL_QUIET);
    return SM_NEXT;
}

bool chip_came(KD_t *dev)
{
    return op_param_u64(dev, TCPX_PARAM_CARD_ACTION) == ACTION_CHIP;
}

// Returning 0 skips the state. Once a chip card is in, the insert request has had its answer and
// there is no wait left to stop.
int unless_chip_pre(void *data, int *, uint32_t *)
{
    return chip_came(dev_of(data)) ? 0 : 1;
}

// The chip test comes before quiet_pre, so a skipped state does not set the quiet flag.
int unless_chip_quiet_pre(void *data, int *status, uint32_t *next)
{
    if (chip_came(dev_of(data)))
        return 0;
    return quiet_pre(data, status, next);
}

} // namespace

// ---------------------------------------------------------------- swipe

int tcpx_swipe_decode(KD_t *dev, uint8_t status, const uint8_t *data, size_t len)
{
    // Returns 1 when the tracks were stored and 0 after setting the error, which payment_action
    // turns into SM_NEXT or SM_ERROR. A nonzero reader status ends here before the data is looked
    // at. What the reader or the track characters got wrong is KD_RESULT_BADREAD, while a response
    // with a broken layout is KD_RESULT_DEVICE_ERROR.
    if (status != 0) {
        const char *why = nullptr;
        switch (status) {
        case 1: why = "parity error"; break;
        case 2: why = "LRC error"; break;
        case 3: why = "unknown first character"; break;
        case 4: why = "end of track not found"; break;
        case 250: why = "no MSR reader on device"; break;
        default: break;
        }
        if (why)
            tcpx_set_error(dev, KD_RESULT_BADREAD, "swipe failed: %s", why);
        else
            tcpx_set_error(dev, KD_RESULT_BADREAD, "swipe failed with unrecognized status code (0x%02X)", status);
        return 0;
    }
    // Track 2 length and bytes; then, when present, track 1 status,
    // length and bytes (a reader without track 1 may leave them out).
    if (len < 1) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "payment start failed: invalid swipe response");
        return 0;
    }
    // Walks the response by offset. For the bytes 03 01 02 03 00 02 21 22, track 2 has length 3 at
    // offset 0 and its data at 1 to 3, the track 1 status is at 4, its length 2 at 5 and its data
    // at 6 and 7.
    size_t at = 0;
    const size_t t2len = data[at++];
    // The length is checked against what remains instead of adding it to the offset. The offset
    // does not pass len, so the subtraction can't wrap below zero, and the same holds for the
    // track 1 check further down.
    if (len - at < t2len) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "payment start failed: track2 data truncated in swipe response");
        return 0;
    }
    const uint8_t *t2 = data + at;
    at += t2len;
    // These defaults make a response that ends right after track 2 read as a good, empty track 1,
    // so it passes the checks below and adds nothing to the result.
    uint8_t t1status = 0;
    size_t t1len = 0;
    const uint8_t *t1 = nullptr;
    if (at < len)
        t1status = data[at++];
    if (at < len)
        t1len = data[at++];
    if (len - at < t1len) {
        tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "payment start failed: track1 data truncated in swipe response");
        return 0;
    }
    t1 = data + at;
    // Track 2 carries the characters 0x30-0x3F, track 1 0x20-0x5F: a byte
    // outside them is no track character (a reader fault, or not a swipe).
    for (size_t i = 0; i < t2len; ++i)
        if (t2[i] > 0x0F) {
            tcpx_set_error(dev, KD_RESULT_BADREAD, "%s", "swipe failed: invalid character in track data");
            return 0;
        }
    // A track 1 that the reader marked as bad is not checked here and is left out of the text
    // below, so the swipe can still succeed on track 2 alone.
    for (size_t i = 0; t1status == 0 && i < t1len; ++i)
        if (t1[i] > 0x3F) {
            tcpx_set_error(dev, KD_RESULT_BADREAD, "%s", "swipe failed: invalid character in track data");
            return 0;
        }
    // Rebuilds the usual text form, with '%' and '?' around track 1 and ';' and '?' around track
    // 2. The reader sends each character less its base: a track 1 byte 0x22 becomes 0x42, 'B', and
    // a track 2 byte 0x0D becomes 0x3D, '='. The range checks above keep the sums at or below 0x5F
    // and 0x3F.
    std::string track;
    if (t1len > 0 && t1status == 0) {
        track += '%';
        for (size_t i = 0; i < t1len; ++i)
            track += static_cast<char>(t1[i] + 0x20);
        track += '?';
    }
    if (t2len > 0) {
        track += ';';
        for (size_t i = 0; i < t2len; ++i)
            track += static_cast<char>(t2[i] + 0x30);
        track += '?';
    }
    tcpx_result_set(dev, "trackdata", track);
    return 1;
}

// ---------------------------------------------------------------- payment text

std::string tcpx_payment_text(KD_t *dev, uint64_t txn_type, int64_t amount, uint32_t interfaces)
{
    // Builds one line from the transaction type and the amount, then the card entry text,
    // separated by TCPX_FS. A type or an amount of 0 is left out of the line.
    std::string line;
    if (txn_type != 0) {
        const char *t = prompt_txn_type(dev->language, static_cast<int>(txn_type));
        line += t ? t : "";
        line += ' ';
    }
    if (amount != 0) {
        // The amount is in hundredths and is split without its sign, which is printed separately.
        // For -1250 the value is 1250, the text is "-12.50" and the dollar form "$-12.50".
        const uint64_t a = static_cast<uint64_t>(amount < 0 ? -amount : amount);
        char text[40];
        K_snprintf(text, sizeof text, "%s%llu.%02llu", amount < 0 ? "-" : "", static_cast<unsigned long long>(a / 100),
                   static_cast<unsigned long long>(a % 100));
        const std::string dollars = std::string("$") + text;
        // An amount has at most 14 characters of room. For 1234567890123 the text "12345678901.23"
        // has exactly 14, so the dollar form with 15 is dropped and the bare number is shown. A
        // longer number is left out altogether, because a cut one would show a wrong amount.
        if (dollars.size() <= 14)
            line += dollars;
        else if (std::strlen(text) <= 14)
            line += text;
    }
    std::string out = line;
    // A line of up to 16 characters is followed by two separators, a longer one by a single
    // separator. A line of 11 characters therefore has an empty field between it and the card
    // entry text, and one of 17 does not.
    if (line.size() <= 16)
        out += TCPX_FS;
    out += TCPX_FS;
    const char *entry = prompt_card_entry(dev, interfaces);
    out += entry ? entry : "";
    return out;
}

// ---------------------------------------------------------------- payment start

namespace {

// Sets the time limit for the whole card entry before any reader is asked. payment_action stops
// the timer when the entry ends, but not when another key only brings the prompt back.
int entry_timer(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // -1 stands for "not given". A negative value from the caller ends up the same way, since only
    // values above 0 are used as a time and the rest get 150000.
    const int64_t ms = op_param_has(dev, TCPX_PARAM_ENTRY_TIMEOUT) ? op_param_i64(dev, TCPX_PARAM_ENTRY_TIMEOUT) : -1;
    // None given: the default. 0: the caller waits for the card until it
    // cancels the payment.
    if (ms == 0)
        tcpx_timer_stop(dev);
    else
        tcpx_timer_start(dev, ms > 0 ? static_cast<uint64_t>(ms) : 150000);
    return SM_NEXT;
}

// On the iUP250 this state and wait_insert do nothing, because wait_hybrid makes a single request
// for both. On the other models swipe and insert are requested separately, each only if its
// interface is enabled.
int wait_swipe(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (!tcpx_model_is_iup250(dev) && (ifaces(dev) & KD_IFACE_MSR))
        tcpx_card_cmd_send(dev, CARD_SWIPE, SUB_SWIPE);
    return SM_NEXT;
}

int wait_insert(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (!tcpx_model_is_iup250(dev) && (ifaces(dev) & KD_IFACE_CONTACT))
        tcpx_card_cmd_send(dev, CARD_INSERT, SUB_INSERT);
    return SM_NEXT;
}

// One request serves both interfaces, so it goes out if either is enabled. Which of them the
// customer used is sorted out in payment_action from the status of the answer.
int wait_hybrid(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (tcpx_model_is_iup250(dev) && (ifaces(dev) & (KD_IFACE_MSR | KD_IFACE_CONTACT)))
        tcpx_card_cmd_send(dev, CARD_HYBRID, SUB_SWIPE);
    return SM_NEXT;
}

// Sends the prompt as message "58". payment_action expects the same id on the answer and fails the
// payment on another one, so the two must change together.
int payment_prompt(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    const std::string text = tcpx_payment_text(dev, op_param_u64(dev, TCPX_PARAM_TXN_TYPE),
                                               op_param_i64(dev, TCPX_PARAM_AMOUNT),
                                               static_cast<uint32_t>(ifaces(dev)));
    // The entry timer set by the first state keeps running: the prompt
    // shown again after a key does not lengthen the card entry.
    K_buf_t *buf = K_buf_create(80);
    K_buf_add_str(buf, "A040");
    tcpx_text_lines_fs(dev, buf, text.c_str());
    tcpx_msg_send(dev, "58", K_buf_data(buf), K_buf_len(buf));
    K_buf_destroy(buf);
    return SM_NEXT;
}

// Sets *rc in all cases: KD_RESULT_FAILURE_ICC, except for '1', where the card was removed.
// Returns null for a code it has no text for, and the caller then reports the number. Mind that
// 0x04 is a raw value while the others are characters: '4' is 0x34, another error.
const char *insert_error(uint8_t code, KD_result_t *rc)
{
    *rc = KD_RESULT_FAILURE_ICC;
    switch (code) {
    case 0x04: return "couldn't access chip";
    case '1': *rc = KD_RESULT_CARDREMOVED; return "smart card removed";
    case '2': return "write or comparison error";
    case '3': return "electrical problem";
    case '4': return "communications error";
    case '6': return "unknown character format";
    case '8': return "mute chip (no communication from card)";
    case 'G': return "problem during power on";
    case 'H': return "physical problem with ICC interface";
    default: return nullptr;
    }
}

// Waits for whichever comes first: a key at the prompt, a card message or a message from VEGA.
// Without a message, ok tells a wait that goes on from one that failed. A card or VEGA message is
// recorded in TCPX_PARAM_CARD_ACTION, which the later states, the clean-up and EMV continue read.
int payment_action(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    tcpx_message_t rec;
    int ok = 1;
    K_parser_t *msg = get_message(dev, &rec, &ok, "receive payment action", 0);
    if (!msg)
        return ok ? SM_WAIT : SM_ERROR;
    // The data is copied out before the parser is destroyed, because K_parser_peek points into the
    // parser's own memory.
    const std::string rest(reinterpret_cast<const char *>(K_parser_peek(msg)), K_parser_remaining(msg));
    K_parser_destroy(msg);
    // This branch is the answer to the prompt. The timer is stopped separately on each path that
    // ends the payment, since the path for another key must leave it running.
    if (rec.kind == TCPX_MSG_GENERIC) {
        if (std::strcmp(rec.id, "58") != 0) {
            tcpx_timer_stop(dev);
            return tcpx_fail(dev, "%s", "receive payment action failed: invalid basic response message type");
        }
        if (rec.status != '0' || rest.empty()) {
            tcpx_timer_stop(dev);
            return tcpx_fail(dev, "%s", "prompt display failed");
        }
        // 'D' and 'E' cancel the payment. Any other first character goes back to state 7, which is
        // the id of the prompt state in tcpx_sm_payment_start and has to stay the same there.
        if (rest[0] == 'D' || rest[0] == 'E') {
            tcpx_timer_stop(dev);
            return fail_code(dev, KD_RESULT_CANCEL, "Canceled");
        }
        *next = 7; // another key: the prompt again, the entry timer runs on
        return SM_NEXT;
    }
    // From here on each path ends the card entry, so the timer can be stopped once for all of
    // them.
    tcpx_timer_stop(dev);
    const auto *bytes = reinterpret_cast<const uint8_t *>(rest.data());
    if (rec.kind == TCPX_MSG_CARD) {
        if (rec.code == CARD_SWIPE) {
            op_param_set_u64(dev, TCPX_PARAM_CARD_ACTION, ACTION_SWIPE);
            dev_log(dev, KD_LOG_INFO, "%s", "Magswipe received!");
            return tcpx_swipe_decode(dev, rec.status, bytes, rest.size()) ? SM_NEXT : SM_ERROR;
        }
        if (rec.code == CARD_HYBRID) {
            // For the hybrid reader, status 1 means a chip card, and it counts only if the contact
            // interface is enabled. Any other answer is handled as a swipe.
            if (rec.status == 1 && (ifaces(dev) & KD_IFACE_CONTACT)) {
                op_param_set_u64(dev, TCPX_PARAM_CARD_ACTION, ACTION_CHIP);
                return SM_NEXT;
            }
            op_param_set_u64(dev, TCPX_PARAM_CARD_ACTION, ACTION_SWIPE);
            dev_log(dev, KD_LOG_INFO, "%s", "Magswipe received!");
            tcpx_result_set(dev, "emv_fallback", "chipmalfunction");
            if (rest.empty())
                return tcpx_fail(dev, "%s", "payment start failed: invalid swipe response");
            // In a hybrid answer the swipe's own status is the first data byte, so the track data
            // starts one byte later than in a plain swipe answer. The test for empty data above is
            // what makes reading bytes[0] valid.
            return tcpx_swipe_decode(dev, bytes[0], bytes + 1, rest.size() - 1) ? SM_NEXT : SM_ERROR;
        }
        if (rec.code == CARD_INSERT) {
            // Recorded before the insert code is checked. After a failed insert the clean-up
            // therefore still sees that a chip came and does not cancel an insert request that was
            // already answered.
            op_param_set_u64(dev, TCPX_PARAM_CARD_ACTION, ACTION_CHIP);
            // A nonzero status is itself the code. With status 0 the code is the second data byte,
            // so status 0 with the data 00 30 gives '0', a good insert. If the data is too short
            // the code becomes 0, which ends as an unknown error below.
            uint8_t code = rec.status;
            if (code == 0)
                code = rest.size() >= 2 ? bytes[1] : 0;
            if (code == '0' || code == '5' || code == '7')
                return SM_NEXT;
            KD_result_t rc;
            if (const char *why = insert_error(code, &rc)) {
                tcpx_set_error(dev, rc, "card insert failed: %s", why);
                return SM_ERROR;
            }
            tcpx_set_error(dev, KD_RESULT_FAILURE_ICC, "card insert failed with unknown error code (0x%02X)", code);
            return SM_ERROR;
        }
        return tcpx_fail(dev, "%s", "receive payment action failed: invalid card response message type");
    }
    // VEGA spoke before a card was reported. The payment start then ends without starting the
    // contact transaction, and continue_callback later goes straight to waiting for VEGA's
    // message.
    if (rec.kind == TCPX_MSG_VEGA_ASYNC) {
        op_param_set_u64(dev, TCPX_PARAM_CARD_ACTION, ACTION_VEGA);
        return SM_NEXT;
    }
    return tcpx_fail(dev, "%s", "receive payment action failed: invalid response message type");
}

// A swipe or a chip has already answered the hybrid request, so there is nothing to cancel. In the
// other cases, such as a message from VEGA, the request may still be open and the state runs.
int hybrid_cancel_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = dev_of(data);
    const uint64_t a = op_param_u64(dev, TCPX_PARAM_CARD_ACTION);
    return a == ACTION_SWIPE || a == ACTION_CHIP ? 0 : 1;
}

// Only a chip goes on to the contact transaction. After a swipe the track data is already in the
// result, so SM_DONE ends the payment start here.
int branch_action(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (!chip_came(dev))
        return SM_DONE;
    dev_log(dev, KD_LOG_INFO, "%s", "Starting EMV contact transaction");
    return SM_NEXT;
}

// start_tags ends a good EMV start with SM_DONE. Any other end of that machine counts as a failure
// of the payment start.
int contact_post(void *, int status, uint32_t *)
{
    return status == SM_DONE ? SM_DONE : SM_ERROR;
}

// Takes back the prompt and the reader requests after a payment start that did not finish. The
// insert step is skipped if a chip came, and otherwise runs with the quiet flag, so its own
// failure does not replace the error already set.
K_state_machine_t *payment_start_cleanup()
{
    return tcpx_sm_build("cleanup", {
        {.id = 17, .name = "cancel prompt/swipe", .sub = tcpx_sm_cancel_quiet},
        {.id = 18, .name = "cancel insert", .sub = tcpx_sm_stop_insert_wait, .pre = unless_chip_quiet_pre,
         .post = quiet_post},
    });
}

} // namespace

K_state_machine_t *tcpx_sm_payment_start()
{
    // The requests to the readers go out before the prompt, so the readers are already waiting
    // when the customer is asked for the card. After the action, what is still open on the
    // terminal is cancelled before branch_action decides about EMV, so that late answers do not
    // mix with the transaction.
    return tcpx_sm_build("payment start", {
        {.id = 1, .name = "starting entry timer", .handler = entry_timer, .cleanup = payment_start_cleanup},
        {.id = 2, .name = "requesting wait for mag swipe", .handler = wait_swipe},
        {.id = 3, .name = "requesting wait for insert", .handler = wait_insert},
        {.id = 4, .name = "requesting wait for hybrid swipe/insert", .handler = wait_hybrid},
        {.id = 7, .name = "displaying prompt", .handler = payment_prompt},
        {.id = 8, .name = "receiving payment action", .handler = payment_action},
        {.id = 9, .name = "cancel prompt/swipe", .sub = tcpx_sm_cancel},
        {.id = 11, .name = "cancel insert", .sub = tcpx_sm_stop_insert_wait, .pre = unless_chip_pre},
        {.id = 10, .name = "cancel hybrid swipe/insert", .sub = tcpx_sm_stop_hybrid_wait, .pre = hybrid_cancel_pre},
        {.id = 14, .name = "branch by action", .handler = branch_action},
        {.id = 15, .name = "start contact EMV", .sub = tcpx_sm_emv_contact_start, .post = contact_post},
    });
}

// ---------------------------------------------------------------- VEGA helpers

namespace {

// The async wait of a "receiving message" state: the reason code and the
// data kept in the op parameters. SM_NEXT with *scode set.
int vega_message(KD_t *dev, const char *op_text, uint8_t *scode)
{
    // 255 is the value for "no reason given", and need_reason_255 relies on it.
    uint8_t reason = 255;
    K_parser_t *vdata = nullptr;
    uint32_t closed = 0;
    const int rc = tcpx_async_msg_wait(dev, op_text, scode, &reason, &vdata, &closed);
    // While the wait goes on, or when it fails, the reason and data kept from the previous message
    // stay as they are.
    if (rc != SM_NEXT)
        return rc;
    op_param_set_u64(dev, TCPX_PARAM_REASON_CODE, reason);
    // The operation now owns the parser and destroys it through the callback. If the message has
    // no data, the old parameter is removed, so that the next state can't take the data of an
    // earlier message for this one's.
    if (vdata)
        op_param_set_ptr(dev, TCPX_PARAM_VEGA_DATA, vdata, [](void *p) { K_parser_destroy(static_cast<K_parser_t *>(p)); });
    else
        op_param_remove(dev, TCPX_PARAM_VEGA_DATA);
    dev_log(dev, KD_LOG_DEBUG, "Received SCODE = %s", tcpx_scode_name(*scode));
    return SM_NEXT;
}

unsigned reason_of(KD_t *dev)
{
    return static_cast<unsigned>(op_param_u64(dev, TCPX_PARAM_REASON_CODE, 255));
}

// The parser is borrowed and must not be destroyed by the caller. It is null if the last message
// had no data. Its read position is shared: tags_to_icc and aid_list_parse use the data up, and a
// second pass would find nothing.
K_parser_t *vega_data(KD_t *dev)
{
    return static_cast<K_parser_t *>(op_param_ptr(dev, TCPX_PARAM_VEGA_DATA));
}

// Copies the remaining data without moving the read position. No data gives an empty string, so
// callers can't tell it from a message with empty data.
std::string vega_text(KD_t *dev)
{
    K_parser_t *p = vega_data(dev);
    if (!p)
        return "";
    return std::string(reinterpret_cast<const char *>(K_parser_peek(p)), K_parser_remaining(p));
}

// For requests that should come without a reason. Another value means VEGA is at a different step
// than the driver expects, so the state fails instead of answering.
bool need_reason_255(KD_t *dev)
{
    const unsigned r = reason_of(dev);
    if (r == 255)
        return true;
    tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", r);
    return false;
}

int unexpected_scode(KD_t *dev, uint8_t scode)
{
    return tcpx_fail(dev, "Received message with unexpected service code: %s (0x%02X)", tcpx_scode_name(scode), scode);
}

// The VEGA tags of the last message merged into "icc"; false after the
// failure text.
bool tags_to_icc(KD_t *dev, const char *log_format, const char *failure, std::string *kept)
{
    // Converts one tag at a time into its own buffer, so that vpos marks where that tag's value
    // begins and the log can take just the part before it. If a tag can't be parsed, the function
    // returns before "icc" is touched, so no partial list gets there. Missing or empty data counts
    // as success with an empty list.
    K_parser_t *p = vega_data(dev);
    std::string tlv;
    while (p && !K_parser_empty(p)) {
        K_buf_t *one = K_buf_create(64);
        size_t vpos = 0, vlen = 0;
        const bool ok = tcpx_vega_tags_to_tlv(p, one, &vpos, &vlen);
        if (!ok) {
            K_buf_destroy(one);
            tcpx_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", failure);
            return false;
        }
        const std::string text(K_buf_str(one), K_buf_len(one));
        K_buf_destroy(one);
        // The tag alone reaches the log: values may be card data.
        dev_log(dev, KD_LOG_DEBUG, log_format, text.substr(0, vpos).c_str());
        tlv += text;
    }
    if (!tlv.empty())
        op_result_set_icc(dev, tlv.c_str(), 1);
    if (kept)
        *kept = tlv;
    return true;
}

// A language code from VEGA or the menu made the device's language.
void language_set(KD_t *dev, const std::string &code)
{
    // Without a code the current language stays. Only "en", "fr" and "es" are known, in upper or
    // lower case. An unknown code is logged and ignored, it does not fail the transaction.
    if (code.empty())
        return;
    const char *cur = lang_to_str(dev->language);
    int lang = -1;
    if (K_str_icmp(code.c_str(), "en") == 0)
        lang = KD_LANG_EN;
    else if (K_str_icmp(code.c_str(), "fr") == 0)
        lang = KD_LANG_FR;
    else if (K_str_icmp(code.c_str(), "es") == 0)
        lang = KD_LANG_ES;
    const std::string shown = tcpx_text_clean(code, false);
    if (lang < 0) {
        dev_log(dev, KD_LOG_WARN, "Requested language \"%s\" is unsupported, keeping current language setting \"%s\".",
                shown.c_str(), cur);
        return;
    }
    if (lang == static_cast<int>(dev->language)) {
        dev_log(dev, KD_LOG_INFO, "Current language \"%s\" was chosen", cur);
        return;
    }
    const std::string from = cur;
    dev->language = static_cast<KD_language_t>(lang);
    // The "language" result is set only on a real change, so the caller can take its presence as
    // the sign that the customer's language differs from the one set before.
    tcpx_result_set(dev, "language", lang_to_str(lang));
    dev_log(dev, KD_LOG_INFO, "Changing language from \"%s\" to \"%s\" due to card or user request.", from.c_str(),
            lang_to_str(lang));
}

// Sends an EMV command and goes to the ack state.
int emv_send(KD_t *dev, uint8_t scode, uint8_t sub, const uint8_t *data, size_t len, uint32_t ack_state,
             uint32_t *next, uint64_t resend = 0)
{
    // If sending fails, *next is left alone and the state ends with SM_ERROR. Each stage passes
    // its own ack state, because the ids differ between the machines.
    if (tcpx_emv_cmd_send(dev, scode, sub, data, len, resend) != 1)
        return SM_ERROR;
    *next = ack_state;
    return SM_NEXT;
}

// Once the ack is in, the timer is started again with the time allowed for VEGA's next message.
// EMV start and continue give 150000, since the customer may be choosing or entering a PIN, and
// EMV complete gives 5000.
int ack_state(KD_t *dev, const char *op_text, uint64_t then_ms)
{
    const int rc = tcpx_emv_ack_wait(dev, op_text);
    if (rc == SM_NEXT)
        tcpx_timer_start(dev, then_ms);
    return rc;
}

// The ends of a transaction VEGA stopped that every stage shares.
int stop_common(KD_t *dev, unsigned reason, const char *early, uint32_t *next, uint32_t tags_state)
{
    // VEGA has ended the transaction whatever the reason, so the flag goes first, and no path
    // below can leave it set.
    op_param_remove(dev, TCPX_PARAM_PAYMENT_ACTIVE);
    switch (reason) {
    case 0: return fail_code(dev, KD_RESULT_CANCEL, "canceled");
    case 3:
        // A decline does not fail at once. The flag is set and the tags state runs first, so the
        // card's data reaches the result, and only then does that state report the decline.
        // Reasons 2 and 4 take the same way without the flag and end well.
        op_param_set_flag(dev, TCPX_PARAM_CARD_DECLINED, true);
        *next = tags_state;
        return SM_NEXT;
    case 2:
    case 4: *next = tags_state; return SM_NEXT;
    case 156:
    case 161:
    case 169:
    case 170: return fail_code(dev, KD_RESULT_FAILURE_ICC, "error communicating with chip");
    case 159: return fail_code(dev, KD_RESULT_CARDREMOVED, "chip card removed prematurely");
    // The caller's text is used as the format here, so it must hold exactly one conversion for an
    // unsigned value, like "0x%02X".
    default: return tcpx_fail(dev, early, reason);
    }
}

} // namespace

// ---------------------------------------------------------------- EMV cancel

namespace {

int cancel_send(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // Removed before the command is sent, so a failed send does not leave the transaction marked
    // as active.
    op_param_remove(dev, TCPX_PARAM_PAYMENT_ACTIVE);
    if (tcpx_emv_cmd_send(dev, SC_STOP, 0, nullptr, 0, 600) != 1)
        return SM_ERROR;
    tcpx_timer_start(dev, 5000);
    return SM_NEXT;
}

int cancel_ack(void *data, uint32_t *)
{
    return tcpx_emv_ack_wait(dev_of(data), "EMV cancel (stop transaction)");
}

// The state is run again until the delay is over. The framing is reset only after that, so that
// messages still on their way have had time to come in before the next exchange begins.
int cancel_delay(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (op_delay_start(dev, 10))
        return SM_WAIT;
    framing_reset(dev);
    return SM_NEXT;
}

} // namespace

// Stops the transaction in VEGA first and asks for the card to be removed last. Also used by
// emv_cleanup, where the quiet flag keeps its failures from replacing the first error.
K_state_machine_t *tcpx_sm_emv_cancel()
{
    return tcpx_sm_build("emv cancel", {
        {.id = 1, .name = "requesting EMV cancel", .handler = cancel_send},
        {.id = 2, .name = "receiving EMV cancel ACK", .handler = cancel_ack},
        {.id = 3, .name = "delay to let async stuff finish", .handler = cancel_delay},
        {.id = 4, .name = "remove card", .sub = tcpx_sm_remove_card},
    });
}

namespace {

// Shared by the start, continue and complete machines, which each attach it to their first state.
// A stage that fails thus cancels the transaction in VEGA and asks for the card back.
K_state_machine_t *emv_cleanup()
{
    return tcpx_sm_build("cleanup", {
        {.id = 1, .name = "cancel EMV txn", .sub = tcpx_sm_emv_cancel, .pre = quiet_pre, .post = quiet_post},
    });
}

} // namespace

// ---------------------------------------------------------------- EMV start

namespace {

// The ids are also the jump targets of the handlers. The stage is a loop: a state sends a command
// and goes to ST_ACK, ST_MSG follows, and start_msg picks the state for VEGA's next request. The
// language, application and confirmation groups run straight through handling, asking the user and
// sending.
enum : uint32_t {
    ST_WAIT_MSG = 2,
    ST_SEND_START = 3,
    ST_LANG = 4,
    ST_LANG_MENU = 5,
    ST_LANG_SEND = 6,
    ST_APPS = 7,
    ST_APP_MENU = 8,
    ST_APP_SEND = 9,
    ST_CONFIRM = 10,
    ST_CONFIRM_USER = 11,
    ST_CONFIRM_SEND = 12,
    ST_AMOUNT = 13,
    ST_TAGS = 14,
    ST_RELOAD = 15,
    ST_ACK = 16,
    ST_MSG = 17,
};

// Leaves the text in the parameter where tcpx_sm_display_message finds it, as start_confirm and
// continue_pin_result do for their own messages.
int wait_text_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = dev_of(data);
    op_param_set_str(dev, TCPX_PARAM_PROMPT_TEXT, tcpx_prompt(dev, PROMPT_PLEASE_WAIT));
    return 1;
}

int start_send(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    // Set before sending, because VEGA may have started even if the exchange then fails. After a
    // reload this state runs a second time and sets the flag again, which the stop message had
    // cleared.
    op_param_set_flag(dev, TCPX_PARAM_PAYMENT_ACTIVE, true);
    // The first byte depends on the transaction type, 3 for a refund and 0 for the others. The
    // second is the same for all.
    const uint8_t d[2] = {static_cast<uint8_t>(op_param_u64(dev, TCPX_PARAM_TXN_TYPE) == KD_TXN_REFUND ? 3 : 0), 5};
    return emv_send(dev, SC_START, 255, d, sizeof d, ST_ACK, next);
}

int start_lang(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (!need_reason_255(dev))
        return SM_ERROR;
    const std::string code = vega_text(dev);
    // If VEGA names a language, it is applied and acknowledged without data and the menu is
    // skipped. The answer is the same when language_set does not support the code and keeps the
    // current one. Without a code the customer chooses from the menu that follows.
    if (!code.empty()) {
        language_set(dev, code);
        return emv_send(dev, SC_SELECT_LANG, 1, nullptr, 0, ST_ACK, next);
    }
    // Each entry carries its language's number: the terminal answers it.
    const std::vector<uint64_t> values{KD_LANG_EN, KD_LANG_FR, KD_LANG_ES};
    tcpx_menu_set(dev, tcpx_prompt(dev, PROMPT_SELECT_LANGUAGE),
                  {lang_to_name(KD_LANG_EN), lang_to_name(KD_LANG_FR), lang_to_name(KD_LANG_ES)}, &values);
    op_notify_status(dev, KD_STATUS_LANGUAGE_SELECT);
    return SM_NEXT;
}

// Runs after the language menu. The menu was given the language numbers as its values, so the
// selection is a KD_LANG_ value and not a position. VEGA gets the two-letter code.
int start_lang_send(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (!op_param_has(dev, TCPX_PARAM_MENU_SELECTION))
        return fail_code(dev, KD_RESULT_GENERICFAIL, "language selected from menu is missing");
    // The chosen entry's value: the language's number.
    const char *code = nullptr;
    switch (op_param_u64(dev, TCPX_PARAM_MENU_SELECTION)) {
    case KD_LANG_EN: code = "en"; break;
    case KD_LANG_ES: code = "es"; break;
    case KD_LANG_FR: code = "fr"; break;
    default: return fail_code(dev, KD_RESULT_GENERICFAIL, "unhandled language was selected from menu");
    }
    language_set(dev, code);
    op_notify_status(dev, KD_STATUS_NONE);
    return emv_send(dev, SC_SELECT_LANG, 1, reinterpret_cast<const uint8_t *>(code), 2, ST_ACK, next);
}

// The application list: entries of a length byte and "label\nAID".
bool aid_list_parse(KD_t *dev, std::vector<std::string> &entries)
{
    // Reads the list to its end. The bytes 04 41 0A 42 43 give one entry of four bytes, "A", a
    // line feed and "BC". An entry of length 0 is skipped, and a length greater than what remains
    // makes the whole list invalid.
    K_parser_t *p = vega_data(dev);
    while (p && !K_parser_empty(p)) {
        uint64_t n = 0;
        if (K_parser_read_int_be(p, 1, &n) != K_OK || K_parser_remaining(p) < n)
            return false;
        std::string e(reinterpret_cast<const char *>(K_parser_peek(p)), n);
        K_parser_skip(p, n);
        if (!e.empty())
            entries.push_back(e);
    }
    return true;
}

int start_apps(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (!need_reason_255(dev))
        return SM_ERROR;
    std::vector<std::string> entries;
    if (!aid_list_parse(dev, entries))
        return tcpx_fail(dev, "%s", "couldn't parse AID list from VEGA, invalid format");
    if (entries.empty())
        return fail_code(dev, KD_RESULT_UNSUPPORTEDCARD, "there are no valid AID's shared by card and terminal");
    K_list_str_t *l = K_list_str_create(0);
    for (const std::string &e : entries)
        K_list_str_append_len(l, e.data(), e.size());
    // The list has to outlive this state, because start_app_send looks the choice up in it after
    // the menu. The operation owns it and destroys it through the callback.
    op_param_set_ptr(dev, TCPX_PARAM_AID_LIST, l, [](void *v) { K_list_str_destroy(static_cast<K_list_str_t *>(v)); });
    // With one application there is nothing to ask: position 0 is stored as if it had been chosen
    // and the menu is skipped. The entry's format is then checked in start_app_send.
    if (entries.size() == 1) {
        op_param_set_u64(dev, TCPX_PARAM_MENU_SELECTION, 0);
        *next = ST_APP_SEND;
        return SM_NEXT;
    }
    // The labels keep the order of the entries, and the menu gets no values of its own, so the
    // selection is the position in the stored list. Leaving out a bad entry would shift the
    // positions, so it fails the state instead.
    std::vector<std::string> labels;
    for (const std::string &e : entries) {
        const size_t lf = e.find('\n');
        if (lf == std::string::npos)
            return tcpx_fail(dev, "AID list entry had invalid format (%s)", tcpx_text_clean(e, false).c_str());
        labels.push_back(e.substr(0, lf));
    }
    tcpx_menu_set(dev, tcpx_prompt(dev, PROMPT_SELECT_APP), labels, nullptr);
    op_notify_status(dev, KD_STATUS_APP_SELECT);
    return SM_NEXT;
}

int start_app_send(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    const auto *l = static_cast<const K_list_str_t *>(op_param_ptr(dev, TCPX_PARAM_AID_LIST));
    if (!l)
        return fail_code(dev, KD_RESULT_GENERICFAIL, "aidlist missing");
    if (!op_param_has(dev, TCPX_PARAM_MENU_SELECTION))
        return fail_code(dev, KD_RESULT_GENERICFAIL, "index of application selected from menu is missing");
    const uint64_t idx = op_param_u64(dev, TCPX_PARAM_MENU_SELECTION);
    // The list is indexed with this value below, so a selection past its end must stop here.
    if (idx >= K_list_str_count(l))
        return fail_code(dev, KD_RESULT_GENERICFAIL, "index of application selected from menu is invalid");
    const std::string entry = K_list_str_get(l, idx);
    const size_t lf = entry.find('\n');
    // At least ten characters must follow the line feed. "Label", a line feed and "0123456789"
    // pass: the line feed is at 5, the size is 16, and 16 - 5 - 1 is 10. The length test runs only
    // if a line feed was found.
    if (lf == std::string::npos || entry.size() - lf - 1 < 10)
        return tcpx_fail(dev, "AID list entry had invalid format (%s)", tcpx_text_clean(entry, false).c_str());
    const std::string aid = tcpx_text_clean(entry.substr(lf + 1), false);
    op_notify_status(dev, KD_STATUS_NONE);
    // Kept for account_pre, which decides by the beginning of the AID whether to ask for the
    // account type. VEGA gets the whole entry back as it came, label included, not the cleaned
    // AID.
    op_param_set_str(dev, TCPX_PARAM_SELECTED_AID, aid);
    dev_log(dev, KD_LOG_INFO, "selected AID \"%s\"", aid.c_str());
    return emv_send(dev, SC_SELECT_APP, 1, reinterpret_cast<const uint8_t *>(entry.data()), entry.size(), ST_ACK, next);
}

// Puts the question and the application name into the prompt text for the confirmation state that
// follows. An empty name is refused, since the customer would be asked to confirm nothing.
int start_confirm(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    const std::string name = vega_text(dev);
    if (name.empty())
        return tcpx_fail(dev, "%s", "VEGA requested confirmation of empty application name");
    if (reason_of(dev) != 255)
        return tcpx_fail(dev, "unexpected confirmation type (response code 0x%02X)", reason_of(dev));
    op_param_set_str(dev, TCPX_PARAM_PROMPT_TEXT, tcpx_prompt(dev, PROMPT_APP_OK) + TCPX_FS + name);
    op_notify_status(dev, KD_STATUS_APP_SELECT);
    return SM_NEXT;
}

int start_confirm_send(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    // Anything but "yes", a missing answer included, counts as a rejection. The entry is then
    // removed, because it is an answer between two states and not part of the payment's result.
    // VEGA gets 1 for yes and 3 for no.
    const bool yes = tcpx_result_get(dev, "confirmed") == "yes";
    if (dev->result_dict)
        K_hash_dict_remove(dev->result_dict, "confirmed");
    op_notify_status(dev, KD_STATUS_NONE);
    const char *aid = op_param_str(dev, TCPX_PARAM_SELECTED_AID);
    dev_log(dev, KD_LOG_INFO, "AID %s by user", yes ? "confirmed" : "rejected");
    (void)aid;
    return emv_send(dev, SC_CONFIRM, yes ? 1 : 3, nullptr, 0, ST_ACK, next);
}

// tcpx_emv_send_amount sends the command itself, so emv_send is not used and the ack state has to
// be set here.
int start_amount(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (tcpx_emv_send_amount(dev) != 1)
        return SM_ERROR;
    *next = ST_ACK;
    return SM_NEXT;
}

int start_tags(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // A callback with another reason belongs to a different step and can't be answered here.
    // Unlike in the later stages, the tags are required, since they are the whole yield of EMV
    // start.
    if (reason_of(dev) != 3)
        return tcpx_fail(dev, "received callback at wrong step (step code 0x%02X)", reason_of(dev));
    if (!vega_data(dev))
        return tcpx_fail(dev, "%s", "EMV start results contain no tags");
    std::string tlv;
    if (!tags_to_icc(dev, "emv start - tag: %s", "error parsing TLV tag from EMV start results", &tlv))
        return SM_ERROR;
    // Ends the start stage with the transaction still open in VEGA, so the active flag stays. The
    // tags are kept for continue_tags, and "needcontinue" tells the caller, or begin_continue_pre,
    // that EMV continue has to follow.
    op_param_set_str(dev, TCPX_PARAM_START_TAGS, tlv);
    tcpx_result_set(dev, "needcontinue", "yes");
    return SM_DONE;
}

// Reached when VEGA stops the start with reason 164. The answer comes back through ST_ACK as
// SC_INIT, and if its reason is 1, 9 or 10, start_msg goes to ST_SEND_START and the transaction is
// started anew.
int start_reload(void *data, uint32_t *next)
{
    return emv_send(dev_of(data), SC_INIT, 8, nullptr, 0, ST_ACK, next, 600);
}

int start_ack(void *data, uint32_t *)
{
    return ack_state(dev_of(data), "send during EMV START", 150000);
}

// Picks the next state from VEGA's service code. SM_WAIT stays in this state for the next message,
// which is how a start message with reason 1 and the CVM list are passed over without an answer.
int start_msg(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    uint8_t scode = 0;
    const int rc = vega_message(dev, "receive response in EMV START", &scode);
    if (rc != SM_NEXT)
        return rc;
    const unsigned reason = reason_of(dev);
    switch (scode) {
    case SC_INIT:
        if (reason == 1 || reason == 9 || reason == 10) {
            *next = ST_SEND_START;
            return SM_NEXT;
        }
        if (reason == 161)
            return fail_code(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)");
        if (reason == 164)
            return fail_code(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)");
        tcpx_set_error(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)", reason);
        return SM_ERROR;
    case SC_START:
        switch (reason) {
        case 1: return SM_WAIT;
        case 156:
        case 161: return fail_code(dev, KD_RESULT_FAILURE_ICC, "error communicating with chip");
        case 159: return fail_code(dev, KD_RESULT_CARDREMOVED, "chip card removed prematurely");
        case 163: return fail_code(dev, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
        default: return tcpx_fail(dev, "unexpected response code (0x%02X)", reason);
        }
    case SC_SELECT_APP: *next = ST_APPS; return SM_NEXT;
    case SC_SELECT_LANG: *next = ST_LANG; return SM_NEXT;
    case SC_GET_AMOUNT: *next = ST_AMOUNT; return SM_NEXT;
    case SC_CONFIRM: *next = ST_CONFIRM; return SM_NEXT;
    case SC_CALL_BACK: *next = ST_TAGS; return SM_NEXT;
    case SC_CVM_LIST:
        dev_log(dev, KD_LOG_INFO, "%s", "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
        return SM_WAIT;
    // Does not use stop_common: a decline at this stage fails at once, without collecting tags,
    // and several reasons, such as 157, 163 and 164, have a meaning of their own here.
    case SC_STOP:
        op_param_remove(dev, TCPX_PARAM_PAYMENT_ACTIVE);
        switch (reason) {
        case 0: return fail_code(dev, KD_RESULT_CANCEL, "canceled");
        case 3: return fail_code(dev, KD_RESULT_CARDDECLINE, "card declined");
        case 156:
        case 161:
        case 169:
        case 170: return fail_code(dev, KD_RESULT_FAILURE_ICC, "error communicating with chip");
        case 157: return fail_code(dev, KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
        case 159: return fail_code(dev, KD_RESULT_CARDREMOVED, "chip card removed prematurely");
        case 163:
        case 173: return fail_code(dev, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
        case 164: *next = ST_RELOAD; return SM_NEXT;
        default: return tcpx_fail(dev, "EMV start exited early (rcode 0x%02X)", reason);
        }
    default: return unexpected_scode(dev, scode);
    }
}

} // namespace

K_state_machine_t *tcpx_sm_emv_contact_start()
{
    return tcpx_sm_build("emv contact start", {
        {.id = ST_WAIT_MSG, .name = "displaying wait message", .sub = tcpx_sm_display_message, .pre = wait_text_pre,
         .cleanup = emv_cleanup},
        {.id = ST_SEND_START, .name = "sending start emv command", .handler = start_send},
        {.id = ST_LANG, .name = "handling VEGA language choice", .handler = start_lang},
        {.id = ST_LANG_MENU, .name = "displaying language menu to user", .sub = tcpx_sm_menu},
        {.id = ST_LANG_SEND, .name = "sending language choice to VEGA", .handler = start_lang_send},
        {.id = ST_APPS, .name = "handling VEGA application choice", .handler = start_apps},
        {.id = ST_APP_MENU, .name = "displaying application menu to user", .sub = tcpx_sm_menu},
        {.id = ST_APP_SEND, .name = "sending application choice to VEGA", .handler = start_app_send},
        {.id = ST_CONFIRM, .name = "handling VEGA application confirmation request", .handler = start_confirm},
        {.id = ST_CONFIRM_USER, .name = "confirming application with user", .sub = tcpx_sm_confirm},
        {.id = ST_CONFIRM_SEND, .name = "handling result of application confirmation", .handler = start_confirm_send},
        {.id = ST_AMOUNT, .name = "getting transaction amount for VEGA", .handler = start_amount},
        {.id = ST_TAGS, .name = "getting EMV start TLV tags from VEGA", .handler = start_tags},
        {.id = ST_RELOAD, .name = "reloading saved EMV params", .handler = start_reload},
        {.id = ST_ACK, .name = "receiving ack to command sent to VEGA", .handler = start_ack},
        {.id = ST_MSG, .name = "receiving message from VEGA", .handler = start_msg},
    });
}

// ---------------------------------------------------------------- EMV continue

namespace {

// Works like the start stage: the states send, go to CT_ACK and then CT_MSG, and continue_msg
// chooses what comes next until the tags state ends the stage.
enum : uint32_t {
    CT_ACCOUNT_MENU = 2,
    CT_ACCOUNT = 3,
    CT_CALLBACK = 4,
    CT_AMOUNT = 5,
    CT_PREV_AMOUNT = 6,
    CT_PIN_SETUP = 7,
    CT_PIN_RESULT = 8,
    CT_PIN_MSG = 9,
    CT_PIN_WAIT = 10,
    CT_TAGS = 11,
    CT_ACK = 12,
    CT_MSG = 13,
};

int account_pre(void *data, int *status, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    const char *aid = op_param_str(dev, TCPX_PARAM_SELECTED_AID);
    // The account type is asked only for AIDs that begin with these ten characters. In other
    // cases, and without a selected AID, the jump also passes over CT_ACCOUNT, which would fail
    // because no menu selection was made.
    if (!aid || K_str_nicmp(aid, "A000000277", 10) != 0) {
        *status = SM_NEXT;
        *next = CT_CALLBACK;
        return 0;
    }
    tcpx_menu_set(dev, tcpx_prompt(dev, PROMPT_SELECT_ACCOUNT),
                  {tcpx_prompt(dev, PROMPT_CHEQUING), tcpx_prompt(dev, PROMPT_SAVINGS)}, nullptr);
    op_notify_status(dev, KD_STATUS_ACCOUNT_SELECT);
    return 1;
}

int continue_account(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (!op_param_has(dev, TCPX_PARAM_MENU_SELECTION))
        return fail_code(dev, KD_RESULT_GENERICFAIL, "account type selected from menu is missing");
    // The menu had no values of its own, so this is the position: 0 for chequing, 1 for savings.
    // The order must match the labels given in account_pre.
    const uint64_t v = op_param_u64(dev, TCPX_PARAM_MENU_SELECTION);
    if (v > 1)
        return fail_code(dev, KD_RESULT_GENERICFAIL, "unhandled account type was selected from menu");
    const char *type = v == 0 ? "checking" : "savings";
    dev_log(dev, KD_LOG_INFO, "selected account type \"%s\"", type);
    tcpx_result_set(dev, "accounttype", type);
    op_notify_status(dev, KD_STATUS_NONE);
    return SM_NEXT;
}

int continue_callback(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    // VEGA's message came during the card entry, so there is no callback to answer. Nothing is
    // sent, so the ack state is skipped as well.
    if (op_param_u64(dev, TCPX_PARAM_CARD_ACTION) == ACTION_VEGA) {
        *next = CT_MSG;
        return SM_NEXT;
    }
    const uint64_t txn = op_param_u64(dev, TCPX_PARAM_TXN_TYPE);
    const bool refundish = txn == KD_TXN_REFUND || txn == KD_TXN_ACTIVATION || txn == KD_TXN_RELOAD ||
                           txn == KD_TXN_CASHOUT || txn == KD_TXN_ADMINISTRATIVE;
    // The extra data goes along only for these transaction types and only when the card is not
    // treated as debit. A refund marked as debit gets the same empty answer as a sale.
    if (!op_param_flag(dev, TCPX_PARAM_IS_DEBIT) && refundish) {
        static const uint8_t d[] = {0xFF, 0x15, 0x00, 0x01, 0x03};
        return emv_send(dev, SC_CALL_BACK, 1, d, sizeof d, CT_ACK, next);
    }
    return emv_send(dev, SC_CALL_BACK, 1, nullptr, 0, CT_ACK, next);
}

int continue_amount(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (tcpx_emv_send_amount(dev) != 1)
        return SM_ERROR;
    *next = CT_ACK;
    return SM_NEXT;
}

// VEGA is told a previous amount of zero, as the single character '0' and not as a byte of value
// 0.
int continue_prev_amount(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (!need_reason_255(dev))
        return SM_ERROR;
    return emv_send(dev, SC_PREV_AMOUNT, 1, reinterpret_cast<const uint8_t *>("0"), 1, CT_ACK, next);
}

int continue_pin_setup(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (!need_reason_255(dev))
        return SM_ERROR;
    uint8_t sub = 22;
    // The bypass flag was set by continue_pin_result earlier in the operation. When VEGA asks
    // again, the customer is not sent back to PIN entry, and VEGA gets 13 in place of 22.
    if (op_param_flag(dev, TCPX_PARAM_PIN_BYPASSED)) {
        sub = 13;
        dev_log(dev, KD_LOG_INFO, "%s", "Offline pin bypassed");
    } else {
        op_notify_status(dev, KD_STATUS_PIN);
    }
    return emv_send(dev, SC_RELEASE_SSA, sub, nullptr, 0, CT_ACK, next);
}

// Turns VEGA's PIN reason into the answer: 12 is answered with 1, and 23 with 13 after the bypass
// is remembered for continue_pin_setup. The reasons 165 to 168 show a message first, where 167
// warns of the last try, and continue_pin_wait sends the answer later.
int continue_pin_result(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    const unsigned reason = reason_of(dev);
    uint8_t sub = 0;
    if (reason == 12) {
        dev_log(dev, KD_LOG_INFO, "%s", "Offline pin accepted");
        sub = 1;
    } else if (reason == 23) {
        dev_log(dev, KD_LOG_INFO, "%s", "Offline pin bypassed");
        op_param_set_flag(dev, TCPX_PARAM_PIN_BYPASSED, true);
        sub = 13;
    } else if (reason >= 165 && reason <= 168) {
        op_param_set_str(dev, TCPX_PARAM_PROMPT_TEXT,
                         tcpx_prompt(dev, reason == 167 ? PROMPT_LAST_PIN_TRY : PROMPT_PIN_ERROR));
        // Started before the message is displayed, so the 2000 include the time the display takes.
        // The status stays at PIN entry, because this path returns before the status is reset
        // below.
        tcpx_delay_start(dev, 2000);
        *next = CT_PIN_MSG;
        return SM_NEXT;
    } else {
        return tcpx_fail(dev, "unexpected response code (0x%02X)", reason);
    }
    op_notify_status(dev, KD_STATUS_NONE);
    return emv_send(dev, SC_CONFIRM, sub, nullptr, 0, CT_ACK, next);
}

// Lets the customer read the PIN message before VEGA goes on. The state waits while the delay
// runs, then sends the answer that continue_pin_result held back.
int continue_pin_wait(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    if (tcpx_delay_running(dev))
        return SM_WAIT;
    return emv_send(dev, SC_CONFIRM, 1, nullptr, 0, CT_ACK, next);
}

int continue_tags(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    // The card's data of the start, kept since, with what this stage added:
    // the host gets the whole of it.
    const char *start = op_param_str(dev, TCPX_PARAM_START_TAGS);
    // If start and continue ran in one operation, "icc" already holds the start tags and they are
    // not added again. Otherwise they are put in first, so that the tags of this stage are merged
    // into them.
    if (start && *start && tcpx_result_get(dev, "icc").empty())
        op_result_set_icc(dev, start, 0);
    if (!tags_to_icc(dev, "emv continue - tag: %s", "error parsing TLV tag from EMV continue results", nullptr))
        return SM_ERROR;
    // Checked last, so the result of a declined card still carries its tags.
    if (op_param_flag(dev, TCPX_PARAM_CARD_DECLINED))
        return fail_code(dev, KD_RESULT_CARDDECLINE, "card declined");
    return SM_DONE;
}

int continue_ack(void *data, uint32_t *)
{
    return ack_state(dev_of(data), "send during EMV CONTINUE", 150000);
}

int continue_msg(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    uint8_t scode = 0;
    const int rc = vega_message(dev, "receive response in EMV CONTINUE", &scode);
    if (rc != SM_NEXT)
        return rc;
    const unsigned reason = reason_of(dev);
    switch (scode) {
    case SC_GET_AMOUNT: *next = CT_AMOUNT; return SM_NEXT;
    case SC_CONFIRM: *next = CT_PIN_RESULT; return SM_NEXT;
    case SC_RELEASE_SSA: *next = CT_PIN_SETUP; return SM_NEXT;
    case SC_PREV_AMOUNT: *next = CT_PREV_AMOUNT; return SM_NEXT;
    // The host has to decide. The stage ends after the tags, but the transaction stays open in
    // VEGA with the active flag set, and "needcomplete" tells the caller that EMV complete has to
    // follow with the host's answer.
    case SC_GO_ONLINE:
        dev_log(dev, KD_LOG_INFO, "%s", "GO ONLINE");
        tcpx_result_set(dev, "needcomplete", "yes");
        tcpx_result_set(dev, "goonline", "yes");
        *next = CT_TAGS;
        return SM_NEXT;
    case SC_CVM_LIST:
        dev_log(dev, KD_LOG_INFO, "%s", "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
        return SM_WAIT;
    case SC_STOP:
        // Taken out before stop_common, which does not know this reason and would report it as an
        // early exit instead of a timeout.
        if (reason == 160) {
            op_param_remove(dev, TCPX_PARAM_PAYMENT_ACTIVE);
            return fail_code(dev, KD_RESULT_TIMEOUT, "timeout (offline pin entry)");
        }
        return stop_common(dev, reason, "EMV continue exited early (rcode 0x%02X)", next, CT_TAGS);
    default: return unexpected_scode(dev, scode);
    }
}

} // namespace

K_state_machine_t *tcpx_sm_emv_continue()
{
    return tcpx_sm_build("emv continue", {
        {.id = CT_ACCOUNT_MENU, .name = "displaying account type menu to user", .sub = tcpx_sm_menu,
         .pre = account_pre, .cleanup = emv_cleanup},
        {.id = CT_ACCOUNT, .name = "saving chosen account type", .handler = continue_account},
        {.id = CT_CALLBACK, .name = "sending EMV callback response", .handler = continue_callback},
        {.id = CT_AMOUNT, .name = "getting transaction amount for VEGA", .handler = continue_amount},
        {.id = CT_PREV_AMOUNT, .name = "getting previous txn amount for VEGA", .handler = continue_prev_amount},
        {.id = CT_PIN_SETUP, .name = "handling offline PIN setup", .handler = continue_pin_setup},
        {.id = CT_PIN_RESULT, .name = "handling offline PIN result", .handler = continue_pin_result},
        {.id = CT_PIN_MSG, .name = "displaying pin message", .sub = tcpx_sm_display_message},
        {.id = CT_PIN_WAIT, .name = "waiting while user reads pin message", .handler = continue_pin_wait},
        {.id = CT_TAGS, .name = "handling end of stage tags", .handler = continue_tags},
        {.id = CT_ACK, .name = "receiving ack to command sent to VEGA", .handler = continue_ack},
        {.id = CT_MSG, .name = "receiving message from VEGA", .handler = continue_msg},
    });
}

// ---------------------------------------------------------------- EMV complete

namespace {

// A shorter loop than the other stages: one command, its ack and one final message, then the tags
// if the outcome has them.
enum : uint32_t {
    CP_SEND = 2,
    CP_TAGS = 3,
    CP_ACK = 4,
    CP_MSG = 5,
};

int complete_send(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    // Without a host there is nothing to convert: VEGA gets 162 and no data, and any host TLV
    // given is not looked at.
    if (op_param_flag(dev, TCPX_PARAM_HOST_OFFLINE))
        return emv_send(dev, SC_GO_ONLINE, 162, nullptr, 0, CP_ACK, next);
    // No host TLV is treated like an empty one. The buffer is destroyed on both ways out, and on
    // the good one only after emv_send has used its bytes.
    const char *host = op_param_str(dev, TCPX_PARAM_HOST_TLV);
    K_buf_t *buf = K_buf_create(128);
    if (!tcpx_host_tlv_to_vega(dev, buf, host ? host : "", "emv complete (host)")) {
        K_buf_destroy(buf);
        // The error text is fixed and does not quote the host's answer, which may hold card data.
        tcpx_set_error(dev, KD_RESULT_GENERICFAIL, "error reading tags returned in GO ONLINE response from host: %s",
                       "the host's answer is not TLV data");
        return SM_ERROR;
    }
    const int rc = emv_send(dev, SC_GO_ONLINE, 1, K_buf_data(buf), K_buf_len(buf), CP_ACK, next);
    K_buf_destroy(buf);
    return rc;
}

int complete_tags(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (!tags_to_icc(dev, "emv complete (card) - tag: %s", "error parsing TLV tag from EMV complete results", nullptr))
        return SM_ERROR;
    // As in EMV continue, the decline is reported only after the tags have been merged into the
    // result.
    if (op_param_flag(dev, TCPX_PARAM_CARD_DECLINED))
        return fail_code(dev, KD_RESULT_CARDDECLINE, "card declined");
    return SM_DONE;
}

int complete_ack(void *data, uint32_t *)
{
    return ack_state(dev_of(data), "send during EMV COMPLETE", 5000);
}

int complete_msg(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    uint8_t scode = 0;
    const int rc = vega_message(dev, "receive response in EMV COMPLETE", &scode);
    if (rc != SM_NEXT)
        return rc;
    // After the host's answer only the end of the transaction is expected. Any other service code
    // fails the stage, the CVM list included, which the earlier stages pass over.
    if (scode != SC_STOP)
        return unexpected_scode(dev, scode);
    return stop_common(dev, reason_of(dev), "EMV complete exited early (rcode 0x%02X)", next, CP_TAGS);
}

} // namespace

K_state_machine_t *tcpx_sm_emv_complete()
{
    return tcpx_sm_build("emv complete", {
        {.id = CP_SEND, .name = "sending host response to GO ONLINE", .handler = complete_send,
         .cleanup = emv_cleanup},
        {.id = CP_TAGS, .name = "handling end of transaction tags", .handler = complete_tags},
        {.id = CP_ACK, .name = "receiving ack to command sent to VEGA", .handler = complete_ack},
        {.id = CP_MSG, .name = "receiving message from VEGA", .handler = complete_msg},
    });
}

// ---------------------------------------------------------------- begin

namespace {

// Only a chip payment whose start ended well has "needcontinue" set. After a swipe it is missing
// and the continue stage is skipped, so the begin operation ends with the track data.
int begin_continue_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = dev_of(data);
    if (tcpx_result_get(dev, "needcontinue") != "yes")
        return 0;
    // The request is being met right here, so it must not remain in the result, where the caller
    // would take it as a call to run EMV continue again.
    K_hash_dict_remove(dev->result_dict, "needcontinue");
    return 1;
}

} // namespace

// Running both stages in one operation keeps the parameters, so the selected AID and the start
// tags pass directly from one to the other. EMV complete is not part of it, since the host's
// answer is needed in between.
K_state_machine_t *tcpx_sm_begin()
{
    return tcpx_sm_build("begin emv transaction", {
        {.id = 1, .name = "starting payment", .sub = tcpx_sm_payment_start},
        {.id = 2, .name = "continuing payment", .sub = tcpx_sm_emv_continue, .pre = begin_continue_pre},
    });
}
