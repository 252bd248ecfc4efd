// The payment server's log capture settings: the Kalvex Logging dialog as
// built, the checks when it is accepted and what they clear, and the
// capture turned on and off from the dialog around requests sent through
// pravine to kalvex-sim.
#include <QDir>
#include <QTemporaryDir>

#include "dialogs.h"
#include "sim_window.h"

using namespace ttest;

namespace {

// The window appends this to the error text when it drops the settings, so it ends the text of
// each error box expected below.
const QString kClearing = "\n\nClearing KADMIN credentials";

// Answers the Kalvex Logging dialog: notes what it showed, fills it, OK.
struct Fill {
    Fill(const QString &u, const QString &p, const QString &l) : username(u), password(p), location(l) {}
    // Checks exactly these levels.
    Fill(const QString &u, const QString &p, const QString &l, const QStringList &checked)
        : username(u), password(p), location(l), levels(checked), setLevels(true)
    {
    }
    // The texts for the three fields. They replace what the dialog shows, so an empty string
    // empties the field.
    QString username, password, location;
    QStringList levels;
    // A separate flag, because an empty list has a meaning of its own: the four-argument
    // constructor with QStringList{} unchecks every level, while the three-argument one doesn't
    // touch them.
    bool setLevels = false; // false: the levels are left as shown
};

ScriptedPrompt::Handler fill(const Fill &f, QStringList *shown = nullptr)
{
    // The handler runs later, when the dialog opens, so the answers are captured by copy; the Fill
    // passed in is often a temporary. Only the pointer to the list is kept, so that list must
    // still exist when the dialog is answered.
    return [f, shown](QDialog *d) {
        // Gives null if some other dialog came up. The handler then reports the failure and
        // rejects that dialog, so the test can go on.
        auto *k = qobject_cast<KalvexLogDialog *>(d);
        EXPECT_NE(k, nullptr);
        if (!k)
            return int(QDialog::Rejected);
        // Has to come before the fields are filled, or it would note the new texts instead of the
        // stored settings. The order is username, password, location, levels.
        if (shown)
            *shown = {k->username(), k->password(), k->location(), k->logLevels()};
        k->form().kadmin_username->setText(f.username);
        k->form().kadmin_password->setText(f.password);
        k->form().kadmin_location->setText(f.location);
        if (f.setLevels)
            for (int i = 0; i < k->form().logLevel->count(); i++) {
                QListWidgetItem *item = k->form().logLevel->item(i);
                // Each item is set one way or the other, so levels that were checked when the
                // dialog opened are unchecked unless they are listed. The comparison is exact,
                // unlike the dialog's own reading of a level string.
                item->setCheckState(f.levels.contains(item->text()) ? Qt::Checked : Qt::Unchecked);
            }
        // Written as int here and in the early return, because a lambda without a declared return
        // type needs the same type in all its returns.
        return int(QDialog::Accepted);
    };
}

} // namespace

