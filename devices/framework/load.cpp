// The EMV load configuration object: global, RID-level and AID-level EMV
// fields per interface, CA public keys by RID and index, configuration
// fields, and the readers the drivers build their device's configuration
// from.
//
// Invariant: no table is ever empty. A RID record exists only while it holds
// a field, an AID table only while it holds a field, a CA key table only
// while it holds a key. The setters keep it (they create a table only to put
// a value in it and drop what a removal leaves empty), so a copy made by
// merging into an empty object is the same as the original, and "has
// configuration" can be answered from the presence of a table.
#include "load.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Hexadecimal keys (RIDs, AIDs, key indexes) compare without regard to case.
struct ICaseLess {
    using is_transparent = void;
    // Folds ASCII letters only, so 'A' (65) becomes 'a' (97) while digits and other bytes pass
    // through. The result does not depend on the locale.
    static unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
    // Keys that differ only in case are equivalent here, so "a000000003" finds an entry stored as
    // "A000000003". Any change must keep this a strict ordering, because the maps rely on it.
    bool operator()(std::string_view a, std::string_view b) const
    {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const unsigned char x = fold(static_cast<unsigned char>(a[i]));
            const unsigned char y = fold(static_cast<unsigned char>(b[i]));
            if (x != y)
                return x < y;
        }
        // With equal leading characters the shorter key sorts first, which puts "A0000000031010"
        // before "A000000003101001".
        return a.size() < b.size();
    }
};

using FieldTable = std::map<uint64_t, std::string>;
using AidTables = std::map<std::string, FieldTable, ICaseLess>;

// Everything set under one RID, kept apart by interface. The AID tables are keyed by the full AID,
// including its leading RID characters.
struct LoadRid {
    AidTables contact_aids;     // AID -> its contact fields
    AidTables ctls_aids;        // AID -> its contactless fields
    FieldTable contact_fields;  // RID-level contact fields
    FieldTable ctls_fields;     // RID-level contactless fields

    bool empty() const { return contact_aids.empty() && ctls_aids.empty() && contact_fields.empty() && ctls_fields.empty(); }
    // These selectors take false for contact and true for contactless, so that the setters and
    // readers need one code path for both interfaces.
    AidTables &aids(bool ctls) { return ctls ? ctls_aids : contact_aids; }
    const AidTables &aids(bool ctls) const { return ctls ? ctls_aids : contact_aids; }
    FieldTable &fields(bool ctls) { return ctls ? ctls_fields : contact_fields; }
    const FieldTable &fields(bool ctls) const { return ctls ? ctls_fields : contact_fields; }
};

// Repeats the RID and index that are also map keys, in the spelling given when the key was added.
// merge_into passes these copies back to add_capk.
struct LoadCapk {
    std::string rid;
    std::string key_index;
    std::string modulus;
    std::string exponent;
    std::string checksum;
};

using CapkTable = std::map<std::string, LoadCapk, ICaseLess>;  // key index -> key

// A RID is 5 bytes, hence 10 hexadecimal characters.
constexpr size_t rid_len = 10;

// Which level a key argument names.
enum class Level { global, rid, aid, invalid };

// Judges by length alone and does not check that the characters are hexadecimal: "A000000003" (10)
// is a RID, "A0000000031010" (14) an AID, "A0000" (5) invalid, and NULL or "" global.
Level classify(const char *key)
{
    if (!key || !*key)
        return Level::global;
    const size_t len = std::strlen(key);
    if (len < rid_len)
        return Level::invalid;
    return len == rid_len ? Level::rid : Level::aid;
}

// Needs at least 10 characters, so call it only after classify has returned rid or aid. The view
// points into the caller's text and must not outlive it.
std::string_view rid_of(const char *key) { return std::string_view(key, rid_len); }

// Hands out the stored string's own buffer, not a copy. NULL means unset, whereas a configuration
// field stored as "" comes back as an empty text.
const char *find_value(const FieldTable &t, uint64_t id)
{
    auto it = t.find(id);
    return it == t.end() ? nullptr : it->second.c_str();
}

// Works for const and non-const maps; the returned pointer takes the constness of the map. It
// stays valid while other entries come and go, since std::map does not move its nodes.
template <typename Map>
auto *find_in(Map &m, std::string_view key)
{
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

// NULL and "" both count as no value. For an EMV field that means removal, for a CA key part it
// means the key is refused.
bool has_value(const char *value) { return value && *value; }

}  // namespace

