// Test plans in the window, against kalvex-sim standing in for the
// middleware: opening a plan into the table (colours, the forced form, the
// refusals), the context menu and Delete Data on the test's own files, runs
// of the checked tests (every request with its p_id, txnstart/txnfinish
// pairs, the sale-like keys, the counter, the verdict files, the pair's
// action on a txnfinish receipt), a run error that offers no earlier
// receipt, and the report saved as a file.
#include <QColor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "sim_window.h"
#include "test_dialogs.h"

using namespace ttest;

namespace {

// Gives an empty object for a file that does not open as well as for one that does not parse, so a
// missing verdict reads as status "" and timestamp 0. A check for timestamp 0 therefore proves a
// file only together with a check of its status.
QJsonObject json_of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// ASSERT_TRUE returns from this function alone, which is why it must be void; the calling test
// carries on. Truncate matters where one test writes the same plan name several times with shorter
// contents.
void write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// Plans and logs lie in separate temporary directories because Delete Data is checked against the
// full listing of the log directory, where a plan file would show up as an extra entry.
struct Plans : SimWindow {
    QTemporaryDir logs;
    QTemporaryDir plans;

    Plans()
    {
        p.setLogDir(logs.path());
        w.show();
    }
    // The file's base name becomes the plan's name, so the default gives "lab". A second call with
    // the same name overwrites the first plan.
    QString plan(const QByteArray &csv, const QString &name = "lab.csv")
    {
        const QString path = plans.filePath(name);
        write(path, csv);
        return path;
    }
    QString log(const QString &file) { return logs.filePath(file); }
    QTableWidget *table() { return p.ui().testPlanTable; }
    QString cell(int r, int c) { return table()->item(r, c) ? table()->item(r, c)->text() : "<none>"; }
    QColor colour(int r) { return table()->item(r, 0)->background().color(); }
    // A brush that was never set still reports black as its colour, so only its style, NoBrush,
    // shows that a row has no verdict.
    Qt::BrushStyle brush(int r) { return table()->item(r, 0)->background().style(); }
};

TEST_F(Plans, OpenFillsTheTableAndForcesTheForm)
{
    // The four files cover the cases of a status: "PASS" and "Fail" show that letter case does not
    // matter, "odd" is a status that is neither, and the last is no JSON at all. They must exist
    // before the plan opens, which is when the table reads them.
    write(log("T1.json"), R"({"status":"PASS","comments":"ok","timestamp":1700000000})");
    write(log("T2.json"), R"({"status":"Fail","comments":"  two\nlines  "})");
    write(log("T3.json"), R"({"status":"odd"})");
    write(log("T4.json"), "not json");
    p.ui().pravineCardclass->setText("credit");
    // Tries the reader's tolerance at once: a byte order mark, a header with spaces and capitals,
    // CRLF line ends, a comment row and a quoted field that holds a line break. Of the five
    // records after the header the comment is dropped, which leaves four rows. The n of "name" may
    // follow \xBF directly only because it is no hex digit; a letter from a to f would be taken
    // into the escape.
    p.openTestPlan(plan("\xEF\xBB\xBFname, ACTION ,Amount,outcome,notes\r\n"
                        "# a comment,,,\r\n"
                        "T1,sale,1.00,\"AUTH\nor DENY\",n1\r\n"
                        "T2,void,,,\r\n"
                        "T3,return,2.00,,\r\n"
                        "T4,sale,,,\r\n"));
    ASSERT_TRUE(p.testPlanMode());
    EXPECT_EQ(p.testPlanName(), "lab");
    ASSERT_EQ(table()->rowCount(), 4);
    EXPECT_EQ(cell(0, 1), "T1");
    // The plan has no p_action column, so the test falls back to txnrequest.
    EXPECT_EQ(cell(0, 2), "txnrequest");
    EXPECT_EQ(cell(0, 3), "sale");
    EXPECT_EQ(cell(0, 4), "1.00");
    EXPECT_EQ(cell(0, 5), "AUTH or DENY");
    // The cell joins the lines of a field with a space, while the tooltip keeps them apart as
    // paragraphs.
    EXPECT_EQ(table()->item(0, 5)->toolTip(), "<p>AUTH</p><p>or DENY</p>");
    EXPECT_EQ(cell(0, 6), "ok");
    EXPECT_EQ(cell(1, 6), "two lines");
    EXPECT_EQ(colour(0), QColor(Qt::green));
    EXPECT_EQ(colour(1), QColor(Qt::red));
    EXPECT_EQ(colour(2), QColor(Qt::blue));
    EXPECT_EQ(brush(3), Qt::NoBrush); // a file that does not read counts as none
    EXPECT_FALSE(table()->item(0, 0)->toolTip().isEmpty());
    EXPECT_TRUE(table()->item(3, 0)->toolTip().isEmpty());
    EXPECT_EQ(p.statusLabel()->text(), "Selected: 0/4");

    EXPECT_EQ(p.ui().pravineFlags->text(), "DEVICEONLY");
    // The "credit" typed before the plan was opened must be gone, or it would go along with the
    // plan's requests from a field that can no longer be edited.
    EXPECT_EQ(p.ui().pravineCardclass->text(), "");
    EXPECT_FALSE(p.ui().pravineCardclass->isEnabled());
    EXPECT_FALSE(p.ui().pravineAction->isEnabled());
    EXPECT_EQ(p.ui().pravineAction->currentText(), "txnrequest");
    EXPECT_EQ(p.ui().Actions->currentIndex(), 1);

    // The two buttons add to the selection instead of replacing it: Failed checks row 1, Passed
    // then adds row 0, and the count of 2 shows that neither the blue row nor the uncoloured one
    // was taken.
    p.ui().testPlanSelectFailed->click();
    p.ui().testPlanSelectPassed->click();
    EXPECT_TRUE(p.checked(0));
    EXPECT_TRUE(p.checked(1));
    EXPECT_FALSE(p.checked(2));
    EXPECT_EQ(p.statusLabel()->text(), "Selected: 2/4");
    p.ui().testPlanDeselectAll->click();
    EXPECT_EQ(p.statusLabel()->text(), "Selected: 0/4");

    p.ui().actionClose_Test_Plan->trigger();
    EXPECT_FALSE(p.testPlanMode());
    EXPECT_TRUE(p.ui().pravineAction->isEnabled());
    EXPECT_TRUE(p.ui().pravineCardclass->isEnabled());
    EXPECT_EQ(p.ui().Actions->currentIndex(), 0);
}

TEST_F(Plans, RefusedPlansLeaveNoPlanOpen)
{
    // The first two lines are a valid plan of 29 bytes and the padding is only blank lines, so
    // nothing but the size, 4194304 + 29 bytes, can be the reason for the refusal.
    QByteArray big = "name,action,amount\nT1,sale,1\n";
    big.append(QByteArray(4 * 1024 * 1024, '\n'));
    // In order: too large; only a comment and a row without a name; a name that would lead out of
    // the log directory; no amount column. The text "..." is a marker for a message of which only
    // the quoted test name is checked.
    const struct {
        QByteArray csv;
        const char *title;
        const char *text;
    } cases[] = {
        {big, "Test Plan Load Error", "Exceeds maximum permitted plan file size"},
        {"name,action,amount\n  #x,sale,1\n,y,sale\n", "Error", "Test plan does not have any valid tests"},
        {"name,action,amount\n../x,sale,1\n", "Error", "..."},
        {"name,action\nT1,sale\n", "Error", "Plan data is invalid"},
    };
    for (const auto &c : cases) {
        prompt->handlers.push_back(ok());
        p.openTestPlan(plan(c.csv));
        ASSERT_FALSE(prompt->shown.empty());
        EXPECT_EQ(prompt->shown.back().title, c.title);
        if (strcmp(c.text, "...") != 0)
            EXPECT_EQ(prompt->shown.back().text, c.text);
        else
            EXPECT_TRUE(prompt->shown.back().text.contains("\"../x\"")) << prompt->shown.back().text.toStdString();
        EXPECT_FALSE(p.testPlanMode());
    }
    // Nothing was written beside the log directory.
    EXPECT_FALSE(QFile::exists(logs.path() + "/../x.json"));
}

TEST_F(Plans, ContextMenuAndDeleteDataUseTheTestsOwnFiles)
{
    write(log("T1.json"), R"({"status":"Pass","comments":"kept","timestamp":42})");
    // T10 begins with the letters of T1, so its file shows whether Delete Data matches the whole
    // test name or just a prefix.
    for (const char *f : {"T1_req.txt", "T1_kvx.txt", "T2_rsp.txt", "T10_req.txt"})
        write(log(f), "x");
    p.openTestPlan(plan("name,action,amount\nT1,sale,1\nT2,sale,1\n"));
    ASSERT_TRUE(p.testPlanMode());

    // Set Status keeps the comments and the time.
    prompt->menuChoices.push_back("Set Status/Fail");
    // The choice has to be queued before this call, since the menu is answered while the call
    // runs. A slash in the choice leads into a submenu, while the recorded entries are those of
    // the top level only.
    p.testPlanContextMenu(0);
    ASSERT_EQ(prompt->menus.size(), 1u);
    EXPECT_EQ(prompt->menus[0], QStringList({"Copy Comments to Clipboard", "Edit Comments", "Open Kvx Log",
                                             "Open LKD Log", "Set Status"}));
    QJsonObject o = json_of(log("T1.json"));
    EXPECT_EQ(o.value("status").toString(), "Fail");
    EXPECT_EQ(o.value("comments").toString(), "kept");
    EXPECT_EQ(o.value("timestamp").toInteger(), 42);
    EXPECT_EQ(colour(0), QColor(Qt::red));

    // Edit Comments on a test without a file: Unknown, time 0.
    prompt->menuChoices.push_back("Edit Comments");
    // T2 has a response log but no verdict file, so the dialog must start out empty.
    prompt->handlers.push_back(edit<TestCommentsDialog>([](TestCommentsDialog &d) {
        EXPECT_EQ(d.comments(), "");
        d.ui.commentsEdit->setPlainText("new\nnote");
    }));
    p.testPlanContextMenu(1);
    o = json_of(log("T2.json"));
    EXPECT_EQ(o.value("status").toString(), "Unknown");
    EXPECT_EQ(o.value("comments").toString(), "new\nnote");
    EXPECT_EQ(o.value("timestamp").toInteger(), 0);
    EXPECT_EQ(cell(1, 6), "new note");

    // Open Kvx Log opens the test's own log.
    prompt->menuChoices.push_back("Open Kvx Log");
    p.testPlanContextMenu(0);
    ASSERT_EQ(prompt->opened.size(), 1u);
    EXPECT_EQ(prompt->opened[0].toLocalFile(), log("T1_kvx.txt"));

    // Delete Data: only the checked test's files.
    p.check(0, true);
    // Answers the question that Delete Data asks first. T1.json, T1_req.txt and T1_kvx.txt go; the
    // unchecked T2 keeps its files, including the verdict that the comment edit made above.
    prompt->handlers.push_back([](QDialog *) { return int(QMessageBox::Ok); });
    p.ui().testPlanDeleteData->click();
    EXPECT_EQ(QDir(logs.path()).entryList(QDir::Files), QStringList({"T10_req.txt", "T2.json", "T2_rsp.txt"}));
    EXPECT_EQ(brush(0), Qt::NoBrush);
}

// Adds what a run needs to the plan fixture: a started simulator and a chosen device.
struct PlanRuns : Plans {
    PlanRuns()
    {
        start();
        device("Serial", "/dev/ttyTEST", "ingenico_rba");
    }
    // Waits for the test-plan result page (or the error page).
    bool judged() { return wait_for([this] { return (p.page() == 3 || p.page() == 2) && w.runningWorkers() == 0; }); }
};

TEST_F(PlanRuns, EveryTestSentWithItsKeysAndJudged)
{
    // Two start/finish pairs followed by a single request. The finish rows have no action and the
    // start rows no amount, so the test can see that empty cells are not sent as keys, and R1
    // without a p_action becomes a txnrequest.
    p.openTestPlan(plan("name,p_action,action,amount,notes\n"
                        "S1,txnstart,Sale,,first\n"
                        "F1,txnfinish,,1.00,\n"
                        "S2,txnstart,sale,,\n"
                        "F2,txnfinish,,2.00,\n"
                        "R1,,return,3.00,\n"));
    ASSERT_TRUE(p.testPlanMode());
    p.ui().testPlanSelectAll->click();
    QStringList labels, titles;
    p.ui().send->click();
    // Each round waits for one result page, notes its label and title, and presses Next, which
    // stores the verdict and starts the following test. A run error stops the loop with the text
    // of the error page.
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(judged()) << i;
        ASSERT_EQ(p.page(), 3) << p.result().toStdString();
        labels << p.statusLabel()->text();
        titles << p.ui().testPlanResultBox->title();
        if (i == 0) {
            // Only the first test is given a verdict. The others keep the preset Unknown, which is
            // what R1.json is checked for later. The preview must already show F1, with its empty
            // action.
            EXPECT_TRUE(p.ui().testPlanDispositionUnknown->isChecked());
            EXPECT_TRUE(p.ui().testPlanNextEdit->toPlainText().startsWith("Name:     F1\nAction:   \nAmount:   1.00"))
                << p.ui().testPlanNextEdit->toPlainText().toStdString();
            p.ui().testPlanDispositionPass->setChecked(true);
            p.ui().testPlanComments->setPlainText("looks right");
        }
        // After the fifth test Next has nothing to start and raises the closing message box, so
        // its answer must be queued before the click.
        if (i == 4) {
            EXPECT_EQ(p.ui().testPlanNextEdit->toPlainText(), "None");
            prompt->handlers.push_back(ok());
        }
        p.ui().testPlanNext->click();
    }
    EXPECT_EQ(labels, QStringList({"Test: 1/5", "Test: 2/5", "Test: 3/5", "Test: 4/5", "Test: 5/5"}));
    EXPECT_EQ(titles[1], "lab - F1");
    ASSERT_FALSE(prompt->shown.empty());
    EXPECT_EQ(prompt->shown.back().title, "Done");
    EXPECT_EQ(prompt->shown.back().text, "All test plans run");
    EXPECT_EQ(p.page(), 0);
    for (int r = 0; r < 5; r++)
        EXPECT_FALSE(p.checked(r)) << r;

