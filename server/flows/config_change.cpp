// modifyconfig: points the server at another payment-server host or port
// and changes the default idle message, once the caller's payment-server
// password is checked and it is the only live transaction; while it is
// pending the request server parks new work. (shutdown is the core's own
// flow, flow_shutdown_core, which checks the password with the flow
// registered for it.)
//
// Invariant: the modify-pending mark belongs to the modifyconfig that set it
// and is cleared by that one alone, however it ends (done, refused,
// canceled because its connection went away), and the parked requests are
// released with it.
#include <cstdint>
#include <cstring>

#include "kstd/common.h"
#include "kstd/str.h"
#include "pravine/config.h"
#include "pravine/flow.h"
#include "pravine/flows_admin.h"
#include "pravine/kalvex_link.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"
#include "pravine/reqserver.h"

namespace {

// The states of flow_modify_config().
enum : uint32_t {
    MC_MODIFY_BEGIN = 1,
    MC_CHECK_PASSWORD = 2,
    MC_MODIFY_APPLY = 3,
    MC_MODIFY_DONE = 4,
    MC_MODIFY_FAILED = 5,
};

uint64_t g_modify_owner = 0; // id of the record that holds the pending mark

void release_task(K_event_t *, void *) { reqserver_release_waiting(); }

// Clears the pending mark when txn holds it and lets the parked requests
// run, after the current answer has gone out.
void modify_release(txn_t *txn)
{
    if (!g_modify_owner || g_modify_owner != txn->core.id)
        return;
    g_modify_owner = 0;
    reqserver_set_modify_pending(0);
    if (txn_loop())
        K_event_queue_task(txn_loop(), release_task, nullptr);
}

// A setting of the request: slash form, else dot form; NULL when absent.
const char *setting(const txn_t *txn, uint32_t id)
{
    const char *v = txn_req(txn, config_key_name(id));
    return v ? v : txn_req(txn, config_key_dotname(id));
}

// Host and port count as given when not empty; the idle message when
// present (an empty one removes it).
const char *given(const txn_t *txn, uint32_t id)
{
    const char *v = setting(txn, id);
    if (id != CONFIG_PRAVINE_IDLE_MESSAGE && v && !*v)
        return nullptr;
    return v;
}

bool has_control(const char *s)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); p && *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return true;
    return false;
}

int modify_begin(void *data, uint32_t *)
{
    txn_t *txn = flow_txn(data);
    if (reqserver_modify_pending()) {
        txn_set_result_msg(txn, RESULT_PENDING_TRAN, "Modify config operation already pending.");
        return SM_ERROR;
    }
    const char *lo = config_get(CONFIG_PRAVINE_LOCALONLY);
    if (lo && *lo && !K_str_istrue(lo)) {
        txn_set_result_msg(txn, RESULT_INVALID_USE, "Modify config operation only allowed when listening locally");
        return SM_ERROR;
    }
    const char *secret = config_get(CONFIG_PRAVINE_SHAREDSECRET);
    if (!secret || !*secret) {
        txn_set_result_msg(txn, RESULT_INVALID_USE, "Modify config operation only allowed when shared secret is set");
        return SM_ERROR;
    }
    // Settings go into the INI file and onto the link: a line break or any
    // other control character in them is refused, never written.
    const uint32_t ids[] = {CONFIG_KALVEX_HOST, CONFIG_KALVEX_PORT, CONFIG_PRAVINE_IDLE_MESSAGE};
    for (uint32_t id : ids)
        if (has_control(setting(txn, id))) {
            txn_set_result_msg(txn, RESULT_INVALID_PARAM, "Invalid parameter: %s", config_key_name(id));
            return SM_ERROR;
        }
    reqserver_set_modify_pending(1);
    g_modify_owner = txn->core.id;
    return SM_NEXT;
}

