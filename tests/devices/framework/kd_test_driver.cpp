// The scriptable test driver (see kd_test_driver.h).
#include "kd_test_driver.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kstd/str.h"

namespace kdtest {

// The reference points at the driver that test_init stored in driver_data, so it holds only from
// then until t_destroy. Tests use it to read what was recorded and to change the scripts of a
// single device.
driver &of(KD_t *dev)
{
    return *static_cast<driver *>(dev->driver_data);
}

namespace {

// The defaults of new devices.
std::mutex table_mutex;
// Guarded by table_mutex. test_init takes a copy, so a change here reaches devices made afterwards
// and leaves existing ones as they are.
device_defaults defaults;

// Declared ahead because accept hands both builders to the step machine, while the builders
// themselves call accept.
int reopen_builder(KD_t *dev);
int resume_builder(KD_t *dev);

// Keeps the reasons in the order they arrive, so a test can check both how often cleanup ran and
// why.
void record_cleanup(KD_t *dev, int reason)
{
    of(dev).cleanups.push_back(reason);
}

void record_delay(KD_t *dev, uint32_t interrupted)
{
    of(dev).delay_interrupted.push_back(static_cast<int>(interrupted));
}

// The slot's answer for operation slot index, building dev->sm from its
// script when it has one.
int accept(KD_t *dev, int index, const std::string &call)
{
    driver &d = of(dev);
    // Recorded before the script is looked up, so a call that is then refused still shows up in
    // the list.
    d.calls.push_back(call);
    auto it = d.slots.find(index);
    // A slot without a script succeeds and builds no state machine.
    if (it == d.slots.end())
        return KD_RESULT_SUCCESS;
    const slot_script &script = it->second;
    // A refusal wins over a machine: any nonzero value goes back to the caller as it is, and no
    // steps are built.
    if (script.refuse)
        return script.refuse;
    if (!script.machine)
        return KD_RESULT_SUCCESS;
    // The observer routes events of the running steps back into this device's driver: cleanups and
    // ended delays are recorded, and the reopen and resume hooks go through accept like ordinary
    // slots, so they can be scripted or refused too.
    kdsteps::observer obs;
    obs.cleanup = record_cleanup;
    obs.delay_ended = record_delay;
    obs.reopen = reopen_builder;
    obs.resume = resume_builder;
    kdsteps::build(dev, "Test script", script.steps, obs);
    return KD_RESULT_SUCCESS;
}

// Not part of the slot table filled in test_init; it is reached through the observer's reopen
// hook.
int reopen_builder(KD_t *dev) { return accept(dev, SLOT_REBOOT_REOPEN, "reboot_reopen"); }
int resume_builder(KD_t *dev) { return accept(dev, SLOT_REBOOT_RESUME, "reboot_resume"); }

// Building a std::string from a null pointer is undefined, so null arguments are recorded as the
// text "(null)".
std::string str(const char *text) { return text ? text : "(null)"; }

// Answers from caps directly instead of through accept, so a slot script cannot refuse it.
uint32_t t_capabilities(KD_t *dev) { of(dev).calls.push_back("capabilities"); return of(dev).caps; }
int t_set_language(KD_t *dev) { return accept(dev, SLOT_SET_LANGUAGE, "set_language(" + std::to_string(dev->language) + ")"); }
int t_open(KD_t *dev) { return accept(dev, SLOT_OPEN, "open"); }
int t_open_ipclient(KD_t *dev) { return accept(dev, SLOT_OPEN_IPCLIENT, "open_ipclient"); }
int t_open_reboot(KD_t *dev) { return accept(dev, SLOT_OPEN_REBOOT, "open_reboot"); }
int t_heartbeat(KD_t *dev) { return accept(dev, SLOT_HEARTBEAT, "heartbeat"); }
int t_close(KD_t *dev) { return accept(dev, SLOT_CLOSE, "close"); }
// Order matters: the step machinery forgets the device while its driver still exists, then the
// unique_ptr takes back the ownership that test_init released. driver_data is cleared before the
// driver is deleted at the end of the function, and of(dev) must not be used after that.
void t_destroy(KD_t *dev)
{
    kdsteps::forget(dev);
    std::unique_ptr<driver> d(static_cast<driver *>(dev->driver_data));
    dev->driver_data = nullptr;
}
int t_reboot(KD_t *dev) { return accept(dev, SLOT_REBOOT, "reboot"); }
int t_payment_begin(KD_t *dev, uint32_t t, uint64_t a, uint32_t i)
{
    return accept(dev, SLOT_PAYMENT_BEGIN, "payment_begin(" + std::to_string(t) + "," + std::to_string(a) + "," + std::to_string(i) + ")");
}
int t_payment_start(KD_t *dev, uint32_t t, uint64_t a, uint32_t i, int64_t ms)
{
    // The arguments become part of the recorded text, so a test can compare one string: t 1, a
    // 500, i 0 and ms 2000 give "payment_start(1,500,0,2000)".
    return accept(dev, SLOT_PAYMENT_START, "payment_start(" + std::to_string(t) + "," + std::to_string(a) + "," + std::to_string(i) + "," + std::to_string(ms) + ")");
}
int t_payment_start_cancel(KD_t *dev) { return accept(dev, SLOT_PAYMENT_START_CANCEL, "payment_start_cancel"); }
int t_payment_continue(KD_t *dev, uint64_t a, uint32_t debit)
{
    return accept(dev, SLOT_PAYMENT_CONTINUE, "payment_continue(" + std::to_string(a) + "," + std::to_string(debit) + ")");
}
int t_payment_complete(KD_t *dev, const char *tlv, uint32_t offline)
{
    of(dev).last_text = str(tlv);
    of(dev).last_flag = offline;
    return accept(dev, SLOT_PAYMENT_COMPLETE, "payment_complete(" + str(tlv) + "," + std::to_string(offline) + ")");
}
int t_nonfinancial_swipe(KD_t *dev) { return accept(dev, SLOT_NONFINANCIAL_SWIPE, "nonfinancial_swipe"); }
int t_keyed(KD_t *dev, uint32_t t, uint64_t a, uint32_t v)
{
    return accept(dev, SLOT_KEYED, "keyed(" + std::to_string(t) + "," + std::to_string(a) + "," + std::to_string(v) + ")");
}
int t_pin(KD_t *dev, const char *account, uint32_t k) { return accept(dev, SLOT_PIN, "pin(" + str(account) + "," + std::to_string(k) + ")"); }
int t_signature(KD_t *dev) { return accept(dev, SLOT_SIGNATURE, "signature"); }
int t_input(KD_t *dev, uint32_t t) { return accept(dev, SLOT_INPUT, "input(" + std::to_string(t) + ")"); }
int t_cardclass(KD_t *dev, uint32_t c) { return accept(dev, SLOT_CARDCLASS, "cardclass(" + std::to_string(c) + ")"); }
int t_select_amount(KD_t *dev, uint32_t at, uint32_t t, uint64_t a, const K_list_u64_t *list, uint32_t other)
{
    driver &d = of(dev);
    // Emptied first, so the list holds the amounts of the latest call only.
    d.last_amounts.clear();
    for (size_t i = 0; i < K_list_u64_count(list); ++i)
        d.last_amounts.push_back(K_list_u64_get(list, i));
    d.last_allow_other = other;
    return accept(dev, SLOT_SELECT_AMOUNT, "select_amount(" + std::to_string(at) + "," + std::to_string(t) + "," + std::to_string(a) + ")");
}
int t_confirm(KD_t *dev, const char *p) { of(dev).last_text = str(p); return accept(dev, SLOT_CONFIRM, "confirm(" + str(p) + ")"); }
int t_load_e2e_keys(KD_t *dev, const char *p, uint32_t r) { return accept(dev, SLOT_LOAD_E2E_KEYS, "load_e2e_keys(" + str(p) + "," + std::to_string(r) + ")"); }
int t_load_ms_keys(KD_t *dev, const char *p, const char *m, const char *k)
{
    return accept(dev, SLOT_LOAD_MS_KEYS, "load_ms_keys(" + str(p) + "," + str(m) + "," + str(k) + ")");
}
int t_macgen(KD_t *dev, const char *m) { return accept(dev, SLOT_MACGEN, "macgen(" + str(m) + ")"); }
int t_macverify(KD_t *dev, const char *m, const char *mac) { return accept(dev, SLOT_MACVERIFY, "macverify(" + str(m) + "," + str(mac) + ")"); }
int t_display_string(KD_t *dev, const char *t) { of(dev).last_text = str(t); return accept(dev, SLOT_DISPLAY_STRING, "display_string(" + str(t) + ")"); }
int t_upload_file(KD_t *dev, const uint8_t *data, uint64_t size, const char *name)
{
    // Copied by length, so zero bytes inside the data are kept and the record does not depend on
    // the caller's buffer afterwards.
    of(dev).last_data.assign(reinterpret_cast<const char *>(data), size);
    return accept(dev, SLOT_UPLOAD_FILE, "upload_file(" + std::to_string(size) + "," + str(name) + ")");
}
int t_print(KD_t *dev, const uint8_t *data, uint64_t size)
{
    of(dev).last_data.assign(reinterpret_cast<const char *>(data), size);
    return accept(dev, SLOT_PRINT, "print(" + std::to_string(size) + ")");
}
int t_info(KD_t *dev) { return accept(dev, SLOT_INFO, "info"); }
int t_loas(KD_t *dev) { return accept(dev, SLOT_LOAS, "loas"); }
int t_set_datetime(KD_t *dev, int64_t now) { return accept(dev, SLOT_SET_DATETIME, "set_datetime(" + std::to_string(now) + ")"); }
int t_get_loadidentifier(KD_t *dev) { return accept(dev, SLOT_GET_LOADIDENTIFIER, "get_loadidentifier"); }
int t_load(KD_t *dev, uint32_t full) { return accept(dev, SLOT_LOAD, "load(" + std::to_string(full) + ")"); }
int t_remove_card(KD_t *dev) { return accept(dev, SLOT_REMOVE_CARD, "remove_card"); }
// Returns a fixed, recognizable value without consulting any script.
int t_update_pole(KD_t *dev, const char *t) { of(dev).calls.push_back("update_pole(" + str(t) + ")"); return 42; }
void t_io_attach(KD_t *dev, K_io_t *) { of(dev).calls.push_back("io_attach"); }
// Goes into its own list rather than calls, so the recorded slot calls are not mixed with
// completions.
void t_op_done(KD_t *dev, int reason) { of(dev).op_done.push_back(reason); }

int test_init(KD_t *dev)
{
    auto owned = std::make_unique<driver>();
    device_defaults d;
    {
        // Held just for the copy; the rest of the setup works on d, without the lock.
        std::lock_guard<std::mutex> lock(table_mutex);
        d = defaults;
    }
    // Each device owns its copy of the scripts, so a test can alter one device through
    // of(dev).slots without touching the others.
    owned->slots = d.slots;
    dev->driver_data = owned.release();
    if (!d.framing) {
        // Raw bytes: the scripts read rx_parser and write tx_buf themselves.
        framing_destroy(dev);
        dev->framing_kind = 0;
    } else if (d.resend_timeout_ms) {
        // A resend timeout of 0 leaves the framing's own value in place, and so does a device that
        // has no stx framing.
        if (framing_stx *f = framing_stx_get(dev))
            f->resend_timeout = d.resend_timeout_ms;
    }
    kd_slots &s = dev->slots;
    // Clears the whole table first, so a slot not assigned below is null instead of keeping an
    // earlier pointer.
    s = kd_slots{};
    s.capabilities = t_capabilities;
    s.set_language = t_set_language;
    s.open = t_open;
    s.open_ipclient = t_open_ipclient;
    s.open_reboot = t_open_reboot;
    s.heartbeat = t_heartbeat;
    s.close = t_close;
    s.destroy = t_destroy;
    s.reboot = t_reboot;
    s.payment_begin = t_payment_begin;
    s.payment_start = t_payment_start;
    s.payment_start_cancel = t_payment_start_cancel;
    s.payment_continue = t_payment_continue;
    s.payment_complete = t_payment_complete;
    s.nonfinancial_swipe = t_nonfinancial_swipe;
    s.keyed = t_keyed;
    s.pin = t_pin;
    s.signature = t_signature;
    s.input = t_input;
    s.cardclass = t_cardclass;
    s.select_amount = t_select_amount;
    s.confirm = t_confirm;
    s.load_e2e_keys = t_load_e2e_keys;
    s.load_ms_keys = t_load_ms_keys;
    s.macgen = t_macgen;
    s.macverify = t_macverify;
    s.display_string = t_display_string;
    s.upload_file = t_upload_file;
    s.print = t_print;
    s.info = t_info;
    s.loas = t_loas;
    s.set_datetime = t_set_datetime;
    s.get_loadidentifier = t_get_loadidentifier;
    s.load = t_load;
    s.remove_card = t_remove_card;
    s.update_pole = t_update_pole;
    s.io_attach = t_io_attach;
    s.op_done = t_op_done;
    // Small reconnect values as a starting point; a test that needs others sets them on the device
    // after creating it.
    dev->reconnect_interval = 10;
    dev->reconnect_max = 3;
    dev->reconnect_retry = 1;
    dev->serial_baud = 115200;
    // Must come last: it clears entries of the finished table, and it reads the scripts through
    // driver_data.
    apply_empty_slots(dev);
    return 1;
}

} // namespace

// Nulls the table entry of each script marked empty, so the device looks as if its driver lacked
// that operation. With 8-byte pointers, index 3 clears bytes 24 to 31. Indexes outside 0 to 39
// have no entry and are skipped. It only clears: unmarking a script later does not bring the
// pointer back.
void apply_empty_slots(KD_t *dev)
{
    // The table is 40 function pointers in a row (kd_driver.h checks it).
    auto *bytes = reinterpret_cast<unsigned char *>(&dev->slots);
    for (const auto &[index, script] : of(dev).slots)
        if (script.empty && index >= 0 && index < 40)
            std::memset(bytes + static_cast<size_t>(index) * sizeof(void (*)()), 0, sizeof(void (*)()));
}

void set_defaults(const device_defaults &d)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    defaults = d;
}

