// The window against pravine (its test build with the real flows), the RBA
// terminal simulator (kdsim) on a pseudo-terminal and kalvex-sim as
// processes: a chip sale shown with its receipt and logs, the status polls
// and a cancel while the terminal waits for a card, a file uploaded to the
// terminal, and values holding a lone CR carried both ways.
#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "pravine_harness.h"
#include "tester_test_util.h"

using namespace ttest;
using ptest::FlowRig;
using ptest::RbaTerminal;

namespace {

std::string rba_scenario(const std::string &cards)
{
    return ptest::rba_prepared_unit(R"("cards": )" + cards + ",",
                                    R"("kernel_delay_ms": 20, "removal_delay_ms": 100, "reboot_drop_ms": 20, "reboot_down_ms": 100)");
}

const char kChipCard[] = R"([{"kind": "chip", "pan": "4761739001010010", "expiry": "2512", "name": "CARDHOLDER/VISA",
    "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online", "card_decision": "host",
    "cvm": "signature"}}])";

QRegularExpression line(const QString &key, const QString &value)
{
    return QRegularExpression("^" + QRegularExpression::escape(key) + " += " + QRegularExpression::escape(value) + "$",
                              QRegularExpression::MultilineOption);
}

struct E2E : ::testing::Test {
    FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};
    PravineTester w;
    PravineTesterProbe p{w};
    ScriptedPrompt *prompt = new ScriptedPrompt;
    QTemporaryDir logs;
    QSet<QString> statuses; // every status text the progress page showed

    E2E() { w.setPrompt(std::unique_ptr<Prompt>(prompt)); }
    ~E2E() override { EXPECT_TRUE(prompt->handlers.empty()) << "a scripted answer was not used"; }

    void start(const std::string &scenario = "")
    {
        ASSERT_TRUE(rig.start(scenario)) << rig.pv.log();
        p.ui().pravineLocation->setText(QStringLiteral("127.0.0.1:%1").arg(rig.pv.port()));
        p.ui().pravineSharedSecret->setText(FlowRig::kSecret);
        p.ui().kalvexUsername->setText("acme:clerk");
        p.ui().kalvexPassword->setText("pw");
        // The answer comes once the terminal is closed, so the next request
        // finds it free.
        p.ui().pravineFlags->setText("DEVICEONLY|DELAYRESPONSE");
        p.setLogDir(logs.path());
    }
    void terminal(const RbaTerminal &term)
    {
        auto &ui = p.ui();
        ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("Serial"));
        ui.deviceDevicePath->setEditText(QString::fromStdString(term.path()));
        emit ui.deviceDevicePath->lineEdit()->editingFinished();
        ui.deviceDeviceType->setEditText("ingenico_rba");
        emit ui.deviceDeviceType->lineEdit()->editingFinished();
    }
    // Waits for the result, noting the status texts on the way.
    bool finished(int ms = 120000)
    {
        return wait_for(
            [this] {
                if (!p.ui().status->text().isEmpty())
                    statuses.insert(p.ui().status->text());
                return p.page() == 2 && w.runningWorkers() == 0;
            },
            ms);
    }
    QString log(const QString &name) { return read_text(logs.filePath(name)); }
    QString allLogs()
    {
        QString all;
        for (const QString &f : QDir(logs.path()).entryList(QDir::Files))
            all += log(f);
        return all;
    }
};

} // namespace

