// Card data of the XPI replies: the chip data of the card entry (C31), the
// tracks of a card swiped at the chip prompt (C31 status 21), the chip data
// of the continuation with the PIN block (C33), of the data read (C36) and
// of the completion (C34), the tracks of a plain swipe, and the encrypted
// card data of a TransArmor device (E07).
//
// Invariants: a parser reads nothing past the data it was given and writes
// no result of its own format when that format does not read (a failed
// parse may have left what it read before); card data is never logged; a
// masked part is always paired with the cipher of the same item (track
// with track, account with account).
#include <algorithm>

#include "kstd/codec.h"
#include "kstd/str.h"
#include "ktlv.h"
#include "xpi.h"

namespace {

constexpr uint8_t TAG_C2 = 0xC2;
constexpr uint8_t TAG_E2 = 0xE2;
// The longest KSN and PIN block text a reply may carry.
constexpr size_t KSN_PIN_MAX = 31;

// A cursor over reply bytes: each read either succeeds and moves on, or
// fails and leaves the position.
struct cursor {
    std::string_view s;
    size_t at = 0;

    size_t left() const { return at < s.size() ? s.size() - at : 0; }
    std::string_view rest() const { return s.substr(std::min(at, s.size())); }
    bool peek(uint8_t &b) const
    {
        if (!left())
            return false;
        b = static_cast<uint8_t>(s[at]);
        return true;
    }
    bool byte(uint8_t &b)
    {
        if (!peek(b))
            return false;
        ++at;
        return true;
    }
    bool take(size_t n, std::string_view &out)
    {
        if (left() < n)
            return false;
        out = s.substr(at, n);
        at += n;
        return true;
    }
    bool skip(size_t n)
    {
        std::string_view ignored;
        return take(n, ignored);
    }
};

// The data after the reply's 16-bit big-endian length, as many bytes as it
// counts.
bool counted(std::string_view data, std::string_view &body)
{
    if (data.size() < 2)
        return false;
    const size_t len = (size_t(static_cast<uint8_t>(data[0])) << 8) | static_cast<uint8_t>(data[1]);
    if (data.size() - 2 < len)
        return false;
    body = data.substr(2, len);
    return true;
}

// A field of tag C2: tag, one length byte, the value.
bool c2_field(cursor &c, std::string_view &value)
{
    const size_t start = c.at;
    uint8_t tag = 0, len = 0;
    if (!c.byte(tag) || tag != TAG_C2 || !c.byte(len) || !c.take(len, value)) {
        c.at = start;
        return false;
    }
    return true;
}

std::string hex_of(std::string_view bytes)
{
    char *text = K_bincodec_encode_alloc(K_BINCODEC_HEX, bytes.data(), bytes.size(), 0, nullptr);
    std::string out = text ? text : "";
    K_free(text);
    return out;
}

// Owns a tag dictionary.
struct tlv_dict {
    K_hash_dict_t *d = nullptr;
    tlv_dict() = default;
    explicit tlv_dict(K_hash_dict_t *dict) : d(dict) {}
    ~tlv_dict() { K_hash_dict_destroy(d); }
    tlv_dict(const tlv_dict &) = delete;
    tlv_dict &operator=(const tlv_dict &) = delete;
};

// TLV bytes into tags; no bytes give no tags. false when they are no TLV.
bool parse_tlv(std::string_view bytes, tlv_dict &out)
{
    K_hash_dict_destroy(out.d);
    out.d = bytes.empty() ? K_hash_dict_create(K_HASH_DICT_ICASE)
                          : K_tlv_parse_tlv(hex_of(bytes).c_str(), nullptr, 0);
    return out.d != nullptr;
}

bool parse_tlv_hex(const char *hex, tlv_dict &out)
{
    K_hash_dict_destroy(out.d);
    out.d = !hex || !*hex ? K_hash_dict_create(K_HASH_DICT_ICASE) : K_tlv_parse_tlv(hex, nullptr, 0);
    return out.d != nullptr;
}

// Every tag as TLV text; "" without tags.
bool output(const tlv_dict &dict, std::string &out)
{
    out.clear();
    if (K_hash_dict_count(dict.d) == 0)
        return true;
    char *text = K_tlv_output_tlv(nullptr, dict.d, nullptr, 0);
    if (!text)
        return false;
    out = text;
    K_free(text);
    return true;
}

// The card's language: the first byte of C2 is 2 French, 3 Spanish, any
// other (or none) English. The device follows it.
void follow_language(KD_t *dev, std::string_view c2)
{
    const uint8_t code = c2.empty() ? 0 : static_cast<uint8_t>(c2[0]);
    const KD_language_t lang = code == 2 ? KD_LANG_FR : code == 3 ? KD_LANG_ES : KD_LANG_EN;
    if (lang == dev->language)
        return;
    dev->language = lang;
    xpi_result_set(dev, "language", lang_to_str(lang));
}

std::string raw_bytes(const char *hex)
{
    std::string out;
    if (hex && !xpi_put_bcd(out, hex, 0, 0))
        out.clear();
    return out;
}

bool printable(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
}

// The text of a track field of C31 status 21: its value without the last
// byte.
std::string_view track_text(std::string_view value)
{
    return value.empty() ? value : value.substr(0, value.size() - 1);
}

} // namespace

