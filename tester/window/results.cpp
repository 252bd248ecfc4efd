// The result display: the result and error pages, the numbered log files
// with their counter, rename and open, printing the receipt, and the log
// directory.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QTextDocument>
#include <QTextStream>
#include <QUrl>

#include "pravinetester.h"
#include "pravinetester/log_files.h"
#include "pravinetester/receipt.h"
#include "pravinetester/receipt_text.h"
#include "pravinetester/request_map.h"

// Writes the request, response and receipt files and the two logs before any page is filled, so
// that unsaved_ holds the failed writes by the time warnUnsaved reads it. In a plan the result
// goes to setTestPlanResult, and neither lastTtid nor logCounter changes.
void PravineTester::setResult(QMap<QString, QString> request, QMap<QString, QString> result, QString kvxlog,
                              QString lkdlog)
{
    lastResponse_ = result;
    // Failed writes are gathered per result; without this, warnUnsaved would name files of an
    // earlier one again.
    unsaved_.clear();
    QMap<QString, QString> shown = maskedRequest(request);
    // Cleared up front, so that an action without a receipt does not leave the previous receipt
    // ready for printReceipt.
    receiptText.clear();
    // Formatted before the receipt code may add an action to shown. Done later, the _req file and
    // the listing on the page would hold an action that was not sent.
    const QString requestListing = formatKeyValues(shown);
    writeLogFile(requestListing, QStringLiteral("_req"));
    const QString responseListing = formatKeyValues(redactedMap(result));
    writeLogFile(responseListing, QStringLiteral("_rsp"));

    QString receipt;
    const QString pAction = shown.value(QStringLiteral("p_action"));
    const bool txnfinish = pAction.compare(QLatin1String("txnfinish"), Qt::CaseInsensitive) == 0;
    if (txnfinish || pAction.compare(QLatin1String("txnrequest"), Qt::CaseInsensitive) == 0) {
        // A txnfinish does not repeat its txnstart's action; the receipt
        // needs it. The request file keeps the request as sent.
        if (txnfinish && testPlanMode) {
            // A test knows the action of the txnstart it finishes; its own
            // action, when the plan gives one, stands.
            const QString pair = testQueue.isEmpty() ? QString() : testQueue.first().pairAction;
            if (!shown.contains(QStringLiteral("action")) && !pair.isEmpty())
                shown.insert(QStringLiteral("action"), pair);
        } else if (txnfinish && !pendingAction.isEmpty()) {
            // Outside a plan the remembered action replaces one already in the request, whereas
            // the plan branch above lets the request's own action stand.
            shown.insert(QStringLiteral("action"), pendingAction);
        }
        receipt = buildReceipt(shown, result);
        writeLogFile(receipt, QStringLiteral("_rct"));
        // The feed and the CRLF line ends go into receiptText alone, not into the _rct file or the
        // page. A receipt "A\nB" is printed from "A\r\nB" followed by four "\r\n".
        receiptText = receipt + QStringLiteral("\n\n\n\n");
        receiptText.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    }
    writeKvxLog(kvxlog);
    writeLkdLog(lkdlog);

    if (testPlanMode) {
        setTestPlanResult(resultText(requestListing, responseListing, receipt));
        warnUnsaved();
        return;
    }
    if (result.value(QStringLiteral("code")).compare(QLatin1String("auth"), Qt::CaseInsensitive) == 0)
        lastTtid = result.value(QStringLiteral("ttid"));
    ui.resultEdit->setHtml(preformattedHtml(resultText(requestListing, responseListing, receipt)));
    showResultPage(true);
    // Advanced after the files are written, so logCounter - 1 names the set on the screen. With
    // the counter at 7 the files get number 7, the counter becomes 8, and renameLogFiles and
    // openLog go back to 7.
    logCounter++;
    warnUnsaved();
}

// Shows an error in place of a result and keeps no request, response or receipt file; at most the
// kvx log is written. With an empty kvxlog nothing is written and no number is used up.
void PravineTester::setResultError(QString result, QString kvxlog)
{
    lastResponse_.clear();
    unsaved_.clear();
    ui.resultEdit->setHtml(preformattedHtml(result));
    writeKvxLog(kvxlog);
    showResultPage(!kvxlog.isEmpty());
    // Tests name their files after themselves, so just a manual request with a log moves the
    // counter on.
    if (!testPlanMode && !kvxlog.isEmpty())
        logCounter++;
    warnUnsaved();
}

