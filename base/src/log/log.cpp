// Log object with file, memory-buffer and stream modules. Logging threads
// format a line without holding any lock, then append it to the queue of
// each accepting module; one writer thread per log object does the file and
// stream writes, so a slow disk or a blocked terminal never holds up a device
// or the server. The writer takes what the queues gathered in batches: it is
// woken by the first line after a quiet spell, and while lines keep coming
// it writes what a few milliseconds brought without being woken per line.
#include "kstd/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kDefaultQueue = 0x100000;

// How long the writer lets lines gather after writing a batch. A line that
// comes after a quieter spell than this is written at once.
constexpr std::chrono::milliseconds kBatchWindow{2};

// A writer buffer larger than this after a burst is given back.
constexpr size_t kKeepCapacity = 256u << 10;

// Queued output of a file, stream or stdio module.
struct Sink {
    std::mutex mu;              // guards pending and the drop counters
    std::string pending;        // lines waiting for the writer
    size_t limit = kDefaultQueue;
    uint64_t dropped = 0;       // lines dropped in total
    uint64_t unreported = 0;    // lines dropped since the last note
    std::mutex io_mu;           // held while writing, so chunks keep their order
    std::string out;            // guarded by io_mu: the chunk being written (swapped with pending)
    int fd = -1;
    bool own_fd = false;
    FILE *fp = nullptr;
    bool closed = false;        // guarded by io_mu
};

enum class Kind { File, Buffer, Stream };

struct Entry {
    std::chrono::steady_clock::time_point when;
    std::string text;
};

void write_all(Sink &s, const std::string &data)
{
    if (data.empty())
        return;
    if (s.fp) {
        std::fwrite(data.data(), 1, data.size(), s.fp);
        std::fflush(s.fp);
        return;
    }
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(s.fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // a log that cannot be written loses the chunk, nothing more
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Writes what is queued for s. Called by the writer thread, by flush and by
// removal; io_mu keeps two of them from reordering chunks.
void drain(Sink &s)
{
    std::lock_guard<std::mutex> io(s.io_mu);
    if (s.closed)
        return;
    uint64_t lost;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.pending.empty() && !s.unreported)
            return;
        // out is empty here: the logging threads go on appending into the
        // buffer the last chunk was written from, which keeps its capacity.
        s.out.swap(s.pending);
        lost = s.unreported;
        s.unreported = 0;
    }
    if (lost)
        s.out += std::string("... ") + std::to_string(lost) + " log lines dropped\n";
    write_all(s, s.out);
    s.out.clear();
    if (s.out.capacity() > kKeepCapacity)
        std::string().swap(s.out);
}

bool has_pending(Sink &s)
{
    std::lock_guard<std::mutex> g(s.mu);
    return !s.pending.empty() || s.unreported;
}

void close_sink(Sink &s)
{
    drain(s);
    std::lock_guard<std::mutex> io(s.io_mu);
    if (s.own_fd && s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.closed = true;
}

} // namespace

struct K_log_module {
    Kind kind = Kind::Buffer;
    unsigned mask = 0;            // changed under the log's exclusive lock
    const void *tag = nullptr;
    bool has_tag = false;
    std::string prefix;
    unsigned flags = 0;
    std::shared_ptr<Sink> sink;   // file and stream modules

    // Buffer modules.
    std::mutex bmu;
    std::deque<Entry> entries;
    size_t bytes = 0;
    size_t size_limit = 0;
    unsigned age_limit_s = 0;
    uint64_t bdropped = 0;

    void prune_age(std::chrono::steady_clock::time_point now)
    {
        if (!age_limit_s)
            return;
        auto oldest = now - std::chrono::seconds(age_limit_s);
        while (!entries.empty() && entries.front().when < oldest) {
            bytes -= entries.front().text.size();
            entries.pop_front();
            bdropped++;
        }
    }

    void buffer_add(const char *text, size_t len)
    {
        if (size_limit && len > size_limit)
            len = size_limit;
        std::string line(text, len);
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(bmu);
        prune_age(now);
        bytes += line.size();
        entries.push_back(Entry{now, std::move(line)});
        while (size_limit && bytes > size_limit && !entries.empty()) {
            bytes -= entries.front().text.size();
            entries.pop_front();
            bdropped++;
        }
    }

    std::string buffer_text()
    {
        std::lock_guard<std::mutex> g(bmu);
        prune_age(std::chrono::steady_clock::now());
        std::string out;
        out.reserve(bytes);
        for (const Entry &e : entries)
            out += e.text;
        return out;
    }
};