// A password the payment server refused stops the change; one it could not
// judge (not reached, timed out, no connection) lets it go ahead.
int modify_password_post(void *data, int sub_status, uint32_t *next)
{
    if (sub_status != SM_DONE && flow_txn(data)->exchange.send_status != SEND_ERROR)
        *next = MC_MODIFY_FAILED;
    return SM_NEXT;
}

int modify_apply(void *data, uint32_t *next)
{
    txn_t *txn = flow_txn(data);
    txn_wait_clear(txn);
    if (!txn_only_one_left()) {
        if (!txn_wait_idle(txn, TXN_WAIT_MODIFY)) {
            txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Modify config could not wait for the running transactions");
            *next = MC_MODIFY_FAILED;
            return SM_NEXT;
        }
        return SM_WAIT;
    }
    const char *host = given(txn, CONFIG_KALVEX_HOST);
    const char *port = given(txn, CONFIG_KALVEX_PORT);
    const char *idle = given(txn, CONFIG_PRAVINE_IDLE_MESSAGE);
    if (port) {
        uint64_t p = 0;
        if (K_str_to_uint64(port, 10, &p) != K_OK || p == 0 || p > 65535) {
            txn_set_result_msg(txn, RESULT_INVALID_USE, "Kalvex port (%s) is invalid", port);
            *next = MC_MODIFY_FAILED;
            return SM_NEXT;
        }
        config_set_kalvex_port(static_cast<uint32_t>(p));
    }
    if (!host && !port && !idle) {
        txn_set_result_msg(txn, RESULT_SUCCESS, "Configuration modified");
        return SM_NEXT;
    }
    config_save_disable();
    if (host)
        config_set(CONFIG_KALVEX_HOST, host);
    if (port)
        config_set(CONFIG_KALVEX_PORT, port);
    if (idle)
        config_set(CONFIG_PRAVINE_IDLE_MESSAGE, idle);
    config_save_enable();
    if (host || port) {
        merchinfo_cache_reset();
        kalvex_relink(host);
    }
    txn_set_result_msg(txn, RESULT_SUCCESS, "Configuration modified");
    return SM_NEXT;
}

int modify_done(void *data, uint32_t *)
{
    modify_release(flow_txn(data));
    return SM_DONE;
}

int modify_failed(void *data, uint32_t *)
{
    modify_release(flow_txn(data));
    return SM_ERROR;
}

int modify_cleanup(void *data, int, uint32_t *)
{
    modify_release(flow_txn(data));
    return SM_NEXT;
}

} // namespace

extern "C" {

K_state_machine_t *flow_modify_config(void)
{
    K_state_machine_t *m = K_state_machine_create(STATUS_WORKING, "Modify configuration", 0);
    if (!m)
        return nullptr;
    K_state_machine_t *cleanup = K_state_machine_cleanup_create(STATUS_WORKING, "Modify configuration", 0);
    if (cleanup)
        K_state_machine_cleanup_insert_state(cleanup, 1, STATUS_WORKING, "Modifying configuration", modify_cleanup,
                                             nullptr, nullptr);
    K_state_machine_insert_state(m, MC_MODIFY_BEGIN, STATUS_WORKING, "Attempting configuration modification", modify_begin, cleanup,
                                 nullptr);
    K_state_machine_cleanup_destroy(cleanup);
    flow_insert_sub(m, MC_CHECK_PASSWORD, STATUS_WORKING, "Checking password", flow_check_password(), nullptr, modify_password_post);
    K_state_machine_insert_state(m, MC_MODIFY_APPLY, STATUS_WORKING, "Modifying configuration", modify_apply, nullptr, nullptr);
    K_state_machine_insert_state(m, MC_MODIFY_DONE, STATUS_WORKING, "Modifying configuration", modify_done, nullptr, nullptr);
    K_state_machine_insert_state(m, MC_MODIFY_FAILED, STATUS_WORKING, "Modifying configuration", modify_failed, nullptr, nullptr);
    return m;
}

} // extern "C"
