/* Encrypted in-memory store: a name-to-value table for card data and
 * passwords whose values are held encrypted (AES-128-CBC, a fresh random IV
 * per value) under a random key drawn when the store is created; that key
 * never leaves the process. A value is decrypted into a fresh buffer only
 * when asked for.
 *
 * Names compare ignoring ASCII letter case; enumeration follows insertion
 * order. Plain values handed out are released with securestore_plain_free,
 * which wipes them first. Used on one thread at a time. */
#ifndef PRAVINE_SECURESTORE_H
#define PRAVINE_SECURESTORE_H

#include <stddef.h>

#include "kstd/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct securestore securestore_t;
typedef struct securestore_names securestore_names_t;

/* A new empty store with a fresh random key; NULL when the system's random
 * generator or the cipher is not available (the caller refuses the work that
 * needed it rather than keep card data unprotected). */
securestore_t *securestore_create(void);
/* Wipes the key and every ciphertext and frees the store; NULL is ignored. */
void securestore_destroy(securestore_t *store);

/* Stores an encrypted copy of value under name (replacing an earlier one).
 * Nothing happens, with 1, for no store, an empty name or an empty value (an
 * existing value stays). 0 when encryption failed; the earlier value stays. */
int securestore_put(securestore_t *store, const char *name, const char *value);
/* Removes every value (wiping the ciphertexts); the store keeps its key.
 * NULL is ignored. */
void securestore_clear(securestore_t *store);
/* Removes name (wiping its ciphertext). 1 removed, 0 absent. */
int securestore_remove(securestore_t *store, const char *name);
/* 1 when name is present: then, when plain is not NULL, *plain gets the value
 * (NUL-terminated; securestore_plain_free). 0 for no store, an empty or absent
 * name, or a value that could not be decrypted (*plain NULL). */
int securestore_get(const securestore_t *store, const char *name, char **plain);
/* The value as new text, NULL when absent. */
char *securestore_get_str(const securestore_t *store, const char *name);
/* Wipes and frees a plain value handed out by the store; NULL is ignored. */
void securestore_plain_free(char *plain);
/* Number of names. */
size_t securestore_count(const securestore_t *store);

/* The stored bytes of name (the IV followed by the ciphertext), owned by the
 * store and valid until name changes; *len their count. NULL when absent.
 * For tests and diagnostics: it never yields anything readable. */
const unsigned char *securestore_ciphertext(const securestore_t *store, const char *name, size_t *len);

/* Puts every entry of dict into *store (creating it when NULL) and destroys
 * dict. 0 when the store could not be created or a value not encrypted. */
int securestore_merge_dict(securestore_t **store, K_hash_dict_t *dict);

/* Enumeration over a snapshot of the names: securestore_names returns their
 * number and *en (securestore_names_free); securestore_names_next gives the
 * next name (owned by en) and, when plain is not NULL, its value
 * (securestore_plain_free); 0 at the end. */
size_t securestore_names(const securestore_t *store, securestore_names_t **en);
int securestore_names_next(const securestore_t *store, securestore_names_t *en, const char **name, char **plain);
void securestore_names_free(securestore_names_t *en);

/* A new dictionary (K_HASH_DICT_ICASE) of every name and its plain value;
 * NULL for no store. The dictionary's copies are not wiped when it is
 * destroyed: keep it short-lived. */
K_hash_dict_t *securestore_to_dict(const securestore_t *store);
/* A new store holding every entry of dict; NULL for no dictionary. */
securestore_t *securestore_from_dict(const K_hash_dict_t *dict);
/* Moves the entries of second into *store, re-encrypted under *store's key,
 * and destroys second; when *store is NULL or empty, second takes its place.
 * 0 when a value could not be moved (it is lost with second). */
int securestore_merge(securestore_t **store, securestore_t *second);

#ifdef __cplusplus
}
#endif

#endif
