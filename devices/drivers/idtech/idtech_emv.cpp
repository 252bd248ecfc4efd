// An EMV chip payment on an ID TECH reader is three commands: start (card
// read up to the first cryptogram), continue (cardholder verification and
// the terminal's decision) and complete (the host's answer). This file
// builds their bodies and reads their replies into the result keys ("icc",
// "e_trackdata", "e_id", "emv_fallback", "needcontinue", "needcomplete",
// "goonline", "language") and the caller's op parameters.
//
// The two readers differ in small points, decided here by the device type:
// the Spectrum Pro puts a u16 length before the TLV list of start and
// continue, carries the reply's result code in tag DFEE25 (the Augusta at
// the head of the reply, followed by one byte), flags AES mode in DFEE26
// and nests a magstripe fallback's card data as a frame in DFEE23.
//
// Invariant: every reply step ends either with its result keys set and
// true (or 1/2 for the start), or with idtech_set_error and false (0);
// what was merged into "icc" before a failure stays in the result.
#include <cstring>
#include <ctime>

#include "idtech.h"
#include "idtech_tables.h"
#include "kstd/codec.h"
#include "kstd/str.h"
#include "kstd/time.h"

namespace {

// The tags the reader returns with a start, and with a continue.
const char *const start_tag_list = "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F099F1A9F339F35";
// Tags run together as hex with no separator, each one or two bytes long: "959B9F02" is 95, 9B and
// 9F02. The string is written as the value of DFEE1A, so an added tag must be made of whole bytes.
const char *const continue_tag_list = "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99";

// A null device, like any type other than the Spectrum Pro, counts as not Spectrum and takes the
// Augusta layout.
bool is_spectrum(const KD_t *dev)
{
    return dev && dev->dev_type == KD_DEV_IDTECH_SPECTRUM_PRO;
}

// Command bodies are assembled as hexadecimal text, two characters per byte, so a raw byte has to
// go through here and not be appended directly.
void put_byte_hex(K_buf_t *buf, uint8_t b)
{
    K_buf_add_hex(buf, &b, 1, 1);
}

// The amount as 9F02 wants it: 12 digits; 123 stands in for no amount.
bool put_amount(K_buf_t *buf, uint64_t amount)
{
    K_buf_t *digits = K_buf_create(16);
    // Zero padding to 12 digits gives the six bytes of the tag: 1250 becomes "000000001250". A
    // failure to allocate, to pad or to write the tag comes back as false, and the start turns
    // that into an error.
    const bool ok = digits && K_buf_add_int_zpad(digits, amount ? amount : 123, 12) == K_OK &&
                    idtech_tlv_write(buf, "9F02", K_buf_str(digits));
    K_buf_destroy(digits);
    return ok;
}

// Appends the TLV list, preceded by its u16 little-endian length in bytes
// for the Spectrum Pro.
void put_tlv_list(KD_t *dev, K_buf_t *buf, K_buf_t *list)
{
    // The list is hex text, so its character count is halved to get bytes: 9F02 with its length
    // byte and six value bytes is 18 characters and counts as 9.
    if (is_spectrum(dev))
        idtech_put_u16le_hex(buf, K_buf_len(list) / 2);
    K_buf_add_bytes(buf, K_buf_data(list), K_buf_len(list));
}

// The hexadecimal value decoded as text (a card's language preference).
std::string hex_text(const std::string &hex)
{
    size_t n = 0;
    int err = K_OK;
    uint8_t *b = K_bincodec_decode_alloc(K_BINCODEC_HEX, hex.data(), hex.size(), &n, &err);
    // Text that does not decode gives an empty string, which idtech_change_language ignores.
    if (!b)
        return {};
    std::string text(reinterpret_cast<const char *>(b), n);
    K_free(b);
    // Cuts at the first NUL, so a zero-padded value such as "656E00" gives "en"; without a NUL the
    // whole text is kept.
    return text.substr(0, text.find('\0'));
}

bool tag_is(const idtech_tlv_t &e, const char *tag)
{
    return e.tag == tag;
}

void set_result(KD_t *dev, const char *key, const char *value)
{
    // The dictionary is created by the first result that is stored, so a step that sets no key
    // leaves it as it was.
    if (!dev->result_dict)
        dev->result_dict = K_hash_dict_create(0);
    K_hash_dict_insert(dev->result_dict, key, value);
}

// Reads the TLV elements to the end, calls take on each; false (after a
// GENERICFAIL with text) when one cannot be read.
template <typename Fn>
bool each_element(KD_t *dev, K_parser_t *p, const char *unreadable, Fn take)
{
    // Elements are handed over as they are read, not after the whole list has been checked.
    // Whatever take did for earlier elements therefore stands when a later one proves unreadable.
    while (!K_parser_empty(p)) {
        idtech_tlv_t e;
        if (!idtech_tlv_read(p, &e)) {
            idtech_set_error(dev, KD_RESULT_GENERICFAIL, "%s", unreadable);
            return false;
        }
        // A take that returns false has already set its own, more precise error, so none is added
        // here.
        if (!take(e))
            return false;
    }
    return true;
}

// The Spectrum Pro's DFEE25 among the top-level elements; 1 found, 0 the
// list read to its end without it, -1 the list does not read as TLV.
int find_result_element(K_parser_t *p, uint8_t out[2])
{
    // Works on a copy so that the caller's parser does not move: the later pass over the reply
    // still sees the elements that stand before DFEE25.
    K_parser_t *copy = K_parser_create_copy(K_parser_peek(p), K_parser_remaining(p));
    if (!copy)
        return -1;
    int found = 0;
    // Stops at the first DFEE25 with a two-byte value, so damage after that element goes unnoticed
    // here and shows up only when the caller reads the list. A DFEE25 of another length is passed
    // over.
    while (found == 0 && !K_parser_empty(copy)) {
        idtech_tlv_t e;
        if (!idtech_tlv_read(copy, &e)) {
            found = -1;
        } else if (e.tag == "DFEE25" && e.value.size() == 4) {
            // Joins each pair of hex digits into a byte: the value "5025" gives 0x50 and 0x25.
            out[0] = static_cast<uint8_t>(K_hex_digit_value(e.value[0]) << 4 | K_hex_digit_value(e.value[1]));
            out[1] = static_cast<uint8_t>(K_hex_digit_value(e.value[2]) << 4 | K_hex_digit_value(e.value[3]));
            found = 1;
        }
    }
    K_parser_destroy(copy);
    return found;
}

} // namespace

