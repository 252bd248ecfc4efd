/* kd_load: the EMV load configuration a payment device is loaded with:
 * terminal-wide, per-RID and per-AID EMV fields for the contact and the
 * contactless interface, the CA public keys, and the configuration fields of
 * the library's own prompts (tip and cashback lists, limits, idle message).
 *
 * Values are texts throughout (hexadecimal or decimal, as the payment server
 * sends them); the object stores them as given and never interprets them.
 *
 * Keys:
 * - a RID is exactly 10 characters; an AID is longer than 10 and its RID is
 *   its first 10 characters; an empty or NULL AID argument means the global
 *   (terminal-wide) level; a non-empty key shorter than 10 characters is
 *   invalid (setters ignore it, readers find nothing);
 * - RIDs, AIDs and CA key indexes are hexadecimal, so they compare without
 *   regard to letter case ("a000000003" and "A000000003" are one RID); the
 *   spelling first stored is kept.
 *
 * Ownership: a KD_load_t belongs to whoever created or duplicated it and is
 * freed with KD_load_destroy. Texts passed in are copied.
 *
 * Threads: an object is used by one thread at a time. */
#ifndef KDEVICES_KD_LOAD_H
#define KDEVICES_KD_LOAD_H

#include <stdint.h>

/* Marks the functions the library exports (same definition as kdevices.h). */
#ifndef KD_API
#define KD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An EMV load configuration (opaque). */
typedef struct KD_load KD_load_t;

/* EMV field ids; the comment is the payment server's column name. */
typedef enum {
    KD_EMVFIELD_DESCRIPTION = 1,             /* description                       */
    KD_EMVFIELD_COUNTRYCODE = 2,             /* countrycode                       */
    KD_EMVFIELD_CURRENCYCODE = 3,            /* currencycode                      */
    KD_EMVFIELD_CURRENCYEXP = 4,             /* currencyexp                       */
    KD_EMVFIELD_OFFLINE_FLOOR_LIMIT = 5,     /* offline_floor_limit               */
    KD_EMVFIELD_CTLS_FLOOR_LIMIT = 6,        /* ctls_floor_limit                  */
    KD_EMVFIELD_CTLS_NOCVM_LIMIT = 7,        /* ctls_nocvm_limit                  */
    KD_EMVFIELD_TERMTYPE = 8,                /* termtype                          */
    KD_EMVFIELD_TERMCAPS = 9,                /* termcaps (3 bytes as 6 hex chars) */
    KD_EMVFIELD_ADDLTERMCAPS = 10,           /* addltermcaps                      */
    KD_EMVFIELD_DEFAULT_TDOL = 11,           /* default_tdol                      */
    KD_EMVFIELD_DEFAULT_DDOL = 12,           /* default_ddol                      */
    KD_EMVFIELD_TARGET_PERCENT_RANDOM = 13,  /* target_percent_random             */
    KD_EMVFIELD_THRESHOLD_VALUE_BIASED = 14, /* threshold_value_biased            */
    KD_EMVFIELD_MAX_PERCENT_BIASED = 15,     /* max_percent_biased                */
    KD_EMVFIELD_TAC_DEFAULT = 16,            /* tac_default                       */
    KD_EMVFIELD_TAC_ONLINE = 17,             /* tac_online                        */
    KD_EMVFIELD_TAC_DENY = 18,               /* tac_deny                          */
    KD_EMVFIELD_PARTIAL_MATCHING = 19,       /* partial_matching                  */
    KD_EMVFIELD_AID_VERSION = 20,            /* aid_version                       */
    KD_EMVFIELD_MERCH_TYPE_IND = 21,         /* merch_type_ind                    */
    KD_EMVFIELD_TERM_TRANS_INFO = 22,        /* term_trans_info                   */
    KD_EMVFIELD_TERM_CTLS_RCPT_REQ = 23,     /* term_ctls_rcpt_req                */
    KD_EMVFIELD_TERM_OPTION_STATUS = 24,     /* term_option_status                */
    KD_EMVFIELD_CTLS_DEFAULT_UDOL = 25,      /* ctls_default_udol                 */
    KD_EMVFIELD_CTLS_MSR_AID_VERSION = 26,   /* ctls_msr_aid_version              */
    KD_EMVFIELD_CTLS_AID_VERSION_LIST = 27,  /* ctls_aid_version_list             */
    KD_EMVFIELD_INDUSTRY = 28,               /* merchant's industry letter (global) */
    KD_EMVFIELD_PINBYPASS_ALLOWED = 29,      /* pinbypass_allowed                 */
    KD_EMVFIELD_LOA_ID = 30,                 /* loa_id                            */
    KD_EMVFIELD_LOAD_ID = 31,                /* load identifier (global)          */
} KD_emvfield_t;

