// EMV helpers shared by the drivers; see emv_helpers.h.
#include "emv_helpers.h"

#include <cstring>

#include "kstd/str.h"
#include "ktlv.h"
#include "load.h"
#include "kstd/codec.h"

namespace {

// ----------------------------------------------------------------- tables

// Card schemes by the RID at the start of the AID, first match wins.
struct SchemeRow {
    // Ten hex digits, the five bytes of a RID, compared as a prefix of the AID without regard to
    // case. A0000000031010 starts with A000000003 and so is Visa.
    const char *rid;
    int scheme;
};

constexpr SchemeRow scheme_table[] = {
    {"A000000003", EMV_SCHEME_VISA},
    {"A000000098", EMV_SCHEME_VISA},
    {"A000000004", EMV_SCHEME_MASTERCARD},
    {"A000000005", EMV_SCHEME_MAESTRO_UK},
    {"A000000025", EMV_SCHEME_AMEX},
    {"A000000152", EMV_SCHEME_DISCOVER},
    {"A000000324", EMV_SCHEME_DISCOVER},
    {"A000000333", EMV_SCHEME_CUP},
    {"A000000065", EMV_SCHEME_JCB},
    {"A000000277", EMV_SCHEME_INTERAC},
    {"A000000620", EMV_SCHEME_DNA},
};

// The AIDs a terminal takes unless configured otherwise.
constexpr const char *default_aids[] = {
    "A0000000031010",  // Visa credit/debit
    "A0000000032010",  // Visa Electron
    "A0000000033010",  // Visa Interlink
    "A0000000980840",  // Visa US common debit
    "A0000000041010",  // Mastercard credit/debit
    "A0000003241010",  // Discover ZIP
    "A0000001523010",  // Discover
    "A0000001524010",  // Discover US common debit
    "A00000002501",    // American Express
};

// --------------------------------------------------------------- helpers

constexpr const char icc_key[] = "icc";
// Stands in the result where chip data would be. Merging treats it as no data: real TLV text
// replaces it, and it never replaces real text.
constexpr const char icc_marker[] = "yes";

// Byte 2 of the terminal capabilities (tag 9F33): the CVM bits.
constexpr size_t termcaps_cvm_byte = 1;
// The bits combine: 0x68 is online PIN, signature and no CVM (0x40 + 0x20 + 0x08).
constexpr uint8_t cvm_online_pin = 0x40;
constexpr uint8_t cvm_signature = 0x20;
constexpr uint8_t cvm_offline_pin = 0x10;
constexpr uint8_t cvm_no_cvm = 0x08;
constexpr uint8_t cvm_plain_pin = 0x80;

int hex_digit(char c) { return K_hex_digit_value(static_cast<unsigned char>(c)); }

bool is_empty(const char *text) { return !text || !*text; }

// Case-insensitive search for an ASCII needle.
bool icontains(const char *hay, const char *needle)
{
    const size_t n = std::strlen(needle);
    for (const char *p = hay; *p; ++p)
        if (K_str_nicmp(p, needle, n) == 0)
            return true;
    return false;
}

int add_bytes(K_buf_t *buf, const uint8_t *bytes, size_t len)
{
    if (!buf)
        return K_EINVAL;
    return K_buf_add_bytes(buf, bytes, len);
}

// Byte 2 of termcaps for aid, counting a value shorter than the full 3 bytes
// as 0 (the contactless capability bytes need the whole value).
uint8_t full_termcaps_cvm_byte(const KD_load_t *load, const char *aid)
{
    // Three bytes are six hex digits, hence the length check.
    const char *caps = load_get_emvfield(load, aid, KD_EMVFIELD_TERMCAPS, 1);
    if (!caps || std::strlen(caps) < 6)
        return 0;
    return emv_field_byte(load, aid, KD_EMVFIELD_TERMCAPS, 1, termcaps_cvm_byte);
}

// Fills the first three bytes and leaves the other five 0. With termcaps E0F8C8 for both lookups,
// a no-CVM limit above zero and AID A0000000031010, the first byte is F8 & 60 = 60, then 08 and 04
// are added, giving 6C; the result starts 6C F8 00. For A0000000042203 the 04 is left out and the
// third byte is 80, giving 68 F8 80.
void build_ctls_caps8(const KD_load_t *load, const char *aid, uint8_t out[8])
{
    std::memset(out, 0, 8);
    uint8_t first = full_termcaps_cvm_byte(load, aid) & 0x60;
    int64_t nocvm = 0;
    const char *limit = load_get_emvfield(load, aid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, 1);
    // A limit that is no amount counts as none.
    if (limit && K_atofi100_ex(limit, &nocvm) == K_OK && nocvm != 0)
        first |= 0x08;
    if (!emv_is_aid_a0000000042203(aid))
        first |= 0x04;
    out[0] = first;
    // Looked up with a null AID, so this byte does not depend on the card's AID, unlike the first.
    out[1] = full_termcaps_cvm_byte(load, nullptr) & 0xF8;
    out[2] = emv_is_debit_aid(aid) ? 0x80 : 0x00;
}

}  // namespace

