// Load client for pravine's STX framing over TLS: ping requests per second
// and their latency over N persistent connections, new full TLS handshakes
// per second, N idle connections held open, N peers that send without end
// and read none of their answers, or the latency of a ping while N peers
// flood. Used by load.sh; it is a measuring tool, not a Google Benchmark
// program.
//
//   pravine_load load HOST PORT CONNECTIONS SECONDS [THREADS]
//   pravine_load handshakes HOST PORT CONCURRENCY SECONDS
//   pravine_load idle HOST PORT CONNECTIONS HOLD_SECONDS
//   pravine_load flood HOST PORT CONNECTIONS MIB_EACH [KIND]
//   pravine_load fair HOST PORT CONNECTIONS SECONDS [KIND]
//
// KIND is what a flooding peer sends: "stray" bytes, each drawing an error
// answer (the default); 8-byte "pings", pipelined; one HTTP request whose
// "chunked" body never ends; or one STX "frame" that never ends. For fair
// only, a peer may instead send large requests, one at a time (the next
// once the answer came; a connection the server closed is opened again):
// "stxkeys4", an STX request of 4 MiB of distinct keys; near the 16 MiB cap
// "stxkeys" (distinct keys), "stxvalue" (one large value), "xmlelements"
// (an XML document of many elements), "xmlvalue" (one large element),
// XML documents of many nodes that are no element: "xmlpis" (processing
// instructions), "xmlcomments", "xmlcdata" (CDATA sections),
// "xmlattributes" (attributes of Trans); or "mixed", the first four near
// the cap taken by the peers in turn (bench/server/large_requests.h).
//
// flood: each connection sends up to MIB_EACH MiB and reads nothing; once
// the server takes no more of any of them (nothing taken for a second) or
// all is sent, it prints "held sent_mib MIN MAX TOTAL closed N" (N: the
// connections the server closed meanwhile) and waits for a line on
// standard input, then closes them all and prints "closed".
//
// fair: the connections flood for SECONDS, reading and dropping their
// answers (so the server never holds them back), while one more connection
// sends a ping, waits for its answer and sends the next 10 ms later; prints
// "probe pings N median_us M worst_us W flood_mib F failures E"; with large
// requests also "answered A refused_keys K busy B" (of the large requests:
// those answered, those refused past the bound of keys or of other XML
// nodes, those refused busy).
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
#include "large_requests.h"

