// Inside of the TLS module: the context shared by the context calls and the
// TLS io layer.
#ifndef KSTD_TLS_INTERNAL_H
#define KSTD_TLS_INTERNAL_H

#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "kstd/tls.h"

struct K_tls_ctx {
    SSL_CTX *ssl = nullptr;
    bool server = false;
    int verify_level = K_TLS_VERIFY_NONE;
    bool verify_clients = false; // server: a CA was given
    std::atomic<int> refs{1};

    ~K_tls_ctx()
    {
        if (ssl)
            SSL_CTX_free(ssl);
    }
};

namespace kstd::tls {

// Sets K_tls_last_error() to what, followed by OpenSSL's queued errors.
void set_error(const std::string &what);
void clear_error();
// OpenSSL's queued errors as one line (emptied afterwards).
std::string openssl_errors();

}  // namespace kstd::tls

#endif
