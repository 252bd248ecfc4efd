// pravinetester-receipt as a user runs it: golden receipts of fixture pairs
// (worked out by hand from the layouts' rules), the same pairs as the test
// client's listings, the input and time rules, and every way the command
// refuses.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "../qstring_print.h"
#include "pravinetester/kv_file.h"
#include "pravinetester/receipt_text.h"

namespace {

const QString kFixtures = QStringLiteral(RECEIPT_FIXTURES);
// spdh_return, whose answer has no time, prints this as 01/15/25 14:30:00. credit_sale has a time
// of its own and prints 09:30:00, so a receipt shows which of the two sources it took.
const QString kNow = QStringLiteral("2025-01-15 14:30:00");
// Five hours west of UTC, no daylight saving: the fixtures' local time.
const QString kZone = QStringLiteral("XYZ5");

// A code of -1 with both texts empty means the command did not end normally. It equals none of the
// exit codes 0, 1 and 2 the tests expect, so a crash or a hang fails them.
struct outcome {
    int code = -1;
    QByteArray out, err;
};

// Starts the command once and waits for its end. An empty workdir keeps the test's own directory,
// and an empty stdout_file keeps standard output captured in the outcome.
outcome run(const QStringList &args, const QString &tz = kZone, const QString &workdir = {},
            const QString &stdout_file = {})
{
    QProcess p;
    // The inherited environment is kept and TZ alone is set, so local times do not depend on the
    // zone of the machine running the tests.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", tz);
    p.setProcessEnvironment(env);
    if (!workdir.isEmpty())
        p.setWorkingDirectory(workdir);
    // With standard output sent to a file, QProcess has nothing to hand back, so out stays empty
    // and a test can judge by code and err alone.
    if (!stdout_file.isEmpty())
        p.setStandardOutputFile(stdout_file);
    p.start(QStringLiteral(RECEIPT_BIN), args);
    outcome o;
    // waitForFinished is also false when the program could not be started. After a timeout the
    // QProcess destructor kills the command as the function returns.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return o;
    o.code = p.exitCode();
    o.out = p.readAllStandardOutput();
    o.err = p.readAllStandardError();
    return o;
}

QString fixture(const QString &name, const char *suffix)
{
    return kFixtures + "/" + name + suffix;
}

// An unreadable file gives a marker text with its path instead of empty bytes, so a missing golden
// cannot equal an empty output and the failure names the file.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable " + path.toUtf8() + ">");
}

outcome run_fixture(const QString &name, const QString &tz = kZone)
{
    return run({fixture(name, ".req.kv"), fixture(name, ".rsp.kv"), "--now", kNow}, tz);
}

// Returns the path so that a call can stand inside an argument list. The checks are EXPECT because
// ASSERT needs a function returning void. The file is closed on return, before the command reads
// it, and an existing one is truncated, so a name can be used again for the next case.
QString write_file(const QString &path, const QByteArray &data)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    EXPECT_EQ(f.write(data), data.size()) << path.toStdString();
    return path;
}

// The map of key=value text as the test client lists it in its log files:
// its listing and the line end it adds.
QByteArray as_listing(const QByteArray &key_value_text)
{
    // The QMap sorts by key, so a listing also has its lines in another order than the fixture.
    // The parser and the formatter are the ones declared in the pravinetester headers, which ties
    // the test to the client's real format.
    QMap<QString, QString> map;
    QString error;
    EXPECT_TRUE(parseKeyValueText(key_value_text, &map, &error)) << error.toStdString();
    return formatKeyValues(map).toUtf8() + '\n';
}

struct golden {
    const char *name;
    bool wide; // the 40-column layout
};

