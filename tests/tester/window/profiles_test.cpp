// Profiles and the settings file as the window keeps them: the Profiles
// menus following the files, a profile saved and loaded back, names that
// could point outside the profiles directory refused, the list stripping
// only a trailing ".json", the last profile remembered and forgotten, a
// settings file that does not read left as it was, failed writes shown,
// the log directory chooser starting where the last one was chosen; and the
// command line's options applied to the form.
#include <QDirIterator>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "dialogs.h"
#include "sim_window.h"

using namespace ttest;

namespace {

// A window of the test: its dialogs answered by the script, no device
// lists (no middleware here).
struct Win {
    // Members are built in the order they are declared, so the window is complete before the probe
    // wraps it and the prompt exists. Whatever the window's own constructor does therefore runs
    // before the scripted prompt is installed in the body.
    explicit Win(const QHash<QString, QString> &options = {}) : w(options), p(w)
    {
        // The unique_ptr hands ownership to the window. The raw pointer stays behind so that tests
        // can queue answers and look at what was shown, and it must not be deleted here.
        w.setPrompt(std::unique_ptr<Prompt>(prompt));
        p.noDiscovery();
    }
    // The body runs before the members are destroyed, so the prompt owned by the window is still
    // there to be read. A handler left in the queue means that an expected dialog never came up,
    // which fails the test.
    ~Win() { EXPECT_TRUE(prompt->handlers.empty()) << "a scripted answer was not used"; }
    QString message() { return p.ui().statusbar->currentMessage(); }

    // Must stay ahead of the probe, which is built from it; destruction in reverse order then ends
    // the probe first.
    PravineTester w;
    PravineTesterProbe p;
    ScriptedPrompt *prompt = new ScriptedPrompt;
};

// A menu's entries: an action's object name, else its text; a submenu's
// object name; "-" for a separator.
QStringList entries(const QMenu *menu)
{
    // The order of the tests matters: separators and submenus are recognised before names are
    // looked at. Entries made for profiles carry no object name and so appear by their text,
    // giving lists such as "actionSave_Profile", "-", "p1".
    QStringList out;
    for (QAction *a : menu->actions())
        out << (a->isSeparator()        ? QString("-")
                : a->menu()             ? a->menu()->objectName()
                : a->objectName().isEmpty() ? a->text()
                                            : a->objectName());
    return out;
}

// Chooses the menu's entry of that text (a failure when there is none).
void choose(const QMenu *menu, const QString &text)
{
    for (QAction *a : menu->actions())
        if (a->text() == text) {
            // Returns straight after the trigger, because the slot may change the menu and the
            // remaining action pointers could then be stale.
            a->trigger();
            return;
        }
    ADD_FAILURE() << "no entry " << text.toStdString();
}

// Returns nothing because ASSERT_TRUE leaves the function with a plain return. A failed open ends
// this helper and marks the test as failed, but the calling test carries on.
void write(const QString &path, const QByteArray &bytes)
{
    // Tests write profiles before any window has run, so the directories may not exist yet.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// A file that cannot be opened yields a marker rather than an empty array, so that a missing file
// and an empty one compare differently. The marker is not JSON either, so json() reports a missing
// file as a parse error.
QByteArray bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A parse failure is recorded without stopping the test, and the result is then an empty object.
// The same comes back for a document whose top level is an array.
QJsonObject json(const QString &path)
{
    QJsonParseError e;
    const QJsonDocument d = QJsonDocument::fromJson(bytes(path), &e);
    EXPECT_EQ(e.error, QJsonParseError::NoError) << path.toStdString() << ": " << e.errorString().toStdString();
    return d.object();
}

// Gives each test its own configuration directory by pointing XDG_CONFIG_HOME at a temporary one.
// A Win has to be created after that, which holds for those made in a test body, and the directory
// is removed along with the fixture.
struct Profiles : ::testing::Test {
    QTemporaryDir config;
    // Read by the member initialiser, which runs before the constructor body replaces the
    // variable; the destructor puts this value back.
    QByteArray before = qgetenv("XDG_CONFIG_HOME");

    Profiles() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path())); }
    ~Profiles() override { qputenv("XDG_CONFIG_HOME", before); }
    QString dir() { return config.filePath("Dunmoor/PravineTester/profiles"); }
    // Appends the suffix to whatever it is given, without checking the name, so profile("a.json")
    // is the path of a.json.json.
    QString profile(const QString &name) { return dir() + "/" + name + ".json"; }
    QString settingsFile() { return config.filePath("Dunmoor/PravineTester/settings.json"); }
    // Every file below the configuration directory, relative to it.
    QStringList files()
    {
        // QDirIterator promises no order, so the list is sorted to let two snapshots be compared
        // with ==. Hidden files are included so that a stray dot file would show up as well.
        QStringList out;
        QDirIterator it(config.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(config.path()).relativeFilePath(it.next());
        out.sort();
        return out;
    }
    // Saves the form of win as name through the Save Profile dialog.
    void save(Win &win, const QString &name)
    {
        // The answer has to be queued first: the dialog is run and answered inside trigger(), so
        // the save is over when trigger() returns.
        win.prompt->handlers.push_back(input(name));
        win.p.ui().actionSave_Profile->trigger();
    }
};

} // namespace

