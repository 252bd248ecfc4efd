/* The device side of the flows: verifying a request's device (creating,
 * holding and opening it, reading its information and capabilities) and the
 * on-screen dialog, bringing the terminal's clock and load state up to date,
 * loading it (EMV configuration, MAC and E2E keys, reboot), the simple
 * device requests (information, print, reboot, upload), the customer
 * requests (confirmation, input, signature) and "Done with device", which
 * closes or destroys the device after every transaction that used one.
 *
 * What a later flow finds after "Verify - device" and "Verify - GUI" ended
 * well:
 *   - txn->dev.device: open, language set, held in the device registry under
 *     txn->dev.device_name by the record's p_id (released by txn_destroy);
 *   - txn->dev.device_info: the information result, "serialnum" trimmed and
 *     non-empty (it keys the termload registry and goes with every
 *     payment-server request);
 *   - txn->dev.caps: the capability bits; txn->dev.load_needed: LOAD_* bits the
 *     terminal still needs (0 when up to date; flow_device_load loads them);
 *     the device's own load object holds the merchant's EMV configuration
 *     (merged from the load registry) and configuration fields 1-5;
 *   - txn->dev.dialog_in_use: 1 when the record holds the dialog, which shows
 *     its status page; with a device and without guionly it only shows
 *     status.
 * Either may be absent: a request without p_device/p_devicetype uses the
 * dialog alone, a device-only action uses no dialog.
 *
 * All on the event-loop thread. */
#ifndef PRAVINE_FLOWS_DEVICE_H
#define PRAVINE_FLOWS_DEVICE_H

#include <stdint.h>

#include "kdevices/kd_types.h"
#include "kstd/sm.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------- verify and device creation */

/* Actions whose request may name a device (the device check runs for them);
 * actions that must name one; the latter without txnstart. */
enum {
    ACTIONS_DEVICE_CHECK = 0x77EB,
    ACTIONS_DEVICE_NAMING = 0x37E2,
    ACTIONS_DEVICE_ONLY = 0x37E0,
};

/* "Verify - device" and "Verify - GUI". */
K_state_machine_t *flow_verify_device(void);
K_state_machine_t *flow_verify_gui(void);
/* First state of "Verify - device": SM_NEXT for the device-check actions,
 * else SM_DONE. */
int verify_needs_device(void *data, uint32_t *next_id);

/* p_device read as a connection type and path: the prefix (HID:, HID, USB,
 * SER:, BT:, IP:, IPCLIENT:, ignoring case, on the trimmed value) gives
 * *conn and the trimmed rest the path (new text, K_free; empty for HID and
 * USB without a colon). 0 when no prefix matches, or when the path is
 * unusable: control characters, or no path where the connection needs one
 * (serial, Bluetooth, IP, IPCLIENT). */
int device_parse(const char *p_device, uint32_t *conn, char **path);
/* Creates the record's device object with the load object it starts from
 * (the merchant's EMV floor limits). NULL when the library refuses. */
KD_t *device_create(txn_t *txn, uint32_t conn, const char *type, const char *conn_str);
/* Writes configuration fields 1-5 (tip, cashback list and maximum, no-CVM
 * floor, idle message) into the device's load object. */
void device_config_fields(txn_t *txn);
/* The record's language: the reply's "language", else the card data's,
 * else p_language; "fr" 2, "es" 1, else 0 (KD_language_t). */
uint32_t txn_language(const txn_t *txn);

/* ---------------------------------------------------------- device steps */

/* "Done with device" (after the answer of every record that used a
 * device), "Close device - c", "Closing device - d". */
K_state_machine_t *flow_done_with_device(void);
K_state_machine_t *flow_close_device(void);
K_state_machine_t *flow_destroy_device(void);
/* deviceinfo, deviceprint, devicereboot, deviceupload. */
K_state_machine_t *flow_device_info(void);
K_state_machine_t *flow_device_print(void);
K_state_machine_t *flow_device_reboot(void);
K_state_machine_t *flow_device_upload(void);
/* The terminal's clock, at most once a day per terminal (always for
 * deviceload). */
K_state_machine_t *flow_device_datetime(void);
/* Loads the MAC keys the record holds (txn->exchange.tpk, txn->exchange.tak) when the
 * merchant uses Interac and the device can MAC. */
K_state_machine_t *flow_load_mac_keys_mini(void);

/* ---------------------------------------------------------- device load */

/* Works out txn->dev.load_needed (LOAs, load id, INI termload/<serial>, the
 * device's own load identifier, key ages, a reboot the device asks for,
 * p_forceload). */
K_state_machine_t *flow_check_device_loaded(void);
K_state_machine_t *flow_check_loas(void);
/* Builds the merchant's load object from the payment server's termload
 * answers (or takes the one cached for the load id) and merges it into the
 * device. */
K_state_machine_t *flow_load_device_data(void);
/* Loads what txn->dev.load_needed asks for: EMV configuration, MAC keys, E2E
 * keys, then a reboot when the device asks for one; the deviceload answer.
 * A load that fails at any step records no new load id and reports the
 * failure; the terminal's keys are forgotten so the next transaction loads
 * again. */
K_state_machine_t *flow_device_load(void);
/* The deviceload answer: SUCCESS "Device loaded successfully", code AUTH,
 * and "id" = the terminal's load id when it has one. Nothing for other
 * actions. */
void deviceload_answer(txn_t *txn);

/* ------------------------------------------------------ customer requests */

K_state_machine_t *flow_request_confirm(void);
K_state_machine_t *flow_request_input(void);
K_state_machine_t *flow_request_input_device(void);
K_state_machine_t *flow_request_phone_gui(void);
K_state_machine_t *flow_request_signature(void);

/* Registers the builders above with the core and the sub-flow registry. */
void flows_device_register(void);

#ifdef __cplusplus
}
#endif

#endif
