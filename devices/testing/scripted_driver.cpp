// The scripted test device type: a driver whose every operation answers
// from the script named by KD_SCRIPTED_TEST_SCRIPT, and which records every
// call it receives, with its arguments, as a JSON line (README.md).
//
// It is an ordinary driver as far as the framework goes: its operations run
// as machines (kd_steps.h) that the engine starts from the loop, so every
// callback comes later, once, on the caller's loop; a second entry meets
// OPRUNNING, KD_cancel resets the machine, close and destroy abort it, and a
// reboot goes through the framework's reboot and reconnect. Only its
// connection is make-believe: a local socket pair whose far end the driver
// keeps, whatever connection type and string the caller gave.
//
// One script serves the whole process: the devices made from it share its
// counters (the n-th call of an operation in the process takes the n-th
// answer) and its record file, as if they were one physical device seen
// through whatever path the caller names.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "kd_framework.h"
#include "kd_steps.h"
#include "kdevices/kd_device.h"
#include "kstd/codec.h"
#include "kstd/fs.h"
#include "kstd/json.h"
#include "load.h"
#include "scripted.h"

namespace kdscript {

namespace {

// The script of the process with its counters and its record file.
struct session {
    std::string path;           // the script file
    bool ok = false;            // the script was read
    std::string error;          // why not
    script s;
    kd_type_info row{};         // the type's row (texts in s)

    std::mutex mutex;           // the members below
    std::map<std::string, uint64_t> counts; // calls of each operation so far
    uint64_t opens = 0;         // opens so far (they take the serial numbers in turn)
    bool needs_reboot = false;  // the device needs a reboot now
    std::string record_path;    // "" records nothing
    std::ofstream record;
    bool record_failed = false;
    uint64_t seq = 0;

