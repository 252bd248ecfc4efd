// PravineTester: the test client's main window. It owns the form, the state
// that the request form, the workers and the result display share (the
// settings of the transaction that runs, the log capture settings, the values
// remembered between requests, the log files' directory and counter), and
// switches the page stack between input, progress and result.
//
// Invariants: every member is read and written on the GUI thread only;
// workers get copies when they start and answer through queued signals. The
// window keeps a weak list of its worker threads and one abort flag for them,
// so that closing or quitting stops every wait and joins the threads (within
// kJoinMs) before the window and the application go; a close asked for while
// workers run is carried out once they have ended. Every modal dialog and
// every file handed to the desktop goes through prompt().
#ifndef PRAVINETESTER_WINDOW_H
#define PRAVINETESTER_WINDOW_H

#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>

#include <memory>

#include "pravinetester_form.h"
#include "prompt.h"
#include "workers.h"

class QAbstractButton;
class QCloseEvent;
class QLabel;
class QThread;

class PravineTester : public QMainWindow {
    Q_OBJECT
public:
    // Longest time closing or quitting waits for the workers to end.
    static constexpr int kJoinMs = 10000;
    // Largest file Upload File sends: its Base64 text (4/3 of it) must fit,
    // with the request's other keys, in pravine's 16 MiB request.
    static constexpr qint64 kUploadMaxBytes = 11 * 1024 * 1024;
    // The default debug levels of the payment server's log capture.
    static const char *const kDefaultKadminLogLevels;

    explicit PravineTester(QWidget *parent = nullptr);
    ~PravineTester() override;

    // Replaces the prompt through which dialogs run (tests answer them).
    void setPrompt(std::unique_ptr<Prompt> prompt);
    Prompt &prompt() { return *prompt_; }
    const Ui_PravineTester &form() const { return ui; }

    // Sets the abort flag of every worker and waits, at most ms in all, for
    // their threads to end. True when none is left running.
    bool stopWorkers(int ms = kJoinMs);
    // Worker threads still running.
    int runningWorkers() const;

public slots:
    // File/Quit: stops the workers (joined within kJoinMs), then quits the
    // application.
    void quit();

private slots:
    void CardclassEdit();
    void FlagsEdit();
    void KVSSetEditable();
    void KVSAdd();
    void KVSEdit();
    void KVSRemove();
    void KVSClear();
    void doSend();
    void renameLogFiles();
    void printReceipt();
    void restart();
    void setResultError(QString result, QString kvxlog);
    void setResult(QMap<QString, QString> request, QMap<QString, QString> result, QString kvxlog, QString lkdlog);
    void updateStatus(QString status, bool cancelable);
    void doCancel(QAbstractButton *button);
    void clearGlobals();
    void badKadmin(QString error);
    void fillSale();
    void fillPreauth();
    void fillPreauthcomplete();
    void fillReturn();
    void fillReversal();
    void fillVoid();
    void fillQuickSaleStart();
    void fillQuickSaleFinish();
    void fillUploadFile();
    void commitDevicePathData();
    void commitDeviceTypeData();
    void selectLogDir();
    void setLogDir();
    void updateLogDirCnt();
    void openKvxLog(QString name);
    void openKvxLog();
    void openLKDLog(QString name);
    void openLKDLog();
    // A worker's error that is no result of its own (a status poll or a
    // cancel that got no answer): shown in the status bar.
    void showWorkerError(QString error);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    friend class PravineTesterProbe; // tests read and set the state

    void connectSignals();
    void showInputPage();
    void showRunningPage(const QMap<QString, QString> &request);
    void showResultPage(bool showRename);

    // Request composition.
    bool setGlobals(QString &error);
    QMap<QString, QString> buildRequest(QString &error);
    void sendRequest(const QMap<QString, QString> &table);
    void sendTableRequest();
    void addRequestRow(const QString &key, const QString &value);
    void fillPreset(const char *action, const QList<QPair<QString, QString>> &rows);
    QString comboValue(const QComboBox *combo) const;
    void commitComboText(QComboBox *combo);

    // The workers.
    void runTransaction(const QMap<QString, QString> &request);
    void track(QThread *thread);
    void clearKadminCredentials();

    // Results and log files.
    bool writeLogFile(const QString &text, const QString &suffix);
    void writeKvxLog(const QString &log);
    void writeLkdLog(const QString &log);
    void openLog(const QString &name, const QString &suffix);
    int message(int icon, const QString &title, const QString &text);

    Ui_PravineTester ui;
    std::unique_ptr<Prompt> prompt_;
    QLabel *statusLabel;

    bool testPlanMode = false;

    // The transaction globals: valid from setGlobals until the transaction's
    // thread ends.
    QString txnUsername, txnPassword, txnPid, txnHost, txnSharedSecret;
    quint16 txnPort = 0;
    // Which transaction the globals belong to: a clean-up of an earlier one
    // that arrives late leaves them alone.
    quint64 txnGeneration = 0;

    QString kadminUsername, kadminPassword, kadminHost;
    quint16 kadminPort = 0;
    QString kadminLogLevels;

    QString lastAmount = QStringLiteral("1.00");
    QString lastTtid;
    QString pendingPid;
    QString pendingAction;
    QString receiptText;

    QString currentLogDir;
    quint64 logCounter = 1;
    QString logRenamePrefix;
    QString lastUploadDir;

    AbortFlag abort_;
    QList<QPointer<QThread>> workerThreads_;
    bool cancelBusy_ = false;
    bool closePending_ = false;
    bool closeNow_ = false;
};

#endif