// Reads the result code that opens every reply step. On the Augusta this consumes the two code
// bytes, so the parser then stands on the byte after them. On the Spectrum Pro nothing is
// consumed, and the loops that follow meet DFEE25 again and have to leave it out.
bool idtech_emv_result_code(K_parser_t *p, bool spectrum, uint16_t *code, int *flag0, int *flag1)
{
    if (!p)
        return false;
    uint8_t b[2] = {};
    if (spectrum) {
        // The result element among the reply's elements; a reply that does
        // not read as TLV is searched for the element's bytes instead.
        const int found = find_result_element(p, b);
        // A list that reads cleanly to its end without the element has no code. It is not searched
        // bytewise, since the same bytes could then only be part of some other value.
        if (found == 0)
            return false;
        if (found < 0) {
            static const uint8_t marker[] = {0xDF, 0xEE, 0x25, 0x02};
            const long long at = K_parser_find(p, marker, sizeof marker);
            // The two value bytes must lie within the reply behind the four marker bytes; this
            // check is what keeps the copy below inside the buffer.
            if (at < 0 || K_parser_remaining(p) < static_cast<size_t>(at) + sizeof marker + 2)
                return false;
            memcpy(b, K_parser_peek(p) + at + sizeof marker, 2);
        }
    } else if (K_parser_read_bytes(p, b, 2) != K_OK) {
        return false;
    }
    // The low two bits of the first byte are flags and are masked out of the code. With bytes 0x52
    // 0x05 the code is 0x5005, flag0 is 0 and flag1 is 1.
    if (code)
        *code = static_cast<uint16_t>((b[0] & 0xFC) << 8 | b[1]);
    if (flag0)
        *flag0 = b[0] & 0x01;
    if (flag1)
        *flag1 = (b[0] >> 1) & 0x01;
    return true;
}

