// Transaction records: life, live table and count, p_id registry, cancel,
// reaper, results, reply and payment-server fields, amounts, card number.
//
// Invariant: queued work names a record by its id (txn_token); the live
// table turns the id back into the record or into nothing once the record
// is gone, so no task, trigger, timer or dialog callback ever reaches a
// freed record.
#include "pravine/txn.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kdevices/kd_device.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_logging.h"
#include "kstd/common.h"
#include "kstd/random.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "ktlv.h"
#include "pravine/config.h"
#include "pravine/log.h"
#include "pravine/merch.h"
#include "pravine/names.h"
#include "pravine/process.h"
#include "pravine/registry.h"

namespace {

// Creates and destroys transaction records and fills them as a payment proceeds: request fields
// and card data go into the server parameters, server and card fields come back into the reply.
// txn_create enters a record in the live table, and txn_destroy takes it out after undoing its
// timer, tasks, trigger and registrations. In between, work runs on the event loop through
// txn_queue_run and txn_run_task, with at most one run queued per record. Destroying a record may
// wake one that waits for the others to end. Other modules plug in through the hooks and tables
// set at the end.
struct icase_less {
    bool operator()(const std::string &a, const std::string &b) const { return K_str_icmp(a.c_str(), b.c_str()) < 0; }
};

K_event_t *g_loop = nullptr;
std::unordered_map<uint64_t, txn_t *> g_live;
// Ids start at 1 and count upwards, so 0 can mean no record, as in g_wait_owner and in the token
// of a null record.
uint64_t g_next_id = 1;
std::atomic<long long> g_count{0};
// Does not own the records. The keys compare without regard to case, so AB1 and ab1 are one p_id.
std::map<std::string, txn_t *, icase_less> g_pids;
// The records waiting for the others to end, by kind (at most one each).
uint64_t g_wait_owner[3] = {0, 0, 0};
txn_destroy_hook_t g_destroy_hook = nullptr;
txn_timer_hook_t g_timeout_hook = nullptr;
const txn_undo_ops_t *g_undo_ops = nullptr;
const txn_owner_t *g_owner = nullptr;
const txn_dialog_t *g_dialog = nullptr;

void free_str(char *&s)
{
    K_free(s);
    s = nullptr;
}

// Key, MAC and signature texts are overwritten before they are freed.
void free_secret(char *&s)
{
    if (s)
        explicit_bzero(s, strlen(s));
    free_str(s);
}

void free_dict(K_hash_dict_t *&d)
{
    K_hash_dict_destroy(d);
    d = nullptr;
}

void server_timer_cb(K_event_timer_t *, void *token)
{
    txn_t *txn = txn_from_token(token);
    if (txn && g_timeout_hook)
        g_timeout_hook(txn);
}

void trigger_cb(K_event_trigger_t *, void *token)
{
    txn_t *txn = txn_from_token(token);
    if (txn)
        txn_queue_run(txn);
}

// Called at the end of each txn_destroy. At most one waiter is signalled per call, and none while
// more than one unparked record is left.
void signal_waiters()
{
    if (!txn_only_one_left())
        return;
    // A pending configuration change goes first; the shutdown waits behind it.
    const int order[2] = {TXN_WAIT_MODIFY, TXN_WAIT_SHUTDOWN};
    for (int kind : order) {
        txn_t *w = g_wait_owner[kind] ? txn_by_id(g_wait_owner[kind]) : nullptr;
        if (w && w->core.trigger) {
            K_event_trigger_signal(w->core.trigger);
            return;
        }
    }
}

__attribute__((noinline)) char *store_get(const securestore_t *store, const char *name)
{
    char *plain = nullptr;
    if (!securestore_get(store, name, &plain))
        return nullptr;
    return plain;
}

// Takes over plain: it is released even if K_strdup fails, so callers may pass a store_get result
// directly and must not use it again. The result is freed with K_free.
char *dup_plain(char *plain)
{
    // Copies a store value into K_malloc'ed text and wipes the store's copy.
    if (!plain)
        return nullptr;
    char *out = K_strdup(plain);
    securestore_plain_free(plain);
    return out;
}

// Cents of an amount text: empty or absent 0; negative or not a number: bad.
bool cents_of(const char *text, int64_t *out)
{
    *out = 0;
    if (!text || !*text)
        return true;
    int64_t v = 0;
    // v holds hundredths, so 12.34 becomes 1234. *out was set to 0 above and keeps that on
    // failure.
    if (K_atofi100_ex(text, &v) != K_OK || v < 0)
        return false;
    *out = v;
    return true;
}

} // namespace

extern "C" {

int txn_module_init(K_event_t *loop)
{
    g_loop = loop;
    return 1;
}

// txn_destroy erases the record from g_live itself, so the loop takes the first one anew each time
// instead of walking the map. g_loop is cleared last because txn_destroy still needs it to cancel
// queued tasks.
void txn_module_deinit(void)
{
    while (!g_live.empty())
        txn_destroy(g_live.begin()->second);
    g_pids.clear();
    g_loop = nullptr;
}

K_event_t *txn_loop(void) { return g_loop; }

// The id itself travels as the pointer value and must not be dereferenced. A null record gives a
// null token, which reads back as id 0 and finds nothing.
void *txn_token(const txn_t *txn) { return txn ? reinterpret_cast<void *>(static_cast<uintptr_t>(txn->core.id)) : nullptr; }

txn_t *txn_from_token(void *token) { return txn_by_id(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token))); }

