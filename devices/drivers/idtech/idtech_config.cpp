// Loading an ID TECH reader for EMV: the major terminal configuration and
// the terminal configuration preset of the level of approval (LOA) the
// configuration names, the check that the terminal capabilities fit that
// LOA's cardholder verification, and the command data of the terminal
// record, one record per AID and one per CA public key, with the loops that
// step through the AIDs and keys. Also the load identifier read back from
// a reader's terminal data.
//
// Values come from the device's load configuration through the framework's
// getters (global level for the terminal; the AID with its fallback to the
// RID and the global value for an AID record).
//
// Invariant: a writer either appends a whole record whose counts match the
// rows that follow, or appends nothing and reports why (GENERICFAIL with a
// text naming the tag or field). The terminal writer never stores the load
// identifier itself: it hands it back, and the reader driver keeps it only
// after the reader accepted the whole load; it can also leave the
// identifier's row out, so that the reader is told the identifier last.
#include <cstring>
#include <string>
#include <vector>

#include "idtech.h"
#include "kstd/codec.h"
#include "kstd/str.h"

namespace {

// One row per level of approval. Selection compares a single character, so a configured identifier
// of "2" and a longer one that starts with '2' pick the same row. The two booleans are strict both
// ways: true demands the method in the terminal capabilities, false forbids it, and
// idtech_check_cvm() enforces that.
struct loa_row {
    char id;              // first character of loa_id
    const char *major;    // major terminal configuration
    const char *preset;   // terminal configuration preset (tag DFEE1E)
    bool pin;             // the three PIN methods required (else none allowed)
    bool signature;       // signature required (else not allowed)
};

// clang-format off
const loa_row loa_rows[] = {
    {'1', "31", "F0DC3CF0C29E9400", true,  true},
    {'2', "32", "D0DC20D0C41E1400", false, true},
    {'3', "33", "B0DC24F0C20E1400", true,  false},
    {'4', "34", "909C20F0C20E1400", false, false},
    {'5', "35", "D08C20D0C41E1400", false, true},
};
// Bits of each preset byte that carry the 40 flags, highest first.
const struct { int first, last; } flag_bits[8] = {
    {7, 4}, {7, 2}, {6, 2}, {7, 4}, {7, 1}, {7, 1}, {7, 1}, {-1, 0},
};
// clang-format on

const KD_load_t *load_of(KD_t *dev)
{
    return dev ? dev->load_config : nullptr;
}

const char *global_field(KD_t *dev, uint64_t id)
{
    // The null AID asks for the global level, which is where the terminal settings live; AID
    // records pass their AID to the same getter instead.
    return load_get_emvfield(load_of(dev), nullptr, id, 0);
}

// Null covers both a missing identifier and one that no row matches, and no error is recorded
// here. Callers that need to report the difference look at the field themselves, as
// idtech_major_config() does.
const loa_row *loa_of(KD_t *dev)
{
    const char *loa = global_field(dev, KD_EMVFIELD_LOA_ID);
    if (!loa || !*loa)
        return nullptr;
    for (const loa_row &r : loa_rows)
        if (r.id == loa[0])
            return &r;
    return nullptr;
}

// Empty text passes, because there is no digit to object to. Callers therefore check the length
// separately when an empty value is not acceptable.
bool is_hex(const std::string &text)
{
    for (char c : text)
        if (K_hex_digit_value(static_cast<unsigned char>(c)) < 0)
            return false;
    return true;
}

std::string upper(std::string text)
{
    // Works in place on the by-value parameter, so the caller's string keeps its own spelling.
    K_str_upper(text.data());
    return text;
}

// One row of a TLV list: its tag, its value padded to the row's width.
struct tlv_row {
    std::string tag;
    std::string value;
};

// Appends the u16 little-endian count and the rows; false (nothing
// appended) when a row's value is refused by the TLV writer, after the
// GENERICFAIL the caller's text names.
bool write_rows(K_buf_t *buf, KD_t *dev, const std::vector<tlv_row> &rows, const char *what)
{
    // Rows are collected in a scratch buffer because a refusal can come in the middle of the list.
    // The count is written first, so a partly written list in buf would announce more rows than
    // follow it.
    K_buf_t *out = K_buf_create(512);
    if (!out)
        return false;
    bool ok = idtech_put_u16le_hex(out, rows.size());
    for (const tlv_row &r : rows) {
        if (!ok)
            break;
        dev_log(dev, KD_LOG_DEBUG, "%s Writing tag <%s> = %s", what, r.tag.c_str(), r.value.c_str());
        if (!idtech_tlv_write(out, r.tag.c_str(), r.value.c_str())) {
            idtech_set_error(dev, KD_RESULT_GENERICFAIL, "%s Bad write for tag <%s>: %s", what, r.tag.c_str(),
                             r.value.c_str());
            ok = false;
        }
    }
    // The caller's buffer is touched only here, after every row was accepted.
    if (ok)
        K_buf_add_bytes(buf, K_buf_data(out), K_buf_len(out));
    K_buf_destroy(out);
    return ok;
}

// The counter under id: 0 (and set to 0) when not set.
uint64_t counter(KD_t *dev, uint64_t id)
{
    // Reading has a side effect: an unset counter is created as 0, so the first writer call and
    // the first step of a loop both start from the first entry without separate setup.
    if (!idtech_param_has(dev, id))
        idtech_param_set_u64(dev, id, 0);
    return idtech_param_u64(dev, id);
}

// Owns a list returned by the load getters and destroys it at scope end, which covers the many
// early returns in the writers. Do not copy a guard: the copy would hold the same pointer and
// destroy the list a second time. Strings from at() are used only while their guard is alive.
struct list_guard {
    K_list_str_t *list;
    ~list_guard() { K_list_str_destroy(list); }
    size_t count() const { return list ? K_list_str_count(list) : 0; }
    // An index past the end gives null instead of an error. The record writers rely on this to
    // recognise the end of the RIDs or of one RID's entries.
    const char *at(uint64_t i) const { return i < count() ? K_list_str_get(list, static_cast<size_t>(i)) : nullptr; }
};

// Moves (rid, inner) to the next entry: the next inner index of the same
// RID, else 0 of the next RID. inner_list gives a RID's entries.
template <typename InnerList>
bool loop_next(KD_t *dev, K_list_str_t *rids_list, uint64_t rid_id, uint64_t inner_id, InnerList inner_list)
{
    // Takes ownership of rids_list, so the caller passes a freshly obtained list and does not
    // destroy it. With two entries under the first RID and one under the second, the pair goes
    // (0,0), (0,1), (1,0), and the next call returns false.
    list_guard rids{rids_list};
    const uint64_t rid = counter(dev, rid_id);
    const uint64_t inner = counter(dev, inner_id);
    if (const char *r = rids.at(rid)) {
        list_guard entries{inner_list(r)};
        // Written as inner + 1 < count so that a RID without entries (count 0) fails the test and
        // the loop moves on to the next RID.
        if (inner + 1 < entries.count()) {
            idtech_param_set_u64(dev, inner_id, inner + 1);
            return true;
        }
    }
    if (rid + 1 < rids.count()) {
        // The inner index restarts with each RID; keeping the old one would skip the first entries
        // of the next RID. When no RID is left, both counters stay as they were and only the
        // return value tells the end.
        idtech_param_set_u64(dev, inner_id, 0);
        idtech_param_set_u64(dev, rid_id, rid + 1);
        return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- LOA and CVM

const char *idtech_major_config(KD_t *dev)
{
    const char *loa = global_field(dev, KD_EMVFIELD_LOA_ID);
    if (!loa || !*loa) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Couldn't retrieve LOA ID for major terminal config");
        return nullptr;
    }
    // A missing identifier has been reported above, but an unrecognised one gives null without an
    // error being set. idtech_load_check() covers that case by setting a result of its own.
    const loa_row *r = loa_of(dev);
    if (!r)
        return nullptr;
    dev_log(dev, KD_LOG_DEBUG, "[Terminal] Selected config \"%s\"", r->major);
    return r->major;
}

// Compares the verification methods in the configured terminal capabilities with what the LOA row
// demands or forbids. A mismatch in either direction is an error, since a row has no optional
// methods.
bool idtech_check_cvm(KD_t *dev)
{
    const char *caps = global_field(dev, KD_EMVFIELD_TERMCAPS);
    uint8_t bytes[3] = {};
    K_buf_t *decoded = K_buf_create(4);
    // The field must decode to exactly three bytes. A missing, non-hexadecimal, shorter or longer
    // value ends in the same formatting error.
    const bool three = decoded && caps && K_buf_add_hex_bytes(decoded, caps, strlen(caps)) == K_OK &&
                       K_buf_len(decoded) == 3;
    if (three)
        memcpy(bytes, K_buf_data(decoded), 3);
    K_buf_destroy(decoded);
    if (!three) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] couldn't validate term caps, formatting error");
        return false;
    }
    // Second byte of tag 9F33 (EMV Book 4, Annex A2).
    const uint8_t cvm = bytes[1];
    // Counts the three PIN methods: bit 7 is plaintext offline PIN, bit 6 enciphered online PIN,
    // bit 4 enciphered offline PIN; bit 5 is signature. For capabilities E0F8C8 the byte is F8, so
    // pins is 3 and signature is true, which fits LOA '1'. A byte of 28 gives 0 and true, which
    // fits '2' and '5'.
    const int pins = idtech_cvm_bit(cvm, 7) + idtech_cvm_bit(cvm, 6) + idtech_cvm_bit(cvm, 4);
    const bool signature = idtech_cvm_bit(cvm, 5);
    const loa_row *r = loa_of(dev);
    if (!r) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] couldn't validate term caps, unrecognized config type");
        return false;
    }
    // PIN support is all or nothing: one or two enabled methods fail here for a PIN row and fail
    // the next test for a row without PIN, so such a mix fits no LOA.
    if (r->pin && pins != 3) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL,
                         "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings");
        return false;
    }
    if (!r->pin && pins != 0) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL,
                         "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in merchant EMV "
                         "settings");
        return false;
    }
    if (r->signature && !signature) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL,
                         "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings");
        return false;
    }
    if (!r->signature && signature) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL,
                         "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV "
                         "settings");
        return false;
    }
    return true;
}

