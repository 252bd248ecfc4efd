// The payment server's device-loading answers read into a load object. The
// first byte picks the answer (capks, aidlist, cardparams, termparams as
// key=value lines); the rest is the answer's text. An answer is taken whole
// or not at all: a refused one leaves the object empty and says why, a taken
// one stores only values free of control characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kdevices/kd_load.h"
#include "kstd/containers.h"
#include "load.h"
#include "pravine/load_answers.h"

namespace {

bool clean(const char *v)
{
    for (; v && *v; v++)
        if (static_cast<unsigned char>(*v) < 0x20 || *v == 0x7f)
            return false;
    return true;
}

size_t count(K_list_str_t *l)
{
    const size_t n = l ? K_list_str_count(l) : 0;
    K_list_str_destroy(l);
    return n;
}

// Every value stored at global level and for every AID and RID is clean.
bool all_clean(const KD_load_t *load)
{
    for (uint64_t id = 1; id <= 31; id++)
        if (!clean(load_get_emvfield(load, nullptr, id, 0)))
            return false;
    K_list_str_t *rids = load_get_rid_list(load);
    bool ok = true;
    for (size_t i = 0; ok && rids && i < K_list_str_count(rids); i++) {
        const char *rid = K_list_str_get(rids, i);
        K_list_str_t *aids = load_get_aid_list(load, rid, LOAD_AIDS_BOTH);
        for (size_t j = 0; ok && aids && j < K_list_str_count(aids); j++)
            for (uint64_t id = 1; ok && id <= 31; id++)
                ok = clean(load_get_emvfield(load, K_list_str_get(aids, j), id, 1));
        K_list_str_destroy(aids);
    }
    K_list_str_destroy(rids);
    return ok;
}

K_hash_dict_t *lines_to_dict(const std::string &text)
{
    K_hash_dict_t *d = K_hash_dict_create(K_HASH_DICT_ICASE);
    size_t i = 0;
    while (i <= text.size()) {
        size_t nl = text.find('\n', i);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(i, nl - i);
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            K_hash_dict_insert_len(d, line.substr(0, eq).c_str(), line.data() + eq + 1, line.size() - eq - 1);
        i = nl + 1;
    }
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    KD_load_t *load = KD_load_create();
    char err[256] = "";
    int ok = 0;
    switch (data[0] % 4) {
    case 0: ok = load_take_capks(load, text, len, err, sizeof err); break;
    case 1: ok = load_take_aidlist(load, text, len, err, sizeof err); break;
    case 2: ok = load_take_cardparams(load, text, len, err, sizeof err); break;
    default: {
        K_hash_dict_t *d = lines_to_dict(std::string(text, len));
        ok = load_take_termparams(load, d, err, sizeof err);
        K_hash_dict_destroy(d);
        break;
    }
    }
    const size_t held = count(load_get_rid_list(load)) + count(load_get_capk_rid_list(load));
    K_list_u64_t *globals = load_get_field_ids(load, nullptr, 0);
    const size_t nglobals = globals ? K_list_u64_count(globals) : 0;
    K_list_u64_destroy(globals);
    if (!ok && (held || nglobals || !err[0]))
        abort(); // refused: nothing kept, and the reason given
    if (ok && !all_clean(load))
        abort();
    KD_load_destroy(load);
    return 0;
}
