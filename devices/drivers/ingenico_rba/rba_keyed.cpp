// Manual card entry and PIN entry on the RBA terminal.
//
// Keyed entry tells the terminal which fields it asks for with the account
// (configuration 7.29: expiry, card security code), resets it, reads the
// account on its keypad (23., or 87. on On-Guard terminals) with the
// terminal's encryption applied, and asks for the card security code and
// the ZIP code separately where the terminal does not. PIN entry asks for
// an encrypted PIN block (DUKPT or master/session, 31.) or for a clear
// numeric code typed like any input (21.).
//
// Entered codes are text: "012" stays "012" (a card security code, a ZIP
// code or a PIN loses its meaning without its leading zeros). PIN blocks,
// KSNs and entered values are never logged (the message log masks them).
#include <cstring>

#include "kstd/codec.h"
#include "kstd/str.h"
#include "rba.h"

namespace {

// ------------------------------------------------------------ keyed data

// The keys of a parse, stored once the whole format was read.
using keys_t = std::vector<std::pair<const char *, std::string>>;

// An expiry written YYMM: "expdate" as MMYY, none for "0000".
void add_expdate(keys_t &keys, std::string_view yymm)
{
    // The two halves change places: "2512" becomes "1225". Callers pass the four characters they
    // took from the card data; a shorter text would make substr throw or give a cut date. For
    // "0000" no key is added at all, so a missing "expdate" means the terminal gave none.
    if (yymm != "0000")
        keys.emplace_back("expdate", std::string(yymm.substr(2, 2)) + std::string(yymm.substr(0, 2)));
}

// Account "^" ... "=" YYMM.
bool keyed_clear(std::string_view data, keys_t &keys, std::string &err)
{
    // With "5555^X=2512" the account is "5555" and the expiry is stored as "1225". What stands
    // between "^" and "=" is passed over. An empty account is refused, and no key is added before
    // both parts were read.
    rba_cursor c{data};
    std::string_view account, yymm;
    if (!c.until('^', account) || account.empty()) {
        err = "Failed to parse account";
        return false;
    }
    if (!c.past('=') || !c.take(4, yymm)) {
        err = "Failed to parse expdate";
        return false;
    }
    keys.emplace_back("account", std::string(account));
    add_expdate(keys, yymm);
    return true;
}

// "%B" masked account "^" ... FS FS cipher ":" key data.
bool keyed_cardshield(KD_t *dev, std::string_view data, keys_t &keys, std::string &err)
{
    rba_cursor c{data};
    std::string_view masked, cipher;
    // Set ahead because each step of the long condition fails with this same text. It is still set
    // after a successful parse, so callers may read err only when the result is false.
    err = "Failed to parse encrypted data";
    // The two skip_any calls step over the "%B" in front of the account; the last one steps over
    // the colon that ended the cipher text, leaving the key data as the rest.
    if (!c.skip_any() || !c.skip_any() || !c.until('^', masked) || !c.past(RBA_FS) || !c.past(RBA_FS) || !c.until(':', cipher) ||
        !c.skip_any())
        return false;
    if (c.rest().empty()) {
        err = "Failed to parse encrypted data id";
        return false;
    }
    // The format names the fields according to what was asked for: with both bits set it is
    // "account|expdate|cv", with the expiry alone "account|expdate|", with neither "account|". It
    // comes from the request, not from the reply.
    const uint64_t verify = rba_param_u64(dev, RBA_PARAM_KEYED_VERIFY, 0);
    std::string fmt = "account|";
    if (verify & KD_KEYED_VERIFY_EXP)
        fmt += "expdate|";
    if (verify & KD_KEYED_VERIFY_CVV)
        fmt += "cv";
    keys.emplace_back("e_datafieldmasked", std::string(masked));
    keys.emplace_back("e_datafield", std::string(cipher));
    keys.emplace_back("e_id", "CardShield|" + std::string(c.rest()));
    keys.emplace_back("e_datafieldfmt", fmt);
    return true;
}

// "%B" masked account "^" ... "=" YYMM FS cipher ":" n ":" key id.
bool keyed_transarmor(std::string_view data, keys_t &keys, std::string &err)
{
    rba_cursor c{data};
    std::string_view masked, yymm, cipher;
    if (!c.skip_any() || !c.skip_any() || !c.until('^', masked)) {
        err = "Failed to parse masked account";
        return false;
    }
    if (!c.past('=') || !c.take(4, yymm)) {
        err = "Failed to parse expdate";
        return false;
    }
    // For a tail "cipher:n:id" the first past crosses the colon that ended the cipher text and the
    // second crosses n with its colon, so the rest is the key id.
    if (!c.past(RBA_FS) || !c.until(':', cipher) || !c.past(':') || !c.past(':')) {
        err = "Failed to parse encrypted data";
        return false;
    }
    add_expdate(keys, yymm);
    keys.emplace_back("e_account", std::string(masked) + "|" + std::string(cipher));
    keys.emplace_back("e_id", "TransArmor|" + std::string(c.rest()));
    return true;
}

// "%B" masked "^" x "^" YYMM FS (masked track 2) FS KSN ":" a ":" b ":"
// cipher.
bool keyed_ingenico_dukpt(std::string_view data, keys_t &keys, std::string &err)
{
    // The reply is cut at its first two separators and the first and third parts get a cursor
    // each; the masked track 2 between them is not used. Without any separator substr(0, npos)
    // takes the whole text as the first part.
    const size_t fs1 = data.find(RBA_FS);
    const std::string_view first = data.substr(0, fs1);
    rba_cursor c{first};
    std::string_view masked, yymm;
    if (!c.skip_any() || !c.skip_any() || !c.until('^', masked)) {
        err = "Masked data missing";
        return false;
    }
    if (!c.skip_any() || !c.past('^') || !c.take(4, yymm) || yymm.empty()) {
        err = "expdate missing";
        return false;
    }
    // npos is handed on instead of searching from npos + 1, which would wrap to 0. The third part
    // is then empty and the parse ends with the encrypted data error.
    const size_t fs2 = fs1 == std::string_view::npos ? fs1 : data.find(RBA_FS, fs1 + 1);
    rba_cursor third{fs2 == std::string_view::npos ? std::string_view() : data.substr(fs2 + 1)};
    std::string_view ksn;
    // In "ksn:a:b:cipher" the three past calls cross the colon after the KSN, then a, then b. An
    // empty KSN or cipher text is refused.
    if (!third.until(':', ksn) || ksn.empty() || !third.past(':') || !third.past(':') || !third.past(':') ||
        third.rest().empty()) {
        err = "Failed to parse encrypted data";
        return false;
    }
    add_expdate(keys, yymm);
    keys.emplace_back("e_id", "IngenicoDUKPT|" + std::string(ksn));
    keys.emplace_back("e_account", std::string(masked) + "|" + std::string(third.rest()));
    return true;
}

// The data of a keyed card reply (after status and entry mode), by the
// terminal's encryption: 1, or 0 with DEVICE_ERROR recorded.
int keyed_data_parse(KD_t *dev, std::string_view data)
{
    // The whole reply still holds its field separators, so this first check allows them; the
    // parsed values are checked again without that allowance further down.
    if (!rba_card_data_is_text(data, true)) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", rba_card_not_text);
        return 0;
    }
    int32_t kind = rba_encryption(dev);
    // An encrypting terminal that answers in the clear puts one character
    // in front of the clear data.
    if (kind != RBA_ENC_NONE && kind != RBA_ENC_ONGUARD && (data.empty() || data[0] != '%')) {
        // Dropping the first character leaves the layout keyed_clear expects, and the kind is
        // changed to match. Empty data stays empty and fails there with "Failed to parse account".
        data = data.empty() ? data : data.substr(1);
        kind = RBA_ENC_NONE;
    }
    keys_t keys;
    std::string err;
    bool ok = false;
    switch (kind) {
    case RBA_ENC_NONE: ok = keyed_clear(data, keys, err); break;
    case RBA_ENC_CARDSHIELD: ok = keyed_cardshield(dev, data, keys, err); break;
    case RBA_ENC_TRANSARMOR: ok = keyed_transarmor(data, keys, err); break;
    case RBA_ENC_ONGUARD:
        // This parser works on dev directly and fills no keys, so the case returns without the
        // common steps below.
        if (!rba_parse_onguard_card(dev, data, false, err)) {
            rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", err.c_str());
            return 0;
        }
        return 1;
    case RBA_ENC_INGENICO_DUKPT: ok = keyed_ingenico_dukpt(data, keys, err); break;
    default:
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "track encryption failure (%d)", kind);
        return 0;
    }
    if (!ok) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", err.c_str());
        return 0;
    }
    // A separator inside a value is no card data.
    for (const auto &[key, value] : keys)
        if (!rba_card_data_is_text(value)) {
            rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", rba_card_not_text);
            return 0;
        }
    // A second loop, started only after every value passed the first, so a bad value leaves no
    // part of the card in the result.
    for (const auto &[key, value] : keys)
        rba_result_set(dev, key, value);
    return 1;
}

