// Connection core: opening, reading, idle close, loss and event delivery.
#include "conn_core.h"

#include <algorithm>
#include <mutex>

#include "kstd/buf.h"
#include "kstd/common.h"

namespace kalvex {

// Runs one TLS connection on an event loop and turns what happens on it into queued events. send
// frames a transaction through the Exchange and opens the connection if there is none; io events
// reach on_io, which has pump pass the bytes read back to the Exchange. Outcomes and connection
// changes go through post into pending_, and a loop task runs flush, which calls the listener
// outside the call that caused the event. io_ is the current connection, closing_ holds earlier
// ones still shutting down. After close, connect and send refuse.
K_tls_ctx_t *default_ctx_ref()
{
    // Making a client context loads the system's CA store, which costs far
    // more than a handshake on a fast network: every connection that brings
    // no context of its own shares this one.
    static std::mutex mutex;
    static K_tls_ctx_t *shared = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    // A failed creation leaves the pointer null, so the next call tries again.
    if (!shared && K_tls_client_ctx_create(&shared, K_TLS_VERIFY_NONE) != K_OK)
        shared = nullptr;
    // The static pointer keeps its own reference, so the context outlives the callers that release
    // theirs.
    return K_tls_ctx_ref(shared);
}

// Without a loop there is no idle timer, and connect refuses with K_EINVAL.
Core::Core(K_event_t *loop) : loop_(loop)
{
    ex_.holder = this;
    if (loop_)
        idle_timer_ = K_event_timer_add(loop_, idle_fired, this, K_EVENT_TIMER_ONESHOT);
}

Core::~Core() { close(); }

void Core::close()
{
    if (closed_)
        return;
    // Set before anything is torn down: on_io, post and flush test it and drop whatever still
    // arrives.
    closed_ = true;
    listener_ = nullptr;
    if (loop_)
        K_event_cancel_tasks(loop_, flush_task, this);
    pending_.clear();
    K_event_timer_remove(idle_timer_);
    idle_timer_ = nullptr;
    if (io_)
        K_io_destroy(io_);
    io_ = nullptr;
    // Connections still flushing after an orderly close are cut off here, as no later event will
    // be handled to free them.
    for (K_io_t *io : closing_)
        K_io_destroy(io);
    closing_.clear();
    state_ = CONN_DOWN;
    ex_.orphan_all();
    // Each of the three pointers holds its own reference; cert_loaded_into_ holds none and is only
    // compared.
    K_tls_ctx_destroy(ctx_);
    K_tls_ctx_destroy(own_ctx_);
    K_tls_ctx_destroy(default_ctx_);
    ctx_ = own_ctx_ = default_ctx_ = nullptr;
    cert_loaded_into_ = nullptr;
}

void Core::set_tls_ctx(K_tls_ctx_t *ctx)
{
    K_tls_ctx_t *old = ctx_;
    // The new reference is taken before the old one is released, so passing the context already in
    // use cannot free it.
    ctx_ = K_tls_ctx_ref(ctx);
    K_tls_ctx_destroy(old);
    // Forces the certificate to be loaded again at the next open, even if a new context has the
    // address of a freed one.
    cert_loaded_into_ = nullptr;
}

int Core::set_cert_files(const char *key_file, const char *cert_file)
{
    // Two null names clear the certificate and give K_OK; any other missing or empty name clears
    // it too, but gives K_EINVAL.
    if (!key_file || !*key_file || !cert_file || !*cert_file) {
        key_file_.clear();
        cert_file_.clear();
        return key_file || cert_file ? K_EINVAL : K_OK;
    }
    // Try them now on a scratch context, so that a wrong path is reported
    // to the caller at once and not only as a failed connection later.
    K_tls_ctx_t *probe = nullptr;
    int rc = K_tls_client_ctx_create(&probe, K_TLS_VERIFY_NONE);
    if (rc == K_OK)
        rc = K_tls_ctx_set_cert(probe, key_file, cert_file);
    if (rc != K_OK)
        error_ = std::string("Cannot use the client certificate: ") + K_tls_last_error();
    K_tls_ctx_destroy(probe);
    // A pair that fails the trial leaves the earlier one in force.
    if (rc != K_OK)
        return rc;
    key_file_ = key_file;
    cert_file_ = cert_file;
    cert_loaded_into_ = nullptr;
    return K_OK;
}

void Core::set_idle_timeout(uint32_t seconds)
{
    idle_s_ = seconds;
    if (!idle_timer_)
        return;
    if (seconds == 0)
        K_event_timer_stop(idle_timer_);
    else if (io_)
        touch();
}

// A refused host or port changes nothing. An accepted one closes the open connection even if it is
// the same server, and transactions in flight fail.
int Core::set_server(const char *host, uint32_t port)
{
    if (!host || !*host || port == 0 || port > 65535)
        return K_EINVAL;
    if (io_)
        disconnect("Payment server changed");
    host_ = host;
    port_ = port;
    return K_OK;
}

// Until the end, io belongs to this function, and each failure path destroys it. io_ and state_
// change only once every step has succeeded, so a failed open leaves the core down with the reason
// in error_.
int Core::open()
{
    const std::string where = host_ + ":" + std::to_string(port_);
    K_io_t *io = nullptr;
    int rc = K_io_net_client_create(&io, nullptr, host_.c_str(), port_, K_NET_ANY);
    if (rc != K_OK) {
        error_ = "Cannot connect to " + where + ": invalid host or port";
        return rc;
    }
    // The caller's context, else one of our own when a client certificate
    // is to be presented (never load one into the shared default), else the
    // shared default.
    K_tls_ctx_t *use = ctx_;
    if (!use && !key_file_.empty()) {
        if (!own_ctx_)
            rc = K_tls_client_ctx_create(&own_ctx_, K_TLS_VERIFY_NONE);
        use = own_ctx_;
    }
    if (rc == K_OK && !use) {
        // Drops the reference kept from an earlier open before taking another, so that reopening
        // does not pile up references.
        K_tls_ctx_destroy(default_ctx_);
        default_ctx_ = default_ctx_ref();
        use = default_ctx_;
    }
    if (rc != K_OK || !use) {
        error_ = std::string("Cannot create a TLS context: ") + K_tls_last_error();
        K_io_destroy(io);
        return rc != K_OK ? rc : K_ENOMEM;
    }
    // Loaded once per context: reconnecting with the same context and files skips this step.
    if (!key_file_.empty() && cert_loaded_into_ != use) {
        rc = K_tls_ctx_set_cert(use, key_file_.c_str(), cert_file_.c_str());
        if (rc != K_OK) {
            error_ = std::string("Cannot use the client certificate: ") + K_tls_last_error();
            K_io_destroy(io);
            return rc;
        }
        cert_loaded_into_ = use;
    }
    rc = K_io_add_tls_client(io, use, host_.c_str());
    if (rc != K_OK) {
        char text[256];
        K_io_get_error(io, text, sizeof text);
        error_ = "Cannot connect to " + where + ": " + text;
        K_io_destroy(io);
        return rc;
    }
    // The hook sees the connection with TLS set up but not yet on the loop, before io_event can be
    // called for it.
    if (iocreate_)
        iocreate_(io, iocreate_arg_);
    rc = K_event_io_add(loop_, io, io_event, this);
    if (rc != K_OK) {
        error_ = "Cannot connect to " + where + ": " + K_strerror(rc);
        K_io_destroy(io);
        return rc;
    }
    // Clears any partial answer of an earlier stream. The table of sent transactions is untouched,
    // which matters because send frames before it opens.
    ex_.reset_stream();
    io_ = io;
    state_ = CONN_CONNECTING;
    error_.clear();
    touch();
    return K_OK;
}

int Core::connect()
{
    if (closed_ || !loop_)
        return K_EINVAL;
    if (io_)
        return K_OK;
    if (open() != K_OK) {
        post(EV_CONN_ERROR, 0);
        return K_EIO;
    }
    return K_OK;
}

// Framing comes first, so a request that is refused opens no connection. If opening or writing
// then fails, unframe makes the transaction fresh again and it can be sent once more.
int Core::send(Trans *t, std::string *why)
{
    if (closed_ || !t || t->owner != &ex_)
        return K_EINVAL;
    K_buf_t *buf = K_buf_create(256);
    if (!buf)
        return K_ENOMEM;
    int rc = ex_.frame(t, buf, why);
    if (rc == K_OK && !io_) {
        if (open() != K_OK) {
            rc = K_EIO;
            ex_.unframe(t);
            if (why)
                *why = error_;
            post(EV_CONN_ERROR, 0);
        }
    }
    if (rc == K_OK) {
        // May run while the state is still CONN_CONNECTING, straight after open.
        rc = K_io_write(io_, K_buf_data(buf), K_buf_len(buf), nullptr);
        if (rc != K_OK) {
            ex_.unframe(t);
            if (why)
                *why = rc == K_ENOMEM ? "Too much output waiting for the payment server" : "The connection is closed";
        }
    }
    K_buf_destroy(buf);
    if (rc == K_OK)
        touch();
    return rc;
}

// An orderly close moves the connection to closing_, where on_io frees it at its final event;
// otherwise it is destroyed at once. Either way io_ is null afterwards, so the next send opens a
// new one.
void Core::retire_current(bool orderly)
{
    if (!io_)
        return;
    if (orderly) {
        // Its DISCONNECTED event ends it (see on_io); until then it flushes.
        K_io_disconnect(io_);
        closing_.push_back(io_);
    } else {
        K_io_destroy(io_);
    }
    io_ = nullptr;
    state_ = CONN_DOWN;
    ex_.reset_stream();
    if (idle_timer_)
        K_event_timer_stop(idle_timer_);
}

void Core::disconnect(const char *why)
{
    if (!io_)
        return;
    retire_current(true);
    error_ = why ? why : "Disconnected";
    // Posted ahead of the failed transactions, so the listener hears of the connection first; lose
    // keeps the same order.
    post(EV_DISCONNECTED, 0);
    std::vector<Outcome> outs;
    ex_.fail_in_flight(EV_SEND_FAILED, error_, outs);
    post_outcomes(outs);
}

void Core::lose(int conn_event, int trans_event, const std::string &text)
{
    retire_current(false);
    error_ = text;
    post(conn_event, 0);
    std::vector<Outcome> outs;
    ex_.fail_in_flight(trans_event, text, outs);
    post_outcomes(outs);
}

void Core::touch()
{
    // Widened before multiplying: 5,000,000 seconds is 5,000,000,000 ms, which does not fit in 32
    // bits.
    if (idle_timer_ && idle_s_ > 0)
        K_event_timer_reset(idle_timer_, static_cast<uint64_t>(idle_s_) * 1000);
}

void Core::idle_fired(K_event_timer_t *, void *arg)
{
    Core *c = static_cast<Core *>(arg);
    if (c->closed_ || !c->io_)
        return;
    if (c->ex_.in_flight() > 0) {
        // Waiting for an answer is not idleness.
        c->touch();
        return;
    }
    c->disconnect("Idle timeout");
}

void Core::io_event(K_io_t *io, int event, void *arg)
{
    Core *c = static_cast<Core *>(arg);
    std::shared_ptr<Core> keep = c->shared_from_this();
    c->on_io(io, event);
}

void Core::on_io(K_io_t *io, int event)
{
    if (closed_)
        return;
    const bool final = event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR;
    if (io != io_) {
        // An earlier connection closing on its own: only its end matters.
        if (final) {
            auto it = std::find(closing_.begin(), closing_.end(), io);
            if (it != closing_.end()) {
                closing_.erase(it);
                K_io_destroy(io);
            }
        }
        return;
    }
    switch (event) {
    case K_IO_EVENT_CONNECTED:
        // A repeated CONNECTED event is not reported again.
        if (state_ != CONN_UP) {
            state_ = CONN_UP;
            error_.clear();
            post(EV_CONNECTED, 0);
            touch();
        }
        break;
    case K_IO_EVENT_READ:
        pump();
        break;
    case K_IO_EVENT_DISCONNECTED:
    case K_IO_EVENT_ERROR: {
        // Answers that came with the close are answers: read them first.
        pump();
        // pump may have ended the connection through lose, which destroys io; it must not be used
        // after that.
        if (io_ != io)
            break;
        char text[512];
        K_io_get_error(io, text, sizeof text);
        std::string why = *text ? text : "Connection closed";
        // The connection never came up, so the text names host and port and the event is
        // EV_CONN_ERROR whichever final event arrived.
        if (state_ != CONN_UP) {
            lose(EV_CONN_ERROR, EV_SEND_FAILED,
                 "Cannot connect to " + host_ + ":" + std::to_string(port_) + ": " + why);
        } else {
            lose(event == K_IO_EVENT_ERROR ? EV_CONN_ERROR : EV_DISCONNECTED, EV_SEND_FAILED, why);
        }
        break;
    }
    default:
        break;
    }
}

// Reads until nothing more is available. Each chunk goes to the Exchange, which may complete no
// answer, one or several, since chunks need not match frames.
void Core::pump()
{
    uint8_t chunk[65536];
    bool got_any = false;
    for (;;) {
        if (!io_)
            return;
        size_t got = 0;
        int rc = K_io_read(io_, chunk, sizeof chunk, &got);
        if (rc == K_OK && got > 0) {
            got_any = true;
            std::vector<Outcome> outs;
            std::string why;
            bool ok = ex_.receive(chunk, got, outs, &why);
            // Posted before ok is tested: answers completed ahead of a malformed one still count,
            // and lose then fails only the transactions still waiting.
            post_outcomes(outs);
            if (!ok) {
                lose(EV_CONN_ERROR, EV_BAD_ANSWER, why);
                return;
            }
            continue;
        }
        // K_OK with no bytes is treated like K_EWOULDBLOCK; looping on it could spin.
        if (rc == K_EWOULDBLOCK || rc == K_OK)
            break;
        // The stream ended (a TLS close alert, or the connection closed): what
        // was read is all there is. The final io event reports the reason,
        // but a close alert over an open socket brings none, so end it here.
        if (rc == K_ECLOSED && state_ == CONN_UP) {
            char text[512];
            K_io_get_error(io_, text, sizeof text);
            lose(EV_DISCONNECTED, EV_SEND_FAILED, *text ? text : "Connection closed by peer");
        }
        break;
    }
    if (got_any)
        touch();
}

// Events are dropped, not kept, while no listener is set. The handle is stored instead of a
// pointer because the transaction may be deleted before flush runs.
void Core::post(int event, uint64_t handle)
{
    if (closed_ || !listener_)
        return;
    pending_.push_back(Pending{event, handle});
    // One task serves all queued events. If queuing it fails, the flag stays false and the next
    // post tries again.
    if (!flush_queued_ && K_event_queue_task(loop_, flush_task, this) == K_OK)
        flush_queued_ = true;
}

void Core::post_outcomes(const std::vector<Outcome> &outs)
{
    for (const Outcome &o : outs)
        post(o.event, o.handle);
}

void Core::flush_task(K_event_t *, void *arg)
{
    Core *c = static_cast<Core *>(arg);
    // The listener may release the last outside reference; this one keeps the core alive until
    // flush returns. It requires the core to be owned by a shared_ptr.
    std::shared_ptr<Core> keep = c->shared_from_this();
    c->flush();
}

void Core::flush()
{
    // Cleared before any callback, so a post made by the listener can queue a new task; if this
    // loop takes that event first, the later task finds the queue empty.
    flush_queued_ = false;
    // closed_ is tested on each round because the listener may call close.
    while (!closed_ && !pending_.empty()) {
        Pending p = pending_.front();
        pending_.pop_front();
        Trans *t = nullptr;
        if (p.handle) {
            t = ex_.find(p.handle);
            if (!t || t->event_done)
                continue; // deleted meanwhile: nothing more is said about it
            // Set before the callback, so a transaction is reported at most once, even if a second
            // event for it is queued.
            t->event_done = true;
        }
        Listener fn = listener_; // the callback may replace or drop the listener
        if (fn)
            fn(p.event, t);
    }
}

} // namespace kalvex
