// Test harness for the pravine program.
#include "pravine_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "kstd/containers.h"
#include "kstd/json.h"
#include "kstd/time.h"
#include "kstd/tls.h"
#include "pravine/codec.h"
#include "pravine/stx_codec.h"

// Starts the server under test and its peers as child processes, feeds them through files and
// sockets, and lets a test wait for what they do. Proc runs a child and gathers its output;
// Server, Sim and SimTerminal build on it, each with files in a temporary directory, and FlowRig
// joins a Sim, a scripted device and a Server. What the children did is learned by reading their
// log or record files again from the start, with waits that poll against a monotonic deadline.
// Client is an in-process TLS peer whose event loop turns only inside its own calls. In FlowRig
// the Sim must start first, because its port goes into the server's configuration.
extern char **environ;

namespace ptest {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/pravine_test_XXXXXX";
    // mkdtemp writes the final name into tmpl and creates the directory with mode 0700; the chmod
    // below then lets other users enter it. If it fails, path_ is not set from tmpl and the
    // destructor finds nothing to remove.
    if (::mkdtemp(tmpl))
        path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    // The error_code overloads keep the destructor from throwing. In the walk the chmod comes
    // before the increment that descends, so a directory is opened up before its entries are
    // listed.
    std::error_code ec;
    if (!path_.empty()) {
        // Directories made read-only by a test must be writable to go.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec))
                ::chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(path_, ec);
    }
}

// Takes p by value, so the caller's list stays as it was. The pairs of more follow in order, and a
// key present in both lists appears twice.
Pairs with(Pairs p, const Pairs &more)
{
    p.insert(p.end(), more.begin(), more.end());
    return p;
}

// Tests pred before the clock in each round, so it runs at least once even with a timeout of 0 and
// once more after the last sleep. The wait can overrun by one sleep and the time pred itself
// takes.
bool poll_until(int timeout_ms, const std::function<bool()> &pred)
{
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    while (!pred()) {
        if (K_time_monotonic_ms() > deadline)
            return false;
        K_time_sleep_ms(10);
    }
    return true;
}

