// Operation machines made of simple steps (see kd_steps.h).
#include "kd_steps.h"

#include <cstring>
#include <map>
#include <mutex>

#include "kstd/fs.h"

namespace kdsteps {

namespace {

// Runs a list of steps as a state machine in which every state shares one function, run_step. The
// builders pack their arguments into plain step values; build() copies these into a table keyed by
// device and installs the machine in dev->sm. Each run of a state looks up its step by the state's
// number, acts on it, and either moves on, waits or ends in error. The observer stored beside the
// steps hears of delays, hooks and the clean-up. A device's entry stays until the next build()
// replaces it or forget() removes it.
step make(step_kind kind, std::string data = "", uint64_t ms = 0, int code = 0, std::string text = "")
{
    step s;
    s.kind = kind;
    s.data = std::move(data);
    s.ms = ms;
    s.code = code;
    s.text = std::move(text);
    return s;
}

// The steps of the machine each device runs (a device runs one machine at
// a time) and the observer of their driver.
struct running_machine {
    // Position in this vector equals the state number that build() assigns.
    std::vector<step> steps;
    observer obs;
};
// Held only while the table is read or changed. Observer callbacks run after it is released:
// std::mutex is not recursive, so one that called forget() would otherwise deadlock.
std::mutex table_mutex;
std::map<const KD_t *, running_machine> running;

// Returns false, leaving out and obs untouched, when the device has no entry or index is past its
// last step.
bool step_of(KD_t *dev, uint32_t index, step &out, observer &obs)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = running.find(dev);
    if (it == running.end() || index >= it->second.steps.size())
        return false;
    // Copied out so that the caller can use the step without the lock, even if the entry is
    // replaced or erased meanwhile.
    out = it->second.steps[index];
    obs = it->second.obs;
    return true;
}

observer observer_of(KD_t *dev)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = running.find(dev);
    // An unknown device gets an observer with all members null, so callers need only test the
    // member they use.
    return it == running.end() ? observer{} : it->second.obs;
}

// The next framed message starting with prefix (others are dropped).
K_parser_t *take_matching(KD_t *dev, const std::string &prefix)
{
    while (framing_has_message(dev)) {
        K_parser_t *msg = framing_read_message(dev);
        if (!msg)
            continue; // an ACK mark was consumed
        const size_t n = K_parser_remaining(msg);
        // The length is tested first so that memcmp stays inside a short message. An empty prefix
        // matches any message. The caller takes over the returned message and must destroy it.
        if (n >= prefix.size() && std::memcmp(K_parser_peek(msg), prefix.data(), prefix.size()) == 0)
            return msg;
        K_parser_destroy(msg);
    }
    return nullptr;
}

int run_step(void *data, uint32_t *)
{
    auto *dev = static_cast<KD_t *>(data);
    // build() numbers the states from 0 in step order, so the active state's number is the step's
    // index.
    const uint32_t index = K_state_machine_active_state_ndescr(dev->sm, 1);
    step s;
    observer obs;
    if (!step_of(dev, index, s, obs))
        return SM_ERROR;
    switch (s.kind) {
    case step_kind::send:
        K_buf_add_bytes(dev->tx_buf, s.data.data(), s.data.size());
        dev_write_tx(dev);
        return SM_NEXT;
    case step_kind::await: {
        // The bytes may lie anywhere in the received data. Waiting for "OK" with "abcOKx" received
        // finds it at 3 and skips 3 + 2 bytes, leaving "x" for later steps.
        const long long at = K_parser_find(dev->rx_parser, s.data.data(), s.data.size());
        if (at < 0)
            return SM_WAIT;
        K_parser_skip(dev->rx_parser, static_cast<size_t>(at) + s.data.size());
        return SM_NEXT;
    }
    case step_kind::wait_forever:
        return SM_WAIT;
    case step_kind::delay:
        // True means the pause is running; the state is then run again, and the call that returns
        // false marks the pause as over.
        if (op_delay_start(dev, s.ms))
            return SM_WAIT;
        if (obs.delay_ended)
            obs.delay_ended(dev, dev->delay_interrupted);
        return SM_NEXT;
    case step_kind::await_file:
        // Tested before any pause, so a file that already exists costs no wait. A pause still
        // running from an earlier look is stopped before the next step.
        if (K_fs_exists(s.data.c_str())) {
            op_delay_stop(dev);
            return SM_NEXT;
        }
        // Looked for again at the end of each pause (a pause that just
        // ended starts the next one).
        if (!op_delay_start(dev, s.ms))
            op_delay_start(dev, s.ms);
        return SM_WAIT;
    case step_kind::result:
        dev->result = static_cast<KD_result_t>(s.code);
        // Without a text, an "error" entry set by an earlier step stays as it is.
        if (!s.text.empty())
            K_hash_dict_insert(dev->result_dict, "error", s.text.c_str());
        return SM_NEXT;
    case step_kind::set_key:
        K_hash_dict_insert(dev->result_dict, s.text.c_str(), s.data.c_str());
        return SM_NEXT;
    case step_kind::start_timeout:
        K_event_timer_start(dev->timeout_timer, s.ms);
        return SM_NEXT;
    case step_kind::reboot:
        if (s.code)
            reboot_request(dev, obs.reopen, obs.resume);
        else
            reboot_request(dev, nullptr, nullptr);
        return SM_NEXT;
    case step_kind::status:
        op_notify_status(dev, s.code);
        return SM_NEXT;
    case step_kind::fail:
        return SM_ERROR;
    case step_kind::send_msg:
        framing_send_message(dev, s.data.data(), s.data.size());
        return SM_NEXT;
    case step_kind::await_msg: {
        K_parser_t *msg = take_matching(dev, s.data);
        if (!msg)
            return SM_WAIT;
        if (!s.text.empty()) {
            // Points into msg, so it must be used before the message is destroyed. With prefix
            // "AB", the message "AB12" stores "12"; the length is passed because the bytes need
            // not end in a zero.
            const char *rest = reinterpret_cast<const char *>(K_parser_peek(msg)) + s.data.size();
            K_hash_dict_insert_len(dev->result_dict, s.text.c_str(), rest, K_parser_remaining(msg) - s.data.size());
        }
        K_parser_destroy(msg);
        return SM_NEXT;
    }
    case step_kind::await_ack:
        return framing_discard_received(dev) ? SM_NEXT : SM_WAIT;
    case step_kind::hook:
        if (obs.hook)
            obs.hook(dev, s.code, s.text);
        return SM_NEXT;
    }
    // Reached only for a kind outside the enum, as every case above returns.
    return SM_ERROR;
}