// Both GoldenReceipts and the listing test run through this table. A new name needs its .req.kv,
// .rsp.kv and .receipt files in the fixture directory.
const golden kGolden[] = {
    {"credit_sale", false},  {"emv_chip_sale", false}, {"decline", false},       {"spdh_partial", true},
    {"spdh_return", true},   {"tip_cashback", false},  {"long_merchant", false}, {"non_ascii", false},
    // The reply of a chip sale on the run.sh stack, as the README shows it:
    // the application name and the batch under the names pravine passes on.
    {"stack_chip_sale", false},
};

} // namespace

TEST(ReceiptCommand, GoldenReceipts)
{
    for (const golden &g : kGolden) {
        const outcome o = run_fixture(g.name);
        EXPECT_EQ(o.code, 0) << g.name;
        // Both sides are decoded to QString so that a mismatch is printed through PrintTo as
        // readable lines.
        EXPECT_EQ(QString::fromUtf8(o.out), QString::fromUtf8(read_file(fixture(g.name, ".receipt")))) << g.name;
        EXPECT_EQ(o.err, QByteArray()) << g.name;
        // One separator means two copies of the receipt. The golden comparison covers this too,
        // but here a golden file that is itself wrong would be caught.
        EXPECT_EQ(o.out.count("\n\n------\n\n"), 1) << g.name;
        EXPECT_TRUE(o.out.endsWith("COPY\n") || o.out.endsWith("COPY      \n")) << g.name;
        if (g.wide)
            continue;
        // The width is counted on decoded text: an accented letter is two bytes in UTF-8 but one
        // column, so counting bytes would fail the non_ascii receipt for no reason.
        for (const QString &line : QString::fromUtf8(o.out).split('\n'))
            EXPECT_LE(line.size(), 25) << g.name << ": " << line.toStdString();
    }
}

// Each pair is rewritten as a listing and must give the unchanged golden receipt. The rows after
// that have no golden: there the key=value form of the same changed pair is run first and its
// output is what the listing must match.
TEST(ReceiptCommand, TheClientsListingPrintsTheReceiptOfItsPairs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const golden &g : kGolden) {
        const QString req = write_file(dir.filePath(QString::fromLatin1(g.name) + "_req.txt"),
                                       as_listing(read_file(fixture(g.name, ".req.kv"))));
        const QString rsp = write_file(dir.filePath(QString::fromLatin1(g.name) + "_rsp.txt"),
                                       as_listing(read_file(fixture(g.name, ".rsp.kv"))));
        const outcome o = run({req, rsp, "--now", kNow});
        EXPECT_EQ(o.code, 0) << g.name;
        EXPECT_EQ(o.err, QByteArray()) << g.name;
        EXPECT_EQ(QString::fromUtf8(o.out), QString::fromUtf8(read_file(fixture(g.name, ".receipt")))) << g.name;
    }

    // Values that hold '=' and " = ", begin with '=' or are empty, beside a
    // request key far longer than the others (every other key padded to
    // it): the listing prints what the same pair in key=value lines prints.
    struct row {
        const char *name;
        QByteArray from, to;
        const char *shown; // in the receipt, so that the value is seen read
    };
    // A line is split at its first '=': auth==A1 leaves the value =A1, shown as "Auth: =A1", and
    // auth= = A1 leaves " = A1", shown with two spaces after the colon. For the empty value the
    // text looked for is the address line that must still be there.
    const row rows[] = {
        {"value holding \" = \" and '='", "merch_name=Kalvex Test Store", "merch_name=A = B =C", "A = B =C"},
        {"value beginning with '='", "auth=A00001", "auth==A1", "Auth: =A1"},
        {"value beginning with \" = \"", "auth=A00001", "auth= = A1", "Auth:  = A1"},
        {"empty value", "merch_addr2=Suite 200", "merch_addr2=", "100 Main Street"},
    };
    // The extra key is added straight after the fixture's text, so that file has to end with a
    // line end or the key would join its last line.
    const QByteArray req_kv =
        read_file(fixture("credit_sale", ".req.kv")) + "a_request_key_longer_than_any_answer_key=1\n";
    for (const row &r : rows) {
        QByteArray rsp_kv = read_file(fixture("credit_sale", ".rsp.kv"));
        // replace() does nothing when there is no match, and the row would then test the unchanged
        // fixture. The line end in the pattern keeps a longer value with the same beginning from
        // matching.
        ASSERT_TRUE(rsp_kv.contains(r.from + "\n")) << r.name;
        rsp_kv.replace(r.from + "\n", r.to + "\n");
        const outcome kv = run(
            {write_file(dir.filePath("req.kv"), req_kv), write_file(dir.filePath("rsp.kv"), rsp_kv), "--now", kNow});
        const outcome listed = run({write_file(dir.filePath("req.txt"), as_listing(req_kv)),
                                    write_file(dir.filePath("rsp.txt"), as_listing(rsp_kv)), "--now", kNow});
        EXPECT_EQ(kv.code, 0) << r.name;
        // Comparing the two outputs would not notice a value that both forms lose, so the value
        // itself is looked for as well.
        EXPECT_TRUE(kv.out.contains(r.shown)) << r.name << "\n" << kv.out.toStdString();
        EXPECT_EQ(listed.code, 0) << r.name << ": " << listed.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(listed.out), QString::fromUtf8(kv.out)) << r.name;
    }
}

