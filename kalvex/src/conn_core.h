// The connection core shared by both faces of the library: one TLS
// connection to a payment server on a kstd event loop, opened on demand,
// closed when idle, carrying the frames of an Exchange and reporting
// connection and transaction events on the loop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchange.h"
#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/tls.h"

namespace kalvex {

enum {
    CONN_DOWN = 0,
    CONN_CONNECTING = 1, // TCP connect or TLS handshake under way
    CONN_UP = 2,
};

// Another reference to the process-wide client context without verification
// (caller releases it with K_tls_ctx_destroy); NULL when it cannot be made.
K_tls_ctx_t *default_ctx_ref();

class Core : public std::enable_shared_from_this<Core> {
public:
    // Receives every event, on the loop, never inside a call of the core.
    // trans is NULL for connection events; it is never a deleted transaction.
    using Listener = std::function<void(int event, Trans *trans)>;
    using IoCreated = void (*)(K_io_t *io, void *arg);

    explicit Core(K_event_t *loop);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Releases the connection, timers and queued events; the transactions
    // still known are orphaned. Nothing is reported afterwards.
    void close();

    void set_listener(Listener fn) { listener_ = std::move(fn); }
    void set_iocreate(IoCreated cb, void *arg)
    {
        iocreate_ = cb;
        iocreate_arg_ = arg;
    }
    // Takes another reference to ctx (NULL: a default context without
    // verification) for the connections opened from now on.
    void set_tls_ctx(K_tls_ctx_t *ctx);
    // Client key and certificate loaded into the context at the next open.
    int set_cert_files(const char *key_file, const char *cert_file);
    void set_idle_timeout(uint32_t seconds);
    // Host and port of the next connection; a connection now open is closed.
    int set_server(const char *host, uint32_t port);

    // Opens the connection when it is down. K_OK when it is up or on its way.
    int connect();
    // Orderly close; transactions in flight fail (EV_SEND_FAILED).
    void disconnect(const char *why);
    // Frames and writes a fresh transaction, opening the connection when it
    // is down. Refusals leave the transaction fresh and report nothing.
    int send(Trans *t, std::string *why);

    int status() const { return state_; }
    const std::string &error() const { return error_; }
    void set_error(const std::string &text) { error_ = text; }
    Exchange &exchange() { return ex_; }
    K_event_t *loop() const { return loop_; }
    const std::string &host() const { return host_; }
    uint32_t port() const { return port_; }

private:
    static void io_event(K_io_t *io, int event, void *arg);
    static void idle_fired(K_event_timer_t *timer, void *arg);
    static void flush_task(K_event_t *loop, void *arg);

    int open();
    void on_io(K_io_t *io, int event);
    void pump();
    void lose(int conn_event, int trans_event, const std::string &text);
    void retire_current(bool orderly);
    void touch();
    void post(int event, uint64_t handle);
    void post_outcomes(const std::vector<Outcome> &outs);
    void flush();

    struct Pending {
        int event;
        uint64_t handle; // 0 for connection events
    };

    K_event_t *loop_;
    Exchange ex_;
    Listener listener_;
    IoCreated iocreate_ = nullptr;
    void *iocreate_arg_ = nullptr;
    std::string host_;
    uint32_t port_ = 0;
    K_tls_ctx_t *ctx_ = nullptr;         // the caller's context, if any
    K_tls_ctx_t *own_ctx_ = nullptr;     // ours, for a client certificate without the caller's context
    K_tls_ctx_t *default_ctx_ = nullptr; // the shared one without verification
    K_tls_ctx_t *cert_loaded_into_ = nullptr; // context that got the client certificate
    std::string key_file_, cert_file_;
    uint32_t idle_s_ = 0;
    K_event_timer_t *idle_timer_ = nullptr;
    K_io_t *io_ = nullptr;            // the current connection
    std::vector<K_io_t *> closing_;   // earlier connections finishing their close
    int state_ = CONN_DOWN;
    std::string error_;
    std::deque<Pending> pending_;
    bool flush_queued_ = false;
    bool closed_ = false;
};

} // namespace kalvex
