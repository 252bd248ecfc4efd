// The flow registry (where the transaction flows plug in), the shared post
// functions and the core's shutdown flow.
#include "pravine/flows.h"

#include <map>
#include <memory>
#include <new>

#include "pravine/config.h"
#include "pravine/names.h"
#include "pravine/process.h"
#include "pravine/txn.h"

namespace {

// Keeps builders in two tables, by slot and by action number, and turns a builder into a machine
// ready to run. The build calls end in instance_of, which builds a machine on first use, keeps it
// in g_built and hands out instances of it. Registering anything empties g_built. The service
// calls forward to one table set from outside and do nothing where the table or the entry is null.
// The shutdown flow near the end fills its own slot whenever nobody else has.
flow_builder_t g_slots[FLOW_SLOT_COUNT] = {};
std::map<uint32_t, flow_builder_t> g_actions;
const flow_services_t *g_services = nullptr;

// Each builder's machine, built once: a request runs an instance of it (its
// own run over the shared states) instead of a new build. A builder's
// machine depends only on what is registered, so any registration forgets
// them all.
struct sm_free {
    void operator()(K_state_machine_t *m) const { K_state_machine_destroy(m); }
};
std::map<flow_builder_t, std::unique_ptr<K_state_machine_t, sm_free>> g_built;

// Null means that the builder gave no machine or that memory ran out. A failure is not kept, so
// the next call builds again.
K_state_machine_t *instance_of(flow_builder_t builder)
{
    auto it = g_built.find(builder);
    if (it == g_built.end()) {
        std::unique_ptr<K_state_machine_t, sm_free> m(builder());
        if (!m)
            return nullptr;
        try {
            // If the map cannot allocate its node, m still owns the machine and frees it on
            // return.
            it = g_built.emplace(builder, std::move(m)).first;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return K_state_machine_instance(it->second.get());
}

// Runs on reads as well as on registration, so the shutdown slot is never seen empty: registering
// null there brings flow_shutdown_core back.
void install_defaults()
{
    if (!g_slots[FLOW_SLOT_SHUTDOWN])
        g_slots[FLOW_SLOT_SHUTDOWN] = flow_shutdown_core;
}

// "Checking password" without a password flow: a server whose INI is
// unusable may be stopped without one; a usable one needs the check.
int shutdown_no_password(void *data, uint32_t *)
{
    auto *txn = static_cast<txn_t *>(data);
    // Asked when the state runs, not when the machine is built, because the built machine is kept
    // and serves later requests too.
    if (config_status() == CONFIG_USABLE) {
        txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Action not supported by this build: %s", "shutdown");
        return SM_ERROR;
    }
    return SM_NEXT;
}

// Nonzero lets the password sub-machine run; with an unusable INI it is skipped, the same rule as
// in shutdown_no_password.
int shutdown_password_gate(void *, int *, uint32_t *) { return config_status() == CONFIG_USABLE; }

int shutdown_begin(void *data, uint32_t *)
{
    auto *txn = static_cast<txn_t *>(data);
    // Must come before process_begin_shutdown, which sets the pending mark; the other way round
    // the first shutdown request would refuse itself.
    if (process_shutdown_pending()) {
        txn_set_result_msg(txn, RESULT_PENDING_TRAN, "Shutdown in progress");
        return SM_ERROR;
    }
    process_begin_shutdown();
    return SM_NEXT;
}

// Written to be entered again after each wait: it drops the wait of the previous round, looks
// whether this record is the last one, and if not asks for a new wait.
int shutdown_wait(void *data, uint32_t *)
{
    auto *txn = static_cast<txn_t *>(data);
    txn_wait_clear(txn);
    if (txn_only_one_left()) {
        txn_set_result_msg(txn, RESULT_SUCCESS, "Shutdown");
        return SM_NEXT;
    }
    // Without a wait in place nothing here would resume the record, so a failure is answered
    // instead of returning SM_WAIT.
    if (!txn_wait_idle(txn, TXN_WAIT_SHUTDOWN)) {
        txn_set_result_msg(txn, RESULT_INTERNAL_ERROR, "Shutdown could not wait for the running transactions");
        return SM_ERROR;
    }
    return SM_WAIT;
}

} // namespace

extern "C" {

// Drops every machine, not just one, because a built machine may contain another builder's: the
// shutdown flow holds the password flow's.
void flows_builders_changed(void) { g_built.clear(); }

void flow_register_slot(enum flow_slot slot, flow_builder_t builder)
{
    if (slot < FLOW_SLOT_COUNT)
        g_slots[slot] = builder;
    install_defaults();
    flows_builders_changed();
}

// Null erases the entry instead of storing it, so an action found in g_actions has a builder that
// can be called.
void flow_register_action(uint32_t action, flow_builder_t builder)
{
    flows_builders_changed();
    if (builder)
        g_actions[action] = builder;
    else
        g_actions.erase(action);
}

K_state_machine_t *flow_build_slot(enum flow_slot slot)
{
    install_defaults();
    return slot < FLOW_SLOT_COUNT && g_slots[slot] ? instance_of(g_slots[slot]) : nullptr;
}

// The builder need not be registered. The key is the function itself, so a builder also used in a
// slot shares the same kept machine.
K_state_machine_t *flow_build_once(flow_builder_t builder) { return builder ? instance_of(builder) : nullptr; }

K_state_machine_t *flow_build_action(uint32_t action)
{
    auto it = g_actions.find(action);
    return it == g_actions.end() ? nullptr : instance_of(it->second);
}

int flow_slot_registered(enum flow_slot slot)
{
    install_defaults();
    return slot < FLOW_SLOT_COUNT && g_slots[slot] ? 1 : 0;
}

int flow_action_registered(uint32_t action) { return g_actions.count(action) ? 1 : 0; }

void flows_reset(void)
{
    for (auto &s : g_slots)
        s = nullptr;
    g_actions.clear();
    flows_set_merch_ops(nullptr);
    // The table is dropped without calling its deinit, so flows_services_deinit has to run before
    // the reset if the services were started.
    g_services = nullptr;
    install_defaults();
    flows_builders_changed();
}

// Only the pointer is kept: the table must outlive its use here, until it is replaced or
// flows_reset runs.
void flows_set_services(const flow_services_t *services) { g_services = services; }

void flows_services_init(void)
{
    if (g_services && g_services->init)
        g_services->init();
}

void flows_services_deinit(void)
{
    if (g_services && g_services->deinit)
        g_services->deinit();
}

void flows_services_log_in_flight(const char *why)
{
    if (g_services && g_services->log_in_flight)
        g_services->log_in_flight(why);
}

size_t flows_services_undos_in_flight(void)
{
    return g_services && g_services->undos_in_flight ? g_services->undos_in_flight() : 0;
}

// Shutdown and modifyconfig depend on their own slot alone. A txnrequest needs three things: the
// password slot, the merchant information slot and one of the two transaction slots.
int flows_action_supported(const txn_t *txn)
{
    if (!txn)
        return 0;
    switch (txn->pos.action) {
    case ACTION_SHUTDOWN:
        return flow_slot_registered(FLOW_SLOT_SHUTDOWN);
    case ACTION_MODIFYCONFIG:
        return flow_slot_registered(FLOW_SLOT_MODIFY_CONFIG);
    default:
        break;
    }
    // Every other action runs "Verify requested action", which checks the
    // password and loads the merchant information first.
    if (!flow_slot_registered(FLOW_SLOT_CHECK_PASSWORD) || !flow_slot_registered(FLOW_SLOT_MERCHANT_INFO))
        return 0;
    if (txn->pos.action & (ACTION_TXNREQUEST | ACTION_TXNSTART))
        return flow_slot_registered(FLOW_SLOT_TRANSACTION) || flow_slot_registered(FLOW_SLOT_TRANSACTION_GUI);
    return flow_action_registered(txn->pos.action);
}

// Goes on even when the sub-machine failed; post_pass_status instead hands its result to the outer
// machine.
int post_always_next(void *, int, uint32_t *) { return SM_NEXT; }

int post_pass_status(void *, int sub_status, uint32_t *) { return sub_status; }

K_state_machine_t *flow_shutdown_core(void)
{
    K_state_machine_t *m = K_state_machine_create(0, "Shutdown", 0);
    if (!m)
        return nullptr;
    // Calls the builder directly, not through instance_of, so pw belongs to this function and is
    // destroyed once inserted. Which form state 1 takes is fixed here; a later password
    // registration takes effect because it empties g_built.
    K_state_machine_t *pw = g_slots[FLOW_SLOT_CHECK_PASSWORD] ? g_slots[FLOW_SLOT_CHECK_PASSWORD]() : nullptr;
    if (pw) {
        K_state_machine_insert_sub_state_machine(m, 1, 0, "Checking password", pw, shutdown_password_gate, nullptr,
                                                 nullptr, nullptr);
        K_state_machine_destroy(pw);
    } else {
        K_state_machine_insert_state(m, 1, 0, "Checking password", shutdown_no_password, nullptr, nullptr);
    }
    K_state_machine_insert_state(m, 2, 0, "Shutting down", shutdown_begin, nullptr, nullptr);
    K_state_machine_insert_state(m, 3, 0, "Shutting down", shutdown_wait, nullptr, nullptr);
    return m;
}

int flows_shutdown_pending(void) { return process_shutdown_pending(); }

void flows_set_shutdown_pending(void) { process_begin_shutdown(); }

} // extern "C"