// Expands the LOA's packed preset into one byte per flag, the form idtech_write_terminal_tlvs()
// takes. When it returns false the flags are left untouched.
bool idtech_terminal_caps_preset(KD_t *dev, uint8_t flags[IDTECH_CONFIG_FLAGS])
{
    const loa_row *r = loa_of(dev);
    if (!r || !flags)
        return false;
    idtech_config_hex_to_flags(r->preset, flags);
    return true;
}

// Bits are numbered from 0 (lowest) to 7. A null array or an index out of range reads as false, so
// callers need no range check of their own.
bool idtech_config_bit(const uint8_t bytes[8], size_t byte, unsigned bit)
{
    return bytes && byte < 8 && bit < 8 && (bytes[byte] >> bit & 1);
}

void idtech_config_set_bit(uint8_t bytes[8], size_t byte, unsigned bit, bool on)
{
    if (!bytes || byte >= 8 || bit >= 8)
        return;
    const uint8_t mask = static_cast<uint8_t>(1u << bit);
    // The bit operations promote to int, and the complement of mask then has its high bits set;
    // the cast brings the result back to one byte. Other bits of the byte are kept.
    bytes[byte] = static_cast<uint8_t>(on ? bytes[byte] | mask : bytes[byte] & ~mask);
}

bool idtech_cvm_bit(uint8_t cvm, unsigned bit)
{
    return bit < 8 && (cvm >> bit & 1);
}

