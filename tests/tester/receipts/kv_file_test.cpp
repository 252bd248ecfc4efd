// Key=value text: the line rules of both layouts, UTF-8 checks, texts of
// other layouts and the file errors.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "../qstring_print.h"
#include "pravinetester/kv_file.h"
#include "pravinetester/receipt_text.h"

namespace {

using Map = QMap<QString, QString>;

} // namespace

// Each row is parsed on its own and the whole map compared, so a row fails on an extra entry as
// well as on a missing or wrong one.
TEST(KeyValueText, LineRules)
{
    struct row {
        const char *name;
        // A value holding a NUL byte needs the explicit length (6 for "a=x\0y\n"); built from the
        // bare literal, the array would end at the NUL and the row would test another text.
        QByteArray text;
        Map expected;
    };
    // The first '=' decides the layout of a line. In "k = a = b=c" it has a blank on both sides,
    // so the padding goes and the value is "a = b=c". In "k =v" the blank after it is missing, so
    // the plain rule holds and the key keeps its blank as "k ". Just one blank after the '='
    // belongs to the listing: "k =   x  " gives "  x  ".
    const row rows[] = {
        {"empty", "", {}},
        {"one pair", "a=1\n", {{"a", "1"}}},
        {"last line without LF", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"split at the first =", "a=b=c\n", {{"a", "b=c"}}},
        {"CRLF", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"only one CR dropped", "a=1\r\r\n", {{"a", "1\r"}}},
        {"CR inside kept", "a=1\r2\n", {{"a", "1\r2"}}},
        {"lines without = ignored", "junk\n\n a \nb=2\n", {{"b", "2"}}},
        {"repeated key: last wins", "a=1\na=2\n", {{"a", "2"}}},
        {"keys in lower case", "Code=AUTH\nCODE=DENY\nMerch_Name=X\n", {{"code", "DENY"}, {"merch_name", "X"}}},
        {"blanks kept", " a = 1 \n", {{" a ", " 1 "}}},
        {"empty key and value", "=\n", {{"", ""}}},
        {"empty value", "a=\n", {{"a", ""}}},
        {"byte-order mark skipped", "\xEF\xBB\xBF" "a=1\n", {{"a", "1"}}},
        {"only the first mark skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a=1\n", {{QString::fromUtf8("\xEF\xBB\xBF" "a"), "1"}}},
        {"UTF-8 text", "merch_name=Caf\xC3\xA9 \xF0\x9F\x98\x80\n", {{"merch_name", QString::fromUtf8("Caf\xC3\xA9 \xF0\x9F\x98\x80")}}},
        {"NUL in a value", QByteArray("a=x\0y\n", 6), {{"a", QString(QStringLiteral("x") + QChar(0) + "y")}}},
        {"%1 as it stands", "a=%1\n", {{"a", "%1"}}},
        // The client's listing: a line that starts with a non-blank and
        // whose first '=' has a blank before it and a blank or the end after.
        {"listing: padded keys, the longest unpadded", "amount   = 1.00\ncode     = AUTH\nmerch_id = 7\n", {{"amount", "1.00"}, {"code", "AUTH"}, {"merch_id", "7"}}},
        {"listing: value holding \" = \" and '='", "k = a = b=c\n", {{"k", "a = b=c"}}},
        {"listing: value beginning with '='", "k = =x\n", {{"k", "=x"}}},
        {"listing: value beginning with \" = \"", "k =  = x\n", {{"k", " = x"}}},
        {"listing: the value's own blanks kept", "k =   x  \n", {{"k", "  x  "}}},
        {"listing: empty value", "k = \n", {{"k", ""}}},
        {"listing: empty value, the blank after = gone", "key  =\nk    =\n", {{"key", ""}, {"k", ""}}},
        {"listing: CRLF", "k  = 1\r\nkk = 2\r\n", {{"k", "1"}, {"kk", "2"}}},
        {"listing: keys in lower case", "CODE = AUTH\n", {{"code", "AUTH"}}},
        {"listing: key holding a blank", "my key = v\n", {{"my key", "v"}}},
        {"listing: byte-order mark skipped", "\xEF\xBB\xBF" "k = v\n", {{"k", "v"}}},
        {"both layouts in one text", "code=AUTH\nmerch_name    = Store\n", {{"code", "AUTH"}, {"merch_name", "Store"}}},
        {"not the listing: no blank after =", "k =v\n", {{"k ", "v"}}},
        {"not the listing: no blank before =", "k= v\n", {{"k", " v"}}},
        {"not the listing: nothing before the blank", " = v\n", {{" ", " v"}}},
    };
    for (const row &r : rows) {
        // The map starts with an entry that no row expects, so a parser that only added pairs
        // would fail, even on the empty text.
        Map out{{"stale", "x"}};
        QString error;
        EXPECT_TRUE(parseKeyValueText(r.text, &out, &error)) << r.name;
        EXPECT_EQ(out, r.expected) << r.name;
        EXPECT_TRUE(error.isEmpty()) << r.name;
    }
}

