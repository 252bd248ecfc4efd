// The payment-server link: the process-wide client-library connection, the
// sending state of "Kalvex", its guard timer and the library's events.
//
// Invariant: the client-library transaction in flight carries the record's
// token (txn_token), never its address, and is deleted by whoever ends the
// exchange first: its event, the guard timer, or the record's destroy hook.
// A deleted transaction gets no event, so a late answer never reaches a
// record, live or gone.
#include "pravine/kalvex_link.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kstd/common.h"
#include "kstd/fs.h"
#include "kstd/str.h"
#include "kstd/time.h"
#include "kstd/tls.h"
#include "pravine/config.h"
#include "pravine/flow.h"
#include "pravine/keyed_capture.h"
#include "pravine/log.h"
#include "pravine/names.h"
#include "pravine/process.h"

namespace {

LK_conn_t *g_conn = nullptr;
int g_verify = KALVEX_VERIFY_NONE;
std::string g_cadir; // empty: none
uint32_t g_divisor = 1;
std::string g_override_action; // test seam: this action's guard is g_override_ms
uint64_t g_override_ms = 0;
std::string g_unsendable; // test seam: requests of this action are not taken

// Whether a request handed to the client library can have reached the
// payment server: the library writes it as soon as the connection is up,
// so it can when the connection was up when it was handed over, or has
// come up since (a "connected" event arrives before the failures it
// precedes). A connection that never came up sent nothing.
struct handed {
    uint64_t connects; // g_connects when handed over
    bool up;           // the connection was up then
};
uint64_t g_connects = 0;
std::unordered_map<uint64_t, handed> g_handed; // record id -> its exchange in flight

uint32_t unanswered_outcome(const txn_t *txn, bool answered_something)
{
    auto it = g_handed.find(txn->core.id);
    if (answered_something || it == g_handed.end())
        return KALVEX_OUTCOME_UNKNOWN;
    return it->second.up || g_connects > it->second.connects ? KALVEX_OUTCOME_UNKNOWN : KALVEX_OUTCOME_NOTSENT;
}

void set_response_verbiage(txn_t *txn, const char *text)
{
    K_hash_dict_destroy(txn->exchange.server_response);
    txn->exchange.server_response = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (txn->exchange.server_response)
        K_hash_dict_insert(txn->exchange.server_response, "verbiage", text ? text : "");
}

void io_created(K_io_t *io, void *) { K_io_add_trace(io, log_io_trace, nullptr); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A decimal number, blanks around it allowed; larger than 64 bits
// saturates (the caller clamps). false for anything else.
bool read_unsigned(const char *text, uint64_t *out)
{
    const char *p = text;
    while (is_blank(*p))
        p++;
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    bool saturated = false;
    for (; *p >= '0' && *p <= '9'; p++)
        if (!saturated && (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, *p - '0', &v)))
            saturated = true;
    while (is_blank(*p))
        p++;
    if (*p)
        return false;
    *out = saturated ? UINT64_MAX : v;
    return true;
}

bool short_action(const char *action)
{
    static const char *const names[] = {"chkpwd", "cardtype", "admin", "emvcomplete"};
    if (!action)
        return false;
    for (const char *n : names)
        if (K_str_icmp(action, n) == 0)
            return true;
    return false;
}

int pass(void *, uint32_t *) { return SM_NEXT; }

K_state_machine_t *kalvex_machine(const char *name, const char *send_descr)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_KALVEX, name, 0);
    if (!m)
        return nullptr;
    K_state_machine_t *cleanup = flow_cleanup_kalvex();
    K_state_machine_insert_state(m, 1, STATUS_KALVEX, send_descr, pass, nullptr, nullptr);
    K_state_machine_insert_state(m, 2, STATUS_KALVEX, send_descr, kalvex_trans_send, cleanup, nullptr);
    K_state_machine_insert_state(m, 3, STATUS_KALVEX, "Waiting for response from Kalvex", kalvex_wait_response,
                                 nullptr, nullptr);
    K_state_machine_cleanup_destroy(cleanup);
    return m;
}

} // namespace

