// The desktop's Prompt; see prompt.h.
#include "prompt.h"

#include <QDesktopServices>
#include <QDialog>
#include <QMenu>
#include <QUrl>

Prompt::~Prompt() = default;

// Not pure, unlike exec and openUrl, so a Prompt that does not override it still runs the menu for
// real.
QAction *Prompt::execMenu(QMenu *menu, const QPoint &pos)
{
    return menu->exec(pos);
}

int DesktopPrompt::exec(QDialog *dialog)
{
    return dialog->exec();
}

bool DesktopPrompt::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}
