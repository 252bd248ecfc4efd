/* kdevices device life: library start and end, creating, opening, closing
 * and destroying a device, its small accessors, a plain delay operation and
 * cancelling the running operation.
 *
 * Every device function must be called on the thread that runs the device's
 * event loop. Results follow kdevices/kd_types.h. */
#ifndef KDEVICES_KD_DEVICE_H
#define KDEVICES_KD_DEVICE_H

#include "kdevices/kd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the library: prompt tables, the library-wide log, the resolver used
 * by IP connections. Call once per process before any KD_create. */
KD_API void KD_init(void);
/* Ends the library; every device must have been destroyed. */
KD_API void KD_deinit(void);

/* Creates a device on the caller's event loop.
 * loop: the loop every timer, task and io of the device runs on.
 * conn_type: one KD_conn_type_t (checked at KD_open).
 * dev_type: chooses the driver; conn_str: the connection string (copied;
 * NULL is taken as ""); load: EMV load configuration to copy, or NULL;
 * serial_flags: quirk flags for serial lines (kstd/io_dev.h).
 * Returns the device (caller frees with KD_destroy), or NULL when the device
 * type has no driver. */
KD_API KD_t *KD_create(K_event_t *loop, KD_conn_type_t conn_type, KD_dev_type_t dev_type, const char *conn_str,
                       const KD_load_t *load, uint32_t serial_flags);

/* The connection types a device type allows (KD_conn_type_t flags; 0 for an
 * unknown type). */
KD_API uint32_t KD_supported_conns(KD_dev_type_t dev_type);

/* Opens the device: creates its connection and, once connected, runs the
 * driver's open. 1: started, cb follows. Otherwise a refusal with its text in
 * msg (size bytes, may be NULL / 0): 5 "Invalid use", 10 "Device is already
 * open" / "Device already connected", 8 "Device is opening by another
 * caller", 13 "Device does not support connection type", 12 "Device failed to
 * open connection". */
KD_API KD_result_t KD_open(KD_t *dev, KD_op_cb cb, void *arg, char *msg, size_t size);

/* Closes the device (aborting a running operation, whose callback is then
 * never called). 1: accepted, cb follows with SUCCESS (or CANCEL, "error" =
 * "closing", when an operation was aborted); 0 for a NULL device or
 * callback. A close asked for while another close runs waits for it. */
KD_API int KD_close(KD_t *dev, KD_op_cb cb, void *arg);

/* Destroys the device. With a callback (and a running loop) the device is
 * closed first, cb receives SUCCESS and the device is freed after the call;
 * without one it is freed at once. Returns 1; 0 for a NULL device. */
KD_API int KD_destroy(KD_t *dev, KD_op_cb cb, void *arg);

/* Capability bits of the connected model (0 without device or driver). */
KD_API uint32_t KD_dev_capabilities(KD_t *dev);
/* The device's own load configuration (owned by the device; may be NULL). */
KD_API KD_load_t *KD_dev_get_ld(KD_t *dev);
/* merge 0: replaces the device's configuration by a copy of load; merge 1:
 * merges load into it. */
KD_API void KD_dev_set_ld(KD_t *dev, const KD_load_t *load, int merge);
/* Language fields (no device I/O). 1; 5 without device. */
KD_API KD_result_t KD_dev_set_default_language(KD_t *dev, KD_language_t lang);
KD_API KD_result_t KD_dev_set_current_language(KD_t *dev, KD_language_t lang);
/* 1 while an operation (open, close, delay...) runs; 0 otherwise or without device. */
KD_API int KD_isop_running(KD_t *dev);
/* 1 when the driver reported that the device needs a reboot. */
KD_API int KD_dev_needs_reboot(KD_t *dev);
/* Shows text on the pole display at once (not an operation): the driver's
 * answer; 5 without device, 2 when the driver has no pole display. */
KD_API KD_result_t KD_dev_update_pole(KD_t *dev, const char *text);

/* An operation that only waits ms milliseconds on an open device; cb gets
 * SUCCESS (no dictionary). 1, or 5 / 8 / 9. */
KD_API KD_result_t KD_dev_delay(KD_t *dev, uint64_t ms, KD_op_cb cb, void *arg);

/* Cancels the running operation: 1 when the cancel was started (the
 * operation's callback then receives CANCEL, "error" = "Cancel"); 5 when
 * nothing runs that can be cancelled, also once the device has committed
 * what the operation sent it (a key download past the point where the
 * terminal took the key: it then runs to its end); 3 while the device is
 * closing. */
KD_API KD_result_t KD_cancel(KD_t *dev);

#ifdef __cplusplus
}
#endif

#endif
