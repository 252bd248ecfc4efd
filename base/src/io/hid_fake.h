/* Test hook: fake USB HID devices for test programs on machines without
 * USB or uhid. A fake device is listed by K_io_hid_enum and opened by
 * K_io_hid_create_one like a real one; each open connects the io to the
 * test through a socketpair(AF_UNIX, SOCK_SEQPACKET), one packet per
 * report, as reports travel on the wire: the test reads the reports the io
 * wrote and sends the reports the device would send. For a device without
 * report ids (report_id 0) the packets carry no id byte (report_length - 1
 * bytes); for a numbered device they start with the id (report_length
 * bytes). A fake device is open by one io at a time: a second open while
 * the first io still holds it fails with K_EBUSY.
 *
 * Internal header, not installed: only for tests. */
#ifndef KSTD_IO_HID_FAKE_H
#define KSTD_IO_HID_FAKE_H

#include "kstd/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_io_hid_fake K_io_hid_fake_t;

typedef struct {
    uint16_t vendor;
    uint16_t product;
    const char *product_string; /* NULL: ""                                            */
    const char *manufacturer;   /* NULL: ""                                            */
    const char *serial;         /* NULL: ""                                            */
    uint8_t report_id;          /* 0: the device does not number its reports           */
    uint32_t report_length;     /* bytes per input and output report, id byte included */
} K_io_hid_fake_desc_t;

/* Plugs in a fake device; the texts are copied. NULL when report_length is
 * below 2 or above 16385. Remove it with K_io_hid_fake_remove. */
K_API K_io_hid_fake_t *K_io_hid_fake_add(const K_io_hid_fake_desc_t *desc);

/* Unplugs and frees the device: an io that has it open reads K_ECLOSED
 * (its disconnected event). NULL is ignored. */
K_API void K_io_hid_fake_remove(K_io_hid_fake_t *fake);

/* The test's end of the device's current connection: blocking, with 10 s
 * send and receive time-outs so that a broken test fails instead of
 * hanging; -1 before the first open. Owned by the fake device: valid until
 * the next open or the removal. */
K_API int K_io_hid_fake_device_fd(K_io_hid_fake_t *fake);

/* How often the device was opened. */
K_API unsigned K_io_hid_fake_open_count(K_io_hid_fake_t *fake);

/* When on, enumeration and K_io_hid_create_one see the fake devices only
 * (these and, while KSTD_FAKEHID_DIR names one, those of the fake HID
 * directory), so tests do not depend on what is plugged into the machine. */
K_API void K_io_hid_fake_only(int on);

#ifdef __cplusplus
}
#endif

#endif