// Finds the name by a linear search of the table. An unlisted code yields a placeholder instead of
// null, so callers can pass the result straight to a %s.
const char *idtech_emv_result_name(uint16_t code)
{
    size_t count = 0;
    const idtech_emv_name_row *rows = idtech_emv_name_rows(&count);
    for (size_t i = 0; i < count; ++i)
        if (rows[i].code == code)
            return rows[i].name;
    return "<UNKNOWN>";
}

// DF10 lists three two-letter languages in ASCII, the device's current one first. For any other
// language setting the tag is left out altogether.
void idtech_language_tag(K_buf_t *buf, int language)
{
    switch (language) {
    case KD_LANG_EN:
        idtech_tlv_write(buf, "DF10", "656E66726573"); // "enfres"
        break;
    case KD_LANG_ES:
        idtech_tlv_write(buf, "DF10", "6573656E6672"); // "esenfr"
        break;
    case KD_LANG_FR:
        idtech_tlv_write(buf, "DF10", "6672656E6573"); // "frenes"
        break;
    default:
        break;
    }
}

// Adopts a language asked for by the card, compared without regard to case. Because dev->language
// itself changes, a 5F2D seen in the start reply also decides the DF10 sent with continue and
// complete.
void idtech_change_language(KD_t *dev, const char *text)
{
    if (!dev || !text || !*text)
        return;
    const KD_language_t from = dev->language;
    KD_language_t to = from;
    if (K_str_icmp(text, "en") == 0) {
        to = KD_LANG_EN;
    } else if (K_str_icmp(text, "fr") == 0) {
        to = KD_LANG_FR;
    } else if (K_str_icmp(text, "es") == 0) {
        to = KD_LANG_ES;
    } else {
        dev_log(dev, KD_LOG_WARN, "Requested language \"%s\" is unsupported, keeping current language setting \"%s\".",
                text, lang_to_str(from));
        return;
    }
    // Returning here keeps the "language" result key for real changes: a card that asks for the
    // language already in use leaves no trace.
    if (to == from)
        return;
    dev->language = to;
    set_result(dev, "language", lang_to_str(to));
    dev_log(dev, KD_LOG_INFO, "Changing language from \"%s\" to \"%s\" due to card or user request.", lang_to_str(from),
            lang_to_str(to));
}

// Gives the value of tag 9C as two hex digits. Reload, cash-out, administrative and non-financial
// transactions share the refund's value.
const char *idtech_txn_type_9c(uint32_t txn_type)
{
    switch (txn_type) {
    case KD_TXN_BALANCE_INQUIRY:
        return "30";
    case KD_TXN_REFUND:
    case KD_TXN_RELOAD:
    case KD_TXN_CASHOUT:
    case KD_TXN_ADMINISTRATIVE:
    case KD_TXN_NON_FINANCIAL:
        return "20";
    default:
        // Purchase, verification, activation, and whatever else: goods and services.
        return "00";
    }
}

// ---------------------------------------------------------------- start

bool idtech_emv_start_build(KD_t *dev, K_buf_t *buf, int flag, uint64_t ifaces_id, uint64_t amount_id,
                            uint64_t txn_id)
{
    // Only the clock is read here; the building is done by the variant that takes the time as an
    // argument, so a fixed time gives a repeatable date and time in the body.
    return idtech_emv_start_build_at(dev, buf, flag, ifaces_id, amount_id, txn_id, K_time_unix());
}

