// Payments whose answer the guard timer gave up on. The point of sale has
// been answered TIMEOUT with p_kalvex_outcome "unknown", and its record may
// be gone, but the payment server may still answer: an approval that comes
// now charges a card for a sale the point of sale holds as failed. So the
// client-library transaction of such a payment stays here instead of being
// deleted, with what taking an approval back needs (the credentials, the
// record's extra keys, the chip card's data, whether it is a credit card),
// and a late approval is taken back as the cancel flow would: a reversal
// for a credit card, a void otherwise or when the reversal is not
// accepted or not answered, with the reason TIMEOUT; an undo whose answer is
// lost is judged as the cancel flow judges it (undo_next). The log tells
// each step with the point of sale's ids and amount; the approval itself,
// and an undo after which it stands or may stand, at failure level.
//
// It also takes back the ttid of a payment whose answer did not say what
// became of it (no code, raw text): the point of sale is told the outcome is
// unknown, as for no answer, and nothing says the payment stands.
//
// The same keeper takes back an approval whose answer never reached the
// point of sale (its connection ended with the answer still unsent), with
// the reason DELIVERYFAILURE: the request server keeps what that needs from
// the moment it writes such an answer until its bytes have gone out.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "kstd/common.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "pravine/flow.h"
#include "pravine/flows_txn.h"
#include "pravine/kalvex_link.h"
#include "pravine/keyed_capture.h"
#include "pravine/log.h"
#include "pravine/names.h"
#include "pravine/securestore.h"

namespace {

struct Late {
    std::string who;                  // the point of sale's ids and amount
    std::string user;
    securestore_t *secrets = nullptr; // "password"; "icc", "e_trackdata", "e_id" of a chip card
    K_hash_dict_t *extra = nullptr;   // the record's device_info and extra keys
    bool credit = false;
    std::string ttid;                 // of the late approval
    std::string reason = KALVEX_LATE_REVERSAL_REASON; // the undo's reversal_reason
    const char *what = "Late approval"; // what the log calls it
    bool awaiting = true;             // the payment's answer is awaited, not an undo's
    undo_progress_t undo = {0, 0, 0};
    uint64_t guard_ends = 0;          // when the guard of the undo in flight fires (monotonic ms)
    LK_trans_t *trans = nullptr;
    K_event_timer_t *timer = nullptr; // guard of a reversal or void

    ~Late()
    {
        K_event_timer_remove(timer);
        LK_trans_delete(trans);
        securestore_destroy(secrets);
        K_hash_dict_destroy(extra);
    }
};

std::unordered_map<LK_trans_t *, std::unique_ptr<Late>> g_late;

// A credit card's approval is reversed first, any other voided (as the
// cancel flow does). unsure: nothing says the payment was approved, so an
// undo that does not take it back leaves the outcome unknown.
void undo_starts(Late &l, bool unsure = false)
{
    l.awaiting = false;
    l.undo = undo_progress_t{l.credit ? 0u : 1u, unsure ? 1u : 0u, 0};
}

const char *undo_name(const Late &l) { return undo_exchange_name(&l.undo); }

std::unique_ptr<Late> take(LK_trans_t *trans)
{
    auto it = g_late.find(trans);
    if (it == g_late.end())
        return nullptr;
    std::unique_ptr<Late> l = std::move(it->second);
    g_late.erase(it);
    return l;
}

void undo_judged(std::unique_ptr<Late> l, enum undo_answer answer, const undo_reply_t &got, bool time_left);

// What an exchange that got no answer got: what went wrong.
undo_reply_t no_answer(const char *why, bool may_have_arrived)
{
    return undo_reply_t{0, 0, nullptr, why, nullptr, may_have_arrived ? 1 : 0};
}

void guard_fired(K_event_timer_t *, void *arg)
{
    for (auto &kv : g_late)
        if (kv.second.get() == arg) {
            std::unique_ptr<Late> l = take(kv.first);
            if (!l->awaiting) {
                undo_judged(std::move(l), UNDO_UNANSWERED, no_answer("its guard time ran out", true), false);
                return;
            }
            log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN,
                    "Kalvex gave no answer to the payment within a day: no longer waiting, its outcome stays "
                    "unknown: %s",
                    l->who.c_str());
            return;
        }
}

