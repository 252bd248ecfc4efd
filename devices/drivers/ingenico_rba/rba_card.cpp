// Card data as the RBA terminal returns it: clear magnetic-stripe tracks,
// the encrypted formats (CardShield, TransArmor, IngenicoDUKPT, On-Guard),
// and the EMV kernel's RBA TLV lists ("T9F02:06:h000000001000" fields
// separated by FS, with device D-fields for results, language and CVM),
// read into the running operation's result dictionary; and the RBA TLV list
// of the host's answer.
//
// Invariant: a parser stores the keys of its format only once the whole
// format has been read, so a failed read leaves no half of a card behind.
// Every number read from card data (lengths, selectors) is decimal.
#include <cstring>
#include <map>
#include <vector>

#include "kstd/str.h"
#include "ktlv.h"
#include "rba.h"

const char rba_card_not_text[] = "Card data holds bytes that are not text";

namespace {

using reader = rba_cursor;

// Card data is printable text (ISO/IEC 7813 tracks, hexadecimal or base
// 64 ciphers): a control byte would cut a value short or start another
// line wherever the value goes, so data holding one is refused.
constexpr const char *not_text = rba_card_not_text;

bool is_text(std::string_view data, bool fs_allowed = false)
{
    for (const char c : data) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 || b > 0x7E) && !(fs_allowed && c == RBA_FS))
            return false;
    }
    return true;
}

// The keys a parser read, stored together once the format was read whole.
using found = std::vector<std::pair<const char *, std::string>>;

void store(KD_t *dev, const found &keys)
{
    for (const auto &[key, value] : keys)
        rba_result_set(dev, key, value);
}

std::string cat(std::initializer_list<std::string_view> parts)
{
    std::string out;
    for (std::string_view p : parts)
        out.append(p);
    return out;
}

std::string cardholder_name(std::string_view track1)
{
    const size_t first = track1.find('^');
    if (first == std::string_view::npos)
        return {};
    const size_t second = track1.find('^', first + 1);
    if (second == std::string_view::npos)
        return {};
    return std::string(track1.substr(first + 1, second - first - 1));
}

// ------------------------------------------------------------ On-Guard

// The clear track 2 of a short On-Guard swipe.
int onguard_clear_track2(KD_t *dev, std::string_view data, std::string &err)
{
    if (data.empty()) {
        err = "Could not read trackdata";
        return 0;
    }
    rba_result_set(dev, "trackdata", cat({";", data, "?"}));
    return 1;
}

