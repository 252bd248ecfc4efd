// Whole TLV texts: parsing hexadecimal BER-TLV into a tag dictionary,
// building it back for a list of tags, merging two texts, and the BER length
// field (EMV Book 3, Annex B).
#include <cstring>

#include "kstd/buf.h"
#include "kstd/codec.h"
#include "kstd/common.h"
#include "kstd/containers.h"
#include "tlv_internal.h"

namespace ktlv {
namespace {

// Length fields of more bytes than this are refused: four bytes already say
// 4 GiB, more than any EMV element or this process could hold.
constexpr unsigned kMaxLengthBytes = 4;

// Eight characters at a time: every byte must be 0-9, A-F or a-f. The
// range tests add to each byte without carrying into the next, which holds
// because bytes with bit 7 set are refused first.
bool all_hex(const char *text, std::size_t len) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t high = 0x80 * ones;
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t x;
        std::memcpy(&x, text + i, 8);
        if (x & high) return false;
        uint64_t digit = (x + (0x80 - '0') * ones) & ~(x + (0x80 - '9' - 1) * ones);
        uint64_t lower = x | 0x20 * ones;
        uint64_t letter = (lower + (0x80 - 'a') * ones) & ~(lower + (0x80 - 'f' - 1) * ones);
        if (((digit | letter) & high) != high) return false;
    }
    for (; i < len; ++i)
        if (nibble(text[i]) < 0) return false;
    return true;
}

inline unsigned byte_at(const char *p) {
    return static_cast<unsigned>(nibble(p[0]) << 4 | nibble(p[1]));
}

// BER length field of a value of bytes bytes, as upper-case hex into
// out[2 * 9 + 1]; returns the digits written.
std::size_t write_length_field(uint64_t bytes, char *out) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t n = 0;
    if (bytes <= 0x7F) {
        out[n++] = kHex[bytes >> 4];
        out[n++] = kHex[bytes & 0xF];
    } else {
        unsigned count = 1;
        while (count < 8 && (bytes >> (8 * count)) != 0) ++count;
        unsigned first = 0x80 + count;
        out[n++] = kHex[first >> 4];
        out[n++] = kHex[first & 0xF];
        for (unsigned i = count; i-- > 0;) {
            unsigned b = static_cast<unsigned>(bytes >> (8 * i)) & 0xFF;
            out[n++] = kHex[b >> 4];
            out[n++] = kHex[b & 0xF];
        }
    }
    out[n] = '\0';
    return n;
}

bool all_zero_digits(const char *value) {
    for (; *value; ++value)
        if (*value != '0') return false;
    return true;
}

bool append_element(K_buf_t *out, const char *key, std::size_t keylen, const char *value, std::size_t vlen) {
    char field[2 * 9 + 1];
    std::size_t flen = write_length_field(vlen / 2, field);
    uint8_t *dst = K_buf_reserve(out, keylen + flen + vlen);
    if (!dst) return false;
    std::memcpy(dst, key, keylen);
    std::memcpy(dst + keylen, field, flen);
    std::memcpy(dst + keylen + flen, value, vlen);
    K_buf_commit(out, keylen + flen + vlen);
    return true;
}

// One entry of a tag list (not NUL-terminated): appends its element, skips
// it, or fails with a message. Returns false on failure.
bool output_entry(K_buf_t *out, const K_hash_dict_t *dict, const char *entry, std::size_t len, bool *appended,
                  char *err, std::size_t errsize) {
    uint32_t number;
    std::size_t digits = read_tag(entry, len, &number);
    char suffix = '\0';
    if (digits != 0 && len - digits == 1) suffix = entry[digits];
    if (digits == 0 || len - digits > 1 || (len - digits == 1 && suffix != '*' && suffix != '!')) {
        set_error(err, errsize, "Tag %.*s invalid", static_cast<int>(len), entry);
        return false;
    }
    char key[kKeySize];
    for (std::size_t i = 0; i < digits; ++i) key[i] = upper_hex_char(entry[i]);
    key[digits] = '\0';
    const char *value = K_hash_dict_get(dict, key);
    if (!value) {
        if (suffix == '*') {
            set_error(err, errsize, "Required tag %s not found", key);
            return false;
        }
        return true;
    }
    if (suffix == '!' && all_zero_digits(value)) return true;
    if (!append_element(out, key, digits, value, std::strlen(value))) {
        set_error(err, errsize, "out of memory");
        return false;
    }
    *appended = true;
    return true;
}

