// The XPI payment machines: the card request (through the device's EMV
// commands when a contact payment is configured, else a plain swipe), the
// EMV continuation with the amount and the PIN, the completion with the
// host's answer and its issuer scripts, the encrypted card data of a
// TransArmor device, and the clean-ups that cancel a pending card request
// and end a chip transaction; with the bodies of their commands.
//
// Invariants: the payment's parameters (contactless flag, card-entry chip
// data, transaction type) live from the card request to the completion; a
// failing or cancelled EMV machine, and a completion that succeeds, forget
// them and clear the device's screen; a card request cancelled from the
// library or timed out is cancelled on the device before the operation
// ends.
#include <ctime>

#include "kstd/str.h"
#include "ktlv.h"
#include "xpi.h"

namespace {

constexpr uint64_t COMMAND_MS = 5000;
constexpr uint64_t CARD_MS = 150000;
constexpr uint64_t IDLE_WAIT_MS = 1000;
// The longest issuer script C25 can carry (its length is three digits).
constexpr size_t SCRIPT_MAX = 999;

// The constant parts of C32 and C36, as hexadecimal text.
constexpr const char *C32_TAIL =
    "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E";
// Hexadecimal text, two digits per byte: these 124 digits become 62 bytes. xpi_c36_body writes
// their count into a single byte, so a longer list has to stay within 255 bytes.
constexpr const char *C36_TAGS = "5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349f359F379F409F419F4C"
                                 "9F539F669F6B9F6E9F7C9F089F119F5B9F6C9F6D71729F7C";

// A byte of two decimal digits as BCD.
char bcd(int value)
{
    // Tens go into the high half and units into the low half, so 37 becomes 0x37. Hundreds are
    // dropped.
    return static_cast<char>(((value / 10) % 10) << 4 | value % 10);
}

// Appends one C1 object: tag, one length byte, value. The value may have at most 255 bytes to fit
// that length byte; an empty one gives C1 00, which still holds its place in the list.
void c1(std::string &body, std::string_view value)
{
    body += '\xC1';
    body += static_cast<char>(value.size());
    body += value;
}

uint64_t stored_amount(KD_t *dev)
{
    return xpi_param_u64(dev, XPI_P_AMOUNT);
}

uint32_t stored_ifaces(KD_t *dev)
{
    return static_cast<uint32_t>(xpi_param_u64(dev, XPI_P_INTERFACES));
}

// Never returns null, so callers can append the text or build a string from it directly; a missing
// message adds nothing.
const char *prompt(KD_t *dev, int id)
{
    const char *text = KD_msg_to_string(dev->language, id);
    return text ? text : "";
}

} // namespace

// ---------------------------------------------------------------- bodies

std::string xpi_d30_body(KD_t *dev)
{
    // Fields are set apart by separators, and each display field starts with '0' even when there
    // is nothing to show. A zero amount thus leaves a field of just "0", and the fields behind it
    // keep their positions.
    const uint64_t amount = stored_amount(dev);
    const uint32_t ifaces = stored_ifaces(dev);
    std::string b;
    b += XPI_FS;
    b += '1';
    b += XPI_FS;
    b += '0';
    b += prompt_txn_type(dev->language, static_cast<int>(xpi_param_u64(dev, XPI_P_TXN_TYPE)));
    b += XPI_FS;
    b += '0';
    if (amount) {
        K_buf_t *money = K_buf_create(16);
        // The "$" only goes with an amount that fits 14 characters.
        if (money && K_buf_add_int_money_dot(money, static_cast<int64_t>(amount), 14) == K_OK) {
            b += '$';
            b.append(K_buf_str(money), K_buf_len(money));
        }
        K_buf_destroy(money);
    }
    b += XPI_FS;
    b += '0';
    // Contact and swipe prompts share one field, so the contact text brings a space to part it
    // from the swipe text; the contactless prompt has a field of its own.
    if (ifaces & KD_IFACE_CONTACT)
        b += std::string(prompt(dev, 78)) + " ";
    if (ifaces & KD_IFACE_MSR)
        b += prompt(dev, 79);
    b += XPI_FS;
    b += '0';
    if (ifaces & KD_IFACE_CONTACTLESS)
        b += prompt(dev, 80);
    return b;
}

