// A test plan of a txnstart, its txnfinish and a sale, run by
// pravinetester-planrun against pravine (its test build with the real
// flows), the RBA terminal simulator and kalvex-sim as processes: the
// verdicts it prints, the result files and the report compared with golden
// files (the times of the verdicts set aside), the requests as the log
// files keep them, and the receipt command's receipts of those files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>


#include "../qstring_print.h"
#include "pravine_harness.h"

namespace {

QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing %1>").arg(path);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QString value(const QString &listing, const QString &key)
{
    const QRegularExpression re("^" + QRegularExpression::escape(key) + " += (.*)$",
                                QRegularExpression::MultilineOption);
    return re.match(listing).captured(1);
}

std::string rba_scenario()
{
    return ptest::rba_prepared_unit(
        R"("cards": [{"kind": "chip", "pan": "4761739001010010", "expiry": "2512", "name": "CARDHOLDER/VISA",
            "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online", "card_decision": "host",
            "cvm": "signature"}}],
          "keys": [{"form": "AMTV.K3Z", "key": "Y"}],)",
        R"("kernel_delay_ms": 20, "removal_delay_ms": 100, "reboot_drop_ms": 20, "reboot_down_ms": 100)");
}

// Whether pravine has let the terminal go (it answers before the card has
// left the reader): a new run knows nothing of the last one, so it starts
// then.
bool terminalFree(const ptest::FlowRig &rig)
{
    return ptest::poll_until(60000, [&] {
        const std::string log = rig.pv.log();
        return ptest::count_of(log, "' in use") == ptest::count_of(log, "' NOT in use");
    });
}

struct Outcome {
    int code = -1;
    QString out, err;
};

Outcome planrun(const QStringList &args, const QString &config)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config);
    // A runtime directory as a desktop session has one (Qt notes its
    // absence on standard error); the temporary directory is the user's
    // own (mode 0700).
    env.insert("XDG_RUNTIME_DIR", config);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(PLANRUN_BIN), args);
    EXPECT_TRUE(p.waitForStarted());
    // Each test waits for its device; a tool that never ends is a fault
    // to see, so after a long bound it is ended and its output shown.
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "pravinetester-planrun did not end";
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

