// The EMV configuration of an RBA terminal: its kernels read XML files in
// the terminal's "tlvtree" form (EMVCONTACT.XML for contact chip,
// EMVCLESS.XML for contactless, EMVCLPR.XML, the contactless variant of
// refund-like transactions), generated here from the device's EMV load
// configuration and fixed tables, uploaded with the "Upload file" machine;
// and the PIN bypass settings (configuration group 21).
//
// Every value is the text of a "node" element whose "tag" attribute names
// it ("0x" and upper-case hex digits). A load field that is empty takes its
// default; a field without default and without value writes no node.
#include <cstring>
#include <string>

#include "kstd/buf.h"
#include "kstd/codec.h"
#include "kstd/str.h"
#include "kstd/xml.h"
#include "rba.h"

namespace {

// ------------------------------------------------------------ values

// The value, or the default when it is empty; "" when both are. With a
// width: right-justified, "0"-filled, a longer text keeps its last width
// characters; without one at most 31 characters.
std::string field_format(const char *value, const char *def, size_t width)
{
    // A null pointer and an empty string count the same here, for the value and for the default
    // alike, so callers can pass on a failed lookup as it is.
    std::string text = value && *value ? value : def ? def : "";
    if (text.empty())
        return text;
    // Width 0 means the text goes out as configured, without padding, which suits fields of
    // varying length such as DOLs and AID versions.
    if (!width)
        return text.substr(0, 31);
    // The cut drops leading characters: with width 4, "00840" becomes "0840" and "840" is filled
    // up to "0840" as well. An exact fit passes unchanged.
    if (text.size() >= width)
        return text.substr(text.size() - width);
    return std::string(width - text.size(), '0') + text;
}

// An amount ("12.34") in cents; an empty value counts as 0.
uint64_t cents_of(const char *value)
{
    const int64_t cents = value && *value ? K_atofi100(value) : 0;
    // A negative amount is clamped to 0 before the cast; cast directly, it would turn into a huge
    // unsigned number and so into a huge limit.
    return cents > 0 ? static_cast<uint64_t>(cents) : 0;
}

// The value or default (empty: "0.00") as cents, in decimal, formatted as
// above.
std::string money_format(const char *value, const char *def, size_t width)
{
    // The last fallback is an amount rather than an empty text, so a money field yields digits
    // even when nothing is configured. With width 12, "50.00" becomes 5000 and then
    // "000000005000"; no value and no default give twelve zeros.
    const char *amount = value && *value ? value : def && *def ? def : "0.00";
    return field_format(std::to_string(cents_of(amount)).c_str(), nullptr, width);
}

// Cents as 8 upper-case hex digits (the last 8 of a larger number).
std::string cents_hex8(uint64_t cents)
{
    // A 64-bit number needs at most 16 hex digits, so 24 characters hold it with its terminator.
    char text[24];
    K_snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(cents));
    const std::string s = text;
    // The format pads to at least 8 digits, so the subtraction cannot wrap below zero. 10000 cents
    // give "00002710".
    return s.substr(s.size() - 8);
}

std::string hex2(unsigned byte)
{
    // The mask limits the number to two digits, which with the terminator fit the buffer.
    char text[4];
    K_snprintf(text, sizeof text, "%02X", byte & 0xFF);
    return text;
}

// The bytes of a text as hexadecimal.
std::string text_hex(const std::string &text)
{
    std::string out;
    // The unsigned loop variable keeps characters above 0x7F from being sign-extended. "UNKNOWN"
    // becomes "554E4B4E4F574E", two digits per character.
    for (const unsigned char c : text)
        out += hex2(c);
    return out;
}

// An AID as the terminal's tag 9F06 of the contact file: its length in
// bytes, then the AID; an odd number of digits gets a "0" in front of the
// AID (never of the length), so the value is always whole bytes.
std::string aid_with_length(const std::string &aid)
{
    // "A0000000031010" has 14 digits and gives "07A0000000031010". A 13-digit AID is padded first
    // and then counted, so it also gets length "07".
    const std::string padded = aid.size() % 2 ? "0" + aid : aid;
    return hex2(static_cast<unsigned>(padded.size() / 2)) + padded;
}

// Three bytes of a termcaps value (6 hex digits), false when it has fewer
// or is not hexadecimal.
bool termcaps_bytes(const char *value, unsigned b[3])
{
    // Only the first six digits are read; a longer value is accepted and its rest ignored. A
    // missing or short value leaves b as the caller set it.
    if (!value || strlen(value) < 6)
        return false;
    for (int i = 0; i < 3; ++i) {
        const int hi = K_hex_digit_value(static_cast<unsigned char>(value[2 * i]));
        const int lo = K_hex_digit_value(static_cast<unsigned char>(value[2 * i + 1]));
        if (hi < 0 || lo < 0)
            return false;
        // "E02888" gives 0xE0, 0x28 and 0x88 in b[0] to b[2].
        b[i] = static_cast<unsigned>(hi * 16 + lo);
    }
    return true;
}

// ------------------------------------------------------------ documents

// A tlvtree document under construction.
class tlvtree {
public:
    tlvtree() : doc_(K_xml_doc_create(0))
    {
        // Callers do not hang nodes on the root itself: they build below the "0x0" node that is
        // opened here and handed out by top().
        K_xml_node_t *root = K_xml_add_element(doc_, nullptr, "tlvtree");
        K_xml_set_attr(doc_, root, "ver", "1.0");
        top_ = section(root, 0x0);
    }
    ~tlvtree() { K_xml_doc_destroy(doc_); }
    // The object owns the document and its destructor destroys it. A copy would hold the same
    // pointer and destroy the document a second time.
    tlvtree(const tlvtree &) = delete;
    tlvtree &operator=(const tlvtree &) = delete;

