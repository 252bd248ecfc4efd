// Registries that outlive a transaction (devices, who holds the dialog,
// terminal load records, terminal keys, load objects) and the callbacks
// through which device operations hand their results back. Loop thread.
#include "pravine/registry.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <string>

#include "kdevices/kd_device.h"
#include "kdevices/kd_load.h"
#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "pravine/config.h"
#include "pravine/log.h"
#include "pravine/names.h"

namespace {

// Keeps what must last from one transaction to the next in maps: devices by name, load records and
// keys by terminal serial number, load objects by load id. A transaction claims a device name,
// stores or reuses the open handle under it and later drops the claim, while the handle stays.
// Device operations report through devop_done_cb, which saves code and result in the transaction
// and queues it; devop_wait then lets it go on and devop_take_result hands the result over.
// Nothing here locks, so calls must not overlap between threads.
struct device_entry {
    KD_t *device = nullptr;
    std::string owner;
    int64_t reap_time = 0;
    // The cached load object last merged into this device's load data
    // (nothing else has been merged into it since): merging it again would
    // change nothing. Forgotten with the device handle.
    const KD_load_t *merged = nullptr;
};
struct keys_entry {
    std::string tpk, tak;
};

// Device names come from requests; past this many entries a new name is
// refused rather than letting arbitrary names grow the table for ever.
constexpr size_t kMaxDevices = 4096;
// An abandoned txnstart's device may be reaped this long after its start.
int64_t g_reap_delay = 900;

// Entries are erased only at deinit, and a std::map does not move its elements, so a pointer from
// entry() stays good while further names are added.
std::map<std::string, device_entry> g_devices;
// Each record owns its username, loa and load_id strings, which are released with K_free.
std::map<std::string, registry_termload_t> g_termload;
std::map<std::string, keys_entry> g_keys;
// Owns the load objects put into it; they are destroyed in registry_deinit.
std::map<std::string, KD_load_t *> g_loads;
std::string g_log_setting;
bool g_log_set = false;
// The dialog is claimed through an entry of the device table that has an owner but no handle, so
// it counts in registry_device_count too.
const char *const kGuiKey = "GUI::on-screen dialog";

device_entry *entry(const char *name)
{
    if (!name || !*name)
        return nullptr;
    auto it = g_devices.find(name);
    if (it != g_devices.end())
        return &it->second;
    // Checked after the lookup, so names already known keep working when the table is full.
    if (g_devices.size() >= kMaxDevices)
        return nullptr;
    return &g_devices[name];
}

void free_termload(registry_termload_t &t)
{
    K_free(t.username);
    K_free(t.loa);
    K_free(t.load_id);
    // Resets the freed pointers and the times together, so the record can be used again.
    t = registry_termload_t{};
}

const char *serial_of(const txn_t *txn)
{
    return txn && txn->dev.device_info ? K_hash_dict_get(txn->dev.device_info, "serialnum") : nullptr;
}

} // namespace

extern "C" {

int registry_init(void)
{
    g_log_set = false;
    const char *v = config_get(CONFIG_PRAVINE_LKDDEBUG);
    if (!v || !*v)
        return 1;
    if (K_str_istrue(v)) {
        g_log_setting = "true";
        g_log_set = true;
        return 1;
    }
    // An existing path must be a writable directory; a missing one is created with access for its
    // owner only. If neither works the setting stays unset, and init still succeeds.
    if (K_fs_exists(v) ? (K_fs_is_dir(v) && K_fs_writable(v)) : K_fs_mkdir_p(v, 0700) == K_OK) {
        g_log_setting = v;
        g_log_set = true;
    }
    return 1;
}

void registry_deinit(void)
{
    for (auto &kv : g_devices)
        if (kv.second.device)
            KD_destroy(kv.second.device, nullptr, nullptr);
    g_devices.clear();
    for (auto &kv : g_termload)
        free_termload(kv.second);
    g_termload.clear();
    g_keys.clear();
    for (auto &kv : g_loads)
        KD_load_destroy(kv.second);
    g_loads.clear();
    g_log_setting.clear();
    g_log_set = false;
}

const char *registry_device_log_setting(void) { return g_log_set ? g_log_setting.c_str() : nullptr; }

// Builds "WORD:part:type", leaving out an empty part: conn 2, part "COM1" and type " abc " give
// "SER:COM1:abc". conn is compared as a whole value, so 3, with two bits set, gives "UNK". The
// caller frees the result.
char *device_path_format(uint32_t conn, const char *part, const char *type)
{
    const char *word = "UNK";
    switch (conn) {
    case 1: word = "HID"; break;
    case 2: word = "SER"; break;
    case 4: word = "BT"; break;
    case 8: word = "IP"; break;
    case 16: word = "IPCLIENT"; break;
    default: break;
    }
    char *t = K_str_trim_dup(type ? type : "");
    std::string s = word;
    if (part && *part)
        s += std::string(":") + part;
    s += std::string(":") + (t ? t : "");
    K_free(t);
    return K_strdup(s.c_str());
}

// Returns 1 if the device was free or already belongs to this p_id, so a repeated claim does no
// harm, and 0 if another holds it or the table is full. Only a new claim clears the reap time.
int registry_mark_device_in_use(const char *name, const char *p_id)
{
    if (!name || !*name || !p_id || !*p_id)
        return 0;
    device_entry *e = entry(name);
    if (!e)
        return 0;
    if (e->owner.empty()) {
        e->owner = p_id;
        e->reap_time = 0;
        log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "[P_ID %s] Marking device '%s' in use", p_id, name);
        return 1;
    }
    if (e->owner == p_id) {
        log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "[P_ID %s] Remarking device '%s' in use", p_id, name);
        return 1;
    }
    log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN,
            "[P_ID %s] Cannot mark device '%s' as in use because it is already in use by '%s'", p_id, name,
            e->owner.c_str());
    return 0;
}

