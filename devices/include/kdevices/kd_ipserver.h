/* kdevices IP server: devices set up to connect in to the middleware over
 * TCP (optionally TLS) instead of waiting to be connected to.
 *
 * The library runs the server on a thread of its own (started by KD_init).
 * It opens each device that connects in, learns the serial number the device
 * reports, keeps the connection alive with a periodic heartbeat, and lends it
 * to a caller's device created with connection type KD_CONN_IPCLIENT and that
 * serial number as its connection string; when the caller closes, the
 * connection comes back to the server. Only "ingenico_rba" devices connect
 * in.
 *
 * KD_open of an IPCLIENT device answers 12 at once when no device of that
 * serial number is connected ("Client not connected" in its log). While the
 * connection is in use (the server's heartbeat, another caller's device) the
 * open returns 1 and waits; KD_cancel cannot end that wait (5), KD_close can.
 *
 * Both start calls may be made from any thread after KD_init; each listener
 * serves until KD_deinit. They return 1 when listening, 0 with the reason in
 * msg (size bytes, cut to fit; NULL or 0 discards it). */
#ifndef KDEVICES_KD_IPSERVER_H
#define KDEVICES_KD_IPSERVER_H

#include "kdevices/kd_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Listens for devices of dev_type on every local address at port (1 to
 * 65535; anything else is refused, never wrapped). network: 0 or 1 IPv6
 * and IPv4, 4 IPv4 only, 6 IPv6 only. Reasons: "%s does not support IP
 * Client connections" (with the type's name), "Internal failure: IP Server
 * not initialized for this type", "Port must be between 1 and 65535",
 * "Failed to bind to network", "Failed to add start listening on network". */
KD_API int KD_ipserver_start(KD_dev_type_t dev_type, uint32_t port, int network, char *msg, size_t size);

/* The same over TLS, with the server's PEM key and certificate files. A CA
 * directory (hashed names, as `openssl rehash` makes them; NULL or "" for
 * none) makes the server require client certificates that chain to one of
 * its CAs, so that only devices holding such a certificate can register.
 * Further reasons: "Key cannot be empty", "Cert cannot be empty", "Could not
 * load cert and key files", "Failed to initialize TLS: %s", "Failed to set
 * CA trust dir: %s". */
KD_API int KD_ipserver_tls_start(KD_dev_type_t dev_type, uint32_t port, int network, const char *key_file,
                                 const char *cert_file, const char *ca_dir, char *msg, size_t size);

#ifdef __cplusplus
}
#endif

#endif
