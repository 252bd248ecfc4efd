// Payments whose answer the guard timer gave up on. The point of sale has
// been answered TIMEOUT with p_kalvex_outcome "unknown", and its record may
// be gone, but the payment server may still answer: an approval that comes
// now charges a card for a sale the point of sale holds as failed. So the
// client-library transaction of such a payment stays here instead of being
// deleted, with what taking an approval back needs (the credentials, the
// record's extra keys, the chip card's data, whether it is a credit card),
// and a late approval is taken back as the cancel flow would: a reversal
// for a credit card, a void otherwise or when the reversal is not
// accepted, with the reason TIMEOUT. The log tells each step with the
// point of sale's ids and amount; the approval itself and an undo that
// fails at failure level.
//
// The same keeper takes back an approval whose answer never reached the
// point of sale (its connection ended with the answer still unsent), with
// the reason DELIVERYFAILURE: the request server keeps what that needs from
// the moment it writes such an answer until its bytes have gone out.
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/flow.h"
#include "pravine/flows_txn.h"
#include "pravine/kalvex_link.h"
#include "pravine/keyed_capture.h"
#include "pravine/log.h"
#include "pravine/names.h"
#include "pravine/securestore.h"

namespace {

enum class Stage { awaiting, reversal, voiding };

struct Late {
    std::string who;                  // the point of sale's ids and amount
    std::string user;
    securestore_t *secrets = nullptr; // "password"; "icc", "e_trackdata", "e_id" of a chip card
    K_hash_dict_t *extra = nullptr;   // the record's device_info and extra keys
    bool credit = false;
    std::string ttid;                 // of the late approval
    std::string reason = KALVEX_LATE_REVERSAL_REASON; // the undo's reversal_reason
    Stage stage = Stage::awaiting;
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

// A credit card's approval is reversed, any other voided (as the cancel
// flow does).
Stage undo_for(const Late &l) { return l.credit ? Stage::reversal : Stage::voiding; }

const char *undo_name(Stage s) { return s == Stage::reversal ? "reversal" : "void"; }

std::unique_ptr<Late> take(LK_trans_t *trans)
{
    auto it = g_late.find(trans);
    if (it == g_late.end())
        return nullptr;
    std::unique_ptr<Late> l = std::move(it->second);
    g_late.erase(it);
    return l;
}

void undo_failed(std::unique_ptr<Late> l, const std::string &why);

void guard_fired(K_event_timer_t *, void *arg)
{
    for (auto &kv : g_late)
        if (kv.second.get() == arg) {
            std::unique_ptr<Late> l = take(kv.first);
            if (l->stage != Stage::awaiting) {
                undo_failed(std::move(l), "not answered");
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

// Sends the reversal or void of the late approval (stage says which).
void send_undo(std::unique_ptr<Late> l, Stage stage)
{
    l->stage = stage;
    LK_trans_delete(l->trans);
    l->trans = nullptr;
    LK_conn_t *conn = kalvex_conn();
    LK_trans_t *trans = conn ? LK_trans_new(conn) : nullptr;
    if (!trans) {
        undo_failed(std::move(l), "could not be sent");
        return;
    }
    K_hash_dict_t *set = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!set) {
        LK_trans_delete(trans);
        undo_failed(std::move(l), "could not be sent");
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
    K_hash_dict_insert(set, "action", undo_name(stage));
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
        undo_failed(std::move(l), std::string("could not be sent: ") + LK_conn_error(conn));
        return;
    }
    l->trans = trans;
    start_timer(*l, kalvex_guard_ms_for("30", undo_name(stage), LK_conn_status(conn) == LK_CONN_UP, 0));
    g_late[trans] = std::move(l);
}

// A reversal that was not accepted is followed by a void; a void that was
// not, leaves the approval standing.
void undo_failed(std::unique_ptr<Late> l, const std::string &why)
{
    if (l->stage == Stage::reversal) {
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN, "Reversal of the late approval ttid %s %s; voiding it: %s",
                l->ttid.c_str(), why.c_str(), l->who.c_str());
        send_undo(std::move(l), Stage::voiding);
        return;
    }
    log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
            "Late approval ttid %s: the void %s: the approval stands at the payment server: %s", l->ttid.c_str(),
            why.c_str(), l->who.c_str());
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
    K_hash_dict_t *answer = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (answer && LK_trans_response_dict(trans))
        K_hash_dict_copy_into(answer, LK_trans_response_dict(trans));
    const char *code = answer ? K_hash_dict_get(answer, "code") : nullptr;
    const char *ttid = answer ? K_hash_dict_get(answer, "ttid") : nullptr;
    const std::string code_text = code ? code : "";
    l->ttid = ttid ? ttid : "";
    entry_data_free(answer);
    if (K_str_icmp(code_text.c_str(), "auth") != 0) {
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN,
                "Kalvex answered the payment after its guard time: not approved (code %s), nothing to take back: %s",
                code_text.empty() ? "none" : code_text.c_str(), l->who.c_str());
        return;
    }
    if (l->ttid.empty()) {
        log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                "Kalvex approved the payment after its guard time without a ttid: it cannot be taken back, the "
                "approval stands: %s",
                l->who.c_str());
        return;
    }
    const Stage undo = undo_for(*l);
    log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
            "Kalvex approved the payment after its guard time, ttid %s: the point of sale was answered TIMEOUT; "
            "time-out %s: %s",
            l->ttid.c_str(), undo_name(undo), l->who.c_str());
    send_undo(std::move(l), undo);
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
    return l.release();
}