bool idtech_menu_entry_set(idtech_menu_entry_t entries[IDTECH_MENU_ENTRIES], size_t index, const char *tag,
                           const char *value)
{
    if (!entries || index >= IDTECH_MENU_ENTRIES || !tag || !*tag)
        return false;
    entries[index].tag = tag;
    // A null value is stored as empty text, which the terminal writer later treats as "no value
    // set" and leaves out of the record.
    entries[index].value = value ? value : "";
    return true;
}

// Unpacks 16 hexadecimal digits into 40 flags of 0 or 1, walking flag_bits from the first byte and
// from each byte's highest listed bit. The first byte D0 uses bits 7 to 4 and gives flags 1, 1, 0,
// 1; the second byte then fills the next six. The array must have room for all 40.
void idtech_config_hex_to_flags(const char *hex, uint8_t flags[IDTECH_CONFIG_FLAGS])
{
    if (!flags)
        return;
    memset(flags, 0, IDTECH_CONFIG_FLAGS);
    uint8_t bytes[8] = {};
    for (size_t byte = 0; byte < 8; ++byte) {
        // A byte is read only when both of its digits exist, so short or null text leaves the
        // remaining bytes at 0. A pair with a non-hexadecimal digit also becomes 0.
        if (hex && strlen(hex) >= 2 * byte + 2) {
            const int hi = K_hex_digit_value(static_cast<unsigned char>(hex[2 * byte]));
            const int lo = K_hex_digit_value(static_cast<unsigned char>(hex[2 * byte + 1]));
            bytes[byte] = static_cast<uint8_t>(hi < 0 || lo < 0 ? 0 : hi << 4 | lo);
        }
    }
    size_t n = 0;
    for (size_t byte = 0; byte < 8; ++byte)
        for (int bit = flag_bits[byte].first; bit >= flag_bits[byte].last && bit >= 0; --bit)
            flags[n++] = idtech_config_bit(bytes, byte, static_cast<unsigned>(bit));
}

