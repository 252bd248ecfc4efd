/* Keyed and phone entry: the checks made when the entry page is confirmed,
 * the keys a capture stores, the moves of the Next and Prev keys between the
 * card fields, and the release of captured entry data.
 *
 * No Qt here: the dialog hands in the fields' texts (Latin-1 bytes) and
 * whether each is shown, so the rules can be table-tested on their own. */
#ifndef PRAVINE_KEYED_CAPTURE_H
#define PRAVINE_KEYED_CAPTURE_H

#include <string>
#include <string_view>

#include "kstd/containers.h"

/* The card fields of the entry page, in navigation (and tab) order. */
enum keyed_field {
    KEYED_ACCOUNT = 0, /* "account", always shown in card mode */
    KEYED_EXPIRY = 1,  /* "expdate" */
    KEYED_GIFTPIN = 2, /* "pin" */
    KEYED_CVV = 3,     /* "cv" */
    KEYED_ZIP = 4,     /* "zip" */
    KEYED_FIELDS = 5,
    KEYED_NONE = -1,   /* no card field: the phone field, or no field at all */
};

/* The card fields as the clerk left them. */
struct keyed_entry {
    std::string text[KEYED_FIELDS];
    bool visible[KEYED_FIELDS] = {};
    ~keyed_entry();
};

/* Entry-data key of a card field. */
const char *keyed_key(keyed_field f);

/* The message to show when the entry cannot be taken, NULL when it can. The
 * card number is always required, every other field only while it is shown;
 * when several checks fail, the last one in field order names the message. */
const char *keyed_check(const keyed_entry &e);

/* Inserts every non-empty field under its key, in field order. */
void keyed_store(const keyed_entry &e, K_hash_dict_t *out);

/* The digits of a phone field's text (mask literals and blanks dropped). */
std::string phone_digits(std::string_view text);

/* Field that Next and Prev move to from the given one (KEYED_NONE for the
 * phone field or no field). Neither ever lands on a hidden field; both fall
 * back to the card number. */
keyed_field keyed_next(keyed_field from, const bool visible[KEYED_FIELDS]);
keyed_field keyed_previous(keyed_field from, const bool visible[KEYED_FIELDS]);

/* Overwrites every value of an entry-data dictionary with NUL bytes where it
 * lies (the lengths stay); entry_data_free does that, then destroys it.
 * NULL is ignored. */
void entry_data_wipe(K_hash_dict_t *data);
void entry_data_free(K_hash_dict_t *data);

#endif
