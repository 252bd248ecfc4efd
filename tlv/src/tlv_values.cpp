// Typed values of EMV tags: the table lookups, formatting a stored value by
// its format (EMV Book 3, 4.3: b, n, cn, an/ans), the checked inserts and
// the formatted reads.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "kstd/codec.h"
#include "kstd/common.h"
#include "kstd/containers.h"
#include "kstd/str.h"
#include "tlv_internal.h"

namespace ktlv {
namespace {

// Formatting a value to check it on insert uses a buffer of this size, so
// longer texts of a typed tag are refused there.
constexpr std::size_t kCheckBufferSize = 512;
// Formatted reads for numbers use a buffer of this size.
constexpr std::size_t kNumericBufferSize = 256;

inline bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

bool put(std::string_view text, char *out, std::size_t size) {
    if (text.size() >= size) return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

std::string_view strip_leading_zeros(std::string_view digits) {
    std::size_t i = 0;
    while (i < digits.size() && digits[i] == '0') ++i;
    return digits.substr(i);
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

// Decimal digits of an amount in cents as "units.cc", exact for any number
// of digits.
bool format_cents(std::string_view digits, char *out, std::size_t size) {
    digits = strip_leading_zeros(digits);
    char cents[3] = {'0', '0', '\0'};
    std::string_view units;
    if (digits.size() >= 2) {
        units = digits.substr(0, digits.size() - 2);
        cents[0] = digits[digits.size() - 2];
        cents[1] = digits[digits.size() - 1];
    } else if (digits.size() == 1) {
        cents[1] = digits[0];
    }
    if (units.empty()) units = "0";
    if (units.size() + 3 >= size) return false;
    std::memcpy(out, units.data(), units.size());
    out[units.size()] = '.';
    out[units.size() + 1] = cents[0];
    out[units.size() + 2] = cents[1];
    out[units.size() + 3] = '\0';
    return true;
}

std::string decimal(uint64_t value) { return std::to_string(value); }

// Bytes as hexadecimal text in the case the base codec writes.
std::string hex_of(const void *data, std::size_t len) {
    std::size_t n = 0;
    char *hex = K_bincodec_encode_alloc(K_BINCODEC_HEX, data, len, 0, &n);
    if (!hex) throw std::bad_alloc();
    std::string out(hex, n);
    K_free(hex);
    return out;
}

// -------------------------------------------------------------- inserts

bool insert_binary(K_hash_dict_t *dict, const char *tag, std::string_view value, char *err, std::size_t errsize) {
    char key[kKeySize];
    uint32_t number;
    if (!tag_key(tag, &number, key)) {
        set_error(err, errsize, "Invalid tag format");
        return false;
    }
    if (value.size() % 2 != 0) {
        set_error(err, errsize, "hex length must be even");
        return false;
    }
    for (char c : value) {
        if (nibble(c) < 0) {
            set_error(err, errsize, "not a hex-encoded value");
            return false;
        }
    }
    const TagRow *row = tag_table_find(number);
    unsigned long long bytes = value.size() / 2;
    if (row) {
        if (row->min && bytes < row->min) {
            set_error(err, errsize, "binary form too short. Need %llu, have %llu",
                      static_cast<unsigned long long>(row->min), bytes);
            return false;
        }
        if (row->max && bytes > row->max) {
            set_error(err, errsize, "binary form too long. Max %llu, have %llu",
                      static_cast<unsigned long long>(row->max), bytes);
            return false;
        }
        if (row->type != K_TLV_TYPE_BINARY) {
            char check[kCheckBufferSize];
            if (!format_value(row->type, value, check, sizeof check)) {
                set_error(err, errsize, "binary form can not be decoded for tag type");
                return false;
            }
        }
    }
    if (!dict || K_hash_dict_insert_len(dict, key, value.data(), value.size()) != K_OK) {
        set_error(err, errsize, dict ? "out of memory" : "no tag dictionary");
        return false;
    }
    return true;
}

bool insert_ascii(K_hash_dict_t *dict, const char *tag, std::string_view text, char *err, std::size_t errsize) {
    const TagRow *row = row_of_text(tag);
    K_tlv_type_t type = row ? row->type : K_TLV_TYPE_BINARY;
    if (type != K_TLV_TYPE_ASCII && type != K_TLV_TYPE_BINARY) {
        set_error(err, errsize, "Not an ASCII field");
        return false;
    }
    for (char c : text) {
        if (!printable(static_cast<unsigned char>(c))) {
            set_error(err, errsize, "string is not printable");
            return false;
        }
    }
    if (row && row->min && text.size() < row->min) {
        set_error(err, errsize, "minimum length is %llu", static_cast<unsigned long long>(row->min));
        return false;
    }
    if (row && row->max && text.size() > row->max) {
        set_error(err, errsize, "maximum length is %llu", static_cast<unsigned long long>(row->max));
        return false;
    }
    return insert_binary(dict, tag, hex_of(text.data(), text.size()), err, errsize);
}

// A number given as decimal digits (no sign, any length) in the tag's
// format. Numbers wider than the tag are not cut: they reach the length
// check of insert_binary and are refused there.
bool insert_digits(K_hash_dict_t *dict, const char *tag, const TagRow *row, std::string_view digits, char *err,
                   std::size_t errsize) {
    digits = strip_leading_zeros(digits);
    if (digits.empty()) digits = "0";
    std::size_t min = row ? static_cast<std::size_t>(row->min) : 0;
    switch (row ? row->type : K_TLV_TYPE_BINARY) {
    case K_TLV_TYPE_NUMBER:
    case K_TLV_TYPE_MONEY: {
        // BCD right-aligned in whole bytes, at least the tag's minimum length.
        std::size_t width = std::max(2 * min, digits.size());
        width += width % 2;
        std::string text(width - digits.size(), '0');
        text.append(digits);
        return insert_binary(dict, tag, text, err, errsize);
    }
    case K_TLV_TYPE_CNUMBER: {
        std::size_t width = min ? 2 * min - 1 : 0;
        std::string text(width > digits.size() ? width - digits.size() : 0, '0');
        text.append(digits);
        if (text.size() % 2) text.push_back('F');
        return insert_binary(dict, tag, text, err, errsize);
    }
    case K_TLV_TYPE_ASCII: {
        std::string text(min > digits.size() ? min - digits.size() : 0, '0');
        text.append(digits);
        return insert_ascii(dict, tag, text, err, errsize);
    }
    default:
        set_error(err, errsize, "cannot convert number into tag type");
        return false;
    }
}

bool insert_u64(K_hash_dict_t *dict, const char *tag, uint64_t value, char *err, std::size_t errsize) {
    const TagRow *row = row_of_text(tag);
    if (row && row->type == K_TLV_TYPE_MONEY_BINARY) {
        // Four bytes big-endian; a larger amount takes the bytes it needs and
        // is then refused by the tag's maximum instead of being cut.
        unsigned nbytes = 4;
        while (nbytes < 8 && (value >> (8 * nbytes)) != 0) ++nbytes;
        unsigned char be[8];
        for (unsigned i = 0; i < nbytes; ++i) be[i] = static_cast<unsigned char>(value >> (8 * (nbytes - 1 - i)));
        return insert_binary(dict, tag, hex_of(be, nbytes), err, errsize);
    }
    return insert_digits(dict, tag, row, decimal(value), err, errsize);
}

// A string of digits: n and amount tags take it as a number of any length,
// cn tags as digits with "=" for the separator, ASCII tags as text.
bool insert_cnumber(K_hash_dict_t *dict, const char *tag, std::string_view text, char *err, std::size_t errsize) {
    const TagRow *row = row_of_text(tag);
    switch (row ? row->type : K_TLV_TYPE_BINARY) {
    case K_TLV_TYPE_BINARY:
        set_error(err, errsize, "cannot convert number into binary");
        return false;
    case K_TLV_TYPE_NUMBER:
    case K_TLV_TYPE_MONEY:
        if (text.empty() || !all_digits(text)) {
            set_error(err, errsize, "Cannot convert into numeric form");
            return false;
        }
        return insert_digits(dict, tag, row, text, err, errsize);
    case K_TLV_TYPE_CNUMBER: {
        std::string cn(text);
        for (char &c : cn) {
            if (c == '=')
                c = 'D';
            else if (!is_digit(c) && c != 'F') {
                set_error(err, errsize, "Invalid character set");
                return false;
            }
        }
        if (cn.size() % 2) cn.push_back('F');
        return insert_binary(dict, tag, cn, err, errsize);
    }
    case K_TLV_TYPE_ASCII:
        return insert_ascii(dict, tag, text, err, errsize);
    default:
        set_error(err, errsize, "cannot convert number into tag type");
        return false;
    }
}

// Runs an insert; running out of memory inside it fails it with a message
// instead of unwinding into a C caller.
template <typename Insert>
int guarded(char *err, std::size_t errsize, Insert &&insert) {
    try {
        return insert() ? 1 : 0;
    } catch (const std::bad_alloc &) {
        set_error(err, errsize, "out of memory");
        return 0;
    }
}

// ------------------------------------------------------------------ reads

// The stored value of a tag and its table row.
const char *stored(const K_hash_dict_t *dict, const char *tag) {
    if (!dict || !tag) return nullptr;
    if (const char *value = K_hash_dict_get(dict, tag)) return value;
    char key[kKeySize];
    return upper_key(tag, key) ? K_hash_dict_get(dict, key) : nullptr;
}

}  // namespace

bool format_value(K_tlv_type_t type, std::string_view hex, char *out, std::size_t size) {
    if (!out || size == 0) return false;
    switch (type) {
    case K_TLV_TYPE_BINARY: {
        std::size_t n = std::min(hex.size(), size - 1);
        std::memcpy(out, hex.data(), n);
        out[n] = '\0';
        return true;
    }
    case K_TLV_TYPE_NUMBER: {
        if (!all_digits(hex)) return false;
        std::string_view v = strip_leading_zeros(hex);
        return put(v.empty() ? std::string_view("0") : v, out, size);
    }
    case K_TLV_TYPE_CNUMBER: {
        std::size_t n = 0;
        for (char c : hex) {
            if (c == 'F' || c == 'f') break;  // padding ends the number
            char shown;
            if (is_digit(c))
                shown = c;
            else if (c == 'D' || c == 'd')
                shown = '=';  // field separator, as on a magnetic stripe
            else
                return false;
            if (n + 1 >= size) return false;
            out[n++] = shown;
        }
        out[n] = '\0';
        return true;
    }
    case K_TLV_TYPE_MONEY:
        return all_digits(hex) && format_cents(hex, out, size);
    case K_TLV_TYPE_MONEY_BINARY: {
        if (hex.size() % 2 != 0) return false;
        uint64_t v = 0;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
            if (hi < 0 || lo < 0) return false;
            if (v >> 56) return false;  // more than 64 bits
            v = v << 8 | static_cast<uint64_t>(hi << 4 | lo);
        }
        return format_cents(decimal(v), out, size);
    }
    case K_TLV_TYPE_ASCII: {
        if (hex.size() % 2 != 0 || hex.size() / 2 >= size) return false;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
            if (hi < 0 || lo < 0) return false;
            unsigned char c = static_cast<unsigned char>(hi << 4 | lo);
            if (!printable(c)) return false;
            out[i / 2] = static_cast<char>(c);
        }
        out[hex.size() / 2] = '\0';
        return true;
    }
    }
    return false;
}

}  // namespace ktlv

