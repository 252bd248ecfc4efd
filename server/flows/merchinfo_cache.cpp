// The merchant-information cache: one record per payment-server username,
// filled from the getperms, cardparams and termparams answers, kept for a
// day; "Merchant info", which fills it and hands the transaction its own
// copy; the accessors the other flows read; the device-load permission
// check.
//
// Invariant: the cache owns its records; a transaction only ever reads its
// own deep copy (txn->flow.merchinfo), so emptying or resetting the cache while
// transactions run changes nothing they see.
#include "pravine/merchinfo.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kstd/common.h"
#include "kstd/csv.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "pravine/config.h"
#include "pravine/flow.h"
#include "pravine/names.h"

namespace {

// The states of flow_merchant_info().
enum : uint32_t {
    MI_START = 1,
    MI_PERMS_ASK = 2,
    MI_PERMS_ASK_SEND = 3,
    MI_PERMS_TAKE = 4,
    MI_CARD_ASK = 5,
    MI_CARD_ASK_SEND = 6,
    MI_CARD_TAKE = 7,
    MI_TERM_ASK = 8,
    MI_TERM_ASK_SEND = 9,
    MI_TERM_TAKE = 10,
    MI_COPY = 11,
};

// Null until merchinfo_cache_init() or the first merchinfo_entry() makes it, and null again after
// merchinfo_cache_free(). The key is the username, compared without regard to case.
K_hash_ptr_t *g_cache = nullptr;

// Counted from a record's created time, which merchinfo_new() and merchinfo_clear() set and which
// filling the record leaves alone.
constexpr int64_t kKeepSeconds = 86400;

void destroy_record(void *p) { merchinfo_free(static_cast<merchinfo_t *>(p)); }

K_hash_dict_t *new_set() { return K_hash_dict_create(K_HASH_DICT_ICASE); }

// A null source gives an empty set, so null here can only mean that the set could not be created.
// merchinfo_dup() relies on that.
K_hash_dict_t *dup_or_new(const K_hash_dict_t *d)
{
    K_hash_dict_t *out = new_set();
    if (out && d)
        K_hash_dict_copy_into(out, d);
    return out;
}

// The old text is freed before the new one is copied, so text must not point into field itself. A
// null text leaves the field null.
void set_text(char *&field, const char *text)
{
    K_free(field);
    field = text ? K_strdup(text) : nullptr;
}

// Adds the '|'-separated names of text to a set (blanks around a name are
// not part of it; empty names are skipped).
void add_list(K_hash_dict_t *set, const char *text)
{
    if (!set || !text)
        return;
    K_list_str_t *parts = K_list_str_split(text, "|");
    for (size_t i = 0; i < K_list_str_count(parts); i++) {
        char *name = K_str_trim_dup(K_list_str_get(parts, i));
        // Only the presence of a key counts; the value "1" is filler. "sale| |void" adds sale and
        // void.
        if (name && *name)
            K_hash_dict_insert(set, name, "1");
        K_free(name);
    }
    K_list_str_destroy(parts);
}

// A null set or a null name counts as not being in the set.
bool in_set(const K_hash_dict_t *set, const char *name) { return set && name && K_hash_dict_has(set, name); }

// Permissions that always come together.
void complete_trantypes(K_hash_dict_t *set)
{
    // One name of a row present brings in the whole row: "sale|void" becomes sale, redemption and
    // void. The fifth column leaves room for the closing null after four names. No name stands in
    // two rows, so the order of the rows does not matter.
    static const char *const groups[][5] = {
        {"return", "reload", "credit", "merchreturn", nullptr},
        {"sale", "redemption", nullptr, nullptr, nullptr},
        {"activate", "issue", nullptr, nullptr, nullptr},
    };
    for (const auto &g : groups) {
        bool any = false;
        for (const char *const *n = g; *n; n++)
            any = any || in_set(set, *n);
        if (any)
            for (const char *const *n = g; *n; n++)
                K_hash_dict_insert(set, *n, "1");
    }
}

// Classifies by name without regard to case. The result is meant to be or-ed over the rows of the
// cardparams answer, and features is only added to, never reset.
uint32_t class_of_cardtype(const char *t, uint32_t *features)
{
    if (K_str_icmp(t, "ebt") == 0)
        return CARDCLASS_EBTFS | CARDCLASS_EBTCB;
    if (K_str_icmp(t, "gift") == 0)
        return CARDCLASS_GIFT;
    if (K_str_icmp(t, "visadebit") == 0 || K_str_icmp(t, "mcdebit") == 0)
        return CARDCLASS_DEBIT;
    if (K_str_icmp(t, "otherdebit") == 0)
        return CARDCLASS_DEBIT | CARDCLASS_OTHERDEBIT;
    if (K_str_icmp(t, "interac") == 0) {
        *features |= MERCH_FEATURE_INTERAC;
        return CARDCLASS_INTERAC;
    }
    // Every name not listed above counts as credit, including card types this code has never heard
    // of.
    return CARDCLASS_CREDIT;
}

// Gives two results at once: the returned bits belong to the one card type whose cell is read,
// while the flags set on info hold for the record as a whole and stay set whatever later rows say.
// Names other than these two are ignored.
uint32_t emv_bits_of(const char *text, merchinfo_t *info)
{
    uint32_t bits = 0;
    K_list_str_t *parts = K_list_str_split(text, "|");
    for (size_t i = 0; i < K_list_str_count(parts); i++) {
        char *name = K_str_trim_dup(K_list_str_get(parts, i));
        if (name && K_str_icmp(name, "CONTACT") == 0) {
            info->emv_contact = 1;
            bits |= MERCH_EMV_CONTACT;
        } else if (name && K_str_icmp(name, "CONTACTLESS") == 0) {
            info->emv_contactless = 1;
            bits |= MERCH_EMV_CONTACTLESS;
        }
        K_free(name);
    }
    K_list_str_destroy(parts);
    return bits;
}

// Null means that mi_copy() has not yet given this transaction its merchant information. The
// accessors further down each choose their own answer for that case.
const merchinfo_t *info_of(const txn_t *txn) { return txn ? txn->flow.merchinfo : nullptr; }

const char *username_of(const txn_t *txn) { return txn_req(txn, "username"); }

// ---------------------------------------------------------- the flow

int mi_start(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    // A device load clears the record whatever its age, so it works from fresh answers. This has
    // to come before the ask states, because they skip the request for any part still marked as
    // loaded.
    merchinfo_expire(txn, txn->pos.action == ACTION_DEVICELOAD);
    return SM_NEXT;
}

// Each state looks the record up afresh instead of keeping a pointer over a send, since
// merchinfo_cache_reset() may empty the cache in between.
merchinfo_t *entry_of(txn_t *txn) { return merchinfo_entry(username_of(txn)); }

// A null merchinfo asks for getperms; otherwise it names the parameter set wanted. The parameters
// go out with the send state that follows the ask state.
void admin_params(txn_t *txn, const char *merchinfo)
{
    K_hash_dict_insert(txn->exchange.server_params, "action", "admin");
    if (merchinfo) {
        K_hash_dict_insert(txn->exchange.server_params, "admin", "merchinfo");
        K_hash_dict_insert(txn->exchange.server_params, "merchinfo", merchinfo);
    } else {
        K_hash_dict_insert(txn->exchange.server_params, "admin", "getperms");
    }
}

int mi_perms_ask(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    merchinfo_t *e = entry_of(txn);
    // Each of the three parts has its own loaded flag and is skipped on its own. If cardparams
    // fails after getperms was taken, the next transaction goes straight on to asking for
    // cardparams. Setting next jumps over both the send and the take state.
    if (e && e->perms_loaded) {
        *next = MI_CARD_ASK;
        return SM_NEXT;
    }
    admin_params(txn, nullptr);
    return SM_NEXT;
}

// The raw CSV answer of a getperms or cardparams request, or the failure
// set on the record.
bool csv_answer(txn_t *txn, const char *name, const char *failure_name, const char *missing)
{
    // A failed send is reported under name, as in "getperms failed: Connection error". An answer
    // that came without CSV is reported under failure_name with the server's own verbiage, or with
    // the missing text when there is none.
    if (txn->exchange.send_status != SEND_SUCCESS) {
        txn_set_server_failure(txn, name);
        return false;
    }
    if (!txn->exchange.server_raw) {
        const char *v = flow_server_value(txn, "verbiage");
        if (v && *v)
            txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s failure: %s", failure_name, v);
        else
            txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", missing);
        return false;
    }
    return true;
}

// Takes record, CSV text, its length, error buffer and buffer size. Returns nonzero when the
// answer was taken, or 0 with the reason written to the buffer.
typedef int (*csv_taker_t)(merchinfo_t *, const char *, size_t, char *, size_t);

// Judges a CSV answer and takes it into the username's record.
int take_csv(txn_t *txn, const char *name, const char *failure_name, const char *missing, csv_taker_t take)
{
    if (!csv_answer(txn, name, failure_name, missing))
        return SM_ERROR;
    merchinfo_t *e = entry_of(txn);
    char err[256] = "";
    // server_raw is not null here, as csv_answer() has returned true. A null e stops the test
    // before take runs, so err is still empty then and the message is chosen by e.
    if (!e || !take(e, txn->exchange.server_raw, std::strlen(txn->exchange.server_raw), err, sizeof err)) {
        txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s", e ? err : "Out of memory");
        return SM_ERROR;
    }
    return SM_NEXT;
}

int mi_perms_take(void *data, uint32_t *)
{
    return take_csv(flow_txn(data), "getperms", "getparams", "Did not get getparams CSV data",
                    merchinfo_take_getperms);
}

int mi_card_ask(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    merchinfo_t *e = entry_of(txn);
    if (e && e->cardparams_loaded) {
        *next = MI_TERM_ASK;
        return SM_NEXT;
    }
    admin_params(txn, "cardparams");
    return SM_NEXT;
}

int mi_card_take(void *data, uint32_t *)
{
    return take_csv(flow_txn(data), "cardparams", "cardparams", "Did not get cardparams CSV data",
                    merchinfo_take_cardparams);
}

int mi_term_ask(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    merchinfo_t *e = entry_of(txn);
    if (e && e->termparams_loaded) {
        *next = MI_COPY;
        return SM_NEXT;
    }
    admin_params(txn, "termparams");
    return SM_NEXT;
}

// Unlike the other two answers this one is read as key and value pairs, not as CSV, and its
// content is never refused: missing keys simply stay out of the record.
int mi_term_take(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->exchange.send_status != SEND_SUCCESS) {
        txn_set_server_failure(txn, "termparams");
        return SM_ERROR;
    }
    merchinfo_t *e = entry_of(txn);
    if (e)
        merchinfo_take_termparams(e, txn->exchange.server_response);
    return SM_NEXT;
}

