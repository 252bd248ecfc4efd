// Profile and settings files: what their readers take and refuse, members
// this program does not know kept through a rewrite, the files' names and
// places, the profile list, and the settings never written over a file that
// did not read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "../qstring_print.h"
#include "pravinetester/profiles.h"

namespace {

// A configuration directory of the test's own.
struct ConfigDir : ::testing::Test {
    // Each test gets a new fixture and so an empty directory, which is removed with its contents
    // afterwards.
    QTemporaryDir config;
    // Member initializers run before the constructor's body, so this holds the value from before
    // the change.
    QByteArray xdg = qgetenv("XDG_CONFIG_HOME");

    // The environment takes bytes, so the path goes through the file system's encoding first.
    ConfigDir() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path())); }
    // The variable belongs to the whole process; putting it back keeps this directory from
    // reaching tests outside the fixture, also when a test has set it a second time.
    ~ConfigDir() override { qputenv("XDG_CONFIG_HOME", xdg); }
    // Built from config and not from the environment, so it stays the same when a test changes the
    // variable.
    QString base() { return config.path() + "/Dunmoor/PravineTester"; }
    // A failed ASSERT_TRUE leaves only this function, not the calling test, and it needs a void
    // return type.
    void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray read(const QString &path)
    {
        // The marker keeps a file that cannot be opened apart from an empty one when bytes are
        // compared.
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

// Fourteen fields, in the same order as the values in EveryFieldThroughJsonAndBack. The lists are
// compared by position, so a new field has to go into both at the same place, and the counts of 14
// below change with it.
QStringList fields(const Profile &p)
{
    return {p.username(),     p.password(),     p.location(),       p.sharedSecret(),  p.flags(),
            p.cardclass(),    p.logDir(),       p.connectivity(),   p.devicePath(),    p.deviceType(),
            p.idleMessage(),  p.kadminLocation(), p.kadminLogLevel(), p.testPlanFilename()};
}

} // namespace

TEST(ProfileText, WhatIsReadAndWhatIsRefused)
{
    struct row {
        const char *what;
        QByteArray json;
        QString error;      // empty: read
        QString username;   // kalvex.username read
        QString connectivity;
    };
    const row rows[] = {
        {"every object", R"({"kalvex": {"username": "u:s"}, "device": {"connectivity": "Serial"}})", "", "u:s",
         "Serial"},
        {"members missing read as empty", "{}", "", "", ""},
        {"unknown members are no error", R"({"kalvex": {"username": "u", "x": 5}, "other": [1]})", "", "u", ""},
        {"a byte order mark", "\xEF\xBB\xBF{\"kalvex\": {\"username\": \"bom\"}}", "", "bom", ""},
        {"escapes and non-ASCII text", R"({"kalvex": {"username": "a\"b\u00e9\n"}})", "", "a\"b\u00e9\n", ""},
        {"a known object of another type", R"({"kalvex": "u:s"})", "\"kalvex\" is not an object", "", ""},
        {"a known value of another type", R"({"device": {"connectivity": 3}})",
         "\"device\".\"connectivity\" is not a text", "", ""},
        {"a null value", R"({"pravine": {"flags": null}})", "\"pravine\".\"flags\" is not a text", "", ""},
        {"not an object", R"(["kalvex"])", "not a JSON object", "", ""},
        {"empty", "", "not JSON: ...", "", ""},
        {"cut short", R"({"kalvex": {"username": "u)", "not JSON: ...", "", ""},
        {"not UTF-8", "{\"kalvex\": {\"username\": \"\xC3\x28\"}}", "not JSON: ...", "", ""},
        {"a NUL in a text", QByteArray("{\"kalvex\": {\"username\": \"a\\u0000b\"}}"), "not JSON: ...", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        Profile p{QString()}; // no file
        // No row has a password, so this value survives only if parse() fails to clear the fields
        // first.
        p.setPassword("left over");
        QString error;
        const bool ok = p.parse(r.json, &error);
        EXPECT_EQ(ok, r.error.isEmpty());
        // "not JSON: ..." is cut by three characters to "not JSON: ", so only the start is
        // compared and the parser's reason may vary.
        if (r.error.endsWith("...")) {
            EXPECT_TRUE(error.startsWith(r.error.chopped(3))) << error.toStdString();
        } else if (!ok) {
            EXPECT_EQ(error, r.error);
        }
        EXPECT_EQ(p.username(), r.username);
        EXPECT_EQ(p.connectivity(), r.connectivity);
        EXPECT_EQ(p.password(), "") << "nothing of before stays";
        if (!ok) {
            // A null QString equals an empty one, so this asks for fourteen empty fields whichever
            // kind the getters return.
            EXPECT_EQ(fields(p), QStringList(14, QString())) << "a refused text reads as nothing";
        }
    }
}