    K_xml_node_t *top() const { return top_; }

    // A node holding other nodes.
    K_xml_node_t *section(K_xml_node_t *parent, uint32_t tag)
    {
        // Unlike value(), this writes the node even if nothing is ever put into it, and a caller
        // uses that to write an empty section.
        K_xml_node_t *n = K_xml_add_element(doc_, parent, "node");
        K_xml_set_attr(doc_, n, "tag", tag_text(tag).c_str());
        return n;
    }
    // A node holding a value; nothing for an empty value.
    void value(K_xml_node_t *parent, uint32_t tag, const std::string &text, const char *format = nullptr)
    {
        // This test is what makes an unset field vanish from the file. Callers pass the results of
        // lookups and builders straight in and rely on it instead of testing for themselves.
        if (text.empty())
            return;
        K_xml_node_t *n = K_xml_add_element(doc_, parent, "node");
        K_xml_set_attr(doc_, n, "tag", tag_text(tag).c_str());
        if (format)
            K_xml_set_attr(doc_, n, "format", format);
        K_xml_set_text(doc_, n, text.c_str());
    }
    std::string text(unsigned flags) const
    {
        size_t len = 0;
        char *s = K_xml_to_string(doc_, flags, &len);
        // The text is copied by length before the writer's buffer is freed. A null result becomes
        // an empty string, which the generating steps take as failure.
        std::string out = s ? std::string(s, len) : std::string();
        K_free(s);
        return out;
    }

private:
    static std::string tag_text(uint32_t tag)
    {
        // The longest result is "0x" with 8 digits and the terminator, 11 characters. Tags carry
        // no leading zeros, so 0x0 is written as "0x0".
        char text[16];
        K_snprintf(text, sizeof text, "0x%X", tag);
        return text;
    }

    K_xml_doc_t *doc_;
    K_xml_node_t *top_ = nullptr;
};

// The writer's options: one element per line for the contactless files.
constexpr unsigned contact_flags = K_XML_WRITE_STANDALONE;
constexpr unsigned cless_flags = K_XML_WRITE_STANDALONE | K_XML_WRITE_INDENT;

// Field id of an AID's contact (ctls false) or contactless tables, with the
// fallback to its RID and to global level.
struct fields {
    // Both pointers are borrowed: the load configuration and the AID text must outlive this
    // object.
    const KD_load_t *load;
    const char *aid;  // NULL: global
    bool ctls;

    // The last argument picks the contactless tables (1) or the contact ones (0), so the same
    // field id can yield different values for the two files.
    const char *get(uint64_t id) const { return load_get_emvfield(load, aid, id, ctls ? 1 : 0); }
};

// ------------------------------------------------------------ contactless

enum cless_set { VISA, MASTERCARD, DPAS, DISCOVER, AMEX };

struct cless_aid {
    const char *aid;
    cless_set set;
};

// The contactless AIDs come from this table and not from the load configuration, which only
// supplies their values. The rows are written in this order. A row with an existing set needs no
// other change; a new set also needs a case in cless_document.
const cless_aid cless_aids[] = {
    {"A0000000031010", VISA},     {"A0000000032010", VISA},       {"A0000000033010", VISA},
    {"A0000000980840", VISA},     {"A0000000041010", MASTERCARD}, {"A0000000043060", MASTERCARD},
    {"A0000000042203", MASTERCARD}, {"A0000003241010", DPAS},     {"A0000001524010", DPAS},
    {"A0000001523010", DISCOVER}, {"A00000002501", AMEX},
};

// Visa, D-PAS, Discover and Amex fall back to this amount. Mastercard does not use it: its no-CVM
// limit defaults to "0.00".
constexpr const char *no_cvm_default = "50.00";
constexpr size_t money_width = 12;

// Fills one AID node for Visa. The device is needed only to build the value of 0x9F66; the other
// values come from the field lookup or are fixed.
void cless_visa(KD_t *dev, tlvtree &t, K_xml_node_t *n, const fields &f)
{
    t.value(n, 0x9F06, f.aid);
    t.value(n, 0x9F928101, "0003");
    t.value(n, 0x9F928100, "05010000");
    // The three limits differ in their defaults: unset, they become "000000999999", "000000000000"
    // and, from 50.00, "000000005000".
    t.value(n, 0x9F92810D, money_format(f.get(KD_EMVFIELD_CTLS_FLOOR_LIMIT), "9999.99", money_width));
    t.value(n, 0x9F92810F, money_format(f.get(KD_EMVFIELD_OFFLINE_FLOOR_LIMIT), "0.00", money_width));
    t.value(n, 0x9F92810E, money_format(f.get(KD_EMVFIELD_CTLS_NOCVM_LIMIT), no_cvm_default, money_width));
    K_buf_t *ttq = K_buf_create(8);
    // The node is written only for a successful build of exactly 4 bytes. Otherwise it is left
    // out, so a partial value cannot get into the file.
    if (ttq && emv_build_ttq(dev, f.aid, ttq) == K_OK && K_buf_len(ttq) == 4) {
        std::string hex;
        for (size_t i = 0; i < 4; ++i)
            hex += hex2(K_buf_data(ttq)[i]);
        t.value(n, 0x9F66, hex);
    }
    K_buf_destroy(ttq);
    t.value(n, 0x9F918709, field_format(f.get(KD_EMVFIELD_TAC_DEFAULT), "FC500C8800", 0));
    t.value(n, 0x9F91870A, field_format(f.get(KD_EMVFIELD_TAC_DENY), "0000000000", 0));
    t.value(n, 0x9F91870B, field_format(f.get(KD_EMVFIELD_TAC_ONLINE), "FC500C8800", 0));
    t.value(n, 0x9F91841D, "656E66726573");
    t.value(n, 0x9FA15D, "56495341");
    t.value(n, 0x9F91831E, "01");
}

