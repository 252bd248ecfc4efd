// The cardholder's entries on an XPI device: a free input (Z50/Z51), the
// PIN (encrypted through Z62, or a plain input for a security code), the
// keyed card (S16), a select list (S13) behind the card class and the tip
// and cashback amounts, a yes/no confirmation (S11) and the wait for the
// card's removal (I02).
//
// Invariant: every state that sends a command starts the op timer and the
// state that takes its answer stops it; an answer goes into the result
// under the key the operation names (param 20), and the entered values
// are never logged.
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "kstd/str.h"
#include "xpi.h"

namespace {

// Builds the state machines that put a question to the cardholder and bring the answer back. A
// send state assembles one request, and the reply state after it waits until a message has
// arrived, then moves on or fails the operation. Steps pass data through the device's operation
// parameters: a hook, a setup state or a slot helper writes the prompt, result key or list there,
// and the shared input and list machines pick them up. Those parameters must therefore be set
// before such a machine starts, and a later step overwrites what an earlier one left.
constexpr uint64_t ENTRY_MS = 150000;
// Four times the entry limit; used for the yes/no question alone.
constexpr uint64_t CONFIRM_MS = 600000;
// A longer entry is refused as a device error, not cut short.
constexpr size_t INPUT_MAX = 63;
// Applies to the keyed account and to the card verification value alike.
constexpr size_t KEYED_FIELD_MAX = 31;
// The PIN block is the fixed-length tail of a Z62 answer; whatever precedes it is the ksn.
constexpr size_t PIN_BLOCK_CHARS = 16;
// Matches the four selection codes 10 to 13 that list_reply accepts, so the two must change
// together.
constexpr size_t LIST_ENTRIES = 4;
// Width in bytes of an entry's text and of a title line.
constexpr size_t LIST_TEXT = 9;
// One less than LIST_ENTRIES, which keeps the fourth slot free for "Other".
constexpr size_t AMOUNTS_SHOWN = 3;

// Prompt ids of the library's prompt table.
enum : int {
    PROMPT_TIP_PERCENT = 14, PROMPT_TIP_AMOUNT = 15, PROMPT_CASHBACK = 16, PROMPT_OTHER = 18,
    PROMPT_PLEASE_WAIT = 42, PROMPT_ENTER_PIN = 67, PROMPT_ZIP = 71,
};

// A prompt id without text gives an empty string, because a std::string must not be built from a
// null pointer.
std::string prompt(KD_t *dev, int id)
{
    const char *text = KD_msg_to_string(dev->language, id);
    return text ? text : "";
}

// A select list: shown text and returned value, in the order shown.
using entry_list = std::vector<std::pair<std::string, std::string>>;

// Counterpart of the new in set_list; the parameter slot calls it with an untyped pointer.
void destroy_list(void *p)
{
    delete static_cast<entry_list *>(p);
}

// The pointer is borrowed: the parameter owns the list. It can be null when no list was set, so
// callers check it.
entry_list *list_of(KD_t *dev)
{
    return static_cast<entry_list *>(op_param_ptr(dev, XPI_P_LIST));
}

// Moves the list to the heap and hands it to the parameter together with its deleter, so the
// caller has nothing to free.
void set_list(KD_t *dev, entry_list list)
{
    op_param_set_ptr(dev, XPI_P_LIST, new entry_list(std::move(list)), destroy_list);
}

// An empty key counts as no key, so a result is not filed under an empty name.
std::string result_key(KD_t *dev, const char *fallback)
{
    const char *key = xpi_param_str(dev, XPI_P_RESULT_KEY);
    return key && *key ? key : fallback;
}

// Two decimal digits at pos; -1 when missing.
long long two_digits(std::string_view s, size_t pos)
{
    // The length is checked before either digit is read. For "00002" at position 3 this yields 2;
    // "0000" at the same position is too short and yields -1, a value no digit pair can produce.
    if (s.size() < pos + 2 || s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9')
        return -1;
    return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

bool is_eot(const std::string &msg)
{
    // The cast keeps the comparison independent of whether char is signed.
    return !msg.empty() && static_cast<uint8_t>(msg[0]) == XPI_EOT;
}

// ---------------------------------------------------------------- Input request

int input_send(void *data, uint32_t *)
{
    // The request carries no prompt text, which is why the machine runs its display step before
    // this one.
    std::string body = "1255";
    body += "15";
    body += XPI_FS;
    body += "1";
    xpi_msg_send(xpi_dev(data), "Z50", body, false, ENTRY_MS);
    return SM_NEXT;
}

int input_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    // Nothing has arrived yet: the timer keeps running and the state is entered again later.
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    if (is_eot(msg))
        return xpi_fail(dev, KD_RESULT_CANCEL, "Canceled");
    if (msg.rfind("Z51", 0) != 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown return code");
    const std::string text = msg.substr(3);
    // Confirming without typing is a success that stores nothing, so users of this machine must
    // cope with a missing result, as other_entered does.
    if (text.empty())
        return SM_NEXT;
    if (text.size() > INPUT_MAX)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read data");
    xpi_result_set(dev, result_key(dev, "entred").c_str(), text);
    return SM_NEXT;
}

// ---------------------------------------------------------------- PIN

enum : uint32_t { PIN_ENCRYPTED = 2, PIN_PLAIN = 3 };

// Picks the branch by writing the state number into next. Both branches leave their answer under
// "pin"; the encrypted one adds "ksn".
int pin_type(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    const uint64_t type = xpi_param_u64(dev, XPI_P_PIN_KEY_TYPE, 0);
    const char *account = xpi_param_str(dev, XPI_P_PIN_ACCOUNT);
    switch (type) {
    case 0:
        return xpi_fail(dev, KD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
    case KD_PIN_KEY_DUKPT:
    case KD_PIN_KEY_MASTERSESSION:
        // These two key types need the account, which z62_send puts at the front of its request;
        // it is refused here before anything is sent.
        if (!account || !*account)
            return xpi_fail(dev, KD_RESULT_INVALIDUSE, "Account required for this pin type");
        *next = PIN_ENCRYPTED;
        return SM_NEXT;
    case KD_PIN_KEY_SECCODE:
        *next = PIN_PLAIN;
        return SM_NEXT;
    // Other key types take the encrypted route without the account check, which is why z62_send
    // accepts a null account.
    default:
        *next = PIN_ENCRYPTED;
        return SM_NEXT;
    }
}

// Reuses the free input machine for the security code; the key "pin" replaces its default key, so
// callers find the code where an encrypted PIN would be.
int pin_plain_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_param_set_str(dev, XPI_P_PROMPT, prompt(dev, PROMPT_ENTER_PIN));
    xpi_param_set_str(dev, XPI_P_RESULT_KEY, "pin");
    return 1;
}

int z62_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const char *account = xpi_param_str(dev, XPI_P_PIN_ACCOUNT);
    std::string body = ".";
    body += xpi_text_clean(account ? account : "");
    body += XPI_FS;
    body += "0412";
    body += "N";
    body += xpi_text_clean(prompt(dev, PROMPT_ENTER_PIN));
    body += XPI_FS;
    // The second separator in a row leaves an empty field between the PIN prompt and the wait
    // text; dropping it would shift the wait text into that field.
    body += XPI_FS;
    body += xpi_text_clean(prompt(dev, PROMPT_PLEASE_WAIT));
    xpi_msg_send(dev, "Z62", body, false, ENTRY_MS);
    return SM_NEXT;
}

// Rejects control characters and DEL. Bytes from 0x80 up pass, because the cast stops them from
// comparing as negative, and an empty string passes too, so callers check lengths themselves.
bool printable(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

int z62_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    if (is_eot(msg))
        return xpi_fail(dev, KD_RESULT_CANCEL, "Canceled");
    // The status is the third character, so a bare "71" is refused before msg[2] is read.
    if (msg.rfind("71", 0) != 0 || msg.size() < 3)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown return code");
    switch (msg[2]) {
    case '0': {
        const std::string_view rest = std::string_view(msg).substr(3);
        // The ksn has no length field and is measured from the end: with 36 characters after the
        // status, the first 20 are the ksn and the last 16 the PIN block. Exactly 16 would leave
        // no ksn, hence <= and not <.
        if (rest.size() <= PIN_BLOCK_CHARS || !printable(rest.substr(0, rest.size() - PIN_BLOCK_CHARS)))
            return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not parse ksn");
        const std::string_view pin = rest.substr(rest.size() - PIN_BLOCK_CHARS);
        if (!printable(pin))
            return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not parse pin");
        // Both parts have been checked by now, so a malformed answer leaves neither of them in the
        // result.
        xpi_result_set(dev, "ksn", rest.substr(0, rest.size() - PIN_BLOCK_CHARS));
        xpi_result_set(dev, "pin", pin);
        return SM_NEXT;
    }
    case '1':
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "No PIN key loaded in device");
    case '2':
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Missing or invalid account number");
    case '3':
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "IPP error, response lenth != 3 and < 8");
    case '9':
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Invalid parameter");
    // The character is reported by its numeric code, so a status of '5' appears as 53.
    default:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "PIN failure: code (%llu)",
                        static_cast<unsigned long long>(static_cast<unsigned char>(msg[2])));
    }
}

