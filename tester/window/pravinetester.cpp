// The main window: construction, signal connections, page switching, and the
// threads of the workers; see pravinetester.h. Request composition is in
// compose.cpp, the result display and log files in results.cpp.
#include "pravinetester.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QMetaType>
#include <QSignalMapper>
#include <QThread>
#include <QTimer>

#include "dialogs.h"

// Builds the window, wires its widgets to the slots, switches between the input (0), progress (1)
// and result (2) pages, and runs the network work on threads. A transaction starts two workers,
// one for the request and one for its status; a cancel adds a third. Their signals bring results
// back to the window, and each thread deletes itself when it ends. All workers get the abort flag
// abort_, which closing or quitting sets before waiting for the threads; the flag is then replaced
// by a fresh one. Settings are written when the window closes, quits or is destroyed.
const char *const PravineTester::kDefaultKadminLogLevels =
    "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG";

// The order matters: the combo is filled and the last profile loaded before connectSignals, so
// these changes reach none of the slots connected there. The options come after the profile and
// can therefore override what it set.
PravineTester::PravineTester(const QHash<QString, QString> &options, QWidget *parent)
    : QMainWindow(parent), prompt_(std::make_unique<DesktopPrompt>()), statusLabel(new QLabel()),
      kadminLogLevels(QString::fromLatin1(kDefaultKadminLogLevels)), loadProfileMapper(new QSignalMapper(this)),
      deleteProfileMapper(new QSignalMapper(this)), abort_(std::make_shared<std::atomic<bool>>(false))
{
    ui.setupUi(this);
    // The workers' signals carry request maps across threads.
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString, QString>");

    // The second column becomes the item data, which populateInfo compares to choose a refresh; a
    // new entry needs a branch there as well.
    const char *const connectivity[][2] = {{"HID", "HID:"}, {"Serial", "SER:"},          {"Bluetooth", "BT:"},
                                           {"IP", "IP:"},   {"IP Client", "IPCLIENT:"}, {"None", "None"}};
    for (const auto &c : connectivity)
        ui.deviceDeviceConnectivity->addItem(QString::fromLatin1(c[0]), QString::fromLatin1(c[1]));
    ui.deviceDeviceConnectivity->setCurrentIndex(0);

    // Nothing to open until a result wrote its log.
    for (QPushButton *b : {ui.paramsOpenKvxLog, ui.paramsOpenLKDLog, ui.testPlanOpenKvxLog, ui.testPlanOpenLKDLog})
        b->hide();
    // The label shows error texts from the workers, which must not be read as rich text.
    statusLabel->setTextFormat(Qt::PlainText);
    ui.statusbar->insertPermanentWidget(0, statusLabel, 0);
    clearKadminCredentials();
    // A settings file that could not be read is left alone; say so, or the
    // tester wonders why the last directories are not remembered.
    if (!settings.loadError().isEmpty())
        ui.statusbar->showMessage(QStringLiteral("Settings not read: %1").arg(settings.loadError()));
    // The destructor compares against this number to see whether anything changed after the last
    // save.
    savedSettingsRevision_ = settings.revision();

    populateProfiles();
    const QString last = settings.lastProfile();
    const QStringList profiles = Profile::list();
    // A remembered profile that no longer exists is forgotten. One that does exist is loaded only
    // if remembering is on and the options name no profile of their own.
    if (!last.isEmpty() && !profiles.contains(last))
        settings.setLastProfile(QString());
    else if (settings.rememberLast() && !last.isEmpty() && !options.contains(QStringLiteral("profile")))
        loadProfile(last);

    connectSignals();
    applyOptions(options);
    // The device lists once the event loop runs.
    QMetaObject::invokeMethod(this, qOverload<>(&PravineTester::populateInfo), Qt::QueuedConnection);
}

PravineTester::~PravineTester()
{
    // The workers are stopped first, while the members their signals lead to still exist. The save
    // is not interactive, so a failure is logged and no dialog opens from a window being
    // destroyed.
    stopWorkers();
    // The settings reach their file once, when the window goes, unless a
    // close or Quit wrote them already and nothing changed since.
    if (!settingsSaved_ || settings.revision() != savedSettingsRevision_)
        saveSettings(false);
}

// Takes ownership and drops the previous prompt. It must not be null: message and fillSettle call
// it without a check.
void PravineTester::setPrompt(std::unique_ptr<Prompt> prompt)
{
    prompt_ = std::move(prompt);
}