// Puts back default-constructed defaults, so settings of one test do not carry over into devices
// of the next.
void reset_defaults()
{
    std::lock_guard<std::mutex> lock(table_mutex);
    defaults = device_defaults{};
}

namespace {
// The test driver's registration for each type it stands in for, and what
// it replaced (put back by uninstall).
struct stand_in {
    kd_driver driver{};
    const kd_driver *replaced = nullptr;
    bool installed = false;
};
// Registration passes the address of the driver inside an entry. A std::map does not move its
// elements when others are added, and uninstall keeps the entry, so that address stays valid.
std::map<int, stand_in> stand_ins;
} // namespace

void install(int dev_type)
{
    stand_in &s = stand_ins[dev_type];
    s.driver = kd_driver{static_cast<KD_dev_type_t>(dev_type), test_init, nullptr, nullptr};
    const kd_driver *before = kd_driver_register(&s.driver);
    if (!s.installed)
        s.replaced = before;
    s.installed = true;
}

// Does nothing for a type that was not installed or is already uninstalled, so repeated calls are
// harmless. Without a replaced driver the type is unregistered altogether.
void uninstall(int dev_type)
{
    auto it = stand_ins.find(dev_type);
    if (it == stand_ins.end() || !it->second.installed)
        return;
    if (it->second.replaced)
        kd_driver_register(it->second.replaced);
    else
        kd_driver_unregister(dev_type);
    // Lets a later install record afresh which driver it replaces.
    it->second.installed = false;
}

} // namespace kdtest
