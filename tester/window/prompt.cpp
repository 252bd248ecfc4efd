// The desktop's Prompt; see prompt.h.
#include "prompt.h"

#include <QDesktopServices>
#include <QDialog>
#include <QUrl>

Prompt::~Prompt() = default;

int DesktopPrompt::exec(QDialog *dialog)
{
    return dialog->exec();
}

bool DesktopPrompt::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}
