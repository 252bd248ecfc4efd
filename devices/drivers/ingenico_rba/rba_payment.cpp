// The first half of a card payment on an RBA terminal: the set-up messages
// (transaction type, contactless configuration, amount, pole line), the
// card request (23., or 87. on On-Guard terminals) and its reply, and for a
// chip card the EMV kernel's 33.xx exchange until the kernel needs the
// host: "needcontinue" (contact: continue follows), "needcomplete" and
// "goonline" (authorisation), a contactless result, or a failure. Also the
// cancel of a started chip transaction.
//
// Invariant: the payment session (op parameters 5, 16, 17, 18) is set only
// here and by the chip replies; the "EMV state" clean-up ends it whenever
// the kernel's part of a payment fails or is cancelled, so no failed
// payment leaves a chip transaction marked active.
#include <cstring>

#include "kstd/str.h"
#include "ktlv.h"
#include "rba.h"

namespace {

// An unset parameter reads as 0. After the "EMV state" clean-up has removed the type, anything
// that still asks for it gets that 0.
uint64_t txn_type(KD_t *dev)
{
    return rba_param_u64(dev, RBA_PARAM_TXN_TYPE, 0);
}

// Refunds and the like: the amount goes to the terminal negative.
bool is_credit_type(uint64_t type)
{
    // This one grouping decides the "03" code in the 14. message, the contactless configuration
    // file and the minus sign of the 13. message, so a type added here changes all three.
    return type == KD_TXN_REFUND || type == KD_TXN_RELOAD || type == KD_TXN_CASHOUT ||
           type == KD_TXN_ADMINISTRATIVE || type == KD_TXN_NON_FINANCIAL;
}

// Cents as units and two decimals.
std::string money(uint64_t cents)
{
    char text[32];
    // The remainder is padded to two digits: 1234 gives "12.34" and 5 gives "0.05". The largest
    // 64-bit value needs 21 characters, so the buffer cannot cut a sum short.
    K_snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(cents / 100),
               static_cast<unsigned long long>(cents % 100));
    return text;
}

// Gives an empty string both when no type is set and when the prompt table has no text for it, so
// the callers can join it to the amount without a null check.
std::string txn_name(KD_t *dev)
{
    const uint64_t type = txn_type(dev);
    if (type == KD_TXN_NONE)
        return {};
    const char *name = prompt_txn_type(dev->language, static_cast<int>(type));
    return name ? name : "";
}

// ------------------------------------------------------------ set-up

int txn_type_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const uint64_t type = txn_type(dev);
    if (type == KD_TXN_NONE)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Failed to determine transaction type");
    // The message is the id and a two-digit code: a purchase gives "14.01", a refund "14.03". A
    // balance inquiry gives "14.05", but "14.01" on terminals below RBA_V_CONTACTLESS.
    std::string msg = "14.";
    if (type == KD_TXN_PURCHASE || type == KD_TXN_ACTIVATION)
        msg += "01";
    else if (type == KD_TXN_VERIFICATION || type == KD_TXN_BALANCE_INQUIRY)
        msg += rba_version(dev) < RBA_V_CONTACTLESS ? "01" : "05";
    else if (is_credit_type(type))
        msg += "03";
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int cless_config_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    // SM_DONE ends this request before its reply state, so a terminal that gets no configuration
    // message is not waited on for an answer.
    if (rba_version(dev) < RBA_V_STATUS_RESET || !rba_has_contactless(dev))
        return SM_DONE;
    const uint64_t type = txn_type(dev);
    if (type == KD_TXN_NONE)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Failed to determine transaction type");
    std::string msg = "33.08.0000";
    msg += RBA_FS;
    msg += "C";
    msg += RBA_FS;
    msg += "H:";
    msg += is_credit_type(type) ? "EMVCLPR.XML" : "EMVCLESS.XML";
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int cless_config_reply(void *data, uint32_t *)
{
    std::string reply;
    // The text of the reply is not examined: the arrival of a 33 message is enough to go on.
    return rba_reply(rba_dev(data), 33, reply) ? SM_NEXT : SM_WAIT;
}

int amount_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string msg;
    // rba_amount_msg_build has already recorded the error when it returns false, so the state just
    // passes the failure on.
    if (!rba_amount_msg_build(dev, msg))
        return SM_ERROR;
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int pole_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const uint64_t variable = rba_param_u64(dev, RBA_PARAM_POLE_VAR, 0);
    const char *text = rba_param_str(dev, RBA_PARAM_PROMPT);
    // The text and variable number are left in the parameters by rba_pole_text_build. With neither
    // a type name nor an amount it stores an empty text, and the line is then skipped here.
    if (!rba_model_has_pole(rba_rec(data)->model) || variable == 0 || !text || !*text)
        return SM_DONE;
    char head[16];
    // The variable number is padded to six digits: variable 120 gives "28.90000120", and the text
    // follows directly without a separator.
    K_snprintf(head, sizeof head, "28.90%06llu", static_cast<unsigned long long>(variable));
    rba_send(dev, head + rba_text_clean(text), 5000);
    return SM_NEXT;
}