using namespace ktlv;

extern "C" {

KTLV_API const char *K_tlv_tag_name(const char *tag) {
    const TagRow *row = row_of_text(tag);
    return row ? row->name : nullptr;
}

KTLV_API void K_tlv_tag_lens(const char *tag, uint64_t *min, uint64_t *max) {
    const TagRow *row = row_of_text(tag);
    if (min) *min = row ? row->min : 0;
    if (max) *max = row ? row->max : 0;
}

KTLV_API K_tlv_type_t K_tlv_tag_type(const char *tag) {
    const TagRow *row = row_of_text(tag);
    return row ? row->type : K_TLV_TYPE_BINARY;
}

KTLV_API int K_tlv_tag_insert_binary(K_hash_dict_t *dict, const char *tag, const char *value, char *err,
                                     std::size_t errsize) {
    return guarded(err, errsize, [&] { return insert_binary(dict, tag, value ? value : "", err, errsize); });
}

KTLV_API int K_tlv_tag_insert_ascii(K_hash_dict_t *dict, const char *tag, const char *text, char *err,
                                    std::size_t errsize) {
    return guarded(err, errsize, [&] { return insert_ascii(dict, tag, text ? text : "", err, errsize); });
}

KTLV_API int K_tlv_tag_insert_number(K_hash_dict_t *dict, const char *tag, uint32_t value, char *err,
                                     std::size_t errsize) {
    return guarded(err, errsize, [&] { return insert_u64(dict, tag, value, err, errsize); });
}

KTLV_API int K_tlv_tag_insert_cnumber(K_hash_dict_t *dict, const char *tag, const char *digits, char *err,
                                      std::size_t errsize) {
    return guarded(err, errsize, [&] { return insert_cnumber(dict, tag, digits ? digits : "", err, errsize); });
}

KTLV_API int K_tlv_tag_insert_money(K_hash_dict_t *dict, const char *tag, const char *amount, char *err,
                                    std::size_t errsize) {
    int64_t cents = 0;
    if (!amount || K_atofi100_ex(amount, &cents) != K_OK || cents < 0) {
        set_error(err, errsize, "Cannot convert into numeric form");
        return 0;
    }
    return guarded(err, errsize, [&] { return insert_u64(dict, tag, static_cast<uint64_t>(cents), err, errsize); });
}

KTLV_API const char *K_tlv_tag_get_data_raw(const K_hash_dict_t *dict, const char *tag) {
    return stored(dict, tag);
}

KTLV_API int K_tlv_tag_get_data(const K_hash_dict_t *dict, const char *tag, char *out, std::size_t size) {
    if (out && size) out[0] = '\0';
    const char *value = stored(dict, tag);
    if (!value) return 0;
    if (!out || size == 0) return 1;
    std::string_view hex(value);
    if (!format_value(K_tlv_tag_type(tag), hex, out, size)) format_value(K_TLV_TYPE_BINARY, hex, out, size);
    return 1;
}

KTLV_API int K_tlv_tag_get_data_numeric(const K_hash_dict_t *dict, const char *tag, uint32_t *out) {
    if (out) *out = 0;
    const char *value = stored(dict, tag);
    if (!value) return 0;
    K_tlv_type_t type = K_tlv_tag_type(tag);
    if (type == K_TLV_TYPE_BINARY) return 0;
    // Only a value that formats by its type is a number; the hex text that
    // stands in for one that does not is not read as digits.
    char text[kNumericBufferSize];
    if (!format_value(type, value, text, sizeof text)) return 0;
    // Amounts are "units.cc": their value in cents is their digits without
    // the point.
    bool amount = type == K_TLV_TYPE_MONEY || type == K_TLV_TYPE_MONEY_BINARY;
    uint64_t number = 0;
    std::size_t digits = 0;
    for (const char *p = text; *p; ++p) {
        if (amount && *p == '.') {
            amount = false;  // one point only
            continue;
        }
        if (!is_digit(*p)) return 0;
        number = number * 10 + static_cast<uint64_t>(*p - '0');
        if (number > UINT32_MAX) return 0;  // larger than the result can hold
        ++digits;
    }
    if (digits == 0) return 0;
    if (out) *out = static_cast<uint32_t>(number);
    return 1;
}

KTLV_API int K_tlv_tag_remove(K_hash_dict_t *dict, const char *tag) {
    if (!dict || !tag) return 0;
    if (K_hash_dict_remove(dict, tag)) return 1;
    char key[kKeySize];
    return upper_key(tag, key) ? K_hash_dict_remove(dict, key) : 0;
}

}  // extern "C"
