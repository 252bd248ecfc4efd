// The IP server for devices that connect in. It runs on a thread and loop of
// its own: it accepts connections (plain or TLS), opens each on a device
// object of its own to learn the serial number the device reports, keeps
// the connection alive with a periodic heartbeat, and lends it to a
// caller's IPCLIENT device of that serial number, which gives it back when
// it closes.
//
// Threads. The server's own device objects, and everything attached to the
// server's loop, are touched only by the server's thread. Callers' threads
// reach the tables through ipserver_take_or_wait, ipserver_release,
// ipserver_drop and ipserver_forget, which take ipserver_lock; whatever
// they need done to a connection or a server device (detaching it for a
// hand-over, attaching it again, destroying a client) is queued as a task
// on the server's loop. So a connection is handed from the server's thread
// to a caller's only after the server's thread detached it, and no
// dispatcher of the old loop can run while the new one reads it.
//
// A client moves between: accepted (busy, its device opening it) ->
// registered and idle -> busy (heartbeat) or being handed over -> lent (the
// caller holds the connection) -> idle again when released -> ... -> gone
// (disconnect, failed open or heartbeat, replaced by a newer connection of
// the same serial). A gone client is destroyed by a task on the server's
// loop; a connection lent at that time stays the caller's until it releases
// or drops it, which then destroys it.
#include "kd_framework.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kstd/thread.h"
#include "kstd/tls.h"