// Collects the tags in a separate list and appends to buf only once all of them are written: the
// flag byte, four FF bytes, then the list. A failed build therefore leaves buf untouched, and the
// list's length is known before it is written.
bool idtech_emv_start_build_at(KD_t *dev, K_buf_t *buf, int flag, uint64_t ifaces_id, uint64_t amount_id,
                               uint64_t txn_id, int64_t now_s)
{
    if (!dev || !buf)
        return false;
    // The interfaces parameter is a bit mask; without the contact bit the start is refused before
    // anything is built.
    if (!(idtech_param_u64(dev, ifaces_id) & KD_IFACE_CONTACT)) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "emv start called when emv support is disabled");
        return false;
    }
    const uint32_t txn = static_cast<uint32_t>(idtech_param_u64(dev, txn_id));
    const uint64_t amount = idtech_param_u64(dev, amount_id);
    struct tm t = {};
    if (K_time_tolocal(now_s, &t) != K_OK) {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "emv start - could not read the local time");
        return false;
    }
    char date[16];
    char time[16];
    // tm_year counts from 1900 and tm_mon from 0, hence the remainder and the + 1: 7 March 2025
    // has tm_year 125 and tm_mon 2 and becomes "250307".
    K_snprintf(date, sizeof date, "%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday);
    K_snprintf(time, sizeof time, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);

    K_buf_t *list = K_buf_create(256);
    if (!list)
        return false;
    // The amount is written apart from the other tags so that its failure is reported as the
    // caller's invalid use, while the rest end in GENERICFAIL.
    if (!put_amount(list, amount)) {
        K_buf_destroy(list);
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "emv start - amount out of range");
        return false;
    }
    // 9F03, the other amount, is sent as zero whatever the transaction type.
    bool ok = idtech_tlv_write(list, "9F03", "000000000000") && idtech_tlv_write(list, "9A", date) &&
              idtech_tlv_write(list, "9F21", time);
    if (ok) {
        idtech_language_tag(list, dev->language);
        ok = idtech_tlv_write(list, "DFEE1A", start_tag_list) && idtech_tlv_write(list, "9C", idtech_txn_type_9c(txn));
    }
    if (ok) {
        put_byte_hex(buf, static_cast<uint8_t>(flag));
        K_buf_add_str(buf, "FFFFFFFF");
        put_tlv_list(dev, buf, list);
    } else {
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "emv start - could not build the command");
    }
    K_buf_destroy(list);
    return ok;
}

// Brings both readers' replies down to one parser, card, that stands on the card data type byte,
// and then shares the rest. The Spectrum Pro's data is decoded from hex and unwrapped from its
// frame; the Augusta's follows an ACK and one more byte.
bool idtech_emv_start_msr(KD_t *dev, K_parser_t *p, const K_hash_dict_t *devinfo, uint64_t enc_id,
                          uint64_t fallback_id)
{
    if (!dev || !p)
        return false;
    K_parser_t *nested = nullptr;
    K_parser_t *card = p;
    if (is_spectrum(dev)) {
        std::string swipe;
        bool found = false;
        // Takes the first DFEE23 that has a value; the elements before it are consumed and an
        // empty DFEE23 is passed over.
        while (!found && !K_parser_empty(p)) {
            idtech_tlv_t e;
            if (!idtech_tlv_read(p, &e)) {
                idtech_set_error(dev, KD_RESULT_GENERICFAIL, "emv start magswipe failed: couldn't read TLV tag");
                return false;
            }
            if (tag_is(e, "DFEE23") && !e.value.empty()) {
                swipe = e.value;
                found = true;
            }
        }
        if (!found) {
            idtech_set_error(dev, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data not found");
            return false;
        }
        size_t n = 0;
        int err = K_OK;
        uint8_t *raw = K_bincodec_decode_alloc(K_BINCODEC_HEX, swipe.data(), swipe.size(), &n, &err);
        K_parser_t *framed = raw ? K_parser_create_copy(raw, n) : nullptr;
        // The raw bytes can go at once because the parser was created from a copy of them.
        K_free(raw);
        nested = K_parser_create();
        const bool good = framed && nested && idtech_frame_parse(framed, nested) == IDTECH_FRAME_OK;
        K_parser_destroy(framed);
        if (!good) {
            K_parser_destroy(nested);
            idtech_set_error(dev, KD_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted");
            return false;
        }
        // card only borrows: it points either at nested, which is destroyed at the end of this
        // function, or at the caller's parser, which must not be.
        card = nested;
    } else {
        // Checked before the peek below, which reads the first byte without a bound of its own.
        if (K_parser_remaining(p) < 2) {
            idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "emv start magswipe response incorrectly formatted");
            return false;
        }
        if (K_parser_peek(p)[0] != IDTECH_ACK) {
            idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK");
            return false;
        }
        K_parser_skip(p, 2);
    }

    bool ok = false;
    uint8_t type = 0;
    if (K_parser_read_byte(card, &type) != K_OK) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "emv start magswipe response incorrectly formatted");
    } else if (!idtech_card_data_type_ok(type)) {
        idtech_set_error(dev, KD_RESULT_UNSUPPORTEDCARD, "emv start magswipe failed: card data type unsupported (0x%02X)",
                         type);
    } else {
        const char *msg = nullptr;
        idtech_msr_info_t info;
        const KD_result_t rc = idtech_msr_parse(dev, devinfo, card, &msg, &info);
        if (rc == KD_RESULT_SUCCESS) {
            dev_log(dev, KD_LOG_INFO, "Successful mag swipe");
            // The encryption name and the fallback flag reach the caller's parameters only after
            // the whole swipe has parsed, so a failed read leaves both as they were.
            idtech_param_set_str(dev, enc_id, idtech_encryption_name(info.encryption));
            idtech_param_set_flag(dev, fallback_id, info.fallback);
            ok = true;
        } else {
            idtech_set_error(dev, rc, "emv start parse magswipe data failed: %s", msg ? msg : "");
        }
    }
    K_parser_destroy(nested);
    return ok;
}

