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
//     sale when one device sells, divided by the sales otherwise;
//   - pravine's resident memory before and after a long run of sales.
// It is a measuring tool, run by hand (bench/README.md); a short run with
// --smoke checks that every sale is approved.
//
//   pravine_sales [--action sale|deviceinfo] [--devices 1,8,64] [--sales N]
//                 [--memory-sales N] [--warmup N] [--smoke]
#include <dirent.h>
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

#include "kstd/time.h"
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
    int sales = 2000;
    int memory_sales = 10000;
    int warmup = 100;
    bool smoke = false;
};

uint64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Run time of each thread of pid (name and id -> ns), from schedstat.
std::map<std::string, uint64_t> thread_cpu(pid_t pid)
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
        std::ifstream ss(t + "/schedstat"), comm(t + "/comm");
        uint64_t ns = 0;
        std::string name;
        ss >> ns;
        std::getline(comm, name);
        // The main thread runs the dialog's loop; the others are unnamed.
        out[std::to_string(pid) == e->d_name ? "main" : name + " " + e->d_name] += ns;
    }
    closedir(d);
    return out;
}

uint64_t process_cpu(pid_t pid)
{
    uint64_t sum = 0;
    for (const auto &[name, ns] : thread_cpu(pid))
        sum += ns;
    return sum;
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

struct Lane {
    std::vector<uint64_t> latency_ns, cpu_ns;
    int failures = 0;
    std::string first_failure;
};

class Bench {
public:
    explicit Bench(const Options &o) : o_(o) {}

    bool start()
    {
        if (!sim_.start())
            return fail("kalvex-sim did not start");
        write_file(dir_.sub("script.json"), kScript);
        pv_.set_ini("[pravine]\nport={port}\n" + kalvex_ini(sim_));
        if (!pv_.start({}, false, true, {"KD_SCRIPTED_TEST_SCRIPT=" + dir_.sub("script.json")}))
            return fail("pravine did not start: " + pv_.log());
        pid_ = pv_.proc().pid();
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
                   {"p_device", "SER:/dev/scripted" + std::to_string(device)},
                   {"p_devicetype", "scripted_test"},
                   {"p_flags", "delayresponse|deviceonly"}};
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
        uint64_t cpu_ns = 0;
        std::vector<uint64_t> latency_ns, cpu_per_sale_ns;
        std::string first_failure;
    };
    Run run(int n, int total, bool per_sale_cpu)
    {
        std::vector<Lane> lanes(static_cast<size_t>(n));
        std::atomic<int> left{total};
        const uint64_t cpu0 = process_cpu(pid_), t0 = now_ns();
        std::vector<std::thread> threads;
        for (int i = 0; i < n; i++)
            threads.emplace_back([this, i, per_sale_cpu, &lanes, &left] {
                Lane &lane = lanes[static_cast<size_t>(i)];
                Client c("127.0.0.1", pv_.port(), pv_.cert());
                if (!c.wait_connected()) {
                    lane.failures++;
                    lane.first_failure = "no connection";
                    return;
                }
                const Pairs req = request(i);
                int id = 0;
                while (left.fetch_sub(1) > 0) {
                    const uint64_t c0 = per_sale_cpu ? process_cpu(pid_) : 0;
                    const uint64_t s0 = now_ns();
                    Reply r = c.call(std::to_string(++id), req, 60);
                    const uint64_t s1 = now_ns();
                    if (per_sale_cpu)
                        lane.cpu_ns.push_back(process_cpu(pid_) - c0);
                    lane.latency_ns.push_back(s1 - s0);
                    if (!r.ok || r.get("p_errorcode") != "SUCCESS") {
                        if (lane.failures++ == 0)
                            lane.first_failure = r.ok ? r.body : "no answer";
                        if (!r.ok)
                            return;
                    }
                }
            });
        for (auto &t : threads)
            t.join();
        Run out;
        out.seconds = static_cast<double>(now_ns() - t0) / 1e9;
        out.cpu_ns = process_cpu(pid_) - cpu0;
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

    Options o_;
    TempDir dir_;
    Sim sim_{KALVEX_SIM_BIN};
    Server pv_;
    pid_t pid_ = -1;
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
                         "[--memory-sales N] [--warmup N] [--smoke]\n");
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
            o.sales = 20;
            o.memory_sales = 0;
            o.warmup = 2;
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

    Bench b(o);
    if (!b.start())
        return 2;
    int failures = 0;
    const pid_t pid = b.pid();
    // What pravine costs doing nothing (its dialog thread wakes every 10 ms).
    K_time_sleep_ms(200);
    const uint64_t idle0 = process_cpu(pid), it0 = now_ns();
    K_time_sleep_ms(o.smoke ? 200 : 1000);
    const double idle_ms_per_s =
        static_cast<double>(process_cpu(pid) - idle0) / 1e6 / (static_cast<double>(now_ns() - it0) / 1e9);
    const auto [rss0, anon0] = rss_kb(pid);
    std::printf("action %s; pravine idle: %.3f ms CPU per second, RSS %ld kB (anonymous %ld kB)\n", o.action.c_str(),
                idle_ms_per_s, rss0, anon0);

    // The first sale loads the device and the merchant information.
    Bench::Run w = b.run(1, o.warmup, false);
    failures += w.failures;
    std::printf("warm-up: %d sales, first latency %.1f ms, failures %d\n", w.sales,
                w.latency_ns.empty() ? 0.0 : static_cast<double>(w.latency_ns.front()) / 1e6, w.failures);
    if (w.failures)
        std::printf("  first failure: %s\n", w.first_failure.c_str());

    for (int n : o.devices) {
        const std::map<std::string, uint64_t> t0 = thread_cpu(pid);
        Bench::Run r = b.run(n, o.sales, n == 1);
        failures += r.failures;
        report(n, r);
        if (n == 1 && !o.smoke) {
            // Where the time went, per thread.
            const std::map<std::string, uint64_t> t1 = thread_cpu(pid);
            for (const auto &[name, ns] : t1) {
                auto it = t0.find(name);
                const uint64_t d = ns - (it == t0.end() ? 0 : it->second);
                if (d)
                    std::printf("  thread %s: %.3f ms per sale\n", name.c_str(), static_cast<double>(d) / r.sales / 1e6);
            }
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

    const int code = b.stop();
    std::printf("pravine exit code %d; failures %d\n", code, failures);
    return failures || code != 0 ? 1 : 0;
}