// To be called once, as a second call would double each connection and run the slots twice per
// signal.
void PravineTester::connectSignals()
{
    connect(ui.pravineCardclassSelect, &QToolButton::clicked, this, &PravineTester::CardclassEdit);
    connect(ui.pravineFlagsSelect, &QToolButton::clicked, this, &PravineTester::FlagsEdit);
    connect(ui.kvsTable, &QTableWidget::itemSelectionChanged, this, &PravineTester::KVSSetEditable);
    connect(ui.kvsAdd, &QPushButton::clicked, this, &PravineTester::KVSAdd);
    connect(ui.kvsEdit, &QPushButton::clicked, this, &PravineTester::KVSEdit);
    connect(ui.kvsRemove, &QPushButton::clicked, this, &PravineTester::KVSRemove);
    connect(ui.kvsClear, &QPushButton::clicked, this, &PravineTester::KVSClear);
    connect(ui.saleBtn, &QPushButton::clicked, this, &PravineTester::fillSale);
    connect(ui.preauthBtn, &QPushButton::clicked, this, &PravineTester::fillPreauth);
    connect(ui.preauthcompleteBtn, &QPushButton::clicked, this, &PravineTester::fillPreauthcomplete);
    connect(ui.returnBtn, &QPushButton::clicked, this, &PravineTester::fillReturn);
    connect(ui.reversalBtn, &QPushButton::clicked, this, &PravineTester::fillReversal);
    connect(ui.voidBtn, &QPushButton::clicked, this, &PravineTester::fillVoid);
    connect(ui.quickSaleStartBtn, &QPushButton::clicked, this, &PravineTester::fillQuickSaleStart);
    connect(ui.quickSaleFinishBtn, &QPushButton::clicked, this, &PravineTester::fillQuickSaleFinish);
    connect(ui.uploadFileBtn, &QPushButton::clicked, this, &PravineTester::fillUploadFile);
    connect(ui.send, &QPushButton::clicked, this, &PravineTester::doSend);
    connect(ui.cancel, &QDialogButtonBox::clicked, this, &PravineTester::doCancel);
    connect(ui.deviceDevicePath->lineEdit(), &QLineEdit::editingFinished, this, &PravineTester::commitDevicePathData);
    connect(ui.deviceDevicePath, &QComboBox::editTextChanged, this, [this] { ui.fitDevicePath(); });
    connect(ui.deviceDeviceType->lineEdit(), &QLineEdit::editingFinished, this, &PravineTester::commitDeviceTypeData);
    connect(ui.logDirSelect, &QToolButton::clicked, this, &PravineTester::selectLogDir);
    connect(ui.logDir, &QLineEdit::editingFinished, this, &PravineTester::setLogDir);
    connect(ui.renameLogFiles, &QPushButton::clicked, this, &PravineTester::renameLogFiles);
    connect(ui.printReceipt, &QPushButton::clicked, this, &PravineTester::printReceipt);
    connect(ui.restart, &QPushButton::clicked, this, &PravineTester::restart);
    for (QPushButton *b : {ui.paramsOpenKvxLog, ui.testPlanOpenKvxLog})
        connect(b, &QPushButton::clicked, this, qOverload<>(&PravineTester::openKvxLog));
    for (QPushButton *b : {ui.paramsOpenLKDLog, ui.testPlanOpenLKDLog})
        connect(b, &QPushButton::clicked, this, qOverload<>(&PravineTester::openLKDLog));
    connect(ui.action_Quit, &QAction::triggered, this, &PravineTester::quit);
    connect(ui.settleBtn, &QPushButton::clicked, this, &PravineTester::fillSettle);
    // The location and shared secret use editingFinished, so a refresh runs when the field is left
    // or Return is pressed and not at each keystroke. They take the overload without an index,
    // which keeps the typed path.
    connect(ui.pravineLocation, &QLineEdit::editingFinished, this, qOverload<>(&PravineTester::populateInfo));
    connect(ui.pravineSharedSecret, &QLineEdit::editingFinished, this, qOverload<>(&PravineTester::populateInfo));
    connect(ui.deviceDeviceConnectivity, &QComboBox::currentIndexChanged, this,
            qOverload<int>(&PravineTester::populateInfo));
    connect(ui.actionKalvex_Logging, &QAction::triggered, this, &PravineTester::setKalvexLogging);
    connect(ui.actionSave_Profile, &QAction::triggered, this, &PravineTester::saveProfile);
    connect(ui.actionRemember_Last, &QAction::triggered, this, &PravineTester::rememberProfile);
    connect(loadProfileMapper, &QSignalMapper::mappedString, this, &PravineTester::loadProfile);
    connect(deleteProfileMapper, &QSignalMapper::mappedString, this, &PravineTester::deleteProfile);
    connect(ui.actionLoad_Test_Plan, &QAction::triggered, this, qOverload<>(&PravineTester::openTestPlan));
    connect(ui.actionClose_Test_Plan, &QAction::triggered, this, &PravineTester::closeTestPlan);
    connect(ui.testPlanSelectAll, &QPushButton::clicked, this, &PravineTester::testPlanSelectAll);
    connect(ui.testPlanSelectPassed, &QPushButton::clicked, this, &PravineTester::testPlanSelectPassed);
    connect(ui.testPlanSelectFailed, &QPushButton::clicked, this, &PravineTester::testPlanSelectFailed);
    connect(ui.testPlanSelectUnknown, &QPushButton::clicked, this, &PravineTester::testPlanSelectUnknown);
    connect(ui.testPlanSelectNotRun, &QPushButton::clicked, this, &PravineTester::testPlanSelectNotRun);
    connect(ui.testPlanDeselectAll, &QPushButton::clicked, this, &PravineTester::testPlanDeselectAll);
    connect(ui.testPlanDeleteData, &QPushButton::clicked, this, &PravineTester::testPlanDeleteData);
    connect(ui.testPlanGenerateReport, &QPushButton::clicked, this, &PravineTester::testPlanGenerateReport);
    connect(ui.testPlanStop, &QPushButton::clicked, this, &PravineTester::testPlanStop);
    connect(ui.testPlanRetry, &QPushButton::clicked, this, &PravineTester::testPlanRetry);
    connect(ui.testPlanNext, &QPushButton::clicked, this, &PravineTester::testPlanNext);
    connect(ui.testPlanTable, &QTableWidget::customContextMenuRequested, this, &PravineTester::testPlanContextMenu);
    connect(ui.testPlanTable, &QTableWidget::itemChanged, this, &PravineTester::testPlanSetSelectedCount);
}

