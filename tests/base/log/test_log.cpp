// Log modules: level masks, tag filters, line layout, buffer limits, files,
// bounded queues that never block the caller, and many writer threads.
#include "kstd/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the log through its C interface and compares the exact text its modules keep in memory or
// write out. A log holds modules, each with a level mask, an optional tag and an optional prefix,
// and a line goes to every module whose mask and tag both accept it. Memory modules are read back
// directly with take() or read(). File and stream modules pass lines through a queue to a writer
// thread, so a test has to flush, remove the module, destroy the log or poll before it looks at
// the output. The threaded tests number the lines per thread, which makes loss, mixing and
// reordering visible.
struct LogDel {
    void operator()(K_log_t *p) const { K_log_destroy(p); }
};
using Log = std::unique_ptr<K_log_t, LogDel>;

// Taking the text also removes the module, so m must not be used for logging settings afterwards.
// The "<null>" marker keeps a refused take apart from an empty buffer, which gives "".
std::string take(K_log_t *log, K_log_module_t *m)
{
    size_t len = 0;
    char *p = K_log_buffer_take(log, m, &len);
    if (!p)
        return "<null>";
    std::string s(p, len);
    std::free(p);
    return s;
}

// Unlike take(), this leaves the module and its text in place, so a test can look at the same
// buffer repeatedly.
std::string read(K_log_t *log, K_log_module_t *m)
{
    size_t len = 0;
    char *p = K_log_buffer_read(log, m, &len);
    // The 6 is the length of "<null>", because len says nothing useful when no text came back.
    std::string s(p ? p : "<null>", p ? len : 6);
    std::free(p);
    return s;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// "YYYY-MM-DD HH:MM:SS.mmm" at the start of s.
bool has_time_stamp(const std::string &s)
{
    const char *shape = "dddd-dd-dd dd:dd:dd.ddd";
    if (s.size() < std::strlen(shape))
        return false;
    // Each d stands for any digit and everything else must match literally. Only the shape is
    // checked, not the ranges, so month 99 would pass. The cast matters because isdigit is
    // undefined for negative char values.
    for (size_t i = 0; shape[i]; i++)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
            return false;
    return true;
}

// The mask is set last: a new module accepts nothing until then, so no line can arrive before its
// tag and prefix are in place. A null tag accepts lines of every device.
K_log_module_t *buffer(K_log_t *log, unsigned mask, const void *tag = nullptr, const char *prefix = nullptr,
                       size_t size = 0, unsigned flags = K_LOG_NO_TIME)
{
    K_log_module_t *m = K_log_add_buffer(log, size, 0, flags);
    // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a pointer.
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(K_log_module_set_tag(log, m, tag), K_OK);
    if (prefix) {
        EXPECT_EQ(K_log_module_set_prefix(log, m, prefix), K_OK);
    }
    EXPECT_EQ(K_log_module_set_mask(log, m, mask), K_OK);
    return m;
}

TEST(kstd_log, level_masks)
{
    // A level is accepted when its bit is in the mask. Level 0 has no bit, so even K_LOG_ALL
    // refuses it, while 0x80 shows that a level works by its bit alone.
    const struct {
        unsigned mask, level;
        bool accepted;
    } cases[] = {
        {K_LOG_INFO, K_LOG_INFO, true},
        {K_LOG_INFO, K_LOG_TRACE, false},
        {K_LOG_INFO, K_LOG_IO, false},
        {K_LOG_ERROR | K_LOG_WARN | K_LOG_INFO, K_LOG_WARN, true},
        {K_LOG_ALL, K_LOG_DEBUG, true},
        {K_LOG_ALL, 0, false},
        {0, K_LOG_ERROR, false},
        {0x80, 0x80, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + "/" + std::to_string(c.level));
        Log log(K_log_create());
        K_log_module_t *m = buffer(log.get(), c.mask);
        // The answer of K_log_would_log and the text that really arrives must agree, since callers
        // may use the former to skip building a line.
        EXPECT_EQ(K_log_would_log(log.get(), c.level, nullptr), c.accepted ? 1 : 0);
        K_log_printf(log.get(), c.level, nullptr, "line %d", 1);
        EXPECT_EQ(take(log.get(), m).find("line 1") != std::string::npos, c.accepted);
    }
}

TEST(kstd_log, line_layout)
{
    Log log(K_log_create());
    int dev = 0;
    K_log_module_t *plain = buffer(log.get(), K_LOG_ALL);
    K_log_module_t *pref = buffer(log.get(), K_LOG_ALL, nullptr, " [Dev 0x1A2B]: ");
    K_log_module_t *bare = buffer(log.get(), K_LOG_ALL, nullptr, "> ", 0, K_LOG_NO_TIME | K_LOG_NO_LEVEL);
    K_log_module_t *timed = buffer(log.get(), K_LOG_ALL, nullptr, nullptr, 0, 0);
    K_log_printf(log.get(), K_LOG_INFO, &dev, "OP START %s", "sale");
    // The text already ends in a newline, so no second one is added. The newline inside it is kept
    // as it is, and the continuation gets neither level nor prefix.
    K_log_printf(log.get(), K_LOG_DETAIL, &dev, "two\nlines\n");
    // K_log_write takes the text literally, so %s survives. Level 0x100 has no name and is shown
    // in decimal as L256, padded like the names.
    K_log_write(log.get(), 0x100, &dev, "100%s");
    EXPECT_EQ(take(log.get(), plain), "INFO   OP START sale\nDETAIL two\nlines\nL256   100%s\n");
    EXPECT_EQ(take(log.get(), pref), "INFO   [Dev 0x1A2B]: OP START sale\nDETAIL [Dev 0x1A2B]: two\nlines\n"
                                     "L256   [Dev 0x1A2B]: 100%s\n");
    EXPECT_EQ(take(log.get(), bare), "> OP START sale\n> two\nlines\n> 100%s\n");
    std::string t = take(log.get(), timed);
    EXPECT_TRUE(has_time_stamp(t)) << t;
    // The time stamp fills the first 23 characters. The next 22 are a space, INFO padded to six,
    // another space, the 13 characters of the message and the newline.
    EXPECT_EQ(t.substr(23, 22), " INFO   OP START sale\n") << t;

    // Names are given by bit position, so two names cover ERROR and WARN, and INFO falls back to
    // L4. The level column grows to the longest name: WARNING has 7 letters, so E is followed by 6
    // blanks of padding and one separator.
    const char *names[] = {"E", "WARNING"};
    ASSERT_EQ(K_log_set_level_names(log.get(), names, 2), K_OK);
    K_log_module_t *m = buffer(log.get(), K_LOG_ALL);
    K_log_printf(log.get(), K_LOG_ERROR, nullptr, "x");
    K_log_printf(log.get(), K_LOG_INFO, nullptr, "y");
    EXPECT_EQ(take(log.get(), m), "E       x\nL4      y\n");
}

TEST(kstd_log, tag_filter_keeps_each_device_apart)
{
    Log log(K_log_create());
    int dev_a = 0, dev_b = 0;
    K_log_module_t *a = buffer(log.get(), K_LOG_ALL, &dev_a, " [A]: ");
    K_log_module_t *b = buffer(log.get(), K_LOG_INFO, &dev_b, " [B]: ");
    K_log_module_t *all = buffer(log.get(), K_LOG_ALL, nullptr, " [*]: ");
    K_log_printf(log.get(), K_LOG_INFO, &dev_a, "a1");
    K_log_printf(log.get(), K_LOG_INFO, &dev_b, "b1");
    // Module b has the right tag but lacks the TRACE bit, and module a has another tag, so only
    // the catch-all takes this line.
    K_log_printf(log.get(), K_LOG_TRACE, &dev_b, "b-trace");
    // A line without a tag reaches only modules without a tag, which is why it is absent from both
    // a and b below.
    K_log_printf(log.get(), K_LOG_INFO, nullptr, "untagged");
    EXPECT_EQ(K_log_would_log(log.get(), K_LOG_TRACE, &dev_b), 1);  // the catch-all module
    ASSERT_EQ(K_log_remove(log.get(), all), K_OK);
    EXPECT_EQ(K_log_would_log(log.get(), K_LOG_TRACE, &dev_b), 0);
    // Removing the same handle twice is reported with K_EINVAL.
    EXPECT_EQ(K_log_remove(log.get(), all), K_EINVAL);
    EXPECT_EQ(take(log.get(), a), "INFO   [A]: a1\n");
    EXPECT_EQ(take(log.get(), b), "INFO   [B]: b1\n");
}

TEST(kstd_log, disabled_logging_never_formats)
{
    // Formatting this argument would crash; a line nobody accepts must not
    // even look at it.
    const char *poison = reinterpret_cast<const char *>(16);
    // The two variables serve only as distinct addresses; a tag is compared by pointer.
    int dev_a = 0, dev_b = 0;
    Log log(K_log_create());
    K_log_printf(log.get(), K_LOG_DEBUG, &dev_a, "%s", poison);           // no module at all
    K_log_module_t *m = buffer(log.get(), K_LOG_INFO, &dev_a);
    K_log_printf(log.get(), K_LOG_DEBUG, &dev_a, "%s", poison);           // level not in any mask
    K_log_printf(log.get(), K_LOG_INFO, &dev_b, "%s", poison);            // other device
    // Logging to a null log is allowed and does nothing, not even look at the arguments.
    K_log_printf(nullptr, K_LOG_INFO, &dev_a, "%s", poison);
    K_log_printf(log.get(), K_LOG_INFO, &dev_a, "%s", "fine");
    EXPECT_EQ(take(log.get(), m), "INFO   fine\n");
}

// The module is added without the buffer() helper, which would set the mask at once and hide the
// state under test.
TEST(kstd_log, new_module_accepts_nothing_until_its_mask_is_set)
{
    Log log(K_log_create());
    K_log_module_t *m = K_log_add_buffer(log.get(), 0, 0, K_LOG_NO_TIME);
    K_log_printf(log.get(), K_LOG_ERROR, nullptr, "early");
    K_log_module_set_mask(log.get(), m, K_LOG_ERROR);
    K_log_printf(log.get(), K_LOG_ERROR, nullptr, "late");
    EXPECT_EQ(take(log.get(), m), "ERROR  late\n");
}

TEST(kstd_log, buffer_take_and_limits)
{
    Log log(K_log_create());
    K_log_module_t *m = buffer(log.get(), K_LOG_ALL, nullptr, nullptr, 40, K_LOG_NO_TIME | K_LOG_NO_LEVEL);
    EXPECT_EQ(read(log.get(), m), "");
    for (int i = 0; i < 10; i++)
        K_log_printf(log.get(), K_LOG_INFO, nullptr, "line %d.....", i);  // 12 bytes each
    EXPECT_EQ(read(log.get(), m), "line 7.....\nline 8.....\nline 9.....\n");
    EXPECT_EQ(K_log_module_dropped(log.get(), m), 7u);
    // A single line longer than the whole limit is cut to 40 bytes, losing its newline, and pushes
    // out all the older lines.
    K_log_printf(log.get(), K_LOG_INFO, nullptr, "%s", std::string(100, 'y').c_str());
    EXPECT_EQ(read(log.get(), m), std::string(40, 'y'));
    EXPECT_EQ(take(log.get(), m), std::string(40, 'y'));
    EXPECT_EQ(take(log.get(), m), "<null>");  // taken: the module is gone
    EXPECT_EQ(K_log_would_log(log.get(), K_LOG_INFO, nullptr), 0);

    K_log_module_t *empty = buffer(log.get(), K_LOG_ALL);
    // An empty buffer still gives a valid, empty string; null is kept for a take that is refused.
    EXPECT_EQ(take(log.get(), empty), "");

    // A refused take must leave the module in the log, which the successful K_log_remove below
    // confirms.
    K_log_module_t *file = K_log_add_stream(log.get(), K_LOG_STDERR, 0, 0);
    EXPECT_EQ(K_log_buffer_take(log.get(), file, nullptr), nullptr);  // not a buffer module
    EXPECT_EQ(K_log_remove(log.get(), file), K_OK);
}

TEST(kstd_log, buffer_age_limit_drops_old_lines)
{
    Log log(K_log_create());
    // The third argument limits the age of lines. The wait of 1500 ms exceeds the limit of 1, so
    // the older line is gone when the text is taken.
    K_log_module_t *m = K_log_add_buffer(log.get(), 0, 1, K_LOG_NO_TIME);
    K_log_module_set_mask(log.get(), m, K_LOG_ALL);
    K_log_printf(log.get(), K_LOG_INFO, nullptr, "old");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // lets the line age, not a synchronisation
    K_log_printf(log.get(), K_LOG_INFO, nullptr, "new");
    EXPECT_EQ(take(log.get(), m), "INFO   new\n");
}

// Declare it before the Log that writes into it: locals are destroyed in reverse order, so the log
// closes its files before the directory is deleted.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kstd_log_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(kstd_log, file_modules_per_device)
{
    TempDir dir;
    const std::string pa = dir.path + "/a.log", pb = dir.path + "/b.log";
    Log log(K_log_create());
    int dev_a = 0, dev_b = 0;
    K_log_module_t *fa = K_log_add_file(log.get(), pa.c_str(), 0x100000, K_LOG_NO_TIME);
    K_log_module_t *fb = K_log_add_file(log.get(), pb.c_str(), 0x100000, K_LOG_NO_TIME);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    K_log_module_set_tag(log.get(), fa, &dev_a);
    K_log_module_set_tag(log.get(), fb, &dev_b);
    K_log_module_set_mask(log.get(), fa, K_LOG_ALL);
    K_log_module_set_mask(log.get(), fb, K_LOG_ALL);
    for (int i = 0; i < 3; i++) {
        K_log_printf(log.get(), K_LOG_INFO, &dev_a, "a%d", i);
        K_log_printf(log.get(), K_LOG_INFO, &dev_b, "b%d", i);
    }
    // Lines are written by another thread, so without the flush the file could still be incomplete
    // when it is read.
    K_log_flush(log.get());
    EXPECT_EQ(slurp(pa), "INFO   a0\nINFO   a1\nINFO   a2\n");
    ASSERT_EQ(K_log_remove(log.get(), fb), K_OK);  // writes what is queued, then closes
    // Module fb is gone and fa carries another tag, so this line goes nowhere and b.log must stay
    // at three lines.
    K_log_printf(log.get(), K_LOG_INFO, &dev_b, "after");
    EXPECT_EQ(slurp(pb), "INFO   b0\nINFO   b1\nINFO   b2\n");
    struct stat st;
    ASSERT_EQ(stat(pa.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A module added again appends; with K_LOG_FILE_TRUNCATE it starts empty.
    K_log_module_t *more = K_log_add_file(log.get(), pa.c_str(), 0, K_LOG_NO_TIME | K_LOG_NO_LEVEL);
    K_log_module_set_mask(log.get(), more, K_LOG_ALL);
    // fa still has the same file open, but its tag refuses an untagged line, so "appended" is
    // written once, by the new module.
    K_log_printf(log.get(), K_LOG_INFO, nullptr, "appended");
    ASSERT_EQ(K_log_remove(log.get(), more), K_OK);
    ASSERT_EQ(K_log_remove(log.get(), fa), K_OK);
    EXPECT_EQ(slurp(pa), "INFO   a0\nINFO   a1\nINFO   a2\nappended\n");
    K_log_module_t *fresh = K_log_add_file(log.get(), pa.c_str(), 0, K_LOG_NO_TIME | K_LOG_FILE_TRUNCATE);
    K_log_module_set_mask(log.get(), fresh, K_LOG_ALL);
    K_log_printf(log.get(), K_LOG_WARN, nullptr, "only");
    K_log_flush(log.get());
    EXPECT_EQ(slurp(pa), "WARN   only\n");

    // Missing parent directories are not created; the open fails and the caller gets null instead
    // of a module.
    EXPECT_EQ(K_log_add_file(log.get(), (dir.path + "/no/such/dir.log").c_str(), 0, 0), nullptr);
}

// A stdio stream whose writes block until the test opens a gate: stands for
// a disk or terminal that stalls.
struct Gate {
    // Guards open, entered and data. The one condition variable serves both directions: the writer
    // announces entered, the test announces open.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    std::string data;
};

ssize_t gate_write(void *cookie, const char *buf, size_t n)
{
    auto *g = static_cast<Gate *>(cookie);
    std::unique_lock<std::mutex> lk(g->mu);
    g->entered = true;
    g->cv.notify_all();
    // Waiting releases the mutex, so the test can take it to see entered and to set open. Once the
    // gate is open, later writes pass straight through.
    g->cv.wait(lk, [&] { return g->open; });
    g->data.append(buf, n);
    // Reporting all n bytes as written matters, since stdio treats a smaller count as an error.
    return static_cast<ssize_t>(n);
}

TEST(kstd_log, full_queue_drops_lines_instead_of_blocking)
{
    // Declared before the log, so the gate still exists for as long as the writer thread may call
    // gate_write.
    Gate gate;
    cookie_io_functions_t io = {nullptr, gate_write, nullptr, nullptr};
    FILE *fp = fopencookie(&gate, "w", io);
    ASSERT_NE(fp, nullptr);
    // Without buffering, a write reaches gate_write directly instead of staying in the buffer of
    // stdio, where it would not stall the writer.
    setvbuf(fp, nullptr, _IONBF, 0);
    Log log(K_log_create());
    K_log_module_t *m = K_log_add_fp(log.get(), fp, 200, K_LOG_NO_TIME | K_LOG_NO_LEVEL);
    K_log_module_set_mask(log.get(), m, K_LOG_ALL);

    // The first line reaches the writer thread, which then stalls in write.
    K_log_printf(log.get(), K_LOG_INFO, nullptr, "first");
    {
        // Once entered is set, "first" has left the queue and no longer counts against the 200
        // bytes. The predicate also covers a writer that got there before this wait began.
        std::unique_lock<std::mutex> lk(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate.entered; }));
    }
    // With the writer stuck, the queue fills and further lines are dropped;
    // this loop finishing at all shows the caller is never held up.
    for (int i = 0; i < 100; i++)
        K_log_printf(log.get(), K_LOG_INFO, nullptr, "line %03d", i);
    EXPECT_GT(K_log_module_dropped(log.get(), m), 0u);
    {
        // Changing open under the mutex keeps the writer from missing the wake-up between testing
        // the condition and going to sleep.
        std::lock_guard<std::mutex> lk(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    K_log_flush(log.get());
    ASSERT_EQ(K_log_remove(log.get(), m), K_OK);
    // Reading data without the mutex is possible here because the module was removed and nothing
    // writes to the stream any more.
    std::string out = gate.data;
    // 200 / 9 gives 22 queued lines, 000 to 021, so 78 of the 100 are dropped. The newest lines
    // are lost here, unlike in a memory buffer, and the notice with the count follows the last
    // line that was kept.
    uint64_t dropped = 100 - 200 / 9;  // 9-byte lines; 22 fit into 200 bytes
    EXPECT_EQ(out.rfind("first\nline 000\n", 0), 0u) << out;
    EXPECT_NE(out.find("line 021\n... " + std::to_string(dropped) + " log lines dropped\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("line 022"), std::string::npos) << out;
    // The stream belongs to the test, not to the module, so it is closed here and only after the
    // module has been removed.
    fclose(fp);
}

TEST(kstd_log, many_threads_lose_and_mix_nothing)
{
    TempDir dir;
    const std::string path = dir.path + "/threads.log";
    Log log(K_log_create());
    // The 16000 lines need less than 2 MB, far below this limit, so a dropped line cannot be
    // explained by a full queue.
    K_log_module_t *f = K_log_add_file(log.get(), path.c_str(), 64u << 20, 0);
    K_log_module_t *b = K_log_add_buffer(log.get(), 0, 0, K_LOG_NO_TIME);
    K_log_module_set_prefix(log.get(), f, " [T]: ");
    // Neither mask contains DEBUG, so the lines of the churn thread must not appear in the file or
    // in the buffer.
    K_log_module_set_mask(log.get(), f, K_LOG_INFO | K_LOG_TRACE);
    K_log_module_set_mask(log.get(), b, K_LOG_INFO);
    constexpr int kThreads = 8, kLines = 2000;
    std::atomic<bool> stop{false};
    // Modules come and go while the writers run.
    std::thread churn([&] {
        while (!stop) {
            K_log_module_t *t = K_log_add_buffer(log.get(), 100, 0, 0);
            K_log_module_set_mask(log.get(), t, K_LOG_ALL);
            K_log_printf(log.get(), K_LOG_DEBUG, nullptr, "churn");
            // Taking the text removes the module again, so each round adds and removes one while
            // other threads are logging.
            std::free(K_log_buffer_take(log.get(), t, nullptr));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([&, t] {
            // Even numbers are logged as TRACE and odd ones as INFO, so each thread gives 1000
            // lines of each level.
            for (int i = 0; i < kLines; i++)
                K_log_printf(log.get(), (i % 2) ? K_LOG_INFO : K_LOG_TRACE, nullptr,
                             "thread %d line %d payload %s", t, i, "abcdefghijklmnopqrstuvwxyz");
        });
    for (auto &w : writers)
        w.join();
    // Set only after the writers have joined, so that modules keep changing during their whole
    // run.
    stop = true;
    churn.join();
    EXPECT_EQ(K_log_module_dropped(log.get(), f), 0u);
    std::string mem = take(log.get(), b);
    // Removing the module writes out what is still queued, so the file is complete before it is
    // opened below.
    ASSERT_EQ(K_log_remove(log.get(), f), K_OK);

    std::ifstream in(path);
    std::string line;
    std::map<int, int> next;
    size_t count = 0;
    while (std::getline(in, line)) {
        ASSERT_TRUE(has_time_stamp(line)) << line;
        char level[8];
        int t = -1, i = -1, end = 0;
        // Parsing starts behind the 23 characters of the time stamp. %n stores how far the match
        // went but is not counted in the result, hence 3 and not 4.
        ASSERT_EQ(std::sscanf(line.c_str() + 23, " %7s  [T]: thread %d line %d payload abcdefghijklmnopqrstuvwxyz%n",
                              level, &t, &i, &end),
                  3)
            << line;
        // If the match ends before the line does, text of another line was mixed in.
        ASSERT_EQ(static_cast<size_t>(end) + 23, line.size()) << line;
        ASSERT_TRUE(std::strcmp(level, "INFO") == 0 || std::strcmp(level, "TRACE") == 0) << line;
        // next[t] starts at 0 for a thread not seen before. Lines of different threads may
        // interleave freely; only the order within one thread is fixed.
        EXPECT_EQ(i, next[t]) << line;  // each thread's lines complete and in order
        next[t] = i + 1;
        count++;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));

    std::stringstream ms(mem);
    size_t info = 0;
    while (std::getline(ms, line)) {
        ASSERT_EQ(line.rfind("INFO   thread ", 0), 0u) << line;
        info++;
    }
    // The buffer took only the INFO half: 8 threads with 1000 lines each make 8000.
    EXPECT_EQ(info, static_cast<size_t>(kThreads * kLines / 2));
}

TEST(kstd_log, stream_module_writes_standard_output)
{
    // Output still buffered from before would otherwise end up in the temporary file after the
    // switch.
    fflush(stdout);
    // A duplicate of the descriptor keeps the real standard output reachable, so it can be put
    // back afterwards.
    int saved = dup(STDOUT_FILENO);
    char path[] = "/tmp/kstd_log_out_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    {
        // The log lives only in this block, so its last lines are written while descriptor 1 still
        // points to the temporary file.
        Log log(K_log_create());
        K_log_module_t *m = K_log_add_stream(log.get(), K_LOG_STDOUT, 0, K_LOG_NO_TIME);
        K_log_module_set_mask(log.get(), m, K_LOG_ERROR);
        K_log_printf(log.get(), K_LOG_ERROR, nullptr, "to stdout");
        K_log_printf(log.get(), K_LOG_INFO, nullptr, "not shown");
    }  // destroying the log writes what is queued
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    EXPECT_EQ(slurp(path), "ERROR  to stdout\n");
    unlink(path);
    EXPECT_EQ(K_log_add_stream(nullptr, K_LOG_STDOUT, 0, 0), nullptr);
}

// Lines "t<thread> <n>" of a file: true when every thread's lines 0 .. per-1
// are there once each, in order, and nothing else.
::testing::AssertionResult holds_every_line_in_order(const std::string &text, int threads, int per)
{
    // Holds the number due next for each thread, which detects a gap, a repeat and a swap with the
    // same comparison.
    std::vector<int> next(static_cast<size_t>(threads), 0);
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1, i = -1, end = 0;
        // end stays 0 when the match stops early, so a cut line fails, as does one with text
        // behind the number. The range of t is checked before it is used as an index.
        if (std::sscanf(line.c_str(), "t%d %d%n", &t, &i, &end) != 2 || static_cast<size_t>(end) != line.size() ||
            t < 0 || t >= threads)
            return ::testing::AssertionFailure() << "stray line: " << line;
        if (i != next[static_cast<size_t>(t)])
            return ::testing::AssertionFailure() << "thread " << t << ": line " << i << " where "
                                                 << next[static_cast<size_t>(t)] << " was due";
        next[static_cast<size_t>(t)]++;
    }
    // The loop above accepts a file that merely stops too soon, so the totals are compared as
    // well.
    for (int t = 0; t < threads; t++)
        if (next[static_cast<size_t>(t)] != per)
            return ::testing::AssertionFailure() << "thread " << t << ": " << next[static_cast<size_t>(t)] << " of "
                                                 << per << " lines";
    return ::testing::AssertionSuccess();
}

// However the log is ended, the file holds every line each thread logged,
// in that thread's order: after a flush, after removing the module, and
// after destroying the log with lines still queued.
TEST(kstd_log, every_line_reaches_the_file_however_the_log_ends)
{
    enum class End { Flush, Remove, Destroy };
    for (End end : {End::Flush, End::Remove, End::Destroy}) {
        SCOPED_TRACE(static_cast<int>(end));
        TempDir dir;
        const std::string path = dir.path + "/end.log";
        // A plain pointer is used instead of Log because one of the cases destroys the log before
        // the file is read.
        K_log_t *log = K_log_create();
        K_log_module_t *f = K_log_add_file(log, path.c_str(), 64u << 20, K_LOG_NO_TIME | K_LOG_NO_LEVEL);
        ASSERT_NE(f, nullptr);
        K_log_module_set_mask(log, f, K_LOG_ALL);
        constexpr int kThreads = 8, kLines = 5000;
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; t++)
            writers.emplace_back([log, t] {
                for (int i = 0; i < kLines; i++)
                    K_log_printf(log, K_LOG_INFO, nullptr, "t%d %d", t, i);
            });
        for (auto &w : writers)
            w.join();
        // Asked before the log is ended, since two of the three ways make f invalid.
        EXPECT_EQ(K_log_module_dropped(log, f), 0u);
        if (end == End::Flush)
            K_log_flush(log);
        else if (end == End::Remove)
            ASSERT_EQ(K_log_remove(log, f), K_OK);
        else
            K_log_destroy(log);
        EXPECT_TRUE(holds_every_line_in_order(slurp(path), kThreads, kLines));
        // After a flush or a removal the log still exists and has to be destroyed here; in the
        // third case that has already happened.
        if (end != End::Destroy)
            K_log_destroy(log);
    }
}

// The writer thread writes queued lines by itself, without a flush: a
// single line after a quiet spell, a line soon after a batch was written,
// and bursts from several threads.
TEST(kstd_log, writer_writes_queued_lines_without_a_flush)
{
    TempDir dir;
    const std::string path = dir.path + "/live.log";
    Log log(K_log_create());
    K_log_module_t *f = K_log_add_file(log.get(), path.c_str(), 64u << 20, K_LOG_NO_TIME | K_LOG_NO_LEVEL);
    ASSERT_NE(f, nullptr);
    K_log_module_set_mask(log.get(), f, K_LOG_ALL);
    constexpr int kThreads = 4;
    // Each thread increments only its own element, and the elements are read only after the join,
    // so no lock is needed. The numbers run on across the bursts.
    std::vector<int> logged(kThreads, 0);
    auto wait_written = [&](int threads) {
        // Up to a minute for a loaded machine; a writer that missed its
        // wake-up never gets there.
        for (int i = 0; i < 6000; i++) {
            // logged[0] stands for all threads because each logs the same number of lines per
            // burst. A file caught in the middle of a write simply fails the check and is read
            // again.
            if (holds_every_line_in_order(slurp(path), threads, logged[0]))
                return true;
            usleep(10000);
        }
        return false;
    };
    const struct {
        int lines;
        int quiet_ms;  // before the burst
    } bursts[] = {{1, 50}, {1, 0}, {3, 0}, {1, 5}, {200, 0}, {1, 50}, {2000, 1}, {1, 0}};
    // The file grows across the bursts and is checked from its start each time: after the first
    // four, every thread has logged 1 + 1 + 3 + 1 = 6 lines.
    for (const auto &b : bursts) {
        SCOPED_TRACE(std::to_string(b.lines) + " after " + std::to_string(b.quiet_ms) + " ms");
        usleep(static_cast<useconds_t>(b.quiet_ms) * 1000);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; t++)
            writers.emplace_back([&, t] {
                for (int i = 0; i < b.lines; i++)
                    K_log_printf(log.get(), K_LOG_INFO, nullptr, "t%d %d", t, logged[static_cast<size_t>(t)]++);
            });
        for (auto &w : writers)
            w.join();
        // Waiting here means the next burst starts with everything written, so each one has to get
        // an idle writer going again.
        ASSERT_TRUE(wait_written(kThreads)) << slurp(path).size() << " bytes written";
    }
}

} // namespace
