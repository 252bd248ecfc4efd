// The keys of one request as its reader takes them, refused when one cannot
// be taken as it stands: a key given twice, letter case aside (a request
// that says amount=1.00 and then AMOUNT=1000.00 means neither for sure), a
// key or value holding a NUL byte (every later reader of the text would
// stop there: amount=1.08<NUL>999 would be charged as 1.08), or a key past
// the most a request may carry (CODEC_MAX_KEYS).
#ifndef PRAVINE_CODEC_REQUEST_KEYS_H
#define PRAVINE_CODEC_REQUEST_KEYS_H

#include <cstddef>
#include <string>
#include <unordered_set>

namespace codec_internal {

class RequestKeys {
public:
    // true when the pair may be taken; false (the first refusal's text kept
    // for text()) when it may not.
    bool add(const char *key, size_t keylen, const char *value, size_t valuelen);
    bool refused() const { return !text_.empty(); }
    // "Invalid parameter: <key> given more than once", "Invalid parameter:
    // <key> holds a NUL byte" (the key as it came, its bytes outside
    // printable ASCII shown as '?' and cut after 64 bytes) or too_many().
    const std::string &text() const { return text_; }
    // "Invalid parameter: more than 1000 keys in one request".
    static std::string too_many();
    // "Invalid parameter: more than 4000 attributes, comments, processing
    // instructions or CDATA sections in one request" (CODEC_MAX_XML_OTHERS).
    static std::string too_many_others();

private:
    std::unordered_set<std::string> seen_; // names in lower case
    std::string text_;
};

// Writes text into err (errlen bytes, may be NULL).
void set_text(char *err, size_t errlen, const std::string &text);

} // namespace codec_internal

#endif
