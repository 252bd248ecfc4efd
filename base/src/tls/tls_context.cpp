// TLS contexts: server and client settings over OpenSSL's SSL_CTX, shared by
// reference count between the holders and the connections made with them.
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "tls/tls_internal.h"

namespace kstd::tls {
namespace {

// Creates TLS contexts, loads certificates, keys and CAs into them, and decides whether the peer's
// certificate is checked. Settings live in K_tls_ctx and take effect when apply_verify copies them
// into the SSL_CTX, so a change to them must be followed by that call. Failure texts are kept per
// thread, as is OpenSSL's error queue that set_error drains into them; calls that may fill the
// queue clear both first. A context starts with one reference and is freed when the last is given
// up.
thread_local std::string t_last_error;

// Checks that a file exists and can be read, so the caller gets a clear
// reason before OpenSSL's own.
int check_readable(const char *path, const char *what)
{
    if (!path || !*path) {
        set_error(std::string("No ") + what + " file given");
        return K_EINVAL;
    }
    struct stat st;
    if (::stat(path, &st) != 0) {
        clear_error();
        set_error(std::string(what) + " file '" + path + "' does not exist");
        return K_ENOENT;
    }
    if (::access(path, R_OK) != 0) {
        set_error(std::string(what) + " file '" + path + "' cannot be read");
        return K_EPERM;
    }
    return K_OK;
}

// The certificate goes in first, because OpenSSL compares a key with the certificate already
// loaded. The certificate file may also hold the intermediates, after the server's or client's own
// certificate.
int load_cert_and_key(SSL_CTX *ssl, const char *key_file, const char *cert_file)
{
    int rc = check_readable(cert_file, "Certificate");
    if (rc == K_OK)
        rc = check_readable(key_file, "Key");
    if (rc != K_OK)
        return rc;
    if (SSL_CTX_use_certificate_chain_file(ssl, cert_file) != 1) {
        set_error(std::string("Cannot load certificate '") + cert_file + "'");
        return K_EPARSE;
    }
    if (SSL_CTX_use_PrivateKey_file(ssl, key_file, SSL_FILETYPE_PEM) != 1) {
        // Only peeked at, so other errors stay queued for the message below. For a mismatch the
        // queue is dropped, as the plain sentence says it all.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            clear_error();
            set_error(std::string("The key '") + key_file + "' does not match the certificate");
            return K_EPARSE;
        }
        set_error(std::string("Cannot load key '") + key_file + "'");
        return K_EPARSE;
    }
    // OpenSSL keeps one pair per key type, so an EC key given with an RSA certificate loads
    // without being compared. It is refused here.
    if (SSL_CTX_check_private_key(ssl) != 1) {
        set_error("The key does not match the certificate");
        return K_EPARSE;
    }
    return K_OK;
}

SSL_CTX *new_ssl_ctx(bool server)
{
    SSL_CTX *ssl = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ssl)
        return nullptr;
    SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
    // With partial writes SSL_write may take less than it was given, so callers must go on from
    // the count it returns, as the TLS layer's encrypt loop does. A repeated write may also come
    // from a different buffer address.
    SSL_CTX_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (server) {
        // OpenSSL needs a session id context to resume sessions when client certificates are
        // verified. The size less one leaves out the terminating NUL, giving 4 bytes.
        static const unsigned char sid_ctx[] = "kstd";
        SSL_CTX_set_session_id_context(ssl, sid_ctx, sizeof sid_ctx - 1);
        SSL_CTX_set_session_cache_mode(ssl, SSL_SESS_CACHE_SERVER);
    }
    return ssl;
}

void apply_verify(K_tls_ctx *ctx)
{
    // A server that verifies also refuses clients that send no certificate.
    if (ctx->server) {
        SSL_CTX_set_verify(ctx->ssl, ctx->verify_clients ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                           nullptr);
        return;
    }
    // The levels above K_TLS_VERIFY_NONE look the same here; they differ in how strictly the TLS
    // layer matches the server name when it sets up a connection.
    SSL_CTX_set_verify(ctx->ssl, ctx->verify_level == K_TLS_VERIFY_NONE ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
}

}  // namespace

// Reading the queue also empties it, so the same OpenSSL errors do not turn up again in a later
// message.
void set_error(const std::string &what)
{
    std::string ossl = openssl_errors();
    t_last_error = ossl.empty() ? what : what + ": " + ossl;
}

// Without this, errors left by an earlier call on the thread would be added to the next message.
void clear_error()
{
    ERR_clear_error();
    t_last_error.clear();
}

