// The operation engine: the callback stack that chains internal steps to the
// caller's callback, the entry check, starting, running and finishing an
// operation's state machine, the io event dispatcher, the op timeout, driver
// delays, KD_dev_delay and KD_cancel.
//
// Every callback the caller gets comes from a queued task or an io event of
// the device's loop, never from inside the entry that started the
// operation. Queued work carries the device's liveness token and, for
// machine runs, the machine's generation, so that work queued for a machine
// that has since been dropped (cancelled, closed) does nothing.
#include "kd_framework.h"

#include <cstdarg>
#include <string>

// ---------------------------------------------------------------- the stack

size_t op_depth(const KD_t *dev)
{
    return dev->cb_stack.size();
}

void op_push(KD_t *dev, KD_op_cb cb, void *arg, int kind)
{
    dev->cb_stack.push_back(kd_cb_entry{cb, arg, kind});
}

void op_clear_callbacks(KD_t *dev)
{
    dev->cb_stack.clear();
}

void op_ensure_dict(KD_t *dev)
{
    if (!dev->result_dict)
        dev->result_dict = K_hash_dict_create(0);
}

void op_set_error(KD_t *dev, const char *text)
{
    op_ensure_dict(dev);
    K_hash_dict_insert(dev->result_dict, "error", text);
}

void op_log_start_result(KD_t *dev, size_t depth, int result)
{
    dev_log(dev, KD_LOG_INFO, "OP START RESULT (%zu): %s", depth, KD_result_to_str(static_cast<KD_result_t>(result)));
}

// ---------------------------------------------------------------- machines

namespace {

void trace_state(K_state_machine_t *, const K_state_machine_trace_t *ev, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    if (ev->event == K_SM_TRACE_ENTER)
        dev_log(dev, KD_LOG_TRACE, "State: %s", ev->description);
    else if (ev->event == K_SM_TRACE_WAIT)
        dev_log(dev, KD_LOG_TRACE, "State: %s: WAIT", ev->description);
}

// Runs dev->sm once; a machine that ended is destroyed and the step
// finishes from a queued task.
void op_run_sm(KD_t *dev)
{
    K_state_machine_t *sm = dev->sm;
    if (!sm)
        return;
    const uint64_t generation = dev->fw.sm_generation;
    const int status = K_state_machine_run(sm, dev);
    // A close, a cancel or a destroy during the run dropped this machine:
    // whatever it answered belongs to an operation that is gone.
    if (dev->fw.sm_generation != generation || dev->sm != sm)
        return;
    if (status != SM_WAIT) {
        // From here on what the device sends is not for this machine.
        framing_mark_end(dev);
        op_drop_sm(dev);
        op_queue_finish(dev);
    }
}

void run_task(KD_t *dev)
{
    op_run_sm(dev);
}

void cancel_run_task(KD_t *dev)
{
    K_state_machine_reset(dev->sm, SM_REASON_CANCEL);
    op_run_sm(dev);
}

void queue_run(KD_t *dev, bool cancel)
{
    dev_queue_sm(dev, cancel ? cancel_run_task : run_task);
}

} // namespace

void op_drop_sm(KD_t *dev)
{
    ++dev->fw.sm_generation;
    if (K_state_machine_t *sm = dev->sm) {
        dev->sm = nullptr;
        K_state_machine_destroy(sm);
    }
}

void op_run_sm_queued(KD_t *dev)
{
    if (!dev->sm)
        return;
    K_state_machine_enable_trace(dev->sm, trace_state, dev);
    queue_run(dev, false);
}

// ---------------------------------------------------------------- entry check

int op_prepare(KD_t *dev, bool slot_present, const char *name, const char *detail_fmt, ...)
{
    dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, name);
    if (detail_fmt && dev_log_would(dev, KD_LOG_DETAIL)) {
        va_list ap;
        va_start(ap, detail_fmt);
        K_log_vprintf(dev_log_global, KD_LOG_DETAIL, dev, detail_fmt, ap);
        va_end(ap);
    }
    if (dev->op_running)
        return KD_RESULT_OPRUNNING;
    if (!dev->io || !dev->is_open)
        return KD_RESULT_NOTOPEN;
    if (!slot_present)
        return KD_RESULT_FUNCNOTSUPPORTED;
    dev->result = KD_RESULT_SUCCESS;
    op_ensure_dict(dev);
    return KD_RESULT_SUCCESS;
}