// ------------------------------------------------------------------ pages

void PravineTester::showInputPage()
{
    // The same actions are disabled by showRunningPage; the two lists must stay in step, or an
    // action would remain disabled after a request.
    for (QAction *a : {ui.actionLoad_Test_Plan, ui.actionClose_Test_Plan, ui.actionSave_Profile,
                       ui.menuDelete_Profile->menuAction(), ui.actionRemember_Last, ui.actionKalvex_Logging})
        a->setEnabled(true);
    if (!testPlanMode)
        statusLabel->clear();
    ui.screens->setCurrentIndex(0);
    // A refresh asked for while another query ran comes now.
    if (refreshPending_ && !queryBusy_) {
        refreshPending_ = false;
        QMetaObject::invokeMethod(this, qOverload<>(&PravineTester::populateInfo), Qt::QueuedConnection);
    }
}

// Resets the progress page before showing it, so nothing of the previous request remains. Device
// queries pass an empty request, which leaves the action and amount hidden. Cancel stays hidden
// until updateStatus reports that the transaction can be cancelled.
void PravineTester::showRunningPage(const QMap<QString, QString> &request, const TestPlanEntry &test)
{
    ui.cancel->hide();
    ui.status->clear();
    for (QLabel *l : {ui.statusTest, ui.statusNotes, ui.statusAction, ui.statusAmount}) {
        l->hide();
        l->clear();
    }
    if (testPlanMode && !test.name.isEmpty()) {
        ui.statusTest->setText(test.name);
        ui.statusTest->show();
    }
    if (testPlanMode && !test.notes.isEmpty()) {
        ui.statusNotes->setText(test.notes);
        ui.statusNotes->show();
    }
    if (request.contains(QStringLiteral("action"))) {
        ui.statusAction->setText(request.value(QStringLiteral("action")));
        ui.statusAction->show();
    }
    if (request.contains(QStringLiteral("amount"))) {
        ui.statusAmount->setText(request.value(QStringLiteral("amount")));
        ui.statusAmount->show();
    }
    for (QPushButton *b : {ui.paramsOpenKvxLog, ui.paramsOpenLKDLog, ui.testPlanOpenKvxLog, ui.testPlanOpenLKDLog})
        b->hide();
    for (QAction *a : {ui.actionLoad_Test_Plan, ui.actionClose_Test_Plan, ui.actionSave_Profile,
                       ui.menuDelete_Profile->menuAction(), ui.actionRemember_Last, ui.actionKalvex_Logging})
        a->setEnabled(false);
    ui.screens->setCurrentIndex(1);
}

