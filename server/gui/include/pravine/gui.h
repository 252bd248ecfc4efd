/* The entry dialog bridge: plain functions through which the server creates,
 * drives and destroys its on-screen entry dialog without touching Qt.
 *
 * Threads. The thread that calls gui_init (the program's main thread) is the
 * Qt thread: it owns the dialog, pumps its events (gui_process_events,
 * gui_wait_events), runs every page change and calls the callbacks. Every
 * other call may come from any thread (in the server: the event-loop thread):
 *   - queued calls post the change to the Qt thread and return at once; they
 *     take effect, in the order posted, the next time the Qt thread pumps;
 *   - direct calls (gui_entry_type, gui_entry_data, gui_reset_data,
 *     gui_clear_callbacks) run on the caller's thread under the dialog's lock.
 * Before gui_init and after gui_destroy every call does nothing and returns
 * its empty result (0, NULL); gui_capabilities always answers.
 *
 * Callbacks run on the Qt thread while the dialog's lock is held. They must
 * do nothing but hand the news to the caller's own thread (in the server:
 * queue a task on the event loop); they may call the direct calls, and must
 * not block. The thunk is the caller's opaque value: the dialog never
 * dereferences it. Once gui_clear_callbacks has returned, no callback
 * installed earlier runs again, also not one posted by a queued call that is
 * still on its way. */
#ifndef PRAVINE_GUI_H
#define PRAVINE_GUI_H

#include <cstddef>
#include <cstdint>

#include "kstd/containers.h"

/* Kind of entry the dialog captured. */
typedef enum {
    GUI_ENTRY_NONE = 0,
    GUI_ENTRY_SWIPE = 1, /* keys: "trackdata", or "e_trackdata"/"e_id"; a keyed reader frame:
                          * "e_datafield", "e_datafieldfmt", "e_id", "expdate", "street", "zip" */
    GUI_ENTRY_KEYED = 2, /* keys: "account", "expdate", "pin", "cv", "zip" (the non-empty ones) */
    GUI_ENTRY_PHONE = 3, /* key: "input", the digits typed (may be empty) */
} p_gui_entrytype_t;

/* Completion callback of an entry page: called once the entry is captured. */
typedef void (*p_gui_cb)(void *thunk);
/* Cancel callback: reason GUI_CANCEL_USER (Cancel pressed) or
 * GUI_CANCEL_TIMEOUT (the entry timed out). */
typedef void (*p_gui_cancel_cb)(int reason, void *thunk);

enum {
    GUI_CANCEL_USER = 0,
    GUI_CANCEL_TIMEOUT = 1,
};

/* Mode flags of gui_init (INI pravine/guimode). */
enum {
    GUI_MODE_NORMAL = 0,
    GUI_MODE_TOUCHSCREEN = 1, /* large fonts and the on-screen keypad */
    GUI_MODE_FULLSCREEN = 2,
};

/* Field flags of gui_show_keyed; the card number is always asked for. */
enum {
    GUI_KEYED_EXPIRY = 1,
    GUI_KEYED_ZIP = 2,
    GUI_KEYED_CVV = 4,
    GUI_KEYED_GIFTPIN = 8,
};

/* Capability bits of gui_capabilities (no PIN entry: bit 4 is never set). */
enum {
    GUI_CAP_SWIPE = 1,
    GUI_CAP_KEYED = 2,
    GUI_CAP_PIN = 4,
    GUI_CAPABILITIES = 11,
};

/* ------------------------------------------------------------ main thread */

/* Creates the Qt application object and the hidden dialog. argc must outlive
 * the application (it lives in main). 1 on success; 0 with "could not
 * inialize GUI" in err (at most errlen bytes, NUL-terminated) when the dialog
 * cannot be made, also when no display is configured at all (none of
 * DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM), where Qt itself would abort the
 * process. Once per process before any other call. */
int gui_init(int &argc, char **argv, int mode, char *err, size_t errlen);
/* Deletes the dialog (dropping every call still posted to it), then the
 * application object. */
void gui_destroy(void);
/* Processes the pending Qt events once, without waiting. */
void gui_process_events(void);
/* Processes the pending Qt events; when there were none, sleeps until one
 * comes (a call posted to the dialog, one of its timers, the window system),
 * gui_wake is called or timeout_ms have passed (-1: no limit), and processes
 * what came. Without a dialog it sleeps min(timeout_ms, 10) ms. */
void gui_wait_events(int timeout_ms);
/* Any thread, also a signal handler: makes the gui_wait_events in progress
 * return (or the next one, if none is). */
void gui_wake(void);
/* Shows text in a modal error box and returns when it is dismissed. */
void gui_display_error(const char *text);

/* ------------------------------------------------------------ any thread */

int gui_capabilities(void); /* GUI_CAPABILITIES */

/* Queued. Text arguments are copied (ASCII; NULL is empty). */
void gui_show(void);        /* resets the entry and shows the window on its current page */
void gui_show_status(void); /* status page, keeping its text; ends any entry */
void gui_hide(void);
void gui_set_status(const char *text); /* shows at most 50 ms later, as the last text posted in those 50 ms */
void gui_set_can_cancel(int can); /* non-zero is true; acts at once on the status page */
void gui_set_cancel_cb(p_gui_cancel_cb cb, void *thunk); /* cb NULL removes it */
void gui_show_swipe(p_gui_cb done, void *thunk);
void gui_show_keyed(int fields, p_gui_cb done, void *thunk, const char *account, const char *exp,
                    const char *zip);
void gui_show_phone(p_gui_cb done, void *thunk);

/* Direct. */
p_gui_entrytype_t gui_entry_type(void);
/* A new copy of the captured entry data (empty before a capture), which the
 * caller releases with gui_entry_data_free once taken; NULL without a dialog.
 * Later resets of the dialog leave the copy intact. */
K_hash_dict_t *gui_entry_data(void);
/* Forgets the captured entry and the completion callback, allows Cancel
 * again and stops the entry time-out. */
void gui_reset_data(void);
/* Removes the completion and the cancel callback, waiting for one that runs
 * now: afterwards neither is called again until a later call installs one. */
void gui_clear_callbacks(void);

/* Overwrites the values of a copy made by gui_entry_data, then destroys it.
 * NULL is ignored. Any thread; works without a dialog. */
void gui_entry_data_free(K_hash_dict_t *data);

/* ----------------------------------------------------------- thunk helpers */

/* A thunk that carries a record's id and generation by value, so that what
 * comes back from the Qt thread never points at memory: the receiving thread
 * looks the id up and drops the news when the generation differs. */
static_assert(sizeof(void *) >= 8, "a thunk carries 64 bits");
static inline void *gui_thunk_make(uint32_t id, uint32_t generation)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint64_t>(id) << 32 | generation));
}
static inline uint32_t gui_thunk_id(const void *thunk)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(thunk)) >> 32);
}
static inline uint32_t gui_thunk_generation(const void *thunk)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thunk));
}

#endif