// ------------------------------------------------------------ EMV state

int emv_state_cleanup(void *data, int, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    // The transaction type, amount and interfaces go together with the two chip flags, so a later
    // payment cannot run on the values of a failed one. RBA_PARAM_ICC_DEVICE is not in this list;
    // es_start drops it when the next payment begins.
    for (uint64_t id : {RBA_PARAM_CONTACTLESS, RBA_PARAM_EMV_ACTIVE, RBA_PARAM_TXN_TYPE, RBA_PARAM_AMOUNT,
                        RBA_PARAM_INTERFACES})
        rba_param_remove(dev, id);
    return SM_NEXT;
}

// ------------------------------------------------------------ EMV start

enum {
    ES_START = 1,
    ES_CARD_REQUEST,
    ES_CARD_RESPONSE,
    ES_STATUS,
    ES_INIT,
    ES_EMV_RESPONSE,
    ES_AMOUNT,
    ES_RESUME,
    ES_INFO_REQUEST,
    ES_INFO_READ,
    ES_REMOVE,
    ES_REMOVE_WAIT,
};

uint64_t card_timeout(KD_t *dev)
{
    return rba_param_u64(dev, RBA_PARAM_CARD_TIMEOUT, 0);
}

// Clears what an earlier payment may have left. card_reply sets the contactless and active flags
// but does not reset them for a swipe, so without this step a swiped card could follow a tap and
// still look like a chip transaction.
int es_start(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    for (uint64_t id : {RBA_PARAM_CONTACTLESS, RBA_PARAM_EMV_ACTIVE, RBA_PARAM_ICC_DEVICE})
        rba_param_remove(dev, id);
    return SM_NEXT;
}

int es_card_request(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string prompt;
    if (!rba_card_prompt_text(dev, prompt))
        return SM_ERROR;
    const uint64_t ifaces = rba_param_u64(dev, RBA_PARAM_INTERFACES, 0);
    // One letter for each selected interface, in the fixed order M, C, S: contact with contactless
    // gives "CS". The order does not depend on the caller.
    std::string letters;
    if (ifaces & KD_IFACE_MSR)
        letters += 'M';
    if (ifaces & KD_IFACE_CONTACTLESS)
        letters += 'C';
    if (ifaces & KD_IFACE_CONTACT)
        letters += 'S';
    if (letters.empty())
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "No interfaces selected");
    rba_send(dev, rba_card_request_msg(dev, prompt, letters));
    const uint64_t timeout = card_timeout(dev);
    // This first "11." starts a polling loop: es_card_response answers each good status with
    // another "11." until a card reply or a failure ends it. Without it, no status answers would
    // come in to keep the loop going.
    if (rba_cless_polled(dev) || timeout == 0)
        rba_send(dev, "11.");
    // The flag tells that a card prompt is on the display; card_reply removes it as soon as the
    // terminal has answered, whatever the answer is.
    rba_param_set_flag(dev, RBA_PARAM_CARD_PROMPT_UP, true);
    if (timeout)
        rba_timer_start(dev, timeout);
    return SM_NEXT;
}

// The status answer ("11." reply): false after a failure recorded.
bool txn_status_reply(KD_t *dev, const std::string &text)
{
    // Both characters must be digits before they are used as a number. "13" is the one status that
    // counts as a failure: "05" or "12" lets the caller go on polling.
    if (text.size() < 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not determine transaction status");
        return false;
    }
    if ((text[0] - '0') * 10 + (text[1] - '0') == 13) {
        rba_set_error(dev, KD_RESULT_FAILURE_ICC, "%s", "ICC Failure");
        return false;
    }
    return true;
}

