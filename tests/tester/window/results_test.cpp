// The result display: the result and error pages, the log files and their
// numbering, rename and open, Restart, printing the receipt, and server
// texts shown as text.
#include <QDir>
#include <QFile>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>

#include "pravinetester/receipt.h"
#include "pravinetester/receipt_text.h"
#include "pravinetester/request_map.h"
#include "sim_window.h"

using namespace ttest;
using Map = QMap<QString, QString>;

namespace {

// A receipt without its "Time:" line (the clock's second it was built in).
QString without_time(const QString &receipt)
{
    // A final line break leaves an empty last element in the list, and the join puts it back, so a
    // text read from a file and an expected text that both end in "\n" still compare equal.
    QStringList lines = receipt.split(QLatin1Char('\n'));
    lines.removeIf([](const QString &l) { return l.startsWith(QLatin1String("Time:")); });
    return lines.join(QLatin1Char('\n'));
}

const Map kSale{{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"}, {"username", "acme:clerk"},
                {"password", "pw"}, {"p_id", "42"}};
const Map kApproved{{"code", "AUTH"}, {"verbiage", "Approved"}, {"ttid", "1000001"}, {"auth", "A00001"},
                    {"account", "XXXXXXXXXXXX0010"}, {"cardtype", "VISA"}, {"merch_name", "Kalvex Test Store"},
                    {"p_errorcode", "SUCCESS"}, {"rcpt_host_ts", "010226101500"}};

// The window is built first, since the probe holds on to it. Each test gets its own window,
// scripted prompt and temporary directory. A test queues one handler per dialog it expects before
// the click or call that opens the dialog, then reads what was asked from prompt->shown and
// prompt->opened.
struct Results : ::testing::Test {
    PravineTester w;
    PravineTesterProbe p{w};
    ScriptedPrompt *prompt = new ScriptedPrompt;
    QTemporaryDir dir;

    Results()
    {
        // The window owns the prompt from here on. The raw pointer stays with the fixture so that
        // tests can queue answers and look at the dialogs, and it must not be deleted here.
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        p.noDiscovery();
    }
    // This body runs before the members are destroyed, so the prompt inside w can still be read. A
    // handler left over means that an expected dialog did not open.
    ~Results() override { EXPECT_TRUE(prompt->handlers.empty()) << "a scripted answer was not used"; }
    QString file(const QString &name) { return dir.filePath(name); }
    bool exists(const QString &name) { return QFile::exists(file(name)); }
    // The ASSERT leaves this helper but not the calling test. The file is closed, and its text
    // flushed, when f goes out of scope.
    void touch(const QString &name, const QByteArray &text = "old\n")
    {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Folders are left out and the names come sorted, so the expected lists must be in name order:
    // rct before req before rsp.
    QStringList files()
    {
        return QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    }
};

} // namespace

TEST_F(Results, ApprovedSaleWithLogs)
{
    p.setLogDir(dir.path());
    ASSERT_EQ(p.logCounter(), 1u);
    Map request = kSale;
    // These two keys go into the request but not into the expected receipt, which is built from
    // kSale below: they must be masked in the log and leave the receipt as it is. P_TEXT is in
    // capitals to show that masking does not depend on the case of a key.
    request.insert("p_b64data", "QUJD");
    request.insert("P_TEXT", "printed");
    p.setResult(request, kApproved, "kvx line 1\nkvx line 2", "lkd line");

    const Map shown = maskedRequest(request);
    const QString receipt = buildReceipt(kSale, kApproved);
    EXPECT_EQ(read_text(file("1_req.txt")), formatKeyValues(shown) + "\n");
    // With MultilineOption, ^ and $ match at each line of the file, so the whole line must be the
    // key and its mask. The " +" takes whatever padding lines up the equals signs.
    EXPECT_TRUE(read_text(file("1_req.txt"))
                    .contains(QRegularExpression("^P_TEXT +\\= <REMOVED>$", QRegularExpression::MultilineOption)));
    EXPECT_FALSE(read_text(file("1_req.txt")).contains("QUJD"));
    EXPECT_EQ(read_text(file("1_rsp.txt")), formatKeyValues(kApproved) + "\n");
    EXPECT_TRUE(read_text(file("1_req.txt"))
                    .contains(QRegularExpression("^password +\\= <REMOVED>$", QRegularExpression::MultilineOption)));
    EXPECT_EQ(read_text(file("1_rct.txt")), receipt + "\n");
    EXPECT_EQ(read_text(file("1_kvx.txt")), "kvx line 1\nkvx line 2\n");
    EXPECT_EQ(read_text(file("1_lkd.txt")), "lkd line\n");
    EXPECT_EQ(p.result(), resultText(formatKeyValues(shown), formatKeyValues(kApproved), receipt));
    // Keys and card data in an answer are not shown either.
    Map keyed = kApproved;
    keyed.insert("tpk", "0123456789ABCDEF");
    keyed.insert("macdata", "QUJDRA==");
    p.setResult(kSale, keyed);
    EXPECT_FALSE(p.result().contains("0123456789ABCDEF"));
    EXPECT_FALSE(p.result().contains("QUJDRA=="));
    EXPECT_FALSE(read_text(file("2_rsp.txt")).contains("0123456789ABCDEF"));
    p.logCounter() = 2;
    EXPECT_TRUE(p.result().contains("TRANSACTION APPROVED") || p.result().contains("APPROVED"));

    // The kept receipt has four line breaks added, and each "\n" becomes "\r\n". It is now that of
    // the second result, so the match also shows that tpk and macdata change nothing in the
    // receipt.
    QString crlf = receipt + "\n\n\n\n";
    crlf.replace("\n", "\r\n");
    EXPECT_EQ(p.receiptText(), crlf);
    EXPECT_TRUE(p.receiptText().endsWith("\r\n\r\n\r\n\r\n"));
    EXPECT_EQ(p.page(), 2);
    // isVisibleTo() tells whether the button would show if the window did, so the test need not
    // show the window.
    EXPECT_TRUE(p.ui().printReceipt->isVisibleTo(&w));
    EXPECT_TRUE(p.ui().renameLogFiles->isVisibleTo(&w));
    // The second result came without logs, yet both log buttons are still offered: setResult shows
    // them when there is a log but does not take back what an earlier result showed.
    EXPECT_TRUE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));
    EXPECT_TRUE(p.ui().paramsOpenLKDLog->isVisibleTo(&w));
    EXPECT_EQ(p.lastTtid(), "1000001");
    EXPECT_EQ(p.logCounter(), 2u);
}