bool is_aid(const char *aid, const char *other)
{
    return K_str_icmp(aid, other) == 0;
}

// Fills one AID node for Mastercard. This is where the ordinary and the refund file differ: the
// EMVCLPR flag, set by rba_cless_xml_build before the document is built, replaces three capability
// bytes.
void cless_mastercard(KD_t *dev, tlvtree &t, K_xml_node_t *n, const fields &f)
{
    const KD_load_t *load = dev->load_config;
    // The zeros matter: some nodes below are written from b even when no terminal capabilities are
    // configured, and then carry "00".
    unsigned b[3] = {0, 0, 0};
    const bool caps = termcaps_bytes(f.get(KD_EMVFIELD_TERMCAPS), b);
    const bool own = load_has_ctls_config(load, f.aid) != 0;
    const bool clpr = rba_param_flag(dev, RBA_PARAM_EMVCLPR);
    // Two of the three AIDs that reach this function count as debit; A0000000041010 does not. The
    // result only selects the value of 0x9F918522.
    const bool debit = is_aid(f.aid, "A0000000042203") || is_aid(f.aid, "A0000000043060");
    t.value(n, 0x9F06, f.aid);
    t.value(n, 0x9F928101, "0002");
    t.value(n, 0x9F928100, "05010000");
    t.value(n, 0x9F92810F, money_format(f.get(KD_EMVFIELD_OFFLINE_FLOOR_LIMIT), "0.00", money_width));
    t.value(n, 0x9F92810E, money_format(f.get(KD_EMVFIELD_CTLS_NOCVM_LIMIT), "0.00", money_width));
    t.value(n, 0x9F918502, field_format(f.get(KD_EMVFIELD_CTLS_DEFAULT_UDOL), "9F6A04", 0));
    t.value(n, 0x9F918709, field_format(f.get(KD_EMVFIELD_TAC_DEFAULT), "FC500C8800", 0));
    t.value(n, 0x9F91870A, field_format(f.get(KD_EMVFIELD_TAC_DENY), "0000000000", 0));
    t.value(n, 0x9F91870B, field_format(f.get(KD_EMVFIELD_TAC_ONLINE), "FC500C8800", 0));
    t.value(n, 0x9F918706, field_format(f.get(KD_EMVFIELD_DEFAULT_TDOL), "9F0802", 0));
    t.value(n, 0x9F91841D, "656E66726573");
    t.value(n, 0x9FA15D, "4D43");
    // Without usable capabilities both nodes are left out, while the single-byte nodes further
    // down are still written.
    if (caps) {
        // The second byte is split between the two nodes: this one has bit 0x08 cleared, the next
        // keeps nothing but that bit. "E0F8C8" gives "E0F0C8" here and "E008C8" there.
        t.value(n, 0x9F918504, hex2(b[0]) + hex2(b[1] & 0xF7) + hex2(b[2]));
        t.value(n, 0x9F918505, hex2(b[0]) + hex2(b[1] & 0x08) + hex2(b[2]));
    }
    t.value(n, 0x9F92810D, money_format(f.get(KD_EMVFIELD_CTLS_FLOOR_LIMIT), "9999.99", money_width));
    t.value(n, 0x9F918503, "01");
    t.value(n, 0x9F91850D, field_format(f.get(KD_EMVFIELD_CTLS_MSR_AID_VERSION), "010602010206", 0));
    t.value(n, 0x9F918511, "010502000205");
    t.value(n, 0x9F91851B, own ? "00" : "01");
    t.value(n, 0x9F918523, hex2(b[0]));
    // The refund variant asks for no CVM at all.
    t.value(n, 0x9F918524, clpr ? "00" : hex2(b[2]));
    // The same split of the second byte, now one byte per node. Capabilities "E02888" give "88",
    // "20" and "08" in the three nodes from 0x9F918524 on; the refund variant writes "00", "00"
    // and "08" whatever is configured.
    t.value(n, 0x9F918525, clpr ? "00" : hex2(b[1] & 0xF7));
    t.value(n, 0x9F918526, clpr ? "08" : hex2(b[1] & 0x08));
    t.value(n, 0x9F918527, "10");
    t.value(n, 0x9F918528, "00");
    // This node and the next repeat the limit already written to 0x9F92810D, with the same
    // default. A change to one of the three has to be made in the others to keep them equal.
    t.value(n, 0x9F91851C, money_format(f.get(KD_EMVFIELD_CTLS_FLOOR_LIMIT), "9999.99", money_width));
    t.value(n, 0x9F91851D, money_format(f.get(KD_EMVFIELD_CTLS_FLOOR_LIMIT), "9999.99", money_width));
    t.value(n, 0x9F918522, debit ? "A0" : "20");
    t.value(n, 0x9F6D, "0001");
    t.value(n, 0x9F09, "0002");
    t.value(n, 0x9F918565, "012C");
    t.value(n, 0x9F918561, "00");
    t.value(n, 0x9F91852B, "000013");
    t.value(n, 0x9F918568, "0D");
    t.value(n, 0x9F91854C, "2EE0");
    // The buffer starts as an empty string, so if the builder leaves it untouched the node is
    // omitted. The category buffer below works the same way.
    char risk[24] = "";
    emv_build_ctls_caps8_hex(load, f.aid, risk, sizeof risk);
    t.value(n, 0x9F1D, risk);
    char category[4] = "";
    emv_txn_category_code(dev, category, sizeof category);
    t.value(n, 0x9F53, category);
}

