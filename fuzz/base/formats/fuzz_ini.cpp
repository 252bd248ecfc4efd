// INI reader, writer and three-way merge on arbitrary text. Besides not
// crashing: an accepted file is written back byte for byte; whatever the
// writer or the merge produce reads back; a key set through the checked
// setter reads back as set and never adds a section.
#include "kstd/ini.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static std::string text_of(const K_ini_t *doc)
{
    size_t len = 0;
    char *p = K_ini_to_string(doc, &len);
    std::string s(p, len);
    std::free(p);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static K_ini_settings_t *keep = [] {
        K_ini_settings_t *s = K_ini_settings_create();
        K_ini_settings_set_dup_mode(s, K_INI_DUP_KEEP);
        return s;
    }();
    static K_ini_t *base = [] {
        const char text[] = "[pravine]\nport=8123\nidle_message=\"  Hi \"\n[kalvex]\nhost=a\nport=1\n";
        K_ini_t *d = nullptr;
        K_ini_parse(text, sizeof text - 1, nullptr, &d, nullptr, 0);
        return d;
    }();
    const char *text = reinterpret_cast<const char *>(data);

    // Every line kept: the text comes back unchanged.
    K_ini_t *doc = nullptr;
    char err[256];
    if (K_ini_parse(text, size, keep, &doc, err, sizeof err) == K_OK) {
        if (text_of(doc) != std::string(text, size))
            std::abort();
        K_ini_destroy(doc);
    } else if (!std::strstr(err, "line ")) {
        std::abort();
    }

    // The server's settings; the file as the hand-edited "theirs".
    if (K_ini_parse(text, size, nullptr, &doc, nullptr, 0) != K_OK)
        return 0;
    K_ini_t *ours = K_ini_dup(base);
    K_ini_set_path(ours, "kalvex/host", "b");
    K_ini_remove_path(ours, "kalvex/port");
    K_ini_set_path(ours, "termload/SN 1", "x\"y");

    // A key and value taken from the input go through the checked setter.
    std::string in(text, size);
    size_t cut = in.find('\x01');
    if (cut != std::string::npos) {
        std::string key = in.substr(0, cut), value = in.substr(cut + 1);
        key.erase(std::find(key.begin(), key.end(), '\0'), key.end());
        value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
        if (K_ini_set(ours, "s", key.c_str(), value.c_str()) == K_OK) {
            K_ini_t *again = nullptr;
            std::string t = text_of(ours);
            if (K_ini_parse(t.data(), t.size(), nullptr, &again, nullptr, 0) != K_OK)
                std::abort();
            const char *v = K_ini_get(again, "s", key.c_str());
            if (!v || value != v || K_ini_section_count(again) != K_ini_section_count(ours))
                std::abort();
            K_ini_destroy(again);
        }
    }

    K_ini_t *merged = K_ini_merge3(base, ours, doc);
    if (!merged)
        std::abort();
    std::string t = text_of(merged);
    K_ini_t *again = nullptr;
    if (K_ini_parse(t.data(), t.size(), nullptr, &again, nullptr, 0) != K_OK)
        std::abort();
    const char *host = K_ini_get_path(again, "kalvex/host");
    if (!host || std::strcmp(host, "b") != 0 || K_ini_has_path(again, "kalvex/port"))
        std::abort();
    K_ini_destroy(again);
    K_ini_destroy(merged);
    K_ini_destroy(ours);
    K_ini_destroy(doc);
    return 0;
}