// ------------------------------------------------------------ Keyed Payment

enum { KP_CONFIGURE = 2, KP_CONFIGURE_REPLY, KP_RESET, KP_POLE, KP_ACCOUNT, KP_CVV, KP_ZIP };

// Decides whether the pole step runs; 0 skips it. It is skipped when the amount is 0 and the pole
// was already set, so a line set earlier stays up. Otherwise rba_pole_text_build has the say. The
// mark is set in either case, so a later entry without an amount finds it.
int pre_keyed_pole(void *data, int *, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const bool skip = rba_param_u64(dev, RBA_PARAM_AMOUNT, 0) == 0 && rba_param_flag(dev, RBA_PARAM_POLE_SET);
    const int run = skip ? 0 : rba_pole_text_build(dev);
    rba_param_set_flag(dev, RBA_PARAM_POLE_SET, true);
    return run;
}

// What the terminal asks besides the account: configuration 7.29.
char keyed_entry_value(int32_t encryption, uint64_t verify)
{
    // The result is one digit: '1' asks for expiry and security code, '2' for the expiry, '3' for
    // the security code, '4' for neither.
    const bool exp = verify & KD_KEYED_VERIFY_EXP;
    const bool cvv = verify & KD_KEYED_VERIFY_CVV;
    // The security code bit is ignored here because pre_keyed_cvv makes it a step of its own for
    // these two kinds. The two conditions have to change together, or the code is asked twice or
    // not at all.
    if (encryption == RBA_ENC_NONE || encryption == RBA_ENC_TRANSARMOR)
        return exp ? '2' : '4';
    // Here only the security code bit counts: without it the answer is '2', even when no expiry
    // was requested.
    if (encryption == RBA_ENC_ONGUARD)
        return cvv ? '1' : '2';
    return exp && cvv ? '1' : exp ? '2' : cvv ? '3' : '4';
}