// The floor limits of D-PAS and Discover.
void cless_limits(tlvtree &t, K_xml_node_t *n, const fields &f)
{
    // Same fields, defaults and width as in cless_visa, only in another order of lookup and
    // output.
    t.value(n, 0x9F92810D, money_format(f.get(KD_EMVFIELD_CTLS_FLOOR_LIMIT), "9999.99", money_width));
    t.value(n, 0x9F92810F, money_format(f.get(KD_EMVFIELD_OFFLINE_FLOOR_LIMIT), "0.00", money_width));
    t.value(n, 0x9F92810E, money_format(f.get(KD_EMVFIELD_CTLS_NOCVM_LIMIT), no_cvm_default, money_width));
}

// Fills one AID node for D-PAS. It needs no device, since 0x9F66 is a fixed text here and not
// built as for Visa.
void cless_dpas(tlvtree &t, K_xml_node_t *n, const fields &f)
{
    t.value(n, 0x9F06, f.aid);
    t.value(n, 0x9F928101, "0102");
    t.value(n, 0x9F928100, "05030000");
    cless_limits(t, n, f);
    t.value(n, 0x9FA15D, "444953");
    // The width restores a leading zero that the configuration may lack: "840" is written as
    // "0840".
    t.value(n, 0x9F1A, field_format(f.get(KD_EMVFIELD_COUNTRYCODE), "0840", 4));
    t.value(n, 0x9F66, "B6604000");
    t.value(n, 0x9F33, field_format(f.get(KD_EMVFIELD_TERMCAPS), "E02888", 0));
}

// Fills one AID node for Discover. It shares its limits and its 0x9F66 value with D-PAS but names
// another kernel, and it writes 0x9F09 where D-PAS writes a country code.
void cless_discover(tlvtree &t, K_xml_node_t *n, const fields &f)
{
    t.value(n, 0x9F06, f.aid);
    t.value(n, 0x9F928101, "0006");
    t.value(n, 0x9F928100, "05010000");
    cless_limits(t, n, f);
    t.value(n, 0x9F66, "B6604000");
    t.value(n, 0x9F09, "0001");
    t.value(n, 0x9F33, field_format(f.get(KD_EMVFIELD_TERMCAPS), "E02888", 0));
}

// Fills one AID node for Amex. Whether the AID has contactless settings of its own decides the
// values of 0x9F6D and 0x9F6E.
void cless_amex(KD_t *dev, tlvtree &t, K_xml_node_t *n, const fields &f)
{
    const bool own = load_has_ctls_config(dev->load_config, f.aid) != 0;
    // The raw field is kept because a configured limit and the default are treated differently.
    // "100.00" is 10000 cents, plus one gives "000000010001"; an unset field gives "000001000000"
    // with nothing added.
    const char *floor = f.get(KD_EMVFIELD_CTLS_FLOOR_LIMIT);
    t.value(n, 0x9F06, f.aid);
    t.value(n, 0x9F928101, "0004");
    t.value(n, 0x9F928100, "05030000");
    // The kernel takes the limit itself as the first amount above it.
    t.value(n, 0x9F92810D, floor && *floor ? field_format(std::to_string(cents_of(floor) + 1).c_str(), nullptr,
                                                          money_width)
                                           : money_format("10000.00", nullptr, money_width));
    t.value(n, 0x9F92810F, money_format(f.get(KD_EMVFIELD_OFFLINE_FLOOR_LIMIT), "0.00", money_width));
    t.value(n, 0x9F92810E, money_format(f.get(KD_EMVFIELD_CTLS_NOCVM_LIMIT), no_cvm_default, money_width));
    // The offline floor limit goes out twice, in decimal cents above and in hexadecimal here:
    // 25.00 is "000000002500" there and "000009C4" here. An unset field gives "00000000".
    t.value(n, 0x9F1B, cents_hex8(cents_of(f.get(KD_EMVFIELD_OFFLINE_FLOOR_LIMIT))));
    t.value(n, 0x9F918200, "003C");
    t.value(n, 0x9F91820A, "0001");
    t.value(n, 0x9F918709, field_format(f.get(KD_EMVFIELD_TAC_DEFAULT), "DC50840000", 0));
    t.value(n, 0x9F91870A, field_format(f.get(KD_EMVFIELD_TAC_DENY), "0000000000", 0));
    t.value(n, 0x9F91870B, field_format(f.get(KD_EMVFIELD_TAC_ONLINE), "C400000000", 0));
    t.value(n, 0x9F918706, field_format(f.get(KD_EMVFIELD_DEFAULT_TDOL), "9F0802", 0));
    t.value(n, 0x9F91841D, "656E66726573");
    t.value(n, 0x9F33, field_format(f.get(KD_EMVFIELD_TERMCAPS), "E02888", 0));
    t.value(n, 0x9F6D, own ? "C0" : "40");
    t.value(n, 0x9F91820F, "00002710");
    t.value(n, 0x9F6E, own ? "D8B00000" : "C8B00000");
}

