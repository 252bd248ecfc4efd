// Refusal of request keys that cannot be taken as they stand.
#include "request_keys.h"

#include <cstring>

#include "kstd/common.h"
#include "pravine/codec.h"

namespace codec_internal {

namespace {

constexpr size_t kShownKey = 64;

std::string shown(const char *key, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len && i < kShownKey; i++) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        // Replacing NUL here matters: set_text passes the message on through c_str(), which would
        // end at a raw NUL.
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    // A 70-byte key gives 64 characters plus the dots, 67 in all.
    if (len > kShownKey)
        out += "...";
    return out;
}

} // namespace

bool RequestKeys::add(const char *key, size_t keylen, const char *value, size_t valuelen)
{
    // The first refusal is final: later pairs fail too and leave its text as it was.
    if (refused())
        return false;
    // Tested before the insert, so the 1000th key passes and the next is refused, even if it
    // repeats an earlier one.
    if (seen_.size() >= CODEC_MAX_KEYS) {
        text_ = too_many();
        return false;
    }
    // value may be null when valuelen is 0.
    if (std::memchr(key, 0, keylen) || (valuelen && std::memchr(value, 0, valuelen))) {
        text_ = "Invalid parameter: " + shown(key, keylen) + " holds a NUL byte";
        return false;
    }
    std::string lower(key, keylen);
    // Folds ASCII letters only, so Amount and AMOUNT collide while bytes above 0x7F must match
    // exactly.
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (!seen_.insert(std::move(lower)).second) {
        text_ = "Invalid parameter: " + shown(key, keylen) + " given more than once";
        return false;
    }
    return true;
}

std::string RequestKeys::too_many()
{
    return "Invalid parameter: more than " + std::to_string(CODEC_MAX_KEYS) + " keys in one request";
}

std::string RequestKeys::too_many_others()
{
    return "Invalid parameter: more than " + std::to_string(CODEC_MAX_XML_OTHERS) +
           " attributes, comments, processing instructions or CDATA sections in one request";
}

void set_text(char *err, size_t errlen, const std::string &text)
{
    // The "%s" keeps a percent sign in a client's key from acting as a format directive.
    if (err && errlen)
        K_snprintf(err, errlen, "%s", text.c_str());
}

} // namespace codec_internal
