// Text helpers: amounts, strict numbers, display line wrapping, hex dumps,
// ASCII case-insensitive comparison and trimming.
#include "kstd/str.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/internal.h"

using kstd::ascii_lower;

namespace {

// Reads amounts and integers from C strings, wraps text for display, dumps bytes as hex, and
// compares or trims by ASCII rules. Amounts pass through parse_amount, which collects sign and
// hundredths separately, and then to_signed, which fits them into int64_t. The integer readers
// share parse_u64 and narrow its result. The case-insensitive helpers rest on K_str_icmp and
// K_str_nicmp, and no function keeps state between calls.
struct Amount {
    const char *end = nullptr; // first character not taken
    bool negative = false;
    bool any_digit = false;
    bool overflow = false;
    uint64_t magnitude = 0; // hundredths
};

// Reads [blanks][sign]digits[.digits] as hundredths; extra decimals are read
// and dropped.
Amount parse_amount(const char *s)
{
    Amount a;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s == '+' || *s == '-')
        a.negative = *s++ == '-';
    constexpr uint64_t limit = std::numeric_limits<uint64_t>::max() / 100;
    uint64_t units = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        a.any_digit = true;
        unsigned d = static_cast<unsigned>(*s - '0');
        // After an overflow the loop still reads the remaining digits, so that end lands behind
        // the number and the strict caller can check what follows.
        if (units > (limit - d) / 10)
            a.overflow = true;
        else
            units = units * 10 + d;
    }
    unsigned cents = 0;
    if (*s == '.') {
        const char *after = s + 1;
        int n = 0;
        for (; *after >= '0' && *after <= '9'; after++, n++) {
            if (n < 2)
                cents = cents * 10 + static_cast<unsigned>(*after - '0');
        }
        // A single decimal means tenths: "1.5" becomes 150 hundredths. "1.239" becomes 123, cut
        // rather than rounded.
        if (n == 1)
            cents *= 10;
        // Accepts "5." and ".5", but a lone "." is left unread and counts as no number.
        if (n > 0 || a.any_digit) {
            a.any_digit = a.any_digit || n > 0;
            s = after;
        }
    }
    a.end = s;
    // units fits a hundredth of the range, but the cents on top may not.
    if (units > (std::numeric_limits<uint64_t>::max() - cents) / 100)
        a.overflow = true;
    if (!a.overflow)
        a.magnitude = units * 100 + cents;
    return a;
}

// Returns false when the value doesn't fit and leaves *out unset. The negative side reaches one
// further than the positive.
bool to_signed(const Amount &a, int64_t *out)
{
    constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (a.overflow || a.magnitude > max_pos + (a.negative ? 1 : 0))
        return false;
    // The magnitude of the lowest int64_t has no positive counterpart, so it can't be made by
    // negation and is set directly.
    if (a.negative)
        *out = a.magnitude == max_pos + 1 ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(a.magnitude);
    else
        *out = static_cast<int64_t>(a.magnitude);
    return true;
}

// 99 lies above the highest base, 36, so a caller's d >= base test rejects other characters too.
int digit_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 99;
}

// The whole text must be digits: no blanks and no sign. Base 0 means 16 after "0x" and otherwise
// 10, so "010" is ten, not octal. *out is written on K_OK alone.
int parse_u64(const char *text, int base, uint64_t *out)
{
    if (!text)
        return K_EPARSE;
    if (base != 0 && (base < 2 || base > 36))
        return K_EINVAL;
    const char *s = text;
    bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0)
        base = hex_prefix ? 16 : 10;
    if (base == 16 && hex_prefix)
        s += 2;
    if (!*s)
        return K_EPARSE;
    uint64_t v = 0;
    // Remembered instead of returned at once, so a bad character later in the text still yields
    // K_EPARSE rather than K_ERANGE.
    bool overflow = false;
    for (; *s; s++) {
        int d = digit_value(static_cast<unsigned char>(*s));
        if (d >= base)
            return K_EPARSE;
        uint64_t ub = static_cast<uint64_t>(base);
        if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / ub)
            overflow = true;
        else
            v = v * ub + static_cast<uint64_t>(d);
    }
    if (overflow)
        return K_ERANGE;
    *out = v;
    return K_OK;
}

// '\r' counts as a blank so that lines ending in "\r\n" carry no stray '\r' into the output.
bool is_wrap_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

} // namespace

extern "C" {

// The lenient form: text after the number is ignored, text without a number gives 0, and values
// out of range are clamped. "12.5 EUR" gives 1250.
K_API int64_t K_atofi100(const char *text)
{
    if (!text)
        return 0;
    Amount a = parse_amount(text);
    int64_t v = 0;
    if (!to_signed(a, &v))
        return a.negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return v;
}

// The strict form: apart from spaces and tabs around it, the amount must be the whole text. *out
// is left alone on errors.
K_API int K_atofi100_ex(const char *text, int64_t *out)
{
    if (!text)
        return K_EPARSE;
    Amount a = parse_amount(text);
    if (!a.any_digit)
        return K_EPARSE;
    const char *s = a.end;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s)
        return K_EPARSE;
    int64_t v;
    if (!to_signed(a, &v))
        return K_ERANGE;
    if (out)
        *out = v;
    return K_OK;
}