TEST(ProfileText, EveryFieldThroughJsonAndBack)
{
    Profile a{QString()};
    // No two values are equal: if two fields shared one key, one of them would come back with the
    // other's value. The quote in the password and the ü in the idle message must also survive the
    // JSON encoding.
    const QStringList values{"u:s",  "p\"w", "h:1",  "sec",   "A|B", "CREDIT",      "/logs",
                             "IP Client", "10.0.0.5:12000", "ingenico_rba", "HI ü", "kx:40000", "TRAN", "/p.csv"};
    a.setUsername(values[0]);
    a.setPassword(values[1]);
    a.setLocation(values[2]);
    a.setSharedSecret(values[3]);
    a.setFlags(values[4]);
    a.setCardclass(values[5]);
    a.setLogDir(values[6]);
    a.setConnectivity(values[7]);
    a.setDevicePath(values[8]);
    a.setDeviceType(values[9]);
    a.setIdleMessage(values[10]);
    a.setKadminLocation(values[11]);
    a.setKadminLogLevel(values[12]);
    a.setTestPlanFilename(values[13]);
    const QByteArray text = a.toJson();
    Profile b{QString()};
    QString error;
    ASSERT_TRUE(b.parse(text, &error)) << error.toStdString() << text.toStdString();
    EXPECT_EQ(fields(b), values);

    // Empty fields are written too: every key is there.
    Profile empty{QString()};
    const QJsonObject o = QJsonDocument::fromJson(empty.toJson()).object();
    // Counts the members inside the top-level objects, which should match the number of entries in
    // fields().
    int keys = 0;
    for (const QString &object : o.keys())
        for (const QJsonValue &v : o.value(object).toObject()) {
            EXPECT_TRUE(v.isString());
            EXPECT_EQ(v.toString(), "");
            keys++;
        }
    EXPECT_EQ(keys, 14);
    // QJsonObject::keys() answers in sorted order, so the expected list is alphabetical whatever
    // order the members were written in.
    EXPECT_EQ(o.keys(), (QStringList{"device", "kadmin", "kalvex", "logging", "pravine", "testplan"}));
}

TEST(ProfileText, WhatThisProgramDoesNotKnowIsKept)
{
    Profile p{QString()};
    QString error;
    ASSERT_TRUE(p.parse(R"({"kalvex": {"username": "old", "note": "mine"}, "extra": {"n": [1, 2]}})", &error));
    // Only this one member may change. If toJson() were built from the known fields alone, "note"
    // inside a known object and the whole of "extra" would be lost.
    p.setUsername("new");
    const QJsonObject o = QJsonDocument::fromJson(p.toJson()).object();
    EXPECT_EQ(o.value("kalvex").toObject().value("username").toString(), "new");
    EXPECT_EQ(o.value("kalvex").toObject().value("note").toString(), "mine");
    EXPECT_EQ(o.value("extra").toObject().value("n").toArray().size(), 2);
}

