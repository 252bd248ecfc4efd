// The EMV configuration upload of an XPI device: the device's load
// configuration written with the D-commands: CA key files cleared (D12),
// the tables EST (D16 1, D13 per contact AID), MVT (D16 2, D14 per RID),
// EEST (D16 3, D17 per AID of a known scheme), EMVT (D16 4, D19 per RID),
// the CA keys (D15 per RID, D11 per key), the Mastercard contactless
// records (D21, D23), then the contactless reader's start (D18), the
// optional flags (D25), the wait for the device to take the load (S95
// until it stops answering "99"), the timer values (S07) and a reset.
//
// Invariant: each record goes out only after the device answered the one
// before; the loops keep their place in op params 16-18 (RID index, record
// or key counter, AID index). A table's record count is the number of
// records that are written to it.
#include <cstdio>
#include <string>
#include <vector>

#include "kstd/buf.h"
#include "kstd/str.h"
#include "xpi.h"

namespace {

// Times in milliseconds. CTLS_INIT_MS gives the reader's start (D18) twelve times as long as an
// ordinary command; LOAD_WAIT_MS bounds the whole S95 wait and LOAD_POLL_MS one question within
// it.
constexpr uint64_t COMMAND_MS = 5000;
constexpr uint64_t CTLS_INIT_MS = 60000;
constexpr uint64_t LOAD_WAIT_MS = 60000;
constexpr uint64_t LOAD_POLL_MS = 5000;
constexpr int PROMPT_LOADING = 56;
constexpr const char *MASTERCARD = "A000000004";
constexpr const char *VISA = "A000000003";

// ---------------------------------------------------------------- load readers

std::vector<std::string> strings_of(K_list_str_t *list)
{
    // Takes over the list: the texts are copied into strings before the list is destroyed, so the
    // caller must not use it again. A null list gives an empty vector, which callers treat like a
    // list without entries.
    std::vector<std::string> out;
    for (size_t i = 0; list && i < K_list_str_count(list); ++i)
        out.emplace_back(K_list_str_get(list, i));
    K_list_str_destroy(list);
    return out;
}

// Read afresh by each state instead of being kept. The stored RID index therefore means the same
// RID only while the load configuration stays unchanged during the upload.
std::vector<std::string> rids(KD_t *dev)
{
    return strings_of(load_get_rid_list(dev->load_config));
}

std::vector<std::string> aids(KD_t *dev, const std::string &rid, uint32_t flags)
{
    return strings_of(load_get_aid_list(dev->load_config, rid.c_str(), flags));
}

// The key may be an AID or a bare RID; the per-RID tables pass the RID. A missing field and an
// empty one both come back as an empty text, so callers cannot tell them apart.
std::string field(KD_t *dev, const std::string &aid, uint64_t id, bool ctls_first = false)
{
    const char *v = load_get_emvfield(dev->load_config, aid.c_str(), id, ctls_first ? 1 : 0);
    return v ? v : "";
}

// A money text (25.00) as hundredths; 0 when it does not read.
uint64_t cents_of(const std::string &text)
{
    // "25.00" gives 2500. Negative amounts count as 0 too, because the result is unsigned and
    // would otherwise turn into a huge limit.
    int64_t v = 0;
    if (text.empty() || K_atofi100_ex(text.c_str(), &v) != K_OK || v < 0)
        return 0;
    return static_cast<uint64_t>(v);
}

uint64_t number_of(const std::string &text)
{
    // Decimal only. An empty or unreadable text gives 0, so a missing percentage goes out as zero
    // and does not stop the upload.
    uint64_t v = 0;
    if (text.empty() || K_str_to_uint64(text.c_str(), 10, &v) != K_OK)
        return 0;
    return v;
}

// ---------------------------------------------------------------- packers

// N(w): w decimal digits with leading zeros.
void put_n(std::string &b, uint64_t value, int width)
{
    // 7 in width 3 gives "007". A value with too many digits is cut on the right, 123 in width 2
    // giving "12", so the width of the record holds but the caller must keep the value in range.
    char text[32];
    snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(value));
    b += std::string(text).substr(0, static_cast<size_t>(width));
}

// T(w, fill, mode): the base library's justified field.
void put_t(std::string &b, const std::string &text, size_t width, char fill, int mode)
{
    // The text is cleaned before it is placed. If the buffer cannot be made or the text is not
    // accepted, the field is written as fill alone: the fields have no separators, so a missing
    // one would shift all that follow.
    K_buf_t *buf = K_buf_create(width);
    if (buf && K_buf_add_str_just(buf, xpi_text_clean(text).c_str(), width, fill, mode) == K_OK)
        b.append(reinterpret_cast<const char *>(K_buf_data(buf)), K_buf_len(buf));
    else
        b.append(width, fill);
    K_buf_destroy(buf);
}

void put_z(std::string &b, size_t n)
{
    // Appends real NUL bytes. The bodies are thus binary and must be handled by their length, not
    // as C strings.
    b.append(n, '\0');
}

void put_bytes(std::string &b, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t c : bytes)
        b += static_cast<char>(c);
}

void put_u16(std::string &b, uint64_t v)
{
    // Values above the range are held at the maximum instead of wrapping: 70000 goes out as FF FF,
    // 300 as 01 2C, high byte first.
    const uint16_t x = v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
    b += static_cast<char>(x >> 8);
    b += static_cast<char>(x & 0xFF);
}

void put_u32(std::string &b, uint64_t v)
{
    // Held at the maximum like put_u16, then written high byte first: 2500 becomes 00 00 09 C4.
    const uint32_t x = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8)
        b += static_cast<char>((x >> shift) & 0xFF);
}

