/* kdevices types: the device handle, the callback shapes and the numbered
 * values (results, device and connection types, languages, capabilities,
 * operation arguments) that the library's functions take and return.
 *
 * Result convention of every KD_* call that starts or checks an operation:
 * a KD_result_t. KD_RESULT_SUCCESS (1) from an operation entry means the
 * operation was started and its KD_op_cb will be called exactly once, later,
 * from the device's event loop (never from inside the entry). Any other value
 * means refused: nothing was started and no callback follows. */
#ifndef KDEVICES_KD_TYPES_H
#define KDEVICES_KD_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/containers.h"
#include "kstd/event.h"

#ifndef KD_API
#define KD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A payment device: created by KD_create, freed by KD_destroy. Opaque. */
typedef struct KD KD_t;

/* The device's EMV load configuration (see kdevices/kd_load.h). */
typedef struct KD_load KD_load_t;

/* Results. The names are those of KD_result_to_str without the prefix. */
typedef enum {
    KD_RESULT_NONE = 0,
    KD_RESULT_SUCCESS = 1,
    KD_RESULT_FUNCNOTSUPPORTED = 2,
    KD_RESULT_CANNOTRUN = 3,
    KD_RESULT_VERSIONNOTSUPPORTED = 4,
    KD_RESULT_INVALIDUSE = 5,
    KD_RESULT_PARAMNOTSUPPORTED = 6,
    KD_RESULT_NOTFOUND = 7,
    KD_RESULT_OPRUNNING = 8,
    KD_RESULT_NOTOPEN = 9,
    KD_RESULT_ALREADYOPEN = 10,
    KD_RESULT_MUSTREBOOT = 11,
    KD_RESULT_GENERICFAIL = 12,
    KD_RESULT_DEVICECONNUNSUPPORTED = 13,
    KD_RESULT_DEVICE_SWAPPED = 14,
    KD_RESULT_DEVICE_UNSUPPORTED = 15,
    KD_RESULT_DEVICE_ERROR = 16,
    KD_RESULT_DEVICE_DISCONNECTED = 17,
    KD_RESULT_DECLINE = 18,
    KD_RESULT_CANCEL = 19,
    KD_RESULT_CORRECTION = 20,
    KD_RESULT_TIMEOUT = 21,
    KD_RESULT_BADREAD = 22,
    KD_RESULT_MACFAILURE = 23,
    KD_RESULT_BADPIN = 24,
    KD_RESULT_CARDDECLINE = 25,
    KD_RESULT_CARDREMOVED = 26,
    KD_RESULT_EXPIRED = 27,
    KD_RESULT_CARDAPPBLOCKED = 28,
    KD_RESULT_UNSUPPORTEDCARD = 29,
    KD_RESULT_CHIPCARDSWIPED = 30,
    KD_RESULT_FAILURE_ICC = 31,
    KD_RESULT_FAILURE_CLESS = 32,
    KD_RESULT_CLESS_OVERLIMIT = 33,
    KD_RESULT_DEVICENOTLOADED = 34,
} KD_result_t;

/* Device types; each chooses a driver. */
typedef enum {
    KD_DEV_NONE = 0,
    KD_DEV_INGENICO_RBA = 1,         /* "ingenico_rba"        */
    KD_DEV_INGENICO_TCPX = 2,        /* "ingenico_tcpx"       */
    KD_DEV_VERIFONE_VX = 3,          /* "verifone_vx"         */
    KD_DEV_IDTECH_SPECTRUM_PRO = 4,  /* "idtech_spectrum_pro" */
    KD_DEV_IDTECH_AUGUSTA = 5,       /* "idtech_augusta"      */
    KD_DEV_SCRIPTED_TEST = 99,       /* reserved for the project's own test builds; no
                                        installed library offers it */
} KD_dev_type_t;

/* Connection types: exactly one for a device, combined as flags in the
 * supported-connection sets. */
typedef enum {
    KD_CONN_NONE = 0,
    KD_CONN_HID = 1,        /* USB serial number, or "" for the first device   */
    KD_CONN_SERIAL = 2,     /* serial port path                                */
    KD_CONN_BLUETOOTH = 4,  /* address, optionally "," and a service UUID      */
    KD_CONN_IP = 8,         /* "host:port"                                     */
    KD_CONN_IPCLIENT = 16,  /* serial number of a device that connected in     */
} KD_conn_type_t;

/* Languages of the prompts. */
typedef enum {
    KD_LANG_EN = 0,
    KD_LANG_ES = 1,
    KD_LANG_FR = 2,
} KD_language_t;

