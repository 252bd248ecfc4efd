// The workers as the window runs them, against kalvex-sim standing in for
// the middleware and the payment server: raw (CSV) answers, the device log
// taken out of the response, the payment server's log capture and its
// failures, status polling, one cancel at a time, the bounded status and
// cancel waits, and closing or quitting while a request waits.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include "sim_window.h"

using namespace ttest;

namespace {

// Drives a tester window, or a single worker on its own thread, through request, status, cancel
// and shutdown paths, and compares what the window shows with what the simulator recorded. The
// string built here joins the recorded operations in order, leaving out status polls because their
// number depends on timing, and writes "-" for a record without an operation. Tests that need a
// request in flight script a "hold" or "never" rule, wait until the simulator has seen the request
// or the window shows it running, then act. Held requests must be released before the finish is
// awaited. OnThread stands in for the window where a worker's own time-out and failure text are
// tested.
std::string ops(const std::vector<ptest::Sim::Record> &records)
{
    std::string out;
    for (const ptest::Sim::Record &r : records)
        if (r.key("p_action") != "status")
            out += (out.empty() ? "" : " ") + (r.op.empty() ? "-" : r.op);
    return out;
}

// Runs a worker on a thread of its own as the window does, collecting what
// it reports on this thread; finished once the thread ended.
template <class W>
struct OnThread {
    QThread thread;
    W *worker;
    QObject context;
    QStringList failures;
    bool done = false;

    explicit OnThread(W *w) : worker(w)
    {
        // The move comes before the connections fire: a slot runs in the thread its object lives
        // in, so doWork then runs on the new thread and not on the test's.
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &W::doWork);
        // The QThread object itself lives in the test's thread, so a default connection would
        // queue quit() there. The destructor blocks that thread in wait(), and the queued call
        // would never be delivered. A direct connection ends the event loop from the worker's
        // side.
        QObject::connect(worker, &W::finished, &thread, &QThread::quit, Qt::DirectConnection);
        // The context object belongs to the test's thread, so failures and done are written there
        // and need no lock. Both arrive as queued events for the same object, in the order they
        // were sent, so failures is complete once done is true.
        QObject::connect(worker, &W::failed, &context, [this](QString e) { failures << e; });
        QObject::connect(&thread, &QThread::finished, &context, [this] { done = true; });
        thread.start();
    }
    ~OnThread()
    {
        // Blocks until the thread has ended, also when an assertion left the test early; only then
        // may the worker be deleted from this thread. A worker that never emits finished would
        // hang the test here.
        thread.wait();
        delete worker;
    }
};

} // namespace

TEST_F(SimWindow, CsvAnswerIsShownAsItCame)
{
    start();
    QTemporaryDir dir;
    p.setLogDir(dir.path());
    rows({{"p_action", "passthrough"}, {"action", "admin"}, {"admin", "bt"}});
    send();
    EXPECT_EQ(p.page(), 2);
    EXPECT_TRUE(p.result().startsWith("batchnum,sub,status,totaltransnum,totaltransamount")) << p.result().toStdString();
    EXPECT_FALSE(p.result().contains("--- REQUEST ---"));
    EXPECT_TRUE(QDir(dir.path()).isEmpty()) << "no log files for a raw answer without a payment-server log";
    EXPECT_EQ(p.logCounter(), 1u);
}

TEST_F(SimWindow, DeviceLogTakenOutOfTheResponse)
{
    // In a raw string literal the \n stays as two characters, and the JSON parser turns it into
    // the line break. The log therefore reaches the window as two lines.
    start(R"({"rules": [{"match": {"action": "chkpwd"}, "set": {"p_lkdlog": "OP START (1): open\nOP DONE RESULT (1): SUCCESS"}}]})");
    QTemporaryDir dir;
    p.setLogDir(dir.path());
    rows({{"action", "chkpwd"}});
    send();
    EXPECT_FALSE(p.result().contains("p_lkdlog"));
    EXPECT_TRUE(p.result().contains("Password verified"));
    // The file ends with a line break that the scripted text does not have.
    EXPECT_EQ(read_text(dir.filePath("1_lkd.txt")), "OP START (1): open\nOP DONE RESULT (1): SUCCESS\n");
    EXPECT_TRUE(p.ui().paramsOpenLKDLog->isVisibleTo(&w));
    EXPECT_FALSE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));
}