TEST_F(Results, WhatIsBuiltForEachResult)
{
    struct row {
        const char *what;
        Map request, response;
        QString pendingAction;
        bool receipt;
        QString ttidAfter;
    };
    // The rows share one window, so their order matters. The first leaves ttid 9, the declined
    // sale must leave that 9 and not its own 5, and the fourth row, approved without a ttid,
    // replaces 11 with an empty string.
    const row rows[] = {
        {"a card request has no receipt", {{"p_action", "cardrequest"}}, {{"code", "AUTH"}, {"ttid", "9"}}, "", false, "9"},
        {"a declined sale keeps the last ttid", kSale, {{"code", "DENY"}, {"ttid", "5"}}, "", true, "9"},
        {"auth in any case", {{"p_action", "TXNREQUEST"}}, {{"code", "auth"}, {"ttid", "11"}}, "", true, "11"},
        {"an approval without ttid empties it", {{"p_action", "passthrough"}}, {{"code", "Auth"}}, "", false, ""},
        {"a txnfinish prints its start's action", {{"p_action", "txnfinish"}, {"amount", "5.00"}, {"p_id", "7"}},
         {{"code", "AUTH"}, {"ttid", "12"}}, "return", true, "12"},
    };
    p.setLogDir(dir.path());
    quint64 n = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        p.pendingAction() = r.pendingAction;
        p.setResult(r.request, r.response);
        // Each row takes the next log number, with or without a receipt: five rows use 1 to 5 and
        // leave both n and the window's counter at 6.
        const QString id = QString::number(n++);
        EXPECT_EQ(exists(id + "_rct.txt"), r.receipt);
        EXPECT_EQ(p.result().contains("--- Example Receipt ---"), r.receipt);
        EXPECT_EQ(p.ui().printReceipt->isVisibleTo(&w), r.receipt);
        EXPECT_EQ(p.receiptText().isEmpty(), !r.receipt);
        EXPECT_EQ(p.lastTtid(), r.ttidAfter);
        EXPECT_FALSE(exists(id + "_kvx.txt"));
        EXPECT_FALSE(p.ui().paramsOpenKvxLog->isVisibleTo(&w)) << "no log, no button";
        if (!r.pendingAction.isEmpty()) {
            // The txnfinish request carries no action of its own, so the receipt has to take
            // "return" from the pending action. The expected receipt is built from a copy with
            // that action filled in.
            Map as_built = r.request;
            as_built.insert("action", r.pendingAction);
            // Built again here, maybe a second later: the time line aside.
            EXPECT_EQ(without_time(read_text(file(id + "_rct.txt"))),
                      without_time(buildReceipt(as_built, r.response) + "\n"));
            // If the action made no difference to the receipt, the comparison above would prove
            // nothing.
            EXPECT_NE(buildReceipt(as_built, r.response), buildReceipt(r.request, r.response));
            // p_action also ends in "action", so the bare word would be found in any case. The
            // three spaces are the padding that the shorter key would get, and so find a line for
            // action itself.
            EXPECT_FALSE(read_text(file(id + "_req.txt")).contains("action   ")) << "the request as sent";
        }
    }
    EXPECT_EQ(p.logCounter(), n);
}