int mi_copy(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    merchinfo_t *copy = merchinfo_copy(username_of(txn));
    if (!copy) {
        txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Could not duplicate merchinfo");
        return SM_ERROR;
    }
    // The copy the transaction held before goes only once the new one exists, so a failed
    // duplication leaves it with what it had.
    merch_destroy(txn);
    txn->flow.merchinfo = copy;
    return SM_NEXT;
}

// ---------------------------------------------------------- merch ops

uint32_t ops_card_classes(const txn_t *txn) { return merchinfo_card_classes(txn); }
int ops_user_may(const txn_t *txn, const char *action) { return merchinfo_user_may(txn, action); }
uint32_t ops_industry(const txn_t *txn) { return merchinfo_industry(txn); }
uint32_t ops_features(const txn_t *txn) { return merchinfo_features(txn); }
void ops_reply(txn_t *txn) { merchinfo_add_reply_fields(txn); }
void ops_destroy(merchinfo_t *info) { merchinfo_free(info); }

// The entries are matched by position, so their order must follow the fields of merch_ops_t.
const merch_ops_t g_ops = {ops_card_classes, ops_user_may, ops_industry, ops_features, ops_reply, ops_destroy};

struct industry_row {
    const char *name;
    uint32_t code;
};
// The order matters where a code stands twice: "m" and "e" both give 4, and industry_name() turns
// 4 back into the first of them, "m".
const industry_row kIndustries[] = {
    {"r", 1}, {"m", 4}, {"e", 4}, {"f", 8}, {"h", 16}, {"af", 32}, {"g", 64}, {"rs", 128},
};