// P(text, n): hex text packed, filled with 0x00 to n bytes; a text that is
// not hex gives n zero bytes.
void put_p(std::string &b, const std::string &hex, size_t n)
{
    if (!xpi_put_bcd(b, hex, 0x00, n))
        put_z(b, n);
}

// The terminal capabilities with the CVM bits (upper half of the second
// byte) cleared, when the text reads as 6 hexadecimal digits.
std::string cvm_cleared(const std::string &caps)
{
    // With "E0F8C8" the mask 0xFF0FFF keeps all but the digit F and gives "E008C8". A text of
    // another length or with other characters is returned as it came.
    uint32_t v = 0;
    if (caps.size() != 6 || K_str_to_uint32(caps.c_str(), 16, &v) != K_OK)
        return caps;
    char text[16];
    snprintf(text, sizeof text, "%06X", v & 0xFF0FFFu);
    return text;
}

// Byte n (1-based) of a hex text: its 2-character slice.
std::string byte_of(const std::string &hex, size_t n)
{
    // With "E0F8C8", n = 2 starts at character 2 and gives "F8". A byte beyond the end gives an
    // empty text, so the caller's field becomes shorter. n must be at least 1, since 0 would wrap
    // around.
    const size_t at = (n - 1) * 2;
    return at < hex.size() ? hex.substr(at, 2) : std::string();
}

// What the device is told about a card scheme. The name goes into the EMVT record (D19), the
// number and the kernel into the EEST record (D17) as two and three decimal digits.
struct scheme {
    const char *rid;
    const char *name;
    int number;
    int kernel;
};
// An AID whose RID is not listed gets no EEST record, so a new scheme needs an entry here. Keep
// names within 20 characters, the width of the D19 field, which "DINERS CLUB/DISCOVER" fills
// exactly.
constexpr scheme SCHEMES[] = {
    {"A000000003", "VISA", 6, 192},
    {"A000000004", "MASTERCARD", 1, 209},
    {"A000000025", "AMEX", 2, 194},
    {"A000000065", "JCB", 13, 128},
    {"A000000152", "DINERS CLUB/DISCOVER", 14, 128},
    {"A000000324", "DISCOVER", 14, 128},
    {"A000000333", "CHINA UNION PAY", 14, 128},
};

const scheme *scheme_of(const std::string &aid)
{
    // The first ten characters are compared without regard to case, so the function takes a full
    // AID as well as a bare RID. A shorter text matches nothing.
    const std::string rid = aid.substr(0, 10);
    for (const scheme &s : SCHEMES)
        if (K_str_icmp(rid.c_str(), s.rid) == 0)
            return &s;
    return nullptr;
}

bool is_true(const std::string &text)
{
    return K_str_istrue(text.c_str()) != 0;
}

// ---------------------------------------------------------------- the loop counters

uint64_t rid_index(KD_t *dev)
{
    return xpi_param_u64(dev, XPI_P_INDEX, 0);
}

// The AIDs of all RIDs that the EEST table gets: those of a known scheme.
uint64_t eest_count(KD_t *dev)
{
    // Must choose the AIDs exactly as d17_send does, with the same list flag and the same scheme
    // test; otherwise the count announced with D16 differs from the number of D17 records.
    uint64_t n = 0;
    for (const std::string &rid : rids(dev))
        for (const std::string &aid : aids(dev, rid, LOAD_AIDS_BOTH))
            if (scheme_of(aid))
                ++n;
    return n;
}

// ---------------------------------------------------------------- Loading

int loading_message(void *data, int *, uint32_t *)
{
    // Runs before the display machine and leaves it the text in the prompt parameter. A missing
    // translation gives an empty text, and the 1 lets the step run in either case.
    KD_t *dev = xpi_dev(data);
    const char *text = KD_msg_to_string(dev->language, PROMPT_LOADING);
    xpi_param_set_str(dev, XPI_P_PROMPT, text ? text : "");
    return 1;
}

// ---------------------------------------------------------------- D12

int d12_send(void *data, uint32_t *)
{
    xpi_send(xpi_dev(data), "D1200", COMMAND_MS);
    return SM_NEXT;
}

// ---------------------------------------------------------------- D16

int d16_send(void *data, uint32_t *)
{
    // The body is two digits of table kind and three of record count, both left by the pre-step:
    // kind 2 with 7 records gives "02007".
    KD_t *dev = xpi_dev(data);
    std::string body;
    put_n(body, xpi_param_u64(dev, XPI_P_TABLE_KIND, 0), 2);
    put_n(body, xpi_param_u64(dev, XPI_P_TABLE_COUNT, 0), 3);
    xpi_msg_send(dev, "D16", body, false, COMMAND_MS);
    return SM_NEXT;
}

// The table pre-steps: a table of the RIDs (skipped without RIDs) or the
// EEST table (always created).
int table_pre(KD_t *dev, uint64_t kind, bool always)
{
    // Returning 0 skips the creation step; the loop that would fill that table then ends by
    // itself, having no RID to send. The kind and count are stored for d16_send, which is shared
    // by all four tables.
    const std::vector<std::string> r = rids(dev);
    if (r.empty() && !always)
        return 0;
    xpi_param_set_u64(dev, XPI_P_TABLE_KIND, kind);
    xpi_param_set_u64(dev, XPI_P_TABLE_COUNT, kind == 3 ? eest_count(dev) : r.size());
    return 1;
}

int est_pre(void *data, int *, uint32_t *)
{
    return table_pre(xpi_dev(data), 1, false);
}
int mvt_pre(void *data, int *, uint32_t *)
{
    return table_pre(xpi_dev(data), 2, false);
}
// Unlike the other three tables this one is announced even without RIDs, then with the count 0, as
// "03000".
int eest_pre(void *data, int *, uint32_t *)
{
    return table_pre(xpi_dev(data), 3, true);
}
int emvt_pre(void *data, int *, uint32_t *)
{
    return table_pre(xpi_dev(data), 4, false);
}

