/* Containers: string dictionaries, string-keyed pointer tables, tables of
 * typed values keyed by 64-bit integers, and lists of strings and integers.
 *
 * Dictionaries cross library interfaces (requests, device results, TLV tag
 * sets), so a dictionary made by one library may be destroyed by another. */
#ifndef KSTD_CONTAINERS_H
#define KSTD_CONTAINERS_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------- string dictionaries */

/* String keys to string values. Keys and values are copied in. Enumeration
 * follows insertion order; replacing a value keeps the key's place, removing
 * and inserting again moves it to the end. */
typedef struct K_hash_dict K_hash_dict_t;

enum {
    K_HASH_DICT_ICASE = 1, /* keys compare ignoring ASCII letter case; the first spelling is kept */
};

K_API K_hash_dict_t *K_hash_dict_create(unsigned flags);
K_API void K_hash_dict_destroy(K_hash_dict_t *d);                 /* NULL is ignored */
K_API unsigned K_hash_dict_flags(const K_hash_dict_t *d);

/* Inserts or replaces. A NULL value is stored as "". K_EINVAL for a NULL key. */
K_API int K_hash_dict_insert(K_hash_dict_t *d, const char *key, const char *value);
K_API int K_hash_dict_insert_len(K_hash_dict_t *d, const char *key, const char *value, size_t len);
K_API int K_hash_dict_insert_printf(K_hash_dict_t *d, const char *key, const char *fmt, ...) K_PRINTF_LIKE(3, 4);

/* The value, owned by the dictionary and valid until that key changes or the
 * dictionary is destroyed; NULL when absent. */
K_API const char *K_hash_dict_get(const K_hash_dict_t *d, const char *key);
K_API size_t K_hash_dict_get_len(const K_hash_dict_t *d, const char *key); /* 0 when absent */
K_API int K_hash_dict_has(const K_hash_dict_t *d, const char *key);
K_API int K_hash_dict_remove(K_hash_dict_t *d, const char *key);  /* 1 removed, 0 absent */
K_API size_t K_hash_dict_count(const K_hash_dict_t *d);
K_API void K_hash_dict_clear(K_hash_dict_t *d);

/* New copy with the same flags and order. */
K_API K_hash_dict_t *K_hash_dict_dup(const K_hash_dict_t *d);
/* Moves every entry of src into dst (src's values win) and destroys src. */
K_API void K_hash_dict_merge(K_hash_dict_t *dst, K_hash_dict_t *src);
/* Copies every entry of src into dst (src's values win); src is unchanged. */
K_API int K_hash_dict_copy_into(K_hash_dict_t *dst, const K_hash_dict_t *src);

/* Enumeration in insertion order: start with *pos = 0; each call gives the
 * next entry and returns 1, or returns 0 at the end. The dictionary must not
 * change during an enumeration, except by removing the entry just returned. */
K_API int K_hash_dict_next(const K_hash_dict_t *d, size_t *pos, const char **key, const char **value);
/* Calls cb for each entry in order until cb returns non-zero (that value is
 * returned; 0 when all were visited). */
typedef int (*K_hash_dict_cb)(const char *key, const char *value, void *arg);
K_API int K_hash_dict_foreach(const K_hash_dict_t *d, K_hash_dict_cb cb, void *arg);

/* ------------------------------------------------- string-keyed pointer tables */

/* String keys to pointers; the table calls destroy (when given) on a value
 * that is replaced or removed, and on every value when it is destroyed. */
typedef struct K_hash_ptr K_hash_ptr_t;
typedef void (*K_destroy_cb)(void *value);

K_API K_hash_ptr_t *K_hash_ptr_create(unsigned flags, K_destroy_cb destroy); /* flags: K_HASH_DICT_ICASE */
K_API void K_hash_ptr_destroy(K_hash_ptr_t *h);
K_API int K_hash_ptr_insert(K_hash_ptr_t *h, const char *key, void *value);
K_API void *K_hash_ptr_get(const K_hash_ptr_t *h, const char *key);
/* Removes the key; the value is destroyed when destroy_value is 1, else it is
 * returned to the caller through *value (may be NULL). 1 removed, 0 absent. */
K_API int K_hash_ptr_remove(K_hash_ptr_t *h, const char *key, int destroy_value, void **value);
K_API size_t K_hash_ptr_count(const K_hash_ptr_t *h);
K_API void K_hash_ptr_clear(K_hash_ptr_t *h);                   /* destroys every value */
K_API int K_hash_ptr_next(const K_hash_ptr_t *h, size_t *pos, const char **key, void **value);

/* ------------------------------------------ typed values by 64-bit integer key */

/* Each key holds one value of one type; an insert replaces the old value
 * (destroying it when it is owned). Used for operation parameter tables. */
typedef struct K_hash_multi_u64 K_hash_multi_u64_t;

typedef enum {
    K_MULTI_NONE = 0,  /* key absent */
    K_MULTI_U64 = 1,
    K_MULTI_I64 = 2,
    K_MULTI_STR = 3,   /* owned copy of a text */
    K_MULTI_BYTES = 4, /* owned copy of bytes  */
    K_MULTI_PTR = 5,   /* pointer with an optional destroy callback */
} K_multi_type_t;