TEST_F(SimWindow, PaymentServerLogCapturedAroundTheRequest)
{
    start();
    QTemporaryDir dir;
    p.setLogDir(dir.path());
    p.kadminUsername() = "acme:admin";
    p.kadminPassword() = "adminpw";
    // The log capture is pointed at the same simulator as the request, so a single record list
    // shows the order of the capture calls around the transaction.
    p.kadminHost() = "127.0.0.1";
    p.kadminPort() = static_cast<quint16>(sim.port());
    rows({{"action", "chkpwd"}});
    send();
    EXPECT_EQ(ops(all()), "setlogging/buffer chkpwd setlogging/getbuffer");
    ptest::Sim::Record start;
    // Keeps the last matching record; if there is none, start stays empty and the checks below
    // fail.
    for (const ptest::Sim::Record &r : all())
        if (r.op == "setlogging/buffer")
            start = r;
    EXPECT_EQ(start.key("username"), "acme:admin");
    // 20971520 bytes is 20 * 1024 * 1024, a 20 MiB buffer.
    EXPECT_EQ(start.key("buffer_size"), "20971520");
    EXPECT_EQ(start.key("debug"), PravineTester::kDefaultKadminLogLevels);
    const QString kvx = read_text(dir.filePath("1_kvx.txt"));
    EXPECT_TRUE(kvx.contains("chkpwd")) << kvx.toStdString();
    EXPECT_FALSE(kvx.contains("adminpw")) << "the server's log holds no passwords";
    EXPECT_TRUE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));
    EXPECT_EQ(p.kadminUsername(), "acme:admin") << "capture stays on";
}

