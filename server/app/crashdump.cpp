// Crash reports on fatal signals. The handler runs on an alternate stack
// (a stack overflow still gets its report) and uses only calls that are safe
// in a signal handler: the file name and the report text are built by hand.
#include "pravine/crashdump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "kstd/common.h"
#include "kstd/fs.h"
#include "pravine/process.h"

namespace {

// On one of five fatal signals, writes a report file with the signal, version and backtrace, then
// lets the signal end the process. crashdump_init prepares ahead what the handler only reads: the
// directory and base name, the calling thread's alternate stack, and the signal actions, whose
// predecessors crashdump_deinit puts back. Signal actions hold for the whole process but an
// alternate stack for one thread, so a further thread calls crashdump_thread_init first and
// crashdump_thread_deinit at its end.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
char g_dir[1024] = "";
char g_base[256] = "";
bool g_installed = false;
void *g_altstack = nullptr;
// Runs parallel to kSignals: the action saved at index i belongs to kSignals[i].
struct sigaction g_old[sizeof kSignals / sizeof kSignals[0]];

// Appends text to buf (size bytes) at *len, never past the end.
void put(char *buf, size_t size, size_t *len, const char *text)
{
    // One byte stays free for the terminator: a buffer of 8 takes 7 characters, and the rest of
    // the text is dropped silently.
    while (*text && *len + 1 < size)
        buf[(*len)++] = *text++;
    buf[*len] = 0;
}

// Digits come out lowest first, are padded with zeros up to width, then reversed: 7 with width 2
// becomes "07". The minus sign is not counted in width.
void put_num(char *buf, size_t size, size_t *len, long long v, int width)
{
    char digits[24];
    int n = 0;
    // Negated as unsigned, because the most negative long long has no positive counterpart.
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && n < 20);
    while (n < width && n < 20)
        digits[n++] = '0';
    if (v < 0)
        put(buf, size, len, "-");
    char out[24];
    for (int i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    out[n] = 0;
    put(buf, size, len, out);
}

// UTC date and time of t without gmtime (not async-signal-safe).
void civil(time_t t, int *y, int *mo, int *d, int *h, int *mi, int *s)
{
    long long days = t / 86400, rem = t % 86400;
    // Division truncates toward zero, so a time before 1970 needs a day borrowed: t = -1 gives day
    // -1, 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    *h = static_cast<int>(rem / 3600);
    *mi = static_cast<int>(rem % 3600 / 60);
    *s = static_cast<int>(rem % 60);
    // Counts days from 1 March of year 0 instead; with years starting in March, the leap day comes
    // last.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. For 2000-02-29, days is 730484, era 4, doe 146096, yoe 399, doy
    // 365 and mp 11: day 29, month 2, and the year 1999 goes up by one for January and February.
    const long long mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *mo = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*mo <= 2));
}

