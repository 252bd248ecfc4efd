// ktlv against a plain reference: a std::string_view parser into
// std::unordered_map<std::string, std::string>, on three inputs (a contact
// ICC of 25 tags, a 4 KB host response with issuer scripts, 2,000 one-byte
// elements) for parse, output, merge and lookups.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kstd/common.h"
#include "kstd/containers.h"
#include "ktlv.h"

namespace {

// ------------------------------------------------------------ fixtures

std::string element(const std::string &tag, const std::string &value) {
    char len[32];
    // The value is hex text, two digits a byte, so the length field counts half its characters:
    // "0840" under 5F2A gives n = 2 and the element 5F2A020840. From 128 bytes on, the short form
    // no longer fits, and 81 or 82 announces one or two length bytes.
    std::size_t n = value.size() / 2;
    if (n < 128)
        std::snprintf(len, sizeof len, "%02zX", n);
    else if (n < 256)
        std::snprintf(len, sizeof len, "81%02zX", n);
    else
        std::snprintf(len, sizeof len, "82%04zX", n);
    // The two-byte form is the longest built here, so a value must stay below 65,536 bytes; the
    // largest fixture value, the first script template, has 970.
    return tag + len + value;
}

// Returns 2n hex digits from a linear congruential generator. The same seed gives the same digits
// on each run, so the fixtures do not vary between measurements; the unsigned arithmetic wraps by
// definition.
std::string bytes(std::size_t n, unsigned seed) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string v;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Both digits come from the middle bits of the state, since the low bits of such a
        // generator repeat after short periods.
        v += kHex[(seed >> 16) & 0xF];
        v += kHex[(seed >> 20) & 0xF];
    }
    return v;
}

// What a contact chip card and terminal leave after GENERATE AC: 25 tags,
// about 600 hex digits.
std::string icc_text() {
    return element("4F", "A0000000031010") + element("50", "5649534120435245444954") +
           element("57", "4761739001010010D2212201175892888F") + element("5A", "4761739001010010") +
           element("5F20", "4A4F484E20534D495448202020202020") + element("5F24", "221231") +
           element("5F2A", "0840") + element("5F34", "01") + element("82", "5C00") +
           element("84", "A0000000031010") + element("95", "0000008000") + element("9A", "240601") +
           element("9C", "00") + element("9F02", "000000001000") + element("9F03", "000000000000") +
           element("9F06", "A0000000031010") + element("9F10", "06010A03A0A800") + element("9F1A", "0840") +
           element("9F26", "8E19A1B2C3D4E5F6") + element("9F27", "80") + element("9F33", "E0F8C8") +
           element("9F34", "1E0300") + element("9F35", "22") + element("9F36", "0042") +
           element("9F37", "9A8B7C6D");
}

// An issuer's answer: response code, authentication data and two script
// templates of issuer script commands, about 4 KB of text.
std::string host_text() {
    // The first template holds 14 digits for 9F18 and nine elements of 214 digits each (tag,
    // length 69, 105 bytes of value): 1,940 digits or 970 bytes, so its own length is written
    // 8203CA.
    std::string script1 = element("9F18", "00000001");
    for (int i = 0; i < 9; ++i) script1 += element("86", "84240000" + std::string("04") + bytes(100, 10 + i));
    std::string script2 = element("9F18", "00000002");
    for (int i = 0; i < 8; ++i) script2 += element("86", "04DA9F580901" + bytes(110, 40 + i));
    // The scripts are nested inside 71 and 72. ref_parse does not descend into templates, so this
    // text of about 3,900 characters gives it just five entries, two of them long.
    return element("8A", "3030") + element("91", "0102030405060708090A0B0C0D0E0F10") + element("89", "313233343536") +
           element("71", script1) + element("72", script2);
}