// A card reply (23. or 87., after the id): status, entry mode, track data.
int card_reply(KD_t *dev, const std::string &text, uint32_t *next)
{
    // Done before the reply is parsed, so that all the exits below, failures included, leave no
    // prompt flag and no card timer behind.
    rba_param_remove(dev, RBA_PARAM_CARD_PROMPT_UP);
    rba_timer_stop(dev);
    if (text.empty())
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse card entry response");
    const char status = text[0];
    // A missing mode becomes 0, which matches none of the modes. That matters only for status '0';
    // a one-character reply such as "2" is still a valid cancel.
    const char mode = text.size() > 1 ? text[1] : 0;
    const std::string_view tracks = text.size() > 2 ? std::string_view(text).substr(2) : std::string_view();
    const bool contactless_chip = mode == 'E';
    const bool contact_chip = mode == 'S' || mode == 'Z';
    // What the entry mode says holds whatever the status.
    if (mode == 'C' || contactless_chip)
        rba_result_set(dev, "rfid", "yes");
    if (contactless_chip)
        rba_param_set_flag(dev, RBA_PARAM_CONTACTLESS, true);
    // The "icc" result is what emv_list_reply later copies into RBA_PARAM_ICC_DEVICE. The active
    // flag is set before the status is judged, so the branches for a failed read must drop it
    // themselves or leave it to the clean-up.
    if (contactless_chip || contact_chip) {
        rba_result_set(dev, "icc", "yes");
        rba_param_set_flag(dev, RBA_PARAM_EMV_ACTIVE, true);
    }
    const uint32_t version = rba_version(dev);
    switch (status) {
    case '0':
        if (mode == 0)
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse card entry mode");
        if (mode == 'M') {
            // A swipe needs nothing from the kernel: the track data is the whole result, so the
            // machine is done here and no chip state is entered.
            return rba_parse_track_data(dev, tracks) ? SM_DONE : SM_ERROR;
        } else if (mode == 'C') {
            if (!rba_parse_track_data(dev, tracks))
                return SM_ERROR;
            *next = ES_INFO_REQUEST;
        } else if (contactless_chip) {
            // An encrypting terminal sends the tapped card's tracks in its
            // reply, read as a swipe's: a reply without them is a failed
            // read. On-Guard's reader takes empty data as nothing read (its
            // chip data comes in the kernel's lists).
            const int32_t kind = rba_encryption(dev);
            // The parse is skipped for RBA_ENC_NONE and for On-Guard with nothing after the mode.
            // On-Guard with data is parsed as with the other encryptions and has to succeed.
            if (kind != RBA_ENC_NONE && !(kind == RBA_ENC_ONGUARD && tracks.empty()) &&
                !rba_parse_track_data(dev, tracks))
                return SM_ERROR;
            *next = rba_cless_polled(dev) ? ES_STATUS : ES_EMV_RESPONSE;
        } else if (contact_chip) {
            *next = ES_INIT;
        } else {
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned", rba_char_shown(mode));
        }
        // The card timer was stopped at the top, so the step that follows needs one of its own;
        // the kernel gets far longer than the usual 5000.
        rba_timer_start(dev, 150000);
        return SM_NEXT;
    case '1':
        // The order counts: mode 'E' is a failed tap and other modes without a contact chip are a
        // bad read. What remains is an inserted chip card, which still sits in the reader.
        if (contactless_chip)
            return rba_fail(dev, KD_RESULT_FAILURE_CLESS, "%s", "Tap Failed");
        if (!contact_chip)
            return rba_fail(dev, KD_RESULT_BADREAD, "%s", "Bad read");
        // The chip could not be read: the card must come out first; the
        // failure is the operation's result once it has.
        op_notify_status(dev, KD_STATUS_REMOVE_CARD);
        // Recorded before the wait for removal, because rba_card_gone writes "Card removed" only
        // when no result is set yet; this failure therefore survives the removal.
        rba_set_error(dev, KD_RESULT_FAILURE_ICC, "%s", "ICC Failure");
        // In this branch the start ends with the removal, so the chip flags are dropped now.
        // Otherwise they stay set and the terminal is asked for its status, with ES_EMV_RESPONSE
        // taking the messages that follow.
        if (rba_data(dev)->model == RBA_MODEL_IMP657 || version >= RBA_V_STATUS_RESET) {
            rba_param_remove(dev, RBA_PARAM_CONTACTLESS);
            rba_param_remove(dev, RBA_PARAM_EMV_ACTIVE);
            *next = version < RBA_V_STATUS_RESET ? ES_REMOVE : ES_REMOVE_WAIT;
        } else {
            *next = ES_STATUS;
        }
        return SM_NEXT;
    case '2':
        return rba_fail(dev, KD_RESULT_CANCEL, "%s", "Canceled");
    case '4':
    case '5':
        rba_result_set(dev, "interface_disabled", "4");
        return rba_fail(dev, KD_RESULT_CLESS_OVERLIMIT, "%s", "Over Contactless Limit");
    case '7':
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Device encryption failed");
    case '9':
        return rba_fail(dev, KD_RESULT_BADREAD, "%s", "Bad read");
    case 'R':
        return rba_fail(dev, KD_RESULT_DEVICENOTLOADED, "%s", "Card reader is disabled");
    default:
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Unsupported response (%c) returned", rba_char_shown(status));
    }
}

int es_card_response(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    rba_message m;
    // Reads queued messages until one decides the step. Those that decide nothing are passed over
    // in the same call, and an empty queue means waiting for more.
    while (rba_msg_next(dev, m)) {
        if (m.id == 9) {
            // The terminal dropped the request (a card left the reader):
            // ask again.
            if (m.text.size() > 6 && m.text[6] == 'R') {
                *next = ES_CARD_REQUEST;
                return SM_NEXT;
            }
            // A 9 message without 'R' at index 6 leaves the request standing, so the card timeout
            // starts again from its full length.
            if (card_timeout(dev))
                rba_timer_start(dev, card_timeout(dev));
            continue;
        }
        if (m.id == 11) {
            if (!txn_status_reply(dev, m.text))
                return SM_ERROR;
            // Keeps the polling loop alive: one good answer leads to one new request, so there is
            // no more than one added per answer.
            rba_send(dev, "11.");
            continue;
        }
        if (m.id == 23 || m.id == 87)
            return card_reply(dev, m.text, next);
        // A late answer of an earlier exchange (33, 29, 00, ...) is no card.
        rba_log_unexpected(dev, m.id, m.len, false);
    }
    return SM_WAIT;
}

