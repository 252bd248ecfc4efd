// The device object's life: library start and end, creation with the
// driver of the device type, KD_open, freeing, the liveness registry that
// queued work checks, and the small synchronous accessors.
#include "kd_framework.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "load.h"

// KD_init creates the resolver when this is null, and KD_deinit destroys it and sets it back to
// null, so a later KD_init makes a new one.
K_dns_resolver_t *dns_resolver = nullptr;

// ---------------------------------------------------------------- liveness

namespace {

std::mutex registry_mutex;
// Live devices by liveness token. Tokens come from a counter that goes up by one per device, so a
// new device that gets the address of a freed one still has a different token, and old tasks don't
// match it.
std::unordered_map<uint64_t, const KD_t *> registry;
uint64_t next_token = 1;

// Callbacks promised to a caller (a close or destroy that returned 1) whose
// device was freed first: they are still delivered, from the loop.
struct orphan_callback {
    KD_op_cb cb;
    void *arg;
};
std::mutex orphan_mutex;
// Orphans whose task has not run yet. Whoever takes an entry out of this set, under orphan_mutex,
// owns the object and deletes it.
std::set<orphan_callback *> orphans;

// Claims the orphan by erasing it from the set before touching what it points to: after KD_deinit
// has cleared the set, the pointer is dead and the task returns. The callback runs with the mutex
// released, because it may free another device, and deliver_orphan would then lock the same
// non-recursive mutex.
void orphan_task(K_event_t *, void *arg)
{
    auto *orphan = static_cast<orphan_callback *>(arg);
    {
        std::lock_guard<std::mutex> lock(orphan_mutex);
        if (orphans.erase(orphan) == 0)
            return;
    }
    std::unique_ptr<orphan_callback> owned(orphan);
    owned->cb(KD_RESULT_SUCCESS, nullptr, owned->arg);
}

void deliver_orphan(K_event_t *loop, KD_op_cb cb, void *arg)
{
    if (!loop || !cb)
        return;
    auto *orphan = new orphan_callback{cb, arg};
    {
        std::lock_guard<std::mutex> lock(orphan_mutex);
        // Into the set before the task is queued: a loop on another thread could run orphan_task
        // at once, and an orphan it doesn't find is never delivered.
        orphans.insert(orphan);
    }
    if (K_event_queue_task(loop, orphan_task, orphan) != K_OK) {
        std::lock_guard<std::mutex> lock(orphan_mutex);
        orphans.erase(orphan);
        delete orphan;
    }
}

} // namespace

uint64_t dev_register(KD_t *dev)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    const uint64_t token = next_token++;
    registry.emplace(token, dev);
    return token;
}

void dev_unregister(KD_t *dev)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.erase(dev->fw.token);
}

// Compares the pointer and never reads through it, so it can be asked about a device that is
// already freed. Both must match: the token has to be registered, and registered for this device.
bool dev_alive(const KD_t *dev, uint64_t token)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = registry.find(token);
    return it != registry.end() && it->second == dev;
}

// Put a frame on the stack around code that may call back into the caller. While engine_depth is
// above 0, dev_free just notes the wish in free_pending, so the device stays valid until the
// outermost frame ends.
dev_frame::dev_frame(KD_t *dev) : dev_(dev)
{
    ++dev_->fw.engine_depth;
}

// With two nested frames and a destroy in the inner one, the depth goes from 2 to 1 and nothing
// happens, then from 1 to 0 and the device is freed. The depth is already 0 at that call, so
// dev_free does not postpone again. Nothing may use the device after its outermost frame is gone.
dev_frame::~dev_frame()
{
    if (--dev_->fw.engine_depth == 0 && dev_->fw.free_pending)
        dev_free(dev_);
}

// ---------------------------------------------------------------- queued work

struct kd_queued {
    KD_t *dev;            // the device (only touched when its token is alive)
    uint64_t token;       // its liveness token
    uint64_t generation;  // dev->sm's generation when queued (machine runs)
    bool machine;         // a machine run: skipped once that machine is gone
    void (*fn)(KD_t *dev);
};