    // Appends one record line: "seq" first, then what fill adds.
    void write(const std::function<void(K_json_t *)> &fill)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (record_path.empty() || record_failed)
            return;
        if (!record.is_open()) {
            record.open(record_path, std::ios::out | std::ios::app | std::ios::binary);
            if (!record) {
                record_failed = true;
                std::fprintf(stderr, "kdevices: %s: cannot write the record file %s\n", type_name,
                             record_path.c_str());
                return;
            }
        }
        K_json_t *line = K_json_object_create();
        K_json_set_int(line, "seq", static_cast<int64_t>(++seq));
        fill(line);
        size_t len = 0;
        char *text = K_json_to_string(line, 0, &len);
        K_json_destroy(line);
        if (!text)
            return;
        record.write(text, static_cast<std::streamsize>(len));
        record.put('\n');
        record.flush();
        K_free(text);
    }
};

std::mutex sessions_mutex;
std::shared_ptr<session> current;
// Sessions replaced by another script: the type rows they handed out (and
// the devices made from them) stay valid.
std::vector<std::shared_ptr<session>> retired;

// A path of the script (relative: to the script's directory).
std::string resolve_path(const std::string &script_path, const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char *dir = K_fs_path_dirname(script_path.c_str());
    char *joined = dir ? K_fs_path_join(dir, path.c_str()) : nullptr;
    std::string out = joined ? joined : path;
    K_free(joined);
    K_free(dir);
    return out;
}

std::string resolve_record(const std::string &script_path, const std::string &record)
{
    const char *env = std::getenv(record_env);
    if (env && *env)
        return env;
    return resolve_path(script_path, record);
}

std::shared_ptr<session> load(const std::string &path)
{
    auto s = std::make_shared<session>();
    s->path = path;
    char *data = nullptr;
    size_t len = 0;
    const int rc = K_fs_file_read_bytes(path.c_str(), script_limit, &data, &len);
    if (rc != K_OK) {
        s->error = std::string("cannot read the script: ") + K_strerror(rc);
    } else {
        s->ok = parse(data, len, s->s, s->error);
        K_free(data);
    }
    s->record_path = resolve_record(path, s->ok ? s->s.record : "");
    s->needs_reboot = s->s.needs_reboot;
    s->row = kd_type_info{KD_DEV_SCRIPTED_TEST, type_name, s->s.model.c_str(), s->s.manufacturer.c_str(), 0,
                          KD_CONN_HID | KD_CONN_SERIAL | KD_CONN_BLUETOOTH | KD_CONN_IP | KD_CONN_IPCLIENT,
                          s->s.capabilities, nullptr};
    if (!s->ok) {
        // A test tool: the reason goes where the test's author looks.
        std::fprintf(stderr, "kdevices: %s: %s: %s\n", type_name, path.c_str(), s->error.c_str());
        s->write([&](K_json_t *line) {
            K_json_set_str(line, "op", "script");
            K_json_set_str(line, "path", path.c_str());
            K_json_set_str(line, "error", s->error.c_str());
        });
    }
    return s;
}

// The session of the script the environment names now (NULL: the type is
// not offered). retry_failed: read a script that failed before once more.
std::shared_ptr<session> current_session(bool retry_failed)
{
    const char *env = std::getenv(script_env);
    if (!env || !*env)
        return nullptr;
    std::lock_guard<std::mutex> lock(sessions_mutex);
    if (current && current->path == env && (current->ok || !retry_failed))
        return current;
    if (current)
        retired.push_back(current);
    current = load(env);
    return current;
}

// ---------------------------------------------------------------- the device

struct device {
    std::shared_ptr<session> s;
    std::string serial;              // the serial number seen at this object's last open
    std::string op;                  // the operation running now ("" none)
    uint64_t op_call = 0;            // its call number
    int needs_reboot_after = -1;     // applied when it ends
    uint32_t failures_after = 0;     // reconnect failures armed when it ends
    uint32_t reconnect_failures = 0; // connection attempts still to refuse
    K_io_t *peer = nullptr;          // the device's end of the connection
};

device &of(KD_t *dev)
{
    return *static_cast<device *>(dev->driver_data);
}

enum { HOOK_END = 1 };

const char *result_name(int code)
{
    return KD_result_to_str(static_cast<KD_result_t>(code));
}

void add_args(K_json_t *line, const key_values &args)
{
    K_json_t *object = K_json_set_object(line, "args");
    for (const auto &[key, value] : args)
        K_json_set_str(object, key.c_str(), value.c_str());
}

// The end line of the running operation, which is then forgotten.
void record_end(KD_t *dev, const char *end)
{
    device &d = of(dev);
    if (d.op.empty())
        return;
    d.s->write([&](K_json_t *line) {
        K_json_set_str(line, "op", d.op.c_str());
        K_json_set_int(line, "call", static_cast<int64_t>(d.op_call));
        K_json_set_str(line, "end", end);
    });
    d.op.clear();
}

void on_hook(KD_t *dev, int code, const std::string &)
{
    if (code != HOOK_END)
        return;
    device &d = of(dev);
    if (d.needs_reboot_after >= 0) {
        dev->needs_reboot = static_cast<uint32_t>(d.needs_reboot_after);
        std::lock_guard<std::mutex> lock(d.s->mutex);
        d.s->needs_reboot = d.needs_reboot_after != 0;
    }
    d.reconnect_failures = d.failures_after;
    record_end(dev, result_name(dev->result));
}

void on_cleanup(KD_t *dev, int)
{
    // A cancel or the op timeout: the result is the one the callback gets.
    record_end(dev, result_name(dev->result));
}

bool is_open_op(const std::string &op)
{
    return op == "open" || op == "open_ipclient";
}

// The answer to the n-th call of op: the script's, the built-in one, the
// script's "*", or none (false: the device cannot do it).
bool pick(session &s, const std::string &op, uint64_t n, call &out)
{
    auto it = s.s.ops.find(op);
    if (it != s.s.ops.end()) {
        const operation &o = it->second;
        if (n <= o.calls.size()) {
            out = o.calls[n - 1];
            return true;
        }
        if (o.has_default) {
            out = o.fallback;
            return true;
        }
    }
    const bool builtin = is_open_op(op) || op == "open_reboot" || op == "close" || op == "heartbeat" ||
                         op == "info" || (op == "loas" && s.s.has_loa) ||
                         (op == "get_loadidentifier" && s.s.has_load_id);
    if (builtin) {
        out = call{};
        return true;
    }
    if (s.s.has_any) {
        out = s.s.any;
        return true;
    }
    return false;
}

// What every operation slot does: take the next answer, record the call,
// and refuse or build the machine that gives the answer.
int accept(KD_t *dev, const std::string &op, const key_values &args)
{
    device &d = of(dev);
    session &s = *d.s;
    call c;
    uint64_t n = 0;
    bool scripted = false;
    std::string serial;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        n = ++s.counts[op];
        scripted = pick(s, op, n, c);
        if (is_open_op(op) && !s.s.serials.empty()) {
            serial = s.s.serials[std::min<uint64_t>(s.opens, s.s.serials.size() - 1)];
            ++s.opens;
        }
        if (op == "reboot" && scripted && c.start == KD_RESULT_SUCCESS)
            s.needs_reboot = false;
    }
    if (!scripted)
        c.start = KD_RESULT_FUNCNOTSUPPORTED;

