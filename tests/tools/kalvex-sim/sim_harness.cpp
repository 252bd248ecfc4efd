// Test harness for kalvex-sim.
#include "sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kstd/buf.h"
#include "kstd/time.h"
#include "kstd/tls.h"
#include "kalvex/stx_codec.h"

// Runs a simulator as a child process and talks to it over TLS from the test's own thread.
// SimProcess spawns the binary, collects its first output lines to learn the port, and later reaps
// it for its exit code. SimClient connects to that port, queues outgoing frames through the codec
// and turns incoming bytes into Reply objects in a queue. No thread runs in the background: the
// client's event loop turns only inside run_until and poll, so connection state and replies change
// only during those calls.
extern char **environ;

namespace simtest {

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so the template must be a writable array. On
    // failure path_ stays empty.
    char tmpl[] = "/tmp/kalvex_sim_test_XXXXXX";
    if (::mkdtemp(tmpl))
        path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure through ec, where the plain one would throw out of a
    // destructor. The empty check skips removal when no directory was made.
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string run_command(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = ::pclose(f);
    // A command ended by a signal has no exit code and is reported as -1.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// ------------------------------------------------------------- SimProcess

SimProcess::~SimProcess()
{
    // The check matters because kill with pid -1 would signal every process the user may reach.
    // waitpid then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (!err_path_.empty())
        ::unlink(err_path_.c_str());
}

// Standard output goes through a pipe, which is read here for the start-up lines. Standard error
// goes to a temporary file, so stderr_text can read it at any time, even after the program has
// ended.
bool SimProcess::start(const std::vector<std::string> &args, std::string *err)
{
    char tmpl[] = "/tmp/kalvex_sim_stderr_XXXXXX";
    int err_fd = ::mkstemp(tmpl);
    err_path_ = tmpl;
    int pipefd[2];
    if (err_fd < 0 || ::pipe(pipefd) != 0) {
        *err = "cannot make the pipe";
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets the pipe's write end as descriptor 1. The parent closes its own copy after
    // the spawn; otherwise the read below would never see end of file when the program ends early.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<std::string> all = {KALVEX_SIM_BIN};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, so all must stay unchanged until the spawn. The list
    // ends with a null pointer, as exec requires.
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, KALVEX_SIM_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    ::close(err_fd);
    out_fd_ = pipefd[0];
    if (rc != 0) {
        // pid_ is not reliable after a failed spawn; -1 keeps the destructor and wait_exit away
        // from it.
        pid_ = -1;
        *err = "cannot start " KALVEX_SIM_BIN;
        return false;
    }
    // Read the lines printed at start-up: "port N", "cert F" and, for a
    // generated identity, "ca D". The port line comes first.
    std::string text;
    const uint64_t deadline = K_time_monotonic_ms() + 60000;
    while (K_time_monotonic_ms() < deadline) {
        // Waiting in slices of 200 ms lets the loop check the deadline even when the program
        // prints nothing.
        struct pollfd p = {out_fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[512];
            ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        // The leading newline matches "cert " only at the start of a later line, and the final
        // newline shows that the last line is whole. With "port 4711\ncert /tmp/c" reading goes on
        // until the newline arrives.
        if (text.find("\ncert ") != std::string::npos && text.back() == '\n')
            break;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with position 0 is a prefix test, and 5 is the length of "port ", so "port 4711"
        // gives 4711. Other lines go to info_ in the order printed.
        if (port_ == 0 && line.rfind("port ", 0) == 0)
            port_ = std::atoi(line.c_str() + 5);
        else
            info_.push_back(line);
    }
    if (port_ <= 0) {
        *err = "no port line; stdout: " + text + " stderr: " + stderr_text();
        return false;
    }
    return true;
}

int SimProcess::stop()
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    return wait_exit();
}

int SimProcess::wait_exit()
{
    if (pid_ <= 0)
        return -1;
    int st = 0;
    const uint64_t deadline = K_time_monotonic_ms() + 60000;
    // WNOHANG returns 0 while the child still runs, so this polls every 10 ms and resorts to
    // SIGKILL after 60 seconds.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (K_time_monotonic_ms() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            break;
        }
        K_time_sleep_ms(10);
    }
    // The child has been reaped and its number may be reused, so it is forgotten here. A second
    // stop or wait_exit then returns -1.
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string SimProcess::stderr_text() const { return read_file(err_path_); }

// ------------------------------------------------------------------ Reply

std::string Reply::get(const std::string &key) const
{
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
}

namespace {

std::string lower(std::string s)
{
    // Only ASCII letters change, whatever the locale.
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The client's rule: raw text when the first non-empty line has no '='.
bool body_is_raw(const std::string &body)
{
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = body.size();
        // Empty lines are skipped, also the gap inside "\r\n". "\r\nA=1" is therefore not raw,
        // "OK\nA=1" is raw, and an empty body is not raw.
        if (end > pos)
            return body.substr(pos, end - pos).find('=') == std::string::npos;
        pos = end + 1;
    }
    return false;
}

}  // namespace

// -------------------------------------------------------------- SimClient

SimClient::SimClient(int port, const std::string &ca, const std::string &key, const std::string &cert)
{
    loop_ = K_event_create(0);
    in_ = K_parser_create();
    K_tls_ctx_t *ctx = nullptr;
    K_tls_client_ctx_create(&ctx, K_TLS_VERIFY_FULL);
    if (std::filesystem::is_directory(ca))
        K_tls_ctx_set_ca_dir(ctx, ca.c_str());
    else
        K_tls_ctx_set_ca_file(ctx, ca.c_str());
    if (!key.empty())
        K_tls_ctx_set_cert(ctx, key.c_str(), cert.c_str());
    K_io_net_client_create(&io_, nullptr, "127.0.0.1", static_cast<uint32_t>(port), K_NET_IPV4);
    K_io_add_tls_client(io_, ctx, "localhost");
    K_tls_ctx_destroy(ctx);
    // The callback receives this as its argument, so the object must stay at its address while the
    // connection lives.
    K_event_io_add(loop_, io_, on_event, this);
}

SimClient::~SimClient()
{
    // The connection goes first, because it is registered on the loop and its callback reads into
    // the parser.
    K_io_destroy(io_);
    K_event_destroy(loop_);
    K_parser_destroy(in_);
}

void SimClient::on_event(K_io_t *io, int event, void *arg)
{
    auto *c = static_cast<SimClient *>(arg);
    if (event == K_IO_EVENT_CONNECTED) {
        c->connected_ = true;
    } else if (event == K_IO_EVENT_READ) {
        K_io_read_to_parser(io, c->in_, nullptr);
        // One read may bring several frames or part of one. The loop takes every complete frame,
        // and a partial one waits in in_ for the next read event.
        while (true) {
            char *id = nullptr, *body = nullptr;
            size_t idlen = 0, bodylen = 0;
            char err[128] = "";
            int r = stx_frame_read(c->in_, 0, &id, &idlen, &body, &bodylen, err, sizeof err);
            if (r == CODEC_INCOMPLETE)
                break;
            Reply rep;
            if (r != CODEC_OK) {
                rep.malformed = true;
                rep.error = err;
            } else {
                rep.id.assign(id, idlen);
                rep.body.assign(body, bodylen);
                rep.raw = body_is_raw(rep.body);
                if (!rep.raw) {
                    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
                    kv_body_parse(body, bodylen, d);
                    size_t pos = 0;
                    const char *k, *v;
                    // The map compares keys exactly, so callers of get and has must ask in lower
                    // case: "Status" is stored as "status".
                    while (K_hash_dict_next(d, &pos, &k, &v))
                        rep.kv[lower(k)] = v;
                    K_hash_dict_destroy(d);
                }
            }
            K_free(id);
            K_free(body);
            c->replies_.push_back(std::move(rep));
        }
    } else if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
        char err[256];
        K_io_get_error(io, err, sizeof err);
        c->error_ = err;
        // Every condition given to run_until also holds once closed_ is set, so a lost connection
        // ends a wait at once instead of at the time-out.
        c->closed_ = true;
    }
}

bool SimClient::run_until(int timeout_s, bool (SimClient::*done)() const)
{
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000;
    while (!(this->*done)()) {
        uint64_t now = K_time_monotonic_ms();
        // The condition is tested before the time, so one that already holds succeeds even with a
        // time-out of 0.
        if (now >= deadline)
            return false;
        K_event_run_once(loop_, static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 200)));
    }
    return true;
}