// Names its next state itself, since the state after ES_STATUS in the table is ES_INIT, which
// would start a new kernel transaction. Together with es_emv_response it forms a loop: a good
// "11." answer there leads back here.
int es_status(void *data, uint32_t *next)
{
    rba_send(rba_dev(data), "11.", 150000);
    *next = ES_EMV_RESPONSE;
    return SM_NEXT;
}

int es_init(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const uint32_t version = rba_version(dev);
    std::string msg = "33.00.0000";
    msg += RBA_FS;
    // The option letters change place but "36000" does not. Older terminals get 'F' in the first
    // field and an empty second one; newer ones get an empty first field and the letters in the
    // second. In both cases "36000" is the third field, so the separators must be kept exactly.
    if (version < RBA_V_PAYMENT_SETUP) {
        msg += 'F';
        msg += RBA_FS;
    } else {
        msg += RBA_FS;
        msg += version < RBA_V_CONTACTLESS ? "FH" : version < RBA_V_STATUS_RESET ? "FHU" : "FHNOPU";
    }
    msg += RBA_FS;
    msg += "36000";
    msg += RBA_FS;
    msg += RBA_FS;
    rba_send(dev, msg, 150000);
    *next = ES_EMV_RESPONSE;
    return SM_NEXT;
}

// What a reply handler decided.
struct outcome {
    // The default is to wait, so a handler that returns just {outcome::wait} keeps the state and
    // gets the 5000 timer.
    enum kind { wait, next, done, error } k = wait;
    uint32_t state = 0;     // next
    // Not used for done and error, where es_emv_response stops the timer instead.
    uint64_t timer = 5000;  // op timer when the state goes on or waits
};

// Handles both data lists of the kernel. The first one (auth false) ends the start for a contact
// card with "needcontinue", but a contactless card has no such pause and goes on waiting. The
// second one (auth true) ends it with "needcomplete" and "goonline".
outcome emv_list_reply(KD_t *dev, std::string_view body, const char *bad_status, bool auth)
{
    if (!rba_emv_status_ok(body)) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", bad_status);
        return {outcome::error};
    }
    KD_result_t code = KD_RESULT_SUCCESS;
    std::string err;
    unsigned cvm = 0;
    // The tags are merged into the result before the code is checked, so a payment refused here
    // still reports the card data that came with the refusal.
    rba_emv_list_merge(dev, rba_emv_list(body), &code, err, &cvm);
    if (code != KD_RESULT_SUCCESS) {
        rba_set_result(dev, code, err);
        return {outcome::error};
    }
    const char *icc = rba_result_get(dev, "icc");
    rba_param_set_str(dev, RBA_PARAM_ICC_DEVICE, icc ? icc : "");
    if (auth) {
        rba_result_set(dev, "needcomplete", "yes");
        rba_result_set(dev, "goonline", "yes");
        return {outcome::done};
    }
    // The next kernel message can be held up by the cardholder typing a PIN: with the online PIN
    // bit in cvm the wait is 150000, otherwise 5000.
    if (rba_result_true(dev, "rfid"))
        return {outcome::wait, 0, (cvm & RBA_CVM_ONLINE_PIN) ? 150000u : 5000u};
    // Read and removed by pre_continue, which then lets "Begin payment" run its second step.
    rba_result_set(dev, "needcontinue", "yes");
    return {outcome::done};
}

// A 33.xx reply during the EMV start.
outcome emv_msg_dispatch(KD_t *dev, const std::string &text)
{
    std::string_view body;
    const int subtype = rba_emv_subtype(text, &body);
    switch (subtype) {
    case -1:
        return {outcome::wait};
    case 0:
        if (!rba_emv_status_ok(body)) {
            rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not initialize EMV transaction");
            return {outcome::error};
        }
        // The start was accepted; the kernel now works with the card before its next message,
        // hence the long timer.
        return {outcome::wait, 0, 150000};
    case 1: {
        char step = 0;
        if (!rba_emv_status_step(dev, body, &step))
            return {outcome::error};
        // Step 'F' is the point where the kernel takes the amount. At another step, or when the
        // body is too short to hold one, the kernel is just told to resume.
        if (step == 'F')
            return {outcome::next, ES_AMOUNT};
        rba_emv_log_step(dev, step);
        return {outcome::next, ES_RESUME};
    }
    case 2:
        return emv_list_reply(dev, body, "Could not get EMV transaction track2 equivalent data", false);
    case 3:
        return emv_list_reply(dev, body, "Could not get EMV transaction data", true);
    case 5: {
        // Read before the record below merges the reply's tags into the result, so the merge
        // cannot change which way this goes.
        const bool contactless = rba_result_true(dev, "rfid");
        rba_emv_result_record(dev, body);
        if (contactless)
            return {outcome::done};
        // A contact result: the card comes out before the operation ends.
        return {outcome::wait, 0, 150000};
    }
    // The answer to the 33.09 messages sent by es_amount and es_resume. It names the state already
    // running, so es_emv_response simply reads on with a fresh 5000 timer.
    case 9:
        return {outcome::next, ES_EMV_RESPONSE};
    default:
        dev_log(dev, KD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(subtype));
        return {outcome::wait};
    }
}

