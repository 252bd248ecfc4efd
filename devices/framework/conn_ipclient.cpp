// The IPCLIENT connection of a caller's device: the connection that a device
// opened to the library's IP server, found by the serial number in the
// connection string. The IP server hands it over through a trigger on the
// device's loop; until then the device's open (or reconnect attempt) waits.
// A device that loses the race for a connection that just became free waits
// again, and fails only when the device is no longer connected.
//
// A connection held elsewhere (another caller's transaction) may not come
// back for a long time: the wait is limited (the open fails with TIMEOUT, a
// reboot cycle with its reconnect timeout) and KD_cancel ends it.
#include "kd_framework.h"

#include <atomic>
#include <memory>

namespace {

// How long an open or a reconnect attempt waits for the connection.
constexpr uint64_t default_wait_ms = 60000;
std::atomic<uint64_t> wait_ms{default_wait_ms};

void ready(K_event_trigger_t *, void *arg);
void wait_expired(K_event_timer_t *, void *arg);

ipclient_wait *wait_of(KD_t *dev)
{
    if (!dev->fw.ipwait) {
        auto w = std::make_unique<ipclient_wait>();
        w->dev = dev;
        w->trigger = K_event_trigger_add(dev->loop, ready, dev);
        w->timer = K_event_timer_add(dev->loop, wait_expired, dev, K_EVENT_TIMER_ONESHOT);
        if (!w->trigger || !w->timer) {
            K_event_trigger_remove(w->trigger);
            K_event_timer_remove(w->timer);
            return nullptr;
        }
        dev->fw.ipwait = w.release();
    }
    return dev->fw.ipwait;
}

// The awaited connection is no longer wanted (it came, or the wait ended).
void stop_waiting(ipclient_wait *w)
{
    K_event_timer_stop(w->timer);
    w->armed = false;
}

// Ends the open, or the reconnect attempt of a reboot cycle, that waits.
void give_up(KD_t *dev, KD_result_t result, const char *error)
{
    conn_ipclient_forget(dev);
    if (dev->rebooting) {
        reboot_attempt_abandoned(dev, error);
        return;
    }
    dev->result = result;
    op_set_error(dev, error);
    op_queue_finish(dev);
}

void wait_expired(K_event_timer_t *timer, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev_frame frame(dev);
    K_event_timer_stop(timer);
    if (!conn_ipclient_waiting(dev))
        return;
    dev->fw.ipwait->armed = false;
    dev_log(dev, KD_LOG_INFO, "IPCLIENT: connection not free within %llu ms",
            static_cast<unsigned long long>(wait_ms.load()));
    give_up(dev, KD_RESULT_TIMEOUT, "Device connection is in use elsewhere");
}

// The trigger: the connection was handed over, or the client became free
// or went away.
void ready(K_event_trigger_t *, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev_frame frame(dev);
    ipclient_wait *w = dev->fw.ipwait;
    if (!w || dev->io || !dev->op_running) {
        // Nobody waits any more (a late signal): a connection that came
        // anyway goes back.
        if (w)
            ipserver_forget(w);
        return;
    }
    K_io_t *io = nullptr;
    const int rc = ipserver_take_or_wait(dev->dev_type, dev->conn_str.c_str(), w, &io);
    if (rc == 8)
        return; // in use again: wait for the next signal
    stop_waiting(w);
    if (rc == 1) {
        if (conn_attach(dev, io))
            return; // the connected event carries the open on
        ipserver_release(dev->dev_type, dev->conn_str.c_str(), io);
        dev->io = nullptr;
        dev->result = KD_RESULT_GENERICFAIL;
        op_set_error(dev, "Failed to associate with device");
        op_queue_finish(dev);
        return;
    }
    ipserver_forget(w);
    dev->result = KD_RESULT_DEVICE_ERROR;
    op_set_error(dev, "Could not find usable device connection");
    op_queue_finish(dev);
}

} // namespace

int conn_create_ipclient(KD_t *dev, char *msg, size_t size, K_io_t **io)
{
    ipclient_wait *w = wait_of(dev);
    if (!w) {
        K_snprintf(msg, size, "%s", "Client not connected");
        return 0;
    }
    const int rc = ipserver_take_or_wait(dev->dev_type, dev->conn_str.c_str(), w, io);
    if (rc == 1)
        return 1;
    if (rc == 8) {
        // In use by the IP server (opening, heartbeat) or by another
        // device, or on its way here: the trigger brings it.
        K_snprintf(msg, size, "%s", "Operation running");
        *io = nullptr;
        K_event_timer_reset(w->timer, wait_ms.load());
        w->armed = true;
        return 1;
    }
    ipserver_forget(w);
    K_snprintf(msg, size, "%s", "Client not connected");
    return 0;
}

void conn_ipclient_forget(KD_t *dev)
{
    ipclient_wait *w = dev->fw.ipwait;
    if (!w)
        return;
    std::unique_ptr<ipclient_wait> owned(w);
    dev->fw.ipwait = nullptr;
    // Out of the IP server's tables first: it signals the trigger only
    // under its lock, so none comes after this.
    ipserver_forget(w);
    K_event_trigger_remove(w->trigger);
    K_event_timer_remove(w->timer);
}

bool conn_ipclient_waiting(const KD_t *dev)
{
    const ipclient_wait *w = dev->fw.ipwait;
    return w && w->armed && !dev->io && dev->op_running;
}

bool conn_ipclient_cancel(KD_t *dev)
{
    if (!conn_ipclient_waiting(dev))
        return false;
    dev_log(dev, KD_LOG_INFO, "IPCLIENT: waiting for the connection canceled");
    give_up(dev, KD_RESULT_CANCEL, "Cancel");
    return true;
}

void conn_ipclient_test_set_wait(uint64_t ms)
{
    wait_ms.store(ms ? ms : default_wait_ms);
}
