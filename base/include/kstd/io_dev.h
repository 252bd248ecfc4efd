/* Device connections of the io system: serial lines (termios), USB HID
 * devices (hidraw) and Bluetooth RFCOMM links, with the enumeration of the
 * serial ports, HID devices and paired Bluetooth devices of this machine.
 *
 * Result convention: like all of kstd (common.h), int-returning calls answer
 * K_OK or a K_E* code. When a create call fails, K_io_dev_strerror(code)
 * gives the reason in words (path, OS error) for the last failure of the
 * calling thread, so a caller can log "Failed to connect via serial: %s".
 *
 * Enumeration handles own every text they hand out: texts stay valid until
 * the handle is destroyed. Index arguments out of range give NULL texts and
 * 0 numbers. */
#ifndef KSTD_IO_DEV_H
#define KSTD_IO_DEV_H

#include "kstd/common.h"
#include "kstd/io.h"
#include "kstd/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text for a result code of the create calls below: the detailed reason of
 * the calling thread's last failed serial, HID or Bluetooth create when it
 * failed with this code, else K_strerror(code). Static or thread-local text,
 * valid until the next create call on the same thread. */
K_API const char *K_io_dev_strerror(int code);

/* The log the enumerations and opens below write their diagnostics to, as
 * lines without a tag: K_LOG_WARN for a setting they ignore (an unusable
 * fake HID directory, once per process), K_LOG_DEBUG for a device they
 * skip and why. NULL, the default: warnings go to standard error, debug
 * lines nowhere. The log must stay alive until this is set to NULL again. */
K_API void K_io_dev_set_log(K_log_t *log);

/* ------------------------------------------------------------------ serial */

/* Flow control (flow argument). */
enum {
    K_IO_SERIAL_FLOW_NONE = 0,    /* no flow control                        */
    K_IO_SERIAL_FLOW_RTSCTS = 1,  /* hardware handshake on RTS/CTS          */
    K_IO_SERIAL_FLOW_XONXOFF = 2, /* software handshake with XON/XOFF bytes */
};

/* Character format (mode argument): the parity in bits 0-3, bit 4 for
 * seven data bits, bit 5 for two stop bits. 0 is 8N1; 17 (0x11) is 7E1,
 * the format of lines that carry only 7-bit characters. Other bits, and
 * parity values above 2, are refused with K_EINVAL. A pseudo-terminal has
 * no wire and stays 8N1 whatever the mode; it opens all the same. */
enum {
    K_IO_SERIAL_PARITY_NONE = 0x0,
    K_IO_SERIAL_PARITY_EVEN = 0x1,
    K_IO_SERIAL_PARITY_ODD = 0x2,
    K_IO_SERIAL_DATA7 = 0x10,
    K_IO_SERIAL_STOP2 = 0x20,
    K_IO_SERIAL_MODE_8N1 = 0x00,
    K_IO_SERIAL_MODE_7E1 = 0x11,
};

/* Quirk flags (flags argument), for adapters and drivers that misbehave. */
enum {
    /* Open the line even when its settings cannot be read or applied (a
     * pseudo-terminal or an adapter that refuses tcsetattr): the line is
     * then used as it is. A path that is no terminal device (a file, a
     * directory, a pipe, a socket, another device node) is always refused,
     * before anything is written to it. */
    K_IO_SERIAL_IGNORE_TERMIOS_FAILURE = 0x1,
    /* On close, leave unread input and unsent output to the driver. By
     * default input is discarded and output gets up to 250 ms to drain
     * before it is discarded, so a stalled line (CTS never raised) cannot
     * hold up the close. */
    K_IO_SERIAL_NO_FLUSH_ON_CLOSE = 0x2,
    /* On close, keep the line settings made here. By default the settings
     * found at open are put back. */
    K_IO_SERIAL_NO_RESTORE_ON_CLOSE = 0x4,
    /* Accepted for compatibility and without effect here: lines are always
     * non-blocking and driven by readiness events, which needs neither
     * driver read time-outs nor polling. */
    K_IO_SERIAL_ASYNC_TIMEOUT = 0x8,
    K_IO_SERIAL_BUSY_POLLING = 0x10,
};

/* Opens the serial line at path (e.g. "/dev/ttyUSB0") in raw mode with the
 * baud rate (a standard rate from 50 to 4000000), flow control and mode
 * above, for exclusive use (another open of the same line fails with
 * K_EBUSY). On K_OK *io gets a new io object, connected, not attached to a
 * loop; the caller frees it with K_io_destroy. The line reports
 * disconnected when it goes away (adapter unplugged, pseudo-terminal master
 * closed). Errors: K_EINVAL (bad argument), K_ENOENT (no such path),
 * K_EPERM, K_EBUSY, K_EUNSUPPORTED (the path is no terminal device, or its
 * settings cannot be applied, unless ignored by a quirk flag), K_EIO. */