// Ends the claim and the reap time but leaves the handle in the entry, where the next owner finds
// it open.
void registry_mark_device_unused(const char *name)
{
    if (!name || !*name)
        return;
    auto it = g_devices.find(name);
    if (it == g_devices.end())
        return;
    // Logged before the clear, since the message needs the old owner.
    log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "[P_ID %s] Marking device '%s' NOT in use ", it->second.owner.c_str(),
            name);
    it->second.owner.clear();
    it->second.reap_time = 0;
}

KD_t *registry_device_handle(const txn_t *txn)
{
    if (!txn || !txn->dev.device_name || !*txn->dev.device_name)
        return nullptr;
    auto it = g_devices.find(txn->dev.device_name);
    return it == g_devices.end() ? nullptr : it->second.device;
}

// Overwrites the stored handle without destroying it, so the old one remains the caller's to
// close. Passing null forgets it.
void registry_set_device_handle(const txn_t *txn, KD_t *device)
{
    if (!txn || !txn->dev.device_name)
        return;
    device_entry *e = entry(txn->dev.device_name);
    if (e) {
        e->device = device;
        // A new handle has had nothing merged into it; keeping the old mark would make
        // registry_load_merge skip a merge it needs.
        e->merged = nullptr;
    }
}

// The pointer leads into the entry's own string, so it holds only until the owner changes.
const char *registry_device_owner(const char *name)
{
    if (!name)
        return nullptr;
    auto it = g_devices.find(name);
    return it == g_devices.end() || it->second.owner.empty() ? nullptr : it->second.owner.c_str();
}

void registry_set_reap_time(const char *name)
{
    device_entry *e = entry(name);
    if (!e)
        return;
    // With the default delay of 900 seconds, a start at 1000 gives 1900. A reap time of 0 means
    // none is set.
    e->reap_time = K_time_unix() + g_reap_delay;
    log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "Setting reap time for device '%s' to '%lld'", name,
            static_cast<long long>(e->reap_time));
}

void registry_clear_reap_time(const char *name)
{
    if (!name)
        return;
    auto it = g_devices.find(name);
    if (it != g_devices.end())
        it->second.reap_time = 0;
}

int64_t registry_reap_time(const char *name)
{
    if (!name || !*name)
        return 0;
    auto it = g_devices.find(name);
    return it == g_devices.end() ? 0 : it->second.reap_time;
}

void registry_set_reap_delay(int64_t seconds) { g_reap_delay = seconds; }

size_t registry_device_count(void) { return g_devices.size(); }

const char *registry_gui_key(void) { return kGuiKey; }

// Unlike the device claim this tells a new claim (1) from a repeated one (2), so the caller can
// see whether it already held the dialog; 0 is a refusal.
int registry_mark_gui_in_use(txn_t *txn)
{
    if (!txn || !txn->core.p_id)
        return 0;
    device_entry *e = entry(kGuiKey);
    if (!e)
        return 0;
    if (e->owner.empty()) {
        e->owner = txn->core.p_id;
        log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "[P_ID %s] Marking GUI in use", txn->core.p_id);
        return 1;
    }
    if (e->owner == txn->core.p_id) {
        log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "[P_ID %s] Remarking GUI in use", txn->core.p_id);
        return 2;
    }
    log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "[P_ID %s] Cannot mark GUI as in use because it is already in use by '%s'",
            txn->core.p_id, e->owner.c_str());
    return 0;
}