// Formats a map and parses the result, so the writer and the parser are held to the same listing
// rules. The keys are in lower case because the parser lowers them; a key with a capital would not
// come back equal.
TEST(KeyValueText, TheClientsListingReadsBack)
{
    // As its log files hold it: the keys padded to the longest, one line
    // end after the last line.
    const Map map{{"a", ""},
                  {"bb", "x = y"},
                  {"ccc", "  lead"},
                  {"d", "="},
                  {"e", " = "},
                  {"f", "trail  "},
                  {"g h", "two words"},
                  {"merch_name", "Caf\u00e9 = Bar"},
                  {"p_sharedsecret", "<REMOVED>"}};
    Map out;
    QString error;
    // The value "=" is written after " = ", which gives two '=' on the line. It comes back whole
    // because the parser splits at the first one and drops a single blank after it.
    EXPECT_TRUE(parseKeyValueText(formatKeyValues(map).toUtf8() + '\n', &out, &error));
    EXPECT_EQ(out, map);
}

// The parser accepts all of these texts, since it ignores lines without '='. The judgement on the
// layout is a second step that needs both the raw text and the parsed map.
TEST(KeyValueText, OtherLayouts)
{
    const QString none = "no line is a key=value pair, nor a \"key = value\" line of the client's listing";
    struct row {
        const char *name;
        QByteArray text;
        QString why; // null: of one of the two layouts, or empty
    };
    // JSON and XML lines may hold an '=' and so yield pairs, but what stands before it is not a
    // name, as with "a b" and "c-d". A frame byte refuses the text even beside a good pair such as
    // code=AUTH, and the first such byte is the one named. The literals are split after some \x
    // escapes because a hex escape would swallow a following hex digit, such as the 7 after \x02.
    const row rows[] = {
        {"empty", "", {}},
        {"line ends and blanks", " \t\r\n\n", {}},
        {"a byte-order mark alone", "\xEF\xBB\xBF\n", {}},
        {"key=value", "code=AUTH\n", {}},
        {"listing", "code     = AUTH\nmerch_id = 7\n", {}},
        {"other lines beside a pair", "# answer\n\nP_ID2=7\n", {}},
        {"JSON", "{\n  \"code\": \"AUTH\",\n  \"merch_name\": \"A=B\"\n}\n", none},
        {"XML", "<?xml version=\"1.0\"?>\n<KalvexResp><code>AUTH</code></KalvexResp>\n", none},
        {"CSV", "batch,total\n12,15.00\n", none},
        {"keys that are not names", "a b=1\n=2\nc-d=3\n", none},
        {"a byte-order mark and text",
         "\xEF\xBB\xBF"
         "x",
         none},
        {"frame",
         "\x02"
         "7\x1c"
         "code=AUTH\r\n\x03",
         "holds STX, a byte of a frame as sent on the wire: not key=value lines"},
        {"ETX first", "code=AUTH\x03\x02", "holds ETX, a byte of a frame as sent on the wire: not key=value lines"},
    };
    for (const row &r : rows) {
        Map map;
        QString error;
        ASSERT_TRUE(parseKeyValueText(r.text, &map, &error)) << r.name;
        const QString why = otherLayout(r.text, map);
        EXPECT_EQ(why, r.why) << r.name;
        // QString compares a null and an empty string as equal, so the line above could not tell
        // "no objection" (null) from an empty reason.
        EXPECT_EQ(why.isNull(), r.why.isNull()) << r.name;
    }
}

