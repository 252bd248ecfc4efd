// The event-driven face (LK_*) over the connection core.
#include "kalvex/lk.h"

#include <memory>
#include <new>
#include <string>

#include "conn_core.h"
#include "kstd/common.h"

// Wraps the connection core in opaque C handles, checking each handle before a call is passed on.
// A connection handle shares ownership of the core, whose exchange creates the transactions.
// Sending goes from a transaction through its owner's holder back to the core, and events return
// through the listener to the caller's callback; the response getters then read what was stored on
// the transaction. A transaction can outlive its connection: its owner is then null, so sending is
// refused and deleting frees it directly.
struct LK_conn {
    std::shared_ptr<kalvex::Core> core;
    LK_conn_event_cb cb = nullptr;
    void *userdata = nullptr;
};

namespace {

// A transaction handle is the Trans pointer itself under another type, so T and H convert without
// a lookup and null stays null.
kalvex::Trans *T(LK_trans_t *t) { return reinterpret_cast<kalvex::Trans *>(t); }
LK_trans_t *H(kalvex::Trans *t) { return reinterpret_cast<LK_trans_t *>(t); }

kalvex::Core *core_of(kalvex::Trans *t)
{
    // holder is an untyped pointer, so this cast is right only as long as the exchange's holder
    // was set from a Core pointer.
    return t && t->owner ? static_cast<kalvex::Core *>(t->owner->holder) : nullptr;
}

} // namespace