// Fields and CA keys are held independently: a RID may have keys in capks without a record in
// rids, and the other way round.
struct KD_load {
    std::map<std::string, LoadRid, ICaseLess> rids;                // RID -> its AID and RID-level fields
    FieldTable emv_fields;                                         // global EMV fields
    std::map<std::string, CapkTable, ICaseLess> capks;             // RID -> its CA public keys
    FieldTable config_fields;                                      // KD_configfield_t values
};

namespace {

LoadRid *find_rid(KD_load_t *load, std::string_view rid) { return find_in(load->rids, rid); }
const LoadRid *find_rid(const KD_load_t *load, std::string_view rid) { return find_in(load->rids, rid); }

// Drops the RID record when nothing is left in it.
void prune_rid(KD_load_t *load, std::string_view rid)
{
    // Does nothing when the RID is absent or still holds a field of either interface, so it can be
    // called after any removal.
    auto it = load->rids.find(rid);
    if (it != load->rids.end() && it->second.empty())
        load->rids.erase(it);
}

// Sets the field at the level the key names, or removes it when the value is NULL or "". It may
// throw when memory runs out, so exported functions must catch.
void set_emvfield(KD_load_t *load, const char *aid, uint64_t id, const char *value, bool ctls)
{
    const Level level = classify(aid);
    // A key too short to be a RID is ignored; it must not reach rid_of, which would read past its
    // end.
    if (level == Level::invalid)
        return;
    if (level == Level::global) {
        if (has_value(value))
            load->emv_fields.insert_or_assign(id, std::string(value));
        else
            load->emv_fields.erase(id);
        return;
    }
    const std::string_view rid = rid_of(aid);
    if (!has_value(value)) {
        // Removal: touch only what exists, and drop what it leaves empty.
        LoadRid *rec = find_rid(load, rid);
        if (!rec)
            return;
        if (level == Level::rid) {
            rec->fields(ctls).erase(id);
        } else {
            AidTables &aids = rec->aids(ctls);
            auto it = aids.find(std::string_view(aid));
            if (it != aids.end()) {
                it->second.erase(id);
                // Removal cascades upwards. Erasing the last field of a RID's only AID empties the
                // AID's table, which is dropped here, and then prune_rid drops the RID record if
                // nothing else is in it.
                if (it->second.empty())
                    aids.erase(it);
            }
        }
        prune_rid(load, rid);
        return;
    }
    try {
        // An existing record is reused under the spelling it was first stored with; a new one
        // starts empty and must receive its value below.
        auto rit = load->rids.find(rid);
        if (rit == load->rids.end())
            rit = load->rids.emplace(std::string(rid), LoadRid{}).first;
        if (level == Level::rid) {
            rit->second.fields(ctls).insert_or_assign(id, std::string(value));
        } else {
            AidTables &aids = rit->second.aids(ctls);
            auto ait = aids.find(std::string_view(aid));
            if (ait == aids.end())
                ait = aids.emplace(std::string(aid), FieldTable{}).first;
            ait->second.insert_or_assign(id, std::string(value));
        }
    } catch (...) {
        // Out of memory half-way: leave no empty table behind.
        auto rit = load->rids.find(rid);
        // If the AID's table was created but storing the value failed, that table is still empty
        // and goes first, since prune_rid keeps a record that has any AID entry. Tables that
        // already held fields are left alone.
        if (rit != load->rids.end() && level == Level::aid) {
            AidTables &aids = rit->second.aids(ctls);
            auto ait = aids.find(std::string_view(aid));
            if (ait != aids.end() && ait->second.empty())
                aids.erase(ait);
        }
        prune_rid(load, rid);
        throw;
    }
}

// Returns 1 when the key is stored, replacing one with the same RID and index, and 0 when an
// argument is refused. Running out of memory throws.
int add_capk(KD_load_t *load, const char *rid, const char *index, const char *modulus, const char *exponent,
             const char *checksum)
{
    // The RID must have exactly 10 characters, so a full AID is refused here rather than cut down
    // to its RID.
    if (!load || !rid || std::strlen(rid) != rid_len || !has_value(index) || !has_value(modulus) ||
        !has_value(exponent) || !has_value(checksum))
        return 0;
    // All texts are copied before the tables are touched, so a failed copy here leaves the object
    // unchanged.
    LoadCapk key{rid, index, modulus, exponent, checksum};
    std::string map_key = key.key_index;
    auto tit = load->capks.find(std::string_view(rid));
    if (tit == load->capks.end())
        tit = load->capks.emplace(std::string(rid), CapkTable{}).first;
    CapkTable &table = tit->second;
    if (auto old = table.find(std::string_view(index)); old != table.end()) {
        // Replace the key in its node (no allocation, so nothing can fail
        // half-way); the new spelling of the index comes with it.
        auto node = table.extract(old);
        // A map key can be changed only while its node is outside the map. The new index equals
        // the old one apart from case, so the node goes back into the slot it left.
        node.key() = std::move(map_key);
        node.mapped() = std::move(key);
        table.insert(std::move(node));
        return 1;
    }
    try {
        table.emplace(std::move(map_key), std::move(key));
    } catch (...) {
        // The table can be empty here only if it was created above for this key. Erasing it also
        // ends the life of the table reference.
        if (table.empty())
            load->capks.erase(tit);
        throw;
    }
    return 1;
}

// Source values win where both objects set the same field or key; whatever only the destination
// has is kept. Stored EMV values are never empty, so passing them to set_emvfield cannot turn into
// a removal.
void merge_into(KD_load_t *dst, const KD_load_t *src)
{
    // A RID new to the destination keeps the source's spelling, so that a
    // copy spells every key as its source does. Source records are never
    // empty, so the record created here is filled below.
    for (const auto &[rid, rec] : src->rids) {
        // Left to itself, set_emvfield would name a new record after the first 10 characters of
        // the AID. For a RID "A000000003" holding the AID "a0000000031010" that would change the
        // spelling to "a000000003".
        if (!find_rid(dst, rid))
            dst->rids.emplace(rid, LoadRid{});
        try {
            for (bool ctls : {false, true}) {
                for (const auto &[aid, fields] : rec.aids(ctls))
                    for (const auto &[id, value] : fields)
                        set_emvfield(dst, aid.c_str(), id, value.c_str(), ctls);
                for (const auto &[id, value] : rec.fields(ctls))
                    set_emvfield(dst, rid.c_str(), id, value.c_str(), ctls);
            }
        } catch (...) {
            prune_rid(dst, rid);
            throw;
        }
    }
    for (const auto &[id, value] : src->emv_fields)
        dst->emv_fields.insert_or_assign(id, value);
    for (const auto &[rid, table] : src->capks) {
        // Created here under the source table's spelling, because add_capk would use the RID kept
        // in the key, which may differ in case.
        if (!find_in(dst->capks, std::string_view(rid)))
            dst->capks.emplace(rid, CapkTable{});
        // The result needs no check: these texts passed the same tests when the source stored
        // them.
        for (const auto &[index, key] : table)
            add_capk(dst, key.rid.c_str(), key.key_index.c_str(), key.modulus.c_str(), key.exponent.c_str(),
                     key.checksum.c_str());
    }
    for (const auto &[id, value] : src->config_fields)
        dst->config_fields.insert_or_assign(id, value);
}

// Lists for the callers: new kstd lists, NULL instead of an empty one.
struct StrList {
    K_list_str_t *list = K_list_str_create(K_LIST_ORDERED);
    ~StrList() { K_list_str_destroy(list); }
    // False covers both a list that could not be created and a failed append. The reader then
    // returns NULL and the destructor disposes of the partial list.
    bool add(const std::string &s) { return list && K_list_str_append(list, s.c_str()) == K_OK; }
    // Swapping leaves NULL in the member, so the destructor does not destroy the list now owned by
    // the caller. An empty list stays behind and is destroyed.
    K_list_str_t *release()
    {
        K_list_str_t *out = nullptr;
        if (list && K_list_str_count(list) > 0)
            std::swap(out, list);
        return out;
    }
};

// The length of the RID is not checked: add_capk stores 10-character RIDs only, so any other
// length simply finds nothing.
const CapkTable *find_capks(const KD_load_t *load, const char *rid)
{
    if (!load || !rid)
        return nullptr;
    return find_in(load->capks, std::string_view(rid));
}

const LoadCapk *find_capk(const KD_load_t *load, const char *rid, const char *index)
{
    const CapkTable *table = find_capks(load, rid);
    if (!table || !index)
        return nullptr;
    return find_in(*table, std::string_view(index));
}

int has_config(const KD_load_t *load, const char *aid, bool ctls)
{
    if (!load)
        return 0;
    switch (classify(aid)) {
    case Level::global:
        // Of the global fields only the interface's floor limit counts; other global fields alone
        // do not make a configuration.
        if (load->emv_fields.count(ctls ? KD_EMVFIELD_CTLS_FLOOR_LIMIT : KD_EMVFIELD_OFFLINE_FLOOR_LIMIT))
            return 1;
        // A RID record may exist for the other interface alone, so its presence proves nothing and
        // the tables of this interface are tested.
        for (const auto &[rid, rec] : load->rids)
            if (!rec.aids(ctls).empty() || !rec.fields(ctls).empty())
                return 1;
        return 0;
    case Level::aid: {
        const LoadRid *rec = find_rid(load, rid_of(aid));
        if (!rec)
            return 0;
        // Finding the AID's table is enough, as it cannot be empty. An AID without one still
        // counts when its RID has fields for the interface, but the global level is not consulted.
        return find_in(rec->aids(ctls), std::string_view(aid)) || !rec->fields(ctls).empty() ? 1 : 0;
    }
    case Level::rid: {
        const LoadRid *rec = find_rid(load, rid_of(aid));
        return rec && !rec->fields(ctls).empty() ? 1 : 0;
    }
    case Level::invalid:
        break;
    }
    return 0;
}

}  // namespace

