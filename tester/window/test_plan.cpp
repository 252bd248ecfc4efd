// Test plans in the main window: opening a plan into the test table, the
// table's selection buttons, context menu and Delete Data, runs of the
// checked tests with the tester's verdicts, and the report.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QTableWidgetItem>

#include <limits>

#include "kstd/time.h"
#include "conversation.h"
#include "pravinetester.h"
#include "pravinetester/log_files.h"
#include "pravinetester/request_map.h"
#include "test_dialogs.h"

namespace {

// The cell shows one line and the tooltip is made from the full text: "a\r\nb" is shown as "a b".
// Empty text gives an empty cell without a tooltip. The table takes ownership of the item once it
// is set.
QTableWidgetItem *makeTextCell(const QString &text)
{
    auto *item = new QTableWidgetItem();
    if (text.isEmpty())
        return item;
    QString shown = text;
    shown.remove(QLatin1Char('\r'));
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    item->setText(shown);
    item->setToolTip(paragraphToolTip(text));
    return item;
}

QTableWidgetItem *plainCell(const QString &text)
{
    return new QTableWidgetItem(text);
}

// Tells which actions get the additional fields in runTestPlan. The comparison ignores case, and
// an empty action does not match.
bool saleLike(const QString &action)
{
    for (const char *a : {"sale", "redemption", "cashout", "preauth", "incremental"})
        if (action.compare(QLatin1String(a), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// ------------------------------------------------------------- the table

const TestPlanEntry *PravineTester::testAt(int row) const
{
    // The pointer leads into testsByRow and is valid until that map changes. loadTestPlan and
    // closeTestPlan empty it, so copy what is needed beyond such a call. An unknown row gives
    // nullptr.
    const auto it = testsByRow.constFind(row);
    return it == testsByRow.constEnd() ? nullptr : &it.value();
}

void PravineTester::openTestPlan()
{
    openTestPlan(QString());
}

void PravineTester::openTestPlan(QString fname)
{
    // The open plan goes first, so a cancelled chooser or an unreadable file leaves the window
    // with no plan, not with the old one.
    closeTestPlan();
    if (fname.isEmpty()) {
        QFileDialog chooser(this, QStringLiteral("Load Test Plan"), settings.lastTestPlanDir());
        chooser.setFileMode(QFileDialog::ExistingFile);
        if (prompt_->exec(&chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty())
            return;
        fname = chooser.selectedFiles().first();
        if (fname.isEmpty())
            return;
    }
    const QFileInfo info(fname);
    settings.setLastTestPlanDir(info.absolutePath());

    TestPlan plan;
    TestPlanError error;
    if (!readTestPlanFile(fname, &plan, &error)) {
        message(QMessageBox::Critical, error.title, error.text);
        return;
    }
    if (ui.logDir->text().isEmpty())
        selectLogDir();
    // Asked again because the chooser in selectLogDir may have been cancelled. A plan cannot do
    // without the directory: its results are read from there and written there.
    if (ui.logDir->text().isEmpty()) {
        message(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("Must have log directory"));
        return;
    }
    // loadTestPlan reads results from currentLogDir, so it must agree with the field by then.
    // testPlanMode is still false, so setLogDir just updates the counter; in plan mode it would
    // load the plan that closeTestPlan has just emptied.
    if (currentLogDir != ui.logDir->text())
        setLogDir();

    testPlanCsv = plan;
    loadTestPlan();
    // An empty map means that loadTestPlan found no tests, told the tester and closed the plan.
    if (testsByRow.isEmpty())
        return;

    testPlanPath = fname;
    // baseName stops at the first dot, so "plan.v2.csv" gives "plan". For ".csv" it is empty and
    // the suffix "csv" is used instead.
    testPlanName = info.baseName();
    if (testPlanName.isEmpty())
        testPlanName = info.suffix();
    if (testPlanName.isEmpty())
        testPlanName = fname;
    ui.testPlanFilename->setText(testPlanName);

    // The tests bring their own actions, so the fields that would choose one by hand are fixed and
    // disabled until closeTestPlan enables them again. The flags text stays editable.
    ui.pravineFlagsLabel->setEnabled(false);
    ui.pravineFlags->setText(QStringLiteral("DEVICEONLY"));
    ui.pravineCardclassLabel->setEnabled(false);
    ui.pravineCardclass->clear();
    ui.pravineCardclass->setEnabled(false);
    ui.pravineCardclassSelect->setEnabled(false);
    ui.pravineActionLabel->setEnabled(false);
    const int txnrequest = ui.pravineAction->findText(QStringLiteral("txnrequest"), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // findText gives -1 when the entry is missing; the current choice is then left alone.
    if (txnrequest >= 0)
        ui.pravineAction->setCurrentIndex(txnrequest);
    ui.pravineAction->setEnabled(false);

    enterTestPlanLayout();
    testPlanMode = true;
}

// Drops the plan, its table entries and the queue, and returns the window to manual requests. It
// also runs when no plan is open, as openTestPlan starts with it.
void PravineTester::closeTestPlan()
{
    leaveTestPlanLayout();
    testPlanCsv = TestPlan();
    testPlanName.clear();
    testPlanPath.clear();
    testsByRow.clear();
    testQueue.clear();
    testPlanMode = false;
    for (QWidget *w : std::initializer_list<QWidget *>{ui.pravineFlagsLabel, ui.pravineCardclassLabel,
                                                       ui.pravineCardclass, ui.pravineCardclassSelect,
                                                       ui.pravineActionLabel, ui.pravineAction})
        w->setEnabled(true);
    showInputPage();
}

void PravineTester::enterTestPlanLayout()
{
    // renameLogFiles refuses to work in a plan, so its controls are hidden here;
    // leaveTestPlanLayout brings them back.
    for (QWidget *w : std::initializer_list<QWidget *>{ui.logFilenamePrefixLabel, ui.logFilename, ui.renameLogFiles})
        w->hide();
    ui.Actions->setCurrentIndex(1);
}

void PravineTester::leaveTestPlanLayout()
{
    KVSClear();
    for (QWidget *w : std::initializer_list<QWidget *>{ui.logFilenamePrefixLabel, ui.logFilename, ui.renameLogFiles})
        w->show();
    ui.Actions->setCurrentIndex(0);
}

void PravineTester::testPlanClear()
{
    // Goes from the last row up, since removing a row shifts the numbers of those below it.
    for (int r = ui.testPlanTable->rowCount() - 1; r >= 0; r--)
        ui.testPlanTable->removeRow(r);
    testsByRow.clear();
}

// Rebuilds the table from testPlanCsv and the results stored in the log directory. Tests still in
// testQueue come back checked, then the queue is emptied, so a caller decides what stays selected
// by what it leaves in the queue.
void PravineTester::loadTestPlan()
{
    testPlanClear();
    // Rows serve as the key because the table follows the order of testPlanCsv.tests, so a test
    // has the same row after each load of the same plan.
    QSet<int> queued;
    for (const TestPlanEntry &t : std::as_const(testQueue))
        queued.insert(t.row);

    const QList<TestPlanEntry> &tests = testPlanCsv.tests;
    if (tests.isEmpty()) {
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("Test plan does not have any valid tests"));
        closeTestPlan();
        return;
    }
    ui.testPlanTable->setRowCount(int(tests.size()));
    for (int row = 0; row < tests.size(); row++) {
        TestPlanEntry t = tests.at(row);
        t.row = row;
        TestResult result;
        // Without a stored result the entry keeps the comments, time and status it has in the
        // plan.
        if (readTestResult(currentLogDir, t.name, &result)) {
            t.comments = result.comments.trimmed();
            t.lastRun = result.timestamp;
            t.status = result.status;
        }
        auto *check = new QTableWidgetItem();
        check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        check->setCheckState(queued.contains(row) ? Qt::Checked : Qt::Unchecked);
        switch (t.status) {
        case Unknown:
            check->setBackground(QBrush(Qt::blue));
            break;
        case Pass:
            check->setBackground(QBrush(Qt::green));
            break;
        case Fail:
            check->setBackground(QBrush(Qt::red));
            break;
        case NotRun:
            break;
        }
        // Seconds since the epoch; zero stands for a test without a recorded run and gives no
        // tooltip.
        if (t.lastRun > 0)
            check->setToolTip(QDateTime::fromSecsSinceEpoch(t.lastRun).toString(QStringLiteral("M/d/yy h:mm ap")));
        ui.testPlanTable->setItem(row, 0, check);
        ui.testPlanTable->setItem(row, 1, makeTextCell(t.name));
        ui.testPlanTable->setItem(row, 2, plainCell(t.pAction));
        ui.testPlanTable->setItem(row, 3, plainCell(t.action));
        ui.testPlanTable->setItem(row, 4, plainCell(t.amount));
        ui.testPlanTable->setItem(row, 5, makeTextCell(t.outcome));
        ui.testPlanTable->setItem(row, 6, makeTextCell(t.comments));
        // Stored with its row and the merged result, so testAt hands out the same state that the
        // table shows.
        testsByRow.insert(row, t);
    }
    // Set after the table is filled, so that whatever was counted while the cells were being set
    // is overwritten.
    checkedTestCount = int(queued.size());
    testPlanSetSelectedCount(nullptr);
    testQueue.clear();
}

// With an item of column 0 the count moves by one in the direction of its new state, so a call is
// right just when the check has really flipped. With nullptr the count stays and the label is
// refreshed.
void PravineTester::testPlanSetSelectedCount(QTableWidgetItem *item)
{
    if (item) {
        if (item->column() != 0)
            return;
        checkedTestCount += item->checkState() == Qt::Checked ? 1 : -1;
    }
    // Keeps the label within the table: a count of -1 becomes 0, and 6 in a table of 5 rows
    // becomes 5.
    checkedTestCount = qBound(0, checkedTestCount, ui.testPlanTable->rowCount());
    statusLabel->setText(QStringLiteral("Selected: %1/%2").arg(checkedTestCount).arg(ui.testPlanTable->rowCount()));
}

// Adds to the selection and clears nothing: choosing passed and then failed leaves both kinds
// checked. A negative status takes the rows whatever their status.
void PravineTester::selectByStatus(int status)
{
    for (int r = 0; r < ui.testPlanTable->rowCount(); r++) {
        const TestPlanEntry *t = testAt(r);
        QTableWidgetItem *item = ui.testPlanTable->item(r, 0);
        if (!item || (status >= 0 && (!t || t->status != status)))
            continue;
        // Rows already checked are left alone, since testPlanSetSelectedCount would count them a
        // second time if told of them again.
        if (item->checkState() != Qt::Checked)
            item->setCheckState(Qt::Checked);
    }
}

void PravineTester::testPlanSelectAll()
{
    selectByStatus(-1);
}

void PravineTester::testPlanSelectPassed()
{
    selectByStatus(Pass);
}

void PravineTester::testPlanSelectFailed()
{
    selectByStatus(Fail);
}

void PravineTester::testPlanSelectUnknown()
{
    selectByStatus(Unknown);
}

void PravineTester::testPlanSelectNotRun()
{
    selectByStatus(NotRun);
}

void PravineTester::testPlanDeselectAll()
{
    for (int r = 0; r < ui.testPlanTable->rowCount(); r++)
        if (QTableWidgetItem *item = ui.testPlanTable->item(r, 0); item && item->checkState() != Qt::Unchecked)
            item->setCheckState(Qt::Unchecked);
}

void PravineTester::testPlanContextMenu(QPoint pos)
{
    const QTableWidgetItem *clicked = ui.testPlanTable->itemAt(pos);
    if (!clicked)
        return;
    const TestPlanEntry *test = testAt(clicked->row());
    if (!test)
        return;
    // The test's own name: the shown one has its line breaks as blanks.
    const QString name = test->name;
    const QTableWidgetItem *commentsCell = ui.testPlanTable->item(clicked->row(), 6);
    const QString shownComments = commentsCell ? commentsCell->text() : QString();

    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Copy Comments to Clipboard"));
    QAction *edit = menu.addAction(QStringLiteral("Edit Comments"));
    menu.addSeparator();
    QAction *kvx = menu.addAction(QStringLiteral("Open Kvx Log"));
    QAction *lkd = menu.addAction(QStringLiteral("Open LKD Log"));
    menu.addSeparator();
    QMenu *statusMenu = menu.addMenu(QStringLiteral("Set Status"));
    const QPair<const char *, TestStatus> statuses[] = {
        {"Unknown", Unknown}, {"Pass", Pass}, {"Fail", Fail}, {"Not Run", NotRun}};
    // Maps the entries of the submenu back to their status, so that one branch below serves all
    // four. The menus own the actions, which live as long as menu does.
    QHash<QAction *, TestStatus> statusActions;
    for (const auto &[text, status] : statuses)
        statusActions.insert(statusMenu->addAction(QString::fromLatin1(text)), status);
    // openLog passes over a missing file in silence, so the entry is greyed out instead.
    kvx->setEnabled(QFile::exists(logFileName(currentLogDir, name, QStringLiteral("_kvx"))));
    lkd->setEnabled(QFile::exists(logFileName(currentLogDir, name, QStringLiteral("_lkd"))));

    // itemAt works in viewport coordinates, while the popup needs global ones.
    QAction *chosen = prompt_->execMenu(&menu, ui.testPlanTable->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    if (chosen == copy) {
        QApplication::clipboard()->setText(shownComments);
    } else if (chosen == edit) {
        TestCommentsDialog dialog(shownComments);
        if (prompt_->exec(&dialog) != QDialog::Accepted)
            return;
        // Just the comments are flagged for use. Unknown and 0 merely fill the places of the
        // status and the time, whose flags are false.
        saveTestResult(name, Unknown, false, dialog.comments(), true, 0, false);
        loadTestPlan();
    } else if (chosen == kvx) {
        openKvxLog(name);
    } else if (chosen == lkd) {
        openLKDLog(name);
    } else if (statusActions.contains(chosen)) {
        // The reverse case: the status is flagged for use, the comments and the time are not. The
        // reload then shows what was stored.
        saveTestResult(name, statusActions.value(chosen), true, QString(), false, 0, false);
        loadTestPlan();
    }
}

void PravineTester::testPlanDeleteData()
{
    QMessageBox confirm(QMessageBox::Question, QStringLiteral("CONFIRM DELETION"),
                        QStringLiteral("This will delete all log data for the selected tests!\n\nDo you with to proceed?"),
                        QMessageBox::Ok | QMessageBox::Cancel, this);
    // A message box run through the Prompt returns the button that closed it, so the answer is
    // compared with Ok, not with QDialog::Accepted.
    if (prompt_->exec(&confirm) != QMessageBox::Ok)
        return;
    QList<TestPlanEntry> tests;
    for (int r = 0; r < ui.testPlanTable->rowCount(); r++)
        if (const QTableWidgetItem *item = ui.testPlanTable->item(r, 0); item && item->checkState() == Qt::Checked)
            if (const TestPlanEntry *t = testAt(r))
                tests.append(*t);
    if (tests.isEmpty()) {
        message(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("No tests selected"));
        return;
    }
    for (const TestPlanEntry &t : std::as_const(tests)) {
        // The name becomes part of the paths to be removed, so one that cannot serve as a plain
        // file name is passed over.
        if (!isSafeFileName(t.name))
            continue;
        for (const QString &suffix : logSuffixes())
            QFile::remove(logFileName(currentLogDir, t.name, suffix));
        // The stored result has a path of its own outside logSuffixes. With it gone, the reload
        // shows the test with the plan's own status and comments.
        QFile::remove(testResultPath(currentLogDir, t.name));
    }
    loadTestPlan();
}

void PravineTester::testPlanGenerateReport()
{
    QList<TestPlanEntry> tests;
    for (int r = 0; r < ui.testPlanTable->rowCount(); r++)
        if (const QTableWidgetItem *item = ui.testPlanTable->item(r, 0); item && item->checkState() == Qt::Checked)
            if (const TestPlanEntry *t = testAt(r))
                tests.append(*t);
    if (tests.isEmpty()) {
        message(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("No tests selected"));
        return;
    }
    // Gets copies of the entries as last loaded, and currentLogDir as the place first offered for
    // saving. What exec returns does not matter here, because the dialog saves the report itself.
    TestReportDialog dialog(testPlanName, tests, currentLogDir, prompt_.get());
    prompt_->exec(&dialog);
}

// ------------------------------------------------------------------ runs

void PravineTester::runTestPlan()
{
    // Builds the requests for the checked tests up front, in table order, and queues them;
    // runNextTest then sends them one at a time. The total counts what was queued and stays fixed
    // during the run, so that progress can be worked out from the queue's length.
    testRunTotal = 0;
    QString error;
    // The request from the window's fields is the common base; each test below overrides its own
    // keys in a copy. An empty map means it could not be built, with the reason in error.
    const QMap<QString, QString> base = buildRequest(error);
    if (base.isEmpty()) {
        setResultError(error, QString());
        return;
    }
    testQueue.clear();
    auto *random = QRandomGenerator::global();
    // The upper bound is exclusive, so the numbers run from 0 to 2147483646.
    const auto number = [random] { return QString::number(random->bounded(std::numeric_limits<qint32>::max())); };
    for (int r = 0; r < ui.testPlanTable->rowCount(); r++) {
        const QTableWidgetItem *item = ui.testPlanTable->item(r, 0);
        const TestPlanEntry *entry = testAt(r);
        if (!item || item->checkState() != Qt::Checked || !entry)
            continue;
        TestPlanEntry t = *entry;
        t.request = base;
        if (!t.action.isEmpty())
            t.request.insert(QStringLiteral("action"), t.action);
        if (saleLike(t.action)) {
            t.request.insert(QStringLiteral("nsf"), QStringLiteral("yes"));
            t.request.insert(QStringLiteral("laneid"), QStringLiteral("1"));
            t.request.insert(QStringLiteral("ordernum"), number());
        }
        // A txnstart leaves its p_id and action for the txnfinish after it. If a start with action
        // "sale" draws p_id 42, the finish is sent with p_id 42 and keeps "sale" as pairAction,
        // which setResult uses for the receipt. This works because rows are handled in plan order.
        if (t.pAction.compare(QLatin1String("txnstart"), Qt::CaseInsensitive) == 0) {
            pendingAction = t.action;
            pendingPid = number();
            t.request.insert(QStringLiteral("p_id"), pendingPid);
        } else if (t.pAction.compare(QLatin1String("txnfinish"), Qt::CaseInsensitive) == 0) {
            t.request.insert(QStringLiteral("p_id"), pendingPid);
            t.pairAction = pendingAction;
        } else {
            pendingAction.clear();
        }
        // Every request gets an id, so that its status can be polled and
        // it can be cancelled.
        if (t.request.value(QStringLiteral("p_id")).isEmpty())
            t.request.insert(QStringLiteral("p_id"), number());
        if (!t.amount.isEmpty())
            t.request.insert(QStringLiteral("amount"), t.amount);
        // Replaces the p_action from the base, so the choice in the window does not reach the
        // tests; a test that names none is sent as a txnrequest.
        t.request.insert(QStringLiteral("p_action"), t.pAction.isEmpty() ? QStringLiteral("txnrequest") : t.pAction);
        testQueue.append(t);
        testRunTotal++;
    }
    if (testQueue.isEmpty()) {
        setResultError(QStringLiteral("No tests selected"), QString());
        return;
    }
    runNextTest();
}

void PravineTester::runNextTest()
{
    // A receipt of an earlier test is never offered for this one.
    receiptText.clear();
    if (testQueue.isEmpty()) {
        message(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("No tests to run"));
        showInputPage();
        return;
    }
    // The running test stays at the head of the queue until Next or Stop, hence the + 1: with 5
    // tests in all and 3 still queued, this shows "Test: 3/5".
    statusLabel->setText(
        QStringLiteral("Test: %1/%2").arg(testRunTotal - int(testQueue.size()) + 1).arg(testRunTotal));
    QString error;
    setGlobals(error);
    const TestPlanEntry &head = testQueue.first();
    txnPid = head.request.value(QStringLiteral("p_id"));
    showRunningPage(head.request, head);
    // The last request's transaction may still hold the device (pravine
    // answers before the card has left the reader): the test goes once it
    // has ended, as it would after a tester read the result and pressed
    // Next. A txnstart's transaction stays for its txnfinish.
    const QMap<QString, QString> last = lastSent_;
    // Nothing to wait for when no request with a p_id went before, or when the last one was a
    // txnstart.
    if (last.value(QStringLiteral("p_id")).isEmpty() ||
        last.value(QStringLiteral("p_action")).compare(QLatin1String("txnstart"), Qt::CaseInsensitive) == 0) {
        sendHeadTest();
        return;
    }
    ui.status->setText(QStringLiteral("Waiting for the device to be free"));
    // The wait runs in a thread of its own to keep the window responsive. When the worker reports
    // finished, the thread quits, and both objects are deleted through deleteLater.
    auto *thread = new QThread();
    auto *worker = new DeviceFreeRunner(last.value(QStringLiteral("username")), last.value(QStringLiteral("password")),
                                        last.value(QStringLiteral("p_id")), txnHost, txnPort,
                                        last.value(QStringLiteral("p_sharedsecret")), abort_);
    worker->setLongestWaitMs(deviceFreeWaitMs_);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &DeviceFreeRunner::doWork);
    // The thread object belongs to the window's thread, so a queued quit would need that event
    // loop. The direct call lets the thread end even while the window is blocked.
    connect(worker, &DeviceFreeRunner::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &DeviceFreeRunner::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // A copy, so the lambda looks at the flag this wait began with, even if abort_ has been
    // assigned anew since.
    const AbortFlag abort = abort_;
    // With this as context the lambda runs in the window's thread, where widgets may be touched.
    // The bool is ignored: unless aborted, the test is sent however the wait ended.
    connect(worker, &DeviceFreeRunner::finished, this, [this, abort](bool) {
        // Nothing is sent for a window that is closing.
        if (!aborted(abort))
            sendHeadTest();
    });
    track(thread);
    thread->start(QThread::InheritPriority);
}

void PravineTester::sendHeadTest()
{
    // The queue may have been emptied while the device was being waited for.
    if (testQueue.isEmpty())
        return;
    // The settings again: the last test's threads, ending meanwhile, may
    // have cleared them.
    QString error;
    setGlobals(error);
    const TestPlanEntry &head = testQueue.first();
    txnPid = head.request.value(QStringLiteral("p_id"));
    // Remembered for the next runNextTest, which takes from it the p_id and the login to wait
    // with.
    lastSent_ = head.request;
    runTransaction(head.request);
}

// Fills the verdict page for the test at the head of the queue, which stays there so that
// recordTestResult can save under its name. The verdict starts as Unknown, so that one left from
// the previous test is not taken over.
void PravineTester::setTestPlanResult(const QString &resultText)
{
    if (testQueue.isEmpty())
        return;
    const TestPlanEntry &head = testQueue.first();
    ui.testPlanResultBox->setTitle(QStringLiteral("%1 - %2").arg(testPlanName, head.name));
    ui.testPlanResultEdit->setHtml(preformattedHtml(resultText));
    ui.testPlanDispositionUnknown->setChecked(true);
    ui.testPlanExpectedOutcome->setPlainText(head.outcome);
    ui.testPlanComments->setPlainText(head.comments);
    showNextTest();
    ui.screens->setCurrentIndex(3);
}

void PravineTester::showNextTest()
{
    // The first entry is the test just run, so a next one exists from two entries on.
    if (testQueue.size() < 2) {
        ui.testPlanNextEdit->setHtml(QStringLiteral("<pre>None</pre>"));
        return;
    }
    ui.testPlanNextEdit->setHtml(QStringLiteral("<pre>%1</pre>").arg(nextTestText(testQueue.at(1)).toHtmlEscaped()));
}

// Saves the verdict and comments on the page for the head of the queue, so it must run before that
// test is removed. If neither Fail nor Pass is chosen, Unknown is stored.
void PravineTester::recordTestResult()
{
    if (testQueue.isEmpty())
        return;
    TestStatus status = Unknown;
    if (ui.testPlanDispositionFail->isChecked())
        status = Fail;
    else if (ui.testPlanDispositionPass->isChecked())
        status = Pass;
    saveTestResult(testQueue.first().name, status, true, ui.testPlanComments->toPlainText(), true, K_time_unix(),
                   true);
}

void PravineTester::saveTestResult(const QString &name, TestStatus status, bool useStatus, const QString &comments,
                                   bool useComments, qint64 timestamp, bool useTimestamp)
{
    if (name.isEmpty())
        return;
    // The leading :: is needed; without it the name would resolve to this member and call itself.
    const QString error =
        ::saveTestResult(currentLogDir, name, status, useStatus, comments, useComments, timestamp, useTimestamp);
    if (error.isEmpty())
        return;
    unsaved_ << error;
    message(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("Result not saved: %1").arg(error));
}

// Saves the current verdict and drops that test, then reloads with the rest still queued, so they
// come back checked. Stopping at the second of five leaves the last three selected for another
// run.
void PravineTester::testPlanStop()
{
    recordTestResult();
    if (!testQueue.isEmpty())
        testQueue.removeFirst();
    loadTestPlan();
    showInputPage();
}

void PravineTester::testPlanRetry()
{
    // The head is not removed, so runNextTest sends the same request again, with the same p_id.
    recordTestResult();
    runNextTest();
}

void PravineTester::testPlanNext()
{
    recordTestResult();
    if (!testQueue.isEmpty())
        testQueue.removeFirst();
    if (!testQueue.isEmpty()) {
        runNextTest();
        return;
    }
    // Reached with an empty queue, so the reload leaves no test checked and shows the results just
    // stored.
    message(QMessageBox::Information, QStringLiteral("Done"), QStringLiteral("All test plans run"));
    loadTestPlan();
    showInputPage();
}