// Builds the card entry request. It fails only when no transaction type is set; the error is then
// already recorded and body is left as it was.
bool xpi_c30_body(KD_t *dev, std::string &body)
{
    const uint64_t type = xpi_param_u64(dev, XPI_P_TXN_TYPE);
    if (type == KD_TXN_NONE) {
        xpi_set_error(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return false;
    }
    // A local copy: replacing a zero by 123 affects this body only. The stored parameter stays as
    // it is, and c32_send reads that one afresh.
    uint64_t amount = stored_amount(dev);
    // These types want an amount on the device's screen.
    if (amount == 0 && (type == KD_TXN_PURCHASE || type == KD_TXN_REFUND || type == KD_TXN_ACTIVATION ||
                        type == KD_TXN_RELOAD))
        amount = 123;
    // Goes into the body twice, as the fifth and as the last object.
    const char txn = type == KD_TXN_REFUND ? '\x20' : '\x00';
    const char lang = dev->language == KD_LANG_FR ? '2' : dev->language == KD_LANG_ES ? '3' : '1';
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    // tm_year counts from 1900 and tm_mon from 0, hence the modulo and the + 1: for March 2031
    // tm_year 131 gives 0x31 and tm_mon 2 gives 0x03. Date and time are the host's local time.
    const char date[3] = {bcd(t.tm_year % 100), bcd(t.tm_mon + 1), bcd(t.tm_mday)};
    const char clock[3] = {bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_sec)};
    body.clear();
    // The explicit length is needed for a zero byte: a view made from the bare literal would end
    // at the NUL and be empty. All ten objects carry the same tag, so only their order tells them
    // apart, and the empty ones below must not be left out.
    c1(body, std::string_view("\x00", 1));
    c1(body, "\x01");
    c1(body, std::string_view(date, 3));
    c1(body, std::string_view(clock, 3));
    c1(body, std::string_view(&txn, 1));
    c1(body, std::string_view(&lang, 1));
    c1(body, "");
    // Only the tag is written here because xpi_put_uint_lv adds the length and the value of the
    // number.
    body += '\xC1';
    xpi_put_uint_lv(body, amount);
    c1(body, "");
    c1(body, std::string_view(&txn, 1));
    return true;
}

// The amount and an empty object come first, followed by the constant tail converted from
// hexadecimal text to bytes.
std::string xpi_c32_body(uint64_t amount)
{
    std::string b;
    b += '\xC1';
    xpi_put_uint_lv(b, amount);
    c1(b, "");
    xpi_put_bcd(b, C32_TAIL, 0, 0);
    return b;
}

std::string xpi_c36_body()
{
    // The tags are converted first because their length in bytes has to stand before them.
    std::string tags;
    xpi_put_bcd(tags, C36_TAGS, 0, 0);
    std::string b;
    b += '\xE1';
    b += static_cast<char>(tags.size());
    return b + tags;
}