bool xpi_card_entry_chip(KD_t *dev, std::string_view data)
{
    std::string_view body;
    tlv_dict tags;
    if (!counted(data, body) || body.empty() || !parse_tlv(body, tags))
        return false;
    const char *lang = K_tlv_tag_get_data_raw(tags.d, "C2");
    follow_language(dev, raw_bytes(lang));
    K_tlv_tag_remove(tags.d, "C2");
    uint32_t entry_mode = 0;
    if (K_tlv_tag_get_data_numeric(tags.d, "9F39", &entry_mode) && entry_mode == 7) {
        xpi_result_set(dev, "rfid", "yes");
        xpi_param_set_flag(dev, XPI_P_CTLS, true);
    }
    std::string icc;
    if (!output(tags, icc))
        return false;
    op_result_set_icc(dev, icc.c_str(), 1);
    xpi_param_set_str(dev, XPI_P_CARD_TLV, icc);
    xpi_result_set(dev, "needcontinue", "yes");
    xpi_result_set(dev, "goonline", "yes");
    return true;
}

bool xpi_card_entry_swiped(KD_t *dev, std::string_view data)
{
    std::string_view body;
    if (!counted(data, body))
        return false;
    cursor c{body};
    std::string_view first, second, third;
    if (!c2_field(c, first) || !c2_field(c, second))
        return false;
    const std::string_view t_first = track_text(first), t_second = track_text(second);
    if (t_first.empty() && t_second.empty())
        return false;
    uint8_t next = 0;
    if (c.peek(next) && next == TAG_C2 && !c2_field(c, third))
        return false;
    tlv_dict tags;
    if (!parse_tlv(c.rest(), tags))
        return false;
    xpi_result_set(dev, "trackdata", std::string(t_second) + std::string(t_first));
    const char *entry_mode = K_tlv_tag_get_data_raw(tags.d, "9F39");
    if (entry_mode && K_str_icmp(entry_mode, "91") == 0)
        xpi_result_set(dev, "rfid", "yes");
    return true;
}

bool xpi_continue_data(KD_t *dev, std::string_view data)
{
    const char *stored = xpi_param_str(dev, XPI_P_CARD_TLV);
    op_result_set_icc(dev, stored ? stored : "", 0);
    std::string_view body;
    if (!counted(data, body))
        return false;
    cursor c{body};
    std::string_view skipped, lang;
    if (!c2_field(c, skipped) || !c2_field(c, lang))
        return false;
    follow_language(dev, lang);
    std::string_view chip = c.rest();
    if (chip.empty())
        return false;
    chip.remove_suffix(1);  // the reply's last byte is no chip data
    tlv_dict tags;
    if (!parse_tlv(chip, tags))
        return false;

    // The KSN and the PIN block, "KSN FS PIN", under their own tag among
    // the chip data's elements.
    if (const char *secret = K_tlv_tag_get_data_raw(tags.d, "9FA005")) {
        const std::string text = raw_bytes(secret);
        const size_t fs = text.find(XPI_FS);
        if (fs == std::string::npos)
            return false;
        const std::string_view ksn = std::string_view(text).substr(0, fs);
        const std::string_view pin = std::string_view(text).substr(fs + 1);
        if (ksn.empty() || pin.empty() || ksn.size() > KSN_PIN_MAX || pin.size() > KSN_PIN_MAX || !printable(ksn) ||
            !printable(pin))
            return false;
        xpi_result_set(dev, "ksn", ksn);
        xpi_result_set(dev, "pin", pin);
        K_tlv_tag_remove(tags.d, "9FA005");
    }

    // The template E2 holds the rest of the card's answer; its tags win.
    tlv_dict inner;
    const char *e2 = K_tlv_tag_get_data_raw(tags.d, "E2");
    if (!parse_tlv_hex(e2, inner))
        return false;
    K_tlv_tag_remove(tags.d, "E2");
    if (K_hash_dict_copy_into(tags.d, inner.d) != K_OK)
        return false;
    std::string icc;
    if (!output(tags, icc))
        return false;
    op_result_set_icc(dev, icc.c_str(), 1);

    const bool debit = xpi_param_flag(dev, XPI_P_DEBIT);
    const bool contactless = xpi_param_flag(dev, XPI_P_CTLS);
    const uint64_t type = xpi_param_u64(dev, XPI_P_TXN_TYPE);
    const bool offline_type = !debit && (type == KD_TXN_REFUND || type == KD_TXN_ACTIVATION || type == KD_TXN_RELOAD ||
                                         type == KD_TXN_CASHOUT || type == KD_TXN_ADMINISTRATIVE);
    if (debit || (!contactless && !offline_type))
        xpi_result_set(dev, "needcomplete", "yes");
    if (debit || !offline_type)
        xpi_result_set(dev, "goonline", "yes");
    return true;
}