namespace {

void queued_task(K_event_t *, void *arg)
{
    // The task is owned from here on, so it is deleted on each way out, including the early
    // returns.
    std::unique_ptr<kd_queued> task(static_cast<kd_queued *>(arg));
    // Must come before anything reads the device, which may be gone by now.
    if (!dev_alive(task->dev, task->token))
        return;
    KD_t *dev = task->dev;
    // The task leaves the device's list before fn runs. If fn leads to the device being freed,
    // dev_cancel_queued deletes what is still listed, and this task would be deleted twice.
    auto &queued = dev->fw.queued;
    for (auto it = queued.begin(); it != queued.end(); ++it)
        if (*it == task.get()) {
            queued.erase(it);
            break;
        }
    // A run queued for generation 4 is dropped when the device is at generation 5: it was meant
    // for a machine that has since been replaced.
    if (task->machine && (!dev->sm || dev->fw.sm_generation != task->generation))
        return;
    dev_frame frame(dev);
    task->fn(dev);
}

// Lists the task on the device as well as queuing it on the loop, so that dev_cancel_queued can
// find it. When the loop refuses the task, the entry just pushed is taken off again and false is
// returned.
bool queue(KD_t *dev, void (*fn)(KD_t *dev), bool machine)
{
    auto *task = new kd_queued{dev, dev->fw.token, dev->fw.sm_generation, machine, fn};
    dev->fw.queued.push_back(task);
    if (K_event_queue_task(dev->loop, queued_task, task) != K_OK) {
        dev->fw.queued.pop_back();
        delete task;
        return false;
    }
    return true;
}

} // namespace

void dev_queue(KD_t *dev, void (*fn)(KD_t *dev))
{
    queue(dev, fn, false);
}

void dev_queue_sm(KD_t *dev, void (*fn)(KD_t *dev))
{
    queue(dev, fn, true);
}

// Unlike dev_queue, it checks its arguments and tells whether the task was queued: 1 if so, 0 if
// not.
int dev_queue_task(KD_t *dev, void (*fn)(KD_t *dev))
{
    if (!dev || !fn || !dev->loop)
        return 0;
    return queue(dev, fn, false) ? 1 : 0;
}

// A task is cancelled on the loop by its function and argument, and deleted after that, so the
// loop no longer holds the pointer when the memory goes.
void dev_cancel_queued(KD_t *dev)
{
    for (kd_queued *task : dev->fw.queued) {
        K_event_cancel_tasks(dev->loop, queued_task, task);
        delete task;
    }
    dev->fw.queued.clear();
}

// ---------------------------------------------------------------- library

extern "C" KD_API void KD_init(void)
{
    if (!dev_log_global)
        dev_log_global = K_log_create();
    dev_log_io_trace_from_env();
    if (!dns_resolver)
        dns_resolver = K_dns_resolver_create();
    ipserver_init();
}

extern "C" KD_API void KD_deinit(void)
{
    ipserver_deinit();
    K_dns_resolver_destroy(dns_resolver);
    dns_resolver = nullptr;
    // The log is destroyed after the IP server and the resolver, so it is still there while they
    // shut down.
    K_log_destroy(dev_log_global);
    dev_log_global = nullptr;
    // Callbacks not delivered by now are dropped. Their tasks may still sit in a loop, where
    // orphan_task finds the set without them and returns.
    std::lock_guard<std::mutex> lock(orphan_mutex);
    for (orphan_callback *orphan : orphans)
        delete orphan;
    orphans.clear();
}

// ---------------------------------------------------------------- create and free

extern "C" KD_API KD_t *KD_create(K_event_t *loop, KD_conn_type_t conn_type, KD_dev_type_t dev_type,
                                  const char *conn_str, const KD_load_t *load, uint32_t serial_flags)
{
    if (!loop)
        return nullptr;
    auto owned = std::make_unique<KD>();
    KD_t *dev = owned.get();
    dev->loop = loop;
    dev->timeout_timer = K_event_timer_add(loop, op_timeout_fired, dev, K_EVENT_TIMER_ONESHOT);
    dev->delay_timer = K_event_timer_add(loop, op_delay_fired, dev, K_EVENT_TIMER_ONESHOT);
    dev->reconnect_timer = K_event_timer_add(loop, op_reconnect_fired, dev, K_EVENT_TIMER_ONESHOT);
    // Defaults, set before kd_driver_init so that a driver's own call to dev_set_reconnect
    // overrides them.
    dev->reconnect_interval = 100;
    dev->reconnect_max = 1;
    dev->load_config = load ? KD_load_duplicate(load) : nullptr;
    dev->op_params = K_hash_multi_u64_create();
    dev->default_language = dev->language = KD_LANG_EN;
    dev->rx_parser = K_parser_create();
    dev->tx_buf = K_buf_create(256);
    dev->conn_type = conn_type;
    dev->dev_type = dev_type;
    dev->conn_str = conn_str ? conn_str : "";
    dev->logging = dev_logging{};
    const kd_type_info *info = kd_dev_type_info(dev_type);
    dev->framing_kind = info ? info->framing_kind : 0;
    dev->serial_flags = serial_flags;
    dev->fw.token = dev_register(dev);
    // From here the failure path below disposes of the device through KD_destroy, so the
    // unique_ptr must let go of it first.
    owned.release();
    framing_create(dev);
    // The driver's init is last in the chain: it runs once the timers, the parameters, the parser
    // and the buffer are known to exist, so a driver may rely on them.
    if (!dev->timeout_timer || !dev->delay_timer || !dev->reconnect_timer || !dev->op_params ||
        !dev->rx_parser || !dev->tx_buf || kd_driver_init(dev) == 0) {
        KD_destroy(dev, nullptr, nullptr);
        return nullptr;
    }
    return dev;
}