K_API int K_str_to_uint64(const char *text, int base, uint64_t *out)
{
    uint64_t v;
    int rc = parse_u64(text, base, &v);
    if (rc == K_OK && out)
        *out = v;
    return rc;
}

K_API int K_str_to_uint32(const char *text, int base, uint32_t *out)
{
    uint64_t v;
    int rc = parse_u64(text, base, &v);
    if (rc != K_OK)
        return rc;
    if (v > std::numeric_limits<uint32_t>::max())
        return K_ERANGE;
    if (out)
        *out = static_cast<uint32_t>(v);
    return K_OK;
}

// The sign is taken off here and the rest goes to parse_u64, so "-0x10" with base 0 gives -16,
// while a second sign is K_EPARSE.
K_API int K_str_to_int64(const char *text, int base, int64_t *out)
{
    if (!text)
        return K_EPARSE;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    uint64_t v;
    int rc = parse_u64(text, base, &v);
    if (rc != K_OK)
        return rc;
    constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (v > max_pos + (negative ? 1 : 0))
        return K_ERANGE;
    if (out) {
        if (negative)
            *out = v == max_pos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
        else
            *out = static_cast<int64_t>(v);
    }
    return K_OK;
}

K_API int K_str_istrue(const char *text)
{
    if (!text)
        return 0;
    static const char *const yes[] = {"1", "true", "yes", "on", "y"};
    for (const char *word : yes)
        if (K_str_icmp(text, word) == 0)
            return 1;
    return 0;
}

// Width counts bytes, not characters. The list comes back empty when there are no words, or when
// the lines exceed max_lines without K_STR_EXPLODE_TRUNCATE. A null return means memory ran out.
K_API K_list_str_t *K_str_explode_lines(const char *text, size_t max_lines, size_t width, unsigned flags)
{
    K_list_str_t *out = K_list_str_create(K_LIST_ORDERED);
    if (!out || !text || width == 0 || max_lines == 0)
        return out;
    std::vector<std::string> lines;
    bool any_word = false;
    try {
        const char *p = text;
        for (;;) {
            // One paragraph: the text up to the next '\n' or the end.
            const char *para_end = std::strchr(p, '\n');
            if (!para_end)
                para_end = p + std::strlen(p);
            std::string cur;
            bool have = false;
            const char *s = p;
            while (s < para_end) {
                const char *gap = s;
                while (s < para_end && is_wrap_blank(*s))
                    s++;
                const char *word = s;
                while (s < para_end && !is_wrap_blank(*s))
                    s++;
                size_t gaplen = static_cast<size_t>(word - gap);
                size_t wlen = static_cast<size_t>(s - word);
                if (wlen == 0)
                    break; // trailing blanks of the paragraph
                any_word = true;
                // Blanks between words on one line are kept as written, and those at a wrap or
                // paragraph start are dropped. With width 5, "ab cd efgh" gives "ab cd" and
                // "efgh".
                if (have && cur.size() + gaplen + wlen <= width) {
                    cur.append(gap, gaplen + wlen);
                    continue;
                }
                if (have) {
                    lines.push_back(cur);
                    cur.clear();
                }
                // A word longer than the width is cut into full lines: at width 4, "abcdefghij"
                // gives "abcd" and "efgh", and "ij" starts the next line. The strict comparison
                // leaves at least one byte for cur.
                while (wlen > width) {
                    lines.emplace_back(word, width);
                    word += width;
                    wlen -= width;
                }
                cur.assign(word, wlen);
                have = true;
            }
            if (have)
                lines.push_back(cur);
            else if (*para_end)
                lines.emplace_back(); // an empty line between two line breaks
            if (!*para_end)
                break;
            p = para_end + 1;
        }
        if (!any_word)
            return out;
        // Trailing empty lines go before the count is checked, so they can't push the text over
        // max_lines. Leading ones stay.
        while (!lines.empty() && lines.back().empty())
            lines.pop_back();
    } catch (...) {
        K_list_str_destroy(out);
        return nullptr;
    }
    if (lines.size() > max_lines) {
        if (!(flags & K_STR_EXPLODE_TRUNCATE))
            return out;
        lines.resize(max_lines);
    }
    for (const std::string &l : lines) {
        if (K_list_str_append_len(out, l.data(), l.size()) != K_OK) {
            K_list_str_destroy(out);
            return nullptr;
        }
    }
    return out;
}