// Returns 1 when the result holds what was asked for and 0 on failure, with the reason in err
// where there is one. Without merge, text replaces the entry, and an empty text removes it. With
// merge, an empty text changes nothing.
int op_result_set_icc(K_hash_dict_t *result, const char *text, uint32_t merge, char *err, size_t errsize)
{
    if (err && errsize)
        err[0] = '\0';
    if (!result) {
        if (err && errsize)
            K_snprintf(err, errsize, "no result dictionary");
        return 0;
    }
    if (!merge) {
        if (is_empty(text)) {
            K_hash_dict_remove(result, icc_key);
            return 1;
        }
        return K_hash_dict_insert(result, icc_key, text) == K_OK ? 1 : 0;
    }
    if (is_empty(text))
        return 1;
    const char *current = K_hash_dict_get(result, icc_key);
    // Real chip data is present: a marker adds nothing to it, and TLV text is merged in. Without
    // such data the new text is simply stored, further down.
    if (!is_empty(current) && K_str_icmp(current, icc_marker) != 0) {
        if (K_str_icmp(text, icc_marker) == 0)
            return 1;
        // A merge that fails keeps the chip data already there rather than
        // losing it.
        char *merged = K_tlv_merge_tlv(current, text, err, errsize);
        if (!merged)
            return 0;
        const int rc = K_hash_dict_insert(result, icc_key, merged);
        K_free(merged);
        return rc == K_OK ? 1 : 0;
    }
    return K_hash_dict_insert(result, icc_key, text) == K_OK ? 1 : 0;
}

int emv_rid_scheme(const char *aid)
{
    if (!aid)
        return EMV_SCHEME_UNKNOWN;
    for (const SchemeRow &row : scheme_table)
        if (K_str_istartswith(aid, row.rid))
            return row.scheme;
    return EMV_SCHEME_UNKNOWN;
}

int emv_bit_is_set(uint8_t byte, unsigned bit)
{
    // Bit 0 is the lowest: 0x40 has bit 6 set. A bit number of 8 or more gives 0 and is never used
    // for the shift.
    return bit < 8 && (byte & (1u << bit)) ? 1 : 0;
}

// Reads byte n, counted from 0, of a field kept as hex text. For "E0F8C8" and n = 1 it takes the
// characters 2 and 3 and returns F8; n = 3 is past the end. A missing field, a short one and bad
// hex digits all give 0, so a caller can't tell them from a real 0. In the flag tests here that
// means the bits are off.
uint8_t emv_field_byte(const KD_load_t *load, const char *aid, uint64_t id, uint32_t ctls_first, size_t n)
{
    const char *value = load_get_emvfield(load, aid, id, ctls_first);
    if (!value)
        return 0;
    // The length is checked to be at least 2 first, since len - 2 would wrap around for a shorter
    // text.
    const size_t len = std::strlen(value);
    // Byte n needs 2n + 2 characters; compared so that no large n overflows.
    if (len < 2 || n > (len - 2) / 2)
        return 0;
    const int hi = hex_digit(value[2 * n]);
    const int lo = hex_digit(value[2 * n + 1]);
    if (hi < 0 || lo < 0)
        return 0;
    return static_cast<uint8_t>(hi << 4 | lo);
}

