/* Names of the request protocol: actions, flags, error codes, statuses, card
 * prompts, re-presentation reasons, card classes, flow flags, languages, and
 * the two INI lists (serial quirks, dialog modes), mapped to the numbers and
 * bit sets the server works with. Names compare ignoring ASCII letter case.
 * Texts returned as const char * are static; "new" texts are freed with
 * K_free. The tables themselves are in names_tables.cpp. */
#ifndef PRAVINE_NAMES_H
#define PRAVINE_NAMES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* p_action bits. */
enum {
    ACTION_TXNREQUEST = 0x1,
    ACTION_TXNSTART = 0x2,
    ACTION_TXNFINISH = 0x4,
    ACTION_CARDREQUEST = 0x8,
    ACTION_PASSTHROUGH = 0x10,
    ACTION_PASSTHROUGHMAC = 0x20,
    ACTION_DEVICELOAD = 0x40,
    ACTION_DEVICEINFO = 0x80,
    ACTION_DEVICEUPLOAD = 0x100,
    ACTION_DEVICEPRINT = 0x200,
    ACTION_DEVICEREBOOT = 0x400,
    ACTION_DEVICEPOLEMSG = 0x800,
    ACTION_REQSIGNATURE = 0x1000,
    ACTION_REQCONFIRM = 0x2000,
    ACTION_REQINPUT = 0x4000,
    ACTION_STATUS = 0x8000,
    ACTION_CANCEL = 0x10000,
    ACTION_PING = 0x20000,
    ACTION_VERSION = 0x40000,
    ACTION_MODIFYCONFIG = 0x80000,
    ACTION_SHUTDOWN = 0x100000,
    ACTION_HIDLIST = 0x200000,
    ACTION_USBLIST = 0x400000,
    ACTION_SERIALLIST = 0x800000,
    ACTION_BLUETOOTHLIST = 0x1000000,
    ACTION_DEVICETYPES = 0x2000000,
};

/* p_flags bits; FLAGS_NONE stands for "no flags at all". */
enum {
    FLAGS_NONE = 0x2,
    FLAG_DEVICEONLY = 0x4,
    FLAG_GUIONLY = 0x8,
    FLAG_KEY = 0x10,
    FLAG_AVS = 0x20,
    FLAG_CVV = 0x40,
    FLAG_GIFTPIN = 0x80,
    FLAG_ENCRYPTEDONLY = 0x100,
    FLAG_NOTIP = 0x200,
    FLAG_NOCASHBACK = 0x400,
    FLAG_NOCONFIRM = 0x800,
    FLAG_NOSIGNATURE = 0x1000,
    FLAG_DELAYRESPONSE = 0x2000,
};

/* p_errorcode values (the result of a transaction). */
enum {
    RESULT_FAILURE = 0,
    RESULT_SUCCESS = 1,
    RESULT_MISSING_PARAM = 2,
    RESULT_INVALID_PARAM = 3,
    RESULT_PENDING_TRAN = 4,
    RESULT_PID_NOT_FOUND = 5,
    RESULT_NONFINANCIAL = 6,
    RESULT_INVALID_USE = 7,
    RESULT_INTERNAL_ERROR = 8,
    RESULT_PERMISSION_ERROR = 9,
    RESULT_KALVEX_ERROR = 10,
    RESULT_DEVICE_INUSE = 11,
    RESULT_DEVICE_ERROR = 12,
    RESULT_BAD_READ = 13,
    RESULT_MAC_FAILURE = 14,
    RESULT_EMV_CARD_DENY = 15,
    RESULT_EMV_CARD_REMOVED = 16,
    RESULT_CARD_NOT_SUPPORTED = 17,
    RESULT_DEVICE_NOT_LOADED = 18,
    RESULT_FALLBACK_NOTALLOWED = 19,
    RESULT_CANCELED = 20,
    RESULT_TIMEOUT = 21,
    RESULT_DEVICE_OP_FAILED = 22, /* a device operation failed; reported as FAILURE */
    RESULT_INI_CANNOT_FIND = 23,
    RESULT_INI_CANNOT_READ = 24,
    RESULT_INI_CANNOT_WRITE = 25,
    RESULT_INI_CANNOT_PARSE = 26,
    RESULT_INI_INVALID_PARAM = 27,
};