void handler(int sig)
{
    int y, mo, d, h, mi, s;
    civil(time(nullptr), &y, &mo, &d, &h, &mi, &s);
    char path[1200];
    size_t n = 0;
    path[0] = 0;
    put(path, sizeof path, &n, g_dir);
    put(path, sizeof path, &n, "/");
    put(path, sizeof path, &n, g_base);
    put(path, sizeof path, &n, "_" PRAVINE_SYSTEM_WORD "-" PRAVINE_ARCH_WORD "-");
    put_num(path, sizeof path, &n, PRAVINE_VERSION_MAJOR, 0);
    put(path, sizeof path, &n, ".");
    put_num(path, sizeof path, &n, PRAVINE_VERSION_MINOR, 0);
    put(path, sizeof path, &n, ".");
    put_num(path, sizeof path, &n, PRAVINE_VERSION_PATCH, 0);
    put(path, sizeof path, &n, ".");
    put_num(path, sizeof path, &n, PRAVINE_BUILD, 0);
    put(path, sizeof path, &n, "_");
    put_num(path, sizeof path, &n, y, 4);
    put_num(path, sizeof path, &n, mo, 2);
    put_num(path, sizeof path, &n, d, 2);
    put(path, sizeof path, &n, "_");
    put_num(path, sizeof path, &n, h, 2);
    put_num(path, sizeof path, &n, mi, 2);
    put_num(path, sizeof path, &n, s, 2);
    put(path, sizeof path, &n, ".dmp");
    // Without a file the report is skipped, but the signal still takes its course.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        char head[256];
        size_t hl = 0;
        head[0] = 0;
        put(head, sizeof head, &hl, "pravine crash report\nsignal ");
        put_num(head, sizeof head, &hl, sig, 0);
        put(head, sizeof head, &hl, " (");
        put(head, sizeof head, &hl, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        put(head, sizeof head, &hl, ")\nversion ");
        put(head, sizeof head, &hl, process_version_text());
        put(head, sizeof head, &hl, "\nbacktrace:\n");
        // A failed write is passed over, so the backtrace is still tried.
        if (write(fd, head, hl) < 0) {
        }
        void *frames[64];
        const int count = backtrace(frames, 64);
        // Writes straight to the descriptor; backtrace_symbols would call malloc, whose heap may
        // be what broke.
        backtrace_symbols_fd(frames, count, fd);
        close(fd);
    }
    // The system's own handling follows (a core dump where enabled).
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so this one stays pending and takes effect on
    // return.
    raise(sig);
}

} // namespace

extern "C" {

void crashdump_init(const char *program)
{
    char *dir = K_fs_path_norm("%APPDATA%/Pravine/ct", K_FS_NORM_EXPAND_ENV | K_FS_NORM_ABSOLUTE);
    K_snprintf(g_dir, sizeof g_dir, "%s", dir ? dir : "%APPDATA%/Pravine/ct");
    K_free(dir);
    // Made now, since the handler does not create directories.
    K_fs_mkdir_p(g_dir, 0700);
    char *base = program ? K_fs_path_basename(program) : nullptr;
    K_snprintf(g_base, sizeof g_base, "%s", base ? base : "pravine");
    K_free(base);
    // backtrace loads its unwinder on first use; do that now, not in the handler.
    void *frame[1];
    backtrace(frame, 1);
    const size_t stack_size = 64 * 1024;
    g_altstack = std::malloc(stack_size);
    // Without this memory the handlers are still installed, but run on the ordinary stack.
    if (g_altstack) {
        stack_t ss = {};
        ss.ss_sp = g_altstack;
        ss.ss_size = stack_size;
        sigaltstack(&ss, nullptr);
    }
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        // SA_RESETHAND restores the default action on entry, so the same fault inside the handler
        // ends the process instead of looping.
        sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigaction(kSignals[i], &sa, &g_old[i]);
    }
    g_installed = true;
}

// Must run on the thread that called crashdump_init, as sigaltstack acts on the caller. The
// handlers go first, then the stack is disabled, then freed, so no handler can run on freed
// memory. A second call does nothing.
void crashdump_deinit(void)
{
    if (!g_installed)
        return;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; i++)
        sigaction(kSignals[i], &g_old[i], nullptr);
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    std::free(g_altstack);
    g_altstack = nullptr;
    g_dir[0] = g_base[0] = 0;
    g_installed = false;
}

// Points at the static buffer: empty before crashdump_init and after crashdump_deinit.
const char *crashdump_dir(void) { return g_dir; }

namespace {
thread_local void *t_altstack = nullptr;
}

void crashdump_thread_init(void)
{
    const size_t stack_size = 64 * 1024;
    t_altstack = std::malloc(stack_size);
    if (!t_altstack)
        return;
    stack_t ss = {};
    ss.ss_sp = t_altstack;
    ss.ss_size = stack_size;
    sigaltstack(&ss, nullptr);
}

void crashdump_thread_deinit(void)
{
    if (!t_altstack)
        return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    std::free(t_altstack);
    t_altstack = nullptr;
}

} // extern "C"