/* Transaction types. */
typedef enum {
    KD_TXN_NONE = 0,
    KD_TXN_PURCHASE = 1,
    KD_TXN_REFUND = 2,
    KD_TXN_VERIFICATION = 3,
    KD_TXN_BALANCE_INQUIRY = 4,
    KD_TXN_ACTIVATION = 5,
    KD_TXN_RELOAD = 6,
    KD_TXN_CASHOUT = 7,
    KD_TXN_ADMINISTRATIVE = 8,
    KD_TXN_NON_FINANCIAL = 9,
} KD_txn_type_t;

/* Card interfaces of a payment (flags). */
typedef uint32_t KD_interface_t;
enum {
    KD_IFACE_MSR = 1,
    KD_IFACE_CONTACT = 2,
    KD_IFACE_CONTACTLESS = 4,
};

/* Checks of a keyed entry (flags). */
typedef uint32_t KD_keyed_verify_t;
enum {
    KD_KEYED_VERIFY_EXP = 1,
    KD_KEYED_VERIFY_CVV = 2,
    KD_KEYED_VERIFY_ZIP = 4,
};

/* PIN key management. */
typedef enum {
    KD_PIN_KEY_DUKPT = 1,
    KD_PIN_KEY_MASTERSESSION = 2,
    KD_PIN_KEY_SECCODE = 3,
} KD_pin_key_type_t;

/* What KD_dev_input asks the cardholder for. */
typedef enum {
    KD_INPUT_NONE = 0,
    KD_INPUT_PHONENUM = 1,
    KD_INPUT_INVOICENUM = 2,
    KD_INPUT_ZIP = 3,
} KD_input_type_t;

/* Card classes offered by KD_dev_cardclass (flags). */
typedef uint32_t KD_cardclass_t;
enum {
    KD_CARDCLASS_CREDIT = 1,
    KD_CARDCLASS_DEBIT = 2,
    KD_CARDCLASS_EBTCB = 4,
    KD_CARDCLASS_EBTFS = 8,
    KD_CARDCLASS_GIFT = 16,
};

/* What KD_dev_select_amount offers: tip percentages (configuration field 1)
 * or, for any other value, cashback amounts (configuration field 2). */
typedef enum {
    KD_AMOUNT_TIP = 1,
    KD_AMOUNT_CASHBACK = 2,
} KD_amount_type_t;

/* Capability bits (KD_dev_capabilities). */
typedef uint32_t KD_cap_t;
enum {
    KD_CAP_EMV = 0x1,
    KD_CAP_CONTACTLESS = 0x2,
    KD_CAP_MAC = 0x4,
    KD_CAP_E2E = 0x8,
    KD_CAP_SIGNATURE = 0x10,
    KD_CAP_KEY = 0x20,
    KD_CAP_PIN = 0x40,
    KD_CAP_GIFTPIN = 0x80,
    KD_CAP_AMOUNT_SELECT = 0x400,
    KD_CAP_AMOUNT_ENTRY = 0x800,
    KD_CAP_CONFIRM = 0x1000,
    KD_CAP_FREEFORM = 0x2000,
    KD_CAP_UPLOAD = 0x8000,
    KD_CAP_PRINT = 0x10000,
    KD_CAP_REBOOT = 0x20000,
    KD_CAP_POLEDISPLAY = 0x80000,
};

/* Progress of a payment operation, reported through KD_status_cb. */
typedef enum {
    KD_STATUS_NONE = 0,            /* the operation's last callback is about to run */
    KD_STATUS_PIN = 1,
    KD_STATUS_REMOVE_CARD = 2,
    KD_STATUS_ACCOUNT_SELECT = 3,
    KD_STATUS_LANGUAGE_SELECT = 4,
    KD_STATUS_APP_SELECT = 5,
} KD_status_t;

/* Log levels of a device's log modules (masks combine them). */
typedef enum {
    KD_LOG_ERROR = 1,
    KD_LOG_WARN = 2,
    KD_LOG_INFO = 4,
    KD_LOG_DETAIL = 8,
    KD_LOG_TRACE = 16,
    KD_LOG_IO = 32,
    KD_LOG_DEBUG = 64,
} KD_log_level_t;

/* The end of an operation: its result, the result dictionary (lent for the
 * duration of the call only, may be NULL; duplicate it to keep it) and the
 * caller's argument. Runs on the device's event loop; it may start the next
 * operation on the same device. */
typedef void (*KD_op_cb)(KD_result_t result, const K_hash_dict_t *dict, void *arg);

/* Progress of a payment operation (KD_status_t) and the caller's argument. */
typedef void (*KD_status_cb)(KD_status_t status, void *arg);

#ifdef __cplusplus
}
#endif

#endif
