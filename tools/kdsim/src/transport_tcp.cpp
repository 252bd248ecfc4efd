// The device on TCP: as a server on 127.0.0.1 (a device the library
// connects to), or as a client connecting in to the library's IP server,
// in plain TCP or TLS.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "internal.h"

namespace kdsim::detail {

namespace {

// With reset set, a linger time of zero makes close() abort the TCP connection with an RST instead
// of the normal FIN. The descriptor is taken by reference and becomes -1, so closing the same
// member twice does nothing the second time.
void close_fd(int &fd, bool reset)
{
    if (fd < 0)
        return;
    if (reset) {
        struct linger lg = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(fd);
    fd = -1;
}

// Reads a plain socket until it would block: false once the peer closed or
// the read failed (why says which).
bool read_socket(int fd, TransportHost &host, std::string &why)
{
    uint8_t buf[4096];
    while (true) {
        // MSG_DONTWAIT lets the loop end on EAGAIN whatever mode the socket is in. Data goes to
        // the host chunk by chunk: 10000 waiting bytes take at least three t_data calls, as the
        // buffer holds 4096.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            host.t_data(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            why = "closed by the other side";
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        why = errno_text(errno);
        return false;
    }
}

// ---------------------------------------------------------------- listen

class ListenTransport : public Transport {
public:
    ListenTransport(TransportHost &host, const ListenOptions &options) : Transport(host), port_(options.port) {}
    ~ListenTransport() override
    {
        // Closes both sockets without telling the host, unlike drop(), which reports a disconnect.
        close_fd(conn_, false);
        close_fd(listen_, false);
    }

    void start() override
    {
        std::string err;
        if (!open_listener(err))
            throw std::runtime_error("kdsim: " + err);
    }

    void collect(std::vector<pollfd> &fds) override
    {
        // The order is a contract with ready(): entry 0 is the listener, entry 1 the connection. A
        // closed one is still pushed, with fd -1, which poll() skips, so the positions never
        // shift.
        fds.push_back({listen_, static_cast<short>(listen_ >= 0 ? POLLIN : 0), 0});
        // POLLOUT is asked for only while bytes are queued; an idle socket is nearly always
        // writable and would wake the poll loop without end.
        fds.push_back({conn_, static_cast<short>(conn_ >= 0 ? (POLLIN | (out_.empty() ? 0 : POLLOUT)) : 0), 0});
    }

    void ready(const pollfd *fds, size_t n) override
    {
        if (n < 2)
            return;
        // The connection is served before the listener. If the old peer hung up and a new one
        // arrived in the same round, the old one is reported as closed by the other side, not as
        // replaced. Comparing with the descriptor that was polled keeps stale events away from
        // another socket.
        const int conn = conn_;
        if (fds[1].fd >= 0 && fds[1].fd == conn) {
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                std::string why;
                if (!read_socket(conn_, host_, why))
                    drop(why, false);
            }
            // conn_ is tested again because the read above may have dropped the connection.
            if (conn_ >= 0 && (fds[1].revents & POLLOUT) && !out_.flush(conn_))
                drop(errno_text(errno), false);
        }
        if (fds[0].fd >= 0 && fds[0].fd == listen_ && (fds[0].revents & POLLIN))
            accept_all();
    }

    bool connected() const override { return conn_ >= 0; }

    bool write(const uint8_t *data, size_t len) override
    {
        if (conn_ < 0)
            return false;
        // New bytes go behind those still queued, which keeps the stream in order, and are sent at
        // once as far as the socket takes them. What is left waits for POLLOUT in ready(). False
        // means only that there was no connection; a failed send shows up as a disconnect.
        out_.data.insert(out_.data.end(), data, data + len);
        if (!out_.flush(conn_))
            drop(errno_text(errno), false);
        return true;
    }

    void disconnect(bool reset) override
    {
        if (conn_ >= 0)
            drop(reset ? "reset by the device" : "closed by the device", reset);
    }

    void vanish() override
    {
        // Closing the listener does not end a connection already accepted, so both have to go; the
        // host hears of the disconnect first.
        disconnect(false);
        stop_listening();
        host_.t_event("vanished");
    }

    void come_back() override
    {
        start_listening();
        host_.t_event("back");
    }

    void refuse(int count) override { refuse_ = count; }

    void stop_listening() override
    {
        if (listen_ < 0)
            return;
        // port_ keeps its value, so start_listening() binds the same port and the library finds
        // the device where it was.
        close_fd(listen_, false);
        host_.t_event("stopped listening on port " + std::to_string(port_));
    }

    void start_listening() override
    {
        if (listen_ >= 0)
            return;
        std::string err;
        if (!open_listener(err))
            host_.t_event("cannot listen again: " + err);
    }

    void stop() override
    {
        close_fd(conn_, false);
        close_fd(listen_, false);
    }

    int port() const override { return port_; }

private:
    bool open_listener(std::string &err)
    {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_ < 0) {
            err = "socket: " + errno_text(errno);
            return false;
        }
        // Without SO_REUSEADDR, binding the same port again could fail while earlier connections
        // on it are still in TIME_WAIT.
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) {
            err = "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + errno_text(errno);
            close_fd(listen_, false);
            return false;
        }
        // With port 0 the kernel picks a free port. Reading it back into port_ lets port() tell
        // the real number and makes a later reopening use that one: 0 may become 40123 here and
        // stays 40123 after vanish() and come_back().
        socklen_t len = sizeof a;
        if (::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        host_.t_event("listening on 127.0.0.1:" + std::to_string(port_));
        return true;
    }