// Renaming is offered only when the caller asks for it and a log directory is set. The menu
// actions are not touched, so after a request they stay disabled until the input page returns.
void PravineTester::showResultPage(bool showRename)
{
    const bool rename = showRename && !currentLogDir.isEmpty();
    // The list type is spelled out because widgets of different classes give the loop no common
    // type to deduce.
    for (QWidget *w : std::initializer_list<QWidget *>{ui.logFilenamePrefixLabel, ui.logFilename, ui.renameLogFiles})
        w->setVisible(rename);
    ui.printReceipt->setVisible(!receiptText.isEmpty());
    ui.screens->setCurrentIndex(2);
}

// ---------------------------------------------------------------- workers

void PravineTester::track(QThread *thread)
{
    // Threads delete themselves, which turns their QPointer entries null; these are removed here
    // so the list does not grow with each request.
    workerThreads_.removeAll(QPointer<QThread>());
    workerThreads_.append(thread);
}

int PravineTester::runningWorkers() const
{
    int n = 0;
    // A thread that has finished but is not yet deleted still has a valid pointer, so isRunning
    // decides and not the pointer alone.
    for (const QPointer<QThread> &t : workerThreads_)
        n += t && t->isRunning();
    return n;
}

void PravineTester::runTransaction(const QMap<QString, QString> &request)
{
    // Numbers the transactions so that a late end can be told from the current one.
    const quint64 generation = ++txnGeneration;

    auto *a = new QThread();
    auto *t = new TransRunner(request, txnHost, txnPort, kadminUsername, kadminPassword, kadminHost, kadminPort,
                              kadminLogLevels, abort_);
    // The runner was made without a parent, which moveToThread requires. From here on its slots
    // run in the thread's event loop, so doWork does not block the window.
    t->moveToThread(a);
    connect(a, &QThread::started, t, &TransRunner::doWork);
    // Quitting the thread directly: the window may be waiting for it on the
    // GUI thread, where a queued quit would never arrive.
    connect(t, qOverload<>(&TransRunner::finished), a, &QThread::quit, Qt::DirectConnection);
    connect(t, qOverload<>(&TransRunner::finished), t, &QObject::deleteLater);
    connect(a, &QThread::finished, a, &QObject::deleteLater);
    // The runner lives in another thread, so these signals are queued and the slots run on the GUI
    // thread, where widgets may be touched.
    connect(t, qOverload<QMap<QString, QString>, QMap<QString, QString>, QString, QString>(&TransRunner::finished),
            this, &PravineTester::setResult);
    connect(t, qOverload<QString, QString>(&TransRunner::finished), this, &PravineTester::setResultError);
    connect(a, &QThread::finished, this, [this, generation] {
        // If transaction 6 starts before the finished signal of transaction 5 is handled, 5 no
        // longer equals txnGeneration, and the host and credentials of 6 are kept.
        if (generation == txnGeneration)
            clearGlobals();
    });
    connect(t, &TransRunner::badKadmin, this, &PravineTester::badKadmin);

    auto *b = new QThread();
    auto *s = new StatusRunner(txnUsername, txnPassword, txnPid, txnHost, txnPort, txnSharedSecret, abort_);
    s->moveToThread(b);
    connect(b, &QThread::started, s, &StatusRunner::doWork);
    connect(s, &StatusRunner::finished, b, &QThread::quit, Qt::DirectConnection);
    connect(s, &StatusRunner::finished, s, &QObject::deleteLater);
    connect(b, &QThread::finished, b, &QObject::deleteLater);
    connect(s, &StatusRunner::updateStatus, this, &PravineTester::updateStatus);
    connect(s, &StatusRunner::failed, this, &PravineTester::showWorkerError);
    // The end of the transaction also ends the status polling. The two runners live in different
    // threads, so this call is queued to the status thread's event loop.
    connect(t, qOverload<>(&TransRunner::finished), s, &StatusRunner::stopStatus);

    // Both threads are recorded so that stopWorkers and closeEvent wait for them.
    track(b);
    track(a);
    b->start(QThread::InheritPriority);
    a->start(QThread::InheritPriority);
}

void PravineTester::updateStatus(QString status, bool cancelable)
{
    if (ui.cancel->isVisible() != cancelable)
        ui.cancel->setVisible(cancelable);
    // An empty status changes only the Cancel button and leaves the last text standing.
    if (!status.isEmpty())
        ui.status->setText(status);
}