// ------------------------------------------------------------------ exports

extern "C" KD_API KD_load_t *KD_load_create(void)
{
    // Exceptions must not cross the C interface, so running out of memory becomes NULL.
    try {
        return std::make_unique<KD_load>().release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" KD_API void KD_load_destroy(KD_load_t *load)
{
    std::unique_ptr<KD_load> owned(load);
}

extern "C" KD_API KD_load_t *KD_load_duplicate(const KD_load_t *load)
{
    if (!load)
        return nullptr;
    try {
        // The unique_ptr frees a half-made copy if the merge throws, so the caller gets a complete
        // copy or NULL.
        auto copy = std::make_unique<KD_load>();
        merge_into(copy.get(), load);
        return copy.release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" KD_API void KD_load_set_emvfield(KD_load_t *load, const char *aid, uint64_t id, const char *value,
                                            uint32_t iface)
{
    if (!load)
        return;
    try {
        // Any non-zero interface selects contactless. For a global key the interface has no
        // effect.
        set_emvfield(load, aid, id, value, iface != 0);
    } catch (...) {
        // Out of memory: the field is not set; the object stays consistent.
    }
}

extern "C" KD_API void KD_load_set_configfield(KD_load_t *load, uint64_t id, const char *value)
{
    if (!load)
        return;
    // Unlike EMV fields, only NULL removes here; "" is stored as a value.
    if (!value) {
        load->config_fields.erase(id);
        return;
    }
    try {
        load->config_fields.insert_or_assign(id, std::string(value));
    } catch (...) {
    }
}

extern "C" KD_API int KD_load_add_capk(KD_load_t *load, const char *rid, const char *index, const char *modulus,
                                       const char *exponent, const char *checksum)
{
    // The caller sees 0 both for refused arguments and for lack of memory.
    try {
        return add_capk(load, rid, index, modulus, exponent, checksum);
    } catch (...) {
        return 0;
    }
}

extern "C" KD_API void KD_load_merge(KD_load_t **dest, const KD_load_t *src)
{
    // Merging an object into itself would gain nothing and would alter the tables being walked,
    // for example when add_capk takes a node out of the map.
    if (!dest || !src || *dest == src)
        return;
    // With no destination yet, the caller receives a new object to destroy, or still has NULL if
    // the copy fails.
    if (!*dest) {
        *dest = KD_load_duplicate(src);
        return;
    }
    try {
        merge_into(*dest, src);
    } catch (...) {
        // Out of memory: what was merged so far stays; nothing was removed.
    }
}

// ------------------------------------------------------------------ readers

const char *load_get_emvfield(const KD_load_t *load, const char *aid, uint64_t id, uint32_t ctls_first)
{
    if (!load)
        return nullptr;
    const Level level = classify(aid);
    // A short key ends the search here and does not fall back to the global value.
    if (level == Level::invalid)
        return nullptr;
    // Level outranks interface. With ctls_first, "A0000000031010" is looked up in its contactless
    // table, its contact table, the contactless and contact fields of "A000000003", then the
    // global fields; so an AID's contact value beats a RID's contactless one.
    if (level != Level::global) {
        if (const LoadRid *rec = find_rid(load, rid_of(aid))) {
            if (level == Level::aid) {
                if (ctls_first) {
                    if (const FieldTable *t = find_in(rec->ctls_aids, std::string_view(aid)))
                        if (const char *v = find_value(*t, id))
                            return v;
                }
                if (const FieldTable *t = find_in(rec->contact_aids, std::string_view(aid)))
                    if (const char *v = find_value(*t, id))
                        return v;
            }
            if (ctls_first)
                if (const char *v = find_value(rec->ctls_fields, id))
                    return v;
            if (const char *v = find_value(rec->contact_fields, id))
                return v;
        }
    }
    return find_value(load->emv_fields, id);
}

const char *load_get_configfield(const KD_load_t *load, uint64_t id)
{
    return load ? find_value(load->config_fields, id) : nullptr;
}

K_list_str_t *load_get_rid_list(const KD_load_t *load)
{
    if (!load)
        return nullptr;
    StrList out;
    // RIDs that have CA keys but no fields do not appear here; load_get_capk_rid_list covers
    // those.
    for (const auto &[rid, rec] : load->rids)
        if (!out.add(rid))
            return nullptr;
    return out.release();
}

K_list_str_t *load_get_aid_list(const KD_load_t *load, const char *rid, uint32_t flags)
{
    if (!load || classify(rid) != Level::rid)
        return nullptr;
    const LoadRid *rec = find_rid(load, std::string_view(rid));
    if (!rec)
        return nullptr;
    StrList out;
    // The fixed order puts contact AIDs first whatever the flags, so the list is sorted within
    // each interface, not as a whole.
    for (bool ctls : {false, true}) {
        if (!(flags & (ctls ? LOAD_AIDS_CTLS : LOAD_AIDS_CONTACT)))
            continue;
        for (const auto &[aid, fields] : rec->aids(ctls))
            if (!out.add(aid))
                return nullptr;
    }
    return out.release();
}

K_list_u64_t *load_get_field_ids(const KD_load_t *load, const char *aid, uint32_t ctls)
{
    if (!load)
        return nullptr;
    const FieldTable *table = nullptr;
    switch (classify(aid)) {
    case Level::global:
        table = &load->emv_fields;
        break;
    case Level::rid:
        if (const LoadRid *rec = find_rid(load, rid_of(aid)))
            table = &rec->fields(ctls != 0);
        break;
    case Level::aid:
        if (const LoadRid *rec = find_rid(load, rid_of(aid)))
            table = find_in(rec->aids(ctls != 0), std::string_view(aid));
        break;
    case Level::invalid:
        break;
    }
    // The global table may be empty, and so may a RID's table when its record exists for the other
    // interface or for AIDs only. Both must give NULL, not an empty list.
    if (!table || table->empty())
        return nullptr;
    K_list_u64_t *out = K_list_u64_create(K_LIST_ORDERED);
    if (!out)
        return nullptr;
    for (const auto &[id, value] : *table) {
        // This list has no owning wrapper like StrList, so a failed append must destroy it by
        // hand.
        if (K_list_u64_append(out, id) != K_OK) {
            K_list_u64_destroy(out);
            return nullptr;
        }
    }
    return out;
}

int load_has_contact_config(const KD_load_t *load, const char *aid) { return has_config(load, aid, false); }

int load_has_ctls_config(const KD_load_t *load, const char *aid) { return has_config(load, aid, true); }

K_list_str_t *load_get_capk_rid_list(const KD_load_t *load)
{
    if (!load)
        return nullptr;
    StrList out;
    for (const auto &[rid, table] : load->capks)
        if (!out.add(rid))
            return nullptr;
    return out.release();
}

K_list_str_t *load_get_capk_index_list(const KD_load_t *load, const char *rid)
{
    const CapkTable *table = find_capks(load, rid);
    if (!table)
        return nullptr;
    StrList out;
    for (const auto &[index, key] : *table)
        if (!out.add(index))
            return nullptr;
    return out.release();
}

const char *load_get_capk_modulus(const KD_load_t *load, const char *rid, const char *index)
{
    const LoadCapk *key = find_capk(load, rid, index);
    // Points into the stored key, so replacing the key under this index invalidates the text. A
    // key that exists never yields "", as add_capk refuses empty parts.
    return key ? key->modulus.c_str() : nullptr;
}

const char *load_get_capk_exponent(const KD_load_t *load, const char *rid, const char *index)
{
    const LoadCapk *key = find_capk(load, rid, index);
    return key ? key->exponent.c_str() : nullptr;
}

const char *load_get_capk_checksum(const KD_load_t *load, const char *rid, const char *index)
{
    const LoadCapk *key = find_capk(load, rid, index);
    return key ? key->checksum.c_str() : nullptr;
}
