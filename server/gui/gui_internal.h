// What the bridge shares with its tests: the dialog it created.
#ifndef PRAVINE_GUI_INTERNAL_H
#define PRAVINE_GUI_INTERNAL_H

#include "pravine/gui.h"

class PravineGUIDialog;

/* The dialog made by gui_init, NULL without one. Qt thread only. */
PravineGUIDialog *gui_dialog(void);

#endif
