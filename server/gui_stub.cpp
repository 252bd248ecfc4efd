// Stand-in for the entry dialog's bridge, linked while the dialog library is
// not: a server without a dialog. Start-up messages go to standard error.
#include <cstdio>

#include "pravine/gui_bridge.h"

extern "C" {

int gui_init(int *, char **, int, char *, size_t) { return 1; }
void gui_destroy(void) {}
int gui_capabilities(void) { return 11; }
void gui_process_events(void) {}
void gui_show(void) {}
void gui_show_status(void) {}
void gui_hide(void) {}
void gui_set_status(const char *) {}
void gui_set_can_cancel(int) {}
void gui_set_cancel_cb(p_gui_cancel_cb, void *) {}
void gui_show_swipe(p_gui_cb, void *) {}
void gui_show_keyed(int, p_gui_cb, void *, const char *, const char *, const char *) {}
void gui_show_phone(p_gui_cb, void *) {}
p_gui_entrytype_t gui_entry_type(void) { return P_GUI_ENTRY_NONE; }
K_hash_dict_t *gui_entry_data(void) { return nullptr; }
void gui_reset_data(void) {}
void gui_display_error(const char *text) { std::fprintf(stderr, "%s\n", text ? text : ""); }

} // extern "C"
