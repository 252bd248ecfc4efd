/* kdevices enumeration: the device types the library drives (with their
 * model and maker names, connections and the capabilities a device of the
 * type may have), and the USB HID payment devices plugged in now.
 *
 * Every list is a snapshot owned by the caller (destroy it with its destroy
 * call); the texts it hands out belong to it and stay valid until it is
 * destroyed. Index arguments out of range give "Unknown" names, NULL texts
 * and 0 numbers. */
#ifndef KDEVICES_KD_ENUMERATE_H
#define KDEVICES_KD_ENUMERATE_H

#include "kdevices/kd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------ device types */

typedef struct KD_enumerate_types KD_enumerate_types_t;

/* The types 1, 3, 4, 5 in that order, and 2 ("ingenico_tcpx") after them
 * when include_tcpx is not 0. NULL only when out of memory. */
KD_API KD_enumerate_types_t *KD_enumerate_types_create(int include_tcpx);
KD_API void KD_enumerate_types_destroy(KD_enumerate_types_t *list); /* NULL is ignored */
KD_API size_t KD_enumerate_types_len(const KD_enumerate_types_t *list);
KD_API KD_dev_type_t KD_enumerate_types_type(const KD_enumerate_types_t *list, size_t index);
/* Model name ("Ingenico RBA 14+") and manufacturer ("Ingenico") of the type
 * at index (static text). */
KD_API const char *KD_enumerate_types_model(const KD_enumerate_types_t *list, size_t index);
KD_API const char *KD_enumerate_types_manuf(const KD_enumerate_types_t *list, size_t index);
/* KD_cap_t bits a device of the type may have (the connected model's own
 * are KD_dev_capabilities). */
KD_API uint32_t KD_enumerate_types_generic_caps(const KD_enumerate_types_t *list, size_t index);
/* KD_conn_type_t flags the type allows (KD_supported_conns). */
KD_API uint32_t KD_enumerate_types_conns(const KD_enumerate_types_t *list, size_t index);

/* ------------------------------------------------------ USB HID devices */

typedef struct KD_enumerate_hid KD_enumerate_hid_t;

/* Scans for the payment devices attached over USB HID (the USB ids of the
 * Ingenico RBA, ID TECH Spectrum Pro and ID TECH Augusta types, in that
 * order). NULL when none is attached. */
KD_API KD_enumerate_hid_t *KD_enumerate_hid_create(void);
KD_API void KD_enumerate_hid_destroy(KD_enumerate_hid_t *scan); /* NULL is ignored */
/* Devices found (0 for NULL). */
KD_API size_t KD_enumerate_hid_len(const KD_enumerate_hid_t *scan);
/* Device type of the index-th device (0 when out of range). */
KD_API KD_dev_type_t KD_enumerate_hid_type(const KD_enumerate_hid_t *scan, size_t index);
/* Its type's model and manufacturer names (static text; "Unknown" when out
 * of range). */
KD_API const char *KD_enumerate_hid_model(const KD_enumerate_hid_t *scan, size_t index);
KD_API const char *KD_enumerate_hid_manuf(const KD_enumerate_hid_t *scan, size_t index);
/* The device's USB product text, and its USB serial number, which is the
 * HID connection string of KD_create (NULL when out of range). */
KD_API const char *KD_enumerate_hid_product(const KD_enumerate_hid_t *scan, size_t index);
KD_API const char *KD_enumerate_hid_serialnum(const KD_enumerate_hid_t *scan, size_t index);

#ifdef __cplusplus
}
#endif

#endif