// ---------------------------------------------------------------- Keyed payment

int keyed_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const uint64_t flags = xpi_param_u64(dev, XPI_P_KEYED_FLAGS, 0);
    std::string body = "0";
    body += XPI_FS;
    body += "0101";
    body += XPI_FS;
    // Only the first digit of this pair depends on the caller's flags; the second is fixed.
    body += (flags & KD_KEYED_VERIFY_CVV) ? "1" : "0";
    body += "0";
    body += XPI_FS;
    body += "999";
    xpi_msg_send(dev, "S16", body, false, ENTRY_MS);
    return SM_NEXT;
}

int keyed_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string rest;
    const int rc = xpi_reply_status(dev, rest);
    // Covers both waiting and failure: the parsing below runs only once a good status has been
    // read and rest holds what followed it.
    if (rc != SM_NEXT)
        return rc;
    const size_t fs1 = rest.find(XPI_FS);
    // The account must be 1 to 31 characters long and end at a separator.
    if (fs1 == std::string::npos || fs1 > KEYED_FIELD_MAX || fs1 == 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read account");
    const std::string account = rest.substr(0, fs1);
    if (!printable(account))
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read account");
    // Room is needed for the separator and four date characters; without this check substr could
    // return a shorter date and the swap below would throw.
    if (rest.size() < fs1 + 1 + 4)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read expiration date");
    const std::string exp = rest.substr(fs1 + 1, 4);
    if (!printable(exp))
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read expiration date");
    xpi_result_set(dev, "account", account);
    // The two halves change places: "1227" from the device is stored as "2712".
    xpi_result_set(dev, "expdate", exp.substr(2, 2) + exp.substr(0, 2));
    // With a five-character account, fs1 is 5, the date fills 6 to 9 and at becomes 10. A
    // separator there moves it to 11; the character at 11 is skipped and the verification value
    // starts at 12.
    size_t at = fs1 + 1 + 4;
    if (at < rest.size() && rest[at] == XPI_FS)
        ++at;
    // The verification value is optional: when the reply ends here, the step still succeeds
    // without a "cv" result.
    if (at + 1 < rest.size()) {
        std::string cv = rest.substr(at + 1);
        const size_t end = cv.find(XPI_FS);
        // Later fields are cut off before the length check, so they do not count towards the
        // limit.
        if (end != std::string::npos)
            cv.resize(end);
        if (cv.size() > KEYED_FIELD_MAX || !printable(cv))
            return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read card verification value");
        if (!cv.empty())
            xpi_result_set(dev, "cv", cv);
    }
    return SM_NEXT;
}

