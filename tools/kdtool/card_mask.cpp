// Card data masked in what kdtool prints (tools/kdtool/README.md): a bench
// session's output ends up in tickets and chats, so it shows what a
// developer needs to follow a payment and no more.
#include "card_mask.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <strings.h>

namespace kdtool {
namespace {

bool has_part(const std::string &key, const char *part)
{
    const size_t n = std::strlen(part);
    for (size_t i = 0; i + n <= key.size(); ++i)
        if (strncasecmp(key.c_str() + i, part, n) == 0)
            return true;
    return false;
}

bool is_any(const std::string &key, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (strcasecmp(key.c_str(), name) == 0)
            return true;
    return false;
}

// Card data by the name of its key: entered or read card numbers, tracks
// (also the device-encrypted ones), PIN blocks and key serial numbers, the
// keyed CVV, expiry and address, the cardholder's name, and the encryption
// key identification that carries the KSN.
bool is_card_data_key(const std::string &key)
{
    return is_any(key, {"account", "e_account", "pan", "trackdata", "e_trackdata", "track", "track1", "track2",
                        "track3", "pin", "pinblock", "ksn", "cv", "cvv", "cvv2", "cvc", "cid", "expdate", "exp",
                        "zip", "street", "cardholdername", "name", "e_datafield", "e_datafieldmasked", "e_id"}) ||
           has_part(key, "track") || has_part(key, "pinblock") || has_part(key, "ksn") || has_part(key, "cvv") ||
           has_part(key, "cvc") || has_part(key, "cardholder") || has_part(key, "datafield");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ------------------------------------------------------------- chip data

enum class hide { none, pan, all };

// EMV data elements that are card data (EMV Book 3, Annex A).
hide hide_of(uint32_t tag)
{
    switch (tag) {
    case 0x5A:   // Application PAN
    case 0x57:   // Track 2 Equivalent Data
    case 0x9F6B: // Track 2 Data (contactless)
        return hide::pan;
    case 0x56:   // Track 1 Data
    case 0x5F20: // Cardholder Name
    case 0x5F24: // Application Expiration Date
    case 0x99:   // Transaction PIN Data
    case 0x9F0B: // Cardholder Name Extended
    case 0x9F1F: // Track 1 Discretionary Data
    case 0x9F20: // Track 2 Discretionary Data
        return hide::all;
    default:
        return hide::none;
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A card number and what follows it, as hexadecimal text: the leading
// digits keep their last four, every other character but the separator D
// (of track 2) is hidden.
void hide_pan(std::string &text, size_t begin, size_t end)
{
    size_t run = begin;
    while (run < end && is_digit(text[run]))
        ++run;
    for (size_t i = begin; i < end; ++i) {
        const bool kept_digit = i < run && i + 4 >= run;
        const bool separator = i >= run && (text[i] == 'D' || text[i] == 'd');
        if (!kept_digit && !separator)
            text[i] = '*';
    }
}

// Masks the card data of the TLV elements in text[begin, end) (hexadecimal
// text, two characters a byte). False when they do not read as TLV.
bool mask_tlv(std::string &text, size_t begin, size_t end, int depth)
{
    auto byte_at = [&](size_t at) { return hex_value(text[at]) << 4 | hex_value(text[at + 1]); };
    size_t at = begin;
    while (at < end) {
        const int first = byte_at(at);
        if (first == 0x00 || first == 0xFF) { // padding between elements
            at += 2;
            continue;
        }
        uint32_t tag = uint32_t(first);
        at += 2;
        if ((first & 0x1F) == 0x1F) {
            int bytes = 1, b = 0;
            do {
                if (at >= end || ++bytes > 4)
                    return false;
                b = byte_at(at);
                tag = tag << 8 | uint32_t(b);
                at += 2;
            } while (b & 0x80);
        }
        if (at >= end)
            return false;
        size_t len = size_t(byte_at(at));
        at += 2;
        if (len > 0x80) {
            const size_t n = len - 0x80;
            if (n > 4 || at + 2 * n > end)
                return false;
            len = 0;
            for (size_t i = 0; i < n; ++i, at += 2)
                len = len << 8 | size_t(byte_at(at));
        } else if (len == 0x80) {
            return false;
        }
        if (len > (end - at) / 2)
            return false;
        const size_t value_end = at + 2 * len;
        switch (hide_of(tag)) {
        case hide::pan:
            hide_pan(text, at, value_end);
            break;
        case hide::all:
            for (size_t i = at; i < value_end; ++i)
                text[i] = '*';
            break;
        case hide::none:
            // A template (constructed: bit 6 of its first byte) holds
            // further elements, the card number among them in a READ
            // RECORD template 70 or a contactless 77. One that does not
            // read as TLV, or is nested deeper than chip data ever is,
            // is hidden whole.
            if ((first & 0x20) && (depth >= 8 || !mask_tlv(text, at, value_end, depth + 1)))
                for (size_t i = at; i < value_end; ++i)
                    text[i] = '*';
            break;
        }
        at = value_end;
    }
    return true;
}

// Chip data with its card data masked; empty when it does not read as TLV.
std::string mask_chip_data(const std::string &value)
{
    if (value.size() % 2)
        return {};
    for (char c : value)
        if (hex_value(c) < 0)
            return {};
    std::string text = value;
    return mask_tlv(text, 0, text.size(), 0) ? text : std::string();
}

// ------------------------------------------------------------ digit runs

bool passes_luhn(const std::string &digits)
{
    int sum = 0;
    bool twice = false;
    for (size_t i = digits.size(); i-- > 0; twice = !twice) {
        int d = digits[i] - '0';
        if (twice && (d *= 2) > 9)
            d -= 9;
        sum += d;
    }
    return sum % 10 == 0;
}

// Every run of 12 to 19 digits that passes the Luhn check, as card numbers
// do, keeps only its last four digits: a card number that turns up in a
// value of another name (an error text, a device's answer) stays hidden,
// while serial numbers, amounts and identifiers stay readable.
std::string mask_card_numbers(const std::string &value)
{
    std::string out = value;
    size_t i = 0;
    while (i < out.size()) {
        if (!is_digit(out[i])) {
            ++i;
            continue;
        }
        std::string digits;
        size_t j = i, last = i;
        while (j < out.size() && (is_digit(out[j]) || out[j] == ' ' || out[j] == '-')) {
            if (is_digit(out[j])) {
                digits += out[j];
                last = j;
            }
            ++j;
        }
        if (digits.size() >= 12 && digits.size() <= 19 && passes_luhn(digits)) {
            size_t kept = 0;
            for (size_t k = last + 1; k-- > i;)
                if (is_digit(out[k]) && ++kept > 4)
                    out[k] = '*';
        }
        i = last + 1;
    }
    return out;
}

}  // namespace

std::string mask_result_value(const std::string &key, const std::string &value)
{
    if (value.empty())
        return value;
    if (has_part(key, "icc")) {
        std::string masked = mask_chip_data(value);
        return masked.empty() ? "<redacted>" : masked;
    }
    if (is_card_data_key(key))
        return "<redacted>";
    return mask_card_numbers(value);
}

}  // namespace kdtool
