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

#include <string>

#include "kstd/event.h"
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

} // namespace