/* Configuration field ids. */
typedef enum {
    KD_CONFIGFIELD_TIP_PERCENTS = 1,     /* tip percentages, "|"-separated ("10|15|20|other") */
    KD_CONFIGFIELD_CASHBACK_AMOUNTS = 2, /* cashback amounts, "|"-separated                   */
    KD_CONFIGFIELD_CASHBACK_MAX = 3,     /* cashback maximum                                  */
    KD_CONFIGFIELD_NOCVM_FLOOR = 4,      /* no-CVM floor                                      */
    KD_CONFIGFIELD_IDLE_MESSAGE = 5,     /* device idle message                               */
} KD_configfield_t;

/* The interface argument of KD_load_set_emvfield: 0 contact, any other
 * value contactless. */
enum {
    KD_LOAD_CONTACT = 0,
    KD_LOAD_CONTACTLESS = 1,
};

/* A new empty configuration (caller frees with KD_load_destroy); NULL when
 * out of memory. */
KD_API KD_load_t *KD_load_create(void);

/* Frees the configuration with everything in it. NULL is ignored. */
KD_API void KD_load_destroy(KD_load_t *load);

/* A deep copy (caller frees with KD_load_destroy); NULL for NULL or when out
 * of memory. */
KD_API KD_load_t *KD_load_duplicate(const KD_load_t *load);

/* Sets one EMV field.
 * aid: NULL or "" for the global level, a RID (10 characters) for the RID
 *      level, a longer AID for the AID level; a shorter non-empty text is
 *      ignored.
 * id: the field id (KD_emvfield_t).
 * value: the text to store, replacing an older one; NULL or "" removes the
 *      field from that level.
 * iface: KD_LOAD_CONTACT or KD_LOAD_CONTACTLESS (any non-zero value); the
 *      global level is one table for both interfaces.
 * Nothing happens for a NULL object. */
KD_API void KD_load_set_emvfield(KD_load_t *load, const char *aid, uint64_t id, const char *value,
                                 uint32_t iface);

/* Sets one configuration field (KD_configfield_t): value is stored,
 * replacing an older one ("" is stored too); NULL clears the field. Nothing
 * happens for a NULL object. */
KD_API void KD_load_set_configfield(KD_load_t *load, uint64_t id, const char *value);

/* Adds a CA public key, replacing any key with the same RID and index.
 * rid: exactly 10 characters; index, modulus, exponent, checksum: non-empty
 * texts (hexadecimal as the payment server sends them).
 * Returns 1 when added, 0 when refused (NULL object, a RID that is not 10
 * characters long, a NULL or empty text); a refusal changes nothing. */
KD_API int KD_load_add_capk(KD_load_t *load, const char *rid, const char *index, const char *modulus,
                            const char *exponent, const char *checksum);

/* Merges src into *dest. When *dest is NULL it receives a copy of src
 * (caller frees it with KD_load_destroy). Otherwise every field, key and
 * configuration field of src is set on *dest: src's values win, CA keys
 * with the same RID and index are replaced, and nothing of *dest is
 * removed. Nothing happens when dest or src is NULL. */
KD_API void KD_load_merge(KD_load_t **dest, const KD_load_t *src);

#ifdef __cplusplus
}
#endif

#endif