// A file that cannot be opened reads as an empty string. The record readers rely on this: before a
// child has written its record there are simply no lines in it.
std::string read_file(const std::string &path)
{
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

// Collects standard output and standard error together. *status gets the exit code, or -1 when the
// shell did not exit normally; if popen fails it keeps the caller's value, which is why kvx()
// presets it to -1.
std::string run_command(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    // Reads to the end of the output before pclose waits, so a child with much to say is not left
    // blocked on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = ::pclose(f);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

namespace {

// A socket bound to the loopback address of family on port (not
// listening), or -1.
int bind_loopback(int family, int port)
{
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    bool ok;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        // IPV6_V6ONLY keeps this socket to IPv6, so that the two families can be held and tested
        // separately on one port number.
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds and lets go at once, so a true answer holds only for that moment. Server::start copes with
// a port lost afterwards.
bool bind_ok(int family, int port)
{
    const int fd = bind_loopback(family, port);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

int random_port()
{
    // Below the kernel's ephemeral range (32768 and up here): a port the
    // kernel hands to some other test's bind(0) or outgoing connection
    // between this check and the server's bind could otherwise take one of
    // the server's two addresses, and a client would reach the wrong peer.
    thread_local std::mt19937 pick{std::random_device{}()};
    // Both ends are included, which gives 12001 ports, all below 32768. The generator above is
    // seeded from random_device so that test processes running side by side do not draw the same
    // sequence.
    std::uniform_int_distribution<int> range(20000, 32000);
    int port;
    do
        port = range(pick);
    while (port == 8123);
    return port;
}

}  // namespace

// Both loopback families must be free on the same number. After 200 failed draws it returns 0,
// which callers have to take as no port.
int free_port()
{
    for (int tries = 0; tries < 200; tries++) {
        const int port = random_port();
        if (bind_ok(AF_INET6, port) && bind_ok(AF_INET, port))
            return port;
    }
    return 0;
}

DeadPort::DeadPort()
{
    // Bound without SO_REUSEADDR and never listening: a connection is
    // refused, and no server of another test can bind the port meanwhile.
    for (int tries = 0; tries < 200 && port_ == 0; tries++) {
        const int port = random_port();
        fd4_ = bind_loopback(AF_INET, port);
        // The IPv6 half is tried only once the IPv4 half is held. If it fails, the IPv4 socket is
        // closed again and a new port drawn, so the constructor ends either with both sockets held
        // and port_ set, or with neither and port_ at 0.
        fd6_ = fd4_ >= 0 ? bind_loopback(AF_INET6, port) : -1;
        if (fd6_ >= 0) {
            port_ = port;
        } else if (fd4_ >= 0) {
            ::close(fd4_);
            fd4_ = -1;
        }
    }
}

DeadPort::~DeadPort()
{
    if (fd4_ >= 0)
        ::close(fd4_);
    if (fd6_ >= 0)
        ::close(fd6_);
}

HeldAddress::HeldAddress(int family)
{
    const int other = family == AF_INET ? AF_INET6 : AF_INET;
    for (int tries = 0; tries < 200 && port_ == 0; tries++) {
        const int port = random_port();
        // The other family is only probed and not held: its address on this port stays open for
        // someone else to bind, while this object occupies the address of family.
        if (!bind_ok(other, port))
            continue;
        fd_ = bind_loopback(family, port);
        if (fd_ < 0)
            continue;
        // Listening lets the kernel complete incoming connections up to the backlog even though no
        // accept follows here, so a client gets a connection but no answer. This differs from
        // DeadPort, where it is refused.
        if (::listen(fd_, 8) == 0) {
            port_ = port;
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
}

HeldAddress::~HeldAddress()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// ------------------------------------------------------------------- Proc

Proc::~Proc()
{
    // The child is killed and reaped first, so that it is gone before its pipes close and its
    // output file is unlinked.
    kill_now();
    if (in_ >= 0)
        ::close(in_);
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (!err_path_.empty())
        ::unlink(err_path_.c_str());
}

// Spawns argv[0], looked up in PATH, with standard input on a pipe and standard error in a
// temporary file; standard output goes to a pipe or joins that file. True means only that the
// spawn worked: callers wait for a log text or a first line to know the child is ready. argv must
// not be empty.
bool Proc::start(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool pipe_stdout)
{
    // A process started again replaces the files and pipes of the last one.
    kill_now();
    if (!err_path_.empty())
        ::unlink(err_path_.c_str());
    if (in_ >= 0)
        ::close(in_);
    if (out_fd_ >= 0)
        ::close(out_fd_);
    // Reset before anything can fail, so that an early return leaves no closed descriptor numbers
    // for the destructor to close a second time.
    in_ = out_fd_ = -1;
    out_.clear();
    char tmpl[] = "/tmp/pravine_test_err_XXXXXX";
    int err_fd = ::mkstemp(tmpl);
    err_path_ = tmpl;
    ::fchmod(err_fd, 0666);
    int inp[2], outp[2];
    if (err_fd < 0 || ::pipe(inp) != 0 || ::pipe(outp) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
    if (pipe_stdout)
        posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    else
        posix_spawn_file_actions_adddup2(&fa, err_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    // The child must not keep a copy of the writing end of its own input, or it would never see
    // the end of that input after close_stdin().
    posix_spawn_file_actions_addclose(&fa, inp[1]);
    posix_spawn_file_actions_addclose(&fa, outp[0]);
    std::vector<std::string> args = argv;
    // av, and ev further down, hold pointers into the strings of args and envs, so neither vector
    // may change between here and the spawn.
    std::vector<char *> av;
    for (std::string &a : args)
        av.push_back(a.data());
    av.push_back(nullptr);
    // The caller's variables replace the inherited ones; a later one of the
    // same name replaces an earlier one.
    std::vector<std::string> envs;
    // The compared name includes the '=', so "HOME=/a" replaces "HOME=/b" but leaves "HOMEDIR=/c"
    // alone. kv must therefore contain a '='.
    auto put = [&envs](const std::string &kv) {
        const std::string name = kv.substr(0, kv.find('=') + 1);
        for (std::string &e : envs)
            if (e.compare(0, name.size(), name) == 0) {
                e = kv;
                return;
            }
        envs.push_back(kv);
    };
    for (char **e = environ; *e; e++)
        put(*e);
    // Entries are worked through in order on top of the inherited environment, so a "NAME=value"
    // after "-NAME" brings the variable back.
    for (const std::string &o : env) {
        if (!o.empty() && o[0] == '-') { // "-NAME": the child goes without NAME
            const std::string name = o.substr(1) + "=";
            std::erase_if(envs, [&name](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
            continue;
        }
        put(o);
    }
    std::vector<char *> ev;
    for (std::string &e : envs)
        ev.push_back(e.data());
    ev.push_back(nullptr);
    int rc = posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(inp[0]);
    ::close(outp[1]);
    ::close(err_fd);
    // Only the parent's ends are left open. Had its copy of outp[1] stayed open, read_until would
    // never see the end of the child's output. The reading end is made non-blocking so that a read
    // cannot hang the test.
    in_ = inp[1];
    out_fd_ = outp[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    // The pid is unspecified after a failed spawn; with -1, running() and kill_now() take it as no
    // process.
    if (rc != 0)
        pid_ = -1;
    return rc == 0;
}

// Goes on after short writes and blocks while the pipe is full. An error ends it without notice,
// and after close_stdin() it does nothing.
void Proc::write(const std::string &bytes)
{
    size_t off = 0;
    while (in_ >= 0 && off < bytes.size()) {
        ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
}

void Proc::close_stdin()
{
    if (in_ >= 0)
        ::close(in_);
    // Marking the descriptor as closed makes later writes do nothing and keeps the destructor from
    // closing it again.
    in_ = -1;
}

// pred sees all output since start(), not only what is new, because out_ keeps growing over calls.
// Text that arrived during an earlier call can thus satisfy it at once.
bool Proc::read_until(int timeout_ms, const std::function<bool(const std::string &)> &pred)
{
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    while (!pred(out_)) {
        const uint64_t now = K_time_monotonic_ms();
        // Checked before the subtraction below: the times are unsigned, and deadline - now would
        // wrap to a huge wait once the deadline had passed.
        if (now >= deadline || out_fd_ < 0)
            return false;
        struct pollfd p = {out_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 100))) > 0) {
            char buf[65536];
            ssize_t n = ::read(out_fd_, buf, sizeof buf);
            // A failed read, such as one with nothing there yet, simply leads to another round.
            // Reading 0 bytes means the output has ended, so the answer comes at once instead of
            // after the timeout.
            if (n > 0)
                out_.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                return pred(out_);
        }
    }
    return true;
}

std::string Proc::err() const { return read_file(err_path_); }

// Also reaps the child, so it changes state: the first call after the exit stores the status and
// forgets the pid, which might otherwise be signalled after the kernel has given it to another
// process.
bool Proc::running()
{
    if (pid_ <= 0)
        return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // An exit code is kept as it is, and death by a signal becomes 128 plus its number:
        // SIGTERM, 15, gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }
    return true;
}

// running() does the reaping, so after an exit this returns the stored status, even with a timeout
// of 0. -1 means the child was still running at the deadline; it is left running.
int Proc::wait_exit(int timeout_ms)
{
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    while (running()) {
        if (K_time_monotonic_ms() > deadline)
            return -1;
        K_time_sleep_ms(10);
    }
    return status_;
}

// SIGKILL cannot be caught, so the blocking waitpid returns soon. It discards the status, and
// status_ is not updated.
void Proc::kill_now()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// ----------------------------------------------------------------- Server

Server::Server()
{
    ::mkdir(dir_.sub("cfg").c_str(), 0755);
    ::mkdir(dir_.sub("run").c_str(), 0755);
    port_ = free_port();
}

Server::~Server()
{
    // SIGTERM gives the server ten seconds to shut down in order. Without this the destructor of
    // proc_ would kill it outright.
    if (proc_.running()) {
        ::kill(proc_.pid(), SIGTERM);
        if (proc_.wait_exit(10000) < 0)
            proc_.kill_now();
    }
}

// Keeps the text with its "{port}" marks in ini_text_ and writes the filled-in copy to disk.
// start() needs the original to write the file again when it moves to another port.
void Server::set_ini(const std::string &text)
{
    ini_text_ = text;
    std::string t = text;
    const std::string key = "{port}";
    // Replaces each mark in turn: with port 20345, "port={port}" becomes "port=20345". The digits
    // contain no mark, so the loop ends.
    for (size_t p; (p = t.find(key)) != std::string::npos;)
        t.replace(p, key.size(), std::to_string(port_));
    write_file(ini_path(), t);
    has_ini_ = true;
}

// Points the configuration and runtime directories into the temporary directory, away from those
// of the user running the tests; the offscreen platform lets Qt run without a display.
std::vector<std::string> Server::env() const
{
    return {"XDG_CONFIG_HOME=" + dir_.sub("cfg"), "XDG_RUNTIME_DIR=" + dir_.sub("run"), "QT_QPA_PLATFORM=offscreen"};
}

bool Server::start(const std::vector<std::string> &extra, bool seam, bool use_port,
                   const std::vector<std::string> &env_extra)
{
    // The port was free when it was picked, but another test's server may
    // take it before this one binds it: then a new port, up to five times.
    for (int attempt = 0;; attempt++) {
        if (start_once(extra, seam, use_port, env_extra))
            return true;
        // attempt counts from 0, so 4 is the fifth and last. Only a server that ended with the
        // bind message in its log is started again; one that died for another reason, or still
        // runs without having reported itself up, counts as a failure.
        if (attempt == 4 || !port_picked_ || proc_.running() ||
            log().find("Failed to bind to network") == std::string::npos)
            return false;
        port_ = free_port();
        if (has_ini_)
            set_ini(ini_text_);
    }
}

bool Server::start_once(const std::vector<std::string> &extra, bool seam, bool use_port,
                        const std::vector<std::string> &env_extra)
{
    // For measuring by hand: PRAVINE_TEST_WRAPPER (words split at blanks,
    // such as "valgrind --tool=callgrind") runs the server under a tool, and
    // PRAVINE_TEST_BIN runs another build of pravine (A/B runs of two builds).
    std::vector<std::string> argv;
    if (const char *wrap = std::getenv("PRAVINE_TEST_WRAPPER")) {
        std::istringstream words(wrap);
        for (std::string w; words >> w;)
            argv.push_back(w);
    }
    // An empty variable counts as unset, and with seam it is not looked at, since those tests need
    // the seam binary itself.
    const char *other = seam ? nullptr : std::getenv("PRAVINE_TEST_BIN");
    argv.push_back(other && *other ? other : seam ? PRAVINE_SEAM_BIN : PRAVINE_BIN);
    if (has_ini_) {
        argv.push_back("-c");
        argv.push_back(ini_path());
    }
    if (use_port) {
        argv.push_back("-p");
        argv.push_back(std::to_string(port_));
    }
    argv.push_back("-s");
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = this->env();
    // The caller's entries come last, so they override the defaults of env() when Proc::start
    // merges them.
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    if (!proc_.start(argv, env, false))
        return false;
    const uint64_t deadline = K_time_monotonic_ms() + 60000;
    while (K_time_monotonic_ms() < deadline) {
        // The log text is the sign that the server is up. A process that ends before writing it
        // fails the start at once instead of after the full minute.
        if (log().find(") running") != std::string::npos)
            return true;
        if (!proc_.running())
            return false;
        K_time_sleep_ms(10);
    }
    return false;
}

// Counts over the whole log, so n includes occurrences from before this call. To wait for one
// more, pass the present count plus one.
bool Server::wait_log(const std::string &text, int n, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return count_of(log(), text) >= n; });
}

// A server that has already ended gives its stored status. Otherwise it gets SIGTERM and 30
// seconds; -1 says it is still running, and the destructor then deals with it.
int Server::stop()
{
    if (!proc_.running())
        return proc_.wait_exit(0);
    ::kill(proc_.pid(), SIGTERM);
    return proc_.wait_exit(30000);
}

// -------------------------------------------------------------------- Sim

std::string Sim::Record::key(const std::string &k) const
{
    // The marker tells a key that was not sent from one sent with an empty value, and a failed
    // comparison then shows it plainly.
    auto it = keys.find(k);
    return it == keys.end() ? std::string("<absent>") : it->second;
}

Sim::Sim(const std::string &bin) : bin_(bin) {}

bool Sim::start(const std::string &scenario, const std::vector<std::string> &extra)
{
    // Port 0 lets the kernel choose a free port, so there is no gap between picking and binding.
    // The child reports its choice on standard output, which is why that is piped.
    std::vector<std::string> argv = {bin_, "--listen", "127.0.0.1:0", "--record", record_path()};
    if (!scenario.empty()) {
        write_file(dir_.sub("scenario.json"), scenario);
        argv.push_back("--scenario");
        argv.push_back(dir_.sub("scenario.json"));
    }
    bool own_cert = false;
    // Clients verify against ca_. When the caller passes "--cert FILE", that file takes the place
    // of the default and no certificate directory is handed over.
    ca_ = cert();
    for (size_t i = 0; i < extra.size(); i++)
        if (extra[i] == "--cert") {
            own_cert = true;
            if (i + 1 < extra.size())
                ca_ = extra[i + 1];
        }
    if (!own_cert) {
        argv.push_back("--cert-dir");
        argv.push_back(dir_.sub("certs"));
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.start(argv, {}, true))
        return false;
    // Waits for the whole line: judged by its first bytes, "port 41234" could be read as port 41.
    if (!proc_.read_until(60000, [](const std::string &s) { return s.find('\n') != std::string::npos; }))
        return false;
    const std::string &out = proc_.out();
    if (out.rfind("port ", 0) != 0)
        return false;
    // Skips the five characters of "port "; stoi stops at the line's end, so "port 41234\n" gives
    // 41234.
    port_ = std::stoi(out.substr(5));
    return port_ > 0;
}

int Sim::stop()
{
    if (!proc_.running())
        return proc_.wait_exit(0);
    ::kill(proc_.pid(), SIGTERM);
    return proc_.wait_exit(30000);
}

// Reads the whole record again at each call, so it may be used while the child is still writing.
// The result is in the order of the file.
std::vector<Sim::Record> Sim::records() const
{
    std::vector<Record> out;
    std::istringstream in(read_file(record_path()));
    for (std::string line; std::getline(in, line);) {
        K_json_t *j = nullptr;
        // A line that does not parse is passed over. It may be the last one, only half written so
        // far, and a later call will find it complete.
        if (K_json_parse(line.data(), line.size(), &j, nullptr, 0) != K_OK)
            continue;
        Record r;
        const char *v = nullptr;
        if (K_json_get_str(j, "op", &v) == K_OK)
            r.op = v;
        if (K_json_get_str(j, "outcome", &v) == K_OK)
            r.outcome = v;
        K_json_get_int(j, "conn", &r.conn);
        const K_json_t *keys = K_json_get(j, "keys");
        const char *name = nullptr;
        K_json_t *value = nullptr;
        // A value that is not a string is stored as an empty one, so its key still counts as
        // present. The texts are copied into r, which must happen before the tree is destroyed
        // below.
        for (size_t i = 0; K_json_member_at(keys, i, &name, &value); i++)
            r.keys[name] = K_json_str(value) ? K_json_str(value) : "";
        K_json_destroy(j);
        if (!r.op.empty())
            out.push_back(r);
    }
    return out;
}

int Sim::count(const std::string &op) const
{
    int n = 0;
    for (const Record &r : records())
        n += r.op == op;
    return n;
}

bool Sim::wait_count(const std::string &op, int n, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return count(op) >= n; });
}

// Asks the running simulator through a connection of its own, so the test's other clients are not
// disturbed. It returns the count from the answer, or -1 when no answer came or its code is not
// AUTH.
int Sim::release(const std::vector<std::pair<std::string, std::string>> &filter) const
{
    Pairs req = {{"action", "sim_release"}};
    req.insert(req.end(), filter.begin(), filter.end());
    Client c("127.0.0.1", port_, ca_);
    const Reply r = c.call("release", req, 60);
    if (!r.ok || r.get("code") != "AUTH")
        return -1;
    return std::stoi(r.get("released"));
}

// Reads the port from sim, so it is of use only after Sim::start. The text opens the [kalvex]
// section, and plain lines appended to it belong to that section.
std::string kalvex_ini(const Sim &sim)
{
    return "[kalvex]\nhost=localhost\nport=" + std::to_string(sim.port()) +
           "\nssl_cert_validate=full\nssl_cadir=" + sim.ca_dir() + "\n";
}

// ------------------------------------------------------------------ Reply

std::string field(const ScriptedDevice::Line &l, const std::string &key)
{
    auto it = l.find(key);
    return it == l.end() ? "<absent>" : it->second;
}

ScriptedDevice::ScriptedDevice(const std::string &script_json) { write_file(dir_.sub("script.json"), script_json); }

// The device is steered and watched only through these two files, so the variables have to be in
// the server's environment when it starts.
std::vector<std::string> ScriptedDevice::env() const
{
    return {"KD_SCRIPTED_TEST_SCRIPT=" + dir_.sub("script.json"), "KD_SCRIPTED_TEST_RECORD=" + record_path()};
}

namespace {

// Turns nested objects into dotted keys: {"a": {"b": 1, "c": true}} gives "a.b" = "1" and "a.c" =
// "true". Arrays, nulls and other types leave an empty value, so the key can still be tested for.
void flatten(const K_json_t *v, const std::string &prefix, ScriptedDevice::Line &out)
{
    const char *name = nullptr;
    K_json_t *member = nullptr;
    for (size_t i = 0; K_json_member_at(v, i, &name, &member); i++) {
        const std::string key = prefix + name;
        switch (K_json_type(member)) {
        case K_JSON_OBJECT: flatten(member, key + ".", out); break;
        case K_JSON_STRING: out[key] = K_json_str(member); break;
        case K_JSON_INT: out[key] = std::to_string(K_json_int(member)); break;
        case K_JSON_BOOL: out[key] = K_json_bool(member) ? "true" : "false"; break;
        default: out[key] = ""; break;
        }
    }
}

} // namespace

std::vector<ScriptedDevice::Line> ScriptedDevice::lines() const
{
    std::vector<Line> out;
    std::istringstream in(read_file(record_path()));
    for (std::string text; std::getline(in, text);) {
        K_json_t *j = nullptr;
        if (K_json_parse(text.data(), text.size(), &j, nullptr, 0) != K_OK)
            continue;
        Line line;
        flatten(j, "", line);
        K_json_destroy(j);
        out.push_back(line);
    }
    return out;
}

// Counts a call by its line with "start", so a call still in progress is included and its "end"
// line does not count it twice.
std::vector<ScriptedDevice::Line> ScriptedDevice::calls(const std::string &op) const
{
    std::vector<Line> out;
    for (const Line &l : lines())
        if (l.count("op") && l.at("op") == op && l.count("start"))
            out.push_back(l);
    return out;
}

// Joins the started operations in order with blanks, so a test can compare the whole course as one
// string. "destroy" is taken even from a line without "start".
std::string ScriptedDevice::ops() const
{
    std::string out;
    for (const Line &l : lines()) {
        auto op = l.find("op");
        if (op == l.end() || (!l.count("start") && op->second != "destroy"))
            continue;
        out += (out.empty() ? "" : " ") + op->second;
    }
    return out;
}

// Looks for lines with "end", so it waits until calls have finished, where calls() already lists
// them once they begin. The count runs over the whole record.
bool ScriptedDevice::wait_ends(const std::string &op, int n, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] {
        int ends = 0;
        for (const Line &l : lines())
            ends += l.count("op") && l.at("op") == op && l.count("end");
        return ends >= n;
    });
}

bool ScriptedDevice::wait_calls(const std::string &op, int n, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return count(op) >= n; });
}

namespace {

// Between single quotes the shell takes every character literally except the quote itself. That
// one is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

// Runs the client program through the shell and parses its answer into key and value pairs. ok
// reflects only the exit code, and body keeps the text as printed, so both remain of use when
// nothing could be parsed.
Reply kvx(const std::string &bin, int port, const std::string &cafile, const Pairs &pairs, int timeout_s)
{
    // kvx is only the client here: its own leak check runs in its own tests
    // (kalvex_kvx_tests), and skipping it saves a heap scan per request.
    std::string cmd = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + shell_quote(bin) +
                      " --timeout " + std::to_string(timeout_s) + " --cafile " +
                      shell_quote(cafile) + " localhost:" + std::to_string(port);
    for (const auto &[k, v] : pairs)
        cmd += " " + shell_quote(k + "=" + v);
    int status = -1;
    // Standard error stays apart: only the answer is parsed.
    const std::string out = run_command("( " + cmd + " 2>/dev/null )", &status);
    Reply r;
    r.ok = status == 0;
    r.body = out;
    size_t i = 0;
    while (i < out.size()) {
        const size_t eq = out.find('=', i), nl = out.find('\n', i);
        // A '=' beyond the line's end belongs to a later line, so the current line has no key and
        // is skipped. In "abc\nk=v" the '=' is at 5 and the newline at 3, and parsing goes on at
        // 4.
        if (eq == std::string::npos || (nl != std::string::npos && nl < eq)) {
            i = nl == std::string::npos ? out.size() : nl + 1;
            continue;
        }
        const std::string key = out.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        // A value starting with a quote runs to the closing quote and may span lines. A doubled
        // quote inside stands for one: "x ""y""" gives x "y".
        if (i < out.size() && out[i] == '"') {
            for (i++; i < out.size(); i++) {
                if (out[i] == '"' && i + 1 < out.size() && out[i + 1] == '"') {
                    value += '"';
                    i++;
                } else if (out[i] == '"') {
                    i++;
                    break;
                } else {
                    value += out[i];
                }
            }
            // Whatever follows the closing quote on its line is dropped.
            const size_t end = out.find('\n', i);
            i = end == std::string::npos ? out.size() : end + 1;
        } else {
            const size_t end = out.find('\n', i);
            value = out.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? out.size() : end + 1;
        }
        // A key that appears more than once keeps its last value.
        r.kv[key] = value;
    }
    return r;
}

// Matches "key=" exactly at the start of a line, so there must be no blanks before the key or
// around the '='. The first match in the section wins, and the value is returned with its blanks.
std::string ini_get(const std::string &text, const std::string &section, const std::string &key)
{
    std::istringstream in(text);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // In "[pravine]" the bracket is at 8, so seven characters from position 1 give the
        // section's name.
        if (!line.empty() && line[0] == '[')
            current = line.substr(1, line.find(']') - 1);
        else if (current == section && line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "<absent>";
}

std::string Reply::get(const std::string &key) const
{
    auto it = kv.find(key);
    return it == kv.end() ? std::string("<absent>") : it->second;
}

// Answers to malformed input carry an empty identifier, which the codec's
// own reader refuses; the frames are split here by hand.
std::vector<Reply> parse_frames(const std::string &bytes)
{
    std::vector<Reply> out;
    size_t pos = 0;
    for (;;) {
        const size_t stx = bytes.find(static_cast<char>(STX_BYTE), pos);
        if (stx == std::string::npos)
            break;
        // A frame whose end has not arrived stops the search. Client::on_event passes only bytes
        // up to the last end mark and keeps the rest for later.
        const size_t etx = bytes.find(static_cast<char>(ETX_BYTE), stx);
        if (etx == std::string::npos)
            break;
        const std::string inner = bytes.substr(stx + 1, etx - stx - 1);
        pos = etx + 1;
        // The identifier is what comes before the first separator. A frame without one yields no
        // reply at all, so it does not show in the count.
        const size_t fs = inner.find(static_cast<char>(FS_BYTE));
        if (fs == std::string::npos)
            continue;
        Reply rep;
        rep.ok = true;
        rep.id = inner.substr(0, fs);
        rep.body = inner.substr(fs + 1);
        // A raw body is left unparsed: its kv stays empty and the bytes are to be read from body.
        rep.raw = kv_body_is_raw(rep.body.data(), rep.body.size()) != 0;
        if (!rep.raw) {
            K_hash_dict_t *d = K_hash_dict_create(0);
            kv_body_parse(rep.body.data(), rep.body.size(), d);
            size_t p = 0;
            const char *k, *v;
            while (K_hash_dict_next(d, &p, &k, &v))
                rep.kv[k] = v;
            K_hash_dict_destroy(d);
        }
        out.push_back(rep);
    }
    return out;
}

// ----------------------------------------------------------------- Client

namespace {
// What the client holds of an answer arriving: room for the largest frame.
const size_t kAnswerRoom = (size_t)32 << 20;
} // namespace

// Only sets things up and does not run the loop: whether the connection came about is learned in
// on_event during a later call such as wait_connected().
Client::Client(const std::string &host, int port, const std::string &ca)
{
    loop_ = K_event_create(0);
    in_ = K_parser_create();
    K_tls_ctx_t *ctx = nullptr;
    K_tls_client_ctx_create(&ctx, K_TLS_VERIFY_FULL);
    K_tls_ctx_set_ca_file(ctx, ca.c_str());
    K_io_net_client_create(&io_, nullptr, host.c_str(), static_cast<uint32_t>(port), K_NET_ANY);
    K_io_add_tls_client(io_, ctx, "localhost");
    K_tls_ctx_destroy(ctx);
    K_io_set_input_limit(io_, kAnswerRoom);
    // The callback gets this object's address, so a Client must not be moved or copied to another
    // place while its loop is in use.
    K_event_io_add(loop_, io_, on_event, this);
}

Client::~Client()
{
    // The io goes before the loop it was added to, and the parser last, because on_event fills it.
    K_io_destroy(io_);
    K_event_destroy(loop_);
    K_parser_destroy(in_);
}

void Client::on_event(K_io_t *io, int event, void *arg)
{
    auto *c = static_cast<Client *>(arg);
    if (event == K_IO_EVENT_CONNECTED) {
        c->connected_ = true;
    } else if (event == K_IO_EVENT_READ) {
        // While reading is held back the event is ignored and the bytes stay where they are;
        // reading(true) calls this handler again to fetch them.
        if (!c->reading_)
            return;
        if (c->discard_) {
            // In this mode only the end marks are counted, which spares a test with a flood of
            // answers from storing them. Neither replies_ nor received_ grows.
            char buf[65536];
            size_t got = 0;
            while (K_io_read(io, buf, sizeof buf, &got) == K_OK && got)
                c->discarded_ += static_cast<size_t>(std::count(buf, buf + got, static_cast<char>(ETX_BYTE)));
            return;
        }
        // Bytes left over from the last event are already in received_, so only what lies beyond
        // them is appended. With 10 left over and 25 new ones, data holds 35 and the copy starts
        // at offset 10.
        const size_t before = K_parser_remaining(c->in_);
        K_io_read_to_parser(io, c->in_, nullptr);
        std::string data(reinterpret_cast<const char *>(K_parser_peek(c->in_)), K_parser_remaining(c->in_));
        c->received_.append(data, before, std::string::npos);
        // Cuts at the last end mark. If one and a half frames have come, the first becomes a reply
        // and the half stays in the parser, to be completed by the next event or looked at by
        // wait_unframed().
        const size_t last = data.rfind(static_cast<char>(ETX_BYTE));
        if (last == std::string::npos)
            return;
        for (Reply &rep : parse_frames(data.substr(0, last + 1)))
            c->replies_.push_back(rep);
        K_parser_skip(c->in_, last + 1);
    } else if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
        c->closed_ = true;
    }
}

// Turns the loop in slices of at most 100 ms until the given member says done. That test comes
// before the clock, so a condition already met returns true without waiting.
bool Client::run_until(int timeout_s, bool (Client::*done)() const)
{
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000;
    while (!(this->*done)()) {
        const uint64_t now = K_time_monotonic_ms();
        if (now >= deadline)
            return false;
        K_event_run_once(loop_, static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 100)));
    }
    return true;
}

