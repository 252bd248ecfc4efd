// What the drivers' frames share: the failure of the running operation and
// its result dictionary, the guard an operation's machine runs inside and
// its installing, and the line settings a driver's init makes.
//
// Invariant: nothing here touches a NULL device, and a machine handed over
// is owned from the call on, whether or not it could be used.
#include <string>

#include "kd_driver.h"
#include "kstd/str.h"

// Records a failure in two places: the code in dev->result and the text under "error" in the
// result dictionary. The code is set before the text is looked at, so a call without text still
// marks the failure. With KD_ERROR_QUIET neither is changed and the text just goes to the log.
void op_error_v(KD_t *dev, const char *who, unsigned flags, KD_result_t code, const char *fmt, va_list ap)
{
    if (!dev)
        return;
    const bool quiet = flags & KD_ERROR_QUIET;
    if (!quiet)
        dev->result = code;
    if (!fmt || !*fmt)
        return;
    char *text = K_str_vprintf(fmt, ap);
    if (!text || ((flags & KD_ERROR_SKIP_EMPTY) && !*text)) {
        K_free(text);
        return;
    }
    if (quiet) {
        dev_log(dev, KD_LOG_INFO, "%s error message (suppressed): %s", who, text);
    } else {
        if (!dev->result_dict)
            dev->result_dict = K_hash_dict_create(0);
        if (dev->result_dict)
            K_hash_dict_insert(dev->result_dict, "error", text);
        dev_log(dev, KD_LOG_INFO, "%s error message: %s", who, text);
    }
    K_free(text);
}

void op_set_error(KD_t *dev, const char *who, unsigned flags, KD_result_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    op_error_v(dev, who, flags, code, fmt, ap);
    va_end(ap);
}

// Returns SM_ERROR, so a step of a state machine can record the failure and end with it in one
// statement.
int op_fail(KD_t *dev, const char *who, unsigned flags, KD_result_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    op_error_v(dev, who, flags, code, fmt, ap);
    va_end(ap);
    return SM_ERROR;
}

// SUCCESS counts as unset too: it says that no failure has been recorded yet.
bool op_result_unset(KD_t *dev)
{
    return dev->result == KD_RESULT_SUCCESS || dev->result == KD_RESULT_NONE;
}

void op_result_set(KD_t *dev, const char *key, std::string_view value)
{
    if (!dev)
        return;
    if (!dev->result_dict)
        dev->result_dict = K_hash_dict_create(0);
    if (dev->result_dict)
        K_hash_dict_insert_len(dev->result_dict, key, value.data(), value.size());
}

const char *op_result_get(KD_t *dev, const char *key)
{
    return dev && dev->result_dict ? K_hash_dict_get(dev->result_dict, key) : nullptr;
}

void op_result_remove(KD_t *dev, const char *key)
{
    if (dev && dev->result_dict)
        K_hash_dict_remove(dev->result_dict, key);
}

int op_answer_copy(KD_t *dev, const K_hash_dict_t *dict)
{
    // Copied before the old dictionary goes: a failed copy leaves the previous result as it was,
    // and dict may be the device's own result_dict. A null dict gives an empty answer.
    K_hash_dict_t *copy = dict ? K_hash_dict_dup(dict) : K_hash_dict_create(0);
    if (!copy)
        return KD_RESULT_GENERICFAIL;
    K_hash_dict_destroy(dev->result_dict);
    dev->result_dict = copy;
    dev->result = KD_RESULT_SUCCESS;
    return KD_RESULT_SUCCESS;
}

// Wraps the machine as the one sub-machine of a new outer machine, with guard as the function
// called after it. It takes over the machine in any case: a null guard or a failed insert destroys
// it and returns null, so the caller must not use its pointer again.
K_state_machine_t *op_guarded(K_state_machine_t *machine, K_state_post_t guard)
{
    if (!machine || !guard) {
        K_state_machine_destroy(machine);
        return nullptr;
    }
    const std::string name = K_state_machine_descr(machine);
    K_state_machine_t *sm = K_state_machine_create(0, name.c_str(), 0);
    const int rc = sm ? K_state_machine_insert_sub_state_machine_take(sm, 1, 0, name.c_str(), machine, nullptr, guard,
                                                                      nullptr, nullptr)
                      : K_ENOMEM;
    if (rc != K_OK) {
        K_state_machine_destroy(machine);
        K_state_machine_destroy(sm);
        return nullptr;
    }
    return sm;
}

// Passes the status through unchanged. On SM_ERROR it fills in a general "failed" reason if no
// step has set a more exact one, which is kept.
int op_guard_status(KD_t *dev, int status, const char *who, unsigned flags)
{
    if (status == SM_ERROR && op_result_unset(dev)) {
        const char *name = dev->sm ? K_state_machine_descr(dev->sm) : "operation";
        op_set_error(dev, who, flags, KD_RESULT_DEVICE_ERROR, "%s failed", name);
    }
    return status;
}

int op_install(KD_t *dev, K_state_post_t guard, K_state_machine_t *machine)
{
    machine = op_guarded(machine, guard);
    if (!machine)
        return KD_RESULT_GENERICFAIL;
    // The old machine is destroyed after the new one is wrapped, so on failure the device keeps
    // the machine it had.
    K_state_machine_destroy(dev->sm);
    dev->sm = machine;
    return KD_RESULT_SUCCESS;
}

void dev_set_reconnect(KD_t *dev, uint64_t interval_ms, uint64_t max, uint32_t retry)
{
    dev->reconnect_interval = interval_ms;
    dev->reconnect_max = max;
    dev->reconnect_retry = retry;
}

void dev_set_serial(KD_t *dev, uint32_t baud, uint32_t flow, uint32_t mode)
{
    dev->serial_baud = baud;
    dev->serial_flow = flow;
    dev->serial_mode = mode;
}

void framing_stx_setup(KD_t *dev, uint64_t resend_timeout_ms, uint32_t drop_repeats)
{
    // A device without this framing is left alone.
    if (framing_stx *framing = framing_stx_get(dev)) {
        framing->resend_timeout = resend_timeout_ms;
        framing->drop_repeats = drop_repeats;
    }
}