struct K_log {
    mutable std::shared_mutex mu;                        // modules and their settings
    std::vector<std::unique_ptr<K_log_module>> modules;
    std::atomic<unsigned> any_mask{0};                   // OR of every module's mask
    std::atomic<bool> any_tagged{false};                 // some module with a mask has a tag
    std::atomic<bool> any_timed{false};                  // some module with a mask writes the time
    std::vector<std::string> names;                      // level names, padded to the longest
    size_t name_width = 0;

    std::mutex wmu;                                      // writer thread state
    std::condition_variable wcv;
    bool work = false;                                   // lines queued since the writer last looked
    bool urgent = false;                                 // a queue is half full: write without waiting
    bool stop = false;
    std::thread writer;
    std::vector<std::shared_ptr<Sink>> sinks;
    // Set while the writer has been told of queued lines and will come for
    // them; a logging thread wakes it only when it finds this clear.
    std::atomic<bool> armed{false};

    void recompute_mask()
    {
        unsigned m = 0;
        bool tagged = false, timed = false;
        for (const auto &mod : modules) {
            m |= mod->mask;
            if (mod->mask) {
                tagged |= mod->has_tag;
                timed |= !(mod->flags & K_LOG_NO_TIME);
            }
        }
        any_tagged.store(tagged, std::memory_order_relaxed);
        any_timed.store(timed, std::memory_order_relaxed);
        any_mask.store(m, std::memory_order_relaxed);
    }

    std::vector<std::unique_ptr<K_log_module>>::iterator find(const K_log_module *mod)
    {
        for (auto it = modules.begin(); it != modules.end(); ++it)
            if (it->get() == mod)
                return it;
        return modules.end();
    }

    void writer_loop()
    {
        std::vector<std::shared_ptr<Sink>> copy;
        std::unique_lock<std::mutex> lk(wmu);
        for (;;) {
            wcv.wait(lk, [&] { return work || stop; });
            if (stop)
                return;
            work = false;
            urgent = false;
            copy = sinks;
            lk.unlock();
            for (auto &s : copy)
                drain(*s);
            lk.lock();
            // Lines coming now gather for the next batch; nobody wakes the
            // writer for them, since armed is still set.
            wcv.wait_for(lk, kBatchWindow, [&] { return urgent || stop; });
            if (stop)
                return;
            // From here a logging thread that queues a line wakes the
            // writer; lines queued before are found by the look below.
            armed.store(false);
            copy = sinks;
            lk.unlock();
            bool more = false;
            for (auto &s : copy)
                more = more || has_pending(*s);
            lk.lock();
            if (more && !armed.exchange(true))
                work = true;
        }
    }

    // A logging thread queued a line into an empty or half-full queue.
    void kick(bool half_full)
    {
        if (!half_full) {
            if (armed.load(std::memory_order_relaxed) || armed.exchange(true))
                return;
        } else {
            armed.store(true);
        }
        {
            std::lock_guard<std::mutex> g(wmu);
            work = true;
            urgent |= half_full;
        }
        wcv.notify_one();
    }

    void set_names(const char *const *n, size_t count)
    {
        std::vector<std::string> fresh;
        size_t width = 0;
        for (size_t i = 0; i < count; i++) {
            fresh.emplace_back(n[i] ? n[i] : "");
            width = std::max(width, fresh.back().size());
        }
        for (auto &s : fresh)
            s.append(width - s.size(), ' ');
        names.swap(fresh);
        name_width = width;
    }

    // The level's name, padded to the longest name, into buf (at least 48
    // bytes) unless it is one of the names; returns its text and length.
    const char *level_name(unsigned level, char *buf, size_t *len) const
    {
        unsigned bit = 0;
        while (bit < 32 && !(level & (1u << bit)))
            bit++;
        if (bit < names.size()) {
            *len = names[bit].size();
            return names[bit].c_str();
        }
        int n = std::snprintf(buf, 48, "L%llu", 1ull << bit);
        size_t l = n > 0 ? static_cast<size_t>(n) : 0;
        while (l < name_width && l < 47)
            buf[l++] = ' ';
        buf[l] = 0;
        *len = l;
        return buf;
    }
};

namespace {

bool accepts(const K_log_module &m, unsigned level, const void *tag)
{
    return (m.mask & level) && (!m.has_tag || m.tag == tag);
}

// "YYYY-MM-DD HH:MM:SS.mmm" (23 characters and a NUL) of the local time.
void time_stamp(char out[24])
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Breaking the time down is the dearest part of a line; most lines of a
    // thread fall into the same second as its previous one.
    thread_local time_t last_sec = -1;
    thread_local char last_text[20];
    if (ts.tv_sec != last_sec) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        char buf[96];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::snprintf(last_text, sizeof last_text, "%.19s", buf);
        last_sec = ts.tv_sec;
    }
    const int ms = static_cast<int>(ts.tv_nsec / 1000000L);
    std::memcpy(out, last_text, 19);
    out[19] = '.';
    out[20] = static_cast<char>('0' + ms / 100);
    out[21] = static_cast<char>('0' + ms / 10 % 10);
    out[22] = static_cast<char>('0' + ms % 10);
    out[23] = 0;
}

