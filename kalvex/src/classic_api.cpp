// The classic polling face (K_*): each connection gets a connection core on
// a small event loop of its own, which K_Monitor drives on the caller's
// thread; the TLS context is shared by all of them.
#include "kalvex/kclassic.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "conn_core.h"
#include "kstd/common.h"
#include "kstd/thread.h"

// One polling connection: its private event loop, the core that works on that loop, and two flags
// owned by this layer. The loop is a plain pointer, so whoever tears the struct down must release
// the core first and destroy the loop after it.
struct K_CONN {
    K_event_t *loop = nullptr;
    std::shared_ptr<kalvex::Core> core;
    bool blocking = false;
    bool server_set = false;
};

namespace {

// The engine: one client context without verification for every connection.
std::mutex g_engine_mutex;
// Guarded by g_engine_mutex. Holds one reference of its own, and stays null until the first caller
// needs a context.
K_tls_ctx_t *g_engine_ctx = nullptr;

// Creates the shared context on first use and returns an additional reference, which the caller
// must give back with K_tls_ctx_destroy. The reference is taken while the lock is held, so
// K_DestroyEngine cannot drop the context between the check and the count.
K_tls_ctx_t *engine_ctx_ref()
{
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    if (!g_engine_ctx)
        g_engine_ctx = kalvex::default_ctx_ref();
    return K_tls_ctx_ref(g_engine_ctx);
}

// Ids come from the caller as signed numbers. Zero and negatives are refused before the cast,
// which would otherwise turn -1 into a huge unsigned handle.
kalvex::Trans *find(K_CONN *conn, long id)
{
    if (!conn || id <= 0)
        return nullptr;
    return conn->core->exchange().find(static_cast<uint64_t>(id));
}

// Runs the connection's loop until pred holds (the core always gets there:
// connects, handshakes and losses all end).
template <class Pred>
void drive_until(K_CONN *conn, Pred pred)
{
    // The condition is tested before the loop runs, so a state already reached returns without
    // waiting. Each round waits at most 100 ms before testing again.
    while (!pred())
        K_event_run_once(conn->loop, 100);
}

} // namespace