TEST(ProfileNames, OnlyNamesThatStayInTheDirectory)
{
    struct row {
        QString name;
        bool valid;
    };
    // Names are refused for separators, control characters, being empty or being exactly "." or
    // "..". "a.json" is a valid name; its file is "a.json.json".
    const row rows[] = {{"p1", true},         {"my profile", true}, {"ü-名前", true},   {"a.json", true},
                        {"..x", true},        {"", false},          {".", false},        {"..", false},
                        {"../x", false},      {"a/b", false},       {"/abs", false},     {"a\\b", false},
                        {"tab\tname", false}, {"nl\n", false},      {QString(QChar(0x7f)), false},
                        {QString(QChar(0)), false}};
    for (const row &r : rows) {
        EXPECT_EQ(Profile::isValidName(r.name), r.valid) << r.name.toStdString();
        // pathFor() has to refuse the same names as isValidName(), answering with an empty path.
        EXPECT_EQ(Profile::pathFor(r.name).isEmpty(), !r.valid) << r.name.toStdString();
    }
}

TEST_F(ConfigDir, FilesAndPlaces)
{
    EXPECT_EQ(Settings::configDir(), base());
    EXPECT_EQ(Profile::profilesDir(), base() + "/profiles");
    EXPECT_EQ(Profile::pathFor("p1"), base() + "/profiles/p1.json");
    EXPECT_EQ(Settings().path(), base() + "/settings.json");

    // Saved: the directories are made, the file is its owner's alone, and
    // nothing else is left beside it.
    Profile p("p1");
    EXPECT_EQ(p.error(), "") << "a profile not saved yet is no error";
    p.setPassword("pw");
    ASSERT_TRUE(p.save()) << p.error().toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(p.path()).constData(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions; 0600 is read and
    // write for the owner and nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Hidden entries are listed too, so a leftover temporary file with a leading dot would show
    // up.
    EXPECT_EQ(QDir(base() + "/profiles").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"p1.json"});
    // A second object has only the file to go by, so its password shows what was really stored.
    Profile again("p1");
    EXPECT_EQ(again.password(), "pw");

    // A name refused: no path, nothing read or written.
    Profile bad("../p1");
    EXPECT_EQ(bad.path(), "");
    EXPECT_FALSE(bad.save());
    // This is where "../p1" would land when joined to the profiles directory.
    EXPECT_FALSE(QFile::exists(base() + "/p1.json"));
    EXPECT_TRUE(bad.error().contains("cannot be")) << bad.error().toStdString();
}

TEST_F(ConfigDir, TheList)
{
    EXPECT_EQ(Profile::list(), QStringList{}) << "no directory yet";
    for (const char *name : {"b.json", "a.json.json", ".json", "c.JSON", "notes.txt", "a b.json", ".hidden.json"})
        write(base() + "/profiles/" + name, "{}");
    // A directory whose name ends like a profile's, to show that only files are listed.
    QDir().mkpath(base() + "/profiles/dir.json");
    // One ".json" is taken off the end, so "a.json.json" is listed as "a.json". Left out are
    // ".json", which has no name before the ending, the upper-case ending, the other file type,
    // the hidden file and the directory.
    EXPECT_EQ(Profile::list(), (QStringList{"a b", "a.json", "b"}));
}

TEST_F(ConfigDir, LargeAndUnreadableProfiles)
{
    // The filler alone is as long as the limit, so the JSON around it takes the file over,
    // whatever the limit is.
    write(Profile::pathFor("big"), "{\"kalvex\": {\"username\": \"" + QByteArray(kTesterFileMax, 'x') + "\"}}");
    Profile big("big");
    EXPECT_EQ(big.username(), "");
    EXPECT_EQ(big.error(), Profile::pathFor("big") + ": larger than 1024 KiB");
    // A directory in the file's place exists but cannot be read as a file, which is an error,
    // unlike a profile that is not there yet.
    QDir().mkpath(Profile::pathFor("dir"));
    Profile dir("dir");
    EXPECT_EQ(dir.error(), Profile::pathFor("dir") + ": could not be read");
}