void PravineTester::doCancel(QAbstractButton *)
{
    // One cancel at a time: further clicks wait until its answer came.
    if (cancelBusy_)
        return;
    cancelBusy_ = true;
    ui.cancel->setEnabled(false);

    // The cancel runs on a thread of its own with the connection fields and pid of the current
    // transaction, so the progress page keeps updating while it waits for an answer.
    auto *thread = new QThread();
    auto *worker = new CancelRunner(txnUsername, txnPassword, txnPid, txnHost, txnPort, txnSharedSecret, abort_);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &CancelRunner::doWork);
    connect(worker, &CancelRunner::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &CancelRunner::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(worker, &CancelRunner::failed, this, &PravineTester::showWorkerError);
    // Tied to the end of the thread and not to success, so Cancel works again after a failed
    // attempt too.
    connect(thread, &QThread::finished, this, [this] {
        cancelBusy_ = false;
        ui.cancel->setEnabled(true);
    });
    track(thread);
    thread->start(QThread::InheritPriority);
}

void PravineTester::showWorkerError(QString error)
{
    // Goes to the status bar and leaves the page alone, since the transaction itself may still be
    // running. Outside a test plan the text goes when the input page returns.
    statusLabel->setText(error);
}

void PravineTester::clearGlobals()
{
    txnUsername.clear();
    txnPassword.clear();
    txnPid.clear();
    txnHost.clear();
    txnSharedSecret.clear();
    txnPort = 0;
}

void PravineTester::clearKadminCredentials()
{
    kadminUsername.clear();
    kadminPassword.clear();
    kadminHost.clear();
    kadminPort = 0;
    // The levels go back to the defaults and not to an empty list, so the next login starts with a
    // usable set.
    kadminLogLevels = QString::fromLatin1(kDefaultKadminLogLevels);
}

void PravineTester::badKadmin(QString error)
{
    message(QMessageBox::Critical, QStringLiteral("Error"),
            QStringLiteral("Kalvex logging error:\n%1\n\nClearing KADMIN credentials").arg(error));
    clearKadminCredentials();
}

// Blocks the GUI thread until the workers end or the time is up, and returns whether all have
// ended. Signals queued to the window in the meantime are not handled during the wait.
bool PravineTester::stopWorkers(int ms)
{
    abort_->store(true);
    // One deadline covers all threads together: with 5000 ms in total, a first thread that takes
    // 3000 leaves 2000 for the rest.
    const QDeadlineTimer deadline(ms);
    for (const QPointer<QThread> &t : workerThreads_)
        if (t)
            t->wait(deadline);
    const bool stopped = runningWorkers() == 0;
    // Workers started from now on (none, unless the window lives on) run as
    // usual.
    abort_ = std::make_shared<std::atomic<bool>>(false);
    return stopped;
}

void PravineTester::quit()
{
    stopWorkers();
    saveSettings(true);
    QApplication::quit();
}

void PravineTester::closeEvent(QCloseEvent *event)
{
    // A running query counts as well, because its wait sits on the GUI thread inside a method of
    // this window. closeNow_ lets the second close through even if a worker outlived the deadline.
    if (closeNow_ || (runningWorkers() == 0 && !queryBusy_)) {
        saveSettings(true);
        event->accept();
        return;
    }
    // Workers still wait on the network: stop them and close once their
    // threads have ended (or kJoinMs has passed), so that nothing they
    // report arrives at a window that is going.
    event->ignore();
    // Further close requests are ignored while the first one is waiting, so only one timer polls.
    if (closePending_)
        return;
    closePending_ = true;
    abort_->store(true);
    auto *poll = new QTimer(this);
    const QDeadlineTimer deadline(kJoinMs);
    // Checks every 50 ms from the event loop instead of blocking as stopWorkers does, so the
    // window stays responsive. The deadline covers only the workers; a busy query is waited for
    // without limit.
    connect(poll, &QTimer::timeout, this, [this, poll, deadline] {
        // A query's wait has already seen the abort flag; it ends at once.
        if (queryBusy_ || (runningWorkers() > 0 && !deadline.hasExpired()))
            return;
        poll->stop();
        poll->deleteLater();
        abort_ = std::make_shared<std::atomic<bool>>(false);
        closeNow_ = true;
        close();
        // Both flags are reset, so a window that is shown again goes through the full check at its
        // next close.
        closeNow_ = closePending_ = false;
    });
    poll->start(50);
}

bool PravineTester::saveSettings(bool interactive)
{
    QString error;
    const bool saved = settings.save(&error);
    // Marked as saved even when writing failed, so the destructor tries again only if the settings
    // have changed since.
    settingsSaved_ = true;
    savedSettingsRevision_ = settings.revision();
    if (saved)
        return true;
    if (interactive)
        message(QMessageBox::Critical, QStringLiteral("Error"), error);
    else
        qWarning("%s", qUtf8Printable(error));
    return false;
}

// Shows its box through prompt_, as the dialogs are, so a prompt given to setPrompt also receives
// the messages.
int PravineTester::message(int icon, const QString &title, const QString &text)
{
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    return prompt_->exec(&box);
}