// Frees the device at once, or leaves it to the outermost dev_frame if one is active.
// Unregistering comes first, so tasks find the device dead, and the promised close callbacks are
// collected before cb_stack is cleared.
void dev_free(KD_t *dev)
{
    if (dev->fw.engine_depth > 0) {
        // A frame of this device is running (the caller destroyed it from a
        // callback): the last frame to return frees it.
        dev->fw.free_pending = true;
        return;
    }
    // Nothing queued for this device may run any more.
    dev_unregister(dev);
    dev_cancel_queued(dev);
    conn_ipclient_forget(dev);
    // Closes that were promised a callback still get it.
    for (const kd_cb_entry &e : dev->cb_stack)
        if (e.kind == KD_CB_CLOSE)
            deliver_orphan(dev->loop, e.cb, e.arg);
    for (const kd_pending_close &p : dev->fw.pending_closes)
        deliver_orphan(dev->loop, p.cb, p.arg);

    KD_load_destroy(dev->load_config);
    dev->load_config = nullptr;
    op_drop_sm(dev);
    dev->conn_str.clear();
    K_parser_destroy(dev->rx_parser);
    dev->rx_parser = nullptr;
    K_buf_destroy(dev->tx_buf);
    dev->tx_buf = nullptr;
    // The driver's state goes while the device's logging, connection and result dictionary still
    // exist.
    if (dev->slots.destroy)
        dev->slots.destroy(dev);
    framing_destroy(dev);
    dev_logging_remove_all(dev);
    conn_release(dev, false);
    dev->cb_stack.clear();
    K_hash_dict_destroy(dev->result_dict);
    K_hash_multi_u64_destroy(dev->op_params);
    K_event_timer_remove(dev->timeout_timer);
    K_event_timer_remove(dev->delay_timer);
    K_event_timer_remove(dev->reconnect_timer);
    // Deletes the object at the end of the scope, so this has to stay the last step.
    std::unique_ptr<KD> owned(dev);
}

// ---------------------------------------------------------------- open

namespace {

KD_result_t open_refuse(KD_t *dev, size_t depth, KD_result_t code, const char *text, char *msg, size_t size)
{
    if (msg && size)
        K_snprintf(msg, size, "%s", text);
    op_log_start_result(dev, depth, code);
    return code;
}

} // namespace