// ---------------------------------------------------------------- CAPKs (D15, D11)

enum : uint32_t { CAPK_D15 = 2, CAPK_D15_ACK = 3, CAPK_D11 = 4, CAPK_D11_ACK = 5 };

// The counters are shared with the other table loops, so they still hold the last loop's end
// position and must go back to 0.
int capk_setup(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_param_set_u64(dev, XPI_P_INDEX, 0);
    xpi_param_set_u64(dev, XPI_P_INDEX2, 0);
    return SM_NEXT;
}

// Opens one RID: the record goes out and the key counter restarts. The RID index is not advanced
// here; d11_send does that once the RID's keys are used up, then returns to this state, which ends
// the machine after the last RID.
int d15_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_param_set_u64(dev, XPI_P_INDEX2, 0);
    const std::vector<std::string> r = rids(dev);
    const uint64_t i = rid_index(dev);
    if (i >= r.size())
        return SM_DONE;
    const std::string &rid = r[i];
    std::string body;
    put_n(body, i, 2);
    put_z(body, 4);
    put_t(body, field(dev, rid, KD_EMVFIELD_DESCRIPTION), 36, '\0', K_JUST_LEFT);
    put_t(body, rid, 11, '\0', K_JUST_LEFT);
    // A ten-character RID makes a name of 14 characters, and the 18 zero bytes after it fill 32. A
    // RID of another length would shift the rest of the record.
    body += xpi_text_clean(rid) + ".CSN";
    put_z(body, 18);
    // The RID index again, this time as hexadecimal text that is packed, whereas the record began
    // with it in decimal digits.
    char hex[24];
    snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(i));
    put_p(body, hex, 4);
    put_z(body, 31);
    xpi_msg_send(dev, "D15", body, true, COMMAND_MS);
    return SM_NEXT;
}

int d15_reply(void *data, uint32_t *next)
{
    // A good reply leads to the keys of this RID. Any other status is passed on with next
    // untouched, so the machine waits or fails as xpi_dreply decided.
    const int rc = xpi_dreply(xpi_dev(data), 15);
    if (rc == SM_NEXT)
        *next = CAPK_D11;
    return rc;
}

// Sends one key for each pass and returns here after its reply. A RID with two keys is visited
// three times: keys 0 and 1 are sent, and the third visit finds no key and moves to the next RID.
int d11_send(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    const std::vector<std::string> r = rids(dev);
    const uint64_t i = rid_index(dev);
    // The index is checked again although d15_send did so already; beyond the end the RID is empty
    // instead of being read out of bounds.
    const std::string rid = i < r.size() ? r[i] : std::string();
    const std::vector<std::string> keys = strings_of(load_get_capk_index_list(dev->load_config, rid.c_str()));
    const uint64_t k = xpi_param_u64(dev, XPI_P_INDEX2, 0);
    if (k >= keys.size()) {
        // No message is sent on this path, so it must go to D15 directly; the reply state would
        // wait for an answer that cannot come.
        xpi_param_set_u64(dev, XPI_P_INDEX, i + 1);
        *next = CAPK_D15;
        return SM_NEXT;
    }
    const std::string &index = keys[k];
    const char *mod = load_get_capk_modulus(dev->load_config, rid.c_str(), index.c_str());
    const char *exp = load_get_capk_exponent(dev->load_config, rid.c_str(), index.c_str());
    const char *sum = load_get_capk_checksum(dev->load_config, rid.c_str(), index.c_str());
    const std::string modulus = mod ? mod : "";
    std::string body = "010";
    body += xpi_text_clean(rid);
    // The key index has no fixed length, so its length goes ahead of it as three digits: an index
    // of two characters is preceded by "002".
    put_n(body, index.size(), 3);
    body += xpi_text_clean(index);
    // Two hexadecimal digits make a byte, rounded up: 256 digits give 128, an odd 5 gives 3. The
    // count goes out before the bytes and has to match them, hence the same number in both calls.
    const size_t mod_bytes = (modulus.size() + 1) / 2;
    put_n(body, mod_bytes, 3);
    put_p(body, modulus, mod_bytes);
    const std::string exponent = exp ? exp : "";
    // Counted like the modulus: "03" gives the length "001", "010001" gives "003".
    put_n(body, (exponent.size() + 1) / 2, 3);
    put_p(body, exponent, 1);
    // A missing checksum goes out as 20 zero bytes, so the end of the record keeps its width.
    put_p(body, sum ? sum : "", 20);
    // Advanced before the send, so that the reply state only has to return to D11 to reach the
    // next key.
    xpi_param_set_u64(dev, XPI_P_INDEX2, k + 1);
    // The message length depends on the key, so the result of the send is checked here. A key that
    // is too long ends the load with INVALIDUSE instead of being left out unnoticed.
    if (!xpi_msg_send(dev, "D11", body, true, COMMAND_MS))
        return xpi_fail(dev, KD_RESULT_INVALIDUSE, "CA public key %s %s does not fit a message", rid.c_str(),
                        index.c_str());
    *next = CAPK_D11_ACK;
    return SM_NEXT;
}

int d11_reply(void *data, uint32_t *next)
{
    // Returns to D11 after each good reply, also after the last key, because d11_send is where the
    // end of the keys is noticed.
    const int rc = xpi_dreply(xpi_dev(data), 11);
    if (rc == SM_NEXT)
        *next = CAPK_D11;
    return rc;
}

