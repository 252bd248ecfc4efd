// Sales through pravine: the built server beside kalvex-sim (the payment
// server) and scripted test devices (kdevices' `scripted_test` type, in
// the server's own process) that answer at once, so that what is measured
// is pravine's own work. Reports, per number of devices selling at once
// (one persistent TLS connection each, STX framing, `delayresponse` so the
// answer comes once the device is closed, `deviceonly` so that the sales
// do not queue for the one on-screen dialog):
//   - sales per second and the latency the POS sees (median, p99);
//   - pravine's own CPU time per sale: the run time of all its threads from
//     /proc/PID/task/*/schedstat (nanoseconds), read before and after each
//     sale when one device sells, divided by the sales otherwise; with one
//     device, each thread's share and how often it went to sleep and was
//     woken (voluntary context switches), and the same per second idle;
//   - pravine's resident memory before and after a long run of sales.
// With --dialog the sales take the on-screen dialog as scripts/run.sh's do
// (no `deviceonly`), one device at a time (the one dialog serves one sale).
// With --rba the sales run as scripts/run.sh ships them: the dialog shown on
// Qt's offscreen platform and an RBA terminal played by kdsim on a
// pseudo-terminal, with the scenario run.sh writes (read from the script),
// one sale at a time; the CPU per sale is reported per thread of pravine.
// The clients are a few threads with an event loop each, holding the
// connections. It is a measuring tool, run by hand (bench/README.md); a
// short run with --smoke checks that every sale is approved.
//
//   pravine_sales [--action sale|deviceinfo] [--devices 1,8,64] [--sales N]
//                 [--memory-sales N] [--warmup N] [--smoke] [--dialog | --rba]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kstd/buf.h"
#include "kstd/containers.h"
#include "kstd/event.h"
#include "kstd/io.h"
#include "kstd/time.h"
#include "kstd/tls.h"
#include "pravine/stx_codec.h"
#include "pravine_harness.h"

using namespace ptest;

namespace {

// The device's answers: a contact chip card that goes online; the payment
// server approves it.
const char kScript[] = R"({
  "model": "Bench lane", "manufacturer": "Pravine bench",
  "capabilities": ["EMV"],
  "serialnum": "BENCH0001",
  "ops": {
    "*": {},
    "payment_start": {"default": {"dict": {
      "icc": "4F07A00000000310105A0847617390010100105F24032812315F2A0208405F3401019F02060000000010009F0607A00000000310109F1A0208409F2701809F2608A1B2C3D4E5F607189F3602000157134761739001010010D28122011234567800000F",
      "needcontinue": "yes"}}},
    "payment_continue": {"default": {"dict": {"needcomplete": "yes", "goonline": "yes"}}},
    "payment_complete": {"default": {"dict": {"icc": "9F270140"}}}
  }
})";

struct Options {
    std::string action = "sale";
    std::vector<int> devices = {1, 8, 64};
    // -1: the mode's default (see main).
    int sales = -1;
    int memory_sales = -1;
    int warmup = -1;
    bool smoke = false;
    bool dialog = false;
    bool rba = false;  // run.sh's configuration: the dialog and the RBA terminal simulator
};

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// One figure per thread of pid, read by take from the thread's /proc
// directory, keyed by its name and id (the main thread, which runs the
// dialog's loop, as "main"; the others are unnamed).
template <typename Take>
std::map<std::string, uint64_t> per_thread(pid_t pid, Take take)
{
    std::map<std::string, uint64_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string t = dir + "/" + e->d_name;
        std::ifstream comm(t + "/comm");
        std::string name;
        std::getline(comm, name);
        out[std::to_string(pid) == e->d_name ? "main" : name + " " + e->d_name] += take(t);
    }
    closedir(d);
    return out;
}

// Run time of each thread of pid (ns), from schedstat.
std::map<std::string, uint64_t> thread_cpu(pid_t pid)
{
    return per_thread(pid, [](const std::string &t) {
        std::ifstream ss(t + "/schedstat");
        uint64_t ns = 0;
        ss >> ns;
        return ns;
    });
}