int es_emv_response(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    rba_message m;
    while (rba_msg_next(dev, m)) {
        // The card left before the kernel was finished, or after a contact result that was waiting
        // for it; rba_card_gone keeps a result that is already recorded.
        if (m.id == 9)
            return rba_card_gone(dev);
        if (m.id == 11) {
            if (!txn_status_reply(dev, m.text))
                return SM_ERROR;
            rba_timer_start(dev, 5000);
            *next = ES_STATUS;
            return SM_NEXT;
        }
        if (m.id != 33) {
            rba_log_unexpected(dev, m.id, m.len, false);
            rba_timer_start(dev, 5000);
            continue;
        }
        const outcome o = emv_msg_dispatch(dev, m.text);
        if (o.k == outcome::error) {
            rba_timer_stop(dev);
            return SM_ERROR;
        }
        if (o.k == outcome::done) {
            rba_timer_stop(dev);
            return SM_DONE;
        }
        rba_timer_start(dev, o.timer);
        // A next state equal to this one is not returned but handled by looping, so messages
        // already queued are read in the same call.
        if (o.k == outcome::next && o.state != ES_EMV_RESPONSE) {
            *next = o.state;
            return SM_NEXT;
        }
    }
    return SM_WAIT;
}

int es_amount(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    std::string msg;
    if (rba_version(dev) >= RBA_V_PAYMENT_SETUP) {
        char amount[32];
        // Tag 9F02 holds the amount as twelve digits in six bytes, which is the "06" length in the
        // field: 1234 is sent as "000000001234". No sign is added here, unlike in the 13. message
        // used for older terminals.
        K_snprintf(amount, sizeof amount, "%012llu",
                   static_cast<unsigned long long>(rba_param_u64(dev, RBA_PARAM_AMOUNT, 0)));
        msg = rba_emv_data_msg('R', std::string("T9F02:06:h") + amount + RBA_FS);
    } else if (!rba_amount_msg_build(dev, msg)) {
        return SM_ERROR;
    }
    rba_send(dev, msg);
    *next = ES_EMV_RESPONSE;
    return SM_NEXT;
}

// Sends the short form of the resume message, without the "36000" field, and returns to reading
// the kernel's replies.
int es_resume(void *data, uint32_t *next)
{
    rba_send(rba_dev(data), rba_emv_resume_msg('R', false), 5000);
    *next = ES_EMV_RESPONSE;
    return SM_NEXT;
}

int es_info_request(void *data, uint32_t *)
{
    // The tracks were parsed in card_reply before this state, so a terminal that cannot be asked
    // for more still ends with a complete result.
    if (rba_version(rba_dev(data)) < RBA_V_POLE_CAP)
        return SM_DONE;
    rba_send(rba_dev(data), "29.00000606", 5000);
    return SM_NEXT;
}

int es_info_read(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 29, reply))
        return SM_WAIT;
    // "2", "0", the variable number, then the tag's value in hexadecimal.
    if (reply.size() > 8 && reply[0] == '2') {
        K_hash_dict_t *tags = K_hash_dict_create(0);
        if (tags && K_tlv_tag_insert_binary(tags, "9F6E", reply.substr(8).c_str(), nullptr, 0)) {
            char *tlv = K_tlv_output_tlv(nullptr, tags, nullptr, 0);
            if (tlv && *tlv)
                rba_result_set(dev, "icc_nonemv", tlv);
            K_free(tlv);
        }
        K_hash_dict_destroy(tags);
    }
    return SM_DONE;
}

// ------------------------------------------------------------ composite steps

int pre_set_txn_type(void *data, int *, uint32_t *)
{
    const uint32_t version = rba_version(rba_dev(data));
    const uint64_t type = txn_type(rba_dev(data));
    // In these checks 0 skips the step and 1 runs it. It runs from RBA_V_PAYMENT_SETUP on, except
    // for a purchase or activation from RBA_V_POLE_CAP on. A missing type is not skipped there, so
    // txn_type_send gets to refuse it.
    if (version < RBA_V_PAYMENT_SETUP)
        return 0;
    return version >= RBA_V_POLE_CAP && (type == KD_TXN_PURCHASE || type == KD_TXN_ACTIVATION) ? 0 : 1;
}