// Builds the four bytes from the configuration of the AID. With a contactless and a contact
// configuration, a Visa AID, contactless CVM byte 68 and contact CVM byte 10, the first byte is 80
// + 20 + 10 + 04 + 02 = B6 and the second 20, so B6 20 40 00 is added to buf.
int emv_build_ttq(const KD_load_t *load, const char *aid, K_buf_t *buf)
{
    const int scheme = emv_rid_scheme(aid);
    const bool ctls = load_has_ctls_config(load, aid) != 0;
    const bool contact = load_has_contact_config(load, aid) != 0;
    // The same byte is read twice, with contactless settings preferred and then without, as the
    // two interfaces may allow different CVMs.
    const uint8_t cvm_ctls = emv_field_byte(load, aid, KD_EMVFIELD_TERMCAPS, 1, termcaps_cvm_byte);
    const uint8_t cvm_contact = emv_field_byte(load, aid, KD_EMVFIELD_TERMCAPS, 0, termcaps_cvm_byte);

    uint8_t ttq[4] = {0x80, 0x00, 0x40, 0x00};  // magstripe mode; issuer update processing
    if (ctls)
        ttq[0] |= 0x20;  // EMV mode
    if (contact)
        ttq[0] |= 0x10;  // EMV contact chip
    if (cvm_ctls & cvm_online_pin)
        ttq[0] |= 0x04;  // online PIN
    if (cvm_ctls & cvm_signature)
        ttq[0] |= 0x02;  // signature
    if (!ctls)
        ttq[1] |= 0x80;  // online cryptogram required
    // Discover gets this bit even where the configuration allows no CVM.
    if (!(cvm_ctls & cvm_no_cvm) || scheme == EMV_SCHEME_DISCOVER)
        ttq[1] |= 0x40;  // CVM required
    if (contact && (cvm_contact & cvm_offline_pin))
        ttq[1] |= 0x20;  // offline PIN for the contact chip
    return add_bytes(buf, ttq, sizeof ttq);
}

// Returns the letter itself, a constant that the caller must not free, and writes its character
// code as hex to buf: R gives "52", F "46" and H "48". Anything other than F or H, including a
// missing setting, counts as R.
const char *emv_txn_category_code(const KD_load_t *load, char *buf, size_t size)
{
    const char *industry = load_get_emvfield(load, nullptr, KD_EMVFIELD_INDUSTRY, 0);
    const char *letter = "R";
    if (industry && K_str_icmp(industry, "F") == 0)
        letter = "F";
    else if (industry && K_str_icmp(industry, "H") == 0)
        letter = "H";
    // Two digits and the terminator need 3 bytes; a smaller buffer gets an
    // empty text instead of a code cut in half.
    if (buf && size >= 3)
        K_snprintf(buf, size, "%02X", static_cast<unsigned>(letter[0]));
    else if (buf && size > 0)
        buf[0] = '\0';
    return letter;
}

int emv_is_aid_a0000000042203(const char *aid) { return aid && K_str_icmp(aid, "A0000000042203") == 0; }

int emv_is_aid_a0000000043060(const char *aid) { return aid && K_str_icmp(aid, "A0000000043060") == 0; }

int emv_is_aid_a0000001523010(const char *aid) { return aid && K_str_icmp(aid, "A0000001523010") == 0; }

int emv_is_debit_aid(const char *aid) { return emv_is_aid_a0000000042203(aid) || emv_is_aid_a0000000043060(aid); }

// The caller owns the list. It is complete or null: a failed append destroys what was built so
// far.
K_list_str_t *emv_default_aid_list(void)
{
    K_list_str_t *list = K_list_str_create(K_LIST_ORDERED);
    if (!list)
        return nullptr;
    for (const char *aid : default_aids) {
        if (K_list_str_append(list, aid) != K_OK) {
            K_list_str_destroy(list);
            return nullptr;
        }
    }
    return list;
}