txn_t *txn_by_id(uint64_t id)
{
    auto it = g_live.find(id);
    return it == g_live.end() ? nullptr : it->second;
}

long long txn_count(void) { return g_count.load(); }

int txn_any_alive(void) { return g_count.load() > 0; }

// Parked records do not count as activity: with 3 records of which 2 are parked, 3 - 2 = 1 gives
// true.
int txn_only_one_left(void)
{
    const size_t parked = g_owner && g_owner->parked_count ? g_owner->parked_count() : 0;
    return g_count.load() - static_cast<long long>(parked) == 1;
}

// Works on a copy, so request stays with the caller. On failure the copy is destroyed here because
// txn_create_take takes its request over only on success.
txn_t *txn_create(const K_hash_dict_t *request, route_t *route)
{
    K_hash_dict_t *copy = request ? K_hash_dict_dup(request) : K_hash_dict_create(K_HASH_DICT_ICASE);
    txn_t *txn = copy ? txn_create_take(copy, route) : nullptr;
    if (!txn)
        K_hash_dict_destroy(copy);
    return txn;
}

// On success the record owns request and route, and txn_destroy frees them. On failure both stay
// with the caller.
txn_t *txn_create_take(K_hash_dict_t *request, route_t *route)
{
    if (!request)
        return nullptr;
    auto *txn = static_cast<txn_t *>(K_calloc(1, sizeof(txn_t)));
    if (!txn)
        return nullptr;
    txn->card.card_store = securestore_create();
    txn->pos.cred_store = securestore_create();
    txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    txn->exchange.server_params = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!txn->card.card_store || !txn->pos.cred_store || !txn->answer.reply || !txn->exchange.server_params) {
        securestore_destroy(txn->card.card_store);
        securestore_destroy(txn->pos.cred_store);
        K_hash_dict_destroy(txn->answer.reply);
        K_hash_dict_destroy(txn->exchange.server_params);
        K_free(txn);
        return nullptr;
    }
    txn->pos.request = request;
    g_count++;
    txn->core.id = g_next_id++;
    g_live[txn->core.id] = txn;
    txn->core.route = route;
    txn->pos.flags = FLAGS_NONE;
    // pw points into the request, so the password is put into the encrypted store before the entry
    // is removed. After that txn_params_add_request finds no password to copy.
    const char *pw = K_hash_dict_get(txn->pos.request, "password");
    if (pw && *pw)
        securestore_put(txn->pos.cred_store, "password", pw);
    K_hash_dict_remove(txn->pos.request, "password");
    txn->exchange.send_status = SEND_PENDING;
    return txn;
}

// Created at the first call and then kept, so later calls see the same p_groupid.
// txn_reset_exchange leaves it alone, which keeps the id across retries.
K_hash_dict_t *txn_server_extra(txn_t *txn)
{
    if (!txn)
        return nullptr;
    if (!txn->exchange.server_extra && (txn->exchange.server_extra = K_hash_dict_create(K_HASH_DICT_ICASE))) {
        // The group id in decimal, without a format string's work.
        char id[24];
        // Digits are written from the end of the buffer backwards: 305 yields 5, then 0, then 3,
        // and p ends at the 3. The longest 64-bit number has 20 digits, so 24 bytes hold it with
        // its NUL, and the do loop writes one digit even for 0.
        char *p = id + sizeof id;
        *--p = 0;
        uint64_t v = K_random_u64();
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        K_hash_dict_insert(txn->exchange.server_extra, "p_groupid", p);
        K_hash_dict_insert(txn->exchange.server_extra, "p_version", process_version_text());
    }
    return txn->exchange.server_extra;
}

// One timer per record, made at first use and kept until txn_destroy. It carries the record's id,
// so firing late does no harm.
K_event_timer_t *txn_server_timer(txn_t *txn)
{
    if (txn && !txn->exchange.server_timer && g_loop)
        txn->exchange.server_timer = K_event_timer_add(g_loop, server_timer_cb, txn_token(txn), K_EVENT_TIMER_ONESHOT);
    return txn ? txn->exchange.server_timer : nullptr;
}

