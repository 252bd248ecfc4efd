// Scriptable TLS payment-server peer for tests and the benchmark.
#include "test_peer.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "kstd/common.h"

namespace kvxtest {

// create_directory returns false when the path already exists, so a clash of random numbers just
// draws another one. path_ stays empty until a directory has really been created, which ends the
// loop.
TempDir::TempDir()
{
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); i++) {
        auto p = std::filesystem::temp_directory_path() / ("kalvex-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(p))
            path_ = p.string();
    }
    if (path_.empty())
        throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal through ec instead of throwing, since an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &bytes) const
{
    std::string p = file(name);
    FILE *f = std::fopen(p.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + p);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return p;
}

CertFiles make_cert(const TempDir &dir, const std::string &stem, const std::string &cn,
                    const std::vector<std::string> &dns, const std::vector<std::string> &ips)
{
    // These arrays only borrow the character pointers of dns and ips, so both vectors must stay
    // unchanged until the certificate has been generated.
    std::vector<const char *> d, i;
    for (const auto &s : dns)
        d.push_back(s.c_str());
    for (const auto &s : ips)
        i.push_back(s.c_str());
    K_tls_cert_params_t p{};
    p.common_name = cn.c_str();
    p.dns_names = d.data();
    p.dns_count = d.size();
    p.ip_addresses = i.data();
    p.ip_count = i.size();
    char *key = nullptr, *cert = nullptr;
    if (K_tls_make_selfsigned(&p, &key, &cert) != K_OK)
        throw std::runtime_error(std::string("certificate: ") + K_tls_last_error());
    CertFiles f{dir.file(stem + ".key"), dir.file(stem + ".pem")};
    K_tls_write_pem_file(f.key.c_str(), key, 1);
    K_tls_write_pem_file(f.cert.c_str(), cert, 0);
    K_free(key);
    K_free(cert);
    return f;
}

Peer::Peer(const CertFiles &files, const std::string &client_ca) : handler_(echo)
{
    if (K_tls_server_ctx_create(&ctx_, files.key.c_str(), files.cert.c_str()) != K_OK)
        throw std::runtime_error(std::string("server context: ") + K_tls_last_error());
    if (!client_ca.empty() && K_tls_ctx_set_ca_file(ctx_, client_ca.c_str()) != K_OK)
        throw std::runtime_error(std::string("client CA: ") + K_tls_last_error());
    loop_ = K_event_create(0);
    // Port 0 lets the system pick a free port; the number it chose is read back below for port().
    if (K_io_net_server_create(&listener_, "127.0.0.1", 0, K_NET_IPV4) != K_OK)
        throw std::runtime_error(std::string("listen: ") + K_io_last_create_error());
    K_io_add_tls_server(listener_, ctx_);
    port_ = static_cast<uint32_t>(K_io_local_port(listener_));
    K_event_io_add(loop_, listener_, listener_event, this);
    // The thread starts last because it uses loop_ and this at once; the listener is registered by
    // then.
    K_thread_create(&thread_, thread_main, this);
}

Peer::~Peer()
{
    // The loop is stopped and its thread joined first. Only then may this thread touch conns_,
    // which has no lock. The loop itself outlives the connections and the listener registered on
    // it.
    K_event_done(loop_);
    K_thread_join(thread_);
    for (auto &[io, c] : conns_)
        K_io_destroy(io);
    conns_.clear();
    K_io_destroy(listener_);
    K_event_poll(loop_);
    K_event_destroy(loop_);
    K_tls_ctx_destroy(ctx_);
}

void Peer::thread_main(void *arg)
{
    K_event_run(static_cast<Peer *>(arg)->loop_);
}

void Peer::set_handler(Handler h)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(h);
}

void Peer::echo(Peer &peer, const Frame &f)
{
    peer.reply(f.conn, f.id, f.body);
}

// On the loop thread fn runs before this returns; from any other thread it is only queued, so the
// caller can't assume it has happened yet. This keeps conns_ confined to one thread without a
// lock.
void Peer::run_on_loop(std::function<void()> fn)
{
    if (K_event_is_loop_thread(loop_)) {
        fn();
        return;
    }
    auto *heap = new std::function<void()>(std::move(fn));
    K_event_queue_task(
        loop_,
        [](K_event_t *, void *arg) {
            auto *f = static_cast<std::function<void()> *>(arg);
            (*f)();
            delete f;
        },
        heap);
}

// Loop thread only, as it walks conns_. Null means the connection has already gone, and callers
// then do nothing.
Peer::Conn *Peer::find(uint64_t num)
{
    for (auto &[io, c] : conns_)
        if (c->num == num)
            return c.get();
    return nullptr;
}

