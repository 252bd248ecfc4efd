/* The entry dialog's bridge as the server calls it: plain functions that
 * create, drive and destroy the on-screen dialog living on the main (Qt)
 * thread. The dialog library implements them; until it is linked, a stand-in
 * (gui_stub.cpp) answers as a server without a dialog. */
#ifndef PRAVINE_GUI_BRIDGE_H
#define PRAVINE_GUI_BRIDGE_H

#include <stddef.h>

#include "kstd/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*p_gui_cb)(void *thunk);
typedef void (*p_gui_cancel_cb)(int reason, void *thunk);
typedef enum { P_GUI_ENTRY_NONE = 0, P_GUI_ENTRY_SWIPE = 1, P_GUI_ENTRY_KEYED = 2, P_GUI_ENTRY_PHONE = 3 } p_gui_entrytype_t;

int gui_init(int *argc, char **argv, int mode, char *err, size_t errlen);
void gui_destroy(void);
int gui_capabilities(void);
void gui_process_events(void);
void gui_show(void);
void gui_show_status(void);
void gui_hide(void);
void gui_set_status(const char *text);
void gui_set_can_cancel(int flag);
void gui_set_cancel_cb(p_gui_cancel_cb cb, void *thunk);
void gui_show_swipe(p_gui_cb cb, void *thunk);
void gui_show_keyed(int fields, p_gui_cb cb, void *thunk, const char *account, const char *expiry, const char *zip);
void gui_show_phone(p_gui_cb cb, void *thunk);
p_gui_entrytype_t gui_entry_type(void);
K_hash_dict_t *gui_entry_data(void);
void gui_reset_data(void);
void gui_display_error(const char *text);

#ifdef __cplusplus
}
#endif

#endif
