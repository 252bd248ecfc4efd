// The process's own state: version, program directory, event loop, running
// flag and pending shutdown. Set by the application, read by every layer.
#include "pravine/process.h"

#include <atomic>
#include <string>

#include "kstd/common.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "pravine/log.h"

namespace {

// Holds process-wide values behind small getters and setters. The running and shutdown flags are
// atomic and can be read from other threads; the other values are plain, so they have to be set
// before other threads read them. Version text and build time stay empty and 0 until
// process_version_init has run.
char g_version[256] = "";
int64_t g_build_time = 0;
std::string g_program_dir;
K_event_t *g_loop = nullptr;
std::atomic<int> g_running{0};
std::atomic<int> g_shutdown_pending{0};
void (*g_shutdown_hook)(void) = nullptr;

} // namespace

extern "C" {

void process_version_init(void)
{
    const char *arch = PRAVINE_ARCH_WORD;
    K_snprintf(g_version, sizeof g_version, "%d.%d.%d BUILD %d (%s%s%s)%s", PRAVINE_VERSION_MAJOR,
               PRAVINE_VERSION_MINOR, PRAVINE_VERSION_PATCH, PRAVINE_BUILD, PRAVINE_SYSTEM_WORD, *arch ? " " : "",
               arch, "");
    K_time_parse_utc(PRAVINE_BUILD_TIME, &g_build_time);
}

const char *process_version_text(void) { return g_version; }
int64_t process_build_time(void) { return g_build_time; }

const char *process_program_dir(void) { return g_program_dir.c_str(); }
void process_set_program_dir(const char *dir) { g_program_dir = dir ? dir : ""; }

K_event_t *process_loop(void) { return g_loop; }
void process_set_loop(K_event_t *loop) { g_loop = loop; }

int process_is_running(void) { return g_running.load(); }
void process_set_running(int on) { g_running.store(on); }
int process_shutdown_pending(void) { return g_shutdown_pending.load(); }
void process_set_shutdown_hook(void (*hook)(void)) { g_shutdown_hook = hook; }

void process_begin_shutdown(void)
{
    // The exchange lets only the first caller past, so the hook runs at most once.
    if (g_shutdown_pending.exchange(1))
        return;
    if (g_running.exchange(0))
        log_msg(LOG_INFO, nullptr, LOG_CAT_SYS, "DEINIT: Pravine is shutting down ...");
    // Called after both flags have changed, so the hook already sees the process as stopping.
    if (g_shutdown_hook)
        g_shutdown_hook();
}

} // extern "C"