// The order matters: callbacks and hooks run while the record is still in the live table and its
// data is in place, then its parts are freed, then it leaves the table. No pointer to the record
// may be used afterwards; anything that still carries its id finds nothing.
void txn_destroy(txn_t *txn)
{
    if (!txn)
        return;
    if (txn->dev.dialog_in_use) {
        if (g_dialog && g_dialog->released)
            g_dialog->released(txn);
        txn->dev.dialog_in_use = 0;
    }
    if (g_owner && g_owner->unbind)
        g_owner->unbind(txn);
    // Gives up the waiting slot while the id is valid, so signal_waiters below cannot pick this
    // record.
    txn_wait_clear(txn);
    if (g_loop)
        K_event_cancel_tasks(g_loop, txn_run_task, txn_token(txn));
    K_event_timer_remove(txn->exchange.server_timer);
    txn->exchange.server_timer = nullptr;
    if (g_destroy_hook)
        g_destroy_hook(txn);
    merch_destroy(txn);
    K_state_machine_destroy(txn->core.machine);
    K_state_machine_destroy(txn->core.action_flow);
    free_dict(txn->exchange.server_extra);
    free_dict(txn->dev.device_info);
    KD_load_destroy(txn->dev.load);
    free_dict(txn->dev.device_result);
    free_dict(txn->exchange.server_params);
    free_dict(txn->exchange.server_response);
    free_str(txn->exchange.server_raw);
    securestore_destroy(txn->card.card_store);
    securestore_destroy(txn->pos.cred_store);
    free_dict(txn->pos.request);
    free_dict(txn->answer.reply);
    free_dict(txn->answer.saved_reply);
    free_dict(txn->guard.standing);
    free_str(txn->guard.undo_ttid);
    free_str(txn->answer.reply_raw);
    free_str(txn->card.card_type);
    free_secret(txn->card.signature);
    free_str(txn->exchange.ttid);
    free_secret(txn->exchange.tak);
    free_secret(txn->exchange.tpk);
    free_secret(txn->exchange.mac);
    free_secret(txn->exchange.macdata);
    free_str(txn->exchange.emv_response);
    free_str(txn->card.tip);
    free_str(txn->card.cashback);
    // The registry is asked by device name, so both calls come before the name is freed.
    if (txn->dev.device_name) {
        registry_clear_reap_time(txn->dev.device_name);
        registry_mark_device_unused(txn->dev.device_name);
        free_str(txn->dev.device_name);
    }
    // pid_remove reads the text, so the registry entry goes first. Left behind, it would hand out
    // a freed record through pid_find.
    if (txn->core.p_id) {
        pid_remove(txn->core.p_id);
        free_str(txn->core.p_id);
    }
    route_destroy(txn->core.route);
    g_live.erase(txn->core.id);
    K_free(txn);
    g_count--;
    signal_waiters();
}

void txn_run_task(K_event_t *, void *token)
{
    txn_t *txn = txn_from_token(token);
    if (!txn)
        return;
    // Cleared before the task runs, so that the task can queue the next run itself. Nothing reads
    // txn after run_task, which leaves that task free to destroy the record.
    txn->core.run_queued = 0;
    if (txn->core.run_task)
        txn->core.run_task(txn);
}

// Requests made while a run is already queued merge into that one. The flag is set only if the
// loop took the task; otherwise a later call could never queue again.
void txn_queue_run(txn_t *txn)
{
    if (!txn || txn->core.run_queued || !g_loop)
        return;
    if (K_event_queue_task(g_loop, txn_run_task, txn_token(txn)) == K_OK)
        txn->core.run_queued = 1;
}

// Returns 0 without changing anything for an empty p_id or one already registered, even if it is
// registered to this very record. The record keeps its own copy of the text.
int pid_associate(const char *p_id, txn_t *txn)
{
    if (!p_id || !*p_id || !txn || g_pids.count(p_id))
        return 0;
    g_pids[p_id] = txn;
    K_free(txn->core.p_id);
    txn->core.p_id = K_strdup(p_id);
    log_msg(LOG_INFO, txn, LOG_CAT_TRAN, "[P_ID %s] ASSOCIATED", p_id);
    return 1;
}

void pid_remove(const char *p_id)
{
    if (!p_id || !*p_id)
        return;
    g_pids.erase(p_id);
}

txn_t *pid_find(const char *p_id)
{
    if (!p_id || !*p_id)
        return nullptr;
    auto it = g_pids.find(p_id);
    return it == g_pids.end() ? nullptr : it->second;
}

// fn must not add or remove p_ids, which includes destroying a record that has one: erasing the
// current element would break the loop.
void pid_foreach(void (*fn)(txn_t *, void *), void *arg)
{
    for (auto &kv : g_pids)
        fn(kv.second, arg);
}

void txn_cancel(txn_t *txn, uint32_t reason)
{
    // A record whose flows have ended has its outcome: nothing is left to
    // cancel (its device is being finished with, or its answer is out).
    if (!txn || txn->guard.cancel_reason || txn->guard.finished)
        return;
    // Set before anything else is called, so that a second cancel returns at once and the first
    // reason stands.
    txn->guard.cancel_reason = reason;
    if (txn->dev.device && KD_isop_running(txn->dev.device)) {
        // The operation comes back (with CANCEL, or with what it had when
        // the cancel came); the run task then cancels the machine, whatever
        // the state that started the operation would have made of it.
        txn->guard.cancel_deferred = 1;
        KD_cancel(txn->dev.device);
        return;
    }
    if (txn->dev.dialog_in_use && g_dialog && g_dialog->canceled)
        g_dialog->canceled(txn);
    if (txn->core.machine)
        K_state_machine_reset(txn->core.machine, SM_REASON_CANCEL);
    txn_queue_run(txn);
}

