// Helpers shared by the text codec, the typed values and the dump (inside
// ktlv only): hex digit classes, tag reading, tag keys and error texts.
#ifndef KTLV_TLV_INTERNAL_H
#define KTLV_TLV_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ktlv.h"
#include "tag_table.h"

namespace ktlv {

// Value of a hexadecimal digit, -1 for any other byte.
struct NibbleTable {
    int8_t v[256];
    constexpr NibbleTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(i);
        for (int i = 0; i < 6; ++i) {
            v['A' + i] = static_cast<int8_t>(10 + i);
            v['a' + i] = static_cast<int8_t>(10 + i);
        }
    }
};
inline constexpr NibbleTable kNibble{};

inline int nibble(char c) { return kNibble.v[static_cast<unsigned char>(c)]; }
inline char upper_hex_char(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Longest tag we accept: four bytes, the most a 32-bit tag number holds.
inline constexpr std::size_t kMaxTagDigits = 8;
// Longest key: the tag's digits and a NUL.
inline constexpr std::size_t kKeySize = kMaxTagDigits + 1;

// Reads one BER tag from the hex digits at text[0..len) (two digits a byte;
// a first byte with its low five bits set is followed by further bytes up to
// the first one with bit 0x80 clear). Returns the digits the tag took, or 0
// when the tag is incomplete, not hexadecimal, longer than four bytes or
// has the number 0. *number gets the tag bytes read big-endian.
inline std::size_t read_tag(const char *text, std::size_t len, uint32_t *number) {
    uint32_t tag = 0;
    std::size_t pos = 0;
    for (;;) {
        if (pos + 2 > len) return 0;  // the text ends inside the tag
        if (pos == kMaxTagDigits) return 0;  // a fifth byte would not fit the tag number
        int hi = nibble(text[pos]), lo = nibble(text[pos + 1]);
        if (hi < 0 || lo < 0) return 0;
        unsigned byte = static_cast<unsigned>(hi << 4 | lo);
        tag = tag << 8 | byte;
        pos += 2;
        // A first byte whose low five bits are all set announces further
        // bytes; they go on while bit 0x80 is set.
        bool more = (pos == 2) ? (byte & 0x1F) == 0x1F : (byte & 0x80) != 0;
        if (!more) break;
    }
    if (tag == 0) return 0;
    *number = tag;
    return pos;
}

// Reads the whole of text as one tag (nothing may follow) and writes its
// upper-case key into key[kKeySize]. false when text is not exactly a tag.
bool tag_key(const char *text, uint32_t *number, char key[kKeySize]);

// Dictionaries made by the parser ignore letter case, so a tag is looked
// up as given; a caller's own dictionary that compares exactly holds the
// upper-case keys inserts store. upper_key writes that form of a tag with
// lower-case digits into key and returns true; false when tag has none or
// is not a tag (then only the first lookup is worth making).
bool upper_key(const char *tag, char key[kKeySize]);

// The table row of a tag text (any number of hex digits of either case, up
// to eight), nullptr when absent.
const TagRow *row_of_text(const char *tag);

// Formats a stored value by its type into out[size]; false (out undefined)
// when the value is not of that type or the result does not fit.
bool format_value(K_tlv_type_t type, std::string_view hex, char *out, std::size_t size);

// Writes a message into the caller's error buffer (both may be empty).
void set_error(char *err, std::size_t errsize, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace ktlv

#endif
