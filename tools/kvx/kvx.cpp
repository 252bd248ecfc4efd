// kvx: send one key=value request over TLS to a Kalvex payment server (or to
// pravine, which speaks the same framing) and print the answer, the way
// curl is used against a web server.
//
// Exit codes: 0 an answer came (whatever it says); 1 bad command line or a
// request that cannot be sent; 2 no answer (connection, TLS, time-out,
// unreadable answer); 3 --get names a key the answer does not hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kalvex/lk.h"
#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/getopt.h"
#include "kstd/str.h"
#include "kstd/time.h"

namespace {

// Filled by the getopt callbacks while the command line is parsed, then only read, apart from
// error, which main also sets for problems that show up once all options are known.
struct Options {
    std::string target;
    // Kept in command-line order, with key=value arguments and --file entries mixed. A repeated
    // key is stored again, not replaced.
    std::vector<std::pair<std::string, std::string>> params;
    std::string cafile, cadir, cert, key, get;
    // -1 means no --verify was given, so main picks the level from whether a CA was named.
    int verify = -1;
    double timeout_s = 60;
    uint64_t id = 1;
    std::string error; // first problem found while parsing
};

// Points at main's local Options and must be set before K_getopt_parse, because the callbacks and
// fail reach the options through it and ignore their user data argument.
Options *g_opt = nullptr;

// Always returns false so that a callback can record its message and refuse the argument in one
// statement. Only the first message is kept; later ones are dropped.
bool fail(const std::string &text)
{
    if (g_opt->error.empty())
        g_opt->error = text;
    return false;
}

bool on_nonopt(char, const char *, const char *value, void *)
{
    // The first bare argument becomes the target even if it contains '='. Every later one has to
    // be a parameter.
    if (g_opt->target.empty()) {
        g_opt->target = value;
        return true;
    }
    const char *eq = std::strchr(value, '=');
    if (!eq)
        return fail(std::string("'") + value + "' is not key=value");
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty
    // value.
    g_opt->params.emplace_back(std::string(value, static_cast<size_t>(eq - value)), std::string(eq + 1));
    return true;
}

// Shared by all options that take a value, told apart by long name. Repeating an option overwrites
// its earlier value, except --file, which adds another parameter each time.
bool on_option(char s, const char *l, const char *value, void *)
{
    std::string name = l ? l : std::string(1, s);
    if (name == "cafile")
        g_opt->cafile = value;
    else if (name == "cadir")
        g_opt->cadir = value;
    else if (name == "cert")
        g_opt->cert = value;
    else if (name == "key")
        g_opt->key = value;
    else if (name == "get")
        g_opt->get = value;
    else if (name == "verify") {
        // The index of the match is passed to K_tls_client_ctx_create as the level, for example
        // "fuzzy" gives 2, so the order here must stay in step with the K_TLS_VERIFY constants.
        static const char *const levels[] = {"none", "cert", "fuzzy", "full"};
        // Resetting first keeps a valid earlier --verify from hiding an unknown level in a later
        // one.
        g_opt->verify = -1;
        for (int i = 0; i < 4; i++)
            if (K_str_icmp(value, levels[i]) == 0)
                g_opt->verify = i;
        if (g_opt->verify < 0)
            return fail(std::string("unknown verify level '") + value + "' (none, cert, fuzzy, full)");
    } else if (name == "timeout") {
        char *end = nullptr;
        g_opt->timeout_s = std::strtod(value, &end);
        // *end is not zero when text follows the number, so "10s" is refused. Zero passes and
        // later means no deadline.
        if (!end || *end || g_opt->timeout_s < 0)
            return fail(std::string("bad time-out '") + value + "'");
    } else if (name == "id") {
        if (K_str_to_uint64(value, 10, &g_opt->id) != K_OK || g_opt->id == 0)
            return fail(std::string("bad identifier '") + value + "' (a number from 1)");
    } else if (name == "file") {
        const char *eq = std::strchr(value, '=');
        if (!eq)
            return fail(std::string("--file wants KEY=PATH, not '") + value + "'");
        char *data = nullptr;
        size_t len = 0;
        int rc = K_fs_file_read_bytes(eq + 1, 0, &data, &len);
        if (rc != K_OK)
            return fail(std::string("cannot read '") + (eq + 1) + "': " + K_strerror(rc));
        // Copying by length keeps any NUL byte in the string, so the check below can find it. The
        // buffer is freed before that check, so the refusal path has nothing left to release.
        std::string text(data, len);
        K_free(data);
        // main hands values to LK_trans_set_param as C strings, which end at the first NUL, so the
        // rest of such a file would be lost.
        if (text.find('\0') != std::string::npos)
            return fail(std::string("'") + (eq + 1) + "' holds a NUL byte, which cannot be sent");
        g_opt->params.emplace_back(std::string(value, static_cast<size_t>(eq - value)), std::move(text));
    }
    return true;
}

void usage(K_getopt_t *opt, FILE *to)
{
    char *help = K_getopt_help(opt);
    std::fprintf(to,
                 "Usage: kvx [options] HOST:PORT key=value...\n"
                 "Sends one request over TLS and prints the answer: key=value lines in the answer's\n"
                 "order (values holding quotes, line breaks or outer blanks in double quotes, \"\"\n"
                 "for a quote), or the raw text of a CSV answer.\n\n%s"
                 "\nExit codes: 0 answered, 1 bad usage or unsendable request, 2 no answer,\n"
                 "3 the --get key is not in the answer.\n",
                 help ? help : "");
    K_free(help);
}

// Splits HOST:PORT ("[::1]:8123" for IPv6).
bool split_target(const std::string &t, std::string *host, uint32_t *port)
{
    size_t colon;
    // For "[::1]:8123", close is 4, the host is "::1" and colon is 5, so the port is read from
    // index 6. The bracket must be followed directly by a colon.
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        if (close == std::string::npos || close + 1 >= t.size() || t[close + 1] != ':')
            return false;
        *host = t.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon separates the port, so colons further left stay in the host.
        colon = t.rfind(':');
        if (colon == std::string::npos)
            return false;
        *host = t.substr(0, colon);
    }
    // The port is parsed as 32 bits, so the range has to be checked as well: 70000 would fit the
    // type but is no port. host and port are meaningful only when this returns true.
    return !host->empty() && K_str_to_uint32(t.c_str() + colon + 1, 10, port) == K_OK && *port >= 1 &&
           *port <= 65535;
}

