// Request composition: refusals before anything is sent, the keys the form
// and the table put on the wire, the presets, Quick Sale Finish and Upload
// File, and what the window remembers for later requests.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "sim_window.h"

using namespace ttest;
using Rows = QList<QPair<QString, QString>>;

namespace {

// The empty check is needed because find_first_not_of also returns npos for an empty string.
// "4294967295" passes with its ten digits, while "-5", "<absent>" and an eleven-digit number fail.
bool digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() <= 10;
}

} // namespace

// Each case fills the form, presses Send and reads the result page at once, without waiting. The
// refusal therefore has to happen inside the click itself, before a worker is started.
TEST_F(SimWindow, RefusedBeforeSending)
{
    start();
    struct row {
        const char *what;
        QString location, username, password, flags, action, connectivity, error;
    };
    const QString port = QString::number(sim.port());
    // No row sets the device path or type, so the device rows rely on what start() leaves in those
    // fields. Rows that test credentials or the device give a valid location, since a bad one
    // would be reported instead of the error they expect.
    const row cases[] = {
        {"empty location", "", "acme:clerk", "pw", "", "ping", "HID", "Error: Pravine location cannot be empty"},
        {"host alone", "127.0.0.1", "u:s", "pw", "", "ping", "HID",
         "Error: Could parse port from Pravine location: 127.0.0.1"},
        {"port 0", "127.0.0.1:0", "u:s", "pw", "", "ping", "HID",
         "Error: Could parse port from Pravine location: 127.0.0.1:0"},
        {"port not a number", "host:abc", "u:s", "pw", "", "ping", "HID",
         "Error: Could parse port from Pravine location: host:abc"},
        {"no host", ":" + port, "u:s", "pw", "", "ping", "HID", "Error: Could parse port from Pravine location: :" + port},
        {"no username for a payment", "127.0.0.1:" + port, "", "pw", "", "txnrequest", "HID",
         "Error: Kalvex username and password cannot be empty"},
        {"no password for a passthrough", "127.0.0.1:" + port, "u:s", "", "", "PASSTHROUGH", "HID",
         "Error: Kalvex username and password cannot be empty"},
        {"no username for a device load", "127.0.0.1:" + port, "", "", "", "deviceload", "HID",
         "Error: Kalvex username and password cannot be empty"},
        {"device only without a device", "127.0.0.1:" + port, "u:s", "pw", "DEVICEONLY", "txnrequest", "None",
         "Error: Device and device type cannot be empty"},
        {"device only in any case, among other flags", "127.0.0.1:" + port, "u:s", "pw", "notip|deviceonly",
         "deviceinfo", "None", "Error: Device and device type cannot be empty"},
        {"device only without a type", "127.0.0.1:" + port, "u:s", "pw", "DEVICEONLY", "deviceload", "HID",
         "Error: Device and device type cannot be empty"},
    };
    for (const row &r : cases) {
        SCOPED_TRACE(r.what);
        // These three are set again for each row to values the table below does not carry. If the
        // window stored a request before refusing it, the 7.77 would turn into the table's 2.00
        // and the action "refund" into "sale".
        p.lastAmount() = "7.77";
        p.pendingPid() = "pending";
        p.pendingAction() = "refund";
        p.ui().pravineLocation->setText(r.location);
        p.ui().kalvexUsername->setText(r.username);
        p.ui().kalvexPassword->setText(r.password);
        p.ui().pravineFlags->setText(r.flags);
        // MatchFixedString compares without regard to case, so the row's "PASSTHROUGH" still finds
        // the combo's "passthrough". A plain findText would return -1 and leave the combo with no
        // action selected.
        p.ui().pravineAction->setCurrentIndex(p.ui().pravineAction->findText(r.action, Qt::MatchFixedString));
        p.ui().deviceDeviceConnectivity->setCurrentIndex(p.ui().deviceDeviceConnectivity->findText(r.connectivity));
        rows({{"action", "sale"}, {"amount", "2.00"}});
        p.ui().send->click();
        EXPECT_EQ(p.page(), 2);
        EXPECT_EQ(p.result(), r.error);
        EXPECT_EQ(w.runningWorkers(), 0) << "no worker starts";
        EXPECT_EQ(p.lastAmount(), "7.77");
        EXPECT_EQ(p.pendingPid(), "pending");
        EXPECT_EQ(p.pendingAction(), "refund");
        EXPECT_FALSE(p.ui().renameLogFiles->isVisible());
        // The word "location" occurs in the errors of the first five rows only. The other rows
        // give a usable address and are refused for another reason, so nothing is asserted about
        // the host and port there.
        if (r.error.contains("location")) {
            // A refused location leaves no half-set connection behind.
            EXPECT_EQ(p.txnHost(), "");
            EXPECT_EQ(p.txnPort(), 0);
        }
        // Going back to the form page is part of the check, and the next row needs it to press
        // Send again.
        p.ui().restart->click();
        EXPECT_EQ(p.page(), 0);
    }
    // One check after the loop covers all rows, since the simulator keeps its records for the
    // whole test. Most rows name the simulator's own port, so a request that slipped out would
    // have arrived here.
    EXPECT_TRUE(all().empty()) << "nothing reached the network";
}