TEST(PlanRun, TxnstartTxnfinishAndSaleAgainstPravine)
{
    ptest::FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};
    ptest::RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_scenario())) << term.err();
    ASSERT_TRUE(rig.start()) << rig.pv.log();

    QTemporaryDir logs, config, plans;
    const QString plan = plans.filePath("lab.csv");
    ASSERT_TRUE(writeFile(plan, "name,p_action,action,amount,notes,outcome\r\n"
                                "# the quick sale: started before the amount is known\r\n"
                                "start,txnstart,sale,,card first,\r\n"
                                "finish,txnfinish,,10.00,,auth\r\n"
                                "sale,,sale,5.00,\"a plain sale,\nin one go\",AUTH\r\n"));
    const Outcome r = planrun({"--testplan", plan, "--logdir", logs.path(), "-l",
                           QStringLiteral("127.0.0.1:%1").arg(rig.pv.port()), "-s", ptest::FlowRig::kSecret, "-u",
                           "acme:clerk", "-p", "pw", "-c", "Serial", "-a", QString::fromStdString(term.path()), "-t",
                           "ingenico_rba", "-f", "DEVICEONLY|DELAYRESPONSE"},
                          config.path());
    ASSERT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString() << rig.pv.log();
    // A run without a fault says nothing on standard error: no progress,
    // no notes of the offscreen platform.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "start\tPass\t" + value(readAll(logs.filePath("start_rsp.txt")), "code") +
                         "\nfinish\tPass\tAUTH\nsale\tPass\tAUTH\n");

    const QString golden = QStringLiteral(GOLDEN_DIR);
    for (const char *name : {"start", "finish", "sale"}) {
        QString json = readAll(logs.filePath(QString::fromLatin1(name) + ".json"));
        json.replace(QRegularExpression(R"("timestamp": [1-9][0-9]*)"), R"("timestamp": TIME)");
        EXPECT_EQ(json, readAll(golden + "/" + name + ".json")) << name;
    }
    EXPECT_EQ(readAll(logs.filePath("report.txt")), readAll(golden + "/report.txt"));

    // The txnfinish carried its txnstart's id, every test had one, and its
    // receipt names the started sale.
    const QString start = readAll(logs.filePath("start_req.txt"));
    const QString finish = readAll(logs.filePath("finish_req.txt"));
    const QString sale = readAll(logs.filePath("sale_req.txt"));
    EXPECT_FALSE(value(start, "p_id").isEmpty());
    EXPECT_EQ(value(finish, "p_id"), value(start, "p_id"));
    EXPECT_FALSE(value(sale, "p_id").isEmpty());
    EXPECT_NE(value(sale, "p_id"), value(start, "p_id"));
    EXPECT_EQ(value(sale, "nsf"), "yes");
    EXPECT_EQ(value(finish, "amount"), "10.00");
    EXPECT_TRUE(readAll(logs.filePath("finish_rct.txt"))
                    .contains(QRegularExpression("^ *SALE *$", QRegularExpression::MultilineOption)))
        << readAll(logs.filePath("finish_rct.txt")).toStdString();

    // Each pair as the client saved it gives the receipt command the receipt
    // the client saved beside it. The answers carry no time, so the client
    // printed its clock's: the command is given that time. A txnfinish's
    // request holds no action; the client took its txnstart's, and so does
    // a line added to the file.
    QFile finish_req(logs.filePath("finish_req.txt"));
    ASSERT_TRUE(finish_req.open(QIODevice::Append));
    finish_req.write("action=sale\n");
    finish_req.close();
    for (const char *name : {"sale", "finish"}) {
        const QString base = logs.filePath(QString::fromLatin1(name));
        const QString saved = readAll(base + "_rct.txt");
        ASSERT_TRUE(saved.contains("APPROVED")) << name << "\n" << saved.toStdString();
        const QRegularExpressionMatch time = QRegularExpression("^Time: +([0-9]{2})/([0-9]{2})/([0-9]{2}) ([0-9:]{8})$",
                                                                QRegularExpression::MultilineOption)
                                                 .match(saved);
        ASSERT_TRUE(time.hasMatch()) << name << "\n" << saved.toStdString();
        const QString now =
            "20" + time.captured(3) + "-" + time.captured(1) + "-" + time.captured(2) + " " + time.captured(4);
        QProcess receipt;
        receipt.start(QStringLiteral(RECEIPT_BIN), {base + "_req.txt", base + "_rsp.txt", "--now", now});
        ASSERT_TRUE(receipt.waitForFinished(60000)) << name;
        EXPECT_EQ(receipt.exitCode(), 0) << name;
        EXPECT_EQ(QString::fromUtf8(receipt.readAllStandardError()), "") << name;
        EXPECT_EQ(QString::fromUtf8(receipt.readAllStandardOutput()), saved)
            << name << "\n"
            << readAll(base + "_req.txt").toStdString() << readAll(base + "_rsp.txt").toStdString();
    }
}

