// Text helpers of the simulator.
#include "text.h"

#include <cstdio>

namespace ksim {

namespace {

// Provides the simulator's text matching, amount conversion and key/value list. Case folding
// touches ASCII letters only and ignores the locale; other bytes pass unchanged. Comparison,
// prefix test, wildcard match and the list's key lookups all rest on this one fold, so a change to
// it reaches them all. Amounts are handled as whole cents, without floating point.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// One pattern element: a literal character, '?' or '*'.
struct Elem {
    enum Kind { LITERAL, ONE, ANY } kind;
    char c;
};

// Resolves escapes and folds case up front, so the matcher sees only three kinds of element. The
// pattern a\*b becomes three literals, the middle one a real '*'.
std::vector<Elem> compile(std::string_view pattern)
{
    std::vector<Elem> out;
    for (size_t i = 0; i < pattern.size(); i++) {
        char c = pattern[i];
        // A lone backslash at the very end has nothing to escape and is kept as a literal.
        if (c == '\\' && i + 1 < pattern.size()) {
            out.push_back({Elem::LITERAL, lower_char(pattern[++i])});
        } else if (c == '*') {
            // Adjacent stars mean the same as one, so "a**b" yields three elements.
            if (out.empty() || out.back().kind != Elem::ANY)
                out.push_back({Elem::ANY, 0});
        } else if (c == '?') {
            out.push_back({Elem::ONE, 0});
        } else {
            out.push_back({Elem::LITERAL, lower_char(c)});
        }
    }
    return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower_char(a[i]) != lower_char(b[i]))
            return false;
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = lower_char(c);
    return out;
}

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = upper_char(c);
    return out;
}

bool istarts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // The classic two-pointer match: on a mismatch, go back to the last '*'
    // and let it take one more character. Each '*' is retried at most once
    // per text position, so the work stays bounded by the product of the
    // lengths.
    const std::vector<Elem> p = compile(pattern);
    size_t pi = 0, ti = 0;
    // SIZE_MAX means no '*' has been met yet, so a mismatch is final.
    size_t star = SIZE_MAX, star_ti = 0;
    while (ti < text.size()) {
        // The star test must come first: an ANY element carries c = 0, which would otherwise equal
        // a NUL byte in the text.
        if (pi < p.size() && p[pi].kind == Elem::ANY) {
            star = pi++;
            star_ti = ti;
        } else if (pi < p.size() && (p[pi].kind == Elem::ONE || p[pi].c == lower_char(text[ti]))) {
            pi++;
            ti++;
        } else if (star != SIZE_MAX) {
            // With "a*bc" against "abbc", 'c' fails on the second 'b'; the star then takes the
            // first 'b' and matching resumes at the second.
            pi = star + 1;
            ti = ++star_ti;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "sale*" accepts "sale".
    while (pi < p.size() && p[pi].kind == Elem::ANY)
        pi++;
    return pi == p.size();
}

std::string hex(const void *data, size_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    const auto *b = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

bool parse_cents(std::string_view text, int64_t *cents)
{
    int64_t whole = 0, frac = 0;
    size_t i = 0, int_digits = 0, frac_digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, int_digits++) {
        // Fifteen digits keep whole * 100 below 10^17, well inside int64_t.
        if (int_digits >= 15)
            return false;
        whole = whole * 10 + (text[i] - '0');
    }
    if (i < text.size() && text[i] == '.') {
        for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, frac_digits++) {
            if (frac_digits >= 2)
                return false;
            frac = frac * 10 + (text[i] - '0');
        }
    }
    // Rejects leftover characters, and also "" and "."; "10." and ".5" pass. *cents is written
    // only on success.
    if (i != text.size() || int_digits + frac_digits == 0)
        return false;
    // A single decimal means tenths: "10.5" gives 1050, while "10.05" stays 1005.
    if (frac_digits == 1)
        frac *= 10;
    *cents = whole * 100 + frac;
    return true;
}

std::string format_cents(int64_t cents)
{
    char buf[40];
    const bool neg = cents < 0;
    // Negating as unsigned also works for INT64_MIN, whose positive value does not fit int64_t.
    // The separate sign keeps -50 as "-0.50".
    const uint64_t abs = neg ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", neg ? "-" : "", static_cast<unsigned long long>(abs / 100),
                  static_cast<unsigned long long>(abs % 100));
    return buf;
}

// The pointer refers into the list, so a later set, remove or clear may invalidate it.
const std::string *KvList::find(std::string_view key) const
{
    for (const Kv &kv : items_)
        if (iequals(kv.key, key))
            return &kv.value;
    return nullptr;
}

std::string KvList::get(std::string_view key) const
{
    const std::string *v = find(key);
    return v ? *v : std::string();
}

// An existing key keeps its place and its first spelling; this search is what keeps keys unique.
void KvList::set(std::string_view key, std::string value)
{
    for (Kv &kv : items_)
        if (iequals(kv.key, key)) {
            kv.value = std::move(value);
            return;
        }
    items_.push_back({std::string(key), std::move(value)});
}

bool KvList::remove(std::string_view key)
{
    for (auto it = items_.begin(); it != items_.end(); ++it)
        if (iequals(it->key, key)) {
            // Erasing invalidates the iterator, so the loop must end here.
            items_.erase(it);
            return true;
        }
    return false;
}

}  // namespace ksim