void PravineTester::warnUnsaved()
{
    // The result is on the screen; its files, which a tester goes back to,
    // are not all there.
    if (!unsaved_.isEmpty())
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("Log files not written:\n%1").arg(unsaved_.join(QLatin1Char('\n'))));
}

bool PravineTester::logDirReady()
{
    // Made before anything is sent (as a tester names a new folder for a
    // run); a folder that cannot be made or written to stops the send, so
    // that no answer, and no test's verdict, is seen only on the screen.
    const QString error = makeLogDir(currentLogDir);
    // makeLogDir reports success as an empty string. On failure the error page is shown here, so
    // the caller has nothing left to do but stop.
    if (error.isEmpty())
        return true;
    setResultError(QStringLiteral("Error: %1").arg(error), QString());
    return false;
}

// False has two meanings. With no directory, no test at the head of the queue or a refused name,
// nothing is tried and unsaved_ stays as it is; when opening or writing fails, a line is added to
// unsaved_ for warnUnsaved to show.
bool PravineTester::writeLogFile(const QString &text, const QString &suffix)
{
    // In a plan the files are named after the test that ran.
    if (currentLogDir.isEmpty() || (testPlanMode && testQueue.isEmpty()))
        return false;
    const QString id = testPlanMode ? testQueue.first().name : QString::number(logCounter);
    if (!isSafeFileName(id))
        return false;
    QFile file(logFileName(currentLogDir, id, suffix));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        unsaved_ << QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    QTextStream out(&file);
    out << text << '\n';
    // Pushes the buffered text out to the file now. Without it a full disk could go unnoticed
    // until the stream is destroyed, after the checks below have passed.
    out.flush();
    if (out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError)
        return true;
    unsaved_ << QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
    return false;
}

// The buttons for the log appear once its file has been written, so they are not offered for a log
// that was empty or failed. Nothing here hides them again.
void PravineTester::writeKvxLog(const QString &log)
{
    if (!log.isEmpty() && writeLogFile(log, QStringLiteral("_kvx"))) {
        ui.testPlanOpenKvxLog->show();
        ui.paramsOpenKvxLog->show();
    }
}

void PravineTester::writeLkdLog(const QString &log)
{
    if (!log.isEmpty() && writeLogFile(log, QStringLiteral("_lkd"))) {
        ui.testPlanOpenLKDLog->show();
        ui.paramsOpenLKDLog->show();
    }
}

void PravineTester::updateLogDirCnt()
{
    // The number to use when there is no log directory; otherwise nextLogCounter works it out from
    // the names of the files already there, symbolic links left out.
    logCounter = 1;
    if (currentLogDir.isEmpty())
        return;
    const QDir dir(currentLogDir);
    logCounter = nextLogCounter(dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name));
}

void PravineTester::selectLogDir()
{
    // Starts at the directory in the field, or at the last one used when the field is empty.
    // Cancelling leaves both the field and currentLogDir as they were.
    const QString start = !ui.logDir->text().isEmpty() ? ui.logDir->text() : settings.lastLogDir();
    QFileDialog chooser(this, QStringLiteral("Select Log Directory"), start);
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly, true);
    chooser.setOption(QFileDialog::DontResolveSymlinks, true);
    if (prompt_->exec(&chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString dir = chooser.selectedFiles().first();
    if (dir.isEmpty())
        return;
    // The field comes first, because setLogDir takes the directory from it.
    ui.logDir->setText(dir);
    setLogDir();
}

void PravineTester::setLogDir()
{
    currentLogDir = ui.logDir->text();
    settings.setLastLogDir(currentLogDir);
    // The stored results of tests lie in the log directory, so a plan has to be read again after a
    // change. Outside a plan the next free number is what depends on the directory.
    if (testPlanMode)
        loadTestPlan();
    else
        updateLogDirCnt();
}

void PravineTester::renameLogFiles()
{
    const QString prefix = ui.logFilename->text();
    if (prefix.isEmpty()) {
        message(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("Prefix cannot be empty"));
        return;
    }
    // In a plan the last numbered set is an earlier manual request's, not
    // the test's: renaming it would mislabel someone else's files.
    if (testPlanMode) {
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("Log files cannot be renamed while a test plan is open"));
        return;
    }
    if (!isSafeFileName(prefix)) {
        message(QMessageBox::Critical, QStringLiteral("Error"),
                QStringLiteral("Prefix cannot be \".\" or \"..\" nor hold '/', '\\' or control characters"));
        return;
    }
    QStringList failed;
    // The counter already points past the last set: at 8, the files numbered 7 are renamed.
    const QString number = QString::number(logCounter - 1);
    for (const QString &suffix : logSuffixes()) {
        const QString from = logFileName(currentLogDir, number, suffix);
        // A set seldom has a file for each suffix, for instance no receipt, so a missing one is
        // not counted as a failure.
        if (!QFile::exists(from))
            continue;
        const QString to = logFileName(currentLogDir, prefix, suffix);
        QFile file(from);
        // QFile::rename does not overwrite. An existing target keeps its content, the numbered
        // file keeps its name, and the pair is listed as failed while the loop goes on.
        if (!file.rename(to))
            failed << QStringLiteral("%1 -> %2: %3")
                          .arg(QFileInfo(from).fileName(), QFileInfo(to).fileName(),
                               QFile::exists(to) ? QStringLiteral("a file of that name exists") : file.errorString());
    }
    // From now on openLog looks under this prefix instead of the number; restart clears it.
    logRenamePrefix = prefix;
    if (failed.isEmpty())
        message(QMessageBox::Information, QStringLiteral("Complete"), QStringLiteral("Log files renamed"));
    else
        message(QMessageBox::Warning, QStringLiteral("Complete"),
                QStringLiteral("Log files renamed, except:\n%1").arg(failed.join(QLatin1Char('\n'))));
}