// Rows of 16 bytes are joined by '\n' with none after the last, and no data gives an empty string.
K_API char *K_str_hexdump(const void *data, size_t len, const char *prefix)
{
    if (!data && len)
        return nullptr;
    if (!prefix)
        prefix = "";
    static const char digits[] = "0123456789ABCDEF";
    const auto *b = static_cast<const uint8_t *>(data);
    try {
        std::string out;
        char off[32];
        for (size_t at = 0; at < len; at += 16) {
            if (at)
                out += '\n';
            out += prefix;
            std::snprintf(off, sizeof off, "%04zX  ", at);
            out += off;
            size_t n = len - at < 16 ? len - at : 16;
            // Runs over all 16 columns even in a short last row, padding with blanks so the text
            // column lines up.
            for (size_t j = 0; j < 16; j++) {
                if (j == 8)
                    out += ' ';
                if (j < n) {
                    out += digits[b[at + j] >> 4];
                    out += digits[b[at + j] & 15];
                    out += ' ';
                } else {
                    out += "   ";
                }
            }
            out += ' ';
            for (size_t j = 0; j < n; j++) {
                uint8_t c = b[at + j];
                out += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
            }
        }
        return K_strndup(out.c_str(), out.size());
    } catch (...) {
        return nullptr;
    }
}

// A null sorts before any string, and two nulls are equal. Otherwise the result is the difference
// of the first unequal lowercased bytes, compared as unsigned.
K_API int K_str_icmp(const char *a, const char *b)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    for (;; a++, b++) {
        int ca = ascii_lower(static_cast<unsigned char>(*a));
        int cb = ascii_lower(static_cast<unsigned char>(*b));
        if (ca != cb || !ca)
            return ca - cb;
    }
}

K_API int K_str_nicmp(const char *a, const char *b, size_t n)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    for (; n > 0; a++, b++, n--) {
        int ca = ascii_lower(static_cast<unsigned char>(*a));
        int cb = ascii_lower(static_cast<unsigned char>(*b));
        if (ca != cb || !ca)
            return ca - cb;
    }
    return 0;
}

K_API int K_str_startswith(const char *text, const char *prefix)
{
    return text && prefix && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

K_API int K_str_istartswith(const char *text, const char *prefix)
{
    // K_str_nicmp stops at the end of the shorter string, so text may be shorter than the prefix.
    return text && prefix && K_str_nicmp(text, prefix, std::strlen(prefix)) == 0;
}

K_API int K_str_endswith(const char *text, const char *suffix)
{
    if (!text || !suffix)
        return 0;
    size_t n = std::strlen(text), m = std::strlen(suffix);
    // The length test must come first; otherwise text + n - m would point before the text.
    return m <= n && std::memcmp(text + n - m, suffix, m) == 0;
}

K_API int K_str_iendswith(const char *text, const char *suffix)
{
    if (!text || !suffix)
        return 0;
    size_t n = std::strlen(text), m = std::strlen(suffix);
    return m <= n && K_str_nicmp(text + n - m, suffix, m) == 0;
}

K_API int K_str_icontains(const char *text, const char *part)
{
    if (!text || !part)
        return 0;
    const size_t n = std::strlen(part);
    for (const char *p = text;; p++) {
        // Compared before the end test, so an empty part is found even in empty text.
        if (K_str_nicmp(p, part, n) == 0)
            return 1;
        if (!*p)
            return 0;
    }
}

// Changes the text in place and touches ASCII letters alone, so the bytes of UTF-8 multibyte
// characters stay intact.
K_API char *K_str_upper(char *text)
{
    if (text)
        for (char *s = text; *s; s++)
            if (*s >= 'a' && *s <= 'z')
                *s = static_cast<char>(*s - 32);
    return text;
}

K_API char *K_str_lower(char *text)
{
    if (text)
        for (char *s = text; *s; s++)
            *s = static_cast<char>(ascii_lower(static_cast<unsigned char>(*s)));
    return text;
}

// Trims in place and returns the same pointer, so a caller who allocated the text can still free
// it by that pointer.
K_API char *K_str_trim(char *text)
{
    if (!text)
        return text;
    char *s = text;
    while (kstd::is_blank(static_cast<unsigned char>(*s)))
        s++;
    size_t n = std::strlen(s);
    while (n > 0 && kstd::is_blank(static_cast<unsigned char>(s[n - 1])))
        n--;
    // The ranges overlap when leading blanks are removed, hence memmove. Text of blanks alone has
    // n == 0 and becomes empty.
    std::memmove(text, s, n);
    text[n] = 0;
    return text;
}

K_API char *K_str_trim_dup(const char *text)
{
    if (!text)
        return nullptr;
    char *copy = K_strdup(text);
    return copy ? K_str_trim(copy) : nullptr;
}

} // extern "C"