namespace {

constexpr uint64_t heartbeat_default_ms = 30000;
// Connections that have not registered yet (opening, TLS handshake): beyond
// this many a new connection is closed at once, so that peers that connect
// and say nothing cannot pile up.
constexpr size_t pending_default_limit = 32;
// The longest serial number taken as a client's identity.
constexpr size_t serial_max_len = 64;

struct ipserver_client {
    std::string serial;               // from the device's open; "" until registered
    K_io_t *conn = nullptr;           // the accepted connection (the key of the client)
    K_io_t *io = nullptr;             // the connection while the server holds it; NULL while lent
    KD_t *device = nullptr;           // the server's device object (server thread only)
    int dev_type = 0;
    bool busy = true;                 // the server itself uses the connection (open, heartbeat)
    bool opened = false;              // its device's open was started
    bool registered = false;          // the serial is known
    bool lent = false;                // a caller holds the connection (or gets it back soon)
    bool gone = false;                // unregistered: destroyed by a task on the server's loop
    ipclient_wait *handover = nullptr; // the caller the connection is being handed to
    int tasks = 0;                    // hand-over and give-back tasks queued and not run yet
    std::vector<ipclient_wait *> waiters; // callers waiting for the connection
};

struct ipserver_type {
    int dev_type = 0;
    std::map<std::string, ipserver_client *> by_serial; // registered clients
    std::map<K_io_t *, ipserver_client *> by_conn;     // every live client, by its connection
};

// The library-wide state of the server. Everything below is guarded by
// lock, except loop, thread and heartbeat_timer, which are set up and torn
// down by KD_init and KD_deinit alone.
struct server_state {
    std::mutex lock;
    K_event_t *loop = nullptr;
    K_thread_t *thread = nullptr;
    K_event_timer_t *heartbeat_timer = nullptr;
    std::map<int, std::unique_ptr<ipserver_type>> types;
    std::list<std::unique_ptr<ipserver_client>> clients; // owns every client until destroyed
    std::vector<K_io_t *> listeners;
    size_t pending_limit = pending_default_limit;
    uint64_t registrations = 0;
    uint64_t accepted = 0;
    std::string last_serial;
};

server_state server;

using guard = std::lock_guard<std::mutex>;

void run_thread(void *arg)
{
    K_event_run(static_cast<K_event_t *>(arg));
}

ipserver_type *type_of(int dev_type)
{
    auto it = server.types.find(dev_type);
    return it == server.types.end() ? nullptr : it->second.get();
}

// Queues fn(arg) on the server's loop (the server's thread runs it).
void queue_on_server(K_event_task_cb fn, void *arg)
{
    if (server.loop)
        K_event_queue_task(server.loop, fn, arg);
}

// ---------------------------------------------------------------- waiters

void signal_waiters(ipserver_client *c)
{
    std::vector<ipclient_wait *> waiters;
    waiters.swap(c->waiters);
    for (ipclient_wait *w : waiters) {
        w->target = nullptr;
        K_event_trigger_signal(w->trigger);
    }
}

void add_waiter(ipserver_client *c, ipclient_wait *w)
{
    if (std::find(c->waiters.begin(), c->waiters.end(), w) == c->waiters.end())
        c->waiters.push_back(w);
    w->target = c;
}

// ---------------------------------------------------------------- removal

void destroy_task(K_event_t *, void *arg);

// Takes the client out of the tables (lock held). Its device object and the
// connection it holds are destroyed by a task on the server's loop; a
// connection lent at the time stays with the caller.
void unregister_locked(ipserver_client *c)
{
    if (c->gone)
        return;
    c->gone = true;
    if (ipserver_type *t = type_of(c->dev_type)) {
        auto s = t->by_serial.find(c->serial);
        if (c->registered && s != t->by_serial.end() && s->second == c)
            t->by_serial.erase(s);
        auto k = t->by_conn.find(c->conn);
        if (k != t->by_conn.end() && k->second == c)
            t->by_conn.erase(k);
    }
    if (c->handover) {
        c->handover->target = nullptr;
        K_event_trigger_signal(c->handover->trigger);
        c->handover = nullptr;
    }
    signal_waiters(c);
    queue_on_server(destroy_task, c);
}

void destroy_client(ipserver_client *c)
{
    K_io_t *io = nullptr;
    {
        guard g(server.lock);
        io = c->io;
        c->io = nullptr;
    }
    if (io)
        K_io_add_trace(io, nullptr, nullptr);
    if (c->device)
        KD_destroy(c->device, nullptr, nullptr);
    c->device = nullptr;
    conn_io_destroy(io);
}

// Queues a task about the client (lock held); the client is not destroyed
// before it ran.
void queue_client_task(ipserver_client *c, K_event_task_cb fn)
{
    ++c->tasks;
    queue_on_server(fn, c);
}

void destroy_task(K_event_t *, void *arg)
{
    auto *c = static_cast<ipserver_client *>(arg);
    {
        guard g(server.lock);
        if (c->tasks > 0) {
            queue_on_server(destroy_task, c); // after the tasks still queued for it
            return;
        }
    }
    destroy_client(c);
    guard g(server.lock);
    server.clients.remove_if([c](const std::unique_ptr<ipserver_client> &p) { return p.get() == c; });
}

size_t pending_count_locked()
{
    size_t n = 0;
    for (const auto &c : server.clients)
        n += !c->gone && !c->registered;
    return n;
}

// ---------------------------------------------------------------- clients

bool serial_acceptable(const char *serial)
{
    if (!serial || !*serial)
        return false;
    size_t n = 0;
    for (const char *p = serial; *p; ++p, ++n)
        if (n >= serial_max_len || static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E)
            return false;
    return true;
}

// The end of the server device's open: the device told its serial number.
void registration_done(KD_result_t result, const K_hash_dict_t *dict, void *arg)
{
    auto *c = static_cast<ipserver_client *>(arg);
    guard g(server.lock);
    if (c->gone)
        return;
    ipserver_type *t = type_of(c->dev_type);
    const char *serial = dict ? K_hash_dict_get(dict, "serialnum") : nullptr;
    if (!t || result != KD_RESULT_SUCCESS || !serial_acceptable(serial)) {
        unregister_locked(c);
        return;
    }
    // The same device connected again: its older connection is replaced.
    // Idle or busy, the old client goes (a lent connection is destroyed
    // when its caller gives it back); its waiters try again and find this
    // one.
    auto old = t->by_serial.find(serial);
    if (old != t->by_serial.end() && old->second != c)
        unregister_locked(old->second);
    c->serial = serial;
    c->registered = true;
    c->busy = false;
    t->by_serial[c->serial] = c;
    ++server.registrations;
    server.last_serial = c->serial;
    signal_waiters(c);
}

void heartbeat_done(KD_result_t result, const K_hash_dict_t *, void *arg)
{
    auto *c = static_cast<ipserver_client *>(arg);
    guard g(server.lock);
    if (c->gone)
        return;
    if (result != KD_RESULT_SUCCESS) {
        unregister_locked(c);
        return;
    }
    c->busy = false;
    signal_waiters(c);
}

// The dispatcher of every connection on the server's loop. Its device
// object sees the events while it holds the connection; the end of the
// connection ends the client.
void client_event(K_io_t *io, int event, void *arg)
{
    auto *c = static_cast<ipserver_client *>(arg);
    KD_t *dev = c->device;
    const bool device_holds = dev && dev->io == io;
    switch (event) {
    case K_IO_EVENT_CONNECTED:
        if (!c->opened) {
            c->opened = true;
            const KD_result_t rc = KD_open(dev, registration_done, c, nullptr, 0);
            if (rc != KD_RESULT_SUCCESS) {
                guard g(server.lock);
                if (rc == KD_RESULT_ALREADYOPEN) {
                    c->busy = false;
                    signal_waiters(c);
                } else {
                    unregister_locked(c);
                }
            }
        }
        return;
    case K_IO_EVENT_READ:
    case K_IO_EVENT_WRITE:
        if (device_holds)
            dev_io_event(io, event, dev);
        return;
    case K_IO_EVENT_DISCONNECTED:
    case K_IO_EVENT_ERROR:
    case K_IO_EVENT_ACCEPT:
        // The device's operation (open or heartbeat) ends first; then the
        // client goes.
        if (device_holds)
            dev_io_event(io, event == K_IO_EVENT_DISCONNECTED ? event : K_IO_EVENT_ERROR, dev);
        {
            guard g(server.lock);
            unregister_locked(c);
        }
        return;
    default:
        return;
    }
}

// A new connection: a client with a device object of its own, busy until
// that device's open has told its serial number.
void accept_one(ipserver_type *t, K_io_t *conn)
{
    KD_t *dev = KD_create(server.loop, KD_CONN_IPCLIENT, static_cast<KD_dev_type_t>(t->dev_type), "", nullptr, 0);
    if (!dev) {
        K_io_destroy(conn);
        return;
    }
    dev->from_ipserver = 1;
    dev->io = conn;
    auto owned = std::make_unique<ipserver_client>();
    ipserver_client *c = owned.get();
    c->conn = conn;
    c->io = conn;
    c->device = dev;
    c->dev_type = t->dev_type;
    {
        guard g(server.lock);
        ++server.accepted;
        if (pending_count_locked() >= server.pending_limit) {
            c->device = nullptr;
            c->io = nullptr;
        } else {
            t->by_conn[conn] = c;
            server.clients.push_back(std::move(owned));
        }
    }
    if (!c->device) {
        // Too many connections wait for their registration already.
        KD_destroy(dev, nullptr, nullptr);
        conn_io_destroy(conn);
        return;
    }
    dev_io_trace_attach(conn, dev);
    if (K_event_io_add(server.loop, conn, client_event, c) != K_OK) {
        guard g(server.lock);
        unregister_locked(c);
    }
}

void listener_event(K_io_t *io, int event, void *arg)
{
    auto *t = static_cast<ipserver_type *>(arg);
    if (event == K_IO_EVENT_ACCEPT) {
        K_io_t *conn = nullptr;
        while (K_io_accept(io, &conn) == K_OK)
            accept_one(t, conn);
        return;
    }
    if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR || event == K_IO_EVENT_OTHER) {
        {
            guard g(server.lock);
            std::erase(server.listeners, io);
        }
        K_io_destroy(io);
    }
}