    // Keeps the payment requests alone, so that indexes 0 to 4 match the plan's rows whatever else
    // was sent to the simulator.
    std::vector<ptest::Sim::Record> sent;
    for (const auto &rec : all())
        if (rec.key("p_action") == "txnstart" || rec.key("p_action") == "txnfinish" ||
            rec.key("p_action") == "txnrequest")
            sent.push_back(rec);
    ASSERT_EQ(sent.size(), 5u);
    for (const auto &rec : sent)
        EXPECT_FALSE(rec.key("p_id").empty()) << rec.key("p_action");
    // A finish takes the p_id of the start before it: 1 equals 0 and 3 equals 2. The second pair
    // and the single request each get a new one.
    EXPECT_EQ(sent[1].key("p_id"), sent[0].key("p_id"));
    EXPECT_EQ(sent[3].key("p_id"), sent[2].key("p_id"));
    EXPECT_NE(sent[2].key("p_id"), sent[0].key("p_id"));
    EXPECT_NE(sent[4].key("p_id"), sent[2].key("p_id"));
    // Row 0 is a sale and gets nsf and ordernum, even though the plan writes "Sale" with a
    // capital; row 4, a return, gets neither.
    EXPECT_EQ(sent[0].key("nsf"), "yes");
    EXPECT_EQ(sent[0].key("laneid"), "1");
    EXPECT_FALSE(sent[0].key("ordernum").empty());
    EXPECT_FALSE(sent[0].keys.count("amount"));
    EXPECT_EQ(sent[1].key("amount"), "1.00");
    EXPECT_FALSE(sent[1].keys.count("action"));
    EXPECT_EQ(sent[4].key("action"), "return");
    EXPECT_FALSE(sent[4].keys.count("nsf"));
    EXPECT_FALSE(sent[4].keys.count("ordernum"));