bool xpi_read_data(KD_t *dev, std::string_view data)
{
    std::string_view body;
    if (!counted(data, body))
        return false;
    cursor c{body};
    uint8_t tag = 0, len = 0;
    if (!c.byte(tag) || tag != TAG_E2 || !c.byte(len))
        return false;
    if (len > 0x7F && !c.skip(len - 0x80))
        return false;
    tlv_dict tags;
    std::string icc;
    if (!parse_tlv(c.rest(), tags) || !output(tags, icc))
        return false;
    op_result_set_icc(dev, icc.c_str(), 1);
    return true;
}

bool xpi_complete_data(KD_t *dev, std::string_view data)
{
    std::string_view body;
    tlv_dict tags;
    if (!counted(data, body) || !parse_tlv(body, tags))
        return false;
    // The issuer script results go to the host as 9F5B holding C2 whole.
    if (const char *results = K_tlv_tag_get_data_raw(tags.d, "C2")) {
        char *length = K_tlv_tag_get_data_length(tags.d, "C2");
        const std::string whole = std::string("C2") + (length ? length : "") + results;
        K_free(length);
        K_tlv_tag_remove(tags.d, "C2");
        if (!K_tlv_tag_insert_binary(tags.d, "9F5B", whole.c_str(), nullptr, 0))
            return false;
    }
    std::string icc;
    if (!output(tags, icc))
        return false;
    op_result_set_icc(dev, icc.c_str(), 0);
    return true;
}

bool xpi_swipe_data(KD_t *dev, std::string_view data)
{
    // A FS B FS C FS digit: trackdata is B followed by A.
    const size_t fs1 = data.find(XPI_FS);
    if (fs1 == std::string_view::npos)
        return false;
    const std::string_view a = data.substr(0, fs1);
    const size_t fs2 = data.find(XPI_FS, fs1 + 1);
    const std::string_view b = data.substr(fs1 + 1, fs2 == std::string_view::npos ? std::string_view::npos : fs2 - fs1 - 1);
    if (a.empty() && b.empty())
        return false;
    xpi_result_set(dev, "trackdata", std::string(b) + std::string(a));
    const size_t fs3 = fs2 == std::string_view::npos ? fs2 : data.find(XPI_FS, fs2 + 1);
    if (fs3 != std::string_view::npos && fs3 + 1 < data.size() && data[fs3 + 1] == '1')
        xpi_result_set(dev, "rfid", "yes");
    return true;
}

// ---------------------------------------------------------------- E07