// Starts the entry's timer for ms (0: none).
void start_timer(Late &l, uint64_t ms)
{
    if (!l.timer)
        l.timer = K_event_timer_add(txn_loop(), guard_fired, &l, K_EVENT_TIMER_ONESHOT);
    if (l.timer && ms)
        K_event_timer_reset(l.timer, ms);
    else if (l.timer)
        K_event_timer_stop(l.timer);
}

// Sends the reversal or void of the approval (l->undo says which); with
// by, its guard ends no later than then (the void asked again).
void send_undo(std::unique_ptr<Late> l, uint64_t by = 0)
{
    LK_trans_delete(l->trans);
    l->trans = nullptr;
    LK_conn_t *conn = kalvex_conn();
    LK_trans_t *trans = conn ? LK_trans_new(conn) : nullptr;
    if (!trans) {
        undo_judged(std::move(l), UNDO_NOT_SENT, no_answer("no connection", false), false);
        return;
    }
    K_hash_dict_t *set = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!set) {
        LK_trans_delete(trans);
        undo_judged(std::move(l), UNDO_NOT_SENT, no_answer("out of memory", false), false);
        return;
    }
    K_hash_dict_insert(set, "username", l->user.c_str());
    size_t pos = 0;
    const char *k;
    char *plain = nullptr;
    securestore_names_t *names = nullptr;
    securestore_names(l->secrets, &names);
    while (securestore_names_next(l->secrets, names, &k, &plain)) {
        K_hash_dict_insert(set, k, plain ? plain : "");
        securestore_plain_free(plain);
        plain = nullptr;
    }
    securestore_names_free(names);
    if (l->extra) {
        const char *v;
        while (K_hash_dict_next(l->extra, &pos, &k, &v))
            K_hash_dict_insert(set, k, v);
    }
    K_hash_dict_insert(set, "action", undo_name(*l));
    K_hash_dict_insert(set, "ttid", l->ttid.c_str());
    K_hash_dict_insert(set, "reversal_reason", l->reason.c_str());
    K_hash_dict_insert(set, "timeout", "30");
    pos = 0;
    const char *v;
    while (K_hash_dict_next(set, &pos, &k, &v))
        LK_trans_set_param(trans, k, v);
    log_dict(LOG_KALVEX, LOG_CAT_K_CONN, "Kalvex request", set);
    entry_data_free(set);
    if (LK_trans_send(trans) != K_OK) {
        LK_trans_delete(trans);
        undo_judged(std::move(l), UNDO_NOT_SENT, no_answer(LK_conn_error(conn), false), false);
        return;
    }
    l->trans = trans;
    uint64_t ms = kalvex_guard_ms_for("30", undo_name(*l), LK_conn_status(conn) == LK_CONN_UP, 0);
    const uint64_t now = K_time_monotonic_ms();
    if (by)
        ms = by > now ? std::min(ms, by - now) : 1;
    l->guard_ends = ms ? now + ms : 0;
    start_timer(*l, ms);
    g_late[trans] = std::move(l);
}

// Goes on with the undo as the answer to its last exchange says (got: what
// it got back, or what went wrong; time_left: that exchange's guard time
// has not run out): a void after a reversal not taken, the void again
// after one whose answer was lost or unread, or the end, told in the log
// (failure level when the approval stands or may stand).
void undo_judged(std::unique_ptr<Late> l, enum undo_answer answer, const undo_reply_t &got, bool time_left)
{
    char why[512];
    undo_answer_text(why, sizeof why, &l->undo, answer, &got);
    const uint64_t ends = l->guard_ends;
    switch (undo_next(&l->undo, answer, time_left)) {
    case UNDO_STEP_VOID:
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN, "%s ttid %s: %s; voiding it: %s", l->what, l->ttid.c_str(), why,
                l->who.c_str());
        send_undo(std::move(l));
        return;
    case UNDO_STEP_ASK_AGAIN:
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN, "%s ttid %s: %s; asking again: %s", l->what, l->ttid.c_str(),
                why, l->who.c_str());
        send_undo(std::move(l), ends);
        return;
    case UNDO_STEP_TAKEN_BACK:
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN, "%s ttid %s taken back: %s: %s", l->what, l->ttid.c_str(), why,
                l->who.c_str());
        return;
    case UNDO_STEP_STANDS:
        log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN, "%s ttid %s: %s: the approval stands at the payment server: %s",
                l->what, l->ttid.c_str(), why, l->who.c_str());
        return;
    case UNDO_STEP_UNKNOWN:
        log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                "%s ttid %s: %s: outcome unknown, the approval may stand; check with Kalvex: %s", l->what,
                l->ttid.c_str(), why, l->who.c_str());
        return;
    }
}