TEST_F(SimWindow, PaymentServerLogCaptureOutcomes)
{
    struct row {
        const char *what;
        // A bare rule object; the loop wraps it in {"rules": [...]}, and an empty string starts
        // the simulator without a scenario.
        std::string rule;     // a scenario rule (JSON), or none
        bool password;        // kadmin password set
        std::string ops;      // what the simulator was asked, status polls left out
        QString box;          // the error box's text, or none
        // Empty means that no file may exist, which is not the same as an empty file.
        QString kvx;          // the "_kvx" file, or none
    };
    const QString clearing = "\n\nClearing KADMIN credentials";
    // A failed start leaves out the getbuffer call, while a failed pull comes after the request.
    // In both cases the error box ends with the clearing text and the settings are reset. A
    // declined start saying that a buffer exists, and a pull answered with "No current buffer",
    // are not errors.
    const row rows[] = {
        {"a buffer that exists counts as started",
         R"({"match": {"op": "setlogging/buffer"}, "outcome": "decline", "verbiage": "A BUFFER already exists"})", true,
         "setlogging/buffer chkpwd setlogging/getbuffer", "", "No current buffer\n"},
        {"a refused start turns capture off",
         R"({"match": {"op": "setlogging/buffer"}, "outcome": "decline", "verbiage": "Not allowed"})", true,
         "setlogging/buffer chkpwd", "Kalvex logging error:\nKalvex log buffering could not be started" + clearing, ""},
        {"a CSV answer to the start",
         R"({"match": {"op": "setlogging/buffer"}, "raw": ["a,b", "1,2"]})", true, "setlogging/buffer chkpwd",
         "Kalvex logging error:\nUnexpected CSV data returned" + clearing, ""},
        {"no current buffer is the log's text",
         R"({"match": {"op": "setlogging/getbuffer"}, "outcome": "decline", "verbiage": "No current buffer"})", true,
         "setlogging/buffer chkpwd setlogging/getbuffer", "", "No current buffer\n"},
        {"a refused pull",
         R"({"match": {"op": "setlogging/getbuffer"}, "outcome": "decline", "verbiage": "Buffer lost"})", true,
         "setlogging/buffer chkpwd setlogging/getbuffer", "Kalvex logging error:\nDENY\nBuffer lost" + clearing, ""},
        {"incomplete settings capture nothing, silently", "", false, "chkpwd", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own simulator and window, so records, log numbers and cleared
        // credentials do not carry over to the next row.
        ptest::Sim s(KALVEX_SIM_BIN);
        ASSERT_TRUE(s.start(r.rule.empty() ? "" : R"({"rules": [)" + r.rule + "]}"));
        PravineTester win;
        PravineTesterProbe wp(win);
        wp.noDiscovery();
        // The window takes ownership in setPrompt; the raw pointer is kept to read what was shown
        // and is good only while win lives.
        auto *pr = new ScriptedPrompt;
        win.setPrompt(std::unique_ptr<Prompt>(pr));
        QTemporaryDir dir;
        wp.setLogDir(dir.path());
        wp.ui().pravineLocation->setText(QStringLiteral("127.0.0.1:%1").arg(s.port()));
        wp.ui().kalvexUsername->setText("acme:clerk");
        wp.ui().kalvexPassword->setText("pw");
        wp.ui().pravineFlags->clear();
        wp.kadminUsername() = "acme:admin";
        // An empty password is what makes the settings incomplete in the last row.
        wp.kadminPassword() = r.password ? "adminpw" : "";
        wp.kadminHost() = "127.0.0.1";
        wp.kadminPort() = static_cast<quint16>(s.port());
        // Differs from the default on purpose: after an error the levels must be back at the
        // default, which could not be told apart if they had started there.
        wp.kadminLogLevels() = "TRAN|DEBUG";
        // One handler is queued per expected box. The wait below needs the queue to be empty, so a
        // box that never appears fails the row there.
        if (!r.box.isEmpty())
            pr->handlers.push_back(ok());
        wp.addRequestRow("action", "chkpwd");
        wp.ui().send->click();
        ASSERT_TRUE(wait_for([&] { return wp.page() == 2 && win.runningWorkers() == 0 && pr->handlers.empty(); }));
        // The result is ignored because the comparison that follows reports both strings if the
        // records never match.
        wait_for([&] { return ops(s.records()) == r.ops; });
        EXPECT_EQ(ops(s.records()), r.ops);
        if (r.box.isEmpty()) {
            EXPECT_TRUE(pr->shown.empty());
            EXPECT_EQ(wp.kadminUsername(), "acme:admin") << "the window's settings stay";
        } else {
            // Asserted, not just expected, because the next lines index the first entry.
            ASSERT_EQ(pr->shown.size(), 1u);
            EXPECT_EQ(pr->shown[0].title, "Error");
            EXPECT_EQ(pr->shown[0].text, r.box);
            EXPECT_EQ(wp.kadminUsername(), "") << "capture is off after an error";
            EXPECT_EQ(wp.kadminLogLevels(), PravineTester::kDefaultKadminLogLevels);
        }
        // read_text gives "<missing>" for a file that does not exist, which the check for no file
        // relies on.
        const QString kvx = read_text(dir.filePath("1_kvx.txt"));
        if (r.kvx.isEmpty())
            EXPECT_EQ(kvx, "<missing>");
        else
            EXPECT_EQ(kvx, r.kvx);
        EXPECT_TRUE(wp.result().contains("Password verified")) << "the request itself went through";
    }
}

TEST_F(SimWindow, StatusShownWhileTheRequestRuns)
{
    // The requests are held until the test has seen what it looks for.
    start(R"({"rules": [
        {"name": "held", "match": {"p_action": "txnrequest", "note": "plain"}, "hold": true},
        {"name": "held", "match": {"p_action": "txnrequest"}, "hold": true},
        {"match": {"p_action": "status", "p_id": "1"}, "outcome": "decline"},
        {"match": {"p_action": "status"}, "set": {"p_errorcode": "SUCCESS", "p_status": "WORKING",
         "verbiage": "Working...", "p_cancelable": "yes", "p_represent": "<b>INSERT</b>"}}]})");
    // Before the middleware knows the p_id it answers with an error code.
    rows({{"p_id", "1"}, {"note", "plain"}, {"action", "sale"}, {"amount", "3.00"}});
    p.ui().send->click();
    EXPECT_EQ(p.page(), 1);
    EXPECT_EQ(p.ui().statusAction->text(), "sale");
    EXPECT_EQ(p.ui().statusAmount->text(), "3.00");
    // The declined status answer carries no usable status text, so the label reads "WORKING..."
    // and no cancel button is offered.
    ASSERT_TRUE(wait_for([&] { return p.ui().status->text() == "WORKING..."; }));
    EXPECT_FALSE(p.ui().cancel->isVisibleTo(&w));
    // The return value counts the released requests: 1 shows that the transaction was really being
    // held.
    EXPECT_EQ(sim.release({{"rule", "held"}}), 1);
    ASSERT_TRUE(finished());
    p.ui().restart->click();

    rows({{"p_id", "2"}});
    p.ui().send->click();
    EXPECT_FALSE(p.ui().statusAction->isVisibleTo(&w)) << "no action, no label";
    EXPECT_FALSE(p.ui().statusAmount->isVisibleTo(&w));
    // The three parts are p_status, verbiage and p_represent joined by " - ". The tags must appear
    // as plain characters in the label's text.
    ASSERT_TRUE(wait_for([&] { return p.ui().status->text() == "WORKING - Working... - <b>INSERT</b>"; }));
    EXPECT_TRUE(p.ui().cancel->isVisibleTo(&w));
    // The poll goes on while the request waits.
    const size_t polls = sent("status").size();
    // Asks for two more polls than already counted, since a single one could have been under way
    // when the count was taken.
    ASSERT_TRUE(wait_for([&] { return sent("status").size() >= polls + 2; }));
    EXPECT_EQ(sim.release({{"rule", "held"}}), 1);
    ASSERT_TRUE(finished());
}