void op_start(KD_t *dev, KD_op_cb cb, void *arg)
{
    op_push(dev, cb, arg, KD_CB_CALLER);
    dev->op_running = 1;
    if (dev->sm)
        op_run_sm_queued(dev);
    else
        op_queue_finish(dev);
}

// ---------------------------------------------------------------- finishing

namespace {

void start_pending_close(KD_t *dev);

// The end of every step: timers stopped, the machine destroyed, op_done;
// with the stack empty the whole operation state goes.
void op_reset(KD_t *dev)
{
    if (K_event_timer_get_status(dev->timeout_timer)) {
        dev_log(dev, KD_LOG_WARN, "Auto stopping timeout timer");
        K_event_timer_stop(dev->timeout_timer);
    }
    K_event_timer_stop(dev->delay_timer);
    dev->delay_running = dev->delay_interrupted = dev->delay_expired = 0;
    dev->result = KD_RESULT_NONE;
    if (dev->cb_stack.empty()) {
        K_event_timer_stop(dev->reconnect_timer);
        reboot_clear(dev);
        K_hash_dict_destroy(dev->result_dict);
        dev->result_dict = nullptr;
        dev->op_running = 0;
        dev->closing = 0;
        dev->fw.cancel_refused = false;
        // A close that an io event finished before its queued close task
        // ran: the task must not run the driver's close on what comes next.
        dev->fw.close_queued = false;
        dev->expect_disconnect = 0;
        dev->status_cb = nullptr;
        dev->status_arg = nullptr;
        // A message the device sent after the machine ended (while its
        // finish was queued) is for the next operation.
        framing_reset_keep_new(dev);
    }
    op_drop_sm(dev);
    if (dev->slots.op_done)
        dev->slots.op_done(dev, KD_OP_DONE_ENDED);
}

void finish_task(KD_t *dev)
{
    if (!dev->fw.finish_queued)
        return; // a direct op_finish took its place
    op_finish(dev);
}

} // namespace

void op_finish(KD_t *dev)
{
    dev->fw.finish_queued = false;
    const size_t depth = op_depth(dev);
    if (dev_log_would(dev, KD_LOG_DEBUG)) {
        if (char *kvs = dev_log_format_kvs(dev->result_dict)) {
            dev_log(dev, KD_LOG_DEBUG, "OP DONE KVS (%zu):\n%s", depth, kvs);
            K_free(kvs);
        }
    }
    dev_log(dev, KD_LOG_INFO, "OP DONE RESULT (%zu): %s", depth, KD_result_to_str(dev->result));
    if (dev->result != KD_RESULT_SUCCESS && dev->expect_reboot) {
        dev_log(dev, KD_LOG_INFO, "Device will NOT auto reboot as expected");
        reboot_clear(dev);
    }
    if (dev->cb_stack.empty()) {
        // A disconnect or error while no operation runs: reset, no callback.
        op_reset(dev);
        return;
    }
    const kd_cb_entry entry = dev->cb_stack.back();
    dev->cb_stack.pop_back();
    const bool last = dev->cb_stack.empty();
    K_hash_dict_t *dict = nullptr;
    if (!last) {
        dict = dev->result_dict ? K_hash_dict_dup(dev->result_dict) : nullptr;
    } else {
        dict = dev->result_dict;
        dev->result_dict = nullptr;
        op_notify_status(dev, KD_STATUS_NONE);
    }
    const KD_result_t result = dev->result;
    op_reset(dev);
    if (last && entry.kind == KD_CB_CLOSE)
        start_pending_close(dev);
    // The callback may start the next operation, or destroy the device: the
    // device is not touched after it.
    if (entry.cb)
        entry.cb(result, dict, entry.arg);
    K_hash_dict_destroy(dict);
}

void op_queue_finish(KD_t *dev)
{
    if (dev->fw.finish_queued)
        return;
    dev->fw.finish_queued = true;
    dev_queue(dev, finish_task);
}

void op_notify_status(KD_t *dev, int status)
{
    if (dev && dev->status_cb)
        dev->status_cb(static_cast<KD_status_t>(status), dev->status_arg);
}

// ---------------------------------------------------------------- cancel

namespace {

void cancel_task(KD_t *dev)
{
    op_cancel(dev);
}

} // namespace