// The reverse of idtech_config_hex_to_flags(); both must walk flag_bits in the same order or the
// flags would land on other bits. Bits outside the table come out as 0, as they are in every
// preset in loa_rows, so a preset survives the round trip unchanged. Null flags give sixteen
// zeros, and a failed encoding gives empty text.
std::string idtech_config_flags_to_hex(const uint8_t flags[IDTECH_CONFIG_FLAGS])
{
    uint8_t bytes[8] = {};
    size_t n = 0;
    for (size_t byte = 0; byte < 8 && flags; ++byte)
        for (int bit = flag_bits[byte].first; bit >= flag_bits[byte].last && bit >= 0; --bit)
            idtech_config_set_bit(bytes, byte, static_cast<unsigned>(bit), flags[n++] != 0);
    char *hex = K_bincodec_encode_alloc(K_BINCODEC_HEX, bytes, sizeof bytes, 0, nullptr);
    std::string text = hex ? hex : "";
    K_free(hex);
    return text;
}

// ---------------------------------------------------------------- terminal

bool idtech_write_terminal_tlvs(K_buf_t *buf, KD_t *dev, const uint8_t flags[IDTECH_CONFIG_FLAGS],
                                std::string *new_loadid, bool with_loadid)
{
    if (!buf || !dev || !flags)
        return false;
    // Rows are gathered first and written in one go at the end, because the record starts with
    // their count and skipped values must not be counted.
    std::vector<tlv_row> rows;
    // The fixed rows: the packed preset, then the reader's own settings.
    idtech_menu_entry_t fixed[IDTECH_MENU_ENTRIES];
    const std::string preset = idtech_config_flags_to_hex(flags);
    idtech_menu_entry_set(fixed, 0, "DFEE1E", preset.c_str());
    idtech_menu_entry_set(fixed, 1, "DFEF4B", "100000");
    idtech_menu_entry_set(fixed, 2, "DFEE15", "01");
    idtech_menu_entry_set(fixed, 3, "DFEE16", "00");
    idtech_menu_entry_set(fixed, 4, "DFEE17", "07");
    idtech_menu_entry_set(fixed, 5, "DFEE18", "80");
    for (const idtech_menu_entry_t &e : fixed) {
        // Entries that were not filled in have an empty value and are dropped here, so the array
        // may be larger than the number of settings used.
        if (e.value.empty())
            dev_log(dev, KD_LOG_DEBUG, "[Terminal] No value set for tag <%s>", e.tag.c_str());
        else
            rows.push_back({e.tag, e.value});
    }
    // Describes a value taken from the load configuration. The byte length serves as an upper
    // limit and also as the width that shorter values are padded to.
    struct row {
        const char *tag;
        uint64_t field;
        const char *fallback; // the default
        size_t bytes;         // the value's length in bytes (0: any)
    };
    const row table[] = {
        {"9F35", KD_EMVFIELD_TERMTYPE, nullptr, 1},
        {"9F33", KD_EMVFIELD_TERMCAPS, nullptr, 3},
        {"9F40", KD_EMVFIELD_ADDLTERMCAPS, nullptr, 5},
        {"9F1A", KD_EMVFIELD_COUNTRYCODE, "0840", 2},
        {"5F2A", KD_EMVFIELD_CURRENCYCODE, "0840", 2},
        {"5F36", KD_EMVFIELD_CURRENCYEXP, "02", 1},
        {"9F4E", KD_EMVFIELD_LOAD_ID, nullptr, 0},
    };
    std::string loadid;
    for (const row &r : table) {
        // The default stands unless the configuration has a non-empty value; an empty configured
        // value counts as not set. Tags without a default are simply left out when nothing is
        // configured.
        std::string value = r.fallback ? r.fallback : "";
        const char *configured = global_field(dev, r.field);
        if (configured && *configured)
            value = configured;
        // The identifier is noted before the empty check and before it can be skipped, so the
        // caller gets it back even when its row is left out of this record.
        if (r.field == KD_EMVFIELD_LOAD_ID) {
            loadid = value;
            dev_log(dev, KD_LOG_INFO, "Load identifier of the new load: %s", loadid.c_str());
            if (!with_loadid)
                continue;
        }
        if (value.empty()) {
            dev_log(dev, KD_LOG_DEBUG, "[Terminal] No value set for tag <%s>", r.tag);
            continue;
        }
        // This check also protects the padding below, where width minus the value's size would
        // wrap around if the value were longer than the width.
        if (r.bytes && value.size() > 2 * r.bytes) {
            idtech_set_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Invalid value (too long) for tag <%s>: %s", r.tag,
                             value.c_str());
            return false;
        }
        // Fixed-length values are padded with zeros on the left to full width: "840" for a
        // two-byte tag becomes "0840". A value of any length is only rounded up to whole bytes, so
        // five digits become six.
        const size_t width = r.bytes ? 2 * r.bytes : value.size() + value.size() % 2;
        rows.push_back({r.tag, upper(std::string(width - value.size(), '0') + value)});
    }
    if (!write_rows(buf, dev, rows, "[Terminal]"))
        return false;
    // Set only after the whole record was appended; on failure the caller's string keeps its
    // former content.
    if (new_loadid)
        *new_loadid = loadid;
    return true;
}