TEST_F(SimWindow, OneCancelAtATime)
{
    // The request and each cancel are held until the test releases them.
    start(R"({"rules": [
        {"name": "request", "match": {"p_action": "txnrequest"}, "hold": true},
        {"name": "cancel", "match": {"p_action": "cancel"}, "hold": true},
        {"match": {"p_action": "status"}, "set": {"p_errorcode": "SUCCESS", "p_status": "WORKING", "p_cancelable": "yes"}}]})");
    // These credentials are part of the request's own fields; the cancels are later checked
    // against them.
    rows({{"p_id", "31337"}, {"username", "acme:boss"}, {"password", "pw2"}});
    p.ui().send->click();
    ASSERT_TRUE(wait_for([&] { return p.ui().cancel->isVisibleTo(&w); }));
    QAbstractButton *button = p.ui().cancel->button(QDialogButtonBox::Cancel);
    button->click();
    EXPECT_FALSE(p.ui().cancel->isEnabled()) << "a second click waits for the first cancel";
    // A disabled button ignores click(), so the signal is emitted directly to reach the handler.
    // That tests the handler's own guard and not just the greyed-out button.
    emit p.ui().cancel->clicked(button);
    emit p.ui().cancel->clicked(button);
    ASSERT_TRUE(wait_for([&] { return sent("cancel").size() == 1; }));
    EXPECT_FALSE(p.ui().cancel->isEnabled());
    // Releases by rule name, so the transaction stays held and the page still offers a cancel.
    EXPECT_EQ(sim.release({{"rule", "cancel"}}), 1);
    ASSERT_TRUE(wait_for([&] { return p.ui().cancel->isEnabled(); }));
    // Checked again after the first cancel has ended: the two extra signals must have been
    // dropped, not queued for later.
    EXPECT_EQ(sent("cancel").size(), 1u);
    button->click();
    ASSERT_TRUE(wait_for([&] { return sent("cancel").size() == 2; }));
    // Without a filter everything held is released: the second cancel and the transaction make 2.
    EXPECT_EQ(sim.release(), 2);
    ASSERT_TRUE(finished());
    const auto cancels = sent("cancel");
    ASSERT_EQ(cancels.size(), 2u);
    for (const ptest::Sim::Record &c : cancels) {
        EXPECT_EQ(c.key("p_id"), "31337");
        EXPECT_EQ(c.key("username"), "acme:boss") << "the request's own credentials";
        EXPECT_EQ(c.key("password"), "pw2");
    }
    EXPECT_EQ(p.statusLabel()->text(), "") << "no error";
}

TEST_F(SimWindow, StatusAndCancelWaitsAreBounded)
{
    start(R"({"rules": [{"match": {"p_action": "status"}, "outcome": "never"},
                        {"match": {"p_action": "cancel"}, "outcome": "never"}]})");
    const auto status = std::make_shared<std::atomic<bool>>(false);
    // Started before the worker exists, so the measured time covers the whole wait and cannot fall
    // short of the 500 ms limit.
    QElapsedTimer clock;
    clock.start();
    {
        auto *s = new StatusRunner("acme:clerk", "pw", "77", "127.0.0.1", static_cast<quint16>(sim.port()), "", status);
        // Set before OnThread starts the thread; 500 ms is what the failure text shows as "0.5 s".
        s->setAnswerTimeoutMs(500);
        OnThread<StatusRunner> t(s);
        ASSERT_TRUE(wait_for([&] { return t.done; }));
        EXPECT_GE(clock.elapsed(), 500);
        EXPECT_EQ(t.failures,
                  QStringList{"Error: No answer to the status request within 0.5 s; status is no longer polled"});
    }
    EXPECT_EQ(sent("status").size(), 1u) << "no second poll after the time-out";
    // Restarted so that the time spent on the status worker does not count towards the cancel's
    // 500 ms.
    clock.restart();
    {
        auto *c = new CancelRunner("acme:clerk", "pw", "77", "127.0.0.1", static_cast<quint16>(sim.port()), "", status);
        c->setAnswerTimeoutMs(500);
        OnThread<CancelRunner> t(c);
        ASSERT_TRUE(wait_for([&] { return t.done; }));
        EXPECT_GE(clock.elapsed(), 500);
        EXPECT_EQ(t.failures, QStringList{"Error: Cancel failed: No answer to the cancel request within 0.5 s"});
    }
    EXPECT_EQ(sent("cancel").size(), 1u);
    // A middleware that is not there, and a transaction that has ended.
    {
        const ptest::DeadPort nobody;
        auto *c = new CancelRunner("acme:clerk", "pw", "77", "127.0.0.1", static_cast<quint16>(nobody.port()), "",
                                   status);
        OnThread<CancelRunner> t(c);
        ASSERT_TRUE(wait_for([&] { return t.done; }));
        ASSERT_EQ(t.failures.size(), 1);
        // Just the beginning is compared, as the rest of the text is the reason given for the
        // failed connection.
        EXPECT_TRUE(t.failures[0].startsWith("Error: Cancel failed: Connection failed: ")) << t.failures[0].toStdString();
    }
    {
        // With no p_id, host or port the worker must finish without reporting a failure.
        auto *c = new CancelRunner("acme:clerk", "pw", "", "", 0, "", status);
        OnThread<CancelRunner> t(c);
        ASSERT_TRUE(wait_for([&] { return t.done; }));
        EXPECT_TRUE(t.failures.isEmpty());
    }
    // Still the one cancel from the time-out case: neither of the last two workers reached the
    // simulator.
    EXPECT_EQ(sent("cancel").size(), 1u);
}

