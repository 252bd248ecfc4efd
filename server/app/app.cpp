// pravine's process frame: start-up and shutdown in their order, the command
// line, the instance lock, the event-loop thread and the main (dialog) loop,
// signals, and the device IP servers of the configuration.
//
// Threads: start-up and release run on the main thread while the event-loop
// thread does not exist; in between, the main thread only pumps the dialog,
// reads the running flag and the live count (both atomic), and posts work
// to the loop.
#include "pravine/app.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "kdevices/kd_device.h"
#include "kdevices/kd_ipserver.h"
#include "kdevices/kd_names.h"
#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/getopt.h"
#include "kstd/str.h"
#include "kstd/thread.h"
#include "kstd/time.h"
#include "pravine/config.h"
#include "pravine/crashdump.h"
#include "pravine/flows.h"
#include "pravine/gui.h"
#include "pravine/log.h"
#include "pravine/process.h"
#include "pravine/registry.h"
#include "pravine/reqserver.h"
#include "pravine/txn.h"

namespace {

// The longest idle time pravine/idletimeout may give: a year.
constexpr uint64_t kMaxIdleSeconds = 365ull * 86400;

struct options {
    std::string config;
    bool port_given = false;
    uint32_t port = 0;
    bool silent = false;
};

// What start-up made, so that release undoes exactly that, in reverse.
struct made {
    bool gui = false, lock = false, reqserver = false, flows = false, registry = false, kd = false, txn = false;
};

std::string g_program;
std::atomic<int> g_signals{0};
int g_lock_fd = -1;
made g_made;

bool options_port_cb(char, const char *, const char *value, void *arg)
{
    auto *o = static_cast<options *>(arg);
    uint32_t v = 0;
    if (!value || K_str_to_uint32(value, 10, &v) != K_OK)
        return false;
    o->port_given = true;
    o->port = v;
    return true;
}

bool options_config_cb(char, const char *, const char *value, void *arg)
{
    if (!value)
        return false;
    static_cast<options *>(arg)->config = value;
    return true;
}

bool options_silent_cb(char, const char *, const char *, void *arg)
{
    static_cast<options *>(arg)->silent = true;
    return true;
}

bool options_parse(options *o, int argc, char **argv)
{
    K_getopt_t *g = K_getopt_create(nullptr, o);
    K_getopt_addstring(g, 'p', "port", "Port override", options_port_cb);
    K_getopt_addstring(g, 'c', "config", "Configuration file", options_config_cb);
    K_getopt_addboolean(g, 's', "silent-startup",
                        "Don't show gui message Pravine can't start. There will be no feedback if Pravine failed to "
                        "start.",
                        options_silent_cb);
    const bool ok = K_getopt_parse(g, argc, argv, o, nullptr) == 1;
    if (!ok) {
        char *help = K_getopt_help(g);
        std::printf("USAGE %s [options]\n\nOPTIONS:\n%s\n", argc > 0 ? argv[0] : "pravine", help ? help : "");
        std::fflush(stdout);
        K_free(help);
    }
    K_getopt_destroy(g);
    return ok;
}

void paths_init(int argc, char **argv)
{
    // /proc/self/exe, not argv[0]: a program started through PATH has a bare
    // name there.
    char *self = K_fs_self_path();
    if (self) {
        g_program = self;
    } else if (argc > 0 && argv[0]) {
        char *abs = K_fs_path_norm(argv[0], K_FS_NORM_ABSOLUTE);
        g_program = abs ? abs : "";
        K_free(abs);
    }
    K_free(self);
    char *dir = g_program.empty() ? nullptr : K_fs_path_dirname(g_program.c_str());
    process_set_program_dir(dir);
    K_free(dir);
}

// 1,000 clients and more need more descriptors than the usual soft limit.
void raise_fd_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max > 65536 ? 65536 : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

std::atomic<int> g_force_signal{0};

void on_signal(int sig)
{
    const int n = g_signals.fetch_add(1);
    gui_wake(); // the main loop sleeps until the dialog has work or a signal comes
    if (n == 1) {
        // A second signal: no more waiting. The main loop has the
        // transactions still in flight written to the log first, then ends
        // the process with this signal.
        g_force_signal.store(sig);
    } else if (n >= 2) {
        // A third: at once.
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

std::atomic<int> g_in_flight_logged{0};

void log_in_flight_task(K_event_t *, void *)
{
    txn_log_in_flight("Ending at once on a second signal");
    flows_services_log_in_flight("Ending at once on a second signal");
    g_in_flight_logged.store(1);
}

// The end of a second signal: what is in flight goes to the log (given up
// to 2 s, in case the loop is stuck), then the signal takes its course.
[[noreturn]] void end_on_second_signal(int sig)
{
    if (K_event_queue_task(process_loop(), log_in_flight_task, nullptr) == K_OK) {
        for (int i = 0; i < 200 && !g_in_flight_logged.load(); i++)
            K_usleep(10000);
    }
    if (!g_in_flight_logged.load())
        log_msg(LOG_FAIL, nullptr, LOG_CAT_SYS, "Ending at once: the transactions in flight could not be listed");
    log_msg(LOG_FAIL, nullptr, LOG_CAT_SYS, "Ending at once on a second signal (%d), %lld transactions alive", sig,
            txn_count());
    log_flush();
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

void begin_shutdown_task(K_event_t *, void *) { process_begin_shutdown(); }

// Once every transaction has ended, the shutdown closes the connections,
// each after its answers (within the close wait), and waits, on the loop,
// until the last has closed and the payment server has answered every
// reversal and void started for an approval that never reached its point
// of sale (each within its own guard time, as a transaction's exchange): a
// loop stopped before that would leave them standing. Only a second signal
// ends the wait sooner.
std::atomic<int> g_drained{0};
std::atomic<int> g_drain_queued{0};

void drain_task(K_event_t *, void *)
{
    const size_t left = reqserver_close_for_shutdown() + flows_services_undos_in_flight();
    g_drained.store(left == 0);
    g_drain_queued.store(0);
}

void reap_forced_task(K_event_t *, void *) { txn_reap_devices(1); }

void eventloop_thread(void *arg)
{
    crashdump_thread_init();
    K_event_run(static_cast<K_event_t *>(arg));
    crashdump_thread_deinit();
}

int device_servers_start_kind(uint32_t key_id)
{
    const bool tls = key_id == CONFIG_DEVICE_SERVER_SSLSERVER;
    const char *key = nullptr, *cert = nullptr, *cadir = nullptr;
    if (tls) {
        key = config_get(CONFIG_DEVICE_SERVER_SSL_KEY);
        cert = config_get(CONFIG_DEVICE_SERVER_SSL_CERT);
        cadir = config_get(CONFIG_DEVICE_SERVER_SSL_CADIR);
        if (!key || !*key || !cert || !*cert)
            return 0;
    }
    const char *list = config_get(key_id);
    if (!list || !*list)
        return 0;
    int started = 0;
    K_list_str_t *items = K_list_str_split(list, ";");
    for (size_t i = 0; i < K_list_str_count(items); i++) {
        char type[128];
        uint32_t port = 0;
        const char *item = K_list_str_get(items, i);
        if (!device_server_item_parse(item, type, sizeof type, &port)) {
            if (*item)
                log_msg(LOG_WARN, nullptr, LOG_CAT_SYS, "Device IP server item '%s' skipped", item);
            continue;
        }
        char msg[256] = "";
        const KD_dev_type_t t = KD_dev_type_from_string(type);
        const int ok = tls ? KD_ipserver_tls_start(t, port, 1, key, cert, cadir && *cadir ? cadir : nullptr, msg,
                                                   sizeof msg)
                           : KD_ipserver_start(t, port, 1, msg, sizeof msg);
        if (ok == 1)
            started++;
        else
            log_msg(LOG_WARN, nullptr, LOG_CAT_SYS, "Device IP server %s:%u not started: %s", type, port, msg);
    }
    K_list_str_destroy(items);
    return started;
}

bool app_init(int *argc, char **argv, char *err, size_t errlen)
{
    // The one place where the dialog is made (gui_init), pumped
    // (gui_wait_events, in pravine_main's loop), shown an error
    // (gui_display_error) and destroyed (gui_destroy, in app_deinit).
    if (!gui_init(*argc, argv, static_cast<int>(config_gui_mode()), err, errlen))
        return false;
    g_made.gui = true;
    if (!instance_lock(config_port(), err, errlen))
        return false;
    g_made.lock = true;
    g_made.txn = txn_module_init(process_loop()) != 0;
    // The number of connections served at once: at it the connection idle
    // longest is closed for a new one, and when none is idle the new client
    // gets a "busy" answer and its connection is closed. A connection
    // without a request is closed after pravine/idletimeout seconds.
    reqserver_limits_t l = {};
    uint64_t maxconn = 0;
    const char *mc = config_get_key("pravine/maxconnections");
    if (mc && K_str_to_uint64(mc, 10, &maxconn) == K_OK && maxconn > 0)
        l.max_connections = static_cast<size_t>(maxconn);
    const char *idle = config_get_key("pravine/idletimeout");
    uint64_t idle_s = 0;
    if (idle && *idle) {
        if (K_str_to_uint64(idle, 10, &idle_s) == K_OK && idle_s > 0 && idle_s <= kMaxIdleSeconds)
            l.idle_timeout_ms = idle_s * 1000;
        else
            log_msg(LOG_WARN, nullptr, LOG_CAT_SYS,
                    "pravine/idletimeout '%s' is not a number of seconds from 1 to %llu; idle connections are closed "
                    "after %llu s",
                    idle, static_cast<unsigned long long>(kMaxIdleSeconds),
                    static_cast<unsigned long long>(reqserver_get_limits()->idle_timeout_ms / 1000));
    }
    reqserver_configure(&l);
    g_made.reqserver = true;
    if (!reqserver_init(err, errlen))
        return false;
    // The payment-server link's settings and the merchant cache.
    flows_services_init();
    g_made.flows = true;
    registry_init();
    g_made.registry = true;
    KD_init();
    g_made.kd = true;
    device_servers_start();
    return true;
}

void app_deinit()
{
    if (g_made.registry)
        registry_deinit();
    if (g_made.flows)
        flows_services_deinit();
    if (g_made.reqserver)
        reqserver_deinit();
    if (g_made.gui) {
        gui_hide();
        gui_destroy();
    }
    if (g_made.txn)
        txn_module_deinit();
    if (g_made.lock)
        instance_release();
    config_free();
    if (g_made.kd)
        KD_deinit();
    g_made = made{};
}

} // namespace

extern "C" {

int instance_lock(uint32_t port, char *err, size_t errlen)
{
    const char *rt = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = rt && rt[0] == '/' && K_fs_is_dir(rt) ? rt : "/tmp";
    char path[1024];
    K_snprintf(path, sizeof path, "%s/pravine-%u.lock", dir.c_str(), port);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0)
            close(fd);
        K_snprintf(err, errlen, "Another instance of the Kalvex Pravine is already running on port %u", port);
        return 0;
    }
    g_lock_fd = fd;
    return 1;
}

void instance_release(void)
{
    process_set_running(0);
    if (g_lock_fd >= 0)
        close(g_lock_fd);
    g_lock_fd = -1;
}

int device_server_item_parse(const char *item, char *type, size_t typelen, uint32_t *port)
{
    if (!item)
        return 0;
    const char *colon = std::strchr(item, ':');
    if (!colon || std::strchr(colon + 1, ':'))
        return 0;
    uint32_t p = 0;
    // A port outside 1..65535 is skipped, never cut to 16 bits.
    if (K_str_to_uint32(colon + 1, 10, &p) != K_OK || p < 1 || p > 65535)
        return 0;
    K_snprintf(type, typelen, "%.*s", static_cast<int>(colon - item), item);
    *port = p;
    return 1;
}

int device_servers_start(void)
{
    return device_servers_start_kind(CONFIG_DEVICE_SERVER_IPSERVER) +
           device_servers_start_kind(CONFIG_DEVICE_SERVER_SSLSERVER);
}

int pravine_main(int argc, char **argv)
{
    // Buffers of 256 KiB and more (a connection's large or unfinished
    // request) get pages of their own, which go back to the system as soon
    // as they are freed. glibc would otherwise raise this threshold to the
    // largest buffer freed so far (up to 32 MiB), and keep what such
    // buffers leave in the heap (up to twice that) after their peers left.
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    paths_init(argc, argv);
    process_version_init();
    // The main loop sleeps in the dialog's wait: a beginning shutdown wakes
    // it, and it then waits for the transactions alive to end.
    process_set_shutdown_hook(gui_wake);
    crashdump_init(g_program.c_str());
    options opts;
    if (!options_parse(&opts, argc, argv)) {
        crashdump_deinit();
        return APP_EXIT_USAGE;
    }
    raise_fd_limit();
    signal(SIGPIPE, SIG_IGN);
    log_init();
    process_set_loop(K_event_create(0));
    config_set_program_dir(process_program_dir());
    config_load(opts.config.empty() ? nullptr : opts.config.c_str(), opts.port_given ? 1 : 0, opts.port);
    log_set_debug(K_str_istrue(config_get(CONFIG_PRAVINE_DEBUG)));
    if (config_status() != CONFIG_USABLE)
        log_msg(LOG_WARN, nullptr, LOG_CAT_SYS, "%s", config_error_text());

    char err[256] = "";
    if (!process_loop() || !app_init(&argc, argv, err, sizeof err)) {
        if (!process_loop())
            K_snprintf(err, sizeof err, "%s", "Out of memory");
        // The reason always goes to standard error; the message box only
        // when the dialog exists and -s was not given.
        std::fprintf(stderr, "pravine: %s\n", err);
        if (g_made.gui && !opts.silent) {
            char msg[256];
            K_snprintf(msg, sizeof msg, "Pravine cannnot start:\n\n%s", err);
            gui_display_error(msg);
        }
        app_deinit();
        K_event_destroy(process_loop());
        process_set_loop(nullptr);
        log_deinit();
        crashdump_deinit();
        return APP_EXIT_START;
    }

    K_thread_t *thread = nullptr;
    if (K_thread_create(&thread, eventloop_thread, process_loop()) != K_OK) {
        std::fprintf(stderr, "pravine: cannot start the event-loop thread\n");
        app_deinit();
        K_event_destroy(process_loop());
        log_deinit();
        crashdump_deinit();
        return APP_EXIT_START;
    }
    process_set_running(1);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    log_msg(LOG_INFO, nullptr, LOG_CAT_SYS, "Pravine %s running", process_version_text());

    bool signal_seen = false;
    while (process_is_running() || txn_any_alive() || !g_drained.load()) {
        // The dialog's events (the calls posted to it, its timers, the
        // window system) and the signals wake this thread, so an idle
        // server costs nothing here; while stopping, it looks every 10 ms
        // whether the transactions alive have ended.
        gui_wait_events(process_is_running() && !signal_seen ? -1 : 10);
        if (!signal_seen && g_signals.load() > 0) {
            signal_seen = true;
            log_msg(LOG_INFO, nullptr, LOG_CAT_SYS,
                    "Stopping: new work is refused; exiting once the %lld transactions alive have ended (a second "
                    "signal ends at once)",
                    txn_count());
            K_event_queue_task(process_loop(), begin_shutdown_task, nullptr);
        }
        if (const int sig = g_force_signal.load())
            end_on_second_signal(sig);
        if (!process_is_running() && !txn_any_alive() && !g_drain_queued.exchange(1))
            K_event_queue_task(process_loop(), drain_task, nullptr);
    }

    process_set_running(0);
    K_event_queue_task(process_loop(), reap_forced_task, nullptr);
    K_event_done_with_disconnect(process_loop(), 5000);
    K_thread_join(thread);
    log_msg(LOG_INFO, nullptr, LOG_CAT_SYS, "DEINIT Pravine is exiting ...");
    app_deinit();
    K_event_destroy(process_loop());
    process_set_loop(nullptr);
    log_deinit();
    crashdump_deinit();
    return APP_EXIT_OK;
}

} // extern "C"