TEST_F(ConfigDir, SettingsDefaultsAndSetters)
{
    Settings s;
    EXPECT_EQ(s.loadError(), "");
    EXPECT_EQ(s.lastLogDir(), QDir::homePath());
    EXPECT_EQ(s.lastTestPlanDir(), QDir::homePath());
    EXPECT_FALSE(s.rememberLast());
    EXPECT_EQ(s.lastProfile(), "");
    // Later counts are taken relative to this one, so the starting value does not matter.
    const quint64 r0 = s.revision();
    s.setLastLogDir("");
    s.setLastTestPlanDir("");
    EXPECT_EQ(s.lastLogDir(), QDir::homePath()) << "an empty directory is not stored";
    EXPECT_EQ(s.revision(), r0);
    s.setLastLogDir("/logs");
    s.setLastTestPlanDir("/plans");
    s.setRememberLast(true);
    s.setLastProfile("p");
    s.setLastProfile(""); // an empty name is stored
    // Five calls were stored: the two directories, the remember flag, and the last profile twice.
    // The two calls with an empty directory above add nothing.
    EXPECT_EQ(s.revision(), r0 + 5);
    QString error;
    ASSERT_TRUE(s.save(&error)) << error.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(read(s.path())).object();
    EXPECT_EQ(o.value("lastdirs").toObject().value("log").toString(), "/logs");
    EXPECT_EQ(o.value("lastdirs").toObject().value("testplan").toString(), "/plans");
    EXPECT_EQ(o.value("profile").toObject().value("remember"), QJsonValue(true));
    // A missing member would also read as "" through toString(); isString() shows that the empty
    // name was really written.
    EXPECT_TRUE(o.value("profile").toObject().value("last").isString());
    Settings t;
    EXPECT_EQ(t.lastLogDir(), "/logs");
    EXPECT_EQ(t.lastTestPlanDir(), "/plans");
    EXPECT_TRUE(t.rememberLast());
}

TEST_F(ConfigDir, SettingsThatDoNotReadAreNeverOverwritten)
{
    // In JSON the number 1 is not a boolean, so the whole file is refused.
    const QByteArray bad = R"({"profile": {"remember": 1}})";
    write(base() + "/settings.json", bad);
    Settings s;
    EXPECT_EQ(s.loadError(), base() + "/settings.json: \"profile\".\"remember\" is not true or false");
    EXPECT_FALSE(s.rememberLast());
    // Gives save() a change to write, so that its refusal is not just for want of one.
    s.setLastLogDir("/logs");
    QString error;
    EXPECT_FALSE(s.save(&error));
    EXPECT_EQ(error, "The settings were not saved: " + s.loadError() + ". The file is left as it is.");
    EXPECT_EQ(read(base() + "/settings.json"), bad);
    // Read again once mended.
    write(base() + "/settings.json", R"({"profile": {"remember": false}})");
    // A load() that succeeds lifts the refusal, and the save() after it goes through.
    EXPECT_TRUE(s.load());
    EXPECT_TRUE(s.save(&error)) << error.toStdString();
}

TEST_F(ConfigDir, NoConfigurationDirectory)
{
    // A variable that is not set in the directory's name: it cannot be
    // worked out, and nothing is read or written anywhere.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()) + "/$PRAVINETESTER_UNSET_VARIABLE");
    // Makes the case hold even where the surrounding environment defines the variable.
    qunsetenv("PRAVINETESTER_UNSET_VARIABLE");
    EXPECT_EQ(Settings::configDir(), "");
    EXPECT_EQ(Profile::profilesDir(), "");
    EXPECT_EQ(Profile::list(), QStringList{});
    Settings s;
    EXPECT_EQ(s.path(), "");
    EXPECT_FALSE(s.loadError().isEmpty());
    QString error;
    EXPECT_FALSE(s.save(&error));
    Profile p("p1");
    EXPECT_EQ(p.path(), "");
    EXPECT_FALSE(p.save());
    EXPECT_EQ(p.error(), "no configuration directory");
    // config.path() is still the real directory; its being empty shows that no folder named after
    // the unexpanded text was made in it.
    EXPECT_TRUE(QDir(config.path()).isEmpty());
}
