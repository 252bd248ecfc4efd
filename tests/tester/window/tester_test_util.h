// Helpers of the window's tests: the application object, a Prompt that
// answers each dialog from a script instead of running it (so that no test
// ever waits on a modal box), and PravineTesterProbe, through which tests
// read and set the window's state and call its private members.
#ifndef TESTS_TESTER_WINDOW_TEST_UTIL_H
#define TESTS_TESTER_WINDOW_TEST_UTIL_H

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../qstring_print.h"
#include "pravinetester.h"

namespace ttest {

// The one QApplication of a test program, made before the first test. The
// windows of the program read and write their settings and profiles in a
// configuration directory of the program's own, never the user's.
class QtApp : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "pravinetester-tests";
        static char *argv[] = {name, nullptr};
        config_ = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_->path()));
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override
    {
        delete app_;
        app_ = nullptr;
        config_.reset();
    }

private:
    QApplication *app_ = nullptr;
    std::unique_ptr<QTemporaryDir> config_;
};

// What a dialog showed when it was answered.
struct Shown {
    QString className; // "QMessageBox", "KVDialog", ...
    QString title;
    QString text;      // a message box's text, an input dialog's label
    int icon = 0;      // a message box's icon
};

// Answers the window's dialogs in order from a script of handlers; a dialog
// that comes without one fails the test and is rejected at once.
class ScriptedPrompt : public Prompt {
public:
    using Handler = std::function<int(QDialog *)>;

    int exec(QDialog *dialog) override
    {
        Shown s;
        s.className = QString::fromLatin1(dialog->metaObject()->className());
        s.title = dialog->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            s.text = box->text();
            s.icon = box->icon();
        } else if (auto *input = qobject_cast<QInputDialog *>(dialog)) {
            s.text = input->labelText();
        }
        shown.push_back(s);
        if (handlers.empty()) {
            ADD_FAILURE() << "unexpected dialog " << s.className.toStdString() << " \"" << s.title.toStdString()
                          << "\": " << s.text.toStdString();
            return QDialog::Rejected;
        }
        Handler h = handlers.front();
        handlers.pop_front();
        return h(dialog);
    }
    bool openUrl(const QUrl &url) override
    {
        opened.push_back(url);
        return true;
    }
    // Chooses the entry of menuChoices' front ("Set Status/Pass" for an
    // entry of a submenu); no choice closes the menu with none.
    QAction *execMenu(QMenu *menu, const QPoint &) override
    {
        QStringList seen;
        for (QAction *a : menu->actions())
            if (!a->isSeparator())
                seen << a->text();
        menus.push_back(seen);
        if (menuChoices.empty())
            return nullptr;
        const QStringList path = menuChoices.front().split('/');
        menuChoices.pop_front();
        QMenu *m = menu;
        for (int i = 0; i < path.size(); i++)
            for (QAction *a : m->actions())
                if (a->text() == path[i]) {
                    if (i + 1 == path.size())
                        return a->isEnabled() ? a : nullptr;
                    m = a->menu();
                    break;
                }
        ADD_FAILURE() << "no menu entry " << path.join('/').toStdString();
        return nullptr;
    }

    std::deque<Handler> handlers;
    std::vector<Shown> shown;
    std::vector<QUrl> opened;
    std::deque<QString> menuChoices;
    std::vector<QStringList> menus; // the entries of every menu shown
};

inline ScriptedPrompt::Handler accept()
{
    return [](QDialog *) { return int(QDialog::Accepted); };
}
inline ScriptedPrompt::Handler reject()
{
    return [](QDialog *) { return int(QDialog::Rejected); };
}
// A message box closed with OK.
inline ScriptedPrompt::Handler ok()
{
    return [](QDialog *) { return int(QMessageBox::Ok); };
}
// An input dialog (text or item) answered with text.
inline ScriptedPrompt::Handler input(const QString &text)
{
    return [text](QDialog *d) {
        auto *in = qobject_cast<QInputDialog *>(d);
        EXPECT_NE(in, nullptr);
        if (in)
            in->setTextValue(text);
        return int(QDialog::Accepted);
    };
}
// A file or directory chooser answered with path.
inline ScriptedPrompt::Handler choose(const QString &path)
{
    return [path](QDialog *d) {
        auto *f = qobject_cast<QFileDialog *>(d);
        EXPECT_NE(f, nullptr);
        if (f)
            f->selectFile(path);
        return int(QDialog::Accepted);
    };
}
// A dialog of type D, changed by change, then accepted.
template <class D>
ScriptedPrompt::Handler edit(std::function<void(D &)> change)
{
    return [change](QDialog *d) {
        auto *dd = qobject_cast<D *>(d);
        EXPECT_NE(dd, nullptr) << d->metaObject()->className();
        if (dd)
            change(*dd);
        return int(QDialog::Accepted);
    };
}