K_log_module_t *attach(K_log *log, std::unique_ptr<K_log_module> mod)
{
    K_log_module *raw = mod.get();
    if (mod->sink) {
        std::lock_guard<std::mutex> g(log->wmu);
        if (!log->writer.joinable())
            log->writer = std::thread([log] { log->writer_loop(); });
        log->sinks.push_back(mod->sink);
    }
    std::unique_lock lk(log->mu);
    log->modules.push_back(std::move(mod));
    return raw;
}

K_log_module_t *add_sink(K_log *log, int fd, bool own, FILE *fp, size_t queue_limit, unsigned flags, Kind kind)
{
    try {
        auto mod = std::make_unique<K_log_module>();
        mod->kind = kind;
        mod->flags = flags;
        mod->sink = std::make_shared<Sink>();
        mod->sink->fd = fd;
        mod->sink->own_fd = own;
        mod->sink->fp = fp;
        mod->sink->limit = queue_limit ? queue_limit : kDefaultQueue;
        return attach(log, std::move(mod));
    } catch (...) {
        if (own && fd >= 0)
            ::close(fd);
        return nullptr;
    }
}

// A line being built: on the stack, unless it is a long one.
class LineBuf {
public:
    void clear()
    {
        len_ = 0;
        use_big_ = false;
        big_.clear();
    }
    void append(const char *p, size_t n)
    {
        if (!use_big_ && len_ + n <= sizeof small_) {
            std::memcpy(small_ + len_, p, n);
            len_ += n;
            return;
        }
        if (!use_big_) {
            big_.assign(small_, len_);
            use_big_ = true;
        }
        big_.append(p, n);
    }
    void append(char c) { append(&c, 1); }
    const char *data() const { return use_big_ ? big_.data() : small_; }
    size_t size() const { return use_big_ ? big_.size() : len_; }
    bool empty() const { return size() == 0; }

private:
    char small_[2048];
    size_t len_ = 0;
    bool use_big_ = false;
    std::string big_;
};

void deliver(K_log *log, K_log_module &m, const LineBuf &line)
{
    if (!m.sink) {
        m.buffer_add(line.data(), line.size());
        return;
    }
    Sink &s = *m.sink;
    bool half_full;
    {
        std::lock_guard<std::mutex> g(s.mu);
        const size_t before = s.pending.size();
        if (before + line.size() > s.limit) {
            s.dropped++;
            s.unreported++;
            return;
        }
        s.pending.append(line.data(), line.size());
        half_full = before < s.limit / 2 && before + line.size() >= s.limit / 2;
    }
    log->kick(half_full);
}

// Builds each accepting module's line from the message, formatted before
// (without any lock), and queues it. Only the shared lock of the module list
// is held meanwhile, which no logging thread waits for: the time stamp is
// taken before it, and under it the parts are only copied.
void emit(K_log *log, unsigned level, const void *tag, const char *msg, size_t msglen)
{
    char stamp[24];
    const bool timed = log->any_timed.load(std::memory_order_relaxed);
    if (timed)
        time_stamp(stamp);
    const bool ends_nl = msglen > 0 && msg[msglen - 1] == '\n';
    LineBuf line;
    std::shared_lock lk(log->mu);
    char lbuf[48];
    size_t llen = 0;
    const char *lname = nullptr;
    bool have_stamp = timed;
    for (const auto &mp : log->modules) {
        K_log_module &m = *mp;
        if (!accepts(m, level, tag))
            continue;
        line.clear();
        if (!(m.flags & K_LOG_NO_TIME)) {
            if (!have_stamp) {
                // The module's mask was set after the look above.
                time_stamp(stamp);
                have_stamp = true;
            }
            line.append(stamp, 23);
        }
        if (!(m.flags & K_LOG_NO_LEVEL)) {
            if (!lname)
                lname = log->level_name(level, lbuf, &llen);
            if (!line.empty())
                line.append(' ');
            line.append(lname, llen);
        }
        if (!line.empty() && (m.prefix.empty() || (m.prefix[0] != ' ' && m.prefix[0] != '\t')))
            line.append(' ');
        line.append(m.prefix.data(), m.prefix.size());
        line.append(msg, msglen);
        if (!ends_nl)
            line.append('\n');
        deliver(log, m, line);
    }
}

