// Log object with file, memory-buffer and stream modules. Logging threads
// only format and append to in-memory queues; one writer thread per log
// object does the file and stream writes, so a slow disk or a blocked
// terminal never holds up a device or the server.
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

// Queued output of a file, stream or stdio module.
struct Sink {
    std::mutex mu;              // guards pending and the drop counters
    std::string pending;        // lines waiting for the writer
    size_t limit = kDefaultQueue;
    uint64_t dropped = 0;       // lines dropped in total
    uint64_t unreported = 0;    // lines dropped since the last note
    std::mutex io_mu;           // held while writing, so chunks keep their order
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
    std::string chunk;
    uint64_t lost;
    {
        std::lock_guard<std::mutex> g(s.mu);
        chunk.swap(s.pending);
        lost = s.unreported;
        s.unreported = 0;
    }
    if (lost)
        chunk += std::string("... ") + std::to_string(lost) + " log lines dropped\n";
    write_all(s, chunk);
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

    void buffer_add(std::string &&line)
    {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(bmu);
        prune_age(now);
        if (size_limit && line.size() > size_limit)
            line.resize(size_limit);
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
    std::vector<std::string> names;
    size_t name_width = 0;

    std::mutex wmu;                                      // writer thread state
    std::condition_variable wcv;
    bool work = false;
    bool stop = false;
    std::thread writer;
    std::vector<std::shared_ptr<Sink>> sinks;

    void recompute_mask()
    {
        unsigned m = 0;
        for (const auto &mod : modules)
            m |= mod->mask;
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
        std::unique_lock<std::mutex> lk(wmu);
        for (;;) {
            wcv.wait(lk, [&] { return work || stop; });
            if (stop)
                return;
            work = false;
            auto copy = sinks;
            lk.unlock();
            for (auto &s : copy)
                drain(*s);
            lk.lock();
        }
    }

    void kick()
    {
        {
            std::lock_guard<std::mutex> g(wmu);
            work = true;
        }
        wcv.notify_one();
    }

    void set_names(const char *const *n, size_t count)
    {
        names.clear();
        name_width = 0;
        for (size_t i = 0; i < count; i++) {
            names.emplace_back(n[i] ? n[i] : "");
            name_width = std::max(name_width, names.back().size());
        }
    }

    std::string level_name(unsigned level) const
    {
        unsigned bit = 0;
        while (bit < 32 && !(level & (1u << bit)))
            bit++;
        std::string s;
        if (bit < names.size()) {
            s = names[bit];
        } else {
            s = "L";
            s += std::to_string(1ull << bit);
        }
        if (s.size() < name_width)
            s.append(name_width - s.size(), ' ');
        return s;
    }
};

namespace {

bool accepts(const K_log_module &m, unsigned level, const void *tag)
{
    return (m.mask & level) && (!m.has_tag || m.tag == tag);
}

std::string time_stamp()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Breaking the time down is the dearest part of a line; most lines of a
    // thread fall into the same second as its previous one.
    thread_local time_t last_sec = -1;
    thread_local char last_text[32];
    if (ts.tv_sec != last_sec) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        char buf[96];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::snprintf(last_text, sizeof last_text, "%.19s", buf);
        last_sec = ts.tv_sec;
    }
    char out[40];
    std::snprintf(out, sizeof out, "%s.%03d", last_text, static_cast<int>(ts.tv_nsec / 1000000L));
    return out;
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

void deliver(K_log *log, K_log_module &m, std::string &&line)
{
    if (!m.sink) {
        m.buffer_add(std::move(line));
        return;
    }
    Sink &s = *m.sink;
    bool was_empty;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (s.pending.size() + line.size() > s.limit) {
            s.dropped++;
            s.unreported++;
            return;
        }
        was_empty = s.pending.empty();
        s.pending += line;
    }
    if (was_empty)
        log->kick();
}

void log_text(K_log *log, unsigned level, const char *msg, size_t msglen,
              K_log_module *const *mods, size_t nmods)
{
    std::string stamp, lname;
    bool need_time = false, need_level = false;
    for (size_t i = 0; i < nmods; i++) {
        need_time |= !(mods[i]->flags & K_LOG_NO_TIME);
        need_level |= !(mods[i]->flags & K_LOG_NO_LEVEL);
    }
    if (need_time)
        stamp = time_stamp();
    if (need_level)
        lname = log->level_name(level);
    bool ends_nl = msglen > 0 && msg[msglen - 1] == '\n';
    for (size_t i = 0; i < nmods; i++) {
        K_log_module &m = *mods[i];
        std::string line;
        line.reserve(stamp.size() + lname.size() + m.prefix.size() + msglen + 3);
        if (!(m.flags & K_LOG_NO_TIME))
            line += stamp;
        if (!(m.flags & K_LOG_NO_LEVEL)) {
            if (!line.empty())
                line += ' ';
            line += lname;
        }
        if (!line.empty() && (m.prefix.empty() || (m.prefix[0] != ' ' && m.prefix[0] != '\t')))
            line += ' ';
        line += m.prefix;
        line.append(msg, msglen);
        if (!ends_nl)
            line += '\n';
        deliver(log, m, std::move(line));
    }
}

// Collects the accepting modules; the caller holds the shared lock.
size_t accepting(K_log *log, unsigned level, const void *tag, std::vector<K_log_module *> &out)
{
    for (const auto &m : log->modules)
        if (accepts(*m, level, tag))
            out.push_back(m.get());
    return out.size();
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
        log->any_mask.store(0, std::memory_order_relaxed);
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
    if (!log || !fmt || !(log->any_mask.load(std::memory_order_relaxed) & level))
        return;
    try {
        std::shared_lock lk(log->mu);
        K_log_module *few[8];
        size_t n = 0;
        std::vector<K_log_module *> many;
        for (const auto &m : log->modules) {
            if (!accepts(*m, level, tag))
                continue;
            if (n < 8)
                few[n++] = m.get();
            else
                many.push_back(m.get());
        }
        if (n == 0)
            return;
        if (!many.empty())
            many.insert(many.begin(), few, few + n);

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
        if (many.empty())
            log_text(log, level, msg, static_cast<size_t>(len), few, n);
        else
            log_text(log, level, msg, static_cast<size_t>(len), many.data(), many.size());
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
    if (!log || !text || !(log->any_mask.load(std::memory_order_relaxed) & level))
        return;
    try {
        std::shared_lock lk(log->mu);
        std::vector<K_log_module *> mods;
        if (accepting(log, level, tag, mods) == 0)
            return;
        log_text(log, level, text, std::strlen(text), mods.data(), mods.size());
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
