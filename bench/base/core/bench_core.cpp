// Dictionary insert/get (as a TLV tag set is built and read) against
// std::unordered_map<std::string, std::string>, and codec throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kstd/codec.h"
#include "kstd/containers.h"

namespace {

// Tag names and hex values shaped like an EMV tag set: 2-6 hex digit keys,
// values of 2 to 64 hex digits, a few long ones.
struct TagSet {
    std::vector<std::string> keys, lookups, values;
    explicit TagSet(size_t n)
    {
        // The seed is fixed, so every run with the same n gets identical keys, values and lookup
        // order, and the dictionary and std::unordered_map are measured on the same data.
        std::mt19937 rng(42);
        for (size_t i = 0; i < n; i++) {
            char key[32];
            // One key in three comes from the range 50 to 7F and repeats: i = 0 gives 50, i = 3
            // gives 53, and i = 48 gives 50 again. The others carry i itself, such as 9F01 for i =
            // 1 and DF8102 for i = 2, and stay unique. With n = 40 all keys differ; with n = 1000
            // only 682 are distinct.
            if (i % 3 == 0)
                std::snprintf(key, sizeof key, "%02zX", 0x50 + i % 0x30);
            else
                std::snprintf(key, sizeof key, "%s%02zX", i % 3 == 1 ? "9F" : "DF81", i);
            keys.emplace_back(key);
            // Every tenth value, starting with the first, has 256 digits; the rest have 2 to 33,
            // as rng() % 32 yields 0 to 31.
            size_t vlen = (i % 10 == 0) ? 256 : 2 + rng() % 32;
            std::string v;
            for (size_t k = 0; k < vlen; k++)
                v += "0123456789ABCDEF"[rng() % 16];
            values.push_back(v);
        }
        // Shuffling a copy leaves keys in step with values by index, which the insert loops rely
        // on. Repeated keys stay in, so there are n lookups and each one names an inserted key.
        lookups = keys;
        std::shuffle(lookups.begin(), lookups.end(), rng);
    }
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void BM_dict_build_and_read(benchmark::State &state)
{
    TagSet set(static_cast<size_t>(state.range(0)));
    unsigned flags = static_cast<unsigned>(state.range(1));
    std::vector<std::string> lookups = set.lookups;
    if (flags)
        for (std::string &k : lookups)
            k = lower(k); // found through case folding
    for (auto _ : state) {
        K_hash_dict_t *d = K_hash_dict_create(flags);
        for (size_t i = 0; i < set.keys.size(); i++)
            K_hash_dict_insert(d, set.keys[i].c_str(), set.values[i].c_str());
        for (const std::string &k : lookups)
            benchmark::DoNotOptimize(K_hash_dict_get(d, k.c_str()));
        K_hash_dict_destroy(d);
    }
    // An item is one tag, inserted and looked up: n = 40 counts 40 items for 80 dictionary calls.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The reference: the same work with std::unordered_map; for the
// case-insensitive run, keys are folded on insert and lookup as a caller of
// std::unordered_map would have to.
void BM_unordered_map_build_and_read(benchmark::State &state)
{
    TagSet set(static_cast<size_t>(state.range(0)));
    bool icase = state.range(1) != 0;
    std::vector<std::string> lookups = set.lookups;
    // The lookups are lower-case from here on, yet the timed loop folds them again, so that the
    // folding a caller would do is part of the measured time.
    if (icase)
        for (std::string &k : lookups)
            k = lower(k);
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> m;
        for (size_t i = 0; i < set.keys.size(); i++)
            m[icase ? lower(set.keys[i]) : set.keys[i]] = set.values[i];
        for (const std::string &k : lookups) {
            auto it = m.find(icase ? lower(k) : k);
            benchmark::DoNotOptimize(it);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Lookups alone in a filled dictionary (keys passed as C strings, as callers do).
void BM_dict_get(benchmark::State &state)
{
    TagSet set(static_cast<size_t>(state.range(0)));
    K_hash_dict_t *d = K_hash_dict_create(static_cast<unsigned>(state.range(1)));
    // Filled once, ahead of the timed loop. The lookups keep the spelling that was inserted even
    // when the flags are 1, unlike in BM_dict_build_and_read.
    for (size_t i = 0; i < set.keys.size(); i++)
        K_hash_dict_insert(d, set.keys[i].c_str(), set.values[i].c_str());
    for (auto _ : state)
        for (const std::string &k : set.lookups)
            benchmark::DoNotOptimize(K_hash_dict_get(d, k.c_str()));
    K_hash_dict_destroy(d);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_unordered_map_get(benchmark::State &state)
{
    TagSet set(static_cast<size_t>(state.range(0)));
    std::unordered_map<std::string, std::string> m;
    for (size_t i = 0; i < set.keys.size(); i++)
        m[set.keys[i]] = set.values[i];
    // These pointers refer into set.lookups, which must not change while they are in use. The
    // map's find takes a std::string, so each lookup below builds one from the C string, and that
    // is measured too.
    std::vector<const char *> keys;
    for (const std::string &k : set.lookups)
        keys.push_back(k.c_str());
    for (auto _ : state)
        for (const char *k : keys)
            benchmark::DoNotOptimize(m.find(k));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_dict_build_and_read)->ArgsProduct({{40, 1000}, {0, 1}});
BENCHMARK(BM_unordered_map_build_and_read)->ArgsProduct({{40, 1000}, {0, 1}});
BENCHMARK(BM_dict_get)->ArgsProduct({{40, 100000}, {0, 1}});
BENCHMARK(BM_unordered_map_get)->Args({40, 0})->Args({100000, 0});

std::string random_bytes(size_t n)
{
    std::mt19937 rng(7);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

void BM_encode(benchmark::State &state)
{
    std::string data = random_bytes(65536);
    int codec = static_cast<int>(state.range(0));
    for (auto _ : state) {
        char *t = K_bincodec_encode_alloc(codec, data.data(), data.size(), 0, nullptr);
        benchmark::DoNotOptimize(t);
        K_free(t);
    }
    // Raw input bytes are counted, not the text produced, so the hex and base64 rates compare
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    state.SetLabel(codec == K_BINCODEC_HEX ? "hex" : "base64");
}

void BM_decode(benchmark::State &state)
{
    std::string data = random_bytes(65536);
    int codec = static_cast<int>(state.range(0));
    unsigned flags = static_cast<unsigned>(state.range(1));
    size_t tlen = 0;
    // Encoded once, outside the timing; tlen carries the text length to each decode. The flags go
    // in only here: the decode call is the same for wrapped and plain text.
    char *text = K_bincodec_encode_alloc(codec, data.data(), data.size(), flags, &tlen);
    for (auto _ : state) {
        size_t n;
        uint8_t *b = K_bincodec_decode_alloc(codec, text, tlen, &n, nullptr);
        benchmark::DoNotOptimize(b);
        K_free(b);
    }
    K_free(text);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
    state.SetLabel(codec == K_BINCODEC_HEX ? "hex" : flags ? "base64 wrapped" : "base64");
}

BENCHMARK(BM_encode)->Arg(K_BINCODEC_HEX)->Arg(K_BINCODEC_BASE64);
BENCHMARK(BM_decode)->Args({K_BINCODEC_HEX, 0})->Args({K_BINCODEC_BASE64, 0})->Args({K_BINCODEC_BASE64, K_BINCODEC_WRAP72});

} // namespace
