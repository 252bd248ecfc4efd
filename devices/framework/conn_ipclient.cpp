// The IPCLIENT connection of a caller's device: the connection that a device
// opened to the library's IP server, found by the serial number in the
// connection string. The IP server hands it over through a trigger on the
// device's loop; until then the device's open (or reconnect attempt) waits.
// A device that loses the race for a connection that just became free waits
// again, and fails only when the device is no longer connected.
#include "kd_framework.h"

#include <memory>

namespace {

void ready(K_event_trigger_t *, void *arg);

ipclient_wait *wait_of(KD_t *dev)
{
    if (!dev->fw.ipwait) {
        auto w = std::make_unique<ipclient_wait>();
        w->dev = dev;
        w->trigger = K_event_trigger_add(dev->loop, ready, dev);
        if (!w->trigger)
            return nullptr;
        dev->fw.ipwait = w.release();
    }
    return dev->fw.ipwait;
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
}
