// TLS as an io layer: OpenSSL works on two memory BIOs, the layer moves the
// records between them and the layer below. Nothing here is bound to a loop
// or a thread, so a TLS connection moves between loops like any other io.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "io/io_internal.h"
#include "tls/tls_internal.h"

namespace kstd::tls {
namespace {

using kstd::io::Layer;

constexpr int64_t kHandshakeTimeoutMs = 30000;
// Most that one record adds to the bytes it carries (header, explicit IV,
// MAC or tag, padding), with room to spare.
constexpr size_t kRecordOverhead = 256;
constexpr size_t kMaxFragment = 16384;
// Largest record a peer may send: header, fragment and the most expansion
// a cipher may add.
constexpr size_t kMaxRecord = 5 + kMaxFragment + 2048;
// Room kept for the handshake's own records beside the data written before
// the handshake ended.
constexpr size_t kHandshakeRoom = 65536;

// Bytes the records for len bytes of data take at most.
size_t sealed_size(size_t len, size_t fragment)
{
    return len + (len / fragment + 1) * kRecordOverhead;
}

bool is_ip_literal(const std::string &name)
{
    unsigned char buf[16];
    return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

class TlsLayer final : public Layer {
public:
    TlsLayer(K_tls_ctx *ctx, bool server) : Layer(server ? "TLS_SERVER" : "TLS_CLIENT"), ctx_(K_tls_ctx_ref(ctx)), server_(server) {}

    ~TlsLayer() override
    {
        if (ssl_)
            SSL_free(ssl_);
        K_tls_ctx_destroy(ctx_);
    }

    // Creates the connection state; *why on failure.
    bool setup(const std::string &server_name, std::string *why)
    {
        ssl_ = SSL_new(ctx_->ssl);
        BIO *rbio = BIO_new(BIO_s_mem());
        BIO *wbio = BIO_new(BIO_s_mem());
        if (!ssl_ || !rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            *why = "Cannot create TLS connection: " + openssl_errors();
            return false;
        }
        BIO_set_mem_eof_return(rbio, -1); // an empty input BIO means "wait", not end
        SSL_set_bio(ssl_, rbio, wbio);
        rbio_ = rbio;
        wbio_ = wbio;
        if (server_) {
            SSL_set_accept_state(ssl_);
            return true;
        }
        SSL_set_connect_state(ssl_);
        if (server_name.empty())
            return true;
        bool ip = is_ip_literal(server_name);
        if (!ip)
            SSL_set_tlsext_host_name(ssl_, server_name.c_str());
        if (ctx_->verify_level >= K_TLS_VERIFY_FUZZY) {
            X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
            int ok;
            if (ip) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
            } else {
                unsigned flags = ctx_->verify_level == K_TLS_VERIFY_FULL
                                     ? X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS
                                     : X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT | X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS;
                X509_VERIFY_PARAM_set_hostflags(param, flags);
                ok = SSL_set1_host(ssl_, server_name.c_str());
            }
            if (ok != 1) {
                *why = "Cannot check server name '" + server_name + "': " + openssl_errors();
                return false;
            }
        }
        return true;
    }

    // Starts the client handshake on a connection that is already up.
    void begin(K_io *io)
    {
        if (started_)
            return;
        started_ = true;
        kstd::io::layer_wakeup_after(io, this, kHandshakeTimeoutMs);
        if (!server_)
            handshake(io);
    }

    bool on_event(K_io *io, int event) override
    {
        switch (event) {
        case K_IO_EVENT_CONNECTED:
            if (done_)
                return true; // attached again: the handshake is long done
            begin(io);
            return false;
        case K_IO_EVENT_READ:
            if (failed_)
                return false;
            feed(io);
            if (!done_) {
                handshake(io);
                return false;
            }
            read_plain(io);
            return plain_held() > 0 || peer_closed_;
        case K_IO_EVENT_WRITE:
            return done_;
        case K_IO_EVENT_INPUT_END:
            // The peer ended its sending: a handshake it left unfinished
            // never ends; after it, the records it sent are read on.
            if (!done_ && !failed_) {
                failed_ = true;
                kstd::io::io_fail(io, "TLS handshake failed: connection closed by peer");
                return false;
            }
            return true;
        case K_IO_EVENT_DISCONNECTED:
            if (!done_ && !failed_ && !closing_) {
                failed_ = true;
                kstd::io::io_set_error(io, "TLS handshake failed: connection closed by peer");
                kstd::io::layer_raise(io, this, K_IO_EVENT_ERROR);
                return false;
            }
            return true;
        default:
            return true;
        }
    }

    int read(K_io *io, uint8_t *buf, size_t *len) override
    {
        if (plain_held() == 0 && done_ && !failed_) {
            feed(io);
            read_plain(io);
        }
        size_t held = plain_held();
        if (held > 0) {
            size_t n = std::min(*len, held);
            std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), n, buf);
            plain_pos_ += n;
            if (plain_pos_ == plain_.size()) {
                plain_.clear();
                plain_pos_ = 0;
            }
            *len = n;
            return K_OK;
        }
        *len = 0;
        if (failed_)
            return K_EIO;
        if (peer_closed_ || below_closed_)
            return K_ECLOSED;
        return K_EWOULDBLOCK;
    }

