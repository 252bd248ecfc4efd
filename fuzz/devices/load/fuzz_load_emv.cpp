// Builds load objects from arbitrary payment-server style data and runs
// every reader and helper on them, and the chip-data and host-response
// helpers on arbitrary TLV text. Invariants: no crash, a value set is read
// back unchanged, a duplicate holds the same as its source, a failed chip
// data merge keeps the old value.
//
// Input: lines; the first byte of a line picks the operation, the rest is
// split at '|' into its arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emv_helpers.h"
#include "kstd/buf.h"
#include "kstd/containers.h"
#include "load.h"

namespace {

// Gives one piece more than there are separators, keeping empty ones: "a||b" yields "a", "", "b",
// and an empty string yields one empty piece. The operations below can therefore count on argument
// 0 being present.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return out;
        start = p + 1;
    }
}

// Stops with the line of the broken invariant.
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

[[noreturn]] void fail(int line)
{
    std::fprintf(stderr, "invariant broken at fuzz_load_emv.cpp:%d\n", line);
    std::abort();
}

// Null means the argument was left out, which is distinct from an empty one, so the library calls
// get both forms. The pointer belongs to the vector and is good only while that vector lives
// unchanged.
const char *arg(const std::vector<std::string> &a, size_t i) { return i < a.size() ? a[i].c_str() : nullptr; }

// Folds the argument's first byte into 0..39, so "5" (byte 53) becomes 13; a missing or empty
// argument gives 9. The bound must match the config field loop in dump, or fields set here would
// go uncompared.
uint64_t id_of(const std::vector<std::string> &a, size_t i)
{
    return i < a.size() && !a[i].empty() ? static_cast<uint8_t>(a[i][0]) % 40 : 9;
}

// Reads everything the object holds through its readers.
std::string dump(const KD_load_t *l)
{
    std::string out;
    // One pass over the fields of a single key, where a null key reads those kept under no RID or
    // AID. A null id list counts as empty, but an id that is listed must have a value.
    auto fields = [&](const char *key, uint32_t ctls) {
        K_list_u64_t *ids = load_get_field_ids(l, key, ctls);
        for (size_t i = 0; ids && i < K_list_u64_count(ids); ++i) {
            const char *v = load_get_emvfield(l, key, K_list_u64_get(ids, i), ctls);
            check(v != nullptr);
            out += std::to_string(K_list_u64_get(ids, i)) + "=" + v + ";";
        }
        K_list_u64_destroy(ids);
    };
    fields(nullptr, 0);
    K_list_str_t *rids = load_get_rid_list(l);
    for (size_t i = 0; rids && i < K_list_str_count(rids); ++i) {
        const char *rid = K_list_str_get(rids, i);
        out += std::string("R") + rid;
        for (uint32_t ctls : {0u, 1u}) {
            fields(rid, ctls);
            K_list_str_t *aids = load_get_aid_list(l, rid, ctls ? LOAD_AIDS_CTLS : LOAD_AIDS_CONTACT);
            for (size_t j = 0; aids && j < K_list_str_count(aids); ++j) {
                out += std::string("A") + K_list_str_get(aids, j);
                fields(K_list_str_get(aids, j), ctls);
            }
            K_list_str_destroy(aids);
        }
    }
    K_list_str_destroy(rids);
    K_list_str_t *krids = load_get_capk_rid_list(l);
    for (size_t i = 0; krids && i < K_list_str_count(krids); ++i) {
        const char *rid = K_list_str_get(krids, i);
        K_list_str_t *idx = load_get_capk_index_list(l, rid);
        // A RID taken from the key list must have an index list, so null is a broken invariant
        // here, unlike the lists above.
        check(idx != nullptr);
        for (size_t j = 0; j < K_list_str_count(idx); ++j) {
            const char *x = K_list_str_get(idx, j);
            out += std::string("K") + rid + x + load_get_capk_modulus(l, rid, x) + load_get_capk_exponent(l, rid, x) +
                   load_get_capk_checksum(l, rid, x);
        }
        K_list_str_destroy(idx);
    }
    K_list_str_destroy(krids);
    for (uint64_t id = 0; id < 40; ++id)
        if (const char *v = load_get_configfield(l, id))
            out += "C" + std::to_string(id) + "=" + v;
    return out;
}