// Cancels started transactions whose device has passed its reap time. A time of 0 means none is
// set, and force takes every set time as due, even a later one.
void txn_reap_devices(int force)
{
    const int64_t now = K_time_unix();
    // Ids are collected first and looked up again below, since cancelling inside the loop could
    // change g_pids under it or end a record still to come.
    std::vector<uint64_t> due;
    for (auto &kv : g_pids) {
        txn_t *t = kv.second;
        if (t->pos.action != ACTION_TXNSTART || !t->dev.device_name)
            continue;
        const int64_t reap = registry_reap_time(t->dev.device_name);
        if (reap && (force || reap <= now))
            due.push_back(t->core.id);
    }
    for (uint64_t id : due) {
        txn_t *t = txn_by_id(id);
        if (!t)
            continue;
        log_msg(LOG_WARN, t, LOG_CAT_SYS, "[TRAN 0x%0llX] [P_ID %s] [DEV 0x%0llX] REAPING device '%s'",
                static_cast<unsigned long long>(t->core.id), t->core.p_id ? t->core.p_id : "",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t->dev.device)), t->dev.device_name);
        registry_clear_reap_time(t->dev.device_name);
        txn_cancel(t, TXN_CANCEL_CANCELED);
    }
}

const char *kalvex_outcome_name(uint32_t outcome)
{
    switch (outcome) {
    case KALVEX_OUTCOME_NOTSENT: return "notsent";
    case KALVEX_OUTCOME_UNKNOWN: return "unknown";
    case KALVEX_OUTCOME_APPROVED: return "approved";
    default: return nullptr;
    }
}

// Keeps a copy of the ttid in guard, which txn_reset_exchange does not clear, so txn_undo_taken_up
// still recognises it after ttid itself has been freed.
void txn_undo_take_up(txn_t *txn)
{
    if (!txn)
        return;
    free_str(txn->guard.undo_ttid);
    txn->guard.undo_ttid = txn->exchange.ttid ? K_strdup(txn->exchange.ttid) : nullptr;
}

int txn_undo_taken_up(const txn_t *txn, const char *ttid)
{
    return txn && ttid && txn->guard.undo_ttid && std::strcmp(txn->guard.undo_ttid, ttid) == 0;
}

// Builds one line of label=value pairs, skipping absent ones and cutting the line to size. Each
// value passes through log_redact_value under its key first.
void txn_describe(const txn_t *txn, char *buf, size_t size)
{
    if (!buf || !size)
        return;
    buf[0] = 0;
    if (!txn)
        return;
    std::string line;
    auto add = [&](const char *label, const char *key, const char *value) {
        if (!value || !*value)
            return;
        char *shown = log_redact_value(key, value);
        if (!line.empty())
            line += ' ';
        line += label;
        line += '=';
        // Control characters become ?, so a request value holding a line break cannot split the
        // log line.
        for (const char *p = shown; p && *p; p++)
            line += static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
        K_free(shown);
    };
    add("p_id", "p_id", txn->core.p_id ? txn->core.p_id : txn_req(txn, "p_id"));
    if (txn->core.route && txn->core.route->identifier) {
        const std::string id(txn->core.route->identifier, txn->core.route->identifier_len);
        add("id", "identifier", id.c_str());
    }
    add("user", "username", txn_req(txn, "username"));
    add("p_action", "p_action", action_name(txn->pos.action));
    add("action", "action", txn_req(txn, "action"));
    char amount[48];
    if (txn_amount_text(txn, amount, sizeof amount))
        add("amount", "amount", amount);
    else
        add("amount", "amount", txn_req(txn, "amount"));
    K_snprintf(buf, size, "%s", line.c_str());
}

int txn_log_in_flight(const char *why)
{
    int n = 0;
    std::vector<uint64_t> ids;
    for (auto &kv : g_live)
        ids.push_back(kv.first);
    for (uint64_t id : ids) {
        const txn_t *t = txn_by_id(id);
        // A finished record is passed over unless something is still open: an undelivered answer,
        // a standing approval or an approved outcome.
        if (!t || (t->guard.finished && !t->guard.undelivered && !t->guard.standing && t->exchange.auth_outcome != AUTH_APPROVED))
            continue;
        char who[1024];
        txn_describe(t, who, sizeof who);
        const char *state = t->core.machine ? K_state_machine_active_state_descr(t->core.machine, 1) : nullptr;
        if (t->pos.split_mode == SPLIT_ANSWERED)
            state = "started, waiting for its txnfinish";
        else if (t->guard.finished)
            state = "answered, finishing with the device";
        std::string server;
        const char *exchange = t->exchange.server_params ? K_hash_dict_get(t->exchange.server_params, "action") : nullptr;
        const char *of = t->exchange.server_params ? K_hash_dict_get(t->exchange.server_params, "ttid") : nullptr;
        // The first case that fits is reported: a record that is approved but has another request
        // open shows as sent, no answer yet.
        if (t->exchange.server_txn)
            server = std::string("sent ") + (exchange && *exchange ? exchange : "a request") +
                     (of && *of ? std::string(" of ttid ") + of : std::string()) + ", no answer yet";
        else if (t->guard.standing) {
            const char *ttid = K_hash_dict_get(t->guard.standing, "ttid");
            const char *outcome = K_hash_dict_get(t->guard.standing, "p_kalvex_outcome");
            const bool unknown = outcome && std::strcmp(outcome, kalvex_outcome_name(KALVEX_OUTCOME_UNKNOWN)) == 0;
            server = std::string(unknown ? "its undo unanswered, the approval may stand (ttid " : "an approval stands (ttid ") +
                     (ttid ? ttid : "") + ")";
        }
        else if (t->exchange.auth_outcome == AUTH_APPROVED)
            server = "approved, ttid " + std::string(t->exchange.ttid ? t->exchange.ttid : "");
        else if (t->guard.kalvex_outcome == KALVEX_OUTCOME_UNKNOWN)
            server = "payment sent, no answer";
        else
            server = "nothing approved";
        log_msg(LOG_FAIL, t, LOG_CAT_TRAN, "%s: transaction in flight: %s; at: %s; payment server: %s",
                why ? why : "Ending", *who ? who : "(no identifiers)", state && *state ? state : "(not started)",
                server.c_str());
        n++;
    }
    return n;
}

