// Helpers for the load object tests: owning wrappers, list contents and a
// text dump of everything an object holds, read through its readers only.
#ifndef KD_LOAD_TEST_UTIL_H
#define KD_LOAD_TEST_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kdevices/kd_load.h"
#include "kstd/containers.h"
#include "load.h"

namespace kd_load_test {

struct LoadFree {
    void operator()(KD_load_t *l) const { KD_load_destroy(l); }
};
using Load = std::unique_ptr<KD_load_t, LoadFree>;

inline Load new_load() { return Load(KD_load_create()); }

// The entries of a string list (destroyed here); {} for NULL.
inline std::vector<std::string> take(K_list_str_t *l)
{
    std::vector<std::string> out;
    for (size_t i = 0; l && i < K_list_str_count(l); ++i)
        out.emplace_back(K_list_str_get(l, i));
    K_list_str_destroy(l);
    return out;
}

inline std::vector<uint64_t> take(K_list_u64_t *l)
{
    std::vector<uint64_t> out;
    for (size_t i = 0; l && i < K_list_u64_count(l); ++i)
        out.push_back(K_list_u64_get(l, i));
    K_list_u64_destroy(l);
    return out;
}

// A readable value: the text, or "<null>".
inline std::string str(const char *v) { return v ? std::string(v) : std::string("<null>"); }

inline void dump_fields(std::string &out, const KD_load_t *l, const char *key, uint32_t ctls)
{
    for (uint64_t id : take(load_get_field_ids(l, key, ctls))) {
        // The exact-level value is what load_get_emvfield finds first for
        // the interface that holds it.
        out += "  " + std::to_string(id) + "=" + str(load_get_emvfield(l, key, id, ctls)) + "\n";
    }
}

// Everything the object holds, level by level (readers only).
inline std::string dump(const KD_load_t *l)
{
    std::string out = "global:\n";
    dump_fields(out, l, nullptr, 0);
    for (const std::string &rid : take(load_get_rid_list(l))) {
        for (uint32_t ctls : {0u, 1u}) {
            out += "rid " + rid + (ctls ? " ctls" : " contact") + ":\n";
            dump_fields(out, l, rid.c_str(), ctls);
            for (const std::string &aid :
                 take(load_get_aid_list(l, rid.c_str(), ctls ? LOAD_AIDS_CTLS : LOAD_AIDS_CONTACT))) {
                out += " aid " + aid + ":\n";
                dump_fields(out, l, aid.c_str(), ctls);
            }
        }
    }
    for (const std::string &rid : take(load_get_capk_rid_list(l))) {
        for (const std::string &idx : take(load_get_capk_index_list(l, rid.c_str()))) {
            out += "capk " + rid + "/" + idx + " " + str(load_get_capk_modulus(l, rid.c_str(), idx.c_str())) + " " +
                   str(load_get_capk_exponent(l, rid.c_str(), idx.c_str())) + " " +
                   str(load_get_capk_checksum(l, rid.c_str(), idx.c_str())) + "\n";
        }
    }
    for (uint64_t id = 0; id <= 40; ++id)
        if (const char *v = load_get_configfield(l, id))
            out += "config " + std::to_string(id) + "=" + v + "\n";
    return out;
}

}  // namespace kd_load_test

#endif