void op_cancel(KD_t *dev)
{
    dev_log(dev, KD_LOG_INFO, "CANCEL SM");
    K_event_timer_stop(dev->timeout_timer);
    K_event_timer_stop(dev->delay_timer);
    K_event_timer_stop(dev->reconnect_timer);
    dev->rebooting = 0;
    if (!dev->closing)
        dev->expect_disconnect = 0;
    if (dev->sm)
        queue_run(dev, true);
}

void op_refuse_cancel(KD_t *dev)
{
    if (dev && dev->op_running)
        dev->fw.cancel_refused = true;
}

extern "C" KD_API KD_result_t KD_cancel(KD_t *dev)
{
    if (!dev || !dev->op_running || (!dev->rebooting && !dev->sm && !conn_ipclient_waiting(dev)))
        return KD_RESULT_INVALIDUSE;
    if (dev->closing)
        return KD_RESULT_CANNOTRUN;
    if (dev->fw.cancel_refused) {
        dev_log(dev, KD_LOG_INFO, "CANCEL OP refused: the operation can no longer be cancelled");
        return KD_RESULT_INVALIDUSE;
    }
    dev_log(dev, KD_LOG_INFO, "CANCEL OP");
    if (dev->rebooting)
        dev->fw.reboot_cancelled = true;
    dev->rebooting = 0;
    dev->result = KD_RESULT_CANCEL;
    op_set_error(dev, "Cancel");
    // Bound to this machine: when the operation ends first (an io event or
    // the op timeout ready in the same loop turn) and its callback starts
    // the next one, that one is not cancelled.
    if (dev->sm)
        dev_queue_sm(dev, cancel_task);
    else
        conn_ipclient_cancel(dev); // an open or reconnect waiting for its IPCLIENT connection
    return KD_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- timers

void op_timeout_fired(K_event_timer_t *timer, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev_frame frame(dev);
    K_event_timer_stop(timer);
    dev_log(dev, KD_LOG_INFO, "TIME OUT!");
    if (dev->result == KD_RESULT_SUCCESS || dev->result == KD_RESULT_NONE)
        dev->result = KD_RESULT_TIMEOUT;
    if (dev->expect_disconnect) {
        op_finish(dev);
        return;
    }
    op_cancel(dev);
    op_ensure_dict(dev);
    if (!K_hash_dict_has(dev->result_dict, "error"))
        K_hash_dict_insert(dev->result_dict, "error", "timeout");
}

void op_delay_fired(K_event_timer_t *timer, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev_frame frame(dev);
    K_event_timer_stop(timer);
    dev->delay_expired = 1;
    if (dev->sm)
        op_run_sm(dev);
    else if (dev->op_running)
        op_finish(dev);
}

void op_run_machine(KD_t *dev)
{
    if (!dev)
        return;
    dev_frame frame(dev);
    if (dev->sm)
        op_run_sm(dev);
    else if (dev->op_running)
        op_finish(dev);
}

void op_reconnect_fired(K_event_timer_t *timer, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev_frame frame(dev);
    K_event_timer_stop(timer);
    reboot_reconnect_fired(dev);
}

// ---------------------------------------------------------------- delays

int op_delay_start(KD_t *dev, uint64_t ms)
{
    if (!dev || ms == 0)
        return 0;
    if (!dev->delay_running) {
        dev->delay_running = 1;
        dev->delay_interrupted = 0;
        dev->delay_expired = 0;
        K_event_timer_reset(dev->delay_timer, ms);
        return 1;
    }
    if (dev->delay_interrupted || dev->delay_expired) {
        dev->delay_running = 0;
        return 0;
    }
    return 1;
}

void op_delay_stop(KD_t *dev)
{
    if (!dev)
        return;
    K_event_timer_stop(dev->delay_timer);
    dev->delay_running = dev->delay_interrupted = dev->delay_expired = 0;
}

extern "C" KD_API KD_result_t KD_dev_delay(KD_t *dev, uint64_t ms, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    const size_t depth = op_depth(dev) + 1;
    dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", depth, "delay");
    dev_log(dev, KD_LOG_DETAIL, "Delay for %llu ms", static_cast<unsigned long long>(ms));
    KD_result_t refusal = KD_RESULT_SUCCESS;
    if (dev->op_running)
        refusal = KD_RESULT_OPRUNNING;
    else if (!dev->io || !dev->is_open)
        refusal = KD_RESULT_NOTOPEN;
    if (refusal != KD_RESULT_SUCCESS) {
        op_log_start_result(dev, depth, refusal);
        return refusal;
    }
    dev->op_running = 1;
    op_push(dev, cb, arg, KD_CB_CALLER);
    // A delay of 0 ms still ends from the loop, never inside this call.
    K_event_timer_reset(dev->delay_timer, ms ? ms : 1);
    dev->result = KD_RESULT_SUCCESS;
    op_log_start_result(dev, op_depth(dev), KD_RESULT_SUCCESS);
    return KD_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- io events

namespace {

// Open completion: pushed above the caller's KD_open callback when the
// connection comes up; takes the open machine's result.
void open_complete_step(KD_result_t result, const K_hash_dict_t *, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev->result = result;
    if (result != KD_RESULT_SUCCESS) {
        // A reopen that failed during a reboot cycle is tried again on a
        // later attempt: a connection lent by the IP server goes back to it
        // for that. Any other failed open gives the connection up.
        conn_release(dev, !(dev->rebooting && dev->reconnect_retry));
        dev->is_open = 0;
    }
    dev_log(dev, KD_LOG_INFO, "KD OPEN: Device open %s", dev->is_open ? "SUCCESS" : "FAIL");
    op_finish(dev);
}

void on_connected(KD_t *dev)
{
    if (dev->is_open)
        return;
    const size_t depth = op_depth(dev) + 1;
    dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", depth, "connected");
    framing_reset(dev);
    if (dev->result_dict)
        K_hash_dict_remove(dev->result_dict, "error");
    dev->is_open = 1;
    op_push(dev, open_complete_step, dev, KD_CB_STEP);
    int (*builder)(KD_t *) = nullptr;
    if (dev->rebooting)
        builder = dev->slots.reboot_reopen ? dev->slots.reboot_reopen : dev->slots.open_reboot;
    else
        builder = dev->from_ipserver ? dev->slots.open_ipclient : dev->slots.open;
    int code = KD_RESULT_SUCCESS;
    if (!builder) {
        dev->result = KD_RESULT_SUCCESS;
        op_queue_finish(dev);
    } else {
        code = builder(dev);
        dev->result = static_cast<KD_result_t>(code);
        if (code == KD_RESULT_SUCCESS && dev->sm) {
            op_run_sm_queued(dev);
        } else {
            if (code != KD_RESULT_SUCCESS)
                op_drop_sm(dev);
            op_queue_finish(dev);
        }
    }
    op_log_start_result(dev, depth, code);
}

void on_read(KD_t *dev)
{
    if (!dev->io || K_io_read_to_parser(dev->io, dev->rx_parser, nullptr) != K_OK)
        return;
    if (dev->sm) {
        K_event_timer_stop(dev->delay_timer);
        if (dev->delay_running) {
            dev_log(dev, KD_LOG_TRACE, "Delay timer interupted due to read");
            dev->delay_interrupted = 1;
        }
    }
    framing_on_read(dev);
    op_run_sm(dev);
}

// During a reboot cycle: the command's machine has just ended with a
// failure of its own and its finish is still queued. The line dropping
// right after must not turn that failure into a reboot.
bool machine_failed_first(const KD_t *dev)
{
    return dev->rebooting && dev->fw.finish_queued && !dev->sm && dev->result != KD_RESULT_SUCCESS;
}

void on_disconnected(KD_t *dev)
{
    if (dev->rebooting)
        dev_log(dev, KD_LOG_INFO, "DISCONNECT: During reboot");
    else if (dev->expect_disconnect)
        dev_log(dev, KD_LOG_INFO, "DISCONNECT: %sexpected", "");
    else
        dev_log(dev, KD_LOG_ERROR, "DISCONNECT: %sexpected", "NOT ");
    framing_reset(dev);
    dev->expect_reboot = 0;
    K_event_timer_stop(dev->timeout_timer);
    if (dev->rebooting) {
        if (!machine_failed_first(dev))
            dev->result = KD_RESULT_DEVICE_DISCONNECTED;
    } else if (dev->expect_disconnect) {
        dev->result = KD_RESULT_SUCCESS;
        dev->expect_disconnect = 0;
    } else {
        if (dev->sm)
            K_state_machine_reset(dev->sm, 0);
        dev->result = KD_RESULT_DEVICE_DISCONNECTED;
        op_set_error(dev, "Device unexpectedly disconnected");
    }
    // The connection is gone: one lent by the IP server is given up there
    // too (a close hands it back before it gets here).
    conn_release(dev, true);
    dev->is_open = 0;
    op_finish(dev);
}

void on_error(KD_t *dev)
{
    char text[257] = "";
    if (dev->io)
        K_io_get_error(dev->io, text, sizeof text);
    dev_log(dev, KD_LOG_ERROR, "Error event: %s", text);
    framing_reset(dev);
    conn_release(dev, true);
    dev->is_open = 0;
    if (machine_failed_first(dev)) {
        op_finish(dev);
        return;
    }
    dev->fw.reboot_line_lost = dev->rebooting != 0;
    dev->result = KD_RESULT_GENERICFAIL;
    if (!(dev->rebooting && dev->reconnect_retry)) {
        op_set_error(dev, text);
        dev->rebooting = 0;
    }
    op_finish(dev);
}

} // namespace

void dev_io_event(K_io_t *io, int event, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    if (dev->io != io)
        return; // an io the device has let go of
    dev_frame frame(dev);
    switch (event) {
    case K_IO_EVENT_CONNECTED:
        on_connected(dev);
        break;
    case K_IO_EVENT_READ:
        on_read(dev);
        break;
    case K_IO_EVENT_WRITE:
        if (K_buf_len(dev->tx_buf))
            K_io_write_from_buf(dev->io, dev->tx_buf);
        break;
    case K_IO_EVENT_DISCONNECTED:
        on_disconnected(dev);
        break;
    case K_IO_EVENT_ACCEPT:
    case K_IO_EVENT_ERROR:
        on_error(dev);
        break;
    default:
        break;
    }
}

int dev_write_tx(KD_t *dev)
{
    if (!dev || !dev->io)
        return 0;
    if (K_buf_len(dev->tx_buf) == 0)
        return 1;
    return K_io_write_from_buf(dev->io, dev->tx_buf) == K_OK ? 1 : 0;
}

// ---------------------------------------------------------------- close

namespace {

bool close_active(const KD_t *dev)
{
    for (const kd_cb_entry &e : dev->cb_stack)
        if (e.kind == KD_CB_CLOSE)
            return true;
    return false;
}

// A close or destroy during an operation: the operation is dropped with
// every step it stacked (its callback is never called), and the device is
// left as if idle, so that nothing of the aborted operation can stay
// running or finish later.
void op_abort(KD_t *dev)
{
    dev_log(dev, KD_LOG_WARN, "CLOSE OR DESTORY CALLED WHILE OP RUNNING! OP CALLBACK WILL NOT BE CALLED!");
    op_drop_sm(dev);
    op_cancel(dev);
    reboot_clear(dev);
    conn_ipclient_forget(dev);
    framing_reset(dev);
    dev->fw.finish_queued = false;
    dev->fw.close_queued = false;
    dev->fw.cancel_refused = false;
    dev->delay_running = dev->delay_interrupted = dev->delay_expired = 0;
    dev->status_cb = nullptr;
    dev->status_arg = nullptr;
    dev->expect_disconnect = 0;
    dev->cb_stack.clear();
    dev->result = KD_RESULT_CANCEL;
    K_hash_dict_destroy(dev->result_dict);
    dev->result_dict = K_hash_dict_create(0);
    K_hash_dict_insert(dev->result_dict, "error", "closing");
}

void close_finish(KD_t *dev)
{
    if (dev->conn_type == KD_CONN_IPCLIENT && !dev->from_ipserver)
        conn_release(dev, false);
    dev->is_open = 0;
    if (dev->io) {
        // The disconnected event (expected) finishes the close.
        K_io_disconnect(dev->io);
        return;
    }
    dev->result = KD_RESULT_SUCCESS;
    op_finish(dev);
}

void close_finish_step(KD_result_t, const K_hash_dict_t *, void *arg)
{
    close_finish(static_cast<KD_t *>(arg));
}

void close_task(KD_t *dev)
{
    if (!dev->fw.close_queued)
        return;
    dev->fw.close_queued = false;
    dev->result = KD_RESULT_SUCCESS;
    K_hash_dict_destroy(dev->result_dict);
    dev->result_dict = nullptr;
    if (dev->slots.close && dev->slots.close(dev) == KD_RESULT_SUCCESS) {
        dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "close device");
        op_push(dev, close_finish_step, dev, KD_CB_STEP);
        if (dev->sm)
            op_run_sm_queued(dev);
        else
            op_queue_finish(dev);
        return;
    }
    op_drop_sm(dev);
    close_finish(dev);
}

// After the close entry was pushed: close an open device through the
// driver, or let go of a connection that never opened.
void close_proceed(KD_t *dev)
{
    dev->op_running = 1;
    if (dev->io && dev->is_open) {
        dev->closing = 1;
        dev->expect_disconnect = 1;
        dev->fw.close_queued = true;
        dev_queue(dev, close_task);
        return;
    }
    dev_log(dev, KD_LOG_INFO, "CLOSE: Device is not open");
    conn_release(dev, false);
    dev->is_open = 0;
    op_queue_finish(dev);
}

void destroy_after_close(KD_result_t, const K_hash_dict_t *, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev->result = KD_RESULT_SUCCESS;
    op_finish(dev);
    dev_free(dev);
}

void begin_close(KD_t *dev, KD_op_cb cb, void *arg, bool destroy)
{
    dev->result = KD_RESULT_SUCCESS;
    if (dev->op_running)
        op_abort(dev);
    if (destroy) {
        op_push(dev, cb, arg, KD_CB_CLOSE);
        dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "close");
        op_push(dev, destroy_after_close, dev, KD_CB_STEP);
    } else {
        dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "close");
        op_push(dev, cb, arg, KD_CB_CLOSE);
    }
    close_proceed(dev);
}

