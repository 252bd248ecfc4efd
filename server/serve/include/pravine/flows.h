/* Where the transaction flows plug into the server core.
 *
 * A flow is a state machine built by a builder function; the core owns what
 * a builder returns. The flows register their builders once at start-up,
 * before the first request (flows_register_all in server/flows/ is the
 * place; the test build registers its own from app/testseam.cpp):
 *
 *   - flow_register_slot(FLOW_SLOT_CHECK_PASSWORD, flow_check_password) and
 *     the other slots: the sub-machines of "Verify requested action"
 *     (password, merchant information, ttid card type, device, dialog),
 *     the cancel flow, "Done with device", and the configuration change and
 *     shutdown flows (the core registers a shutdown flow of its own that a
 *     registration replaces);
 *   - flow_register_action(ACTION_CARDREQUEST, flow_card_request) and so on:
 *     the action's flow that "Verify requested action" chooses in its last
 *     state; txnrequest and txnstart use FLOW_SLOT_TRANSACTION and
 *     FLOW_SLOT_TRANSACTION_GUI instead (chosen by device and flags);
 *   - flows_set_merch_ops (pravine/merch.h, the record's): what the
 *     checks read of the merchant information that the
 *     merchant-information flow hangs on txn->flow.merchinfo (card classes,
 *     permitted actions, industry, features);
 *   - flows_set_services: the flows' process-wide services, started and
 *     stopped with the server.
 *
 * A request whose action needs a flow that is not registered is answered at
 * once with INTERNAL_ERROR "Action not supported by this build: <action>". */
#ifndef PRAVINE_FLOWS_H
#define PRAVINE_FLOWS_H

#include <stddef.h>
#include <stdint.h>

#include "kstd/sm.h"
#include "pravine/merch.h"
#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef K_state_machine_t *(*flow_builder_t)(void);

enum flow_slot {
    FLOW_SLOT_CHECK_PASSWORD = 0, /* "Check password"                          */
    FLOW_SLOT_MERCHANT_INFO,      /* merchant information for Verify state 3   */
    FLOW_SLOT_CARDTYPE_TTID,      /* "Card type TTID", Verify state 6          */
    FLOW_SLOT_VERIFY_DEVICE,      /* Verify state 14                           */
    FLOW_SLOT_VERIFY_GUI,         /* Verify state 15                           */
    FLOW_SLOT_CANCEL,             /* "Canceling transaction"                   */
    FLOW_SLOT_DONE_WITH_DEVICE,   /* "Done with device"                        */
    FLOW_SLOT_MODIFY_CONFIG,      /* modifyconfig                              */
    FLOW_SLOT_SHUTDOWN,           /* shutdown                                  */
    FLOW_SLOT_TRANSACTION,        /* txnrequest/txnstart with a device         */
    FLOW_SLOT_TRANSACTION_GUI,    /* txnrequest/txnstart on the dialog         */
    FLOW_SLOT_COUNT
};

/* Registers (replaces) a builder; NULL unregisters. */
void flow_register_slot(enum flow_slot slot, flow_builder_t builder);
void flow_register_action(uint32_t action, flow_builder_t builder);
/* A new machine from the slot's / action's builder, NULL when none: an
 * instance (kstd/sm.h) of the machine the builder made once, so a builder
 * must make the same machine every time, depending on nothing but the
 * registrations (any registration here or of a sub-flow makes it anew). */
K_state_machine_t *flow_build_slot(enum flow_slot slot);
K_state_machine_t *flow_build_action(uint32_t action);
/* The same for any builder with that property. */
K_state_machine_t *flow_build_once(flow_builder_t builder);
/* Forgets the machines built so far; the registration calls do it. */
void flows_builders_changed(void);
int flow_slot_registered(enum flow_slot slot);
int flow_action_registered(uint32_t action);
/* Forgets every registration (the core's own shutdown flow comes back). */
void flows_reset(void);

/* 1 when every flow the record's action needs is registered. */
int flows_action_supported(const txn_t *txn);

/* The core's shutdown flow ("Shutdown"): password check when the INI is
 * usable (and the password flow exists), then shutdown pending, then the
 * answer "Shutdown" once it is the only live record. */
K_state_machine_t *flow_shutdown_core(void);
/* Set once a shutdown request has been accepted. */
int flows_shutdown_pending(void);
void flows_set_shutdown_pending(void);

/* Process-wide services of the flows (the payment-server link, the
 * merchant-information cache): init runs at start-up once the request
 * server is up, before the registries; deinit at shutdown after the event
 * loop has stopped, after the registries are released; log_in_flight,
 * beside the records' own list on a second signal (on the event loop),
 * writes what the services still have in flight at the payment server;
 * undos_in_flight: how many reversals and voids they sent that the payment
 * server has not answered yet (a shutdown waits for them, on the event
 * loop). Any may be NULL. */
typedef struct flow_services {
    void (*init)(void);
    void (*deinit)(void);
    void (*log_in_flight)(const char *why);
    size_t (*undos_in_flight)(void);
} flow_services_t;
void flows_set_services(const flow_services_t *services);
void flows_services_init(void);
void flows_services_deinit(void);
void flows_services_log_in_flight(const char *why);
size_t flows_services_undos_in_flight(void);

/* Shared post functions of sub-machine states. */
int post_always_next(void *data, int sub_status, uint32_t *next_id);
int post_pass_status(void *data, int sub_status, uint32_t *next_id);

#ifdef __cplusplus
}
#endif

#endif