// The CA public keys of the load configuration, one child each: tag, then
// the tags of RID, index, modulus, exponent and checksum.
void capks(tlvtree &t, K_xml_node_t *parent, const KD_load_t *load, uint32_t first_tag, bool count_up,
           const uint32_t tags[5])
{
    // This function owns the RID list and the index lists and destroys them after use. The rid and
    // index texts belong to those lists, so the lists must stay alive while the values are
    // written.
    K_list_str_t *rids = load_get_capk_rid_list(load);
    uint32_t tag = first_tag;
    for (size_t r = 0; rids && r < K_list_str_count(rids); ++r) {
        const char *rid = K_list_str_get(rids, r);
        K_list_str_t *indexes = load_get_capk_index_list(load, rid);
        for (size_t i = 0; indexes && i < K_list_str_count(indexes); ++i) {
            const char *index = K_list_str_get(indexes, i);
            // With count_up the number runs on across RIDs, so from 0x1101 the second key gets
            // 0x1102 even if it belongs to another RID. Without it the keys share the first tag,
            // as in the contactless file.
            K_xml_node_t *n = t.section(parent, count_up ? tag++ : tag);
            t.value(n, tags[0], rid);
            t.value(n, tags[1], index);
            const char *modulus = load_get_capk_modulus(load, rid, index);
            const char *exponent = load_get_capk_exponent(load, rid, index);
            const char *checksum = load_get_capk_checksum(load, rid, index);
            // A missing part becomes an empty text, since a std::string must not be built from a
            // null pointer. value() then skips that node, and the key is written with the parts it
            // has.
            t.value(n, tags[2], modulus ? modulus : "");
            t.value(n, tags[3], exponent ? exponent : "");
            t.value(n, tags[4], checksum ? checksum : "");
        }
        K_list_str_destroy(indexes);
    }
    K_list_str_destroy(rids);
}

// Builds the whole contactless document: AIDs, keys, terminal data, then kernels. The EMVCLPR flag
// must already have its value for this file, because cless_mastercard reads it on the way.
std::string cless_document(KD_t *dev)
{
    const KD_load_t *load = dev->load_config;
    tlvtree t;
    K_xml_node_t *top = t.top();
    t.value(top, 0x9F918801, text_hex("Default Parameters"));

    K_xml_node_t *aids = t.section(top, 0xBF918800);
    for (const cless_aid &row : cless_aids) {
        // The AID nodes share one tag and are told apart by the 0x9F06 value inside them; the
        // contact file numbers its AID nodes instead.
        K_xml_node_t *n = t.section(aids, 0x1000);
        const fields f{load, row.aid, true};
        switch (row.set) {
        case VISA: cless_visa(dev, t, n, f); break;
        case MASTERCARD: cless_mastercard(dev, t, n, f); break;
        case DPAS: cless_dpas(t, n, f); break;
        case DISCOVER: cless_discover(t, n, f); break;
        case AMEX: cless_amex(dev, t, n, f); break;
        }
    }

    // The order must match what capks() expects: RID, index, modulus, exponent, checksum. The
    // contact file uses the same order with other tags for the last three.
    static const uint32_t cless_capk_tags[5] = {0x9F06, 0x9F22, 0x9F918704, 0x9F918703, 0x9F918702};
    capks(t, t.section(top, 0xBF918801), load, 0x1000, false, cless_capk_tags);
    // The section is written without content.
    t.section(top, 0xBF918802);

    // A null AID makes the lookup read the global level, so the terminal and kernel data below do
    // not depend on a single card brand.
    const fields global{load, nullptr, true};
    K_xml_node_t *terminal = t.section(t.section(top, 0xBF918803), 0x1000);
    t.value(terminal, 0x9F928210, "03000000");
    t.value(terminal, 0x9F928212, "00001770");
    t.value(terminal, 0x9F928214, "01");
    t.value(terminal, 0x9F918804, "03A980");
    t.value(terminal, 0x9F1A, field_format(global.get(KD_EMVFIELD_COUNTRYCODE), "0840", 4));
    t.value(terminal, 0x5F2A, field_format(global.get(KD_EMVFIELD_CURRENCYCODE), "0840", 4));
    t.value(terminal, 0x5F36, field_format(global.get(KD_EMVFIELD_CURRENCYEXP), "02", 2));
    // There is no default here, so the node is missing when the field is not configured. The
    // country, currency and terminal type around it have defaults and are written in either case.
    t.value(terminal, 0x9F40, field_format(global.get(KD_EMVFIELD_ADDLTERMCAPS), nullptr, 0));
    t.value(terminal, 0x9F35, field_format(global.get(KD_EMVFIELD_TERMTYPE), "22", 0));
    t.value(terminal, 0x9F01, "012345678901");
    t.value(terminal, 0x9F15, "0000");
    t.value(terminal, 0x9F16, "313132323333343435353636373738");
    t.value(terminal, 0x9F1C, "3132333435363738");

    K_xml_node_t *kernels = t.section(top, 0xBF918804);
    // One entry per kernel, with the same tag that names the kernel in the AID nodes. Only "0003"
    // gets further values, among them the global terminal capabilities with their own default,
    // "E0F8C8".
    for (const char *kernel : {"0001", "0002", "0003", "0004", "0101", "0102"}) {
        K_xml_node_t *n = t.section(kernels, 0x1000);
        t.value(n, 0x9F928101, kernel);
        if (strcmp(kernel, "0003") == 0) {
            t.value(n, 0x9F918307, "0001");
            t.value(n, 0x9F33, field_format(global.get(KD_EMVFIELD_TERMCAPS), "E0F8C8", 0));
        }
    }
    // These nodes sit beside the kernel entries in the same section. The quotation marks are part
    // of the node's text, and the format attribute marks it as plain characters instead of
    // hexadecimal.
    for (const char *currency : {"EUR9782,.1", "MYR4582,.1", "CAD1242,.1", "USD8402,.1"})
        t.value(kernels, 0x9F918802, std::string("\"") + currency + "\"", "ascii");
    return t.text(cless_flags);
}