TEST_F(Results, ErrorsAndTheCounter)
{
    p.setLogDir(dir.path());
    // Marker values: an error page must leave the receipt and the last ttid of the result before
    // it alone.
    p.receiptText() = "kept";
    p.lastTtid() = "kept";
    p.setResultError("Error: Connection failed: <refused> & \"gone\"");
    EXPECT_EQ(p.page(), 2);
    EXPECT_EQ(p.result(), "Error: Connection failed: <refused> & \"gone\"") << "shown as text";
    EXPECT_TRUE(files().isEmpty());
    EXPECT_FALSE(p.ui().renameLogFiles->isVisibleTo(&w));
    EXPECT_EQ(p.logCounter(), 1u);
    EXPECT_EQ(p.receiptText(), "kept");
    EXPECT_EQ(p.lastTtid(), "kept");

    // An error that brings a server log writes that one file and uses up a number. The error above
    // had no log, wrote nothing and left the counter at 1, so this one is still number 1.
    p.setResultError("batchnum,sub\n1,clerk", "the server's log");
    EXPECT_EQ(files(), QStringList{"1_kvx.txt"});
    EXPECT_EQ(read_text(file("1_kvx.txt")), "the server's log\n");
    EXPECT_TRUE(p.ui().renameLogFiles->isVisibleTo(&w));
    EXPECT_TRUE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));
    EXPECT_EQ(p.logCounter(), 2u);

    // Without a log directory nothing is written and no rename is offered.
    p.setLogDir("");
    // The error before this left the rename and log buttons showing, and a new result does not
    // hide them by itself. Going through the running page clears them, so the checks below tell
    // whether the two results show them again.
    p.showRunningPage({});
    p.setResultError("x", "log");
    p.setResult(kSale, kApproved, "log", "lkd");
    EXPECT_FALSE(p.ui().renameLogFiles->isVisibleTo(&w));
    EXPECT_FALSE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));
    EXPECT_EQ(files(), QStringList{"1_kvx.txt"});
}

// A log file that cannot be written (here a folder has its name) is said,
// with the file and why, beside a result shown as it came; the answer is
// kept for the verdict all the same.
TEST_F(Results, LogFilesThatCannotBeWrittenAreSaid)
{
    p.setLogDir(dir.path());
    // The folders are made after the directory was set, and a folder does not count towards the
    // numbering in any case, so the next result is number 1 and runs into both of them.
    ASSERT_TRUE(QDir().mkpath(file("1_rsp.txt")));
    ASSERT_TRUE(QDir().mkpath(file("1_kvx.txt")));
    // One answer for two failed files: the failures are gathered into a single message.
    prompt->handlers.push_back(ok());
    p.setResult(kSale, kApproved, "the server's log", "");
    EXPECT_EQ(p.page(), 2);
    EXPECT_EQ(w.lastResponse(), kApproved);
    ASSERT_EQ(w.unsavedFiles().size(), 2) << w.unsavedFiles().join('\n').toStdString();
    // Each entry is the full path, a colon and the reason. The reason's wording is left open, and
    // the order is that of writing, the response before the server's log.
    EXPECT_TRUE(w.unsavedFiles()[0].startsWith(file("1_rsp.txt") + ": ")) << w.unsavedFiles()[0].toStdString();
    EXPECT_TRUE(w.unsavedFiles()[1].startsWith(file("1_kvx.txt") + ": ")) << w.unsavedFiles()[1].toStdString();
    ASSERT_EQ(prompt->shown.size(), 1u);
    EXPECT_EQ(prompt->shown[0].text, "Log files not written:\n" + w.unsavedFiles().join('\n'));
    // The failed files do not stop the others: the receipt and the request are written all the
    // same. The two folders are not listed, as files() leaves folders out.
    EXPECT_EQ(files(), (QStringList{"1_rct.txt", "1_req.txt"}));

    // The next result starts afresh; an error has no answer.
    p.setResult(kSale, kApproved);
    EXPECT_TRUE(w.unsavedFiles().isEmpty());
    p.setResultError("Error: gone");
    EXPECT_TRUE(w.lastResponse().isEmpty());
    EXPECT_EQ(prompt->shown.size(), 1u);
}