TEST_F(Profiles, TheMenusFollowTheFiles)
{
    Win a;
    auto &ui = a.p.ui();
    EXPECT_EQ(entries(ui.menuProfiles), QStringList{"actionSave_Profile"}) << "nothing to load, delete or remember";
    save(a, "p1");
    EXPECT_TRUE(QFile::exists(profile("p1")));
    EXPECT_EQ(entries(ui.menuProfiles),
              (QStringList{"actionSave_Profile", "actionRemember_Last", "menuDelete_Profile", "-", "p1"}));
    EXPECT_EQ(entries(ui.menuDelete_Profile), QStringList{"p1"});
    EXPECT_FALSE(ui.actionRemember_Last->isChecked());
    // Saved second but expected first, which shows that the menus are ordered by name and not by
    // time of saving.
    save(a, "b2");
    EXPECT_EQ(entries(ui.menuProfiles),
              (QStringList{"actionSave_Profile", "actionRemember_Last", "menuDelete_Profile", "-", "b2", "p1"}));
    EXPECT_EQ(entries(ui.menuDelete_Profile), (QStringList{"b2", "p1"}));

    // Deleting from the menu: the file goes at once, the menus once the
    // menu's own action has finished.
    choose(ui.menuDelete_Profile, "p1");
    // Checked before the event loop gets a turn, so the removal must happen within the triggered
    // action itself.
    EXPECT_FALSE(QFile::exists(profile("p1")));
    EXPECT_TRUE(QFile::exists(profile("b2")));
    const QStringList after{"actionSave_Profile", "actionRemember_Last", "menuDelete_Profile", "-", "b2"};
    // The wait ends as soon as the lists match. The comparison after it repeats the check so that
    // a failure prints both lists.
    wait_for([&] { return entries(ui.menuProfiles) == after; });
    EXPECT_EQ(entries(ui.menuProfiles), after);
    EXPECT_EQ(entries(ui.menuDelete_Profile), QStringList{"b2"});

    // Loading from the menu.
    ui.kalvexUsername->setText("changed");
    choose(ui.menuProfiles, "b2");
    // b2 was saved while the form still held its initial values, so loading it replaces "changed"
    // with the initial user name.
    EXPECT_EQ(ui.kalvexUsername->text(), "xonp_zuuhjg:gzryzm");
    EXPECT_EQ(a.message(), "loaded profile: b2");
    choose(ui.menuDelete_Profile, "b2");
    // With the last profile gone, the remember entry, the delete submenu and the separator leave
    // the menu too, not just the profile's own entry.
    wait_for([&] { return entries(ui.menuProfiles) == QStringList{"actionSave_Profile"}; });
    EXPECT_EQ(entries(ui.menuProfiles), QStringList{"actionSave_Profile"});
}