// ---------------------------------------------------------------- heartbeat

void heartbeat_round()
{
    // The clients are chosen first and their heartbeats started after:
    // a heartbeat that cannot start removes its client, which must not
    // happen while the tables are walked.
    std::vector<ipserver_client *> due;
    {
        guard g(server.lock);
        for (auto &[dev_type, t] : server.types)
            for (auto &[serial, c] : t->by_serial)
                if (!c->gone && c->io && !c->busy && !c->lent && !c->handover) {
                    c->busy = true;
                    due.push_back(c);
                }
    }
    // Clients are destroyed only by tasks of this thread: the ones chosen
    // stay valid during this round.
    for (ipserver_client *c : due) {
        if (dev_heartbeat(c->device, heartbeat_done, c) != KD_RESULT_SUCCESS) {
            guard g(server.lock);
            unregister_locked(c);
        }
    }
}

void heartbeat_fired(K_event_timer_t *, void *)
{
    heartbeat_round();
}

// ---------------------------------------------------------------- hand-over

// Server thread: detaches the connection from the server's loop and hands
// it to the caller that asked for it.
void handover_task(K_event_t *, void *arg)
{
    auto *c = static_cast<ipserver_client *>(arg);
    guard g(server.lock);
    --c->tasks;
    ipclient_wait *w = c->handover;
    if (c->gone || !w || !c->io)
        return; // the caller gave up, or the client went
    c->handover = nullptr;
    K_io_t *io = c->io;
    K_event_io_remove(io);
    c->device->io = nullptr;
    KD_dev_logging_cancel_console(c->device);
    c->io = nullptr;
    c->lent = true;
    w->handed = io;
    w->target = nullptr;
    K_event_trigger_signal(w->trigger);
}