// The flags are tested again after the wait, so that a connection that came up and was closed
// meanwhile counts as a failure.
bool Client::wait_connected(int timeout_s) { return run_until(timeout_s, &Client::is_up) && connected_ && !closed_; }

// The pairs go in as C strings, so a value ends at its first NUL. The finished frame is copied out
// by its length.
std::string stx_frame(const std::string &id, const Pairs &pairs)
{
    K_hash_dict_t *d = K_hash_dict_create(0);
    for (const auto &[k, v] : pairs)
        K_hash_dict_insert(d, k.c_str(), v.c_str());
    K_buf_t *out = K_buf_create(256);
    stx_frame_write(out, id.data(), id.size(), d, nullptr, 0, 0, nullptr);
    std::string frame(reinterpret_cast<const char *>(K_buf_data(out)), K_buf_len(out));
    K_buf_destroy(out);
    K_hash_dict_destroy(d);
    return frame;
}

void Client::send(const std::string &id, const Pairs &pairs) { send_bytes(stx_frame(id, pairs)); }

// The loop runs only inside the client's calls: run it until the request
// has left, so that a request sent without waiting for its answer arrives.
void Client::flush()
{
    // Output can leave only once the connection is up. When the loop below finds nothing pending,
    // the bytes have left the io; whether the server has read them is for wait_read_by_server() to
    // tell.
    run_until(30, &Client::is_up);
    const uint64_t deadline = K_time_monotonic_ms() + 30000;
    while (io_ && !closed_ && K_io_pending_output(io_) > 0 && K_time_monotonic_ms() < deadline)
        K_event_run_once(loop_, 50);
}