TEST(KalvexLogDialogForm, AsBuiltAndTheLevelsItChecks)
{
    // The dialog takes a username, a location and the levels, but no password, and is tested here
    // without a main window.
    KalvexLogDialog d("acme:admin", "kx.example:8665", PravineTester::kDefaultKadminLogLevels);
    EXPECT_EQ(d.objectName(), "KalvexLogDialog");
    EXPECT_EQ(d.windowTitle(), "Kalvex Logging");
    EXPECT_EQ(d.size(), QSize(311, 358));
    EXPECT_EQ(d.form().kadmin_password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.password(), "") << "the stored password is never shown";
    EXPECT_EQ(d.username(), "acme:admin");
    EXPECT_EQ(d.location(), "kx.example:8665");
    EXPECT_EQ(d.form().adminTransGroup->title(), "Log Level");
    for (const auto &[name, text] : {std::pair{"label", "Username:"}, std::pair{"label_2", "Password:"},
                                     std::pair{"label_5", "Location:"}}) {
        auto *l = d.findChild<QLabel *>(name);
        ASSERT_NE(l, nullptr) << name;
        EXPECT_EQ(l->text(), text);
        EXPECT_EQ(l->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    }
    QStringList all;
    auto *list = d.form().logLevel;
    for (int i = 0; i < list->count(); i++) {
        all << list->item(i)->text();
        // Without this flag a user could not toggle the item's check box.
        EXPECT_TRUE(list->item(i)->flags() & Qt::ItemIsUserCheckable);
    }
    EXPECT_EQ(all, (QStringList{"INIT", "CONF", "WARN", "INFO", "TRAN", "TRAN_DETAIL", "TRAN_TRACE", "CONN", "PROC",
                                "PROC_DETAIL", "PROC_TRACE", "TRACE_IN", "TRACE_OUT", "SQL", "ERROR", "CRIT", "DEBUG",
                                "DEV"}));
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    // The default levels come back in the list's order, not the default's.
    EXPECT_EQ(d.logLevels(), "WARN|INFO|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|ERROR|CRIT|DEBUG");

    struct row {
        const char *levels, *checked;
    };
    // Reading a level string ignores case, unknown names and empty parts, and writing it back uses
    // the list's spelling and order. So "debug|Tran" becomes "TRAN|DEBUG", "TRAN|NOSUCH||" leaves
    // "TRAN", and "DEV|INIT" comes back as "INIT|DEV".
    for (const row &r : {row{"debug|Tran", "TRAN|DEBUG"}, row{"TRAN|NOSUCH||", "TRAN"}, row{"", ""},
                         row{"DEV|INIT", "INIT|DEV"}}) {
        KalvexLogDialog k("", "", r.levels);
        EXPECT_EQ(k.logLevels(), r.checked) << r.levels;
    }
}

namespace {

// The window with scripted answers and no pravine process, for tests that change settings without
// sending a request.
struct KadminSettings : ::testing::Test {
    PravineTester w;
    PravineTesterProbe p{w};
    ScriptedPrompt *prompt = new ScriptedPrompt;

    KadminSettings()
    {
        // The window takes ownership of the prompt. The raw pointer stays usable for as long as
        // the window holds it, and the destructor body below still may use it, since members are
        // destroyed after that body.
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        p.noDiscovery();
    }
    ~KadminSettings() override { EXPECT_TRUE(prompt->handlers.empty()) << "a scripted answer was not used"; }
};

} // namespace

TEST_F(KadminSettings, WhatAnAcceptedDialogStoresOrClears)
{
    // One case: the password stored beforehand, the answers given in the dialog, the error box
    // expected, and the settings the window must hold afterwards.
    struct row {
        const char *what;
        QString storedPassword; // before the dialog
        Fill fill;
        QString box;            // the error box's text; none: no box
        QString username, password, host;
        quint16 port;
        QString levels;
    };
    // Two forms of the default levels. A rejected set of values puts the constant back as it is,
    // while an accepted dialog stores what logLevels() returns, which is in the list's order.
    const QString dflt = PravineTester::kDefaultKadminLogLevels;
    const QString listed = "WARN|INFO|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|ERROR|CRIT|DEBUG";
    // A row with an error box expects everything cleared: empty username, password and host, port
    // 0 and the default levels. This includes a password stored earlier. In the IPv6 row the
    // brackets only separate the address from the port: "[::1]:40000" is stored as host "::1" and
    // port 40000.
    const row rows[] = {
        {"everything set", "", {"acme:admin", "pw1", "kx.example:8665"}, "", "acme:admin", "pw1", "kx.example", 8665,
         listed},
        {"an empty password field keeps the stored one", "stored", {"acme:admin", "", "kx.example:8665"}, "",
         "acme:admin", "stored", "kx.example", 8665, listed},
        {"an IPv6 address", "", {"acme:admin", "pw1", "[::1]:40000"}, "", "acme:admin", "pw1", "::1", 40000, listed},
        {"no password at all", "", {"acme:admin", "", "kx.example:8665"},
         "Kalvex logging error:\nSome logging parameters invalid" + kClearing, "", "", "", 0, dflt},
        {"no username: the only way to turn the capture off", "stored", {"", "", "kx.example:8665"},
         "Kalvex logging error:\nSome logging parameters invalid" + kClearing, "", "", "", 0, dflt},
        {"no level checked", "", {"acme:admin", "pw1", "kx.example:8665", QStringList{}},
         "Kalvex logging error:\nSome logging parameters invalid" + kClearing, "", "", "", 0, dflt},
        {"a host without a port", "", {"acme:admin", "pw1", "kx.example"},
         "Kalvex logging error:\nLocation invalid" + kClearing, "", "", "", 0, dflt},
        {"port 0", "", {"acme:admin", "pw1", "kx.example:0"}, "Kalvex logging error:\nLocation invalid" + kClearing,
         "", "", "", 0, dflt},
        {"levels chosen", "", {"acme:admin", "pw1", "kx.example:8665", QStringList{"DEBUG", "TRAN"}}, "", "acme:admin",
         "pw1", "kx.example", 8665, "TRAN|DEBUG"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // All rows share one window, so the settings are put back first. The username starts as
        // "before", so a row that expects it empty proves that it was really cleared.
        p.kadminUsername() = "before";
        p.kadminPassword() = r.storedPassword;
        p.kadminHost() = "";
        p.kadminPort() = 0;
        p.kadminLogLevels() = dflt;
        // Emptied so that index 0 is this row's dialog and index 1 its error box.
        prompt->shown.clear();
        // Answers are used in the order they were added: the dialog first, then the box that
        // follows it.
        prompt->handlers.push_back(fill(r.fill));
        if (!r.box.isEmpty())
            prompt->handlers.push_back(ok());
        p.ui().actionKalvex_Logging->trigger();
        // Fails if the expected error box never appeared, since its answer would be left over.
        EXPECT_TRUE(prompt->handlers.empty());
        if (r.box.isEmpty()) {
            EXPECT_EQ(prompt->shown.size(), 1u);
        } else {
            // Fatal, because the lines below read the second entry.
            ASSERT_EQ(prompt->shown.size(), 2u);
            EXPECT_EQ(prompt->shown[1].title, "Error");
            EXPECT_EQ(prompt->shown[1].text, r.box);
            EXPECT_EQ(prompt->shown[1].icon, QMessageBox::Critical);
        }
        EXPECT_EQ(p.kadminUsername(), r.username);
        EXPECT_EQ(p.kadminPassword(), r.password);
        EXPECT_EQ(p.kadminHost(), r.host);
        EXPECT_EQ(p.kadminPort(), r.port);
        EXPECT_EQ(p.kadminLogLevels(), r.levels);
    }
}

TEST_F(KadminSettings, TheDialogShowsWhatIsStoredAndCancelKeepsIt)
{
    p.kadminUsername() = "acme:admin";
    p.kadminPassword() = "secret";
    p.kadminHost() = "kx.example";
    p.kadminPort() = 40000; // above 32767: shown as its unsigned value
    p.kadminLogLevels() = "tran|DEBUG";
    QStringList shown;
    // Fills in other values and then returns Rejected in place of the result from fill(). The
    // fields were changed when the dialog closed, so the checks below prove that cancelling
    // discards edits.
    prompt->handlers.push_back([&](QDialog *d) {
        fill({"x", "y", "z:1"}, &shown)(d);
        return int(QDialog::Rejected);
    });
    p.ui().actionKalvex_Logging->trigger();
    // The levels are shown in the list's spelling, although "tran|DEBUG" is stored, and the
    // password is shown empty although one is stored.
    EXPECT_EQ(shown, (QStringList{"acme:admin", "", "kx.example:40000", "TRAN|DEBUG"}));
    EXPECT_EQ(p.kadminUsername(), "acme:admin");
    EXPECT_EQ(p.kadminPassword(), "secret");
    EXPECT_EQ(p.kadminPort(), 40000);
    // Cancelling leaves the stored spelling alone. The accepted dialog further down rewrites it as
    // "TRAN|DEBUG", although nothing was changed in it.
    EXPECT_EQ(p.kadminLogLevels(), "tran|DEBUG");

    // Accepted unchanged (the password field left empty): all stays.
    prompt->handlers.push_back(accept());
    p.ui().actionKalvex_Logging->trigger();
    EXPECT_EQ(p.kadminHost(), "kx.example");
    EXPECT_EQ(p.kadminPort(), 40000);
    EXPECT_EQ(p.kadminPassword(), "secret");
    EXPECT_EQ(p.kadminLogLevels(), "TRAN|DEBUG");
}

// ---------------------------------------------------------- with pravine

TEST(KadminWithPravine, CaptureOnThenOff)
{
    ptest::FlowRig rig{KALVEX_SIM_BIN, KVX_BIN};
    ASSERT_TRUE(rig.start()) << rig.pv.log();
    PravineTester w;
    PravineTesterProbe p(w);
    p.noDiscovery();
    auto *prompt = new ScriptedPrompt;
    w.setPrompt(std::unique_ptr<Prompt>(prompt));
    QTemporaryDir logs;
    p.setLogDir(logs.path());
    p.ui().pravineLocation->setText(QStringLiteral("127.0.0.1:%1").arg(rig.pv.port()));
    p.ui().pravineSharedSecret->setText(ptest::FlowRig::kSecret);
    p.ui().kalvexUsername->setText("acme:clerk");
    p.ui().kalvexPassword->setText("pw");
    p.ui().pravineFlags->clear();
    // With passthrough, the action row from the table reaches the payment server, where the
    // simulator records it as chkpwd.
    p.ui().pravineAction->setCurrentIndex(p.ui().pravineAction->findText("passthrough"));
    p.addRequestRow("action", "chkpwd");
    const auto sendAndWait = [&] {
        p.ui().send->click();
        // Waits for the result page and for the workers to end, so that the checks on log files
        // and simulator records come after the whole exchange.
        return wait_for([&] { return p.page() == 2 && w.runningWorkers() == 0; }, 60000);
    };

    // On: the payment server keeps its log of the request.
    prompt->handlers.push_back(
        fill({"acme:admin", "adminpw", QStringLiteral("127.0.0.1:%1").arg(rig.sim.port()), QStringList{"TRAN", "DEBUG"}}));
    p.ui().actionKalvex_Logging->trigger();
    ASSERT_TRUE(sendAndWait()) << p.result().toStdString();
    // One operation starts the capture and the other fetches it, in that order.
    EXPECT_EQ(rig.sim_ops("setlogging"), "setlogging/buffer setlogging/getbuffer");
    const auto started = rig.sim_records("setlogging/buffer");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].key("username"), "acme:admin");
    EXPECT_EQ(started[0].key("debug"), "TRAN|DEBUG");
    const QString kvx = read_text(logs.filePath("1_kvx.txt"));
    EXPECT_TRUE(kvx.contains("chkpwd")) << kvx.toStdString();
    EXPECT_TRUE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));

    // Off: the dialog accepted without a username says so and clears all.
    p.ui().restart->click();
    prompt->handlers.push_back(fill({"", "", ""}));
    prompt->handlers.push_back(ok());
    p.ui().actionKalvex_Logging->trigger();
    EXPECT_EQ(prompt->shown.back().text, "Kalvex logging error:\nSome logging parameters invalid" + kClearing);
    ASSERT_TRUE(sendAndWait());
    // The simulator's list covers the whole run, so the same two entries as before mean that the
    // second request added none.
    EXPECT_EQ(rig.sim_ops("setlogging"), "setlogging/buffer setlogging/getbuffer") << "nothing more asked";
    // Shows that the second request did arrive, so the unchanged list above is not due to a
    // request that was never sent.
    EXPECT_EQ(rig.sim_records("chkpwd").size(), 2u);
    // Log files start with the number of the request, so the second one's capture would have been
    // 2_kvx.txt.
    EXPECT_FALSE(QFile::exists(logs.filePath("2_kvx.txt")));
    EXPECT_FALSE(p.ui().paramsOpenKvxLog->isVisibleTo(&w));

    // The kadmin password reached no file of the window's.
    for (const QString &f : QDir(logs.path()).entryList(QDir::Files))
        EXPECT_FALSE(read_text(logs.filePath(f)).contains("adminpw")) << f.toStdString();
    EXPECT_TRUE(prompt->handlers.empty());
    EXPECT_EQ(rig.pv.stop(), 0);
}