TEST_F(SimWindow, CancelErrorsShowInTheStatusBar)
{
    start(R"({"rules": [{"match": {"p_action": "txnrequest"}, "hold": true},
        {"match": {"p_action": "status"}, "set": {"p_errorcode": "SUCCESS", "p_status": "WORKING", "p_cancelable": "yes"}}]})");
    p.ui().send->click();
    ASSERT_TRUE(wait_for([&] { return p.ui().cancel->isVisibleTo(&w); }));
    // The middleware has gone away by the time the cancel is sent.
    const ptest::DeadPort nobody;
    // Changed after the request went out, so the open transaction stays with the simulator while
    // the cancel, which takes the port when clicked, goes to the dead one.
    p.txnPort() = static_cast<quint16>(nobody.port());
    p.ui().cancel->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(wait_for([&] { return !p.statusLabel()->text().isEmpty(); }));
    EXPECT_TRUE(p.statusLabel()->text().startsWith("Error: Cancel failed: Connection failed: "))
        << p.statusLabel()->text().toStdString();
    // Just the transaction is held here, as the cancel never arrived; it still completes normally
    // after the failed cancel.
    EXPECT_EQ(sim.release(), 1);
    ASSERT_TRUE(finished());
    p.ui().restart->click();
    EXPECT_EQ(p.statusLabel()->text(), "") << "cleared on the input page";
}

TEST_F(SimWindow, CloseWaitsForTheWorkersToStop)
{
    start(R"({"rules": [{"match": {"p_action": "txnrequest"}, "outcome": "never"}]})");
    // The window must be visible first, or the later visibility checks would say nothing about the
    // close.
    w.show();
    rows({{"note", "never answered"}});
    p.ui().send->click();
    ASSERT_TRUE(wait_for([&] { return !sent("txnrequest").empty(); }));
    // The two workers are the one waiting for the transaction and the one polling its status.
    EXPECT_EQ(w.runningWorkers(), 2);
    w.close();
    EXPECT_TRUE(w.isVisible()) << "the close waits for the workers";
    // The event loop has to run for the workers to report their end, and only then does the window
    // hide. The request is never answered, so the close cannot be depending on a reply.
    ASSERT_TRUE(wait_for([&] { return !w.isVisible(); }));
    EXPECT_EQ(w.runningWorkers(), 0);
    EXPECT_EQ(p.result(), "Error: Stopped waiting: the test client is closing");
    EXPECT_EQ(p.page(), 2);

    // The window lives on: the next request runs as usual.
    w.show();
    p.ui().restart->click();
    rows({{"p_action", "ping"}});
    send();
    // This text comes from the simulator's answer, which shows that a new exchange took place
    // after the stop.
    EXPECT_TRUE(p.result().contains("Missing action")) << p.result().toStdString();
}

TEST_F(SimWindow, QuitStopsAndJoinsTheWorkers)
{
    start(R"({"rules": [{"match": {"p_action": "txnrequest"}, "outcome": "never"}]})");
    p.ui().send->click();
    ASSERT_TRUE(wait_for([&] { return !sent("txnrequest").empty(); }));
    EXPECT_EQ(w.runningWorkers(), 2);
    p.ui().action_Quit->trigger();
    // Checked at once, without wait_for: unlike a close, quitting has to join the workers inside
    // the triggered call, with no event loop run by the test in between.
    EXPECT_EQ(w.runningWorkers(), 0) << "joined before quit returns";
}