    void accept_all()
    {
        // Takes everything in the backlog until accept4 fails, normally with EAGAIN. listen_ is
        // tested on each round, so a listener closed from within a host callback ends the loop.
        while (listen_ >= 0) {
            struct sockaddr_in peer = {};
            socklen_t len = sizeof peer;
            int fd = ::accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            const std::string who = "127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
            // A positive count is used up one connection at a time, a negative one refuses without
            // end. With refuse(2) the first two connections are accepted and closed at once (2, 1,
            // 0) and the third goes through.
            if (refuse_ != 0) {
                if (refuse_ > 0)
                    --refuse_;
                close_fd(fd, false);
                host_.t_refused(who);
                continue;
            }
            // There is one connection at a time and the newest wins. The old one is dropped first,
            // so the host sees its disconnect before the new connect.
            if (conn_ >= 0)
                drop("replaced by a new connection", false);
            // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for
            // earlier data to be acknowledged.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            conn_ = fd;
            host_.t_connected(who);
        }
    }

    void drop(const std::string &why, bool reset)
    {
        close_fd(conn_, reset);
        // Unsent bytes belong to the connection that ended; left in the queue, they would be sent
        // to the next peer.
        out_.data.clear();
        host_.t_disconnected(why);
    }

    uint16_t port_;
    int listen_ = -1;
    int conn_ = -1;
    int refuse_ = 0;
    OutQueue out_;
};

// ------------------------------------------------------------ connect-in

std::string ssl_errors()
{
    // ERR_get_error takes the oldest entry off OpenSSL's queue for this thread, so the messages
    // come out in the order they arose, joined by "; ", and the queue is empty afterwards.
    std::string out;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out.empty() ? std::string("unknown TLS error") : out;
}

// A small state machine around one socket: begin() starts a connect, tcp_up() either declares the
// link up or starts TLS, handshake() finishes TLS, and close_link() leads back to idle from any
// state. ready() picks the next step by state, and collect() asks poll only for the event that
// step waits for.
class ConnectTransport : public Transport {
public:
    ConnectTransport(TransportHost &host, const ConnectOptions &options) : Transport(host), options_(options) {}
    ~ConnectTransport() override { stop(); }

    void start() override
    {
        if (options_.port == 0)
            throw std::runtime_error("kdsim: connect-in needs a port");
        if (options_.tls.enabled)
            make_context();
        if (options_.connect_now)
            begin();
    }