// Picks the file's name in a fixed order: the name given, the test at the head of the queue in a
// plan, the prefix of the last rename, then the last number used. A file that does not exist is
// passed over without a message.
void PravineTester::openLog(const QString &name, const QString &suffix)
{
    QString id = name;
    if (id.isEmpty() && testPlanMode && !testQueue.isEmpty())
        id = testQueue.first().name;
    if (id.isEmpty())
        id = !logRenamePrefix.isEmpty() ? logRenamePrefix : QString::number(logCounter - 1);
    const QString path = logFileName(currentLogDir, id, suffix);
    if (QFile::exists(path))
        prompt_->openUrl(QUrl::fromLocalFile(path));
}

void PravineTester::openKvxLog(QString name)
{
    openLog(name, QStringLiteral("_kvx"));
}

void PravineTester::openKvxLog()
{
    openKvxLog(QString());
}

void PravineTester::openLKDLog(QString name)
{
    openLog(name, QStringLiteral("_lkd"));
}

void PravineTester::openLKDLog()
{
    openLKDLog(QString());
}

void PravineTester::restart()
{
    ui.resultEdit->clear();
    ui.logFilename->clear();
    // A leftover prefix would make openLog open the renamed files of the previous request instead
    // of the next one's.
    logRenamePrefix.clear();
    if (testPlanMode)
        loadTestPlan();
    showInputPage();
}

void PravineTester::printReceipt()
{
    QInputDialog chooser(this);
    chooser.setWindowTitle(QStringLiteral("Print to..."));
    chooser.setLabelText(QStringLiteral("Location:"));
    chooser.setComboBoxItems({QStringLiteral("Printer"), QStringLiteral("Device")});
    // Limits the answer to the two entries, which is why the test below can take whatever is not
    // "Printer" to be the device.
    chooser.setComboBoxEditable(false);
    chooser.setTextValue(QStringLiteral("Printer"));
    if (prompt_->exec(&chooser) != QDialog::Accepted)
        return;
    if (chooser.textValue().compare(QLatin1String("printer"), Qt::CaseInsensitive) == 0) {
        QPrinter printer(QPrinter::ScreenResolution);
        QPrintDialog dialog(&printer, this);
        dialog.setWindowTitle(QStringLiteral("Print Receipt"));
        if (prompt_->exec(&dialog) != QDialog::Accepted)
            return;
        QTextDocument document;
        // Escaped and preformatted like the result page, so that the receipt's columns and line
        // breaks survive in the HTML document.
        document.setHtml(preformattedHtml(receiptText));
        document.print(&printer);
    } else {
        // The device prints through an ordinary request, which carries the receipt with its CRLF
        // line ends and trailing feed.
        sendRequest({{QStringLiteral("p_action"), QStringLiteral("deviceprint")}, {QStringLiteral("p_text"), receiptText}});
    }
}