// Merges dict into the reply instead of replacing it; with dict null only the code and the fields
// derived from it change.
void txn_set_result(txn_t *txn, uint32_t code, const K_hash_dict_t *dict)
{
    if (!txn)
        return;
    txn->answer.result = code;
    if (!txn->answer.reply)
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (dict) {
        K_hash_dict_copy_into(txn->answer.reply, dict);
        const char *v = K_hash_dict_get(dict, "verbiage");
        if (v && !*v)
            K_hash_dict_remove(txn->answer.reply, "verbiage");
    }
    // A reply must not say AUTH beside a failure code: if the server approved and a later step
    // failed, the code becomes DENY.
    const char *c = K_hash_dict_get(txn->answer.reply, "code");
    if (c && K_str_icmp(c, "auth") == 0 && code != RESULT_SUCCESS)
        K_hash_dict_insert(txn->answer.reply, "code", "DENY");
    const char *name = errorcode_name(code);
    K_hash_dict_insert(txn->answer.reply, "p_errorcode", name ? name : "");
}

void txn_set_result_raw(txn_t *txn, uint32_t code, const char *text)
{
    if (!txn)
        return;
    txn->answer.result = code;
    K_free(txn->answer.reply_raw);
    txn->answer.reply_raw = K_strdup(text ? text : "");
}

// Sets code and verbiage together, then adds the common reply fields. A null or empty fmt leaves
// an existing verbiage as it is.
void txn_set_result_msg(txn_t *txn, uint32_t code, const char *fmt, ...)
{
    if (!txn)
        return;
    if (!txn->answer.reply)
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (fmt && *fmt && txn->answer.reply) {
        // As txn_set_result with a dictionary of just this verbiage: an
        // empty text removes the verbiage. A plain "%s" (most calls) is
        // taken as it is, cut as the formatted text would be. The room
        // holds a reason that names a path as long as PATH_MAX whole.
        char text[8192];
        const char *v = text;
        size_t len;
        va_list ap;
        va_start(ap, fmt);
        if (std::strcmp(fmt, "%s") == 0 && (v = va_arg(ap, const char *)) != nullptr) {
            len = std::strlen(v);
            if (len >= sizeof text)
                len = sizeof text - 1;
        } else {
            // The test above may have used up the argument (a %s with a null pointer), so the list
            // is restarted and K_vsnprintf reads from the first one.
            va_end(ap);
            va_start(ap, fmt);
            K_vsnprintf(text, sizeof text, fmt, ap);
            v = text;
            len = std::strlen(text);
        }
        va_end(ap);
        if (len)
            K_hash_dict_insert_len(txn->answer.reply, "verbiage", v, len);
        else
            K_hash_dict_remove(txn->answer.reply, "verbiage");
    }
    txn_set_result(txn, code, nullptr);
    txn_response_add_fields(txn);
}

// The text is not copied: the caller must pass a string that outlives the status, such as a
// literal.
void txn_set_custom_status(txn_t *txn, uint32_t code, const char *text)
{
    if (!txn)
        return;
    txn->answer.custom_status = code;
    txn->answer.custom_status_text = text && *text ? text : "Working...";
}

void txn_copy_server_field(txn_t *txn, const char *key)
{
    if (!txn || !txn->answer.reply || !txn->exchange.server_response || K_hash_dict_has(txn->answer.reply, key))
        return;
    const char *v = K_hash_dict_get(txn->exchange.server_response, key);
    if (v)
        K_hash_dict_insert(txn->answer.reply, key, v);
}

void txn_copy_card_field(txn_t *txn, const char *key)
{
    if (!txn || !txn->answer.reply || K_hash_dict_has(txn->answer.reply, key))
        return;
    char *v = store_get(txn->card.card_store, key);
    if (v)
        K_hash_dict_insert(txn->answer.reply, key, v);
    securestore_plain_free(v);
}

