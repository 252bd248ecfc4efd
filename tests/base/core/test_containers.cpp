// Dictionaries, pointer tables, typed integer-keyed tables and lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kstd/containers.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The tests cover string dictionaries, tables of owned pointers, integer-keyed tables of mixed
// types, and lists. For the dictionaries, entries reads the whole table in enumeration order, so
// one comparison checks keys, values and order together. Larger tests compare against a standard
// map or fill a table with thousands of keys. The ownership tests pass count_destroy as the
// destructor and follow a global counter, which makes the order of their steps matter.
Pairs entries(const K_hash_dict_t *d)
{
    Pairs out;
    // Enumeration starts at position 0 and keeps its place in this variable between calls. Keys
    // and values are copied as C strings, so a value with a NUL inside is cut there.
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(d, &pos, &k, &v))
        out.emplace_back(k, v);
    return out;
}

// Destroys its dictionary at the end of the scope, including after a failed ASSERT. Tables that a
// merge consumes are therefore created by hand instead.
struct Dict {
    K_hash_dict_t *d;
    explicit Dict(unsigned flags = 0) : d(K_hash_dict_create(flags)) {}
    ~Dict() { K_hash_dict_destroy(d); }
};

TEST(kstd_core_dict, insert_get_replace)
{
    Dict t;
    EXPECT_EQ(K_hash_dict_insert(t.d, "9F02", "000000001234"), K_OK);
    // A null value is stored as an empty string, so the key exists afterwards; a null key is
    // refused.
    EXPECT_EQ(K_hash_dict_insert(t.d, "5A", nullptr), K_OK);
    EXPECT_EQ(K_hash_dict_insert(t.d, nullptr, "x"), K_EINVAL);
    EXPECT_EQ(K_hash_dict_insert_len(t.d, "bin", "a\0b", 3), K_OK);
    EXPECT_EQ(K_hash_dict_insert_printf(t.d, "fmt", "%d-%s", 7, "x"), K_OK);
    EXPECT_EQ(K_hash_dict_insert(t.d, "", "empty key"), K_OK);
    EXPECT_STREQ(K_hash_dict_get(t.d, "9F02"), "000000001234");
    EXPECT_STREQ(K_hash_dict_get(t.d, "5A"), "");
    // The length is kept apart from the text, so it reports 3 where strlen would stop at 1.
    EXPECT_EQ(K_hash_dict_get_len(t.d, "bin"), 3u);
    EXPECT_EQ(std::string(K_hash_dict_get(t.d, "bin"), 3), std::string("a\0b", 3));
    EXPECT_STREQ(K_hash_dict_get(t.d, "fmt"), "7-x");
    EXPECT_STREQ(K_hash_dict_get(t.d, ""), "empty key");
    EXPECT_EQ(K_hash_dict_get(t.d, "9f02"), nullptr); // case matters without the flag
    EXPECT_EQ(K_hash_dict_get(t.d, nullptr), nullptr);
    EXPECT_EQ(K_hash_dict_get_len(t.d, "absent"), 0u);
    // Five successful inserts with different keys, one of them empty; the refused null key is not
    // counted.
    EXPECT_EQ(K_hash_dict_count(t.d), 5u);
    // Replacing keeps the place; long and short values alternate storage.
    std::string long_value(300, 'L');
    EXPECT_EQ(K_hash_dict_insert(t.d, "9F02", long_value.c_str()), K_OK);
    EXPECT_EQ(K_hash_dict_get(t.d, "9F02"), long_value);
    EXPECT_EQ(K_hash_dict_insert(t.d, "9F02", "short"), K_OK);
    EXPECT_STREQ(K_hash_dict_get(t.d, "9F02"), "short");
    // A value taken from the dictionary itself can be stored again.
    EXPECT_EQ(K_hash_dict_insert(t.d, "fmt", K_hash_dict_get(t.d, "fmt")), K_OK);
    // The source pointer belongs to the table being changed, so the insert must not lose the text
    // while it makes room for the new entry.
    EXPECT_EQ(K_hash_dict_insert(t.d, "copy", K_hash_dict_get(t.d, "9F02")), K_OK);
    EXPECT_STREQ(K_hash_dict_get(t.d, "copy"), "short");
    // "bin" is expected as "a" because entries reads C strings; c_str() cuts the expected value in
    // the same way.
    EXPECT_EQ((entries(t.d)), (Pairs{{"9F02", "short"}, {"5A", ""}, {"bin", std::string("a\0b", 3).c_str()},
                                      {"fmt", "7-x"}, {"", "empty key"}, {"copy", "short"}}));
    EXPECT_EQ(K_hash_dict_flags(t.d), 0u);
}

