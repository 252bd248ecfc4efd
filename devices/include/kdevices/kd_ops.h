/* kdevices operations: one entry point per device operation.
 *
 * Every entry returns a KD_result_t: 1 started (cb follows once, from the
 * device's event loop), anything else refused (no callback): 5 INVALIDUSE for
 * a NULL device or callback or a bad argument, 8 OPRUNNING, 9 NOTOPEN, 2
 * FUNCNOTSUPPORTED when the driver lacks the operation, or the driver's own
 * refusal. Buffers and texts the caller passes are only read during the
 * call. Payment entries also take a status callback (may be NULL) that
 * reports progress (KD_status_t) while the operation runs. */
#ifndef KDEVICES_KD_OPS_H
#define KDEVICES_KD_OPS_H

#include "kdevices/kd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the language (transaction 1: current only; 0: default and current)
 * and shows it on the device. */
KD_API KD_result_t KD_dev_set_language(KD_t *dev, KD_language_t lang, int transaction, KD_op_cb cb, void *arg);

/* Payments. amount in cents. begin refuses (5) an amount or interface set of
 * 0 and interfaces the device cannot read; start refuses interfaces 0;
 * timeout_ms < 0 means none. complete takes the payment server's response
 * TLV (hex text; NULL or "" when the server could not be reached). */
KD_API KD_result_t KD_dev_payment_begin(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_interface_t ifaces,
                                        KD_op_cb cb, KD_status_cb status_cb, void *arg);
KD_API KD_result_t KD_dev_payment_start(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_interface_t ifaces,
                                        int64_t timeout_ms, KD_op_cb cb, KD_status_cb status_cb, void *arg);
KD_API KD_result_t KD_dev_payment_start_cancel(KD_t *dev, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_payment_continue(KD_t *dev, uint64_t amount, int is_debit, KD_op_cb cb,
                                           KD_status_cb status_cb, void *arg);
KD_API KD_result_t KD_dev_payment_complete(KD_t *dev, const char *host_tlv, KD_op_cb cb, KD_status_cb status_cb,
                                           void *arg);

/* Card entry outside a payment. */
KD_API KD_result_t KD_dev_nonfinancial_swipe(KD_t *dev, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_keyed(KD_t *dev, KD_txn_type_t type, uint64_t amount, KD_keyed_verify_t verify,
                                KD_op_cb cb, void *arg);
/* PIN entry for the account (never logged). */
KD_API KD_result_t KD_dev_pin(KD_t *dev, const char *account, KD_pin_key_type_t key_type, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_signature(KD_t *dev, KD_op_cb cb, void *arg);

/* Prompts. input refuses type 0; cardclass refuses 0; confirm refuses a NULL
 * or empty prompt; select_amount offers the configured tip percentages
 * (type 1) or cashback amounts (34 DEVICENOTLOADED when none are
 * configured). The _msg forms take a prompt id (KD_msg_to_string) shown in
 * the device's current language. */
KD_API KD_result_t KD_dev_input(KD_t *dev, KD_input_type_t type, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_cardclass(KD_t *dev, KD_cardclass_t classes, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_select_amount(KD_t *dev, KD_amount_type_t amount_type, KD_txn_type_t type,
                                        uint64_t amount, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_confirm(KD_t *dev, const char *prompt, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_confirm_msg(KD_t *dev, int prompt_id, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_display_string(KD_t *dev, const char *text, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_display_message(KD_t *dev, int prompt_id, KD_op_cb cb, void *arg);

/* Keys and MACs (key texts are never logged). */
KD_API KD_result_t KD_dev_load_e2e_keys(KD_t *dev, const char *package, int reload, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_load_ms_keys(KD_t *dev, const char *pin_key, const char *mac_key, const char *data_key,
                                       KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_macgen(KD_t *dev, const char *macdata, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_macverify(KD_t *dev, const char *macdata, const char *mac, KD_op_cb cb, void *arg);

/* Files and printing. upload_file reads the local file whole (at most
 * 10 MiB; 7 NOTFOUND when it cannot be read). */
KD_API KD_result_t KD_dev_upload_file(KD_t *dev, const char *path, const char *device_name, KD_op_cb cb,
                                      void *arg);
KD_API KD_result_t KD_dev_upload_file_data(KD_t *dev, const void *data, uint64_t size, const char *device_name,
                                           KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_print(KD_t *dev, const void *data, uint64_t size, KD_op_cb cb, void *arg);

/* Device information and loading. */
KD_API KD_result_t KD_dev_info(KD_t *dev, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_loas(KD_t *dev, KD_op_cb cb, void *arg);
/* Sets the device's clock to the current time. */
KD_API KD_result_t KD_dev_set_datetime(KD_t *dev, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_get_loadidentifier(KD_t *dev, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_load(KD_t *dev, int full_load, KD_op_cb cb, void *arg);
KD_API KD_result_t KD_dev_remove_card(KD_t *dev, KD_op_cb cb, void *arg);

/* Reboots the device and carries the operation across the restart: the
 * driver sends its reboot command, the connection is closed, and the device
 * is connected again every reconnect interval until it answers (at most the
 * driver's reconnect_max + 1 attempts) and opened again; cb follows once,
 * after the device is back or the attempts ran out. Clears the "needs
 * reboot" flag, even when refused.
 * Results through cb: SUCCESS; the reboot command's own failure (the device
 * is reconnected all the same); TIMEOUT with "error" "Reconnect timeout"
 * when the device did not come back; CANCEL with "error" "Reboot canceled"
 * after KD_cancel (a cancel during the reconnect wait takes effect when the
 * device is back, or ends as TIMEOUT when it does not come back).
 * Returns 1 started, 5 for a NULL device or callback, 2 when the driver
 * cannot reboot the device, or the entry check's refusal (8, 9). */
KD_API KD_result_t KD_dev_reboot(KD_t *dev, KD_op_cb cb, void *arg);

#ifdef __cplusplus
}
#endif

#endif