int run_cleanup(void *data, int reason, uint32_t *)
{
    auto *dev = static_cast<KD_t *>(data);
    // Looked up at the time of the clean-up, so after forget() nobody is told.
    if (const observer obs = observer_of(dev); obs.cleanup)
        obs.cleanup(dev, reason);
    return SM_NEXT;
}

const char *step_name(step_kind kind)
{
    switch (kind) {
    case step_kind::send: return "send";
    case step_kind::await: return "await";
    case step_kind::wait_forever: return "wait forever";
    case step_kind::delay: return "delay";
    case step_kind::await_file: return "await file";
    case step_kind::result: return "result";
    case step_kind::set_key: return "set key";
    case step_kind::start_timeout: return "start timeout";
    case step_kind::reboot: return "reboot request";
    case step_kind::status: return "status";
    case step_kind::fail: return "fail";
    case step_kind::send_msg: return "send message";
    case step_kind::await_msg: return "await message";
    case step_kind::await_ack: return "await ack";
    case step_kind::hook: return "hook";
    }
    return "?";
}

} // namespace

step send(std::string bytes) { return make(step_kind::send, std::move(bytes)); }
step await(std::string bytes) { return make(step_kind::await, std::move(bytes)); }
step wait_forever() { return make(step_kind::wait_forever); }
step delay(uint64_t ms) { return make(step_kind::delay, "", ms); }
// A poll interval of 0 is raised to 1 ms, so each look is followed by a real pause.
step await_file(std::string path, uint64_t poll_ms) { return make(step_kind::await_file, std::move(path), poll_ms ? poll_ms : 1); }
step result(int code, std::string error) { return make(step_kind::result, "", 0, code, std::move(error)); }
// The value travels in data and the key in text, the reverse of the argument order; run_step reads
// them that way.
step set_key(std::string key, std::string value) { return make(step_kind::set_key, std::move(value), 0, 0, std::move(key)); }
step start_timeout(uint64_t ms) { return make(step_kind::start_timeout, "", ms); }
step reboot(bool with_builders) { return make(step_kind::reboot, "", 0, with_builders ? 1 : 0); }
step status(int code) { return make(step_kind::status, "", 0, code); }
step fail() { return make(step_kind::fail); }
step send_msg(std::string data) { return make(step_kind::send_msg, std::move(data)); }
// An empty key makes the step consume the message without storing its rest.
step await_msg(std::string prefix, std::string key) { return make(step_kind::await_msg, std::move(prefix), 0, 0, std::move(key)); }
step await_ack() { return make(step_kind::await_ack); }
step hook(int code, std::string text) { return make(step_kind::hook, "", 0, code, std::move(text)); }

void build(KD_t *dev, const char *name, const std::vector<step> &steps, const observer &obs)
{
    K_state_machine_t *sm = K_state_machine_create(1, name, 0);
    K_state_machine_t *cleanup = K_state_machine_cleanup_create(2, "Script clean-up", 0);
    K_state_machine_cleanup_insert_state(cleanup, 0, 0, "Clean-up", run_cleanup, nullptr, nullptr);
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string state = "Step " + std::to_string(i) + ": " + step_name(steps[i].kind);
        // Only state 0 is given the clean-up, so an empty step list yields a machine without
        // states or clean-up.
        K_state_machine_insert_state(sm, static_cast<uint32_t>(i), static_cast<uint32_t>(i), state.c_str(), run_step,
                                     i == 0 ? cleanup : nullptr, nullptr);
    }
    K_state_machine_cleanup_destroy(cleanup);
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        // Filled before dev->sm is set, so the first step finds its entry; the steps of an earlier
        // machine are overwritten.
        running[dev] = running_machine{steps, obs};
    }
    dev->sm = sm;
}

void forget(KD_t *dev)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    // Does nothing for a device without an entry. A machine still run after this ends in error at
    // its next step.
    running.erase(dev);
}

} // namespace kdsteps
