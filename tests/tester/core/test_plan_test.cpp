// Test plans without the window: the CSV reader's rules (headers, comment
// and nameless rows, quoting, the size limit, names that cannot name a
// file), status names, result files and the report and next-test texts.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "../qstring_print.h"
#include "pravinetester/test_plan.h"

namespace {

// Reduces a plan to its test names, in plan order, so a wrongly kept row shows up by name.
QStringList names(const TestPlan &plan)
{
    QStringList out;
    for (const TestPlanEntry &t : plan.tests)
        out << t.name;
    return out;
}

// Joins title and text so that one comparison covers both. "<parsed>" stands for success and
// equals none of the expected errors.
QString parseError(const QByteArray &csv)
{
    TestPlan plan;
    TestPlanError error;
    if (parseTestPlan(csv, &plan, &error))
        return QStringLiteral("<parsed>");
    return error.title + ": " + error.text;
}

TEST(TestPlanCsv, ReadsEveryColumnTrimmedWithDefaults)
{
    // A byte order mark, headers with blanks and in any case, a column the
    // plan does not know, and a row shorter than the header.
    const QByteArray csv = "\xEF\xBB\xBF Name ,ACTION,amount,p_action, Notes ,outcome,extra\r\n"
                           " T1 , sale , 1.00 ,,  first  , auth ,x\r\n"
                           "T2,return,,TxnStart\r\n";
    TestPlan plan;
    TestPlanError error;
    ASSERT_TRUE(parseTestPlan(csv, &plan, &error)) << error.text.toStdString();
    ASSERT_EQ(plan.tests.size(), 2);
    const TestPlanEntry &a = plan.tests[0];
    EXPECT_EQ(a.name, "T1");
    EXPECT_EQ(a.action, "sale");
    EXPECT_EQ(a.amount, "1.00");
    // T1's cell is empty, so the default is filled in, whereas T2's value below keeps its
    // spelling.
    EXPECT_EQ(a.pAction, "txnrequest");
    EXPECT_EQ(a.notes, "first");
    EXPECT_EQ(a.outcome, "auth");
    EXPECT_EQ(a.status, NotRun);
    const TestPlanEntry &b = plan.tests[1];
    EXPECT_EQ(b.pAction, "TxnStart");
    EXPECT_EQ(b.amount, "");
    // T2's row ends after four cells and the header has seven; cells that are missing read as
    // empty.
    EXPECT_EQ(b.notes, "");
    EXPECT_EQ(b.outcome, "");
}

TEST(TestPlanCsv, SkipsCommentsBlankFirstCellsAndNamesOfBlanks)
{
    // The first column is not the name here, which separates two rules: a comment or blank is
    // looked for in the first cell, a missing name in the name column.
    const QByteArray csv = "id,name,action,amount\n"
                           "#1,C1,sale,1\n"        // comment
                           "  # 2,C2,sale,1\n"     // comment after blanks
                           ",C3,sale,1\n"          // empty first cell, name set
                           "4,,sale,1\n"           // no name
                           "5,   ,sale,1\n"        // a name of blanks only
                           "6,T6,sale,1\n";
    TestPlan plan;
    TestPlanError error;
    ASSERT_TRUE(parseTestPlan(csv, &plan, &error));
    EXPECT_EQ(names(plan), QStringList{"T6"});

    // Only comments: a plan without tests, which the window refuses.
    ASSERT_TRUE(parseTestPlan("name,action,amount\n#x,sale,1\n", &plan, &error));
    // Parsing succeeds because there was a data row, even though it was skipped; a header alone is
    // an error, as RefusesWhatIsNoPlan shows. The plan held T6 before, so parsing also replaces
    // earlier tests.
    EXPECT_TRUE(plan.tests.isEmpty());
}

TEST(TestPlanCsv, KeepsQuotedMultiLineCells)
{
    // Inside quotes a line break and a comma belong to the cell, and a doubled quote reads as one.
    // T2's notes hold nothing but a line break, so trimming leaves them empty.
    const QByteArray csv = "name,action,amount,notes,outcome\r\n"
                           "T1,sale,1.00,\"line one\r\nline \"\"two\"\", with comma\",\"AUTH\"\r\n"
                           "T2,void,,\"\n\",\n";
    TestPlan plan;
    TestPlanError error;
    ASSERT_TRUE(parseTestPlan(csv, &plan, &error)) << error.text.toStdString();
    ASSERT_EQ(plan.tests.size(), 2);
    EXPECT_EQ(plan.tests[0].notes, "line one\r\nline \"two\", with comma");
    EXPECT_EQ(plan.tests[0].outcome, "AUTH");
    EXPECT_EQ(plan.tests[1].notes, ""); // trimmed
}

TEST(TestPlanCsv, RefusesWhatIsNoPlan)
{
    // The rows are, in order, a quote that is not closed, a header without the amount column, no
    // header at all, and a header with no rows below it.
    const struct {
        QByteArray csv;
        const char *error;
    } cases[] = {
        {"name,action,amount\nT1,\"sale,1\n", "Error: Plan data cannot be parsed"},
        {"name,action\nT1,sale\n", "Error: Plan data is invalid"},
        {"", "Error: Plan data is invalid"},
        {"name,action,amount\n", "Error: Plan does not have any tests"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseError(c.csv), QString::fromLatin1(c.error)) << c.csv.constData();
}

TEST(TestPlanCsv, RefusesNamesThatCannotNameAFile)
{
    // Control characters and line breaks are put in quotes so that the CSV reader passes them on
    // and the name check is what refuses them.
    for (const char *name : {"../x", "a/b", "a\\\\b", "..", ".", "\"a\x01\"", "\"two\nlines\""}) {
        // A good test comes first, so one bad name is shown to refuse the whole plan and not just
        // its own row.
        const QByteArray csv = QByteArray("name,action,amount\nok,sale,1\n") + name + ",sale,1\n";
        EXPECT_TRUE(parseError(csv).startsWith("Error: Plan data is invalid: the test name")) << name;
    }
}

TEST(TestPlanCsv, FileLimitAndMissingFile)
{
    QTemporaryDir dir;
    TestPlan plan;
    TestPlanError error;
    EXPECT_FALSE(readTestPlanFile(dir.filePath("none.csv"), &plan, &error));
    EXPECT_EQ(error.title, "Test Plan Load Error");
    EXPECT_EQ(error.text, "File does not exist");

    // Exactly the limit reads; one byte more does not.
    QByteArray big = "name,action,amount\nT1,sale,1\n";
    // Pads with line breaks up to the limit; blank lines add no tests, so T1 stays the only one.
    big.append(QByteArray(kTestPlanMaxBytes - big.size(), '\n'));
    QFile f(dir.filePath("plan.csv"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(big);
    // The reader opens the file by name, so the buffered bytes must be on disk first. The file
    // stays open because one more byte is appended below.
    f.flush();
    EXPECT_TRUE(readTestPlanFile(f.fileName(), &plan, &error)) << error.text.toStdString();
    EXPECT_EQ(names(plan), QStringList{"T1"});
    f.write("\n");
    f.close();
    EXPECT_FALSE(readTestPlanFile(f.fileName(), &plan, &error));
    EXPECT_EQ(error.text, "Exceeds maximum permitted plan file size");

    // A directory exists but cannot be opened as a file, so the message differs from the one for a
    // missing file.
    EXPECT_FALSE(readTestPlanFile(dir.path(), &plan, &error));
    EXPECT_EQ(error.text, "Could not open file");
}

TEST(TestStatusNames, BothWays)
{
    EXPECT_EQ(statusText(NotRun), "Not Run");
    EXPECT_EQ(statusText(Unknown), "Unknown");
    EXPECT_EQ(statusText(Pass), "Pass");
    EXPECT_EQ(statusText(Fail), "Fail");
    // A number other than the four statuses is not an error but reads as Unknown.
    EXPECT_EQ(statusText(7), "Unknown");
    // An empty text means the test was not run, while a word that is not recognised gives Unknown.
    // Case is ignored.
    const std::pair<const char *, TestStatus> cases[] = {
        {"", NotRun}, {"NOT RUN", NotRun}, {"pass", Pass}, {"PASS", Pass}, {"Fail", Fail}, {"maybe", Unknown}};
    for (const auto &[text, status] : cases)
        EXPECT_EQ(statusFromText(QString::fromLatin1(text)), status) << text;
}

QJsonObject json_of(const QString &path)
{
    QFile f(path);
    // ASSERT_TRUE cannot be used in a function that returns a value; after a failed open the
    // caller gets an empty object.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(f.readAll()).object();
}

TEST(TestResultFile, WritesWholeAndKeepsWhatIsNotGiven)
{
    QTemporaryDir dir;
    // Comments alone on a test without a file: status Unknown, time 0.
    EXPECT_EQ(saveTestResult(dir.path(), "T1", Pass, false, "a\nb", true, 99, false), "");
    QJsonObject o = json_of(dir.filePath("T1.json"));
    // The flag after each value says whether it is given. Pass and 99 came with false, so neither
    // reaches the file.
    EXPECT_EQ(o.value("status").toString(), "Unknown");
    EXPECT_EQ(o.value("comments").toString(), "a\nb");
    EXPECT_EQ(o.value("timestamp").toInteger(), 0);

    // Now status and time are given and the comments are not, so the empty text must not replace
    // "a\nb".
    EXPECT_EQ(saveTestResult(dir.path(), "T1", Fail, true, "", false, 1700000000, true), "");
    TestResult r;
    ASSERT_TRUE(readTestResult(dir.path(), "T1", &r));
    EXPECT_EQ(r.status, Fail);
    EXPECT_EQ(r.comments, "a\nb");
    EXPECT_EQ(r.timestamp, 1700000000);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"T1.json"});

    // Names that could point elsewhere, and blank names, write nothing.
    for (const char *bad : {"../x", "", "  ", "a/b", ".."})
        EXPECT_NE(saveTestResult(dir.path(), QString::fromLatin1(bad), Pass, true, "", false, 0, false), "") << bad;
    // The path that "../x" would have led to, beside the temporary directory.
    EXPECT_FALSE(QFile::exists(dir.path() + "/../x.json"));

    // A directory that is not there: the reason, not silence.
    EXPECT_NE(saveTestResult(dir.filePath("gone"), "T1", Pass, true, "", false, 0, false), "");
}

TEST(TestResultFile, ReadsMissingMembersAndRefusesNonObjects)
{
    TestResult r;
    // An empty object is a valid result with defaults: NotRun, no comments and time 0.
    ASSERT_TRUE(parseTestResult("{}", &r));
    EXPECT_EQ(r.status, NotRun);
    EXPECT_EQ(r.comments, "");
    EXPECT_EQ(r.timestamp, 0);
    ASSERT_TRUE(parseTestResult(R"({"status":"PASS","timestamp":5})", &r));
    EXPECT_EQ(r.status, Pass);
    EXPECT_EQ(r.timestamp, 5);
    // "[]" and "\"Pass\"" are valid JSON but not objects; the empty text and "{" are not complete
    // JSON. Both kinds are refused.
    for (const char *bad : {"", "[]", "{", "\"Pass\""})
        EXPECT_FALSE(parseTestResult(bad, &r)) << bad;
}

TEST(TestTexts, Report)
{
    TestPlanEntry a;
    a.name = "T<1>&";
    a.status = Pass;
    TestPlanEntry b;
    b.name = "T2";
    b.status = Fail;
    b.comments = "one\ntwo\nthree";
    const QString report = testReportText("plan", {a, b});
    const QStringList lines = report.split('\n');
    // The plan name, a blank line, two tests and three comment lines make 7. A line break at the
    // end would add an empty eighth.
    ASSERT_EQ(lines.size(), 7) << report.toStdString();
    EXPECT_EQ(lines[0], "plan");
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(lines[2].startsWith("T<1>& ....")) << lines[2].toStdString();
    // Dots fill the gap after the name, so both test lines are 72 characters wide although the
    // names differ in length. The name appears as it is, since this is plain text and not HTML.
    EXPECT_EQ(lines[2].size(), 72);
    EXPECT_EQ(lines[3].size(), 72);
    EXPECT_TRUE(lines[3].startsWith("T2 ....")) << lines[3].toStdString();
    // Each line of a comment is indented by four blanks; the first test has no comments and adds
    // no lines.
    EXPECT_EQ(lines.mid(4), QStringList({"    one", "    two", "    three"}));
}

TEST(TestTexts, ReportWithoutPlanNameStartsWithTheFirstTest)
{
    TestPlanEntry a;
    a.name = "T1";
    // Without a plan name the blank line under it is dropped as well.
    EXPECT_TRUE(testReportText("", {a}).startsWith("T1 ."));
}

TEST(TestTexts, NextTest)
{
    TestPlanEntry t;
    t.name = "T2";
    t.action = "sale";
    t.status = Unknown;
    // Amount, notes, comments and outcome are still empty, and empty fields get no line.
    EXPECT_EQ(nextTestText(t), "Name:     T2\nAction:   sale\nStatus:   Unknown");
    t.amount = "1.00";
    t.notes = "n";
    // Comments wrap after 30 characters, so the "d" moves to the next line. It is indented by ten
    // blanks, the width of "Comments: ", to stay in the value column.
    t.comments = QString(30, 'c') + "d"; // 31 characters
    t.outcome = "AUTH";
    EXPECT_EQ(nextTestText(t), "Name:     T2\nAction:   sale\nAmount:   1.00\nNotes:    n\nStatus:   Unknown\n"
                               "Comments: " + QString(30, 'c') + "\n          d\nOutcome:  AUTH");
}

} // namespace
