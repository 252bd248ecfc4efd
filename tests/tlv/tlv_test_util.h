// Small helpers for the ktlv tests: owning wrappers and dictionary contents.
#ifndef KTLV_TEST_UTIL_H
#define KTLV_TEST_UTIL_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kstd/common.h"
#include "kstd/containers.h"
#include "ktlv.h"

namespace ktlv_test {

struct DictFree {
    void operator()(K_hash_dict_t *d) const { K_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<K_hash_dict_t, DictFree>;

struct KFree {
    void operator()(char *p) const { K_free(p); }
};
using KStr = std::unique_ptr<char, KFree>;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keys and values in enumeration order.
inline Pairs contents(const K_hash_dict_t *d) {
    Pairs out;
    std::size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
    return out;
}

inline Dict new_dict() { return Dict(K_hash_dict_create(K_HASH_DICT_ICASE)); }

// Parses text; on failure the dictionary is null and err holds the message.
inline Dict parse(const char *text, std::string *err = nullptr) {
    char buf[256] = "";
    Dict d(K_tlv_parse_tlv(text, buf, sizeof buf));
    if (err) *err = buf;
    return d;
}

// The string of a new text, "<null>" for NULL.
inline std::string take(char *text) {
    KStr owned(text);
    return owned ? std::string(owned.get()) : std::string("<null>");
}

}  // namespace ktlv_test

#endif
