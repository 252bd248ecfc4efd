// Stand-in for the entry dialog's bridge where the dialog is not built (no
// Qt, as in the fuzz preset): a server without a dialog. Start-up messages
// go to standard error.
#include <unistd.h>

#include <cstdio>

#include "pravine/gui.h"

int gui_init(int &, char **, int, char *, size_t) { return 1; }
void gui_destroy(void) {}
void gui_process_events(void) {}
void gui_wait_events(int timeout_ms) { usleep(timeout_ms >= 0 && timeout_ms < 10 ? timeout_ms * 1000 : 10000); }
void gui_wake(void) {}
void gui_display_error(const char *text) { std::fprintf(stderr, "%s\n", text ? text : ""); }
int gui_capabilities(void) { return GUI_CAPABILITIES; }
void gui_show(void) {}
void gui_show_status(void) {}
void gui_hide(void) {}
void gui_set_status(const char *) {}
void gui_set_can_cancel(int) {}
void gui_set_cancel_cb(p_gui_cancel_cb, void *) {}
void gui_show_swipe(p_gui_cb, void *) {}
void gui_show_keyed(int, p_gui_cb, void *, const char *, const char *, const char *) {}
void gui_show_phone(p_gui_cb, void *) {}
p_gui_entrytype_t gui_entry_type(void) { return GUI_ENTRY_NONE; }
K_hash_dict_t *gui_entry_data(void) { return nullptr; }
void gui_reset_data(void) {}
void gui_clear_callbacks(void) {}
void gui_entry_data_free(K_hash_dict_t *data) { K_hash_dict_destroy(data); }
