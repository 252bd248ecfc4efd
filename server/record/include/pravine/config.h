/* Configuration store of the server: finds, checks and reads the INI file at
 * start-up, keeps the outcome as the INI status that requests are answered
 * with, offers get/has/set by key name or key id, and writes every change
 * back by re-reading the file and merging three ways, so that edits made to
 * the file by hand while the server runs are kept.
 *
 * Process-wide state; used on one thread at a time (the main thread during
 * start-up, the event-loop thread afterwards). Booleans are 1/0. Texts
 * returned are borrowed: they stay valid until the next set, save or free,
 * so a caller that keeps one copies it. */
#ifndef PRAVINE_CONFIG_H
#define PRAVINE_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* INI status (config_status). */
enum {
    CONFIG_USABLE = 0,
    CONFIG_CANNOT_FIND = 1,   /* no file given, no absolute path, or no such file */
    CONFIG_CANNOT_READ = 2,
    CONFIG_CANNOT_WRITE = 3,
    CONFIG_CANNOT_PARSE = 4,
    CONFIG_INVALID_PARAM = 5, /* a required setting is missing or invalid */
};

/* Key ids of the key table (config_keys_table.cpp). */
enum {
    CONFIG_KALVEX_HOST = 1,
    CONFIG_KALVEX_PORT = 2,
    CONFIG_KALVEX_SSL_AUTH_CERT = 3,
    CONFIG_KALVEX_SSL_AUTH_KEY = 4,
    CONFIG_KALVEX_SSL_CADIR = 5,
    CONFIG_KALVEX_SSL_CERT_VALIDATE = 6,
    CONFIG_KALVEX_PERSIST_CONN = 7,
    CONFIG_KALVEX_SAFD_COMM = 8,
    CONFIG_PRAVINE_PORT = 9,
    CONFIG_PRAVINE_SHAREDSECRET = 10,
    CONFIG_PRAVINE_LOCALONLY = 11,
    CONFIG_PRAVINE_SSL_CADIR = 12,
    CONFIG_PRAVINE_SSL_CERT = 13,
    CONFIG_PRAVINE_SSL_KEY = 14,
    CONFIG_PRAVINE_CARDWAIT = 15,
    CONFIG_PRAVINE_IDLE_MESSAGE = 16,
    CONFIG_PRAVINE_DEBUG = 17,
    CONFIG_PRAVINE_LKDDEBUG = 18,
    CONFIG_PRAVINE_UNSUPPORTEDCARD = 19,
    CONFIG_PRAVINE_TIPPERCENT = 20,
    CONFIG_PRAVINE_CASHBACKAMOUNT = 21,
    CONFIG_PRAVINE_CASHBACKMAX = 22,
    CONFIG_PRAVINE_NOCVMFLOOR = 23,
    CONFIG_PRAVINE_RETURNBIN = 24,
    CONFIG_PRAVINE_SIGNATURETIMEOUT = 25,
    CONFIG_PRAVINE_GUIMODE = 26,
    CONFIG_PRAVINE_SERIALQUIRKS = 27,
    CONFIG_DEVICE_SERVER_IPSERVER = 28,
    CONFIG_DEVICE_SERVER_SSLSERVER = 29,
    CONFIG_DEVICE_SERVER_SSL_CERT = 30,
    CONFIG_DEVICE_SERVER_SSL_KEY = 31,
    CONFIG_DEVICE_SERVER_SSL_CADIR = 32,
};

/* Port the server listens on when the configuration gives none it can use. */
#define CONFIG_DEFAULT_PORT 8123u
/* Size of the INI error text, terminator included. */
#define CONFIG_ERROR_LEN 256

/* One row of the key table. */
typedef struct config_key_row {
    uint32_t id;         /* CONFIG_* key id                      */
    const char *name;    /* "section/key", the INI address        */
    const char *dotname; /* "section.key", the form requests use  */
} config_key_row_t;

extern const config_key_row_t config_key_rows[];
extern const size_t config_key_row_count;

/* Directory searched for "pravine.ini" after the user's configuration
 * directory (the program's directory; set by the start-up before
 * config_load). NULL resets it to the directory of the running program. */