    // The facts of the script come first; the call's own keys win.
    key_values dict;
    if (op == "info") {
        if (!d.serial.empty())
            dict.emplace_back("serialnum", d.serial);
        dict.insert(dict.end(), s.s.info.begin(), s.s.info.end());
    } else if (op == "loas" && s.s.has_loa) {
        dict.emplace_back("loa", s.s.loa);
    } else if (op == "get_loadidentifier" && s.s.has_load_id) {
        dict.emplace_back("loadid", s.s.load_id);
    }
    dict.insert(dict.end(), c.dict.begin(), c.dict.end());
    if (is_open_op(op) && !serial.empty() && c.start == KD_RESULT_SUCCESS && c.result == KD_RESULT_SUCCESS) {
        // Another device answers on this object's connection: the open
        // fails, and this object now describes the new device.
        if (!d.serial.empty() && d.serial != serial) {
            c.result = KD_RESULT_DEVICE_SWAPPED;
            dict.emplace_back("error", "Device swapped");
            dict.emplace_back("serialnum", serial);
            dict.emplace_back("serialnum_previous", d.serial);
        }
        d.serial = serial;
    }

    s.write([&](K_json_t *line) {
        K_json_set_str(line, "op", op.c_str());
        K_json_set_int(line, "call", static_cast<int64_t>(n));
        add_args(line, args);
        K_json_set_int(line, "start", c.start);
        if (!scripted)
            K_json_set_bool(line, "unscripted", 1);
    });
    if (c.start != KD_RESULT_SUCCESS)
        return c.start;

    std::vector<kdsteps::step> steps;
    for (int status : c.statuses)
        steps.push_back(kdsteps::status(status));
    if (c.delay_ms)
        steps.push_back(kdsteps::delay(c.delay_ms));
    if (!c.until_file.empty())
        steps.push_back(kdsteps::await_file(resolve_path(s.path, c.until_file)));
    if (c.until_cancel)
        steps.push_back(kdsteps::wait_forever());
    steps.push_back(kdsteps::result(c.result));
    for (const auto &[key, value] : dict)
        steps.push_back(kdsteps::set_key(key, value));
    steps.push_back(kdsteps::hook(HOOK_END));
    if (c.reboot)
        steps.push_back(kdsteps::reboot(false));
    d.op = op;
    d.op_call = n;
    d.needs_reboot_after = c.needs_reboot;
    d.failures_after = c.reconnect_failures;
    kdsteps::observer obs;
    obs.cleanup = on_cleanup;
    obs.hook = on_hook;
    kdsteps::build(dev, ("Scripted " + op).c_str(), steps, obs);
    return KD_RESULT_SUCCESS;
}

std::string text(const char *t)
{
    return t ? t : "";
}

