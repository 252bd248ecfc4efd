// The request protocol's name tables, one row per line, in lookup order.
#include "pravine/names.h"

// Defines the tables that the protocol's name lookups scan, each with its row count. Some pair a
// word with a value, and there the order only decides which row is found first. In the others the
// position itself is the value, so inserting or removing an entry in the middle would renumber
// those after it. ROWS takes the count from the array's type, so it follows added rows by itself,
// but it must be given a real array, not a pointer.
#define ROWS(a) (sizeof(a) / sizeof((a)[0]))

extern "C" {

// Each value has to be a single bit: action_name and action_cancelable refuse a combination, so a
// row with two bits could be parsed but not named again.
const name_row_t action_rows[] = {
    {"txnrequest", ACTION_TXNREQUEST},
    {"txnstart", ACTION_TXNSTART},
    {"txnfinish", ACTION_TXNFINISH},
    {"cardrequest", ACTION_CARDREQUEST},
    {"deviceload", ACTION_DEVICELOAD},
    {"deviceinfo", ACTION_DEVICEINFO},
    {"deviceupload", ACTION_DEVICEUPLOAD},
    {"deviceprint", ACTION_DEVICEPRINT},
    {"devicereboot", ACTION_DEVICEREBOOT},
    {"reqsignature", ACTION_REQSIGNATURE},
    {"reqconfirm", ACTION_REQCONFIRM},
    {"reqinput", ACTION_REQINPUT},
    {"devicepolemsg", ACTION_DEVICEPOLEMSG},
    {"passthrough", ACTION_PASSTHROUGH},
    {"passthroughmac", ACTION_PASSTHROUGHMAC},
    {"status", ACTION_STATUS},
    {"cancel", ACTION_CANCEL},
    {"ping", ACTION_PING},
    {"version", ACTION_VERSION},
    {"modifyconfig", ACTION_MODIFYCONFIG},
    {"shutdown", ACTION_SHUTDOWN},
    {"hidlist", ACTION_HIDLIST},
    {"usblist", ACTION_USBLIST},
    {"seriallist", ACTION_SERIALLIST},
    {"bluetoothlist", ACTION_BLUETOOTHLIST},
    {"devicetypes", ACTION_DEVICETYPES},
};
const size_t action_row_count = ROWS(action_rows);

// flags_parse ors these values together and refuses words that have no row, so adding a row is
// what makes a new flag acceptable in a request.
const name_row_t flag_rows[] = {
    {"deviceonly", FLAG_DEVICEONLY},
    {"guionly", FLAG_GUIONLY},
    {"key", FLAG_KEY},
    {"avs", FLAG_AVS},
    {"cvv", FLAG_CVV},
    {"giftpin", FLAG_GIFTPIN},
    {"encryptedonly", FLAG_ENCRYPTEDONLY},
    {"notip", FLAG_NOTIP},
    {"nocashback", FLAG_NOCASHBACK},
    {"noconfirm", FLAG_NOCONFIRM},
    {"nosignature", FLAG_NOSIGNATURE},
    {"delayresponse", FLAG_DELAYRESPONSE},
};
const size_t flag_row_count = ROWS(flag_rows);

// Index = p_errorcode value.
const char *const errorcode_names[] = {
    "FAILURE",
    "SUCCESS",
    "MISSING_PARAM",
    "INVALID_PARAM",
    "PENDING_TRAN",
    "PID_NOT_FOUND",
    "NONFINANCIAL",
    "INVALID_USE",
    "INTERNAL_ERROR",
    "PERMISSION_ERROR",
    "KALVEX_ERROR",
    "DEVICE_INUSE",
    "DEVICE_ERROR",
    "BAD_READ",
    "MAC_FAILURE",
    "EMV_CARD_DENY",
    "EMV_CARD_REMOVED",
    "CARD_NOT_SUPPORTED",
    "DEVICE_NOT_LOADED",
    "FALLBACK_NOTALLOWED",
    "CANCELED",
    "TIMEOUT",
    "FAILURE",
    "INI_CANNOT_FIND",
    "INI_CANNOT_READ",
    "INI_CANNOT_WRITE",
    "INI_CANNOT_PARSE",
    "INI_INVALID_PARAM",
};
// The bound for errorcode_name: the 28 entries cover 0 to 27, and 28 gives null.
const size_t errorcode_name_count = ROWS(errorcode_names);

// Error texts that belong to a p_errorcode value. FALLBACK_NOTALLOWED's is
// for a refused magstripe fallback; the flows keep the payment server's
// answer on it in the record and refuse no fallback of their own.
const errorcode_text_row_t errorcode_text_rows[] = {
    {RESULT_FALLBACK_NOTALLOWED, "Fallback to magstripe is not allowed for this card type"},
};
// Codes without a row here have no fixed text, and errorcode_text returns null for them.
const size_t errorcode_text_row_count = ROWS(errorcode_text_rows);

// Index = p_status value. In the card names I stands for insert, S for swipe, T for tap.
const char *const status_names[] = {
    "WORKING",
    "CARD",
    "CARD_IST",
    "CARD_IT",
    "CARD_IS",
    "CARD_ST",
    "CARD_I",
    "CARD_S",
    "CARD_T",
    "EMVFLOW",
    "KEYED",
    "PIN",
    "CARDCLASS",
    "TIP",
    "CASHBACK",
    "SIGNATURE",
    "EMVCOMPLETE",
    "CONFIRM",
    "CONFIRMAMOUNT",
    "CONFIRMFOOD",
    "CONFIRMRETRY",
    "INPUT",
    "KALVEX",
    "REMOVECARD",
    "REVERSAL",
    "DEVICELOAD",
    "DEVICEPRINT",
    "DEVICEOPEN",
    "DEVICECLOSE",
    "DEVICEREBOOT",
    "CANCEL",
};
// The 31 names cover 0 to 30; status_name answers "WORKING" from 31 on.
const size_t status_name_count = ROWS(status_names);

// Index = p_represent value.
const char *const represent_names[] = {
    nullptr,
    "BAD_SWIPE",
    "BAD_TAP",
    "BAD_INSERT",
    "CHIP_CARD_SWIPED",
    "OVER_TRAN_LIMIT_TAP",
    "RETRY",
    "UNSUPPORTED_CARD",
};
// The null at index 0 keeps the positions in step with the values: represent_name(0) gives null
// and represent_from_name can never return 0.
const size_t represent_name_count = ROWS(represent_names);

// Read in two directions, by mask in entry_mask_status and by status in status_prompt_text, so
// both columns must stay free of duplicates. The rows cover the seven combinations of swipe,
// insert and tap: swipe with tap finds STATUS_CARD_ST, whose text is "Requesting card swipe or
// tap".
const card_prompt_row_t card_prompt_rows[] = {
    {ENTRY_SWIPE | ENTRY_INSERT | ENTRY_TAP, STATUS_CARD_IST, "Requesting card"},
    {ENTRY_INSERT | ENTRY_TAP, STATUS_CARD_IT, "Requesting card insert or tap"},
    {ENTRY_SWIPE | ENTRY_INSERT, STATUS_CARD_IS, "Requesting card insert or swipe"},
    {ENTRY_SWIPE | ENTRY_TAP, STATUS_CARD_ST, "Requesting card swipe or tap"},
    {ENTRY_INSERT, STATUS_CARD_I, "Requesting card insert"},
    {ENTRY_SWIPE, STATUS_CARD_S, "Requesting card swipe"},
    {ENTRY_TAP, STATUS_CARD_T, "Requesting card tap"},
};
const size_t card_prompt_row_count = ROWS(card_prompt_rows);

// Parsed as a "|"-list: "no_flush_on_close|busy_polling" gives both bits, and a misspelled word is
// dropped without an error.
const name_row_t serial_quirk_rows[] = {
    {"ignore_termios_failure", SERIALQUIRK_IGNORE_TERMIOS_FAILURE},
    {"no_flush_on_close", SERIALQUIRK_NO_FLUSH_ON_CLOSE},
    {"no_restore_on_close", SERIALQUIRK_NO_RESTORE_ON_CLOSE},
    {"async_timeout", SERIALQUIRK_ASYNC_TIMEOUT},
    {"busy_polling", SERIALQUIRK_BUSY_POLLING},
};
const size_t serial_quirk_row_count = ROWS(serial_quirk_rows);

// Modes can be combined in the same way, as in "touchscreen|fullscreen".
const name_row_t gui_mode_rows[] = {
    {"normal", GUIMODE_NORMAL},
    {"touchscreen", GUIMODE_TOUCHSCREEN},
    {"fullscreen", GUIMODE_FULLSCREEN},
};
const size_t gui_mode_row_count = ROWS(gui_mode_rows);

} // extern "C"