void Client::send_bytes(const std::string &bytes)
{
    K_io_write(io_, bytes.data(), bytes.size(), nullptr);
    flush();
}

std::optional<Reply> Client::next(int timeout_s)
{
    // The queue decides and not the result of the wait: an answer that is already there is
    // returned without running the loop, and one that came just before the connection closed is
    // not lost.
    run_until(timeout_s, &Client::has_reply);
    if (replies_.empty())
        return std::nullopt;
    Reply r = replies_.front();
    replies_.pop_front();
    return r;
}

// Takes the next reply in the queue without comparing identifiers, so earlier answers must have
// been fetched first. With no answer in time it returns a default Reply.
Reply Client::call(const std::string &id, const Pairs &pairs, int timeout_s)
{
    send(id, pairs);
    std::optional<Reply> r = next(timeout_s);
    return r ? *r : Reply{};
}

bool Client::wait_closed(int timeout_s) { return run_until(timeout_s, &Client::is_closed); }

// n is compared with the running total, not with what arrives during this call. A connection that
// closes ends the wait, but the result is still true if enough had come by then.
bool Client::wait_discarded(size_t n, int timeout_s)
{
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000;
    while (discarded_ < n && !closed_ && K_time_monotonic_ms() < deadline)
        K_event_run_once(loop_, 100);
    return discarded_ >= n;
}