TEST(kstd_core_dict, icase_keys)
{
    Dict t(K_HASH_DICT_ICASE);
    EXPECT_EQ(K_hash_dict_flags(t.d), unsigned{K_HASH_DICT_ICASE});
    ASSERT_EQ(K_hash_dict_insert(t.d, "P_Amount", "1.00"), K_OK);
    ASSERT_EQ(K_hash_dict_insert(t.d, "p_AMOUNT", "2.00"), K_OK);
    EXPECT_EQ(K_hash_dict_count(t.d), 1u);
    EXPECT_STREQ(K_hash_dict_get(t.d, "p_amount"), "2.00");
    EXPECT_EQ(entries(t.d), (Pairs{{"P_Amount", "2.00"}})); // first spelling kept
    // Only ASCII letters fold: bytes 0x20 apart that are not letters differ.
    struct {
        // '@' and '`' are 0x40 and 0x60, the same distance as 'A' and 'a', so folding by flipping
        // one bit would wrongly join them. The last pair differs by its trailing blank and not by
        // case.
        const char *a, *b;
        bool same;
    } cases[] = {
        {"key@", "key`", false}, {"key[", "key{", false}, {"key^", "key~", false},
        {"k\xC4y", "k\xE4y", false}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", true},
        {"a-long-KEY-beyond-sixteen-bytes", "A-LONG-key-BEYOND-sixteen-BYTES", true},
        {"a-long-key-beyond-sixteen-bytes", "a-long-key-beyond-sixteen-byteS ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a);
        Dict u(K_HASH_DICT_ICASE);
        K_hash_dict_insert(u.d, c.a, "1");
        // Lookup and removal must agree on what the same key is, so both are asked with the second
        // spelling.
        EXPECT_EQ(K_hash_dict_has(u.d, c.b), c.same ? 1 : 0);
        EXPECT_EQ(K_hash_dict_remove(u.d, c.b), c.same ? 1 : 0);
    }
}

TEST(kstd_core_dict, order_remove_reinsert)
{
    Dict t;
    for (const char *k : {"a", "b", "c", "d"})
        K_hash_dict_insert(t.d, k, k);
    K_hash_dict_insert(t.d, "b", "B"); // replace: stays second
    EXPECT_EQ(K_hash_dict_remove(t.d, "a"), 1);
    EXPECT_EQ(K_hash_dict_remove(t.d, "a"), 0);
    // A removed key has lost its place, so inserting it again puts it last, unlike the replacement
    // of "b" above.
    K_hash_dict_insert(t.d, "a", "A"); // back at the end
    EXPECT_EQ(entries(t.d), (Pairs{{"b", "B"}, {"c", "c"}, {"d", "d"}, {"a", "A"}}));
    K_hash_dict_clear(t.d);
    EXPECT_EQ(K_hash_dict_count(t.d), 0u);
    EXPECT_TRUE(entries(t.d).empty());
    K_hash_dict_insert(t.d, "z", "1");
    EXPECT_EQ(entries(t.d), (Pairs{{"z", "1"}}));
}

TEST(kstd_core_dict, enumeration_removing_returned_entry)
{
    Dict t;
    for (int i = 0; i < 100; i++)
        K_hash_dict_insert(t.d, (std::string("k").append(std::to_string(i))).c_str(), std::to_string(i).c_str());
    size_t pos = 0;
    const char *k, *v;
    int seen = 0;
    while (K_hash_dict_next(t.d, &pos, &k, &v)) {
        ASSERT_EQ(std::string(k), std::string("k").append(std::to_string(seen)));
        // Removing the entry just returned must not disturb the walk: the numbers still have to
        // come in sequence. Entry 99 is removed too, which covers the end of the table. After the
        // removal k is not used again.
        if (seen % 2 == 0 || seen == 99) {
            ASSERT_EQ(K_hash_dict_remove(t.d, k), 1);
        }
        seen++;
    }
    EXPECT_EQ(seen, 100);
    // 50 even entries and entry 99 are gone, which leaves 49, from k1 to k97.
    EXPECT_EQ(K_hash_dict_count(t.d), 49u);
    Pairs left = entries(t.d);
    ASSERT_EQ(left.size(), 49u);
    EXPECT_EQ(left.front().first, "k1");
    EXPECT_EQ(left.back().first, "k97");
    // Visiting stops when the callback says so.
    int visits = 0;
    // A nonzero result ends the visit and becomes the result of foreach. The argument pointer
    // carries the counter, since a lambda passed as a plain callback cannot capture.
    auto cb = [](const char *, const char *value, void *arg) {
        ++*static_cast<int *>(arg);
        return std::string(value) == "5" ? 42 : 0;
    };
    EXPECT_EQ(K_hash_dict_foreach(t.d, cb, &visits), 42);
    EXPECT_EQ(visits, 3); // 1, 3, 5
}

TEST(kstd_core_dict, values_stay_put_while_others_change)
{
    Dict t;
    K_hash_dict_insert(t.d, "keep", "value");
    K_hash_dict_insert(t.d, "keep-long", std::string(100, 'x').c_str());
    // Callers may hold these pointers while other keys come and go. One short and one long value
    // are watched, in case the two are stored differently.
    const char *v = K_hash_dict_get(t.d, "keep");
    const char *lv = K_hash_dict_get(t.d, "keep-long");
    for (int i = 0; i < 20000; i++)
        K_hash_dict_insert(t.d, (std::string("other").append(std::to_string(i))).c_str(), "y");
    for (int i = 0; i < 20000; i += 2)
        K_hash_dict_remove(t.d, (std::string("other").append(std::to_string(i))).c_str());
    // Compares addresses, not text: the value must still be at the same place after the table has
    // grown and shrunk.
    EXPECT_EQ(K_hash_dict_get(t.d, "keep"), v);
    EXPECT_STREQ(v, "value");
    EXPECT_EQ(K_hash_dict_get(t.d, "keep-long"), lv);
    EXPECT_EQ(std::string(lv), std::string(100, 'x'));
}

// Random operations against a reference map, for both key modes, with keys
// and values of every storage size.
TEST(kstd_core_dict, matches_reference_under_random_operations)
{
    for (unsigned flags : {0u, unsigned{K_HASH_DICT_ICASE}}) {
        SCOPED_TRACE(flags);
        Dict t(flags);
        // The reference is a map for lookup plus a vector for insertion order, since a std::map
        // sorts its keys and cannot tell which came first.
        std::map<std::string, std::pair<std::string, std::string>> ref; // folded key -> (spelling, value)
        std::vector<std::string> order;                                 // folded keys in order
        std::mt19937 rng(flags + 7);
        // Gives the key under which the reference files an entry. Without the flag it returns the
        // text unchanged, so spellings remain separate keys.
        auto fold = [&](std::string s) {
            if (flags)
                for (char &c : s)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        for (int i = 0; i < 60000; i++) {
            // 60000 steps over 3000 numbers hit a number about 20 times on average, so inserts,
            // replacements, removals and misses all come up often.
            int n = static_cast<int>(rng() % 3000);
            std::string key = std::string("Tag").append(std::to_string(n));
            // Lengthens a fifth of the numbers by up to 55 letters: 55 gives a key of 60
            // characters, while multiples of 60 add none.
            if (n % 5 == 0)
                key += std::string(n % 60, 'K');
            if (rng() % 2)
                key = fold(key) == key ? "tAG" + key.substr(3) : key;
            std::string fk = fold(key);
            // Two of the four outcomes insert, one removes and one looks up, so the table tends to
            // fill.
            int op = static_cast<int>(rng() % 4);
            if (op < 2) {
                // Lengths run from 0 to 69, which includes empty values.
                std::string value(rng() % 70, static_cast<char>('a' + rng() % 26));
                ASSERT_EQ(K_hash_dict_insert(t.d, key.c_str(), value.c_str()), K_OK);
                auto it = ref.find(fk);
                if (it == ref.end()) {
                    // A new key records its spelling and goes to the end of the order; a
                    // replacement below changes the value alone, as the dictionary must.
                    ref[fk] = {key, value};
                    order.push_back(fk);
                } else {
                    it->second.second = value;
                }
            } else if (op == 2) {
                bool had = ref.erase(fk) > 0;
                ASSERT_EQ(K_hash_dict_remove(t.d, key.c_str()), had ? 1 : 0);
                if (had)
                    order.erase(std::find(order.begin(), order.end(), fk));
            } else {
                const char *v = K_hash_dict_get(t.d, key.c_str());
                auto it = ref.find(fk);
                // Presence is compared before the text, so a missing key and an empty value are
                // not confused.
                ASSERT_EQ(v != nullptr, it != ref.end()) << key;
                if (v) {
                    ASSERT_EQ(it->second.second, v);
                }
            }
        }
        ASSERT_EQ(K_hash_dict_count(t.d), ref.size());
        Pairs expect;
        for (const std::string &fk : order)
            expect.emplace_back(ref[fk].first, ref[fk].second);
        EXPECT_EQ(entries(t.d), expect);
        // The copy must repeat order, spellings and flags, and it is a separate table that has to
        // be destroyed by itself.
        K_hash_dict_t *copy = K_hash_dict_dup(t.d);
        EXPECT_EQ(entries(copy), expect);
        EXPECT_EQ(K_hash_dict_flags(copy), flags);
        K_hash_dict_destroy(copy);
    }
}

TEST(kstd_core_dict, merge_dup_copy)
{
    Dict dst(K_HASH_DICT_ICASE);
    K_hash_dict_insert(dst.d, "a", "1");
    K_hash_dict_insert(dst.d, "b", "2");
    std::string long_value(200, 'v');
    K_hash_dict_t *src = K_hash_dict_create(0);
    // The target ignores case, so "B" meets the existing "b": the value becomes "3" while spelling
    // and place stay.
    K_hash_dict_insert(src, "B", "3");
    K_hash_dict_insert(src, "c", long_value.c_str());
    K_hash_dict_insert(src, std::string(80, 'k').c_str(), "long key");
    // After this call src must be neither used nor destroyed.
    K_hash_dict_merge(dst.d, src); // src is consumed
    EXPECT_EQ(entries(dst.d), (Pairs{{"a", "1"}, {"b", "3"}, {"c", long_value}, {std::string(80, 'k'), "long key"}}));
    // Here source and target are the same table, so the usual consuming of the source must not
    // happen.
    K_hash_dict_merge(dst.d, dst.d); // merging with itself changes nothing
    EXPECT_EQ(K_hash_dict_count(dst.d), 4u);
    K_hash_dict_merge(dst.d, nullptr);

    K_hash_dict_t *dup = K_hash_dict_dup(dst.d);
    EXPECT_EQ(K_hash_dict_flags(dup), unsigned{K_HASH_DICT_ICASE});
    // Replaces the value under the existing spelling "a". The copy into a case-sensitive table
    // below relies on this: a key spelled "A" would be added there as a new entry.
    K_hash_dict_insert(dup, "A", "changed");
    EXPECT_STREQ(K_hash_dict_get(dst.d, "a"), "1");
    EXPECT_STREQ(K_hash_dict_get(dup, "a"), "changed");

    Dict other;
    K_hash_dict_insert(other.d, "a", "0");
    K_hash_dict_insert(other.d, "x", "9");
    EXPECT_EQ(K_hash_dict_copy_into(other.d, dup), K_OK);
    // Existing keys keep their places and take the new value, keys missing from the source stay,
    // and new ones follow in source order.
    EXPECT_EQ(entries(other.d), (Pairs{{"a", "changed"}, {"x", "9"}, {"b", "3"}, {"c", long_value},
                                       {std::string(80, 'k'), "long key"}}));
    EXPECT_EQ(K_hash_dict_count(dup), 4u); // the source of a copy is unchanged
    K_hash_dict_destroy(dup);
}

// Shared by the pointer tests, so each of them sets it to 0 before its first insert.
int g_destroyed;
// Frees with delete on an int pointer, so values stored with this destructor must come from new
// int.
void count_destroy(void *p)
{
    g_destroyed++;
    delete static_cast<int *>(p);
}

TEST(kstd_core_dict, pointer_table_destroys_values)
{
    g_destroyed = 0;
    K_hash_ptr_t *h = K_hash_ptr_create(K_HASH_DICT_ICASE, count_destroy);
    int *one = new int(1);
    EXPECT_EQ(K_hash_ptr_insert(h, "One", one), K_OK);
    // Destroying the old value here would free the very pointer being stored.
    EXPECT_EQ(K_hash_ptr_insert(h, "ONE", one), K_OK); // same pointer again: kept
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(K_hash_ptr_insert(h, "one", new int(11)), K_OK); // replaced: old destroyed
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(*static_cast<int *>(K_hash_ptr_get(h, "oNe")), 11);
    K_hash_ptr_insert(h, "two", new int(2));
    K_hash_ptr_insert(h, "three", new int(3));
    void *out = nullptr;
    // With 0 the table gives up the pointer without destroying it, and the caller must delete it.
    // With 1, as used for "three", it runs the destructor and sets the output to null, so no dead
    // pointer gets out.
    EXPECT_EQ(K_hash_ptr_remove(h, "two", 0, &out), 1); // handed back
    EXPECT_EQ(*static_cast<int *>(out), 2);
    delete static_cast<int *>(out);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(K_hash_ptr_remove(h, "three", 1, &out), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(K_hash_ptr_remove(h, "three", 1, nullptr), 0);
    K_hash_ptr_insert(h, "four", new int(4));
    size_t pos = 0;
    const char *k;
    void *v;
    std::vector<std::string> keys;
    while (K_hash_ptr_next(h, &pos, &k, &v))
        keys.emplace_back(k);
    // The first spelling survives both later inserts, as in the string dictionary.
    EXPECT_EQ(keys, (std::vector<std::string>{"One", "four"}));
    EXPECT_EQ(K_hash_ptr_count(h), 2u);
    K_hash_ptr_clear(h);
    // The two entries still held, "One" and "four", raise the count from 2 to 4. The table stays
    // usable after a clear.
    EXPECT_EQ(g_destroyed, 4);
    EXPECT_EQ(K_hash_ptr_count(h), 0u);
    K_hash_ptr_insert(h, "five", new int(5));
    K_hash_ptr_destroy(h);
    EXPECT_EQ(g_destroyed, 5);
}

TEST(kstd_core_multi, typed_values)
{
    g_destroyed = 0;
    K_hash_multi_u64_t *h = K_hash_multi_u64_create();
    EXPECT_EQ(K_hash_multi_u64_insert_u64(h, 1, 42), K_OK);
    EXPECT_EQ(K_hash_multi_u64_insert_i64(h, 2, -5), K_OK);
    EXPECT_EQ(K_hash_multi_u64_insert_str(h, 3, "text"), K_OK);
    EXPECT_EQ(K_hash_multi_u64_insert_bytes(h, 4, "a\0b", 3), K_OK);
    EXPECT_EQ(K_hash_multi_u64_insert_ptr(h, 5, new int(5), count_destroy), K_OK);
    EXPECT_EQ(K_hash_multi_u64_count(h), 5u);

    // Key 6 was not inserted, so it shows the answer for an absent key: type NONE and has
    // returning 0.
    struct {
        uint64_t key;
        K_multi_type_t type;
    } types[] = {{1, K_MULTI_U64}, {2, K_MULTI_I64}, {3, K_MULTI_STR}, {4, K_MULTI_BYTES}, {5, K_MULTI_PTR}, {6, K_MULTI_NONE}};
    for (const auto &t : types) {
        EXPECT_EQ(K_hash_multi_u64_type(h, t.key), t.type) << t.key;
        EXPECT_EQ(K_hash_multi_u64_has(h, t.key), t.type != K_MULTI_NONE ? 1 : 0);
    }
    uint64_t u = 0;
    int64_t i = 0;
    EXPECT_EQ(K_hash_multi_u64_get_u64(h, 1, &u), 1);
    EXPECT_EQ(u, 42u);
    EXPECT_EQ(K_hash_multi_u64_get_i64(h, 2, &i), 1);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(K_hash_multi_u64_get_i64(h, 1, &i), 1); // the integer types read each other
    EXPECT_EQ(i, 42);
    // A getter of the wrong type reports failure and does not convert: 0 for an integer asked of
    // text, null for text asked of an integer.
    EXPECT_EQ(K_hash_multi_u64_get_u64(h, 3, &u), 0);
    EXPECT_STREQ(K_hash_multi_u64_get_str(h, 3), "text");
    EXPECT_EQ(K_hash_multi_u64_get_str(h, 1), nullptr);
    size_t len = 0;
    const void *b = K_hash_multi_u64_get_bytes(h, 4, &len);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::string(static_cast<const char *>(b), len), std::string("a\0b", 3));
    EXPECT_EQ(*static_cast<int *>(K_hash_multi_u64_get_ptr(h, 5)), 5);

    // An insert replaces the value and its type, destroying an owned pointer.
    EXPECT_EQ(K_hash_multi_u64_insert_str(h, 5, "now text"), K_OK);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(K_hash_multi_u64_type(h, 5), K_MULTI_STR);
    int *same = new int(7);
    K_hash_multi_u64_insert_ptr(h, 7, same, count_destroy);
    K_hash_multi_u64_insert_ptr(h, 7, same, count_destroy); // same pointer: kept
    EXPECT_EQ(g_destroyed, 1);
    void *back = nullptr;
    // The pointer comes back undestroyed, which is why the counter stays at 1 and the test deletes
    // it.
    EXPECT_EQ(K_hash_multi_u64_remove(h, 7, 0, &back), 1);
    EXPECT_EQ(back, same);
    EXPECT_EQ(g_destroyed, 1);
    delete same;
    K_hash_multi_u64_insert_ptr(h, 8, new int(8), count_destroy);
    EXPECT_EQ(K_hash_multi_u64_remove(h, 8, 1, &back), 1);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(K_hash_multi_u64_remove(h, 8, 1, nullptr), 0);
    K_hash_multi_u64_insert_ptr(h, 9, new int(9), count_destroy);
    // A null pointer without a destructor is a valid entry, and clearing must cope with it. So the
    // clear raises the count by one, from 2 to 3, for key 9.
    K_hash_multi_u64_insert_ptr(h, 10, nullptr, nullptr);
    K_hash_multi_u64_clear(h);
    EXPECT_EQ(g_destroyed, 3);
    EXPECT_EQ(K_hash_multi_u64_count(h), 0u);
    K_hash_multi_u64_insert_ptr(h, 11, new int(11), count_destroy);
    K_hash_multi_u64_destroy(h);
    EXPECT_EQ(g_destroyed, 4);
}

TEST(kstd_core_list, strings)
{
    K_list_str_t *l = K_list_str_create(K_LIST_ORDERED);
    K_list_str_append(l, "b");
    K_list_str_prepend(l, "a");
    // Takes one character of "Cxyz", so the list now reads "a", "b", "C".
    K_list_str_append_len(l, "Cxyz", 1);
    // Kept to compare addresses after 1000 appends, which are likely to make the list enlarge its
    // storage.
    const char *first = K_list_str_get(l, 0);
    for (int i = 0; i < 1000; i++)
        K_list_str_append(l, "more");
    EXPECT_EQ(K_list_str_get(l, 0), first); // entries do not move
    EXPECT_EQ(K_list_str_count(l), 1003u);
    EXPECT_STREQ(K_list_str_get(l, 2), "C");
    EXPECT_EQ(K_list_str_get(l, 1003), nullptr);
    // The last argument switches case folding on: "c" finds nothing exactly, but matches "C" at
    // index 2 when case is ignored.
    EXPECT_EQ(K_list_str_find(l, "c", 0), -1);
    EXPECT_EQ(K_list_str_find(l, "c", 1), 2);
    EXPECT_EQ(K_list_str_remove(l, 5000), K_ENOTFOUND);
    // Removing index 3 repeatedly strips the 1000 added entries and leaves the first three
    // untouched. Index 1, "b", goes next, so the join gives "a, C".
    while (K_list_str_count(l) > 3)
        EXPECT_EQ(K_list_str_remove(l, 3), K_OK);
    EXPECT_EQ(K_list_str_remove(l, 1), K_OK);
    char *joined = K_list_str_join(l, ", ");
    EXPECT_STREQ(joined, "a, C");
    K_free(joined);
    K_list_str_clear(l);
    EXPECT_EQ(K_list_str_count(l), 0u);
    K_list_str_destroy(l);

    // A text with n separators gives n + 1 parts, so "," gives two empty ones and empty text gives
    // one. An empty separator splits nothing. Joining the parts with the same separator must
    // restore the text.
    struct {
        const char *text, *sep;
        std::vector<std::string> parts;
    } splits[] = {
        {"a,b,,c", ",", {"a", "b", "", "c"}},
        {",", ",", {"", ""}},
        {"", ",", {""}},
        {"a=>b=>", "=>", {"a", "b", ""}},
        {"abc", "", {"abc"}},
    };
    for (const auto &s : splits) {
        SCOPED_TRACE(s.text);
        K_list_str_t *parts = K_list_str_split(s.text, s.sep);
        std::vector<std::string> got;
        for (size_t i = 0; i < K_list_str_count(parts); i++)
            got.emplace_back(K_list_str_get(parts, i));
        EXPECT_EQ(got, s.parts);
        char *back = K_list_str_join(parts, s.sep);
        EXPECT_STREQ(back, s.text);
        K_free(back);
        K_list_str_destroy(parts);
    }
}

TEST(kstd_core_list, integers)
{
    K_list_u64_t *l = K_list_u64_create(0);
    for (uint64_t v : {5u, 7u, 5u, 9u})
        K_list_u64_append(l, v);
    EXPECT_EQ(K_list_u64_count(l), 4u);
    // 5 is stored twice, and the search returns the lower index.
    EXPECT_EQ(K_list_u64_find(l, 5), 0);
    EXPECT_EQ(K_list_u64_find(l, 9), 3);
    EXPECT_EQ(K_list_u64_find(l, 1), -1);
    EXPECT_EQ(K_list_u64_remove(l, 0), K_OK);
    // The entry after the removed one has moved down to index 0.
    EXPECT_EQ(K_list_u64_get(l, 0), 7u);
    // Past the end the result is 0, which a stored 0 would also give, so a caller that must tell
    // them apart has to check the count.
    EXPECT_EQ(K_list_u64_get(l, 10), 0u);
    EXPECT_EQ(K_list_u64_remove(l, 10), K_ENOTFOUND);
    K_list_u64_clear(l);
    EXPECT_EQ(K_list_u64_count(l), 0u);
    K_list_u64_destroy(l);
}

} // namespace