// Reduces the host's answer to a decision byte and the tags 8A and 91. An empty answer is replaced
// by the one for an unreachable host. False means that the text could not be parsed or converted,
// or is too long; body is then unchanged.
bool xpi_c34_body(const std::string &host_tlv, std::string &body)
{
    const std::string host = host_tlv.empty() ? EMV_HOST_UNREACHABLE_TLV : host_tlv;
    K_hash_dict_t *dict = K_tlv_parse_tlv(host.c_str(), nullptr, 0);
    if (!dict)
        return false;
    // Tag 8A arrives as the hexadecimal text of its characters: 3030 is "00" and gives 0, 5A33 is
    // "Z3" and gives 3. Any other code, or none at all, gives 1. This is settled before the
    // dictionary that code was read from is destroyed.
    const char *code = K_tlv_tag_get_data_raw(dict, "8A");
    const char decision = code && K_str_icmp(code, "3030") == 0   ? '\x00'
                          : code && K_str_icmp(code, "5A33") == 0 ? '\x03'
                                                                   : '\x01';
    char *answer = K_tlv_output_tlv("8A|91", dict, nullptr, 0);
    K_hash_dict_destroy(dict);
    std::string tlv;
    // No output at all is accepted and leads to an E1 object of length 0; only text that fails to
    // convert is an error.
    const bool ok = !answer || xpi_put_bcd(tlv, answer, 0, 0);
    K_free(answer);
    // The length below is a single byte, so more than 255 bytes cannot be expressed.
    if (!ok || tlv.size() > 0xFF)
        return false;
    body.clear();
    c1(body, std::string_view(&decision, 1));
    c1(body, std::string_view("\x00", 1));
    body += '\xE1';
    body += static_cast<char>(tlv.size());
    body += tlv;
    return true;
}

std::string xpi_s20_body(uint64_t amount)
{
    // The amount goes as the plain stored integer without a decimal point: 1250 gives "000", a
    // separator and "1250". With a zero amount the separator is left out too.
    std::string b = "000";
    if (amount) {
        b += XPI_FS;
        b += std::to_string(amount);
    }
    return b;
}

namespace {

// ---------------------------------------------------------------- Begin payment

int pre_continue(void *data, int *, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // The flag is evaluated before it is removed, because need points at the stored text. It is
    // removed whether or not the payment goes on, so it does not stay behind in the result.
    const char *need = xpi_result_get(dev, "needcontinue");
    const bool go = need && K_str_istrue(need);
    xpi_result_remove(dev, "needcontinue");
    return go ? 1 : 0;
}

// ---------------------------------------------------------------- Starting payment (card request)

enum : uint32_t { REQUEST_SWIPE = 4 };

int request_choose(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    // Both conditions must hold for the EMV route through states 2 and 3: a contact configuration
    // is loaded and the request allows the contact interface. Otherwise the machine jumps straight
    // to the swipe, without the reset.
    if (load_has_contact_config(dev->load_config, "") && (stored_ifaces(dev) & KD_IFACE_CONTACT))
        return SM_NEXT;
    *next = REQUEST_SWIPE;
    return SM_NEXT;
}

// ---------------------------------------------------------------- Starting payment (swipe)

int swipe_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_msg_send(dev, "S20", xpi_s20_body(stored_amount(dev)), false, CARD_MS);
    return SM_NEXT;
}

int swipe_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string rest;
    // Anything but SM_NEXT, such as a wait or a failure, is handed on unchanged; rest is parsed
    // only after a good status.
    const int rc = xpi_reply_status(dev, rest);
    if (rc != SM_NEXT)
        return rc;
    if (!xpi_swipe_data(dev, rest))
        return xpi_fail(dev, KD_RESULT_BADREAD, "Failed to parse trackdata");
    return SM_NEXT;
}

int pre_encrypted(void *data, int *, uint32_t *)
{
    // Used by the swipe and by the EMV start. It rests on the type that the open read, so an
    // unknown type skips the encrypted data just like none.
    const xpi_data_t *xpi = xpi_data(xpi_dev(data));
    return xpi && xpi->encryption == XPI_ENC_TRANSARMOR ? 1 : 0;
}

// ---------------------------------------------------------------- EMV start

int emv_starting(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // What an earlier payment may have left is dropped before the first command, so that it cannot
    // be taken for data of the new card.
    xpi_param_remove(dev, XPI_P_CTLS);
    xpi_param_remove(dev, XPI_P_CARD_TLV);
    return SM_NEXT;
}

int d30_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_msg_send(dev, "D30", xpi_d30_body(dev), false, COMMAND_MS);
    return SM_NEXT;
}

