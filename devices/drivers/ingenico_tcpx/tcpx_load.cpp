// The TCPX driver's EMV load: VEGA's initialisation data built from the
// device's EMV load configuration (a terminal block, the RIDs with their CA
// public keys, the AIDs), sent in chunks as EMV_INIT commands, then the
// load id saved to the terminal's table and VEGA's automatic
// initialisation switched on.
//
// Invariant: the load id is saved only after VEGA took every chunk, so a
// load that fails leaves the terminal's stored id as it was and the next
// check still finds the terminal not loaded.
#include <cstring>

#include "kstd/str.h"
#include "tcpx.h"

namespace {

KD_t *dev_of(void *data)
{
    return tcpx_dev(data);
}

using bytes = std::string;

// Low byte first: 0x0123 is written as 23 01. Higher bits are dropped, so a block whose length
// goes through here must stay under 65536 bytes.
void put_u16le(bytes &b, size_t v)
{
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}

// Low byte first as well: 15000 is 0x3A98 and is written as 98 3A 00 00.
void put_u32le(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_zeros(bytes &b, size_t n)
{
    b.append(n, '\0');
}

// A block preceded by its length.
void put_block(bytes &b, const bytes &block)
{
    // An empty block still writes its length, 00 00, so the fields after it keep their place.
    put_u16le(b, block.size());
    b += block;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex text to bytes; an odd length gets a leading zero digit; a character
// that is no hex digit ends the value there.
bytes unhex(const std::string &text)
{
    std::string t;
    for (char c : text) {
        if (hexval(c) < 0)
            break;
        t += c;
    }
    // The zero goes in front so that the number keeps its value: "9F1" becomes "09F1" and then the
    // bytes 09 F1.
    if (t.size() % 2) {
        std::string z(1, '0');
        z.append(t);
        t.swap(z);
    }
    bytes out;
    for (size_t i = 0; i + 1 < t.size(); i += 2)
        out += static_cast<char>(hexval(t[i]) * 16 + hexval(t[i + 1]));
    return out;
}

// A value in an n-byte field: configuration values sit at the right end,
// zeros before them (right = true); names, keys and texts at the left,
// zeros after. A longer value keeps its first n bytes.
void put_field(bytes &b, const bytes &value, size_t n, bool right)
{
    // The cut comes first, so n - v.size() cannot fall below zero. The one byte 02 in a two-byte
    // field gives 00 02 with right set and 02 00 without.
    const bytes v = value.substr(0, n);
    if (right)
        put_zeros(b, n - v.size());
    b += v;
    if (!right)
        put_zeros(b, n - v.size());
}

const char TL_HEX[] = "4F0050005700820084008A0095009A009B009C00245F2A5F2D5F345F9900029F039F069F099F109F129F1A9F1E9F26"
                      "9F279F339F349F359F369F379F399F419F539F6E9F0BFF18FF";

// The tag list behind a one-byte length, which means the list must not grow past 255 bytes; tl2
// writes the same list behind a two-byte length, low byte first.
bytes tl1()
{
    const bytes tl = unhex(TL_HEX);
    return bytes(1, static_cast<char>(tl.size())) + tl;
}

bytes tl2()
{
    const bytes tl = unhex(TL_HEX);
    bytes out;
    put_u16le(out, tl.size());
    return out + tl;
}

// The length is given because the literal contains zero bytes; without it the string would end at
// the first one.
const bytes CM("\xFF\x09\x00\x00", 4);

// Case does not matter, so "Yes" and "ON" count. Other text, and null, reads as false.
bool true_word(const char *text)
{
    if (!text)
        return false;
    for (const char *w : {"true", "yes", "y", "1", "on", "t"})
        if (K_str_icmp(text, w) == 0)
            return true;
    return false;
}

// Bundles the device and its load configuration for one build. Both pointers are borrowed, so a
// builder must not outlive the configuration. A null aid asks for a terminal-wide value.
struct builder {
    KD_t *dev;
    const KD_load_t *load;

    std::string text(const char *aid, uint64_t id, const char *fallback = "") const
    {
        const char *v = load_get_emvfield(load, aid, id, 0);
        // An empty value counts as missing, so the fallback replaces it too.
        return v && *v ? v : fallback;
    }
    void hex(bytes &b, const char *aid, uint64_t id, size_t n, const char *fallback = "") const
    {
        put_field(b, unhex(text(aid, id, fallback)), n, true);
    }
    unsigned exponent(const char *aid) const
    {
        const bytes e = unhex(text(aid, KD_EMVFIELD_CURRENCYEXP));
        unsigned v = 0;
        // The bytes are read with the highest first. Missing text leaves 0, which the return line
        // turns into 2 decimals, as it does a value above 12.
        for (unsigned char c : e)
            v = v * 256 + c;
        return v == 0 || v > 12 ? 2 : v;
    }
    void amount(bytes &b, const char *aid, uint64_t id, const char *fallback = "") const
    {
        const std::string t = tcpx_text_clean(text(aid, id, fallback), false);
        bytes v;
        // Without text v stays empty and put_field writes four zero bytes; otherwise the converter
        // already delivers exactly four.
        if (!t.empty())
            v = tcpx_amount_bytes(t.c_str(), exponent(aid));
        put_field(b, v, 4, true);
    }
};

// The block is positional: nothing but order and width tells its fields apart, so adding, dropping
// or resizing one shifts everything behind it. Missing configuration values become zeros of the
// same width for that reason.
bytes terminal_block(const builder &B, const std::vector<std::string> &rids)
{
    bytes b;
    b += '\0';
    B.hex(b, nullptr, KD_EMVFIELD_TERMCAPS, 3);
    B.hex(b, nullptr, KD_EMVFIELD_ADDLTERMCAPS, 5);
    B.hex(b, nullptr, KD_EMVFIELD_COUNTRYCODE, 2, "0124");
    B.hex(b, nullptr, KD_EMVFIELD_TERMTYPE, 1);
    // Currency code and exponent are written twice in a row from the same two settings, six bytes
    // in total.
    for (int i = 0; i < 2; ++i) {
        B.hex(b, nullptr, KD_EMVFIELD_CURRENCYCODE, 2, "0124");
        B.hex(b, nullptr, KD_EMVFIELD_CURRENCYEXP, 1, "02");
    }
    put_zeros(b, 4);
    put_zeros(b, 6);
    put_zeros(b, 2);
    b.append(15, ' ');
    b.append(8, '0');
    b += "12345678";
    b.append(8, '0');
    b += "Y1Z1Y2Z2Y3Z300050104";
    // The explicit length keeps the trailing zero byte, which a plain C string would lose.
    b += bytes("\xA0\x04\x00", 3);
    put_block(b, CM);
    put_zeros(b, 20);

    bytes lang;
    lang += '\x01';
    // Each language takes exactly 250 bytes. A text that is missing becomes 250 zeros and a longer
    // one is cut, so the next language keeps its offset.
    for (KD_language_t l : {KD_LANG_EN, KD_LANG_FR, KD_LANG_ES}) {
        const char *p = KD_msg_to_string(l, 67);
        put_field(lang, p ? p : "", 250, false);
    }
    put_zeros(lang, 250);
    put_zeros(lang, 36);
    for (uint32_t v : {0u, 0u, 0u, 2u})
        put_u32le(lang, v);
    put_zeros(lang, 60);
    lang += bytes("\x04\x0C\x2A\x00\x01", 5);
    put_zeros(lang, 4);
    put_u32le(lang, 15000);
    put_u32le(lang, 2000);
    put_zeros(lang, 8);
    // With its fixed widths this block has 1138 bytes, 0x0472, so its length goes out as 72 04.
    put_block(b, lang);

    put_field(b, "enfres", 8, false);
    put_zeros(b, 4);
    put_u16le(b, 0);
    put_u16le(b, 0);

    // The names are parted by single spaces and closed by a newline. One RID of ten digits gives
    // 12 + 1 + 10 + 1 = 24 bytes; with no RIDs the first name and the newline remain.
    std::string names = "CA0C00_ApVis";
    for (const std::string &rid : rids)
        names += " " + rid;
    names += "\n";
    put_block(b, names);
    return b;
}

// Appends one entry per RID in list order. No count is written; the length that
// tcpx_init_data_build puts before the block bounds it.
bytes rid_block(const builder &B, const std::vector<std::string> &rids)
{
    bytes b;
    for (const std::string &rid : rids) {
        dev_log(B.dev, KD_LOG_INFO, "Adding RID %s", rid.c_str());
        put_field(b, unhex(rid), 5, false);
        bytes keys;
        // A RID without a key list still gets its entry, with a key block of length zero.
        if (K_list_str_t *idx = load_get_capk_index_list(B.load, rid.c_str())) {
            for (size_t i = 0; i < K_list_str_count(idx); ++i) {
                const char *index = K_list_str_get(idx, i);
                dev_log(B.dev, KD_LOG_INFO, " -- Adding CAPK %s", index);
                const char *mod = load_get_capk_modulus(B.load, rid.c_str(), index);
                const char *exp = load_get_capk_exponent(B.load, rid.c_str(), index);
                const char *sum = load_get_capk_checksum(B.load, rid.c_str(), index);
                // The cut to 248 matches the field below and keeps the size within the single
                // length byte. A 128-byte modulus is stored as 80, the 128 bytes, then 120 zeros.
                const bytes m = unhex(mod ? mod : "").substr(0, 248);
                const bytes e = unhex(exp ? exp : "").substr(0, 3);
                put_field(keys, unhex(index), 1, true);
                keys += '\x01';
                keys += '\x01';
                keys += static_cast<char>(m.size());
                put_field(keys, m, 248, false);
                keys += static_cast<char>(e.size());
                put_field(keys, e, 3, false);
                // The checksum has neither a length nor padding, so it sets the size of the
                // record: 256 bytes come before it, and a 20-byte checksum makes 276.
                keys += unhex(sum ? sum : "");
            }
            // The index texts belong to the list, so it is destroyed after the last key has used
            // them.
            K_list_str_destroy(idx);
        }
        put_block(b, keys);
        b += tl2();
        put_block(b, tl1() + bytes(2, '\0') + tl1() + bytes(3, '\0'));
        b.append(7, '\x08');
        put_u16le(b, 0);
        bytes part1;
        put_zeros(part1, 14);
        part1 += tl1() + tl1();
        put_zeros(part1, 20);
        // The copy is taken here because the two parts share their beginning and differ in the
        // zeros at the end; after the next line it would carry 72 zeros too many.
        bytes part2 = part1;
        put_zeros(part1, 72);
        put_zeros(part2, 108);
        bytes parts;
        put_block(parts, part1);
        put_block(parts, part2);
        // The length counts two bytes more than parts holds, so the first zero pair written after
        // parts falls inside it.
        put_u16le(b, parts.size() + 2);
        b += parts;
        put_u16le(b, 0);
        put_u16le(b, 0);
        b += '\0';
        b += '\0';
        if (load_has_ctls_config(B.load, rid.c_str()))
            put_block(b, CM);
    }
    return b;
}

bytes aid_block(const builder &B, const std::vector<std::string> &rids)
{
    bytes b;
    for (const std::string &rid : rids) {
        K_list_str_t *aids = load_get_aid_list(B.load, rid.c_str(), LOAD_AIDS_BOTH);
        // Repeats are dropped within one RID, ignoring case, so an AID that the combined list
        // names twice is sent once, with the settings of its first spelling.
        std::vector<std::string> seen;
        for (size_t i = 0; aids && i < K_list_str_count(aids); ++i) {
            const std::string aid = K_list_str_get(aids, i);
            bool dup = false;
            for (const std::string &s : seen)
                dup = dup || K_str_icmp(s.c_str(), aid.c_str()) == 0;
            if (dup)
                continue;
            seen.push_back(aid);
            dev_log(B.dev, KD_LOG_INFO, "Adding AID %s", aid.c_str());
            const char *a = aid.c_str();
            // Partial matching is on unless the configuration says otherwise; a word that
            // true_word does not know turns it off.
            b += static_cast<char>(true_word(B.text(a, KD_EMVFIELD_PARTIAL_MATCHING, "true").c_str()) ? 1 : 0);
            // The leading byte gives the length of what follows, 4 or 0, so the fields behind it
            // can be found in both cases.
            if (load_has_ctls_config(B.load, a)) {
                b += static_cast<char>(CM.size());
                b += CM;
            } else {
                b += '\0';
            }
            // The real length is stored beside a field of fixed width: a 7-byte AID becomes 07,
            // its 7 bytes, then 9 zeros.
            const bytes aidb = unhex(aid).substr(0, 16);
            b += static_cast<char>(aidb.size());
            put_field(b, aidb, 16, false);
            put_field(b, unhex(rid), 5, false);
            B.hex(b, a, KD_EMVFIELD_AID_VERSION, 2, "0002");
            B.hex(b, a, KD_EMVFIELD_TAC_DEFAULT, 5);
            B.hex(b, a, KD_EMVFIELD_TAC_DENY, 5);
            B.hex(b, a, KD_EMVFIELD_TAC_ONLINE, 5);
            B.hex(b, a, KD_EMVFIELD_MAX_PERCENT_BIASED, 1);
            B.hex(b, a, KD_EMVFIELD_TARGET_PERCENT_RANDOM, 1);
            B.amount(b, a, KD_EMVFIELD_THRESHOLD_VALUE_BIASED);
            B.amount(b, a, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00");
            // These two lists vary in length and so carry their own; a missing one is written as
            // 00 00.
            put_block(b, unhex(B.text(a, KD_EMVFIELD_DEFAULT_TDOL)));
            put_block(b, unhex(B.text(a, KD_EMVFIELD_DEFAULT_DDOL)));
        }
        K_list_str_destroy(aids);
    }
    return b;
}

} // namespace

// Returns four bytes, highest first. For "12.5" with 2 decimals, whole is 12 and frac is filled
// from 5 to 50, so 1200 + 50 = 1250 gives 00 00 04 E2. "1.999" is cut to 199, not rounded. Null or
// empty text gives zero.
std::string tcpx_amount_bytes(const char *text, unsigned decimals)
{
    // Decimal text, its fraction cut or filled to the decimals; the sign
    // dropped, the value capped at 32 bits.
    uint64_t whole = 0, frac = 0;
    unsigned fdigits = 0;
    const char *p = text ? text : "";
    while (*p == ' ' || *p == '-' || *p == '+')
        ++p;
    bool capped = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        whole = whole * 10 + static_cast<uint64_t>(*p - '0');
        // Clamping after each digit keeps the 64-bit value from overflowing however long the text
        // is, while the loop still runs on to the end of the digits.
        if (whole > 0xFFFFFFFFull)
            capped = true, whole = 0xFFFFFFFFull;
    }
    if (*p == '.')
        for (++p; *p >= '0' && *p <= '9'; ++p)
            if (fdigits < decimals) {
                frac = frac * 10 + static_cast<uint64_t>(*p - '0');
                ++fdigits;
            }
    // A short or missing fraction is filled up, so frac is in units of the last decimal: "5" with
    // 2 decimals means 50.
    for (; fdigits < decimals; ++fdigits)
        frac *= 10;
    uint64_t v = whole;
    // Scaling stops as soon as the cap is passed, so v cannot overflow its 64 bits here either.
    for (unsigned i = 0; i < decimals && !capped; ++i) {
        v *= 10;
        if (v > 0xFFFFFFFFull)
            capped = true;
    }
    v = capped ? 0xFFFFFFFFull : v + frac;
    // The fraction alone can cross the limit: 42949672.96 with 2 decimals scales to 4294967200,
    // and adding 96 gives 4294967296, one too many, so 4294967295 is sent.
    if (v > 0xFFFFFFFFull)
        v = 0xFFFFFFFFull;
    std::string out;
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string tcpx_init_data_build(KD_t *dev)
{
    const builder B{dev, dev->load_config};
    std::vector<std::string> rids;
    // The RIDs are copied out so that the list can be freed at once and all three blocks go
    // through them in the same order.
    if (K_list_str_t *l = load_get_rid_list(dev->load_config)) {
        for (size_t i = 0; i < K_list_str_count(l); ++i)
            rids.emplace_back(K_list_str_get(l, i));
        K_list_str_destroy(l);
    }
    const bytes term = terminal_block(B, rids);
    dev_log(dev, KD_LOG_INFO, "Generated terminal data (%d bytes)", static_cast<int>(term.size()));
    const bytes ridb = rid_block(B, rids);
    dev_log(dev, KD_LOG_INFO, "Generated RID data (%d bytes)", static_cast<int>(ridb.size()));
    const bytes aidb = aid_block(B, rids);
    dev_log(dev, KD_LOG_INFO, "Generated AID data (%d bytes)", static_cast<int>(aidb.size()));
    bytes out;
    put_block(out, term);
    put_block(out, ridb);
    put_block(out, aidb);
    // A fixed tail of ten bytes follows the three blocks, so the result is not empty even for a
    // configuration without RIDs.
    put_u16le(out, 0);
    out += '\0';
    put_u16le(out, 0);
    out += '\x01';
    put_zeros(out, 4);
    return out;
}

// Cuts the next piece, moves at past it and returns false once all is taken. The first byte of a
// chunk is 1 while more follow and 0 on the last. 1000 bytes go out as 497, 497 and 6, plus that
// byte each.
bool tcpx_init_chunk(const std::string &data, size_t &at, std::string &chunk, uint64_t &resend_ms)
{
    if (at >= data.size())
        return false;
    const size_t left = data.size() - at;
    // Exactly 497 bytes left still count as the last chunk, so data of 994 bytes makes two chunks
    // and no empty third one.
    if (left < 498) {
        chunk = std::string(1, '\0') + data.substr(at);
        at = data.size();
        resend_ms = 1000;
    } else {
        chunk = std::string(1, '\x01') + data.substr(at, 497);
        at += 497;
        resend_ms = 300;
    }
    return true;
}

// ---------------------------------------------------------------- machine

namespace {

// The built data and the position of the next byte to send. load_chunk moves the position, and
// load_answer compares it with the size to decide whether to loop.
struct init_state {
    std::string data;
    size_t at = 0;
};

constexpr const char *CHUNK_TEXT = "send EMV init data";
constexpr int PROMPT_LOADING = 56;

int loading_pre(void *data, int *, uint32_t *)
{
    KD_t *dev = dev_of(data);
    op_param_set_str(dev, TCPX_PARAM_PROMPT_TEXT, tcpx_prompt(dev, PROMPT_LOADING));
    return 1;
}

int load_generate(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    auto *st = new init_state;
    st->data = tcpx_init_data_build(dev);
    // The parameter receives the deleter together with the pointer and owns the state from here
    // on; the other states borrow it and must not free it.
    op_param_set_ptr(dev, TCPX_PARAM_INIT_DATA, st, [](void *p) { delete static_cast<init_state *>(p); });
    return SM_NEXT;
}

int load_chunk(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    auto *st = static_cast<init_state *>(op_param_ptr(dev, TCPX_PARAM_INIT_DATA));
    // Reason 10 in load_answer comes back here without checking what is left, so running out of
    // data has to end in an error rather than in an empty chunk.
    if (!st || st->at >= st->data.size()) {
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s", "send init data called without any init data");
        return SM_ERROR;
    }
    dev_log(dev, KD_LOG_INFO, "About to send next chunk, %d bytes remaining", static_cast<int>(st->data.size() - st->at));
    std::string chunk;
    uint64_t resend = 0;
    // The position moves before the send, so another entry into this state sends the next chunk
    // and never the same one.
    tcpx_init_chunk(st->data, st->at, chunk, resend);
    // Rounds up: 503 bytes left are (503 + 496) / 497 = 2 chunks, and 0 bytes are 0.
    dev_log(dev, KD_LOG_INFO, "%d chunks left after this one", static_cast<int>((st->data.size() - st->at + 496) / 497));
    if (tcpx_emv_cmd_send(dev, TCPX_SCODE_INIT, 255, reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(),
                          resend) != 1)
        return SM_ERROR;
    tcpx_timer_start(dev, 5000);
    return SM_NEXT;
}

int load_ack(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    const int rc = tcpx_emv_ack_wait(dev, CHUNK_TEXT);
    // The acknowledgement and the answer are two separate messages; restarting the timer gives the
    // answer its own five seconds.
    if (rc == SM_NEXT)
        tcpx_timer_start(dev, 5000);
    return rc;
}

int load_answer(void *data, uint32_t *next)
{
    KD_t *dev = dev_of(data);
    uint8_t scode = 0, reason = 0;
    K_parser_t *rest = nullptr;
    uint32_t closed = 0;
    const int rc = tcpx_async_msg_wait(dev, CHUNK_TEXT, &scode, &reason, &rest, &closed);
    // Nothing beyond the two codes is needed, so the rest is freed before rc is looked at and no
    // return path leaks it.
    K_parser_destroy(rest);
    if (rc != SM_NEXT)
        return rc;
    tcpx_timer_stop(dev);
    if (scode != TCPX_SCODE_INIT)
        return tcpx_fail(dev, "%s failed (vega): wrong scode 0x%02X in response", CHUNK_TEXT, scode);
    const auto *st = static_cast<init_state *>(op_param_ptr(dev, TCPX_PARAM_INIT_DATA));
    const bool more = st && st->at < st->data.size();
    const tcpx_data_t *tcpx = tcpx_data(dev);
    // The reason decides the way on. The numbers put into next are state ids from tcpx_sm_load, 3
    // for another chunk and 6 for the closing steps, so renumbering that table means changing them
    // here too.
    switch (reason) {
    case 17:
    case 18:
        // These two reasons are an error when the device has contactless enabled; otherwise the
        // load goes on as for reasons 1 and 9.
        if (tcpx && tcpx->contactless) {
            tcpx_set_error(dev, KD_RESULT_FUNCNOTSUPPORTED,
                           "%s failed (vega): contactless enabled, but contactless EMV parameters weren't accepted "
                           "during initialization",
                           CHUNK_TEXT);
            return SM_ERROR;
        }
        [[fallthrough]];
    // The load id is saved behind state 6, which is reached from here once no data is left.
    case 1:
    case 9:
        *next = more ? 3 : 6;
        return SM_NEXT;
    case 10:
        *next = 3;
        return SM_NEXT;
    case 161:
        tcpx_set_error(dev, KD_RESULT_INVALIDUSE, "%s failed (vega): init data bad, validation failed", CHUNK_TEXT);
        return SM_ERROR;
    // This group gets its own result code, so a caller can tell a terminal that needs a different
    // setup from bad load data, which ends as INVALIDUSE.
    case 174:
    case 177:
    case 178:
        tcpx_set_error(dev, KD_RESULT_DEVICE_UNSUPPORTED,
                       "%s failed (vega): this device expects EMV load data to be MAC'd: need to remove MAC session "
                       "key from slot #4 in NAR to disable init MAC'ing",
                       CHUNK_TEXT);
        return SM_ERROR;
    case 176:
        tcpx_set_error(dev, KD_RESULT_GENERICFAIL, "%s failed (vega): comms error, size mismatch in last chunk of init data",
                       CHUNK_TEXT);
        return SM_ERROR;
    default:
        tcpx_set_error(dev, KD_RESULT_GENERICFAIL, "%s failed (vega): unexpected reason code 0x%02X in response",
                       CHUNK_TEXT, reason);
        return SM_ERROR;
    }
}

int load_delay(void *data, uint32_t *)
{
    // A nonzero return keeps the machine in this state, zero lets it go on to saving the load id.
    return op_delay_start(dev_of(data), 10) ? SM_WAIT : SM_NEXT;
}

int autoinit_send(void *data, uint32_t *)
{
    return tcpx_session_cmd_send(dev_of(data), TCPX_SESSION_AUTOINIT) ? SM_NEXT : SM_ERROR;
}

int autoinit_reply(void *data, uint32_t *)
{
    KD_t *dev = dev_of(data);
    uint8_t status = 0;
    // Unlike the chunks, this command is answered by one synchronous reply, so there is no
    // acknowledgement state between sending and checking.
    const int rc = tcpx_sync_reply_wait(dev, TCPX_SESSION_AUTOINIT, "autoinit enable", &status);
    if (rc != SM_NEXT)
        return rc;
    if (status != 0)
        return tcpx_fail(dev, "%s", "autoinit enable failed");
    return SM_NEXT;
}

} // namespace

K_state_machine_t *tcpx_sm_load()
{
    // States 3 to 5 form the loop that runs once per chunk, steered by load_answer; the others run
    // in order. State 2 must come before the loop, since it creates the data the loop sends.
    return tcpx_sm_build("EMV load", {
        {.id = 1, .name = "Displaying loading message", .sub = tcpx_sm_display_message, .pre = loading_pre},
        {.id = 2, .name = "Generating init data", .handler = load_generate},
        {.id = 3, .name = "Sending init data chunk", .handler = load_chunk},
        {.id = 4, .name = "Receiving async ack", .handler = load_ack},
        {.id = 5, .name = "Receiving response to chunk send", .handler = load_answer},
        {.id = 6, .name = "Delay to let async stuff finish", .handler = load_delay},
        {.id = 7, .name = "Saving loadid hash to device", .sub = tcpx_sm_save_loadid},
        {.id = 8, .name = "Enabling VEGA auto-initialization", .handler = autoinit_send},
        {.id = 9, .name = "Receiving auto-initialization ack", .handler = autoinit_reply},
    });
}