// Asks for the encrypted card data step only when the device is set to XPI_ENC_TRANSARMOR.
int keyed_encrypted_pre(void *data, int *, uint32_t *)
{
    return xpi_data(xpi_dev(data))->encryption == XPI_ENC_TRANSARMOR ? 1 : 0;
}

// Returns 0 without touching the parameters when no ZIP check was requested; otherwise it prepares
// the shared input machine to ask for the ZIP and store it as "zip".
int keyed_zip_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    if (!(xpi_param_u64(dev, XPI_P_KEYED_FLAGS, 0) & KD_KEYED_VERIFY_ZIP))
        return 0;
    xpi_param_set_str(dev, XPI_P_PROMPT, prompt(dev, PROMPT_ZIP));
    xpi_param_set_str(dev, XPI_P_RESULT_KEY, "zip");
    return 1;
}

// ---------------------------------------------------------------- Select list

enum : uint32_t { LIST_SEND = 1 };

int list_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const entry_list *list = list_of(dev);
    // An empty list is refused before anything is sent, since no selection code could match it.
    if (!list || list->empty())
        return xpi_fail(dev, KD_RESULT_INVALIDUSE, "No items to show in list");
    const char *title = xpi_param_str(dev, XPI_P_PROMPT);
    std::string body;
    xpi_put_lines(body, xpi_text_clean(title ? title : ""), 2, LIST_TEXT, false);
    size_t separators = 0;
    // Entries beyond the fourth are not sent, and list_reply applies the same limit.
    for (size_t i = 0; i < list->size() && i < LIST_ENTRIES; ++i) {
        body += xpi_text_clean(std::string_view((*list)[i].first).substr(0, LIST_TEXT));
        body += XPI_FS;
        ++separators;
    }
    // Short lists are padded to three separators: one entry brings one and two are added here,
    // while three or four entries need none.
    for (; separators < 3; ++separators)
        body += XPI_FS;
    xpi_msg_send(dev, "S13", body, false, ENTRY_MS);
    return SM_NEXT;
}