TEST(ReceiptCommand, UnixTimeIsShownInTheProcessTimeZone)
{
    // credit_sale carries a Unix time: 14:30 UTC is 09:30 five hours west.
    const QByteArray golden = read_file(fixture("credit_sale", ".receipt"));
    // The time stands once in each copy. The count makes sure that the replacement below has both
    // places to change.
    ASSERT_EQ(golden.count("Time:   01/15/25 09:30:00"), 2);
    const outcome utc = run_fixture("credit_sale", "UTC0");
    EXPECT_EQ(utc.code, 0);
    // replace() changes the array it is called on, so it works on a copy of the constant golden.
    EXPECT_EQ(utc.out, QByteArray(golden).replace("01/15/25 09:30:00", "01/15/25 14:30:00"));
    // A host time and --now are printed as they stand, whatever the zone.
    for (const char *name : {"emv_chip_sale", "spdh_return"}) {
        // These goldens are compared with TZ set to five hours west in GoldenReceipts and to UTC
        // here, so any conversion would show as a difference.
        const outcome o = run_fixture(name, "UTC0");
        EXPECT_EQ(o.out, read_file(fixture(name, ".receipt"))) << name;
    }
}

// The option may stand before the files or between them, with its value as the next argument or
// after '='. spdh_return is used because its answer has no time, so the given one is printed.
TEST(ReceiptCommand, NowOptionForms)
{
    const QByteArray golden = read_file(fixture("spdh_return", ".receipt"));
    const QString req = fixture("spdh_return", ".req.kv"), rsp = fixture("spdh_return", ".rsp.kv");
    for (const QStringList &args : {QStringList{"--now", kNow, req, rsp}, QStringList{req, "--now=" + kNow, rsp}}) {
        const outcome o = run(args);
        EXPECT_EQ(o.code, 0) << args.join(' ').toStdString();
        EXPECT_EQ(o.out, golden) << args.join(' ').toStdString();
    }
    // Another --now, another date: only where the answer carries no time.
    const outcome other = run({req, rsp, "--now", "1999-12-31 23:59:58"});
    EXPECT_EQ(other.out, QByteArray(golden).replace("01/15/25 14:30:00", "12/31/99 23:59:58"));
}