void kalvex_late_answer_gone(void *kept) { delete static_cast<Late *>(kept); }

void kalvex_late_answer_lost(void *kept, const char *why)
{
    std::unique_ptr<Late> l(static_cast<Late *>(kept));
    if (!l)
        return;
    const Stage undo = undo_for(*l);
    log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN, "Approval ttid %s not delivered (%s): %s it: %s", l->ttid.c_str(),
            why && *why ? why : "the connection ended", undo == Stage::reversal ? "reversing" : "voiding",
            l->who.c_str());
    send_undo(std::move(l), undo);
}

int kalvex_late_event(LK_conn_t *conn, int event, LK_trans_t *trans)
{
    std::unique_ptr<Late> l = take(trans);
    if (!l)
        return 0;
    if (l->timer)
        K_event_timer_stop(l->timer);
    if (l->stage == Stage::awaiting) {
        payment_answered(std::move(l), event, conn, trans);
        return 1;
    }
    if (event == LK_EVENT_ANSWERED && kalvex_response_ok(trans)) {
        log_msg(LOG_WARN, nullptr, LOG_CAT_TRAN, "Late approval ttid %s taken back: %s accepted: %s", l->ttid.c_str(),
                undo_name(l->stage), l->who.c_str());
        return 1;
    }
    std::string why = "not accepted";
    if (event != LK_EVENT_ANSWERED) {
        why = std::string("not answered (") + LK_conn_error(conn) + ")";
    } else if (const char *v = LK_trans_response_param(trans, "verbiage")) {
        why += std::string(": ") + v;
    }
    undo_failed(std::move(l), why);
    return 1;
}

size_t kalvex_late_count(void) { return g_late.size(); }

size_t kalvex_late_undos(void)
{
    size_t n = 0;
    for (const auto &kv : g_late)
        n += kv.second->stage != Stage::awaiting;
    return n;
}

void kalvex_late_log(const char *why)
{
    for (auto &kv : g_late) {
        const Late &l = *kv.second;
        if (l.stage == Stage::awaiting)
            log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                    "%s: payment answered TIMEOUT, Kalvex may still approve it: %s", why ? why : "Ending",
                    l.who.c_str());
        else
            log_msg(LOG_FAIL, nullptr, LOG_CAT_TRAN,
                    "%s: the %s of the late approval ttid %s is unanswered: the approval may stand: %s",
                    why ? why : "Ending", undo_name(l.stage), l.ttid.c_str(), l.who.c_str());
    }
}

void kalvex_late_clear(void)
{
    kalvex_late_log("Ending");
    g_late.clear();
}

} // extern "C"