extern "C" {

int K_InitEngine_ex(int mode)
{
    (void)mode;
    // Taking a reference and dropping it at once leaves the context alive through the global one.
    // Afterwards ctx is only compared with null, never dereferenced.
    K_tls_ctx_t *ctx = engine_ctx_ref();
    K_tls_ctx_destroy(ctx);
    return ctx ? 1 : 0;
}

void K_DestroyEngine(void)
{
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    K_tls_ctx_destroy(g_engine_ctx);
    g_engine_ctx = nullptr;
}

int K_InitConn(K_CONN **conn)
{
    if (!conn)
        return 0;
    *conn = nullptr;
    // The unique_ptr frees the struct on each early return but knows nothing of the loop, which is
    // why the catch block destroys the loop by hand.
    auto c = std::unique_ptr<K_CONN>(new (std::nothrow) K_CONN());
    if (!c)
        return 0;
    c->loop = K_event_create(0);
    if (!c->loop)
        return 0;
    try {
        c->core = std::make_shared<kalvex::Core>(c->loop);
    } catch (const std::bad_alloc &) {
        K_event_destroy(c->loop);
        return 0;
    }
    K_tls_ctx_t *ctx = engine_ctx_ref();
    c->core->set_tls_ctx(ctx);
    K_tls_ctx_destroy(ctx);
    *conn = c.release();
    return 1;
}

void K_DestroyConn(K_CONN *conn)
{
    if (!conn)
        return;
    // The order matters: transactions go first, then the connection closes, and one poll runs the
    // work this leaves on the loop. Only then is the core released, and the loop it points to
    // destroyed last.
    conn->core->exchange().destroy_all();
    conn->core->close();
    K_event_poll(conn->loop); // lets the closed connection let go of the loop
    conn->core.reset();
    K_event_destroy(conn->loop);
    delete conn;
}

int K_SetSSL(K_CONN *conn, const char *host, unsigned short port)
{
    if (!conn)
        return 0;
    if (conn->core->set_server(host, port) != K_OK) {
        conn->core->set_error("Invalid host or port");
        return 0;
    }
    conn->server_set = true;
    return 1;
}

int K_SetSSLCAFile(K_CONN *conn, const char *cafile, int verify_level)
{
    if (!conn)
        return 0;
    // A fresh context is built aside and handed to the core only once complete, so a failure
    // leaves the connection with the context it had.
    K_tls_ctx_t *ctx = nullptr;
    int rc = K_tls_client_ctx_create(&ctx, verify_level);
    if (rc == K_OK && cafile && *cafile)
        rc = K_tls_ctx_set_ca_file(ctx, cafile);
    if (rc != K_OK) {
        conn->core->set_error(std::string("Cannot set up TLS verification: ") + K_tls_last_error());
        K_tls_ctx_destroy(ctx);
        return 0;
    }
    conn->core->set_tls_ctx(ctx);
    K_tls_ctx_destroy(ctx);
    return 1;
}

int K_SetBlocking(K_CONN *conn, int blocking)
{
    if (!conn)
        return 0;
    conn->blocking = blocking != 0;
    return 1;
}

int K_Connect(K_CONN *conn)
{
    if (!conn)
        return 0;
    if (!conn->server_set) {
        conn->core->set_error("No server set (K_SetSSL)");
        return 0;
    }
    if (conn->core->connect() != K_OK)
        return 0;
    kalvex::Core *core = conn->core.get();
    // Leaving the connecting state ends the wait either way; the status read afterwards tells
    // success from failure.
    drive_until(conn, [core] { return core->status() != kalvex::CONN_CONNECTING; });
    return core->status() == kalvex::CONN_UP ? 1 : 0;
}

const char *K_ConnectionError(K_CONN *conn)
{
    return conn ? conn->core->error().c_str() : "";
}

long K_TransNew(K_CONN *conn)
{
    if (!conn)
        return 0;
    try {
        kalvex::Trans *t = conn->core->exchange().create();
        return t ? static_cast<long>(t->handle) : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int K_TransKeyVal(K_CONN *conn, long id, const char *key, const char *value)
{
    kalvex::Trans *t = find(conn, id);
    if (!t)
        return 0;
    if (t->set_param(key, value) != K_OK) {
        // An empty refusal text means the pair itself was not at fault, so the message says the
        // transaction was already sent.
        conn->core->set_error(t->refused.empty() ? std::string("The transaction was sent already") : t->refused);
        return 0;
    }
    return 1;
}

int K_TransSend(K_CONN *conn, long id)
{
    kalvex::Trans *t = find(conn, id);
    if (!t)
        return 0;
    std::string why;
    if (conn->core->send(t, &why) != K_OK) {
        conn->core->set_error(why);
        return 0;
    }
    // The wait ends on an answer or on a failure, and both return 1. A blocking caller still has
    // to ask K_CheckStatus which of the two happened.
    if (conn->blocking)
        drive_until(conn, [t] { return t->state != kalvex::TState::Sent; });
    return 1;
}

int K_DeleteTrans(K_CONN *conn, long id)
{
    kalvex::Trans *t = find(conn, id);
    if (!t)
        return 0;
    conn->core->exchange().destroy(t);
    return 1;
}

int K_CheckStatus(K_CONN *conn, long id)
{
    kalvex::Trans *t = find(conn, id);
    if (!t)
        return K_TRANS_UNSENT;
    switch (t->state) {
    case kalvex::TState::Sent:
        return K_TRANS_PENDING;
    case kalvex::TState::Answered:
        return K_TRANS_ANSWERED;
    case kalvex::TState::Failed:
        return K_TRANS_FAILED;
    default:
        return K_TRANS_UNSENT;
    }
}

int K_Monitor_ex(K_CONN *conn, long usec)
{
    if (!conn)
        return 0;
    // Counted before the loop runs, so an answer completed during this call shows up as a
    // difference even if the connection is down by the end.
    const uint64_t before = conn->core->exchange().answers();
    if (usec > 0) {
        // Rounds up to whole milliseconds so that a short wait does not become zero: 1 usec gives
        // 1 ms, 1500 usec gives 2 ms. The wait is capped at one hour.
        uint32_t ms = static_cast<uint32_t>(std::min<long>((usec + 999) / 1000, 60L * 60 * 1000));
        K_event_run_once(conn->loop, ms);
    }
    K_event_poll(conn->loop);
    const bool answered = conn->core->exchange().answers() != before;
    return conn->core->status() != kalvex::CONN_DOWN || answered ? 1 : 0;
}

int K_Monitor(K_CONN *conn)
{
    return K_Monitor_ex(conn, 0);
}

void K_uwait(long usec)
{
    if (usec > 0)
        K_usleep(static_cast<uint64_t>(usec));
}

int K_IsCommaDelimited(K_CONN *conn, long id)
{
    kalvex::Trans *t = find(conn, id);
    return t && t->resp_type == kalvex::RESP_RAW ? 1 : 0;
}

const char *K_GetCommaDelimited(K_CONN *conn, long id)
{
    kalvex::Trans *t = find(conn, id);
    return t && t->resp_type == kalvex::RESP_RAW ? t->raw.c_str() : nullptr;
}

int K_ParseCommaDelimited(K_CONN *conn, long id)
{
    kalvex::Trans *t = find(conn, id);
    if (!t || t->resp_type != kalvex::RESP_RAW)
        return 0;
    // Parsing again keeps the existing table, so cell pointers already handed out stay valid.
    if (t->csv)
        return 1;
    K_csv_t *csv = nullptr;
    char err[256];
    if (K_csv_parse_ex(t->raw.data(), t->raw.size(), ',', '"', K_CSV_HEADER, &csv, err, sizeof err) != K_OK) {
        conn->core->set_error(std::string("Cannot parse the CSV answer: ") + err);
        return 0;
    }
    t->csv.reset(csv);
    return 1;
}

long K_NumRows(K_CONN *conn, long id)
{
    kalvex::Trans *t = find(conn, id);
    return t && t->csv ? static_cast<long>(K_csv_rows(t->csv.get())) : 0;
}

const char *K_GetCell(K_CONN *conn, long id, const char *column, long row)
{
    kalvex::Trans *t = find(conn, id);
    // A negative row must be caught here, before the cast to size_t makes it a very large index.
    if (!t || !t->csv || !column || row < 0)
        return nullptr;
    return K_csv_cell_by_name(t->csv.get(), static_cast<size_t>(row), column);
}

const char *K_ResponseParam(K_CONN *conn, long id, const char *key)
{
    kalvex::Trans *t = find(conn, id);
    if (!t || !key || t->resp_type != kalvex::RESP_DICT || !t->resp)
        return nullptr;
    return K_hash_dict_get(t->resp.get(), key);
}

char **K_ResponseKeys(K_CONN *conn, long id, int *count)
{
    // Cleared first, so every NULL return below leaves the count at 0.
    if (count)
        *count = 0;
    kalvex::Trans *t = find(conn, id);
    if (!t || t->resp_type != kalvex::RESP_DICT || !t->resp || K_hash_dict_count(t->resp.get()) == 0)
        return nullptr;
    const size_t n = K_hash_dict_count(t->resp.get());
    char **keys = static_cast<char **>(K_calloc(n, sizeof(char *)));
    if (!keys)
        return nullptr;
    size_t pos = 0, i = 0;
    const char *k, *v;
    // The bound on i keeps the copies within the n slots allocated. Each key is duplicated, so the
    // list outlives the transaction.
    while (i < n && K_hash_dict_next(t->resp.get(), &pos, &k, &v)) {
        keys[i] = K_strdup(k);
        if (!keys[i]) {
            // Only the i keys copied so far are released, together with the array.
            K_FreeResponseKeys(keys, static_cast<int>(i));
            return nullptr;
        }
        i++;
    }
    if (count)
        *count = static_cast<int>(i);
    return keys;
}

void K_FreeResponseKeys(char **keys, int count)
{
    if (!keys)
        return;
    for (int i = 0; i < count; i++)
        K_free(keys[i]);
    K_free(keys);
}

} // extern "C"
