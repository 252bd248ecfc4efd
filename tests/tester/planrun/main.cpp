// pravinetester-planrun: runs a test plan through the real window, off
// screen, as a tester would, and judges each test by its expected outcome.
//
//   pravinetester-planrun --testplan PLAN --logdir DIR [pravinetester's options]
//
// It opens the plan, checks every test and presses Send. On each test's
// result page it sets Pass when the test's outcome equals the answer's
// code (ignoring case; Pass when the test names no outcome), else Fail, and
// presses Next. A test that ends with an error page is Fail (its verdict
// set through the table's context menu) and the run goes on with the tests
// after it. At the end the report of every test is saved as report.txt in
// the log directory through the report dialog. One line per test on
// standard output: name, verdict and code, separated by tabs; standard
// error has errors only (with how far the run got). Exit codes: 0 every
// test passed, 1 a test failed, 2 bad usage, a set-up failure, or a file
// of the run (a test's logs or result, the report) that could not be
// written.
//
// Before anything is sent the log directory is made (with its parents), and
// pravine is reached once: a directory that cannot be made or written to,
// or a pravine that cannot be reached, ends the run at once (exit 2, said
// on one line), so that no test is sent whose answer could not be kept and
// no test fails for want of a middleware. A test's verdict comes from the
// answer the window shows, not from its files: a file that could not be
// written is named on standard error after the test's line.
//
// The options fill the form as in pravinetester, and the device lists are
// asked for once: -t takes a type's name or its model text, and a type
// that names none of those pravine offers for the connectivity ends the
// run before any test (exit 2, the choices named). Each test is sent once
// the last one's transaction has let the device go, as after a tester's
// Next. Opening a plan sets the device flags to DEVICEONLY; --flags, when
// given, is typed into the flags field again once the plan is open.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>

#include "conversation.h"
#include "kalvex/kclassic.h"
#include "options.h"
#include "pravinetester.h"
#include "pravinetester/location.h"
#include "pravinetester/log_files.h"
#include "test_dialogs.h"

namespace {

// Answers every dialog without a modal loop: message boxes with Ok (noted),
// the report with Save, its file chooser with the file offered, the context
// menu with the entry asked for; anything else is cancelled.
class AutoPrompt : public Prompt {
public:
    int exec(QDialog *dialog) override
    {
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            messages << QStringLiteral("%1: %2").arg(box->windowTitle(), box->text());
            return QMessageBox::Ok;
        }
        if (auto *report = qobject_cast<TestReportDialog *>(dialog)) {
            report->ui.buttonBox->button(QDialogButtonBox::Save)->click();
            return QDialog::Accepted;
        }
        if (auto *files = qobject_cast<QFileDialog *>(dialog)) {
            if (files->acceptMode() == QFileDialog::AcceptSave && !files->selectedFiles().isEmpty()) {
                savedTo = files->selectedFiles().first();
                return QDialog::Accepted;
            }
        }
        messages << QStringLiteral("unexpected dialog: %1").arg(dialog->windowTitle());
        return QDialog::Rejected;
    }
    bool openUrl(const QUrl &) override { return false; }
    QAction *execMenu(QMenu *menu, const QPoint &) override
    {
        const QStringList path = menuChoice.split(QLatin1Char('/'));
        menuChoice.clear();
        QMenu *m = menu;
        for (int i = 0; i < path.size() && m; i++) {
            QMenu *next = nullptr;
            for (QAction *a : m->actions())
                if (a->text() == path[i]) {
                    if (i + 1 == path.size())
                        return a;
                    next = a->menu();
                    break;
                }
            m = next;
        }
        return nullptr;
    }

    QStringList messages;
    QString savedTo;
    QString menuChoice;
};

void usage()
{
    std::fprintf(stderr, "usage: pravinetester-planrun --testplan PLAN --logdir DIR [pravinetester's options]\n");
}

