/* INI documents: read a configuration file into an ordered document, change
 * it, and write it back with its comments, blank lines, order and unknown keys
 * in place; plus the three-way merge that lets a program rewrite a file that
 * people may also edit by hand while it runs.
 *
 * Result convention: int calls return K_OK or a K_E* code (common.h). Calls
 * that take an error buffer (err, errlen; both may be 0) fill it with an
 * English text when they fail.
 *
 * File format read and written:
 *   - "[name]" starts a section; keys before the first section belong to the
 *     unnamed section "". Blanks inside the brackets are dropped; after the
 *     closing bracket only blanks or a comment may follow.
 *   - "key = value": the key runs to the first '='; blanks around key and
 *     value are dropped. A value that starts with the quote character (by
 *     default '"') runs to the closing quote; inside it the escape character
 *     (by default the quote itself, so a quote is written doubled) makes the
 *     next character literal; only blanks may follow the closing quote.
 *   - Lines whose first non-blank character is ';' or '#' are comments.
 *     There are no comments after a value: "pw=a;b#c" holds "a;b#c".
 *   - Line ends CR LF, LF or a lone CR; a UTF-8 byte order mark at the start is
 *     kept. Every line keeps its own line end when written back; lines the
 *     program adds take the line end of the document's first line.
 *   - Section and key names compare ignoring ASCII letter case; the spelling
 *     of the first occurrence is kept.
 *   - Anything else (a line without '=', "=value", an unterminated quote, a
 *     header without ']') makes the file unparsable, with the line number in
 *     the error text, unless K_INI_LENIENT keeps such lines as they are.
 *
 * Addresses: the *_path calls take "section/key", split at the first '/' (so
 * a key may hold '/' but a section name cannot); a path without '/' names a
 * key of the unnamed section. */
#ifndef KSTD_INI_H
#define KSTD_INI_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ settings */

/* How a file is read and written. A document keeps a copy of the settings it
 * was read or created with. NULL settings anywhere mean the defaults: quote
 * '"', escape '"', K_INI_DUP_LAST, no flags, no size limit. */
typedef struct K_ini_settings K_ini_settings_t;

/* What the reader does with a key that occurs twice in one section (also
 * when the section itself occurs twice). */
enum {
    K_INI_DUP_KEEP = 0,  /* keep every occurrence; get/set address the first, remove removes all */
    K_INI_DUP_FIRST = 1, /* the first occurrence counts; later lines are dropped from the document */
    K_INI_DUP_LAST = 2,  /* the last occurrence counts; earlier lines are dropped from the document
                          * (a later write leaves one line per key, and removing a key cannot
                          * bring an older value back on the next read) */
    K_INI_DUP_ERROR = 3, /* a duplicate key makes the file unparsable */
};

/* Flags of K_ini_settings_set_flags. */
enum {
    K_INI_LENIENT = 1, /* keep unparsable lines verbatim (ignored by lookups) instead of failing */
};

K_API K_ini_settings_t *K_ini_settings_create(void);
K_API void K_ini_settings_destroy(K_ini_settings_t *s);   /* NULL is ignored */
/* quote 0 turns quoting off (values with surrounding blanks or a leading
 * quote then cannot be written: K_EINVAL from the setters). escape equal to
 * quote means doubling; escape 0 means a quote always closes the value.
 * K_EINVAL for CR, LF, '=' or a blank as quote or escape. */
K_API int K_ini_settings_set_quote(K_ini_settings_t *s, char quote, char escape);
K_API int K_ini_settings_set_dup_mode(K_ini_settings_t *s, int mode);      /* K_INI_DUP_* */
K_API int K_ini_settings_set_flags(K_ini_settings_t *s, unsigned flags);   /* K_INI_* flags */
/* Largest file K_ini_read_file accepts (0: no limit); larger gives K_ETOOBIG. */
K_API int K_ini_settings_set_max_size(K_ini_settings_t *s, size_t max_bytes);

/* ----------------------------------------------------------------- documents */

typedef struct K_ini K_ini_t;

/* An empty document with a copy of settings (NULL: defaults). */
K_API K_ini_t *K_ini_create(const K_ini_settings_t *settings);
K_API void K_ini_destroy(K_ini_t *ini);                   /* NULL is ignored */
K_API K_ini_t *K_ini_dup(const K_ini_t *ini);            /* deep copy; NULL for NULL */

/* Parses len bytes of text. *out gets a new document (K_ini_destroy) on
 * K_OK, NULL otherwise. K_EPARSE with "line N: ..." in err. */
K_API int K_ini_parse(const char *text, size_t len, const K_ini_settings_t *settings,
                      K_ini_t **out, char *err, size_t errlen);
/* Reads and parses a file: K_ENOENT missing, K_EPERM not readable, K_ETOOBIG
 * over the size limit, K_EIO other read errors, K_EPARSE unparsable (err
 * holds "<path>: line N: ..."). */
K_API int K_ini_read_file(const char *path, const K_ini_settings_t *settings,
                          K_ini_t **out, char *err, size_t errlen);

