// Log file names, their numbering and the names a rename may use.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include "../qstring_print.h"
#include "pravinetester/log_files.h"

// Checks the helpers that build a log file's path, find the next free number among existing names,
// screen a name and create the log directory. Naming and numbering depend on each other: "12" with
// "_kvx" gives "12_kvx.txt", and nextLogCounter() finds the 12 in such a name and answers 13. Only
// the directory test touches the disk, inside a temporary directory; the others work on strings.
TEST(LogFiles, SuffixesAndNames)
{
    EXPECT_EQ(logSuffixes(), (QStringList{"_req", "_rsp", "_rct", "_kvx", "_lkd"}));
    EXPECT_EQ(logFileName("/l", "12", "_req"), "/l/12_req.txt");
    EXPECT_EQ(logFileName("/l", "visaok", "_kvx"), "/l/visaok_kvx.txt");
    // A "%1" in a part is kept as it stands, not filled again.
    EXPECT_EQ(logFileName("/d%1", "%2", "_rct"), "/d%1/%2_rct.txt");
}

TEST(LogFiles, NextCounter)
{
    struct row {
        const char *what;
        QStringList names;
        // One more than 2147483647 no longer fits a signed 32-bit number, hence the 64-bit type.
        quint64 next;
    };
    // The answer is the largest number found plus one, and 1 when no name counts. In the second
    // row "99_notes.txt" would give 100 if foreign suffixes counted; 12 is the largest that does,
    // so 13.
    const row rows[] = {
        {"empty directory", {}, 1},
        {"the example: a wildcard dot and a foreign suffix", {"7_req.txt", "12_kvx.txt", "99_notes.txt", "3_rspXtxt"}, 13},
        {"every suffix counts", {"4_lkd.txt", "5_rct.txt", "2_rsp.txt"}, 6},
        {"case matters", {"8_REQ.txt", "9_req.TXT"}, 1},
        {"renamed sets do not count", {"visaok_req.txt", "T1_rsp.txt"}, 1},
        {"leading zeros", {"007_req.txt"}, 8},
        {"largest 32-bit number", {"2147483647_req.txt"}, 2147483648ULL},
        {"too large for 32 bits reads as 0", {"2147483648_req.txt", "3_req.txt"}, 4},
        {"anchored at both ends", {"x1_req.txt", "1_req.txt.bak", "1_req.txtx"}, 1},
        {"non-ASCII digits are no number", {QString::fromUtf8("\xd9\xa1_req.txt")}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(nextLogCounter(r.names), r.next);
    }
}

TEST(LogFiles, SafeFileNames)
{
    struct row {
        QString name;
        bool safe;
    };
    // Only the exact names "." and ".." are refused for their dots, so "..." passes. The NUL is
    // added as a QChar because a C string literal would end at it.
    const row rows[] = {
        {"visaok", true},      {"T1", true},         {"a.b", true},       {"...", true},
        {"with blank", true},  {QString::fromUtf8("caf\xc3\xa9"), true},
        {"", false},           {".", false},         {"..", false},       {"../x", false},
        {"a/b", false},        {"a\\b", false},      {"/abs", false},     {"tab\there", false},
        {"line\nbreak", false}, {QString("nul") + QChar(0) + "x", false}, {QString(QChar(0x7f)), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name.toStdString());
        EXPECT_EQ(isSafeFileName(r.name), r.safe);
    }
}

// The log directory is made with its parents before anything is sent; one
// that cannot be made, or written to, is named with the reason.
TEST(LogFiles, MakeLogDir)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A plain file standing where a directory is wanted, both as the last part of a path and as a
    // parent.
    QFile file(tmp.filePath("file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QDir().mkpath(tmp.filePath("there")));
    struct row {
        QString dir;
        QString error;
    };
    const row rows[] = {
        {"", ""},
        {tmp.filePath("there"), ""},
        {tmp.filePath("new"), ""},
        {tmp.filePath("a/b/c"), ""},
        {tmp.filePath("a//d/"), ""},
        {tmp.filePath("file"), "Log folder " + tmp.filePath("file") + " cannot be made: a part of its path is a file"},
        {tmp.filePath("file/logs"),
         "Log folder " + tmp.filePath("file/logs") + " cannot be made: a part of its path is a file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dir.toStdString());
        EXPECT_EQ(makeLogDir(r.dir), r.error);
        // An empty directory name is no error and makes nothing, so there is nothing to look for.
        if (r.error.isEmpty() && !r.dir.isEmpty()) {
            EXPECT_TRUE(QFileInfo(r.dir).isDir());
        }
    }
    // Files cannot be written in a directory without write permission
    // (the super-user may write anywhere).
    if (::geteuid() != 0) {
        const QString ro = tmp.filePath("readonly");
        ASSERT_TRUE(QDir().mkpath(ro));
        // The directory can still be entered and listed, but nothing can be created in it. An
        // existing directory and a new one below it therefore fail at different steps and give
        // different messages.
        ASSERT_TRUE(QFile::setPermissions(ro, QFile::ReadOwner | QFile::ExeOwner));
        EXPECT_EQ(makeLogDir(ro), "Log folder " + ro + " cannot be written to");
        EXPECT_EQ(makeLogDir(ro + "/sub"), "Log folder " + ro + "/sub cannot be made: permission denied");
        // Write permission is given back before tmp removes the tree in its destructor.
        QFile::setPermissions(ro, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}
