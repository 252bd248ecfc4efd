/* The four actions on an outstanding transaction, found by p_id and touched
 * only with the same username and password: status, cancel, devicepolemsg
 * and txnfinish. Each answers the requesting record at once, except an
 * accepted txnfinish, whose answer comes from the resumed transaction. */
#ifndef PRAVINE_OUTSTANDING_H
#define PRAVINE_OUTSTANDING_H

#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

txn_t *txn_find_outstanding(txn_t *req);
void txn_status_reply(txn_t *req);
void txn_cancel_request(txn_t *req);
void txn_pole_message(txn_t *req);
void txn_finish_request(txn_t *req);

#ifdef __cplusplus
}
#endif

#endif