extern "C" {

int kalvex_verify_level_parse(const char *value, int *unknown)
{
    if (unknown)
        *unknown = 0;
    if (!value || !*value)
        return KALVEX_VERIFY_NONE;
    static const struct {
        const char *name;
        int level;
    } rows[] = {{"none", KALVEX_VERIFY_NONE}, {"cert", KALVEX_VERIFY_CERT}, {"fuzzy", KALVEX_VERIFY_FUZZY},
                {"full", KALVEX_VERIFY_FULL}};
    for (const auto &r : rows)
        if (K_str_icmp(value, r.name) == 0)
            return r.level;
    // A misspelt level must not quietly switch the check off on a link that
    // carries passwords and card data.
    if (unknown)
        *unknown = 1;
    return KALVEX_VERIFY_FULL;
}

void kalvex_tls_init(void)
{
    g_cadir.clear();
    if (config_status() != CONFIG_USABLE) {
        g_verify = KALVEX_VERIFY_NONE;
        return;
    }
    const char *v = config_get(CONFIG_KALVEX_SSL_CERT_VALIDATE);
    int unknown = 0;
    g_verify = kalvex_verify_level_parse(v, &unknown);
    if (unknown)
        log_msg(LOG_WARN, nullptr, LOG_CAT_K_CONN,
                "kalvex/ssl_cert_validate '%s' is not none, cert, fuzzy or full: the payment server's certificate "
                "is checked in full",
                v);
    if (g_verify == KALVEX_VERIFY_NONE) {
        log_msg(LOG_WARN, nullptr, LOG_CAT_K_CONN,
                "The payment server's certificate is not verified (kalvex/ssl_cert_validate): set it to full");
        return;
    }
    const char *dir = config_get(CONFIG_KALVEX_SSL_CADIR);
    std::string d;
    if (dir && *dir) {
        d = dir;
    } else {
        char *j = K_fs_path_join(process_program_dir(), "caroots");
        d = j ? j : "";
        K_free(j);
    }
    if (!d.empty() && K_fs_is_dir(d.c_str()) && K_fs_readable(d.c_str()))
        g_cadir = d;
    else if (dir && *dir)
        log_msg(LOG_WARN, nullptr, LOG_CAT_K_CONN, "kalvex/ssl_cadir '%s' cannot be read: not used", dir);
}

void kalvex_deinit(void)
{
    LK_conn_destroy(g_conn);
    g_conn = nullptr;
    kalvex_late_clear();
    g_handed.clear();
    g_cadir.clear();
}

LK_conn_t *kalvex_conn(void) { return g_conn; }

int kalvex_conn_set_tls(LK_conn_t *conn)
{
    K_tls_ctx_t *ctx = nullptr;
    int rc = K_tls_client_ctx_create(&ctx, g_verify);
    if (rc == K_OK && !g_cadir.empty())
        rc = K_tls_ctx_set_ca_dir(ctx, g_cadir.c_str());
    if (rc == K_OK)
        rc = LK_conn_set_tls_clientctx(conn, ctx);
    K_tls_ctx_destroy(ctx);
    return rc;
}

LK_conn_t *kalvex_conn_create(char *err, size_t errlen)
{
    if (err && errlen)
        err[0] = 0;
    const char *host = config_get(CONFIG_KALVEX_HOST);
    if (!host)
        host = "";
    const uint32_t port = config_kalvex_port();
    LK_conn_t *conn = LK_conn_init(txn_loop(), kalvex_conn_event, host, port);
    if (!conn) {
        K_snprintf(err, errlen, "Kalvex Connection Failure to: %s:%u:  Invalid host or port", host, port);
        return nullptr;
    }
    LK_conn_set_iocreate_callback(conn, io_created, conn);
    const char *cert = config_get(CONFIG_KALVEX_SSL_AUTH_CERT);
    const char *key = config_get(CONFIG_KALVEX_SSL_AUTH_KEY);
    const bool has_cert = cert && *cert, has_key = key && *key;
    if (has_cert != has_key) {
        K_snprintf(err, errlen,
                   "Kalvex Connection Failure to: %s:%u:  Kalvex auth cert and key must both be set to use SSL cert "
                   "authentication",
                   host, port);
        LK_conn_destroy(conn);
        return nullptr;
    }
    if (has_cert && LK_conn_set_tls_cert_files(conn, key, cert) != K_OK) {
        K_snprintf(err, errlen, "Kalvex Connection Failure to: %s:%u:  %s", host, port, LK_conn_error(conn));
        LK_conn_destroy(conn);
        return nullptr;
    }
    // Without its own context the library would not verify the server:
    // a context that cannot be made stops the link instead.
    if (kalvex_conn_set_tls(conn) != K_OK) {
        K_snprintf(err, errlen, "Kalvex Connection Failure to: %s:%u:  Cannot set up TLS: %s", host, port,
                   K_tls_last_error());
        LK_conn_destroy(conn);
        return nullptr;
    }
    if (!K_str_istrue(config_get(CONFIG_KALVEX_PERSIST_CONN)))
        LK_conn_set_idle_timeout(conn, 30);
    LK_conn_connect(conn);
    return conn;
}

void kalvex_relink(const char *host)
{
    if (!g_conn)
        return;
    // A change of the port alone keeps the configured host.
    const char *h = host && *host ? host : config_get(CONFIG_KALVEX_HOST);
    LK_conn_disconnect(g_conn);
    if (kalvex_conn_set_tls(g_conn) != K_OK)
        log_msg(LOG_FAIL, nullptr, LOG_CAT_K_CONN, "Kalvex TLS settings could not be renewed: %s",
                K_tls_last_error());
    if (LK_conn_change_server(g_conn, h ? h : "", config_kalvex_port()) != K_OK)
        log_msg(LOG_FAIL, nullptr, LOG_CAT_K_CONN, "Kalvex server %s:%u refused; the link keeps its server",
                h ? h : "", config_kalvex_port());
    LK_conn_connect(g_conn);
}

uint64_t kalvex_guard_ms(const char *timeout_value, const char *action, int conn_up, int passthrough)
{
    if (passthrough)
        return 0;
    uint64_t s;
    if (timeout_value) {
        uint64_t t = 0;
        if (!read_unsigned(timeout_value, &t) || t == 0)
            return 0;
        // Clamped before the sum: a time-out of any size fits the guard.
        const uint64_t max_s = KALVEX_GUARD_MAX_MS / 1000;
        s = t > max_s ? max_s : t + 45;
    } else {
        s = short_action(action) ? 5 : 30 + 45;
    }
    if (!conn_up)
        s += 20;
    const uint64_t ms = s * 1000;
    return ms > KALVEX_GUARD_MAX_MS ? KALVEX_GUARD_MAX_MS : ms;
}

void kalvex_set_guard_divisor(uint32_t divisor) { g_divisor = divisor ? divisor : 1; }

uint32_t kalvex_guard_divisor(void) { return g_divisor; }

void kalvex_set_guard_override(const char *action, uint64_t ms)
{
    g_override_action = action && ms ? action : "";
    g_override_ms = ms;
}

void kalvex_set_unsendable(const char *action) { g_unsendable = action ? action : ""; }

uint64_t kalvex_guard_ms_for(const char *timeout_value, const char *action, int conn_up, int passthrough)
{
    const uint64_t guard = kalvex_guard_ms(timeout_value, action, conn_up, passthrough);
    if (guard && !g_override_action.empty() && action && K_str_icmp(action, g_override_action.c_str()) == 0)
        return g_override_ms;
    return guard && guard / g_divisor == 0 ? 1 : guard / g_divisor;
}

int kalvex_trans_send(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (!g_conn) {
        char err[512];
        g_conn = kalvex_conn_create(err, sizeof err);
        if (!g_conn) {
            if (*err)
                log_msg(LOG_FAIL, txn, LOG_CAT_K_CONN, "%s", err);
            log_msg(LOG_FAIL, txn, LOG_CAT_K_CONN, "Failed to create Kalvex connection");
            txn->exchange.send_status = SEND_ERROR;
            txn->guard.send_outcome = KALVEX_OUTCOME_NOTSENT;
            set_response_verbiage(txn, "Failed to create Kalvex connection");
            return SM_ERROR;
        }
    }
    K_hash_dict_destroy(txn->exchange.server_response);
    txn->exchange.server_response = nullptr;
    K_free(txn->exchange.server_raw);
    txn->exchange.server_raw = nullptr;
    kalvex_txn_forget(txn);
    txn->exchange.send_status = SEND_PENDING;
    // Until it is handed to the library, nothing of it has left.
    txn->guard.send_outcome = KALVEX_OUTCOME_NOTSENT;

    K_hash_dict_t *set = K_hash_dict_create(K_HASH_DICT_ICASE);
    if (!set) {
        txn->exchange.send_status = SEND_FAILED;
        set_response_verbiage(txn, "Failed to create Kalvex transaction");
        return SM_ERROR;
    }
    const char *user = txn_req(txn, "username");
    if (user)
        K_hash_dict_insert(set, "username", user);
    char *pw = txn_password(txn);
    if (pw)
        K_hash_dict_insert(set, "password", pw);
    securestore_plain_free(pw);
    K_hash_dict_copy_into(set, txn->exchange.server_params);
    if (txn->dev.device_info)
        K_hash_dict_copy_into(set, txn->dev.device_info);
    if (const K_hash_dict_t *extra = txn_server_extra(txn))
        K_hash_dict_copy_into(set, extra);
    std::string timeout;
    const bool given = K_hash_dict_has(set, "timeout") != 0;
    if (given)
        timeout = K_hash_dict_get(set, "timeout");
    else
        K_hash_dict_insert(set, "timeout", "30");

    LK_trans_t *trans = LK_trans_new(g_conn);
    if (!trans) {
        log_msg(LOG_FAIL, txn, LOG_CAT_K_CONN, "Kalvex trans error: Failed to create Kalvex transaction");
        txn->exchange.send_status = SEND_FAILED;
        set_response_verbiage(txn, "Failed to create Kalvex transaction");
        entry_data_free(set);
        return SM_ERROR;
    }
    LK_trans_set_userdata(trans, txn_token(txn));
    size_t pos = 0;
    const char *k, *v;
    while (K_hash_dict_next(set, &pos, &k, &v))
        LK_trans_set_param(trans, k, v);
    log_dict(LOG_KALVEX, LOG_CAT_K_CONN, "Kalvex request", set);
    const char *set_action = K_hash_dict_get(set, "action");
    const bool unsendable =
        !g_unsendable.empty() && set_action && K_str_icmp(set_action, g_unsendable.c_str()) == 0;
    if (unsendable || LK_trans_send(trans) != K_OK) {
        log_msg(LOG_FAIL, txn, LOG_CAT_K_CONN, "Kalvex trans error: Failed to send transaction to Kalvex (%s)",
                LK_conn_error(g_conn));
        txn->exchange.send_status = SEND_FAILED;
        set_response_verbiage(txn, "Failed to send transaction to Kalvex");
        LK_trans_delete(trans);
        entry_data_free(set);
        return SM_ERROR;
    }
    const std::string action = set_action ? set_action : "";
    const int up = LK_conn_status(g_conn) == LK_CONN_UP;
    // A passthrough's own request waits as long as its point of sale does;
    // the reversal or void pravine sends to take its approval back is
    // pravine's own undo, guarded as every other undo is.
    const char *set_ttid = K_hash_dict_get(set, "ttid");
    const bool own_undo = set_action && (K_str_icmp(set_action, "reversal") == 0 || K_str_icmp(set_action, "void") == 0) &&
                          txn_undo_taken_up(txn, set_ttid);
    const int passthrough = (txn->pos.action & (ACTION_PASSTHROUGH | ACTION_PASSTHROUGHMAC)) != 0 && !own_undo;
    const uint64_t guard =
        kalvex_guard_ms(given ? timeout.c_str() : nullptr, set_action, up, passthrough);
    entry_data_free(set);
    txn->exchange.guard_ends_ms = 0;
    if (K_event_timer_t *timer = guard ? txn_server_timer(txn) : nullptr) {
        log_msg(LOG_KALVEX, txn, LOG_CAT_K_CONN, "Kalvex guard timer %" PRIu64 " ms", guard);
        uint64_t ms = kalvex_guard_ms_for(given ? timeout.c_str() : nullptr, action.c_str(), up, passthrough);
        const uint64_t now = K_time_monotonic_ms();
        // An exchange asked again within an earlier one's guard time: the
        // wait ends when that one's would have.
        if (const uint64_t by = txn->exchange.guard_by_ms)
            ms = by > now ? std::min(ms, by - now) : 1;
        K_event_timer_start(timer, ms);
        txn->exchange.guard_ends_ms = now + ms;
    }
    txn->exchange.server_txn = trans;
    g_handed[txn->core.id] = handed{g_connects, LK_conn_status(g_conn) == LK_CONN_UP};
    txn->guard.send_outcome = KALVEX_OUTCOME_NONE;
    return SM_NEXT;
}

int kalvex_wait_response(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (txn->exchange.send_status == SEND_PENDING)
        return SM_WAIT;
    entry_data_free(txn->exchange.server_params);
    txn->exchange.server_params = K_hash_dict_create(K_HASH_DICT_ICASE);
    return SM_NEXT;
}

int kalvex_response_ok(LK_trans_t *trans)
{
    if (LK_trans_response_type(trans) == LK_RESPONSE_RAW)
        return 1;
    const char *code = LK_trans_response_param(trans, "code");
    return code && (K_str_icmp(code, "success") == 0 || K_str_icmp(code, "auth") == 0);
}

void kalvex_conn_event(LK_conn_t *conn, void *, int event, LK_trans_t *trans)
{
    if (!trans) {
        switch (event) {
        case LK_EVENT_CONNECTED:
            g_connects++;
            log_msg(LOG_INFO, conn, LOG_CAT_K_CONN, "Kalvex Connected");
            break;
        case LK_EVENT_DISCONNECTED:
            log_msg(LOG_INFO, conn, LOG_CAT_K_CONN, "Kalvex disconnect: %s", LK_conn_error(conn));
            break;
        case LK_EVENT_CONN_ERROR: log_msg(LOG_FAIL, conn, LOG_CAT_K_CONN, "Kalvex error: %s", LK_conn_error(conn)); break;
        default: break;
        }
        return;
    }
    if (kalvex_late_event(conn, event, trans))
        return;
    txn_t *txn = txn_from_token(LK_trans_get_userdata(trans));
    if (!txn || txn->exchange.server_txn != trans) {
        // Not the exchange its record waits for: nobody will read it.
        LK_trans_delete(trans);
        return;
    }
    switch (event) {
    case LK_EVENT_ANSWERED: {
        K_event_timer_stop(txn->exchange.server_timer);
        txn->exchange.send_status = kalvex_response_ok(trans) ? SEND_SUCCESS : SEND_FAILED;
        if (LK_trans_response_type(trans) == LK_RESPONSE_RAW) {
            size_t len = 0;
            const char *raw = LK_trans_response_raw(trans, &len);
            txn->exchange.server_raw = K_strndup(raw ? raw : "", len);
            log_msg(LOG_KALVEX, txn, LOG_CAT_K_CONN, "RESP: <%zu bytes>", len);
        } else {
            const K_hash_dict_t *d = LK_trans_response_dict(trans);
            if (d && K_hash_dict_count(d) > 0) {
                txn->exchange.server_response = K_hash_dict_create(K_HASH_DICT_ICASE);
                if (txn->exchange.server_response)
                    K_hash_dict_copy_into(txn->exchange.server_response, d);
                log_dict(LOG_KALVEX, LOG_CAT_K_CONN, "RESP", txn->exchange.server_response);
            }
        }
        break;
    }
    case LK_EVENT_SEND_FAILED:
    case LK_EVENT_BAD_ANSWER:
        K_event_timer_stop(txn->exchange.server_timer);
        log_msg(LOG_FAIL, txn, LOG_CAT_K_CONN, "Kalvex trans error: %s", LK_conn_error(conn));
        txn->exchange.send_status = SEND_ERROR;
        // An answer that could not be read came from the server: the
        // request reached it.
        txn->guard.send_outcome = unanswered_outcome(txn, event == LK_EVENT_BAD_ANSWER);
        set_response_verbiage(txn, LK_conn_error(conn));
        break;
    default:
        return;
    }
    g_handed.erase(txn->core.id);
    LK_trans_delete(trans);
    txn->exchange.server_txn = nullptr;
    txn_queue_run(txn);
}

void kalvex_trans_timeout(txn_t *txn)
{
    if (!txn || !txn->exchange.server_txn || txn->exchange.send_status != SEND_PENDING)
        return;
    log_msg(LOG_WARN, txn, LOG_CAT_K_CONN, "Kalvex transaction timeout");
    K_event_timer_stop(txn->exchange.server_timer);
    txn->exchange.send_status = SEND_ERROR;
    set_response_verbiage(txn, "Transaction timeout");
    if (txn->exchange.server_response)
        K_hash_dict_insert(txn->exchange.server_response, "code", "TIMEOUT");
    txn->exchange.auth_outcome = AUTH_TIMEOUT;
    txn->answer.result = RESULT_KALVEX_ERROR;
    // The request waits in the library while the connection comes up, and
    // would still go out then: a time-out never says "not sent".
    txn->guard.send_outcome = KALVEX_OUTCOME_UNKNOWN;
    // The payment server may still answer a payment: its approval must be
    // taken back, so the keeper waits for it; any other exchange is done.
    auto *trans = static_cast<LK_trans_t *>(txn->exchange.server_txn);
    txn->exchange.server_txn = nullptr;
    g_handed.erase(txn->core.id);
    if (!kalvex_late_keep(txn, trans))
        LK_trans_delete(trans);
    txn_queue_run(txn);
}

void kalvex_txn_forget(txn_t *txn)
{
    if (!txn)
        return;
    g_handed.erase(txn->core.id);
    if (!txn->exchange.server_txn)
        return;
    LK_trans_delete(static_cast<LK_trans_t *>(txn->exchange.server_txn));
    txn->exchange.server_txn = nullptr;
}

K_state_machine_t *flow_kalvex_send(void) { return kalvex_machine("Kalvex", "Sending data to Kalvex"); }

K_state_machine_t *flow_kalvex_send_nofail(void) { return kalvex_machine("Kalvex - no fail", "Sending data"); }

} // extern "C"