    QJsonObject s1 = json_of(log("S1.json"));
    EXPECT_EQ(s1.value("status").toString(), "Pass");
    EXPECT_EQ(s1.value("comments").toString(), "looks right");
    EXPECT_GT(s1.value("timestamp").toInteger(), 0);
    EXPECT_EQ(json_of(log("R1.json")).value("status").toString(), "Unknown");
    EXPECT_TRUE(QFile::exists(log("S1_req.txt")));
    // The txnfinish receipts carry their own txnstart's action.
    EXPECT_TRUE(read_text(log("F1_rct.txt")).contains(QRegularExpression("^ *SALE *$", QRegularExpression::MultilineOption)))
        << read_text(log("F1_rct.txt")).toStdString();
    EXPECT_EQ(colour(0), QColor(Qt::green));
}

TEST_F(PlanRuns, StopLeavesUntriedTestsCheckedAndARunErrorOffersNoOldReceipt)
{
    p.openTestPlan(plan("name,action,amount\nA,sale,1.00\nB,sale,2.00\nC,sale,3.00\n"));
    p.ui().testPlanSelectAll->click();
    p.ui().send->click();
    ASSERT_TRUE(judged());
    ASSERT_EQ(p.page(), 3);
    // The receipt of A must be there first, or its absence on the error page below would prove
    // nothing.
    ASSERT_FALSE(p.receiptText().isEmpty());
    // The middleware goes away: the next test ends with an error.
    sim.stop();
    p.ui().testPlanNext->click();
    ASSERT_TRUE(judged());
    ASSERT_EQ(p.page(), 2);
    EXPECT_TRUE(p.ui().printReceipt->isHidden());
    EXPECT_TRUE(p.receiptText().isEmpty());
    // Restart: the tests still queued (B and C) are checked again.
    p.ui().restart->click();
    // A was judged when Next was pressed, so it stays unchecked. B failed without a verdict and C
    // was never sent, so both are offered again, and B has no verdict file.
    EXPECT_FALSE(p.checked(0));
    EXPECT_TRUE(p.checked(1));
    EXPECT_TRUE(p.checked(2));
    EXPECT_EQ(p.statusLabel()->text(), "Selected: 2/3");
    EXPECT_FALSE(QFile::exists(log("B.json")));
}