// The masked layout: a 21-character masked field (first six and last four
// digits, the account length, a filler, eight characters from the expiry
// on), the name (swipe), then either the unencrypted tracks or account, or
// the IC data (format "B", KSN, cipher).
int onguard_masked(KD_t *dev, std::string_view data, bool swipe, std::string &err)
{
    reader r{data};
    std::string_view masked;
    if (!r.take(21, masked)) {
        err = "failed to read masked data";
        return 0;
    }
    const std::string_view first6 = masked.substr(0, 6);
    const std::string_view last4 = masked.substr(6, 4);
    const std::string_view eight = masked.substr(13, 8);
    unsigned pan_len = 0;
    if (masked[10] >= '0' && masked[10] <= '9' && masked[11] >= '0' && masked[11] <= '9')
        pan_len = static_cast<unsigned>((masked[10] - '0') * 10 + (masked[11] - '0'));
    if (pan_len == 0) {
        err = "failed to determine PAN length";
        return 0;
    }
    const std::string account = cat({first6, std::string(pan_len > 10 ? pan_len - 10 : 0, '0'), last4});

    found keys;
    std::string text;
    if (swipe) {
        std::string_view name;
        if (eight == "00000000") {
            if (!r.field(name)) {
                err = "failed to read masked data";
                return 0;
            }
            text = cat({"%B", account, "^", name.empty() ? std::string_view("/") : name, "^", eight, "?"});
        } else {
            text = cat({";", account, "=", eight, "?"});
            if (r.field(name) && !name.empty())
                keys.emplace_back("cardholdername", std::string(name));
        }
    } else {
        text = account;
        keys.emplace_back("expdate", cat({eight.substr(2, 2), eight.substr(0, 2)}));
    }

    unsigned ic = 0;
    const bool has_ic = r.digit(ic) && ic == 1;
    if (!has_ic) {
        if (swipe) {
            std::string_view t1, t2;
            r.field(t1);
            r.field(t2);
            if (t1.empty() && t2.empty()) {
                err = "Trackdata not returned";
                return 0;
            }
            std::string tracks;
            if (!t1.empty())
                tracks += cat({"%B", t1, "?"});
            if (!t2.empty())
                tracks += cat({";", t2, "?"});
            keys.emplace_back("trackdata", tracks);
        } else {
            std::string_view clear;
            if (!r.field(clear) || clear.empty()) {
                err = "Missing unencrypted On-Guard account";
                return 0;
            }
            r.skip_any();
            keys.emplace_back("account", std::string(clear));
        }
        store(dev, keys);
        return 1;
    }

    if (!r.skip('B')) {
        const char c = r.end() ? ' ' : r.rest()[0];
        err = "Invalid IC data format: ";
        err += rba_char_shown(c);
        return 0;
    }
    std::string_view ksn;
    if (!r.take(24, ksn)) {
        err = "Failed to read KSN: invalid length";
        return 0;
    }
    std::string_view cipher;
    if (!r.field(cipher) || cipher.empty()) {
        err = "Failed to read encrypted card data: empty";
        return 0;
    }
    // The masked tracks that follow repeat what the masked field holds.
    std::string_view skipped;
    r.field(skipped);
    r.field(skipped);
    keys.emplace_back(swipe ? "e_trackdata" : "e_account", cat({text, "|", cipher}));
    keys.emplace_back("e_id", cat({"OnGuard|", ksn}));
    store(dev, keys);
    return 1;
}

// ------------------------------------------------------------ TLV lists

// The tag of a D-field read as a hexadecimal number.
enum d_action { D_ICC_SCRIPT, D_ACCOUNT_TYPE, D_CVM, D_RESULT, D_LANGUAGE, D_ERROR };

struct d_field_row {
    uint32_t tag;
    d_action action;
    unsigned cvm;  // D_CVM: the flag the field sets
};

// The D-fields of the kernel's lists; others are ignored.
const d_field_row d_fields[] = {
    {0x0F11, D_ICC_SCRIPT, 0},                   // script results: 9F5B when the list lacks it
    {0x1000, D_ACCOUNT_TYPE, 0},                 // "1" savings, else checking
    {0x1002, D_CVM, RBA_CVM_SIGNATURE},
    {0x1003, D_RESULT, 0},                       // result letter
    {0x100E, D_LANGUAGE, 0},                     // language chosen on the terminal
    {0x1010, D_ERROR, 0},                        // error code
    {0x101B, D_CVM, RBA_CVM_ONLINE_PIN},
    {0x101C, D_CVM, RBA_CVM_NONE},
    {0x101D, D_CVM, RBA_CVM_OFFLINE_PIN},
};

struct list_field {
    char type = 0;          // 'T' or 'D' (others ignored)
    std::string tag;        // hexadecimal
    char data_type = 0;     // 'a' or 'h'
    std::string_view data;  // the rest of the field
};

// One field of a list; false with the reason in err.
bool read_field(std::string_view text, list_field &f, std::string &err)
{
    reader r{text};
    if (r.end()) {
        err = "RBA TLV parse error: Could not read tag type prefix";
        return false;
    }
    f.type = text[0];
    r.skip_any();
    std::string_view tag;
    if (!r.until(':', tag) || tag.empty() || tag.size() > 15) {
        err = "RBA TLV parse error: Could not read tag name";
        return false;
    }
    f.tag = std::string(tag);
    r.skip(':');
    std::string_view length;
    if (!r.until(':', length) || !r.skip(':') || r.end()) {
        err = "RBA TLV parse error: Could not read tag data type prefix";
        return false;
    }
    f.data_type = r.rest()[0];
    r.skip_any();
    if (r.end()) {
        err = "RBA TLV parse error: Could not read tag data";
        return false;
    }
    f.data = r.rest();
    return true;
}

