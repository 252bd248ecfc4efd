/* Listeners of the request server: an IPv6 and an IPv4 socket on the port
 * (loopback unless remote access is configured together with a shared
 * secret), the certificate and key found or generated, TLS on both, and the
 * accept and connection events handed to the request server. Either socket
 * may fail alone at start (a warning names it and why); a listener that
 * fails later is logged and made again with back-off. */
#ifndef PRAVINE_LISTENER_H
#define PRAVINE_LISTENER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 with one reason in err (the start-up failure text). */
int listener_start(char *err, size_t errlen);
/* Closes the listeners and frees the TLS context. */
void listener_stop(void);
void listener_tls_free(void);

/* Finds name in the user's Pravine directory, then the program directory:
 * the absolute path of the first regular readable file, NULL (text in err)
 * when none. New text (K_free). */
char *listener_find_file(const char *name, char *err, size_t errlen);
/* Checks given (or dir/name): absolute path of an existing readable file. */
char *listener_check_file(const char *dir, const char *name, const char *given, char *err, size_t errlen);
/* Generates a key and self-signed certificate and writes them into the
 * user's Pravine directory. */
int listener_write_selfsigned(char **cert_path, char **key_path, char *err, size_t errlen);

/* Bound port of the listeners (tests). */
int listener_port(void);

#ifdef __cplusplus
}
#endif

#endif