    int write(K_io *io, const uint8_t *data, size_t *len) override
    {
        if (failed_)
            return K_EIO;
        if (kstd::io::io_closed(io))
            return K_ECLOSED;
        // The io's output limit covers the records a write makes: a write
        // that would pass it is refused whole, before anything is encrypted
        // (records refused below would break the stream).
        if (!done_) {
            // Held until the handshake is done, then encrypted in order.
            if (sealed_size(early_.size() + *len, kMaxFragment) + kHandshakeRoom > K_IO_OUTPUT_LIMIT)
                return K_ENOMEM;
            early_.insert(early_.end(), data, data + *len);
            return K_OK;
        }
        if (kstd::io::io_pending_below(io, this) + sealed_size(*len, fragment()) > K_IO_OUTPUT_LIMIT)
            return K_ENOMEM;
        return encrypt(io, data, *len);
    }

    void on_disconnect(K_io *io) override
    {
        closing_ = true; // a close during the handshake is ours, not a failure
        if (done_ && !failed_ && ssl_) {
            SSL_shutdown(ssl_); // our close alert; the peer's is not awaited
            flush_out(io);
        }
    }

    void on_wakeup(K_io *io) override
    {
        if (!done_ && !failed_) {
            failed_ = true;
            kstd::io::io_fail(io, "TLS handshake timed out");
        }
    }

    bool has_input() const override { return plain_held() > 0; }

    SSL *ssl() const { return done_ ? ssl_ : nullptr; }

private:
    size_t plain_held() const { return plain_.size() - plain_pos_; }

    // Moves records from the layer below into OpenSSL, as far as the reader
    // keeps up: records and plaintext held here stay within the io's input
    // limit, so a reader that stops reading leaves the rest below (and, once
    // the io's own input is full, in the socket, where TCP holds the peer
    // back) instead of in this layer's memory.
    void feed(K_io *io)
    {
        uint8_t buf[16384];
        const size_t limit = kstd::io::io_input_limit(io);
        // Room for a whole record whatever the limit: a record cut short
        // here could never be decrypted, and no more would be taken.
        const size_t records = std::max(limit, kMaxRecord);
        while (plain_held() < limit && BIO_ctrl_pending(rbio_) < records) {
            size_t len = sizeof buf;
            int rc = kstd::io::layer_read_below(io, this, buf, &len);
            if (rc != K_OK || len == 0) {
                if (rc == K_ECLOSED || rc == K_EIO)
                    below_closed_ = true;
                return;
            }
            BIO_write(rbio_, buf, static_cast<int>(len));
        }
    }

    // Largest plaintext of one record (smaller when the peer asked for it).
    size_t fragment() const
    {
        SSL_SESSION *session = SSL_get_session(ssl_);
        uint8_t code = session ? SSL_SESSION_get_max_fragment_length(session) : 0;
        return code >= TLSEXT_max_fragment_length_512 && code <= TLSEXT_max_fragment_length_4096
                   ? size_t{512} << (code - TLSEXT_max_fragment_length_512)
                   : kMaxFragment;
    }

    // Moves records from OpenSSL to the layer below. K_OK, or why not: a
    // record the layer below did not take whole is lost and the stream
    // broken, so the connection fails then unless it is closed already.
    int flush_out(K_io *io)
    {
        uint8_t buf[16384];
        while (BIO_ctrl_pending(wbio_) > 0) {
            int n = BIO_read(wbio_, buf, sizeof buf);
            if (n <= 0)
                break;
            size_t len = static_cast<size_t>(n);
            int rc = kstd::io::layer_write_below(io, this, buf, &len);
            if (rc == K_OK && len == static_cast<size_t>(n))
                continue;
            if (kstd::io::io_closed(io))
                return rc == K_OK ? K_ECLOSED : rc;
            failed_ = true;
            kstd::io::io_fail(io, "TLS records lost: the layer below took " + std::to_string(rc == K_OK ? len : 0) +
                                      " of " + std::to_string(n) + " bytes (code " + std::to_string(rc) + ")");
            return K_EIO;
        }
        return K_OK;
    }

    int encrypt(K_io *io, const uint8_t *data, size_t len)
    {
        // A few records at a time, each batch moved below at once, so a
        // large write is not held twice (as records in OpenSSL and below).
        size_t done = 0;
        while (done < len) {
            int chunk = static_cast<int>(std::min<size_t>(len - done, 4 * kMaxFragment));
            int n = SSL_write(ssl_, data + done, chunk);
            if (n <= 0) {
                fail(io, "TLS write failed", SSL_get_error(ssl_, n));
                return K_EIO;
            }
            done += static_cast<size_t>(n);
            if (int rc = flush_out(io); rc != K_OK)
                return rc;
        }
        return K_OK;
    }