// With both bits set and an encryption that uses the last rule above, the message is "60.0007",
// GS, "0029", GS, "1": group 7, index 29, value 1. The terminal has 5000 ms to answer.
int kp_configure(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string msg = "60.0007";
    msg += RBA_GS;
    msg += "0029";
    msg += RBA_GS;
    msg += keyed_entry_value(rba_encryption(dev), rba_param_u64(dev, RBA_PARAM_KEYED_VERIFY, 0));
    rba_send(dev, msg, 5000);
    return SM_NEXT;
}

int kp_configure_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 60, reply))
        return SM_WAIT;
    // Stops the payment here, since the terminal would otherwise ask for the account with whatever
    // fields an earlier entry had configured.
    if (!rba_config_written(reply))
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not configure device for keyed entry");
    return SM_NEXT;
}

// The terminal asks the card security code itself, except with no
// encryption or TransArmor.
int pre_keyed_cvv(void *data, int *, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const int32_t kind = rba_encryption(dev);
    return (kind == RBA_ENC_NONE || kind == RBA_ENC_TRANSARMOR) &&
           (rba_param_u64(dev, RBA_PARAM_KEYED_VERIFY, 0) & KD_KEYED_VERIFY_CVV);
}

// The ZIP code is a separate step for all encryption kinds, so only its bit decides.
int pre_keyed_zip(void *data, int *, uint32_t *)
{
    return (rba_param_u64(rba_dev(data), RBA_PARAM_KEYED_VERIFY, 0) & KD_KEYED_VERIFY_ZIP) != 0;
}