K_API int K_io_serial_create(K_io_t **io, const char *path, uint32_t baud, uint32_t flow,
                             uint32_t mode, uint32_t flags);

/* Changes the baud rate of an open serial io. Output already handed to the
 * driver gets up to 500 ms to go out at the old rate first. K_EINVAL for an
 * io that is no serial line or an unsupported rate; K_EIO when the driver
 * refuses (unless the io was opened with the ignore quirk). */
K_API int K_io_serial_set_baud(K_io_t *io, uint32_t baud);

/* Serial ports of this machine: USB adapters (ttyUSB, ttyACM) and on-board
 * or plug-in UARTs that are really present, in natural name order. */
typedef struct K_io_serial_enum K_io_serial_enum_t;

enum {
    K_IO_SERIAL_ENUM_ALL = 0x1, /* also list UART placeholders with no hardware behind them */
};

/* New enumeration (possibly empty; NULL only when out of memory); the
 * caller destroys it with K_io_serial_enum_destroy. */
K_API K_io_serial_enum_t *K_io_serial_enum(uint32_t flags);
K_API void K_io_serial_enum_destroy(K_io_serial_enum_t *e); /* NULL is ignored */
K_API size_t K_io_serial_enum_count(const K_io_serial_enum_t *e);
/* Device path ("/dev/ttyUSB0"). */
K_API const char *K_io_serial_enum_path(const K_io_serial_enum_t *e, size_t index);
/* Description: the maker and model of the adapter when known ("FTDI FT232R
 * USB UART"), else the kernel driver's name, else "". */
K_API const char *K_io_serial_enum_name(const K_io_serial_enum_t *e, size_t index);

/* --------------------------------------------------------------------- HID */

/* Fake HID devices played by another process. While the environment
 * variable KSTD_FAKEHID_DIR is set (and not empty), the HID calls below
 * never list or open the machine's hidraw devices: they see the devices of
 * that directory instead (and the in-process fakes of the tests). Unset,
 * nothing changes. The variable and the directory are read at every
 * enumeration and open, never cached, so a device that re-enumerates is
 * found by the next one.
 *
 * Each device is a subdirectory D (names beginning with '.' are ignored: a
 * device is built under a dot name and then renamed into place) holding
 *   D/device.json  {"vendor": 2816, "product": 113, "product_string":
 *                  "iPP320", "manufacturer": "Ingenico", "serial": "R1",
 *                  "report_id": 2, "report_length": 32}
 *                  vendor and product JSON integers 0-65535, report_id
 *                  0-255 (0: reports carry no id), report_length 2-16385
 *                  (the id byte included), the texts at most 255 bytes
 *                  without control characters; other members are ignored;
 *   D/socket       a listening Unix socket of type SOCK_SEQPACKET, one
 *                  message per report as reports travel on the wire (no id
 *                  byte when report_id is 0, else the id first), serving one
 *                  connection at a time.
 * A subdirectory whose description cannot be read or is wrong is skipped
 * (a debug line of K_io_dev_set_log says why). The device's path is
 * "fakehiddir:" followed by the absolute path of D; a socket path longer
 * than 107 bytes fails the open with a text saying so. An open holds
 * flock(LOCK_EX) on D/device.json until the io is destroyed; when the lock
 * is taken elsewhere the open fails with K_EBUSY ("HID device ... is in
 * use"). The player unplugs a device by renaming D away and closing the
 * connection: the io reports disconnected, and an open of it fails with
 * K_ENOTFOUND. A device that comes back under another identity (a
 * bootloader) is another subdirectory.
 *
 * A directory that does not belong to the effective user, or that others
 * may write to, is ignored with one warning: no other local user may play
 * a payment device to this process. */

/* Opens the first HID device with the vendor id whose product id is one of
 * products[0..count-1] (count 0: any product) and, when serial is not NULL,
 * whose USB serial number equals serial. Reads and writes keep the layout
 * the device drivers expect: every read yields whole input reports, each
 * beginning with its report id (0 for devices without numbered reports)
 * and padded with zero bytes to the input report length; a write takes
 * whole output reports, each beginning with its report id, of the output
 * report length (K_EINVAL for a shorter write). On K_OK *io gets a new
 * connected io object. Errors: K_EINVAL, K_ENOTFOUND (no such device),
 * K_EPERM, K_EBUSY, K_EIO. The caller frees the io with K_io_destroy; it
 * reports disconnected when the device is unplugged. */
K_API int K_io_hid_create_one(K_io_t **io, uint16_t vendor, const uint16_t *products, size_t count,
                              const char *serial);

