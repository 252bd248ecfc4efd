// The window on a real X server (Xvfb): each page and each editing dialog
// is shown as a user sees it, found on the screen by its title with
// xdotool, and photographed for review into K_GUI_SHOT_DIR.
#include <QDir>
#include <QFile>
#include <QScrollBar>
#include <QStyle>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include "dialogs.h"
#include "tester_test_util.h"

using namespace ttest;

namespace {

struct Xvfb : ::testing::Test {
    PravineTester w;
    PravineTesterProbe p{w};
    // A log directory of a usual length (the shots show it whole).
    QTemporaryDir logs{QDir::tempPath() + "/pt-logs-XXXXXX"};

    void SetUp() override
    {
        ASSERT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb") << "run through run_under_xvfb.sh";
        p.noDiscovery();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }

    // The X server knows a window of this title.
    void on_screen(const QString &title)
    {
        QProcess x;
        x.start("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
        ASSERT_TRUE(x.waitForStarted(5000)) << "xdotool is missing (scripts/deps.sh installs it)";
        ASSERT_TRUE(wait_for([&] { return x.state() == QProcess::NotRunning; }, 20000));
        EXPECT_EQ(x.exitCode(), 0) << title.toStdString() << " is not on the screen";
    }

    void shot(const char *name)
    {
        QTest::qWait(300); // exposed and painted
        const char *dir = std::getenv("K_GUI_SHOT_DIR");
        ASSERT_NE(dir, nullptr);
        QDir().mkpath(dir);
        const QPixmap pixmap = QGuiApplication::primaryScreen()->grabWindow(0);
        ASSERT_FALSE(pixmap.isNull());
        const QString path = QStringLiteral("%1/%2.png").arg(dir, name);
        ASSERT_TRUE(pixmap.save(path)) << path.toStdString();
        std::printf("screenshot %s\n", qPrintable(path));
    }
};

} // namespace

TEST_F(Xvfb, EveryPage)
{
    on_screen("Pravine Tester");
    p.ui().deviceDeviceConnectivity->setCurrentIndex(1);
    p.ui().deviceDevicePath->setEditText("/dev/ttyUSB0");
    p.ui().deviceDeviceType->setEditText("ingenico_rba");
    p.lastAmount() = "10.00";
    p.ui().saleBtn->click();
    shot("1-input");

    const QMap<QString, QString> sale{{"p_action", "txnrequest"}, {"action", "sale"}, {"amount", "10.00"},
                                      {"username", "acme:clerk"}, {"password", "pw"}, {"p_id", "42"},
                                      {"p_device", "SER:/dev/ttyUSB0"}, {"p_devicetype", "ingenico_rba"}};
    p.showRunningPage(sale);
    p.updateStatus("CARD_IST - Requesting card", true);
    EXPECT_EQ(p.page(), 1);
    shot("2-progress");

    p.setLogDir(logs.path());
    p.setResult(sale, {{"code", "AUTH"}, {"verbiage", "Approved"}, {"ttid", "1000001"}, {"auth", "A00001"},
                       {"account", "XXXXXXXXXXXX0010"}, {"cardtype", "VISA"}, {"merch_name", "Kalvex Test Store"},
                       {"merch_addr1", "100 Main Street"}, {"p_errorcode", "SUCCESS"},
                       {"rcpt_host_ts", "010226101500"}});
    EXPECT_EQ(p.page(), 2);
    shot("3-result");

    p.ui().screens->setCurrentIndex(3);
    shot("4-test-plan-result");
    p.ui().restart->click();
    EXPECT_EQ(p.page(), 0);
}

TEST_F(Xvfb, EditingDialogs)
{
    CardclassDialog c("debit", &w);
    FlagsDialog f("DEVICEONLY|KEY", &w);
    KVDialog k("amount", "10.00", &w);
    const std::pair<QDialog *, const char *> dialogs[] = {
        {&c, "5-cardclass-dialog"}, {&f, "6-flags-dialog"}, {&k, "7-key-value-dialog"}};
    for (const auto &[d, name] : dialogs) {
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        on_screen(d->windowTitle());
        shot(name);
        d->reject();
    }
}

namespace {

// Whether the line edit shows all of its text: the text within the edit's
// contents less its frame, text margins and the two pixels Qt keeps on
// each side.
::testing::AssertionResult shows_whole(const QLineEdit *edit)
{
    const int frame = 2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit);
    const QMargins m = edit->textMargins();
    const int room = edit->contentsRect().width() - frame - m.left() - m.right() - 4;
    const int text = edit->fontMetrics().horizontalAdvance(edit->text());
    if (text <= room)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << edit->text().toStdString() << "\" needs " << text
                                         << " px, the field has " << room;
}

} // namespace

