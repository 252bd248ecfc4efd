// Test plans: the CSV reader, status names, result files and the texts built
// from tests; see test_plan.h.
#include "pravinetester/test_plan.h"

#include <QDateTime>
#include <QFile>

#include <memory>

#include "kstd/csv.h"
#include "kstd/fs.h"
#include "kstd/json.h"
#include "pravinetester/log_files.h"
#include "pravinetester/receipt_text.h"

namespace {

// With the two deleters below, frees kstd objects on every early return in the readers.
struct CsvDeleter {
    void operator()(K_csv_t *c) const { K_csv_destroy(c); }
};
struct JsonDeleter {
    void operator()(K_json_t *j) const { K_json_destroy(j); }
};
struct MemDeleter {
    void operator()(char *p) const { K_free(p); }
};

// A column the plan lacks and an empty cell both read as "", so optional columns need no separate
// check.
QString cell(const K_csv_t *csv, size_t row, const char *name)
{
    const char *v = K_csv_cell_by_name(csv, row, name);
    return v ? QString::fromUtf8(v).trimmed() : QString();
}

TestPlanError error_of(const char *title, const char *text)
{
    return {QString::fromLatin1(title), QString::fromLatin1(text)};
}

} // namespace

// Takes an int rather than the enum, so a value outside the known ones still gets a text. These
// texts are what saveTestResult stores, and statusFromText must be able to read them back.
QString statusText(int status)
{
    switch (status) {
    case NotRun:
        return QStringLiteral("Not Run");
    case Pass:
        return QStringLiteral("Pass");
    case Fail:
        return QStringLiteral("Fail");
    default:
        return QStringLiteral("Unknown");
    }
}

// An empty text counts as not run, while a word that is not known gives Unknown. Blanks are not
// trimmed here.
TestStatus statusFromText(const QString &text)
{
    if (text.isEmpty() || text.compare(QLatin1String("not run"), Qt::CaseInsensitive) == 0)
        return NotRun;
    if (text.compare(QLatin1String("pass"), Qt::CaseInsensitive) == 0)
        return Pass;
    if (text.compare(QLatin1String("fail"), Qt::CaseInsensitive) == 0)
        return Fail;
    return Unknown;
}

bool readTestPlanFile(const QString &path, TestPlan *plan, TestPlanError *error)
{
    char *data = nullptr;
    size_t len = 0;
    const int rc = K_fs_file_read_bytes(QFile::encodeName(path).constData(), size_t(kTestPlanMaxBytes), &data, &len);
    // Takes the buffer before rc is looked at, so both ways out free it.
    std::unique_ptr<char, MemDeleter> owned(data);
    if (rc != K_OK) {
        const char *text = rc == K_ENOENT    ? "File does not exist"
                           : rc == K_ETOOBIG ? "Exceeds maximum permitted plan file size"
                                             : "Could not open file";
        *error = error_of("Test Plan Load Error", text);
        return false;
    }
    // The QByteArray copies the bytes and lives until the call returns; the plan keeps only
    // strings made from them.
    return parseTestPlan(QByteArray(data, qsizetype(len)), plan, error);
}

