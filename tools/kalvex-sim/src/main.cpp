// kalvex-sim: a Kalvex payment-server simulator speaking the payment
// server's STX key=value protocol over TLS, for tests and for running the
// middleware without a real payment server. See README.md.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bank.h"
#include "identity.h"
#include "kstd/event.h"
#include "kstd/fs.h"
#include "kstd/getopt.h"
#include "kstd/thread.h"
#include "kstd/tls.h"
#include "record.h"
#include "server.h"

namespace {

// Option texts as on_option stores them. An empty string means the option was not given, which
// works because on_option refuses empty values; main checks and converts them afterwards.
struct Options {
    std::string listen = "127.0.0.1:0";
    bool allow_remote = false;
    std::string scenario, record, cert_dir, key, cert, ca, image_dir, input_budget;
    bool help = false;
};

// One callback for all options, told apart by long name. The two switches are tested before the
// value check because they carry no value; every other option needs a non-empty one, and an
// unknown name returns false.
bool on_option(char, const char *name, const char *value, void *arg)
{
    auto *o = static_cast<Options *>(arg);
    const std::string n = name ? name : "";
    if (n == "help")
        o->help = true;
    else if (n == "allow-remote")
        o->allow_remote = true;
    else if (!value || !*value)
        return false;
    else if (n == "listen")
        o->listen = value;
    else if (n == "scenario")
        o->scenario = value;
    else if (n == "record")
        o->record = value;
    else if (n == "cert-dir")
        o->cert_dir = value;
    else if (n == "key")
        o->key = value;
    else if (n == "cert")
        o->cert = value;
    else if (n == "ca-dir")
        o->ca = value;
    else if (n == "image-dir")
        o->image_dir = value;
    else if (n == "input-budget")
        o->input_budget = value;
    else
        return false;
    return true;
}

// Hands the exit code back so that callers can write return fail(...). main uses 2 for a wrong
// command line and 1 for a failure while starting up.
int fail(int code, const std::string &text)
{
    std::fprintf(stderr, "kalvex-sim: %s\n", text.c_str());
    return code;
}

bool is_ipv4(const std::string &s)
{
    int parts = 0;
    size_t i = 0;
    // Running while i <= size, not <, gives a trailing dot one more, empty part, so "1.2.3.4." is
    // refused. The three-digit limit is tested before std::stoi, which therefore cannot go out of
    // range.
    while (i <= s.size()) {
        size_t dot = s.find('.', i);
        if (dot == std::string::npos)
            dot = s.size();
        std::string p = s.substr(i, dot - i);
        if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
            return false;
        parts++;
        i = dot + 1;
    }
    return parts == 4;
}

bool is_ipv6(const std::string &s)
{
    return s.find(':') != std::string::npos && s.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

// HOST:PORT, [IPV6]:PORT or PORT alone. "localhost" stands for 127.0.0.1.
bool parse_listen(const std::string &text, std::string *host, uint32_t *port)
{
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8443" the bracket closes at index 4, giving the host "::1" and the port text
        // "8443". Without "]:" the text is refused, so a bracketed address needs a port.
        size_t close = text.find("]:");
        if (close == std::string::npos)
            return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (text.find(':') == std::string::npos) {
        h = "127.0.0.1";
        p = text;
    } else {
        size_t colon = text.rfind(':');
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    if (h == "localhost")
        h = "127.0.0.1";
    // At most five digits keep std::stoul in range; 70000 still passes here and is caught by the
    // 65535 limit below. Port 0 is accepted and stands for a free port.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::stoul(p);
    if (v > 65535 || !(is_ipv4(h) || is_ipv6(h)))
        return false;
    *host = h;
    *port = static_cast<uint32_t>(v);
    return true;
}

// A byte count, with an optional K, M or G (powers of 1024).
bool parse_bytes(const std::string &text, size_t *out)
{
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty())
        return false;
    std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    // 64 marks an unknown unit. It must be refused before it reaches a shift, since shifting a
    // 64-bit value by 64 is undefined.
    unsigned shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : 64;
    if (shift == 64 || digits > 12)
        return false;
    unsigned long long v = std::stoull(text.substr(0, digits));
    // The limit is shifted down instead of v being shifted up, so a result too large for size_t is
    // found before it wraps. "64M" gives 64 << 20 = 67108864.
    if (v > (SIZE_MAX >> shift))
        return false;
    *out = static_cast<size_t>(v) << shift;
    return true;
}

// Compares text only: addresses starting with "127." and the exact spelling "::1" count, so a
// longer spelling of the same IPv6 address needs --allow-remote.
bool is_loopback(const std::string &host) { return host == "::1" || host.rfind("127.", 0) == 0; }

void run_loop(void *arg) { K_event_run(static_cast<K_event_t *>(arg)); }

// SIGUSR1, on the loop's thread: every held answer goes now.
void release_all(K_event_t *, void *arg) { static_cast<ksim::Server *>(arg)->release({}); }

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    K_getopt_t *opt = K_getopt_create(nullptr, &o);
    K_getopt_addstring(opt, 0, "listen", "HOST:PORT to listen on (default 127.0.0.1:0, a free port)", on_option);
    K_getopt_addboolean(opt, 0, "allow-remote", "allow a listen address other than loopback", on_option);
    K_getopt_addstring(opt, 0, "scenario", "scenario file (JSON; see README.md)", on_option);
    K_getopt_addstring(opt, 0, "record", "write every request received to FILE, one JSON line each", on_option);
    K_getopt_addstring(opt, 0, "cert-dir", "directory of the generated certificate", on_option);
    K_getopt_addstring(opt, 0, "key", "PEM private key to present (with --cert)", on_option);
    K_getopt_addstring(opt, 0, "cert", "PEM certificate to present (with --key)", on_option);
    K_getopt_addstring(opt, 0, "ca-dir", "require client certificates signed by a CA of this directory or PEM file",
                       on_option);
    K_getopt_addstring(opt, 0, "image-dir", "write the images of admin/imageadd into this directory", on_option);
    K_getopt_addstring(opt, 0, "input-budget",
                       "bytes (K, M, G) that unfinished requests of all connections may hold together (default 64M)",
                       on_option);
    K_getopt_addboolean(opt, 'h', "help", "this help", on_option);
    const char *failed = nullptr;
    const bool parsed = K_getopt_parse(opt, argc, argv, &o, &failed) == 1;
    const std::string bad = failed ? failed : ""; // owned by the parser
    char *help = K_getopt_help(opt);
    const std::string usage = std::string("usage: kalvex-sim [options]\n") + (help ? help : "");
    K_free(help);
    K_getopt_destroy(opt);
    if (!parsed)
        return fail(2, "bad option " + bad + "\n" + usage);
    if (o.help) {
        std::fputs(usage.c_str(), stdout);
        return 0;
    }

    std::string host;
    uint32_t port = 0;
    if (!parse_listen(o.listen, &host, &port))
        return fail(2, "--listen wants HOST:PORT with a numeric address (or localhost), not " + o.listen);
    if (!is_loopback(host) && !o.allow_remote)
        return fail(2, "refusing to listen on " + host + ", which is not a loopback address (use --allow-remote)");
    // Both or neither must be given, because further down an empty key_file alone decides that an
    // identity is generated.
    if (o.key.empty() != o.cert.empty())
        return fail(2, "--key and --cert go together");
    size_t input_budget = ksim::ServerOptions::default_input_budget;
    if (!o.input_budget.empty() && !parse_bytes(o.input_budget, &input_budget))
        return fail(2, "--input-budget wants a byte count (with K, M or G), not " + o.input_budget);

    ksim::Scenario scenario;
    if (!o.scenario.empty()) {
        std::string err;
        auto s = ksim::Scenario::load(o.scenario, &err);
        if (!s)
            return fail(1, err);
        scenario = std::move(*s);
    }

    // ca_dir is the generated trust directory that is printed for clients, and stays empty when
    // --key and --cert are used. The --ca-dir option is something else and is kept in o.ca.
    std::string key_file = o.key, cert_file = o.cert, ca_dir;
    if (key_file.empty()) {
        ksim::Identity id;
        std::string err;
        std::vector<std::string> extra;
        if (!is_loopback(host) && host != "0.0.0.0" && host != "::")
            extra.push_back(host);
        if (!ksim::ensure_identity(o.cert_dir.empty() ? ksim::default_cert_dir() : o.cert_dir, extra, &id, &err))
            return fail(1, err);
        key_file = id.key_file;
        cert_file = id.cert_file;
        ca_dir = id.ca_dir;
    }
    K_tls_ctx_t *tls = nullptr;
    if (K_tls_server_ctx_create(&tls, key_file.c_str(), cert_file.c_str()) != K_OK)
        return fail(1, K_tls_last_error());
    if (!o.ca.empty()) {
        // --ca-dir takes a single PEM file as well as a directory; whatever K_fs_is_file does not
        // recognise as a file is handed over as a directory.
        int rc = K_fs_is_file(o.ca.c_str()) ? K_tls_ctx_set_ca_file(tls, o.ca.c_str())
                                              : K_tls_ctx_set_ca_dir(tls, o.ca.c_str());
        if (rc != K_OK) {
            K_tls_ctx_destroy(tls);
            return fail(1, std::string("--ca-dir: ") + K_tls_last_error());
        }
    }

    // Declared outside the block below so that the recorder outlives the server, which is given a
    // pointer to it.
    ksim::Recorder recorder;
    ksim::BankOptions bank_options;
    {
        std::string err;
        if (!o.record.empty() && !recorder.open(o.record, &err)) {
            K_tls_ctx_destroy(tls);
            return fail(1, err);
        }
        if (!o.image_dir.empty() && K_fs_mkdir_p(o.image_dir.c_str(), 0755) != K_OK) {
            K_tls_ctx_destroy(tls);
            return fail(1, "cannot create the image directory " + o.image_dir);
        }
        bank_options.image_dir = o.image_dir;
    }

    // SIGINT, SIGTERM and SIGUSR1 (release the held answers) are taken by
    // this thread alone (the loop thread inherits the mask); a peer that
    // goes away must not kill the process.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    K_event_t *loop = K_event_create(0);
    int code = 0;
    {
        // The order of declaration matters: the server is destroyed first, then the bank it was
        // given, and both before K_event_destroy ends the loop. scenario is moved from here and
        // must not be used afterwards.
        ksim::Bank bank(std::move(scenario), bank_options);
        ksim::Server server(loop, &bank, &recorder);
        ksim::ServerOptions so;
        so.address = host;
        so.port = port;
        so.tls = tls;
        so.input_budget = input_budget;
        std::string err;
        if (!server.listen(so, &err)) {
            code = fail(1, err);
        } else {
            std::printf("port %d\ncert %s\n", server.port(), cert_file.c_str());
            if (!ca_dir.empty())
                std::printf("ca %s\n", ca_dir.c_str());
            // stdout is fully buffered when it is a pipe, so without the flush a parent process
            // waiting for the port would see nothing while the simulator runs.
            std::fflush(stdout);
            K_thread_t *thread = nullptr;
            if (K_thread_create(&thread, run_loop, loop) != K_OK) {
                code = fail(1, "cannot start the event loop thread");
            } else {
                int sig = 0;
                // SIGUSR1 keeps the wait going; SIGINT or SIGTERM ends it. sig is reset in each
                // round so that a sigwait that fails without storing a signal is not taken for
                // another SIGUSR1.
                while (sigwait(&stop, &sig) != 0 || sig == SIGUSR1) {
                    if (sig == SIGUSR1)
                        K_event_queue_task(loop, release_all, &server);
                    sig = 0;
                }
                // The loop thread must be stopped and joined before this block ends, because the
                // server and the bank it works with are destroyed there.
                K_event_done(loop);
                K_thread_join(thread);
            }
        }
    }
    K_event_destroy(loop);
    K_tls_ctx_destroy(tls);
    return code;
}