// ---------------------------------------------------------------- AIDs

unsigned idtech_currency_exponent(const KD_load_t *load, const char *aid)
{
    // Gives the number of decimal places used to convert this AID's amounts. "2" is padded to "02"
    // and gives 2. Text that is not one byte of hexadecimal after padding, such as "002", falls
    // back to 2 without an error.
    const char *configured = load_get_emvfield(load, aid, KD_EMVFIELD_CURRENCYEXP, 0);
    std::string text = configured && *configured ? configured : "02";
    if (text.size() % 2)
        text = "0" + text;
    if (text.size() != 2 || !is_hex(text))
        return 2;
    return static_cast<unsigned>(K_hex_digit_value(static_cast<unsigned char>(text[0])) << 4 |
                                 K_hex_digit_value(static_cast<unsigned char>(text[1])));
}

// Converts a decimal amount to minor units as eight hexadecimal digits. With exponent 2, "25.5"
// passes through 25 and 255, is scaled to 2550 and gives "000009F6". Signs, spaces and separators
// other than one point are refused, and out is written only on success.
bool idtech_money_to_hex4(const char *text, unsigned exponent, std::string *out)
{
    if (!text || !out)
        return false;
    // Digits, then optionally a point and at most exponent further digits
    // (more are accepted only as trailing zeros).
    uint64_t units = 0;
    size_t i = 0;
    size_t digits = 0;
    const uint64_t limit = 0xFFFFFFFFull;
    for (; text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        units = units * 10 + static_cast<uint64_t>(text[i] - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the text is.
        // The limit is what four bytes hold: with exponent 2 the largest amount is 42949672.95.
        if (units > limit)
            return false;
    }
    unsigned decimals = 0;
    if (text[i] == '.') {
        for (++i; text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            // All places the currency has are used up. With exponent 2, "1.500" is accepted as 150
            // units, while "1.505" is refused instead of being rounded.
            if (decimals == exponent) {
                if (text[i] != '0')
                    return false;
                continue;
            }
            units = units * 10 + static_cast<uint64_t>(text[i] - '0');
            ++decimals;
            if (units > limit)
                return false;
        }
    }
    // Rejects trailing characters and text without a digit, such as "" or ".". Both "5." and ".5"
    // pass, because one digit on either side is enough.
    if (text[i] != '\0' || digits == 0)
        return false;
    // Supplies the decimals the text left out, so "5" with exponent 2 becomes 500. The limit is
    // checked again because scaling can exceed it even when the digits did not.
    for (; decimals < exponent; ++decimals) {
        units *= 10;
        if (units > limit)
            return false;
    }
    char hex[16];
    K_snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(units));
    *out = hex;
    return true;
}

