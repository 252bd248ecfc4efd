// The merchant-information operations the flows register (pravine/merch.h).
#include "pravine/merch.h"

namespace {

// Forwards merchant queries to a table of function pointers installed by flows_set_merch_ops, with
// a fixed answer where the table or one of its entries is null. Only the pointer is kept, so the
// table must outlive its use here.
const merch_ops_t *g_merch = nullptr;

} // namespace

extern "C" {

void flows_set_merch_ops(const merch_ops_t *ops) { g_merch = ops; }

uint32_t merch_card_classes(const txn_t *txn)
{
    return g_merch && g_merch->card_classes ? g_merch->card_classes(txn) : 0xFFFFFFFFu;
}

int merch_user_may(const txn_t *txn, const char *action)
{
    return g_merch && g_merch->user_may ? g_merch->user_may(txn, action) : 1;
}

uint32_t merch_industry(const txn_t *txn) { return g_merch && g_merch->industry ? g_merch->industry(txn) : 0; }

uint32_t merch_features(const txn_t *txn) { return g_merch && g_merch->features ? g_merch->features(txn) : 0; }

void merch_add_reply_fields(txn_t *txn)
{
    if (g_merch && g_merch->add_reply_fields && txn && txn->flow.merchinfo)
        g_merch->add_reply_fields(txn);
}

void merch_destroy(txn_t *txn)
{
    if (!txn || !txn->flow.merchinfo)
        return;
    if (g_merch && g_merch->destroy)
        g_merch->destroy(txn->flow.merchinfo);
    // Clearing the pointer makes a second call return early, so destroy never gets the same object
    // twice.
    txn->flow.merchinfo = nullptr;
}

} // extern "C"