// How often each thread of pid went to sleep and was woken (voluntary
// context switches).
std::map<std::string, uint64_t> thread_wakeups(pid_t pid)
{
    return per_thread(pid, [](const std::string &t) {
        std::ifstream st(t + "/status");
        uint64_t n = 0;
        for (std::string line; std::getline(st, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                n = std::strtoull(line.c_str() + 24, nullptr, 10);
        return n;
    });
}

// Per thread, what b has more than a.
std::map<std::string, uint64_t> growth(const std::map<std::string, uint64_t> &a, const std::map<std::string, uint64_t> &b)
{
    std::map<std::string, uint64_t> out;
    for (const auto &[name, n] : b) {
        auto it = a.find(name);
        out[name] = n - (it == a.end() ? 0 : it->second);
    }
    return out;
}

uint64_t process_cpu(pid_t pid)
{
    uint64_t sum = 0;
    for (const auto &[name, ns] : thread_cpu(pid))
        sum += ns;
    return sum;
}

// The child of this process whose command is comm (kalvex-sim), or -1.
pid_t child_named(const std::string &comm)
{
    DIR *d = opendir("/proc");
    pid_t found = -1;
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(st, line))
            continue;
        // pid (comm) state ppid ...
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && line.substr(open + 1, close - open - 1) == comm)
            found = static_cast<pid_t>(std::atol(e->d_name));
    }
    if (d)
        closedir(d);
    return found;
}

// CPU time of this process (the bench's clients), ns.
uint64_t self_cpu()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000u +
           static_cast<uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000u;
}

// VmRSS and RssAnon in kB.
std::pair<long, long> rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    long rss = 0, anon = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::atol(line.c_str() + 6);
        else if (line.rfind("RssAnon:", 0) == 0)
            anon = std::atol(line.c_str() + 8);
    }
    return {rss, anon};
}

