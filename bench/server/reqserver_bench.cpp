// The request server's own work per request, in process: a connection of
// an in-process client (no TLS, no socket, no log file) fed one STX ping at
// a time, answered and its answer taken, as the event loop does it. What a
// ping costs pravine beside the TLS record layer, the system calls and the
// log line, which bench/server/load.sh measures with them. Run it under
// callgrind for instruction counts that do not move with the machine's
// load:
//
//   valgrind --tool=callgrind --callgrind-out-file=ping.cg
//     build/release/bench/server/pravine_reqserver_bench --benchmark_filter=BM_StxPing
//   callgrind_annotate --inclusive=yes --tree=caller ping.cg | grep -A3 'InProcess::ask'
//
// (the inclusive cost of InProcess::ask divided by its calls).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "kstd/event.h"
#include "large_requests.h"
#include "pravine/reqserver.h"
#include "pravine/txn.h"

namespace {

class InProcess {
public:
    InProcess()
    {
        loop_ = K_event_create(0);
        txn_module_init(loop_);
        reqserver_init_core();
        conn_ = reqserver_conn_open(nullptr);
    }
    ~InProcess()
    {
        reqserver_conn_closed(conn_);
        drain();
        reqserver_deinit();
        txn_module_deinit();
        K_event_destroy(loop_);
    }
    // One request in, its answer out; the answer's size. Not inlined, so
    // that callgrind counts it (its inclusive cost over its calls).
    __attribute__((noinline)) size_t ask(const std::string &frame)
    {
        reqserver_feed(conn_, frame.data(), frame.size());
        drain();
        size_t len = 0;
        reqserver_conn_output(conn_, &len);
        reqserver_conn_output_consume(conn_, len);
        return len;
    }

    // Bytes in, nothing taken out; the answers left unread.
    size_t feed(const std::string &bytes)
    {
        reqserver_feed(conn_, bytes.data(), bytes.size());
        drain();
        size_t len = 0;
        reqserver_conn_output(conn_, &len);
        return len;
    }
    // Takes every answer waiting (reading on what was held back), until
    // none comes; the answers taken.
    size_t take_all()
    {
        size_t answers = 0;
        for (;;) {
            size_t len = 0;
            const uint8_t *out = reqserver_conn_output(conn_, &len);
            if (len == 0)
                return answers;
            for (size_t i = 0; i < len; i++)
                answers += out[i] == 0x03;
            reqserver_conn_output_consume(conn_, len);
            drain();
        }
    }

private:
    void drain()
    {
        while (K_event_poll(loop_) > 0) {
        }
    }
    K_event_t *loop_ = nullptr;
    rs_conn_t *conn_ = nullptr;
};

// An STX ping as pravine_load sends it, answered PONG.
void BM_StxPing(benchmark::State &state)
{
    InProcess s;
    const std::string ping = "\x02" "1\x1cPING\x03";
    if (s.ask(ping) == 0)
        state.SkipWithError("no answer");
    for (auto _ : state)
        benchmark::DoNotOptimize(s.ask(ping));
}
BENCHMARK(BM_StxPing);

// A peer that sends stray bytes and reads nothing: each byte draws its
// "Missing STX", and what waits for the peer stays near the hold (256 KiB,
// counter unread_max) however many it sends; once it reads, every answer
// comes (time per stray byte, all answers counted).
void BM_StrayBytesUnread(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string stray(n, 'x');
    size_t unread_max = 0;
    for (auto _ : state) {
        InProcess s;
        unread_max = std::max(unread_max, s.feed(stray));
        if (s.take_all() != n) {
            state.SkipWithError("an answer is missing");
            break;
        }
    }
    state.counters["unread_max"] = static_cast<double>(unread_max);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StrayBytesUnread)->Arg(100000)->Unit(benchmark::kMillisecond);

// One large request of each shape (large_requests.h), fed whole and
// answered: the request server's work on it, all of which happens in the
// turn in which its last bytes come, while every other connection waits.
// The allocator is set as pravine sets it. Arguments: the shape and the
// size in KiB.
void BM_LargeRequest(benchmark::State &state)
{
    large_requests::allocate_as_pravine();
    const auto shape = static_cast<large_requests::Shape>(state.range(0));
    const std::string wire = large_requests::make(shape, size_t(state.range(1)) << 10);
    InProcess s;
    size_t answer = 0;
    const long faults = large_requests::page_faults();
    for (auto _ : state)
        answer = s.ask(wire);
    if (answer == 0)
        state.SkipWithError("no answer");
    state.counters["answer_bytes"] = static_cast<double>(answer);
    state.counters["page_faults"] = benchmark::Counter(static_cast<double>(large_requests::page_faults() - faults),
                                                       benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire.size()));
}
BENCHMARK(BM_LargeRequest)->Apply(large_requests::cases<benchmark::internal::Benchmark>)->Unit(benchmark::kMillisecond);

} // namespace