std::string openssl_errors()
{
    std::string text;
    unsigned long e;
    // Oldest error first, so the text starts with the root cause; one too long for the buffer is
    // cut.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace kstd::tls

using namespace kstd::tls;

extern "C" {

const char *K_tls_last_error(void)
{
    // The pointer holds until the next set_error or clear_error on the same thread, so callers
    // copy the text to keep it.
    return t_last_error.c_str();
}

int K_tls_server_ctx_create(K_tls_ctx_t **ctx, const char *key_file, const char *cert_file)
{
    if (!ctx)
        return K_EINVAL;
    *ctx = nullptr;
    clear_error();
    K_tls_ctx *c = new (std::nothrow) K_tls_ctx();
    if (!c)
        return K_ENOMEM;
    c->server = true;
    c->ssl = new_ssl_ctx(true);
    if (!c->ssl) {
        set_error("Cannot create TLS server context");
        delete c;
        return K_ENOMEM;
    }
    int rc = load_cert_and_key(c->ssl, key_file, cert_file);
    // Deleting the context frees its SSL_CTX too, and the error text set while loading stays for
    // the caller.
    if (rc != K_OK) {
        delete c;
        return rc;
    }
    // No CA has been given yet, so clients are not asked for a certificate.
    apply_verify(c);
    *ctx = c;
    return K_OK;
}

int K_tls_client_ctx_create(K_tls_ctx_t **ctx, int verify_level)
{
    if (!ctx)
        return K_EINVAL;
    *ctx = nullptr;
    clear_error();
    if (verify_level < K_TLS_VERIFY_NONE || verify_level > K_TLS_VERIFY_FULL) {
        set_error("Unknown verification level");
        return K_EINVAL;
    }
    K_tls_ctx *c = new (std::nothrow) K_tls_ctx();
    if (!c)
        return K_ENOMEM;
    c->ssl = new_ssl_ctx(false);
    if (!c->ssl) {
        set_error("Cannot create TLS client context");
        delete c;
        return K_ENOMEM;
    }
    // A missing system store only means fewer trusted CAs; no failure.
    SSL_CTX_set_default_verify_paths(c->ssl);
    // A failure above leaves entries in the queue, and SSL_get_error could later take them for the
    // failure of some connection on this thread.
    ERR_clear_error();
    c->verify_level = verify_level;
    apply_verify(c);
    *ctx = c;
    return K_OK;
}

int K_tls_ctx_set_ca_dir(K_tls_ctx_t *ctx, const char *dir)
{
    if (!ctx || !dir || !*dir)
        return K_EINVAL;
    clear_error();
    struct stat st;
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        set_error(std::string("CA directory '") + dir + "' does not exist");
        return K_ENOENT;
    }
    // The directory is only registered: OpenSSL looks CAs up by hashed file name during
    // verification, so an empty directory is accepted.
    if (SSL_CTX_load_verify_dir(ctx->ssl, dir) != 1) {
        set_error(std::string("Cannot use CA directory '") + dir + "'");
        return K_EIO;
    }
    // For a server, giving a CA is what turns client certificates into a requirement. For a client
    // it just adds to the trusted CAs.
    if (ctx->server) {
        ctx->verify_clients = true;
        apply_verify(ctx);
    }
    return K_OK;
}

int K_tls_ctx_set_ca_file(K_tls_ctx_t *ctx, const char *file)
{
    if (!ctx)
        return K_EINVAL;
    clear_error();
    int rc = check_readable(file, "CA");
    if (rc != K_OK)
        return rc;
    if (SSL_CTX_load_verify_file(ctx->ssl, file) != 1) {
        set_error(std::string("Cannot load CA file '") + file + "'");
        return K_EPARSE;
    }
    // The SSL_CTX takes over the list of names, so it is not freed here.
    if (ctx->server) {
        // Clients learn which CAs the server accepts.
        if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(file))
            SSL_CTX_set_client_CA_list(ctx->ssl, names);
        ctx->verify_clients = true;
        apply_verify(ctx);
    }
    return K_OK;
}

int K_tls_ctx_set_verify(K_tls_ctx_t *ctx, int verify_level)
{
    // Server contexts are refused, since their checking follows from whether a CA was set.
    if (!ctx || ctx->server || verify_level < K_TLS_VERIFY_NONE || verify_level > K_TLS_VERIFY_FULL)
        return K_EINVAL;
    ctx->verify_level = verify_level;
    // Connections already made keep their mode, as SSL_new copied it from the context.
    apply_verify(ctx);
    return K_OK;
}

int K_tls_ctx_set_cert(K_tls_ctx_t *ctx, const char *key_file, const char *cert_file)
{
    if (!ctx)
        return K_EINVAL;
    clear_error();
    return load_cert_and_key(ctx->ssl, key_file, cert_file);
}

// Returns its argument, null included, so it can be used inside an expression. The TLS layer takes
// a reference of its own this way, so a caller may destroy its context while connections still use
// it.
K_tls_ctx_t *K_tls_ctx_ref(K_tls_ctx_t *ctx)
{
    if (ctx)
        ctx->refs.fetch_add(1);
    return ctx;
}

void K_tls_ctx_destroy(K_tls_ctx_t *ctx)
{
    // fetch_sub gives the count before the subtraction: with two holders the first call sees 2 and
    // leaves the context, the second sees 1 and deletes it.
    if (ctx && ctx->refs.fetch_sub(1) == 1)
        delete ctx;
}

}  // extern "C"