// The input page at the default size, filled as run.sh's command line and a
// device list fill it (a host with a five-digit port, a device link under a
// home directory, the longest device model): every field shows its text.
TEST_F(Xvfb, InputFieldsShowWhatTheyHold)
{
    on_screen("Pravine Tester");
    auto &ui = p.ui();
    ui.pravineLocation->setText("192.168.100.200:18123");
    ui.deviceDeviceConnectivity->setCurrentIndex(1);
    ui.deviceDevicePath->setEditText("/home/user/.config/kdsim/rba-tty");
    ui.deviceDeviceType->addItem("ID TECH Spectrum Pro", "idtech_spectrum_pro");
    ui.deviceDeviceType->setCurrentIndex(ui.deviceDeviceType->count() - 1);
    p.setLogDir(logs.path());
    QCoreApplication::processEvents();
    EXPECT_EQ(w.size(), QSize(931, 659)) << "the default size";
    for (const QLineEdit *e : {ui.kalvexUsername, ui.kalvexPassword, ui.pravineLocation, ui.pravineFlags, ui.logDir,
                               ui.deviceDevicePath->lineEdit(), ui.deviceDeviceType->lineEdit(), ui.deviceIdleMessage})
        EXPECT_TRUE(shows_whole(e)) << e->objectName().toStdString();
    shot("8-input-fields");

    // A terminal simulator's link under a temporary directory, as a test
    // run gives it: the field widens to show it, and the window stays on
    // the screen.
    ui.deviceDevicePath->setEditText(logs.path() + "/kdsim-ingenico_rba/term/tty-rba");
    ASSERT_TRUE(wait_for([&] { return static_cast<bool>(shows_whole(ui.deviceDevicePath->lineEdit())); }, 5000))
        << shows_whole(ui.deviceDevicePath->lineEdit()).message();
    for (const QLineEdit *e : {ui.pravineLocation, ui.logDir, ui.deviceDeviceType->lineEdit()})
        EXPECT_TRUE(shows_whole(e)) << e->objectName().toStdString();
    EXPECT_TRUE(w.screen()->availableGeometry().contains(w.frameGeometry()))
        << w.frameGeometry().width() << "x" << w.frameGeometry().height();
    shot("8b-input-long-path");
}

// A device type pravine does not offer: the error page names every choice,
// each on a line the page shows whole (no line runs past its right edge).
TEST_F(Xvfb, AnUnknownDeviceTypeShowsEveryChoice)
{
    on_screen("Pravine Tester");
    auto &ui = p.ui();
    ui.deviceDeviceConnectivity->setCurrentIndex(1);
    const std::pair<const char *, const char *> types[] = {
        {"ingenico_rba", "Ingenico RBA 14+"},       {"verifone_vx", "Verifone XPI"},
        {"idtech_augusta", "ID TECH Augusta"},      {"idtech_spectrum_pro", "ID TECH Spectrum Pro"},
        {"ingenico_tcpx", "Ingenico TCPX"}};
    for (const auto &[name, model] : types)
        ui.deviceDeviceType->addItem(model, name);
    p.settleTypedDeviceType("Ingenico RBA 15");
    ASSERT_EQ(p.page(), 2);
    QTextEdit *page = ui.resultEdit;
    ASSERT_TRUE(wait_for([&] { return page->isVisible() && page->viewport()->width() > 0; }));
    QCoreApplication::processEvents();
    for (const auto &[name, model] : types)
        EXPECT_TRUE(page->toPlainText().contains(QStringLiteral("%1 (%2)").arg(name, model))) << name;
    EXPECT_EQ(page->horizontalScrollBar()->maximum(), 0) << "a line runs off the page";
    EXPECT_LE(page->document()->idealWidth(), page->viewport()->width());
    EXPECT_EQ(page->verticalScrollBar()->maximum(), 0) << "a choice is below the page";
    shot("11-unknown-device-type");
}

// A plan as a lab writes one (test names of a few words, outcomes, notes
// and the comments of an earlier run): the table shows every name whole,
// its check-box column no wider than the box and every column without a
// scroll bar; the Next box shows the whole description of the next test.
TEST_F(Xvfb, TestPlanTableAndNextBoxShowTheirText)
{
    on_screen("Pravine Tester");
    p.setLogDir(logs.path());
    const QString plan = logs.filePath("lab.csv");
    {
        QFile f(plan);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("name,p_action,action,amount,outcome,notes\n"
                "Chip sale signed,txnrequest,sale,10.00,AUTH,Visa chip card\n"
                "Swiped return over the floor limit,txnrequest,return,250.00,AUTH,Mastercard swiped\n"
                "Quick sale started,txnstart,sale,,,card first\n"
                "Quick sale finished,txnfinish,,12.34,AUTH,\n"
                "Declined by the issuer,txnrequest,sale,5.01,DENY,\n");
    }
    {
        QFile f(logs.filePath("Swiped return over the floor limit.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"status": "Fail", "comments": "The terminal asked for a PIN the card does not have", "timestamp": 1765000000})");
    }
    p.openTestPlan(plan);
    auto &ui = p.ui();
    QTableWidget *table = ui.testPlanTable;
    ASSERT_EQ(table->rowCount(), 5);
    ASSERT_TRUE(wait_for([&] { return table->isVisible() && table->viewport()->width() > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0) << "the columns do not fit";
    EXPECT_LE(table->columnWidth(0), 40) << "the check-box column";
    // A cell's text has the cell less the focus frame's margins on each
    // side; what does not fit there is elided.
    const QFontMetrics fm(table->font());
    const int margins = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
    for (int r = 0; r < table->rowCount(); r++)
        for (int c = 1; c < 6; c++) {
            const QString text = table->item(r, c)->text();
            EXPECT_LE(fm.horizontalAdvance(text), table->columnWidth(c) - margins) << text.toStdString();
        }
    shot("9-test-plan-table");

    // The result page of the first test, the second one next.
    p.testQueue() = {p.testsByRow().value(0), p.testsByRow().value(1)};
    p.setTestPlanResult("code = AUTH\nverbiage = Approved");
    ASSERT_EQ(p.page(), 3);
    QTextEdit *next = ui.testPlanNextEdit;
    ASSERT_TRUE(next->toPlainText().contains("Outcome:  AUTH")) << next->toPlainText().toStdString();
    QCoreApplication::processEvents();
    EXPECT_EQ(next->verticalScrollBar()->maximum(), 0) << "the Next box hides lines";
    EXPECT_LE(next->document()->size().height(), next->viewport()->height());
    EXPECT_EQ(next->horizontalScrollBar()->maximum(), 0);
    shot("10-test-plan-next");
}