    void collect(std::vector<pollfd> &fds) override
    {
        short ev = 0;
        switch (state_) {
        case State::idle:
            break;
        case State::connecting:
            ev = POLLOUT;
            break;
        case State::handshaking:
            // A TLS handshake reads and writes in turn; handshake() notes in want_write_ which of
            // the two OpenSSL is waiting for.
            ev = want_write_ ? POLLOUT : POLLIN;
            break;
        case State::up:
            ev = static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT));
            break;
        }
        fds.push_back({ev ? fd_ : -1, ev, 0});
    }

    void ready(const pollfd *fds, size_t n) override
    {
        if (n < 1 || fds[0].fd < 0 || fds[0].fd != fd_ || !fds[0].revents)
            return;
        const short rev = fds[0].revents;
        switch (state_) {
        case State::idle:
            break;
        case State::connecting: {
            // A non-blocking connect reports its end as writability, whether it worked or not;
            // SO_ERROR holds the outcome, 0 for success.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail("connect to " + target() + " failed: " + errno_text(err));
                return;
            }
            tcp_up();
            break;
        }
        case State::handshaking:
            handshake();
            break;
        case State::up:
            if (rev & (POLLIN | POLLHUP | POLLERR))
                read_all();
            // The state is tested again because read_all() may have closed the link. Flushing does
            // not depend on POLLOUT, since a TLS write can also be held up until something has
            // been read.
            if (state_ == State::up && !pending_.empty())
                flush();
            break;
        }
    }

    bool connected() const override { return state_ == State::up; }

    bool write(const uint8_t *data, size_t len) override
    {
        if (state_ != State::up)
            return false;
        pending_.insert(pending_.end(), data, data + len);
        flush();
        return true;
    }

    // Before the link is up this gives up the attempt without a disconnect report, because
    // close_link() reports only a link that was up.
    void disconnect(bool reset) override { close_link(reset ? "reset by the device" : "closed by the device", reset); }

    void vanish() override
    {
        close_link("the device vanished", false);
        host_.t_event("vanished");
    }

    void come_back() override
    {
        // An attempt under way or a live link is left alone; begin() would overwrite fd_ and lose
        // the open socket.
        if (state_ != State::idle)
            return;
        host_.t_event("back");
        begin();
    }

    void refuse(int) override { host_.t_event("refuse: a device that connects in refuses nothing"); }

    void stop() override
    {
        // The session is freed in close_link() before the context goes. Everything is reset to
        // null or -1, so the destructor can call this again after an explicit stop.
        close_link("the simulator stopped", false, false);
        if (ctx_)
            SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }

private:
    enum class State { idle, connecting, handshaking, up };

    std::string target() const { return options_.host + ":" + std::to_string(options_.port); }

    void make_context()
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_)
            throw std::runtime_error("kdsim: TLS context: " + ssl_errors());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // pending_ can grow and move between two tries of the same SSL_write; without the
        // moving-buffer mode OpenSSL rejects the retry as a bad one. Partial writes let SSL_write
        // return after part of the data, and flush() erases just that part.
        SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
        const TlsOptions &t = options_.tls;
        if (!t.ca_file.empty()) {
            if (SSL_CTX_load_verify_locations(ctx_, t.ca_file.c_str(), nullptr) != 1)
                throw std::runtime_error("kdsim: CA file " + t.ca_file + ": " + ssl_errors());
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        }
        if (!t.cert_file.empty()) {
            if (SSL_CTX_use_certificate_chain_file(ctx_, t.cert_file.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("kdsim: client certificate: " + ssl_errors());
        }
    }

    void begin()
    {
        struct addrinfo hints = {};
        hints.ai_socktype = SOCK_STREAM;
        // The port is passed as digits, so no service name lookup is needed. The host name is
        // resolved synchronously: the caller waits until getaddrinfo returns.
        hints.ai_flags = AI_NUMERICSERV;
        struct addrinfo *res = nullptr;
        const std::string port = std::to_string(options_.port);
        const int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) {
            host_.t_event("cannot resolve " + options_.host + ": " + ::gai_strerror(rc));
            return;
        }
        fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            ::freeaddrinfo(res);
            host_.t_event("socket: " + errno_text(errno));
            return;
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int r = ::connect(fd_, res->ai_addr, res->ai_addrlen);
        // Saved before freeaddrinfo, which may change errno.
        const int err = errno;
        ::freeaddrinfo(res);
        // A connect may finish at once, which skips the connecting state; EINPROGRESS is the usual
        // non-blocking case, finished in ready().
        if (r == 0) {
            tcp_up();
        } else if (err == EINPROGRESS) {
            state_ = State::connecting;
        } else {
            fail("connect to " + target() + " failed: " + errno_text(err));
        }
    }

    void tcp_up()
    {
        // No context means plain TCP: the link is up as soon as the socket is connected.
        if (!ctx_) {
            state_ = State::up;
            host_.t_connected(target());
            return;
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
            fail("TLS: " + ssl_errors());
            return;
        }
        // The name is sent as SNI so the server can choose its certificate. With a CA file it must
        // also match the certificate the server presents.
        const std::string &name = options_.tls.server_name;
        if (!name.empty()) {
            SSL_set_tlsext_host_name(ssl_, name.c_str());
            if (!options_.tls.ca_file.empty())
                SSL_set1_host(ssl_, name.c_str());
        }
        SSL_set_connect_state(ssl_);
        state_ = State::handshaking;
        handshake();
    }

    void handshake()
    {
        // SSL_get_error also looks at the thread's error queue, so an old entry left there could
        // make a plain "want read" look like a failure.
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        // Only now does the host hear of the connection, so no data is written before the
        // handshake is done.
        if (r == 1) {
            state_ = State::up;
            host_.t_connected(target() + " " + SSL_get_version(ssl_));
            return;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            want_write_ = e == SSL_ERROR_WANT_WRITE;
            return;
        }
        fail("TLS handshake with " + target() + " failed: " + ssl_errors());
    }

    void read_all()
    {
        uint8_t buf[4096];
        if (!ssl_) {
            std::string why;
            if (!read_socket(fd_, host_, why))
                close_link(why, false);
            return;
        }
        // Reads until OpenSSL wants more from the socket. Stopping earlier could leave decrypted
        // bytes inside the SSL object, where poll() cannot see them. The state test ends the loop
        // once the link is closed, also from within t_data.
        while (state_ == State::up) {
            ERR_clear_error();
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                host_.t_data(buf, static_cast<size_t>(n));
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return;
            // ZERO_RETURN is the peer's orderly TLS close and SYSCALL an end at the socket level;
            // both count as the other side closing.
            close_link(e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ? "closed by the other side"
                                                                            : "TLS read failed: " + ssl_errors(),
                       false);
        }
    }

    void flush()
    {
        while (state_ == State::up && !pending_.empty()) {
            if (!ssl_) {
                // Borrows OutQueue's plain socket flush: the bytes move in, and the unsent rest
                // moves back for the next POLLOUT. It returns after one pass, as looping on a full
                // socket would spin.
                OutQueue q{std::move(pending_)};
                const bool ok = q.flush(fd_);
                pending_ = std::move(q.data);
                if (!ok)
                    close_link(errno_text(errno), false);
                return;
            }
            ERR_clear_error();
            const int n = SSL_write(ssl_, pending_.data(), static_cast<int>(pending_.size()));
            if (n > 0) {
                // Only the n bytes taken are removed: if 1000 are pending and SSL_write returns
                // 600, the next round offers the last 400.
                pending_.erase(pending_.begin(), pending_.begin() + n);
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                return;
            close_link("TLS write failed: " + ssl_errors(), false);
        }
    }

    void fail(const std::string &why)
    {
        // An attempt that never came up is told as an event, not as a disconnect, so each
        // t_disconnected has a t_connected before it.
        host_.t_event(why);
        close_link(why, false, false);
    }

    void close_link(const std::string &why, bool reset, bool report = true)
    {
        // Noted before the state is cleared, since it decides both the TLS goodbye and the report.
        const bool was_up = state_ == State::up;
        if (ssl_) {
            // SSL_shutdown sends the close notice while the socket is still open. It is left out
            // for a reset, which should look abrupt to the peer, and for a link whose handshake
            // never finished.
            if (was_up && !reset)
                SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        close_fd(fd_, reset);
        pending_.clear();
        want_write_ = false;
        // All state is back to idle before the host is told, so a callback already finds the link
        // closed.
        state_ = State::idle;
        if (was_up && report)
            host_.t_disconnected(why);
    }

    ConnectOptions options_;
    // Null unless TLS is enabled; tcp_up() takes that as the choice between plain TCP and TLS.
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    State state_ = State::idle;
    bool want_write_ = false;
    Bytes pending_;
};

}  // namespace

std::unique_ptr<Transport> make_listen_transport(TransportHost &host, const ListenOptions &options)
{
    return std::make_unique<ListenTransport>(host, options);
}

std::unique_ptr<Transport> make_connect_transport(TransportHost &host, const ConnectOptions &options)
{
    return std::make_unique<ConnectTransport>(host, options);
}

}  // namespace kdsim::detail