// ------------------------------------------------------------ contact

struct contact_field {
    // One row turns one load field into one node. A null def lets an unset text field disappear,
    // and a width of 0 leaves its length alone.
    uint64_t id;
    const char *def;
    size_t width;
    uint32_t tag;
    // text uses field_format and money gives decimal cents, both with the row's def and width.
    // amount_hex gives 8 hex digits whatever def and width say: "5.00" is 500 cents and becomes
    // "000001F4".
    enum { text, money, amount_hex } form;
};

const contact_field contact_aid_fields[] = {
    {KD_EMVFIELD_TERMCAPS, nullptr, 6, 0x9F33, contact_field::text},
    {KD_EMVFIELD_COUNTRYCODE, "0840", 4, 0x9F1A, contact_field::text},
    {KD_EMVFIELD_CURRENCYCODE, "0840", 4, 0x5F2A, contact_field::text},
    {KD_EMVFIELD_CURRENCYEXP, "02", 2, 0x5F36, contact_field::text},
    {KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "00000000", 8, 0x9F812B, contact_field::amount_hex},
    {KD_EMVFIELD_DEFAULT_DDOL, nullptr, 0, 0x9F8124, contact_field::text},
    {KD_EMVFIELD_DEFAULT_TDOL, nullptr, 0, 0x9F8125, contact_field::text},
    {KD_EMVFIELD_MAX_PERCENT_BIASED, nullptr, 2, 0x9F8126, contact_field::text},
    {KD_EMVFIELD_TARGET_PERCENT_RANDOM, nullptr, 2, 0x9F8127, contact_field::text},
    {KD_EMVFIELD_TAC_DEFAULT, nullptr, 10, 0x9F8128, contact_field::text},
    {KD_EMVFIELD_TAC_DENY, nullptr, 10, 0x9F8129, contact_field::text},
    {KD_EMVFIELD_TAC_ONLINE, nullptr, 10, 0x9F812A, contact_field::text},
    {KD_EMVFIELD_AID_VERSION, nullptr, 4, 0x9F09, contact_field::text},
    {KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00", 8, 0x9F1B, contact_field::money},
};

// Read with a null AID, so these are the terminal-wide values. Some tags also occur in the AID
// rows, where the lookup starts from the AID.
const contact_field contact_global_fields[] = {
    {KD_EMVFIELD_TERMTYPE, "22", 2, 0x9F35, contact_field::text},
    {KD_EMVFIELD_TERMCAPS, nullptr, 6, 0x9F33, contact_field::text},
    {KD_EMVFIELD_COUNTRYCODE, "0840", 4, 0x9F1A, contact_field::text},
    {KD_EMVFIELD_CURRENCYCODE, "0840", 4, 0x5F2A, contact_field::text},
    {KD_EMVFIELD_ADDLTERMCAPS, nullptr, 10, 0x9F40, contact_field::text},
};

// Fixed kernel settings of the contact file, in order.
const struct {
    // The rows go into the same node as the global fields and follow them there.
    uint32_t tag;
    const char *value;
} contact_fixed[] = {
    {0x9F8142, "01"}, {0x9F8195, "00"}, {0x9F844B, "01"}, {0x9F8440, "01"}, {0x9F8441, "01"}, {0x9F8442, "00"},
    {0x9F840A, "01"}, {0x9F844D, "01"}, {0x9F8443, "01"}, {0x9F8444, "00"}, {0x9F844C, "00"}, {0x9F840E, "00"},
    {0x9F840F, "00"}, {0x9F840B, "00"}, {0x9F8445, "01"}, {0x9F8446, "00"}, {0x9F8447, "00"}, {0x9F8448, "01"},
    {0x9F844E, "01"}, {0x9F39, "00"},   {0x9F8449, "00"}, {0x9F844A, "01"}, {0x9F8452, "01"}, {0x9F8453, "01"},
    {0x9F8454, "01"}, {0x9F8455, "01"}, {0x9F8456, "01"}, {0x9F841E, "01"}, {0x9F845A, "00"}, {0x9F845B, "00"},
    {0x9F8458, "01"}, {0x9F8459, "01"}, {0x9F845C, "01"}, {0x9F845D, "00"}, {0x9F845E, "00"},
    {0x9F8431, "656E66726573"}, {0x9F8460, "01"},
};

// Writes the rows in table order into n. The same code serves the AID table and the global table;
// only the fields object passed in decides at which level the lookup starts.
void contact_values(tlvtree &t, K_xml_node_t *n, const fields &f, const contact_field *rows, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const contact_field &row = rows[i];
        const char *value = f.get(row.id);
        switch (row.form) {
        case contact_field::text: t.value(n, row.tag, field_format(value, row.def, row.width)); break;
        case contact_field::money: t.value(n, row.tag, money_format(value, row.def, row.width)); break;
        case contact_field::amount_hex: t.value(n, row.tag, cents_hex8(cents_of(value))); break;
        }
    }
}

// The contact AIDs of the load configuration, RID by RID.
std::vector<std::string> contact_aid_list(const KD_load_t *load)
{
    // The AIDs are copied into strings because the lists they come from are destroyed before
    // returning. A configuration without RIDs gives an empty result, which uc_start uses to skip
    // the upload.
    std::vector<std::string> out;
    K_list_str_t *rids = load_get_rid_list(load);
    for (size_t r = 0; rids && r < K_list_str_count(rids); ++r) {
        K_list_str_t *aids = load_get_aid_list(load, K_list_str_get(rids, r), LOAD_AIDS_CONTACT);
        for (size_t i = 0; aids && i < K_list_str_count(aids); ++i)
            out.emplace_back(K_list_str_get(aids, i));
        K_list_str_destroy(aids);
    }
    K_list_str_destroy(rids);
    return out;
}