// ------------------------------------------------------------ Keyed account

int ka_send(void *data, uint32_t *)
{
    // The "H" asked for here is the entry mode ka_reply insists on. The cardholder has 150000 ms
    // to type the account.
    KD_t *dev = rba_dev(data);
    rba_send(dev, rba_card_request_msg(dev, "", "H"), 150000);
    return SM_NEXT;
}

// Takes the next message of any kind rather than waiting for one id, because the answer may be a
// 23. or an 87. message. Anything else ends the entry as declined.
int ka_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    rba_message m;
    if (!rba_msg_next(dev, m))
        return SM_WAIT;
    // rba_msg_next is used directly here, so the reply timer started by ka_send is stopped by hand
    // once a message has come.
    rba_timer_stop(dev);
    if (m.id != 23 && m.id != 87) {
        rba_log_unexpected(dev, m.id, m.len, false);
        return rba_fail(dev, KD_RESULT_DECLINE, "%s", "Declined");
    }
    const std::string &r = m.text;
    if (r.empty() || r[0] < '0' || r[0] > '9')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse card entry response");
    switch (r[0]) {
    case '0':
        // Status '0' is followed by the entry mode and then the card data: "0H5555^X=2512" passes
        // "5555^X=2512" to the parser. The length is tested first so that a lone "0" is reported
        // as a missing mode.
        if (r.size() < 2)
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse card entry mode");
        if (r[1] != 'H')
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned", rba_char_shown(r[1]));
        return keyed_data_parse(dev, std::string_view(r).substr(2)) ? SM_DONE : SM_ERROR;
    case '1':
        return rba_fail(dev, KD_RESULT_BADREAD, "%s", "Bad read");
    case '2':
        return rba_fail(dev, KD_RESULT_CANCEL, "%s", "Canceled");
    case '7':
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Encryption failed");
    case '9':
        return rba_fail(dev, KD_RESULT_DECLINE, "%s", "Declined");
    default:
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "Unsupported response (%lld) returned",
                      static_cast<long long>(r[0] - '0'));
        return rba_fail(dev, KD_RESULT_DECLINE, "%s", "Declined");
    }
}

// ------------------------------------------------------------ codes typed on the keypad

// One 21. input of digits: the request, the result key and the two failure
// texts (no answer text; digits that cannot be read).
struct code_input {
    // The request is sent as it stands, and key is the name the digits get in the result.
    const char *request;
    const char *key;
    const char *no_text;
    const char *bad_digits;
};

// In these strings "\x1c" is the field separator. A hexadecimal escape runs on as long as hex
// digits follow, so it ends properly only because "%" comes next; a digit or a letter from a to f
// there would become part of it.
const code_input cvv_input = {"21.00304155\x1c%z%m3%M4", "cv", "Could not parse input response",
                              "Could not determine cvv"};
const code_input zip_input = {"21.00509249\x1c%z%m5%M9", "zip", "Could not parse input response",
                              "Could not determine zip"};
const code_input pin_input = {"21.00120233\x1c%z%m1%M20", "pin", "Could not parse response",
                              "Could not determine pin"};

int code_send(KD_t *dev, const code_input &in)
{
    rba_send(dev, in.request, 150000);
    return SM_NEXT;
}