// Send makes the log folder it is given, parents and all, before anything
// leaves; a folder that cannot be made stops the send with why, and no
// request is sent (its answer would be seen on the screen alone).
TEST_F(SimWindow, SendMakesTheLogFolderOrSendsNothing)
{
    start();
    QTemporaryDir tmp;
    {
        // A regular file stands where a folder is needed, so "file/logs" cannot be made by any
        // user. Taking away write permission instead would not stop a test run as root. The block
        // closes the file before the window meets it.
        QFile file(tmp.filePath("file"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The first and last cases use the same folder on purpose: it is missing the first time and
    // already there the last time. The last one also shows that a refused folder does not block
    // later sends.
    const struct {
        QString dir;
        QString error; // "" sent
    } cases[] = {
        {tmp.filePath("new/run/logs"), ""},
        {tmp.filePath("file/logs"),
         "Error: Log folder " + tmp.filePath("file/logs") + " cannot be made: a part of its path is a file"},
        {tmp.filePath("new/run/logs"), ""},
    };
    // The simulator's records pile up over the whole test, so each case is compared with the
    // totals taken at the end of the case before it.
    size_t sent_before = 0, all_before = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir.toStdString());
        p.setLogDir(c.dir);
        p.ui().pravineAction->setCurrentIndex(p.ui().pravineAction->findText("ping"));
        rows({});
        send();
        EXPECT_EQ(p.page(), 2);
        if (c.error.isEmpty()) {
            EXPECT_EQ(sent("ping").size(), sent_before + 1);
            EXPECT_TRUE(QFileInfo(c.dir).isDir());
            const QStringList files = QDir(c.dir).entryList(QDir::Files);
            // The counter has moved on to the next request by now, so the files of the one just
            // sent carry the number before it: a counter of 2 means 1_rsp.txt.
            EXPECT_TRUE(files.contains(QStringLiteral("%1_rsp.txt").arg(p.logCounter() - 1)))
                << files.join(' ').toStdString();
        } else {
            // The totals are compared over all requests, not just pings, so a status poll sent for
            // a refused request would be noticed too.
            EXPECT_EQ(p.result(), c.error);
            EXPECT_EQ(all().size(), all_before) << "nothing reached the network";
        }
        sent_before = sent("ping").size();
        all_before = all().size();
        p.ui().restart->click();
    }
}

// The near misses of the refusals above: each row lacks something that another action or flag
// would require, and still has to go out.
TEST_F(SimWindow, NotRefused)
{
    start();
    struct row {
        const char *what;
        QString username, flags, action, connectivity;
    };
    // Flags are split at the bar and compared whole, ignoring case but not blanks.
    // "notip|deviceonly" is refused without a device in the test above, while "DEVICEONLY " and
    // "DEVICEONLYX" count as other flags and ask for no device.
    const row cases[] = {
        {"a ping needs no credentials", "", "", "ping", "HID"},
        {"a ping needs no device", "u:s", "DEVICEONLY", "ping", "None"},
        {"a flag with a blank is another flag", "u:s", "DEVICEONLY ", "txnrequest", "None"},
        {"device only is a whole flag", "u:s", "DEVICEONLYX|NOTIP", "deviceinfo", "None"},
    };
    int n = 0;
    for (const row &r : cases) {
        SCOPED_TRACE(r.what);
        p.ui().kalvexUsername->setText(r.username);
        p.ui().pravineFlags->setText(r.flags);
        p.ui().pravineAction->setCurrentIndex(p.ui().pravineAction->findText(r.action));
        p.ui().deviceDeviceConnectivity->setCurrentIndex(p.ui().deviceDeviceConnectivity->findText(r.connectivity));
        // Every request carries its own number, 1 for the first row. Two rows use ping, so without
        // the note the record of the first could pass for that of the second.
        rows({{"note", QString::number(++n)}});
        send();
        EXPECT_EQ(last(r.action.toStdString()).key("note"), std::to_string(n));
        p.ui().restart->click();
    }
}

// Each row fills the form fields, sends, and compares chosen keys of the request the simulator
// recorded. The table holds only a note, so the other keys come from the form or from the window
// itself.
TEST_F(SimWindow, KeysFromTheForm)
{
    start();
    struct row {
        const char *what;
        QString connectivity, path, type, secret, cardclass, flags, idle;
        std::map<std::string, std::string> keys; // "<absent>" for a key that must not be sent
    };
    // p_device is a prefix for the connectivity followed by the path: Serial and /dev/ttyUSB7 give
    // SER:/dev/ttyUSB7. Without a type it is left out, even with the path ABC123. The word None
    // counts as empty in any case: as a path it leaves a bare SER:, as a type it drops both keys,
    // and as connectivity it drops p_device but keeps the type.
    const row cases[] = {
        {"a serial device typed in",
         "Serial", "/dev/ttyUSB7", "ingenico_rba", "", "", "DEVICEONLY|KEY", "WELCOME",
         {{"p_device", "SER:/dev/ttyUSB7"}, {"p_devicetype", "ingenico_rba"}, {"p_flags", "DEVICEONLY|KEY"},
          {"p_deviceidlemessage", "WELCOME"}, {"p_sharedsecret", "<absent>"}, {"p_cardclass", "<absent>"},
          {"username", "acme:clerk"}, {"password", "pw"}, {"p_action", "txnrequest"}}},
        {"an IP device connecting in has no path", "IP", "", "verifone_vx", "s3cret", "CREDIT", "", "",
         {{"p_device", "IP:"}, {"p_devicetype", "verifone_vx"}, {"p_sharedsecret", "s3cret"}, {"p_cardclass", "CREDIT"},
          {"p_flags", "<absent>"}, {"p_deviceidlemessage", "<absent>"}}},
        {"no device without a type", "HID", "ABC123", "", "", "", "", "HI",
         {{"p_device", "<absent>"}, {"p_devicetype", "<absent>"}, {"p_deviceidlemessage", "HI"}}},
        {"connectivity None", "None", "x", "ingenico_rba", "", "", "", "",
         {{"p_device", "<absent>"}, {"p_devicetype", "ingenico_rba"}}},
        {"a path typed as None", "Serial", "none", "ingenico_rba", "", "", "", "",
         {{"p_device", "SER:"}, {"p_devicetype", "ingenico_rba"}}},
        {"a type typed as None", "Serial", "/dev/x", "NONE", "", "", "", "",
         {{"p_device", "<absent>"}, {"p_devicetype", "<absent>"}}},
    };
    int n = 0;
    for (const row &r : cases) {
        SCOPED_TRACE(r.what);
        // All fields are written for every row, empty ones included. Otherwise the secret s3cret
        // of the second row would still be in the form when the third is sent.
        device(r.connectivity, r.path, r.type);
        p.ui().pravineSharedSecret->setText(r.secret);
        p.ui().pravineCardclass->setText(r.cardclass);
        p.ui().pravineFlags->setText(r.flags);
        p.ui().deviceIdleMessage->setText(r.idle);
        rows({{"note", QString::number(++n)}});
        send();
        const ptest::Sim::Record rec = last("txnrequest");
        EXPECT_EQ(rec.key("note"), std::to_string(n));
        // Only the keys a row lists are compared, so a key that must stay out has to be listed as
        // "<absent>"; an unexpected extra key goes unnoticed.
        for (const auto &[k, v] : r.keys)
            EXPECT_EQ(rec.key(k), v) << k;
        // Neither the table nor these rows supply a p_id, so the number found here was drawn by
        // the window.
        EXPECT_TRUE(digits(rec.key("p_id"))) << rec.key("p_id");
        p.ui().restart->click();
    }
}

// Keys are matched without regard to case, which makes P_ID and p_id the same key: the upper row's
// 5 is sent and the 7 is dropped. What the window remembers has to follow the values sent, not the
// form.
TEST_F(SimWindow, TableRowsOverTheForm)
{
    start();
    // The topmost of two p_id rows wins; a table p_action replaces the combo.
    rows({{"P_ID", "5"}, {"p_id", "7"}, {"p_action", "ping"}, {"Amount", "3.00"}});
    send();
    // The record is found under "ping" although the combo was not changed, which proves that the
    // table's p_action was the one used.
    ptest::Sim::Record r = last("ping");
    EXPECT_EQ(r.key("p_id"), "5");
    EXPECT_EQ(r.key("amount"), "3.00");
    EXPECT_EQ(r.key("P_ID"), "<absent>") << "keys go out in lower case";
    EXPECT_EQ(p.pendingPid(), "5");
    EXPECT_EQ(p.lastAmount(), "3.00");
    p.ui().restart->click();

    // An empty p_id row gets a number.
    rows({{"p_id", ""}, {"note", "empty id"}});
    send();
    // The request is filed under the combo's own action again, so the p_action row of the first
    // request left no trace.
    r = last("txnrequest");
    EXPECT_EQ(r.key("note"), "empty id");
    EXPECT_TRUE(digits(r.key("p_id"))) << r.key("p_id");
    // The drawn number has to be remembered just like a typed one, because Quick Sale Finish fills
    // its p_id from there.
    EXPECT_EQ(p.pendingPid().toStdString(), r.key("p_id"));
}

TEST_F(SimWindow, StatusPollsUseTheRequestsOwnCredentials)
{
    // The sale is held until the window has polled its status.
    start(R"({"rules": [{"match": {"p_action": "txnrequest"}, "hold": true}]})");
    // Send is clicked directly because the answer is held back, and waiting for the end first
    // would never succeed. The order is fixed: click, wait for a poll with this pid, release the
    // one held request, then wait for the end. A failed ASSERT in here leaves only the lambda, not
    // the test that called it.
    const auto send_polled = [this](const std::string &pid) {
        p.ui().send->click();
        ASSERT_TRUE(wait_for([&] {
            for (const ptest::Sim::Record &s : sent("status"))
                if (s.key("p_id") == pid)
                    return true;
            return false;
        }));
        EXPECT_EQ(sim.release(), 1);
        ASSERT_TRUE(finished());
    };
    // The form and the table get different secrets, so a poll that read the form instead of the
    // request would show "formsecret".
    p.ui().pravineSharedSecret->setText("formsecret");
    rows({{"username", "acme:boss"}, {"password", "pw2"}, {"p_sharedsecret", "tablesecret"}, {"p_id", "424242"}});
    send_polled("424242");
    const auto polls = sent("status");
    // Without this the loop below would pass on an empty list, having checked nothing.
    ASSERT_GE(polls.size(), 1u);
    for (const ptest::Sim::Record &s : polls) {
        EXPECT_EQ(s.key("username"), "acme:boss");
        EXPECT_EQ(s.key("password"), "pw2");
        EXPECT_EQ(s.key("p_sharedsecret"), "tablesecret");
        EXPECT_EQ(s.key("p_id"), "424242");
    }
    EXPECT_EQ(last("txnrequest").key("username"), "acme:boss");
    // Without a secret anywhere, none is sent.
    p.ui().restart->click();
    p.ui().pravineSharedSecret->clear();
    rows({{"p_id", "5151"}});
    send_polled("5151");
    // The records still hold the polls of 424242, which do carry a secret, so only those of 5151
    // are looked at. send_polled has already waited for at least one of them.
    for (const ptest::Sim::Record &s : sent("status")) {
        if (s.key("p_id") == "5151") {
            EXPECT_EQ(s.key("p_sharedsecret"), "<absent>");
        }
    }
}

// One window sends all the rows, and each row's expectations build on what the rows before it left
// behind, so their order matters.
TEST_F(SimWindow, WhatLaterRequestsReuse)
{
    start();
    struct row {
        const char *what;
        Rows table;
        QString pAction;
        QString pendingAction, lastAmount;
    };
    // The amount changes only when a request carries one: 4.00 survives the txnstart and gives way
    // to 9.00. The action is replaced by each request, and cleared if it has none, except that a
    // txnfinish without one keeps "preauth". TXNSTART in capitals does not match the exact name
    // and so clears it.
    const row cases[] = {
        {"a sale's action and amount", {{"action", "sale"}, {"amount", "4.00"}}, "txnrequest", "sale", "4.00"},
        {"a txnstart keeps its action", {{"action", "preauth"}}, "txnstart", "preauth", "4.00"},
        {"a txnfinish without action keeps the start's", {{"amount", "9.00"}}, "txnfinish", "preauth", "9.00"},
        {"only these two exactly", {}, "TXNSTART", "", "9.00"},
        {"a passthrough without action forgets it", {}, "passthrough", "", "9.00"},
    };
    for (const row &r : cases) {
        SCOPED_TRACE(r.what);
        Rows t = r.table;
        t.append({"p_action", r.pAction});
        rows(t);
        send();
        EXPECT_EQ(p.pendingAction(), r.pendingAction);
        EXPECT_EQ(p.lastAmount(), r.lastAmount);
        p.ui().restart->click();
    }
}

TEST_F(SimWindow, Presets)
{
    start();
    // These stand for what earlier requests would have left behind. The presets must copy the
    // amount and ttid from here, and Quick Sale Finish the pid.
    p.lastAmount() = "12.34";
    p.lastTtid() = "1000042";
    p.pendingPid() = "777";
    struct row {
        QPushButton *button;
        const char *action;
        Rows rows; // "N" stands for the preset's number
    };
    const Ui_PravineTester &ui = p.ui();
    const row cases[] = {
        {ui.saleBtn, "txnrequest", {{"action", "sale"}, {"amount", "12.34"}, {"p_id", "N"}, {"ordernum", "N"}, {"laneid", "1"}, {"nsf", "yes"}}},
        {ui.preauthBtn, "txnrequest", {{"action", "preauth"}, {"amount", "12.34"}, {"p_id", "N"}, {"ordernum", "N"}, {"laneid", "1"}, {"nsf", "yes"}}},
        {ui.preauthcompleteBtn, "passthrough", {{"action", "force"}, {"ttid", "1000042"}}},
        {ui.returnBtn, "txnrequest", {{"action", "return"}, {"amount", "12.34"}, {"p_id", "N"}, {"ordernum", "N"}}},
        {ui.reversalBtn, "passthrough", {{"action", "reversal"}, {"ttid", "1000042"}}},
        {ui.voidBtn, "passthrough", {{"action", "void"}, {"ttid", "1000042"}}},
        {ui.quickSaleStartBtn, "txnstart", {{"action", "sale"}, {"p_id", "N"}, {"ordernum", "N"}, {"laneid", "1"}, {"nsf", "yes"}}},
    };
    // Only the sale, preauth, return and quick sale start presets draw a number. A set drops
    // duplicates, so a number drawn twice would leave fewer than four.
    QSet<QString> numbers;
    for (const row &r : cases) {
        SCOPED_TRACE(r.button->objectName().toStdString());
        // The action and the row put here are ones no preset uses, so whatever is left of them
        // after the click means the preset did not replace the form.
        p.ui().pravineAction->setCurrentIndex(17); // ping
        rows({{"left", "over"}});
        r.button->click();
        EXPECT_EQ(p.ui().pravineAction->currentText(), r.action);
        const Rows got = p.rows();
        ASSERT_EQ(got.size(), r.rows.size());
        QString n;
        for (qsizetype i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].first, r.rows[i].first);
            if (r.rows[i].second == "N") {
                // The first "N" of a preset fixes the number, and later ones are compared with it.
                if (n.isEmpty())
                    n = got[i].second;
                EXPECT_EQ(got[i].second, n) << "p_id and ordernum are one number";
                EXPECT_TRUE(digits(n.toStdString())) << n.toStdString();
            } else {
                EXPECT_EQ(got[i].second, r.rows[i].second);
            }
        }
        if (!n.isEmpty())
            numbers.insert(n);
    }
    EXPECT_EQ(numbers.size(), 4) << "each preset draws a number of its own";
    EXPECT_TRUE(all().empty()) << "a preset sends nothing";

    // Quick Sale Finish asks for the amount; Cancel or nothing typed changes
    // nothing.
    p.ui().pravineAction->setCurrentIndex(17);
    rows({{"left", "over"}});
    // The scripted answers are used up in the order they are added: the first click is cancelled,
    // the second is accepted with an empty amount.
    prompt->handlers.push_back(reject());
    prompt->handlers.push_back(input(""));
    p.ui().quickSaleFinishBtn->click();
    p.ui().quickSaleFinishBtn->click();
    EXPECT_EQ(p.ui().pravineAction->currentText(), "ping");
    EXPECT_EQ(p.rows(), (Rows{{"left", "over"}}));
    prompt->handlers.push_back(input("5.00"));
    p.ui().quickSaleFinishBtn->click();
    EXPECT_EQ(p.ui().pravineAction->currentText(), "txnfinish");
    // The pid is still the 777 set at the top. The presets pressed since then drew numbers of
    // their own, but a number is remembered only once its request is sent.
    EXPECT_EQ(p.rows(), (Rows{{"amount", "5.00"}, {"p_id", "777"}}));
    ASSERT_EQ(prompt->shown.size(), 3u);
    EXPECT_EQ(prompt->shown[0].title, "Enter Amount");
    EXPECT_EQ(prompt->shown[0].text, "Amount");
}