extern "C" {

LK_conn_t *LK_conn_init(K_event_t *loop, LK_conn_event_cb cb, const char *host, uint32_t port)
{
    if (!loop || !cb)
        return nullptr;
    // Until release() at the end, the unique_ptr frees the half-built handle on each early return.
    auto conn = std::unique_ptr<LK_conn>(new (std::nothrow) LK_conn());
    if (!conn)
        return nullptr;
    try {
        conn->core = std::make_shared<kalvex::Core>(loop);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (conn->core->set_server(host, port) != K_OK)
        return nullptr;
    conn->cb = cb;
    LK_conn *raw = conn.get();
    // The listener keeps the plain address, which stays the same when release() hands the object
    // over. cb and userdata are read at each event, so a userdata set later is what the next event
    // passes.
    conn->core->set_listener([raw](int event, kalvex::Trans *t) { raw->cb(raw, raw->userdata, event, H(t)); });
    return conn.release();
}

void LK_conn_destroy(LK_conn_t *conn)
{
    if (!conn)
        return;
    // Closing comes first, while the object the listener points to still exists. The delete then
    // drops only this handle's share of the core, which lives on as long as another shared_ptr
    // holds it.
    conn->core->close();
    delete conn;
}

void LK_conn_set_userdata(LK_conn_t *conn, void *userdata)
{
    if (conn)
        conn->userdata = userdata;
}

void LK_conn_set_iocreate_callback(LK_conn_t *conn, LK_conn_iocreate_cb cb, void *arg)
{
    if (conn)
        conn->core->set_iocreate(cb, arg);
}

int LK_conn_set_tls_cert_files(LK_conn_t *conn, const char *key_file, const char *cert_file)
{
    return conn ? conn->core->set_cert_files(key_file, cert_file) : K_EINVAL;
}

int LK_conn_set_tls_clientctx(LK_conn_t *conn, K_tls_ctx_t *ctx)
{
    if (!conn)
        return K_EINVAL;
    conn->core->set_tls_ctx(ctx);
    return K_OK;
}

int LK_conn_set_idle_timeout(LK_conn_t *conn, uint32_t seconds)
{
    if (!conn)
        return K_EINVAL;
    conn->core->set_idle_timeout(seconds);
    return K_OK;
}

int LK_conn_set_max_answer(LK_conn_t *conn, size_t bytes)
{
    if (!conn)
        return K_EINVAL;
    // A size of 0 is let through and selects kDefaultMaxReply.
    conn->core->exchange().set_max_reply(bytes);
    return K_OK;
}

int LK_conn_set_next_identifier(LK_conn_t *conn, uint64_t identifier)
{
    // Zero is refused because wire_id 0 marks a transaction not yet sent; set_next_wire_id would
    // silently turn it into 1.
    if (!conn || identifier == 0)
        return K_EINVAL;
    conn->core->exchange().set_next_wire_id(identifier);
    return K_OK;
}

int LK_conn_connect(LK_conn_t *conn)
{
    return conn ? conn->core->connect() : K_EINVAL;
}

int LK_conn_status(LK_conn_t *conn)
{
    return conn ? conn->core->status() : LK_CONN_DOWN;
}

const char *LK_conn_error(LK_conn_t *conn)
{
    return conn ? conn->core->error().c_str() : "";
}

int LK_conn_disconnect(LK_conn_t *conn)
{
    if (!conn)
        return K_EINVAL;
    conn->core->disconnect("Disconnected");
    return K_OK;
}

int LK_conn_change_server(LK_conn_t *conn, const char *host, uint32_t port)
{
    return conn ? conn->core->set_server(host, port) : K_EINVAL;
}

LK_trans_t *LK_trans_new(LK_conn_t *conn)
{
    if (!conn)
        return nullptr;
    try {
        // Running out of memory becomes a null handle here, since an exception must not reach a C
        // caller.
        return H(conn->core->exchange().create());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void LK_trans_delete(LK_trans_t *trans)
{
    kalvex::Trans *t = T(trans);
    if (!t)
        return;
    // A transaction still known to an exchange must be freed by it, or its tables would keep a
    // dangling pointer. An orphaned one belongs to the caller.
    if (t->owner)
        t->owner->destroy(t);
    else
        delete t;
}

void LK_trans_set_userdata(LK_trans_t *trans, void *userdata)
{
    if (trans)
        T(trans)->userdata = userdata;
}

void *LK_trans_get_userdata(LK_trans_t *trans)
{
    return trans ? T(trans)->userdata : nullptr;
}

int LK_trans_set_param(LK_trans_t *trans, const char *key, const char *value)
{
    return trans ? T(trans)->set_param(key, value) : K_EINVAL;
}

int LK_trans_send(LK_trans_t *trans)
{
    kalvex::Trans *t = T(trans);
    kalvex::Core *core = core_of(t);
    // Covers a null handle as well as an orphaned transaction, which has no connection left to
    // send on.
    if (!core)
        return K_EINVAL;
    std::string why;
    int rc = core->send(t, &why);
    // Only a failure that came with a reason replaces the connection's error text.
    if (rc != K_OK && !why.empty())
        core->set_error(why);
    return rc;
}

int LK_trans_response_type(LK_trans_t *trans)
{
    return trans ? T(trans)->resp_type : LK_RESPONSE_NONE;
}

const char *LK_trans_response_raw(LK_trans_t *trans, size_t *len)
{
    kalvex::Trans *t = T(trans);
    // The length is cleared before the checks, so a null result comes with length 0.
    if (len)
        *len = 0;
    if (!t || t->resp_type != kalvex::RESP_RAW)
        return nullptr;
    if (len)
        *len = t->raw.size();
    // The pointer refers to the transaction's own string and must not be used after the
    // transaction is deleted.
    return t->raw.c_str();
}

const char *LK_trans_response_param(LK_trans_t *trans, const char *key)
{
    kalvex::Trans *t = T(trans);
    if (!t || !key || t->resp_type != kalvex::RESP_DICT || !t->resp)
        return nullptr;
    return K_hash_dict_get(t->resp.get(), key);
}

const K_hash_dict_t *LK_trans_response_dict(LK_trans_t *trans)
{
    kalvex::Trans *t = T(trans);
    if (!t || t->resp_type != kalvex::RESP_DICT)
        return nullptr;
    return t->resp.get();
}

} // extern "C"