TEST_F(Results, MarkupFromTheServerIsShownAsText)
{
    p.setResult(kSale, {{"code", "DENY"}, {"verbiage", "<b>bold</b> <a href='x'>link</a> &amp;"}});
    EXPECT_TRUE(p.result().contains("<b>bold</b> <a href='x'>link</a> &amp;")) << p.result().toStdString();
    p.updateStatus("<i>WORKING</i> - <img src=x>", true);
    EXPECT_EQ(p.ui().status->text(), "<i>WORKING</i> - <img src=x>");
    // text() gives back the string as it was set, whatever the format, so the check above cannot
    // tell whether tags would be rendered. The format settles that.
    EXPECT_EQ(p.ui().status->textFormat(), Qt::PlainText);
}

TEST_F(Results, CounterFromTheDirectory)
{
    touch("7_req.txt");
    touch("12_kvx.txt");
    touch("99_notes.txt");
    touch("3_rspXtxt");
    QDir(dir.path()).mkdir("50_req.txt");
    ASSERT_TRUE(QFile::link(file("7_req.txt"), file("60_rsp.txt")));
    p.setLogDir(dir.path());
    // Of the names here, 7_req.txt and 12_kvx.txt count, and the next number is the highest plus
    // one: 12 gives 13. Counting 99_notes.txt would give 100, the folder 51 and the link 61.
    EXPECT_EQ(p.logCounter(), 13u) << "directories and links do not count";
    p.setLogDir(dir.filePath("missing"));
    EXPECT_EQ(p.logCounter(), 1u);
    // Setting the directory reads it again, so the counter goes from the 1 of the missing
    // directory back to 13.
    p.setLogDir(dir.path());
    p.setResult(kSale, kApproved);
    EXPECT_TRUE(exists("13_req.txt"));
    EXPECT_EQ(p.logCounter(), 14u);
}

TEST_F(Results, RenameOpenAndRestart)
{
    p.setLogDir(dir.path());
    p.setResult(kSale, kApproved, "kvx", "lkd");
    p.ui().logFilename->setText("visaok");
    prompt->handlers.push_back(ok());
    p.ui().renameLogFiles->click();
    EXPECT_EQ(files(), (QStringList{"visaok_kvx.txt", "visaok_lkd.txt", "visaok_rct.txt", "visaok_req.txt",
                                    "visaok_rsp.txt"}));
    ASSERT_EQ(prompt->shown.size(), 1u);
    EXPECT_EQ(prompt->shown[0].title, "Complete");
    EXPECT_EQ(prompt->shown[0].text, "Log files renamed");
    EXPECT_EQ(prompt->shown[0].icon, QMessageBox::Information);

    // Open follows the renamed files; after Restart the numbered ones.
    p.ui().paramsOpenKvxLog->click();
    p.ui().paramsOpenLKDLog->click();
    ASSERT_EQ(prompt->opened.size(), 2u);
    EXPECT_EQ(prompt->opened[0], QUrl::fromLocalFile(file("visaok_kvx.txt")));
    EXPECT_EQ(prompt->opened[1], QUrl::fromLocalFile(file("visaok_lkd.txt")));
    // Restart drops the rename prefix along with the texts, so Open looks for 1_kvx.txt again,
    // which was renamed away. The counter is not reset: the next result writes 2_kvx.txt.
    p.ui().restart->click();
    EXPECT_EQ(p.page(), 0);
    EXPECT_EQ(p.ui().logFilename->text(), "");
    EXPECT_EQ(p.result(), "");
    p.ui().paramsOpenKvxLog->click();
    EXPECT_EQ(prompt->opened.size(), 2u) << "1_kvx.txt is gone: nothing opens";
    p.setResult(kSale, kApproved, "kvx2");
    p.ui().paramsOpenKvxLog->click();
    ASSERT_EQ(prompt->opened.size(), 3u);
    EXPECT_EQ(prompt->opened[2], QUrl::fromLocalFile(file("2_kvx.txt")));
}