TEST_F(Profiles, SavedAndLoadedBack)
{
    // Lives outside the inner block because the second window must find the same directory still
    // there.
    QTemporaryDir logs;
    {
        // This window is destroyed at the end of the block, so what the second one shows must have
        // come from the file and not from shared widgets.
        Win a;
        auto &ui = a.p.ui();
        ui.kalvexUsername->setText("acme:clerk");
        // The quotes, like the accented letters in the idle message, check that text survives JSON
        // escaping and encoding in both directions.
        ui.kalvexPassword->setText("pw \"quoted\"");
        ui.pravineLocation->setText("pos.example:9123");
        ui.pravineSharedSecret->setText("s3cret");
        ui.pravineFlags->setText("DEVICEONLY|NOTIP");
        ui.pravineCardclass->setText("CREDIT");
        a.p.setLogDir(logs.path());
        ui.deviceDeviceConnectivity->setCurrentIndex(ui.deviceDeviceConnectivity->findText("IP Client"));
        ui.deviceDevicePath->setEditText("10.0.0.5:12000");
        ui.deviceDeviceType->setEditText("ingenico_rba");
        ui.deviceIdleMessage->setText("HELLO ünïcode");
        // These probe accessors return references, so the log capture values are set directly
        // without going through the dialog.
        a.p.kadminUsername() = "acme:admin";
        a.p.kadminPassword() = "adminpw";
        a.p.kadminHost() = "kx.example";
        // Host and port are kept apart in the window but stored as one text, expected below as
        // "kx.example:40000".
        a.p.kadminPort() = 40000;
        a.p.kadminLogLevels() = "TRAN|DEBUG";
        // Deliberately a path with no file behind it: saving stores it as it is, and loading it
        // later must bring up an error box.
        a.p.testPlanPath() = "/plans/smoke.csv";
        // The name dialog offers the current profile: none yet.
        a.prompt->handlers.push_back([](QDialog *d) {
            auto *in = qobject_cast<QInputDialog *>(d);
            EXPECT_EQ(in->windowTitle(), "Save Profile");
            EXPECT_EQ(in->labelText(), "Profile Name:");
            EXPECT_EQ(in->textValue(), "");
            in->setTextValue("p1");
            return int(QDialog::Accepted);
        });
        ui.actionSave_Profile->trigger();
        EXPECT_EQ(a.p.currentProfile(), "p1");
        EXPECT_EQ(a.p.settings().lastProfile(), "p1");
    }
    // The file, as another JSON reader sees it.
    const QJsonObject o = json(profile("p1"));
    // Keyed by section and then by key within it, and matched against the raw JSON so that the
    // check does not depend on the program's own reader.
    const std::map<std::pair<QString, QString>, QString> expected{
        {{"kalvex", "username"}, "acme:clerk"},       {{"kalvex", "password"}, "pw \"quoted\""},
        {{"pravine", "location"}, "pos.example:9123"}, {{"pravine", "sharedsecret"}, "s3cret"},
        {{"pravine", "flags"}, "DEVICEONLY|NOTIP"},   {{"pravine", "cardclass"}, "CREDIT"},
        {{"logging", "logdir"}, logs.path()},         {{"device", "connectivity"}, "IP Client"},
        {{"device", "path"}, "10.0.0.5:12000"},       {{"device", "type"}, "ingenico_rba"},
        {{"device", "idlemessage"}, "HELLO ünïcode"}, {{"kadmin", "location"}, "kx.example:40000"},
        {{"kadmin", "loglevel"}, "TRAN|DEBUG"},       {{"testplan", "filename"}, "/plans/smoke.csv"}};
    for (const auto &[key, value] : expected) {
        // The type is checked on its own because toString() turns a value that is not a text into
        // an empty string, which would hide the real cause.
        EXPECT_TRUE(o.value(key.first).toObject().value(key.second).isString()) << key.second.toStdString();
        EXPECT_EQ(o.value(key.first).toObject().value(key.second).toString(), value) << key.second.toStdString();
    }
    // The six sections are kalvex, pravine, logging, device, kadmin and testplan; a section added
    // to the file fails here until the table above covers it.
    EXPECT_EQ(o.keys().size(), 6);
    EXPECT_FALSE(bytes(profile("p1")).contains("acme:admin")) << "the kadmin login is never stored";
    EXPECT_FALSE(bytes(profile("p1")).contains("adminpw"));
    // Masks out all but the read bits of group and others, so the test says nothing about the
    // owner's bits or about writing.
    EXPECT_EQ(QFile(profile("p1")).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
        << "it holds a password in clear";

    Win b;
    auto &ui = b.p.ui();
    // The stored log capture location opens the dialog for the login.
    QStringList shown;
    // Handlers are used up in the order they are queued, so this one must come before the answer
    // to the test plan's error box.
    b.prompt->handlers.push_back([&](QDialog *d) {
        auto *k = qobject_cast<KalvexLogDialog *>(d);
        EXPECT_NE(k, nullptr);
        // Noted before the handler fills in the login, so it holds what the stored profile alone
        // put into the dialog.
        shown = {k->username(), k->location(), k->logLevels()};
        k->form().kadmin_username->setText("acme:admin");
        k->form().kadmin_password->setText("adminpw");
        return int(QDialog::Accepted);
    });
    // The stored test plan is opened again; this one is not there.
    b.prompt->handlers.push_back(ok());
    choose(ui.menuProfiles, "p1");
    // The user name is empty because the login is not in the file, while location and levels are
    // filled in from it.
    EXPECT_EQ(shown, (QStringList{"", "kx.example:40000", "TRAN|DEBUG"}));
    // Stops here when no message was recorded, since back() on an empty container is undefined.
    ASSERT_FALSE(b.prompt->shown.empty());
    EXPECT_EQ(b.prompt->shown.back().title, "Test Plan Load Error");
    EXPECT_EQ(b.prompt->shown.back().text, "File does not exist");
    EXPECT_EQ(ui.kalvexUsername->text(), "acme:clerk");
    EXPECT_EQ(ui.kalvexPassword->text(), "pw \"quoted\"");
    EXPECT_EQ(ui.pravineLocation->text(), "pos.example:9123");
    EXPECT_EQ(ui.pravineSharedSecret->text(), "s3cret");
    EXPECT_EQ(ui.pravineFlags->text(), "DEVICEONLY|NOTIP");
    EXPECT_EQ(ui.pravineCardclass->text(), "CREDIT");
    EXPECT_EQ(ui.logDir->text(), logs.path());
    EXPECT_EQ(b.p.currentLogDir(), logs.path());
    EXPECT_EQ(ui.deviceDeviceConnectivity->currentText(), "IP Client");
    EXPECT_EQ(ui.deviceDevicePath->currentText(), "10.0.0.5:12000");
    EXPECT_EQ(ui.deviceDeviceType->currentText(), "ingenico_rba");
    EXPECT_EQ(ui.deviceIdleMessage->text(), "HELLO ünïcode");
    EXPECT_EQ(b.p.kadminHost(), "kx.example");
    EXPECT_EQ(b.p.kadminPort(), 40000);
    // Comes from what the handler typed into the dialog, unlike the host and port above, which
    // were stored.
    EXPECT_EQ(b.p.kadminUsername(), "acme:admin");
    EXPECT_EQ(b.p.kadminLogLevels(), "TRAN|DEBUG");
    EXPECT_EQ(b.message(), "loaded profile: p1");
    EXPECT_EQ(b.p.currentProfile(), "p1");
    EXPECT_EQ(b.p.settings().lastProfile(), "p1");

    // Saving again offers the loaded name.
    b.prompt->handlers.push_back([](QDialog *d) {
        // The dialog is then rejected, so p1 is offered but not written again.
        EXPECT_EQ(qobject_cast<QInputDialog *>(d)->textValue(), "p1");
        return int(QDialog::Rejected);
    });
    ui.actionSave_Profile->trigger();
}

TEST_F(Profiles, TheConnectivityIsMatchedWithCase)
{
    // Differs from the list's "IP Client" in case alone, so a comparison that ignored case would
    // select it.
    write(profile("lower"), R"({"device": {"connectivity": "ip client"}})");
    write(profile("exact"), R"({"device": {"connectivity": "Serial"}})");
    Win a;
    // Loaded first so that a real entry is selected. The second load must then clear the selection
    // to -1, not merely leave "Serial" standing.
    choose(a.p.ui().menuProfiles, "exact");
    EXPECT_EQ(a.p.ui().deviceDeviceConnectivity->currentText(), "Serial");
    choose(a.p.ui().menuProfiles, "lower");
    EXPECT_EQ(a.p.ui().deviceDeviceConnectivity->currentIndex(), -1) << "no connectivity chosen";
}

TEST_F(Profiles, NamesThatCouldPointElsewhereAreRefused)
{
    Win a;
    // One good save first creates the directory and sets a current profile, so the loop can show
    // that both stay unchanged.
    save(a, "ok");
    const QStringList before = files();
    for (const QString name : {"../x", "a/b", "a\\b", "..", ".", "tab\tname", "line\nbreak", "/abs"}) {
        SCOPED_TRACE(name.toStdString());
        // Two answers per name: the first enters it, the second dismisses the error box that
        // follows.
        a.prompt->handlers.push_back(input(name));
        a.prompt->handlers.push_back(ok());
        a.p.ui().actionSave_Profile->trigger();
        EXPECT_EQ(a.prompt->shown.back().title, "Error");
        EXPECT_EQ(a.prompt->shown.back().text,
                  "Profile name cannot be \".\" or \"..\" nor hold '/', '\\' or control characters");
        EXPECT_EQ(a.p.currentProfile(), "ok") << "the current profile stays";
        EXPECT_EQ(files(), before) << "no file written anywhere";
        // The refusal sits in the path lookup itself, which gives an empty path, so it does not
        // rest on the dialog alone.
        EXPECT_TRUE(Profile::pathFor(name).isEmpty());
    }
    // Where "../x" would have ended up: one level above the profiles directory, with the suffix
    // added.
    EXPECT_FALSE(QFile::exists(config.filePath("Dunmoor/PravineTester/x.json")));
    // Nor loaded, by any way in.
    a.p.ui().kalvexUsername->setText("mine");
    // Calls the slot by name, past the menu, which could not offer such an entry. The file
    // profiles/../ok.json does not exist either, so the message and the unchanged form are what is
    // checked.
    QMetaObject::invokeMethod(&a.w, "loadProfile", Q_ARG(QString, "../ok"));
    EXPECT_EQ(a.message(), "Could not load profile: ../ok");
    EXPECT_EQ(a.p.ui().kalvexUsername->text(), "mine");
    // An empty name ends the dialog without a word.
    a.prompt->handlers.push_back(input(""));
    // A single answer is queued this time, for the name dialog, as no error box follows an empty
    // name.
    a.p.ui().actionSave_Profile->trigger();
    EXPECT_EQ(files(), before);
}

TEST_F(Profiles, TheListStripsOnlyATrailingJson)
{
    write(profile("a.json"), R"({"kalvex": {"username": "double"}})"); // a.json.json
    write(profile("b"), R"({"kalvex": {"username": "single"}})");
    // Nothing is left of this name once the suffix is taken off, so it must not be listed.
    write(dir() + "/.json", "{}");
    // The suffix is matched with case, so this file is passed over, as are the text file and the
    // directory named d.json below.
    write(dir() + "/c.JSON", "{}");
    write(dir() + "/notes.txt", "{}");
    QDir().mkpath(dir() + "/d.json");
    EXPECT_EQ(Profile::list(), (QStringList{"a.json", "b"}));

    Win a;
    auto &ui = a.p.ui();
    // Skips the four fixed entries, namely save, remember, the delete submenu and the separator,
    // leaving just the profiles.
    EXPECT_EQ(entries(ui.menuProfiles).mid(4), (QStringList{"a.json", "b"}));
    choose(ui.menuProfiles, "a.json");
    // The entry "a.json" stands for a.json.json. Removing the suffix more than once would list it
    // as "a" and lead to a file that is not there.
    EXPECT_EQ(ui.kalvexUsername->text(), "double") << "the file of that name, not another";
    choose(ui.menuDelete_Profile, "a.json");
    EXPECT_FALSE(QFile::exists(dir() + "/a.json.json"));
    EXPECT_TRUE(QFile::exists(dir() + "/b.json"));
    wait_for([&] { return entries(ui.menuProfiles).mid(4) == QStringList{"b"}; });
    EXPECT_EQ(entries(ui.menuProfiles).mid(4), QStringList{"b"});
}

TEST_F(Profiles, TheLastProfileRememberedAndForgotten)
{
    {
        Win a;
        a.p.ui().kalvexUsername->setText("from-p1");
        save(a, "p1");
        a.p.ui().kalvexUsername->setText("from-p2");
        save(a, "p2");
        choose(a.p.ui().menuProfiles, "p1");
        // p2 was saved last but p1 was loaded after it, so p1 is the name to be remembered.
        a.p.ui().actionRemember_Last->trigger();
        EXPECT_TRUE(a.p.ui().actionRemember_Last->isChecked());
    }
    // Read after the block has destroyed the window, when the settings are expected to be on disk.
    QJsonObject s = json(settingsFile());
    EXPECT_EQ(s.value("profile").toObject().value("remember"), QJsonValue(true));
    EXPECT_EQ(s.value("profile").toObject().value("last"), QJsonValue("p1"));
    {
        Win b;
        // Nothing was chosen from the menu: the remembered profile is loaded while the window is
        // being set up.
        EXPECT_EQ(b.p.ui().kalvexUsername->text(), "from-p1");
        EXPECT_EQ(b.message(), "loaded profile: p1");
        EXPECT_TRUE(b.p.ui().actionRemember_Last->isChecked());
    }
    {
        // The profile named on the command line instead, and options over it.
        Win c({{"profile", "p2"}});
        EXPECT_EQ(c.p.ui().kalvexUsername->text(), "from-p2");
        Win d({{"profile", "p2"}, {"username", "u:s"}});
        // Options are applied after the profile, so the user name given here wins over the stored
        // "from-p2".
        EXPECT_EQ(d.p.ui().kalvexUsername->text(), "u:s");
    }
    // Deleting the last profile forgets it.
    {
        Win e;
        EXPECT_EQ(e.p.settings().lastProfile(), "p2") << "p2 was loaded last, by c and d";
        EXPECT_EQ(e.p.ui().kalvexUsername->text(), "from-p2");
        choose(e.p.ui().menuDelete_Profile, "p2");
        // Forgotten in memory as soon as the profile is deleted; the file is checked after the
        // block, once the window is gone.
        EXPECT_EQ(e.p.settings().lastProfile(), "");
    }
    s = json(settingsFile());
    EXPECT_EQ(s.value("profile").toObject().value("last"), QJsonValue("")) << "deleted, so forgotten";
    {
        Win f;
        // No last name remains, so nothing is loaded and the form keeps its initial values,
        // although p1 still exists.
        EXPECT_EQ(f.p.ui().kalvexUsername->text(), "xonp_zuuhjg:gzryzm");
        EXPECT_EQ(f.message(), "");
    }
    // A last profile whose file went away meanwhile is forgotten too.
    {
        Win g;
        // Loading p1 makes it the last profile again, which sets up the next step.
        choose(g.p.ui().menuProfiles, "p1");
    }
    // Removed while no window is open, so the stored name now points at nothing and the next
    // window has to find that out for itself.
    ASSERT_TRUE(QFile::remove(profile("p1")));
    {
        Win h;
        EXPECT_EQ(h.p.settings().lastProfile(), "");
        EXPECT_EQ(h.p.ui().kalvexUsername->text(), "xonp_zuuhjg:gzryzm");
    }
    EXPECT_EQ(json(settingsFile()).value("profile").toObject().value("last"), QJsonValue(""));
}

TEST_F(Profiles, ASettingsFileThatDoesNotReadIsLeftAsItWas)
{
    QTemporaryDir logs;
    // Each row is a settings file that must be refused, with a piece of the reason that the
    // message has to contain. Some are broken JSON, others are valid JSON of the wrong shape or
    // with a value of the wrong type.
    struct row {
        const char *what;
        QByteArray text;
        const char *why;
    };
    const row rows[] = {
        {"cut short", R"({"lastdirs": {"log": "/x")", "not JSON"},
        {"an array", R"(["lastdirs"])", "not a JSON object"},
        {"remember as text", R"({"profile": {"remember": "yes", "last": "p"}, "mine": 1})", "is not true or false"},
        {"a directory as a number", R"({"lastdirs": {"log": 5}})", "\"lastdirs\".\"log\" is not a text"},
        {"not UTF-8", "{\"lastdirs\": {\"log\": \"\xff\xfe\"}}", "not JSON"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        write(settingsFile(), r.text);
        {
            Win a;
            // Said where it stays: the input page clears the status label.
            EXPECT_TRUE(a.message().startsWith("Settings not read: " + settingsFile() + ": "))
                << a.message().toStdString();
            EXPECT_TRUE(a.message().contains(r.why)) << a.message().toStdString();
            a.p.ui().restart->click();
            EXPECT_TRUE(a.message().startsWith("Settings not read: "));
            // This and the remember action below change values that belong in the settings file,
            // so the window has something to save when it goes and the check after the block means
            // something.
            a.p.setLogDir(logs.path());
            a.p.ui().actionRemember_Last->trigger();
        }
        EXPECT_EQ(bytes(settingsFile()), r.text) << "not overwritten when the window went";
        // Closed by the user: the reason is shown.
        Win b;
        // A second window, because the first one went without being closed by the user; here
        // close() has to bring up the error box, which takes the queued answer.
        b.w.show();
        b.prompt->handlers.push_back(ok());
        b.w.close();
        // The error does not hold the window open: once the box is answered, the close goes
        // through.
        EXPECT_FALSE(b.w.isVisible());
        ASSERT_FALSE(b.prompt->shown.empty());
        EXPECT_EQ(b.prompt->shown.back().title, "Error");
        EXPECT_TRUE(b.prompt->shown.back().text.endsWith("The file is left as it is."))
            << b.prompt->shown.back().text.toStdString();
        EXPECT_EQ(bytes(settingsFile()), r.text);
    }
    // Once mended by hand it is read, and written again, with what this
    // program does not know kept.
    write(settingsFile(), R"({"lastdirs": {"log": "/old"}, "mine": {"x": [1, 2]}})");
    {
        Win c;
        EXPECT_EQ(c.message(), "");
        c.p.setLogDir(logs.path());
    }
    const QJsonObject s = json(settingsFile());
    // The new directory replaces "/old", while the unknown "mine" object, array included, comes
    // through the rewrite.
    EXPECT_EQ(s.value("lastdirs").toObject().value("log"), QJsonValue(logs.path()));
    EXPECT_EQ(s.value("mine").toObject().value("x").toArray().size(), 2);
}

TEST_F(Profiles, FailedWritesAreShown)
{
    // The configuration directory lies below a file: nothing can be made there.
    const QString file = config.filePath("file");
    // An ordinary file stands where a directory is needed, so creating any path below it fails
    // whatever the permissions are.
    write(file, "x");
    // Overrides the fixture's value for this test; the fixture's destructor still restores the one
    // from before.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(file));
    Win a;
    a.prompt->handlers.push_back(input("p1"));
    // The first answer gives the name and this one dismisses the box reporting the failed save.
    a.prompt->handlers.push_back(ok());
    a.p.ui().actionSave_Profile->trigger();
    EXPECT_EQ(a.prompt->shown.back().title, "Error");
    EXPECT_TRUE(a.prompt->shown.back().text.startsWith("Could not save profile p1:\n"))
        << a.prompt->shown.back().text.toStdString();
    EXPECT_TRUE(a.prompt->shown.back().text.contains("could not be created")) << a.prompt->shown.back().text.toStdString();

    a.w.show();
    // Closing tries to write the settings, which fails for the same reason and brings up a box of
    // its own.
    a.prompt->handlers.push_back(ok());
    a.w.close();
    EXPECT_FALSE(a.w.isVisible());
    EXPECT_TRUE(a.prompt->shown.back().text.startsWith("The settings were not saved: " + file +
                                                      "/Dunmoor/PravineTester/settings.json: "))
        << a.prompt->shown.back().text.toStdString();
    EXPECT_EQ(bytes(file), "x");
}

TEST_F(Profiles, AProfileThatDoesNotReadChangesNothing)
{
    // The password beside the faulty user name is valid. It must not reach the form either, so a
    // profile is applied as a whole or not at all.
    write(profile("bad"), R"({"kalvex": {"username": 5, "password": "pw"}})");
    write(profile("cut"), R"({"kalvex": )");
    Win a;
    a.p.ui().kalvexUsername->setText("mine");
    choose(a.p.ui().menuProfiles, "bad");
    EXPECT_EQ(a.p.ui().kalvexUsername->text(), "mine");
    // The form's initial password, not the "pw" from the refused file.
    EXPECT_EQ(a.p.ui().kalvexPassword->text(), "v4lden7ray");
    EXPECT_EQ(a.message(), "Could not load profile: bad: " + profile("bad") + ": \"kalvex\".\"username\" is not a text");
    // A failed load does not become the current profile, so the next save would not offer its
    // name.
    EXPECT_EQ(a.p.currentProfile(), "");
    choose(a.p.ui().menuProfiles, "cut");
    EXPECT_TRUE(a.message().startsWith("Could not load profile: cut: " + profile("cut") + ": not JSON: line 1"))
        << a.message().toStdString();
    EXPECT_EQ(a.p.ui().kalvexUsername->text(), "mine");
}

TEST_F(Profiles, TheLogDirectoryChooserStartsWhereTheLastOneWasChosen)
{
    QTemporaryDir logs;
    {
        Win a;
        a.prompt->handlers.push_back([&](QDialog *d) {
            auto *f = qobject_cast<QFileDialog *>(d);
            EXPECT_EQ(f->directory().absolutePath(), QDir::homePath()) << "no settings file yet: home";
            // Chooses the directory in the dialog as a user would; accepting it sets the log
            // directory and is what the next window remembers.
            f->selectFile(logs.path());
            return int(QDialog::Accepted);
        });
        a.p.ui().logDirSelect->click();
        EXPECT_EQ(a.p.currentLogDir(), logs.path());
    }
    Win b;
    // The earlier choice is not filled into the form; it just decides where the chooser opens.
    EXPECT_EQ(b.p.ui().logDir->text(), "");
    b.prompt->handlers.push_back([&](QDialog *d) {
        EXPECT_EQ(qobject_cast<QFileDialog *>(d)->directory().absolutePath(), QDir(logs.path()).absolutePath());
        return int(QDialog::Rejected);
    });
    b.p.ui().logDirSelect->click();
}

// ------------------------------------------------------ command-line options

TEST_F(Profiles, OptionsFillTheForm)
{
    QTemporaryDir logs;
    // The number at the front of the file name is what the log directory row relies on: with 4
    // present, the counter is expected to be 5.
    write(logs.filePath("4_req.txt"), "x");
    // The row lambdas that capture by reference use this and the directory above, so both must
    // outlive the table.
    const QString dflt = PravineTester::kDefaultKadminLogLevels;
    struct row {
        const char *what;
        QHash<QString, QString> options;
        std::function<void(Win &)> check;
    };
    // In the kvs row, splitting at commas gives six pieces. "b" has no '=' and "c=2=3" has two, so
    // both are dropped; "=5" and "e=" have exactly one and stay, with an empty key and an empty
    // value.
    const row rows[] = {
        {"the form's fields",
         {{"username", "u:s"}, {"password", "pw"}, {"location", "h:1"}, {"sharedsecret", "s"}, {"flags", "KEY"},
          {"cardclass", "CREDIT"}, {"idlemessage", "HI"}},
         [](Win &a) {
             auto &ui = a.p.ui();
             EXPECT_EQ(ui.kalvexUsername->text(), "u:s");
             EXPECT_EQ(ui.kalvexPassword->text(), "pw");
             EXPECT_EQ(ui.pravineLocation->text(), "h:1");
             EXPECT_EQ(ui.pravineSharedSecret->text(), "s");
             EXPECT_EQ(ui.pravineFlags->text(), "KEY");
             EXPECT_EQ(ui.pravineCardclass->text(), "CREDIT");
             EXPECT_EQ(ui.deviceIdleMessage->text(), "HI");
         }},
        {"key=value pairs: only those of one '='",
         {{"kvs", "a=1,b,c=2=3,d=4,=5,e="}},
         [](Win &a) { EXPECT_EQ(a.p.rows(), (QList<QPair<QString, QString>>{{"a", "1"}, {"d", "4"}, {"", "5"}, {"e", ""}})); }},
        {"an action in any case", {{"action", "PING"}},
         [](Win &a) { EXPECT_EQ(a.p.ui().pravineAction->currentText(), "ping"); }},
        {"an unknown action changes nothing", {{"action", "nosuch"}},
         [](Win &a) { EXPECT_EQ(a.p.ui().pravineAction->currentText(), "txnrequest"); }},
        {"the log directory, counted", {{"logdir", logs.path()}},
         [&](Win &a) {
             EXPECT_EQ(a.p.currentLogDir(), logs.path());
             EXPECT_EQ(a.p.logCounter(), 5u);
         }},
        {"the device typed in", {{"connectivity", "none"}, {"path", "/dev/x"}, {"type", "ingenico_rba"}},
         [](Win &a) {
             auto &ui = a.p.ui();
             // Given as "none" and still matched to "None": an option ignores case here, whereas a
             // stored profile must match exactly.
             EXPECT_EQ(ui.deviceDeviceConnectivity->currentText(), "None");
             EXPECT_EQ(ui.deviceDevicePath->currentText(), "/dev/x");
             // The path was typed rather than picked from the list, so it carries no item data.
             EXPECT_EQ(ui.deviceDevicePath->currentData().toString(), "");
             EXPECT_EQ(ui.deviceDeviceType->currentText(), "ingenico_rba");
         }},
        {"an unknown connectivity changes nothing", {{"connectivity", "usb"}},
         [](Win &a) { EXPECT_EQ(a.p.ui().deviceDeviceConnectivity->currentText(), "HID"); }},
        {"log capture", {{"kadmin-username", "acme:admin"}, {"kadmin-password", "k"}, {"kadmin-location", "kx:8665"},
                         {"kadmin-loglevel", "TRAN"}},
         [](Win &a) {
             EXPECT_EQ(a.p.kadminUsername(), "acme:admin");
             EXPECT_EQ(a.p.kadminPassword(), "k");
             EXPECT_EQ(a.p.kadminHost(), "kx");
             EXPECT_EQ(a.p.kadminPort(), 8665);
             EXPECT_EQ(a.p.kadminLogLevels(), "TRAN");
         }},
        {"log capture with a location without port: all dropped",
         {{"kadmin-username", "acme:admin"}, {"kadmin-password", "k"}, {"kadmin-location", "kx"},
          {"kadmin-loglevel", "TRAN"}},
         [&](Win &a) {
             // One bad part discards the whole set, and even the valid level "TRAN" gives way to
             // the default.
             EXPECT_EQ(a.p.kadminUsername(), "");
             EXPECT_EQ(a.p.kadminPassword(), "");
             EXPECT_EQ(a.p.kadminHost(), "");
             EXPECT_EQ(a.p.kadminLogLevels(), dflt);
         }},
        {"two of the three change nothing", {{"kadmin-username", "acme:admin"}, {"kadmin-location", "kx:8665"}},
         [](Win &a) {
             // The password is the one missing. User name, password and location count only
             // together, whereas the levels can be given alone, as the next row shows.
             EXPECT_EQ(a.p.kadminUsername(), "");
             EXPECT_EQ(a.p.kadminHost(), "");
         }},
        {"the levels alone", {{"kadmin-loglevel", "DEBUG"}},
         [](Win &a) {
             EXPECT_EQ(a.p.kadminLogLevels(), "DEBUG");
             EXPECT_EQ(a.p.kadminUsername(), "");
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new window for each row keeps the options of one row from showing up in the next.
        Win a(r.options);
        r.check(a);
    }
}