/* p_status values (numeric descriptions of flow states). */
enum {
    STATUS_WORKING = 0,
    STATUS_CARD = 1,
    STATUS_CARD_IST = 2,
    STATUS_CARD_IT = 3,
    STATUS_CARD_IS = 4,
    STATUS_CARD_ST = 5,
    STATUS_CARD_I = 6,
    STATUS_CARD_S = 7,
    STATUS_CARD_T = 8,
    STATUS_EMVFLOW = 9,
    STATUS_KEYED = 10,
    STATUS_PIN = 11,
    STATUS_CARDCLASS = 12,
    STATUS_TIP = 13,
    STATUS_CASHBACK = 14,
    STATUS_SIGNATURE = 15,
    STATUS_EMVCOMPLETE = 16,
    STATUS_CONFIRM = 17,
    STATUS_CONFIRMAMOUNT = 18,
    STATUS_CONFIRMFOOD = 19,
    STATUS_CONFIRMRETRY = 20,
    STATUS_INPUT = 21,
    STATUS_KALVEX = 22,
    STATUS_REMOVECARD = 23,
    STATUS_REVERSAL = 24,
    STATUS_DEVICELOAD = 25,
    STATUS_DEVICEPRINT = 26,
    STATUS_DEVICEOPEN = 27,
    STATUS_DEVICECLOSE = 28,
    STATUS_DEVICEREBOOT = 29,
    STATUS_CANCEL = 30,
};

/* Card-entry interface bits of entry_mask_status. */
enum { ENTRY_SWIPE = 0x1, ENTRY_INSERT = 0x2, ENTRY_TAP = 0x4 };

/* p_represent values. */
enum {
    REPRESENT_BAD_SWIPE = 1,
    REPRESENT_BAD_TAP = 2,
    REPRESENT_BAD_INSERT = 3,
    REPRESENT_CHIP_CARD_SWIPED = 4,
    REPRESENT_OVER_TRAN_LIMIT_TAP = 5,
    REPRESENT_RETRY = 6,
    REPRESENT_UNSUPPORTED_CARD = 7,
};

/* Card class bits of the server. */
enum {
    CARDCLASS_UNDETERMINED = 0x1,
    CARDCLASS_CREDIT = 0x2,
    CARDCLASS_DEBIT = 0x4,
    CARDCLASS_OTHERDEBIT = 0x8,
    CARDCLASS_EBTFS = 0x10,
    CARDCLASS_EBTCB = 0x20,
    CARDCLASS_GIFT = 0x40,
    CARDCLASS_INTERAC = 0x80,
};

/* p_flowflags bits. */
enum { FLOWFLAG_SIGCAPTURED = 0x1, FLOWFLAG_REVERSED = 0x2 };

/* Languages. */
enum { LANGUAGE_EN = 0, LANGUAGE_ES = 1, LANGUAGE_FR = 2 };

/* pravine/serialquirks bits. */
enum {
    SERIALQUIRK_IGNORE_TERMIOS_FAILURE = 0x1,
    SERIALQUIRK_NO_FLUSH_ON_CLOSE = 0x2,
    SERIALQUIRK_NO_RESTORE_ON_CLOSE = 0x4,
    SERIALQUIRK_ASYNC_TIMEOUT = 0x8,
    SERIALQUIRK_BUSY_POLLING = 0x10,
};

/* pravine/guimode values, or-ed. */
enum { GUIMODE_NORMAL = 0, GUIMODE_TOUCHSCREEN = 1, GUIMODE_FULLSCREEN = 2 };

/* A name and its number or bit; the rows of the tables. */
typedef struct name_row {
    const char *name;
    uint32_t value;
} name_row_t;

/* Action bit of a name; 0 for NULL, empty or unknown. action_name: the name
 * of one bit, NULL for anything else. */
uint32_t action_from_name(const char *name);
const char *action_name(uint32_t action);

/* Flag bit of one name; 0 for NULL, empty or unknown. flag_name: the name of
 * one bit, NULL otherwise. */
