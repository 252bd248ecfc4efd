/* JSON values: read and write small JSON files and texts (settings, profiles,
 * per-test results) holding objects with string, integer, boolean, null,
 * number, object and array members.
 *
 * Result convention: int calls return K_OK or a K_E* code (common.h); calls
 * with an error buffer (err, errlen; both may be 0) fill it on failure.
 *
 * A value tree has one owner: the root made by K_json_object_create,
 * K_json_array_create, K_json_parse or K_json_read_file, released with
 * K_json_destroy. Every value inside belongs to its parent and stays valid
 * until it is replaced or removed, or the root is destroyed. Texts returned
 * are owned by their value.
 *
 * Reading follows RFC 8259: UTF-8 text (a leading byte order mark is
 * skipped), nesting at most 256 deep, no "\u0000" in strings (texts here
 * are C strings). Object members keep their order; of a repeated member name
 * the last value counts. Integers that fit a signed 64-bit number are
 * K_JSON_INT, every other number K_JSON_REAL.
 *
 * Writing: strings given to the setters are stored as UTF-8: valid UTF-8 is
 * kept, anything else is taken as Latin-1 and converted. */
#ifndef KSTD_JSON_H
#define KSTD_JSON_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_json K_json_t;

/* Value types of K_json_type. */
enum {
    K_JSON_NONE = 0,   /* no value (a NULL handle) */
    K_JSON_NULL = 1,
    K_JSON_BOOL = 2,
    K_JSON_INT = 3,
    K_JSON_REAL = 4,
    K_JSON_STRING = 5,
    K_JSON_OBJECT = 6,
    K_JSON_ARRAY = 7,
};

/* Flags of K_json_to_string and K_json_write_file. */
enum {
    K_JSON_PRETTY = 1, /* one member per line, indented by two blanks */
};

/* ------------------------------------------------------------ trees and files */

K_API K_json_t *K_json_object_create(void);
K_API K_json_t *K_json_array_create(void);
/* Destroys a root and everything in it (NULL is ignored). Values inside a
 * tree are released by their parent, never by this call. */
K_API void K_json_destroy(K_json_t *root);

/* Parses len bytes. *out gets a new root on K_OK (any value type). K_EPARSE
 * with "line L, column C: ..." in err. */
K_API int K_json_parse(const char *text, size_t len, K_json_t **out, char *err, size_t errlen);
/* Reads and parses a file of at most 64 MiB: the codes of K_json_parse and
 * K_ENOENT, K_EPERM, K_ETOOBIG, K_EIO. */
K_API int K_json_read_file(const char *path, K_json_t **out, char *err, size_t errlen);

/* The value as JSON text (new memory, K_free; *len may be NULL). */
K_API char *K_json_to_string(const K_json_t *value, unsigned flags, size_t *len);
/* Writes the value as the whole new content of path (a line end after it),
 * crash-safe as K_ini_write_file does: a reader sees the old file or the new
 * one, never a mix (a new file gets mode 0600). */
K_API int K_json_write_file(const char *path, const K_json_t *value, unsigned flags, char *err, size_t errlen);

/* ------------------------------------------------------------------ values */

K_API int K_json_type(const K_json_t *value);         /* K_JSON_*, K_JSON_NONE for NULL */
/* Contents; each gives a neutral result (NULL, 0, 0.0) for another type.
 * K_json_int accepts a REAL that holds a whole number in range. */
K_API const char *K_json_str(const K_json_t *value);
K_API int64_t K_json_int(const K_json_t *value);
K_API double K_json_real(const K_json_t *value);      /* INT values too */
K_API int K_json_bool(const K_json_t *value);
/* Members of an object or elements of an array. */
K_API size_t K_json_count(const K_json_t *value);

/* ------------------------------------------------------------------ objects */

/* The member, NULL when absent or when obj is not an object. Names compare
 * exactly. */
K_API K_json_t *K_json_get(const K_json_t *obj, const char *name);
/* Typed getters: K_OK with *out filled; K_ENOTFOUND when absent; K_EINVAL
 * when the member has another type (a string's pointer is owned by obj). */
K_API int K_json_get_str(const K_json_t *obj, const char *name, const char **out);
K_API int K_json_get_int(const K_json_t *obj, const char *name, int64_t *out);
K_API int K_json_get_bool(const K_json_t *obj, const char *name, int *out);
/* Member by position: 1 with *name and *value, 0 past the end. */
K_API int K_json_member_at(const K_json_t *obj, size_t index, const char **name, K_json_t **value);

/* Setters add the member at the end or replace its value in place. K_EINVAL
 * when obj is not an object or name is NULL. */
K_API int K_json_set_str(K_json_t *obj, const char *name, const char *value);   /* NULL: "" */
K_API int K_json_set_int(K_json_t *obj, const char *name, int64_t value);
K_API int K_json_set_real(K_json_t *obj, const char *name, double value);       /* K_EINVAL for NaN/inf */
K_API int K_json_set_bool(K_json_t *obj, const char *name, int value);
K_API int K_json_set_null(K_json_t *obj, const char *name);
/* New empty object or array as the member's value; returns it (owned by
 * obj), NULL on failure. */
K_API K_json_t *K_json_set_object(K_json_t *obj, const char *name);
K_API K_json_t *K_json_set_array(K_json_t *obj, const char *name);
/* 1 removed, 0 absent. */
K_API int K_json_remove(K_json_t *obj, const char *name);

/* ------------------------------------------------------------------- arrays */

K_API K_json_t *K_json_at(const K_json_t *arr, size_t index);   /* NULL past the end */
K_API int K_json_append_str(K_json_t *arr, const char *value);
K_API int K_json_append_int(K_json_t *arr, int64_t value);
K_API int K_json_append_bool(K_json_t *arr, int value);
K_API K_json_t *K_json_append_object(K_json_t *arr);
K_API K_json_t *K_json_append_array(K_json_t *arr);

#ifdef __cplusplus
}
#endif

#endif