// ---------------------------------------------------------------- EST (D13)

enum : uint32_t { LOOP_SEND = 2 };

// Shared by the EST, MVT, EEST and EMVT loops. Each of them starts from the first RID again, so
// all three counters are reset, used by that loop or not.
int loop_setup(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    xpi_param_set_u64(dev, XPI_P_INDEX, 0);
    xpi_param_set_u64(dev, XPI_P_INDEX2, 0);
    xpi_param_set_u64(dev, XPI_P_INDEX3, 0);
    return SM_NEXT;
}

// Sends one record for each pass. The loop inside steps over RIDs without contact AIDs, since
// leaving the state without a message would make the reply state wait for nothing. SM_DONE comes
// once the RID index has passed the last RID.
int d13_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const std::vector<std::string> r = rids(dev);
    for (;;) {
        const uint64_t i = rid_index(dev);
        if (i >= r.size())
            return SM_DONE;
        const std::vector<std::string> list = aids(dev, r[i], LOAD_AIDS_CONTACT);
        const uint64_t a = xpi_param_u64(dev, XPI_P_INDEX3, 0);
        if (a >= list.size()) {
            xpi_param_set_u64(dev, XPI_P_INDEX, i + 1);
            // The AID counter belongs to one RID. Left at its old value, it would skip the first
            // AIDs of the next RID.
            xpi_param_set_u64(dev, XPI_P_INDEX3, 0);
            continue;
        }
        const std::string &aid = list[a];
        std::string body;
        // The RID is numbered from 0 and the AID within it from 1: the second AID of the first RID
        // gives "0002".
        put_n(body, i, 2);
        put_n(body, a + 1, 2);
        put_t(body, aid, 32, '\0', K_JUST_LEFT);
        // A binary byte with the value 2 or 1, not the digit; d17_send writes the same setting as
        // text.
        body += static_cast<char>(is_true(field(dev, aid, KD_EMVFIELD_PARTIAL_MATCHING)) ? 2 : 1);
        put_z(body, 3);
        const std::string version = field(dev, aid, KD_EMVFIELD_AID_VERSION);
        // The configuration holds one version for an AID, and it fills both version fields.
        put_t(body, version, 6, '\0', K_JUST_LEFT);
        put_t(body, version, 6, '\0', K_JUST_LEFT);
        const std::string descr = field(dev, aid, KD_EMVFIELD_DESCRIPTION);
        // An empty description is replaced, so the name field does not consist of fill bytes
        // alone.
        put_t(body, descr.empty() ? "UNKNOWN" : descr, 16, '\0', K_JUST_CENTER);
        xpi_param_set_u64(dev, XPI_P_INDEX3, a + 1);
        xpi_msg_send(dev, "D13", body, false, COMMAND_MS);
        return SM_NEXT;
    }
}

int d13_reply(void *data, uint32_t *next)
{
    // Goes back to the sending state after each good reply; d13_send itself decides whether a
    // record is left.
    const int rc = xpi_dreply(xpi_dev(data), 13);
    if (rc == SM_NEXT)
        *next = LOOP_SEND;
    return rc;
}

// ---------------------------------------------------------------- MVT (D14)

std::string mvt_body(KD_t *dev, uint64_t index, const std::string &rid)
{
    // The settings are looked up by RID with the contact values first; d19_send asks for the
    // contactless ones. The record has no separators and its field widths add up to 402 bytes, so
    // a changed width moves each field after it.
    auto f = [&](uint64_t id) { return field(dev, rid, id); };
    std::string b;
    char digits[16];
    put_n(b, index, 2);
    // Four decimal digits are packed into two bytes: index 12 becomes "0012" and then 00 12. The
    // remainder keeps the text at four digits.
    snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(index % 10000));
    put_p(b, digits, 2);
    put_p(b, digits, 2);
    put_bytes(b, {0x01, 0x00});
    put_u16(b, number_of(f(KD_EMVFIELD_TARGET_PERCENT_RANDOM)));
    // The floor limit goes as packed decimal digits: 25.00 is 2500 hundredths, "00002500", and so
    // 00 00 25 00. The remainder keeps eight digits, which is all that four bytes hold. The
    // threshold that follows is binary instead, where the same amount would be 00 00 09 C4.
    snprintf(digits, sizeof digits, "%08llu",
             static_cast<unsigned long long>(cents_of(f(KD_EMVFIELD_OFFLINE_FLOOR_LIMIT)) % 100000000));
    put_p(b, digits, 4);
    // The threshold goes as the number of hundredths, 32 bits big-endian.
    put_u32(b, cents_of(f(KD_EMVFIELD_THRESHOLD_VALUE_BIASED)));
    put_u16(b, number_of(f(KD_EMVFIELD_MAX_PERCENT_BIASED)));
    put_z(b, 2);
    put_bytes(b, {0x00, 0x00, 0x01, 0x00});
    // The action codes stay hexadecimal text here, not packed. Ten digits leave two NUL bytes in
    // each field; D19 has the same codes in fields of ten.
    put_t(b, f(KD_EMVFIELD_TAC_DEFAULT), 12, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_TAC_DENY), 12, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_TAC_ONLINE), 12, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_DEFAULT_TDOL), 66, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_DEFAULT_DDOL), 66, '\0', K_JUST_LEFT);
    put_bytes(b, {0xFF, 0xFF});
    put_bytes(b, {0x00, 0x00});
    put_z(b, 4);
    // Right-justified with the digit 0, so a three-digit "840" becomes "0840"; the two zero bytes
    // after it end the text.
    put_t(b, f(KD_EMVFIELD_COUNTRYCODE), 4, '0', K_JUST_RIGHT);
    put_z(b, 2);
    put_t(b, f(KD_EMVFIELD_CURRENCYCODE), 4, '0', K_JUST_RIGHT);
    put_z(b, 2);
    put_t(b, f(KD_EMVFIELD_TERMCAPS), 8, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_ADDLTERMCAPS), 12, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_TERMTYPE), 4, '\0', K_JUST_LEFT);
    put_t(b, "0000", 6, '\0', K_JUST_LEFT);
    put_z(b, 4);
    // Comes from the stored device information, not from the load configuration, so the driver
    // record must exist. An unknown serial number leaves the field filled with NUL bytes.
    const char *serial = K_hash_dict_get(xpi_data(dev)->info, "serialnum");
    put_t(b, serial ? serial : "", 9, '\0', K_JUST_LEFT);
    // Fixed values from here on, the same for each RID. Each text is shorter than its field, so at
    // least one NUL byte follows it: 15 digits in 16 bytes here, one digit in two or three bytes
    // further down.
    put_t(b, "000000000000000", 16, '\0', K_JUST_LEFT);
    put_t(b, "000000000000", 14, '\0', K_JUST_LEFT);
    put_t(b, "FF", 3, '\0', K_JUST_LEFT);
    put_t(b, "1", 2, '\0', K_JUST_LEFT);
    put_t(b, "010", 4, '\0', K_JUST_LEFT);
    put_t(b, "0", 2, '\0', K_JUST_LEFT);
    put_t(b, "8", 2, '\0', K_JUST_LEFT);
    put_t(b, "0", 3, '\0', K_JUST_LEFT);
    put_t(b, "0", 2, '\0', K_JUST_LEFT);
    put_t(b, "0", 3, '\0', K_JUST_LEFT);
    put_t(b, "1", 2, '\0', K_JUST_LEFT);
    put_z(b, 6);
    put_bytes(b, {0x01, 0x00});
    put_z(b, 84);
    return b;
}