// Sorts the start reply into three outcomes: failed, a magstripe read in place of the chip, or a
// chip read that goes on to continue. The chip path walks the tags once, picking out the encrypted
// track, the masked track, the id and the language while it gathers the plain elements for "icc".
int idtech_emv_start_result(KD_t *dev, K_parser_t *p, const K_hash_dict_t *devinfo, uint64_t enc_id,
                            uint64_t fallback_id, uint64_t icc_id, uint32_t ifaces)
{
    if (!dev)
        return IDTECH_START_FAILED;
    const bool spectrum = is_spectrum(dev);
    uint16_t code = 0;
    if (!idtech_emv_result_code(p, spectrum, &code, nullptr, nullptr)) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "emv start response is missing the response code");
        return IDTECH_START_FAILED;
    }
    switch (code) {
    case 0x0007:
    case 0x0011:
        // Without the magstripe interface a swipe is refused before its card data is parsed, so
        // none of it reaches the results.
        if (!(ifaces & KD_IFACE_MSR)) {
            idtech_set_error(dev, KD_RESULT_BADREAD, "Cancelling swipe because it exceeds the max number of allowed swipes");
            return IDTECH_START_FAILED;
        }
        if (!idtech_emv_start_msr(dev, p, devinfo, enc_id, fallback_id))
            return IDTECH_START_FAILED;
        // Both codes deliver a swipe, but only 0x0007 is recorded as a chip malfunction; after
        // 0x0011 the key stays unset.
        if (code == 0x0007)
            set_result(dev, "emv_fallback", "chipmalfunction");
        return IDTECH_START_MAGSTRIPE;
    case 0x0008:
        idtech_set_error(dev, KD_RESULT_TIMEOUT, "emv start - timeout");
        return IDTECH_START_FAILED;
    // The only code that leaves the switch and goes on to the chip data.
    case 0x0010:
        break;
    case 0x3007:
        idtech_set_error(dev, KD_RESULT_BADREAD, "emv start - bad swipe read");
        return IDTECH_START_FAILED;
    case 0x5005:
        idtech_set_error(dev, KD_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)");
        return IDTECH_START_FAILED;
    case 0x5025:
        idtech_set_error(dev, KD_RESULT_CARDREMOVED, "emv start - card removed prematurely");
        return IDTECH_START_FAILED;
    default:
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "emv start - unexpected error code 0x%02X: %s", code,
                         idtech_emv_result_name(code));
        return IDTECH_START_FAILED;
    }

    dev_log(dev, KD_LOG_INFO, "Successful EMV start - proceeding to AUTH");
    uint8_t mode = 0;
    // Augusta only: this read also moves the parser past the byte behind the code, to the first
    // tag. The device test comes first so that a Spectrum Pro reply, which has no such byte, loses
    // nothing.
    if (!spectrum && K_parser_read_byte(p, &mode) == K_OK && (mode & 0x02)) {
        idtech_set_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported");
        return IDTECH_START_FAILED;
    }
    std::string encrypted, masked, icc;
    bool have_encrypted = false, have_masked = false;
    const bool read = each_element(dev, p, "emv start icc failed: couldn't read TLV tag", [&](const idtech_tlv_t &e) {
        dev_log(dev, KD_LOG_DEBUG, "emv start tag: %s", idtech_tlv_log_text(e).c_str());
        const bool plain = !e.masked && !e.encrypted;
        if (tag_is(e, "DFEE25"))
            return true;
        if (tag_is(e, "DFEE26")) {
            // value[1] is the low hex digit of the first byte, so its bit 0x02 is the same bit
            // that the Augusta's mode byte is tested for: "02" is refused, "10" passes.
            if (spectrum && e.value.size() >= 2 && (K_hex_digit_value(e.value[1]) & 0x02)) {
                idtech_set_error(dev, KD_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported");
                return false;
            }
            return true;
        }
        // There is no return here: the language preference is acted on and still goes into "icc"
        // below like other plain elements.
        if (tag_is(e, "5F2D") && !e.value.empty())
            idtech_change_language(dev, hex_text(e.value).c_str());
        // The first DFEF4D with a value wins; later ones do not replace it.
        if (tag_is(e, "DFEF4D") && !e.value.empty() && !have_encrypted) {
            encrypted = e.value;
            have_encrypted = true;
        }
        // Only the masked form of tag 57 serves as the readable track. A plain 57 is not taken
        // here and goes into "icc" instead.
        if (tag_is(e, "57") && !e.value.empty() && e.masked && !e.encrypted && !have_masked) {
            masked = e.value;
            have_masked = true;
        }
        if (tag_is(e, "DFEE12") && !e.value.empty() && plain)
            set_result(dev, "e_id", ("CardShield|" + e.value).c_str());
        // These three reader tags are dropped from "icc" when empty; any other plain tag is kept
        // even without a value.
        const bool empty_card_tag =
            e.value.empty() && (tag_is(e, "DFEE12") || tag_is(e, "DFEE23") || tag_is(e, "DFEF4D"));
        if (plain && !empty_card_tag)
            icc += e.text;
        return true;
    });
    if (!read)
        return IDTECH_START_FAILED;
    // Checked after the loop because the tag may stand anywhere in the list. Results set on the
    // way, such as "e_id" or "language", remain although the start fails.
    if (!have_encrypted) {
        idtech_set_error(dev, KD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing.");
        return IDTECH_START_FAILED;
    }
    // The masked track, if there was one, goes in front of the encrypted data with a "|" between
    // them; otherwise the encrypted data stands alone.
    set_result(dev, "e_trackdata", have_masked ? (masked + "|" + encrypted).c_str() : encrypted.c_str());
    op_result_set_icc(dev, icc.empty() ? "yes" : icc.c_str(), 1);
    // Keeps the start's elements for idtech_emv_continue_result, which appends its own to them.
    // The text is stored as gathered, without the "yes" that the result key gets when it is empty.
    idtech_param_set_str(dev, icc_id, icc);
    set_result(dev, "needcontinue", "yes");
    return IDTECH_START_GO_AUTH;
}

// ---------------------------------------------------------------- continue

void idtech_emv_continue_build(KD_t *dev, K_buf_t *buf, uint64_t amount_id)
{
    if (!dev || !buf)
        return;
    K_buf_t *list = K_buf_create(128);
    if (!list)
        return;
    // The same amount parameter as in the start is read again, and zero becomes 123 here too, so
    // both commands carry the same 9F02 as long as the parameter is unchanged.
    put_amount(list, idtech_param_u64(dev, amount_id));
    idtech_language_tag(list, dev->language);
    idtech_tlv_write(list, "DFEE1A", continue_tag_list);
    // Three fixed bytes stand before the list, where the start has its flag and four bytes.
    K_buf_add_str(buf, "00FFFF");
    put_tlv_list(dev, buf, list);
    K_buf_destroy(list);
}

// Only 0x0000 and 0x0004 go on to the tags; the other codes end the step with an error before any
// tag is read, so "icc" keeps what the start put there.
bool idtech_emv_continue_result(KD_t *dev, K_parser_t *p, uint64_t icc_id, uint64_t active_id)
{
    if (!dev)
        return false;
    uint16_t code = 0;
    if (!idtech_emv_result_code(p, is_spectrum(dev), &code, nullptr, nullptr)) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "emv continue response is missing the response code");
        return false;
    }
    switch (code) {
    case 0x0000:
        dev_log(dev, KD_LOG_INFO, "Successful AUTH - APPROVED OFFLINE");
        break;
    case 0x0004:
        dev_log(dev, KD_LOG_INFO, "Successful AUTH - GO ONLINE");
        break;
    case 0x0001:
        idtech_set_error(dev, KD_RESULT_CARDDECLINE, "emv continue - declined by card");
        return false;
    case 0x0003:
        idtech_set_error(dev, KD_RESULT_DECLINE, "emv continue - declined");
        return false;
    case 0x0008:
        idtech_set_error(dev, KD_RESULT_TIMEOUT, "emv continue - timeout");
        return false;
    // Of the failures in this switch, this is the one that also removes the active parameter;
    // after the others it stays set.
    case 0x1001:
        idtech_param_remove(dev, active_id);
        idtech_set_error(dev, KD_RESULT_BADPIN, "emv continue - bad or canceled PIN");
        return false;
    case 0x5025:
        idtech_set_error(dev, KD_RESULT_CARDREMOVED, "emv continue - card removed prematurely");
        return false;
    default:
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "emv continue - unexpected error code 0x%02X: %s", code,
                         idtech_emv_result_name(code));
        return false;
    }
    // Begins with the elements saved by the start, so "icc" ends up holding both steps' tags in
    // order. With nothing saved it begins empty.
    const char *saved = idtech_param_str(dev, icc_id);
    std::string icc = saved ? saved : "";
    // Steps over the single byte behind the Augusta's result code, which is not examined here;
    // without this the element loop would take it for the start of a tag.
    if (!is_spectrum(dev))
        K_parser_skip(p, 1);
    const bool read =
        each_element(dev, p, "emv continue - icc failed: couldn't read TLV tag", [&](const idtech_tlv_t &e) {
            if (tag_is(e, "5F2D") && !e.value.empty())
                idtech_change_language(dev, hex_text(e.value).c_str());
            // Masked and encrypted elements, the reader's own result and mode tags, and a 99
            // without a value stay out of "icc".
            const bool listed = !e.masked && !e.encrypted && !tag_is(e, "DFEE25") && !tag_is(e, "DFEE26") &&
                                !(tag_is(e, "99") && e.value.empty());
            if (listed) {
                icc += e.text;
                dev_log(dev, KD_LOG_DEBUG, "emv continue - tag: %s %s %s", idtech_tlv_log_text(e).c_str(), "", "");
            }
            return true;
        });
    if (!read)
        return false;
    op_result_set_icc(dev, icc.c_str(), 1);
    if (code == 0x0000) {
        // Approved offline by the card: there is no complete step.
        idtech_param_remove(dev, active_id);
    } else {
        // Going online keeps the active parameter, since idtech_emv_complete_result is the step
        // that removes it.
        set_result(dev, "needcomplete", "yes");
        set_result(dev, "goonline", "yes");
    }
    return true;
}