// Watches the bytes after the last end mark, which on_event leaves in the parser. They are
// returned whether or not pred was met, so the caller has to check them itself.
std::string Client::wait_unframed(int timeout_s, const std::function<bool(const std::string &)> &pred)
{
    const auto unframed = [this] {
        return std::string(reinterpret_cast<const char *>(K_parser_peek(in_)), K_parser_remaining(in_));
    };
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000;
    while (!pred(unframed()) && !closed_ && K_time_monotonic_ms() < deadline)
        K_event_run_once(loop_, 100);
    return unframed();
}

void Client::reading(bool on)
{
    reading_ = on;
    // Held back, the io keeps one byte for this end: the rest stays in the
    // sockets, and the server's writes stop when those are full.
    K_io_set_input_limit(io_, on ? kAnswerRoom : 1);
    // Bytes that arrived while reading was off may bring no event of their own, so the handler is
    // called by hand.
    if (on)
        on_event(io_, K_IO_EVENT_READ, this);
}

// Unlike send_bytes() this does not run the loop, so a test can pile up output, turn the loop
// itself with pump() and watch unsent().
void Client::push(const std::string &bytes) { K_io_write(io_, bytes.data(), bytes.size(), nullptr); }

void Client::pump() { K_event_run_once(loop_, 10); }