    void handshake(K_io *io)
    {
        if (done_ || failed_)
            return;
        started_ = true;
        int r = SSL_do_handshake(ssl_);
        flush_out(io);
        if (r == 1) {
            done_ = true;
            kstd::io::layer_wakeup_after(io, this, -1);
            std::vector<uint8_t> early;
            early.swap(early_);
            if (!early.empty() && encrypt(io, early.data(), early.size()) != K_OK)
                return;
            kstd::io::layer_raise(io, this, K_IO_EVENT_CONNECTED);
            read_plain(io);
            if (plain_held() > 0)
                kstd::io::layer_raise(io, this, K_IO_EVENT_READ);
            return;
        }
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            return;
        fail(io, "TLS handshake failed", err);
    }

    void read_plain(K_io *io)
    {
        uint8_t buf[16384];
        size_t limit = kstd::io::io_input_limit(io);
        // What the reader took goes before more is added: a reader that
        // takes a part at a time would otherwise leave the buffer growing
        // by what it took, however little it holds.
        if (plain_pos_ > 0 && plain_pos_ >= plain_.size() / 2) {
            plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_));
            plain_pos_ = 0;
        }
        while (!peer_closed_ && plain_held() < limit) {
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                plain_.insert(plain_.end(), buf, buf + n);
                continue;
            }
            int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_ZERO_RETURN) {
                peer_closed_ = true; // close alert: no more data will come
                break;
            }
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                fail(io, "TLS read failed", err);
            break;
        }
        flush_out(io); // answers to post-handshake messages
    }

    void fail(K_io *io, const char *what, int ssl_error)
    {
        if (failed_)
            return;
        failed_ = true;
        std::string text = what;
        long verify = SSL_get_verify_result(ssl_);
        std::string ossl = openssl_errors();
        if (verify != X509_V_OK)
            text += std::string(": certificate verify failed: ") + X509_verify_cert_error_string(verify);
        else if (!ossl.empty())
            text += ": " + ossl;
        else
            text += ": SSL error " + std::to_string(ssl_error);
        kstd::io::io_fail(io, text);
    }

    K_tls_ctx *ctx_;
    bool server_;
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr; // records from the peer, owned by ssl_
    BIO *wbio_ = nullptr; // records for the peer, owned by ssl_
    bool started_ = false;
    bool done_ = false;
    bool failed_ = false;
    bool peer_closed_ = false;
    bool below_closed_ = false;
    bool closing_ = false; // our own orderly disconnect began
    std::vector<uint8_t> early_; // written before the handshake ended
    std::vector<uint8_t> plain_; // decrypted, not yet read
    size_t plain_pos_ = 0;
};

int add_layer(K_io *io, K_tls_ctx *ctx, bool server, const char *server_name)
{
    auto layer = std::make_unique<TlsLayer>(ctx, server);
    std::string why;
    if (!layer->setup(server_name ? server_name : "", &why)) {
        kstd::io::io_set_error(io, why);
        return K_EIO;
    }
    TlsLayer *raw = layer.get();
    kstd::io::IoLock lock(io);
    int rc = kstd::io::io_push_layer(io, std::move(layer));
    if (rc == K_OK && kstd::io::io_transport_connected(io) && kstd::io::io_attached(io))
        raw->begin(io); // TLS over a connection already in use
    return rc;
}

TlsLayer *find_tls(K_io *io)
{
    return static_cast<TlsLayer *>(
        kstd::io::io_find_layer(io, [](Layer *l) { return dynamic_cast<TlsLayer *>(l) != nullptr; }));
}

SSL *connection_ssl(K_io *io)
{
    if (!io)
        return nullptr;
    TlsLayer *layer = find_tls(io);
    return layer ? layer->ssl() : nullptr;
}

}  // namespace
}  // namespace kstd::tls

using namespace kstd::tls;

extern "C" {

int K_io_add_tls_server(K_io_t *io, K_tls_ctx_t *ctx)
{
    if (!io || !ctx || !ctx->server) {
        if (io)
            kstd::io::io_set_error(io, "Not a TLS server context");
        return K_EINVAL;
    }
    if (kstd::io::io_is_listener(io)) {
        std::shared_ptr<K_tls_ctx> held(K_tls_ctx_ref(ctx), K_tls_ctx_destroy);
        kstd::io::io_set_accept_hook(io, [held](K_io *client) { return add_layer(client, held.get(), true, nullptr); });
        return K_OK;
    }
    return add_layer(io, ctx, true, nullptr);
}

int K_io_add_tls_client(K_io_t *io, K_tls_ctx_t *ctx, const char *server_name)
{
    if (!io || !ctx || ctx->server || kstd::io::io_is_listener(io)) {
        if (io)
            kstd::io::io_set_error(io, "Not a TLS client context or not a connection");
        return K_EINVAL;
    }
    return add_layer(io, ctx, false, server_name);
}

const char *K_io_tls_protocol(K_io_t *io)
{
    SSL *ssl = connection_ssl(io);
    return ssl ? SSL_get_version(ssl) : nullptr;
}

const char *K_io_tls_cipher(K_io_t *io)
{
    SSL *ssl = connection_ssl(io);
    return ssl ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) : nullptr;
}

int K_io_tls_session_reused(K_io_t *io)
{
    SSL *ssl = connection_ssl(io);
    return ssl && SSL_session_reused(ssl) ? 1 : 0;
}

}  // extern "C"