// Send makes the plan's log folder when it went away (a tester may name a
// new one), and sends no test when it cannot be made: every answer is kept
// where the table reads its verdicts from.
TEST_F(PlanRuns, SendMakesTheLogFolderOrSendsNoTest)
{
    p.openTestPlan(plan("name,action,amount\nA,sale,1.00\n"));
    ASSERT_TRUE(p.testPlanMode());
    // The folder is removed only after the plan has opened, so it is Send that has to make it
    // again.
    ASSERT_TRUE(QDir(logs.path()).removeRecursively());
    p.ui().testPlanSelectAll->click();
    p.ui().send->click();
    ASSERT_TRUE(judged());
    ASSERT_EQ(p.page(), 3);
    EXPECT_EQ(sent("txnrequest").size(), 1u);
    EXPECT_TRUE(QFile::exists(log("A_rsp.txt")));
    // Stop stores the verdict of the page being left, just as Next does.
    p.ui().testPlanStop->click();
    EXPECT_TRUE(QFile::exists(log("A.json")));

    ASSERT_TRUE(QDir(logs.path()).removeRecursively());
    // A plain file now holds the folder's path, so no directory can be made there.
    write(logs.path(), "a file where the folder was");
    p.ui().testPlanSelectAll->click();
    p.ui().send->click();
    // Checked without waiting: the refusal comes within the click, before any worker starts. The
    // count of 1 below is the request of the first run.
    EXPECT_EQ(p.page(), 2);
    EXPECT_EQ(p.result(), "Error: Log folder " + logs.path() + " cannot be made: a part of its path is a file");
    EXPECT_EQ(w.runningWorkers(), 0);
    EXPECT_EQ(sent("txnrequest").size(), 1u) << "no test was sent";
    QFile::remove(logs.path());
}