namespace {

enum class track_kind { none, chip, track1, track2 };

long long two_digits(std::string_view s, size_t at)
{
    if (s.size() < at + 2 || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
        return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// The masked part of the track of an item, from the clear (masked) data of
// the same card; false after the failure was recorded.
bool masked_track(KD_t *dev, track_kind kind, std::string &out)
{
    const char *track = xpi_result_get(dev, "trackdata");
    const std::string_view t = track ? track : "";
    const size_t semi = t.find(';');
    if (kind == track_kind::track1) {
        out = std::string(t.substr(0, semi));
        return true;
    }
    if (kind == track_kind::track2) {
        out = semi == std::string_view::npos ? std::string() : std::string(t.substr(semi));
        return true;
    }
    const char *icc = xpi_result_get(dev, "icc");
    char err[128] = "";
    K_hash_dict_t *tags = K_tlv_parse_tlv(icc ? icc : "", err, sizeof err);
    if (!tags) {
        xpi_set_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to parse icc data for masked track 2: %s", err);
        return false;
    }
    char track2[64] = "";
    const int found = K_tlv_tag_get_data(tags, "57", track2, sizeof track2);
    K_hash_dict_destroy(tags);
    if (!found) {
        xpi_set_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to parse icc tag 57 for masked track 2");
        return false;
    }
    out = std::string(";") + track2 + "?";
    return true;
}

} // namespace

int xpi_encrypted_data(KD_t *dev, std::string_view rest)
{
    const long long status = two_digits(rest, 0);
    switch (status) {
    case 0:
        break;
    case 1:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "No Encrypted Track Data");
    case 2:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Crypto Error");
    case 99:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Command currently not supported");
    default:
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", status);
    }
    const long long kind = two_digits(rest, 2);
    if (kind != 8)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown or unsuppored encrypted used (%lld)", kind);
    const size_t fs = rest.find(XPI_FS, 4);
    const long long data_type = fs == std::string_view::npos ? -1 : two_digits(rest, fs + 1);
    if (data_type < 1 || data_type > 5)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unknown data type returned (%lld)", data_type);
    const std::string_view key_id = rest.substr(4, fs - 4);
    xpi_result_set(dev, "e_id", "TransArmor|" + xpi_text_clean(key_id));
    const std::string_view b64 = rest.substr(std::min(rest.size(), fs + 4));

    size_t size = 0;
    int err = K_OK;
    uint8_t *decoded = K_bincodec_decode_alloc(K_BINCODEC_BASE64, b64.data(), b64.size(), &size, &err);
    if (!decoded)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
    const std::string payload(reinterpret_cast<const char *>(decoded), size);
    K_free(decoded);
    // Its items carry the expiry, the CVV and the name in clear: only its
    // size goes to the log.
    dev_log(dev, KD_LOG_DEBUG, "Encrypted Data Payload Decoded: %zu bytes", payload.size());

    cursor c{payload};
    std::string_view word;
    if (!c.take(4, word))
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
    const long long format = (static_cast<long long>(static_cast<uint8_t>(word[0])) << 24) |
                             (static_cast<uint8_t>(word[1]) << 16) | (static_cast<uint8_t>(word[2]) << 8) |
                             static_cast<uint8_t>(word[3]);
    if (format != 0x02000000)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Unsupported Encrypted TLV format (%lld)", format);
    std::string_view len_bytes;
    const size_t len = c.take(2, len_bytes)
                           ? (size_t(static_cast<uint8_t>(len_bytes[0])) << 8) | static_cast<uint8_t>(len_bytes[1])
                           : 0;
    if (len == 0)
        return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "No encrypted payload");
    cursor items{c.rest().substr(0, len)};

    std::string track_cipher, account_cipher;
    track_kind track = track_kind::none;
    while (items.left()) {
        std::string_view tag, value;
        uint8_t first = 0;
        size_t n = 0;
        bool ok = items.take(3, tag) && items.byte(first);
        if (ok && first > 0x80) {
            // Long form: that many further length bytes; a value longer
            // than the payload can never fit.
            for (uint8_t i = 0; ok && i < first - 0x80; ++i) {
                uint8_t b = 0;
                ok = items.byte(b) && n <= payload.size();
                n = n << 8 | b;
            }
        } else if (ok && first < 0x80) {
            n = first;
        }
        if (!ok || n > payload.size() || !items.take(n, value) || !printable(value))
            return xpi_fail(dev, KD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
        if (value.empty())
            continue;
        const std::string t = hex_of(tag);
        if (t == "DF9003") {
            const std::string v(value);
            xpi_result_set(dev, "expdate", v.size() == 4 ? v.substr(2, 2) + v.substr(0, 2) : v);
        } else if (t == "DF9004") {
            xpi_result_set(dev, "cv", value);
        } else if (t == "DF9008") {
            xpi_result_set(dev, "cardholdername", value);
        } else if (t == "DF9020") {
            track_cipher = value;
            track = track_kind::chip;
        } else if (t == "DF9051") {
            if (track == track_kind::none) {
                track_cipher = value;
                track = track_kind::track1;
            }
        } else if (t == "DF9052") {
            track_cipher = value;
            track = track_kind::track2;
        } else if (t == "DF9053") {
            account_cipher = value;
        }
    }

    if (track != track_kind::none) {
        std::string masked;
        if (!masked_track(dev, track, masked))
            return SM_ERROR;
        xpi_result_set(dev, "e_trackdata", masked + "|" + track_cipher);
    } else if (!account_cipher.empty()) {
        const char *account = xpi_result_get(dev, "account");
        xpi_result_set(dev, "e_account", std::string(account ? account : "") + "|" + account_cipher);
    } else {
        return SM_NEXT;
    }
    xpi_result_remove(dev, "account");
    xpi_result_remove(dev, "trackdata");
    return SM_NEXT;
}