std::string num(uint64_t n)
{
    return std::to_string(n);
}

std::string base64(const uint8_t *data, uint64_t size)
{
    if (!size)
        return "";
    char *encoded = K_bincodec_encode_alloc(K_BINCODEC_BASE64, data, static_cast<size_t>(size), 0, nullptr);
    std::string out = encoded ? encoded : "";
    K_free(encoded);
    return out;
}

key_values conn_args(KD_t *dev)
{
    return {{"conn", conn_type_to_str(dev->conn_type)}, {"conn_str", dev->conn_str}};
}

// What the device's load configuration holds, as far as a test of the
// server needs to tell what it was loaded with: "ld_" keys for EMV data,
// "cfg_" keys for the configuration fields. Only what is set appears.
void add_load_args(KD_t *dev, key_values &args)
{
    const KD_load_t *ld = KD_dev_get_ld(dev);
    if (!ld)
        return;
    auto put = [&](const char *key, const char *value) {
        if (value)
            args.emplace_back(key, value);
    };
    put("ld_load_id", load_get_emvfield(ld, nullptr, KD_EMVFIELD_LOAD_ID, 0));
    put("ld_industry", load_get_emvfield(ld, nullptr, KD_EMVFIELD_INDUSTRY, 0));
    put("ld_termcaps", load_get_emvfield(ld, nullptr, KD_EMVFIELD_TERMCAPS, 0));
    put("ld_countrycode", load_get_emvfield(ld, nullptr, KD_EMVFIELD_COUNTRYCODE, 0));
    put("ld_floor_limit", load_get_emvfield(ld, nullptr, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, 0));
    put("ld_ctls_floor_limit", load_get_emvfield(ld, nullptr, KD_EMVFIELD_CTLS_FLOOR_LIMIT, 0));
    // The readers answer NULL for "none"; the list calls want a list.
    auto count = [](const K_list_str_t *l) { return l ? K_list_str_count(l) : 0; };
    std::string contact, ctls;
    size_t capks = 0;
    K_list_str_t *rids = load_get_rid_list(ld);
    for (size_t i = 0; i < count(rids); i++) {
        for (auto [flag, out] : {std::pair<uint32_t, std::string *>{LOAD_AIDS_CONTACT, &contact},
                                 std::pair<uint32_t, std::string *>{LOAD_AIDS_CTLS, &ctls}}) {
            K_list_str_t *aids = load_get_aid_list(ld, K_list_str_get(rids, i), flag);
            for (size_t j = 0; j < count(aids); j++)
                out->append(out->empty() ? "" : "|").append(K_list_str_get(aids, j));
            K_list_str_destroy(aids);
        }
    }
    K_list_str_destroy(rids);
    K_list_str_t *krids = load_get_capk_rid_list(ld);
    for (size_t i = 0; i < count(krids); i++) {
        K_list_str_t *idx = load_get_capk_index_list(ld, K_list_str_get(krids, i));
        capks += count(idx);
        K_list_str_destroy(idx);
    }
    K_list_str_destroy(krids);
    if (!contact.empty())
        args.emplace_back("ld_contact_aids", contact);
    if (!ctls.empty())
        args.emplace_back("ld_ctls_aids", ctls);
    if (capks)
        args.emplace_back("ld_capks", std::to_string(capks));
    put("cfg_tip_percents", load_get_configfield(ld, KD_CONFIGFIELD_TIP_PERCENTS));
    put("cfg_cashback_amounts", load_get_configfield(ld, KD_CONFIGFIELD_CASHBACK_AMOUNTS));
    put("cfg_cashback_max", load_get_configfield(ld, KD_CONFIGFIELD_CASHBACK_MAX));
    put("cfg_nocvm_floor", load_get_configfield(ld, KD_CONFIGFIELD_NOCVM_FLOOR));
    put("cfg_idle_message", load_get_configfield(ld, KD_CONFIGFIELD_IDLE_MESSAGE));
}