// Parses n hex digits (already checked to be hex and of even length) into
// dict. false with a message on the first element that does not parse.
bool parse_into(K_hash_dict_t *dict, const char *tlv, std::size_t n, char *err, std::size_t errsize) {
    std::size_t pos = 0;
    while (pos < n) {
        uint32_t tag;
        std::size_t digits = read_tag(tlv + pos, n - pos, &tag);
        if (digits == 0) {
            set_error(err, errsize, "error reading tag");
            return false;
        }
        char key[kKeySize];
        for (std::size_t i = 0; i < digits; ++i) key[i] = upper_hex_char(tlv[pos + i]);
        key[digits] = '\0';
        pos += digits;

        if (n - pos < 2) {
            set_error(err, errsize, "error reading length for tag %X", tag);
            return false;
        }
        uint64_t length = byte_at(tlv + pos);
        pos += 2;
        if (length >= 0x80) {
            unsigned count = static_cast<unsigned>(length - 0x80);
            if (count > kMaxLengthBytes || n - pos < 2u * count) {
                set_error(err, errsize, "error reading length for tag %X", tag);
                return false;
            }
            length = 0;
            for (unsigned i = 0; i < count; ++i, pos += 2) length = length << 8 | byte_at(tlv + pos);
        }
        if (length == 0) continue;  // nothing to keep of an empty element

        uint64_t need = 2 * length;  // at most 2 * (2^32 - 1): no wrap in 64 bits
        uint64_t remain = n - pos;
        if (need > remain) {
            set_error(err, errsize, "error reading data for tag %X, insufficient length (%llu vs %llu)", tag,
                      static_cast<unsigned long long>(need), static_cast<unsigned long long>(remain));
            return false;
        }
        if (const TagRow *row = tag_table_find(tag)) {
            if (row->min && length < row->min) {
                set_error(err, errsize, "length for tag %X to short.  Required %llu", tag,
                          static_cast<unsigned long long>(row->min));
                return false;
            }
            if (row->max && length > row->max) {
                set_error(err, errsize, "length for tag %X to long.  Required %llu", tag,
                          static_cast<unsigned long long>(row->max));
                return false;
            }
        }
        const char *value = tlv + pos;
        std::size_t vlen = static_cast<std::size_t>(need);
        pos += vlen;

        int rc;
        if (tag == 0x8A && length == 1) {
            // A one-byte response code is kept as the two characters it was
            // written with, the form hosts send two-character codes in.
            std::size_t slen = 0;
            char *spelled = K_bincodec_encode_alloc(K_BINCODEC_HEX, value, 2, 0, &slen);
            rc = spelled ? K_hash_dict_insert_len(dict, key, spelled, slen) : K_ENOMEM;
            K_free(spelled);
        } else {
            rc = K_hash_dict_insert_len(dict, key, value, vlen);
        }
        if (rc != K_OK) {
            set_error(err, errsize, "out of memory");
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace ktlv

using namespace ktlv;

extern "C" {

KTLV_API K_hash_dict_t *K_tlv_parse_tlv(const char *tlv, char *err, std::size_t errsize) {
    std::size_t n = tlv ? std::strlen(tlv) : 0;
    if (n == 0 || n % 2 != 0 || !all_hex(tlv, n)) {
        set_error(err, errsize, "input must be hex-encoded");
        return nullptr;
    }
    K_hash_dict_t *dict = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!dict) {
        set_error(err, errsize, "out of memory");
        return nullptr;
    }
    if (!parse_into(dict, tlv, n, err, errsize)) {
        K_hash_dict_destroy(dict);
        return nullptr;
    }
    return dict;
}

KTLV_API char *K_tlv_output_tlv(const char *taglist, const K_hash_dict_t *dict, char *err, std::size_t errsize) {
    if (!dict) {
        set_error(err, errsize, "None of the specified tags were found");
        return nullptr;
    }
    K_buf_t *out = K_buf_create(256);
    if (!out) {
        set_error(err, errsize, "out of memory");
        return nullptr;
    }
    bool appended = false;
    bool ok = true;
    if (!taglist || !*taglist) {
        // Every tag in the dictionary's order, each as if listed without a suffix.
        std::size_t pos = 0;
        const char *key, *value;
        while (ok && K_hash_dict_next(dict, &pos, &key, &value)) {
            uint32_t number;
            std::size_t len = std::strlen(key);
            std::size_t digits = read_tag(key, len, &number);
            if (digits == 0 || digits != len) {
                set_error(err, errsize, "Tag %s invalid", key);
                ok = false;
                break;
            }
            char ukey[kKeySize];
            for (std::size_t i = 0; i < digits; ++i) ukey[i] = upper_hex_char(key[i]);
            if (!append_element(out, ukey, digits, value, std::strlen(value))) {
                set_error(err, errsize, "out of memory");
                ok = false;
                break;
            }
            appended = true;
        }
    } else {
        bool any_entry = false;
        const char *p = taglist;
        while (ok) {
            const char *bar = std::strchr(p, '|');
            std::size_t len = bar ? static_cast<std::size_t>(bar - p) : std::strlen(p);
            if (len) {
                any_entry = true;
                ok = output_entry(out, dict, p, len, &appended, err, errsize);
            }
            if (!bar) break;
            p = bar + 1;
        }
        if (ok && !any_entry) {
            set_error(err, errsize, "Invalid tag list");
            ok = false;
        }
    }
    if (ok && !appended) {
        set_error(err, errsize, "None of the specified tags were found");
        ok = false;
    }
    if (!ok) {
        K_buf_destroy(out);
        return nullptr;
    }
    char *text = K_buf_detach(out, nullptr);
    K_buf_destroy(out);
    if (!text) set_error(err, errsize, "out of memory");
    return text;
}

KTLV_API char *K_tlv_merge_tlv(const char *first, const char *second, char *err, std::size_t errsize) {
    K_hash_dict_t *a = K_tlv_parse_tlv(first, err, errsize);
    if (!a) return nullptr;
    K_hash_dict_t *b = K_tlv_parse_tlv(second, err, errsize);
    if (!b) {
        K_hash_dict_destroy(a);
        return nullptr;
    }
    // b's values win. Copied rather than moved: a move that runs out of
    // memory half-way would drop some of b's tags without telling us.
    int rc = K_hash_dict_copy_into(a, b);
    K_hash_dict_destroy(b);
    if (rc != K_OK) {
        K_hash_dict_destroy(a);
        set_error(err, errsize, "out of memory");
        return nullptr;
    }
    char *text = K_tlv_output_tlv(nullptr, a, err, errsize);
    K_hash_dict_destroy(a);
    return text;
}

KTLV_API char *K_tlv_tag_get_data_length(const K_hash_dict_t *dict, const char *key) {
    if (!dict || !key) return nullptr;
    const char *value = K_hash_dict_get(dict, key);
    char kbuf[kKeySize];
    if (!value && upper_key(key, kbuf)) value = K_hash_dict_get(dict, kbuf);
    if (!value) return nullptr;
    char field[2 * 9 + 1];
    write_length_field(std::strlen(value) / 2, field);
    return K_strdup(field);
}

}  // extern "C"