// 2,000 elements of one byte each under distinct three-byte tags.
std::string many_text() {
    std::string out;
    char tag[8];
    for (int i = 0; i < 2000; ++i) {
        // DF has its low five bits set, so a second tag byte follows; that byte, 81 to 90, has its
        // high bit set, so a third follows; the third stays below 80 and ends the tag. For i =
        // 1999, 1999 / 128 = 15 and the remainder is 79, giving DF904F.
        std::snprintf(tag, sizeof tag, "DF%02X%02X", 0x81 + i / 128, i % 128);
        out += element(tag, bytes(1, static_cast<unsigned>(i)));
    }
    return out;
}

// The texts are built once, on the first call, and live until the program ends, so callers may
// keep the reference. The benchmarks call this before their timed loops. There is no range check:
// which must be 0, 1 or 2.
const std::string &fixture(int which) {
    static const std::string texts[] = {icc_text(), host_text(), many_text()};
    return texts[which];
}
// In the same order as the texts in fixture, since one index picks both the text and its label.
const char *const kFixtureName[] = {"icc25", "host4k", "one_byte_2000"};

// ------------------------------------------------------------- reference

using RefMap = std::unordered_map<std::string, std::string>;

// Takes digits of either case; -1 marks a character that is not hex, which ref_parse uses to
// refuse the text.
int ref_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the two digits at i and i + 1 without checking them. The caller must have made sure that
// both are inside the text and are hex, as ref_parse does before its first call.
unsigned ref_byte(std::string_view s, std::size_t i) {
    return static_cast<unsigned>(ref_nibble(s[i]) << 4 | ref_nibble(s[i + 1]));
}

// The plain way: check the text, then for each element read the tag and
// length and copy key and value into the map.
bool ref_parse(std::string_view s, RefMap &out) {
    // Empty text is refused, as is an odd number of digits. With the length even and pos moving
    // two at a time, pos stays on a byte boundary.
    if (s.empty() || s.size() % 2) return false;
    for (char c : s)
        if (ref_nibble(c) < 0) return false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        if (pos + 2 > s.size()) return false;
        unsigned b = ref_byte(s, pos);
        pos += 2;
        // Low five bits all set mean that the tag goes on, for as long as a byte has its high bit
        // set: 9F is followed by 02, whose high bit is clear, so the tag is 9F02. A tag of more
        // than four bytes (8 digits) is refused.
        if ((b & 0x1F) == 0x1F) {
            do {
                if (pos + 2 > s.size() || pos - start >= 8) return false;
                b = ref_byte(s, pos);
                pos += 2;
            } while (b & 0x80);
        }
        std::string key(s.substr(start, pos - start));
        // The digit check lets lower case through, but the map compares keys exactly, so they are
        // stored in upper case.
        for (char &c : key)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
        if (pos + 2 > s.size()) return false;
        uint64_t len = ref_byte(s, pos);
        pos += 2;
        // With the high bit set, the low seven bits give the number of length bytes that follow,
        // highest first: 82 03 CA is n = 2 and len = 0x03CA = 970.
        if (len & 0x80) {
            unsigned n = len & 0x7F;
            // Four length bytes at most keep len below 2^32, so that doubling it in the check
            // below cannot overflow.
            if (n > 4 || pos + 2 * n > s.size()) return false;
            len = 0;
            for (unsigned i = 0; i < n; ++i, pos += 2) len = len << 8 | ref_byte(s, pos);
        }
        // pos is never past the end here, so the subtraction cannot wrap.
        if (2 * len > s.size() - pos) return false;
        // An element of length zero is passed over and leaves no entry. A tag that comes twice
        // keeps its last non-empty value. When a later element is refused, those already stored
        // stay in out.
        if (len) out[std::move(key)] = std::string(s.substr(pos, 2 * len));
        pos += 2 * len;
    }
    return true;
}

// Encodes the length as element does, with one more form for values of 65,536 bytes and up; its
// three length bytes reach to 16 MiB less one.
void ref_append(std::string &out, const std::string &key, const std::string &value) {
    char len[32];
    std::size_t n = value.size() / 2;
    if (n < 128)
        std::snprintf(len, sizeof len, "%02zX", n);
    else if (n < 256)
        std::snprintf(len, sizeof len, "81%02zX", n);
    else if (n < 65536)
        std::snprintf(len, sizeof len, "82%04zX", n);
    else
        std::snprintf(len, sizeof len, "83%06zX", n);
    out += key;
    out += len;
    out += value;
}

