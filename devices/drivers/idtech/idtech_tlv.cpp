// ID TECH's BER-TLV as the readers send it in EMV replies and terminal
// data: EMV tags and short or long-form lengths (EMV Book 3, Annex B), with
// two flags of the reader's own in a long-form length byte: 0x20 the value
// is masked, 0x40 it is encrypted. Also the writers that build the TLV
// lists of commands, and the text under which an element may be logged.
//
// Invariant: the reader hands out plain BER (the flag bits taken off the
// length byte) and never reads past the input: any element whose tag,
// length or value runs past the end is refused whole.
#include <cstring>

#include "idtech.h"
#include "kstd/codec.h"
#include "kstd/str.h"

namespace {

bool is_hex(const char *text, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        if (K_hex_digit_value(static_cast<unsigned char>(text[i])) < 0)
            return false;
    return true;
}

void add_hex_byte(std::string &out, uint8_t b)
{
    static const char digits[] = "0123456789ABCDEF";
    out += digits[b >> 4];
    out += digits[b & 0x0F];
}

// Tags whose values are card data (track data, account number, expiry,
// cardholder name, PIN data; EMV Book 3 Annex A) or the reader's card data
// and key serial number (DFEE12, DFEE23, DFEF4D).
const char *const hidden_tags[] = {"56",   "57",   "5A",   "5F20", "5F24",   "99",     "9F0B",
                                   "9F1F", "9F20", "9F6B", "DFEE12", "DFEE23", "DFEF4D"};

} // namespace

bool idtech_tlv_read(K_parser_t *p, idtech_tlv_t *out)
{
    if (!p || !out)
        return false;
    idtech_tlv_t e;
    uint8_t b = 0;
    if (K_parser_read_byte(p, &b) != K_OK)
        return false;
    add_hex_byte(e.tag, b);
    if ((b & 0x1F) == 0x1F) {
        do {
            if (K_parser_read_byte(p, &b) != K_OK)
                return false;
            add_hex_byte(e.tag, b);
        } while (b & 0x80);
    }
    e.text = e.tag;
    if (K_parser_read_byte(p, &b) != K_OK)
        return false;
    size_t len = 0;
    if (b < 0x80) {
        add_hex_byte(e.text, b);
        len = b;
    } else {
        e.masked = (b & 0x20) != 0;
        e.encrypted = (b & 0x40) != 0;
        add_hex_byte(e.text, static_cast<uint8_t>(b & 0x8F));
        const unsigned nlen = b & 0x0F;
        for (unsigned i = 0; i < nlen; ++i) {
            uint8_t lb = 0;
            if (K_parser_read_byte(p, &lb) != K_OK)
                return false;
            add_hex_byte(e.text, lb);
            // A length beyond what is left can only be a short read.
            if (len > (K_parser_remaining(p) >> 8))
                return false;
            len = len << 8 | lb;
        }
    }
    if (K_parser_remaining(p) < len)
        return false;
    const uint8_t *v = K_parser_peek(p);
    e.value.reserve(2 * len);
    for (size_t i = 0; i < len; ++i)
        add_hex_byte(e.value, v[i]);
    K_parser_skip(p, len);
    e.text += e.value;
    *out = std::move(e);
    return true;
}

bool idtech_tlv_write(K_buf_t *buf, const char *tag, const char *value)
{
    if (!buf || !tag || !value)
        return false;
    const size_t tlen = strlen(tag);
    const size_t vlen = strlen(value);
    if (tlen == 0 || tlen % 2 != 0 || !is_hex(tag, tlen))
        return false;
    if (vlen == 0 || vlen % 2 != 0 || vlen > 0x1FFFF || !is_hex(value, vlen))
        return false;
    const size_t n = vlen / 2;
    std::string text(tag);
    if (n > 255) {
        text += "82";
        add_hex_byte(text, static_cast<uint8_t>(n >> 8));
    } else if (n > 127) {
        text += "81";
    }
    add_hex_byte(text, static_cast<uint8_t>(n & 0xFF));
    text += value;
    K_str_upper(text.data());
    return K_buf_add_str(buf, text.c_str()) == K_OK;
}

bool idtech_tlv_write_padded(K_buf_t *buf, const char *tag, const char *value, size_t width)
{
    if (!value)
        return false;
    const size_t vlen = strlen(value);
    if (width == 0)
        width = vlen + (vlen % 2);
    if (vlen > width)
        return false;
    const std::string padded = std::string(width - vlen, '0') + value;
    return idtech_tlv_write(buf, tag, padded.c_str());
}

std::string idtech_tlv_log_text(const idtech_tlv_t &e)
{
    bool hide = e.masked || e.encrypted;
    for (const char *t : hidden_tags)
        hide = hide || K_str_icmp(e.tag.c_str(), t) == 0;
    if (!hide)
        return e.text;
    char text[64];
    K_snprintf(text, sizeof text, "%s <%zu bytes hidden>", e.tag.c_str(), e.value.size() / 2);
    return text;
}