// May run more than once for a record, as txn_set_result_msg and txn_response_add_merchant both
// call it. Receipt, tip and cashback fields are written over; cardholdername, account and language
// only fill gaps.
void txn_response_add_fields(txn_t *txn)
{
    if (!txn)
        return;
    if (!txn->answer.reply)
        txn->answer.reply = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (txn->exchange.server_response) {
        size_t pos = 0;
        const char *k, *v;
        while (K_hash_dict_next(txn->exchange.server_response, &pos, &k, &v))
            if (K_str_istartswith(k, "rcpt_") && v && *v)
                K_hash_dict_insert(txn->answer.reply, k, v);
    }
    if (txn->card.tip && *txn->card.tip)
        K_hash_dict_insert(txn->answer.reply, "p_tip", txn->card.tip);
    if (txn->card.cashback && *txn->card.cashback)
        K_hash_dict_insert(txn->answer.reply, "p_cashback", txn->card.cashback);
    if (txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART | ACTION_TXNFINISH)) {
        // name is new memory or null. The type found is kept in card_type and goes in again as a
        // source at the next call, so it outlasts the server response it may have come from.
        char *name = card_type_name(K_hash_dict_get(txn->answer.reply, "cardtype"),
                                    txn->exchange.server_response ? K_hash_dict_get(txn->exchange.server_response, "cardtype") : nullptr,
                                    txn->card.card_type, txn->card.card_class);
        if (name && *name) {
            K_hash_dict_insert(txn->answer.reply, "cardtype", name);
            K_free(txn->card.card_type);
            txn->card.card_type = name;
            name = nullptr;
        } else if (txn->card.card_type && *txn->card.card_type) {
            K_hash_dict_insert(txn->answer.reply, "cardtype", txn->card.card_type);
        }
        K_free(name);
        const char *cls = cardclass_name(txn->card.card_class);
        if (cls)
            K_hash_dict_insert(txn->answer.reply, "p_cardclass", cls);
    }
    txn_copy_server_field(txn, "cardholdername");
    txn_copy_server_field(txn, "account");
    txn_copy_card_field(txn, "language");
}

void txn_response_add_merchant(txn_t *txn)
{
    if (!txn || !(txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART | ACTION_TXNFINISH | ACTION_DEVICELOAD)))
        return;
    txn_response_add_fields(txn);
    merch_add_reply_fields(txn);
}

void txn_response_add_device_log(txn_t *txn)
{
    if (!txn || !txn->dev.device || txn->answer.reply_raw || !txn->answer.reply)
        return;
    char *log = KD_dev_logging_get_buffer(txn->dev.device);
    if (log && *log)
        K_hash_dict_insert(txn->answer.reply, "p_lkdlog", log);
    K_free(log);
}

// Fields whose names start with p_ and the field error stay out of the server's parameters; a
// request without a timeout gets 30.
void txn_params_add_request(txn_t *txn)
{
    if (!txn || !txn->pos.request)
        return;
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(txn->pos.request, &pos, &k, &v))
        if (!K_str_istartswith(k, "p_") && K_str_icmp(k, "error") != 0)
            K_hash_dict_insert(txn->exchange.server_params, k, v);
    if (!K_hash_dict_has(txn->exchange.server_params, "timeout"))
        K_hash_dict_insert(txn->exchange.server_params, "timeout", "30");
}

// Card values leave the encrypted store here: server_params holds them in plain text until
// txn_reset_exchange or txn_destroy drops it. The same names are kept back as in
// txn_params_add_request.
void txn_params_add_card_data(txn_t *txn)
{
    if (!txn)
        return;
    securestore_names_t *en = nullptr;
    securestore_names(txn->card.card_store, &en);
    const char *name;
    char *plain;
    while (en && securestore_names_next(txn->card.card_store, en, &name, &plain)) {
        if (!K_str_istartswith(name, "p_") && K_str_icmp(name, "error") != 0 && plain)
            K_hash_dict_insert(txn->exchange.server_params, name, plain);
        securestore_plain_free(plain);
    }
    securestore_names_free(en);
    if (txn->card.emv_fallback)
        K_hash_dict_insert(txn->exchange.server_params, "emv_fallback", "nochipterm");
}

void txn_reset_card_data(txn_t *txn)
{
    if (!txn)
        return;
    securestore_clear(txn->card.card_store);
    txn->card.card_data = txn->card.debit_network = txn->exchange.mac_required = txn->flow.outcome = 0;
}

// Clears one exchange with the server so that another can start on the same record. Stored card
// data stays except pin and ksn, and so do the tak and tpk texts, server_extra and the guard's
// undo_ttid and standing.
void txn_reset_exchange(txn_t *txn)
{
    if (!txn)
        return;
    txn->exchange.send_status = SEND_PENDING;
    txn->flow.next_step = 0;
    free_dict(txn->exchange.server_params);
    txn->exchange.server_params = K_hash_dict_create(K_HASH_DICT_ICASE);
    free_dict(txn->exchange.server_response);
    free_str(txn->answer.reply_raw);
    free_str(txn->exchange.server_raw);
    free_str(txn->exchange.ttid);
    free_secret(txn->exchange.mac);
    free_secret(txn->exchange.macdata);
    free_str(txn->exchange.emv_response);
    txn->exchange.guard_ends_ms = txn->exchange.guard_by_ms = 0;
    securestore_remove(txn->card.card_store, "pin");
    securestore_remove(txn->card.card_store, "ksn");
    txn->exchange.auth_outcome = AUTH_NONE;
    txn->answer.result = 0;
    txn->guard.send_outcome = KALVEX_OUTCOME_NONE;
    txn->guard.kalvex_outcome = KALVEX_OUTCOME_NONE;
    if (txn->dev.dialog_in_use && g_dialog && g_dialog->reset)
        g_dialog->reset(txn);
}

