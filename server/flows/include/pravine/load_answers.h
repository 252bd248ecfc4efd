/* The payment server's device-loading answers (termload capks, aidlist,
 * cardparams and termparams) read into an EMV load object, and the checks
 * of the other termload values that reach a device or the configuration
 * (load id, MAC keys, E2E key block).
 *
 * Every value is checked for form before anything is stored: hexadecimal
 * where the terminal expects hexadecimal, amounts and numbers where it
 * expects them, lengths within what a terminal takes, no control
 * characters anywhere. A taker checks the whole answer first; one bad row or
 * value leaves the load object exactly as it was and names the row (data
 * rows count from 1, the header not counted) and the column in err. So a
 * terminal is never loaded from half an answer.
 *
 * Pure functions of their arguments; any thread. */
#ifndef PRAVINE_LOAD_ANSWERS_H
#define PRAVINE_LOAD_ANSWERS_H

#include <stddef.h>

#include "kdevices/kd_load.h"
#include "kstd/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CSV answers (comma, double quote, header row). 1 when every row was
 * taken into load; 0 with the reason in err (errlen bytes, may be 0), load
 * unchanged:
 *   capks:      rid, key_index, modulus, exponent, checksum (all required);
 *   aidlist:    aid (required) with description, aid_version,
 *               partial_matching set on the AID in the contact tables;
 *   cardparams: rid_or_aid (required), is_contactless (a truth value) and
 *               the card-parameter columns, set on the RID or AID in the
 *               contactless tables when is_contactless is true, else in
 *               the contact tables.
 * An answer with a header and no rows is taken (nothing to add); a text that
 * is not CSV, or lacks a required column, is refused. Empty cells of
 * optional columns are skipped. */
int load_take_capks(KD_load_t *load, const char *csv, size_t len, char *err, size_t errlen);
int load_take_aidlist(KD_load_t *load, const char *csv, size_t len, char *err, size_t errlen);
int load_take_cardparams(KD_load_t *load, const char *csv, size_t len, char *err, size_t errlen);
/* The termparams answer (a dictionary): countrycode, currencycode,
 * currencyexp, termcaps, addltermcaps, termtype and loa_id at global level
 * (the global level is one table for both interfaces); empty or absent keys
 * are skipped. 1 taken; 0 with the reason in err, load unchanged. */
int load_take_termparams(KD_load_t *load, const K_hash_dict_t *answer, char *err, size_t errlen);

/* 1 when text is a load id the server may store (INI value, registry key):
 * 1 to 64 printable ASCII characters, no blank at either end. */
int load_id_valid(const char *text);
/* 1 when text is a PIN or MAC key as the payment server sends one: 16 to 96
 * hexadecimal digits. Empty text is not a key (the caller decides what an
 * empty one means). */
int load_key_valid(const char *text);
/* 1 when text is an E2E key block: 1 to 4096 printable ASCII characters. */
int load_keyblock_valid(const char *text);

#ifdef __cplusplus
}
#endif

#endif
