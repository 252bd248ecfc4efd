/* kdevices names: result, device-type and connection names, and the
 * customer prompts in English, Spanish and French. Every text returned is
 * static (never freed, valid for the life of the process) unless its
 * comment says otherwise. */
#ifndef KDEVICES_KD_NAMES_H
#define KDEVICES_KD_NAMES_H

#include "kdevices/kd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "SUCCESS", "TIMEOUT", ...; "UNKNOWN" for a value outside 0..34. */
KD_API const char *KD_result_to_str(KD_result_t result);
/* "ingenico_rba", ...; "UNKNOWN" for another value. */
KD_API const char *KD_dev_type_to_str(KD_dev_type_t type);
/* The type of a name (any letter case); 0 for NULL or an unknown name. */
KD_API KD_dev_type_t KD_dev_type_from_string(const char *name);
/* Prompt id (1..90) in a language (Spanish 1, French 2, English otherwise);
 * NULL for an unknown id. Texts are upper case UTF-8. */
KD_API const char *KD_msg_to_string(KD_language_t lang, int prompt_id);
/* The same in the device's current language; NULL for a NULL device. */
KD_API const char *KD_msg_to_string_dev(KD_t *dev, int prompt_id);

/* Connection flags named in text: the words HID, SERIAL, BLUETOOTH and IP
 * (any letter case) joined by "|"; other words are skipped (IPCLIENT too).
 * 0 for NULL or "". */
KD_API uint32_t KD_conn_from_string(const char *text);
/* The name of one connection flag: "NONE", "HID", "SERIAL", "BLUETOOTH",
 * "IP", "IPCLIENT"; "UNKNOWN" for anything else (combined flags too). */
KD_API const char *KD_conn_to_string(uint32_t conn);
/* The names of the set flags in the order HID, SERIAL, BLUETOOTH, IP,
 * IPCLIENT joined by "|"; "NONE" when none is set; higher bits are ignored.
 * New text: the caller frees it with K_free (NULL when out of memory). */
KD_API char *KD_conns_to_string(uint32_t conns);

#ifdef __cplusplus
}
#endif

#endif