// Goes back to before the card was read. The request, the reply dictionary, tip and cashback
// survive both resets.
void txn_reset_for_retry(txn_t *txn)
{
    if (!txn)
        return;
    txn_reset_card_data(txn);
    txn->card.card_class = txn->card.retry = 0;
    txn->card.entry_attempts_insert = txn->card.entry_attempts_tap = txn->card.entry_attempts_swipe = 0;
    txn_reset_exchange(txn);
}

char *txn_password(const txn_t *txn) { return txn ? store_get(txn->pos.cred_store, "password") : nullptr; }

const char *txn_req(const txn_t *txn, const char *key)
{
    return txn && txn->pos.request ? K_hash_dict_get(txn->pos.request, key) : nullptr;
}

int txn_action_takes_amount(const txn_t *txn)
{
    static const char *const none[] = {"balanceinq", "ebtfsbalance", "ebtcbbalance", "avsonly", "cashout", "cardtype"};
    const char *a = txn_req(txn, "action");
    if (a)
        for (const char *n : none)
            if (K_str_icmp(a, n) == 0)
                return 0;
    return 1;
}

int txn_amount_required(const txn_t *txn)
{
    if (txn_action_class(txn) == ACTION_CLASS_RETURN)
        return 0;
    const char *a = txn_req(txn, "action");
    if (a && (!K_str_icmp(a, "activate") || !K_str_icmp(a, "issue") || !K_str_icmp(a, "admin")))
        return 0;
    return 1;
}

// The first sign decides: the key flag, the merchant's industry, then the request. A missing
// cardpresent leaves the answer at 0; only a value that is given and not true makes it 1.
int txn_card_not_present(const txn_t *txn)
{
    if (!txn)
        return 0;
    if (txn->pos.flags & FLAG_KEY)
        return 1;
    if (merch_industry(txn) & 6)
        return 1;
    const char *cp = txn_req(txn, "cardpresent");
    if (cp && !K_str_istrue(cp))
        return 1;
    return 0;
}

// Adds amount, tip and cashback in cents: 10.00, 1.50 and 5.00 give 1000 + 150 + 500 = 1650.
// Without an amount the total is 0 with ok set to 1, and tip and cashback are not looked at. A 0
// with ok at 0 means the sum failed, so callers must read ok.
int64_t txn_total_cents(const txn_t *txn, int *ok)
{
    if (ok)
        *ok = 1;
    const char *amount = txn_req(txn, "amount");
    if (!amount || !*amount)
        return 0;
    int64_t a = 0, t = 0, c = 0, sum = 0;
    if (!cents_of(amount, &a) || !cents_of(txn->card.tip, &t) || !cents_of(txn->card.cashback, &c) ||
        __builtin_add_overflow(a, t, &sum) || __builtin_add_overflow(sum, c, &sum) || sum > TXN_MAX_TOTAL_CENTS) {
        if (ok)
            *ok = 0;
        return 0;
    }
    return sum;
}

const char *txn_total_problem(const txn_t *txn)
{
    int ok = 0;
    txn_total_cents(txn, &ok);
    if (ok)
        return nullptr;
    int64_t a = 0, t = 0, c = 0;
    // The total has failed already, so if each part parses by itself, the sum was the trouble:
    // overflow or over the limit.
    if (cents_of(txn_req(txn, "amount"), &a) && cents_of(txn->card.tip, &t) && cents_of(txn->card.cashback, &c))
        return "Invalid parameter: total amount cannot be more than " TXN_MAX_TOTAL_TEXT;
    return "Invalid parameter: amount could not be determined";
}

// Writes 1650 cents as 16.50 and 1605 as 16.05. An empty amount gives 0.00 and returns 1, while an
// absent one returns 0 and leaves buf empty.
int txn_amount_text(const txn_t *txn, char *buf, size_t size)
{
    if (buf && size)
        buf[0] = 0;
    const char *amount = txn_req(txn, "amount");
    if (!amount)
        return 0;
    int ok = 0;
    const int64_t total = txn_total_cents(txn, &ok);
    if (!ok)
        return 0;
    K_snprintf(buf, size, "%" PRId64 ".%02" PRId64, total / 100, total % 100);
    return 1;
}

char *txn_pan_from_icc(const txn_t *txn)
{
    char *icc = store_get(txn->card.card_store, "icc");
    if (!icc || !*icc) {
        securestore_plain_free(icc);
        return nullptr;
    }
    K_hash_dict_t *tags = K_tlv_parse_tlv(icc, nullptr, 0);
    securestore_plain_free(icc);
    if (!tags)
        return nullptr;
    char out[65];
    char *pan = nullptr;
    // Tag 57 holds the track 2 equivalent data, card number first; what follows the = sign is cut
    // off.
    if (K_tlv_tag_get_data(tags, "57", out, sizeof out)) {
        char *eq = std::strchr(out, '=');
        if (eq)
            *eq = 0;
        pan = K_strdup(out);
    }
    std::memset(out, 0, sizeof out);
    K_hash_dict_destroy(tags);
    return pan;
}

