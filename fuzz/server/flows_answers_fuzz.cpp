// The payment-server answers the flows read: the getperms and cardparams CSV
// texts and the termparams key=value answer of the merchant-information
// cache, a passthrough answer turned into a reply, the "timeout" text
// behind the guard timer, and the answer to an undo of an approval. The first byte picks the reader; the rest is the
// answer. Every answer is taken whole or refused with a text, and what is
// taken keeps the cache's rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/containers.h"
#include "kstd/str.h"
#include "pravine/flows_admin.h"
#include "pravine/kalvex_link.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/stx_codec.h"

namespace {

bool has(const K_hash_dict_t *d, const char *k) { return K_hash_dict_has(d, k) != 0; }

void check_getperms(const std::string &text)
{
    merchinfo_t *m = merchinfo_new();
    char err[256] = "";
    const int ok = merchinfo_take_getperms(m, text.data(), text.size(), err, sizeof err);
    if (ok != static_cast<int>(m->perms_loaded) || (!ok && !*err))
        abort();
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(m->trantypes, &pos, &k, &v))
        if (!*k || std::strchr(k, '|'))
            abort();
    // Permissions that come together are all there or none.
    static const char *const groups[][4] = {{"return", "reload", "credit", "merchreturn"},
                                            {"sale", "redemption", nullptr, nullptr},
                                            {"activate", "issue", nullptr, nullptr}};
    for (const auto &g : groups) {
        int n = 0, of = 0;
        for (const char *name : g)
            if (name) {
                of++;
                n += has(m->trantypes, name);
            }
        if (n != 0 && n != of)
            abort();
    }
    merchinfo_free(m);
}

void check_cardparams(const std::string &text)
{
    merchinfo_t *m = merchinfo_new();
    char err[256] = "";
    const int ok = merchinfo_take_cardparams(m, text.data(), text.size(), err, sizeof err);
    if (ok != static_cast<int>(m->cardparams_loaded) || (!ok && std::strcmp(err, "Invalid cardparams response") != 0))
        abort();
    if (ok) {
        if (m->card_classes == 0 || ((m->features & MERCH_FEATURE_CONTACTLESS) != 0) != (m->emv_contactless != 0))
            abort();
        if (((m->features & MERCH_FEATURE_INTERAC) != 0) != ((m->card_classes & CARDCLASS_INTERAC) != 0))
            abort();
        size_t pos = 0;
        const char *k, *v;
        while (K_hash_dict_next(m->merch_id_by_cardtype, &pos, &k, &v))
            if (std::strlen(v) > 4 || !*v || !has(m->cardtypes, k))
                abort();
        pos = 0;
        while (K_hash_dict_next(m->emv_by_cardtype, &pos, &k, &v))
            if ((std::strcmp(v, "1") && std::strcmp(v, "2") && std::strcmp(v, "3")) || !has(m->cardtypes, k))
                abort();
        if (m->default_merch_id && std::strlen(m->default_merch_id) > 4)
            abort();
    }
    merchinfo_free(m);
}

void check_termparams(const std::string &text)
{
    K_hash_dict_t *answer = K_hash_dict_create(K_HASH_DICT_ICASE);
    kv_body_parse(text.data(), text.size(), answer);
    merchinfo_t *m = merchinfo_new();
    merchinfo_take_termparams(m, answer);
    static const char *const allowed[] = {"merch_name",  "merch_addr1", "merch_addr2", "merch_addr3",
                                          "merch_phone", "merch_email", "merch_url"};
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(m->address, &pos, &k, &v)) {
        bool known = false;
        for (const char *a : allowed)
            known = known || K_str_icmp(a, k) == 0;
        if (!known || !*v)
            abort();
    }
    if ((has(m->address, "merch_addr2") || has(m->address, "merch_addr3")) && !has(m->address, "merch_addr1"))
        abort();

    // The same answer as a passthrough reply: no key material stays.
    K_hash_dict_t *reply = K_hash_dict_dup(answer);
    reply_strip_key_material(reply);
    for (const char *gone : {"tpk", "tak", "mac", "macdata", "icc"})
        if (has(reply, gone))
            abort();
    K_hash_dict_destroy(reply);
    merchinfo_free(m);
    K_hash_dict_destroy(answer);
}

void check_timeout(const std::string &text)
{
    const std::string t(text.c_str()); // a parameter value ends at a NUL
    for (int up = 0; up < 2; up++) {
        const uint64_t ms = kalvex_guard_ms(t.c_str(), "sale", up, 0);
        if (ms > KALVEX_GUARD_MAX_MS || (ms && ms < 45000))
            abort();
        if (kalvex_guard_ms(t.c_str(), "sale", up, 1) != 0)
            abort();
    }
}

// An undo's answer: its code, verbiage and ttid on lines of their own (a
// line missing: none), judged for the undo of ttid 1000002. Only an
// acceptance naming no other ttid is accepted, only a refusal can say the
// approval is taken back already, an answer without a code is never read as
// a refusal or an acceptance, and the text told of it fits its buffer.
void check_undo_answer(const std::string &text)
{
    std::string parts[3];
    int n = 0;
    for (size_t at = 0; n < 3 && at <= text.size(); n++) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        parts[n] = text.substr(at, end - at).c_str(); // a value ends at a NUL
        at = end + 1;
    }
    const char *ttid = "1000002";
    const undo_reply_t got = {1, 0, n > 0 ? parts[0].c_str() : nullptr, n > 1 ? parts[1].c_str() : nullptr,
                              n > 2 ? parts[2].c_str() : nullptr, 1};
    const enum undo_answer a = undo_answer_of(&got, ttid);
    const bool coded = got.code && *got.code;
    const bool accepts = coded && (K_str_icmp(got.code, "auth") == 0 || K_str_icmp(got.code, "success") == 0);
    const bool this_one = !got.ttid || !*got.ttid || std::strcmp(got.ttid, ttid) == 0;
    if ((a == UNDO_ACCEPTED) != (accepts && this_one))
        abort();
    if (a == UNDO_ALREADY && (accepts || !K_str_icontains(got.verbiage, ttid) || !K_str_icontains(got.verbiage, "already")))
        abort();
    if (!coded && a != UNDO_UNREAD)
        abort();
    if (a == UNDO_UNREAD && coded && !accepts)
        abort();
    const undo_progress_t p = {1, 0, 0};
    char buf[64];
    undo_answer_text(buf, sizeof buf, &p, a, &got);
    if (std::strlen(buf) >= sizeof buf)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: check_getperms(text); break;
    case 1: check_cardparams(text); break;
    case 2: check_termparams(text); break;
    case 3: check_timeout(text); break;
    default: check_undo_answer(text); break;
    }
    return 0;
}