// Builds the whole contact document: AIDs, then keys, then the global node. Unlike the contactless
// one, its AIDs come from the load configuration.
std::string contact_document(KD_t *dev)
{
    const KD_load_t *load = dev->load_config;
    tlvtree t;
    K_xml_node_t *top = t.top();
    K_xml_node_t *aids = t.section(top, 0x1000);
    // AID nodes are numbered in list order: 0x1001, 0x1002 and so on.
    uint32_t tag = 0x1001;
    for (const std::string &aid : contact_aid_list(load)) {
        // The AID pointer belongs to a string of the list being looped over. That list lives until
        // the loop ends, so the pointer holds for this pass.
        const fields f{load, aid.c_str(), false};
        K_xml_node_t *n = t.section(aids, tag++);
        const char *description = f.get(KD_EMVFIELD_DESCRIPTION);
        // An unset or empty description is replaced before the conversion, so the node is present
        // for an AID without a name too.
        t.value(n, 0x9FFF00, text_hex(description && *description ? description : "UNKNOWN"));
        t.value(n, 0x9F06, aid_with_length(aid));
        contact_values(t, n, f, contact_aid_fields, std::size(contact_aid_fields));
        // Written as "01" or "00" in either case, so this setting does not drop out of the file
        // when it is off.
        t.value(n, 0x9F841D, K_str_istrue(f.get(KD_EMVFIELD_PARTIAL_MATCHING)) ? "01" : "00");
    }
    static const uint32_t contact_capk_tags[5] = {0x9F06, 0x9F22, 0x9F8123, 0x9F8122, 0x9F8121};
    capks(t, t.section(top, 0x1100), load, 0x1101, true, contact_capk_tags);
    K_xml_node_t *global = t.section(t.section(top, 0x1300), 0x1301);
    t.value(global, 0x9F8450, "44454641554C54");
    contact_values(t, global, fields{load, nullptr, false}, contact_global_fields, std::size(contact_global_fields));
    for (const auto &fixed : contact_fixed)
        t.value(global, fixed.tag, fixed.value);
    return t.text(contact_flags);
}

// ------------------------------------------------------------ PIN bypass

const struct {
    // One row per AID, sent in this order. The index goes into the message as the number of the
    // setting within group 21, so it must stay unique.
    unsigned index;
    const char *aid;
    const char *code;
    char flag1;
    char flag2;
} pin_bypass[] = {
    {1, "A0000000031010", "02", '0', '0'},  {2, "A0000000041010", "01", '0', '0'},
    {3, "A0000002771010", "03", '0', '1'},  {4, "A0000000032010", "02", '0', '0'},
    {5, "A00000002501", "04", '0', '0'},    {6, "A0000001523010", "05", '0', '0'},
    {7, "A0000000980840", "02", '1', '0'},  {8, "A0000000042203", "01", '1', '0'},
    {9, "A0000001524010", "05", '1', '0'},  {10, "A0000006200620", "06", '1', '0'},
    {11, "A0000003330101", "07", '0', '0'}, {12, "A0000000651010", "08", '0', '0'},
};

std::string pin_bypass_msg(KD_t *dev)
{
    const uint32_t version = rba_version(dev);
    std::string msg = "60.";
    for (const auto &row : pin_bypass) {
        // The lookup uses the contact tables, even for AIDs that also appear in the contactless
        // table.
        const bool allowed =
            K_str_istrue(load_get_emvfield(dev->load_config, row.aid, KD_EMVFIELD_PINBYPASS_ALLOWED, 0)) != 0;
        std::string aid = row.aid;
        // The AID is padded with blanks to a fixed 17 characters: 14 digits get three blanks, the
        // 12 digits of A00000002501 get five.
        aid.resize(17, ' ');
        msg += "21";
        msg += RBA_GS;
        msg += std::to_string(row.index);
        msg += RBA_GS;
        // The first row, allowed on a version from RBA_V_EMV_CONFIG on, gives the AID, three
        // blanks and "55 2 02 0 0 0 2"; not allowed, it ends in "55 0 02 0 0 0 0". On an earlier
        // version the last digit stays "0" even when bypass is allowed. The sum must start with
        // the string: two plain characters added together would give a number.
        msg += aid + "55 " + (allowed ? "2" : "0") + " " + row.code + " " + row.flag1 + " " + row.flag2 + " 0 " +
               (version >= RBA_V_EMV_CONFIG && allowed ? "2" : "0");
        msg += RBA_FS;
    }
    // The separator stands between entries only, so the one after the last row is removed. The
    // table is not empty, so there is one to remove.
    msg.pop_back();
    return msg;
}

// ------------------------------------------------------------ machines

int post_upload(KD_t *dev, int status, const char *failure)
{
    // Shared end of the upload steps of both machines. A sub-machine that did not finish with
    // SM_DONE becomes a device error with the caller's text, and the reboot mark is then left as
    // it was.
    if (status != SM_DONE)
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", failure);
    dev->needs_reboot = 1;
    return SM_NEXT;
}

int uc_start(void *data, uint32_t *)
{
    // Without contact AIDs the machine ends here as done, not as failed; neither the file nor the
    // PIN bypass settings are sent.
    return contact_aid_list(rba_dev(data)->load_config).empty() ? SM_DONE : SM_NEXT;
}

