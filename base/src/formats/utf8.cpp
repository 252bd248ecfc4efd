// UTF-8 checks and transcoding for the XML and JSON writers.
#include "fmt_internal.h"

namespace kfmt {

// Decodes the code point that starts at i. On success cp is set and i moves past the whole
// sequence; on failure both keep their old values.
bool utf8_next(std::string_view s, size_t &i, uint32_t &cp)
{
    if (i >= s.size())
        return false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        i++;
        return true;
    }
    // n counts the continuation bytes, and min is the smallest value that needs a sequence this
    // long. The bytes C0 80 decode to 0, which is below 0x80, so they are refused as overlong.
    size_t n;
    uint32_t v, min;
    if ((c & 0xE0) == 0xC0) {
        n = 1, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3, v = c & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + n >= s.size())
        return false;
    for (size_t k = 1; k <= n; k++) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return false;
        v = (v << 6) | (t & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return false;
    cp = v;
    i += n + 1;
    return true;
}

bool utf8_valid(std::string_view s)
{
    size_t i = 0;
    uint32_t cp;
    while (i < s.size())
        if (!utf8_next(s, i, cp))
            return false;
    return true;
}

// The range of cp is not checked here, so it must already be a valid code point. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void utf8_append(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(std::string_view s, bool latin1, bool xml_chars)
{
    std::string out;
    out.reserve(s.size());
    // One bad sequence switches the whole string to Latin-1, so the two readings are not mixed
    // within a string. In "caf" followed by the byte E9, the E9 opens a sequence that is cut
    // short; read as Latin-1 it becomes C3 A9.
    bool as_latin1 = latin1 || !utf8_valid(s);
    size_t i = 0;
    while (i < s.size()) {
        uint32_t cp;
        if (as_latin1)
            cp = static_cast<unsigned char>(s[i++]);
        else
            utf8_next(s, i, cp); // cannot fail: checked above
        if (xml_chars && !xml_char_ok(cp))
            cp = 0xFFFD;
        utf8_append(out, cp);
    }
    return out;
}

} // namespace kfmt