TEST_F(E2E, ChipSaleWithReceiptAndLogs)
{
    RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_scenario(kChipCard))) << term.err();
    start();
    terminal(term);
    // The payment server's log of the sale is captured too.
    p.kadminUsername() = "acme:admin";
    p.kadminPassword() = "adminpw";
    p.kadminHost() = "127.0.0.1";
    p.kadminPort() = static_cast<quint16>(rig.sim.port());
    p.lastAmount() = "10.00";
    p.ui().saleBtn->click();
    const QString pid = p.rows()[2].second;
    p.ui().send->click();
    ASSERT_TRUE(finished()) << p.result().toStdString() << rig.pv.log();

    const QString rsp = log("1_rsp.txt");
    EXPECT_TRUE(rsp.contains(line("code", "AUTH"))) << rsp.toStdString();
    EXPECT_TRUE(rsp.contains(line("p_errorcode", "SUCCESS"))) << rsp.toStdString();
    EXPECT_TRUE(rsp.contains(line("account", "XXXXXXXXXXXX0010"))) << rsp.toStdString();
    const QString req = log("1_req.txt");
    for (const auto &[k, v] : {std::pair{"p_action", "txnrequest"}, std::pair{"action", "sale"},
                               std::pair{"amount", "10.00"}, std::pair{"p_device", "SER:"},
                               std::pair{"p_devicetype", "ingenico_rba"}, std::pair{"p_sharedsecret", "<REMOVED>"},
                               std::pair{"password", "<REMOVED>"}}) {
        if (QString(v) == "SER:")
            EXPECT_TRUE(req.contains(line(k, "SER:" + QString::fromStdString(term.path())))) << req.toStdString();
        else
            EXPECT_TRUE(req.contains(line(k, v))) << k << "\n" << req.toStdString();
    }
    EXPECT_TRUE(req.contains(line("p_id", pid)));
    EXPECT_TRUE(req.contains(line("ordernum", pid)));

    // The receipt: the merchant's, the card as the payment server masked it,
    // the approval, both copies.
    const QString rct = log("1_rct.txt");
    for (const char *text : {"Kalvex Test Store", "XXXXXXXXXXXX0010", "VISA", "MERCHANT COPY", "CUSTOMER COPY"})
        EXPECT_TRUE(rct.contains(text)) << text << "\n" << rct.toStdString();
    EXPECT_FALSE(rct.contains("PARTIALLY")) << "a full approval prints as one";
    EXPECT_TRUE(p.result().contains("--- Example Receipt ---"));
    EXPECT_TRUE(p.result().endsWith(rct.chopped(1)));
    EXPECT_TRUE(p.ui().printReceipt->isVisibleTo(&w));
    EXPECT_TRUE(p.ui().renameLogFiles->isVisibleTo(&w));
    const QString kvx = log("1_kvx.txt");
    EXPECT_TRUE(kvx.contains("sale")) << kvx.toStdString();
    EXPECT_TRUE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));

    // The payment server's record and the terminal's.
    const auto sales = rig.sim_records("sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].key("amount"), "10.00");
    EXPECT_EQ(sales[0].key("ordernum"), pid.toStdString());
    EXPECT_EQ(term.count_prefix("23."), 1);
    EXPECT_TRUE(rsp.contains(line("ttid", p.lastTtid()))) << "the approval's ttid is kept for the presets";
    EXPECT_FALSE(p.lastTtid().isEmpty());

    // pravine answered the status polls for this p_id: the page showed its
    // words, not only the placeholder of an unknown transaction.
    bool fromPravine = false;
    for (const QString &s : statuses)
        fromPravine = fromPravine || (s != "WORKING..." && !s.isEmpty());
    EXPECT_TRUE(fromPravine) << "status texts: " << QStringList(statuses.values()).join(" | ").toStdString();

    // No card number nor secret anywhere the window wrote or showed.
    EXPECT_FALSE(allLogs().contains("4761739001010010"));
    EXPECT_FALSE(allLogs().contains("Sh4red"));
    EXPECT_FALSE(allLogs().contains("adminpw"));
    EXPECT_FALSE(p.result().contains("4761739001010010"));

    // The Reversal preset offers the approval's ttid, and it is reversed.
    p.ui().restart->click();
    p.ui().reversalBtn->click();
    p.ui().send->click();
    ASSERT_TRUE(finished());
    ASSERT_EQ(rig.sim_records("reversal").size(), 1u);
    EXPECT_EQ(rig.sim_records("reversal")[0].key("ttid"), p.lastTtid().toStdString());
    EXPECT_TRUE(log("2_rsp.txt").contains(line("code", "AUTH"))) << log("2_rsp.txt").toStdString();
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST_F(E2E, StatusAndCancelWhileTheTerminalWaitsForACard)
{
    RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_scenario(R"([{"kind": "swipe", "pan": "4111111111111111", "expiry": "2812",
        "name": "DOE/JANE", "manual": true}])")))
        << term.err();
    start();
    terminal(term);
    // The table's credentials replace the form's: status and cancel must
    // carry them, or pravine answers them "Authentication mismatch".
    p.ui().kalvexUsername->setText("acme:other");
    p.ui().saleBtn->click();
    p.addRequestRow("username", "acme:clerk");
    p.ui().send->click();
    ASSERT_TRUE(wait_for(
        [&] {
            statuses.insert(p.ui().status->text());
            return p.ui().cancel->isVisibleTo(&w) && p.ui().status->text().startsWith("CARD_") && p.ui().status->text().contains(" - Requesting card");
        },
        60000))
        << p.result().toStdString() << rig.pv.log();
    EXPECT_EQ(p.page(), 1);
    p.ui().cancel->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(finished()) << rig.pv.log();
    const QString rsp = log("1_rsp.txt");
    EXPECT_TRUE(rsp.contains(line("p_errorcode", "CANCELED"))) << rsp.toStdString();
    EXPECT_TRUE(rsp.contains(line("verbiage", "Canceled"))) << rsp.toStdString();
    EXPECT_EQ(rig.sim.count("sale") + rig.sim.count("cardtype"), 0) << "nothing reached the payment server";
    EXPECT_EQ(p.statusLabel()->text(), "") << "the cancel got its answer";
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST_F(E2E, UploadAFileToTheTerminal)
{
    RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_scenario(kChipCard), true)) << term.err();
    start();
    terminal(term);
    QTemporaryDir dir;
    const QByteArray text = "<Form x=1 y=2/>\r\nline two\n";
    QFile f(dir.filePath("NEWFORM.K3Z"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    prompt->handlers.push_back(choose(f.fileName()));
    prompt->handlers.push_back(accept()); // the file's own name on the device
    p.ui().uploadFileBtn->click();
    ASSERT_TRUE(finished()) << rig.pv.log();
    const QString rsp = log("1_rsp.txt");
    EXPECT_TRUE(rsp.contains(line("p_errorcode", "SUCCESS"))) << rsp.toStdString();
    EXPECT_EQ(term.file("NEWFORM.K3Z"), text.toStdString());
    const QString req = log("1_req.txt");
    EXPECT_TRUE(req.contains(line("p_b64data", "<REMOVED>"))) << req.toStdString();
    EXPECT_TRUE(req.contains(line("p_filename", "NEWFORM.K3Z")));
    EXPECT_FALSE(req.contains(QString::fromLatin1(text.toBase64())));
    EXPECT_FALSE(p.result().contains(QString::fromLatin1(text.toBase64())));
    EXPECT_FALSE(p.ui().printReceipt->isVisibleTo(&w)) << "an upload has no receipt";
    EXPECT_EQ(rig.pv.stop(), 0);
}

TEST_F(E2E, ValuesWithALoneCarriageReturnSurviveTheRoundTrip)
{
    // The payment server answers with a verbiage whose lines end in CR alone.
    start(R"({"rules": [{"match": {"action": "chkpwd"}, "set": {"verbiage": "line one\rline two"}}]})");
    p.ui().deviceDeviceConnectivity->setCurrentIndex(p.ui().deviceDeviceConnectivity->findText("None"));
    p.ui().pravineAction->setCurrentIndex(p.ui().pravineAction->findText("passthrough"));
    p.addRequestRow("action", "chkpwd");
    p.addRequestRow("memo", "first\rsecond");
    p.ui().send->click();
    ASSERT_TRUE(finished()) << rig.pv.log();
    const auto asked = rig.sim_records("chkpwd");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().key("memo"), "first\rsecond") << "through pravine to the payment server";
    EXPECT_TRUE(log("1_rsp.txt").contains("line one\rline two")) << "and back to the window";
    EXPECT_EQ(rig.pv.stop(), 0);
}