double pct(std::vector<uint64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

// One device's connection: it sends a sale, waits for the answer, sends the
// next, until the run's sales are taken.
struct RunState {
    std::atomic<int> left{0};
    bool per_sale_cpu = false;
    pid_t pid = -1;
};

struct Lane {
    RunState *run = nullptr;
    K_io_t *io = nullptr;
    std::string frame, in;
    uint64_t sent_ns = 0, cpu0 = 0;
    bool up = false, done = false;
    std::vector<uint64_t> latency_ns, cpu_ns;
    int failures = 0;
    std::string first_failure;

    void fail(const std::string &why)
    {
        if (failures++ == 0)
            first_failure = why;
    }
    void send()
    {
        if (run->left.fetch_sub(1) <= 0) {
            done = true;
            return;
        }
        if (run->per_sale_cpu)
            cpu0 = process_cpu(run->pid);
        sent_ns = now_ns();
        K_io_write(io, frame.data(), frame.size(), nullptr);
    }
    static void on_event(K_io_t *io, int event, void *arg)
    {
        auto *l = static_cast<Lane *>(arg);
        if (event == K_IO_EVENT_CONNECTED && !l->up) {
            l->up = true;
            l->send();
        } else if (event == K_IO_EVENT_READ) {
            char buf[16384];
            size_t got = 0;
            while (K_io_read(io, buf, sizeof buf, &got) == K_OK && got)
                l->in.append(buf, got);
            if (l->in.find(static_cast<char>(ETX_BYTE)) == std::string::npos)
                return;
            const uint64_t t = now_ns();
            if (l->run->per_sale_cpu)
                l->cpu_ns.push_back(process_cpu(l->run->pid) - l->cpu0);
            l->latency_ns.push_back(t - l->sent_ns);
            const std::vector<Reply> r = parse_frames(l->in);
            if (r.empty() || r[0].get("p_errorcode") != "SUCCESS")
                l->fail(r.empty() ? l->in : r[0].body);
            l->in.clear();
            l->send();
        } else if ((event == K_IO_EVENT_DISCONNECTED || event == K_IO_EVENT_ERROR) && !l->done) {
            l->fail("connection closed");
            l->done = true;
        }
    }
};

class Bench {
public:
    explicit Bench(const Options &o) : o_(o) {}

    bool start()
    {
        if (!sim_.start())
            return fail("kalvex-sim did not start");
        std::vector<std::string> env;
        if (o_.rba) {
            const std::string scenario = run_sh_scenario();
            if (scenario.empty())
                return fail("no terminal scenario found in " RUN_SH);
            if (!terminal_.start(scenario, true))
                return fail("the RBA terminal simulator did not start: " + terminal_.err());
        } else {
            write_file(dir_.sub("script.json"), kScript);
            env.push_back("KD_SCRIPTED_TEST_SCRIPT=" + dir_.sub("script.json"));
        }
        pv_.set_ini("[pravine]\nport={port}\n" + kalvex_ini(sim_));
        if (!pv_.start({}, false, true, env))
            return fail("pravine did not start: " + pv_.log());
        pid_ = pv_.proc().pid();
        sim_pid_ = child_named("kalvex-sim");
        return true;
    }

    int stop()
    {
        const int code = pv_.stop();
        sim_.stop();
        return code;
    }

    pid_t pid() const { return pid_; }

    Pairs request(int device) const
    {
        Pairs p = {{"p_action", o_.action == "sale" ? "txnrequest" : o_.action},
                   {"username", "acme:clerk"},
                   {"password", "pw"},
                   {"p_device", o_.rba ? "SER:" + terminal_.path() : "SER:/dev/scripted" + std::to_string(device)},
                   {"p_devicetype", o_.rba ? "ingenico_rba" : "scripted_test"},
                   {"p_flags", o_.dialog || o_.rba ? "delayresponse" : "delayresponse|deviceonly"}};
        if (o_.action == "sale") {
            p.emplace_back("action", "sale");
            p.emplace_back("amount", "10.00");
        }
        return p;
    }

    // n devices selling at once, total sales between them; per_sale_cpu
    // reads pravine's CPU time around each sale (one device only).
    struct Run {
        int sales = 0, failures = 0;
        double seconds = 0;
        uint64_t cpu_ns = 0, sim_cpu_ns = 0, client_cpu_ns = 0;
        std::vector<uint64_t> latency_ns, cpu_per_sale_ns;
        std::string first_failure;
    };
    Run run(int n, int total, bool per_sale_cpu)
    {
        RunState state;
        state.left = total;
        state.per_sale_cpu = per_sale_cpu;
        state.pid = pid_;
        std::vector<Lane> lanes(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            Lane &l = lanes[static_cast<size_t>(i)];
            l.run = &state;
            K_hash_dict_t *d = K_hash_dict_create(0);
            for (const auto &[k, v] : request(i))
                K_hash_dict_insert(d, k.c_str(), v.c_str());
            K_buf_t *out = K_buf_create(256);
            stx_frame_write(out, "1", 1, d, nullptr, 0, 0, nullptr);
            l.frame.assign(reinterpret_cast<const char *>(K_buf_data(out)), K_buf_len(out));
            K_buf_destroy(out);
            K_hash_dict_destroy(d);
        }
        const uint64_t cpu0 = process_cpu(pid_), sim0 = process_cpu(sim_pid_), self0 = self_cpu(), t0 = now_ns();
        // A few client threads, each with its event loop and its share of
        // the connections, so that the clients cost little beside pravine.
        const int nthreads = std::min(n, 4);
        std::vector<std::thread> threads;
        for (int w = 0; w < nthreads; w++)
            threads.emplace_back([this, w, n, nthreads, &lanes] {
                K_event_t *loop = K_event_create(0);
                K_tls_ctx_t *ctx = nullptr;
                K_tls_client_ctx_create(&ctx, K_TLS_VERIFY_FULL);
                K_tls_ctx_set_ca_file(ctx, pv_.cert().c_str());
                std::vector<Lane *> mine;
                for (int i = w; i < n; i += nthreads) {
                    Lane *l = &lanes[static_cast<size_t>(i)];
                    if (K_io_net_client_create(&l->io, nullptr, "127.0.0.1", static_cast<uint32_t>(pv_.port()),
                                               K_NET_ANY) != K_OK ||
                        K_io_add_tls_client(l->io, ctx, "localhost") != K_OK) {
                        l->fail("no connection");
                        l->done = true;
                        continue;
                    }
                    K_event_io_add(loop, l->io, Lane::on_event, l);
                    mine.push_back(l);
                }
                // An answer takes well under a minute; a lane that waits
                // longer has failed.
                uint64_t last = now_ns(), seen = 0;
                for (;;) {
                    K_event_run_once(loop, 50);
                    uint64_t answers = 0;
                    bool all_done = true;
                    for (Lane *l : mine) {
                        answers += l->latency_ns.size();
                        all_done = all_done && l->done;
                    }
                    if (all_done)
                        break;
                    if (answers != seen) {
                        seen = answers;
                        last = now_ns();
                    } else if (now_ns() - last > 60000000000ull) {
                        for (Lane *l : mine)
                            if (!l->done)
                                l->fail("no answer within 60 s");
                        break;
                    }
                }
                for (Lane *l : mine)
                    K_io_destroy(l->io);
                for (int i = 0; i < 5; i++)
                    K_event_run_once(loop, 1);
                K_event_destroy(loop);
                K_tls_ctx_destroy(ctx);
            });
        for (auto &t : threads)
            t.join();
        Run out;
        out.seconds = static_cast<double>(now_ns() - t0) / 1e9;
        out.cpu_ns = process_cpu(pid_) - cpu0;
        out.sim_cpu_ns = process_cpu(sim_pid_) - sim0;
        out.client_cpu_ns = self_cpu() - self0;
        for (Lane &l : lanes) {
            out.sales += static_cast<int>(l.latency_ns.size());
            out.failures += l.failures;
            if (out.first_failure.empty())
                out.first_failure = l.first_failure;
            out.latency_ns.insert(out.latency_ns.end(), l.latency_ns.begin(), l.latency_ns.end());
            out.cpu_per_sale_ns.insert(out.cpu_per_sale_ns.end(), l.cpu_ns.begin(), l.cpu_ns.end());
        }
        return out;
    }

private:
    bool fail(const std::string &why)
    {
        std::fprintf(stderr, "pravine_sales: %s\n", why.c_str());
        return false;
    }

    // The terminal's scenario as scripts/run.sh writes it: the text between
    // its "<<'JSON'" and the closing "JSON" line.
    static std::string run_sh_scenario()
    {
        std::ifstream in(RUN_SH);
        std::string out;
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (!inside) {
                inside = line.find("<<'JSON'") != std::string::npos;
                continue;
            }
            if (line == "JSON")
                return out;
            out += line + "\n";
        }
        return {};
    }

    Options o_;
    TempDir dir_;
    Sim sim_{KALVEX_SIM_BIN};
    RbaTerminal terminal_{KDSIM_BIN};
    Server pv_;
    pid_t pid_ = -1, sim_pid_ = -1;
};