// An answer that does not say what became of the payment (raw text, no
// code), whose ttid may be an approval: taken back as a late approval is,
// with nothing saying that it stands when the undo is refused.
void take_back_unread(std::unique_ptr<Late> l, const char *said, bool late)
{
    undo_starts(*l, true);
    l->what = "Unread payment answer";
    log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
            "Kalvex answered the payment %swithout saying what became of it (%s), ttid %s: the point of sale is told "
            "the outcome is unknown; time-out %s: %s",
            late ? "after its guard time " : "", said, l->ttid.c_str(), undo_name(*l), l->who.c_str());
    send_undo(std::move(l));
}

// The answer to the payment, after the guard gave up on it.
void payment_answered(std::unique_ptr<Late> l, int event, LK_conn_t *conn, LK_trans_t *trans)
{
    if (event != LK_EVENT_ANSWERED) {
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN,
                "Kalvex gave no answer to the payment after its guard time either (%s): its outcome stays unknown: "
                "%s",
                LK_conn_error(conn), l->who.c_str());
        return;
    }
    const bool raw = LK_trans_response_type(trans) == LK_RESPONSE_RAW;
    K_hash_dict_t *answer = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (answer && LK_trans_response_dict(trans))
        K_hash_dict_copy_into(answer, LK_trans_response_dict(trans));
    const char *code = answer ? K_hash_dict_get(answer, "code") : nullptr;
    const char *ttid = answer ? K_hash_dict_get(answer, "ttid") : nullptr;
    const std::string code_text = code ? code : "";
    l->ttid = ttid ? ttid : "";
    entry_data_free(answer);
    if (raw || code_text.empty()) {
        const char *said = raw ? "not key=value" : "no code";
        if (l->ttid.empty()) {
            log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                    "Kalvex answered the payment after its guard time without saying what became of it (%s) and "
                    "without a ttid: its outcome stays unknown; check with Kalvex: %s",
                    said, l->who.c_str());
            return;
        }
        take_back_unread(std::move(l), said, true);
        return;
    }
    if (K_str_icmp(code_text.c_str(), "auth") != 0) {
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN,
                "Kalvex answered the payment after its guard time: not approved (code %s), nothing to take back: %s",
                code_text.c_str(), l->who.c_str());
        return;
    }
    if (l->ttid.empty()) {
        log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                "Kalvex approved the payment after its guard time without a ttid: it cannot be taken back, the "
                "approval stands: %s",
                l->who.c_str());
        return;
    }
    undo_starts(*l);
    log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
            "Kalvex approved the payment after its guard time, ttid %s: the point of sale was answered TIMEOUT; "
            "time-out %s: %s",
            l->ttid.c_str(), undo_name(*l), l->who.c_str());
    send_undo(std::move(l));
}

// What taking back an approval of txn needs (the credentials, the
// record's extra keys, the chip card's data, whether it is a credit card),
// kept apart from the record. NULL when out of memory.
std::unique_ptr<Late> undo_needs(txn_t *txn)
{
    auto l = std::make_unique<Late>();
    char who[1024];
    txn_describe(txn, who, sizeof who);
    l->who = who;
    const char *user = txn_req(txn, "username");
    l->user = user ? user : "";
    l->secrets = securestore_create();
    l->extra = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!l->secrets || !l->extra)
        return nullptr;
    char *pw = txn_password(txn);
    if (pw)
        securestore_put(l->secrets, "password", pw);
    securestore_plain_free(pw);
    // The chip card's data go with an undo, as the cancel flow sends them.
    if (card_has(txn, "icc"))
        for (const char *k : {"icc", "e_trackdata", "e_id"}) {
            char *v = securestore_get_str(txn->card.card_store, k);
            if (v)
                securestore_put(l->secrets, k, v);
            securestore_plain_free(v);
        }
    if (txn->dev.device_info)
        K_hash_dict_copy_into(l->extra, txn->dev.device_info);
    if (const K_hash_dict_t *extra = txn_server_extra(txn))
        K_hash_dict_copy_into(l->extra, extra);
    l->credit = (txn->card.card_class & CARDCLASS_CREDIT) != 0;
    return l;
}

} // namespace