size_t Client::unsent() const { return io_ ? K_io_pending_output(io_) : 0; }

void Client::poll()
{
    // A closed connection may need a turn for its close notice and one for
    // the end of the stream.
    for (int i = 0; i < 4 && !closed_; i++)
        K_event_run_once(loop_, 0);
}

namespace {

// The send and receive queue of the TCP socket from local_port to
// remote_port on the loopback (/proc/net/tcp and tcp6); false when there
// is none.
bool socket_queues(int local_port, int remote_port, unsigned long *tx, unsigned long *rx)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(read_file(table));
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues;
            // The fifth column holds both queues. A line with fewer columns is skipped.
            if (!(f >> sl >> local >> remote >> state >> queues))
                continue;
            // Addresses are written as hexadecimal ADDRESS:PORT, so "0100007F:1F90" gives port
            // 8080.
            const auto port_of = [](const std::string &addr) {
                const size_t colon = addr.rfind(':');
                return colon == std::string::npos ? -1 : std::stoi(addr.substr(colon + 1), nullptr, 16);
            };
            // The queue sizes are hexadecimal too, with the sending side first:
            // "0000001A:00000000" means 26 bytes not yet acknowledged and none unread.
            const size_t colon = queues.find(':');
            if (port_of(local) != local_port || port_of(remote) != remote_port || colon == std::string::npos)
                continue;
            *tx = std::stoul(queues.substr(0, colon), nullptr, 16);
            *rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
            return true;
        }
    }
    return false;
}

} // namespace

// Looks at the connection from both ends, which works because the server runs on the same machine:
// our socket's send queue, and the receive queue of the socket with the ports swapped. It is false
// when either socket is not listed.
bool Client::unread_by_server(unsigned long *sending, unsigned long *received) const
{
    if (!io_)
        return false;
    const int mine = K_io_local_port(io_), theirs = K_io_peer_port(io_);
    unsigned long ignored = 0;
    return socket_queues(mine, theirs, sending, &ignored) && socket_queues(theirs, mine, &ignored, received);
}

bool Client::wait_read_by_server(int timeout_s)
{
    flush();
    if (!io_)
        return false;
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000;
    for (;;) {
        unsigned long tx = 1, rx = 1;
        // Both queues must be empty. An empty send queue alone says only that the server's kernel
        // has the bytes, not that the server has read them.
        if (unread_by_server(&tx, &rx) && tx == 0 && rx == 0)
            return true;
        if (K_time_monotonic_ms() > deadline)
            return false;
        K_event_run_once(loop_, 10);
    }
}