void start_pending_close(KD_t *dev)
{
    if (dev->fw.pending_closes.empty() || dev->fw.free_pending)
        return;
    const kd_pending_close next = dev->fw.pending_closes.front();
    dev->fw.pending_closes.erase(dev->fw.pending_closes.begin());
    begin_close(dev, next.cb, next.arg, next.destroy != 0);
}

} // namespace

int dev_close(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (close_active(dev)) {
        // One close at a time: this one runs when the running one is done.
        dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "close");
        dev_log(dev, KD_LOG_INFO, "CLOSE: Waiting for the running close");
        dev->fw.pending_closes.push_back(kd_pending_close{cb, arg, 0});
        return 1;
    }
    begin_close(dev, cb, arg, false);
    return 1;
}

extern "C" KD_API int KD_close(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return 0;
    return dev_close(dev, cb, arg);
}

extern "C" KD_API int KD_destroy(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev)
        return 0;
    dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "destroy");
    dev->result = KD_RESULT_SUCCESS;
    if (cb && dev->loop && K_event_is_loop_thread(dev->loop) && !dev->fw.free_pending) {
        if (close_active(dev)) {
            dev->fw.pending_closes.push_back(kd_pending_close{cb, arg, 1});
            return 1;
        }
        begin_close(dev, cb, arg, true);
        return 1;
    }
    op_log_start_result(dev, op_depth(dev) + 1, KD_RESULT_SUCCESS);
    dev_free(dev);
    return 1;
}

