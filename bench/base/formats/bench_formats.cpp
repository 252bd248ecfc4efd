// Cost of a log call that no module accepts (no module, level not in the
// mask, another device's module) against one that a memory buffer accepts;
// of a line written to a file, from one thread and from several at once,
// counting the log's writer thread (process CPU time); and of reading and
// merging a configuration file of the server's size.
#include "kstd/ini.h"
#include "kstd/log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

int dev_a, dev_b;

void log_lines(benchmark::State &state, K_log_t *log, unsigned level, const void *tag)
{
    int i = 0;
    for (auto _ : state) {
        K_log_printf(log, level, tag, "OP START %s amount=%d.%02d step %d", "sale", 12, 34, i++);
        benchmark::ClobberMemory();
    }
}

void BM_log_disabled_no_module(benchmark::State &state)
{
    K_log_t *log = K_log_create();
    log_lines(state, log, K_LOG_DEBUG, &dev_a);
    K_log_destroy(log);
}
BENCHMARK(BM_log_disabled_no_module);

void BM_log_disabled_level(benchmark::State &state)
{
    K_log_t *log = K_log_create();
    K_log_module_t *m = K_log_add_buffer(log, 1 << 20, 0, 0);
    K_log_module_set_tag(log, m, &dev_a);
    K_log_module_set_mask(log, m, K_LOG_ERROR | K_LOG_WARN | K_LOG_INFO);
    log_lines(state, log, K_LOG_DEBUG, &dev_a);
    K_log_destroy(log);
}
BENCHMARK(BM_log_disabled_level);

void BM_log_disabled_other_device(benchmark::State &state)
{
    K_log_t *log = K_log_create();
    K_log_module_t *m = K_log_add_buffer(log, 1 << 20, 0, 0);
    K_log_module_set_tag(log, m, &dev_a);
    K_log_module_set_mask(log, m, K_LOG_ALL);
    log_lines(state, log, K_LOG_INFO, &dev_b);
    K_log_destroy(log);
}
BENCHMARK(BM_log_disabled_other_device);

void BM_log_enabled_buffer(benchmark::State &state)
{
    K_log_t *log = K_log_create();
    K_log_module_t *m = K_log_add_buffer(log, 1 << 20, 0, 0);
    K_log_module_set_tag(log, m, &dev_a);
    K_log_module_set_prefix(log, m, " [Dev 0x1A2B]: ");
    K_log_module_set_mask(log, m, K_LOG_ALL);
    log_lines(state, log, K_LOG_INFO, &dev_a);
    K_log_destroy(log);
}
BENCHMARK(BM_log_enabled_buffer);

void BM_log_enabled_buffer_no_time(benchmark::State &state)
{
    K_log_t *log = K_log_create();
    K_log_module_t *m = K_log_add_buffer(log, 1 << 20, 0, K_LOG_NO_TIME);
    K_log_module_set_mask(log, m, K_LOG_ALL);
    log_lines(state, log, K_LOG_INFO, &dev_a);
    K_log_destroy(log);
}
BENCHMARK(BM_log_enabled_buffer_no_time);

// A file module like the server's: time stamp, level name, a prefix. The
// file lives in the temporary directory and is removed with the log.
K_log_t *g_file_log = nullptr;
std::string g_file_path;

void file_log_setup(const benchmark::State &)
{
    const char *tmp = std::getenv("TMPDIR");
    g_file_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kstd_formats_bench_" + std::to_string(getpid()) + ".log";
    g_file_log = K_log_create();
    K_log_module_t *m = K_log_add_file(g_file_log, g_file_path.c_str(), 0, K_LOG_FILE_TRUNCATE);
    K_log_module_set_prefix(g_file_log, m, " [TRAN] ");
    K_log_module_set_mask(g_file_log, m, K_LOG_ERROR | K_LOG_WARN | K_LOG_INFO);
}

void file_log_teardown(const benchmark::State &)
{
    K_log_destroy(g_file_log);  // writes what is still queued: part of the cost
    g_file_log = nullptr;
    unlink(g_file_path.c_str());
}

// Lines as fast as the threads can make them: the writer thread always has
// a backlog. Process CPU time: the writer's work counts.
void BM_log_file(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state)
        K_log_printf(g_file_log, K_LOG_INFO, nullptr, "[CONN 0x%0llX] TRANSACTION parsed", 0x1000ull + i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_file)
    ->Setup(file_log_setup)
    ->Teardown(file_log_teardown)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->ThreadRange(1, 8);

// Some work between two lines, as a server logs one line per request: the
// writer catches up between lines, so any wake-up it needs per line shows.
// BM_work_between_lines is the same work without the line; the difference
// is what a line costs. The work is a fixed count of steps (about 10 µs
// for 20,000), not a time, so that time taken from it by the writer thread
// on the same core shows.
void work(int64_t steps)
{
    uint64_t x = 1;
    for (int64_t i = 0; i < steps; i++) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        benchmark::DoNotOptimize(x);
    }
}

void BM_log_file_spaced(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        work(state.range(0));
        K_log_printf(g_file_log, K_LOG_INFO, nullptr, "[CONN 0x%0llX] TRANSACTION parsed", 0x1000ull + i++);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_file_spaced)
    ->Setup(file_log_setup)
    ->Teardown(file_log_teardown)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Arg(20000)
    ->Threads(1)
    ->Threads(4);

void BM_work_between_lines(benchmark::State &state)
{
    for (auto _ : state)
        work(state.range(0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_work_between_lines)->MeasureProcessCPUTime()->UseRealTime()->Arg(20000)->Threads(1)->Threads(4);

std::string config_text()
{
    std::string t = "; Pravine configuration\n[pravine]\n";
    for (int i = 0; i < 20; i++)
        t += "key" + std::to_string(i) + " = value " + std::to_string(i) + "\n";
    t += "\n[kalvex]\nhost=127.0.0.1\nport=19443\n[termload]\n";
    for (int i = 0; i < 50; i++)
        t += "SN" + std::to_string(i) + "=\"load " + std::to_string(i) + "\"\n";
    return t;
}

void BM_ini_parse(benchmark::State &state)
{
    const std::string t = config_text();
    for (auto _ : state) {
        K_ini_t *d = nullptr;
        K_ini_parse(t.data(), t.size(), nullptr, &d, nullptr, 0);
        benchmark::DoNotOptimize(d);
        K_ini_destroy(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_ini_parse);

void BM_ini_merge(benchmark::State &state)
{
    const std::string t = config_text();
    K_ini_t *base = nullptr;
    K_ini_parse(t.data(), t.size(), nullptr, &base, nullptr, 0);
    K_ini_t *ours = K_ini_dup(base), *theirs = K_ini_dup(base);
    K_ini_set_path(ours, "kalvex/host", "server");
    K_ini_set_path(ours, "termload/SN99", "new");
    K_ini_set_path(theirs, "pravine/hand", "edit");
    for (auto _ : state) {
        K_ini_t *m = K_ini_merge3(base, ours, theirs);
        benchmark::DoNotOptimize(m);
        K_ini_destroy(m);
    }
    K_ini_destroy(base);
    K_ini_destroy(ours);
    K_ini_destroy(theirs);
}
BENCHMARK(BM_ini_merge);

} // namespace