/* The document as text (new memory, K_free; *len may be NULL). Unchanged
 * lines come out byte for byte as they were read. */
K_API char *K_ini_to_string(const K_ini_t *ini, size_t *len);
/* Writes the document over path without ever leaving a half-written file:
 * the text goes to a temporary file in the same directory, is flushed to
 * disk and renamed over path. An existing file keeps its mode (and, where
 * permitted, its owner); a new file gets mode 0600. A symbolic link is
 * followed and its target replaced. On failure path is left as it was. */
K_API int K_ini_write_file(const K_ini_t *ini, const char *path, char *err, size_t errlen);

/* ------------------------------------------------------------- keys and values */

/* The value, owned by the document and valid until that key changes or the
 * document is destroyed; NULL when absent. section NULL or "" is the
 * unnamed section. */
K_API const char *K_ini_get(const K_ini_t *ini, const char *section, const char *key);
K_API int K_ini_has(const K_ini_t *ini, const char *section, const char *key);   /* 1 or 0 */
/* Sets a value; an existing key is changed in its line (keeping the line's
 * spelling and spacing), a new key goes after the last key of its section,
 * a new section is added at the end. The value is quoted when reading it
 * back needs that (surrounding blanks, a leading quote). K_EINVAL, nothing
 * changed, for a key that is empty, has surrounding blanks, starts with ';'
 * or '#' or holds CR, LF, '=', '[' or ']'; a section name holding CR, LF,
 * '[', ']' or '/' or surrounding blanks; or a value holding CR or LF. This
 * keeps text that comes from requests from adding lines or sections. */
K_API int K_ini_set(K_ini_t *ini, const char *section, const char *key, const char *value);
/* Removes the key (every occurrence). 1 removed, 0 absent. */
K_API int K_ini_remove(K_ini_t *ini, const char *section, const char *key);
/* Removes the section header(s) with all their lines. 1 removed, 0 absent. */
K_API int K_ini_remove_section(K_ini_t *ini, const char *section);

/* The same four by "section/key" address. */
K_API const char *K_ini_get_path(const K_ini_t *ini, const char *path);
K_API int K_ini_has_path(const K_ini_t *ini, const char *path);
K_API int K_ini_set_path(K_ini_t *ini, const char *path, const char *value);
K_API int K_ini_remove_path(K_ini_t *ini, const char *path);

/* Enumeration. Sections in order of first appearance ("" first when the file
 * has keys before any header); their names are owned by the document. */
K_API size_t K_ini_section_count(const K_ini_t *ini);
K_API const char *K_ini_section_name(const K_ini_t *ini, size_t index);   /* NULL past the end */
/* Keys of a section in file order: start with *pos = 0; each call gives the
 * next key and value (owned by the document) and returns 1, or 0 at the end.
 * The document must not change during an enumeration. */
K_API int K_ini_next_key(const K_ini_t *ini, const char *section, size_t *pos,
                         const char **key, const char **value);

/* ------------------------------------------------------------ three-way merge */

/* Merges the changes a program made to its in-memory document (ours) since
 * it last read or wrote the file (base) with the changes made to the file
 * meanwhile (theirs, the file as read again now). Key by key:
 *   - changed (set, added or removed) only in ours: ours wins;
 *   - changed only in theirs: theirs wins (hand edits and hand-added keys
 *     survive, hand-removed keys stay removed);
 *   - changed in both to different results: ours wins, since the program
 *     changes a key only when asked to.
 * The result keeps the layout of theirs (comments, order, unknown keys); keys
 * that ours adds go after the last key of their section, new sections at the
 * end in ours' order. Values compare exactly (letter case counts). base may
 * be NULL (nothing read before: every key of ours counts as changed). The
 * result has ours' settings. With K_INI_DUP_KEEP only the first occurrence of
 * a key takes part. New document (K_ini_destroy), NULL when ours or theirs is
 * NULL. */
K_API K_ini_t *K_ini_merge3(const K_ini_t *base, const K_ini_t *ours, const K_ini_t *theirs);

/* Saving by re-read and merge, as a configuration store does it:
 *   1. path is read again with settings; when that fails (missing, unreadable,
 *      unparsable) the result is that error, *merged is NULL and nothing is
 *      written, so a broken or vanished file never gets overwritten with a
 *      partial configuration;
 *   2. *merged = K_ini_merge3(base, ours, file);
 *   3. *merged is written with K_ini_write_file.
 * K_OK when written. When the write fails its error is returned and *merged
 * is still handed out. reread (may be NULL) gets the document as read in step
 * 1 (NULL when step 1 failed). The caller owns both (K_ini_destroy). Usual
 * use: on K_OK the merged document becomes the new base and a K_ini_dup of it
 * the new in-memory document; on a failed write the re-read document becomes
 * the base and the merged one the in-memory document. */
K_API int K_ini_save_merged(const char *path, const K_ini_settings_t *settings,
                            const K_ini_t *base, const K_ini_t *ours,
                            K_ini_t **merged, K_ini_t **reread, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