int d30_reply(void *data, uint32_t *)
{
    return xpi_dreply(xpi_dev(data), 30);
}

int c30_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string body;
    // SM_ERROR is enough here, since xpi_c30_body has recorded the reason.
    if (!xpi_c30_body(dev, body))
        return SM_ERROR;
    // Without a card-entry time-out the card is awaited until a cancel.
    if (const uint64_t ms = xpi_param_u64(dev, XPI_P_TIMEOUT)) {
        xpi_msg_send(dev, "C30", body, true, ms);
    } else {
        // The timer is stopped explicitly because this message is sent without a limit; one still
        // running would end the open wait for the card.
        xpi_timer_stop(dev);
        xpi_msg_send(dev, "C30", body, true);
    }
    return SM_NEXT;
}

int c31_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    int status = 0;
    std::string rest;
    const int rc = xpi_emv_reply(dev, &status, rest);
    if (rc != SM_NEXT)
        return rc;
    // Status 0 brings chip data. Any other status that xpi_emv_reply lets through is read as a
    // swipe, which is a valid card entry at this stage but an error later, in emv_data_reply.
    if (status == 0) {
        if (!xpi_card_entry_chip(dev, rest))
            return xpi_fail(dev, KD_RESULT_BADREAD, "Failed to parse icc data");
    } else if (!xpi_card_entry_swiped(dev, rest)) {
        return xpi_fail(dev, KD_RESULT_BADREAD, "Failed to parse trackdata");
    }
    return SM_NEXT;
}

// ---------------------------------------------------------------- EMV continue

int nothing(void *, uint32_t *)
{
    // The first state of the continue and complete machines. It carries their clean-up, which is
    // thereby in place before the first command is sent.
    return SM_NEXT;
}

int c32_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // Gets the long card limit instead of COMMAND_MS, as the cardholder may have to enter a PIN
    // before the device answers.
    xpi_msg_send(dev, "C32", xpi_c32_body(stored_amount(dev)), true, CARD_MS);
    return SM_NEXT;
}

// An EMV reply during the continuation or the completion: status 21 (a
// swipe) has no place there.
int emv_data_reply(KD_t *dev, bool (*parse)(KD_t *, std::string_view))
{
    // The three callers differ only in the parser they pass in. It sees the data after a good
    // status, and its false becomes a bad read.
    int status = 0;
    std::string rest;
    const int rc = xpi_emv_reply(dev, &status, rest);
    if (rc != SM_NEXT)
        return rc;
    if (status == 21)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Received trackdata response during EMV");
    if (!parse(dev, rest))
        return xpi_fail(dev, KD_RESULT_BADREAD, "Failed to parse icc data");
    return SM_NEXT;
}

int c33_reply(void *data, uint32_t *)
{
    return emv_data_reply(xpi_dev(data), xpi_continue_data);
}

int c36_send(void *data, uint32_t *)
{
    xpi_msg_send(xpi_dev(data), "C36", xpi_c36_body(), true, COMMAND_MS);
    return SM_NEXT;
}

int c36_reply(void *data, uint32_t *)
{
    return emv_data_reply(xpi_dev(data), xpi_read_data);
}

// ---------------------------------------------------------------- EMV complete

enum : uint32_t { COMPLETE_SCRIPT = 2, COMPLETE_C34 = 4 };

