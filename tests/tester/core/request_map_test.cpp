// Request maps: the masked copy, rows to a request, answers' yes, request
// numbers, the result text and the HTML made of server texts.
#include <gtest/gtest.h>

#include <QSet>

#include "../qstring_print.h"
#include "pravinetester/request_map.h"

// Checks the helpers that turn rows into a request map, hide secrets in a copy of it, and make
// result text or HTML for display. Each takes a value and returns a new one, so a test only
// compares the result with a literal. Masking and escaping matter most here, since both decide
// what reaches the screen from requests and server texts.
TEST(RequestMap, MaskedCopy)
{
    const RequestMap request{{"p_b64data", "QUJD"}, {"P_Text", "receipt"}, {"p_textual", "kept"},
                             {"amount", "1.00"},    {"b64data", "kept"}};
    // Keys are compared without case but as whole words: "P_Text" is masked and keeps its
    // spelling, while "p_textual" and "b64data" stay.
    const RequestMap masked = maskedRequest(request);
    EXPECT_EQ(masked, (RequestMap{{"p_b64data", "<REMOVED>"}, {"P_Text", "<REMOVED>"}, {"p_textual", "kept"},
                                  {"amount", "1.00"}, {"b64data", "kept"}}));
    EXPECT_EQ(request.value("p_b64data"), "QUJD") << "the request itself is not changed";
}

TEST(RequestMap, SecretsNeverShown)
{
    struct row {
        const char *key, *value;
        bool removed;
    };
    // Most keys here decide by name alone, but "account" depends on its value: "41111" is hidden,
    // while "XXXXXXXXXXXX0010", already masked down to four digits, and an empty value are shown.
    // "passwords" shows that a longer name is no match.
    const row rows[] = {
        {"password", "pw", true},          {"PASSWORD", "pw", true},        {"p_sharedsecret", "Sh4red", true},
        {"trackdata", ";4111=2812?", true}, {"cvv", "123", true},           {"CVV2", "123", true},
        {"pinblock", "AB12", true},        {"ksn", "FFFF", true},           {"tpk", "00", true},
        {"tak", "00", true},               {"mac", "00", true},             {"macdata", "QQ==", true},
        {"keyblock", "00", true},          {"account", "4111111111111111", true},
        {"account", "4111 1111 1111 1111", true}, {"account", "41111", true},
        {"account", "XXXXXXXXXXXX0010", false}, {"account", "", false}, {"username", "acme:clerk", false},
        {"amount", "10.00", false},        {"passwords", "x", false},       {"e_trackdata", "ciphertext", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        // The second entry has to come through unchanged beside a hidden one.
        const RequestMap in{{r.key, r.value}, {"p_id", "1"}};
        const QString expected = r.removed ? "<REMOVED>" : r.value;
        EXPECT_EQ(redactedMap(in), (RequestMap{{r.key, expected}, {"p_id", "1"}}));
        EXPECT_EQ(maskedRequest(in), (RequestMap{{r.key, expected}, {"p_id", "1"}}));
    }
}

TEST(RequestMap, RowsToRequest)
{
    struct row {
        const char *what;
        // A list and not a map, because the order of the rows and their duplicates decide the
        // outcome.
        QList<QPair<QString, QString>> rows;
        RequestMap request;
    };
    // "P_ID" and "p_id" both become "p_id"; the upper row is kept, so the value is 5 and the 7 is
    // dropped.
    const row rows[] = {
        {"no rows", {}, {}},
        {"keys in lower case", {{"Amount", "1.00"}}, {{"amount", "1.00"}}},
        {"the topmost of keys equal but for case wins", {{"P_ID", "5"}, {"p_id", "7"}}, {{"p_id", "5"}}},
        {"the topmost of equal keys wins", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"a", "1"}, {"b", "2"}}},
        {"values as typed", {{"k", " v "}, {"e", ""}}, {{"k", " v "}, {"e", ""}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(requestFromRows(r.rows), r.request);
    }
}

TEST(RequestMap, ParseYes)
{
    for (const char *yes : {"yes", "YES", "y", "Y", "true", "True", "t", "T", "1"})
        EXPECT_TRUE(parseYes(yes)) << yes;
    // Blanks are not trimmed and beginnings do not count, so "yes " and "ye" are both no.
    for (const char *no : {"", "no", "n", "0", "2", "yes ", " yes", "ye", "truth", "on"})
        EXPECT_FALSE(parseYes(no)) << no;
}

TEST(RequestMap, RequestNumbersAreSeededAndNonNegative)
{
    QSet<QString> seen;
    for (int i = 0; i < 200; i++) {
        const QString n = newRequestNumber();
        bool ok = false;
        const qlonglong v = n.toLongLong(&ok);
        ASSERT_TRUE(ok) << n.toStdString();
        EXPECT_GE(v, 0);
        // The bound is 2 to the power of 31, so a number fits a non-negative signed 32-bit
        // integer.
        EXPECT_LT(v, 2147483648LL);
        // Writing the number again and comparing rules out leading zeros and a plus sign, which
        // toLongLong() would accept.
        EXPECT_EQ(QString::number(v), n) << "plain decimal";
        seen.insert(n);
    }
    // An unseeded generator repeats its sequence from run to run; one seeded
    // from the system does not even repeat within a run.
    EXPECT_GE(seen.size(), 199);
}

TEST(RequestMap, ServerTextsAreEscaped)
{
    EXPECT_EQ(preformattedHtml("a<b>&\"c\"'"), "<pre>a&lt;b&gt;&amp;&quot;c&quot;'</pre>");
    EXPECT_EQ(preformattedHtml(""), "<pre></pre>");
    struct row {
        const char *what;
        QString text, tip;
    };
    // A line of blanks makes no paragraph, so "a\n \n\nb" gives two and white space alone gives an
    // empty tip.
    const row rows[] = {
        {"empty", "", ""},
        {"one line", "abc", "<p>abc</p>"},
        {"lines and CR", "a\r\nb", "<p>a</p><p>b</p>"},
        {"blank lines left out", "a\n \n\nb", "<p>a</p><p>b</p>"},
        {"white space only", " \n\t", ""},
        {"markup shown as text", "<b>x</b> & <img src=y>", "<p>&lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=y&gt;</p>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(paragraphToolTip(r.text), r.tip);
    }
}

TEST(RequestMap, ResultText)
{
    // With an empty receipt its heading is left out too, and the text ends without a line break.
    EXPECT_EQ(resultText("a = 1", "code = AUTH", ""), "--- REQUEST ---\na = 1\n\n--- RESPONSE ---\ncode = AUTH");
    EXPECT_EQ(resultText("a = 1", "code = AUTH", "R1\nR2"),
              "--- REQUEST ---\na = 1\n\n--- RESPONSE ---\ncode = AUTH\n\n--- Example Receipt ---\nR1\nR2");
}