/* Report layout of a HID io, read from the device's report descriptor. */
typedef struct {
    uint32_t input_length;   /* bytes per read report, id byte included (0: no input reports) */
    uint32_t output_length;  /* bytes per written report, id byte included (0: none)         */
    uint32_t feature_length; /* largest feature report, id byte included (0: none)           */
    int numbered;            /* 1 when the device uses report ids                            */
} K_io_hid_layout_t;

/* Fills *layout for a HID io. K_EINVAL when io is no HID io. */
K_API int K_io_hid_layout(K_io_t *io, K_io_hid_layout_t *layout);

/* HID devices present, optionally filtered like K_io_hid_create_one
 * (vendor 0: any vendor; products NULL or count 0: any product). */
typedef struct K_io_hid_enum K_io_hid_enum_t;

/* New enumeration (possibly empty; NULL only when out of memory); the
 * caller destroys it with K_io_hid_enum_destroy. */
K_API K_io_hid_enum_t *K_io_hid_enum(uint16_t vendor, const uint16_t *products, size_t count);
K_API void K_io_hid_enum_destroy(K_io_hid_enum_t *e); /* NULL is ignored */
K_API size_t K_io_hid_enum_count(const K_io_hid_enum_t *e);
K_API uint16_t K_io_hid_enum_vendor(const K_io_hid_enum_t *e, size_t index);
K_API uint16_t K_io_hid_enum_product(const K_io_hid_enum_t *e, size_t index);
/* USB product string ("" when the device has none). */
K_API const char *K_io_hid_enum_product_string(const K_io_hid_enum_t *e, size_t index);
/* USB manufacturer string ("" when unknown). */
K_API const char *K_io_hid_enum_manufacturer(const K_io_hid_enum_t *e, size_t index);
/* USB serial number ("" when the device has none): the serial filter of
 * K_io_hid_create_one. */
K_API const char *K_io_hid_enum_serial(const K_io_hid_enum_t *e, size_t index);
/* Node the device is reached through ("/dev/hidraw0"; "fakehiddir:/dir/D"
 * for a device of the fake HID directory). */
K_API const char *K_io_hid_enum_path(const K_io_hid_enum_t *e, size_t index);

/* --------------------------------------------------------------- Bluetooth */

/* Connects an RFCOMM link to the device at address ("00:11:22:33:44:55";
 * "-" separators and 12 bare hex digits are accepted too). uuid names the
 * service whose RFCOMM channel is looked up with SDP: 16-bit ("1101",
 * "0x1101"), 32-bit or 128-bit ("00001101-0000-1000-8000-00805F9B34FB",
 * braces allowed); NULL or "" means the serial port profile 0x1101. On
 * K_OK *io gets a new, not yet connected io object: once it is attached to
 * a loop the service lookup (on a worker thread, so the loop never waits
 * for the device) and the connect run, and CONNECTED or ERROR follows (the
 * error text says what failed: device out of reach, service not offered).
 * A channel found once is remembered for later connects to the same
 * device and service. Errors of the call itself: K_EINVAL (bad address or
 * UUID), K_EUNSUPPORTED (no Bluetooth support on this machine),
 * K_ENOTFOUND (no Bluetooth adapter). The caller frees the io with
 * K_io_destroy. */
K_API int K_io_bluetooth_create(K_io_t **io, const char *address, const char *uuid);

/* Paired Bluetooth devices known to the adapters of this machine; empty
 * when there is no adapter. */
typedef struct K_io_bluetooth_enum K_io_bluetooth_enum_t;

/* New enumeration (flags: 0; possibly empty; NULL only when out of
 * memory); the caller destroys it with K_io_bluetooth_enum_destroy. */
K_API K_io_bluetooth_enum_t *K_io_bluetooth_enum(uint32_t flags);
K_API void K_io_bluetooth_enum_destroy(K_io_bluetooth_enum_t *e); /* NULL is ignored */
K_API size_t K_io_bluetooth_enum_count(const K_io_bluetooth_enum_t *e);
/* The device's name ("" when unknown). */
K_API const char *K_io_bluetooth_enum_name(const K_io_bluetooth_enum_t *e, size_t index);
/* The device's address, "00:11:22:33:44:55" in upper case. */
K_API const char *K_io_bluetooth_enum_mac(const K_io_bluetooth_enum_t *e, size_t index);
/* The service to connect to: the serial port profile when the device
 * offers it, else its first advertised service, as a 128-bit UUID in
 * upper case; "" when none is known. */
K_API const char *K_io_bluetooth_enum_uuid(const K_io_bluetooth_enum_t *e, size_t index);

#ifdef __cplusplus
}
#endif

#endif
