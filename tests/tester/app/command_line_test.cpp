// pravinetester's command line, run as the program: the informational
// options, a refused command line and a test plan without a log directory
// all end before any window exists (no display is given to it); a start
// that finds no display says what it needs.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

namespace {

struct Outcome {
    int code = -1;
    QString out;
};

// set: NAME=VALUE pairs added to an environment without a display.
Outcome run(const QStringList &args, const QString &config, const QStringList &set = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    for (const QString &v : set)
        env.insert(v.section('=', 0, 0), v.section('=', 1));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(PRAVINETESTER_BIN), args);
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAll())};
}

TEST(CommandLine, ExitCodesAndOutput)
{
    QTemporaryDir config;
    const struct {
        QStringList args;
        int code;
        const char *out; // the whole output, or its start when it ends in "..."
    } cases[] = {
        {{"--help"}, 1, "Usage: " PRAVINETESTER_BIN " [OPTIONS]\n  -u, --username <value> ..."},
        {{"--help", "--list-profiles"}, 1, "Usage: ..."},
        {{"--list-profiles"}, 0, "Profiles:\n"},
        {{"--bogus"}, 2, "Unknown option or invalid option argument: --bogus\nUse --help to get a list of valid options\n"},
        {{"-u", "test"}, 2, "Unknown option or invalid option argument: -u test\nUse --help to get a list of valid options\n"},
        {{"--location"}, 2, "Unknown option or invalid option argument: --location\n..."},
        {{"stray"}, 2, "Unknown option or invalid option argument: stray\n..."},
        {{"--testplan", "plan.csv"}, 3, "Error: Test plan requires a log directory\n"},
        {{"-n", "plan.csv", "-u", "a:b"}, 3, "Error: Test plan requires a log directory\n"},
    };
    for (const auto &c : cases) {
        const Outcome r = run(c.args, config.path());
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString() << "\n" << r.out.toStdString();
        QString want = QString::fromLatin1(c.out);
        if (want.endsWith("...")) {
            want.chop(3);
            EXPECT_TRUE(r.out.startsWith(want)) << r.out.toStdString();
        } else {
            EXPECT_EQ(r.out, want) << c.args.join(' ').toStdString();
        }
    }
    // Every option of the help, with its text.
    const Outcome help = run({"-h"}, config.path());
    for (const char *line : {"      --idlemessage <value>       Default device idle message",
                             "  -o, --action <value>            Pravine action that should be preformed",
                             "      --list-profiles             List saved profiles and exit"})
        EXPECT_TRUE(help.out.contains(QString::fromLatin1(line))) << line;
}

TEST(CommandLine, ListsSavedProfiles)
{
    QTemporaryDir config;
    const QString dir = config.path() + "/Dunmoor/PravineTester/profiles";
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const char *name : {"p1", "lab two"}) {
        QFile f(dir + "/" + name + ".json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}");
    }
    const Outcome r = run({"--list-profiles"}, config.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.startsWith("Profiles:\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\t'p1'\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\t'lab two'\n")) << r.out.toStdString();
}

// With no display to open the client says that it needs one and how to
// run without one, and ends with 2, instead of Qt aborting the process.
TEST(CommandLine, NoDisplay)
{
    QTemporaryDir config;
    const struct {
        QStringList set;
        QString which;
    } cases[] = {
        {{}, "DISPLAY is not set"},
        {{"QT_QPA_PLATFORM=xcb"}, "DISPLAY is not set"},
        {{"DISPLAY=:9871"}, "none could be opened (DISPLAY=:9871)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set.join(' ').toStdString());
        const Outcome r = run({"-l", "localhost:1"}, config.path(), c.set);
        EXPECT_EQ(r.code, 2) << r.out.toStdString();
        EXPECT_TRUE(r.out.endsWith("pravinetester: it needs a display, and " + c.which +
                                   "; without one, run it with QT_QPA_PLATFORM=offscreen (a window no one sees) or "
                                   "under xvfb-run (xvfb-run -a pravinetester OPTIONS)\n"))
            << r.out.toStdString();
    }
}

} // namespace