// Server thread: a released connection goes back to its client.
void giveback_task(K_event_t *, void *arg)
{
    auto *c = static_cast<ipserver_client *>(arg);
    K_io_t *io = nullptr;
    {
        guard g(server.lock);
        --c->tasks;
        if (c->gone || !c->lent)
            return; // destroyed meanwhile: the release destroyed the io
        io = c->io;
    }
    KD_t *dev = c->device;
    dev->io = io;
    framing_reset(dev);
    dev_io_trace_attach(io, dev);
    const int rc = K_event_io_add(server.loop, io, client_event, c);
    guard g(server.lock);
    if (c->gone)
        return;
    c->lent = false;
    if (rc != K_OK) {
        // Closed while it was lent: the client is done.
        dev->io = nullptr;
        unregister_locked(c);
        return;
    }
    signal_waiters(c);
}

// Gives a lent connection back, or destroys it when its client is gone or
// was replaced (lock held; io detached from the caller's loop).
void release_locked(int dev_type, const char *serial, K_io_t *io)
{
    ipserver_type *t = type_of(dev_type);
    ipserver_client *owner = nullptr;
    if (t) {
        auto k = t->by_conn.find(io);
        if (k != t->by_conn.end())
            owner = k->second;
    }
    if (owner && !owner->gone && owner->lent && t) {
        auto s = t->by_serial.find(serial ? serial : "");
        if (s != t->by_serial.end() && s->second == owner) {
            owner->io = io;
            queue_client_task(owner, giveback_task);
            return;
        }
        // The device connected again meanwhile: this connection is stale.
        unregister_locked(owner);
    }
    conn_io_destroy(io);
}

} // namespace

// ---------------------------------------------------------------- callers' side

int ipserver_take_or_wait(int dev_type, const char *serial, ipclient_wait *w, K_io_t **io)
{
    guard g(server.lock);
    *io = nullptr;
    if (w->handed) {
        *io = w->handed;
        w->handed = nullptr;
        return 1;
    }
    ipserver_type *t = type_of(dev_type);
    if (!t)
        return 7;
    auto s = t->by_serial.find(serial ? serial : "");
    if (s == t->by_serial.end() || s->second->gone)
        return 7;
    ipserver_client *c = s->second;
    if (c->handover == w)
        return 8; // already on its way to this waiter
    // A waiter waits for one client at a time.
    if (auto *old = static_cast<ipserver_client *>(w->target); old && old != c) {
        std::erase(old->waiters, w);
        if (old->handover == w)
            old->handover = nullptr;
    }
    if (c->busy || c->lent || c->handover || !c->io) {
        add_waiter(c, w);
        return 8;
    }
    // Idle: the server's thread detaches it and signals the waiter.
    c->handover = w;
    w->target = c;
    queue_client_task(c, handover_task);
    return 8;
}

void ipserver_forget(ipclient_wait *w)
{
    guard g(server.lock);
    if (auto *c = static_cast<ipserver_client *>(w->target)) {
        std::erase(c->waiters, w);
        if (c->handover == w)
            c->handover = nullptr;
        w->target = nullptr;
    }
    if (K_io_t *io = w->handed) {
        w->handed = nullptr;
        // Handed over but never taken: it goes back as after a close.
        ipserver_client *owner = nullptr;
        for (auto &[dev_type, t] : server.types) {
            auto k = t->by_conn.find(io);
            if (k != t->by_conn.end())
                owner = k->second;
        }
        if (owner)
            release_locked(owner->dev_type, owner->serial.c_str(), io);
        else
            conn_io_destroy(io);
    }
}