void Client::reset()
{
    K_io_abort(io_);
    close();
}

bool Client::shutdown_write()
{
    // Lets queued output leave first, since nothing can be sent after the shutdown. The half-close
    // acts on the TCP socket beneath the TLS layer, and receiving stays possible.
    flush();
    const int fd = socket_fd();
    return fd >= 0 && ::shutdown(fd, SHUT_WR) == 0;
}

bool Client::wait_nothing_unread(int timeout_s)
{
    if (!io_)
        return false;
    const int mine = K_io_local_port(io_), theirs = K_io_peer_port(io_);
    const uint64_t deadline = K_time_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000;
    for (;;) {
        // rx starts at 1 so that a failed lookup is not taken for an empty queue. This watches our
        // own receive queue, the opposite direction to wait_read_by_server(), and the loop's turns
        // below are what empties it.
        unsigned long tx = 0, rx = 1;
        if (socket_queues(mine, theirs, &tx, &rx) && rx == 0)
            return true;
        if (K_time_monotonic_ms() > deadline)
            return false;
        K_event_run_once(loop_, 10);
    }
}

bool Client::send_raw(const std::string &bytes)
{
    // The bytes go onto the socket past the TLS layer, so what the io still holds must leave first
    // to keep the order. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, and
    // a short send counts as failure.
    flush();
    const int fd = socket_fd();
    return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The socket of the client's io: it keeps its socket to itself, so it is
// found among this process's descriptors by its two ports (-1: none).
int Client::socket_fd() const
{
    if (!io_)
        return -1;
    const int mine = K_io_local_port(io_), theirs = K_io_peer_port(io_);
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception &) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Ordinary files and sockets without a peer fail one of these calls and are passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
            continue;
        const auto port_of = [](const sockaddr_storage &a) {
            if (a.ss_family == AF_INET)
                return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port));
            if (a.ss_family == AF_INET6)
                return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port));
            return -1;
        };
        // Both ports have to match in this order. The other end of the same connection, if it were
        // in this process, would have them swapped.
        if (port_of(local) == mine && port_of(peer) == theirs)
            return fd;
    }
    return -1;
}

bool Client::receive_buffer(int bytes)
{
    // The kernel does not take the size literally: Linux doubles the value and keeps it within
    // system limits, so a test should not count on an exact number of bytes.
    const int fd = socket_fd();
    return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool Client::delay_acks()
{
    // Linux does not keep this setting for good and may return to quick acknowledgements by
    // itself, so it holds for the near future only.
    const int fd = socket_fd(), off = 0;
    return fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off) == 0;
}

void Client::close()
{
    K_io_destroy(io_);
    // The null pointer is what flush(), unsent() and socket_fd() test for, and closed_ ends the
    // waits that would otherwise run to their deadline.
    io_ = nullptr;
    closed_ = true;
    // The socket closes on the loop's next turn.
    for (int i = 0; i < 5; i++)
        K_event_run_once(loop_, 10);
}

// ------------------------------------------------------------ real peers

std::string s_client(const std::string &hostport, const std::vector<std::string> &chunks, int frames, int pause_ms,
                     int timeout_ms)
{
    Proc p;
    // With -quiet, s_client leaves out its session report, so the piped output is what the server
    // sent; it also keeps running when its input ends.
    p.start({"openssl", "s_client", "-quiet", "-connect", hostport}, {}, true);
    // The pause falls between chunks, so three chunks wait twice. This lets a request reach the
    // server in pieces.
    for (size_t i = 0; i < chunks.size(); i++) {
        if (i)
            K_time_sleep_ms(static_cast<uint64_t>(pause_ms));
        p.write(chunks[i]);
    }
    // Returns after the wanted number of frame ends or at the timeout, with whatever has come. The
    // destructor of p then kills s_client.
    p.read_until(timeout_ms, [frames](const std::string &s) {
        return std::count(s.begin(), s.end(), static_cast<char>(ETX_BYTE)) >= frames;
    });
    return p.out();
}

// Counts without overlap, so "aa" is found once in "aaa". part must not be empty, because the
// search would then never move forward.
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

size_t rss_kib(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    // stoul skips the blanks after the six characters of "VmRSS:" and stops at the unit. A process
    // that has gone, or has no such line, gives 0.
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

int count_processes(const std::string &text)
{
    int n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Only names made of digits are processes, and that test comes first so that stoi sees
        // nothing else. This process is left out, as its own command line might contain the text.
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid())
            continue;
        std::string cmd = read_file(e.path().string() + "/cmdline");
        // The arguments are separated by NUL bytes; as blanks they let text span several of them,
        // such as a program name and its first option.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cmd.find(text) != std::string::npos)
            n++;
    }
    return n;
}

std::string curl_post(const std::string &url, const std::string &body, const std::string &cafile,
                      const std::vector<std::string> &extra)
{
    // The body travels in a file with --data-binary, so neither the shell nor curl alters its
    // bytes. The words in extra are not quoted here, so the caller must quote them for the shell.
    TempDir d;
    write_file(d.sub("body"), body);
    std::string cmd = "curl -s -i --max-time 20 --cacert '" + cafile + "' --data-binary @" + d.sub("body");
    for (const std::string &e : extra)
        cmd += " " + e;
    cmd += " '" + url + "'";
    return run_command(cmd);
}

std::string http_body(const std::string &answer)
{
    // curl_post asks for the headers too. The last blank line is used because several header
    // blocks, such as a 100 Continue, can come before the final one; a body must therefore hold no
    // such sequence itself.
    size_t p = answer.rfind("\r\n\r\n");
    return p == std::string::npos ? answer : answer.substr(p + 4);
}