int pre_set_amount(void *data, int *, uint32_t *)
{
    // Older terminals get their 13. message later, from es_amount, when the kernel asks for the
    // amount.
    return rba_version(rba_dev(data)) >= RBA_V_PAYMENT_SETUP ? 1 : 0;
}

int pre_set_pole(void *data, int *, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const bool sent = rba_param_flag(dev, RBA_PARAM_POLE_SET);
    // With no amount the line would show just the type name again, so it is sent once. With an
    // amount it is rebuilt on each pass.
    if (rba_param_u64(dev, RBA_PARAM_AMOUNT, 0) == 0 && sent)
        return 0;
    const int build = rba_pole_text_build(dev);
    rba_param_set_flag(dev, RBA_PARAM_POLE_SET, true);
    return build;
}

// Consumes the mark left by emv_list_reply: it is removed whether or not it was set, so it cannot
// start the second step twice or stay in the final result.
int pre_continue(void *data, int *, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const bool due = rba_result_true(dev, "needcontinue");
    rba_result_remove(dev, "needcontinue");
    return due ? 1 : 0;
}

// ------------------------------------------------------------ start cancel

int cancel_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    // With no chip transaction active there is nothing to cancel, and waiting for a card to leave
    // would only run into the timer.
    if (!rba_emv_active(dev))
        return SM_DONE;
    rba_send(dev, rba_version(dev) < RBA_V_STATUS_RESET ? "00.00" : "15.6", 5000);
    return SM_NEXT;
}

int cancel_wait(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    rba_message m;
    while (rba_msg_next(dev, m)) {
        // A 9 message, the card leaving, ends the wait. A tapped card is not in the reader, so
        // there the 00 answer is enough. This relies on the contactless flag still being set, so
        // it must not be cleared before this state is over.
        if (m.id == 9 || (m.id == 0 && rba_param_flag(dev, RBA_PARAM_CONTACTLESS))) {
            rba_timer_stop(dev);
            return SM_DONE;
        }
        // Messages 0, 15 and 33 are expected around a cancel and are passed over without a log
        // line.
        if (m.id != 0 && m.id != 15 && m.id != 33)
            rba_log_unexpected(dev, m.id, m.text.size(), false);
    }
    rba_timer_start(dev, 90000);
    return SM_WAIT;
}

} // namespace

// ---------------------------------------------------------------- shared pieces

bool rba_cless_polled(KD_t *dev)
{
    const uint32_t version = rba_version(dev);
    // The lower bound is included and the upper one is not: 150000 and 180003 are polled, 180004
    // is not. It decides both the "11." after the card request and whether a tapped chip goes
    // through ES_STATUS.
    return version >= 150000 && version < 180004 && rba_has_contactless(dev);
}

// Returns 1 when the pole line should be sent and 0 when the model has no pole; pre_set_pole hands
// this on as its own answer.
int rba_pole_text_build(KD_t *dev)
{
    const rba_data_t *rba = rba_data(dev);
    if (!rba || !rba_model_has_pole(rba->model))
        return 0;
    // The stored prompt and variable are left as they are, so pole_send uses whatever was put
    // there before.
    if (txn_type(dev) == KD_TXN_NON_FINANCIAL)
        return 1;
    std::string text = txn_name(dev);
    const uint64_t amount = rba_param_u64(dev, RBA_PARAM_AMOUNT, 0);
    // The name and the amount are joined by a space, and 1234 adds "$12.34". With no name the text
    // starts at the dollar sign.
    if (amount) {
        if (!text.empty())
            text += ' ';
        text += '$';
        text += money(amount);
    }
    rba_param_set_str(dev, RBA_PARAM_PROMPT, text);
    rba_param_set_u64(dev, RBA_PARAM_POLE_VAR, 120);
    return 1;
}

// Appends to msg, so callers pass an empty string. Fails, with the error recorded, when no type is
// set.
bool rba_amount_msg_build(KD_t *dev, std::string &msg)
{
    const uint64_t type = txn_type(dev);
    if (type == KD_TXN_NONE) {
        rba_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "Failed to determine transaction type");
        return false;
    }
    msg += "13.";
    const uint64_t amount = rba_param_u64(dev, RBA_PARAM_AMOUNT, 0);
    if (is_credit_type(type))
        msg += '-';
    const bool sale_like = type == KD_TXN_PURCHASE || type == KD_TXN_ACTIVATION || is_credit_type(type);
    if (sale_like && amount == 0) {
        // The terminal's own placeholder for a sale without an amount.
        msg += "123";
        return true;
    }
    char digits[32];
    // At least three digits, without a decimal point: 5 gives "13.005" and a refund of 1234 gives
    // "13.-1234". A balance inquiry without an amount gives "13.000", as the placeholder above is
    // not for that type.
    K_snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(amount));
    msg += digits;
    return true;
}