int d14_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const std::vector<std::string> r = rids(dev);
    const uint64_t i = rid_index(dev);
    if (i >= r.size())
        return SM_DONE;
    // The index is advanced before the send, but the record is built from the copy in i, so the
    // first RID still goes out as record 0.
    xpi_param_set_u64(dev, XPI_P_INDEX, i + 1);
    xpi_msg_send(dev, "D14", mvt_body(dev, i, r[i]), true, COMMAND_MS);
    return SM_NEXT;
}

int d14_reply(void *data, uint32_t *next)
{
    const int rc = xpi_dreply(xpi_dev(data), 14);
    if (rc == SM_NEXT)
        *next = LOOP_SEND;
    return rc;
}

// ---------------------------------------------------------------- EEST (D17)

int d17_send(void *data, uint32_t *)
{
    // Three counters work together: the RID index, the AID index within that RID, and a record
    // number that runs on across all RIDs.
    KD_t *dev = xpi_dev(data);
    const std::vector<std::string> r = rids(dev);
    for (;;) {
        const uint64_t i = rid_index(dev);
        if (i >= r.size())
            return SM_DONE;
        const std::vector<std::string> list = aids(dev, r[i], LOAD_AIDS_BOTH);
        const uint64_t a = xpi_param_u64(dev, XPI_P_INDEX3, 0);
        if (a >= list.size()) {
            xpi_param_set_u64(dev, XPI_P_INDEX, i + 1);
            xpi_param_set_u64(dev, XPI_P_INDEX3, 0);
            continue;
        }
        // Moves on before the scheme is tested. Done later, an AID of an unknown scheme would be
        // looked at again without end.
        xpi_param_set_u64(dev, XPI_P_INDEX3, a + 1);
        const std::string &aid = list[a];
        const scheme *s = scheme_of(aid);
        if (!s) {
            dev_log(dev, KD_LOG_DEBUG, "AID %s of an unknown scheme is not written to the EEST", aid.c_str());
            continue;
        }
        // Counts written records only, so a skipped AID leaves no gap: if the second of three AIDs
        // is unknown, the other two become records 0 and 1, which agrees with eest_count.
        const uint64_t record = xpi_param_u64(dev, XPI_P_INDEX2, 0);
        std::string body;
        put_n(body, record, 3);
        put_t(body, aid, 32, '\0', K_JUST_LEFT);
        put_n(body, record, 2);
        body += "16";
        // For the VISA entry the number goes out as "06" and the kernel, at the end of the record,
        // as "192".
        put_n(body, static_cast<uint64_t>(s->number), 2);
        body += is_true(field(dev, aid, KD_EMVFIELD_PARTIAL_MATCHING)) ? "1" : "0";
        body += "0";
        // Tells the device whether this AID has contactless settings, as the digit 1 or 0 like the
        // partial matching flag before it.
        body += load_has_ctls_config(dev->load_config, aid.c_str()) ? "1" : "0";
        put_n(body, static_cast<uint64_t>(s->kernel), 3);
        xpi_param_set_u64(dev, XPI_P_INDEX2, record + 1);
        xpi_msg_send(dev, "D17", body, true, COMMAND_MS);
        return SM_NEXT;
    }
}

int d17_reply(void *data, uint32_t *next)
{
    const int rc = xpi_dreply(xpi_dev(data), 17);
    if (rc == SM_NEXT)
        *next = LOOP_SEND;
    return rc;
}

// ---------------------------------------------------------------- EMVT (D19)

