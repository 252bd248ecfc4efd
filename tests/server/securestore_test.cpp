// Encrypted in-memory store.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.h"
#include "pravine/securestore.h"

using namespace test;

namespace {

struct store_free {
    void operator()(securestore_t *s) const { securestore_destroy(s); }
};
using store_ptr = std::unique_ptr<securestore_t, store_free>;

std::string get(const securestore_t *s, const char *name)
{
    char *plain = nullptr;
    if (!securestore_get(s, name, &plain))
        return "<absent>";
    std::string v(plain);
    securestore_plain_free(plain);
    return v;
}

} // namespace

TEST(SecureStore, PutGetRemove)
{
    store_ptr s(securestore_create());
    ASSERT_TRUE(s);
    const std::string track = "%B4111111111111111^DOE/JOHN^2512101000000000000000000000000?";
    ASSERT_EQ(securestore_put(s.get(), "trackdata", track.c_str()), 1);
    ASSERT_EQ(securestore_put(s.get(), "pin", "1A2B3C4D5E6F7081"), 1);
    EXPECT_EQ(get(s.get(), "trackdata"), track);
    EXPECT_EQ(get(s.get(), "PIN"), "1A2B3C4D5E6F7081");
    EXPECT_EQ(securestore_get(s.get(), "pin", nullptr), 1);
    EXPECT_EQ(get(s.get(), "ksn"), "<absent>");
    EXPECT_EQ(securestore_get(s.get(), "", nullptr), 0);
    EXPECT_EQ(securestore_get(nullptr, "pin", nullptr), 0);

    // An empty value leaves what is there; only removing drops a name.
    EXPECT_EQ(securestore_put(s.get(), "pin", ""), 1);
    EXPECT_EQ(get(s.get(), "pin"), "1A2B3C4D5E6F7081");
    ASSERT_EQ(securestore_put(s.get(), "Pin", "new"), 1);
    EXPECT_EQ(get(s.get(), "pin"), "new");
    EXPECT_EQ(securestore_count(s.get()), 2u);
    EXPECT_EQ(securestore_remove(s.get(), "PIN"), 1);
    EXPECT_EQ(securestore_remove(s.get(), "pin"), 0);
    EXPECT_EQ(get(s.get(), "pin"), "<absent>");

    kstr str(securestore_get_str(s.get(), "trackdata"));
    EXPECT_EQ(std::string(str.get()), track);
    EXPECT_EQ(securestore_get_str(s.get(), "nothing"), nullptr);
}

TEST(SecureStore, ValuesOfEveryLengthRoundTrip)
{
    store_ptr s(securestore_create());
    for (size_t len = 1; len <= 600; len += (len < 40 ? 1 : 37)) {
        std::string v;
        for (size_t i = 0; i < len; i++)
            v += static_cast<char>(1 + (i * 7 + len) % 255);
        ASSERT_EQ(securestore_put(s.get(), "v", v.c_str()), 1);
        ASSERT_EQ(get(s.get(), "v"), v) << len;
    }
}

// The same value never gives the same stored bytes: each store has its own
// key and each value its own IV; the plain text appears nowhere in them.
TEST(SecureStore, CiphertextsDiffer)
{
    store_ptr a(securestore_create()), b(securestore_create());
    const std::string pan = "4111111111111111";
    auto sealed = [](const securestore_t *s, const char *name) {
        size_t n = 0;
        const unsigned char *p = securestore_ciphertext(s, name, &n);
        return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
    };
    ASSERT_EQ(securestore_put(a.get(), "account", pan.c_str()), 1);
    ASSERT_EQ(securestore_put(a.get(), "e_account", pan.c_str()), 1);
    ASSERT_EQ(securestore_put(b.get(), "account", pan.c_str()), 1);
    const std::string a1 = sealed(a.get(), "account"), a2 = sealed(a.get(), "e_account");
    const std::string b1 = sealed(b.get(), "account");
    EXPECT_EQ(a1.size(), 16u + 32u); // IV, then 17 bytes padded to two blocks
    EXPECT_NE(a1, a2);
    EXPECT_NE(a1, b1);
    EXPECT_NE(a1.substr(0, 16), a2.substr(0, 16));
    for (const std::string *c : {&a1, &a2, &b1})
        EXPECT_EQ(c->find("41111111"), std::string::npos);
    // Putting the same value again draws a new IV.
    ASSERT_EQ(securestore_put(a.get(), "account", pan.c_str()), 1);
    EXPECT_NE(sealed(a.get(), "account"), a1);
    EXPECT_EQ(get(a.get(), "account"), pan);
    EXPECT_EQ(get(b.get(), "account"), pan);

    // Merging re-encrypts under the first store's key.
    securestore_t *merged = a.release();
    securestore_t *second = b.release();
    ASSERT_EQ(securestore_put(second, "pin", "0123"), 1);
    const std::string pin_before = sealed(second, "pin");
    ASSERT_EQ(securestore_merge(&merged, second), 1);
    a.reset(merged);
    EXPECT_EQ(get(a.get(), "pin"), "0123");
    EXPECT_NE(sealed(a.get(), "pin"), pin_before);
    EXPECT_EQ(securestore_ciphertext(a.get(), "nothing", nullptr), nullptr);
}