// Takes no notice of the transaction passed: whoever holds the dialog loses it, so the caller must
// know that it is the holder.
void registry_mark_gui_unused(txn_t *)
{
    auto it = g_devices.find(kGuiKey);
    if (it == g_devices.end())
        return;
    log_msg(LOG_INFO, nullptr, LOG_CAT_TRAN, "[P_ID %s] Marking GUI NOT in use ", it->second.owner.c_str());
    it->second.owner.clear();
}

// Creates an empty record on first use, so the result is null only for a null or empty serial.
registry_termload_t *registry_termload_entry(const char *serial)
{
    return serial && *serial ? &g_termload[serial] : nullptr;
}

// Drops the login and load id strings with the MAC key and date times, but leaves e2e_keys_time as
// it is.
void registry_termload_reset(const char *serial)
{
    registry_termload_t *t = registry_termload_entry(serial);
    if (!t)
        return;
    t->mac_keys_time = 0;
    t->datetime_time = 0;
    K_free(t->username);
    K_free(t->loa);
    K_free(t->load_id);
    t->username = t->loa = t->load_id = nullptr;
}

void registry_termload_update(txn_t *txn, uint32_t loaded)
{
    const char *serial = serial_of(txn);
    registry_termload_t *t = registry_termload_entry(serial);
    // A null transaction ends here as well: serial_of gives no serial for it and so no record is
    // found, which is why txn can be used below.
    if (!t)
        return;
    // The load id goes into the configuration only after an EMV load, and not for a terminal with
    // CAP_OWN_LOAD_ID.
    if ((loaded & LOAD_EMV) && !(txn->dev.caps & CAP_OWN_LOAD_ID) && t->load_id && *t->load_id) {
        char key[256];
        K_snprintf(key, sizeof key, "termload/%s", serial);
        config_set_key(key, t->load_id);
    }
    if (loaded & LOAD_MAC_KEYS)
        t->mac_keys_time = K_time_unix();
    if (loaded & LOAD_E2E_KEYS)
        t->e2e_keys_time = K_time_unix();
    const char *user = txn_req(txn, "username");
    // Replaced only when the name differs beyond its case, so "Bob" stays when "bob" comes.
    if (user && (!t->username || K_str_icmp(t->username, user) != 0)) {
        K_free(t->username);
        t->username = K_strdup(user);
    }
}

void registry_termload_forget(const char *serial)
{
    if (!serial || !*serial)
        return;
    char key[256];
    K_snprintf(key, sizeof key, "termload/%s", serial);
    config_set_key(key, nullptr);
    // Not null, since the serial was checked at the top.
    registry_termload_t *t = registry_termload_entry(serial);
    t->mac_keys_time = 0;
    t->e2e_keys_time = 0;
    g_keys.erase(serial);
}

void registry_keys_store(const char *serial, const char *tpk, const char *tak)
{
    if (!serial || !*serial)
        return;
    keys_entry &k = g_keys[serial];
    // An empty key leaves the stored one alone, so the two can be delivered in separate calls.
    if (tpk && *tpk)
        k.tpk = tpk;
    if (tak && *tak)
        k.tak = tak;
}

void registry_keys_get(const char *serial, char **tpk, char **tak)
{
    // Cleared before the early return, so the caller can free both results whatever happens. Keys
    // found are returned as copies that the caller owns.
    if (tpk)
        *tpk = nullptr;
    if (tak)
        *tak = nullptr;
    if (!serial || !*serial || (!tpk && !tak))
        return;
    keys_entry &k = g_keys[serial];
    if (tpk && !k.tpk.empty())
        *tpk = K_strdup(k.tpk.c_str());
    if (tak && !k.tak.empty())
        *tak = K_strdup(k.tak.c_str());
}

KD_load_t *registry_load_get(const txn_t *txn)
{
    registry_termload_t *t = registry_termload_entry(serial_of(txn));
    if (!t || !t->load_id)
        return nullptr;
    auto it = g_loads.find(t->load_id);
    return it == g_loads.end() ? nullptr : it->second;
}

// A return of 1 means the registry has taken the object over; on 0 it still belongs to the caller.
// An object already cached under the same load id is never replaced, because a device entry may
// refer to it as the one merged last.
int registry_load_put(const txn_t *txn, KD_load_t *load)
{
    registry_termload_t *t = registry_termload_entry(serial_of(txn));
    if (!t || !t->load_id || !load || g_loads.count(t->load_id))
        return 0;
    g_loads[t->load_id] = load;
    return 1;
}

