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

// EMVCLESS.XML of a load configuration with contactless limits for three
// schemes and 20 CA keys, built and prepared for upload.
void BM_ClessXml(benchmark::State &state)
{
    KD_init();
    K_event_t *loop = K_event_create(0);
    KD_load_t *load = KD_load_create();
    KD_load_set_emvfield(load, nullptr, KD_EMVFIELD_TERMCAPS, "E0F8C8", KD_LOAD_CONTACT);
    for (const char *aid : {"A0000000031010", "A0000000041010", "A00000002501"})
        KD_load_set_emvfield(load, aid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "25.00", KD_LOAD_CONTACTLESS);
    const std::string modulus(496, 'A');
    for (int i = 0; i < 20; ++i)
        KD_load_add_capk(load, "A000000003", std::to_string(10 + i).c_str(), modulus.c_str(), "03",
                         "0123456789ABCDEF0123456789ABCDEF01234567");
    KD_t *dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_INGENICO_RBA, "", load, 0);
    rba_data(dev)->version = 210000;
    size_t size = 0;
    for (auto _ : state) {
        rba_cless_xml_build(dev, 0);
        auto *out = static_cast<K_parser_t *>(rba_param_ptr(dev, RBA_PARAM_OUT_DATA));
        size = out ? K_parser_remaining(out) : 0;
        rba_param_remove(dev, RBA_PARAM_OUT_DATA);
    }
    state.counters["bytes"] = static_cast<double>(size);
    KD_destroy(dev, nullptr, nullptr);
    KD_load_destroy(load);
    K_event_destroy(loop);
    KD_deinit();
}
BENCHMARK(BM_ClessXml)->Unit(benchmark::kMicrosecond);

} // namespace