std::vector<std::string_view> split_fs(std::string_view list)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t p = list.find(RBA_FS, at);
        const size_t end = p == std::string_view::npos ? list.size() : p;
        out.push_back(list.substr(at, end - at));
        if (p == std::string_view::npos)
            break;
        at = p + 1;
    }
    return out;
}

// The data of an encrypted track field ("TFF1E", "DFF1F", ...): the text
// after its second ":" and its data type letter.
std::string_view encrypted_field_data(std::string_view field)
{
    const size_t first = field.find(':');
    const size_t second = first == std::string_view::npos ? first : field.find(':', first + 1);
    if (second == std::string_view::npos || second + 2 > field.size())
        return {};
    return field.substr(second + 2);
}

bool field_is(std::string_view field, const char *name)
{
    const size_t n = strlen(name);
    return field.size() >= n && K_str_nicmp(field.data(), name, n) == 0;
}

// The encrypted tracks a kernel list carries: "e_trackdata" and "e_id".
// false with the reason in err.
bool parse_encrypted_track_tags(KD_t *dev, const std::vector<std::string_view> &fields, std::string &err)
{
    const rba_data_t *rba = rba_data(dev);
    const int32_t kind = rba ? rba->encryption : RBA_ENC_UNKNOWN;
    if (kind == RBA_ENC_UNKNOWN || kind == RBA_ENC_NONE)
        return true;
    std::string_view t1, t2, enc;
    bool have_t2 = false, have_enc = false;
    for (std::string_view f : fields) {
        if (field_is(f, "TFF1E") || field_is(f, "DFF1E")) {
            t1 = encrypted_field_data(f);
        } else if (field_is(f, "TFF1F") || field_is(f, "DFF1F")) {
            t2 = encrypted_field_data(f);
            have_t2 = true;
        } else if (field_is(f, "TFF21") || field_is(f, "DFF21")) {
            enc = encrypted_field_data(f);
            have_enc = true;
        }
    }
    if (!have_enc && !(kind == RBA_ENC_ONGUARD && have_t2))
        return true;
    if (kind == RBA_ENC_ONGUARD) {
        if (!rba_parse_onguard_card(dev, t2, true, err))
            return false;
        // The chip's track data stays with the chip data.
        rba_result_remove(dev, "trackdata");
        return true;
    }
    return rba_parse_encrypted_card(dev, enc, t1, t2, err) != 0;
}

// A D-field: its code (SUCCESS when it sets none) and text.
KD_result_t d_field(KD_t *dev, const list_field &f, unsigned &cvm, K_hash_dict_t *tags, std::string &text)
{
    uint64_t tag = 0;
    if (K_str_to_uint64(f.tag.c_str(), 16, &tag) != K_OK)
        return KD_RESULT_SUCCESS;
    const d_field_row *row = nullptr;
    for (const d_field_row &r : d_fields)
        if (r.tag == tag)
            row = &r;
    if (!row)
        return KD_RESULT_SUCCESS;
    const std::string value(f.data);
    switch (row->action) {
    case D_ICC_SCRIPT:
        if (!K_hash_dict_has(tags, "9F5B"))
            K_tlv_tag_insert_binary(tags, "9F5B", value.c_str(), nullptr, 0);
        return KD_RESULT_SUCCESS;
    case D_ACCOUNT_TYPE:
        rba_result_set(dev, "accounttype", value.rfind('1', 0) == 0 ? "savings" : "checking");
        return KD_RESULT_SUCCESS;
    case D_CVM:
        if (value != "0")
            cvm |= row->cvm;
        return KD_RESULT_SUCCESS;
    case D_LANGUAGE: {
        const int lang = lang_from_code(value.c_str());
        if (lang != dev->language) {
            rba_param_set_flag(dev, RBA_PARAM_LANGUAGE_CHANGED, true);
            rba_result_set(dev, "language", rba_text_clean(value));
            dev->language = static_cast<KD_language_t>(lang);
        }
        return KD_RESULT_SUCCESS;
    }
    case D_RESULT: {
        const rba_emv_result_row *r = value.size() == 1 ? rba_emv_result_lookup(value[0]) : nullptr;
        text = r ? r->text : "UNKNOWN";
        return r ? r->code : KD_RESULT_GENERICFAIL;
    }
    case D_ERROR: {
        const rba_emv_error_row *r = rba_emv_error_lookup(value);
        if (!r) {
            text = "UNKNOWN";
            return KD_RESULT_GENERICFAIL;
        }
        text = r->text;
        if (r->result == KD_RESULT_FAILURE_ICC && rba_result_true(dev, "rfid"))
            return KD_RESULT_FAILURE_CLESS;
        return r->result;
    }
    }
    return KD_RESULT_SUCCESS;
}

