/* The scripted test device type (KD_DEV_SCRIPTED_TEST, "scripted_test"): a
 * stand-in device that test builds add to kdevices (devices/testing/) and
 * that answers every operation from a script file. The framework reaches
 * it only through these hooks: in a build without it they are NULL and the
 * type does not exist; in a test build it exists only while the
 * environment names a script, so that no build offers it by accident. */
#ifndef KD_SCRIPTED_H
#define KD_SCRIPTED_H

#include "kd_driver.h"

/* The type's row while it is offered, else NULL. The texts stay valid for
 * the life of the process. */
const kd_type_info *scripted_type_info() KD_HOOK;
/* Its driver init: 1 with the device's slots filled, 0 (KD_create fails)
 * when the type is not offered or its script cannot be used. */
int scripted_init(KD_t *dev) KD_HOOK;
/* Its connection, for any connection type and string (nothing real is
 * opened): 1 attached (the connected event follows from the loop), 0 with
 * a message in msg. */
int scripted_conn_create(KD_t *dev, char *msg, size_t size) KD_HOOK;

#endif