// A store keeps its cipher contexts between values: a value whose stored
// bytes were damaged fails alone (its padding no longer checks), and the
// values around it, and new ones, still come back.
TEST(SecureStore, ADamagedValueFailsAlone)
{
    store_ptr s(securestore_create());
    ASSERT_EQ(securestore_put(s.get(), "zip", "abc"), 1);
    ASSERT_EQ(securestore_put(s.get(), "pin", "0123"), 1);
    size_t n = 0;
    auto *iv = const_cast<unsigned char *>(securestore_ciphertext(s.get(), "zip", &n));
    // "abc" and its NUL fill one block with twelve bytes of padding 0x0C;
    // the IV's last byte turns the last one into 0x00, which no padding has.
    ASSERT_EQ(n, 32u);
    iv[15] ^= 0x0C;
    EXPECT_EQ(get(s.get(), "zip"), "<absent>");
    EXPECT_EQ(get(s.get(), "pin"), "0123");
    ASSERT_EQ(securestore_put(s.get(), "ksn", "FFFF9876543210E00001"), 1);
    EXPECT_EQ(get(s.get(), "ksn"), "FFFF9876543210E00001");
    iv[15] ^= 0x0C;
    EXPECT_EQ(get(s.get(), "zip"), "abc");

    // Cleared: every value gone, new ones work as before.
    securestore_clear(s.get());
    EXPECT_EQ(securestore_count(s.get()), 0u);
    EXPECT_EQ(get(s.get(), "pin"), "<absent>");
    ASSERT_EQ(securestore_put(s.get(), "pin", "4567"), 1);
    EXPECT_EQ(get(s.get(), "pin"), "4567");
    securestore_clear(nullptr);
}

TEST(SecureStore, DictionariesAndEnumeration)
{
    securestore_t *raw = nullptr;
    ASSERT_EQ(securestore_merge_dict(&raw, make_dict({{"trackdata", "t"}, {"ksn", "k"}, {"empty", ""}}).release()), 1);
    store_ptr s(raw);
    EXPECT_EQ(securestore_count(s.get()), 2u);
    dict_ptr d(securestore_to_dict(s.get()));
    EXPECT_EQ(dict_pairs(d.get()), (pairs{{"trackdata", "t"}, {"ksn", "k"}}));

    securestore_names_t *en = nullptr;
    ASSERT_EQ(securestore_names(s.get(), &en), 2u);
    const char *name;
    char *plain;
    pairs seen;
    while (securestore_names_next(s.get(), en, &name, &plain)) {
        seen.emplace_back(name, plain);
        securestore_plain_free(plain);
    }
    securestore_names_free(en);
    EXPECT_EQ(seen, (pairs{{"trackdata", "t"}, {"ksn", "k"}}));

    store_ptr f(securestore_from_dict(make_dict({{"a", "1"}}).get()));
    EXPECT_EQ(get(f.get(), "A"), "1");
    EXPECT_EQ(securestore_from_dict(nullptr), nullptr);

    // Merging into an empty store hands the second one over.
    securestore_t *empty = securestore_create();
    securestore_t *second = f.release();
    ASSERT_EQ(securestore_merge(&empty, second), 1);
    EXPECT_EQ(empty, second);
    securestore_destroy(empty);
}
