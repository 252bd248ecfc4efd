// Small helpers shared by the server's tests: owning wrappers for kstd
// objects and dictionary comparison.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kstd/buf.h"
#include "kstd/common.h"
#include "kstd/containers.h"

namespace test {

struct dict_free {
    void operator()(K_hash_dict_t *d) const { K_hash_dict_destroy(d); }
};
using dict_ptr = std::unique_ptr<K_hash_dict_t, dict_free>;

struct parser_free {
    void operator()(K_parser_t *p) const { K_parser_destroy(p); }
};
using parser_ptr = std::unique_ptr<K_parser_t, parser_free>;

struct buf_free {
    void operator()(K_buf_t *b) const { K_buf_destroy(b); }
};
using buf_ptr = std::unique_ptr<K_buf_t, buf_free>;

struct kfree {
    void operator()(void *p) const { K_free(p); }
};
using kstr = std::unique_ptr<char, kfree>;

using pairs = std::vector<std::pair<std::string, std::string>>;

inline dict_ptr make_dict(const pairs &kv, unsigned flags = K_HASH_DICT_ICASE)
{
    dict_ptr d(K_hash_dict_create(flags));
    for (const auto &[k, v] : kv)
        K_hash_dict_insert_len(d.get(), k.c_str(), v.data(), v.size());
    return d;
}

// Entries in enumeration order, values with their full length.
inline pairs dict_pairs(const K_hash_dict_t *d)
{
    pairs out;
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v))
        out.emplace_back(k, std::string(v, K_hash_dict_get_len(d, k)));
    return out;
}

inline parser_ptr make_parser(const std::string &bytes)
{
    return parser_ptr(K_parser_create_copy(bytes.data(), bytes.size()));
}

inline std::string buf_string(const K_buf_t *b)
{
    return std::string(reinterpret_cast<const char *>(K_buf_data(b)), K_buf_len(b));
}

// "<", "|" and ">" stand for STX, FS and ETX in readable test frames.
inline std::string frame(const std::string &readable)
{
    std::string s;
    for (char c : readable)
        s += c == '<' ? '\x02' : c == '|' ? '\x1c' : c == '>' ? '\x03' : c;
    return s;
}

} // namespace test
