/* Test plans: the CSV file that lists a plan's tests, the record of one
 * test, its verdict's status names, the per-test result file in the log
 * directory, and the texts built from tests (the report and the description
 * of the next test). Qt Core only. */
#ifndef PRAVINETESTER_TEST_PLAN_H
#define PRAVINETESTER_TEST_PLAN_H

#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

/* A test's verdict. */
enum TestStatus { NotRun = 0, Unknown = 1, Pass = 2, Fail = 3 };

/* "Not Run", "Pass", "Fail", and "Unknown" for any other value. */
QString statusText(int status);
/* Ignoring case: "" or "not run" NotRun, "pass" Pass, "fail" Fail, any
 * other text Unknown. */
TestStatus statusFromText(const QString &text);

/* One test of a plan. */
struct TestPlanEntry {
    QMap<QString, QString> request; // filled when the test is queued for a run
    QString name;
    QString pAction; // "txnrequest" when the plan leaves it empty
    QString action;
    QString amount;
    QString notes;
    QString outcome; // the expected outcome
    QString comments;
    TestStatus status = NotRun;
    qint64 lastRun = 0; // Unix seconds of the last verdict, 0 for never
    int row = -1;
    // For a txnfinish: the action of the txnstart it finishes (its request
    // carries none, its receipt needs it).
    QString pairAction;
};

/* Largest plan file read. */
constexpr qint64 kTestPlanMaxBytes = 4 * 1024 * 1024;

/* The tests of a plan, in file order, without their results. */
struct TestPlan {
    QList<TestPlanEntry> tests;
};

/* Why a plan did not open: the message box's title and text. */
struct TestPlanError {
    QString title;
    QString text;
};

/* Reads the plan file at path (at most kTestPlanMaxBytes) and parses it.
 * True with *plan filled (possibly without any test: rows that are comments
 * or have no name are skipped), else false with *error. */
bool readTestPlanFile(const QString &path, TestPlan *plan, TestPlanError *error);
/* The same on bytes already read. */
bool parseTestPlan(const QByteArray &bytes, TestPlan *plan, TestPlanError *error);

/* A test's result file: "%1/%2.json" of dir and name. */
QString testResultPath(const QString &dir, const QString &name);

/* What a result file holds. */
struct TestResult {
    TestStatus status = NotRun;
    QString comments;
    qint64 timestamp = 0;
};

/* Reads the result file of name in dir: false when it is missing or does
 * not read as a JSON object (*result then left alone). A missing "status"
 * gives NotRun, a missing "comments" "", a missing "timestamp" 0. */
bool readTestResult(const QString &dir, const QString &name, TestResult *result);
/* Parses a result file's bytes (as readTestResult). */
bool parseTestResult(const QByteArray &bytes, TestResult *result);

/* Rewrites the result file of name in dir, replacing it whole (crash-safe:
 * a reader sees the old file or the new one). Values whose use flag is off
 * are kept from the current file (Unknown, "" and 0 when it does not read).
 * A blank name, or one that could name a file outside dir, is refused. "" on
 * success, else the reason. */
QString saveTestResult(const QString &dir, const QString &name, TestStatus status, bool useStatus,
                       const QString &comments, bool useComments, qint64 timestamp, bool useTimestamp);

/* The report of the tests: the plan name and an empty line when the name is
 * not empty, then per test its report line (width 72) and its comments
 * wrapped (indent 4, width 60) when there are any; lines joined with "\n". */
QString testReportText(const QString &planName, const QList<TestPlanEntry> &tests);

/* The description of the test that comes next in a run, lines joined with
 * "\n" (not escaped). */
QString nextTestText(const TestPlanEntry &test);

#endif