void ipserver_release(int dev_type, const char *serial, K_io_t *io)
{
    if (!io)
        return;
    // The caller's device may go right after: its trace goes now.
    K_io_add_trace(io, nullptr, nullptr);
    guard g(server.lock);
    release_locked(dev_type, serial, io);
}

void ipserver_drop(int dev_type, K_io_t *io)
{
    if (!io)
        return;
    guard g(server.lock);
    if (ipserver_type *t = type_of(dev_type)) {
        auto k = t->by_conn.find(io);
        if (k != t->by_conn.end())
            unregister_locked(k->second);
    }
    // A lent connection is not the client's to destroy: it is destroyed here.
    conn_io_destroy(io);
}

// ---------------------------------------------------------------- start and end

void ipserver_init()
{
    if (server.loop)
        return;
    server.loop = K_event_create(0);
    if (!server.loop)
        return;
    server.heartbeat_timer = K_event_timer_add(server.loop, heartbeat_fired, nullptr, K_EVENT_TIMER_PERIODIC);
    K_event_timer_start(server.heartbeat_timer, heartbeat_default_ms);
    {
        guard g(server.lock);
        server.pending_limit = pending_default_limit;
        server.registrations = 0;
        server.accepted = 0;
        server.last_serial.clear();
        // Only Ingenico RBA devices connect in.
        auto t = std::make_unique<ipserver_type>();
        t->dev_type = KD_DEV_INGENICO_RBA;
        server.types[KD_DEV_INGENICO_RBA] = std::move(t);
    }
    if (K_thread_create(&server.thread, run_thread, server.loop) != K_OK) {
        server.thread = nullptr;
        K_event_destroy(server.loop);
        server.loop = nullptr;
        server.heartbeat_timer = nullptr;
        guard g(server.lock);
        server.types.clear();
    }
}

void ipserver_deinit()
{
    if (!server.loop)
        return;
    K_event_done_with_disconnect(server.loop, 5000);
    K_thread_join(server.thread);
    server.thread = nullptr;
    // The thread is gone: what its loop did not finish is done here.
    std::list<std::unique_ptr<ipserver_client>> clients;
    std::vector<K_io_t *> listeners;
    {
        guard g(server.lock);
        for (auto &c : server.clients)
            if (!c->gone)
                unregister_locked(c.get());
        clients.swap(server.clients);
        listeners.swap(server.listeners);
        server.types.clear();
    }
    for (auto &c : clients)
        destroy_client(c.get());
    for (K_io_t *l : listeners)
        K_io_destroy(l);
    K_event_timer_remove(server.heartbeat_timer);
    server.heartbeat_timer = nullptr;
    K_event_destroy(server.loop);
    server.loop = nullptr;
}