// Sends one issuer script per pass. c25_reply jumps back here, and each pass takes its script out
// of the stored answer, so the loop ends when neither 71 nor 72 is left. An answer with 8A, 71 and
// 72 sends 71, then 72, and on the third pass moves on to C34.
int c25_send(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    const char *host = xpi_param_str(dev, XPI_P_HOST_TLV);
    if (!host || !*host) {
        *next = COMPLETE_C34;
        return SM_NEXT;
    }
    char err[128] = "";
    K_hash_dict_t *dict = K_tlv_parse_tlv(host, err, sizeof err);
    if (!dict)
        return xpi_fail(dev, KD_RESULT_INVALIDUSE, "Could not parse host response: %s", err);
    // Tag 71 goes before 72, matching EMV, where 71 scripts are meant for before the final
    // cryptogram and 72 scripts for after it.
    const char *tag = K_tlv_tag_get_data_raw(dict, "71") ? "71" : K_tlv_tag_get_data_raw(dict, "72") ? "72" : nullptr;
    if (!tag) {
        K_hash_dict_destroy(dict);
        *next = COMPLETE_C34;
        return SM_NEXT;
    }
    // A copy, because its size is still needed after the dictionary is destroyed in the error
    // branch. The text is hexadecimal, so half its length is the number of bytes.
    const std::string script = K_tlv_tag_get_data_raw(dict, tag);
    if (script.size() / 2 > SCRIPT_MAX) {
        K_hash_dict_destroy(dict);
        return xpi_fail(dev, KD_RESULT_INVALIDUSE, "Issuer script too long (%zu bytes)", script.size() / 2);
    }
    char length[24];
    // Pads to the three digits the command has room for: a script of 18 hexadecimal digits is 9
    // bytes and gives "009". The check against SCRIPT_MAX keeps it from growing to four.
    snprintf(length, sizeof length, "%03zu", script.size() / 2);
    xpi_msg_send(dev, "C25", std::string(tag) + "0" + "01" + length + script, false, COMMAND_MS);
    // The answer without the script just sent.
    K_tlv_tag_remove(dict, tag);
    // When the script was the only tag, an empty string is stored, which the next pass takes as
    // the end of the scripts.
    char *rest = K_hash_dict_count(dict) ? K_tlv_output_tlv(nullptr, dict, nullptr, 0) : nullptr;
    xpi_param_set_str(dev, XPI_P_HOST_TLV, rest ? rest : "");
    K_free(rest);
    K_hash_dict_destroy(dict);
    return SM_NEXT;
}

int c25_reply(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'C', 25, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    // compare with position 0 works on an empty text as well; an answer shorter than two
    // characters is unequal and fails. One refused script fails the completion before C34 is sent.
    if (r.rest.compare(0, 2, "00") != 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Failed to load issuer script");
    *next = COMPLETE_SCRIPT;
    return SM_NEXT;
}

int c34_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // By now the scripts have been taken out of the stored answer. A missing parameter is passed
    // on as an empty text, which xpi_c34_body turns into the answer for an unreachable host.
    const char *host = xpi_param_str(dev, XPI_P_HOST_TLV);
    std::string body;
    if (!xpi_c34_body(host ? host : "", body))
        return xpi_fail(dev, KD_RESULT_INVALIDUSE, "Could not parse host response");
    xpi_msg_send(dev, "C34", body, true, COMMAND_MS);
    return SM_NEXT;
}

int c34_reply(void *data, uint32_t *)
{
    return emv_data_reply(xpi_dev(data), xpi_complete_data);
}

// ---------------------------------------------------------------- Encrypted card data

int e06_send(void *data, uint32_t *)
{
    // The answer comes under a different number, E07, which is what the next state waits for.
    xpi_send(xpi_dev(data), "E06", COMMAND_MS);
    return SM_NEXT;
}

int e07_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_reply r;
    if (!xpi_msg_wait(dev, 'E', 7, r))
        return SM_WAIT;
    xpi_timer_stop(dev);
    // The parser's return value is the state's result, so it decides on its own whether the
    // machine goes on.
    return xpi_encrypted_data(dev, r.rest);
}

// ---------------------------------------------------------------- Cancel (clean-up)

int cancel_check(void *data, int reason, uint32_t *)
{
    // The timer is stopped for every reason, since the state left behind may have been waiting
    // with it running. Only SM_REASON_CANCEL goes on to the cancel command; otherwise SM_DONE ends
    // the clean-up with nothing sent.
    KD_t *dev = xpi_dev(data);
    xpi_timer_stop(dev);
    return reason == SM_REASON_CANCEL ? SM_NEXT : SM_DONE;
}