extern "C" {

int kalvex_late_keep(txn_t *txn, LK_trans_t *trans)
{
    if (!txn || !trans || txn->guard.payment_sent != 1)
        return 0;
    std::unique_ptr<Late> l = undo_needs(txn);
    if (!l)
        return 0;
    l->trans = trans;
    LK_trans_set_userdata(trans, nullptr);
    // A payment server that holds the answer keeps the connection up; the
    // wait still ends some day.
    start_timer(*l, KALVEX_GUARD_MAX_MS / kalvex_guard_divisor());
    g_late[trans] = std::move(l);
    return 1;
}

void *kalvex_late_keep_answer(txn_t *txn, const char *ttid)
{
    if (!txn || !ttid || !*ttid)
        return nullptr;
    std::unique_ptr<Late> l = undo_needs(txn);
    if (!l)
        return nullptr;
    l->ttid = ttid;
    l->reason = "DELIVERYFAILURE";
    l->what = "Undelivered approval";
    return l.release();
}

void kalvex_late_answer_gone(void *kept) { delete static_cast<Late *>(kept); }

void kalvex_late_answer_lost(void *kept, const char *why)
{
    std::unique_ptr<Late> l(static_cast<Late *>(kept));
    if (!l)
        return;
    undo_starts(*l);
    log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN, "Approval ttid %s not delivered (%s): %s it: %s", l->ttid.c_str(),
            why && *why ? why : "the connection ended", l->undo.voiding ? "voiding" : "reversing", l->who.c_str());
    send_undo(std::move(l));
}

void kalvex_late_take_back_unread(txn_t *txn, const char *ttid, const char *said)
{
    if (!txn || !ttid || !*ttid)
        return;
    std::unique_ptr<Late> l = undo_needs(txn);
    if (!l) {
        char who[1024];
        txn_describe(txn, who, sizeof who);
        log_msg(LOG_FAIL, txn, LOG_CAT_TRAN,
                "Kalvex answered the payment without saying what became of it, ttid %s: out of memory, it is not "
                "taken back; check with Kalvex: %s",
                ttid, who);
        return;
    }
    l->ttid = ttid;
    take_back_unread(std::move(l), said && *said ? said : "no code", false);
}

int kalvex_late_event(LK_conn_t *conn, int event, LK_trans_t *trans)
{
    std::unique_ptr<Late> l = take(trans);
    if (!l)
        return 0;
    if (l->timer)
        K_event_timer_stop(l->timer);
    if (l->awaiting) {
        payment_answered(std::move(l), event, conn, trans);
        return 1;
    }
    const bool answered = event == LK_EVENT_ANSWERED;
    K_hash_dict_t *said = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (said && answered && LK_trans_response_dict(trans))
        K_hash_dict_copy_into(said, LK_trans_response_dict(trans));
    const char *v = said ? K_hash_dict_get(said, "verbiage") : nullptr;
    // The keeper does not follow the connection's state: an undo it handed
    // over may have reached the payment server.
    const undo_reply_t got = {answered ? 1 : 0,
                              answered && LK_trans_response_type(trans) == LK_RESPONSE_RAW ? 1 : 0,
                              said ? K_hash_dict_get(said, "code") : nullptr,
                              answered ? v : LK_conn_error(conn),
                              said ? K_hash_dict_get(said, "ttid") : nullptr,
                              1};
    const enum undo_answer answer = undo_answer_of(&got, l->ttid.c_str());
    const bool time_left = !l->guard_ends || K_time_monotonic_ms() < l->guard_ends;
    undo_judged(std::move(l), answer, got, time_left);
    entry_data_free(said);
    return 1;
}

size_t kalvex_late_count(void) { return g_late.size(); }

size_t kalvex_late_undos(void)
{
    size_t n = 0;
    for (const auto &kv : g_late)
        n += !kv.second->awaiting;
    return n;
}

void kalvex_late_log(const char *why)
{
    for (auto &kv : g_late) {
        const Late &l = *kv.second;
        if (l.awaiting)
            log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                    "%s: payment answered TIMEOUT, Kalvex may still approve it: %s", why ? why : "Ending",
                    l.who.c_str());
        else
            log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                    "%s: %s ttid %s: the %s is unanswered: outcome unknown, the approval may stand; check with "
                    "Kalvex: %s",
                    why ? why : "Ending", l.what, l.ttid.c_str(), undo_name(l), l.who.c_str());
    }
}

void kalvex_late_clear(void)
{
    kalvex_late_log("Ending");
    g_late.clear();
}

} // extern "C"
