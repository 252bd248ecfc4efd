// Property tests: every tag of the table, and random tags of one to four
// bytes, survive insert -> output -> parse unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tlv_test_util.h"

using namespace ktlv_test;

namespace {

struct Tag {
    std::string text;
    K_tlv_type_t type;
    uint64_t min, max;
};

// The table as the interface shows it: every one- and two-byte tag it names.
std::vector<Tag> table_tags() {
    std::vector<Tag> out;
    char tag[8];
    for (unsigned t = 1; t <= 0xFFFF; ++t) {
        std::snprintf(tag, sizeof tag, t <= 0xFF ? "%02X" : "%04X", t);
        if (!K_tlv_tag_name(tag)) continue;
        Tag row{tag, K_tlv_tag_type(tag), 0, 0};
        K_tlv_tag_lens(tag, &row.min, &row.max);
        out.push_back(row);
    }
    return out;
}

// A valid stored value of n bytes for a format.
std::string value_of(K_tlv_type_t type, uint64_t n, std::mt19937 &rng) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string v;
    auto digit = [&] { return static_cast<char>('0' + rng() % 10); };
    for (uint64_t i = 0; i < n; ++i) {
        switch (type) {
        case K_TLV_TYPE_NUMBER:
        case K_TLV_TYPE_MONEY:
            v += digit();
            v += digit();
            break;
        case K_TLV_TYPE_CNUMBER:
            v += digit();
            v += digit();
            break;
        case K_TLV_TYPE_ASCII: {
            unsigned c = 0x20 + rng() % 0x5F;
            v += kHex[c >> 4];
            v += kHex[c & 0xF];
            break;
        }
        default:
            v += kHex[rng() % 16];
            v += kHex[rng() % 16];
            break;
        }
    }
    if (type == K_TLV_TYPE_CNUMBER && n >= 3) {
        v[v.size() / 2] = 'D';  // a separator in the middle, padding at the end
        v.back() = 'F';
    }
    return v;
}

// What parsing gives back for a stored value: the value itself, except a
// one-byte 8A, which is kept as the two characters it is written with.
std::string parsed_form(const std::string &tag, const std::string &value) {
    if (tag != "8A" || value.size() != 2) return value;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

TEST(ktlvRoundTrip, EveryTableTagSurvivesInsertOutputParse) {
    std::vector<Tag> tags = table_tags();
    ASSERT_EQ(tags.size(), 125u);
    std::mt19937 rng(20240601);
    Dict all = new_dict();
    Pairs all_expected;
    for (const Tag &t : tags) {
        uint64_t lo = t.min ? t.min : 1;
        // Unbounded: exercise the long length form (typed values are checked
        // by formatting into 512 bytes, so they stay below that).
        uint64_t hi = t.max ? t.max : 200;
        std::string last;
        for (uint64_t n : std::set<uint64_t>{lo, (lo + hi) / 2, hi}) {
            SCOPED_TRACE(t.text + " with " + std::to_string(n) + " bytes");
            std::string value = value_of(t.type, n, rng);
            Dict d = new_dict();
            char err[128] = "";
            ASSERT_EQ(K_tlv_tag_insert_binary(d.get(), t.text.c_str(), value.c_str(), err, sizeof err), 1) << err;
            std::string text = take(K_tlv_output_tlv(nullptr, d.get(), err, sizeof err));
            ASSERT_NE(text, "<null>") << err;
            Dict back = parse(text.c_str(), nullptr);
            ASSERT_NE(back, nullptr) << text;
            EXPECT_EQ(contents(back.get()), (Pairs{{t.text, parsed_form(t.text, value)}}));
            char shown_a[600], shown_b[600];
            K_tlv_tag_get_data(d.get(), t.text.c_str(), shown_a, sizeof shown_a);
            K_tlv_tag_get_data(back.get(), t.text.c_str(), shown_b, sizeof shown_b);
            if (t.text != "8A") {
                EXPECT_STREQ(shown_a, shown_b);
            }
            last = value;
        }
        ASSERT_EQ(K_tlv_tag_insert_binary(all.get(), t.text.c_str(), last.c_str(), nullptr, 0), 1);
        all_expected.emplace_back(t.text, parsed_form(t.text, last));
    }
    // All of them in one text, in insertion order.
    std::string text = take(K_tlv_output_tlv(nullptr, all.get(), nullptr, 0));
    Dict back = parse(text.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(contents(back.get()), all_expected);
}

// A random tag of nbytes bytes (1..4) as upper-case hex.
std::string random_tag(unsigned nbytes, std::mt19937 &rng) {
    unsigned bytes[4];
    if (nbytes == 1) {
        do bytes[0] = rng() % 256;
        while ((bytes[0] & 0x1F) == 0x1F || bytes[0] == 0);
    } else {
        bytes[0] = (rng() % 8) << 5 | 0x1F;
        for (unsigned i = 1; i + 1 < nbytes; ++i) bytes[i] = 0x80 | rng() % 128;
        bytes[nbytes - 1] = rng() % 128;
    }
    char out[9];
    for (unsigned i = 0; i < nbytes; ++i) std::snprintf(out + 2 * i, 3, "%02X", bytes[i]);
    return out;
}

TEST(ktlvRoundTrip, RandomTagsOfOneToFourBytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        Dict d = new_dict();
        int count = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            std::string tag = random_tag(1 + rng() % 4, rng);
            if (K_tlv_tag_name(tag.c_str())) continue;  // table tags have their own test
            uint64_t n = 1 + rng() % (rng() % 4 == 0 ? 700 : 20);
            std::string value = value_of(K_TLV_TYPE_BINARY, n, rng);
            ASSERT_EQ(K_tlv_tag_insert_binary(d.get(), tag.c_str(), value.c_str(), nullptr, 0), 1) << tag;
        }
        if (K_hash_dict_count(d.get()) == 0) continue;
        std::string text = take(K_tlv_output_tlv(nullptr, d.get(), nullptr, 0));
        std::string err;
        Dict back = parse(text.c_str(), &err);
        ASSERT_NE(back, nullptr) << text << ": " << err;
        EXPECT_EQ(contents(back.get()), contents(d.get())) << text;
        // Merging a text into itself changes nothing.
        EXPECT_EQ(take(K_tlv_merge_tlv(text.c_str(), text.c_str(), nullptr, 0)), text);
    }
}

}  // namespace