std::vector<int> parse_list(const char *s)
{
    std::vector<int> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (int n = std::atoi(item.c_str()); n > 0)
            out.push_back(n);
    return out;
}

int usage()
{
    std::fprintf(stderr, "usage: pravine_sales [--action sale|deviceinfo] [--devices 1,8,64] [--sales N] "
                         "[--memory-sales N] [--warmup N] [--smoke] [--dialog | --rba]\n");
    return 1;
}

void report(int n, const Bench::Run &r)
{
    std::printf("devices %d: sales %d in %.2f s, %.0f sales/s; latency median %.2f ms p99 %.2f ms; "
                "pravine CPU per sale mean %.3f ms",
                n, r.sales, r.seconds, r.sales / r.seconds, pct(r.latency_ns, 0.5) / 1e6, pct(r.latency_ns, 0.99) / 1e6,
                r.sales ? static_cast<double>(r.cpu_ns) / r.sales / 1e6 : 0.0);
    if (!r.cpu_per_sale_ns.empty())
        std::printf(", median %.3f ms, p99 %.3f ms", pct(r.cpu_per_sale_ns, 0.5) / 1e6,
                    pct(r.cpu_per_sale_ns, 0.99) / 1e6);
    // Where else the machine's time went: the payment-server simulator and
    // this program's clients.
    if (r.sales)
        std::printf("; kalvex-sim CPU per sale %.3f ms, clients %.3f ms", static_cast<double>(r.sim_cpu_ns) / r.sales / 1e6,
                    static_cast<double>(r.client_cpu_ns) / r.sales / 1e6);
    std::printf("; failures %d\n", r.failures);
    if (r.failures)
        std::printf("  first failure: %s\n", r.first_failure.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--smoke") {
            o.smoke = true;
            o.devices = {1, 4};
            continue;
        }
        if (a == "--dialog") {
            o.dialog = true;
            continue;
        }
        if (a == "--rba") {
            o.rba = true;
            continue;
        }
        if (!v)
            return usage();
        if (a == "--action")
            o.action = v;
        else if (a == "--devices")
            o.devices = parse_list(v);
        else if (a == "--sales")
            o.sales = std::atoi(v);
        else if (a == "--memory-sales")
            o.memory_sales = std::atoi(v);
        else if (a == "--warmup")
            o.warmup = std::atoi(v);
        else
            return usage();
        i++;
    }
    if (o.action != "sale" && o.action != "deviceinfo")
        return usage();
    if (o.dialog || o.rba)
        o.devices = {1};
    // A sale on the simulated terminal takes about half a second (the
    // kernel's steps, the card's time in the reader): fewer of them, and no
    // memory run unless asked.
    const auto set_default = [&o](int &v, int smoke, int rba, int other) {
        if (v < 0)
            v = o.smoke ? smoke : o.rba ? rba : other;
    };
    set_default(o.sales, o.rba ? 5 : 20, 100, 2000);
    set_default(o.memory_sales, 0, 0, 10000);
    set_default(o.warmup, 2, 3, 100);

    Bench b(o);
    if (!b.start())
        return 2;
    int failures = 0;
    const pid_t pid = b.pid();
    // What pravine costs doing nothing, in ms of CPU per second; with
    // by_thread, each thread's share is printed.
    // Also how often its threads wake: with by_thread, each thread that
    // woke or ran is printed.
    uint64_t idle_wakeups = 0;
    const auto idle_cost = [&](bool by_thread) {
        K_time_sleep_ms(200);
        const std::map<std::string, uint64_t> t0 = thread_cpu(pid), w0 = thread_wakeups(pid);
        const uint64_t it0 = now_ns();
        K_time_sleep_ms(o.smoke ? 200 : 1000);
        const std::map<std::string, uint64_t> cpu = growth(t0, thread_cpu(pid)), woke = growth(w0, thread_wakeups(pid));
        const double s = static_cast<double>(now_ns() - it0) / 1e9;
        uint64_t sum = 0;
        idle_wakeups = 0;
        for (const auto &[name, d] : cpu) {
            sum += d;
            const uint64_t w = woke.count(name) ? woke.at(name) : 0;
            idle_wakeups += w;
            if (by_thread && (d || w))
                std::printf("  idle thread %s: %.3f ms CPU, %.1f wake-ups per second\n", name.c_str(),
                            static_cast<double>(d) / 1e6 / s, static_cast<double>(w) / s);
        }
        idle_wakeups = static_cast<uint64_t>(static_cast<double>(idle_wakeups) / s + 0.5);
        return static_cast<double>(sum) / 1e6 / s;
    };
    const double idle_ms_per_s = idle_cost(false);
    const auto [rss0, anon0] = rss_kb(pid);
    std::printf("action %s; pravine idle: %.3f ms CPU and %llu wake-ups per second, RSS %ld kB (anonymous %ld kB)\n",
                o.action.c_str(), idle_ms_per_s, static_cast<unsigned long long>(idle_wakeups), rss0, anon0);

    // The first sale loads the device and the merchant information.
    Bench::Run w = b.run(1, o.warmup, false);
    failures += w.failures;
    std::printf("warm-up: %d sales, first latency %.1f ms, failures %d\n", w.sales,
                w.latency_ns.empty() ? 0.0 : static_cast<double>(w.latency_ns.front()) / 1e6, w.failures);
    if (w.failures)
        std::printf("  first failure: %s\n", w.first_failure.c_str());

    for (int n : o.devices) {
        const std::map<std::string, uint64_t> t0 = thread_cpu(pid), w0 = thread_wakeups(pid);
        Bench::Run r = b.run(n, o.sales, n == 1);
        failures += r.failures;
        report(n, r);
        if (n == 1 && !o.smoke) {
            // Where the time went, per thread, and how often each woke.
            const std::map<std::string, uint64_t> cpu = growth(t0, thread_cpu(pid)), woke = growth(w0, thread_wakeups(pid));
            for (const auto &[name, d] : cpu)
                if (d)
                    std::printf("  thread %s: %.3f ms, %.1f wake-ups per sale\n", name.c_str(),
                                static_cast<double>(d) / r.sales / 1e6,
                                static_cast<double>(woke.count(name) ? woke.at(name) : 0) / r.sales);
            // The part of it pravine spends idle anyway over a sale's time.
            std::printf("  of which idle cost over a sale's mean latency: %.3f ms\n",
                        idle_ms_per_s * r.seconds / r.sales);
        }
    }

    if (o.memory_sales > 0) {
        const int n = o.devices.empty() ? 8 : std::min(8, o.devices.back());
        const auto [rss1, anon1] = rss_kb(pid);
        std::printf("memory: before %d sales on %d devices RSS %ld kB (anonymous %ld kB)\n", o.memory_sales, n, rss1,
                    anon1);
        long rss = rss1, anon = anon1;
        for (int part = 1; part <= 4; part++) {
            Bench::Run r = b.run(n, o.memory_sales / 4, false);
            failures += r.failures;
            std::tie(rss, anon) = rss_kb(pid);
            std::printf("memory: after %d sales RSS %ld kB (anonymous %ld kB), %.0f sales/s, failures %d\n",
                        part * (o.memory_sales / 4), rss, anon, r.sales / r.seconds, r.failures);
            std::fflush(stdout);
        }
        std::printf("memory: growth over %d sales: RSS %+ld kB, anonymous %+ld kB\n", o.memory_sales, rss - rss1,
                    anon - anon1);
    }

    if (!o.smoke)
        std::printf("pravine idle after the sales: %.3f ms CPU per second\n", idle_cost(true));

    const int code = b.stop();
    std::printf("pravine exit code %d; failures %d\n", code, failures);
    return failures || code != 0 ? 1 : 0;
}