// The payment's chip data already holds the cardholder verification
// results (9F34): in the operation's result or kept from the start.
bool known_cvm_results(KD_t *dev)
{
    for (const char *icc : {rba_result_get(dev, "icc"), rba_param_str(dev, RBA_PARAM_ICC_DEVICE)}) {
        if (!icc || !*icc || K_str_icmp(icc, "yes") == 0)
            continue;
        K_hash_dict_t *tags = K_tlv_parse_tlv(icc, nullptr, 0);
        const bool has = tags && K_hash_dict_has(tags, "9F34");
        K_hash_dict_destroy(tags);
        if (has)
            return true;
    }
    return false;
}

// The cardholder verification a contactless kernel did, as tag 9F34.
std::string cvm_results(unsigned cvm)
{
    if (!cvm)
        return "3F0000";
    unsigned byte = 0;
    if (cvm & RBA_CVM_ONLINE_PIN)
        byte |= 0x02;
    if (cvm & RBA_CVM_SIGNATURE)
        byte |= 0x1E;
    if (cvm & RBA_CVM_NONE)
        byte |= 0x1F;
    if (cvm & RBA_CVM_OFFLINE_PIN)
        byte |= 0x04;
    char text[16];
    K_snprintf(text, sizeof text, "%02X0%s00", byte, "3");
    return text;
}

} // namespace

bool rba_card_data_is_text(std::string_view data, bool fs_allowed)
{
    return is_text(data, fs_allowed);
}

// ---------------------------------------------------------------- results

bool rba_result_true(KD_t *dev, const char *key)
{
    const char *value = rba_result_get(dev, key);
    return value && K_str_istrue(value);
}

void rba_set_result(KD_t *dev, KD_result_t code, const std::string &text)
{
    if (text.empty())
        dev->result = code;
    else
        rba_set_error(dev, code, "%s", text.c_str());
}

// ---------------------------------------------------------------- tracks

int rba_parse_track_data(KD_t *dev, std::string_view data)
{
    if (!is_text(data, true)) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", not_text);
        return 0;
    }
    const int32_t kind = rba_encryption(dev);
    if (kind == RBA_ENC_NONE || (kind != RBA_ENC_ONGUARD && data.find(':') == std::string_view::npos))
        return rba_parse_clear_tracks(dev, data);
    if (kind >= RBA_ENC_CARDSHIELD && kind <= RBA_ENC_INGENICO_DUKPT)
        return rba_parse_encrypted_tracks(dev, data);
    rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "track encryption failure (%d)", kind);
    return 0;
}