int cancel_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // The card request may have been broken off in the middle of its exchange, so the framing is
    // reset before the cancel is sent.
    framing_reset(dev);
    xpi_send(dev, "S00200", COMMAND_MS);
    return SM_NEXT;
}

// The ACK of the cancel; the op timer goes on for the answer behind it.
int cancel_ack(void *data, uint32_t *)
{
    return framing_stx_take_ack(xpi_dev(data)) ? SM_NEXT : SM_WAIT;
}

// The cancelled request's answer, whatever it says.
int cancel_answer(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    // The message is read only to be dropped. Left in place, it could be taken for the answer to
    // the next command.
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    return SM_NEXT;
}

int idle_send(void *data, uint32_t *)
{
    // Sent without a limit because idle_wait bounds the wait with its own delay.
    xpi_send(xpi_dev(data), "S01");
    return SM_NEXT;
}

// Up to a second for the ACK of S01; without it the next command may go
// all the same.
int idle_wait(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // An early ACK must also stop the delay, or it would stay pending after this state has ended.
    if (framing_stx_take_ack(dev)) {
        op_delay_stop(dev);
        return SM_NEXT;
    }
    if (xpi_delay(dev, IDLE_WAIT_MS))
        return SM_WAIT;
    // The ACK is looked for once more after the delay has run out. If it is still missing, sending
    // is released by hand, since the framing would otherwise go on waiting for it.
    if (!framing_stx_take_ack(dev))
        framing_set_may_send(dev, 1);
    return SM_NEXT;
}

// ---------------------------------------------------------------- EMV state cleanup

int emv_cleanup(void *data, int, uint32_t *)
{
    // The reason is ignored, as the parameters have to go in every case. The host's answer is
    // removed too, so a later completion cannot pick it up.
    KD_t *dev = xpi_dev(data);
    xpi_param_remove(dev, XPI_P_CTLS);
    xpi_param_remove(dev, XPI_P_CARD_TLV);
    xpi_param_remove(dev, XPI_P_HOST_TLV);
    return SM_NEXT;
}

int clear_send(void *data, uint32_t *)
{
    xpi_send(xpi_dev(data), "S002", COMMAND_MS);
    return SM_NEXT;
}

} // namespace

// ---------------------------------------------------------------- machines

K_state_machine_t *xpi_sm_clear_screen()
{
    return xpi_machine("Clear screen", {
                                            xpi_st(1, "Clearing screen", clear_send),
                                            xpi_st(2, "Waiting for response", xpi_state_ack),
                                        });
}

K_state_machine_t *xpi_cleanup_emv_state()
{
    // The parameters go first, so they are forgotten even if the device does not answer the clear
    // command that follows.
    return xpi_machine("EMV state cleanup", {
                                                 xpi_cst(1, "Cleanup", emv_cleanup),
                                                 xpi_sub(2, "Clearing display", xpi_sm_clear_screen),
                                             });
}

K_state_machine_t *xpi_cleanup_cancel()
{
    return xpi_machine("Cancel", {
                                      xpi_cst(1, "Checking if cleanup is necessary", cancel_check),
                                      xpi_st(2, "Sending cancel", cancel_send),
                                      xpi_st(3, "Waiting for cancel response", cancel_ack),
                                      xpi_st(4, "Waiting for cancel response", cancel_answer),
                                      xpi_st(5, "Showing idle message", idle_send),
                                      xpi_st(6, "Showing idle message", idle_wait),
                                  });
}

K_state_machine_t *xpi_sm_encrypted_card_data()
{
    return xpi_machine("Encrypted card data", {
                                                   xpi_st(1, "Requesting encrypted data", e06_send),
                                                   xpi_st(2, "Processing encrypted data", e07_reply),
                                               });
}

