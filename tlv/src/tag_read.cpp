// Reading BER tags out of hexadecimal text (EMV Book 3, Annex B1), the
// dictionary keys made from them and the error texts of the interface.
#include <cstdarg>
#include <cstring>

#include "kstd/common.h"
#include "tlv_internal.h"

namespace ktlv {

// Accepts text that is exactly one tag and nothing more. The key is written only on success, so
// callers must not read it after false.
bool tag_key(const char *text, uint32_t *number, char key[kKeySize]) {
    if (!text) return false;
    // Looking one digit past the limit is enough to tell that a text is too long without scanning
    // all of it.
    std::size_t len = strnlen(text, kMaxTagDigits + 1);
    if (len > kMaxTagDigits) return false;
    std::size_t digits = read_tag(text, len, number);
    if (digits == 0 || digits != len) return false;
    for (std::size_t i = 0; i < digits; ++i) key[i] = upper_hex_char(text[i]);
    key[digits] = '\0';
    return true;
}

// True means key holds the upper-case form. False means key is untouched, either because no
// lower-case hex digit was found or because the text is not a tag.
bool upper_key(const char *tag, char key[kKeySize]) {
    bool lower = false;
    for (const char *p = tag; *p && !lower; ++p) lower = *p >= 'a' && *p <= 'f';
    uint32_t number;
    return lower && tag_key(tag, &number, key);
}

// Goes by the numeric value alone and does not check the tag's structure.
const TagRow *row_of_text(const char *tag) {
    if (!tag || !*tag) return nullptr;
    uint32_t number = 0;
    std::size_t i = 0;
    for (; tag[i]; ++i) {
        int v = nibble(tag[i]);
        if (v < 0 || i == kMaxTagDigits) return nullptr;
        number = number << 4 | static_cast<uint32_t>(v);
    }
    return tag_table_find(number);
}

void set_error(char *err, std::size_t errsize, const char *fmt, ...) {
    if (!err || errsize == 0) return;
    va_list ap;
    va_start(ap, fmt);
    K_vsnprintf(err, errsize, fmt, ap);
    va_end(ap);
}

}  // namespace ktlv