// Whether some module takes a line of this level and tag: after the mask
// check, only modules with a tag can refuse it.
bool wanted(const K_log *log, unsigned level, const void *tag)
{
    if (!log || !(log->any_mask.load(std::memory_order_relaxed) & level))
        return false;
    if (!log->any_tagged.load(std::memory_order_relaxed))
        return true;
    std::shared_lock lk(log->mu);
    for (const auto &m : log->modules)
        if (accepts(*m, level, tag))
            return true;
    return false;
}

} // namespace

extern "C" {

K_API K_log_t *K_log_create(void)
{
    try {
        auto log = std::make_unique<K_log>();
        static const char *const defaults[] = {"ERROR", "WARN", "INFO", "DETAIL", "TRACE", "IO", "DEBUG"};
        log->set_names(defaults, sizeof defaults / sizeof defaults[0]);
        return log.release();
    } catch (...) {
        return nullptr;
    }
}

K_API void K_log_destroy(K_log_t *log)
{
    if (!log)
        return;
    std::vector<std::unique_ptr<K_log_module>> mods;
    {
        std::unique_lock lk(log->mu);
        mods.swap(log->modules);
        log->recompute_mask();
    }
    for (auto &m : mods)
        if (m->sink)
            close_sink(*m->sink);
    {
        std::lock_guard<std::mutex> g(log->wmu);
        log->stop = true;
        log->sinks.clear();
    }
    log->wcv.notify_all();
    if (log->writer.joinable())
        log->writer.join();
    delete log;
}

K_API int K_log_set_level_names(K_log_t *log, const char *const *names, size_t count)
{
    if (!log || (!names && count) || count > 32)
        return K_EINVAL;
    try {
        std::unique_lock lk(log->mu);
        log->set_names(names, count);
        return K_OK;
    } catch (...) {
        return K_ENOMEM;
    }
}

K_API K_log_module_t *K_log_add_file(K_log_t *log, const char *path, size_t queue_limit, unsigned flags)
{
    if (!log || !path || !*path)
        return nullptr;
    int oflags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | ((flags & K_LOG_FILE_TRUNCATE) ? O_TRUNC : 0);
    int fd = ::open(path, oflags, 0640);
    if (fd < 0)
        return nullptr;
    return add_sink(log, fd, true, nullptr, queue_limit, flags, Kind::File);
}

K_API K_log_module_t *K_log_add_buffer(K_log_t *log, size_t size_limit, unsigned age_limit_s, unsigned flags)
{
    if (!log)
        return nullptr;
    try {
        auto mod = std::make_unique<K_log_module>();
        mod->kind = Kind::Buffer;
        mod->flags = flags;
        mod->size_limit = size_limit;
        mod->age_limit_s = age_limit_s;
        return attach(log, std::move(mod));
    } catch (...) {
        return nullptr;
    }
}

K_API K_log_module_t *K_log_add_stream(K_log_t *log, int which, size_t queue_limit, unsigned flags)
{
    if (!log || (which != K_LOG_STDOUT && which != K_LOG_STDERR))
        return nullptr;
    return add_sink(log, which == K_LOG_STDOUT ? STDOUT_FILENO : STDERR_FILENO, false, nullptr, queue_limit, flags,
                    Kind::Stream);
}

K_API K_log_module_t *K_log_add_fp(K_log_t *log, FILE *fp, size_t queue_limit, unsigned flags)
{
    if (!log || !fp)
        return nullptr;
    return add_sink(log, -1, false, fp, queue_limit, flags, Kind::Stream);
}

K_API int K_log_module_set_mask(K_log_t *log, K_log_module_t *mod, unsigned mask)
{
    if (!log || !mod)
        return K_EINVAL;
    std::unique_lock lk(log->mu);
    if (log->find(mod) == log->modules.end())
        return K_EINVAL;
    mod->mask = mask;
    log->recompute_mask();
    return K_OK;
}

K_API int K_log_module_set_tag(K_log_t *log, K_log_module_t *mod, const void *tag)
{
    if (!log || !mod)
        return K_EINVAL;
    std::unique_lock lk(log->mu);
    if (log->find(mod) == log->modules.end())
        return K_EINVAL;
    mod->tag = tag;
    mod->has_tag = tag != nullptr;
    log->recompute_mask();
    return K_OK;
}

K_API int K_log_module_set_prefix(K_log_t *log, K_log_module_t *mod, const char *prefix)
{
    if (!log || !mod)
        return K_EINVAL;
    try {
        std::unique_lock lk(log->mu);
        if (log->find(mod) == log->modules.end())
            return K_EINVAL;
        mod->prefix = prefix ? prefix : "";
        return K_OK;
    } catch (...) {
        return K_ENOMEM;
    }
}

static std::unique_ptr<K_log_module> detach(K_log *log, K_log_module_t *mod, bool buffer_only)
{
    std::unique_ptr<K_log_module> m;
    {
        std::unique_lock lk(log->mu);
        auto it = log->find(mod);
        if (it == log->modules.end() || (buffer_only && (*it)->kind != Kind::Buffer))
            return nullptr;
        m = std::move(*it);
        log->modules.erase(it);
        log->recompute_mask();
    }
    if (m->sink) {
        {
            std::lock_guard<std::mutex> g(log->wmu);
            std::erase(log->sinks, m->sink);
        }
        close_sink(*m->sink);
    }
    return m;
}

K_API int K_log_remove(K_log_t *log, K_log_module_t *mod)
{
    if (!log || !mod)
        return K_EINVAL;
    return detach(log, mod, false) ? K_OK : K_EINVAL;
}

static char *to_c(const std::string &s, size_t *len)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (!p)
        return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    if (len)
        *len = s.size();
    return p;
}