int rba_parse_clear_tracks(KD_t *dev, std::string_view data)
{
    const std::vector<std::string_view> fields = split_fs(data);
    const std::string_view t1 = fields[0];
    const std::string_view t2 = fields.size() > 1 ? fields[1] : std::string_view();
    if (t1.empty() && t2.empty()) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Trackdata is empty");
        return 0;
    }
    std::string tracks;
    if (!t1.empty())
        tracks += cat({"%", t1, "?"});
    if (!t2.empty())
        tracks += cat({";", t2, "?"});
    rba_result_set(dev, "trackdata", tracks);
    return 1;
}

int rba_parse_encrypted_tracks(KD_t *dev, std::string_view data)
{
    std::string err;
    if (rba_data(dev) && rba_data(dev)->encryption == RBA_ENC_ONGUARD) {
        // A read without data is no card (inside a kernel list an empty
        // On-Guard field is fine: the chip data is elsewhere).
        if (data.empty()) {
            rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Trackdata is empty");
            return 0;
        }
        if (rba_parse_onguard_card(dev, data, true, err))
            return 1;
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", err.c_str());
        return 0;
    }
    const std::vector<std::string_view> fields = split_fs(data);
    if (fields.size() != 3) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Track splitting failure");
        return 0;
    }
    if (fields[2].empty()) {
        rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", "Encrypted track empty");
        return 0;
    }
    if (rba_parse_encrypted_card(dev, fields[2], fields[0], fields[1], err))
        return 1;
    rba_set_error(dev, KD_RESULT_DEVICE_ERROR, "%s", err.c_str());
    return 0;
}

int rba_parse_encrypted_card(KD_t *dev, std::string_view data, std::string_view track1, std::string_view track2,
                             std::string &err)
{
    const int32_t kind = rba_encryption(dev);
    if (kind == RBA_ENC_UNKNOWN || kind == RBA_ENC_NONE) {
        err = "Failed to parse data: Unsupported encryption type";
        return 0;
    }
    if (kind != RBA_ENC_CARDSHIELD && kind != RBA_ENC_TRANSARMOR && kind != RBA_ENC_INGENICO_DUKPT) {
        err = "Failed to parse data: Encrypted parse failure";
        return 0;
    }
    if (!is_text(data) || !is_text(track1) || !is_text(track2)) {
        err = not_text;
        return 0;
    }
    reader r{data};
    std::string_view encrypted, key_data;
    std::string e_id_kind;
    bool read_ok = true;
    std::string name;
    // The selector of TransArmor and IngenicoDUKPT: 2, track 1 is not part
    // of the encrypted value (and the name comes from it); 1, track 2 is not.
    auto selector = [&](unsigned n) {
        if (n == 2) {
            name = cardholder_name(track1);
            track1 = {};
        } else if (n == 1) {
            track2 = {};
        }
    };
    if (kind == RBA_ENC_CARDSHIELD) {
        e_id_kind = "CardShield|";
        read_ok = r.until(':', encrypted) && r.skip(':');
        key_data = read_ok ? r.rest() : std::string_view();
    } else if (kind == RBA_ENC_TRANSARMOR) {
        e_id_kind = "TransArmor|";
        unsigned n = 0;
        read_ok = r.until(':', encrypted) && r.skip(':') && r.digit(n) && r.skip_any();
        if (read_ok) {
            selector(n);
            key_data = r.rest();
        }
    } else {
        e_id_kind = "IngenicoDUKPT|";
        unsigned n = 0;
        std::string_view length;
        read_ok = r.until(':', key_data) && r.skip(':') && r.digit(n) && r.skip(':') && r.until(':', length) &&
                  r.skip(':');
        if (read_ok) {
            selector(n);
            encrypted = r.rest();
        }
    }
    const std::string tracks = cat({track1, track2});
    if (tracks.empty() || encrypted.empty()) {
        err = "Missing e_trackdata as part of encrypted data";
        return 0;
    }
    if (key_data.empty()) {
        err = "Missing e_id as part of encrypted data";
        return 0;
    }
    if (!read_ok) {
        err = "Failed to parse data: Encrypted parse failure";
        return 0;
    }
    found keys{{"e_trackdata", cat({tracks, "|", encrypted})}, {"e_id", cat({e_id_kind, key_data})}};
    if (!name.empty())
        keys.emplace_back("cardholdername", name);
    store(dev, keys);
    return 1;
}

