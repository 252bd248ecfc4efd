// Helpers shared by the format modules (INI, XML, JSON, CSV); not exported.
#ifndef KSTD_FORMATS_INTERNAL_H
#define KSTD_FORMATS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "kstd/common.h"

namespace kfmt {

// Copies msg into a caller's error buffer (cut to fit, always terminated).
void set_err(char *err, size_t errlen, std::string_view msg);

// New malloc'd copy of s with a terminating NUL (callers release it with
// K_free or free); *len gets the length when len is not null.
char *dup_out(std::string_view s, size_t *len);

// Reads a whole file. limit 0 means no limit. K_OK, K_ENOENT, K_EPERM,
// K_ETOOBIG, K_EIO or K_ENOMEM; err gets "<path>: <reason>" on failure.
int read_file(const char *path, size_t limit, std::string &out, std::string &err);

// Replaces path by data without a window in which the file is missing or
// half written: temporary file in the same directory, fsync, rename. Keeps
// the mode and owner of an existing file; a new file gets new_mode.
int write_file_atomic(const char *path, std::string_view data, unsigned new_mode, std::string &err);

// The common frame of the calls that report into a caller's error buffer:
// bad arguments give K_EINVAL with "invalid argument", running out of memory
// K_ENOMEM with "out of memory"; otherwise fn (which gives a K_* code and an
// error text) runs and its text is copied out when it fails.
template <class Fn>
int reported(bool args_ok, char *err, size_t errlen, Fn &&fn)
{
    if (!args_ok) {
        set_err(err, errlen, "invalid argument");
        return K_EINVAL;
    }
    try {
        std::string e;
        int rc = fn(e);
        if (rc != K_OK)
            set_err(err, errlen, e);
        return rc;
    } catch (const std::bad_alloc &) {
        set_err(err, errlen, "out of memory");
        return K_ENOMEM;
    }
}

// Reads a file of at most limit bytes (0: no limit) and hands its text to
// parse; a parse error is reported as "<path>: <reason>".
template <class Parse>
int read_parsed(const char *path, size_t limit, std::string &e, Parse &&parse)
{
    std::string text;
    int rc = read_file(path, limit, text, e);
    if (rc != K_OK)
        return rc;
    rc = parse(text, e);
    if (rc != K_OK)
        e = std::string(path) + ": " + e;
    return rc;
}

// The readers that build a new document: *out is cleared, parse fills a new
// Doc, and the document is handed out only on success.
template <class Doc, class Parse>
int parse_new(Doc **out, bool args_ok, char *err, size_t errlen, Parse &&parse)
{
    if (out)
        *out = nullptr;
    return reported(out && args_ok, err, errlen, [&](std::string &e) {
        auto doc = std::make_unique<Doc>();
        int rc = parse(*doc, e);
        if (rc == K_OK)
            *out = doc.release();
        return rc;
    });
}

// parse_new over the contents of a file (see read_parsed).
template <class Doc, class Parse>
int read_new(Doc **out, const char *path, size_t limit, char *err, size_t errlen, Parse &&parse)
{
    return parse_new(out, path != nullptr, err, errlen, [&](Doc &doc, std::string &e) {
        return read_parsed(path, limit, e, [&](std::string &text, std::string &pe) { return parse(doc, text, pe); });
    });
}

// K_* code for an errno value.
int code_from_errno(int e);

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
bool iequal(std::string_view a, std::string_view b);
std::string to_lower(std::string_view s);
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
std::string_view trim_blanks(std::string_view s);

// UTF-8. Strict decoding: no overlong forms, no surrogates, nothing above
// U+10FFFF. utf8_next reads one code point at s[i], advancing i; false (and
// i unchanged) on an invalid sequence.
bool utf8_next(std::string_view s, size_t &i, uint32_t &cp);
bool utf8_valid(std::string_view s);
void utf8_append(std::string &out, uint32_t cp);
// Text for a UTF-8 document: valid UTF-8 is kept; anything else is taken as
// Latin-1 (each byte one code point). With latin1 set the input is always
// Latin-1. Code points outside xml_chars (when set: the characters XML 1.0
// allows) become U+FFFD.
std::string to_utf8(std::string_view s, bool latin1, bool xml_chars);
inline bool xml_char_ok(uint32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

} // namespace kfmt

#endif