// ---------------------------------------------------------------- complete

bool idtech_emv_complete_build(KD_t *dev, K_buf_t *buf, uint64_t host_id, uint64_t offline_id)
{
    if (!dev || !buf)
        return false;
    const char *host = idtech_param_str(dev, host_id);
    const std::string tlv = host ? host : "";
    // The host's answer goes into the command as it stands: it must be TLV
    // (hexadecimal BER-TLV) or the reader would get a broken command.
    size_t n = 0;
    // Decoded only to be checked: each element is read until the data is used up, so a value cut
    // short fails. The command itself is built from the original text.
    int err = K_OK;
    uint8_t *raw = K_bincodec_decode_alloc(K_BINCODEC_HEX, tlv.data(), tlv.size(), &n, &err);
    K_parser_t *check = raw ? K_parser_create_copy(raw, n) : nullptr;
    K_free(raw);
    bool valid = check != nullptr;
    while (valid && !K_parser_empty(check)) {
        idtech_tlv_t e;
        valid = idtech_tlv_read(check, &e);
    }
    K_parser_destroy(check);
    if (!valid) {
        idtech_set_error(dev, KD_RESULT_INVALIDUSE, "emv complete - host response is not valid TLV data");
        return false;
    }
    // Nothing has been added to buf before this point, so a rejected host answer leaves it
    // unchanged. The first byte is 00 when the offline flag is set and 01 otherwise.
    K_buf_add_str(buf, idtech_param_flag(dev, offline_id) ? "00" : "01");
    std::string upper = tlv;
    // Changes the case in place on a copy, leaving the caller's parameter as it was given.
    K_str_upper(upper.data());
    K_buf_add_str(buf, upper.c_str());
    // DF10 follows the host's elements directly. Unlike start and continue, this body has no list
    // length on either reader.
    idtech_language_tag(buf, dev->language);
    return true;
}

