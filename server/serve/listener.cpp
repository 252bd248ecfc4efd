// Listeners and TLS of the request server: binding (loopback unless remote
// access is configured together with a shared secret), the certificate and
// key found or generated, accept and connection events.
//
// A listener that fails while the server runs is logged and made again with
// back-off, so that the process never looks healthy while accepting nothing.
#include "pravine/listener.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/io.h"
#include "kstd/str.h"
#include "kstd/tls.h"
#include "pravine/config.h"
#include "pravine/log.h"
#include "pravine/process.h"
#include "pravine/reqserver.h"

namespace {

// Serves an IPv6 and an IPv4 address on one port, puts TLS on both sockets and hands accepted
// clients to the request server. listener_start picks the addresses, binds, loads or makes the
// certificate and registers the sockets with the event loop; from then on everything runs in
// callbacks. accept_event opens a connection record per client, and conn_event passes that
// client's reads, writes and end on to it. When a listening socket fails, accept_event arms the
// slot's timer and retry_cb calls attach, which relies on the address, port and TLS context that
// listener_start left in the globals. listener_stop undoes it all.
struct slot {
    const char *name;     // "ipv6" / "ipv4"
    int family;
    std::string address;  // "" for every address of the family
    // Owned by the slot; NULL while the slot is not listening, be it never bound, stopped or
    // waiting for a retry.
    K_io_t *io = nullptr;
    // Made at the first failure of a running listener and started again for later ones;
    // listener_stop removes it.
    K_event_timer_t *retry = nullptr;
    // Delay of the retry last scheduled; back to 0 once the listener is up again.
    uint64_t backoff_ms = 0;
};

// listener_start relies on the order: index 0 is IPv6, index 1 is IPv4. The event loop and the
// retry timers hold pointers to these elements, so they must not move while a listener is
// registered.
slot g_slots[2] = {{"ipv6", K_NET_IPV6, "", nullptr, nullptr, 0}, {"ipv4", K_NET_IPV4, "", nullptr, nullptr, 0}};
// Shared by both listeners and by every socket attach makes later, so it has to outlive them;
// listener_tls_free releases it.
K_tls_ctx_t *g_ctx = nullptr;
uint32_t g_port = 0;

void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Does nothing without a buffer, so callers may pass NULL or a zero length when they do not want
// the reason.
void set_err(char *err, size_t errlen, const char *fmt, ...)
{
    if (!err || !errlen)
        return;
    va_list ap;
    va_start(ap, fmt);
    K_vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// Frees a K_ string at the end of the scope, which covers the many early returns here. Copying is
// deleted because two holders of one pointer would free it twice.
struct kfree_str {
    char *p;
    explicit kfree_str(char *q) : p(q) {}
    ~kfree_str() { K_free(p); }
    kfree_str(const kfree_str &) = delete;
    kfree_str &operator=(const kfree_str &) = delete;
};

// Gives an empty string when the path cannot be resolved; listener_find_file then skips this
// directory.
std::string user_dir()
{
    char *d = K_fs_path_norm("%APPDATA%/Pravine", K_FS_NORM_EXPAND_ENV | K_FS_NORM_ABSOLUTE);
    std::string s = d ? d : "";
    K_free(d);
    return s;
}

// The address a slot binds, as a client names it.
std::string slot_address(const slot &s)
{
    if (!s.address.empty())
        return s.address;
    return s.family == K_NET_IPV6 ? "::" : "0.0.0.0";
}

// A client of an address left out reaches whatever else holds it, or
// nothing: the log names the address and why.
void warn_not_listening(const slot &s, const std::string &why)
{
    const std::string addr = slot_address(s);
    log_msg(LOG_WARN, nullptr, LOG_CAT_SYS,
            "Listener %s on %s port %u could not be made (%s); clients of %s are not served", s.name, addr.c_str(),
            g_port, why.c_str(), addr.c_str());
}

void conn_event(K_io_t *io, int event, void *arg);
void accept_event(K_io_t *io, int event, void *arg);

// Reads the error text from the io, so it has to run before the io is destroyed.
void log_conn_end(K_io_t *io, const char *word)
{
    char text[256];
    K_io_get_error(io, text, sizeof text);
    log_msg(LOG_INFO, io, LOG_CAT_CONN, "Client disconnect %s: %s", word, *text ? text : "N/A");
}

// Events of one client. arg is the connection record that accept_event registered together with
// the io; both are gone after a disconnect or error, so nothing may touch them past that case.
void conn_event(K_io_t *io, int event, void *arg)
{
    auto *c = static_cast<rs_conn_t *>(arg);
    switch (event) {
    case K_IO_EVENT_CONNECTED: {
        char addr[64] = "";
        K_io_peer_addr(io, addr, sizeof addr);
        // An IPv6 address is put in brackets to keep its colons apart from the port, as in
        // [::1]:50000; an IPv4 address is logged bare.
        const bool v6 = K_io_peer_family(io) == 6;
        const char *proto = K_io_tls_protocol(io);
        const char *cipher = K_io_tls_cipher(io);
        log_msg(LOG_INFO, io, LOG_CAT_CONN, "Client connected: %s%s%s:%d (%s: %s - session%sreused)", v6 ? "[" : "",
                addr, v6 ? "]" : "", K_io_peer_port(io), proto ? proto : "", cipher ? cipher : "",
                K_io_tls_session_reused(io) ? " " : " not ");
        break;
    }
    case K_IO_EVENT_READ:
        reqserver_on_read(c);
        break;
    case K_IO_EVENT_WRITE:
        reqserver_flush(c);
        break;
    // Only the peer's sending has ended: the io stays, since requests already sent are still to be
    // answered.
    case K_IO_EVENT_INPUT_END:
        reqserver_input_ended(c);
        break;
    case K_IO_EVENT_DISCONNECTED:
    case K_IO_EVENT_OTHER:
    case K_IO_EVENT_ERROR:
        // Shares the labels of the closing events but leaves the connection open.
        if (event == K_IO_EVENT_OTHER)
            break;
        log_conn_end(io, event == K_IO_EVENT_ERROR ? "(unclean)" : "(clean)");
        // The record goes first, while the io it answers on still exists; the io is destroyed
        // here.
        reqserver_conn_closed(c);
        K_io_destroy(io);
        break;
    default:
        break;
    }
}

bool attach(slot &s, char *err, size_t errlen);

// One attempt to make a failed listener again. The timer is one-shot, so a failed attempt has to
// start it anew or the slot would stay down.
void retry_cb(K_event_timer_t *, void *arg)
{
    auto *s = static_cast<slot *>(arg);
    char err[256] = "";
    if (attach(*s, err, sizeof err)) {
        log_msg(LOG_INFO, nullptr, LOG_CAT_CONN, "Listener %s on port %u is back", s->name, g_port);
        s->backoff_ms = 0;
        return;
    }
    // Doubles up to 30 s. accept_event starts with 1000 ms, so repeated failures wait 2000, 4000,
    // 8000, 16000 and then 30000 ms, as 32000 is cut to the limit.
    s->backoff_ms = s->backoff_ms ? std::min<uint64_t>(s->backoff_ms * 2, 30000) : 1000;
    log_msg(LOG_FAIL, nullptr, LOG_CAT_CONN, "Listener %s could not be made again (%s); next try in %llu ms", s->name,
            err, static_cast<unsigned long long>(s->backoff_ms));
    K_event_timer_start(s->retry, s->backoff_ms);
}

// Events of a listening socket; arg is its slot. New clients are accepted here, and a failed
// socket is dropped and scheduled for retry_cb.
void accept_event(K_io_t *io, int event, void *arg)
{
    auto *s = static_cast<slot *>(arg);
    if (event == K_IO_EVENT_ACCEPT) {
        // One event may stand for several waiting clients, so accepting goes on until the call
        // would block.
        for (;;) {
            K_io_t *client = nullptr;
            const int rc = K_io_accept(io, &client);
            if (rc == K_EWOULDBLOCK)
                return;
            if (rc != K_OK) {
                char text[256];
                K_io_get_error(io, text, sizeof text);
                log_msg(LOG_FAIL, io, LOG_CAT_CONN, "Client connection FAILURE: %s", *text ? text : K_strerror(rc));
                return;
            }
            rs_conn_t *c = reqserver_conn_open(client);
            // The request server took no record, so the io is still this function's to destroy.
            // The loop goes on with the next waiting client.
            if (!c) {
                log_msg(LOG_WARN, client, LOG_CAT_CONN, "Client connection refused: too many connections");
                K_io_destroy(client);
                continue;
            }
            K_io_add_trace(client, log_io_trace, nullptr);
            // The record is opened before the io is registered because it is the argument of
            // conn_event. If registering fails no event will ever clean up, so both are released
            // here, in the same order as on a disconnect.
            if (K_event_io_add(process_loop(), client, conn_event, c) != K_OK) {
                reqserver_conn_closed(c);
                K_io_destroy(client);
            }
        }
    }
    if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
        if (!process_is_running()) {
            // Closed by the shutdown: nothing to make again.
            K_io_destroy(s->io);
            s->io = nullptr;
            return;
        }
        // The reason is taken from the io before it is destroyed below.
        char text[256];
        K_io_get_error(io, text, sizeof text);
        log_msg(LOG_FAIL, io, LOG_CAT_CONN, "Listener %s on port %u failed: %s; making it again", s->name, g_port,
                *text ? text : "N/A");
        K_io_destroy(s->io);
        s->io = nullptr;
        // A timer from an earlier failure is used again, so a slot has at most one.
        if (!s->retry)
            s->retry = K_event_timer_add(process_loop(), retry_cb, s, K_EVENT_TIMER_ONESHOT);
        s->backoff_ms = 1000;
        K_event_timer_start(s->retry, s->backoff_ms);
    }
}

// Creates the listening socket of a slot, with TLS and its accept callback.
bool attach(slot &s, char *err, size_t errlen)
{
    K_io_t *io = nullptr;
    // An empty address is passed as NULL, which stands for every address of the family.
    if (K_io_net_server_create(&io, s.address.empty() ? nullptr : s.address.c_str(), g_port, s.family) != K_OK) {
        set_err(err, errlen, "%s", K_io_last_create_error());
        return false;
    }
    // From here on each failure destroys the socket, and s.io is set only at the end, so a failed
    // attempt leaves the slot as it was for the next retry.
    if (g_ctx && K_io_add_tls_server(io, g_ctx) != K_OK) {
        K_io_get_error(io, err, errlen);
        K_io_destroy(io);
        return false;
    }
    if (K_event_io_add(process_loop(), io, accept_event, &s) != K_OK) {
        set_err(err, errlen, "Failed to add start listening on network");
        K_io_destroy(io);
        return false;
    }
    s.io = io;
    return true;
}

// Sets g_ctx from the certificate and key named in the INI, else from a pair found on disk, else
// from a newly generated one. An INI setting that cannot be used is an error and does not fall
// back to the other two.
bool tls_init(char *err, size_t errlen)
{
    const char *cert_v = config_get(CONFIG_PRAVINE_SSL_CERT);
    const char *key_v = config_get(CONFIG_PRAVINE_SSL_KEY);
    const bool cert_given = cert_v && *cert_v, key_given = key_v && *key_v;
    char *cert = nullptr, *key = nullptr;
    // Takes the detailed reasons of the file checks, which are not reported; the messages for the
    // caller are set below.
    char tmp[512] = "";
    if (cert_given)
        cert = listener_check_file(nullptr, nullptr, cert_v, tmp, sizeof tmp);
    if (key_given)
        key = listener_check_file(nullptr, nullptr, key_v, tmp, sizeof tmp);
    // Declared before the branches so that the paths are freed on each return, whichever branch
    // found them.
    kfree_str fc(nullptr), fk(nullptr);
    if (cert_given || key_given) {
        fc.p = cert;
        fk.p = key;
        if (!cert_given || !key_given) {
            set_err(err, errlen, "Both ssl_cert and ssl_key must be specified in INI");
            return false;
        }
        if (!cert) {
            set_err(err, errlen, "ssl_cert specified in INI does not exist");
            return false;
        }
        if (!key) {
            set_err(err, errlen, "ssl_key specified in INI does not exist");
            return false;
        }
    } else {
        cert = listener_find_file("server.cert", tmp, sizeof tmp);
        key = listener_find_file("server.key", tmp, sizeof tmp);
        fc.p = cert;
        fk.p = key;
        // Half a pair is an error: generating a new one here would write over the file that is
        // there.
        if (cert && !key) {
            kfree_str dir(K_fs_path_dirname(cert));
            set_err(err, errlen, "Both ssl cert and ssl key must exist in '%s'", dir.p ? dir.p : "");
            return false;
        }
        if (key && !cert) {
            kfree_str dir(K_fs_path_dirname(key));
            set_err(err, errlen, "Both ssl cert and ssl key must exist in '%s'", dir.p ? dir.p : "");
            return false;
        }
        // With both half pairs ruled out above, no certificate means that there is no key either.
        if (!cert) {
            if (!listener_write_selfsigned(&cert, &key, err, errlen))
                return false;
            fc.p = cert;
            fk.p = key;
            log_msg(LOG_INFO, nullptr, LOG_CAT_SYS, "Generated a self-signed certificate at '%s'", cert);
        }
    }
    if (K_tls_server_ctx_create(&g_ctx, key, cert) != K_OK) {
        set_err(err, errlen, "Could not load cert and key files");
        return false;
    }
    const char *cadir = config_get(CONFIG_PRAVINE_SSL_CADIR);
    // The CA directory is optional, but one that is configured and does not load stops the start.
    if (cadir && *cadir && K_tls_ctx_set_ca_dir(g_ctx, cadir) != K_OK) {
        set_err(err, errlen, "Could not load ca files");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Resolves a path and checks that it exists and can be read. A given path wins over dir and name.
// The result is absolute, with environment variables expanded, and the caller frees it with
// K_free; NULL comes with the reason in err.
char *listener_check_file(const char *dir, const char *name, const char *given, char *err, size_t errlen)
{
    std::string path;
    if (given && *given) {
        path = given;
    } else if (dir && name) {
        kfree_str j(K_fs_path_join(dir, name));
        path = j.p ? j.p : "";
    } else {
        set_err(err, errlen, "Internal misuse");
        return nullptr;
    }
    char *abs = K_fs_path_norm(path.c_str(), K_FS_NORM_EXPAND_ENV | K_FS_NORM_ABSOLUTE);
    if (!abs) {
        set_err(err, errlen, "SSL FILE: Failed to get absolute path for '%s'", path.c_str());
        return nullptr;
    }
    if (!K_fs_exists(abs)) {
        set_err(err, errlen, "SSL FILE: '%s' does not exist", abs);
        K_free(abs);
        return nullptr;
    }
    if (!K_fs_readable(abs)) {
        set_err(err, errlen, "SSL FILE: '%s' cannot be read", abs);
        K_free(abs);
        return nullptr;
    }
    return abs;
}

// Looks in the user's directory first, then in the program's, so a user's own file hides one
// shipped beside the program. The caller frees the result.
char *listener_find_file(const char *name, char *err, size_t errlen)
{
    const std::string dirs[2] = {user_dir(), process_program_dir()};
    for (const std::string &d : dirs) {
        if (d.empty())
            continue;
        char *p = listener_check_file(d.c_str(), name, nullptr, err, errlen);
        // The check also accepts a directory of that name; such a match is freed and the search
        // goes on.
        if (p && K_fs_is_file(p))
            return p;
        K_free(p);
    }
    return nullptr;
}

// Generates a key and certificate and stores them where listener_find_file looks first, so the
// next start finds them instead of making new ones. Answers 1 with two paths the caller frees, or
// 0 with both NULL.
int listener_write_selfsigned(char **cert_path, char **key_path, char *err, size_t errlen)
{
    *cert_path = *key_path = nullptr;
    kfree_str fqdn(K_net_host_fqdn());
    // X.509 limits a common name to 64 characters, so a longer host name, like a missing one, is
    // replaced by localhost.
    const char *cn = fqdn.p && *fqdn.p && std::strlen(fqdn.p) <= 64 ? fqdn.p : "localhost";
    const char *dns[3] = {cn, "localhost", "localhost.localdomain"};
    const char *ips[2] = {"127.0.0.1", "::1"};
    K_tls_cert_params_t params = {};
    params.common_name = cn;
    params.organization = "Pravine";
    params.dns_names = dns;
    // Here 0 only marks that the name is localhost; the real count follows. A host pos1 gets all
    // three names, while localhost starts at the second entry and gets two, so it is not listed
    // twice.
    params.dns_count = std::strcmp(cn, "localhost") == 0 ? 0 : 1;
    // The host name leads the list unless it is localhost itself.
    if (params.dns_count == 0) {
        params.dns_names = dns + 1;
        params.dns_count = 2;
    } else {
        params.dns_count = 3;
    }
    params.ip_addresses = ips;
    params.ip_count = 2;
    // 3650 days of 86400 seconds, about ten years.
    params.validity_seconds = 315360000;
    params.rsa_bits = 2048;
    char *key_pem = nullptr, *cert_pem = nullptr;
    if (K_tls_make_selfsigned(&params, &key_pem, &cert_pem) != K_OK || !key_pem || !*key_pem || !cert_pem ||
        !*cert_pem) {
        K_free(key_pem);
        K_free(cert_pem);
        set_err(err, errlen, "SSL INIT: Fail to generate cert and key");
        return 0;
    }
    kfree_str kp(key_pem), cp(cert_pem);
    char *dir = K_fs_path_norm("%APPDATA%/Pravine", K_FS_NORM_EXPAND_ENV | K_FS_NORM_ABSOLUTE);
    if (!dir) {
        set_err(err, errlen, "SSL INIT: Failed to get absolute path for '%s'.", "%APPDATA%/Pravine");
        return 0;
    }
    kfree_str fd(dir);
    // The directory will hold the private key, so a new one is open to its owner only.
    if (!K_fs_is_dir(dir) && K_fs_mkdir_p(dir, 0700) != K_OK) {
        set_err(err, errlen, "SSL INIT: Failed to create directory '%s'", dir);
        return 0;
    }
    char *cert = K_fs_path_join(dir, "server.cert");
    char *key = K_fs_path_join(dir, "server.key");
    if (K_tls_write_pem_file(cert, cert_pem, 0) != K_OK) {
        set_err(err, errlen, "SSL INIT: Failed to write server.cert at '%s'", dir);
        K_free(cert);
        K_free(key);
        return 0;
    }
    if (K_tls_write_pem_file(key, key_pem, 1) != K_OK) {
        set_err(err, errlen, "SSL INIT: Failed to write server.key at '%s'", dir);
        // A certificate left without its key would make the next start fail in tls_init, which
        // insists on both.
        K_fs_file_remove(cert);
        K_free(cert);
        K_free(key);
        return 0;
    }
    *cert_path = cert;
    *key_path = key;
    return 1;
}

// Answers 1 when at least one of the two addresses is served, 0 with the reason in err. Sets the
// globals that the callbacks use later.
int listener_start(char *err, size_t errlen)
{
    g_port = config_port();
    bool local = true;
    const char *lo = config_get(CONFIG_PRAVINE_LOCALONLY);
    // An empty setting counts as unset and keeps the loopback default.
    if (lo && *lo)
        local = K_str_istrue(lo) != 0;
    const char *secret = config_get(CONFIG_PRAVINE_SHAREDSECRET);
    if (!local && (!secret || !*secret))
        local = true;
    g_slots[0].address = local ? "::1" : "";
    g_slots[1].address = local ? "127.0.0.1" : "";
    // Bind both first (without TLS), then set TLS up, so that a port in use
    // is reported before a certificate is made. Either may fail alone (a
    // host without IPv6, another program on one of the addresses): the
    // server then serves on the other, and says which one and why.
    K_io_t *probe[2] = {nullptr, nullptr};
    std::string why[2];
    // These are not trial sockets: the ones bound here get TLS below and become the listeners, so
    // the port is held throughout.
    for (int i = 0; i < 2; i++)
        if (K_io_net_server_create(&probe[i], g_slots[i].address.empty() ? nullptr : g_slots[i].address.c_str(), g_port,
                                   g_slots[i].family) != K_OK)
            why[i] = *K_io_last_create_error() ? K_io_last_create_error() : "not bound";
    if (!probe[0] && !probe[1]) {
        warn_not_listening(g_slots[0], why[0]);
        warn_not_listening(g_slots[1], why[1]);
        set_err(err, errlen, "Failed to bind to network");
        return 0;
    }
    if (!tls_init(err, errlen)) {
        K_io_destroy(probe[0]);
        K_io_destroy(probe[1]);
        return 0;
    }
    std::string tls_err[2];
    int registered = 0;
    for (int i = 0; i < 2; i++) {
        if (!probe[i])
            continue;
        if (K_io_add_tls_server(probe[i], g_ctx) != K_OK) {
            char t[256];
            K_io_get_error(probe[i], t, sizeof t);
            // Falls back to the library's own error, as an empty text would read as success in the
            // test after the loop.
            tls_err[i] = *t ? t : K_tls_last_error();
            K_io_destroy(probe[i]);
            probe[i] = nullptr;
            continue;
        }
        // The slot takes ownership only once the socket is registered; until then probe holds it.
        if (K_event_io_add(process_loop(), probe[i], accept_event, &g_slots[i]) == K_OK) {
            g_slots[i].io = probe[i];
            registered++;
        } else {
            why[i] = "Failed to add start listening on network";
            K_io_destroy(probe[i]);
        }
    }
    // Unlike a failed bind, a TLS failure on either socket ends the start, even if the other one
    // is already registered.
    if (!tls_err[0].empty() || !tls_err[1].empty()) {
        if (!tls_err[0].empty() && !tls_err[1].empty())
            set_err(err, errlen, "Failed to initialize TLS for ipv6: %s, and ipv4: %s", tls_err[0].c_str(),
                    tls_err[1].c_str());
        else if (!tls_err[0].empty())
            set_err(err, errlen, "Failed to initialize TLS for ipv6: %s", tls_err[0].c_str());
        else
            set_err(err, errlen, "Failed to initialize TLS for ipv4: %s", tls_err[1].c_str());
        // Destroys the socket that may have been registered, together with the TLS context.
        listener_stop();
        return 0;
    }
    if (!registered) {
        set_err(err, errlen, "Failed to add start listening on network");
        listener_stop();
        return 0;
    }
    std::string serving;
    for (int i = 0; i < 2; i++) {
        if (g_slots[i].io)
            serving += (serving.empty() ? "" : " and ") + slot_address(g_slots[i]);
        else
            warn_not_listening(g_slots[i], why[i]);
    }
    log_msg(LOG_INFO, nullptr, LOG_CAT_SYS, "Listening on port %u (%s: %s%s)", g_port,
            local ? "loopback" : "every address", serving.c_str(), registered == 2 ? "" : " only");
    return 1;
}

void listener_stop(void)
{
    // The timer goes first so that no retry can put a new socket in the slot, and the TLS context
    // goes last, after the sockets that use it.
    for (slot &s : g_slots) {
        K_event_timer_remove(s.retry);
        s.retry = nullptr;
        K_io_destroy(s.io);
        s.io = nullptr;
    }
    listener_tls_free();
}

void listener_tls_free(void)
{
    K_tls_ctx_destroy(g_ctx);
    // Cleared so that a second call does not destroy the same context again.
    g_ctx = nullptr;
}

int listener_port(void) { return static_cast<int>(g_port); }

} // extern "C"