void rba_parse_cardholder_name(KD_t *dev, std::string_view track1)
{
    const std::string name = cardholder_name(track1);
    if (!name.empty())
        rba_result_set(dev, "cardholdername", name);
}

int rba_parse_account_expdate(KD_t *dev, std::string_view data, std::string &err)
{
    if (!is_text(data)) {
        err = not_text;
        return 0;
    }
    reader r{data};
    std::string_view account, expiry;
    if (!r.until('=', account) || account.empty()) {
        err = "Could not read account";
        return 0;
    }
    r.skip('=');
    if (!r.take(4, expiry)) {
        err = "Could not read expdate";
        return 0;
    }
    // The terminal writes the expiry YYMM; the result holds MMYY.
    store(dev, {{"account", std::string(account)}, {"expdate", cat({expiry.substr(2, 2), expiry.substr(0, 2)})}});
    return 1;
}

int rba_parse_onguard_card(KD_t *dev, std::string_view data, bool swipe, std::string &err)
{
    if (data.empty())
        return 1;
    if (!is_text(data)) {
        err = not_text;
        return 0;
    }
    if (!swipe) {
        if (data.size() < 23 || data[22] != 'B')
            return rba_parse_account_expdate(dev, data, err);
        return onguard_masked(dev, data, false, err);
    }
    // A short read is a clear track 2; a long one is masked when its
    // masked tracks (after the first 49 characters) hold a separator.
    if (data.size() < 49)
        return onguard_clear_track2(dev, data, err);
    if (data.substr(49).find('=') != std::string_view::npos)
        return onguard_masked(dev, data, true, err);
    const size_t b = data.rfind('B');
    size_t at = b == std::string_view::npos ? 0 : b + 1;
    while (at < data.size() && data[at] == '0')
        ++at;
    if (at < data.size())
        return onguard_clear_track2(dev, data, err);
    err = "Invalid data returned (all 0's). Possible track 1 only read";
    return 0;
}

// ---------------------------------------------------------------- TLV lists