namespace {

const char kPing[] = "\x02" "1\x1cPING\x03";

struct Worker;

struct Conn {
    Worker *w = nullptr;
    K_io_t *io = nullptr;
    uint64_t sent_us = 0;
    bool up = false;
    int pending = 0;
    uint64_t queued = 0; // flood: bytes given to the io
    bool ended = false;  // the server closed it
    size_t nth = 0;      // fair: the flooding peer's number
    std::string tail;    // fair, large requests: the end of the last read
};

// What a flooding peer sends: prefix once, then unit again and again; or,
// with requests, one of them (the peer's number modulo their count) at a
// time, the next once its answer came.
struct FloodKind {
    std::string prefix, unit;
    std::vector<std::string> requests;
};

bool flood_kind(const std::string &name, FloodKind *k)
{
    if (name == "stray") {
        *k = {"", std::string(256 << 10, 'x'), {}};
    } else if (name == "pings") {
        k->prefix.clear();
        k->unit.clear();
        while (k->unit.size() < (256u << 10))
            k->unit += kPing;
    } else if (name == "chunked") {
        k->prefix = "POST / HTTP/1.1\r\nHost: pravine\r\nTransfer-Encoding: chunked\r\n\r\n";
        k->unit.clear();
        while (k->unit.size() < (256u << 10))
            k->unit += "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    } else if (name == "frame") {
        *k = {std::string(1, '\x02') + "1\x1cp_action=ping\r\nfill=", std::string(256 << 10, 'x'), {}};
    } else {
        using large_requests::Shape;
        const struct {
            const char *name;
            Shape shape;
            size_t bytes;
            bool mixed; // one of the shapes of "mixed"
        } kLarge[] = {{"stxkeys4", Shape::StxKeys, 4 << 20, false},
                      {"stxkeys", Shape::StxKeys, large_requests::kNearCap, true},
                      {"stxvalue", Shape::StxValue, large_requests::kNearCap, true},
                      {"xmlelements", Shape::XmlElements, large_requests::kNearCap, true},
                      {"xmlvalue", Shape::XmlValue, large_requests::kNearCap, true},
                      {"xmlpis", Shape::XmlPis, large_requests::kNearCap, false},
                      {"xmlcomments", Shape::XmlComments, large_requests::kNearCap, false},
                      {"xmlcdata", Shape::XmlCdata, large_requests::kNearCap, false},
                      {"xmlattributes", Shape::XmlAttributes, large_requests::kNearCap, false}};
        *k = {};
        for (const auto &l : kLarge)
            if (name == l.name || (name == "mixed" && l.mixed))
                k->requests.push_back(large_requests::make(l.shape, l.bytes));
        return !k->requests.empty();
    }
    return true;
}

// How often text stands in seen, ending past its first after bytes (what
// was counted before).
size_t occurrences(const std::string &seen, const std::string &text, size_t after)
{
    size_t n = 0;
    for (size_t at = 0; (at = seen.find(text, at)) != std::string::npos; at += text.size())
        n += at + text.size() > after ? 1 : 0;
    return n;
}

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
    bool large = false; // fair: the peers send large requests
    uint64_t answered = 0, refused_keys = 0, busy = 0;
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
        if (mode == "flood")
            K_io_set_input_limit(c->io, 1); // its answers stay in the sockets
        if (mode == "fair")
            K_io_set_input_limit(c->io, 1 << 20);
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
            if (w->mode == "flood")
                return; // a peer that reads none of its answers
            if (w->mode == "fair") {
                char buf[65536];
                size_t got = 0;
                while (K_io_read(io, buf, sizeof buf, &got) == K_OK && got)
                    if (w->large)
                        w->answers(c, buf, got);
                return;
            }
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
            c->ended = true;
            if (w->mode == "handshakes")
                w->replace(c);
        }
    }

    // Counts the answers to a peer's large requests in what it read (STX
    // frames or XML documents; each answer may be split by reads): each
    // lets it send the next request.
    void answers(Conn *c, const char *data, size_t len)
    {
        const std::string seen = c->tail + std::string(data, len);
        const size_t old = c->tail.size();
        const size_t n = occurrences(seen, "\x03", old) + occurrences(seen, "</KalvexResp>", old);
        refused_keys += occurrences(seen, "Invalid parameter: more than ", old);
        busy += occurrences(seen, "Server busy", old);
        c->tail = seen.substr(seen.size() - std::min<size_t>(seen.size(), 32));
        answered += n;
        c->pending = n >= static_cast<size_t>(c->pending) ? 0 : c->pending - static_cast<int>(n);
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

size_t up_count(const std::vector<Worker *> &workers)
{
    size_t n = 0;
    for (Worker *w : workers)
        for (Conn *c : w->conns)
            n += c->up ? 1 : 0;
    return n;
}

size_t connections(const std::vector<Worker *> &workers)
{
    size_t n = 0;
    for (Worker *w : workers)
        n += w->conns.size();
    return n;
}

// Tops up what a flooding connection has waiting to go (up to each bytes
// in all): a few units wait in the io at most, what the server has not
// taken stays in the sockets. Whether there is more to send.
bool top_up(Conn *c, const FloodKind &k, uint64_t each)
{
    if (c->ended)
        return false;
    if (c->queued == 0 && !k.prefix.empty()) {
        K_io_write(c->io, k.prefix.data(), k.prefix.size(), nullptr);
        c->queued += k.prefix.size();
    }
    while (c->queued < each && K_io_pending_output(c->io) < 4 * k.unit.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(k.unit.size(), each - c->queued));
        if (K_io_write(c->io, k.unit.data(), n, nullptr) != K_OK)
            return false;
        c->queued += n;
    }
    return c->queued < each || K_io_pending_output(c->io) > 0;
}

// Each connection sends what kind says (stray bytes draw an error answer
// each, which it never reads) until each bytes are sent or the server takes
// no more of any connection for a second; then the connections are held
// until a line comes on standard input.
void flood(const std::vector<Worker *> &workers, uint64_t each, const FloodKind &kind)
{
    uint64_t last_progress = mono_us(), last_taken = 0;
    for (;;) {
        uint64_t taken = 0;
        bool all_sent = true;
        for (Worker *w : workers) {
            K_event_run_once(w->loop, 10);
            for (Conn *c : w->conns) {
                if (!c->up) {
                    all_sent = false;
                    continue;
                }
                top_up(c, kind, each);
                const uint64_t sent = K_io_output_sent(c->io);
                taken += sent;
                if (!c->ended && (c->queued < each || K_io_pending_output(c->io) > 0))
                    all_sent = false;
            }
        }
        const uint64_t now = mono_us();
        if (taken != last_taken) {
            last_taken = taken;
            last_progress = now;
        }
        // A connection not up yet is waited for as long as it takes.
        if (all_sent || (now - last_progress > 1000000 && up_count(workers) == connections(workers)))
            break;
    }
    uint64_t lo = UINT64_MAX, hi = 0, total = 0, ended = 0;
    for (Worker *w : workers)
        for (Conn *c : w->conns) {
            const uint64_t sent = K_io_output_sent(c->io);
            lo = std::min(lo, sent);
            hi = std::max(hi, sent);
            total += sent;
            ended += c->ended ? 1 : 0;
        }
    // What the connections took, in TLS records: about the bytes sent.
    std::printf("held sent_mib %.1f %.1f %.1f closed %llu\n", static_cast<double>(lo) / 1048576.0,
                static_cast<double>(hi) / 1048576.0, static_cast<double>(total) / 1048576.0,
                static_cast<unsigned long long>(ended));
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) {
    }
    for (Worker *w : workers) {
        for (Conn *c : w->conns) {
            K_io_destroy(c->io);
            delete c;
        }
        w->conns.clear();
        for (int i = 0; i < 10; i++)
            K_event_run_once(w->loop, 1);
    }
    std::printf("closed\n");
    std::fflush(stdout);
}