// Waits (processing events) until pred holds or ms have passed.
inline bool wait_for(const std::function<bool()> &pred, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

inline QString read_text(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

} // namespace ttest

// The window's state and private members, for tests.
class PravineTesterProbe {
public:
    explicit PravineTesterProbe(PravineTester &w) : w(w) {}

    Ui_PravineTester &ui() { return w.ui; }
    QLabel *statusLabel() { return w.statusLabel; }
    bool &testPlanMode() { return w.testPlanMode; }
    QString &txnUsername() { return w.txnUsername; }
    QString &txnPassword() { return w.txnPassword; }
    QString &txnPid() { return w.txnPid; }
    QString &txnHost() { return w.txnHost; }
    quint16 &txnPort() { return w.txnPort; }
    QString &txnSharedSecret() { return w.txnSharedSecret; }
    QString &kadminUsername() { return w.kadminUsername; }
    QString &kadminPassword() { return w.kadminPassword; }
    QString &kadminHost() { return w.kadminHost; }
    quint16 &kadminPort() { return w.kadminPort; }
    QString &kadminLogLevels() { return w.kadminLogLevels; }
    QString &lastAmount() { return w.lastAmount; }
    QString &lastTtid() { return w.lastTtid; }
    QString &pendingPid() { return w.pendingPid; }
    QString &pendingAction() { return w.pendingAction; }
    QString &receiptText() { return w.receiptText; }
    QString &currentLogDir() { return w.currentLogDir; }
    quint64 &logCounter() { return w.logCounter; }
    QString &logRenamePrefix() { return w.logRenamePrefix; }
    QString &lastUploadDir() { return w.lastUploadDir; }

    void settleTypedDeviceType(const QString &typed) { w.settleTypedDeviceType(typed); }
    bool setGlobals(QString &error) { return w.setGlobals(error); }
    QMap<QString, QString> buildRequest(QString &error) { return w.buildRequest(error); }
    void sendRequest(const QMap<QString, QString> &table) { w.sendRequest(table); }
    void addRequestRow(const QString &k, const QString &v) { w.addRequestRow(k, v); }
    void setResult(const QMap<QString, QString> &req, const QMap<QString, QString> &rsp, const QString &kvx = {},
                   const QString &lkd = {})
    {
        w.setResult(req, rsp, kvx, lkd);
    }
    void setResultError(const QString &text, const QString &kvx = {}) { w.setResultError(text, kvx); }
    void showRunningPage(const QMap<QString, QString> &request) { w.showRunningPage(request); }
    void updateStatus(const QString &s, bool c) { w.updateStatus(s, c); }
    void setLogDir(const QString &dir)
    {
        w.ui.logDir->setText(dir);
        w.setLogDir();
    }

    // The request table's rows, top to bottom.
    QList<QPair<QString, QString>> rows()
    {
        QList<QPair<QString, QString>> out;
        for (int r = 0; r < w.ui.kvsTable->rowCount(); r++)
            out.append({w.ui.kvsTable->item(r, 0)->text(), w.ui.kvsTable->item(r, 1)->text()});
        return out;
    }
    int page() { return w.ui.screens->currentIndex(); }
    QString result() { return w.ui.resultEdit->toPlainText(); }

    // Leaves the device lists alone: the start-up refresh is dropped and
    // the location, secret and connectivity no longer ask the middleware,
    // for tests of other things whose middleware has no lists.
    void noDiscovery()
    {
        QCoreApplication::removePostedEvents(&w, QEvent::MetaCall);
        QObject::disconnect(w.ui.deviceDeviceConnectivity, nullptr, &w, nullptr);
        QObject::disconnect(w.ui.pravineLocation, &QLineEdit::editingFinished, &w, nullptr);
        QObject::disconnect(w.ui.pravineSharedSecret, &QLineEdit::editingFinished, &w, nullptr);
    }
    void populateInfo(int index, bool keep) { w.populateInfo(index, keep); }
    QString &currentProfile() { return w.currentProfile; }
    QString &testPlanPath() { return w.testPlanPath; }
    QString &testPlanName() { return w.testPlanName; }
    QList<TestPlanEntry> &testQueue() { return w.testQueue; }
    QHash<int, TestPlanEntry> &testsByRow() { return w.testsByRow; }
    int &checkedTestCount() { return w.checkedTestCount; }
    void openTestPlan(const QString &path) { w.openTestPlan(path); }
    void loadTestPlan() { w.loadTestPlan(); }
    void testPlanContextMenu(int row)
    {
        const QRect r = w.ui.testPlanTable->visualItemRect(w.ui.testPlanTable->item(row, 1));
        w.testPlanContextMenu(r.center());
    }
    // Checks or unchecks the test of row.
    void check(int row, bool on)
    {
        w.ui.testPlanTable->item(row, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
    bool checked(int row) { return w.ui.testPlanTable->item(row, 0)->checkState() == Qt::Checked; }
    // Shows the test-plan result page of the queue's head.
    void setTestPlanResult(const QString &text) { w.setTestPlanResult(text); }
    Settings &settings() { return w.settings; }

    PravineTester &w;
};

#endif