TEST_F(Plans, ReportListsTheCheckedTestsAndSavesThem)
{
    // The ampersand checks that a test name reaches the report as written, neither escaped nor
    // taken as a shortcut mark.
    write(log("T&1.json"), R"({"status":"Pass"})");
    write(log("T2.json"), R"({"status":"Fail","comments":"one\ntwo\nthree"})");
    p.openTestPlan(plan("name,action,amount\nT&1,sale,1\nT2,sale,1\nT3,sale,1\n", "my plan.csv"));
    prompt->handlers.push_back(ok());
    p.ui().testPlanGenerateReport->click();
    EXPECT_EQ(prompt->shown.back().text, "No tests selected");

    p.check(0, true);
    p.check(1, true);
    QString shown;
    // Saves the text for the comparison below and presses Save. ScriptedPrompt takes a handler off
    // its queue before calling it, so a file chooser raised from inside this one finds the next
    // handler.
    prompt->handlers.push_back([&](QDialog *d) {
        auto *r = qobject_cast<TestReportDialog *>(d);
        EXPECT_NE(r, nullptr);
        if (!r)
            return int(QDialog::Rejected);
        shown = r->report();
        r->ui.buttonBox->button(QDialogButtonBox::Save)->click();
        return int(QDialog::Accepted);
    });
    prompt->handlers.push_back([&](QDialog *d) {
        auto *f = qobject_cast<QFileDialog *>(d);
        EXPECT_NE(f, nullptr);
        // The offered file: report.txt in the log directory.
        EXPECT_EQ(f ? f->selectedFiles().value(0) : QString(), log("report.txt"));
        return int(QDialog::Accepted);
    });
    p.ui().testPlanGenerateReport->click();
    const QStringList lines = shown.split('\n');
    // T3 is unchecked and adds no line. Index 2 is T&1, and index 6 is the last of T2's three
    // comment lines, each on a line of its own and indented.
    ASSERT_EQ(lines.size(), 7) << shown.toStdString();
    EXPECT_EQ(lines[0], "my plan");
    EXPECT_TRUE(lines[2].startsWith("T&1 ....")) << lines[2].toStdString();
    EXPECT_EQ(lines[6], "    three");
    // The file is the report shown, its last line ended as every other.
    EXPECT_EQ(read_text(log("report.txt")), shown + "\n");
}

} // namespace