int ipserver_start(int dev_type, uint32_t port, int network, const char *key_file, const char *cert_file,
                   const char *ca_dir, bool tls, char *msg, size_t size, bool allow_any_port, int *bound)
{
    char local[8];
    if (!msg || size == 0) {
        msg = local;
        size = sizeof local;
    }
    msg[0] = '\0';
    const bool have_key = key_file && *key_file;
    const bool have_cert = cert_file && *cert_file;
    if (tls && !have_key) {
        K_snprintf(msg, size, "%s", "Key cannot be empty");
        return 0;
    }
    if (tls && !have_cert) {
        K_snprintf(msg, size, "%s", "Cert cannot be empty");
        return 0;
    }
    if (!(KD_supported_conns(static_cast<KD_dev_type_t>(dev_type)) & KD_CONN_IPCLIENT)) {
        K_snprintf(msg, size, "%s does not support IP Client connections",
                   KD_dev_type_to_str(static_cast<KD_dev_type_t>(dev_type)));
        return 0;
    }
    ipserver_type *t = nullptr;
    {
        guard g(server.lock);
        t = type_of(dev_type);
    }
    if (!t || !server.loop) {
        K_snprintf(msg, size, "%s", "Internal failure: IP Server not initialized for this type");
        return 0;
    }
    if ((port == 0 && !allow_any_port) || port > 65535) {
        K_snprintf(msg, size, "%s", "Port must be between 1 and 65535");
        return 0;
    }
    const int family = network == 4 ? K_NET_IPV4 : network == 6 ? K_NET_IPV6 : K_NET_ANY;
    K_io_t *listener = nullptr;
    if (K_io_net_server_create(&listener, nullptr, port, family) != K_OK) {
        K_snprintf(msg, size, "%s", "Failed to bind to network");
        return 0;
    }
    if (have_key && have_cert) {
        K_tls_ctx_t *ctx = nullptr;
        if (K_tls_server_ctx_create(&ctx, key_file, cert_file) != K_OK) {
            K_snprintf(msg, size, "%s", "Could not load cert and key files");
            K_io_destroy(listener);
            return 0;
        }
        if (K_io_add_tls_server(listener, ctx) != K_OK) {
            char why[256] = "";
            K_io_get_error(listener, why, sizeof why);
            K_snprintf(msg, size, "Failed to initialize TLS: %s", *why ? why : K_tls_last_error());
            K_tls_ctx_destroy(ctx);
            K_io_destroy(listener);
            return 0;
        }
        // With a CA directory the server requires client certificates from
        // it: only devices holding one can register a serial number.
        if (ca_dir && *ca_dir && K_tls_ctx_set_ca_dir(ctx, ca_dir) != K_OK) {
            K_snprintf(msg, size, "Failed to set CA trust dir: %s", K_tls_last_error());
            K_tls_ctx_destroy(ctx);
            K_io_destroy(listener);
            return 0;
        }
        K_tls_ctx_destroy(ctx); // the listener holds its own reference
    }
    const int local_port = K_io_local_port(listener);
    {
        guard g(server.lock);
        server.listeners.push_back(listener);
    }
    if (K_event_io_add(server.loop, listener, listener_event, t) != K_OK) {
        {
            guard g(server.lock);
            std::erase(server.listeners, listener);
        }
        K_snprintf(msg, size, "%s", "Failed to add start listening on network");
        K_io_destroy(listener);
        return 0;
    }
    if (bound)
        *bound = local_port;
    return 1;
}

extern "C" KD_API int KD_ipserver_start(KD_dev_type_t dev_type, uint32_t port, int network, char *msg, size_t size)
{
    return ipserver_start(dev_type, port, network, nullptr, nullptr, nullptr, false, msg, size, false, nullptr);
}

extern "C" KD_API int KD_ipserver_tls_start(KD_dev_type_t dev_type, uint32_t port, int network, const char *key_file,
                                            const char *cert_file, const char *ca_dir, char *msg, size_t size)
{
    return ipserver_start(dev_type, port, network, key_file, cert_file, ca_dir, true, msg, size, false, nullptr);
}

// ---------------------------------------------------------------- test hooks

namespace {

void set_heartbeat_task(K_event_t *, void *arg)
{
    auto *ms = static_cast<uint64_t *>(arg);
    K_event_timer_reset(server.heartbeat_timer, *ms);
    std::unique_ptr<uint64_t> owned(ms);
}

void heartbeat_now_task(K_event_t *, void *)
{
    heartbeat_round();
}

} // namespace

void ipserver_test_set_heartbeat(uint64_t ms)
{
    if (server.loop)
        K_event_queue_task(server.loop, set_heartbeat_task, std::make_unique<uint64_t>(ms ? ms : 1).release());
}

void ipserver_test_heartbeat_now()
{
    queue_on_server(heartbeat_now_task, nullptr);
}

void ipserver_test_set_pending_limit(size_t limit)
{
    guard g(server.lock);
    server.pending_limit = limit;
}

size_t ipserver_test_registered(int dev_type)
{
    guard g(server.lock);
    ipserver_type *t = type_of(dev_type);
    return t ? t->by_serial.size() : 0;
}

size_t ipserver_test_pending(int dev_type)
{
    guard g(server.lock);
    size_t n = 0;
    for (const auto &c : server.clients)
        n += !c->gone && !c->registered && c->dev_type == dev_type;
    return n;
}

uint64_t ipserver_test_registrations()
{
    guard g(server.lock);
    return server.registrations;
}

std::string ipserver_test_last_serial()
{
    guard g(server.lock);
    return server.last_serial;
}

uint64_t ipserver_test_accepted()
{
    guard g(server.lock);
    return server.accepted;
}

size_t ipserver_test_clients()
{
    guard g(server.lock);
    return server.clients.size();
}