int d19_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    const std::vector<std::string> r = rids(dev);
    const uint64_t i = rid_index(dev);
    if (i >= r.size())
        return SM_DONE;
    const std::string &rid = r[i];
    // The last argument asks for the contactless values first, so the same field ids can give
    // other values here than in the MVT record.
    auto f = [&](uint64_t id) { return field(dev, rid, id, true); };
    const scheme *s = scheme_of(rid);
    std::string name;
    if (s) {
        name = s->name;
    } else {
        // An unlisted RID still gets its EMVT record, unlike in the EEST. Its name is made from
        // the last two characters, so a RID that ends in 99 is shown as "OTHER: 99".
        name = "OTHER: " + (rid.size() >= 2 ? rid.substr(rid.size() - 2) : rid);
    }
    std::string b;
    put_n(b, i, 3);
    put_t(b, name, 20, '\0', K_JUST_CENTER);
    // The limits are written as plain decimal hundredths, centred between NUL bytes: 25.00 gives
    // "2500" with four bytes on either side. A missing limit gives "0", not an empty field.
    put_t(b, std::to_string(cents_of(f(KD_EMVFIELD_OFFLINE_FLOOR_LIMIT))), 12, '\0', K_JUST_CENTER);
    put_t(b, std::to_string(cents_of(f(KD_EMVFIELD_CTLS_NOCVM_LIMIT))), 12, '\0', K_JUST_CENTER);
    put_t(b, std::to_string(cents_of(f(KD_EMVFIELD_CTLS_FLOOR_LIMIT))), 12, '\0', K_JUST_CENTER);
    put_t(b, f(KD_EMVFIELD_TAC_DEFAULT), 10, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_TAC_DENY), 10, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_TAC_ONLINE), 10, '\0', K_JUST_LEFT);
    // The VISA RID alone gets a value of its own here; the comparison ignores case, as in
    // scheme_of.
    b += K_str_icmp(rid.c_str(), VISA) == 0 ? "B2000000" : "00000000";
    put_n(b, i, 2);
    put_t(b, f(KD_EMVFIELD_TERMCAPS), 6, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_ADDLTERMCAPS), 10, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_COUNTRYCODE), 3, '0', K_JUST_RIGHT);
    put_t(b, f(KD_EMVFIELD_CURRENCYCODE), 3, '0', K_JUST_RIGHT);
    xpi_param_set_u64(dev, XPI_P_INDEX, i + 1);
    xpi_msg_send(dev, "D19", b, true, COMMAND_MS);
    return SM_NEXT;
}

int d19_reply(void *data, uint32_t *next)
{
    const int rc = xpi_dreply(xpi_dev(data), 19);
    if (rc == SM_NEXT)
        *next = LOOP_SEND;
    return rc;
}

// ---------------------------------------------------------------- PayPass (D21, D23)

uint64_t mastercard_index(KD_t *dev)
{
    // Gives the position in the same RID list that d19_send numbers its records by, so D21 and D23
    // name the record that D19 wrote for this RID. Without the RID the answer is 0, the same as
    // for the first entry.
    const std::vector<std::string> r = rids(dev);
    for (size_t i = 0; i < r.size(); ++i)
        if (K_str_icmp(r[i].c_str(), MASTERCARD) == 0)
            return i;
    return 0;
}

int paypass_setup(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    // Without contactless settings for this RID the machine ends here as done, with neither D21
    // nor D23 sent, and the upload goes on.
    return load_has_ctls_config(dev->load_config, MASTERCARD) ? SM_NEXT : SM_DONE;
}

int d21_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    auto f = [&](uint64_t id) { return field(dev, MASTERCARD, id, true); };
    const uint64_t m = mastercard_index(dev);
    const std::string caps = f(KD_EMVFIELD_TERMCAPS);
    const std::string cleared = cvm_cleared(caps);
    std::string b;
    put_n(b, m, 3);
    put_n(b, m, 2);
    // With "E0F8C8" the pieces are E0, C8, F8, 08, F8 and 08: the second byte goes out twice, each
    // time followed by its copy without the CVM bits. The twelve characters are reached only when
    // the capabilities have all six digits.
    b += byte_of(caps, 1) + byte_of(caps, 3) + byte_of(caps, 2) + byte_of(cleared, 2) + byte_of(caps, 2) +
         byte_of(cleared, 2);
    put_t(b, f(KD_EMVFIELD_CTLS_DEFAULT_UDOL), 20, '\0', K_JUST_CENTER);
    put_t(b, std::to_string(cents_of(f(KD_EMVFIELD_CTLS_NOCVM_LIMIT))), 12, '\0', K_JUST_CENTER);
    put_t(b, std::to_string(cents_of(f(KD_EMVFIELD_CTLS_FLOOR_LIMIT))), 12, '\0', K_JUST_CENTER);
    b += "00";
    xpi_msg_send(dev, "D21", b, true, COMMAND_MS);
    return SM_NEXT;
}

int d21_reply(void *data, uint32_t *)
{
    // No next state is named: after a good reply the machine goes on to D23, as this step is not a
    // loop.
    return xpi_dreply(xpi_dev(data), 21);
}

