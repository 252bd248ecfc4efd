// Delivery of approvals (delivery.h): what counts as delivered, when an
// approval in a reply is kept, settled or taken back.
#include "delivery.h"

#include "kstd/str.h"
#include "pravine/names.h"

size_t delivery_unread(const delivery_output &out)
{
    return out.io ? K_io_pending_output(out.io) : K_buf_len(out.buf);
}

namespace {

// How far the connection's output has gone out.
uint64_t output_gone(const delivery_output &out)
{
    return out.io ? K_io_output_sent(out.io) : out.buf_total - K_buf_len(out.buf);
}

} // namespace

uint64_t delivery_end(const delivery_output &out) { return output_gone(out) + delivery_unread(out); }

uint64_t delivery_delivered(const delivery_output &out)
{
    return out.io ? K_io_output_delivered(out.io) : output_gone(out);
}

bool delivery_approval_to_undo(const txn_t *txn)
{
    return txn->exchange.auth_outcome == AUTH_APPROVED && txn->exchange.ttid && *txn->exchange.ttid &&
           (txn->pos.action & kCancelFlowActions) && !txn->guard.cancel_flow_started &&
           !txn_undo_taken_up(txn, txn->exchange.ttid);
}

// A passthrough's reply is the payment server's own answer, which the
// record does not judge: an approval of a payment in it counts too (not
// that of a void, which takes money back itself), unless the flows have
// set about undoing it (one approval, one undo).
const char *delivery_approval_in_reply(const txn_t *txn)
{
    if (txn->guard.approval_followed)
        return nullptr;
    if (delivery_approval_to_undo(txn))
        return txn->exchange.ttid;
    if (!(txn->pos.action & (ACTION_PASSTHROUGH | ACTION_PASSTHROUGHMAC)) || (txn->flow.flowflags & FLOWFLAG_REVERSED) ||
        !txn->answer.reply)
        return nullptr;
    const uint32_t cls = txn_action_class(txn);
    const bool payment = cls == ACTION_CLASS_SALE || cls == ACTION_CLASS_CASHOUT ||
                         ((cls == ACTION_CLASS_RETURN || cls == ACTION_CLASS_GIFT_RETURN) &&
                          K_str_icmp(txn_req(txn, "action"), "void") != 0);
    const char *code = K_hash_dict_get(txn->answer.reply, "code");
    const char *ttid = K_hash_dict_get(txn->answer.reply, "ttid");
    return payment && code && K_str_icmp(code, "auth") == 0 && ttid && *ttid && !txn_undo_taken_up(txn, ttid) ? ttid
                                                                                                           : nullptr;
}

namespace {

// The approval in the record's reply, from now on the delivery's alone to
// follow and take back: no other path takes it back again.
const char *take_over(txn_t *txn)
{
    const char *ttid = delivery_approval_in_reply(txn);
    if (ttid)
        txn->guard.approval_followed = 1;
    return ttid;
}

} // namespace

void delivery_ledger::replied(txn_t *txn, const delivery_output &out)
{
    const char *ttid = take_over(txn);
    const txn_undo_ops_t *ops = txn_undo_ops();
    if (!ttid || !ops)
        return;
    const uint64_t end = delivery_end(out);
    if (delivery_delivered(out) >= end)
        return;
    if (void *kept = ops->keep(txn, ttid))
        unsent_.push_back({end, kept});
}

void delivery_ledger::settle(const delivery_output &out, bool ended, const char *why)
{
    if (unsent_.empty())
        return;
    const txn_undo_ops_t *ops = txn_undo_ops();
    const uint64_t gone = delivery_delivered(out);
    size_t done = 0;
    for (; done < unsent_.size(); done++) {
        const unsent &u = unsent_[done];
        if (u.end <= gone)
            ops->drop(u.kept);
        else if (ended)
            ops->undo(u.kept, why);
        else
            break;
    }
    unsent_.erase(unsent_.begin(), unsent_.begin() + static_cast<std::ptrdiff_t>(done));
}

void delivery_not_replied(txn_t *txn, const char *why)
{
    const char *ttid = take_over(txn);
    const txn_undo_ops_t *ops = txn_undo_ops();
    if (!ttid || !ops)
        return;
    if (void *kept = ops->keep(txn, ttid))
        ops->undo(kept, why);
}

void delivery_reply_lost(txn_t *txn, const char *why)
{
    if (!delivery_approval_to_undo(txn))
        delivery_not_replied(txn, why);
}