K_state_machine_t *kd_sm_build(const char *name, std::initializer_list<kd_sm_state> states, unsigned flags)
{
    K_state_machine_t *sm = K_state_machine_create(0, name, flags);
    bool ok = sm != nullptr;
    for (const kd_sm_state &st : states) {
        // Machines built by the caller are taken even when nothing more is
        // added, so that a failed build leaks none of them.
        K_state_machine_t *built = st.sub_built;
        if (!ok) {
            K_state_machine_destroy(built);
            continue;
        }
        K_state_machine_t *cleanup = st.cleanup ? st.cleanup() : nullptr;
        int rc = K_EINVAL;
        if (st.cleanup && !cleanup) {
            K_state_machine_destroy(built);
            rc = K_ENOMEM;
        } else if (st.sub || built) {
            K_state_machine_t *sub = built ? built : st.sub();
            rc = sub ? K_state_machine_insert_sub_state_machine(sm, st.id, st.ndescr, st.name, sub, st.pre, st.post,
                                                                cleanup, nullptr)
                     : K_ENOMEM;
            K_state_machine_destroy(sub);
        } else if (st.cleanup_handler) {
            rc = K_state_machine_cleanup_insert_state(sm, st.id, st.ndescr, st.name, st.cleanup_handler, cleanup,
                                                      nullptr);
        } else if (st.handler) {
            rc = K_state_machine_insert_state(sm, st.id, st.ndescr, st.name, st.handler, cleanup, nullptr);
        }
        K_state_machine_destroy(cleanup);
        ok = rc == K_OK;
    }
    if (!ok) {
        K_state_machine_destroy(sm);
        return nullptr;
    }
    return sm;
}
