/* TLS for io objects (an io layer over OpenSSL, so a TLS connection can move
 * between loop threads like any other io), TLS contexts for servers and
 * clients, and RSA key and self-signed certificate generation.
 *
 * Result convention: int-returning calls answer K_OK or a K_E* code
 * (common.h). Context and generation calls leave the reason of a failure in
 * K_tls_last_error(); io calls in the io's error text (K_io_get_error). */
#ifndef KSTD_TLS_H
#define KSTD_TLS_H

#include "kstd/common.h"
#include "kstd/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text of the calling thread's last failed context, certificate or key call
 * (empty when none). Valid until the next such call on the thread. */
K_API const char *K_tls_last_error(void);

/* ---------------------------------------------------------------- contexts */

/* A context holds the certificates, keys and verification settings that
 * connections are made with. Contexts are reference counted: each holder
 * calls K_tls_ctx_destroy once. Settings changed later apply to every
 * holder and to connections made afterwards. */
typedef struct K_tls_ctx K_tls_ctx_t;

/* Verification levels of a client context. */
enum {
    K_TLS_VERIFY_NONE = 0,  /* no check of the server's certificate                          */
    K_TLS_VERIFY_CERT = 1,  /* the chain must lead to a trusted CA; the name is not checked  */
    K_TLS_VERIFY_FUZZY = 2, /* chain, and the server name matched leniently: wildcards span
                               several labels, and the subject CN counts beside the SANs     */
    K_TLS_VERIFY_FULL = 3,  /* chain, and the server name matched strictly (RFC 6125)        */
};

/* A server context from a PEM private key file and a PEM certificate file
 * (the certificate alone, or followed by its chain). K_ENOENT / K_EPERM when
 * a file is missing or unreadable, K_EPARSE when it holds no usable key or
 * certificate or they do not match. Protocols TLS 1.2 and 1.3. */
K_API int K_tls_server_ctx_create(K_tls_ctx_t **ctx, const char *key_file, const char *cert_file);

/* A client context trusting the system's default CA store, with the given
 * verification level. */
K_API int K_tls_client_ctx_create(K_tls_ctx_t **ctx, int verify_level);

/* Adds a trusted CA directory (hashed names, as c_rehash makes them) or a
 * PEM file of CA certificates. On a server context a CA directory or file
 * makes the server require and verify client certificates. */
K_API int K_tls_ctx_set_ca_dir(K_tls_ctx_t *ctx, const char *dir);
K_API int K_tls_ctx_set_ca_file(K_tls_ctx_t *ctx, const char *file);

/* Sets the verification level (K_TLS_VERIFY_*) of a client context. */
K_API int K_tls_ctx_set_verify(K_tls_ctx_t *ctx, int verify_level);

/* Sets the certificate and key this side presents (a client certificate on
 * a client context). */
K_API int K_tls_ctx_set_cert(K_tls_ctx_t *ctx, const char *key_file, const char *cert_file);

/* Another reference to the same context (returns ctx; NULL for NULL). */
K_API K_tls_ctx_t *K_tls_ctx_ref(K_tls_ctx_t *ctx);
/* Drops one reference; the last frees the context. NULL is ignored. */
K_API void K_tls_ctx_destroy(K_tls_ctx_t *ctx);

/* ------------------------------------------------------------- connections */

/* Adds TLS as the server side. On a listener every accepted connection gets
 * it (K_io_accept); on a connection it is added on top of its layers. The io
 * keeps a reference to the context. CONNECTED is reported when the
 * handshake is done; a failed or timed-out (30 s) handshake reports ERROR
 * with a readable text. */
K_API int K_io_add_tls_server(K_io_t *io, K_tls_ctx_t *ctx);

/* Adds TLS as the client side, for server_name (sent as SNI unless it is an
 * IP address, and checked against the certificate at levels FUZZY and
 * FULL; NULL or "" skips both). */
K_API int K_io_add_tls_client(K_io_t *io, K_tls_ctx_t *ctx, const char *server_name);

/* The protocol ("TLSv1.3") and cipher ("TLS_AES_256_GCM_SHA384") of a
 * connection whose handshake is done: static text, NULL without TLS. */
K_API const char *K_io_tls_protocol(K_io_t *io);
K_API const char *K_io_tls_cipher(K_io_t *io);
/* 1 when the connection resumed an earlier TLS session, else 0. */
K_API int K_io_tls_session_reused(K_io_t *io);

/* ------------------------------------------------- keys and certificates */

/* What a self-signed certificate says. */
typedef struct K_tls_cert_params {
    const char *common_name;         /* subject CN (required, 1..64 characters)   */
    const char *organization;        /* subject O, or NULL                        */
    const char *const *dns_names;    /* subject alternative DNS names             */
    size_t dns_count;
    const char *const *ip_addresses; /* subject alternative IPv4 / IPv6 addresses */
    size_t ip_count;
    uint64_t validity_seconds;       /* from now; 0 means 3650 days               */
    unsigned rsa_bits;               /* 0 means 2048                              */
} K_tls_cert_params_t;

/* Generates an RSA key and a self-signed X.509 v3 certificate (SHA-256) for
 * it, as PEM texts (*key_pem, *cert_pem: new text, K_free). */
K_API int K_tls_make_selfsigned(const K_tls_cert_params_t *params, char **key_pem, char **cert_pem);

/* Writes PEM text to a file, replacing it: a key file is created with mode
 * 0600, any other with 0644. K_EIO (with the reason) on failure. */
K_API int K_tls_write_pem_file(const char *path, const char *pem, int is_key);

#ifdef __cplusplus
}
#endif

#endif