int code_reply(KD_t *dev, const code_input &in)
{
    std::string digits;
    // Only SM_NEXT means that an answer is in digits. Any other status, such as still waiting or a
    // failure already recorded, is handed to the machine unchanged.
    if (const int status = rba_input_answer(dev, in.no_text, digits); status != SM_NEXT)
        return status;
    // The limits are the same for all three codes: 1 to 20 characters, digits only. The text is
    // kept as typed and not converted, so "012" passes and "12a" is refused.
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", in.bad_digits);
    rba_result_set(dev, in.key, digits);
    return SM_DONE;
}

// A state handler gets only the data pointer, so each code has a pair of thin functions that bind
// its table entry.
int cvv_send(void *data, uint32_t *) { return code_send(rba_dev(data), cvv_input); }
int cvv_reply(void *data, uint32_t *) { return code_reply(rba_dev(data), cvv_input); }
int zip_send(void *data, uint32_t *) { return code_send(rba_dev(data), zip_input); }
int zip_reply(void *data, uint32_t *) { return code_reply(rba_dev(data), zip_input); }
int pin_clear_send(void *data, uint32_t *) { return code_send(rba_dev(data), pin_input); }
int pin_clear_reply(void *data, uint32_t *) { return code_reply(rba_dev(data), pin_input); }

// ------------------------------------------------------------ PIN

enum { PN_TYPE = 1, PN_ENCRYPTED, PN_CLEAR };

// Chooses between the two PIN states by writing next. A security code is typed in the clear and
// needs no account; DUKPT and master/session are refused without one before anything is sent to
// the terminal.
int pin_type(void *data, uint32_t *next)
{
    KD_t *dev = rba_dev(data);
    const uint64_t type = rba_param_u64(dev, RBA_PARAM_PIN_KEY_TYPE, 0);
    if (type == 0)
        return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Could not determine type of pin to request");
    if (type == KD_PIN_KEY_SECCODE) {
        *next = PN_CLEAR;
        return SM_NEXT;
    }
    if (type == KD_PIN_KEY_DUKPT || type == KD_PIN_KEY_MASTERSESSION) {
        const char *account = rba_param_str(dev, RBA_PARAM_PIN_ACCOUNT);
        if (!account || !*account)
            return rba_fail(dev, KD_RESULT_INVALIDUSE, "%s", "Account required for this pin type");
    }
    *next = PN_ENCRYPTED;
    return SM_NEXT;
}

// For DUKPT the message is "31.D*14", FS, the account, FS, "PIN"; every other key type sends "M"
// in place of "D".
int pe_send(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const bool dukpt = rba_param_u64(dev, RBA_PARAM_PIN_KEY_TYPE, 0) == KD_PIN_KEY_DUKPT;
    const char *account = rba_param_str(dev, RBA_PARAM_PIN_ACCOUNT);
    std::string msg = "31.";
    msg += dukpt ? 'D' : 'M';
    msg += "*14";
    msg += RBA_FS;
    msg += rba_text_clean(account ? account : "");
    msg += RBA_FS;
    msg += "PIN";
    rba_send(dev, msg, 150000);
    return SM_NEXT;
}

// A PIN block or a KSN: hexadecimal, at most 31 characters.
bool pin_field_ok(std::string_view field)
{
    // Empty counts as invalid, and pe_reply relies on that to refuse a DUKPT reply too short to
    // hold a block.
    if (field.empty() || field.size() > 31)
        return false;
    for (const char c : field)
        if (K_hex_digit_value(static_cast<unsigned char>(c)) < 0)
            return false;
    return true;
}