// One permission demanded when the transaction's action shares a bit with actions. The two flags
// narrow the row to devices and merchants that use EMV or MAC.
struct perm_row {
    const char *permission;
    uint32_t actions;
    bool emv_only, mac_only;
};
// termload stands in two rows because either the EMV or the MAC condition is enough to demand it.
// A single row with both flags set would demand it only when both conditions hold.
const perm_row kTermloadPerms[] = {
    {"termload", 0x43, true, false}, {"termload", 0x43, false, true}, {"admin", 0x3, false, false},
    {"cardtype", 0x3, false, false}, {"emvcomplete", 0x3, true, false}, {"interacmac", 0x3, false, true},
    {"reversal", 0x5, false, false}, {"void", 0x5, false, false},
};

} // namespace

extern "C" {

// May be called repeatedly: an existing cache keeps its records.
void merchinfo_cache_init(void)
{
    if (!g_cache)
        g_cache = K_hash_ptr_create(K_HASH_DICT_ICASE, destroy_record);
}

// Drops the records but keeps the table, whereas merchinfo_cache_free() gives up the table too.
// After either, merchinfo_entry() starts again with an empty record.
void merchinfo_cache_reset(void)
{
    if (g_cache)
        K_hash_ptr_clear(g_cache);
}

void merchinfo_cache_free(void)
{
    K_hash_ptr_destroy(g_cache);
    g_cache = nullptr;
}

size_t merchinfo_cache_count(void) { return g_cache ? K_hash_ptr_count(g_cache) : 0; }

merchinfo_t *merchinfo_new(void)
{
    // Zeroed memory leaves all three loaded flags at 0, so the first flow for a username sends all
    // three requests.
    auto *m = static_cast<merchinfo_t *>(K_calloc(1, sizeof(merchinfo_t)));
    if (!m)
        return nullptr;
    m->created = K_time_unix();
    m->emv_by_cardtype = new_set();
    m->trantypes = new_set();
    m->admintypes = new_set();
    m->cardtypes = new_set();
    m->merch_id_by_cardtype = new_set();
    m->merch_proc_by_cardtype = new_set();
    m->address = new_set();
    // A record lacking any one of its sets is given up as a whole, which lets the functions that
    // fill it use the sets without testing them.
    if (!m->emv_by_cardtype || !m->trantypes || !m->admintypes || !m->cardtypes || !m->merch_id_by_cardtype ||
        !m->merch_proc_by_cardtype || !m->address) {
        merchinfo_free(m);
        return nullptr;
    }
    return m;
}

// Frees cached records and the transactions' copies alike. A new field that owns memory has to be
// handled here, in merchinfo_clear() and in merchinfo_dup(), which starts from a plain struct
// copy.
void merchinfo_free(merchinfo_t *m)
{
    if (!m)
        return;
    K_hash_dict_destroy(m->emv_by_cardtype);
    K_hash_dict_destroy(m->trantypes);
    K_hash_dict_destroy(m->admintypes);
    K_hash_dict_destroy(m->cardtypes);
    K_hash_dict_destroy(m->merch_id_by_cardtype);
    K_hash_dict_destroy(m->merch_proc_by_cardtype);
    K_hash_dict_destroy(m->address);
    K_free(m->default_merch_id);
    K_free(m->default_merch_proc);
    K_free(m);
}

// Empties the record in place, so the cache's pointer to it stays valid and the next flow fills
// the same record again.
void merchinfo_clear(merchinfo_t *m)
{
    if (!m)
        return;
    K_hash_dict_t *sets[] = {m->emv_by_cardtype, m->trantypes,  m->admintypes, m->cardtypes,
                             m->merch_id_by_cardtype, m->merch_proc_by_cardtype, m->address};
    for (K_hash_dict_t *s : sets)
        K_hash_dict_clear(s);
    // The defaults must go as well: merchinfo_take_cardparams() sets them only while they are
    // empty, so old ones would outlive a new answer.
    set_text(m->default_merch_id, nullptr);
    set_text(m->default_merch_proc, nullptr);
    m->perms_loaded = m->cardparams_loaded = m->termparams_loaded = 0;
    m->emv_contact = m->emv_contactless = 0;
    // Card classes and features are built up by or-ing, and the industry is set only while it is
    // 0. Without this reset, bits from the earlier answer would remain.
    m->industry = m->card_classes = m->features = m->e2ekeys = 0;
    m->created = K_time_unix();
}

merchinfo_t *merchinfo_dup(const merchinfo_t *src)
{
    if (!src)
        return nullptr;
    auto *m = static_cast<merchinfo_t *>(K_calloc(1, sizeof(merchinfo_t)));
    if (!m)
        return nullptr;
    *m = *src;
    // The struct assignment above left m holding src's own pointers. Each one has to be replaced
    // before merchinfo_free() below can run, or the source's memory would be freed through the
    // copy.
    m->emv_by_cardtype = dup_or_new(src->emv_by_cardtype);
    m->trantypes = dup_or_new(src->trantypes);
    m->admintypes = dup_or_new(src->admintypes);
    m->cardtypes = dup_or_new(src->cardtypes);
    m->merch_id_by_cardtype = dup_or_new(src->merch_id_by_cardtype);
    m->merch_proc_by_cardtype = dup_or_new(src->merch_proc_by_cardtype);
    m->address = dup_or_new(src->address);
    m->default_merch_id = src->default_merch_id ? K_strdup(src->default_merch_id) : nullptr;
    m->default_merch_proc = src->default_merch_proc ? K_strdup(src->default_merch_proc) : nullptr;
    if (!m->emv_by_cardtype || !m->trantypes || !m->admintypes || !m->cardtypes || !m->merch_id_by_cardtype ||
        !m->merch_proc_by_cardtype || !m->address) {
        merchinfo_free(m);
        return nullptr;
    }
    return m;
}

// Finds the username's record or makes an empty one. The pointer belongs to the cache and must not
// be freed by the caller; null means no username or no memory.
merchinfo_t *merchinfo_entry(const char *username)
{
    if (!username)
        return nullptr;
    merchinfo_cache_init();
    if (!g_cache)
        return nullptr;
    auto *m = static_cast<merchinfo_t *>(K_hash_ptr_get(g_cache, username));
    if (m)
        return m;
    m = merchinfo_new();
    // Until the insert succeeds the record is still owned here, so a failure has to free it.
    if (m && K_hash_ptr_insert(g_cache, username, m) != K_OK) {
        merchinfo_free(m);
        return nullptr;
    }
    return m;
}

// The caller owns the result. A username without a record gets one made and receives a copy of it,
// still empty.
merchinfo_t *merchinfo_copy(const char *username)
{
    merchinfo_t *copy = merchinfo_dup(merchinfo_entry(username));
    // The copy carries the time it was made, not the age of the cached record. merchinfo_expire()
    // looks only at the cached one.
    if (copy)
        copy->created = K_time_unix();
    return copy;
}

void merchinfo_expire(txn_t *txn, int forced)
{
    // With this setting on, records are never cleared here, not even when forced.
    if (K_str_istrue(config_get(CONFIG_KALVEX_SAFD_COMM)))
        return;
    merchinfo_t *m = merchinfo_entry(username_of(txn));
    // A record created at second 1000 is still kept at 87400 and is cleared from 87401 on. For a
    // new username the lookup above has just made the record, so only forced clears it.
    if (m && (forced || m->created + kKeepSeconds < K_time_unix()))
        merchinfo_clear(m);
}

int merchinfo_take_getperms(merchinfo_t *m, const char *csv, size_t len, char *err, size_t errlen)
{
    K_csv_t *t = csv ? K_csv_parse(csv, len, ',', '"', K_CSV_HEADER) : nullptr;
    if (!t || K_csv_rows(t) == 0) {
        K_snprintf(err, errlen, "Invalid getperms response");
        K_csv_destroy(t);
        return 0;
    }
    const char *obscure = K_csv_cell_by_name(t, 0, "obscure");
    // Both refusals come before the first write to m, so a refused answer leaves the record and
    // its perms_loaded flag as they were.
    if (!obscure || !*obscure) {
        K_snprintf(err, errlen, "Only subusers with the obscure sensitive data flag set are allowed");
        K_csv_destroy(t);
        return 0;
    }
    m->perms_loaded = 1;
    // The new list replaces the old one instead of adding to it, so a permission that was
    // withdrawn disappears. Only the first row of the answer is read.
    K_hash_dict_clear(m->trantypes);
    add_list(m->trantypes, K_csv_cell_by_name(t, 0, "trantypes"));
    complete_trantypes(m->trantypes);
    K_hash_dict_clear(m->admintypes);
    add_list(m->admintypes, K_csv_cell_by_name(t, 0, "admintypes"));
    K_csv_destroy(t);
    return 1;
}

int merchinfo_take_cardparams(merchinfo_t *m, const char *csv, size_t len, char *err, size_t errlen)
{
    K_csv_t *t = csv ? K_csv_parse(csv, len, ',', '"', K_CSV_HEADER) : nullptr;
    if (!t || K_csv_rows(t) == 0) {
        K_snprintf(err, errlen, "Invalid cardparams response");
        K_csv_destroy(t);
        return 0;
    }
    // Only the sets are emptied here. The classes, features, industry and defaults build on what
    // the record holds, and merchinfo_clear() resets them before the flow asks again.
    K_hash_dict_clear(m->emv_by_cardtype);
    K_hash_dict_clear(m->cardtypes);
    K_hash_dict_clear(m->merch_id_by_cardtype);
    K_hash_dict_clear(m->merch_proc_by_cardtype);
    for (size_t r = 0; r < K_csv_rows(t); r++) {
        const char *type = K_csv_cell_by_name(t, r, "cardtype");
        // A row without a card type is skipped entirely, including any merchant id or industry
        // code it carries.
        if (!type || !*type)
            continue;
        K_hash_dict_insert(m->cardtypes, type, "1");
        const char *mid = K_csv_cell_by_name(t, r, "auth_merchid");
        if (mid && *mid) {
            const size_t n = std::strlen(mid);
            // Only the last four characters are stored: "123456789" has n = 9, so mid + 5 gives
            // "6789". An id of four characters or fewer is kept whole. merchinfo_merch_id() can
            // therefore never hand out a longer one.
            const char *last4 = n > 4 ? mid + n - 4 : mid;
            K_hash_dict_insert(m->merch_id_by_cardtype, type, last4);
            // The first row that has an id supplies the default for card types without their own.
            // The processor below follows the same rule.
            if (!m->default_merch_id || !*m->default_merch_id)
                set_text(m->default_merch_id, last4);
        }
        const char *proc = K_csv_cell_by_name(t, r, "auth_proc");
        if (proc && *proc) {
            K_hash_dict_insert(m->merch_proc_by_cardtype, type, proc);
            if (!m->default_merch_proc || !*m->default_merch_proc)
                set_text(m->default_merch_proc, proc);
        }
        m->card_classes |= class_of_cardtype(type, &m->features);
        const char *ind = K_csv_cell_by_name(t, r, "indcode");
        // The first recognised code wins. An unknown one gives 0, which leaves the choice to a
        // later row.
        if (m->industry == 0 && ind && *ind)
            m->industry = industry_from_name(ind);
        const char *emv = K_csv_cell_by_name(t, r, "emv");
        if (emv && *emv) {
            const uint32_t bits = emv_bits_of(emv, m);
            // Zero is not stored, since merchinfo_cardtype_emv() returns 0 for a missing entry
            // anyway.
            if (bits) {
                char text[16];
                // The set holds text, so the bits are written in decimal and
                // merchinfo_cardtype_emv() reads them back in base 10. The largest 32-bit value
                // has ten digits and fits the buffer.
                K_snprintf(text, sizeof text, "%u", bits);
                K_hash_dict_insert(m->emv_by_cardtype, type, text);
                m->features |= MERCH_FEATURE_EMV;
            }
        }
    }
    K_csv_destroy(t);
    m->cardparams_loaded = 1;
    // Judged after the loop, as any row may have set the flag.
    if (m->emv_contactless)
        m->features |= MERCH_FEATURE_CONTACTLESS;
    // Happens when every row lacked a card type: the merchant is then taken to accept credit.
    if (m->card_classes == 0)
        m->card_classes = CARDCLASS_CREDIT;
    return 1;
}

void merchinfo_take_termparams(merchinfo_t *m, const K_hash_dict_t *answer)
{
    K_hash_dict_clear(m->address);
    // Stores a key only when it has a non-empty value, and tells whether it did.
    auto take = [&](const char *key) {
        const char *v = answer ? K_hash_dict_get(answer, key) : nullptr;
        if (v && *v) {
            K_hash_dict_insert(m->address, key, v);
            return true;
        }
        return false;
    };
    take("merch_name");
    // The further address lines only follow a first one.
    if (take("merch_addr1")) {
        take("merch_addr2");
        take("merch_addr3");
    }
    take("merch_phone");
    take("merch_email");
    take("merch_url");
    // Set even when the answer held none of the keys, so an empty address is not asked for again
    // until the record is cleared.
    m->termparams_loaded = 1;
    m->e2ekeys = K_str_istrue(answer ? K_hash_dict_get(answer, "e2ekeys") : nullptr) ? 1 : 0;
}

// Builds one expiry step, three rounds of ask, send and take, and the final copy. With a complete
// and fresh record the path is MI_START, MI_PERMS_ASK, MI_CARD_ASK, MI_TERM_ASK, MI_COPY, with
// nothing sent.
K_state_machine_t *flow_merchant_info(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Merchant info", 0);
    if (!m)
        return nullptr;
    // A send that could not be made goes on to the judging state, which
    // reports it as the request's failure ("getperms failed: ...").
    K_state_machine_insert_state(m, MI_START, 0, "Requesting merchant information", mi_start, nullptr, nullptr);
    K_state_machine_insert_state(m, MI_PERMS_ASK, 0, "Requesting user permissions", mi_perms_ask, nullptr, nullptr);
    flow_insert_kalvex_send(m, MI_PERMS_ASK_SEND, 0, "Sending request to Kalvex", nullptr, post_always_next);
    K_state_machine_insert_state(m, MI_PERMS_TAKE, 0, "Processing user permissions", mi_perms_take, nullptr, nullptr);
    K_state_machine_insert_state(m, MI_CARD_ASK, 0, "Requesting card parameters", mi_card_ask, nullptr, nullptr);
    flow_insert_kalvex_send(m, MI_CARD_ASK_SEND, 0, "Sending request to Kalvex", nullptr, post_always_next);
    K_state_machine_insert_state(m, MI_CARD_TAKE, 0, "Processing card parameters", mi_card_take, nullptr, nullptr);
    K_state_machine_insert_state(m, MI_TERM_ASK, 0, "Requesting terminal parameters", mi_term_ask, nullptr, nullptr);
    flow_insert_kalvex_send(m, MI_TERM_ASK_SEND, 0, "Sending request to Kalvex", nullptr, post_always_next);
    K_state_machine_insert_state(m, MI_TERM_TAKE, 0, "Processing terminal parameters", mi_term_take, nullptr, nullptr);
    K_state_machine_insert_state(m, MI_COPY, 0, "Duplicating merchant information", mi_copy, nullptr, nullptr);
    return m;
}

// Null and unknown names both give 0, the same value as an industry not yet set.
uint32_t industry_from_name(const char *name)
{
    if (!name)
        return 0;
    for (const industry_row &r : kIndustries)
        if (K_str_icmp(name, r.name) == 0)
            return r.code;
    return 0;
}

// Null when the industry is 0, as no row has that code. The name is a constant of the table and
// must not be freed.
const char *industry_name(const txn_t *txn)
{
    const uint32_t code = merchinfo_industry(txn);
    for (const industry_row &r : kIndustries)
        if (r.code == code)
            return r.name;
    return nullptr;
}

uint32_t merchinfo_card_classes(const txn_t *txn)
{
    const merchinfo_t *m = info_of(txn);
    // Without merchant information every class bit is set, so no card class is ruled out. The
    // features, by contrast, default to none.
    return m ? m->card_classes : 0xFFFFFFFFu;
}

uint32_t merchinfo_features(const txn_t *txn)
{
    const merchinfo_t *m = info_of(txn);
    return m ? m->features : 0;
}

uint32_t merchinfo_industry(const txn_t *txn)
{
    const merchinfo_t *m = info_of(txn);
    return m ? m->industry : 0;
}

int merchinfo_emv_contact(const txn_t *txn)
{
    const merchinfo_t *m = info_of(txn);
    // Contact EMV is assumed when nothing is known about the merchant, while contactless below is
    // not.
    return m ? (m->emv_contact ? 1 : 0) : 1;
}

int merchinfo_emv_contactless(const txn_t *txn)
{
    const merchinfo_t *m = info_of(txn);
    return m && m->emv_contactless ? 1 : 0;
}

int merchinfo_e2ekeys(const txn_t *txn)
{
    const merchinfo_t *m = info_of(txn);
    return m && m->e2ekeys ? 1 : 0;
}

// Everything is allowed while the transaction has no merchant information. Once it has, a name
// missing from the set is refused. merchinfo_admin_may() and merchinfo_takes_cardtype() follow the
// same rule.
int merchinfo_user_may(const txn_t *txn, const char *trantype)
{
    const merchinfo_t *m = info_of(txn);
    return m ? in_set(m->trantypes, trantype) : 1;
}

int merchinfo_admin_may(const txn_t *txn, const char *admintype)
{
    const merchinfo_t *m = info_of(txn);
    return m ? in_set(m->admintypes, admintype) : 1;
}

int merchinfo_takes_cardtype(const txn_t *txn, const char *cardtype)
{
    const merchinfo_t *m = info_of(txn);
    return m ? in_set(m->cardtypes, cardtype) : 1;
}

uint32_t merchinfo_cardtype_emv(const txn_t *txn, const char *cardtype)
{
    const merchinfo_t *m = info_of(txn);
    const char *v = m && cardtype ? K_hash_dict_get(m->emv_by_cardtype, cardtype) : nullptr;
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

// Tries the card type's own id first and then the default; null if neither is set. The text
// belongs to the transaction's copy and lasts no longer than that. merchinfo_merch_proc() works
// the same way.
const char *merchinfo_merch_id(const txn_t *txn, const char *cardtype)
{
    const merchinfo_t *m = info_of(txn);
    if (!m)
        return nullptr;
    const char *v = cardtype && *cardtype ? K_hash_dict_get(m->merch_id_by_cardtype, cardtype) : nullptr;
    if (v && *v)
        return v;
    return m->default_merch_id && *m->default_merch_id ? m->default_merch_id : nullptr;
}

const char *merchinfo_merch_proc(const txn_t *txn, const char *cardtype)
{
    const merchinfo_t *m = info_of(txn);
    if (!m)
        return nullptr;
    const char *v = cardtype && *cardtype ? K_hash_dict_get(m->merch_proc_by_cardtype, cardtype) : nullptr;
    if (v && *v)
        return v;
    return m->default_merch_proc && *m->default_merch_proc ? m->default_merch_proc : nullptr;
}

const K_hash_dict_t *merchinfo_address(const txn_t *txn)
{
    const merchinfo_t *m = info_of(txn);
    return m ? m->address : nullptr;
}

void merchinfo_add_reply_fields(txn_t *txn)
{
    if (!txn || !txn->flow.merchinfo || !txn->answer.reply)
        return;
    if (txn->flow.merchinfo->address)
        K_hash_dict_copy_into(txn->answer.reply, txn->flow.merchinfo->address);
    // The card type comes from the reply itself, so it must be there before this call for the id
    // and processor to match it; otherwise the defaults are used.
    const char *ct = K_hash_dict_get(txn->answer.reply, "cardtype");
    // Both lookups are finished before anything more is inserted, because ct points into the reply
    // that the inserts change.
    const char *id = merchinfo_merch_id(txn, ct);
    const char *proc = merchinfo_merch_proc(txn, ct);
    if (id)
        K_hash_dict_insert(txn->answer.reply, "merch_id", id);
    if (proc)
        K_hash_dict_insert(txn->answer.reply, "merch_proc", proc);
}

// Stops at the first missing permission and names it in err. Without merchant information it
// returns 1, because merchinfo_user_may() then allows everything.
int merchinfo_check_termload_perms(const txn_t *txn, char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    const uint32_t features = merchinfo_features(txn);
    for (const perm_row &r : kTermloadPerms) {
        if (!(txn->pos.action & r.actions))
            continue;
        if (r.emv_only && !(features != 0 && (txn->dev.caps & KD_CAP_EMV)))
            continue;
        // The MAC rows count only if the merchant takes interac and the device has the MAC
        // capability.
        if (r.mac_only && !((features & MERCH_FEATURE_INTERAC) && (txn->dev.caps & KD_CAP_MAC)))
            continue;
        if (!merchinfo_user_may(txn, r.permission)) {
            K_snprintf(err, errlen, "Missing %s permission", r.permission);
            return 0;
        }
    }
    return 1;
}

void txn_set_server_failure(txn_t *txn, const char *name)
{
    const char *v = flow_server_value(txn, "verbiage");
    // Without verbiage from the server the text reads, for example, "termparams failed: Connection
    // error".
    txn_set_result_msg(txn, RESULT_KALVEX_ERROR, "%s failed: %s", name, v && *v ? v : "Connection error");
}

const merch_ops_t *merchinfo_ops(void) { return &g_ops; }

} // extern "C"