int d23_send(void *data, uint32_t *)
{
    KD_t *dev = xpi_dev(data);
    auto f = [&](uint64_t id) { return field(dev, MASTERCARD, id, true); };
    const std::string caps = f(KD_EMVFIELD_TERMCAPS);
    // Both limits are turned into text once, because the record holds each of them twice.
    const std::string nocvm = std::to_string(cents_of(f(KD_EMVFIELD_CTLS_NOCVM_LIMIT)));
    const std::string floor = std::to_string(cents_of(f(KD_EMVFIELD_CTLS_FLOOR_LIMIT)));
    std::string b;
    put_n(b, mastercard_index(dev), 2);
    put_t(b, nocvm, 12, '\0', K_JUST_CENTER);
    put_t(b, floor, 12, '\0', K_JUST_CENTER);
    put_t(b, caps, 6, '\0', K_JUST_CENTER);
    put_t(b, f(KD_EMVFIELD_TAC_DEFAULT), 10, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_TAC_DENY), 10, '\0', K_JUST_LEFT);
    put_t(b, f(KD_EMVFIELD_TAC_ONLINE), 10, '\0', K_JUST_LEFT);
    // "E0F8C8" gives C8, F8 and 08, so "C8F808".
    std::string bytes = byte_of(caps, 3) + byte_of(caps, 2) + byte_of(cvm_cleared(caps), 2);
    // Missing capabilities leave fewer than six characters; they are filled with the digit 0,
    // giving "000000" for an empty text, so that the fields after them stay in place.
    bytes.resize(6, '0');
    b += bytes;
    put_t(b, nocvm, 12, '\0', K_JUST_CENTER);
    put_t(b, floor, 12, '\0', K_JUST_CENTER);
    b += "00";
    xpi_msg_send(dev, "D23", b, true, COMMAND_MS);
    return SM_NEXT;
}

int d23_reply(void *data, uint32_t *)
{
    return xpi_dreply(xpi_dev(data), 23);
}

// ---------------------------------------------------------------- D18, D25, S95, S07

int d18_send(void *data, uint32_t *)
{
    // Starting the reader can take much longer than storing a record, hence the separate time-out.
    xpi_send(xpi_dev(data), "D18", CTLS_INIT_MS);
    return SM_NEXT;
}

int d25_send(void *data, uint32_t *)
{
    xpi_msg_send(xpi_dev(data), "D25", "1100010100000000", false, COMMAND_MS);
    return SM_NEXT;
}

enum : uint32_t { WAIT_S95 = 2 };

int wait_start(void *data, uint32_t *)
{
    // Started once, outside the loop: a repeated S95 returns to the sending state, not to this
    // one, so the limit counts for the whole wait and is not renewed by each question.
    xpi_timer_start(xpi_dev(data), LOAD_WAIT_MS);
    return SM_NEXT;
}

int wait_send(void *data, uint32_t *)
{
    // Sent without a time-out of its own, because wait_answer does the waiting and decides when to
    // ask again.
    xpi_send(xpi_dev(data), "S95");
    return SM_NEXT;
}

int wait_answer(void *data, uint32_t *next)
{
    KD_t *dev = xpi_dev(data);
    // A message that is already there ends the wait at once: the read that
    // brought it may have come with the ACK before it.
    std::string msg;
    if (xpi_msg_next(dev, msg)) {
        op_delay_stop(dev);
        // Only the start of the message is compared. "99" means the device is still busy and S95
        // is sent again; with any other answer the machine goes on to its finishing state.
        if (msg.rfind("99", 0) == 0)
            *next = WAIT_S95;
        return SM_NEXT;
    }
    // While the delay runs the state stays where it is and is entered again when something arrives
    // or the time is up.
    if (xpi_delay(dev, LOAD_POLL_MS))
        return SM_WAIT;
    if (dev->delay_interrupted) {
        // A read without a message (the ACK of S95): the wait starts
        // again, so that a terminal that stays silent is asked again.
        xpi_delay(dev, LOAD_POLL_MS);
        return SM_WAIT;
    }
    // The full 5 seconds passed without a message. Resetting the framing drops a half-received
    // frame, so that it cannot be joined to the answer to the next S95.
    framing_reset(dev);
    *next = WAIT_S95;
    return SM_NEXT;
}

int wait_finish(void *data, uint32_t *)
{
    // Must be stopped once the load is taken, or it would go on running during the S07 and reset
    // steps that follow.
    xpi_timer_stop(xpi_dev(data));
    return SM_NEXT;
}

int s07_send(void *data, uint32_t *)
{
    // Three values of "00" with a field separator between them; unlike the D records, this body is
    // divided by separators and not by width.
    std::string body = "00";
    body += XPI_FS;
    body += "00";
    body += XPI_FS;
    body += "00";
    xpi_msg_send(xpi_dev(data), "S07", body, false, COMMAND_MS);
    return SM_NEXT;
}

// ---------------------------------------------------------------- machines

// The load's one-command machines: a command sent and its D reply read.
struct one_command {
    const char *machine;     // the machine's name
    const char *send_state;  // its two states' names
    const char *reply_state;
    K_state_handler_t send;  // sends the command
    int number;              // the D command the reply answers
};

// Named constants instead of literals in the machine list, because a template can take a reference
// only to an object with static storage.
const one_command kClearCapks{"Clearing CAPK files", "Sending D12 command", "Processing response", d12_send, 12};
const one_command kCreateTable{"Creating EMV table", "Sending D16 command", "Parsing D16 response", d16_send, 16};
const one_command kCtlsInit{"Initializing contactless reader", "Sending D18", "Waiting for ACK", d18_send, 18};
const one_command kOptionalFlags{"Optional flags", "Sending D25", "Waiting for ACK", d25_send, 25};

// A state handler is a plain function that receives just the driver's data, so the expected
// command number is fixed at compile time, with one function for each constant.
template <const one_command &C>
int command_reply(void *data, uint32_t *)
{
    return xpi_dreply(xpi_dev(data), C.number);
}

// Each instance is a builder without arguments, the form that xpi_sub takes, so these machines are
// listed in sm_upload like the handwritten ones.
template <const one_command &C>
K_state_machine_t *one_command_sm()
{
    return xpi_machine(C.machine, {
                                      xpi_st(1, C.send_state, C.send),
                                      xpi_st(2, C.reply_state, command_reply<C>),
                                  });
}