K_state_machine_t *xpi_sm_swipe()
{
    // The clean-up hangs on the state that sends the request, because from then on the device may
    // be waiting for a card that has to be cancelled.
    return xpi_machine("Starting payment", {
                                                xpi_st(1, "Requesting swipe", swipe_send, xpi_cleanup_cancel),
                                                xpi_st(2, "Processing swipe response", swipe_reply),
                                                xpi_sub(3, "Requesting encrypted card data",
                                                        xpi_sm_encrypted_card_data, pre_encrypted),
                                            });
}

K_state_machine_t *xpi_sm_emv_start()
{
    return xpi_machine("EMV start", {
                                         xpi_st(1, "Starting", emv_starting, xpi_cleanup_emv_state),
                                         xpi_st(2, "Sending card request", d30_send),
                                         xpi_st(3, "Processing card response", d30_reply),
                                         xpi_st(4, "Requesting card entry", c30_send),
                                         xpi_st(5, "Processing card entry response", c31_reply),
                                         xpi_sub(6, "Requesting encrypted card data", xpi_sm_encrypted_card_data,
                                                 pre_encrypted),
                                     });
}

K_state_machine_t *xpi_sm_card_request()
{
    // The swipe state lies directly behind the EMV start in the table. The post hook on state 3
    // ends the machine there, so a finished EMV start does not run on into a second card request.
    return xpi_machine("Starting payment", {
                                                xpi_st(1, "Starting payment", request_choose),
                                                xpi_sub(2, "Resetting display", xpi_sm_reset),
                                                xpi_sub(3, "Requesting card", xpi_sm_emv_start, nullptr,
                                                        xpi_post_ends),
                                                xpi_sub(REQUEST_SWIPE, "Requesting card", xpi_sm_swipe),
                                            });
}

K_state_machine_t *xpi_sm_begin_payment()
{
    // The second step depends on the needcontinue flag in the result; without it the payment stops
    // after the card request, to be continued by a separate call.
    return xpi_machine("Begin payment", {
                                             xpi_sub(1, "Starting payment", xpi_sm_card_request),
                                             xpi_sub(2, "Continuing payment", xpi_sm_continue_payment,
                                                     pre_continue),
                                         });
}

K_state_machine_t *xpi_sm_emv_continue()
{
    return xpi_machine("EMV continue", {
                                            xpi_st(1, "Starting", nothing, xpi_cleanup_emv_state),
                                            xpi_st(2, "Sending C32", c32_send),
                                            xpi_st(3, "Processing response", c33_reply),
                                            xpi_st(4, "Sending C36", c36_send),
                                            xpi_st(5, "Processing response", c36_reply),
                                        });
}

K_state_machine_t *xpi_sm_continue_payment()
{
    return xpi_machine("Continue payment", {xpi_sub(1, "Updating card data", xpi_sm_emv_continue)});
}

K_state_machine_t *xpi_sm_emv_complete()
{
    // Here the clean-up also runs on success, through the flag at the end, since no later step
    // needs the parameters. The start and continue machines lack the flag because a successful run
    // must keep them for the completion. The two named states are jump targets, so their numbers
    // must fit the order of the table.
    return xpi_machine("EMV complete",
                       {
                           xpi_st(1, "Starting", nothing, xpi_cleanup_emv_state),
                           xpi_st(COMPLETE_SCRIPT, "Sending C25", c25_send),
                           xpi_st(3, "Processing response", c25_reply),
                           xpi_st(COMPLETE_C34, "Sending C34", c34_send),
                           xpi_st(5, "Processing response", c34_reply),
                       },
                       K_SM_FLAG_CLEANUP_ON_DONE);
}

K_state_machine_t *xpi_sm_complete_payment()
{
    return xpi_machine("Complete payment", {xpi_sub(1, "Completing payment", xpi_sm_emv_complete)});
}