std::string xpath(const std::string &xml, const std::string &expr)
{
    TempDir d;
    write_file(d.sub("doc.xml"), xml);
    // Tells XML that does not parse from an expression that finds nothing: the first gives
    // "<invalid>", the second an empty string. expr stands between single quotes in the shell
    // command, so it must use double quotes for its own strings.
    int st = 0;
    run_command("xmllint --noout " + d.sub("doc.xml"), &st);
    if (st != 0)
        return "<invalid>";
    std::string v = run_command("xmllint --xpath 'string(" + expr + ")' " + d.sub("doc.xml"));
    if (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

// ------------------------------------------------------------ RbaTerminal

bool SimTerminal::start(const std::string &scenario_json, bool save_files)
{
    write_file(dir_.sub("scenario.json"), scenario_json);
    std::vector<std::string> argv = {bin_, "--protocol", protocol_, "--scenario", dir_.sub("scenario.json"), "--record",
                                     dir_.sub("record.jsonl")};
    if (save_files) {
        ::mkdir(dir_.sub("files").c_str(), 0700);
        argv.insert(argv.end(), {"--save-dir", dir_.sub("files")});
    }
    argv.insert(argv.end(), {"pty", "--link", dir_.sub("tty"), "--quiet"});
    if (!proc_.start(argv, {}))
        return false;
    // The first full line says the terminal is up. path_ is the link name chosen above, so the
    // device name in that line is not needed.
    if (!proc_.read_until(20000, [](const std::string &out) { return out.find('\n') != std::string::npos; }))
        return false;
    path_ = dir_.sub("tty");
    return proc_.out().rfind("pty ", 0) == 0;
}

std::vector<std::string> SimTerminal::received() const
{
    std::vector<std::string> out;
    // Messages may hold NUL bytes, which the record writes as \u0000 and
    // the JSON reader refuses in a string: they are read as a private-use
    // character and turned back into NULs.
    static const std::string kNulStandIn = "\xEE\x80\x80";  // U+E000
    std::istringstream in(read_file(dir_.sub("record.jsonl")));
    for (std::string line; std::getline(in, line);) {
        bool had_nul = false;
        for (size_t i = 0; i + 1 < line.size(); ++i) {
            if (line[i] != '\\')
                continue;
            if (line.compare(i + 1, 5, "u0000") == 0) {
                line.replace(i + 2, 4, "E000");
                had_nul = true;
            }
            ++i;  // the escaped character is no escape of its own
        }
        K_json_t *j = nullptr;
        if (K_json_parse(line.data(), line.size(), &j, nullptr, 0) != K_OK)
            continue;
        const char *d = nullptr, *kind = nullptr, *data = nullptr;
        // Keeps only messages that the terminal received; other directions and kinds in the record
        // are left out.
        if (K_json_get_str(j, "dir", &d) == K_OK && K_json_get_str(j, "kind", &kind) == K_OK &&
            K_json_get_str(j, "data", &data) == K_OK && std::string(d) == "in" && std::string(kind) == "msg") {
            std::string m = data;
            // Restores the NULs only in a line where some were replaced, so the character U+E000
            // in another message stays as it is. Three bytes shrink to one each time.
            for (size_t at = 0; had_nul && (at = m.find(kNulStandIn, at)) != std::string::npos;)
                m.replace(at, kNulStandIn.size(), 1, '\0');
            out.push_back(std::move(m));
        }
        K_json_destroy(j);
    }
    return out;
}

int SimTerminal::count_prefix(const std::string &prefix) const
{
    int n = 0;
    for (const std::string &m : received())
        n += m.rfind(prefix, 0) == 0;
    return n;
}

bool SimTerminal::wait_prefix(const std::string &prefix, int n, int timeout_ms) const
{
    return poll_until(timeout_ms, [&] { return count_prefix(prefix) >= n; });
}

// Pastes its arguments into JSON text unescaped. members stands between two top-level members, so
// it must end with a comma unless empty; settings goes inside braces and must not.
std::string rba_prepared_unit(const std::string &members, const std::string &settings, const std::string &model)
{
    return R"({"unit": {"manufacturer": "INGENICO", "model": ")" + model +
           R"(", "serial": "80012345", "app_version": "2100",
           "kernel": "526", "stored_serial": "80012345"},)" +
           members + R"(
  "settings": {)" + settings + R"(},
  "config": {"91.1": "0", "14.3": "KV1A2B3C4D"},
  "files": [
    {"name": "PVCSEL.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVASEL.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVCCOD.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVAD.K3Z", "text": "<Form x=0 y=0/>"},
    {"name": "PVAD.PNG", "hex": "89504E470D0A1A0A"},
    {"name": "EMVCLESS.XML", "text": "<tlvtree ver=\"1.0\"/>", "crc": "698BA27C"}
  ]})";
}

// ---------------------------------------------------------------- FlowRig

FlowRig::FlowRig(const std::string &sim_bin, const std::string &kvx_bin, const std::string &script)
    : sim(sim_bin), dev(script), kvx_bin_(kvx_bin)
{
}

bool FlowRig::start(const std::string &scenario, const std::string &pravine_lines, const std::string &sections,
                    const std::vector<std::string> &env, const std::vector<std::string> &sim_extra)
{
    // The simulator has to be up before the configuration is written, because kalvex_ini() takes
    // its port.
    if (!sim.start(scenario, sim_extra))
        return false;
    // pravine_lines land in the [pravine] section because [kalvex] opens only after them. sections
    // follows that one, so it should begin with a header of its own.
    pv.set_ini("[pravine]\nport={port}\nsharedsecret=" + std::string(kSecret) + "\ndebug=true\n" + pravine_lines +
               kalvex_ini(sim) + sections);
    std::vector<std::string> e = dev.env();
    e.push_back("PRAVINE_TEST_FLOWS=real");
    // The caller's variables come last and so win over those set here.
    e.insert(e.end(), env.begin(), env.end());
    return pv.start({}, true, true, e);
}

Reply FlowRig::ask(Pairs p, const std::string &user, bool delay) const
{
    return kvx(kvx_bin_, pv.port(), pv.cert(), creds(std::move(p), user, delay));
}

Pairs FlowRig::creds(Pairs p, const std::string &user, bool delay) const
{
    // With delay false this starts as true and the flags stay as given. Otherwise an existing
    // p_flags of "x" becomes "x|delayresponse", and a request without p_flags gets a pair of its
    // own below.
    bool flagged = !delay;
    for (auto &[k, v] : p)
        if (k == "p_flags" && delay) {
            v += "|delayresponse";
            flagged = true;
        }
    if (!flagged)
        p.emplace_back("p_flags", "delayresponse");
    p.emplace_back("username", user);
    p.emplace_back("password", "pw");
    p.emplace_back("p_sharedsecret", kSecret);
    return p;
}

// Lists the operations whose names start with prefix in the order recorded, joined by blanks; an
// empty prefix takes them all.
std::string FlowRig::sim_ops(const std::string &prefix) const
{
    std::string out;
    for (const Sim::Record &r : sim.records())
        if (r.op.rfind(prefix, 0) == 0)
            out += (out.empty() ? "" : " ") + r.op;
    return out;
}

std::vector<Sim::Record> FlowRig::sim_records(const std::string &op) const
{
    std::vector<Sim::Record> out;
    for (const Sim::Record &r : sim.records())
        if (r.op == op)
            out.push_back(r);
    return out;
}

}  // namespace ptest