TEST(PlanRun, FailsAndUsage)
{
    QTemporaryDir logs, config;
    // No middleware: a set-up failure, said once with where pravine was
    // looked for; no test runs, so none fails and nothing is written.
    const QString plan = logs.filePath("p.csv");
    ASSERT_TRUE(writeFile(plan, "name,action,amount\nT1,sale,1.00\n"));
    const ptest::DeadPort nobody;
    const Outcome r = planrun({"--testplan", plan, "--logdir", logs.path(), "-l",
                           QStringLiteral("127.0.0.1:%1").arg(nobody.port()), "-u", "a:b", "-p", "pw", "-c",
                           "Serial", "-a", "/dev/null", "-t", "ingenico_rba"},
                          config.path());
    EXPECT_EQ(r.code, 2) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("pravinetester-planrun: pravine cannot be reached at 127.0.0.1:%1: ")
                                     .arg(nobody.port())))
        << r.err.toStdString();
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(logs.filePath("T1.json")));
    EXPECT_FALSE(QFile::exists(logs.filePath("report.txt")));

    EXPECT_EQ(planrun({"--logdir", logs.path()}, config.path()).code, 2);
    const Outcome nolog = planrun({"--testplan", plan}, config.path());
    EXPECT_EQ(nolog.code, 2);
    EXPECT_EQ(nolog.out, "Error: Test plan requires a log directory\n");
    EXPECT_EQ(planrun({"--bogus"}, config.path()).code, 2);
    EXPECT_EQ(planrun({"--testplan", logs.filePath("none.csv"), "--logdir", logs.path()}, config.path()).code, 2);
}

} // namespace

namespace {

// The log folder of a run: made with its parents when it is not there, or
// the run refused before anything is sent when it cannot be made. A test's
// verdict comes from its answer even when its files cannot be written (a
// folder holds their names here); the run names those files and ends with
// 2. A test whose request cannot be sent ends on the error page: Fail.
TEST(PlanRun, LogFolderAndVerdictsWhateverTheFiles)
{
    ptest::FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};
    ptest::RbaTerminal term(KDSIM_BIN);
    ASSERT_TRUE(term.start(rba_scenario())) << term.err();
    ASSERT_TRUE(rig.start()) << rig.pv.log();

    QTemporaryDir tmp, config;
    const QString plan = tmp.filePath("lab.csv");
    // T3's amount holds a frame byte: the client refuses to send it.
    ASSERT_TRUE(writeFile(plan, "name,action,amount,outcome\nT1,sale,1.00,AUTH\nT2,sale,2.00,AUTH\n"
                                "T3,sale,3.00\x02,AUTH\n"));
    ASSERT_TRUE(writeFile(tmp.filePath("file"), ""));
    const QString held = tmp.filePath("held");
    for (const char *name : {"T1_rsp.txt", "T2.json"})
        ASSERT_TRUE(QDir().mkpath(held + "/" + name));
    const struct {
        QString dir;
        int code;
        QString out;
        QStringList err; // lines standard error starts with, in order
        size_t sales;    // sales the payment server gets
    } cases[] = {
        {tmp.filePath("new/run/logs"), 1, "T1\tPass\tAUTH\nT2\tPass\tAUTH\nT3\tFail\terror\n",
         {"T3: Error: Failed to send transaction to Pravine"}, 2},
        {tmp.filePath("file/logs"), 2, "",
         {"pravinetester-planrun: Log folder " + tmp.filePath("file/logs") +
          " cannot be made: a part of its path is a file"},
         0},
        {held, 2, "T1\tPass\tAUTH\nT2\tPass\tAUTH\nT3\tFail\terror\n",
         {"T1: not written: " + held + "/T1_rsp.txt: ", "T2: not written: " + held + "/T2.json: ",
          "T3: Error: Failed to send transaction to Pravine"},
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir.toStdString());
        ASSERT_TRUE(terminalFree(rig));
        const size_t before = rig.sim_records("sale").size();
        const Outcome r = planrun({"--testplan", plan, "--logdir", c.dir, "-l",
                                   QStringLiteral("127.0.0.1:%1").arg(rig.pv.port()), "-s", ptest::FlowRig::kSecret,
                                   "-u", "acme:clerk", "-p", "pw", "-c", "Serial", "-a",
                                   QString::fromStdString(term.path()), "-t", "ingenico_rba"},
                                  config.path());
        EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(r.out, c.out) << r.err.toStdString();
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        int at = 0;
        for (const QString &want : c.err) {
            while (at < lines.size() && !lines[at].startsWith(want))
                at++;
            EXPECT_LT(at, lines.size()) << "no line " << want.toStdString() << " in\n" << r.err.toStdString();
        }
        EXPECT_EQ(rig.sim_records("sale").size(), before + c.sales) << rig.sim_ops();
        if (c.sales) {
            EXPECT_TRUE(QFile::exists(c.dir + "/report.txt"));
            EXPECT_TRUE(readAll(c.dir + "/T1.json").contains(R"("status": "Pass")"));
            EXPECT_TRUE(readAll(c.dir + "/T3.json").contains(R"("status": "Fail")"));
        }
        if (HasFailure())
            break;
    }
}

