// The RBA driver's upload path on the largest file an upload takes (10 MiB)
// and on a form-sized one: escaping the data for 62. blocks, and cutting it
// into framed blocks as the upload machine sends them; the reference is a
// plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "rba.h"

namespace {

std::vector<uint8_t> file_bytes(size_t size)
{
    // Form text is mostly printable; images and packages are not: a mix.
    std::mt19937 rng(7);
    std::vector<uint8_t> data(size);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

void BM_CopyReference(benchmark::State &state)
{
    const std::vector<uint8_t> data = file_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        K_parser_t *copy = K_parser_create_copy(data.data(), data.size());
        benchmark::DoNotOptimize(copy);
        K_parser_destroy(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CopyReference)->Arg(3 * 1024)->Arg(10 << 20);

void BM_Escape(benchmark::State &state)
{
    const std::vector<uint8_t> data = file_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        K_parser_t *escaped = rba_escape_file_data(data.data(), data.size());
        benchmark::DoNotOptimize(escaped);
        K_parser_destroy(escaped);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Escape)->Arg(3 * 1024)->Arg(10 << 20);

// Prepare, then every block as the upload machine sends it (framed and
// queued; there is no line, so the frames stay queued and are dropped).
void BM_UploadBlocks(benchmark::State &state)
{
    KD_init();
    K_event_t *loop = K_event_create(0);
    KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_RBA, "", nullptr, 0);
    const std::vector<uint8_t> data = file_bytes(static_cast<size_t>(state.range(0)));
    size_t blocks = 0;
    for (auto _ : state) {
        rba_file_write_prepare(dev, data.data(), data.size(), "FORM.K3Z");
        while (!rba_file_write_send_block(dev))
            ++blocks;
        ++blocks;
        framing_reset(dev);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks) / static_cast<double>(state.iterations()));
    KD_destroy(dev, nullptr, nullptr);
    K_event_destroy(loop);
    KD_deinit();
}
BENCHMARK(BM_UploadBlocks)->Arg(3 * 1024)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

} // namespace
