// Every modal conversation of the test client with its user goes through one
// Prompt: message boxes, input and item choosers, file and directory
// choosers, the print dialog and the editing dialogs are built by the window
// and handed to exec; files are handed to the desktop through openUrl. The
// desktop's Prompt runs them for real; a test installs its own, which
// answers each dialog without a modal loop, so no test waits on a box.
#ifndef PRAVINETESTER_PROMPT_H
#define PRAVINETESTER_PROMPT_H

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QUrl;

class Prompt {
public:
    virtual ~Prompt();
    // Runs the dialog modally; its result (QDialog::Accepted or Rejected, or
    // the standard button a message box was closed with).
    virtual int exec(QDialog *dialog) = 0;
    // Opens a local file with the desktop's application for it.
    virtual bool openUrl(const QUrl &url) = 0;
    // Runs a popup menu at pos (global); the chosen entry or nullptr.
    virtual QAction *execMenu(QMenu *menu, const QPoint &pos);
};

// The real thing: QDialog::exec and QDesktopServices::openUrl.
class DesktopPrompt : public Prompt {
public:
    int exec(QDialog *dialog) override;
    bool openUrl(const QUrl &url) override;
};

#endif
