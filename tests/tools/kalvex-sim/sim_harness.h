// Test harness for kalvex-sim: temporary directories, the simulator as a
// separate process on an ephemeral port, and a small TLS client on kstd and
// the shared STX codec that sends requests and collects the answer frames.
#ifndef KALVEX_SIM_TEST_HARNESS_H
#define KALVEX_SIM_TEST_HARNESS_H

#include <sys/types.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kstd/containers.h"
#include "kstd/event.h"
#include "kstd/io.h"

namespace simtest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
// Runs a shell command; returns its standard output and error, *status the
// exit code.
std::string run_command(const std::string &cmd, int *status = nullptr);

// kalvex-sim started with arguments; its first line "port N" read.
class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Starts the program and waits (up to 60 s) for its port line. false
    // when it ended first; *err then holds its standard error.
    bool start(const std::vector<std::string> &args, std::string *err);
    // Sends SIGTERM and waits for the end; the exit code (-1 when killed
    // by a signal or not started).
    int stop();
    // Exit code of a program expected to end by itself (waits up to 60 s).
    int wait_exit();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string stderr_text() const;
    // The lines the program printed after the port line ("cert ...", "ca ...").
    const std::vector<std::string> &info() const { return info_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::string err_path_;
    std::vector<std::string> info_;
};

// One answer frame as the client saw it.
struct Reply {
    bool malformed = false;          // the reader refused the bytes
    std::string error;               // its text ("Missing FS", ...)
    std::string id;
    bool raw = false;                // raw text (first body line without '=')
    std::string body;
    std::map<std::string, std::string> kv; // keys in lower case

    std::string get(const std::string &key) const;
    bool has(const std::string &key) const { return kv.count(key) != 0; }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A TLS client of the simulator on its own event loop, driven by the test
// thread while it waits.
class SimClient {
public:
    // Connects to 127.0.0.1:port and checks the server against ca (a PEM
    // file or a CA directory) under the name "localhost". A client
    // certificate is presented when key and cert are given.
    SimClient(int port, const std::string &ca, const std::string &key = "", const std::string &cert = "");
    ~SimClient();
    SimClient(const SimClient &) = delete;
    SimClient &operator=(const SimClient &) = delete;

    // Waits for the handshake; false when the connection ended instead.
    bool wait_connected();
    void send(const std::string &id, const Pairs &pairs);
    void send_bytes(const std::string &bytes);
    // Waits until everything sent has left for the server (or the
    // connection ended); false on time-out.
    bool flush(int timeout_s = 60);
    // The next frame (or malformed notice); nothing when none came within
    // timeout_s or the connection ended.
    std::optional<Reply> next(int timeout_s = 60);
    // send, then the next frame (which must carry the id).
    Reply call(const std::string &id, const Pairs &pairs);
    // Waits until the server closed the connection.
    bool wait_closed(int timeout_s = 60);
    // Handles what has already arrived (answers, the end of the connection)
    // without waiting for more.
    void poll();
    bool closed() const { return closed_; }
    const std::string &error() const { return error_; }

private:
    static void on_event(K_io_t *io, int event, void *arg);
    bool run_until(int timeout_s, bool (SimClient::*done)() const);
    bool has_reply() const { return !replies_.empty() || closed_; }
    bool is_closed() const { return closed_; }
    bool is_up() const { return connected_ || closed_; }
    bool is_flushed() const { return closed_ || K_io_pending_output(io_) == 0; }

    K_event_t *loop_ = nullptr;
    K_io_t *io_ = nullptr;
    K_parser_t *in_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
    std::string error_;
    std::deque<Reply> replies_;
};

// The credentials every request of the tests carries.
Pairs with_user(Pairs pairs, const std::string &user = "acme:clerk", const std::string &password = "pw");

}  // namespace simtest

#endif