// Builds the prompt as type name, amount and the interface text on a line below. On models with a
// pole display only the interface text is used.
bool rba_card_prompt_text(KD_t *dev, std::string &prompt)
{
    const char *ifaces = prompt_card_entry(dev, static_cast<uint32_t>(rba_param_u64(dev, RBA_PARAM_INTERFACES, 0)));
    if (!ifaces) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "No interfaces selected");
        return false;
    }
    const rba_data_t *rba = rba_data(dev);
    if (rba && rba_model_has_pole(rba->model)) {
        // The pole display shows the type and amount.
        prompt = ifaces;
        return true;
    }
    const std::string name = txn_name(dev);
    std::string rest;
    const uint64_t amount = rba_param_u64(dev, RBA_PARAM_AMOUNT, 0);
    if (amount > 0)
    {
        rest += " $";
        rest += money(amount);
    }
    const int32_t model = rba ? rba->model : 0;
    rest += model == RBA_MODEL_IMP350 || model == RBA_MODEL_IMP352 || model == RBA_MODEL_ICM122 ? "\n\n\n\n" : "\n";
    rest += ifaces;
    prompt = name + rest;
    // The limit counts the line breaks too. When it is passed, the type name is what goes; the
    // amount and the card instruction are kept.
    if (prompt.size() > 64)
        prompt = rest;
    return true;
}

// With the letters "MCS" this gives the id and prompt, then "PVCCOD.K3Z", "1" and "MCS", divided
// by RBA_FS. A separator inside the prompt would shift the later fields.
std::string rba_card_request_msg(KD_t *dev, std::string_view prompt, std::string_view letters)
{
    std::string msg = rba_encryption(dev) == RBA_ENC_ONGUARD ? "87." : "23.";
    msg += prompt;
    msg += RBA_FS;
    msg += "PVCCOD.K3Z";
    msg += RBA_FS;
    msg += "1";
    msg += RBA_FS;
    msg += letters;
    return msg;
}

// "03.00" gives subtype 3 and the body "00": the two digits and the character after them are taken
// off. On -1 the body is left untouched, so check the result before using it.
int rba_emv_subtype(std::string_view text, std::string_view *body)
{
    if (text.size() < 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        return -1;
    const int subtype = (text[0] - '0') * 10 + (text[1] - '0');
    if (body)
        *body = text.size() > 3 ? text.substr(3) : std::string_view();
    return subtype;
}

bool rba_emv_status_ok(std::string_view body)
{
    return body.size() >= 2 && body[0] == '0' && body[1] == '0';
}

char rba_emv_step(std::string_view body)
{
    // Status (two digits), 32 characters, the step.
    return body.size() > 34 ? body[34] : 0;
}

// The tags go into the device's result even when the parse gives a failure code, so callers must
// look at code afterwards and record it themselves.
void rba_emv_list_merge(KD_t *dev, std::string_view list, KD_result_t *code, std::string &err, unsigned *cvm)
{
    std::string tlv;
    *code = rba_tlv_parse(dev, list, tlv, cvm, err);
    op_result_set_icc(dev, tlv.c_str(), 1);
}

std::string_view rba_emv_list(std::string_view body)
{
    // The list starts after five characters, the two status digits among them. A body of five or
    // fewer gives an empty list.
    return body.size() > 5 ? body.substr(5) : std::string_view();
}

KD_result_t rba_emv_result_record(KD_t *dev, std::string_view body)
{
    KD_result_t code = KD_RESULT_SUCCESS;
    std::string err;
    rba_emv_list_merge(dev, rba_emv_list(body), &code, err);
    // A final result ends the kernel's transaction whatever its code is, so both flags are dropped
    // before the result is recorded.
    rba_param_remove(dev, RBA_PARAM_CONTACTLESS);
    rba_param_remove(dev, RBA_PARAM_EMV_ACTIVE);
    rba_set_result(dev, code, err);
    return code;
}

int rba_card_gone(KD_t *dev)
{
    rba_timer_stop(dev);
    // The removal is often a consequence of an earlier failure, so that failure is kept and "Card
    // removed" is written only when nothing else was recorded. The state ends in error either way.
    if (rba_result_unset(dev))
        rba_set_error(dev, KD_RESULT_CARDREMOVED, "%s", "Card removed");
    return SM_ERROR;
}

bool rba_emv_status_step(KD_t *dev, std::string_view body, char *step)
{
    if (!rba_emv_status_ok(body)) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not get EMV transaction status");
        return false;
    }
    *step = rba_emv_step(body);
    return true;
}