char *txn_pan_from_track(const txn_t *txn)
{
    char *t = store_get(txn->card.card_store, "trackdata");
    if (!t || !*t) {
        securestore_plain_free(t);
        t = store_get(txn->card.card_store, "e_trackdata");
    }
    if (!t || !*t) {
        securestore_plain_free(t);
        return nullptr;
    }
    char *pan = nullptr;
    // Track 1 gives the digits between %B and ^, so %B4111111111111111^ yields 16 of them. Only a
    // text without %B is read as track 2, between ; and =.
    const char *b = std::strstr(t, "%B");
    if (b) {
        const char *end = std::strchr(b + 2, '^');
        if (end)
            pan = K_strndup(b + 2, static_cast<size_t>(end - b - 2));
    } else {
        const char *semi = std::strchr(t, ';');
        const char *end = semi ? std::strchr(semi + 1, '=') : nullptr;
        if (end)
            pan = K_strndup(semi + 1, static_cast<size_t>(end - semi - 1));
    }
    securestore_plain_free(t);
    return pan;
}

// Prefers the plain account, otherwise takes e_account up to its first bar. dup_plain releases the
// store's copy, so neither branch frees it again.
char *txn_pan_from_account(const txn_t *txn)
{
    char *a = store_get(txn->card.card_store, "account");
    if (a && *a)
        return dup_plain(a);
    securestore_plain_free(a);
    char *e = store_get(txn->card.card_store, "e_account");
    if (!e || !*e) {
        securestore_plain_free(e);
        return nullptr;
    }
    char *bar = std::strchr(e, '|');
    if (bar)
        *bar = 0;
    return dup_plain(e);
}

// The first source present decides, chip before track before account: if it yields no number the
// result is null and later sources are not tried. The caller frees the text with K_free.
char *txn_pan(const txn_t *txn)
{
    if (!txn)
        return nullptr;
    if (securestore_get(txn->card.card_store, "icc", nullptr))
        return txn_pan_from_icc(txn);
    if (securestore_get(txn->card.card_store, "trackdata", nullptr) || securestore_get(txn->card.card_store, "e_trackdata", nullptr))
        return txn_pan_from_track(txn);
    if (securestore_get(txn->card.card_store, "account", nullptr) || securestore_get(txn->card.card_store, "e_account", nullptr))
        return txn_pan_from_account(txn);
    if (securestore_get(txn->card.card_store, "e_datafieldmasked", nullptr))
        return dup_plain(store_get(txn->card.card_store, "e_datafieldmasked"));
    return nullptr;
}

// The last four characters always stay. 4111111111111111 becomes XXXXXXXXXXXX1111, or
// 411111XXXXXX1111 with keep_bin; an 11-digit number with keep_bin hides just its seventh digit.
// Text under five characters comes back unchanged.
char *pan_mask(const char *pan, int keep_bin)
{
    if (!pan || !*pan)
        return nullptr;
    const size_t n = std::strlen(pan);
    char *out = K_strdup(pan);
    if (!out || n < 5)
        return out;
    // The first six digits stay only for numbers long enough that six plus
    // the last four still hide something; shorter ones are masked as usual.
    const size_t head = keep_bin && n >= 11 ? 6 : 0;
    for (size_t i = head; i + 4 < n; i++)
        out[i] = 'X';
    return out;
}

char *txn_masked_pan(const txn_t *txn)
{
    char *pan = txn_pan(txn);
    char *m = pan_mask(pan, K_str_istrue(config_get(CONFIG_PRAVINE_RETURNBIN)));
    if (pan) {
        std::memset(pan, 0, std::strlen(pan));
        K_free(pan);
    }
    return m;
}

// Only registers the wait: the signal comes from a later txn_destroy, so a record that is already
// alone gets none from here, and the caller has to test txn_only_one_left. A newer waiter of the
// same kind takes the slot over.
int txn_wait_idle(txn_t *txn, int kind)
{
    if (!txn || !g_loop || (kind != TXN_WAIT_MODIFY && kind != TXN_WAIT_SHUTDOWN))
        return 0;
    txn_wait_clear(txn);
    txn->core.trigger = K_event_trigger_add(g_loop, trigger_cb, txn_token(txn));
    if (!txn->core.trigger)
        return 0;
    txn->core.trigger_kind = kind;
    g_wait_owner[kind] = txn->core.id;
    return 1;
}

void txn_wait_clear(txn_t *txn)
{
    if (!txn || !txn->core.trigger)
        return;
    K_event_trigger_remove(txn->core.trigger);
    txn->core.trigger = nullptr;
    // The slot may belong to a newer record by now; it is emptied only if it still names this one.
    if (g_wait_owner[txn->core.trigger_kind] == txn->core.id)
        g_wait_owner[txn->core.trigger_kind] = 0;
    txn->core.trigger_kind = 0;
}

// The table is kept by pointer, not copied, so it must stay valid until replaced. The same holds
// for the dialog and undo tables.
void txn_set_owner(const txn_owner_t *owner) { g_owner = owner; }

void txn_set_dialog(const txn_dialog_t *dialog) { g_dialog = dialog; }
void txn_set_destroy_hook(txn_destroy_hook_t hook) { g_destroy_hook = hook; }
void txn_set_server_timeout_hook(txn_timer_hook_t hook) { g_timeout_hook = hook; }

void txn_set_undo_ops(const txn_undo_ops_t *ops) { g_undo_ops = ops; }

const txn_undo_ops_t *txn_undo_ops(void) { return g_undo_ops; }

} // extern "C"
