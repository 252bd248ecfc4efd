// Framework benchmarks: one operation round trip through the engine (entry,
// slot, machine run, finish task, callback) with the test driver over a
// loopback connection, and the cost of device log lines that no module
// takes.
#include <benchmark/benchmark.h>

#include "kd_test_driver.h"
#include "kstd/io.h"

namespace {

struct bench_device {
    K_event_t *loop = nullptr;
    K_io_t *listener = nullptr;
    K_io_t *peer = nullptr;
    KD_t *dev = nullptr;

    bench_device()
    {
        KD_init();
        kdtest::install(KD_DEV_INGENICO_RBA);
        loop = K_event_create(0);
        K_io_net_server_create(&listener, "127.0.0.1", 0, K_NET_IPV4);
        K_event_io_add(loop, listener, on_listener, this);
        const std::string addr = "127.0.0.1:" + std::to_string(K_io_local_port(listener));
        dev = KD_create(loop, KD_CONN_IP, KD_DEV_INGENICO_RBA, addr.c_str(), nullptr, 0);
        bool opened = false;
        KD_open(dev, done, &opened, nullptr, 0);
        while (!opened)
            K_event_run_once(loop, 10);
    }
    ~bench_device()
    {
        KD_destroy(dev, nullptr, nullptr);
        K_io_destroy(peer);
        K_io_destroy(listener);
        K_event_destroy(loop);
        kdtest::uninstall(KD_DEV_INGENICO_RBA);
        KD_deinit();
    }
    static void done(KD_result_t, const K_hash_dict_t *, void *arg) { *static_cast<bool *>(arg) = true; }
    static void on_listener(K_io_t *io, int event, void *arg)
    {
        auto *b = static_cast<bench_device *>(arg);
        if (event == K_IO_EVENT_ACCEPT && K_io_accept(io, &b->peer) == K_OK)
            K_event_io_add(b->loop, b->peer, [](K_io_t *, int, void *) {}, nullptr);
    }
};

// Entry, slot (a one-state machine), queued first run, finish task, callback.
void BM_OperationRoundTrip(benchmark::State &state)
{
    bench_device b;
    kdtest::of(b.dev).slots[kdtest::SLOT_INFO] =
        kdtest::slot_script{false, 0, state.range(0) != 0, {kdtest::set_key("k", "v")}};
    for (auto _ : state) {
        bool finished = false;
        if (KD_dev_info(b.dev, bench_device::done, &finished) != KD_RESULT_SUCCESS)
            state.SkipWithError("refused");
        while (!finished)
            K_event_poll(b.loop);
    }
}
BENCHMARK(BM_OperationRoundTrip)->Arg(0)->Arg(1)->ArgName("machine");

// A device log line when the device has no module at all.
void BM_LogLineNoModule(benchmark::State &state)
{
    bench_device b;
    size_t depth = 1;
    for (auto _ : state) {
        dev_log(b.dev, KD_LOG_INFO, "OP START (%zu): %s", depth, "device info");
        benchmark::DoNotOptimize(depth);
    }
}
BENCHMARK(BM_LogLineNoModule);

// A TRACE line when the device logs at INFO only (the module exists but does
// not take the level).
void BM_LogLineLevelFiltered(benchmark::State &state)
{
    bench_device b;
    KD_dev_logging_enable_buffer(b.dev, KD_LOG_INFO, 1 << 20, 0);
    for (auto _ : state)
        dev_log(b.dev, KD_LOG_TRACE, "State: %s", "Step 0: send");
}
BENCHMARK(BM_LogLineLevelFiltered);

// For comparison: a line that a buffer module takes.
void BM_LogLineBuffered(benchmark::State &state)
{
    bench_device b;
    KD_dev_logging_enable_buffer(b.dev, KD_LOG_INFO, 1 << 16, 0);
    for (auto _ : state)
        dev_log(b.dev, KD_LOG_INFO, "OP START (%zu): %s", static_cast<size_t>(1), "device info");
}
BENCHMARK(BM_LogLineBuffered);

} // namespace