TEST_F(Results, RenameNeverReplacesAndSaysWhatItLeft)
{
    p.setLogDir(dir.path());
    touch("visaok_req.txt", "someone else's\n");
    p.setResult(kSale, kApproved);
    const QString numbered = read_text(file("1_req.txt"));
    p.ui().logFilename->setText("visaok");
    prompt->handlers.push_back(ok());
    p.ui().renameLogFiles->click();
    EXPECT_EQ(read_text(file("visaok_req.txt")), "someone else's\n");
    EXPECT_EQ(read_text(file("1_req.txt")), numbered);
    // The rename goes file by file: one name already taken holds back that file alone, and the
    // response and the receipt still move.
    EXPECT_TRUE(exists("visaok_rsp.txt"));
    EXPECT_TRUE(exists("visaok_rct.txt"));
    EXPECT_FALSE(exists("1_rsp.txt"));
    ASSERT_EQ(prompt->shown.size(), 1u);
    EXPECT_EQ(prompt->shown[0].icon, QMessageBox::Warning);
    EXPECT_EQ(prompt->shown[0].text,
              "Log files renamed, except:\n1_req.txt -> visaok_req.txt: a file of that name exists");
}

TEST_F(Results, RenameRefusals)
{
    p.setLogDir(dir.path());
    p.setResult(kSale, kApproved);
    struct row {
        const char *what;
        QString prefix;
        bool plan;
        QString text;
    };
    const QString unsafe = "Prefix cannot be \".\" or \"..\" nor hold '/', '\\' or control characters";
    // The row with an open test plan uses a prefix that is otherwise fine, so the plan alone can
    // be the cause of its refusal.
    const row rows[] = {
        {"empty prefix", "", false, "Prefix cannot be empty"},
        {"a test plan is open", "visaok", true, "Log files cannot be renamed while a test plan is open"},
        {"out of the directory", "../x", false, unsafe},
        {"a path", "sub/x", false, unsafe},
        {"dot dot", "..", false, unsafe},
        {"a line break", "a\nb", false, unsafe},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        p.testPlanMode() = r.plan;
        p.ui().logFilename->setText(r.prefix);
        prompt->handlers.push_back(ok());
        p.ui().renameLogFiles->click();
        // This has to be an ASSERT: back() on an empty vector is undefined, so the test must stop
        // here if no message was shown.
        ASSERT_FALSE(prompt->shown.empty());
        EXPECT_EQ(prompt->shown.back().title, "Error");
        EXPECT_EQ(prompt->shown.back().text, r.text);
        EXPECT_EQ(prompt->shown.back().icon, QMessageBox::Critical);
        EXPECT_EQ(p.logRenamePrefix(), "");
    }
    p.testPlanMode() = false;
    EXPECT_EQ(files(), (QStringList{"1_rct.txt", "1_req.txt", "1_rsp.txt"})) << "nothing moved";
    // With the prefix "../x" the request file would have landed here, beside the temporary
    // directory, where files() does not look.
    EXPECT_FALSE(QFile::exists(dir.filePath("../x_req.txt")));
}

TEST_F(Results, LogDirectoryChooser)
{
    prompt->handlers.push_back(reject());
    p.ui().logDirSelect->click();
    EXPECT_EQ(p.currentLogDir(), "");
    prompt->handlers.push_back([&](QDialog *d) {
        auto *f = qobject_cast<QFileDialog *>(d);
        EXPECT_TRUE(f->testOption(QFileDialog::ShowDirsOnly));
        EXPECT_TRUE(f->testOption(QFileDialog::DontResolveSymlinks));
        EXPECT_EQ(f->fileMode(), QFileDialog::Directory);
        f->selectFile(dir.path());
        return int(QDialog::Accepted);
    });
    // The file must be there before the click, since choosing the directory sets the counter from
    // it: 4 gives 5.
    touch("4_rsp.txt");
    p.ui().logDirSelect->click();
    EXPECT_EQ(p.ui().logDir->text(), dir.path());
    EXPECT_EQ(p.currentLogDir(), dir.path());
    EXPECT_EQ(p.logCounter(), 5u);
    EXPECT_EQ(prompt->shown[1].title, "Select Log Directory");
}