// Two sales and nothing in between: pravine answers each before the card
// has left the reader (no delayresponse), so the second is sent only once
// the first has let the terminal go. The type is given as a user would,
// by its name or its model text.
TEST(PlanRun, DeviceTestsRunUnattendedWithTheTypeAsGiven)
{
    ptest::FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};
    ptest::RbaTerminal term(KDSIM_BIN);
    // The card leaves the reader well after the answer: a test sent at once
    // would find the terminal in use.
    ASSERT_TRUE(term.start(ptest::rba_prepared_unit(
        R"("cards": [{"kind": "chip", "pan": "4761739001010010", "expiry": "2512", "name": "CARDHOLDER/VISA",
            "emv": {"aid": "A0000000031010", "label": "VISA CREDIT", "decision": "online", "card_decision": "host",
            "cvm": "none"}}],)",
        R"("kernel_delay_ms": 20, "removal_delay_ms": 800, "reboot_drop_ms": 20, "reboot_down_ms": 100)")))
        << term.err();
    ASSERT_TRUE(rig.start()) << rig.pv.log();

    QTemporaryDir plans, config;
    const QString plan = plans.filePath("two.csv");
    ASSERT_TRUE(writeFile(plan, "name,action,amount,outcome\nfirst,sale,1.00,AUTH\nsecond,sale,2.00,AUTH\n"));
    const auto args = [&](const QString &logs, const QString &type) {
        return QStringList{"--testplan", plan, "--logdir", logs, "-l",
                           QStringLiteral("127.0.0.1:%1").arg(rig.pv.port()), "-s", ptest::FlowRig::kSecret, "-u",
                           "acme:clerk", "-p", "pw", "-c", "Serial", "-a", QString::fromStdString(term.path()), "-t",
                           type};
    };
    for (const char *type : {"ingenico_rba", "Ingenico RBA 14+"}) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(terminalFree(rig));
        QTemporaryDir logs;
        const Outcome r = planrun(args(logs.path(), type), config.path());
        EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(r.out, "first\tPass\tAUTH\nsecond\tPass\tAUTH\n") << r.err.toStdString();
        for (const char *name : {"first", "second"}) {
            const QString request = readAll(logs.filePath(QString::fromLatin1(name) + "_req.txt"));
            EXPECT_EQ(value(request, "p_devicetype"), "ingenico_rba") << name;
            EXPECT_EQ(value(request, "p_flags"), "DEVICEONLY") << name;
        }
    }
    EXPECT_EQ(rig.sim_records("sale").size(), 4u) << rig.sim_ops();
    EXPECT_EQ(rig.pv.log().find("DEVICE_INUSE"), std::string::npos);

    // A type that names none of those pravine offers: nothing is sent, and
    // the error names the choices.
    QTemporaryDir logs;
    const Outcome r = planrun(args(logs.path(), "Ingenico RBA 15"), config.path());
    EXPECT_EQ(r.code, 2) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.contains("Unknown device type \"Ingenico RBA 15\" for Serial") &&
                r.err.contains("ingenico_rba (Ingenico RBA 14+)") && r.err.contains("ingenico_tcpx (Ingenico TCPX)"))
        << r.err.toStdString();
    EXPECT_EQ(rig.sim_records("sale").size(), 4u);
}

} // namespace