TEST(ReceiptCommand, ClockWithoutNow)
{
    // The clock is read on both sides of the run, since the exact second at which the command
    // reads it cannot be known.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const outcome o = run({fixture("spdh_return", ".req.kv"), fixture("spdh_return", ".rsp.kv")}, "UTC0");
    const QDateTime after = QDateTime::currentDateTimeUtc();
    ASSERT_EQ(o.code, 0);
    const QStringList lines = QString::fromUtf8(o.out).split('\n').filter("DATE/TIME:");
    ASSERT_EQ(lines.size(), 2);
    // Read back as UTC (the command's zone), the year in this century: it
    // lies between the clock before and after the run.
    const QString text = lines.at(0).mid(18);
    // Qt reads a two-digit year as 19yy: 25 becomes 1925, and the added hundred years make it
    // 2025.
    const QDateTime fields = QDateTime::fromString(text, "MM/dd/yy hh:mm:ss").addYears(100);
    ASSERT_TRUE(fields.isValid()) << text.toStdString();
    // fromString takes the text as local time of the test process. The date and time are therefore
    // put together again as UTC, the zone the command ran in.
    const QDateTime printed(fields.date(), fields.time(), Qt::UTC);
    // Whole seconds are compared because the receipt shows no fractions: a start at 10.9 s and a
    // printed 10 s would fail if milliseconds counted.
    EXPECT_GE(printed.toSecsSinceEpoch(), before.toSecsSinceEpoch());
    EXPECT_LE(printed.toSecsSinceEpoch(), after.toSecsSinceEpoch());
    EXPECT_EQ(lines.at(1), lines.at(0));
}