// *plan is assigned at the very end, so after a failure the caller still has its former plan and
// *error says why.
bool parseTestPlan(const QByteArray &bytes, TestPlan *plan, TestPlanError *error)
{
    // Checked here as well, because the bytes may be passed in directly without going through
    // readTestPlanFile.
    if (bytes.size() > kTestPlanMaxBytes) {
        *error = error_of("Test Plan Load Error", "Exceeds maximum permitted plan file size");
        return false;
    }
    std::unique_ptr<K_csv_t, CsvDeleter> csv(
        K_csv_parse(bytes.constData(), size_t(bytes.size()), ',', '"', K_CSV_HEADER));
    if (!csv) {
        *error = error_of("Error", "Plan data cannot be parsed");
        return false;
    }
    // Only these three columns must exist. Their cells may still be empty: a row without a name is
    // skipped, and an empty action or amount is kept as it is.
    for (const char *required : {"name", "action", "amount"})
        if (K_csv_column(csv.get(), required) < 0) {
            *error = error_of("Error", "Plan data is invalid");
            return false;
        }
    const size_t rows = K_csv_rows(csv.get());
    // Counts the rows of the table before blank and "#" rows are dropped, so a plan of comments
    // alone passes and gives an empty test list.
    if (rows == 0) {
        *error = error_of("Error", "Plan does not have any tests");
        return false;
    }

    TestPlan out;
    for (size_t r = 0; r < rows; r++) {
        // The first column decides whether a row is a comment, whichever column that is; it need
        // not be "name". A row whose first cell is empty is skipped even when its name is filled.
        const char *first = K_csv_cell(csv.get(), r, 0);
        const QString head = first ? QString::fromUtf8(first).trimmed() : QString();
        if (head.isEmpty() || head.startsWith(QLatin1Char('#')))
            continue;
        TestPlanEntry t;
        // A name of blanks only would be a test whose verdicts have no file.
        t.name = cell(csv.get(), r, "name");
        if (t.name.isEmpty())
            continue;
        // The name names the test's files in the log directory.
        if (!isSafeFileName(t.name)) {
            *error = {QStringLiteral("Error"),
                      QStringLiteral("Plan data is invalid: the test name \"%1\" cannot name a file (it must not "
                                     "be \".\" or \"..\" nor hold '/', '\\' or control characters)")
                          .arg(t.name)};
            // One bad name refuses the whole plan rather than dropping the row, so that a test
            // does not vanish unnoticed.
            return false;
        }
        // The default covers both a plan without this column and a row that leaves it empty.
        t.pAction = cell(csv.get(), r, "p_action");
        if (t.pAction.isEmpty())
            t.pAction = QStringLiteral("txnrequest");
        t.action = cell(csv.get(), r, "action");
        t.amount = cell(csv.get(), r, "amount");
        t.notes = cell(csv.get(), r, "notes");
        t.outcome = cell(csv.get(), r, "outcome");
        out.tests.append(t);
    }
    *plan = out;
    return true;
}

// Does not check the name; readTestResult and saveTestResult do that before they use the path.
QString testResultPath(const QString &dir, const QString &name)
{
    return QStringLiteral("%1/%2.json").arg(dir, name);
}

// Only text that is not a JSON object fails. A member that is absent or of the wrong type leaves
// the default of TestResult, and *result is set only on success.
bool parseTestResult(const QByteArray &bytes, TestResult *result)
{
    K_json_t *root = nullptr;
    if (K_json_parse(bytes.constData(), size_t(bytes.size()), &root, nullptr, 0) != K_OK)
        return false;
    std::unique_ptr<K_json_t, JsonDeleter> owned(root);
    if (K_json_type(root) != K_JSON_OBJECT)
        return false;
    TestResult r;
    const char *s = nullptr;
    // s is read only after K_OK, so the pointer of one member is never taken for the next.
    if (K_json_get_str(root, "status", &s) == K_OK)
        r.status = statusFromText(QString::fromUtf8(s));
    if (K_json_get_str(root, "comments", &s) == K_OK)
        r.comments = QString::fromUtf8(s);
    int64_t t = 0;
    if (K_json_get_int(root, "timestamp", &t) == K_OK)
        r.timestamp = t;
    *result = r;
    return true;
}

// False covers a bad name, a missing or oversized file and unreadable content alike; the caller
// cannot tell them apart.
bool readTestResult(const QString &dir, const QString &name, TestResult *result)
{
    if (!isSafeFileName(name))
        return false;
    char *data = nullptr;
    size_t len = 0;
    // A result file is three short members; anything far larger is not one.
    if (K_fs_file_read_bytes(QFile::encodeName(testResultPath(dir, name)).constData(), 16 * 1024 * 1024, &data,
                             &len) != K_OK)
        return false;
    std::unique_ptr<char, MemDeleter> owned(data);
    return parseTestResult(QByteArray(data, qsizetype(len)), result);
}