key_values open_args(KD_t *dev)
{
    key_values args = conn_args(dev);
    add_load_args(dev, args);
    return args;
}

// ---------------------------------------------------------------- slots

uint32_t s_capabilities(KD_t *dev)
{
    device &d = of(dev);
    const uint32_t caps = d.s->s.capabilities;
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> lock(d.s->mutex);
        n = ++d.s->counts["capabilities"];
    }
    d.s->write([&](K_json_t *line) {
        K_json_set_str(line, "op", "capabilities");
        K_json_set_int(line, "call", static_cast<int64_t>(n));
        add_args(line, {});
        K_json_set_int(line, "answer", caps);
    });
    return caps;
}

int s_set_language(KD_t *dev)
{
    return accept(dev, "set_language",
                  {{"language", lang_to_str(dev->language)}, {"default_language", lang_to_str(dev->default_language)}});
}
int s_open(KD_t *dev) { return accept(dev, "open", open_args(dev)); }
int s_open_ipclient(KD_t *dev) { return accept(dev, "open_ipclient", conn_args(dev)); }
int s_open_reboot(KD_t *dev) { return accept(dev, "open_reboot", conn_args(dev)); }
int s_heartbeat(KD_t *dev) { return accept(dev, "heartbeat", {}); }
int s_close(KD_t *dev)
{
    // An operation still marked running was aborted by the close.
    record_end(dev, "ABORTED");
    return accept(dev, "close", {});
}
void s_destroy(KD_t *dev)
{
    std::unique_ptr<device> d(&of(dev));
    dev->driver_data = nullptr;
    if (!d->op.empty()) {
        d->s->write([&](K_json_t *line) {
            K_json_set_str(line, "op", d->op.c_str());
            K_json_set_int(line, "call", static_cast<int64_t>(d->op_call));
            K_json_set_str(line, "end", "ABORTED");
        });
    }
    d->s->write([&](K_json_t *line) { K_json_set_str(line, "op", "destroy"); });
    kdsteps::forget(dev);
    // The framework's end of the connection goes after this slot, in the
    // same call: the loop never sees the far end go first.
    K_io_destroy(d->peer);
}
int s_reboot(KD_t *dev) { return accept(dev, "reboot", {}); }
int s_payment_begin(KD_t *dev, uint32_t t, uint64_t a, uint32_t i)
{
    return accept(dev, "payment_begin", {{"txn_type", num(t)}, {"amount", num(a)}, {"interfaces", num(i)}});
}
int s_payment_start(KD_t *dev, uint32_t t, uint64_t a, uint32_t i, int64_t ms)
{
    return accept(dev, "payment_start",
                  {{"txn_type", num(t)}, {"amount", num(a)}, {"interfaces", num(i)}, {"timeout_ms", std::to_string(ms)}});
}
int s_payment_start_cancel(KD_t *dev) { return accept(dev, "payment_start_cancel", {}); }
int s_payment_continue(KD_t *dev, uint64_t a, uint32_t debit)
{
    return accept(dev, "payment_continue", {{"amount", num(a)}, {"is_debit", num(debit)}});
}
int s_payment_complete(KD_t *dev, const char *tlv, uint32_t offline)
{
    return accept(dev, "payment_complete", {{"host_tlv", text(tlv)}, {"offline", num(offline)}});
}
int s_nonfinancial_swipe(KD_t *dev) { return accept(dev, "nonfinancial_swipe", {}); }
int s_keyed(KD_t *dev, uint32_t t, uint64_t a, uint32_t v)
{
    return accept(dev, "keyed", {{"txn_type", num(t)}, {"amount", num(a)}, {"verify", num(v)}});
}
int s_pin(KD_t *dev, const char *account, uint32_t k)
{
    return accept(dev, "pin", {{"account", text(account)}, {"key_type", num(k)}});
}
int s_signature(KD_t *dev) { return accept(dev, "signature", {}); }
int s_input(KD_t *dev, uint32_t t) { return accept(dev, "input", {{"input_type", num(t)}}); }
int s_cardclass(KD_t *dev, uint32_t c) { return accept(dev, "cardclass", {{"classes", num(c)}}); }
int s_select_amount(KD_t *dev, uint32_t at, uint32_t t, uint64_t a, const K_list_u64_t *list, uint32_t other)
{
    std::string amounts;
    for (size_t i = 0; i < K_list_u64_count(list); ++i) {
        if (i)
            amounts.push_back('|');
        amounts.append(num(K_list_u64_get(list, i)));
    }
    return accept(dev, "select_amount",
                  {{"amount_type", num(at)}, {"txn_type", num(t)}, {"amount", num(a)}, {"amounts", amounts},
                   {"allow_other", num(other)}});
}
int s_confirm(KD_t *dev, const char *p) { return accept(dev, "confirm", {{"prompt", text(p)}}); }
int s_load_e2e_keys(KD_t *dev, const char *p, uint32_t r)
{
    return accept(dev, "load_e2e_keys", {{"package", text(p)}, {"reload", num(r)}});
}
int s_load_ms_keys(KD_t *dev, const char *p, const char *m, const char *k)
{
    return accept(dev, "load_ms_keys", {{"pin_key", text(p)}, {"mac_key", text(m)}, {"data_key", text(k)}});
}
int s_macgen(KD_t *dev, const char *m) { return accept(dev, "macgen", {{"macdata", text(m)}}); }
int s_macverify(KD_t *dev, const char *m, const char *mac)
{
    return accept(dev, "macverify", {{"macdata", text(m)}, {"mac", text(mac)}});
}
int s_display_string(KD_t *dev, const char *t) { return accept(dev, "display_string", {{"text", text(t)}}); }
int s_upload_file(KD_t *dev, const uint8_t *data, uint64_t size, const char *name)
{
    return accept(dev, "upload_file",
                  {{"device_name", text(name)}, {"size", num(size)}, {"data_base64", base64(data, size)}});
}
int s_print(KD_t *dev, const uint8_t *data, uint64_t size)
{
    return accept(dev, "print", {{"size", num(size)}, {"data_base64", base64(data, size)}});
}
int s_info(KD_t *dev) { return accept(dev, "info", {}); }
int s_loas(KD_t *dev) { return accept(dev, "loas", {}); }
int s_set_datetime(KD_t *dev, int64_t now) { return accept(dev, "set_datetime", {{"now_s", std::to_string(now)}}); }
int s_get_loadidentifier(KD_t *dev) { return accept(dev, "get_loadidentifier", {}); }
int s_load(KD_t *dev, uint32_t full)
{
    key_values args = {{"full_load", num(full)}};
    add_load_args(dev, args);
    return accept(dev, "load", args);
}
int s_remove_card(KD_t *dev) { return accept(dev, "remove_card", {}); }
void s_op_done(KD_t *dev, int reason)
{
    // A reboot that timed out or was cancelled: the device is back for the
    // next open, whatever attempts it was still to refuse.
    if (reason != KD_OP_DONE_ENDED)
        of(dev).reconnect_failures = 0;
}
int s_update_pole(KD_t *dev, const char *t)
{
    // No operation: the answer is returned at once and nothing runs.
    device &d = of(dev);
    call c;
    uint64_t n = 0;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(d.s->mutex);
        n = ++d.s->counts["update_pole"];
        scripted = pick(*d.s, "update_pole", n, c);
    }
    const int code = scripted ? c.start : KD_RESULT_FUNCNOTSUPPORTED;
    d.s->write([&](K_json_t *line) {
        K_json_set_str(line, "op", "update_pole");
        K_json_set_int(line, "call", static_cast<int64_t>(n));
        add_args(line, {{"text", text(t)}});
        K_json_set_int(line, "start", code);
        if (!scripted)
            K_json_set_bool(line, "unscripted", 1);
    });
    return code;
}

} // namespace