namespace {

TEST_F(Plans, AVerdictThatCannotBeWrittenIsShown)
{
    p.openTestPlan(plan("name,action,amount\nT1,sale,1\n"));
    ASSERT_TRUE(p.testPlanMode());
    // The log directory goes away under the plan.
    ASSERT_TRUE(QDir(logs.path()).removeRecursively());
    prompt->menuChoices.push_back("Set Status/Pass");
    prompt->handlers.push_back(ok());
    p.testPlanContextMenu(0);
    ASSERT_FALSE(prompt->shown.empty());
    EXPECT_EQ(prompt->shown.back().title, "Error");
    EXPECT_TRUE(prompt->shown.back().text.startsWith("Result not saved: ")) << prompt->shown.back().text.toStdString();
}

// Builds the window directly, without the simulator fixture, because the options are taken by the
// constructor.
TEST(PlanOption, OpensThePlanAfterEveryOtherOption)
{
    QTemporaryDir logs;
    const QString path = logs.filePath("opt.csv");
    write(path, "name,action,amount\nT1,sale,1\n");
    PravineTester w({{"testplan", path}, {"logdir", logs.path()}, {"flags", "NOTIP"}, {"action", "deviceinfo"}});
    PravineTesterProbe p(w);
    // Drops the posted start-up refresh, as no middleware runs here. No events are processed
    // before the checks, so the plan must already be open when the constructor returns.
    p.noDiscovery();
    EXPECT_TRUE(p.testPlanMode());
    EXPECT_EQ(p.currentLogDir(), logs.path());
    EXPECT_EQ(p.ui().testPlanTable->rowCount(), 1);
    // The plan's own settings win over the options given before it.
    EXPECT_EQ(p.ui().pravineFlags->text(), "DEVICEONLY");
    EXPECT_EQ(p.ui().pravineAction->currentText(), "txnrequest");
}

} // namespace

namespace {

// The middleware never answers the second test, which therefore still runs
// when the first one's threads have ended.
struct FastNext : Plans {
    FastNext()
    {
        // Only a sale of 2.00 matches the rule, so test A with 1.00 is answered as usual and B
        // stays running.
        start(R"({"rules": [{"match": {"action": "sale", "amount": "2.00"}, "outcome": "never"}]})");
        device("Serial", "/dev/ttyTEST", "ingenico_rba");
    }
};

TEST_F(FastNext, TheFirstTestsCleanUpLeavesTheNextTestsGlobals)
{
    p.openTestPlan(plan("name,action,amount\nA,sale,1.00\nB,sale,2.00\n"));
    p.ui().testPlanSelectAll->click();
    // Next is pressed the moment the first result shows, before the first
    // test's threads have reported their end.
    QString pidB;
    bool pressed = false;
    // The slot runs inside the page change itself, before the event loop can deliver the end of
    // A's threads. The flag is set before the click because Next changes the page again and
    // re-enters this slot.
    QObject::connect(p.ui().screens, &QStackedWidget::currentChanged, &w, [&](int page) {
        if (page != 3 || pressed)
            return;
        pressed = true;
        p.ui().testPlanNext->click();
        // Read right after the click, when the globals already belong to B; the end of the test
        // compares against this value.
        pidB = p.txnPid();
    });
    p.ui().send->click();
    // Both sales have arrived and two workers are left, which are B's, so A's threads have ended
    // and their clean-up has had its chance to touch the globals.
    ASSERT_TRUE(wait_for([&] { return pressed && sim.count("sale") >= 2 && w.runningWorkers() == 2; }));
    // Delivers any end reports still queued, so that a late clean-up would show in the checks
    // below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(pidB.isEmpty());
    EXPECT_EQ(p.txnPid(), pidB);
    EXPECT_EQ(p.txnUsername(), "acme:clerk");
    EXPECT_FALSE(p.txnHost().isEmpty());
    EXPECT_EQ(p.statusLabel()->text(), "Test: 2/2");
}

} // namespace