TEST_F(Results, PrintTheReceiptOnAPrinter)
{
    p.setResult(kSale, kApproved);
    // Cancel at either step prints nothing.
    prompt->handlers.push_back(reject());
    p.ui().printReceipt->click();
    prompt->handlers.push_back(input("Printer"));
    prompt->handlers.push_back(reject());
    p.ui().printReceipt->click();

    const QString pdf = file("receipt.pdf");
    prompt->handlers.push_back([](QDialog *d) {
        auto *chooser = qobject_cast<QInputDialog *>(d);
        EXPECT_EQ(chooser->comboBoxItems(), (QStringList{"Printer", "Device"}));
        EXPECT_FALSE(chooser->isComboBoxEditable());
        EXPECT_EQ(chooser->textValue(), "Printer") << "preselected";
        return int(QDialog::Accepted);
    });
    prompt->handlers.push_back([pdf](QDialog *d) {
        auto *dialog = qobject_cast<QPrintDialog *>(d);
        // The ASSERT macros return without a value and cannot be used in a lambda that returns
        // int, so a failed cast is reported here and the if below keeps the null pointer from
        // being used.
        EXPECT_NE(dialog, nullptr);
        if (dialog) {
            dialog->printer()->setOutputFormat(QPrinter::PdfFormat);
            dialog->printer()->setOutputFileName(pdf);
        }
        return int(QDialog::Accepted);
    });
    p.ui().printReceipt->click();
    // One dialog for the first cancel, two for the second and two for the real print make five. So
    // shown[0] is the first choice of a location and shown[2] the print dialog that was cancelled.
    ASSERT_EQ(prompt->shown.size(), 5u);
    EXPECT_EQ(prompt->shown[0].title, "Print to...");
    EXPECT_EQ(prompt->shown[0].text, "Location:");
    EXPECT_EQ(prompt->shown[2].title, "Print Receipt");
    ASSERT_TRUE(QFile::exists(pdf));
    // The printed text, read back from the PDF by poppler.
    QProcess text;
    // The "-" sends the text to standard output, where it is read below. waitForFinished() also
    // returns false when the program could not be started.
    text.start("pdftotext", {"-layout", pdf, "-"});
    ASSERT_TRUE(text.waitForFinished(30000)) << "pdftotext is missing (scripts/deps.sh installs it)";
    const QString printed = QString::fromUtf8(text.readAllStandardOutput());
    for (const char *line : {"Kalvex Test Store", "MERCHANT COPY", "CUSTOMER COPY", "XXXXXXXXXXXX0010", "A00001"})
        EXPECT_TRUE(printed.contains(line)) << line << " not in\n" << printed.toStdString();
}

TEST_F(SimWindow, PrintTheReceiptOnTheDevice)
{
    start();
    QTemporaryDir dir;
    p.setLogDir(dir.path());
    p.setResult(kSale, kApproved);
    // Copied before printing, because the result of the device print replaces the receipt text
    // with an empty one.
    const QString receipt = p.receiptText();
    prompt->handlers.push_back(input("Device"));
    p.ui().printReceipt->click();
    ASSERT_TRUE(finished());
    const ptest::Sim::Record r = last("deviceprint");
    EXPECT_EQ(r.key("p_text"), receipt.toStdString()) << "the receipt with its CR LF line ends";
    EXPECT_EQ(r.key("username"), "acme:clerk");
    // The sale above took number 1, so the device print is logged as 2. The receipt went to the
    // device in full, but the log has it masked.
    EXPECT_TRUE(read_text(dir.filePath("2_req.txt")).contains(QRegularExpression("^p_text +\\= <REMOVED>$",
                                                                                   QRegularExpression::MultilineOption)));
    EXPECT_EQ(p.receiptText(), "") << "a device print has no receipt of its own";
    EXPECT_FALSE(p.ui().printReceipt->isVisibleTo(&w));
}
