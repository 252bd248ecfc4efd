// Configuration store: INI file search and checks, key table access, and
// saving by re-read plus three-way merge.
#include "pravine/config.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/ini.h"
#include "kstd/str.h"
#include "pravine/names.h"

namespace {

// A hand-written configuration is a few kilobytes; anything near this is not one.
constexpr size_t kMaxIniBytes = 16u * 1024 * 1024;

// Memory from the K_ functions must go back through K_free, so unique_ptr needs this deleter in
// place of the default delete.
struct kfree {
    void operator()(void *p) const { K_free(p); }
};
using kchar_ptr = std::unique_ptr<char, kfree>;

// current and pristine are replaced and freed together: both are set while an INI is loaded and
// both are null otherwise. A path alone doesn't mean that one is loaded.
struct config_state {
    K_ini_t *current = nullptr;  // what the server reads and changes
    K_ini_t *pristine = nullptr; // the file as last read or written: the merge's common ancestor
    // Kept for as long as the documents, because each save reads the file again and must parse it
    // by the same rules.
    K_ini_settings_t *settings = nullptr;
    std::string path;
    bool saving = true;
    uint32_t status = CONFIG_CANNOT_FIND;
    char error[CONFIG_ERROR_LEN] = {0};
    uint32_t port = CONFIG_DEFAULT_PORT;
    // The running value, held apart from the INI: config_apply_dict changes it without touching
    // the document.
    uint32_t kalvex_port = 0;
    std::string program_dir;
    bool program_dir_set = false;
};

config_state g;

void set_error(const char *fmt, ...) K_PRINTF_LIKE(1, 2);
void set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    K_vsnprintf(g.error, sizeof g.error, fmt, ap);
    va_end(ap);
}

// A number in the INI; anything that is not one counts as 0.
uint64_t ini_number(const char *text)
{
    // Returning 0 for bad text works because valid_port refuses 0, so an absent, non-numeric or
    // zero port ends in the same rejection.
    uint64_t v = 0;
    if (!text || K_str_to_uint64(text, 10, &v) != K_OK)
        return 0;
    return v;
}

// Takes 64 bits so that the range is tested before callers narrow the number. 4294975419, for
// example, is refused here, but cut to 32 bits first it would pass as 8123.
bool valid_port(uint64_t port) { return port >= 1 && port <= 65535; }

std::string program_dir()
{
    if (g.program_dir_set)
        return g.program_dir;
    kchar_ptr self(K_fs_self_path());
    if (!self)
        return std::string();
    kchar_ptr dir(K_fs_path_dirname(self.get()));
    return dir ? std::string(dir.get()) : std::string();
}

// An unknown id gives null, which config_key_name passes on and the get, has and set functions
// treat like an empty name.
const config_key_row_t *row_of(uint32_t id)
{
    for (size_t i = 0; i < config_key_row_count; i++)
        if (config_key_rows[i].id == id)
            return &config_key_rows[i];
    return nullptr;
}

} // namespace