int list_reply(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    const long long code = two_digits(msg, 0);
    switch (code) {
    case -1:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Missing response code");
    // Goes back to send the same list again; the timer stopped above is started anew by that send.
    case 0:
        *next = LIST_SEND;
        return SM_NEXT;
    case 1:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not determine selection");
    case 2:
        return xpi_fail(dev, KD_RESULT_TIMEOUT, "Timeout");
    case 3:
        return xpi_fail(dev, KD_RESULT_CANCEL, "Canceled");
    case 4:
        return xpi_fail(dev, KD_RESULT_CORRECTION, "corection selected");
    case 10:
    case 11:
    case 12:
    case 13: {
        const entry_list *list = list_of(dev);
        // Codes 10 to 13 become indexes 0 to 3. With two entries shown, code 12 gives index 2 and
        // is refused by the check below.
        const size_t index = static_cast<size_t>(code - 10);
        if (!list || index >= list->size() || index >= LIST_ENTRIES)
            return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not determine selection");
        // Stores the entry's value, not its text, which may be translated or cut on the screen.
        xpi_result_set(dev, result_key(dev, "sel").c_str(), (*list)[index].second);
        return SM_NEXT;
    }
    default:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown return code");
    }
}

// ---------------------------------------------------------------- Select amount

enum : uint32_t { AMOUNT_OTHER = 3 };

bool tip(KD_t *dev)
{
    return xpi_param_u64(dev, XPI_P_AMOUNT_KIND, 0) == KD_AMOUNT_TIP;
}

int amount_setup(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    const bool other = xpi_param_flag(dev, XPI_P_ALLOW_OTHER);
    const auto *amounts = static_cast<const K_list_u64_t *>(op_param_ptr(dev, XPI_P_AMOUNTS));
    entry_list list;
    // Zeros are skipped and do not use up a slot: 0, 5, 10, 15, 20 shows 5, 10 and 15.
    for (size_t i = 0; amounts && i < K_list_u64_count(amounts) && list.size() < AMOUNTS_SHOWN; ++i) {
        const uint64_t v = K_list_u64_get(amounts, i);
        if (v == 0)
            continue;
        list.emplace_back(std::to_string(v), std::to_string(v));
    }
    // With no usable amount, the list is bypassed and the cardholder types one, provided that is
    // allowed.
    if (list.empty()) {
        if (!other)
            return xpi_fail(dev, KD_RESULT_INVALIDUSE, "No amounts specified");
        *next = AMOUNT_OTHER;
        return SM_NEXT;
    }
    // The shown text follows the device's language, but the value stays "Other" because
    // amount_chosen recognises it by its first letter.
    if (other)
        list.emplace_back(prompt(dev, PROMPT_OTHER), "Other");
    set_list(dev, std::move(list));
    xpi_param_set_str(dev, XPI_P_PROMPT, prompt(dev, tip(dev) ? PROMPT_TIP_PERCENT : PROMPT_CASHBACK));
    xpi_param_set_str(dev, XPI_P_RESULT_KEY, tip(dev) ? "percent" : "amount");
    return SM_NEXT;
}