// The elements come out in the map's iteration order, not in the order in which they were parsed.
std::string ref_output_all(const RefMap &m) {
    std::string out;
    for (const auto &[k, v] : m) ref_append(out, k, v);
    return out;
}

// Writes the elements in the order of the list and leaves out tags the map lacks. The lookup is
// exact, so the list must be in upper case.
std::string ref_output_list(const RefMap &m, std::string_view list) {
    std::string out;
    while (!list.empty()) {
        std::size_t bar = list.find('|');
        std::string key(list.substr(0, bar));
        auto it = m.find(key);
        if (it != m.end()) ref_append(out, it->first, it->second);
        // The last tag has no bar after it: find gives npos, substr has then taken the whole rest,
        // and the loop must end before bar + 1 wraps to zero.
        if (bar == std::string_view::npos) break;
        list.remove_prefix(bar + 1);
    }
    return out;
}

// ------------------------------------------------------------ parse

void BM_Parse_ktlv(benchmark::State &state) {
    const std::string &text = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        K_hash_dict_t *d = K_tlv_parse_tlv(text.c_str(), nullptr, 0);
        benchmark::DoNotOptimize(d);
        // Freeing is inside the timed loop, as it is in BM_Parse_ref, whose map is destroyed at
        // the end of each round.
        K_hash_dict_destroy(d);
    }
    // Counts characters of hex text, not decoded bytes: 20,000 a round for the third fixture,
    // whose 2,000 elements take 10 characters each.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kFixtureName[state.range(0)]);
}

void BM_Parse_ref(benchmark::State &state) {
    const std::string &text = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        RefMap m;
        bool ok = ref_parse(text, m);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(kFixtureName[state.range(0)]);
}

// Only the dictionary work a parse does (create, one insert per element,
// destroy), with keys and values split beforehand: the floor under
// BM_Parse_ktlv that kstd sets.
void BM_DictFill_kstd(benchmark::State &state) {
    K_hash_dict_t *parsed = K_tlv_parse_tlv(fixture(static_cast<int>(state.range(0))).c_str(), nullptr, 0);
    // Copies of the keys and values, so that they outlive the parsed dictionary, which is
    // destroyed before timing starts.
    std::vector<std::pair<std::string, std::string>> elements;
    std::size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(parsed, &pos, &k, &v)) elements.emplace_back(k, v);
    K_hash_dict_destroy(parsed);
    for (auto _ : state) {
        K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
        for (const auto &[key, value] : elements) K_hash_dict_insert_len(d, key.c_str(), value.data(), value.size());
        benchmark::DoNotOptimize(d);
        K_hash_dict_destroy(d);
    }
    state.SetLabel(kFixtureName[state.range(0)]);
}

// ------------------------------------------------------------ output

void BM_OutputAll_ktlv(benchmark::State &state) {
    K_hash_dict_t *d = K_tlv_parse_tlv(fixture(static_cast<int>(state.range(0))).c_str(), nullptr, 0);
    for (auto _ : state) {
        // A null list asks for every element, where BM_OutputList_ktlv passes the tags it wants.
        char *t = K_tlv_output_tlv(nullptr, d, nullptr, 0);
        benchmark::DoNotOptimize(t);
        K_free(t);
    }
    K_hash_dict_destroy(d);
    state.SetLabel(kFixtureName[state.range(0)]);
}

void BM_OutputAll_ref(benchmark::State &state) {
    RefMap m;
    ref_parse(fixture(static_cast<int>(state.range(0))), m);
    for (auto _ : state) {
        std::string t = ref_output_all(m);
        benchmark::DoNotOptimize(t);
    }
    state.SetLabel(kFixtureName[state.range(0)]);
}