void print_value(const char *v, size_t len)
{
    // The length test guards v[len - 1]; an empty value is printed as nothing, without quotes.
    bool quote = len > 0 && (v[0] == ' ' || v[len - 1] == ' ');
    for (size_t i = 0; !quote && i < len; i++)
        quote = v[i] == '"' || v[i] == '\r' || v[i] == '\n';
    if (!quote) {
        std::fwrite(v, 1, len, stdout);
        return;
    }
    // Quotes inside are doubled, so a"b comes out as "a""b". Line breaks are written as they are,
    // and a reader must follow the quotes to find the end of the value.
    std::fputc('"', stdout);
    for (size_t i = 0; i < len; i++) {
        if (v[i] == '"')
            std::fputc('"', stdout);
        std::fputc(v[i], stdout);
    }
    std::fputc('"', stdout);
}

// Carries the outcome from on_event to the wait loop in main. It is the connection's user data, so
// it must live until LK_conn_destroy has returned.
struct Run {
    bool done = false;
    int event = 0;
    std::string error;
};

// An event without a transaction only leaves an error text behind, and main keeps waiting. An
// event with one ends the wait, whether it is an answer or a failure.
void on_event(LK_conn_t *conn, void *ud, int event, LK_trans_t *trans)
{
    Run *run = static_cast<Run *>(ud);
    // Keeps the first connection error, which main appends to the time-out message if no
    // transaction event follows.
    if (event == LK_EVENT_CONN_ERROR && run->error.empty())
        run->error = LK_conn_error(conn);
    if (!trans)
        return;
    run->done = true;
    run->event = event;
    // The failure that ended the request replaces any earlier connection error.
    if (event != LK_EVENT_ANSWERED)
        run->error = LK_conn_error(conn);
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    g_opt = &opt;
    K_getopt_t *go = K_getopt_create(on_nonopt, nullptr);
    K_getopt_addstring(go, 'c', "cafile", "Verify the server against the CA certificates in this PEM file", on_option);
    K_getopt_addstring(go, 0, "cadir", "Verify the server against this directory of hashed CA certificates", on_option);
    K_getopt_addstring(go, 'V', "verify",
                       "Verification: none (default without a CA), cert, fuzzy, full (default with a CA: cert)",
                       on_option);
    K_getopt_addstring(go, 0, "cert", "Client certificate (PEM) to present; needs --key", on_option);
    K_getopt_addstring(go, 0, "key", "Private key (PEM) of the client certificate", on_option);
    K_getopt_addstring(go, 't', "timeout", "Give up after this many seconds (default 60; 0 waits for ever)", on_option);
    K_getopt_addstring(go, 'i', "id", "Identifier of the request (default 1)", on_option);
    K_getopt_addstring(go, 'f', "file", "KEY=PATH: the value of KEY is the content of the file, bytes as they are",
                       on_option);
    K_getopt_addstring(go, 'g', "get", "Print only the value of this key, bytes as they are", on_option);
    // Help travels as an error: the text "help" makes parsing fail, and main recognises it below,
    // prints the usage to stdout and exits with 0.
    K_getopt_addboolean(go, 'h', "help", "This help", [](char, const char *, const char *, void *) {
        return fail("help");
    });
    const char *bad = nullptr;
    const bool parsed = K_getopt_parse(go, argc, argv, nullptr, &bad) == 1;
    if (!parsed && opt.error == "help") {
        usage(go, stdout);
        K_getopt_destroy(go);
        return 0;
    }
    std::string host;
    uint32_t port = 0;
    // These checks need the whole command line, so they run only after a successful parse. The
    // last one refuses a certificate without a key and a key without a certificate.
    if (parsed && opt.target.empty())
        opt.error = "no HOST:PORT given";
    else if (parsed && !split_target(opt.target, &host, &port))
        opt.error = "'" + opt.target + "' is not HOST:PORT";
    else if (parsed && opt.cert.empty() != opt.key.empty())
        opt.error = "--cert and --key go together";
    if (!parsed || !opt.error.empty()) {
        // The callbacks' own message comes first, then the argument reported by the parser, then a
        // general text.
        std::fprintf(stderr, "kvx: %s\n", !opt.error.empty() ? opt.error.c_str() : bad ? bad : "bad arguments");
        usage(go, stderr);
        K_getopt_destroy(go);
        return 1;
    }
    K_getopt_destroy(go);

    K_event_t *loop = K_event_create(0);
    Run run;
    LK_conn_t *conn = LK_conn_init(loop, on_event, host.c_str(), port);
    if (!conn) {
        std::fprintf(stderr, "kvx: cannot set up a connection to %s\n", opt.target.c_str());
        K_event_destroy(loop);
        return 1;
    }
    LK_conn_set_userdata(conn, &run);
    LK_conn_set_next_identifier(conn, opt.id);
    // From here on failures set status instead of returning, so each later step tests it and every
    // path reaches the clean-up at the end.
    int status = 0;
    const bool have_ca = !opt.cafile.empty() || !opt.cadir.empty();
    K_tls_ctx_t *ctx = nullptr;
    // An explicit --verify wins over the default. The CA files are loaded below whatever the
    // level, so an unreadable one ends the run even with --verify none.
    int rc = K_tls_client_ctx_create(&ctx, opt.verify >= 0 ? opt.verify : have_ca ? K_TLS_VERIFY_CERT : K_TLS_VERIFY_NONE);
    if (rc == K_OK && !opt.cafile.empty())
        rc = K_tls_ctx_set_ca_file(ctx, opt.cafile.c_str());
    if (rc == K_OK && !opt.cadir.empty())
        rc = K_tls_ctx_set_ca_dir(ctx, opt.cadir.c_str());
    if (rc != K_OK) {
        std::fprintf(stderr, "kvx: %s\n", K_tls_last_error());
        status = 1;
    } else {
        LK_conn_set_tls_clientctx(conn, ctx);
    }
    // Runs on success and failure alike; ctx must not be used after this line.
    K_tls_ctx_destroy(ctx);
    if (status == 0 && !opt.cert.empty() && LK_conn_set_tls_cert_files(conn, opt.key.c_str(), opt.cert.c_str()) != K_OK) {
        std::fprintf(stderr, "kvx: %s\n", LK_conn_error(conn));
        status = 1;
    }

    LK_trans_t *trans = status == 0 ? LK_trans_new(conn) : nullptr;
    if (status == 0 && !trans) {
        std::fprintf(stderr, "kvx: out of memory\n");
        status = 1;
    }
    for (const auto &[k, v] : opt.params) {
        // trans is null when status is not 0, so the status test has to come first.
        if (status == 0 && LK_trans_set_param(trans, k.c_str(), v.c_str()) != K_OK)
            break; // LK_trans_send reports why
    }
    if (status == 0) {
        rc = LK_trans_send(trans);
        if (rc != K_OK) {
            std::fprintf(stderr, "kvx: request not sent: %s\n", LK_conn_error(conn));
            // K_EIO counts as no answer (2); any other refusal means the request itself could not
            // be sent (1).
            status = rc == K_EIO ? 2 : 1;
        }
    }
    if (status == 0) {
        // 2.5 seconds become 2500 ms from now; with 0 the deadline is the largest value, which the
        // clock does not reach in practice.
        const uint64_t deadline = opt.timeout_s > 0
                                      ? K_time_monotonic_ms() + static_cast<uint64_t>(opt.timeout_s * 1000)
                                      : UINT64_MAX;
        // on_event sets run.done from inside the loop. The deadline is tested only between rounds.
        while (!run.done && K_time_monotonic_ms() < deadline)
            K_event_run_once(loop, 100);
        if (!run.done) {
            std::fprintf(stderr, "kvx: no answer from %s within %g s%s%s\n", opt.target.c_str(), opt.timeout_s,
                         run.error.empty() ? "" : ": ", run.error.c_str());
            status = 2;
        } else if (run.event != LK_EVENT_ANSWERED) {
            std::fprintf(stderr, "kvx: no answer from %s: %s\n", opt.target.c_str(), run.error.c_str());
            status = 2;
        }
    }
    if (status == 0) {
        size_t len = 0;
        // A raw answer is tried first because it has no keys: --get then ends with 3 and prints
        // nothing to stdout.
        if (const char *raw = LK_trans_response_raw(trans, &len)) {
            if (!opt.get.empty()) {
                std::fprintf(stderr, "kvx: the answer is raw text, without key '%s'\n", opt.get.c_str());
                status = 3;
            } else {
                std::fwrite(raw, 1, len, stdout);
            }
        } else if (const K_hash_dict_t *d = LK_trans_response_dict(trans)) {
            if (!opt.get.empty()) {
                const char *v = K_hash_dict_get(d, opt.get.c_str());
                if (v) {
                    // Written by length, without quoting or a closing line break, so the output
                    // can be redirected to a file unchanged.
                    std::fwrite(v, 1, K_hash_dict_get_len(d, opt.get.c_str()), stdout);
                } else {
                    std::fprintf(stderr, "kvx: the answer has no key '%s'\n", opt.get.c_str());
                    status = 3;
                }
            } else {
                size_t pos = 0;
                const char *k, *v;
                while (K_hash_dict_next(d, &pos, &k, &v)) {
                    std::fputs(k, stdout);
                    std::fputc('=', stdout);
                    print_value(v, K_hash_dict_get_len(d, k));
                    std::fputc('\n', stdout);
                }
            }
        }
        std::fflush(stdout);
    }
    // The answer was read through pointers obtained from trans, so it is deleted only after
    // printing. The connection goes next, and the loop it was created on goes last, after one more
    // poll.
    LK_trans_delete(trans);
    LK_conn_destroy(conn);
    K_event_poll(loop);
    K_event_destroy(loop);
    return status;
}