uint32_t flag_from_name(const char *name);
const char *flag_name(uint32_t flag);
/* A "|"-list of flag names as bits: FLAGS_NONE for NULL or empty text and
 * when the names give no bit; 0 for an unknown name, with "unrecognized
 * flag: %s" (the name) in err (may be NULL). An empty entry ("notip|", "|")
 * is refused the same way, with an empty name; names are not trimmed. */
uint32_t flags_parse(const char *text, char *err, size_t errlen);

/* Names of values; NULL when the value has none (errorcode, represent);
 * status_name gives "WORKING" for an unknown status. The *_from_name forms
 * give the value of a name, or -1. RESULT_DEVICE_OP_FAILED is named FAILURE,
 * and "FAILURE" reads back as RESULT_FAILURE. */
const char *errorcode_name(uint32_t value);
int errorcode_from_name(const char *name);
const char *status_name(uint32_t value);
int status_from_name(const char *name);
const char *represent_name(uint32_t value);
int represent_from_name(const char *name);
/* The fixed error text of a p_errorcode value; NULL when it has none (the
 * flows then write their own). */
const char *errorcode_text(uint32_t value);

/* Card-prompt status of a card-entry mask (ENTRY_* bits), and the prompt text
 * of a status ("Working..." outside CARD_IST..CARD_T). */
uint32_t entry_mask_status(uint32_t mask);
const char *status_prompt_text(uint32_t status);

/* Name of card class bits for p_cardclass: "UNKNOWN" for none; NULL when the
 * undetermined bit is set (whatever else is); else the first of CREDIT,
 * DEBIT (debit or other debit), EBTFS, EBTCB, GIFT, INTERAC whose bit is
 * set; NULL when only unknown bits are set. */
const char *cardclass_name(uint32_t bits);

/* Flow flags as a new "|"-list ("SIGCAPTURED|REVERSED"), NULL for none. */
char *flowflags_to_str(uint32_t bits);

/* Language of a text: "fr" 2, "es" 1, anything else (and NULL) 0. */
uint32_t language_from_text(const char *text);

/* Card type text for the reply, from the first non-empty of the reply's
 * cardtype, the payment server's cardtype and the record's card type, and
 * the card class bits: a text ending in "debit" (any case) stays; with the
 * debit bit "<text>DEBIT"; with no text OTHERDEBIT, GIFT, INTERAC or EBT by
 * class; else the text. New text, NULL when there is none. */
char *card_type_name(const char *reply_cardtype, const char *server_cardtype, const char *record_cardtype,
                     uint32_t card_class);

/* Whether a cancel request may cancel a record of this action (never while
 * it is already canceling). */
int action_cancelable(uint32_t action, int canceling);

/* INI "|"-lists: pravine/serialquirks and pravine/guimode as bits. Unknown
 * names are skipped; NULL or empty text gives 0. */
uint32_t serial_quirks_parse(const char *text);
uint32_t gui_mode_parse(const char *text);

/* A p_errorcode value with a fixed error text. */
typedef struct {
    uint32_t value;
    const char *text;
} errorcode_text_row_t;

/* The tables (names_tables.cpp), in lookup order. */
extern const name_row_t action_rows[];
extern const size_t action_row_count;
extern const name_row_t flag_rows[];
extern const size_t flag_row_count;
extern const char *const errorcode_names[];
extern const size_t errorcode_name_count;
extern const errorcode_text_row_t errorcode_text_rows[];
extern const size_t errorcode_text_row_count;
extern const char *const status_names[];
extern const size_t status_name_count;
extern const char *const represent_names[]; /* index = value; [0] is NULL */
extern const size_t represent_name_count;
extern const name_row_t serial_quirk_rows[];
extern const size_t serial_quirk_row_count;
extern const name_row_t gui_mode_rows[];
extern const size_t gui_mode_row_count;

/* Card-prompt rows: entry mask, status, prompt text. */
typedef struct card_prompt_row {
    uint32_t mask;
    uint32_t status;
    const char *text;
} card_prompt_row_t;
extern const card_prompt_row_t card_prompt_rows[];
extern const size_t card_prompt_row_count;

#ifdef __cplusplus
}
#endif

#endif
