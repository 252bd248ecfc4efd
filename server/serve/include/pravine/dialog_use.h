/* The on-screen dialog as the records use it: a record claims it (the
 * registry's bookkeeping plus the dialog's cancel callback bound to the
 * record), and the record's own changes reach the dialog through the
 * txn_dialog_t that dialog_use_register gives the records, since the records
 * lie below the dialog and do not call it. Loop thread, except gui_done_cb
 * and gui_cancel_cb, which the dialog calls on its own thread and which only
 * queue work on the loop. */
#ifndef PRAVINE_DIALOG_USE_H
#define PRAVINE_DIALOG_USE_H

#include "pravine/txn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers with the records what a record that holds the dialog tells it
 * (txn_set_dialog). Called by reqserver_init_core. */
void dialog_use_register(void);

/* Claims the dialog for txn: 1 when the record's p_id holds it now, its
 * cancel button then canceling the record, or held it already; 0 when
 * another p_id holds it. The caller sets txn->dev.dialog_in_use. */
int dialog_claim(txn_t *txn);

/* Dialog callbacks (thunk: txn_token of the record); called on the Qt
 * thread, they only queue work on the loop. */
void gui_done_cb(void *thunk);
void gui_cancel_cb(int reason, void *thunk);

#ifdef __cplusplus
}
#endif

#endif