TEST(KeyValueText, RefusesTextThatIsNotUtf8)
{
    struct row {
        const char *name;
        QByteArray text;
        QString error;
    };
    const row rows[] = {
        {"Latin-1 byte", "a=1\nb=caf\xE9\n", "line 2 is not valid UTF-8"},
        {"encoded surrogate", "a=\xED\xA0\x80\n", "line 1 is not valid UTF-8"},
        {"overlong slash", "a=1\nb=2\nc=\xC0\xAF\n", "line 3 is not valid UTF-8"},
        {"truncated sequence at the end", "a=\xE2\x82", "line 1 is not valid UTF-8"},
        {"sequence cut by LF", "a=\xE2\x82\n\xAC\n", "line 1 is not valid UTF-8"},
        {"beyond U+10FFFF", "a=\xF4\x90\x80\x80\n", "line 1 is not valid UTF-8"},
        {"bad byte in an ignored line", "a=1\n\xFF\n", "line 2 is not valid UTF-8"},
    };
    for (const row &r : rows) {
        Map out{{"stale", "x"}};
        QString error;
        EXPECT_FALSE(parseKeyValueText(r.text, &out, &error)) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
        // A failed parse leaves the map empty: neither the stale entry nor the good pairs read
        // before the bad line, such as a=1, may remain.
        EXPECT_TRUE(out.isEmpty()) << r.name;
    }
}

TEST(KeyValueFile, ReadsAndRefuses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Writes the bytes into the temporary directory and returns the full path. The file object
    // goes out of scope on return, which closes and flushes it, so the reader sees the complete
    // content.
    const auto write = [&](const QString &name, const QByteArray &data) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_EQ(f.write(data), data.size());
        return f.fileName();
    };
    // Both variables are shared by all the calls below. The map still holds code=AUTH when the
    // missing file is tried, so the emptiness check there proves that a failed read clears it.
    Map out;
    QString error;

    EXPECT_TRUE(readKeyValueFile(write("ok.kv", "code=AUTH\r\n"), &out, &error));
    EXPECT_EQ(out, Map({{"code", "AUTH"}}));

    const QString missing = dir.filePath("missing.kv");
    EXPECT_FALSE(readKeyValueFile(missing, &out, &error));
    // Only the path prefix is compared, which leaves the wording of the reason open.
    EXPECT_TRUE(error.startsWith(missing + ": ")) << error.toStdString();
    EXPECT_TRUE(out.isEmpty());

    EXPECT_FALSE(readKeyValueFile(dir.path(), &out, &error));
    EXPECT_TRUE(error.startsWith(dir.path() + ": ")) << error.toStdString();

    const QString json = write("rsp.json", "{\"code\": \"AUTH\"}\n");
    EXPECT_FALSE(readKeyValueFile(json, &out, &error));
    EXPECT_EQ(error, json + ": no line is a key=value pair, nor a \"key = value\" line of the client's listing");
    EXPECT_TRUE(out.isEmpty());

    // A file with nothing but a line end is read as an empty map and not refused as another
    // layout.
    EXPECT_TRUE(readKeyValueFile(write("empty.kv", "\n"), &out, &error));
    EXPECT_TRUE(out.isEmpty());

    const QString latin1 = write("latin1.kv", "a=1\nb=\xE9\n");
    EXPECT_FALSE(readKeyValueFile(latin1, &out, &error));
    EXPECT_EQ(error, latin1 + ": line 2 is not valid UTF-8");

    // At the limit it is read; one byte more is refused.
    QByteArray big(kKeyValueFileMax, 'a');
    // The replacement has the same four bytes of length, so the size stays exactly at the limit.
    // What follows is one long line of 'a' without '=', which is ignored and leaves k=v as the
    // only pair.
    big.replace(0, 4, "k=v\n");
    EXPECT_TRUE(readKeyValueFile(write("limit.kv", big), &out, &error)) << error.toStdString();
    EXPECT_EQ(out, Map({{"k", "v"}}));
    big.append('a');
    const QString over = write("over.kv", big);
    EXPECT_FALSE(readKeyValueFile(over, &out, &error));
    EXPECT_EQ(error, over + ": larger than 16777216 bytes");

    // A "%1" in the path is printed as it stands.
    const QString odd = dir.filePath("%1 %2.kv");
    EXPECT_FALSE(readKeyValueFile(odd, &out, &error));
    EXPECT_TRUE(error.startsWith(odd + ": ")) << error.toStdString();
}