// The two halves are linked by the pid alone: the start's send remembers it, and the finish preset
// puts it in the table. Sending the start first is therefore essential.
TEST_F(SimWindow, QuickSaleStartThenFinish)
{
    start();
    p.ui().quickSaleStartBtn->click();
    // Row 2 of this preset is ordernum, which carries the same number as the p_id in row 1.
    const QString pid = p.rows()[2].second;
    send();
    EXPECT_EQ(last("txnstart").key("p_id"), pid.toStdString());
    p.ui().restart->click();
    prompt->handlers.push_back(input("5.00"));
    p.ui().quickSaleFinishBtn->click();
    send();
    const ptest::Sim::Record finish = last("txnfinish");
    EXPECT_EQ(finish.key("p_id"), pid.toStdString());
    EXPECT_EQ(finish.key("amount"), "5.00");
    EXPECT_EQ(finish.key("action"), "<absent>");
    EXPECT_EQ(p.pendingAction(), "sale") << "kept for the finish's receipt";
}

TEST(Presets, TwoWindowsDrawDifferentNumbers)
{
    // An unseeded generator gives every new process the same numbers; two
    // windows here stand for two runs of the client.
    PravineTester a, b;
    PravineTesterProbe pa(a), pb(b);
    pa.noDiscovery();
    pb.noDiscovery();
    pa.ui().saleBtn->click();
    pb.ui().saleBtn->click();
    // In the sale preset row 2 is the p_id, after the action and the amount.
    EXPECT_NE(pa.rows()[2].second, pb.rows()[2].second);
}