// Writes the record the two counters point to and does not advance them; idtech_aid_loop_next()
// does that. DONE means the RID index is past the last RID, NEXT that this RID has no AID at the
// index so the loop should go on, and ERROR that nothing was appended.
int idtech_write_aid_tlvs(K_buf_t *buf, KD_t *dev, uint64_t rid_id, uint64_t aid_id)
{
    if (!buf || !dev)
        return IDTECH_WRITE_ERROR;
    const uint64_t rid_index = counter(dev, rid_id);
    const uint64_t aid_index = counter(dev, aid_id);
    const KD_load_t *load = load_of(dev);
    list_guard rids{load_get_rid_list(load)};
    const char *rid = rids.at(rid_index);
    if (!rid)
        return IDTECH_WRITE_DONE;
    const size_t rid_len = strlen(rid);
    // A RID is five bytes, hence ten digits. The length is checked before the digits because
    // is_hex() accepts empty text.
    if (rid_len != 10) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "Invalid RID length: %zu bytes", rid_len / 2);
        return IDTECH_WRITE_ERROR;
    }
    if (!is_hex(rid)) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "Invalid RID %s: not hexadecimal", rid);
        return IDTECH_WRITE_ERROR;
    }
    dev_log(dev, KD_LOG_DEBUG, "Loading AID (%llu, %llu)", static_cast<unsigned long long>(rid_index),
            static_cast<unsigned long long>(aid_index));
    list_guard aids{load_get_aid_list(load, rid, LOAD_AIDS_CONTACT)};
    const char *aid_text = aids.at(aid_index);
    if (!aid_text)
        return IDTECH_WRITE_NEXT;
    const std::string aid = upper(aid_text);
    // An AID has 5 to 16 bytes, starting with its RID, so 10 to 32 digits and an even number of
    // them.
    if (aid.size() < 10 || aid.size() > 32 || aid.size() % 2) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "Invalid AID length: %zu bytes", aid.size() / 2);
        return IDTECH_WRITE_ERROR;
    }
    if (!is_hex(aid)) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "Invalid AID %s: not hexadecimal", aid.c_str());
        return IDTECH_WRITE_ERROR;
    }
    // Read once per AID, so that the amounts in this record are scaled with the exponent that
    // applies to this AID.
    const unsigned exponent = idtech_currency_exponent(load, aid.c_str());

    // Says how the configured text becomes hexadecimal: plain is taken as it stands, money goes
    // through idtech_money_to_hex4(), and flag turns a truth word into one byte.
    enum kind { plain, money, flag };
    struct row {
        const char *tag;
        uint64_t field;
        size_t bytes;        // 0: any length
        const char *fallback;
        kind how;
    };
    static const row table[] = {
        {"9F09", KD_EMVFIELD_AID_VERSION, 2, "0002", plain},
        {"DFEE15", KD_EMVFIELD_PARTIAL_MATCHING, 1, "true", flag},
        {"9F1A", KD_EMVFIELD_COUNTRYCODE, 2, "0840", plain},
        {"5F2A", KD_EMVFIELD_CURRENCYCODE, 2, "0840", plain},
        {"5F36", KD_EMVFIELD_CURRENCYEXP, 1, "02", plain},
        {"9F1B", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, 4, "0.00", money},
        {"DF13", KD_EMVFIELD_TAC_DEFAULT, 5, nullptr, plain},
        {"DF14", KD_EMVFIELD_TAC_DENY, 5, nullptr, plain},
        {"DF15", KD_EMVFIELD_TAC_ONLINE, 5, nullptr, plain},
        {"DF17", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, 4, nullptr, money},
        {"DF18", KD_EMVFIELD_TARGET_PERCENT_RANDOM, 1, nullptr, plain},
        {"DF19", KD_EMVFIELD_MAX_PERCENT_BIASED, 1, nullptr, plain},
        {"DF25", KD_EMVFIELD_DEFAULT_DDOL, 0, nullptr, plain},
        {"DF28", KD_EMVFIELD_DEFAULT_TDOL, 0, nullptr, plain},
    };
    std::vector<tlv_row> rows;
    for (const row &r : table) {
        const char *configured = load_get_emvfield(load, aid.c_str(), r.field, 0);
        std::string value = configured && *configured ? configured : (r.fallback ? r.fallback : "");
        if (value.empty()) {
            dev_log(dev, KD_LOG_DEBUG, "[AID %s] No value set for tag <%s>", aid.c_str(), r.tag);
            continue;
        }
        if (r.how == money) {
            std::string hex;
            if (!idtech_money_to_hex4(value.c_str(), exponent, &hex)) {
                idtech_set_error(dev, KD_RESULT_GENERICFAIL, "[AID %s] Value for tag <%s> was not a valid monetary amount: %s",
                                 aid.c_str(), r.tag, value.c_str());
                return IDTECH_WRITE_ERROR;
            }
            // The text is replaced before the length check, which must judge the digits to be sent
            // and not the decimal notation. The eight digits match the four bytes the money tags
            // allow, so they need no padding.
            value = hex;
        } else if (r.how == flag) {
            value = K_str_istrue(value.c_str()) ? "01" : "00";
        }
        if (r.bytes && value.size() > 2 * r.bytes) {
            idtech_set_error(dev, KD_RESULT_GENERICFAIL, "[AID %s] Invalid value (too long) for tag <%s>: %s", aid.c_str(),
                             r.tag, value.c_str());
            return IDTECH_WRITE_ERROR;
        }
        const size_t width = r.bytes ? 2 * r.bytes : value.size() + value.size() % 2;
        rows.push_back({r.tag, upper(std::string(width - value.size(), '0') + value)});
    }
    // The AID header and its rows are put together in a separate buffer, so a row refused by
    // write_rows() cannot leave a header without rows in buf.
    K_buf_t *record = K_buf_create(256);
    if (!record)
        return IDTECH_WRITE_ERROR;
    // The length is given in bytes, so an AID of 14 digits is announced as 7.
    idtech_put_u16le_hex(record, aid.size() / 2);
    K_buf_add_str(record, aid.c_str());
    char what[64];
    K_snprintf(what, sizeof what, "[AID %s]", aid.c_str());
    const bool ok = write_rows(record, dev, rows, what);
    if (ok)
        K_buf_add_bytes(buf, K_buf_data(record), K_buf_len(record));
    K_buf_destroy(record);
    return ok ? IDTECH_WRITE_OK : IDTECH_WRITE_ERROR;
}