int pe_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    if (!rba_reply(dev, 31, reply))
        return SM_WAIT;
    if (reply.empty() || reply[0] < '0' || reply[0] > '9')
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse response");
    switch (reply[0]) {
    case '0':
        break;
    case '1':
        return rba_fail(dev, KD_RESULT_CANCEL, "%s", "Canceled");
    case '3':
        return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", "PIN key not loaded");
    case '7':
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Account mismatch");
    default:
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "Bad response (%lld)", static_cast<long long>(reply[0] - '0'));
    }
    // The first character was the status; only '0' gets this far, and the rest is the PIN data.
    const std::string_view body = std::string_view(reply).substr(1);
    // Without DUKPT there is no KSN, so the whole body is the block.
    if (rba_param_u64(dev, RBA_PARAM_PIN_KEY_TYPE, 0) != KD_PIN_KEY_DUKPT) {
        if (!pin_field_ok(body))
            return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse pin");
        rba_result_set(dev, "pin", body);
        return SM_DONE;
    }
    // The block, then the 20-character KSN, whose "FFFF" filler goes.
    constexpr size_t ksn_len = 20;
    // The block has no length of its own and is what remains in front of the last 20 characters: a
    // body of 36 gives a block of 16. With 20 or fewer the block is empty and is refused below.
    const std::string_view block = body.size() > ksn_len ? body.substr(0, body.size() - ksn_len) : std::string_view();
    if (!pin_field_ok(block))
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse pin");
    // Exactly 20 characters, because an empty block was already turned away. That makes the
    // four-character comparison below stay inside the view, which has no terminating zero to rely
    // on.
    std::string_view ksn = body.substr(block.size());
    if (!pin_field_ok(ksn))
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not parse ksn");
    // The filler is matched without case, and the KSN then has 16 characters; a KSN without it
    // keeps all 20.
    if (K_str_nicmp(ksn.data(), "FFFF", 4) == 0)
        ksn.remove_prefix(4);
    // Stored only after both fields were accepted, so a bad KSN does not leave a PIN block alone
    // in the result.
    rba_result_set(dev, "pin", block);
    rba_result_set(dev, "ksn", ksn);
    return SM_DONE;
}

} // namespace

K_state_machine_t *rba_sm_keyed_account()
{
    return rba_sm_request("Keyed account", ka_send, ka_reply);
}

K_state_machine_t *rba_sm_keyed_cvv()
{
    return rba_sm_request("Keyed CVV", cvv_send, cvv_reply);
}

K_state_machine_t *rba_sm_keyed_zip()
{
    return rba_sm_request("Keyed ZIP", zip_send, zip_reply);
}

K_state_machine_t *rba_sm_keyed_payment()
{
    // The setting is written and confirmed before the reset, and the reset is done before the
    // account is asked, so the account prompt uses the new setting. The security code and ZIP
    // steps follow the account, and each is passed over when its pre function returns 0.
    return rba_machine("Keyed Payment", {
        kd_sm_sub(KP_POLE, "Setting pole display message", rba_sm_set_pole_line, pre_keyed_pole),
        kd_sm_st(KP_CONFIGURE, "Configuring prompt", kp_configure),
        kd_sm_st(KP_CONFIGURE_REPLY, "Processing response", kp_configure_reply),
        kd_sm_sub(KP_RESET, "Issuing reset", rba_sm_reset),
        kd_sm_sub(KP_ACCOUNT, "Requesting account", rba_sm_keyed_account),
        kd_sm_sub(KP_CVV, "Requesting CVV", rba_sm_keyed_cvv, pre_keyed_cvv),
        kd_sm_sub(KP_ZIP, "Requesting ZIP", rba_sm_keyed_zip, pre_keyed_zip),
    });
}

K_state_machine_t *rba_sm_pin_encrypted()
{
    return rba_sm_request("PIN - encrypted", pe_send, pe_reply);
}

K_state_machine_t *rba_sm_pin_unencrypted()
{
    return rba_sm_request("PIN - unencrypted", pin_clear_send, pin_clear_reply);
}

K_state_machine_t *rba_sm_pin()
{
    // The encrypted and the clear state are alternatives, not steps: PN_TYPE jumps to one of them,
    // and rba_post_done stands on both so that the operation finishes there and does not run on
    // into the other.
    return rba_machine("PIN", {
        kd_sm_st(PN_TYPE, "Determining PIN type", pin_type),
        kd_sm_sub(PN_ENCRYPTED, "Encrypted PIN", rba_sm_pin_encrypted, nullptr, rba_post_done),
        kd_sm_sub(PN_CLEAR, "Unencrypted PIN", rba_sm_pin_unencrypted, nullptr, rba_post_done),
    });
}