TEST_F(SimWindow, UploadFile)
{
    start();
    QTemporaryDir dir;
    // The explicit length keeps the zero bytes, where a QByteArray made from the pointer alone
    // would stop. The result is 1100 bytes with zeros, a value above 0x7f and line ends, so any
    // handling as text on the way would change p_b64data.
    const QByteArray bytes = QByteArray("\x00\x01binary\xff\r\n", 11).repeated(100);
    QFile f(dir.filePath("FORM.K3Z"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    p.setLogDir(dir.filePath("logs"));
    QDir().mkpath(dir.filePath("logs"));
    p.setLogDir(dir.filePath("logs"));
    rows({{"left", "over"}});

    // The first handler answers the file chooser and the second the prompt for the name. With no
    // upload made yet, the chooser has no earlier folder to start in.
    prompt->handlers.push_back([&](QDialog *d) {
        auto *chooser = qobject_cast<QFileDialog *>(d);
        EXPECT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->directory().absolutePath(), QDir::homePath()) << "starts at home";
        chooser->selectFile(f.fileName());
        return int(QDialog::Accepted);
    });
    prompt->handlers.push_back([&](QDialog *d) {
        auto *in = qobject_cast<QInputDialog *>(d);
        EXPECT_EQ(in->textValue(), "FORM.K3Z") << "offered the file's own name";
        in->setTextValue("DEV.K3Z");
        return int(QDialog::Accepted);
    });
    p.ui().uploadFileBtn->click();
    EXPECT_EQ(p.ui().pravineAction->currentText(), "deviceupload");
    EXPECT_TRUE(p.rows().isEmpty());
    // The click on Upload File has already sent the request, so the test only waits for it to end.
    ASSERT_TRUE(finished());
    const ptest::Sim::Record r = last("deviceupload");
    EXPECT_EQ(r.key("p_filename"), "DEV.K3Z");
    EXPECT_EQ(r.key("p_b64data"), bytes.toBase64().toStdString());
    EXPECT_EQ(r.key("left"), "<absent>");
    // The folder of the chosen file is remembered, and the next chooser opens there.
    EXPECT_EQ(p.lastUploadDir(), QFileInfo(f.fileName()).absolutePath());
    // Shown and logged without the file's data.
    const QRegularExpression removed("^p_b64data +\\= <REMOVED>$", QRegularExpression::MultilineOption);
    // MultilineOption lets ^ and $ match at line ends, so the key must stand on a line of its own
    // with nothing but the placeholder after it.
    EXPECT_TRUE(p.result().contains(removed)) << p.result().toStdString();
    // Twenty Base64 characters stand for the first 15 bytes of the file, enough to recognise the
    // data if it were shown.
    EXPECT_FALSE(p.result().contains(QString::fromLatin1(bytes.toBase64().left(20))));
    EXPECT_TRUE(read_text(dir.filePath("logs/1_req.txt")).contains(removed));
    ASSERT_EQ(prompt->shown.size(), 2u);
    EXPECT_EQ(prompt->shown[0].title, "Upload File");
    EXPECT_EQ(prompt->shown[1].title, "Enter Upload Location");
    EXPECT_EQ(prompt->shown[1].text, "Filename on device");
    p.ui().restart->click();
}

TEST_F(SimWindow, UploadFileSendsNothingWhenThereIsNothingToSend)
{
    start();
    QTemporaryDir dir;
    QFile empty(dir.filePath("empty.txt"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QFile big(dir.filePath("big.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // resize() sets the length without writing the contents, which makes a file one byte over the
    // limit.
    ASSERT_TRUE(big.resize(PravineTester::kUploadMaxBytes + 1));
    big.close();
    rows({{"left", "over"}});

    // No file chosen; no name given; an empty file; a file over the limit.
    prompt->handlers.push_back(reject());
    p.ui().uploadFileBtn->click();
    // Giving no name ends the upload, but the folder of the chosen file is remembered all the
    // same, which the next chooser shows.
    prompt->handlers.push_back(choose(empty.fileName()));
    prompt->handlers.push_back(input(""));
    p.ui().uploadFileBtn->click();
    prompt->handlers.push_back([&](QDialog *d) {
        auto *chooser = qobject_cast<QFileDialog *>(d);
        EXPECT_EQ(chooser->directory().absolutePath(), dir.path()) << "starts where the last file was";
        chooser->selectFile(empty.fileName());
        return int(QDialog::Accepted);
    });
    prompt->handlers.push_back(accept());
    p.ui().uploadFileBtn->click();
    prompt->handlers.push_back(choose(big.fileName()));
    prompt->handlers.push_back(accept());
    // Only the oversized file brings up a message box that needs an answer; the empty one is
    // dropped without a word.
    prompt->handlers.push_back(ok());
    p.ui().uploadFileBtn->click();

    EXPECT_EQ(p.page(), 0);
    EXPECT_EQ(w.runningWorkers(), 0);
    EXPECT_EQ(p.rows(), (Rows{{"left", "over"}})) << "the table stays";
    // The four attempts open 1, 2, 2 and 3 dialogs: a chooser alone, a chooser and a name twice,
    // and a chooser, a name and the error box.
    ASSERT_EQ(prompt->shown.size(), 8u);
    const Shown &box = prompt->shown.back();
    EXPECT_EQ(box.className, "QMessageBox");
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text, big.fileName() + " is larger than 11 MiB, the most one upload can carry");
    // A request sent now reaches the simulator after anything the refused
    // uploads could have sent: besides its status polls it is the only one.
    send();
    // Status polls are left out because their number depends on timing.
    std::vector<ptest::Sim::Record> got;
    for (const ptest::Sim::Record &r : all())
        if (r.key("p_action") != "status")
            got.push_back(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key("left"), "over");
}
