// Load client for pravine's STX framing over TLS: ping requests per second
// and their latency over N persistent connections, new full TLS handshakes
// per second, or N idle connections held open. Used by load.sh; it is a
// measuring tool, not a Google Benchmark program.
//
//   pravine_load load HOST PORT CONNECTIONS SECONDS [THREADS]
//   pravine_load handshakes HOST PORT CONCURRENCY SECONDS
//   pravine_load idle HOST PORT CONNECTIONS HOLD_SECONDS
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/time.h"
#include "kstd/tls.h"

namespace {

const char kPing[] = "\x02" "1\x1cPING\x03";

struct Worker;

struct Conn {
    Worker *w = nullptr;
    K_io_t *io = nullptr;
    uint64_t sent_us = 0;
    bool up = false;
    int pending = 0;
};



uint64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct Worker {
    K_event_t *loop = nullptr;
    K_tls_ctx_t *ctx = nullptr;
    std::string host;
    int port = 0;
    std::string mode;
    std::vector<Conn *> conns;
    std::vector<uint32_t> lat_us;
    uint64_t done = 0, handshakes = 0, failures = 0, connected = 0;
    uint64_t end_us = 0;
    bool measuring = true;

    Conn *open()
    {
        auto *c = new Conn;
        c->w = this;
        if (K_io_net_client_create(&c->io, nullptr, host.c_str(), static_cast<uint32_t>(port), K_NET_ANY) != K_OK ||
            K_io_add_tls_client(c->io, ctx, nullptr) != K_OK) {
            failures++;
            delete c;
            return nullptr;
        }
        K_event_io_add(loop, c->io, on_event, c);
        return c;
    }

    void ping(Conn *c)
    {
        c->sent_us = mono_us();
        c->pending++;
        K_io_write(c->io, kPing, sizeof kPing - 1, nullptr);
    }

    static void on_event(K_io_t *io, int event, void *arg)
    {
        auto *c = static_cast<Conn *>(arg);
        Worker *w = c->w;
        if (event == K_IO_EVENT_CONNECTED) {
            c->up = true;
            w->connected++;
            if (w->mode == "handshakes") {
                w->handshakes++;
                w->replace(c);
                return;
            }
            if (w->mode == "load")
                w->ping(c);
        } else if (event == K_IO_EVENT_READ) {
            char buf[4096];
            size_t got = 0;
            while (K_io_read(io, buf, sizeof buf, &got) == K_OK && got) {
                for (size_t i = 0; i < got; i++)
                    if (buf[i] == '\x03' && c->pending > 0) {
                        c->pending--;
                        const uint64_t t = mono_us();
                        if (w->measuring) {
                            w->done++;
                            w->lat_us.push_back(static_cast<uint32_t>(t - c->sent_us));
                        }
                        if (w->mode == "load" && t < w->end_us)
                            w->ping(c);
                    }
            }
        } else if (event == K_IO_EVENT_ERROR || event == K_IO_EVENT_DISCONNECTED) {
            w->failures++;
            if (w->mode == "handshakes")
                w->replace(c);
        }
    }

    void replace(Conn *c)
    {
        auto it = std::find(conns.begin(), conns.end(), c);
        K_io_destroy(c->io);
        delete c;
        if (it != conns.end())
            conns.erase(it);
        if (mono_us() < end_us)
            if (Conn *n = open())
                conns.push_back(n);
    }

    void run_until(uint64_t until)
    {
        while (mono_us() < until)
            K_event_run_once(loop, 50);
    }

    ~Worker()
    {
        for (Conn *c : conns) {
            K_io_destroy(c->io);
            delete c;
        }
        conns.clear();
        for (int i = 0; i < 10; i++)
            K_event_run_once(loop, 1);
        K_event_destroy(loop);
        K_tls_ctx_destroy(ctx);
    }
};

Worker *make_worker(const std::string &mode, const std::string &host, int port)
{
    auto *w = new Worker;
    w->mode = mode;
    w->host = host;
    w->port = port;
    w->loop = K_event_create(0);
    K_tls_client_ctx_create(&w->ctx, K_TLS_VERIFY_NONE);
    return w;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s load|handshakes|idle HOST PORT N SECONDS [THREADS]\n", argv[0]);
        return 1;
    }
    const std::string mode = argv[1], host = argv[2];
    const int port = std::atoi(argv[3]);
    const int n = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    const int threads = std::max(1, std::min(n, argc > 6 ? std::atoi(argv[6]) : 4));


    std::vector<Worker *> workers;
    for (int t = 0; t < threads; t++)
        workers.push_back(make_worker(mode, host, port));
    for (int i = 0; i < n; i++)
        if (Conn *c = workers[static_cast<size_t>(i % threads)]->open())
            workers[static_cast<size_t>(i % threads)]->conns.push_back(c);

    const uint64_t start = mono_us();
    const uint64_t len = static_cast<uint64_t>(seconds * 1e6);
    if (mode == "idle") {
        // Connect all, one ping each, then hold them open.
        const uint64_t deadline = start + 60000000u;
        std::vector<std::thread> ths;
        for (Worker *w : workers)
            ths.emplace_back([w, deadline, per = (n + threads - 1) / threads] {
                w->end_us = deadline;
                while (mono_us() < deadline && w->connected < static_cast<uint64_t>(std::min<int>(per, static_cast<int>(w->conns.size()))))
                    K_event_run_once(w->loop, 50);
                for (Conn *c : w->conns)
                    if (c->up)
                        w->ping(c);
                while (mono_us() < deadline && w->done < w->connected)
                    K_event_run_once(w->loop, 50);
            });
        for (auto &t : ths)
            t.join();
        uint64_t connected = 0, answered = 0;
        for (Worker *w : workers) {
            connected += w->connected;
            answered += w->done;
        }
        std::printf("idle connections %llu answered %llu\n", static_cast<unsigned long long>(connected),
                    static_cast<unsigned long long>(answered));
        std::fflush(stdout);
        std::vector<std::thread> hold;
        const uint64_t until = mono_us() + len;
        for (Worker *w : workers)
            hold.emplace_back([w, until] { w->run_until(until); });
        for (auto &t : hold)
            t.join();
    } else {
        std::vector<std::thread> ths;
        for (Worker *w : workers) {
            w->end_us = start + len;
            ths.emplace_back([w, start, len] { w->run_until(start + len + 200000); });
        }
        for (auto &t : ths)
            t.join();
        const double secs = static_cast<double>(mono_us() - start) / 1e6;
        uint64_t done = 0, hs = 0, fails = 0;
        std::vector<uint32_t> lat;
        for (Worker *w : workers) {
            done += w->done;
            hs += w->handshakes;
            fails += w->failures;
            lat.insert(lat.end(), w->lat_us.begin(), w->lat_us.end());
        }
        if (mode == "load") {
            std::sort(lat.begin(), lat.end());
            auto pct = [&lat](double p) {
                return lat.empty() ? 0u : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
            };
            std::printf("requests %llu rps %.0f p50_us %u p99_us %u failures %llu\n",
                        static_cast<unsigned long long>(done), static_cast<double>(done) / (len / 1e6), pct(0.50),
                        pct(0.99), static_cast<unsigned long long>(fails));
        } else {
            std::printf("handshakes %llu per_s %.0f failures %llu seconds %.2f\n", static_cast<unsigned long long>(hs),
                        static_cast<double>(hs) / secs, static_cast<unsigned long long>(fails), secs);
        }
    }
    for (Worker *w : workers)
        delete w;
    return 0;
}
