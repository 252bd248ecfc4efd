// Readers of the EMV load configuration (KD_load_t) for the drivers and the
// framework: field lookups with their fallback from AID to RID to global
// level, the lists of RIDs, AIDs, field ids and CA keys, and whether
// configuration exists for an interface.
//
// Conventions: every reader accepts a NULL object and NULL keys and then
// finds nothing. Texts returned are owned by the object and stay valid until
// that entry changes or the object is destroyed. Lists returned are new;
// the caller destroys them (K_list_str_destroy, K_list_u64_destroy). A list
// is never empty: "none" is NULL. Lists are in ascending order of their keys
// (RIDs, AIDs and key indexes compared without regard to case, field ids by
// number).
#ifndef KDEVICES_LOAD_H
#define KDEVICES_LOAD_H

#include <cstdint>

#include "kdevices/kd_load.h"
#include "kstd/containers.h"

// Interface flags of load_get_aid_list.
enum : uint32_t {
    LOAD_AIDS_CONTACT = 1,
    LOAD_AIDS_CTLS = 2,
    LOAD_AIDS_BOTH = 3,
};

// The value of field id for aid, taken from the most specific level that has
// it. aid: NULL or "" for the global value; a RID (10 characters) starts at
// the RID level; a longer AID at its own level; a shorter non-empty text
// finds nothing. With ctls_first set each of the AID and RID levels is
// searched in its contactless table and then its contact table; without it
// in the contact table only. Last comes the global value. NULL when unset.
const char *load_get_emvfield(const KD_load_t *load, const char *aid, uint64_t id, uint32_t ctls_first);

// The configuration field's text (KD_configfield_t), or NULL when unset.
const char *load_get_configfield(const KD_load_t *load, uint64_t id);

// The RIDs that have AID or RID-level fields, or NULL when none.
K_list_str_t *load_get_rid_list(const KD_load_t *load);

// The AIDs under rid (exactly 10 characters): with LOAD_AIDS_CONTACT its
// contact AIDs, with LOAD_AIDS_CTLS its contactless AIDs, with both the
// contact ones followed by the contactless ones (an AID configured for both
// interfaces appears twice). NULL when none or for an invalid RID.
K_list_str_t *load_get_aid_list(const KD_load_t *load, const char *rid, uint32_t flags);

// The field ids set at exactly that level (no fallback): aid NULL or "" for
// the global level (ctls is then ignored), a RID for its RID-level table, an
// AID for its own table, of the contact (ctls 0) or contactless interface.
// NULL when none.
K_list_u64_t *load_get_field_ids(const KD_load_t *load, const char *aid, uint32_t ctls);

// 1 when configuration exists for the interface, else 0.
// aid NULL or "": the object has any: the global offline floor limit
//   (contact) or contactless floor limit (contactless) is set, or some RID
//   has an AID or RID-level field of that interface.
// An AID: its own table of the interface has a field, or else its RID's.
// A RID: its RID-level table of the interface has a field.
int load_has_contact_config(const KD_load_t *load, const char *aid);
int load_has_ctls_config(const KD_load_t *load, const char *aid);

// The RIDs that have CA public keys, or NULL when none.
K_list_str_t *load_get_capk_rid_list(const KD_load_t *load);

// The key indexes of rid's CA public keys, or NULL when none.
K_list_str_t *load_get_capk_index_list(const KD_load_t *load, const char *rid);

// A CA public key's modulus, exponent and checksum as stored (hexadecimal
// text), or NULL when there is no such key.
const char *load_get_capk_modulus(const KD_load_t *load, const char *rid, const char *index);
const char *load_get_capk_exponent(const KD_load_t *load, const char *rid, const char *index);
const char *load_get_capk_checksum(const KD_load_t *load, const char *rid, const char *index);

#endif