K_API K_hash_multi_u64_t *K_hash_multi_u64_create(void);
K_API void K_hash_multi_u64_destroy(K_hash_multi_u64_t *h);       /* destroys owned values */
K_API int K_hash_multi_u64_insert_u64(K_hash_multi_u64_t *h, uint64_t key, uint64_t value);
K_API int K_hash_multi_u64_insert_i64(K_hash_multi_u64_t *h, uint64_t key, int64_t value);
K_API int K_hash_multi_u64_insert_str(K_hash_multi_u64_t *h, uint64_t key, const char *value);
K_API int K_hash_multi_u64_insert_bytes(K_hash_multi_u64_t *h, uint64_t key, const void *data, size_t len);
/* destroy (may be NULL) is called when the value is replaced, removed with
 * destroy_value 1, cleared or the table is destroyed. On K_ENOMEM nothing was
 * stored and the value stays the caller's. */
K_API int K_hash_multi_u64_insert_ptr(K_hash_multi_u64_t *h, uint64_t key, void *value, K_destroy_cb destroy);

K_API K_multi_type_t K_hash_multi_u64_type(const K_hash_multi_u64_t *h, uint64_t key);
K_API int K_hash_multi_u64_has(const K_hash_multi_u64_t *h, uint64_t key);
/* Getters answer 1 and fill *out when the key holds a value of that type
 * (u64 and i64 read each other), else 0. */
K_API int K_hash_multi_u64_get_u64(const K_hash_multi_u64_t *h, uint64_t key, uint64_t *out);
K_API int K_hash_multi_u64_get_i64(const K_hash_multi_u64_t *h, uint64_t key, int64_t *out);
/* Owned by the table; valid until the key changes. NULL when absent. */
K_API const char *K_hash_multi_u64_get_str(const K_hash_multi_u64_t *h, uint64_t key);
K_API const void *K_hash_multi_u64_get_bytes(const K_hash_multi_u64_t *h, uint64_t key, size_t *len);
K_API void *K_hash_multi_u64_get_ptr(const K_hash_multi_u64_t *h, uint64_t key);
/* Removes the key: with destroy_value 1 an owned value is destroyed; with 0 a
 * pointer value is handed back through *ptr (may be NULL) and not destroyed.
 * 1 removed, 0 absent. */
K_API int K_hash_multi_u64_remove(K_hash_multi_u64_t *h, uint64_t key, int destroy_value, void **ptr);
K_API void K_hash_multi_u64_clear(K_hash_multi_u64_t *h);        /* destroys owned values */
K_API size_t K_hash_multi_u64_count(const K_hash_multi_u64_t *h);

/* ------------------------------------------------------------------- lists */

/* Lists keep insertion order. */
typedef struct K_list_str K_list_str_t;
typedef struct K_list_u64 K_list_u64_t;

enum { K_LIST_ORDERED = 1 };  /* accepted for callers that ask for insertion order */

K_API K_list_str_t *K_list_str_create(unsigned flags);
K_API void K_list_str_destroy(K_list_str_t *l);
K_API int K_list_str_append(K_list_str_t *l, const char *text);   /* copies */
K_API int K_list_str_append_len(K_list_str_t *l, const char *text, size_t len);
K_API int K_list_str_prepend(K_list_str_t *l, const char *text);
K_API size_t K_list_str_count(const K_list_str_t *l);
/* NULL past the end; owned by the list, valid until that entry is removed. */
K_API const char *K_list_str_get(const K_list_str_t *l, size_t index);
K_API int K_list_str_remove(K_list_str_t *l, size_t index);      /* K_OK, K_ENOTFOUND past the end */
K_API void K_list_str_clear(K_list_str_t *l);
/* Index of the first entry equal to text (ignoring case when icase), or -1. */
K_API long long K_list_str_find(const K_list_str_t *l, const char *text, int icase);
/* Splits text at every occurrence of sep (empty parts kept). */
K_API K_list_str_t *K_list_str_split(const char *text, const char *sep);
/* The entries joined with sep, as new memory (K_free). */
K_API char *K_list_str_join(const K_list_str_t *l, const char *sep);

K_API K_list_u64_t *K_list_u64_create(unsigned flags);
K_API void K_list_u64_destroy(K_list_u64_t *l);
K_API int K_list_u64_append(K_list_u64_t *l, uint64_t value);
K_API size_t K_list_u64_count(const K_list_u64_t *l);
K_API uint64_t K_list_u64_get(const K_list_u64_t *l, size_t index);     /* 0 past the end */
K_API int K_list_u64_remove(K_list_u64_t *l, size_t index);      /* K_OK, K_ENOTFOUND past the end */
K_API void K_list_u64_clear(K_list_u64_t *l);
K_API long long K_list_u64_find(const K_list_u64_t *l, uint64_t value);

#ifdef __cplusplus
}
#endif

#endif