// Having a row in scheme_table is not enough: JCB or Interac, for example, end in the default and
// give 0. For Mastercard the two debit AIDs are excluded, so A0000000041010 gives 1 and
// A0000000043060 gives 0. A null AID has an unknown scheme and never reaches strlen.
int emv_aid_supported(const char *aid)
{
    switch (emv_rid_scheme(aid)) {
    case EMV_SCHEME_VISA:
    case EMV_SCHEME_AMEX:
    case EMV_SCHEME_DISCOVER:
        return 1;
    case EMV_SCHEME_MASTERCARD:
        return std::strlen(aid) <= 10 || !emv_is_debit_aid(aid);
    default:
        return 0;
    }
}

int emv_ctls_config_byte(const KD_load_t *load, const char *aid, K_buf_t *buf)
{
    const uint8_t byte = load_has_ctls_config(load, aid) ? 0xC0 : 0x40;
    return add_bytes(buf, &byte, 1);
}

// With both configurations present and CVM byte E0, the first byte is 48 + 80 + 10 = D8 and the
// second 80 + 40 + 20 + 10 = F0. The no-CVM bit is off, so the third is 40, and D8 F0 40 00 is
// added.
int emv_build_reader_caps(const KD_load_t *load, const char *aid, K_buf_t *buf)
{
    const uint8_t cvm = emv_field_byte(load, aid, KD_EMVFIELD_TERMCAPS, 1, termcaps_cvm_byte);
    uint8_t caps[4] = {0x48, 0x80, 0x00, 0x00};
    if (load_has_contact_config(load, aid))
        caps[0] |= 0x80;
    if (load_has_ctls_config(load, aid))
        caps[0] |= 0x10;
    if (cvm & cvm_online_pin)
        caps[1] |= 0x40;
    if (cvm & cvm_signature)
        caps[1] |= 0x20;
    if (cvm & cvm_plain_pin)
        caps[1] |= 0x10;
    if (!(cvm & cvm_no_cvm))
        caps[2] = 0x40;
    return add_bytes(buf, caps, sizeof caps);
}

int emv_build_ctls_caps8(const KD_load_t *load, const char *aid, K_buf_t *buf)
{
    uint8_t caps[8];
    build_ctls_caps8(load, aid, caps);
    return add_bytes(buf, caps, sizeof caps);
}

// The whole text needs 17 bytes, 16 digits and the terminator. A smaller buffer gets as many
// digits as fit, 3 for a size of 4, and the text is still terminated. Returns the number of digits
// written.
size_t emv_build_ctls_caps8_hex(const KD_load_t *load, const char *aid, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    uint8_t caps[8];
    build_ctls_caps8(load, aid, caps);
    static constexpr char digits[] = "0123456789ABCDEF";
    size_t out = 0;
    for (size_t i = 0; i < sizeof caps && out + 1 < size; ++i) {
        buf[out++] = digits[caps[i] >> 4];
        if (out + 1 < size)
            buf[out++] = digits[caps[i] & 0x0F];
    }
    buf[out] = '\0';
    return out;
}

// Tells whether the host's answer means it was not reached. An empty answer counts as offline.
// Text that parses as TLV is judged by tag 8A alone, and without that tag it is not offline; text
// that doesn't parse is searched for the whole tag instead.
int host_response_is_offline(const char *text)
{
    if (is_empty(text))
        return 1;
    if (K_hash_dict_t *tags = K_tlv_parse_tlv(text, nullptr, 0)) {
        // Z3 / Y3: unable to go online, declined / approved offline.
        const char *code = K_hash_dict_get(tags, "8A");
        // Worked out before the dictionary is destroyed, since code points into it.
        const int offline = code && (K_str_icmp(code, "5A33") == 0 || K_str_icmp(code, "5933") == 0);
        K_hash_dict_destroy(tags);
        return offline;
    }
    return icontains(text, EMV_HOST_UNREACHABLE_TLV) || icontains(text, "8A025933");
}