KD_result_t rba_tlv_parse(KD_t *dev, std::string_view list, std::string &tlv, unsigned *cvm_out, std::string &err)
{
    tlv.clear();
    err = "TLV parse failure";
    std::vector<std::string_view> fields;
    for (std::string_view f : split_fs(list))
        if (!f.empty()) // the terminal may end its list with FS
            fields.push_back(f);
    if (!parse_encrypted_track_tags(dev, fields, err)) {
        dev_log(dev, KD_LOG_ERROR, "%s", err.c_str());
        return KD_RESULT_DEVICE_ERROR;
    }
    if (fields.empty()) {
        dev_log(dev, KD_LOG_ERROR, "%s: No data", err.c_str());
        return KD_RESULT_DEVICE_ERROR;
    }
    K_hash_dict_t *tags = K_hash_dict_create(0);
    if (!tags) {
        err = "out of memory";
        return KD_RESULT_GENERICFAIL;
    }
    KD_result_t code = KD_RESULT_SUCCESS;
    std::string code_text;
    unsigned cvm = 0;
    for (std::string_view text : fields) {
        list_field f;
        if (!read_field(text, f, err)) {
            dev_log(dev, KD_LOG_ERROR, "%s", err.c_str());
            K_hash_dict_destroy(tags);
            return KD_RESULT_DEVICE_ERROR;
        }
        if (f.type == 'D') {
            std::string text_of;
            const KD_result_t rc = d_field(dev, f, cvm, tags, text_of);
            if (rc != KD_RESULT_SUCCESS) {
                code = rc;
                code_text = text_of;
            }
            continue;
        }
        if (f.type != 'T' || !K_tlv_tag_name(f.tag.c_str()))
            continue;
        const std::string value(f.data);
        char why[128] = "";
        int ok = 1;
        if (f.data_type == 'a') {
            ok = K_tlv_tag_insert_ascii(tags, f.tag.c_str(), value.c_str(), why, sizeof why);
        } else if (f.data_type == 'h') {
            ok = K_tlv_tag_insert_binary(tags, f.tag.c_str(), value.c_str(), why, sizeof why);
        } else {
            const char c = static_cast<unsigned char>(f.data_type) >= 0x20 ? f.data_type : '?';
            dev_log(dev, KD_LOG_ERROR, "Unknown tag data type '%c'", c);
            continue;
        }
        if (!ok)
            dev_log(dev, KD_LOG_ERROR, "Failed to parse TLV tag ('%s'): %s", rba_text_clean(f.tag).c_str(), why);
    }
    if (rba_param_flag(dev, RBA_PARAM_CONTACTLESS)) {
        // The kernel reports its verification with the track-2 data only: a
        // later list without flags must not turn it into "none".
        if (!K_hash_dict_has(tags, "9F34") && (cvm || !known_cvm_results(dev)))
            K_tlv_tag_insert_binary(tags, "9F34", cvm_results(cvm).c_str(), nullptr, 0);
        const char *aid = K_hash_dict_get(tags, "4F");
        if (!aid)
            aid = K_hash_dict_get(tags, "84");
        if (!K_hash_dict_has(tags, "9F53") && aid && K_str_istartswith(aid, "A000000004"))
            K_tlv_tag_insert_ascii(tags, "9F53", emv_txn_category_code(dev, nullptr, 0), nullptr, 0);
    }
    if (cvm_out)
        *cvm_out = cvm;
    dev_log_tlv_dict(dev, KD_LOG_DETAIL, tags);
    if (K_hash_dict_count(tags)) {
        char *text = K_tlv_output_tlv(nullptr, tags, nullptr, 0);
        if (text) {
            tlv = text;
            K_free(text);
        }
    }
    K_hash_dict_destroy(tags);
    err = code == KD_RESULT_SUCCESS ? std::string() : code_text;
    return code;
}

bool rba_tlv_request_build(const char *tlv, const char *tags, std::string &list, std::string &err)
{
    list.clear();
    char why[128] = "";
    K_hash_dict_t *dict = K_tlv_parse_tlv(tlv ? tlv : "", why, sizeof why);
    if (!dict) {
        err = why;
        return false;
    }
    std::vector<std::string> names;
    std::string_view rest(tags ? tags : "");
    while (!rest.empty()) {
        const size_t p = rest.find('|');
        const std::string_view name = rest.substr(0, p);
        if (!name.empty())
            names.emplace_back(name);
        if (p == std::string_view::npos)
            break;
        rest.remove_prefix(p + 1);
    }
    if (names.empty()) {
        K_hash_dict_destroy(dict);
        err = "no tags requested";
        return false;
    }
    for (const std::string &entry : names) {
        const bool required = entry[0] == '*';
        const std::string tag = required ? entry.substr(1) : entry;
        const char *value = K_hash_dict_get(dict, tag.c_str());
        if (!value) {
            if (required) {
                err = "required tag (" + rba_text_clean(tag) + ") not found";
                K_hash_dict_destroy(dict);
                list.clear();
                return false;
            }
            continue;
        }
        const size_t bytes = strlen(value) / 2;
        // The list gives a length two hexadecimal digits wide.
        if (bytes > 255) {
            err = "tag (" + rba_text_clean(tag) + ") is longer than 255 bytes";
            K_hash_dict_destroy(dict);
            list.clear();
            return false;
        }
        char length[8];
        K_snprintf(length, sizeof length, "%02zX", bytes);
        std::string upper = tag;
        K_str_upper(upper.data());
        list += cat({"T", upper, ":", length, ":h", value});
        list += RBA_FS;
    }
    K_hash_dict_destroy(dict);
    if (!list.empty())
        list.pop_back();
    return true;
}
