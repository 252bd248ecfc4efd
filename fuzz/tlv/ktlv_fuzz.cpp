// Fuzz target for ktlv: arbitrary input is taken as TLV text (or, when the
// first byte is odd, as raw BER bytes that are hex-encoded first, so that
// the fuzzer reaches deep into well-formed data). The input is split at
// newlines into: TLV text, a second text to merge, a tag list, and tag/value
// pairs to insert. Every call must either succeed or fail with a message,
// and what succeeds must hold together:
//   - parse(output(d)) gives d back, key for key and value for value;
//   - a merge result parses;
//   - a refused insert leaves the dictionary as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kstd/common.h"
#include "kstd/containers.h"
#include "ktlv.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs contents(const K_hash_dict_t *d) {
    Pairs out;
    std::size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
    return out;
}

void check(bool ok) {
    if (!ok) std::abort();
}

std::string hex_of(const uint8_t *data, std::size_t len) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xF];
    }
    return out;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        parts.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return parts;
}

void exercise_dict(K_hash_dict_t *d, const std::vector<std::string> &parts) {
    char err[256];
    // Build everything back and parse it again.
    err[0] = '\0';
    char *all = K_tlv_output_tlv(nullptr, d, err, sizeof err);
    if (K_hash_dict_count(d) == 0) {
        check(all == nullptr && err[0] != '\0');
    } else {
        check(all != nullptr);
        K_hash_dict_t *back = K_tlv_parse_tlv(all, err, sizeof err);
        check(back != nullptr);
        check(contents(back) == contents(d));
        K_hash_dict_destroy(back);
    }
    K_free(all);

    // A tag list from the input.
    if (parts.size() > 2) {
        err[0] = '\0';
        char *some = K_tlv_output_tlv(parts[2].c_str(), d, err, sizeof err);
        if (some) {
            K_hash_dict_t *back = K_tlv_parse_tlv(some, err, sizeof err);
            check(back != nullptr);
            K_hash_dict_destroy(back);
            K_free(some);
        } else {
            check(err[0] != '\0');
        }
    }

    // Reads of every key, under every format.
    std::size_t pos = 0;
    const char *key, *value;
    while (K_hash_dict_next(d, &pos, &key, &value)) {
        char out[300];
        uint32_t n;
        check(K_tlv_tag_get_data(d, key, out, sizeof out) == 1);
        check(std::strlen(out) < sizeof out);
        check(K_tlv_tag_get_data(d, key, out, 3) == 1 && std::strlen(out) < 3);
        K_tlv_tag_get_data_numeric(d, key, &n);
        char *len = K_tlv_tag_get_data_length(d, key);
        check(len != nullptr);
        K_free(len);
    }
    char *dump = K_tlv_dump_tags(d);
    check(dump != nullptr);
    K_free(dump);

    // Inserts of tag/value pairs from the input: a refused insert changes nothing.
    for (std::size_t i = 3; i + 1 < parts.size() && i < 13; i += 2) {
        const char *tag = parts[i].c_str();
        const char *val = parts[i + 1].c_str();
        for (int op = 0; op < 4; ++op) {
            Pairs before = contents(d);
            err[0] = '\0';
            int ok = 0;
            switch (op) {
            case 0: ok = K_tlv_tag_insert_binary(d, tag, val, err, sizeof err); break;
            case 1: ok = K_tlv_tag_insert_ascii(d, tag, val, err, sizeof err); break;
            case 2: ok = K_tlv_tag_insert_cnumber(d, tag, val, err, sizeof err); break;
            case 3: ok = K_tlv_tag_insert_money(d, tag, val, err, sizeof err); break;
            }
            if (!ok) {
                check(err[0] != '\0');
                check(contents(d) == before);
            }
        }
        K_tlv_tag_insert_number(d, tag, static_cast<uint32_t>(std::strlen(val) * 2654435761u), err, sizeof err);
        K_tlv_tag_name(tag);
        K_tlv_tag_type(tag);
        K_tlv_tag_remove(d, val);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    std::string text;
    std::vector<std::string> parts;
    if (data[0] & 1) {
        // Raw BER bytes up to the first newline, then text parts as usual.
        const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(data + 1, '\n', size - 1));
        std::size_t rawlen = nl ? static_cast<std::size_t>(nl - (data + 1)) : size - 1;
        parts.push_back(hex_of(data + 1, rawlen));
        if (nl) {
            std::vector<std::string> rest = split_lines(std::string(reinterpret_cast<const char *>(nl + 1),
                                                                    size - static_cast<std::size_t>(nl + 1 - data)));
            parts.insert(parts.end(), rest.begin(), rest.end());
        }
    } else {
        parts = split_lines(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    }
    // Texts are C strings: cut each at an embedded NUL.
    for (std::string &p : parts) p = std::string(p.c_str());

    char err[256] = "";
    K_hash_dict_t *d = K_tlv_parse_tlv(parts[0].c_str(), err, sizeof err);
    if (d) {
        exercise_dict(d, parts);
        K_hash_dict_destroy(d);
    } else {
        check(err[0] != '\0');
    }

    if (parts.size() > 1) {
        err[0] = '\0';
        char *merged = K_tlv_merge_tlv(parts[0].c_str(), parts[1].c_str(), err, sizeof err);
        if (merged) {
            K_hash_dict_t *back = K_tlv_parse_tlv(merged, err, sizeof err);
            check(back != nullptr);
            K_hash_dict_destroy(back);
            K_free(merged);
        } else {
            check(err[0] != '\0');
        }
    }
    return 0;
}