bool idtech_emv_complete_result(KD_t *dev, K_parser_t *p, uint64_t active_id)
{
    if (!dev)
        return false;
    uint16_t code = 0;
    if (!idtech_emv_result_code(p, is_spectrum(dev), &code, nullptr, nullptr)) {
        idtech_set_error(dev, KD_RESULT_DEVICE_ERROR, "emv complete response is missing the response code");
        return false;
    }
    switch (code) {
    // Codes 0 to 3 are all finished transactions whose tags are worth keeping, so the declines
    // among them, 1 and 3, are not reported until the tags have been stored.
    case 0x0000:
    case 0x0001:
    case 0x0002:
    case 0x0003:
        break;
    case 0x0008:
        idtech_set_error(dev, KD_RESULT_TIMEOUT, "emv complete - timeout");
        return false;
    case 0x5025:
        idtech_set_error(dev, KD_RESULT_CARDREMOVED, "emv complete - card removed prematurely");
        return false;
    default:
        idtech_set_error(dev, KD_RESULT_GENERICFAIL, "emv complete - unexpected error code 0x%02X: %s", code,
                         idtech_emv_result_name(code));
        return false;
    }
    dev_log(dev, KD_LOG_INFO, "TXN RESULT: %s", idtech_emv_result_name(code));
    // Done before the tags are read, so a reply with an unreadable list still ends the
    // transaction. After a timeout, a removed card or an unexpected code the parameter stays.
    idtech_param_remove(dev, active_id);
    if (!is_spectrum(dev))
        K_parser_skip(p, 1);
    // Starts empty, unlike in the continue step: the text saved by the start is not put in front.
    std::string icc;
    const bool read =
        each_element(dev, p, "emv complete - icc failed: couldn't read TLV tag", [&](const idtech_tlv_t &e) {
            dev_log(dev, KD_LOG_DEBUG, "emv complete - tag: %s", idtech_tlv_log_text(e).c_str());
            if (!e.masked && !e.encrypted && !tag_is(e, "DFEE25") && !tag_is(e, "DFEE26"))
                icc += e.text;
            return true;
        });
    if (!read)
        return false;
    op_result_set_icc(dev, icc.c_str(), 1);
    // Comes after "icc" is stored, so a declined transaction still delivers its chip data although
    // the step returns false. Codes 0 and 2 return true.
    if (code == 0x0001 || code == 0x0003) {
        idtech_set_error(dev, KD_RESULT_DECLINE, "emv complete - transaction declined");
        return false;
    }
    return true;
}
