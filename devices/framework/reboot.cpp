// Reboot and reconnect. A device drops its connection when it reboots, after
// KD_dev_reboot or after a load that makes it restart by itself
// (reboot_request from the driver's machine). The running operation is
// carried across the gap by three steps on the callback stack:
//
//   force disconnect  closes the old connection (its disconnected event
//                     ends the step)
//   reboot wait       arms the reconnect timer
//   reboot retry      pushed by each reconnect attempt that created a
//                     connection; takes the reopen machine's result: a
//                     failure waits for the next attempt, a success resumes
//                     the interrupted operation or ends it
//
// The timer makes reconnect_max + 1 attempts, one per reconnect_interval,
// then gives up with TIMEOUT. The caller sees one operation and one
// callback.
#include "kd_framework.h"

#include <algorithm>

namespace {

void force_disconnect_step(KD_result_t result, const K_hash_dict_t *, void *arg);
void reboot_wait_step(KD_result_t result, const K_hash_dict_t *, void *arg);
void reboot_retry_step(KD_result_t result, const K_hash_dict_t *, void *arg);

// The reboot command of KD_dev_reboot failed: the device is brought back
// all the same, and the caller then hears of the failure rather than of a
// success.
void note_command_failure(KD_t *dev, KD_result_t result)
{
    // A device that drops the line before answering is rebooting: that is
    // no failure of the command.
    const bool line_lost = dev->fw.reboot_line_lost;
    dev->fw.reboot_line_lost = false;
    if (!dev->fw.reboot_command || result == KD_RESULT_SUCCESS || result == KD_RESULT_DEVICE_DISCONNECTED ||
        line_lost)
        return;
    dev->fw.reboot_failure = result;
    const char *error = dev->result_dict ? K_hash_dict_get(dev->result_dict, "error") : nullptr;
    dev->fw.reboot_failure_error = error ? error : "";
}

// The end of a cycle that brought the device back.
void finish_reconnected(KD_t *dev)
{
    if (dev->fw.reboot_failure != KD_RESULT_NONE && dev->fw.reboot_failure != KD_RESULT_SUCCESS) {
        dev->result = dev->fw.reboot_failure;
        if (!dev->fw.reboot_failure_error.empty())
            op_set_error(dev, dev->fw.reboot_failure_error.c_str());
    }
    op_finish(dev);
}

// A cancel that came before the reconnect wait: the forced disconnect it
// interrupted was expected and ends as a success, but the caller asked to
// cancel and hears CANCEL.
void keep_cancel(KD_t *dev)
{
    if (!dev->fw.reboot_cancelled || dev->rebooting)
        return;
    dev->result = KD_RESULT_CANCEL;
    op_ensure_dict(dev);
    if (!K_hash_dict_has(dev->result_dict, "error"))
        op_set_error(dev, "Cancel");
}

void force_disconnect_step(KD_result_t result, const K_hash_dict_t *, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev->result = result;
    keep_cancel(dev);
    if (dev->rebooting)
        note_command_failure(dev, result);
    if (dev->rebooting && dev->io) {
        dev_log(dev, KD_LOG_DEBUG, "KD REBOOT: Forcing disconnect");
        // The disconnected event finishes this step.
        K_io_disconnect(dev->io);
        return;
    }
    op_finish(dev);
}

void reboot_wait_step(KD_result_t result, const K_hash_dict_t *, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    dev->result = result;
    keep_cancel(dev);
    if (!dev->rebooting) {
        op_finish(dev);
        return;
    }
    dev_log(dev, KD_LOG_DEBUG, "KD REBOOT: Initiating reconnect after reboot disconnect");
    dev->reconnect_count = 0;
    K_event_timer_reset(dev->reconnect_timer, dev->reconnect_interval);
}

void reboot_retry_step(KD_result_t result, const K_hash_dict_t *, void *arg)
{
    auto *dev = static_cast<KD_t *>(arg);
    if (dev->rebooting && result != KD_RESULT_SUCCESS) {
        dev_log(dev, KD_LOG_INFO, "KD REBOOT: Retrying reconnect: %s", KD_result_to_str(result));
        K_event_timer_reset(dev->reconnect_timer, dev->reconnect_interval);
        conn_release(dev, false);
        dev->is_open = 0;
        return; // the operation goes on waiting
    }
    if (dev->rebooting) {
        dev_log(dev, KD_LOG_INFO, "KD REBOOT: Not retrying reconnect: %s", KD_result_to_str(result));
        dev->result = result;
        if (int (*resume)(KD_t *) = dev->slots.reboot_resume) {
            dev->rebooting = 0;
            dev->expect_disconnect = 0;
            op_drop_sm(dev);
            // A builder that refuses has not resumed the operation: its
            // code, not the reopen's SUCCESS, is what the caller hears.
            if (const int code = resume(dev); code != KD_RESULT_SUCCESS) {
                op_drop_sm(dev);
                dev->result = static_cast<KD_result_t>(code);
                op_queue_finish(dev);
            } else if (dev->sm) {
                op_run_sm_queued(dev);
            } else {
                op_queue_finish(dev);
            }
            return;
        }
        finish_reconnected(dev);
        return;
    }
    // Cancelled (or failed) while the device was away.
    if (dev->reconnect_retry) {
        dev_log(dev, KD_LOG_INFO, "KD REBOOT: Reboot canceled");
        dev->result = KD_RESULT_CANCEL;
        op_set_error(dev, "Reboot canceled");
        if (dev->slots.op_done)
            dev->slots.op_done(dev, KD_OP_DONE_REBOOT_CANCELED);
    } else {
        dev_log(dev, KD_LOG_INFO, "KD REBOOT: Reboot failed");
        dev->result = KD_RESULT_GENERICFAIL;
        op_ensure_dict(dev);
        if (!K_hash_dict_has(dev->result_dict, "error"))
            op_set_error(dev, "Reboot failed");
        if (dev->slots.op_done)
            dev->slots.op_done(dev, KD_OP_DONE_REBOOT_FAILED);
    }
    op_finish(dev);
}

bool is_reboot_step(const kd_cb_entry &e)
{
    return e.kind == KD_CB_STEP && (e.cb == force_disconnect_step || e.cb == reboot_wait_step);
}

} // namespace