void helpers(const KD_load_t *l, const char *aid)
{
    K_buf_t *b = K_buf_create(32);
    emv_build_ttq(l, aid, b);
    emv_build_reader_caps(l, aid, b);
    emv_build_ctls_caps8(l, aid, b);
    emv_ctls_config_byte(l, aid, b);
    // The four builders append to the same buffer, 17 bytes in total, whatever the load holds and
    // even when it is null.
    check(K_buf_len(b) == 4 + 4 + 8 + 1);
    K_buf_destroy(b);
    char hex[17];
    emv_build_ctls_caps8_hex(l, aid, hex, sizeof hex);
    char code[3];
    const char *letter = emv_txn_category_code(l, code, sizeof code);
    check(std::strlen(letter) == 1 && std::strlen(code) == 2);
    // An index far past the end of any value, to exercise the bounds check.
    emv_field_byte(l, aid, KD_EMVFIELD_TERMCAPS, 1, SIZE_MAX / 2);
    emv_rid_scheme(aid);
    emv_aid_supported(aid);
    load_has_contact_config(l, aid);
    load_has_ctls_config(l, aid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    // These three objects live through all the input lines, so each operation works on what the
    // earlier ones left behind.
    KD_load_t *load = KD_load_create();
    KD_load_t *other = nullptr;
    K_hash_dict_t *result = K_hash_dict_create(K_HASH_DICT_ICASE);
    for (const std::string &line : split(input, '\n')) {
        if (line.empty())
            continue;
        const std::vector<std::string> a = split(line.substr(1), '|');
        // The digits '0' to '7' (bytes 48 to 55) pick cases 0 to 7, which keeps seed inputs
        // readable.
        switch (line[0] % 8) {
        case 0: {  // set an EMV field and read it back
            // The flag is the low bit of the key's own first character: in "0A000000003|5|x" the
            // 'A' (0x41) gives 1, the id is 13 and the value is "x".
            const uint32_t ctls = line.size() > 1 && (line[1] & 1);
            KD_load_set_emvfield(load, arg(a, 0), id_of(a, 1), arg(a, 2), ctls);
            const char *key = arg(a, 0);
            const size_t klen = key ? std::strlen(key) : 0;
            const char *v = arg(a, 2);
            // Read-back is demanded only for a non-empty value under an empty key or one of at
            // least 10 characters, the length of a RID in hex; for other keys the set call just
            // must not crash.
            if (v && *v && (klen == 0 || klen >= 10)) {
                const char *got = load_get_emvfield(load, key, id_of(a, 1), ctls);
                check(got && std::strcmp(got, v) == 0);
            }
            break;
        }
        case 1:
            KD_load_set_configfield(load, id_of(a, 0), arg(a, 1));
            break;
        case 2:
            KD_load_add_capk(load, arg(a, 0), arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4));
            break;
        case 3:
            KD_load_merge(&other, load);
            break;
        case 4:
            helpers(load, arg(a, 0));
            // Until a case 3 line has run, this passes a null load, so the helpers must cope with
            // one.
            helpers(other, arg(a, 0));
            break;
        case 5:
            host_response_is_offline(arg(a, 0));
            break;
        case 6: {  // chip data: a failed merge keeps the old value
            const char *before = K_hash_dict_get(result, "icc");
            // Copied because the call below may replace the entry and leave the old pointer
            // dangling.
            const std::string old = before ? before : "";
            const bool had = before != nullptr;
            if (!op_result_set_icc(result, arg(a, 0), 1)) {
                const char *now = K_hash_dict_get(result, "icc");
                // A failure with nothing stored beforehand also breaks the invariant: the call may
                // fail only when there is an old value to keep.
                check(had && now && old == now);
            }
            break;
        }
        case 7:
            op_result_set_icc(result, arg(a, 0), 0);
            break;
        }
    }
    KD_load_t *copy = KD_load_duplicate(load);
    // Compares the dumps as text, so the copy must list its keys and ids in the same order as well
    // as hold equal values.
    check(dump(copy) == dump(load));
    KD_load_destroy(copy);
    KD_load_destroy(other);
    KD_load_destroy(load);
    K_hash_dict_destroy(result);
    return 0;
}
