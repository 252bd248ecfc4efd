// The on-screen dialog as the records use it: claiming it for a record, its
// callbacks back to the record, and what a record that holds it tells it
// when it is canceled, reset or destroyed.
#include "pravine/dialog_use.h"

#include <cstdint>

#include "kstd/common.h"
#include "kstd/event.h"
#include "pravine/gui.h"
#include "pravine/registry.h"

namespace {

struct cancel_msg {
    uint64_t id;
    uint32_t reason;
};

void gui_cancel_task(K_event_t *, void *arg)
{
    auto *m = static_cast<cancel_msg *>(arg);
    txn_t *txn = txn_by_id(m->id);
    const uint32_t reason = m->reason;
    delete m;
    if (txn)
        txn_cancel(txn, reason);
}

// The record that held the dialog is destroyed: hide it, drop its entry and
// free it for the next record.
void released(txn_t *txn)
{
    gui_hide();
    gui_reset_data();
    registry_mark_gui_unused(txn);
    gui_set_cancel_cb(nullptr, nullptr);
    // Also drops a cancel callback still posted to the dialog's thread.
    gui_clear_callbacks();
}

void canceled(txn_t *) { gui_show_status(); }

void reset(txn_t *) { gui_set_can_cancel(1); }

} // namespace

extern "C" {

void dialog_use_register(void)
{
    static const txn_dialog_t dialog = {released, canceled, reset};
    txn_set_dialog(&dialog);
}

int dialog_claim(txn_t *txn)
{
    const int marked = registry_mark_gui_in_use(txn);
    // Held already under the same p_id: the cancel callback stays where the
    // first claim bound it.
    if (marked == 1)
        gui_set_cancel_cb(gui_cancel_cb, txn_token(txn));
    return marked != 0;
}

void gui_done_cb(void *thunk)
{
    K_event_t *loop = txn_loop();
    if (!loop)
        return;
    // The record's run itself, and nothing else: its entry step reads the
    // captured entry and then puts the dialog back on its status page. A
    // status switch queued beside the run would race it on the Qt thread:
    // ahead of the run (a task that only queues the run puts it there) it
    // resets the entry before the step reads it, and the step waits for
    // good; behind it, it lands on the next page the run may have shown.
    // The task carries the record's id; a record gone meanwhile ignores it.
    K_event_queue_task(loop, txn_run_task, thunk);
}

void gui_cancel_cb(int reason, void *thunk)
{
    K_event_t *loop = txn_loop();
    if (!loop)
        return;
    auto *m = new cancel_msg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(thunk)),
                             reason == 0 ? TXN_CANCEL_CANCELED : TXN_CANCEL_TIMEOUT};
    if (K_event_queue_task(loop, gui_cancel_task, m) != K_OK)
        delete m;
}

} // extern "C"