extern "C" {

void config_set_program_dir(const char *dir)
{
    // The flag keeps "" apart from NULL: with "" config_load searches ".", with NULL program_dir
    // asks for the running program's own directory.
    g.program_dir_set = dir != nullptr;
    g.program_dir = dir ? dir : "";
}

uint32_t config_check_file(const char *path, char **abs)
{
    // Cleared first so that every failing return leaves the caller with NULL and nothing to free.
    if (abs)
        *abs = nullptr;
    if (!path || !*path) {
        set_error("INI FILE: no file specified.");
        return CONFIG_CANNOT_FIND;
    }
    kchar_ptr full(K_fs_path_norm(path, K_FS_NORM_EXPAND_ENV | K_FS_NORM_ABSOLUTE));
    if (!full) {
        set_error("INI FILE: Failed to get absolute path '%s'. Correct and restart Pravine.", path);
        return CONFIG_CANNOT_FIND;
    }
    // The tests run from existence to reading to writing, and the first that fails picks the
    // status. config_load depends on this, since only CONFIG_CANNOT_FIND lets its search go on.
    if (!K_fs_exists(full.get())) {
        set_error("INI FILE: does not exist, '%s'. Correct and restart Pravine.", full.get());
        return CONFIG_CANNOT_FIND;
    }
    if (!K_fs_is_file(full.get()) || !K_fs_readable(full.get())) {
        set_error("INI FILE: cannot be read, '%s'. Correct and restart Pravine.", full.get());
        return CONFIG_CANNOT_READ;
    }
    // Every write replaces the file through a new file beside it, so the
    // directory must take new files as well.
    kchar_ptr dir(K_fs_path_dirname(full.get()));
    if (!K_fs_writable(full.get()) || !dir || !K_fs_writable(dir.get())) {
        set_error("INI FILE: cannot be written, '%s'. Correct and restart Pravine.", full.get());
        return CONFIG_CANNOT_WRITE;
    }
    // Ownership passes to the caller only here; without abs, the path is freed on return.
    if (abs)
        *abs = full.release();
    return CONFIG_USABLE;
}

uint32_t config_load(const char *path, int port_given, uint32_t port)
{
    config_free();
    g.error[0] = 0;
    g.port = CONFIG_DEFAULT_PORT;
    g.kalvex_port = 0;
    g.saving = true;

    char *found = nullptr;
    uint32_t status;
    if (path && *path) {
        status = config_check_file(path, &found);
    } else {
        status = config_check_file("%APPDATA%/Pravine/pravine.ini", &found);
        // Only a file that isn't there moves the search on. One that exists but can't be read or
        // written ends it with that status, so a second INI never silently takes its place.
        if (status == CONFIG_CANNOT_FIND) {
            std::string dir = program_dir();
            kchar_ptr beside(K_fs_path_join(dir.empty() ? "." : dir.c_str(), "pravine.ini"));
            status = config_check_file(beside ? beside.get() : nullptr, &found);
        }
    }
    kchar_ptr abs(found);
    g.status = status;
    if (status != CONFIG_USABLE)
        return status;

    if (!config_open(abs.get())) {
        set_error("Could not parse pravine config file at '%s'", abs.get());
        // config_open stores the path and settings before it reads, so a failed read still leaves
        // state to clear. The message above uses abs, which config_free doesn't touch.
        config_free();
        return g.status = CONFIG_CANNOT_PARSE;
    }

    // A port given by the caller wins, even when it is 0 and so invalid. Otherwise a missing INI
    // entry reads as 0 and is rejected as well.
    const uint64_t listen = port_given ? port : ini_number(config_get(CONFIG_PRAVINE_PORT));
    if (!valid_port(listen)) {
        set_error("Pravine port (%" PRIu64 ") is invalid", listen);
        g.port = CONFIG_DEFAULT_PORT;
    } else {
        g.port = static_cast<uint32_t>(listen);
        const uint32_t required[] = {CONFIG_KALVEX_HOST, CONFIG_KALVEX_PORT};
        const char *missing = nullptr;
        // Stops at the first gap, so the host is named before the port when both are missing.
        // config_has also counts a key with an empty value as missing.
        for (uint32_t id : required)
            if (!missing && !config_has(id))
                missing = config_key_name(id);
        if (missing) {
            set_error("%s missing from '%s'", missing, abs.get());
        } else {
            const uint64_t kport = ini_number(config_get(CONFIG_KALVEX_PORT));
            if (valid_port(kport)) {
                g.kalvex_port = static_cast<uint32_t>(kport);
                return g.status = CONFIG_USABLE;
            }
            set_error("Kalvex port (%" PRIu64 ") is invalid", kport);
        }
    }
    // All the validation failures meet here. The documents go but g.port stays: with a given port
    // of 9000 and no host in the file, config_port still returns 9000, while an invalid listening
    // port leaves 8123.
    config_free();
    return g.status = CONFIG_INVALID_PARAM;
}

int config_open(const char *path)
{
    config_free();
    if (!path || !*path)
        return 0;
    g.path = path;
    g.settings = K_ini_settings_create();
    if (!g.settings)
        return 0;
    // A quote inside a quoted value is written doubled; of a key given twice
    // the last one counts, and a later write keeps only that line.
    K_ini_settings_set_quote(g.settings, '"', '"');
    K_ini_settings_set_dup_mode(g.settings, K_INI_DUP_LAST);
    K_ini_settings_set_max_size(g.settings, kMaxIniBytes);
    K_ini_t *doc = nullptr;
    if (K_ini_read_file(path, g.settings, &doc, nullptr, 0) != K_OK)
        return 0;
    // The ancestor must be a separate document: if sets reached it too, the merge would see no
    // difference and take the server's changes for none.
    K_ini_t *copy = K_ini_dup(doc);
    if (!copy) {
        K_ini_destroy(doc);
        return 0;
    }
    g.current = doc;
    g.pristine = copy;
    return 1;
}

// Leaves the status, error text, ports and saving flag alone, so config_load can free a rejected
// INI and still report why.
void config_free(void)
{
    K_ini_destroy(g.current);
    K_ini_destroy(g.pristine);
    K_ini_settings_destroy(g.settings);
    g.current = g.pristine = nullptr;
    g.settings = nullptr;
    g.path.clear();
}

uint32_t config_status(void) { return g.status; }
const char *config_error_text(void) { return g.error; }
uint32_t config_port(void) { return g.port; }
uint32_t config_kalvex_port(void) { return g.kalvex_port; }
void config_set_kalvex_port(uint32_t port) { g.kalvex_port = port; }
const char *config_path(void) { return g.path.empty() ? nullptr : g.path.c_str(); }

const char *config_key_name(uint32_t id)
{
    const config_key_row_t *r = row_of(id);
    return r ? r->name : nullptr;
}

const char *config_key_dotname(uint32_t id)
{
    const config_key_row_t *r = row_of(id);
    return r ? r->dotname : nullptr;
}

uint32_t config_key_id(const char *name)
{
    // 0 can mean "not in the table" because the key ids start at 1.
    if (!name || !*name)
        return 0;
    for (size_t i = 0; i < config_key_row_count; i++)
        if (K_str_icmp(config_key_rows[i].name, name) == 0 || K_str_icmp(config_key_rows[i].dotname, name) == 0)
            return config_key_rows[i].id;
    return 0;
}

const char *config_get_key(const char *name)
{
    if (!name || !*name || !g.current)
        return nullptr;
    return K_ini_get_path(g.current, name);
}

const char *config_get(uint32_t id) { return config_get_key(config_key_name(id)); }

int config_has_key(const char *name)
{
    if (!name || !*name || !g.current)
        return 0;
    return K_ini_has_path(g.current, name) ? 1 : 0;
}

// Stricter than config_has_key: a key written with nothing after the "=" is present there but not
// here.
int config_has(uint32_t id)
{
    const char *v = config_get(id);
    return v && *v ? 1 : 0;
}

int config_set_key(const char *name, const char *value)
{
    if (!g.current || !name || !*name)
        return 0;
    if (value && *value) {
        // Exact comparison: a change of letter case is a change (paths,
        // secrets and texts on the device screen all care).
        const char *old = K_ini_get_path(g.current, name);
        if (old && std::strcmp(old, value) == 0)
            return 1;
        if (K_ini_set_path(g.current, name, value) != K_OK)
            return 0;
        // The result is not passed on: 1 from this function means that the document in memory
        // holds the value. With saving disabled, the change waits there for a later save.
        config_save();
        return 1;
    }
    // Removing an absent key counts as success and skips the file write.
    if (!K_ini_has_path(g.current, name))
        return 1;
    int removed = K_ini_remove_path(g.current, name);
    config_save();
    return removed ? 1 : 0;
}

int config_set(uint32_t id, const char *value) { return config_set_key(config_key_name(id), value); }

int config_save(void)
{
    if (!g.saving || !g.current || g.path.empty())
        return 0;
    K_ini_t *merged = nullptr, *reread = nullptr;
    // Example: the ancestor has a=1, the server set a=2, and someone added b=5 to the file by
    // hand. The merge gives a=2 and b=5; without the ancestor, nothing would tell whether b was
    // added in the file or removed here.
    int rc = K_ini_save_merged(g.path.c_str(), g.settings, g.pristine, g.current, &merged, &reread, nullptr, 0);
    if (rc == K_OK) {
        K_ini_t *copy = K_ini_dup(merged);
        K_ini_destroy(reread);
        if (!copy) {
            // Written, but no memory for the working copy. The old pair stays:
            // against the old ancestor, the file as written merges back to the
            // same result. Pairing the old working copy with the merged
            // document instead would make every hand edit in it look like
            // something the server removed or changed back.
            K_ini_destroy(merged);
            return 1;
        }
        // Freed only now that the copy exists, so running out of memory can't leave the store
        // without a document. The merged result is what the file now holds, which makes it the
        // next ancestor.
        K_ini_destroy(g.pristine);
        K_ini_destroy(g.current);
        g.pristine = merged;
        g.current = copy;
        return 1;
    }
    if (merged) {
        // The write failed; the file is as it was re-read, and the merged
        // document holds both sides' changes for the next attempt.
        K_ini_destroy(g.pristine);
        K_ini_destroy(g.current);
        // The file still holds the re-read content, so that is the ancestor. The unsaved changes
        // remain as the difference between it and current, and the next save tries them again.
        g.pristine = reread;
        g.current = merged;
        return 0;
    }
    // The file could not be read again (gone, unreadable, broken by hand):
    // writing now could lose whatever it holds, so nothing is written.
    K_ini_destroy(reread);
    return 0;
}

void config_save_disable(void) { g.saving = false; }

// Saves even when nothing was set while saving was off.
int config_save_enable(void)
{
    g.saving = true;
    return config_save();
}

uint32_t config_unsupported_card(void)
{
    const char *v = config_get(CONFIG_PRAVINE_UNSUPPORTEDCARD);
    if (!v)
        return 0;
    if (K_str_istrue(v))
        return 3;
    static const name_row_t kinds[] = {{"txnreq", 1}, {"cardreq", 2}};
    uint32_t bits = 0;
    std::string rest(v);
    size_t start = 0;
    // For "txnreq|cardreq" the first bar is at 6, giving bit 1 and start 7; the second name gives
    // bit 2 and finds no bar, so the result is 3. A trailing bar leaves start equal to the length,
    // where substr still returns an empty name that matches nothing.
    for (;;) {
        size_t bar = rest.find('|', start);
        std::string name = rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        for (const auto &k : kinds)
            if (K_str_icmp(k.name, name.c_str()) == 0)
                bits |= k.value;
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return bits;
}

uint32_t config_serial_quirks(void) { return serial_quirks_parse(config_get(CONFIG_PRAVINE_SERIALQUIRKS)); }

uint32_t config_gui_mode(void) { return gui_mode_parse(config_get(CONFIG_PRAVINE_GUIMODE)); }

int config_apply_dict(const K_hash_dict_t *dict, char *err, size_t errlen, int *link_changed)
{
    if (err && errlen)
        err[0] = 0;
    if (link_changed)
        *link_changed = 0;
    if (!dict)
        return 1;
    bool changed = false;
    // Makes the config_save inside each config_set return at once, so the batch reaches the file
    // in one write. Every return from here on must enable saving again.
    config_save_disable();
    for (size_t i = 0; i < config_key_row_count; i++) {
        const config_key_row_t &row = config_key_rows[i];
        const char *v = K_hash_dict_get(dict, row.name);
        if (!v)
            v = K_hash_dict_get(dict, row.dotname);
        if (!v)
            continue;
        // Handled apart from the other rows: the port never goes to config_set, so the INI keeps
        // its own value.
        if (row.id == CONFIG_KALVEX_PORT) {
            const uint64_t port = ini_number(v);
            if (!valid_port(port)) {
                if (err && errlen)
                    K_snprintf(err, errlen, "Kalvex port (%" PRIu64 ") is invalid", port);
                // Rows earlier in the table are already set and stay so; this writes them, and
                // link_changed reports them despite the failure.
                config_save_enable();
                if (link_changed)
                    *link_changed = changed;
                return 0;
            }
            if (port != g.kalvex_port) {
                g.kalvex_port = static_cast<uint32_t>(port);
                changed = true;
            }
            continue;
        }
        // config_set would remove the key for an empty value, so a batch can't delete settings.
        if (!*v)
            continue;
        const char *old = config_get(row.id);
        // Compared before the set, because old is borrowed from the document that config_set
        // changes. The test is needed since config_set also returns 1 for an unchanged value.
        const bool differs = !old || std::strcmp(old, v) != 0;
        // Relies on the numbering of the key ids: those up to CONFIG_KALVEX_SAFD_COMM (8) are the
        // payment-server settings, so a new one numbered higher would not be reported as a link
        // change.
        if (config_set(row.id, v) && differs && row.id <= CONFIG_KALVEX_SAFD_COMM)
            changed = true;
    }
    config_save_enable();
    if (link_changed)
        *link_changed = changed;
    return 1;
}

} // extern "C"