// Runs the event loop until pred holds or ms pass; whether it held.
bool waitUntil(const std::function<bool()> &pred, int ms)
{
    const QDeadlineTimer deadline(ms);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred() || deadline.hasExpired())
            loop.quit();
    });
    poll.start(20);
    if (!pred())
        loop.exec();
    return pred();
}

// Whether pravine at the form's location takes a connection (the TLS
// handshake done); why not, naming host and port, or "".
QString unreachable(const QString &location)
{
    QString host;
    quint16 port = 0;
    if (!parseLocation(location, &host, &port))
        return QStringLiteral("the location %1 names no host and port of pravine").arg(location);
    Conversation c;
    if (c.open(host, port).isEmpty())
        return QString();
    return QStringLiteral("pravine cannot be reached at %1:%2: %3").arg(host, QString::number(port), c.connError());
}

// Names on standard error the files of a test that could not be written;
// whether there were any.
bool reportUnsaved(const QString &name, const PravineTester &w)
{
    for (const QString &f : w.unsavedFiles())
        std::fprintf(stderr, "%s: not written: %s\n", qUtf8Printable(name), qUtf8Printable(f));
    return !w.unsavedFiles().isEmpty();
}

// How far the run got ("running from T1", "T1 ended on page 3"): shown
// with a failure, so that standard error carries errors only.
QStringList g_trail;

int fail(const QString &why, const AutoPrompt *prompt)
{
    std::fprintf(stderr, "pravinetester-planrun: %s\n", qUtf8Printable(why));
    for (const QString &t : g_trail)
        std::fprintf(stderr, "  %s\n", qUtf8Printable(t));
    if (prompt)
        for (const QString &m : prompt->messages)
            std::fprintf(stderr, "  %s\n", qUtf8Printable(m));
    return 2;
}

// The offscreen platform says on every window shown that it cannot pass
// size hints on; there is no window manager to pass them to. Every other
// message goes where Qt sends it.
QtMessageHandler g_qtHandler = nullptr;

void qtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && text == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    if (g_qtHandler)
        g_qtHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, text)));
}

} // namespace