TEST(ReceiptCommand, InputRules)
{
    // The same pair with CRLF lines, keys in capitals, a repeated key, lines
    // without '=' and a byte-order mark gives the same receipt.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray rsp = read_file(fixture("credit_sale", ".rsp.kv"));
    // The later of two equal keys wins, whatever its case: AUTH must replace DENY, or the receipt
    // would differ from the golden. This and the next edit look for plain line ends, so they come
    // before the change to CRLF.
    rsp.replace("code=AUTH\n", "code=DENY\nCODE=AUTH\n");
    rsp.replace("merch_name=", "# a comment line\nMERCH_NAME=");
    rsp.replace("\n", "\r\n");
    // The mark goes in last because it counts as a byte-order mark only at the very start of the
    // file.
    rsp.prepend("\xEF\xBB\xBF");
    QFile f(dir.filePath("rsp.kv"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(rsp);
    // Closing writes out what QFile still buffers; the command would otherwise read a short or
    // empty file.
    f.close();
    const outcome o = run({fixture("credit_sale", ".req.kv"), f.fileName(), "--now", kNow});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, read_file(fixture("credit_sale", ".receipt")));

    // "--" ends the options: a file whose name starts with '-'.
    ASSERT_TRUE(QFile::copy(fixture("spdh_return", ".req.kv"), dir.filePath("-req.kv")));
    // The name has to be given bare to begin with '-', so the command runs in the directory that
    // holds the file. The fixture path must therefore also be valid from there.
    const outcome dashed = run({"--now", kNow, "--", "-req.kv", fixture("spdh_return", ".rsp.kv")}, kZone, dir.path());
    EXPECT_EQ(dashed.code, 0) << dashed.err.toStdString();
    EXPECT_EQ(dashed.out, read_file(fixture("spdh_return", ".receipt")));
}

TEST(ReceiptCommand, BadUsage)
{
    const QString req = fixture("credit_sale", ".req.kv"), rsp = fixture("credit_sale", ".rsp.kv");
    struct row {
        QStringList args;
        QString why;
    };
    // The time must match its pattern exactly and exist: 30 February, a one-digit month, a T
    // between date and time, hour 24 and a leading space are all refused. The %1 row expects the
    // value back as typed, although %1 is a place marker for QString::arg.
    const row rows[] = {
        {{}, "expected a request file and a response file"},
        {{req}, "expected a request file and a response file"},
        {{req, rsp, rsp}, "expected a request file and a response file"},
        {{"--bogus", req, rsp}, "unknown option --bogus"},
        {{"-x", req, rsp}, "unknown option -x"},
        {{req, rsp, "--now"}, "--now needs a value"},
        {{req, rsp, "--now", kNow, "--now", kNow}, "--now given twice"},
        {{req, rsp, "--now", "2025-02-30 10:00:00"}, "--now '2025-02-30 10:00:00' is not a local time"},
        {{req, rsp, "--now", "2025-1-15 10:00:00"}, "is not a local time"},
        {{req, rsp, "--now", "2025-01-15T10:00:00"}, "is not a local time"},
        {{req, rsp, "--now", "2025-01-15 24:00:00"}, "is not a local time"},
        {{req, rsp, "--now", " 2025-01-15 10:00:00"}, "is not a local time"},
        {{req, rsp, "--now="}, "is not a local time"},
        {{req, rsp, "--now", "%1"}, "--now '%1' is not a local time"},
    };
    for (const row &r : rows) {
        const outcome o = run(r.args);
        const QString err = QString::fromUtf8(o.err);
        EXPECT_EQ(o.code, 2) << r.args.join(' ').toStdString();
        EXPECT_TRUE(o.out.isEmpty()) << r.args.join(' ').toStdString();
        // A usage error gives the reason and the usage text on standard error and leaves standard
        // output empty, so a redirected receipt file gets no message in it.
        EXPECT_TRUE(err.startsWith("pravinetester-receipt: ")) << err.toStdString();
        EXPECT_TRUE(err.contains(r.why)) << err.toStdString();
        EXPECT_TRUE(err.contains("Usage: pravinetester-receipt REQ.kv RSP.kv")) << err.toStdString();
    }
    const outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: pravinetester-receipt REQ.kv RSP.kv [--now 'YYYY-MM-DD HH:MM:SS']\n"));
}

TEST(ReceiptCommand, LocalTimeTheClockSkips)
{
    // With daylight saving (second Sunday of March), 02:30 does not exist.
    const QString dst = QStringLiteral("EST5EDT,M3.2.0,M11.1.0");
    const QString req = fixture("spdh_return", ".req.kv"), rsp = fixture("spdh_return", ".rsp.kv");
    // On 10 March 2024 the clock goes from 02:00 straight to 03:00. The run at 03:30 on the same
    // day shows that the gap is refused and not the date.
    const outcome skipped = run({req, rsp, "--now", "2024-03-10 02:30:00"}, dst);
    EXPECT_EQ(skipped.code, 2);
    EXPECT_TRUE(skipped.err.contains("is not a local time"));
    const outcome after = run({req, rsp, "--now", "2024-03-10 03:30:00"}, dst);
    EXPECT_EQ(after.code, 0);
    EXPECT_TRUE(after.out.contains("DATE/TIME:        03/10/24 03:30:00\n"));
}

TEST(ReceiptCommand, FilesThatCannotBeRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = fixture("credit_sale", ".rsp.kv");
    const QString latin1 = dir.filePath("latin1.kv");
    {
        QFile f(latin1);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("merch_name=Caf\xE9\n");
    }
    struct row {
        const char *name;
        QString req, rsp, why;
    };
    // Where the expected text stops after the path and colon, the rest is the reason for the
    // failed read, whose wording is left open. The response fixture also serves as the request in
    // two rows, as both files share the key=value format.
    const row rows[] = {
        {"missing request", dir.filePath("none.kv"), good, dir.filePath("none.kv") + ": "},
        {"missing response", good, dir.filePath("none.kv"), dir.filePath("none.kv") + ": "},
        {"directory", dir.path(), good, dir.path() + ": "},
        {"not UTF-8", good, latin1, latin1 + ": line 1 is not valid UTF-8"},
    };
    for (const row &r : rows) {
        const outcome o = run({r.req, r.rsp, "--now", kNow});
        EXPECT_EQ(o.code, 2) << r.name;
        EXPECT_TRUE(o.out.isEmpty()) << r.name;
        EXPECT_TRUE(QString::fromUtf8(o.err).startsWith("pravinetester-receipt: " + r.why)) << o.err.toStdString();
    }
}

TEST(ReceiptCommand, FilesOfAnotherLayoutAreRefused)
{
    // A receipt built from nothing read would print as a declined sale.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString req = fixture("credit_sale", ".req.kv"), rsp = fixture("credit_sale", ".rsp.kv");
    const QString no_pair = "no line is a key=value pair, nor a \"key = value\" line of the client's listing";
    struct row {
        const char *name;
        bool request; // the request file is the foreign one
        QByteArray text;
        QString why;
    };
    // An '=' inside JSON or XML does not make a line a pair. The two frame rows do hold good pairs
    // and are refused for the STX or ETX byte alone. The frame's literal is cut into pieces
    // because a hex escape takes in all hex digits that follow: \x02 would swallow the 42, and
    // \x1c the c of code.
    const row rows[] = {
        {"JSON", false, "{\n  \"code\": \"AUTH\",\n  \"merch_name\": \"A=B Store\"\n}\n", no_pair},
        {"XML", false,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KalvexResp><code>AUTH</code><auth>A=1</auth></KalvexResp>\n",
         no_pair},
        {"raw STX frame", false,
         "\x02"
         "42\x1c"
         "code=AUTH\r\nverbiage=Approved\r\nmerch_name=Kalvex Test Store\r\n\x03",
         "holds STX, a byte of a frame as sent on the wire: not key=value lines"},
        {"frame's tail", false, "merch_name=Kalvex Test Store\r\n\x03",
         "holds ETX, a byte of a frame as sent on the wire: not key=value lines"},
        {"CSV", false, "batch,count,total\r\n12,3,15.00\r\n", no_pair},
        {"the saved receipt", false, read_file(fixture("credit_sale", ".receipt")), no_pair},
        {"JSON request", true, "{\"p_action\": \"txnrequest\", \"action\": \"sale\"}\n", no_pair},
    };
    for (const row &r : rows) {
        const QString path = write_file(dir.filePath(QStringLiteral("%1.txt").arg(r.name)), r.text);
        const outcome o = run({r.request ? path : req, r.request ? rsp : path, "--now", kNow});
        EXPECT_EQ(o.code, 2) << r.name;
        EXPECT_TRUE(o.out.isEmpty()) << r.name << "\n" << o.out.toStdString();
        // The whole of standard error is compared: one line with path and reason, without the
        // usage text that follows a bad command line.
        EXPECT_EQ(QString::fromUtf8(o.err), "pravinetester-receipt: " + path + ": " + r.why + "\n") << r.name;
    }

    // An empty answer prints as it always has: the receipt of no answer.
    const QByteArray golden = read_file(fixture("empty_answer", ".receipt"));
    ASSERT_TRUE(golden.contains("DECLINED"));
    // No bytes, a lone line end, a lone byte-order mark and blank lines all count as empty. Text
    // that is not blank but has no pair is refused, as the rows above show.
    for (const QByteArray &text :
         {QByteArray(), QByteArray("\n"), QByteArray("\xEF\xBB\xBF"), QByteArray(" \r\n\t\n")}) {
        const outcome o = run({req, write_file(dir.filePath("empty.txt"), text), "--now", kNow});
        EXPECT_EQ(o.code, 0) << text.toHex().toStdString();
        EXPECT_EQ(o.err, QByteArray()) << text.toHex().toStdString();
        EXPECT_EQ(o.out, golden) << text.toHex().toStdString();
    }
}

TEST(ReceiptCommand, OutputThatCannotBeWritten)
{
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // On Linux, writes to /dev/full fail as on a full disk, so the command meets an output error
    // after reading a good pair.
    const outcome o = run({fixture("credit_sale", ".req.kv"), fixture("credit_sale", ".rsp.kv"), "--now", kNow}, kZone,
                          {}, "/dev/full");
    // Exit code 1 is for output that failed; bad usage and unreadable input end with 2, so a
    // caller can tell them apart.
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.startsWith("pravinetester-receipt: cannot write the receipt: ")) << o.err.toStdString();
}
