/* Registries that outlive one transaction: devices by name (with the p_id
 * that holds each and the time an abandoned one may be reaped), who holds
 * the dialog (under a key of its own), per-terminal load records, the last
 * keys given to each terminal and ready-built load objects; plus the
 * callbacks through which device operations hand their results back to the
 * transaction that started them. Loop thread only. */
#ifndef PRAVINE_REGISTRY_H
#define PRAVINE_REGISTRY_H

#include <stdint.h>

#include "kdevices/kd_types.h"
#include "kstd/containers.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct registry_termload {
    int64_t mac_keys_time, e2e_keys_time, datetime_time; /* seconds; 0 never */
    char *username;
    int64_t loa_time;
    char *loa, *load_id;
} registry_termload_t;

int registry_init(void);
void registry_deinit(void);

/* Device names: "<conn word>[:part]:type". New text. */
char *device_path_format(uint32_t conn, const char *part, const char *type);

int registry_mark_device_in_use(const char *name, const char *p_id);
void registry_mark_device_unused(const char *name);
KD_t *registry_device_handle(const txn_t *txn);
void registry_set_device_handle(const txn_t *txn, KD_t *device);
const char *registry_device_owner(const char *name);
void registry_set_reap_time(const char *name);
void registry_clear_reap_time(const char *name);
int64_t registry_reap_time(const char *name);
/* Test seam: the wait before an abandoned device is reaped (default 900 s). */
void registry_set_reap_delay(int64_t seconds);
/* Number of device entries (entries are never removed before deinit; the
 * count is capped so that arbitrary names cannot grow it without bound). */
size_t registry_device_count(void);

/* Who holds the on-screen dialog: the bookkeeping only (the dialog itself is
 * driven from above, pravine/dialog_use.h). registry_mark_gui_in_use: 1 when
 * the record's p_id holds it now, 2 when that p_id held it already, 0 when
 * another does. */
const char *registry_gui_key(void);
int registry_mark_gui_in_use(txn_t *txn);
void registry_mark_gui_unused(txn_t *txn);

registry_termload_t *registry_termload_entry(const char *serial);
void registry_termload_reset(const char *serial);
void registry_termload_update(txn_t *txn, uint32_t loaded);
void registry_termload_forget(const char *serial);
void registry_keys_store(const char *serial, const char *tpk, const char *tak);
void registry_keys_get(const char *serial, char **tpk, char **tak);
KD_load_t *registry_load_get(const txn_t *txn);
int registry_load_put(const txn_t *txn, KD_load_t *load);
/* Merges load into the record's device's load data (KD_dev_set_ld with
 * merge), unless it is the cached load object merged into that device last:
 * a sale on a loaded terminal does not merge the same data again. */
void registry_load_merge(const txn_t *txn, const KD_load_t *load);

const char *config_idle_message_get(const char *name);
void config_idle_message_set(const char *name, const char *text);

/* Device-operation callbacks (arg: txn_token of the record). */
void devop_done_cb(KD_result_t code, const K_hash_dict_t *result, void *arg);
void devop_status_cb(KD_status_t status, void *arg);
int devop_wait(void *txn, uint32_t *next_id);
KD_result_t devop_take_result(txn_t *txn, K_hash_dict_t **result);
const char *result_error_text(const K_hash_dict_t *result, const char *fallback);
void device_open_hook(txn_t *txn);
int device_debug_logging_on(void);
/* The device-log setting (pravine/lkddebug): "true", a directory, or NULL. */
const char *registry_device_log_setting(void);

#ifdef __cplusplus
}
#endif

#endif