// The list a driver sends to its host: ten tags of the ICC.
constexpr const char *kHostList = "9F02|9F03|9F26|82|9F36|9F10|9F37|95|9A|9C";

void BM_OutputList_ktlv(benchmark::State &state) {
    // Fixed to the ICC fixture, which has all ten tags of kHostList, so no lookup in the list
    // misses.
    K_hash_dict_t *d = K_tlv_parse_tlv(fixture(0).c_str(), nullptr, 0);
    for (auto _ : state) {
        char *t = K_tlv_output_tlv(kHostList, d, nullptr, 0);
        benchmark::DoNotOptimize(t);
        K_free(t);
    }
    K_hash_dict_destroy(d);
}

void BM_OutputList_ref(benchmark::State &state) {
    RefMap m;
    ref_parse(fixture(0), m);
    for (auto _ : state) {
        std::string t = ref_output_list(m, kHostList);
        benchmark::DoNotOptimize(t);
    }
}

// ------------------------------------------------------------- merge

// The ICC data with the host's answer merged in, as drivers do before
// completing the transaction.
void BM_Merge_ktlv(benchmark::State &state) {
    const std::string &a = fixture(0), &b = fixture(1);
    for (auto _ : state) {
        char *t = K_tlv_merge_tlv(a.c_str(), b.c_str(), nullptr, 0);
        benchmark::DoNotOptimize(t);
        K_free(t);
    }
}

void BM_Merge_ref(benchmark::State &state) {
    const std::string &a = fixture(0), &b = fixture(1);
    for (auto _ : state) {
        // Both texts are parsed in each round because K_tlv_merge_tlv also starts from text; the
        // parses belong to the cost compared.
        RefMap ma, mb;
        ref_parse(a, ma);
        ref_parse(b, mb);
        // The second text wins where both have a tag. The two fixtures share none, so 25 and 5
        // entries make 30. Moving the values is fine, as mb is dropped at the end of the round.
        for (auto &[k, v] : mb) ma[k] = std::move(v);
        std::string t = ref_output_all(ma);
        benchmark::DoNotOptimize(t);
    }
}

// ----------------------------------------------------------- lookups

const char *const kLookupTags[] = {"9F02", "5A", "9f26", "82", "9F36", "DF01", "57", "9F10", "8A", "5F2A"};

void BM_Lookup_ktlv(benchmark::State &state) {
    K_hash_dict_t *d = K_tlv_parse_tlv(fixture(0).c_str(), nullptr, 0);
    for (auto _ : state) {
        // Eight of the ten tags are in the ICC data; DF01 and 8A are not, so misses are timed too,
        // and 9f26 tests a lower-case tag.
        for (const char *tag : kLookupTags) benchmark::DoNotOptimize(K_tlv_tag_get_data_raw(d, tag));
    }
    K_hash_dict_destroy(d);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kLookupTags)));
}

// The same lookups straight on the kstd dictionary, to tell its share from ours.
void BM_Lookup_kstd_dict(benchmark::State &state) {
    K_hash_dict_t *d = K_tlv_parse_tlv(fixture(0).c_str(), nullptr, 0);
    for (auto _ : state) {
        for (const char *tag : kLookupTags) benchmark::DoNotOptimize(K_hash_dict_get(d, tag));
    }
    K_hash_dict_destroy(d);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kLookupTags)));
}

void BM_Lookup_ref(benchmark::State &state) {
    RefMap m;
    ref_parse(fixture(0), m);
    for (auto _ : state) {
        for (const char *tag : kLookupTags) {
            // The reference keys are upper case: a caller's tag must be too.
            std::string key(tag);
            // Building and folding the key is timed on purpose: a caller of the plain map would
            // have to do it for each lookup.
            for (char &c : key)
                if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
            auto it = m.find(key);
            benchmark::DoNotOptimize(it == m.end() ? nullptr : it->second.c_str());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kLookupTags)));
}