// Merges into the stored result: each use flag picks the new value or the old one. With
// useComments alone, a test stored as Pass keeps its status and timestamp and gets the new
// comments. Returns "" on success, else the reason.
QString saveTestResult(const QString &dir, const QString &name, TestStatus status, bool useStatus,
                       const QString &comments, bool useComments, qint64 timestamp, bool useTimestamp)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("a test without a name has no result file");
    if (!isSafeFileName(name))
        return QStringLiteral("the test name \"%1\" cannot name a file").arg(name);
    TestResult old;
    // With no earlier result to read, the parts not supplied become Unknown, no comments and time
    // 0.
    if (!readTestResult(dir, name, &old))
        old = TestResult{Unknown, QString(), 0};
    // Built as a new object, so only these three members are in the file afterwards; unlike the
    // profiles, other members are not carried over.
    std::unique_ptr<K_json_t, JsonDeleter> root(K_json_object_create());
    if (!root)
        return QStringLiteral("out of memory");
    K_json_set_str(root.get(), "status", statusText(useStatus ? status : old.status).toUtf8().constData());
    K_json_set_str(root.get(), "comments", (useComments ? comments : old.comments).toUtf8().constData());
    K_json_set_int(root.get(), "timestamp", useTimestamp ? timestamp : old.timestamp);
    const QString path = testResultPath(dir, name);
    char err[256] = "";
    if (K_json_write_file(QFile::encodeName(path).constData(), root.get(), K_JSON_PRETTY, err, sizeof err) != K_OK)
        return QStringLiteral("%1: %2").arg(path, QString::fromUtf8(err));
    return QString();
}

// One line for each test, followed by its comments if it has any. The plan's name and a blank line
// come first, and are left out when the name is empty.
QString testReportText(const QString &planName, const QList<TestPlanEntry> &tests)
{
    QStringList lines;
    if (!planName.isEmpty())
        lines << planName << QString();
    for (const TestPlanEntry &t : tests) {
        lines << formatReportLine(t.name, t.status, 72);
        if (!t.comments.isEmpty())
            lines << wrapText(t.comments, 4, 60);
    }
    return lines.join(QLatin1Char('\n'));
}

// Labels are padded to ten characters so that the values line up. Amount, notes, last run,
// comments and outcome are left out when there is nothing to show.
QString nextTestText(const TestPlanEntry &test)
{
    QStringList lines;
    lines << QStringLiteral("Name:     %1").arg(test.name);
    lines << QStringLiteral("Action:   %1").arg(test.action);
    if (!test.amount.isEmpty())
        lines << QStringLiteral("Amount:   %1").arg(test.amount);
    if (!test.notes.isEmpty())
        lines << QStringLiteral("Notes:    %1").arg(test.notes);
    lines << QStringLiteral("Status:   %1").arg(statusText(test.status));
    // 0 stands for no recorded run, which would otherwise be shown as a date in 1970.
    if (test.lastRun != 0)
        lines << QStringLiteral("Last Run: %1")
                     .arg(QDateTime::fromSecsSinceEpoch(test.lastRun).toString(QStringLiteral("MM/dd/yy HH:mm:ss ap")));
    // Both labels passed in are ten characters long, so label and first 30 characters fill 40. Of
    // a 50-character text, 30 stand beside the label and the other 20 go to wrapText. The cut is
    // by count and may fall inside a word.
    const auto longText = [&lines](const char *label, const QString &text) {
        if (text.isEmpty())
            return;
        lines << QString::fromLatin1(label) + text.left(30);
        if (text.size() > 30)
            lines << wrapText(text.mid(30), 10, 40);
    };
    longText("Comments: ", test.comments);
    longText("Outcome:  ", test.outcome);
    return lines.join(QLatin1Char('\n'));
}