void reboot_push_steps(KD_t *dev)
{
    dev_log(dev, KD_LOG_INFO, "OP START RESULT (%zu): %s", op_depth(dev), "SUCCESS");
    dev->fw.reboot_cancelled = false;
    dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "Reboot wait");
    op_push(dev, reboot_wait_step, dev, KD_CB_STEP);
    dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "Force disconnect");
    op_push(dev, force_disconnect_step, dev, KD_CB_STEP);
}

void reboot_remove_steps(KD_t *dev)
{
    std::erase_if(dev->cb_stack, is_reboot_step);
    dev->fw.reboot_command = false;
    dev->fw.reboot_failure = KD_RESULT_NONE;
    dev->fw.reboot_failure_error.clear();
    dev->fw.reboot_line_lost = false;
    dev->fw.reboot_cancelled = false;
}

void reboot_reconnect_fired(KD_t *dev)
{
    if (!dev->op_running)
        return; // the operation that armed it is gone
    if (dev->is_open) {
        op_finish(dev);
        return;
    }
    dev_log(dev, KD_LOG_INFO, "KD REBOOT: Attempting reconnect");
    if (dev->reconnect_count > dev->reconnect_max) {
        op_ensure_dict(dev);
        const char *previous = K_hash_dict_get(dev->result_dict, "error");
        if (previous && *previous)
            K_hash_dict_insert_printf(dev->result_dict, "error", "Reconnect timeout: %s", std::string(previous).c_str());
        else
            K_hash_dict_insert(dev->result_dict, "error", "Reconnect timeout");
        dev->result = KD_RESULT_TIMEOUT;
        if (dev->slots.op_done)
            dev->slots.op_done(dev, KD_OP_DONE_RECONNECT_TIMEOUT);
        op_finish(dev);
        return;
    }
    ++dev->reconnect_count;
    if (conn_create(dev, nullptr, 0)) {
        if (dev->cb_stack.empty() || dev->cb_stack.back().cb != reboot_retry_step) {
            dev_log(dev, KD_LOG_INFO, "OP START (%zu): %s", op_depth(dev) + 1, "Reboot retry");
            op_push(dev, reboot_retry_step, dev, KD_CB_STEP);
        }
        return; // the connected event goes on
    }
    if (dev->reconnect_retry) {
        K_event_timer_reset(dev->reconnect_timer, dev->reconnect_interval);
        return;
    }
    op_set_error(dev, "Open failure");
    dev->result = KD_RESULT_GENERICFAIL;
    if (dev->slots.op_done)
        dev->slots.op_done(dev, KD_OP_DONE_REBOOT_FAILED);
    op_finish(dev);
}

void reboot_attempt_abandoned(KD_t *dev, const char *why)
{
    if (!dev->cb_stack.empty() && dev->cb_stack.back().cb == reboot_retry_step)
        dev->cb_stack.pop_back();
    op_set_error(dev, why);
    // No further attempt: a connection held elsewhere for that long is not
    // coming back within the cycle.
    dev->reconnect_count = dev->reconnect_max + 1;
    reboot_reconnect_fired(dev);
}

void reboot_request(KD_t *dev, int (*reopen)(KD_t *dev), int (*resume)(KD_t *dev))
{
    if (!dev)
        return;
    dev->expect_disconnect = 1;
    dev->rebooting = 1;
    dev->expect_reboot = 1;
    dev->slots.reboot_reopen = reopen;
    dev->slots.reboot_resume = resume;
    reboot_push_steps(dev);
}

void reboot_clear(KD_t *dev)
{
    if (!dev)
        return;
    dev->expect_disconnect = 0;
    dev->rebooting = 0;
    dev->expect_reboot = 0;
    dev->slots.reboot_reopen = nullptr;
    dev->slots.reboot_resume = nullptr;
    reboot_remove_steps(dev);
}

extern "C" KD_API KD_result_t KD_dev_reboot(KD_t *dev, KD_op_cb cb, void *arg)
{
    if (!dev || !cb)
        return KD_RESULT_INVALIDUSE;
    // Cleared before anything else: the caller asked for the reboot.
    dev->needs_reboot = 0;
    int rc = op_prepare(dev, dev->slots.reboot != nullptr, "reboot", nullptr);
    if (rc != KD_RESULT_SUCCESS)
        return static_cast<KD_result_t>(rc);
    rc = dev->slots.reboot(dev);
    if (rc != KD_RESULT_SUCCESS) {
        op_drop_sm(dev);
        op_log_start_result(dev, op_depth(dev) + 1, rc);
        return static_cast<KD_result_t>(rc);
    }
    dev->expect_disconnect = 1;
    dev->rebooting = 1;
    op_start(dev, cb, arg);
    reboot_push_steps(dev);
    dev->fw.reboot_command = true;
    dev->fw.reboot_failure = KD_RESULT_NONE;
    dev->fw.reboot_failure_error.clear();
    return KD_RESULT_SUCCESS;
}