int amount_chosen(void *data, int status, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    if (status != SM_DONE)
        return SM_ERROR;
    const std::string key = tip(dev) ? "percent" : "amount";
    const char *value = xpi_result_get(dev, key.c_str());
    // A listed amount starts with a digit, so a leading letter o can only be the "Other" entry.
    // Its result is removed first; for cashback the typed amount uses the same key, and an empty
    // entry would otherwise leave "Other" standing there.
    if (value && (value[0] == 'o' || value[0] == 'O')) {
        xpi_result_remove(dev, key.c_str());
        *next = AMOUNT_OTHER;
        return SM_NEXT;
    }
    // A tip choice is a percentage and stays as it is. A cashback choice is multiplied by 100, so
    // 20 becomes 2000; the limit is tested first because the product would wrap.
    if (!tip(dev)) {
        uint64_t n = 0;
        if (!value || K_str_to_uint64(value, 10, &n) != K_OK || n > UINT64_MAX / 100)
            return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not determine selection");
        xpi_result_set(dev, "amount", std::to_string(n * 100));
    }
    // Ends the machine here, since the next state would ask for another amount.
    return SM_DONE;
}

// A typed tip is an amount and not a percentage, so the key is "amount" for both kinds.
int other_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_param_set_str(dev, XPI_P_PROMPT, prompt(dev, tip(dev) ? PROMPT_TIP_AMOUNT : PROMPT_CASHBACK));
    xpi_param_set_str(dev, XPI_P_RESULT_KEY, "amount");
    return 1;
}

int other_entered(void *data, int status, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    if (status != SM_DONE)
        return SM_ERROR;
    const char *value = xpi_result_get(dev, "amount");
    // Nothing was typed: the operation succeeds without an amount.
    if (!value)
        return SM_DONE;
    uint64_t n = 0;
    if (K_str_to_uint64(value, 10, &n) != K_OK || n > UINT64_MAX / 100) {
        // The raw text is removed so that a failed operation does not leave an unscaled value as
        // its amount.
        xpi_result_remove(dev, "amount");
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not read data");
    }
    xpi_result_set(dev, "amount", std::to_string(n * 100));
    return SM_DONE;
}

// ---------------------------------------------------------------- Confirm

int confirm_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const char *text = xpi_param_str(dev, XPI_P_PROMPT);
    std::string body;
    // Lays the question out as up to four lines of 16 characters.
    xpi_put_lines(body, xpi_text_clean(text ? text : ""), 4, 16, false);
    xpi_msg_send(dev, "S11", body, false, CONFIRM_MS);
    return SM_NEXT;
}

int confirm_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    if (msg.rfind("000", 0) != 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown return code");
    // The selection follows the "000" prefix: "00002" gives 2. Missing digits give -1 and end in
    // the default case.
    const long long code = two_digits(msg, 3);
    switch (code) {
    case 0:
        xpi_result_set(dev, "confirmed", "yes");
        return SM_NEXT;
    // Declining is a valid answer, so it succeeds with "no"; only correction, timeout and unknown
    // codes fail.
    case 2:
        xpi_result_set(dev, "confirmed", "no");
        return SM_NEXT;
    case 1:
        return xpi_fail(dev, KD_RESULT_CORRECTION, "Correction");
    case 4:
        return xpi_fail(dev, KD_RESULT_TIMEOUT, "Timeout");
    default:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unsupported selection %d", static_cast<int>(code));
    }
}

// ---------------------------------------------------------------- Remove card

int remove_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // The framing state is reset before the bare command goes out through xpi_send, the one
    // request here that does not use xpi_msg_send.
    framing_reset(dev);
    xpi_send(dev, "I02", ENTRY_MS);
    return SM_NEXT;
}

// Whatever message arrives ends the wait; its content is not examined.
int remove_reply(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    std::string msg;
    if (!xpi_msg_next(dev, msg))
        return SM_WAIT;
    xpi_timer_stop(dev);
    return SM_NEXT;
}

} // namespace

// ---------------------------------------------------------------- machines

K_state_machine_t *xpi_sm_input()
{
    return xpi_machine("Input request", {
                                             xpi_sub(1, "Display message", xpi_sm_display_string),
                                             xpi_st(2, "Sending request", input_send),
                                             xpi_st(3, "Processing response", input_reply),
                                         });
}