void reset()
{
    std::lock_guard<std::mutex> lock(sessions_mutex);
    if (current)
        retired.push_back(current);
    current.reset();
}

} // namespace kdscript

using namespace kdscript;

namespace {

// The type's row while a script is named (the type is offered), else NULL.
const kd_type_info *scripted_type_info()
{
    std::shared_ptr<session> s = current_session(false);
    return s ? &s->row : nullptr;
}

// 1 with the device's slots filled; 0 (KD_create fails) when the type is
// not offered or its script cannot be used.
int scripted_init(KD_t *dev)
{
    std::shared_ptr<session> s = current_session(true);
    if (!s || !s->ok)
        return 0;
    auto d = std::make_unique<device>();
    d->s = s;
    dev->driver_data = d.release();
    kd_slots &k = dev->slots;
    k = kd_slots{};
    k.capabilities = s_capabilities;
    k.set_language = s_set_language;
    k.open = s_open;
    k.open_ipclient = s_open_ipclient;
    k.open_reboot = s_open_reboot;
    k.heartbeat = s_heartbeat;
    k.close = s_close;
    k.destroy = s_destroy;
    k.reboot = s_reboot;
    k.payment_begin = s_payment_begin;
    k.payment_start = s_payment_start;
    k.payment_start_cancel = s_payment_start_cancel;
    k.payment_continue = s_payment_continue;
    k.payment_complete = s_payment_complete;
    k.nonfinancial_swipe = s_nonfinancial_swipe;
    k.keyed = s_keyed;
    k.pin = s_pin;
    k.signature = s_signature;
    k.input = s_input;
    k.cardclass = s_cardclass;
    k.select_amount = s_select_amount;
    k.confirm = s_confirm;
    k.load_e2e_keys = s_load_e2e_keys;
    k.load_ms_keys = s_load_ms_keys;
    k.macgen = s_macgen;
    k.macverify = s_macverify;
    k.display_string = s_display_string;
    k.upload_file = s_upload_file;
    k.print = s_print;
    k.info = s_info;
    k.loas = s_loas;
    k.set_datetime = s_set_datetime;
    k.get_loadidentifier = s_get_loadidentifier;
    k.load = s_load;
    k.remove_card = s_remove_card;
    k.update_pole = s_update_pole;
    k.op_done = s_op_done;
    dev->reconnect_interval = s->s.reconnect_interval_ms;
    dev->reconnect_max = s->s.reconnect_max;
    dev->reconnect_retry = 1;
    std::lock_guard<std::mutex> lock(s->mutex);
    dev->needs_reboot = s->needs_reboot ? 1 : 0;
    return 1;
}

// The connection, for any connection type and string: a pair of
// connected ends, nothing real.
int scripted_conn_create(KD_t *dev, char *msg, size_t size)
{
    if (!dev->driver_data) {
        K_snprintf(msg, size, "%s", "The scripted device has no script");
        return 0;
    }
    device &d = of(dev);
    if (d.reconnect_failures > 0) {
        // Still rebooting: this attempt finds nobody.
        --d.reconnect_failures;
        K_snprintf(msg, size, "%s", "The scripted device is rebooting");
        return 0;
    }
    K_io_t *mine = nullptr;
    K_io_t *peer = nullptr;
    if (K_io_pair_create(&mine, &peer) != K_OK) {
        K_snprintf(msg, size, "%s", "Cannot create the scripted device's connection");
        return 0;
    }
    if (!conn_attach(dev, mine)) {
        K_io_destroy(mine);
        K_io_destroy(peer);
        K_snprintf(msg, size, "%s", "Failed to add io device to event loop");
        return 0;
    }
    // The connection of an earlier open is gone by now (an open needs a
    // device without one): its far end may go.
    K_io_destroy(d.peer);
    d.peer = peer;
    return 1;
}

} // namespace

const kd_driver scripted_driver{KD_DEV_SCRIPTED_TEST, scripted_init, scripted_type_info, scripted_conn_create};
KD_DRIVER_REGISTER(scripted_driver)
