/* The merchant-information cache: what a payment-server user may do and how
 * its merchant is set up, asked of the payment server (getperms,
 * cardparams, termparams) once per username and kept for 86400 s. The flow
 * flow_merchant_info fills the username's record piece by piece and ends by
 * giving the transaction its own deep copy (txn->flow.merchinfo), which
 * everything later reads through the accessors below; a cache reset during
 * a transaction does not touch that copy.
 *
 * Sets are case-insensitive dictionaries whose keys are the members (values
 * "1"). Every accessor taking a txn reads txn->flow.merchinfo and answers as if
 * everything were permitted when the transaction has none (a passthrough
 * that is not a payment loads none). Event-loop thread only. */
#ifndef PRAVINE_MERCHINFO_H
#define PRAVINE_MERCHINFO_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/sm.h"
#include "pravine/flows.h"
#include "pravine/merch.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* EMV interface bits of merchinfo_cardtype_emv. */
enum { MERCH_EMV_CONTACT = 0x1, MERCH_EMV_CONTACTLESS = 0x2 };

struct merchinfo {
    int64_t created;            /* when made or last emptied (Unix seconds)         */
    uint32_t perms_loaded;      /* getperms answer stored                           */
    uint32_t cardparams_loaded; /* cardparams answer stored                         */
    uint32_t termparams_loaded; /* termparams answer stored                         */
    uint32_t emv_contact;       /* some card type takes contact EMV                 */
    uint32_t emv_contactless;   /* some card type takes contactless EMV             */
    K_hash_dict_t *emv_by_cardtype; /* card type -> MERCH_EMV_* bits as decimal text */
    uint32_t industry;          /* industry code, 0 not set                         */
    uint32_t card_classes;      /* CARDCLASS_* bits the merchant takes              */
    uint32_t features;          /* MERCH_FEATURE_* bits                             */
    K_hash_dict_t *trantypes;   /* set: transaction types the user may run          */
    K_hash_dict_t *admintypes;  /* set: administrative types the user may run       */
    K_hash_dict_t *cardtypes;   /* set: card types the merchant takes               */
    K_hash_dict_t *merch_id_by_cardtype;   /* card type -> merchant number (last 4) */
    K_hash_dict_t *merch_proc_by_cardtype; /* card type -> processor               */
    uint32_t e2ekeys;           /* end-to-end keys in use                           */
    char *default_merch_id;     /* first merchant number seen, or NULL              */
    char *default_merch_proc;   /* first processor seen, or NULL                    */
    K_hash_dict_t *address;     /* merch_name, merch_addr1..3, merch_phone, merch_email, merch_url */
};

/* ------------------------------------------------------------------ cache */

void merchinfo_cache_init(void);
/* Empties the cache (after a configuration change). */
void merchinfo_cache_reset(void);
void merchinfo_cache_free(void);
/* Number of usernames in the cache (tests). */
size_t merchinfo_cache_count(void);

/* A zeroed record (empty dictionaries) with created = now; NULL without
 * memory. merchinfo_free destroys one (NULL ignored). */
merchinfo_t *merchinfo_new(void);
void merchinfo_free(merchinfo_t *info);
/* Empties a record (every field cleared, dictionaries emptied), created =
 * now. */
void merchinfo_clear(merchinfo_t *info);
/* The cached record of username, made empty on first use; NULL for a NULL
 * username. Owned by the cache. */
merchinfo_t *merchinfo_entry(const char *username);
/* A deep copy of the cached record (made if need be) with created = now;
 * NULL for a NULL username. */
merchinfo_t *merchinfo_copy(const char *username);
merchinfo_t *merchinfo_dup(const merchinfo_t *info);
/* Empties the request's username's record when it is older than 86400 s or
 * forced, unless kalvex/safd_comm is true. */
void merchinfo_expire(txn_t *txn, int forced);

/* -------------------------------------------------------- answers */

/* The three answers into a record. Each returns 1 when taken, else 0 with
 * the verbiage of the refusal in err (the caller's code is KALVEX_ERROR). */
int merchinfo_take_getperms(merchinfo_t *info, const char *csv, size_t len, char *err, size_t errlen);
int merchinfo_take_cardparams(merchinfo_t *info, const char *csv, size_t len, char *err, size_t errlen);
void merchinfo_take_termparams(merchinfo_t *info, const K_hash_dict_t *answer);

/* "Merchant info". */
K_state_machine_t *flow_merchant_info(void);

/* ------------------------------------------------------ accessors */

/* Industry table: code of a name (ignoring case; 0 unknown); name of the
 * transaction's industry (NULL for none). */
uint32_t industry_from_name(const char *name);
const char *industry_name(const txn_t *txn);

uint32_t merchinfo_card_classes(const txn_t *txn);   /* all bits without a record */
uint32_t merchinfo_features(const txn_t *txn);
uint32_t merchinfo_industry(const txn_t *txn);
int merchinfo_emv_contact(const txn_t *txn);          /* 1 without a record */
int merchinfo_emv_contactless(const txn_t *txn);
int merchinfo_e2ekeys(const txn_t *txn);
/* 1 when name is in trantypes / admintypes / cardtypes (1 without a record). */
int merchinfo_user_may(const txn_t *txn, const char *trantype);
int merchinfo_admin_may(const txn_t *txn, const char *admintype);
int merchinfo_takes_cardtype(const txn_t *txn, const char *cardtype);
/* MERCH_EMV_* bits of a card type (0 when it takes no EMV). */
uint32_t merchinfo_cardtype_emv(const txn_t *txn, const char *cardtype);
/* Merchant number / processor of a card type, else the defaults; NULL when
 * none. Owned by the record. */
const char *merchinfo_merch_id(const txn_t *txn, const char *cardtype);
const char *merchinfo_merch_proc(const txn_t *txn, const char *cardtype);
/* The merchant's address dictionary, NULL without a record. */
const K_hash_dict_t *merchinfo_address(const txn_t *txn);
/* Adds the address, merch_id and merch_proc (for the reply's cardtype) to
 * the reply. */
void merchinfo_add_reply_fields(txn_t *txn);

/* The device-load permission check: 1 when every applying row of the
 * permission table is in trantypes, else 0 with "Missing %s permission" in
 * err. */
int merchinfo_check_termload_perms(const txn_t *txn, char *err, size_t errlen);

/* KALVEX_ERROR "%s failed: %s" with name and the answer's verbiage, or
 * "Connection error" when it has none. */
void txn_set_server_failure(txn_t *txn, const char *name);

/* What the core's checks read (registered by flows_register_all). */
const merch_ops_t *merchinfo_ops(void);

#ifdef __cplusplus
}
#endif

#endif