bool idtech_aid_loop_next(KD_t *dev, uint64_t rid_id, uint64_t aid_id)
{
    const KD_load_t *load = load_of(dev);
    // The test of dev comes first, so for a null device no list is fetched. loop_next() takes over
    // the RID list, and the lambda supplies a new AID list, limited to contact AIDs as in the
    // writer so that both count the same entries.
    return dev && loop_next(dev, load_get_rid_list(load), rid_id, aid_id,
                            [load](const char *rid) { return load_get_aid_list(load, rid, LOAD_AIDS_CONTACT); });
}

// ---------------------------------------------------------------- CA public keys

int write_capk(K_buf_t *buf, KD_t *dev, uint64_t rid_id, uint64_t key_id)
{
    if (!buf || !dev) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "Called write_capk() with null buffer or device");
        return IDTECH_WRITE_ERROR;
    }
    const uint64_t rid_index = counter(dev, rid_id);
    const uint64_t key_index = counter(dev, key_id);
    const KD_load_t *load = load_of(dev);
    list_guard rids{load_get_capk_rid_list(load)};
    const char *rid = rids.at(rid_index);
    if (!rid)
        return IDTECH_WRITE_DONE;
    // The number each length message gives is the field's length in bytes.
    auto bad = [dev](const char *field, size_t digits) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "Invalid CAPK %s length: %zu bytes", field, digits / 2);
        return IDTECH_WRITE_ERROR;
    };
    auto not_hex = [dev](const char *field) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "Invalid CAPK %s: not hexadecimal", field);
        return IDTECH_WRITE_ERROR;
    };
    const std::string r = upper(rid);
    if (r.size() != 10)
        return bad("RID", r.size());
    if (!is_hex(r))
        return not_hex("RID");
    // Lookups use the RID and key index exactly as the load's lists spell them; the upper-case
    // copies are only for checking and output.
    list_guard keys{load_get_capk_index_list(load, rid)};
    const char *key_text = keys.at(key_index);
    if (!key_text)
        return IDTECH_WRITE_NEXT;
    const std::string key = upper(key_text);
    if (key.empty() || key.size() > 2)
        return bad("key", key.size());
    const char *checksum_text = load_get_capk_checksum(load, rid, key_text);
    const char *exponent_text = load_get_capk_exponent(load, rid, key_text);
    const char *modulus_text = load_get_capk_modulus(load, rid, key_text);
    const std::string checksum = upper(checksum_text ? checksum_text : "");
    const std::string exponent = upper(exponent_text ? exponent_text : "");
    std::string modulus = upper(modulus_text ? modulus_text : "");
    // The checksum is 20 bytes, the length of a SHA-1 hash. Missing text was turned into an empty
    // string above and is refused here by its length.
    if (checksum.size() != 40)
        return bad("checksum", checksum.size());
    if (exponent.empty() || exponent.size() > 8)
        return bad("exponent", exponent.size());
    // Padding comes before the length check and before the length field is written, so that half
    // the digits is the exact byte count. The upper limit below is the largest count a 16-bit
    // length can carry.
    if (modulus.size() % 2)
        modulus = "0" + modulus;
    if (modulus.empty() || modulus.size() / 2 > 65535)
        return bad("modulus", modulus.size());
    if (!is_hex(key))
        return not_hex("key index");
    if (!is_hex(checksum))
        return not_hex("checksum");
    if (!is_hex(exponent))
        return not_hex("exponent");
    if (!is_hex(modulus))
        return not_hex("modulus");
    dev_log(dev, KD_LOG_DEBUG,
            "Loading CAPK (%llu, %llu):\n    rid : %s\n    key : %s\n    hash: %s\n    exp : %s\n    mod : %s\n",
            static_cast<unsigned long long>(rid_index), static_cast<unsigned long long>(key_index), r.c_str(),
            key.c_str(), checksum.c_str(), exponent.c_str(), modulus.c_str());
    K_buf_add_str(buf, r.c_str());
    K_buf_add_str(buf, (std::string(2 - key.size(), '0') + key).c_str());
    K_buf_add_str(buf, "0101");
    K_buf_add_str(buf, checksum.c_str());
    // The exponent field has a fixed four bytes: "03" is sent as "00000003" and "10001" as
    // "00010001".
    K_buf_add_str(buf, (std::string(8 - exponent.size(), '0') + exponent).c_str());
    // The modulus is the one part of variable length, so its byte count goes in front of it, low
    // byte first: 248 bytes is 0x00F8, written as F8 and then 00.
    idtech_put_u16le_hex(buf, modulus.size() / 2);
    K_buf_add_str(buf, modulus.c_str());
    return IDTECH_WRITE_OK;
}