K_API char *K_log_buffer_take(K_log_t *log, K_log_module_t *mod, size_t *len)
{
    if (!log || !mod)
        return nullptr;
    try {
        auto m = detach(log, mod, true);
        return m ? to_c(m->buffer_text(), len) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

K_API char *K_log_buffer_read(K_log_t *log, K_log_module_t *mod, size_t *len)
{
    if (!log || !mod)
        return nullptr;
    try {
        std::shared_lock lk(log->mu);
        auto it = log->find(mod);
        if (it == log->modules.end() || (*it)->kind != Kind::Buffer)
            return nullptr;
        return to_c(mod->buffer_text(), len);
    } catch (...) {
        return nullptr;
    }
}

K_API uint64_t K_log_module_dropped(K_log_t *log, K_log_module_t *mod)
{
    if (!log || !mod)
        return 0;
    std::shared_lock lk(log->mu);
    if (log->find(mod) == log->modules.end())
        return 0;
    if (mod->sink) {
        std::lock_guard<std::mutex> g(mod->sink->mu);
        return mod->sink->dropped;
    }
    std::lock_guard<std::mutex> g(mod->bmu);
    return mod->bdropped;
}

K_API int K_log_would_log(const K_log_t *log, unsigned level, const void *tag)
{
    if (!log || !(log->any_mask.load(std::memory_order_relaxed) & level))
        return 0;
    std::shared_lock lk(log->mu);
    for (const auto &m : log->modules)
        if (accepts(*m, level, tag))
            return 1;
    return 0;
}

K_API void K_log_vprintf(K_log_t *log, unsigned level, const void *tag, const char *fmt, va_list ap)
{
    if (!fmt || !wanted(log, level, tag))
        return;
    try {
        char stack[1024];
        va_list ap2;
        va_copy(ap2, ap);
        int len = std::vsnprintf(stack, sizeof stack, fmt, ap2);
        va_end(ap2);
        if (len < 0)
            return;
        std::string heap;
        const char *msg = stack;
        if (static_cast<size_t>(len) >= sizeof stack) {
            heap.resize(static_cast<size_t>(len));
            std::vsnprintf(heap.data(), heap.size() + 1, fmt, ap);
            msg = heap.data();
        }
        emit(log, level, tag, msg, static_cast<size_t>(len));
    } catch (...) {
        // Logging never fails its caller.
    }
}

K_API void K_log_printf(K_log_t *log, unsigned level, const void *tag, const char *fmt, ...)
{
    if (!log || !fmt || !(log->any_mask.load(std::memory_order_relaxed) & level))
        return;
    va_list ap;
    va_start(ap, fmt);
    K_log_vprintf(log, level, tag, fmt, ap);
    va_end(ap);
}

K_API void K_log_write(K_log_t *log, unsigned level, const void *tag, const char *text)
{
    if (!text || !(log && (log->any_mask.load(std::memory_order_relaxed) & level)))
        return;
    try {
        emit(log, level, tag, text, std::strlen(text));
    } catch (...) {
    }
}

K_API void K_log_flush(K_log_t *log)
{
    if (!log)
        return;
    std::vector<std::shared_ptr<Sink>> copy;
    {
        std::lock_guard<std::mutex> g(log->wmu);
        copy = log->sinks;
    }
    for (auto &s : copy)
        drain(*s);
}

} // extern "C"
