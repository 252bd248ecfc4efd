// Key=value text: the line rules, UTF-8 checks and the file errors.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "../qstring_print.h"
#include "pravinetester/kv_file.h"

namespace {

using Map = QMap<QString, QString>;

} // namespace

TEST(KeyValueText, LineRules)
{
    struct row {
        const char *name;
        QByteArray text;
        Map expected;
    };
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
    };
    for (const row &r : rows) {
        Map out{{"stale", "x"}};
        QString error;
        EXPECT_TRUE(parseKeyValueText(r.text, &out, &error)) << r.name;
        EXPECT_EQ(out, r.expected) << r.name;
        EXPECT_TRUE(error.isEmpty()) << r.name;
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
        EXPECT_TRUE(out.isEmpty()) << r.name;
    }
}

TEST(KeyValueFile, ReadsAndRefuses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const QString &name, const QByteArray &data) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_EQ(f.write(data), data.size());
        return f.fileName();
    };
    Map out;
    QString error;

    EXPECT_TRUE(readKeyValueFile(write("ok.kv", "code=AUTH\r\n"), &out, &error));
    EXPECT_EQ(out, Map({{"code", "AUTH"}}));

    const QString missing = dir.filePath("missing.kv");
    EXPECT_FALSE(readKeyValueFile(missing, &out, &error));
    EXPECT_TRUE(error.startsWith(missing + ": ")) << error.toStdString();
    EXPECT_TRUE(out.isEmpty());

    EXPECT_FALSE(readKeyValueFile(dir.path(), &out, &error));
    EXPECT_TRUE(error.startsWith(dir.path() + ": ")) << error.toStdString();

    const QString latin1 = write("latin1.kv", "a=1\nb=\xE9\n");
    EXPECT_FALSE(readKeyValueFile(latin1, &out, &error));
    EXPECT_EQ(error, latin1 + ": line 2 is not valid UTF-8");

    // At the limit it is read; one byte more is refused.
    QByteArray big(kKeyValueFileMax, 'a');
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