// Starts an open. A refusal is told by the return value and msg, and cb is not left on the stack.
// KD_RESULT_SUCCESS means that the open is under way, not that the device is ready: with IPCLIENT
// the connection may still be awaited.
extern "C" KD_API KD_result_t KD_open(KD_t *dev, KD_op_cb cb, void *arg, char *msg, size_t size)
{
    if (!dev || !cb) {
        if (msg && size)
            K_snprintf(msg, size, "%s", "Invalid use");
        return KD_RESULT_INVALIDUSE;
    }
    const size_t depth = op_depth(dev) + 1;
    dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", depth, "open");
    dev_log(dev, KD_LOG_DETAIL, "%s: %s, %s, %s", "KD OPEN", conn_type_to_str(dev->conn_type),
            KD_dev_type_to_str(dev->dev_type), dev->conn_str.c_str());
    if (dev->is_open)
        return open_refuse(dev, depth, KD_RESULT_ALREADYOPEN, "Device is already open", msg, size);
    // A connection from the IP server may already be attached before the open, so it is no reason
    // to refuse.
    if (dev->io && !dev->from_ipserver)
        return open_refuse(dev, depth, KD_RESULT_ALREADYOPEN, "Device already connected", msg, size);
    if (dev->op_running)
        return open_refuse(dev, depth, KD_RESULT_OPRUNNING, "Device is opening by another caller", msg, size);

    op_push(dev, cb, arg, KD_CB_CALLER);
    dev->language = dev->default_language;
    dev->op_running = 1;
    op_ensure_dict(dev);
    // The allowed connections are a bit mask. A type with conns 3 accepts conn_type 2, since 3 & 2
    // is 2; one with conns 1 refuses it, since 1 & 2 is 0. An unknown type has 0 and is refused
    // here.
    if (!(KD_supported_conns(dev->dev_type) & static_cast<uint32_t>(dev->conn_type))) {
        dev_log(dev, KD_LOG_INFO, "%s: Device connection create FAIL: Device does not support connection type",
                "KD OPEN");
        // Takes back the push and the running flag, or the next KD_open would be refused with
        // OPRUNNING.
        dev->cb_stack.pop_back();
        dev->op_running = 0;
        return open_refuse(dev, depth, KD_RESULT_DEVICECONNUNSUPPORTED, "Device does not support connection type",
                           msg, size);
    }
    // The reasons name the device's path (up to PATH_MAX) before the OS
    // error: room for all of it.
    char conn_msg[4096 + 512] = "";
    if (!conn_create(dev, conn_msg, sizeof conn_msg)) {
        dev_log(dev, KD_LOG_INFO, "%s: Device connection create FAIL: %s", "KD OPEN", conn_msg);
        dev->cb_stack.pop_back();
        dev->op_running = 0;
        // The caller hears why, as the log says it.
        const std::string why = std::string("Device failed to open connection: ") + conn_msg;
        return open_refuse(dev, depth, KD_RESULT_GENERICFAIL, why.c_str(), msg, size);
    }
    dev_log(dev, KD_LOG_INFO, "%s: Device connection create SUCCESS", "KD OPEN");
    if (msg && size)
        msg[0] = '\0';
    op_log_start_result(dev, depth, KD_RESULT_SUCCESS);
    return KD_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- accessors

extern "C" KD_API uint32_t KD_supported_conns(KD_dev_type_t dev_type)
{
    const kd_type_info *info = kd_dev_type_info(dev_type);
    return info ? info->conns : 0;
}

extern "C" KD_API uint32_t KD_dev_capabilities(KD_t *dev)
{
    if (!dev)
        return 0;
    dev_log(dev, KD_LOG_INFO, "REQUEST Device capabilities");
    return dev->slots.capabilities ? dev->slots.capabilities(dev) : 0;
}

extern "C" KD_API KD_load_t *KD_dev_get_ld(KD_t *dev)
{
    // The device keeps ownership. The pointer is dead once KD_dev_set_ld replaces the
    // configuration or the device is freed.
    return dev ? dev->load_config : nullptr;
}

extern "C" KD_API void KD_dev_set_ld(KD_t *dev, const KD_load_t *load, int merge)
{
    if (!dev)
        return;
    if (merge) {
        KD_load_merge(&dev->load_config, load);
        return;
    }
    // Copied before the old one is destroyed, so a caller may pass the very configuration that
    // KD_dev_get_ld returned.
    KD_load_t *copy = KD_load_duplicate(load);
    KD_load_destroy(dev->load_config);
    dev->load_config = copy;
}

extern "C" KD_API KD_result_t KD_dev_set_default_language(KD_t *dev, KD_language_t lang)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    dev_log(dev, KD_LOG_INFO, "set default language");
    dev_log(dev, KD_LOG_DETAIL, "Setting default language to %s", lang_to_str(lang));
    // Takes effect at the next KD_open, which copies it to the current language.
    dev->default_language = lang;
    return KD_RESULT_SUCCESS;
}

extern "C" KD_API KD_result_t KD_dev_set_current_language(KD_t *dev, KD_language_t lang)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    dev_log(dev, KD_LOG_INFO, "set current language");
    dev_log(dev, KD_LOG_DETAIL, "Setting current language to %s", lang_to_str(lang));
    // Lasts until the next KD_open at the latest, which sets the default language again.
    dev->language = lang;
    return KD_RESULT_SUCCESS;
}

extern "C" KD_API int KD_isop_running(KD_t *dev)
{
    if (!dev)
        return 0;
    dev_log(dev, KD_LOG_INFO, "Is op running?");
    dev_log(dev, KD_LOG_DETAIL, "Op is %srunning", dev->op_running ? "" : "NOT ");
    return dev->op_running ? 1 : 0;
}

extern "C" KD_API int KD_dev_needs_reboot(KD_t *dev)
{
    if (!dev)
        return 0;
    dev_log(dev, KD_LOG_INFO, "Dev needs reboot?");
    dev_log(dev, KD_LOG_DETAIL, "%s", dev->needs_reboot ? "Dev NEEDs reboot" : "Dev does NOT need reboot");
    return dev->needs_reboot ? 1 : 0;
}

extern "C" KD_API KD_result_t KD_dev_update_pole(KD_t *dev, const char *text)
{
    if (!dev)
        return KD_RESULT_INVALIDUSE;
    if (!dev->slots.update_pole)
        return KD_RESULT_FUNCNOTSUPPORTED;
    return static_cast<KD_result_t>(dev->slots.update_pole(dev, text));
}
