/* Flows that hand a request to the payment server nearly unchanged
 * (passthrough, passthroughmac) and the one that changes the running
 * server's configuration (modifyconfig), and flows_register_all, which registers every
 * flow of server/flows with the core. Event-loop thread only. */
#ifndef PRAVINE_FLOWS_ADMIN_H
#define PRAVINE_FLOWS_ADMIN_H

#include "kstd/sm.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "Passthrough" and "Passthrough MAC". */
K_state_machine_t *flow_passthrough(void);
K_state_machine_t *flow_passthrough_mac(void);
/* server_params = the request's keys but the p_* ones and "error", with
 * "timeout" "30" when the request names none. */
void passthrough_params(txn_t *txn);
/* The answer as the reply: a raw answer is the reply text alone; otherwise
 * the answer's keys (less tpk, tak, mac, macdata and icc) with SUCCESS when
 * it counted as success, else KALVEX_ERROR. */
void passthrough_result(txn_t *txn);
/* Removes the keys that never leave the server in a reply (tpk, tak, mac,
 * macdata, icc). */
void reply_strip_key_material(K_hash_dict_t *reply);

/* "Modify configuration". (shutdown is the core's flow_shutdown_core, which
 * checks the password with the registered "Check password".) */
K_state_machine_t *flow_modify_config(void);

/* Registers every flow, the merchant-information view, the start-up and
 * shutdown services (payment-server link, merchant cache) and the record
 * hooks with the core. Call once, first thing in main. */
void flows_register_all(void);

#ifdef __cplusplus
}
#endif

#endif