int uc_generate(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    const std::string xml = contact_document(dev);
    if (xml.empty())
        return rba_fail(dev, KD_RESULT_GENERICFAIL, "%s", "Failed to generate EMV contact configuration");
    // The check comes first so that the large text is handed to the log only when debug output is
    // wanted.
    if (dev_log_would(dev, KD_LOG_DEBUG))
        dev_log(dev, KD_LOG_DEBUG, "EMV Contact XML:\n%s", xml.c_str());
    // The content and name must be prepared in this state because the next one runs the upload
    // sub-machine.
    rba_file_write_prepare(dev, reinterpret_cast<const uint8_t *>(xml.data()), xml.size(), "EMVCONTACT.XML");
    return SM_NEXT;
}

int post_uc_upload(void *data, int status, uint32_t *)
{
    return post_upload(rba_dev(data), status, "Failed to upload EMV contact configuration");
}

int uc_bypass_send(void *data, uint32_t *)
{
    // Sending and receiving are separate states: this one only sends, and uc_bypass_reply picks up
    // the answer.
    rba_send(rba_dev(data), pin_bypass_msg(rba_dev(data)), 5000);
    return SM_NEXT;
}

int uc_bypass_reply(void *data, uint32_t *)
{
    KD_t *dev = rba_dev(data);
    std::string reply;
    // Until a message 60 has arrived the machine stays in this state.
    if (!rba_reply(dev, 60, reply))
        return SM_WAIT;
    // An answer alone is not success: the reply must also report the settings as written, or the
    // whole machine fails, although the file has been uploaded by then.
    if (!rba_config_written(reply))
        return rba_fail(dev, KD_RESULT_DEVICE_ERROR, "%s", "Could not configure PIN Bypass");
    return SM_DONE;
}

int ul_start(void *data, uint32_t *)
{
    // A terminal without contactless support ends the machine as done, so callers need not test
    // for it before starting it.
    return rba_has_contactless(rba_dev(data)) ? SM_NEXT : SM_DONE;
}

int ul_generate(void *data, uint32_t *)
{
    // The plain SM_ERROR is enough because rba_cless_xml_build has already recorded the error when
    // it returns false.
    return rba_cless_xml_build(rba_dev(data), 0) ? SM_NEXT : SM_ERROR;
}

int ul_generate_clpr(void *data, uint32_t *)
{
    // Differs from ul_generate only in the argument, which selects the refund variant's values and
    // its file name.
    return rba_cless_xml_build(rba_dev(data), 1) ? SM_NEXT : SM_ERROR;
}

int post_ul_upload(void *data, int status, uint32_t *)
{
    // Both contactless uploads end here, so the error text does not tell which of the two files
    // failed.
    return post_upload(rba_dev(data), status, "Failed to upload EMV cless configuration");
}

} // namespace

bool rba_cless_xml_build(KD_t *dev, int pan_retrieval)
{
    // The flag is set for this build only: a later EMVCLESS.XML must not
    // carry the refund variant's values.
    rba_param_set_flag(dev, RBA_PARAM_EMVCLPR, pan_retrieval != 0);
    const char *name = pan_retrieval ? "EMVCLPR.XML" : "EMVCLESS.XML";
    // This must follow the setting of the flag, which is read while the document is built. In the
    // other order the file would carry the values of the previous build under the new name.
    const std::string xml = cless_document(dev);
    if (xml.empty()) {
        rba_set_error(dev, KD_RESULT_GENERICFAIL, "%s", "Failed to generate EMV cless configuration");
        return false;
    }
    if (dev_log_would(dev, KD_LOG_DEBUG))
        dev_log(dev, KD_LOG_DEBUG, "EMV Cless XML (%s):\n%s", name, xml.c_str());
    // Only prepares the file. In the contactless machine the upload state that follows sends it;
    // any other caller has to run an upload itself.
    rba_file_write_prepare(dev, reinterpret_cast<const uint8_t *>(xml.data()), xml.size(), name);
    return true;
}

K_state_machine_t *rba_sm_upload_contact()
{
    // The order matters: the start state may end the machine early, the file must be generated
    // before the upload, and the PIN bypass settings are sent only after the upload has succeeded.
    return rba_machine("Upload EMV contact configuration", {
        kd_sm_st(1, "Starting EMV contact configuration upload", uc_start),
        kd_sm_st(2, "Generating EMV contact configuration", uc_generate),
        kd_sm_sub(3, "Uploading", rba_sm_upload_file, nullptr, post_uc_upload),
        kd_sm_st(4, "Configuring EMV PIN bypass", uc_bypass_send),
        kd_sm_st(5, "Configuring EMV PIN bypass", uc_bypass_reply),
    });
}

K_state_machine_t *rba_sm_upload_cless()
{
    // The two files go through one after the other: the refund variant is generated only after
    // EMVCLESS.XML has been uploaded, and a failure of the first upload stops the machine before
    // the second is built.
    return rba_machine("Upload EMV contactless configuration", {
        kd_sm_st(1, "Starting EMV contactless configuration upload", ul_start),
        kd_sm_st(2, "Generating EMV contactless configuration", ul_generate),
        kd_sm_sub(3, "Uploading", rba_sm_upload_file, nullptr, post_ul_upload),
        kd_sm_st(4, "Generating EMV contactless pan retrieval configuration", ul_generate_clpr),
        kd_sm_sub(5, "Uploading", rba_sm_upload_file, nullptr, post_ul_upload),
    });
}