void registry_load_merge(const txn_t *txn, const KD_load_t *load)
{
    if (!txn || !txn->dev.device || !load)
        return;
    auto it = txn->dev.device_name ? g_devices.find(txn->dev.device_name) : g_devices.end();
    // The entry counts only if it holds the very handle the transaction uses, since its merged
    // mark says nothing about another handle.
    device_entry *e = it != g_devices.end() && it->second.device == txn->dev.device ? &it->second : nullptr;
    // Cached load objects never change and live until deinit, so the one
    // merged last is still in the device's load data as it was merged.
    if (e && e->merged == load)
        return;
    KD_dev_set_ld(txn->dev.device, load, 1);
    if (!e)
        return;
    // The mark is set again only for an object found in the cache. One outside it may be freed,
    // and a later object at the same address would wrongly pass as already merged.
    e->merged = nullptr;
    for (const auto &kv : g_loads)
        if (kv.second == load)
            e->merged = load;
}

const char *config_idle_message_get(const char *name)
{
    if (!name || !*name)
        return nullptr;
    char key[256];
    K_snprintf(key, sizeof key, "idle_message/%s", name);
    const char *v = config_get_key(key);
    return v && *v ? v : nullptr;
}

// Null or empty text is passed on as null, and the getter reads an empty value as none, so both
// agree on what "no message" is.
void config_idle_message_set(const char *name, const char *text)
{
    if (!name || !*name)
        return;
    char key[256];
    K_snprintf(key, sizeof key, "idle_message/%s", name);
    config_set_key(key, text && *text ? text : nullptr);
}

void devop_done_cb(KD_result_t code, const K_hash_dict_t *result, void *arg)
{
    // arg is a token to be looked up, not a transaction pointer, so a result that arrives when the
    // lookup finds nothing is dropped.
    txn_t *txn = txn_from_token(arg);
    if (!txn)
        return;
    txn->dev.device_result_code = static_cast<uint32_t>(code);
    // The earlier result is released first, so a second completion does not leak it; the new one
    // is copied because the callback only borrows it.
    K_hash_dict_destroy(txn->dev.device_result);
    txn->dev.device_result = result ? K_hash_dict_dup(result) : nullptr;
    txn_queue_run(txn);
}

void devop_status_cb(KD_status_t status, void *arg)
{
    txn_t *txn = txn_from_token(arg);
    if (!txn)
        return;
    switch (status) {
    case 1: txn_set_custom_status(txn, STATUS_PIN, "Requesting PIN"); break;
    case 2: txn_set_custom_status(txn, STATUS_REMOVECARD, "Waiting for card removal"); break;
    case 3: txn_set_custom_status(txn, STATUS_WORKING, "Requesting account type"); break;
    case 4: txn_set_custom_status(txn, STATUS_WORKING, "Requesting language"); break;
    case 5: txn_set_custom_status(txn, STATUS_WORKING, "Requesting application"); break;
    default: txn_set_custom_status(txn, STATUS_WORKING, nullptr); break;
    }
}

// Code 0 stands for "still running", so an operation must finish with a non-zero code for the
// transaction to move on.
int devop_wait(void *data, uint32_t *)
{
    return static_cast<txn_t *>(data)->dev.device_result_code ? SM_NEXT : SM_WAIT;
}

KD_result_t devop_take_result(txn_t *txn, K_hash_dict_t **result)
{
    const uint32_t code = txn->dev.device_result_code;
    // Back to 0, or the next operation's devop_wait would take this old code for its own
    // completion.
    txn->dev.device_result_code = 0;
    K_hash_dict_t *r = txn->dev.device_result;
    txn->dev.device_result = nullptr;
    // Without a code or a receiver the dictionary is freed here; otherwise it passes to the
    // caller, who must destroy it.
    if (code == 0 || !result) {
        K_hash_dict_destroy(r);
        r = nullptr;
    }
    if (result)
        *result = r;
    return static_cast<KD_result_t>(code);
}

// The text may lie inside the result dictionary, so it must be used or copied before that is
// destroyed.
const char *result_error_text(const K_hash_dict_t *result, const char *fallback)
{
    const char *e = result ? K_hash_dict_get(result, "error") : nullptr;
    if (e && *e)
        return e;
    return fallback ? fallback : "error";
}

void device_open_hook(txn_t *) {}

int device_debug_logging_on(void) { return 0; }

} // extern "C"
