// PravineTester: the test client's main window. It owns the form, the state
// that the request form, the workers and the result display share (the
// settings of the transaction that runs, the log capture settings, the values
// remembered between requests, the log files' directory and counter), and
// switches the page stack between input, progress and result. It also owns
// the settings file and keeps the profile menus in step with the profiles.
//
// Invariants: every member is read and written on the GUI thread only;
// workers get copies when they start and answer through queued signals. The
// window keeps a weak list of its worker threads and one abort flag for them,
// so that closing or quitting stops every wait and joins the threads (within
// kJoinMs) before the window and the application go; a close asked for while
// workers run is carried out once they have ended. Every modal dialog and
// every file handed to the desktop goes through prompt().
//
// The device lists and the batch totals are short conversations on the GUI
// thread that keep its events flowing while they wait; each wait is bounded
// (queryTimeoutMs) and never nests: while one runs, another list refresh
// waits until the input page is back, and Settle does nothing. A close asked
// for meanwhile ends the wait and is carried out after it.
#ifndef PRAVINETESTER_WINDOW_H
#define PRAVINETESTER_WINDOW_H

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <memory>

#include "pravinetester/device_types.h"
#include "pravinetester/profiles.h"
#include "pravinetester/test_plan.h"
#include "pravinetester_form.h"
#include "prompt.h"
#include "workers.h"