void Peer::send(uint64_t conn, const std::string &bytes)
{
    // The bytes are captured by value because the caller's string may be gone when a queued task
    // runs. The connection is captured by number for the same reason: a Conn pointer could dangle.
    run_on_loop([this, conn, bytes] {
        if (Conn *c = find(conn))
            K_io_write(c->io, bytes.data(), bytes.size(), nullptr);
    });
}

void Peer::reply(uint64_t conn, const std::string &id, const std::string &body)
{
    // For example, id "7" and body "ok" go out as 02 '7' 1C 'o' 'k' 03. Nothing is escaped, so a
    // 03 inside the body ends the frame early for the reader.
    send(conn, "\x02" + id + "\x1c" + body + "\x03");
}

void Peer::close(uint64_t conn)
{
    run_on_loop([this, conn] {
        if (Conn *c = find(conn))
            K_io_disconnect(c->io);
    });
}

void Peer::close_all()
{
    run_on_loop([this] {
        for (auto &[io, c] : conns_)
            K_io_disconnect(io);
    });
}

std::vector<Frame> Peer::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t Peer::frame_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

size_t Peer::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string Peer::raw_bytes(uint64_t conn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = raw_.find(conn);
    return it == raw_.end() ? std::string() : it->second;
}

bool Peer::wait_frames(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers the peer's whole life, not the time since the call: after three frames,
    // waiting for 3 returns at once, and waiting for the next one needs 4.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
}

bool Peer::wait_connections(size_t n, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // connected_ doesn't drop on a disconnect, so a reconnecting client counts twice.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return connected_ >= n; });
}

void Peer::listener_event(K_io_t *io, int event, void *arg)
{
    Peer *p = static_cast<Peer *>(arg);
    if (event != K_IO_EVENT_ACCEPT)
        return;
    K_io_t *client = nullptr;
    while (K_io_accept(io, &client) == K_OK) {
        auto c = std::make_unique<Conn>();
        // Numbers aren't reused, so a late send to a closed connection can't reach a newer one.
        c->num = p->next_conn_++;
        c->io = client;
        // Large requests (20 MiB and more) are read whole.
        K_io_set_input_limit(client, static_cast<size_t>(80) << 20);
        // The entry must exist before events are registered, since on_conn ignores a connection it
        // can't find.
        p->conns_.emplace(client, std::move(c));
        K_event_io_add(p->loop_, client, conn_event, p);
    }
}

void Peer::conn_event(K_io_t *io, int event, void *arg)
{
    static_cast<Peer *>(arg)->on_conn(io, event);
}

void Peer::on_conn(K_io_t *io, int event)
{
    auto it = conns_.find(io);
    if (it == conns_.end())
        return;
    Conn *c = it->second.get();
    if (event == K_IO_EVENT_CONNECTED) {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_++;
        cv_.notify_all();
        return;
    }
    if (event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) {
        // Erasing frees c along with any partial frame in c->in, so nothing may use it afterwards.
        // raw_ keeps its bytes, so tests can still read them.
        K_io_destroy(io);
        conns_.erase(it);
        return;
    }
    if (event != K_IO_EVENT_READ)
        return;
    char buf[65536];
    size_t got = 0;
    std::string fresh;
    while (K_io_read(io, buf, sizeof buf, &got) == K_OK && got > 0)
        fresh.append(buf, got);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        raw_[c->num] += fresh;
    }
    c->in += fresh;
    // Frames: STX id FS body ETX; stray bytes before an STX are skipped.
    for (;;) {
        size_t stx = c->in.find('\x02');
        if (stx == std::string::npos) {
            c->in.clear();
            break;
        }
        size_t etx = c->in.find('\x03', stx);
        if (etx == std::string::npos) {
            // The incomplete frame stays buffered from its STX on, to be completed by a later
            // read.
            c->in.erase(0, stx);
            break;
        }
        // With "xx" 02 "7" 1C "ok" 03, stx is 2 and etx is 7, so inner is the 4 bytes between them
        // and 8 bytes leave the buffer.
        std::string inner = c->in.substr(stx + 1, etx - stx - 1);
        c->in.erase(0, etx + 1);
        size_t fs = inner.find('\x1c');
        // Only the first FS splits, so later ones stay in the body; without one, everything is the
        // id.
        Frame f{c->num, fs == std::string::npos ? inner : inner.substr(0, fs),
                fs == std::string::npos ? std::string() : inner.substr(fs + 1)};
        // The handler is copied under the lock but called outside it, so it may call set_handler
        // or frames() without deadlocking. Waiters can wake before the handler has run.
        Handler h;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(f);
            h = handler_;
            cv_.notify_all();
        }
        if (h)
            h(*this, f);
        // c is looked up again because the handler may have closed connections; if the entry has
        // gone, c dangles and the loop must not continue.
        if (conns_.find(io) == conns_.end())
            return;
    }
}

} // namespace kvxtest