// The flooding connections (one worker) send what kind says, reading and
// dropping their answers, until stop; the probe connection (its own worker,
// on this thread) sends one ping at a time and times its answer.
void fair(Worker *flooders, Worker *probe, double seconds, const FloodKind &kind)
{
    std::atomic<bool> stop{false};
    uint64_t taken = 0; // sent on connections the server closed
    flooders->large = !kind.requests.empty();
    for (size_t i = 0; i < flooders->conns.size(); i++)
        flooders->conns[i]->nth = i;
    std::thread t([&] {
        while (!stop.load()) {
            K_event_run_once(flooders->loop, 10);
            for (size_t i = 0; i < flooders->conns.size(); i++) {
                Conn *&c = flooders->conns[i];
                if (!kind.requests.empty() && (!c || c->ended)) {
                    // Closed by the server (refused busy): another
                    // connection takes its place.
                    if (c) {
                        taken += K_io_output_sent(c->io);
                        K_io_destroy(c->io);
                        delete c;
                    }
                    if ((c = flooders->open()))
                        c->nth = i;
                }
                if (!c || !c->up)
                    continue;
                if (kind.requests.empty()) {
                    top_up(c, kind, UINT64_MAX);
                } else if (c->pending == 0) {
                    const std::string &r = kind.requests[c->nth % kind.requests.size()];
                    K_io_write(c->io, r.data(), r.size(), nullptr);
                    c->pending = 1;
                }
            }
        }
    });
    Conn *c = probe->conns.empty() ? nullptr : probe->conns[0];
    const uint64_t end = mono_us() + static_cast<uint64_t>(seconds * 1e6);
    while (c && !c->up && mono_us() < end)
        K_event_run_once(probe->loop, 50);
    while (c && c->up && !c->ended && mono_us() < end) {
        probe->ping(c);
        while (c->pending > 0 && !c->ended)
            K_event_run_once(probe->loop, 50);
        const uint64_t pause = mono_us() + 10000;
        while (mono_us() < pause)
            K_event_run_once(probe->loop, 10);
    }
    stop = true;
    t.join();
    // A connection that could not be opened again leaves its place.
    flooders->conns.erase(std::remove(flooders->conns.begin(), flooders->conns.end(), nullptr), flooders->conns.end());
    std::vector<uint32_t> lat = probe->lat_us;
    std::sort(lat.begin(), lat.end());
    for (Conn *f : flooders->conns)
        taken += K_io_output_sent(f->io);
    std::printf("probe pings %zu median_us %u worst_us %u flood_mib %.1f failures %llu", lat.size(),
                lat.empty() ? 0u : lat[lat.size() / 2], lat.empty() ? 0u : lat.back(),
                static_cast<double>(taken) / 1048576.0, static_cast<unsigned long long>(flooders->failures));
    if (flooders->large)
        std::printf(" answered %llu refused_keys %llu busy %llu", static_cast<unsigned long long>(flooders->answered),
                    static_cast<unsigned long long>(flooders->refused_keys),
                    static_cast<unsigned long long>(flooders->busy));
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s load|handshakes|idle HOST PORT N SECONDS [THREADS]\n"
                     "       %s flood HOST PORT N MIB_EACH [stray|pings|chunked|frame]\n"
                     "       %s fair HOST PORT N SECONDS [stray|pings|chunked|frame|stxkeys4|stxkeys|stxvalue|"
                     "xmlelements|xmlvalue|xmlpis|xmlcomments|xmlcdata|xmlattributes|mixed]\n",
                     argv[0], argv[0], argv[0]);
        return 1;
    }
    const std::string mode = argv[1], host = argv[2];
    const int port = std::atoi(argv[3]);
    const int n = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    FloodKind kind;
    if ((mode == "flood" || mode == "fair") &&
        (!flood_kind(argc > 6 ? argv[6] : "stray", &kind) || (mode == "flood" && !kind.requests.empty()))) {
        std::fprintf(stderr, "%s: unknown kind %s\n", argv[0], argv[6]);
        return 1;
    }
    if (mode == "fair") {
        Worker *flooders = make_worker(mode, host, port), *probe = make_worker("probe", host, port);
        for (int i = 0; i < n; i++)
            if (Conn *c = flooders->open())
                flooders->conns.push_back(c);
        if (Conn *c = probe->open())
            probe->conns.push_back(c);
        fair(flooders, probe, seconds, kind);
        delete flooders;
        delete probe;
        return 0;
    }
    const int threads = mode == "flood" ? 1 : std::max(1, std::min(n, argc > 6 ? std::atoi(argv[6]) : 4));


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
    } else if (mode == "flood") {
        flood(workers, static_cast<uint64_t>(seconds * 1048576.0), kind);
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
