// The configuration file as the server reads it and as someone may edit it
// while the server runs: the input holds the file at start and, after a
// 0xFF byte, the file as edited by hand before the server's next writes.
// Whatever the edit, the server never loses the file: a broken edit is left
// alone, a good one is merged with the server's changes and both survive.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/ini.h"
#include "pravine/config.h"

namespace {

std::string path_of()
{
    static const std::string p = "/tmp/pravine_ini_fuzz_" + std::to_string(getpid()) + ".ini";
    return p;
}

// The working file goes when the fuzzer exits.
struct remove_at_exit {
    std::string path = path_of();
    ~remove_at_exit() { K_fs_file_remove(path.c_str()); }
} cleanup;

void write(const std::string &text)
{
    std::ofstream f(path_of(), std::ios::binary | std::ios::trunc);
    f << text;
}

std::string read_back()
{
    char *data = nullptr;
    size_t len = 0;
    if (K_fs_file_read_bytes(path_of().c_str(), 0, &data, &len) != K_OK)
        return std::string();
    std::string s(data, len);
    K_free(data);
    return s;
}

bool parses(const std::string &text, K_ini_t **out)
{
    K_ini_settings_t *s = K_ini_settings_create();
    K_ini_settings_set_quote(s, '"', '"');
    K_ini_settings_set_dup_mode(s, K_INI_DUP_LAST);
    int rc = K_ini_parse(text.data(), text.size(), s, out, nullptr, 0);
    K_ini_settings_destroy(s);
    return rc == K_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t cut = all.find('\xff');
    std::string first = all.substr(0, cut);
    std::string edit = cut == std::string::npos ? first : all.substr(cut + 1);

    write(first);
    if (!config_open(path_of().c_str()))
        return 0;
    // A value already there is not a change of the server's, and the edit may
    // then remove or change it; only real changes must survive.
    const char *old_idle = config_get_key("pravine/idle_message");
    const char *old_wait = config_get_key("pravine/cardwait");
    const bool idle_changes = !old_idle || std::strcmp(old_idle, "fuzz \"server\"") != 0;
    const bool wait_changes = !old_wait || std::strcmp(old_wait, "7") != 0;
    write(edit);
    config_set_key("pravine/idle_message", "fuzz \"server\"");
    config_set_key("pravine/cardwait", "7");
    const std::string after = read_back();
    K_ini_t *doc = nullptr;
    if (!parses(edit, &doc)) {
        if (after != edit)
            abort(); // a broken hand edit was overwritten
    } else {
        K_ini_destroy(doc);
        doc = nullptr;
        if (!parses(after, &doc))
            abort();
        const char *idle = K_ini_get_path(doc, "pravine/idle_message");
        const char *wait = K_ini_get_path(doc, "pravine/cardwait");
        if (idle_changes && (!idle || std::strcmp(idle, "fuzz \"server\"") != 0))
            abort(); // the server's change was lost in the merge
        if (wait_changes && (!wait || std::strcmp(wait, "7") != 0))
            abort();
        K_ini_destroy(doc);
    }
    config_free();
    return 0;
}