K_state_machine_t *xpi_sm_pin_encrypted()
{
    return xpi_machine("PIN - encrypted", {
                                               xpi_st(1, "Sending request", z62_send),
                                               xpi_st(2, "Processing response", z62_reply),
                                           });
}

K_state_machine_t *xpi_sm_pin()
{
    return xpi_machine("PIN", {
                                  xpi_st(1, "Determining PIN type", pin_type),
                                  xpi_sub(PIN_ENCRYPTED, "Encrypted PIN", xpi_sm_pin_encrypted, nullptr,
                                          xpi_post_ends),
                                  xpi_sub(PIN_PLAIN, "Unencrypted PIN", xpi_sm_input, pin_plain_pre, xpi_post_ends),
                              });
}

K_state_machine_t *xpi_sm_keyed()
{
    // Steps 3 and 4 depend on their pre hooks, so a plain keyed entry consists of the first two.
    return xpi_machine("Keyed payment", {
                                            xpi_st(1, "Requesting keyed entry", keyed_send, xpi_cleanup_cancel),
                                            xpi_st(2, "Processing keyed response", keyed_reply),
                                            xpi_sub(3, "Requesting encrypted card data", xpi_sm_encrypted_card_data,
                                                    keyed_encrypted_pre),
                                            xpi_sub(4, "Requesting ZIP code", xpi_sm_input, keyed_zip_pre),
                                        });
}

K_state_machine_t *xpi_sm_select_list()
{
    // The first state is numbered by LIST_SEND because list_reply jumps back to it by that name.
    return xpi_machine("Select list", {
                                          xpi_st(LIST_SEND, "Sending request", list_send),
                                          xpi_st(2, "Processing response", list_reply),
                                      });
}

K_state_machine_t *xpi_sm_select_amount()
{
    // State 1 can jump over the list to AMOUNT_OTHER, and amount_chosen either ends the machine or
    // leads there.
    return xpi_machine("Select amount", {
                                            xpi_st(1, "Setting up request", amount_setup),
                                            xpi_sub(2, "Requesting selection", xpi_sm_select_list, nullptr,
                                                    amount_chosen),
                                            xpi_sub(AMOUNT_OTHER, "Requesting other amount", xpi_sm_input, other_pre,
                                                    other_entered),
                                        });
}

K_state_machine_t *xpi_sm_confirm()
{
    return xpi_machine("Confirm", {
                                      xpi_st(2, "Sending request", confirm_send),
                                      xpi_st(3, "Processing response", confirm_reply),
                                  });
}

K_state_machine_t *xpi_sm_remove_card()
{
    return xpi_machine("Remove card", {
                                          xpi_st(1, "Sending remove card request", remove_send),
                                          xpi_st(2, "Processing remove card response", remove_reply),
                                      });
}

// ---------------------------------------------------------------- slot helpers

void xpi_cardclass_list(KD_t *dev, uint32_t classes)
{
    // The row order is the order on the screen. The value returned for a choice is the class flag
    // in decimal.
    static const struct {
        uint32_t flag;
        int prompt;
    } rows[] = {
        {KD_CARDCLASS_CREDIT, 22}, {KD_CARDCLASS_DEBIT, 23}, {KD_CARDCLASS_EBTCB, 27},
        {KD_CARDCLASS_EBTFS, 25},  {KD_CARDCLASS_GIFT, 24},
    };
    entry_list list;
    for (const auto &r : rows)
        if (classes & r.flag)
            list.emplace_back(prompt(dev, r.prompt), std::to_string(r.flag));
    // Stored even when no class matched; list_send then reports that there is nothing to show.
    set_list(dev, std::move(list));
}

// Keeps a copy of its own, so the caller's list need not outlive the call. A null list is stored
// as an empty one, which amount_setup treats as no amounts; if the copy cannot be created, the
// parameter stays as it was.
void xpi_store_amounts(KD_t *dev, const K_list_u64_t *amounts)
{
    K_list_u64_t *copy = K_list_u64_create(0);
    if (!copy)
        return;
    for (size_t i = 0; amounts && i < K_list_u64_count(amounts); ++i)
        K_list_u64_append(copy, K_list_u64_get(amounts, i));
    op_param_set_ptr(dev, XPI_P_AMOUNTS, copy, [](void *p) { K_list_u64_destroy(static_cast<K_list_u64_t *>(p)); });
}