void rba_emv_log_step(KD_t *dev, char step)
{
    dev_log(dev, KD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming", rba_char_shown(step));
}

std::string rba_emv_data_msg(char action, std::string_view fields)
{
    std::string msg = "33.09.0000";
    msg += RBA_FS;
    msg += action;
    msg += RBA_FS;
    msg += fields;
    return msg;
}

std::string rba_emv_resume_msg(char action, bool with_timeout)
{
    // The fields start with a separator, leaving the first one empty. With the timeout they
    // continue with "36000" and two more separators, as at the end of the message in es_init.
    std::string fields(1, RBA_FS);
    if (with_timeout) {
        fields += "36000";
        fields += RBA_FS;
        fields += RBA_FS;
    }
    return rba_emv_data_msg(action, fields);
}

int rba_pre_language_changed(void *data, int *, uint32_t *)
{
    if (!rba_param_flag(rba_dev(data), RBA_PARAM_LANGUAGE_CHANGED))
        return 0;
    // Removed as it is read, so one language change leads to one run of the language step.
    rba_param_remove(rba_dev(data), RBA_PARAM_LANGUAGE_CHANGED);
    return 1;
}

// Ends the machine after the removal states. A plain SM_NEXT from the wait would otherwise carry
// ES_REMOVE on into ES_REMOVE_WAIT, so anything but done becomes an error.
int rba_post_done(void *, int status, uint32_t *)
{
    return status == SM_DONE ? SM_DONE : SM_ERROR;
}

// ---------------------------------------------------------------- builders

K_state_machine_t *rba_cleanup_emv_state()
{
    return rba_machine("EMV state", {
        kd_sm_cst(1, "Cleanup", emv_state_cleanup),
    });
}

K_state_machine_t *rba_sm_set_txn_type()
{
    return rba_sm_request("Set transaction type", txn_type_send, rba_state_ack);
}

K_state_machine_t *rba_sm_set_cless_config()
{
    return rba_sm_request("Set EMV contactless configuration", cless_config_send, cless_config_reply);
}

K_state_machine_t *rba_sm_set_amount()
{
    return rba_sm_request("Set amount", amount_send, rba_state_ack);
}

K_state_machine_t *rba_sm_set_pole_line()
{
    return rba_sm_request("Set pole line", pole_send, rba_state_ack);
}

K_state_machine_t *rba_sm_emv_start()
{
    // The clean-up is attached to the first state, so it is in place before a card request goes
    // out. States that do not set their next one run on in table order, so the order of the enum
    // and of this table matters.
    return rba_machine("EMV start", {
        kd_sm_st(ES_START, "Starting EMV", es_start, rba_cleanup_emv_state),
        kd_sm_st(ES_CARD_REQUEST, "Sending card request", es_card_request),
        kd_sm_st(ES_CARD_RESPONSE, "Processing card response", es_card_response),
        kd_sm_st(ES_STATUS, "Requesting EMV status", es_status),
        kd_sm_st(ES_INIT, "Sending EMV initialization request", es_init),
        kd_sm_st(ES_EMV_RESPONSE, "Processing EMV response", es_emv_response),
        kd_sm_st(ES_AMOUNT, "Setting amount", es_amount),
        kd_sm_st(ES_RESUME, "Resuming processing", es_resume),
        kd_sm_st(ES_INFO_REQUEST, "Requesting additional card information", es_info_request),
        kd_sm_st(ES_INFO_READ, "Requesting additional card information", es_info_read),
        kd_sm_sub(ES_REMOVE, "Waiting for card removal", rba_sm_remove_card, nullptr, rba_post_done),
        kd_sm_sub(ES_REMOVE_WAIT, "Waiting for card removal", rba_sm_remove_card_wait, nullptr, rba_post_done),
    }, K_SM_FLAG_SELF_NEXT);
}

K_state_machine_t *rba_sm_starting_payment()
{
    // The type, configuration and amount are sent before the card request, and the language step
    // comes last because the change is known only after the card step. The pre-functions leave out
    // what the terminal's version does not take.
    return rba_machine("Starting payment", {
        kd_sm_sub(1, "Setting transaction type", rba_sm_set_txn_type, pre_set_txn_type),
        kd_sm_sub(2, "Setting contactless configuration", rba_sm_set_cless_config),
        kd_sm_sub(3, "Setting amount", rba_sm_set_amount, pre_set_amount),
        kd_sm_sub(4, "Setting pole display message", rba_sm_set_pole_line, pre_set_pole),
        kd_sm_sub(5, "Requesting card", rba_sm_emv_start),
        kd_sm_sub(6, "Setting language", rba_sm_set_language, rba_pre_language_changed),
    });
}

K_state_machine_t *rba_sm_begin_payment()
{
    return rba_machine("Begin payment", {
        kd_sm_sub(1, "Starting payment", rba_sm_starting_payment),
        kd_sm_sub(2, "Continuing payment", rba_sm_continue_payment, pre_continue),
    });
}

K_state_machine_t *rba_sm_emv_start_cancel()
{
    // Both states can finish with SM_DONE, and a cancelled payment must lose its session
    // parameters then as well, hence the flag for clean-up on done.
    return rba_machine("EMV start cancel", {
        kd_sm_st(1, "Canceling EMV", cancel_send, rba_cleanup_emv_state),
        kd_sm_st(2, "Waiting response", cancel_wait),
    }, K_SM_FLAG_CLEANUP_ON_DONE);
}