bool idtech_capk_loop_next(KD_t *dev, uint64_t rid_id, uint64_t key_id)
{
    const KD_load_t *load = load_of(dev);
    return dev && loop_next(dev, load_get_capk_rid_list(load), rid_id, key_id,
                            [load](const char *rid) { return load_get_capk_index_list(load, rid); });
}

// ---------------------------------------------------------------- the whole load

namespace {

// Runs a record loop the way a load machine does, into a scratch buffer:
// false at the first record the writer refuses.
bool records_write(KD_t *dev, uint64_t rid_id, uint64_t inner_id, int (*write)(K_buf_t *, KD_t *, uint64_t, uint64_t),
                   bool (*next)(KD_t *, uint64_t, uint64_t))
{
    // Clears counters left from an earlier run, so that the check starts at the first RID and
    // entry.
    idtech_param_remove(dev, rid_id);
    idtech_param_remove(dev, inner_id);
    bool ok = true;
    for (;;) {
        // Each record gets a new buffer, since only the writer's verdict matters. If the buffer
        // cannot be created, the writers see null and return an error, which fails the check.
        K_buf_t *scratch = K_buf_create(600);
        const int rc = write(scratch, dev, rid_id, inner_id);
        K_buf_destroy(scratch);
        if (rc == IDTECH_WRITE_ERROR) {
            ok = false;
            break;
        }
        // IDTECH_WRITE_NEXT is not an end: a RID without entries goes on to next() like a written
        // record does.
        if (rc == IDTECH_WRITE_DONE || !next(dev, rid_id, inner_id))
            break;
    }
    // Reached on failure too, because the loop is left with break. Without it a real load using
    // the same ids would begin where the check stopped.
    idtech_param_remove(dev, rid_id);
    idtech_param_remove(dev, inner_id);
    return ok;
}

int aid_record(K_buf_t *buf, KD_t *dev, uint64_t rid_id, uint64_t aid_id)
{
    return idtech_write_aid_tlvs(buf, dev, rid_id, aid_id);
}

} // namespace

// Rehearses the whole load without keeping any output, so that a bad configuration shows up before
// records are sent. Both record loops share the two counter ids one after the other and remove
// them when done, so this must not be called while a load is stepping through the same ids.
bool idtech_load_check(KD_t *dev, uint64_t rid_id, uint64_t inner_id)
{
    if (!dev)
        return false;
    if (!idtech_major_config(dev)) {
        // An unrecognised LOA yields null with no error set, so a result code is supplied here. An
        // error that is already recorded is kept, because its text says more.
        if (dev->result == KD_RESULT_SUCCESS)
            idtech_set_error(dev, KD_RESULT_GENERICFAIL, "%s", "");
        return false;
    }
    if (!idtech_check_cvm(dev))
        return false;
    uint8_t flags[IDTECH_CONFIG_FLAGS] = {};
    if (!idtech_terminal_caps_preset(dev, flags)) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
        return false;
    }
    K_buf_t *scratch = K_buf_create(512);
    // The identifier's row is included so that its value is checked as well, while the null
    // pointer means the identifier itself is not handed back from a rehearsal.
    const bool terminal = idtech_write_terminal_tlvs(scratch, dev, flags, nullptr, true);
    K_buf_destroy(scratch);
    return terminal && records_write(dev, rid_id, inner_id, write_capk, idtech_capk_loop_next) &&
           records_write(dev, rid_id, inner_id, aid_record, idtech_aid_loop_next);
}

// ---------------------------------------------------------------- load identifier

bool get_loadid_from_terminal_tags(KD_t *dev, K_parser_t *p, std::string *out)
{
    if (!dev || !out || !p) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "NULL params passed to get_loadid_from_terminal_tags()");
        return false;
    }
    // Emptied first, so that a true return with empty text means the data was readable but held no
    // load identifier, and a failed read does not leave an old identifier behind.
    out->clear();
    while (!K_parser_empty(p)) {
        idtech_tlv_t e;
        if (!idtech_tlv_read(p, &e)) {
            idtech_set_error(dev, KD_RESULT_GENERICFAIL, "get loadid failed: couldn't read TLV tag");
            return false;
        }
        // The first match ends the search; entries after it stay unread in the parser and are not
        // checked.
        if (e.tag == "9F4E") {
            *out = e.value;
            return true;
        }
    }
    return true;
}
