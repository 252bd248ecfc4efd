// Message framing by framing kind. Kind 0 frames nothing: the driver writes
// tx_buf and reads rx_parser itself, and every call here only keeps
// rx_parser drained at a reset. Other kinds are layers that provide their
// operations (kd_framing_ops); kind 3 is the STX/ETX/LRC layer of
// framing_stx.cpp.
#include "kd_framework.h"

namespace {

// Looked up afresh on each call from framing_kind; null means there is no layer, which the callers
// turn into a no-op, 0 or null.
const kd_framing_ops *ops_of(const KD_t *dev)
{
    if (dev->framing_kind == 3)
        return framing_stx_ops();
    return nullptr;
}

} // namespace

void framing_create(KD_t *dev)
{
    const kd_framing_ops *ops = ops_of(dev);
    if (ops && ops->create)
        dev->framing = ops->create(dev);
}

void framing_destroy(KD_t *dev)
{
    const kd_framing_ops *ops = ops_of(dev);
    if (ops && ops->destroy && dev->framing)
        ops->destroy(dev);
    // Cleared for every kind, so a second destroy finds nothing to free.
    dev->framing = nullptr;
}

void framing_configure(KD_t *dev, int alt_start_set, int resend_mode)
{
    const kd_framing_ops *ops = ops_of(dev);
    if (ops && ops->configure && dev->framing)
        ops->configure(dev, alt_start_set, resend_mode);
}

void framing_reset(KD_t *dev)
{
    if (!dev)
        return;
    if (dev->rx_parser)
        K_parser_clear(dev->rx_parser);
    const kd_framing_ops *ops = ops_of(dev);
    if (ops && ops->reset && dev->framing)
        ops->reset(dev);
}

// Must come before framing_reset_keep_new, which keeps messages numbered at or above the mark:
// with entries 0 to 4 queued the mark is 5, so message 5 survives and 4 goes.
void framing_mark_end(KD_t *dev)
{
    const kd_framing_ops *ops = dev ? ops_of(dev) : nullptr;
    if (ops && ops->mark_end && dev->framing)
        ops->mark_end(dev);
}

void framing_reset_keep_new(KD_t *dev)
{
    if (!dev)
        return;
    const kd_framing_ops *ops = ops_of(dev);
    // Without a layer that can tell new messages from old, everything is dropped.
    if (!ops || !ops->reset_keep_new || !dev->framing) {
        framing_reset(dev);
        return;
    }
    // What rx_parser still holds is a partial frame: it goes.
    if (dev->rx_parser)
        K_parser_clear(dev->rx_parser);
    ops->reset_keep_new(dev);
}

void framing_on_read(KD_t *dev)
{
    const kd_framing_ops *ops = ops_of(dev);
    if (ops && ops->on_read && dev->framing)
        ops->on_read(dev);
}

void framing_send_message(KD_t *dev, const void *data, size_t len)
{
    const kd_framing_ops *ops = dev ? ops_of(dev) : nullptr;
    if (ops && ops->send && dev->framing && data && len)
        ops->send(dev, data, len);
}

// The caller destroys the returned parser. In kind 3 one call passes over a single ACK mark: with
// ACK, ACK, message queued, the first call returns null and the second the message.
K_parser_t *framing_read_message(KD_t *dev)
{
    const kd_framing_ops *ops = dev ? ops_of(dev) : nullptr;
    return ops && ops->read_message && dev->framing ? ops->read_message(dev) : nullptr;
}

// In kind 3 a lone ACK mark counts too, so a read after 1 may still return null.
int framing_has_message(KD_t *dev)
{
    const kd_framing_ops *ops = dev ? ops_of(dev) : nullptr;
    return ops && ops->has_message && dev->framing ? ops->has_message(dev) : 0;
}

int framing_has_pending_write(KD_t *dev)
{
    const kd_framing_ops *ops = dev ? ops_of(dev) : nullptr;
    return ops && ops->has_pending_write && dev->framing ? ops->has_pending_write(dev) : 0;
}

// Setting the flag writes nothing by itself; a waiting frame goes out at the next send, ACK or
// transmit.
void framing_set_may_send(KD_t *dev, int flag)
{
    const kd_framing_ops *ops = dev ? ops_of(dev) : nullptr;
    if (ops && ops->set_may_send && dev->framing)
        ops->set_may_send(dev, flag);
}

// In kind 3 the result is 1 only if an ACK followed the last message: message, ACK gives 1; ACK,
// message gives 0.
int framing_discard_received(KD_t *dev)
{
    const kd_framing_ops *ops = dev ? ops_of(dev) : nullptr;
    return ops && ops->discard_received && dev->framing ? ops->discard_received(dev) : 0;
}
