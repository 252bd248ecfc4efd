// Registration of every flow of server/flows with the server core, and the
// per-record and process-wide services the flows need from it.
#include "kstd/common.h"
#include "pravine/flow.h"
#include "pravine/flows.h"
#include "pravine/flows_admin.h"
#include "pravine/flows_device.h"
#include "pravine/flows_prompts.h"
#include "pravine/flows_txn.h"
#include "pravine/kalvex_link.h"
#include "pravine/merchinfo.h"
#include "pravine/names.h"

namespace {

void services_start()
{
    kalvex_tls_init();
    merchinfo_cache_init();
}

void services_stop()
{
    kalvex_deinit();
    merchinfo_cache_free();
}

const flow_services_t kServices = {services_start, services_stop, kalvex_late_log, kalvex_late_undos};

// Per-record state of the flows that the core does not know: the
// payment-server exchange in flight (the merchant information is freed
// through the merchant ops).
void record_destroyed(txn_t *txn) { kalvex_txn_forget(txn); }

} // namespace

extern "C" {

void flows_register_all(void)
{
    flow_register_slot(FLOW_SLOT_CHECK_PASSWORD, flow_check_password);
    flow_register_slot(FLOW_SLOT_MERCHANT_INFO, flow_merchant_info);
    flow_register_slot(FLOW_SLOT_CARDTYPE_TTID, flow_cardtype_ttid);
    flow_register_slot(FLOW_SLOT_CANCEL, flow_cancel);
    flow_register_slot(FLOW_SLOT_MODIFY_CONFIG, flow_modify_config);
    // shutdown: the core's flow, which runs the password check above.
    flow_register_action(ACTION_PASSTHROUGH, flow_passthrough);

    // Flows built on the framework register here, before the flows that
    // need them as sub-flows (flow_sub_register for those).
    flows_prompts_register();
    flows_device_register();
    flows_txn_register();

    // passthroughmac makes sense only with all of its steps.
    if (flow_sub_registered(FLOW_SUB_DEVICE_LOAD) && flow_sub_registered(FLOW_SUB_MAC_GENERATE) &&
        flow_sub_registered(FLOW_SUB_CARD_SEND) && flow_sub_registered(FLOW_SUB_LOAD_MAC_KEYS))
        flow_register_action(ACTION_PASSTHROUGHMAC, flow_passthrough_mac);

    flows_set_merch_ops(merchinfo_ops());
    flows_set_services(&kServices);
    txn_set_destroy_hook(record_destroyed);
    txn_set_server_timeout_hook(kalvex_trans_timeout);
    static const txn_undo_ops_t undo = {kalvex_late_keep_answer, kalvex_late_answer_gone, kalvex_late_answer_lost};
    txn_set_undo_ops(&undo);
}

} // extern "C"