// Tag table: bisection of the sorted table against a hash map of it.
const char *const kTableTags[] = {"9F02", "5A", "9f26", "82", "9F36", "DF01", "57", "9F6E", "42", "BF0C"};

void BM_TagName_ktlv(benchmark::State &state) {
    for (auto _ : state) {
        for (const char *tag : kTableTags) benchmark::DoNotOptimize(K_tlv_tag_name(tag));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kTableTags)));
}

void BM_TagName_ref(benchmark::State &state) {
    std::unordered_map<std::string, const char *> table;
    char tag[8];
    // Fills the map by asking K_tlv_tag_name for every one- and two-byte tag, before timing
    // starts: 0x5A is tried as "5A", 0x9F02 as "9F02". Longer tags are not covered, so kTableTags
    // must not name one.
    for (unsigned t = 1; t <= 0xFFFF; ++t) {
        std::snprintf(tag, sizeof tag, t <= 0xFF ? "%02X" : "%04X", t);
        if (const char *name = K_tlv_tag_name(tag)) table.emplace(tag, name);
    }
    for (auto _ : state) {
        for (const char *t : kTableTags) {
            std::string key(t);
            for (char &c : key)
                if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
            auto it = table.find(key);
            benchmark::DoNotOptimize(it == table.end() ? nullptr : it->second);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * std::size(kTableTags)));
}

// --------------------------------------------------- dump and typed values

void BM_Dump_ktlv(benchmark::State &state) {
    K_hash_dict_t *d = K_tlv_parse_tlv(fixture(0).c_str(), nullptr, 0);
    for (auto _ : state) {
        char *t = K_tlv_dump_tags(d);
        benchmark::DoNotOptimize(t);
        K_free(t);
    }
    K_hash_dict_destroy(d);
}

void BM_InsertMoney_ktlv(benchmark::State &state) {
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    // The dictionary is kept over all rounds and the same tag is written each time, so after the
    // first round this does not time filling an empty dictionary.
    for (auto _ : state) benchmark::DoNotOptimize(K_tlv_tag_insert_money(d, "9F02", "1234.56", nullptr, 0));
    K_hash_dict_destroy(d);
}

void BM_GetData_ktlv(benchmark::State &state) {
    K_hash_dict_t *d = K_tlv_parse_tlv(fixture(0).c_str(), nullptr, 0);
    char out[256];
    for (auto _ : state) {
        // Three kinds of value: an amount in digits, binary card data and text. All three calls
        // are given the same buffer.
        K_tlv_tag_get_data(d, "9F02", out, sizeof out);
        K_tlv_tag_get_data(d, "57", out, sizeof out);
        K_tlv_tag_get_data(d, "50", out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    K_hash_dict_destroy(d);
}

}  // namespace

// The arguments 0 to 2 arrive as state.range(0) and choose the fixture; a text added there needs a
// name in kFixtureName and a higher bound here.
BENCHMARK(BM_Parse_ktlv)->DenseRange(0, 2);
BENCHMARK(BM_Parse_ref)->DenseRange(0, 2);
BENCHMARK(BM_DictFill_kstd)->DenseRange(0, 2);
BENCHMARK(BM_OutputAll_ktlv)->DenseRange(0, 2);
BENCHMARK(BM_OutputAll_ref)->DenseRange(0, 2);
// From here on no argument is passed: these benchmarks name their fixtures themselves or use none,
// and must not read state.range(0).
BENCHMARK(BM_OutputList_ktlv);
BENCHMARK(BM_OutputList_ref);
BENCHMARK(BM_Merge_ktlv);
BENCHMARK(BM_Merge_ref);
BENCHMARK(BM_Lookup_ktlv);
BENCHMARK(BM_Lookup_kstd_dict);
BENCHMARK(BM_Lookup_ref);
BENCHMARK(BM_TagName_ktlv);
BENCHMARK(BM_TagName_ref);
BENCHMARK(BM_Dump_ktlv);
BENCHMARK(BM_InsertMoney_ktlv);
BENCHMARK(BM_GetData_ktlv);
