/* The device lists the server answers as CSV text: device types, USB HID
 * devices, serial ports and Bluetooth devices. Each builder returns new
 * text (K_free): a header row, then one row per item. */
#ifndef PRAVINE_DEVLISTS_H
#define PRAVINE_DEVLISTS_H

#ifdef __cplusplus
extern "C" {
#endif

char *devicetypes_csv(void);
char *hidlist_csv(void);
char *seriallist_csv(void);
char *bluetoothlist_csv(void);

#ifdef __cplusplus
}
#endif

#endif
