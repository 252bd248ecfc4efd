// A scriptable payment-server peer for the client library's tests and
// benchmark: a TLS listener on loopback, run by a thread of its own, that
// splits the incoming bytes into STX/FS/ETX frames with a reader of its own
// (not the library's) and hands each frame to a handler, which answers,
// holds, drops or garbles as the test wants. The default handler echoes the
// request body as the answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/thread.h"
#include "kstd/tls.h"

namespace kvxtest {

// A key and self-signed certificate written as PEM files.
struct CertFiles {
    std::string key, cert;
};

// A fresh temporary directory, removed with everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes bytes to a file in the directory and returns its path.
    std::string write(const std::string &name, const std::string &bytes) const;

private:
    std::string path_;
};

// Generates a self-signed certificate for cn with the given subject
// alternative names into dir (files <stem>.key and <stem>.pem).
CertFiles make_cert(const TempDir &dir, const std::string &stem, const std::string &cn,
                    const std::vector<std::string> &dns, const std::vector<std::string> &ips);

struct Frame {
    uint64_t conn; // connection number, from 1
    std::string id;
    std::string body;
};

class Peer {
public:
    using Handler = std::function<void(Peer &peer, const Frame &frame)>;

    // Listens on 127.0.0.1 (a free port) with key and cert; with client_ca
    // the peer requires client certificates signed by it.
    Peer(const CertFiles &files, const std::string &client_ca = "");
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint32_t port() const { return port_; }

    // Replaces the handler (runs on the peer's thread).
    void set_handler(Handler h);
    static void echo(Peer &peer, const Frame &f);

    // Actions, from the handler or from any thread.
    void send(uint64_t conn, const std::string &bytes);
    void reply(uint64_t conn, const std::string &id, const std::string &body);
    void close(uint64_t conn);  // orderly (TLS close alert, then FIN)
    void close_all();

    // What came in so far.
    std::vector<Frame> frames() const;
    size_t frame_count() const;
    size_t connections() const; // accepted and handshaken
    std::string raw_bytes(uint64_t conn) const;
    // Waits until at least n frames came in (false on time-out).
    bool wait_frames(size_t n, int timeout_ms = 20000) const;
    bool wait_connections(size_t n, int timeout_ms = 20000) const;

private:
    struct Conn {
        uint64_t num;
        K_io_t *io;
        std::string in;
    };
    static void thread_main(void *arg);
    static void listener_event(K_io_t *io, int event, void *arg);
    static void conn_event(K_io_t *io, int event, void *arg);
    void on_conn(K_io_t *io, int event);
    void run_on_loop(std::function<void()> fn);
    Conn *find(uint64_t num);

    K_event_t *loop_ = nullptr;
    K_thread_t *thread_ = nullptr;
    K_io_t *listener_ = nullptr;
    K_tls_ctx_t *ctx_ = nullptr;
    uint32_t port_ = 0;
    std::map<K_io_t *, std::unique_ptr<Conn>> conns_; // peer thread only
    uint64_t next_conn_ = 1;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Handler handler_;
    std::vector<Frame> frames_;
    std::map<uint64_t, std::string> raw_;
    size_t connected_ = 0;
};

} // namespace kvxtest
