// The window on a real X server (Xvfb): each page and each editing dialog
// is shown as a user sees it, found on the screen by its title with
// xdotool, and photographed for review into K_GUI_SHOT_DIR.
#include <QDir>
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
    QTemporaryDir logs;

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
