// Constant data the simulator answers with: the merchant's card types, the
// EMV applications, the schemes' terminal action codes and contactless
// limits, the CA public keys, and the default user permissions. The rows
// live in tables.cpp, one per line.
#ifndef KALVEX_SIM_TABLES_H
#define KALVEX_SIM_TABLES_H

#include <cstddef>

namespace ksim {

// A card type the merchant may take (admin/merchinfo/cardparams rows).
struct CardTypeRow {
    const char *cardtype;
    const char *auth_merchid; // merchant number at the processor
    const char *auth_proc;    // processor
    const char *emv;          // '|' list of CONTACT, CONTACTLESS; "" for none
    bool by_default;          // in the default merchant's list
};

// An EMV application (termload/aidlist rows and the AID rows of
// termload/cardparams).
struct AidRow {
    const char *aid;
    const char *cardtype;     // the card type that brings it in
    const char *description;
    const char *aid_version;
    const char *partial_matching;
    bool contactless;         // also offered contactless
};

// Per payment scheme (RID): action codes and contactless settings.
struct SchemeRow {
    const char *rid;
    const char *tac_default;
    const char *tac_deny;
    const char *tac_online;
    const char *ctls_floor_limit;
    const char *ctls_nocvm_limit;
    const char *ctls_default_udol;
    const char *ctls_msr_aid_version;
    const char *ctls_aid_version_list;
    const char *term_trans_info;
};

// A CA public key; its modulus is derived from the row (see capk_modulus).
struct CapkRow {
    const char *rid;
    const char *key_index;
    unsigned modulus_bytes;
    const char *exponent;
};

extern const CardTypeRow cardtype_rows[];
extern const size_t cardtype_row_count;
extern const AidRow aid_rows[];
extern const size_t aid_row_count;
extern const SchemeRow scheme_rows[];
extern const size_t scheme_row_count;
extern const CapkRow capk_rows[];
extern const size_t capk_row_count;

// Default getperms lists of a user.
extern const char default_trantypes[];
extern const char default_admintypes[];

// Header of the termload/cardparams CSV: rid_or_aid, is_contactless and the
// twenty card-parameter columns.
extern const char *const cardparam_columns[];
extern const size_t cardparam_column_count;

}  // namespace ksim

#endif