void config_set_program_dir(const char *dir);

/* Checks a candidate file: makes path absolute (variables such as %APPDATA%
 * expanded) and tests that it exists, can be read and can be written (its
 * directory too, since a write replaces the file). Returns CONFIG_USABLE with
 * the absolute path in *abs (new memory, K_free), or CONFIG_CANNOT_FIND,
 * CONFIG_CANNOT_READ or CONFIG_CANNOT_WRITE with the INI error text set. */
uint32_t config_check_file(const char *path, char **abs);

/* Start-up load. path: the -c file, or NULL/"" to search
 * "%APPDATA%/Pravine/pravine.ini" (the user's configuration directory) and
 * then "pravine.ini" in the program directory. port_given/port: the -p
 * option (a given port must lie in 1..65535; 0 is invalid). Sets the INI
 * status, the error text, the listening port and the payment-server port;
 * any status but CONFIG_USABLE leaves no INI loaded. Returns the status. */
uint32_t config_load(const char *path, int port_given, uint32_t port);

/* Reads the file into the current and pristine documents (anything loaded
 * before is freed). 1 when read. */
int config_open(const char *path);
/* Frees the whole INI state (documents, path); the status is kept. */
void config_free(void);

uint32_t config_status(void);
const char *config_error_text(void); /* "" when none */
uint32_t config_port(void);          /* listening port */
uint32_t config_kalvex_port(void);   /* payment-server port */
void config_set_kalvex_port(uint32_t port);
const char *config_path(void);       /* absolute path in use; NULL when none */

/* The table's slash and dot forms of a key id; NULL for an unknown id. */
const char *config_key_name(uint32_t id);
const char *config_key_dotname(uint32_t id);
/* Key id of a name in slash or dot form (any letter case); 0 when not in the table. */
uint32_t config_key_id(const char *name);

/* Value by "section/key" (borrowed), NULL for an empty name, no INI loaded
 * or an absent key. */
const char *config_get_key(const char *name);
const char *config_get(uint32_t id);
/* 1 when the current INI holds the key (config_has: and its value is not empty). */
int config_has_key(const char *name);
int config_has(uint32_t id);

/* Sets a key. A non-empty value that equals the stored one exactly changes
 * nothing; another is set and saved. An empty or NULL value removes the key
 * (and saves) when it is there. 0 without INI, for an empty name, or when the
 * INI refuses the key or value (a CR or LF in the value; CR, LF, '=', '[' or
 * ']' in the key), so text from a request can never add lines or sections. */
int config_set_key(const char *name, const char *value);
int config_set(uint32_t id, const char *value);

/* Writes the current INI: the file is read again and merged three ways with
 * the pristine copy as the common ancestor (changes made here win where both
 * sides changed a key; every other change on either side is kept), then
 * written through a temporary file renamed over it, keeping its mode. When
 * the file cannot be read again nothing is written. 1 when written; 0 while
 * saving is disabled. */
int config_save(void);
void config_save_disable(void);
/* Enables saving and saves at once. Returns config_save's result. */
int config_save_enable(void);

/* pravine/unsupportedcard: true gives 3; else a "|"-list of "txnreq" (1) and
 * "cardreq" (2), compared ignoring case; absent 0. */
uint32_t config_unsupported_card(void);
/* pravine/serialquirks and pravine/guimode as bits (pravine/names.h). */
uint32_t config_serial_quirks(void);
uint32_t config_gui_mode(void);

/* Applies every table key that dict holds (slash or dot form) as one batch
 * written once. kalvex/port is checked (1..65535, else "Kalvex port (%u) is
 * invalid" in err and 0 after saving what was set so far) and changes only the
 * running payment-server port; other non-empty keys are set. *link_changed
 * (may be NULL) tells whether a payment-server setting (ids 1-8 or the port)
 * changed, so that the caller resets the payment-server link. 1 on success. */
int config_apply_dict(const K_hash_dict_t *dict, char *err, size_t errlen, int *link_changed);

#ifdef __cplusplus
}
#endif

#endif