void SimClient::poll()
{
    // A closed connection may need a turn for its close notice and one
    // for the end of the stream.
    for (int i = 0; i < 4 && !closed_; i++)
        K_event_run_once(loop_, 0);
}

// is_up also holds for a closed connection, hence the further checks.
bool SimClient::wait_connected() { return run_until(60, &SimClient::is_up) && connected_ && !closed_; }

void SimClient::send(const std::string &id, const Pairs &pairs)
{
    K_hash_dict_t *d = K_hash_dict_create(0);
    for (const auto &[k, v] : pairs)
        K_hash_dict_insert(d, k.c_str(), v.c_str());
    K_buf_t *out = K_buf_create(256);
    stx_frame_write(out, id.data(), id.size(), d, nullptr, 0, 0, nullptr);
    K_io_write(io_, K_buf_data(out), K_buf_len(out), nullptr);
    K_buf_destroy(out);
    K_hash_dict_destroy(d);
}

// Bypasses the codec, so a test can send partial or malformed frames.
void SimClient::send_bytes(const std::string &bytes) { K_io_write(io_, bytes.data(), bytes.size(), nullptr); }

bool SimClient::flush(int timeout_s) { return run_until(timeout_s, &SimClient::is_flushed); }

std::optional<Reply> SimClient::next(int timeout_s)
{
    // The result is ignored because the queue decides: replies that arrived before a close are
    // still handed out, oldest first.
    run_until(timeout_s, &SimClient::has_reply);
    if (replies_.empty())
        return std::nullopt;
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
}

// Takes the oldest queued reply, so replies to earlier sends must be fetched first. A missing
// answer comes back as a malformed Reply with the connection's error text.
Reply SimClient::call(const std::string &id, const Pairs &pairs)
{
    send(id, pairs);
    std::optional<Reply> r = next();
    if (!r) {
        Reply none;
        none.malformed = true;
        none.error = "no answer (" + error_ + ")";
        return none;
    }
    return *r;
}

bool SimClient::wait_closed(int timeout_s) { return run_until(timeout_s, &SimClient::is_closed); }

// pairs is taken by value, so the caller's list stays unchanged; the credentials go last.
Pairs with_user(Pairs pairs, const std::string &user, const std::string &password)
{
    pairs.emplace_back("username", user);
    pairs.emplace_back("password", password);
    return pairs;
}

}  // namespace simtest