class QAbstractButton;
class QCloseEvent;
class QLabel;
class QSignalMapper;
class QTableWidgetItem;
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
    // Longest wait for the answer to a device list or the batch totals.
    static constexpr int kQueryTimeoutMs = 60000;
    // How long the profile messages stay in the status bar.
    static constexpr int kProfileMessageMs = 30000;

    // options: the command line's string options by long name ("username",
    // "kvs", "profile", ...), applied to the form once it is built.
    explicit PravineTester(const QHash<QString, QString> &options = {}, QWidget *parent = nullptr);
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
    // Another bound for the list and batch-totals waits (tests).
    void setQueryTimeoutMs(int ms) { queryTimeoutMs_ = ms; }
    // Whether a device list or batch-totals query is waiting for its answer.
    bool queryRunning() const { return queryBusy_; }
    // The error shown when the type given on the command line or in a
    // profile named none of the types offered; "" otherwise.
    QString deviceTypeError() const { return deviceTypeError_; }
    // The answer of the last result shown (keys in lower case; empty after
    // an error), and the files of that result that could not be written,
    // each as "path: why" (its log files; a test's result file once its
    // verdict is recorded). The verdict of a test comes from the answer,
    // whatever became of its files.
    const QMap<QString, QString> &lastResponse() const { return lastResponse_; }
    const QStringList &unsavedFiles() const { return unsaved_; }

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
    void populateInfo();
    void populateInfo(int index);
    void populateInfo(int index, bool keep_path);
    void badKadmin(QString error);
    void fillSale();
    void fillPreauth();
    void fillPreauthcomplete();
    void fillReturn();
    void fillReversal();
    void fillVoid();
    void fillSettle();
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
    void saveProfile();
    void rememberProfile(bool checked);
    void populateProfiles();
    void deleteProfile(QString name);
    void loadProfile(QString profileName);
    void setKalvexLogging();

    // Test plans: the table, runs and the report.
    void testPlanClear();
    void testPlanSelectAll();
    void testPlanSelectPassed();
    void testPlanSelectFailed();
    void testPlanSelectUnknown();
    void testPlanSelectNotRun();
    void testPlanDeselectAll();
    void testPlanDeleteData();
    void testPlanGenerateReport();
    void loadTestPlan();
    void openTestPlan(QString fname);
    void openTestPlan();
    void closeTestPlan();
    void testPlanStop();
    void testPlanRetry();
    void testPlanNext();
    void testPlanContextMenu(QPoint pos);
    void testPlanSetSelectedCount(QTableWidgetItem *item);

    // A worker's error that is no result of its own (a status poll or a
    // cancel that got no answer): shown in the status bar.
    void showWorkerError(QString error);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    friend class PravineTesterProbe; // tests read and set the state

    void connectSignals();
    void applyOptions(const QHash<QString, QString> &options);
    void showInputPage();
    void showRunningPage(const QMap<QString, QString> &request, const TestPlanEntry &test = {});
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
    // The types the type box offers (its listed items) and those the
    // middleware drives without listing them, for the current connectivity.
    QList<DeviceTypeChoice> offeredDeviceTypes() const;
    // Selects the offered type that typed names by its name or model (an
    // unlisted one becomes an item first); false when it names none.
    bool selectDeviceType(const QString &typed);
    // After a refresh that listed the types: a type given on the command
    // line or in a profile that names none of them stays as typed and is
    // shown as an error naming the choices.
    void settleTypedDeviceType(const QString &typed);

    // Device discovery and the batch totals: one synchronous CSV query.
    struct QueryTexts {
        QString sendFailed;  // the send was refused
        QString notCsv;      // "%1": the answer's verbiage
        QString parseFailed; // the CSV did not parse
        QString what;        // the request, as the timeout names it
    };
    // Sends pairs, waits (bounded) and reads the columns of every row.
    // The error text, or "" with *rows filled.
    QString queryCsv(const QList<QPair<QString, QString>> &pairs, const QueryTexts &texts, const QStringList &columns,
                     QList<QMap<QString, QString>> *rows);
    // One list request (p_action and the form's shared secret): false, with
    // the error on the result page, when it failed.
    bool listRows(const QString &action, const QStringList &columns, QList<QMap<QString, QString>> *rows);
    // (text, data) items for one list action, one per row in answer
    // order: the key column's cell, and the value column's cell followed by
    // "," and the extra column's cell when that is not empty.
    QList<QPair<QString, QString>> queryList(const QString &action, const QString &keyColumn,
                                             const QString &valueColumn, const QString &extraColumn, bool &failed);
    // "manufacturer - product (serial)" and the serial number ("None"
    // without one), sorted by text, every distinct device kept.
    QList<QPair<QString, QString>> queryHidList(bool &failed);
    void queryDeviceTypes(const QString &connectivityWord, bool &failed);
    void populateHid();
    void populateSerial();
    void populateBluetooth();
    void populateIp();
    void populateIpClient();
    void populateTypesOnly(const char *word);
    void populateListed(const QList<QPair<QString, QString>> &items, bool failed, const char *word);
    void resetDeviceCombos();
    void showQueryError(const QString &error);

    // Test plans.
    void enterTestPlanLayout();
    void leaveTestPlanLayout();
    void selectByStatus(int status);
    void setTestPlanResult(const QString &resultText);
    void runTestPlan();
    void runNextTest();
    // Sends the head test's request.
    void sendHeadTest();
    void showNextTest();
    void recordTestResult();
    // Rewrites a test's result file; a failure is shown in the status bar.
    void saveTestResult(const QString &name, TestStatus status, bool useStatus, const QString &comments,
                        bool useComments, qint64 timestamp, bool useTimestamp);
    // The test of a table row (nullptr when the row holds none).
    const TestPlanEntry *testAt(int row) const;

    // Profiles and settings.
    bool saveSettings(bool interactive);

    // The workers.
    void runTransaction(const QMap<QString, QString> &request);
    void track(QThread *thread);
    void clearKadminCredentials();

    // Results and log files.
    bool writeLogFile(const QString &text, const QString &suffix);
    // Shows the files of the result that could not be written.
    void warnUnsaved();
    // Makes the log folder before a send; false (the error page shown) when
    // it cannot be made or written to.
    bool logDirReady();
    void writeKvxLog(const QString &log);
    void writeLkdLog(const QString &log);
    void openLog(const QString &name, const QString &suffix);
    int message(int icon, const QString &title, const QString &text);

    Ui_PravineTester ui;
    std::unique_ptr<Prompt> prompt_;
    QLabel *statusLabel;

    bool testPlanMode = false;
    // The open test plan's file and name; empty when none is open.
    QString testPlanPath;
    QString testPlanName;
    // The open plan's tests as read from its file (the file is never read
    // again while the plan is open).
    TestPlan testPlanCsv;
    QHash<int, TestPlanEntry> testsByRow;
    // The tests of the current run, head first; the head is the test that
    // runs or was just judged.
    QList<TestPlanEntry> testQueue;
    int testRunTotal = 0;
    int checkedTestCount = 0;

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

    // The last request sent (a test's or the form's): the next test waits
    // for its transaction to end.
    QMap<QString, QString> lastSent_;
    // The longest wait for that (tests shorten it).
    int deviceFreeWaitMs_ = DeviceFreeRunner::kLongestWaitMs;

    QString lastAmount = QStringLiteral("1.00");
    QString lastTtid;
    QString pendingPid;
    QString pendingAction;
    QString receiptText;

    QString currentLogDir;
    QMap<QString, QString> lastResponse_;
    QStringList unsaved_;
    quint64 logCounter = 1;
    QString logRenamePrefix;
    QString lastUploadDir;
    QString currentProfile;
    QSignalMapper *loadProfileMapper;
    QSignalMapper *deleteProfileMapper;
    Settings settings;
    // The settings revision last written (or found unchanged) on a close.
    quint64 savedSettingsRevision_ = 0;
    bool settingsSaved_ = false;

    int queryTimeoutMs_ = kQueryTimeoutMs;
    // The type box holds a type given on the command line or in a profile
    // that no list has matched yet.
    bool typedTypePending_ = false;
    QString deviceTypeError_;
    bool queryBusy_ = false;
    bool refreshPending_ = false;

    AbortFlag abort_;
    QList<QPointer<QThread>> workerThreads_;
    bool cancelBusy_ = false;
    bool closePending_ = false;
    bool closeNow_ = false;
};

#endif