// The named state numbers are the jump targets that the handlers store in next, so both must
// change together. The path is D15 and its reply, then D11 and its reply until the keys run out,
// then back to D15.
K_state_machine_t *sm_capks()
{
    return xpi_machine("Adding CAPK values", {
                                                 xpi_st(1, "Setting up CAPK data", capk_setup),
                                                 xpi_st(CAPK_D15, "Sending D15", d15_send),
                                                 xpi_st(CAPK_D15_ACK, "Waiting for ACK D15", d15_reply),
                                                 xpi_st(CAPK_D11, "Sending D11", d11_send),
                                                 xpi_st(CAPK_D11_ACK, "Waiting for ACK D11", d11_reply),
                                             });
}

// State 3 leads back to LOOP_SEND after each good reply, and the machine ends from the sending
// state, when d13_send finds nothing left. The MVT, EEST and EMVT machines run the same way.
K_state_machine_t *sm_est()
{
    return xpi_machine("Updating AIDs in EST", {
                                                   xpi_st(1, "Setting up AID data", loop_setup),
                                                   xpi_st(LOOP_SEND, "Sending D13", d13_send),
                                                   xpi_st(3, "Waiting for ACK", d13_reply),
                                               });
}

K_state_machine_t *sm_mvt()
{
    return xpi_machine("Updating MVTs", {
                                            xpi_st(1, "Setting up MVT data", loop_setup),
                                            xpi_st(LOOP_SEND, "Sending D14", d14_send),
                                            xpi_st(3, "Waiting for ACK", d14_reply),
                                        });
}

K_state_machine_t *sm_eest()
{
    return xpi_machine("Updating AIDs in EEST", {
                                                    xpi_st(1, "Setting up AID data", loop_setup),
                                                    xpi_st(LOOP_SEND, "Sending D17", d17_send),
                                                    xpi_st(3, "Waiting for ACK", d17_reply),
                                                });
}

K_state_machine_t *sm_emvt()
{
    return xpi_machine("Updating EMVTs", {
                                             xpi_st(1, "Setting up EMVT data", loop_setup),
                                             xpi_st(LOOP_SEND, "Sending D19", d19_send),
                                             xpi_st(3, "Waiting for ACK", d19_reply),
                                         });
}

// A straight run without a loop: one D21 and one D23 record, each confirmed before the next step,
// or nothing at all when the setup ends the machine.
K_state_machine_t *sm_paypass()
{
    return xpi_machine("Updating PayPass", {
                                               xpi_st(1, "Setting up PayPass data", paypass_setup),
                                               xpi_st(2, "Sending D21", d21_send),
                                               xpi_st(3, "Waiting for ACK", d21_reply),
                                               xpi_st(4, "Sending D23", d23_send),
                                               xpi_st(5, "Waiting for ACK", d23_reply),
                                           });
}

// State 3 returns to WAIT_S95 for as long as the device is busy or silent, and leaves through
// state 4, which stops the timer.
K_state_machine_t *sm_device_load()
{
    return xpi_machine("Waiting for device load", {
                                                      xpi_st(1, "Starting", wait_start),
                                                      xpi_st(WAIT_S95, "Sending S95", wait_send),
                                                      xpi_st(3, "Waiting for ACK", wait_answer),
                                                      xpi_st(4, "Finishing", wait_finish),
                                                  });
}

K_state_machine_t *sm_timer_values()
{
    // S07 is a different kind of command: its second state waits for the acknowledgement and reads
    // no D reply.
    return xpi_machine("Setting timer values", {
                                                   xpi_st(1, "Sending S07", s07_send),
                                                   xpi_st(2, "Waiting for ACK", xpi_state_ack),
                                               });
}

// The order matters: each table is created before its records are sent, and the wait for the load
// comes after the last record. The four table steps share one machine and differ in the pre-step
// that sets the kind and the count. The numbers rise with a gap at 4. The final reset removes the
// loading message from the screen.
K_state_machine_t *sm_upload()
{
    return xpi_machine("Upload EMV contact configuration",
                       {
                           xpi_sub(1, "Clearing CAPKs", one_command_sm<kClearCapks>),
                           xpi_sub(2, "Creating EST table", one_command_sm<kCreateTable>, est_pre),
                           xpi_sub(3, "Adding CAPKs", sm_capks),
                           xpi_sub(5, "Updating AID", sm_est),
                           xpi_sub(6, "Creating MVT table", one_command_sm<kCreateTable>, mvt_pre),
                           xpi_sub(7, "Updating MVT", sm_mvt),
                           xpi_sub(8, "Creating EEST table", one_command_sm<kCreateTable>, eest_pre),
                           xpi_sub(9, "Updating EEST", sm_eest),
                           xpi_sub(10, "Creating EMVT table", one_command_sm<kCreateTable>, emvt_pre),
                           xpi_sub(11, "Updating EMVT", sm_emvt),
                           xpi_sub(12, "Updating PayPass", sm_paypass),
                           xpi_sub(13, "Initializing contactless", one_command_sm<kCtlsInit>),
                           xpi_sub(14, "Setting optional flags", one_command_sm<kOptionalFlags>),
                           xpi_sub(15, "Waiting for load to complete", sm_device_load),
                           xpi_sub(16, "Setting timer values", sm_timer_values),
                           xpi_sub(17, "Resetting screen", xpi_sm_reset),
                       });
}

} // namespace

// The machine that slot_load installs. The message is put up first, since the upload takes many
// exchanges during which the screen would otherwise show nothing about it.
K_state_machine_t *xpi_sm_load()
{
    return xpi_machine("Loading", {
                                      xpi_sub(1, "Display message", xpi_sm_display_string, loading_message),
                                      xpi_sub(2, "Uploading EMV configuration", sm_upload),
                                  });
}