int main(int argc, char **argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.done)
        return line.exitCode == 0 ? 0 : 2;
    QHash<QString, QString> options = line.options;
    const QString plan = options.take(QStringLiteral("testplan"));
    const QString logDir = options.value(QStringLiteral("logdir"));
    if (plan.isEmpty() || logDir.isEmpty()) {
        usage();
        return 2;
    }
    if (const QString error = makeLogDir(logDir); !error.isEmpty())
        return fail(error, nullptr);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    K_InitEngine_ex(2);
    int rc = 2;
    {
        g_qtHandler = qInstallMessageHandler(qtMessage);
        QApplication app(argc, argv);
        // The options fill the form as they do in pravinetester: a
        // connectivity asks the middleware for its lists, a type given by
        // its name or its model is the type offered.
        PravineTester w(options);
        auto *prompt = new AutoPrompt;
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        const Ui_PravineTester &ui = w.form();
        if (options.contains(QStringLiteral("connectivity")) &&
            ui.deviceDeviceConnectivity->currentText().compare(options.value(QStringLiteral("connectivity")),
                                                               Qt::CaseInsensitive) != 0)
            return fail(QStringLiteral("unknown connectivity %1").arg(options.value(QStringLiteral("connectivity"))),
                        prompt);
        // The start-up refresh of the device lists, run here and now rather
        // than from the event loop.
        QCoreApplication::removePostedEvents(&w, QEvent::MetaCall);
        if (const QString error = unreachable(ui.pravineLocation->text()); !error.isEmpty())
            return fail(error, prompt);
        w.show();
        if (ui.screens->currentIndex() == 0)
            QMetaObject::invokeMethod(&w, "populateInfo");
        if (!w.deviceTypeError().isEmpty())
            return fail(w.deviceTypeError(), prompt);
        if (ui.screens->currentIndex() != 0) {
            // The lists could not be had: the device goes out as typed, and
            // the tests show what the middleware says.
            std::fprintf(stderr, "device lists: %s\n", qUtf8Printable(ui.resultEdit->toPlainText().simplified()));
            ui.restart->click();
        }

        QMetaObject::invokeMethod(&w, "openTestPlan", Q_ARG(QString, plan));
        if (ui.Actions->currentIndex() != 1 || ui.testPlanTable->rowCount() == 0)
            return fail(QStringLiteral("the plan %1 did not open").arg(plan), prompt);
        if (options.contains(QStringLiteral("flags")))
            ui.pravineFlags->setText(options.value(QStringLiteral("flags")));

        QStringList names;
        for (int r = 0; r < ui.testPlanTable->rowCount(); r++)
            names << ui.testPlanTable->item(r, 1)->text();
        bool allPassed = true;
        bool allWritten = true;
        int next = 0; // the test that runs
        while (next < names.size()) {
            // Check the tests from next on and run them.
            for (int r = 0; r < ui.testPlanTable->rowCount(); r++)
                ui.testPlanTable->item(r, 0)->setCheckState(r >= next ? Qt::Checked : Qt::Unchecked);
            prompt->messages.clear();
            g_trail << QStringLiteral("running from %1").arg(names[next]);
            ui.send->click();
            while (next < names.size()) {
                const bool ended = waitUntil(
                    [&] {
                        const int page = ui.screens->currentIndex();
                        return (page == 2 || page == 3 || page == 0) && w.runningWorkers() == 0;
                    },
                    600000);
                if (!ended)
                    return fail(QStringLiteral("test %1 did not end").arg(names[next]), prompt);
                const int page = ui.screens->currentIndex();
                g_trail << QStringLiteral("%1 ended on page %2").arg(names[next]).arg(page);
                if (page == 0)
                    return fail(QStringLiteral("the run stopped before test %1").arg(names[next]), prompt);
                const QString name = names[next];
                if (page == 2) {
                    // An error page: no verdict was recorded. Fail, set
                    // through the table, and the run goes on after it.
                    const QString error = ui.resultEdit->toPlainText().simplified();
                    std::printf("%s\tFail\t%s\n", qUtf8Printable(name), "error");
                    std::fflush(stdout);
                    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(name), qUtf8Printable(error));
                    allPassed = false;
                    ui.restart->click();
                    const QRect rect = ui.testPlanTable->visualItemRect(ui.testPlanTable->item(next, 1));
                    prompt->menuChoice = QStringLiteral("Set Status/Fail");
                    QMetaObject::invokeMethod(&w, "testPlanContextMenu", Q_ARG(QPoint, rect.center()));
                    allWritten = !reportUnsaved(name, w) && allWritten;
                    next++;
                    break;
                }
                const QString outcome = ui.testPlanExpectedOutcome->toPlainText().trimmed();
                const QString code = w.lastResponse().value(QStringLiteral("code"));
                const bool pass = outcome.isEmpty() || outcome.compare(code, Qt::CaseInsensitive) == 0;
                (pass ? ui.testPlanDispositionPass : ui.testPlanDispositionFail)->setChecked(true);
                std::printf("%s\t%s\t%s\n", qUtf8Printable(name), pass ? "Pass" : "Fail", qUtf8Printable(code));
                std::fflush(stdout);
                allPassed = allPassed && pass;
                // Next records the verdict (its file) before the next test
                // goes; that one's answer comes later, through the events.
                ui.testPlanNext->click();
                allWritten = !reportUnsaved(name, w) && allWritten;
                next++;
            }
        }
        // The report of every test.
        ui.testPlanSelectAll->click();
        ui.testPlanGenerateReport->click();
        if (prompt->savedTo.isEmpty() || !QFile::exists(prompt->savedTo))
            return fail(QStringLiteral("the report was not saved"), prompt);
        rc = !allWritten ? 2 : allPassed ? 0 : 1;
    }
    K_DestroyEngine();
    return rc;
}
