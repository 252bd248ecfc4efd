// The receipt text helpers: wrapping, centring, label/value lines, amounts,
// key/value listings and report lines, as tables of cases.
#include <gtest/gtest.h>

#include "../qstring_print.h"
#include "pravinetester/receipt_text.h"

namespace {

QString sp(int n)
{
    // The expected strings below spell their padding as sp(n), so a case shows the column count as
    // a number instead of a run of blanks to be counted by eye.
    return QString(n, QLatin1Char(' '));
}

QString rep(const QString &s, int n)
{
    // The count is in copies, not columns: rep(kEmoji, 12) is 24 code units, which is what the
    // column arithmetic of the cases works with.
    return s.repeated(n);
}

const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600: two code units

// No line of a text holds half a surrogate pair.
bool pairs_whole(const QString &text)
{
    // Splitting at the line feeds first means a pair with a line break between its halves counts
    // as broken, since neither line then has both of them.
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        for (qsizetype i = 0; i < line.size(); i++) {
            const QChar c = line.at(i);
            if (c.isHighSurrogate()) {
                if (i + 1 >= line.size() || !line.at(i + 1).isLowSurrogate())
                    return false;
                // Steps over the low half that was just checked. Without this the next round would
                // meet it on its own and reject a whole pair.
                i++;
            } else if (c.isLowSurrogate()) {
                // Low halves of whole pairs were skipped above, so one that turns up here has no
                // high half before it on its line.
                return false;
            }
        }
    }
    return true;
}

} // namespace

TEST(WrapText, Cases)
{
    // Makes the formatter's work visible: in "  <ab>" the indent stands outside the brackets, so
    // it is added after formatting, and an empty line with no brackets shows that the formatter
    // was not called for it.
    const auto angle = [](const QString &s) { return QLatin1Char('<') + s + QLatin1Char('>'); };
    struct row {
        const char *name;
        QString text;
        int indent, width;
        LineFormatter formatter;
        QString expected;
    };
    // Each line holds width minus indent code units, but at least 10: indent 10 of width 12 leaves
    // 2, which is raised to 10, so "aaaaa bbbb" still fits. An indent that leaves no column
    // becomes 0, while 19 of 20 is kept. With 24 letters before an emoji, the pair fills units 25
    // and 26; a cut at 25 would split it, so the line ends at 24.
    const row rows[] = {
        {"empty text", "", 0, 25, {}, ""},
        {"LF paragraphs", "ab\ncd", 0, 25, {}, "ab\ncd"},
        {"CRLF as LF", "ab\r\ncd", 0, 25, {}, "ab\ncd"},
        {"CR alone dropped", "a\rb", 0, 25, {}, "ab"},
        {"empty paragraph has no indent", "ab\n\ncd", 4, 60, {}, "    ab\n\n    cd"},
        {"formatter and indent skip empty lines", "ab\n\ncd", 2, 20, angle, "  <ab>\n\n  <cd>"},
        {"one short word, indent 4", "word", 4, 60, {}, "    word"},
        {"width 0 wraps at 10", "aaaaa bbbb cc", 0, 0, {}, "aaaaa bbbb\ncc"},
        {"negative width wraps at 10", "aaaaa bbbb cc", 0, -7, {}, "aaaaa bbbb\ncc"},
        {"capacity at least 10", "aaaaa bbbb cc", 10, 12, {}, sp(10) + "aaaaa bbbb\n" + sp(10) + "cc"},
        {"negative indent is 0", "ab cd", -3, 20, {}, "ab cd"},
        {"indent above width is 0", "ab cd", 21, 20, {}, "ab cd"},
        {"indent leaving no column is 0", "ab cd", 20, 20, {}, "ab cd"},
        {"indent leaving one column kept", "ab cd", 19, 20, {}, sp(19) + "ab cd"},
        {"line of exactly the capacity", "aaaaaaaaaaaa bbbbbbbbbbbb", 0, 25, {}, "aaaaaaaaaaaa bbbbbbbbbbbb"},
        {"word that does not fit starts a line", rep("a", 20) + " bbbbbb", 0, 25, {}, rep("a", 20) + "\nbbbbbb"},
        {"65-character word", rep("x", 65), 0, 25, {}, rep("x", 25) + "\n" + rep("x", 25) + "\n" + rep("x", 15)},
        {"last piece takes further words", rep("a", 30) + " b", 0, 25, {}, rep("a", 25) + "\naaaaa b"},
        {"long word after a short one", "ab " + rep("c", 30), 0, 25, {}, "ab\n" + rep("c", 25) + "\nccccc"},
        {"runs of spaces survive", "a   b", 0, 25, {}, "a   b"},
        {"leading spaces survive", "  a", 0, 25, {}, "  a"},
        {"only spaces", "   ", 0, 25, {}, "   "},
        {"cut moved before a surrogate pair", rep("a", 24) + kEmoji + "bc", 0, 25, {},
         rep("a", 24) + "\n" + kEmoji + "bc"},
        {"pair ending at the cut stays", rep("a", 23) + kEmoji + "b", 0, 25, {}, rep("a", 23) + kEmoji + "\nb"},
        {"pairs only", rep(kEmoji, 15), 0, 25, {}, rep(kEmoji, 12) + "\n" + rep(kEmoji, 3)},
        {"%1 in the text stays", "%1 %2", 0, 25, {}, "%1 %2"},
    };
    // EXPECT_EQ does not stop the test, so one run reports every failing row, and the name tells
    // which one it was.
    for (const row &r : rows)
        EXPECT_EQ(wrapText(r.text, r.indent, r.width, r.formatter), r.expected) << r.name;
}

TEST(WrapText, LinesKeepWithinTheirColumns)
{
    // Indent 10, width 40 (the test details' comments): every line is 10
    // spaces and at most 30 further characters, and no word is lost.
    const QString text = QStringLiteral(
        "The device answered slowly on the second attempt, so the clerk retried the sale after "
        "reseating the cable; the receipt printed twice and the batch total was checked by hand "
        "against the payment server's report before closing.");
    const QString wrapped = wrapText(text, 10, 40);
    const QStringList lines = wrapped.split(QLatin1Char('\n'));
    // An ASSERT ends the test here if the text was not really wrapped; the checks in the loop
    // below need lines with content past column 10.
    ASSERT_GT(lines.size(), 5);
    QStringList words;
    for (const QString &line : lines) {
        EXPECT_TRUE(line.startsWith(sp(10))) << line.toStdString();
        EXPECT_LE(line.size() - 10, 30) << line.toStdString();
        // The space at which a line was broken must be dropped, not carried over behind the indent
        // of the next line.
        EXPECT_NE(line.at(10), QLatin1Char(' ')) << line.toStdString();
        words << line.mid(10).split(QLatin1Char(' '));
    }
    // The text has single spaces only, so joining the words with one space must give it back. A
    // blank left at the end of a line would show up here as an empty word and a doubled space.
    EXPECT_EQ(words.join(QLatin1Char(' ')), text);
}

TEST(WrapText, NeverSplitsASurrogatePair)
{
    // Every offset of a pair against every capacity from 10 to 30.
    for (int width = 10; width <= 30; width++) {
        for (int lead = 0; lead < 12; lead++) {
            // There is no space in this text, so each break is a forced cut. The leading letters
            // shift the pairs against the cut, and the "b" after each pair makes a repeat of three
            // units, so pairs meet the cut at different offsets.
            const QString text = rep("a", lead) + rep(kEmoji + "b", 20);
            const QString wrapped = wrapText(text, 0, width);
            EXPECT_TRUE(pairs_whole(wrapped)) << "width " << width << " lead " << lead;
            // Forced cuts may add line feeds but must not drop or reorder anything, so removing
            // the line feeds restores the input.
            EXPECT_EQ(QString(wrapped).remove(QLatin1Char('\n')), text) << "width " << width << " lead " << lead;
            for (const QString &line : wrapped.split(QLatin1Char('\n')))
                EXPECT_LE(line.size(), width) << "width " << width << " lead " << lead;
        }
    }
}

TEST(CenterLine, Cases)
{
    struct row {
        const char *name;
        QString text, expected;
    };
    // Each side gets half of the free columns, rounded down, so an odd remainder is lost and the
    // line may be 24 wide: "APPROVED" leaves 17 columns, 8 on each side. Text over 25 is wrapped
    // first and each line centred on its own.
    const row rows[] = {
        {"APPROVED: 24 columns", "APPROVED", sp(8) + "APPROVED" + sp(8)},
        {"empty: 24 spaces", "", sp(24)},
        {"exactly 25 unchanged", rep("z", 25), rep("z", 25)},
        {"23 characters", rep("y", 23), " " + rep("y", 23) + " "},
        {"trimmed first", "  \tabc \n", sp(11) + "abc" + sp(11)},
        {"25 after trimming", "  " + rep("q", 25) + "  ", rep("q", 25)},
        {"30-character name: two centred lines", "GREAT NORTHERN TRADING COMPANY",
         " GREAT NORTHERN TRADING \n" + sp(9) + "COMPANY" + sp(9)},
        {"pairs count two", rep(kEmoji, 3), sp(9) + rep(kEmoji, 3) + sp(9)},
        {"long run of pairs", rep(kEmoji, 15), rep(kEmoji, 12) + "\n" + sp(9) + rep(kEmoji, 3) + sp(9)},
        {"%1 stays", "%1", sp(11) + "%1" + sp(11)},
    };
    for (const row &r : rows)
        EXPECT_EQ(centerLine(r.text), r.expected) << r.name;
}

TEST(RightJustify, Cases)
{
    struct row {
        const char *name;
        QString text, expected;
    };
    // Wrapped lines are padded separately: "pay to the order of the" is 23 long and gets 2 spaces,
    // "bearer" is 6 long and gets 19.
    const row rows[] = {
        {"3 characters", "abc", sp(22) + "abc"},
        {"empty", "", sp(25)},
        {"exactly 25", rep("k", 25), rep("k", 25)},
        {"trimmed", " abc ", sp(22) + "abc"},
        {"30-character sentence", "pay to the order of the bearer",
         sp(2) + "pay to the order of the\n" + sp(19) + "bearer"},
    };
    for (const row &r : rows)
        EXPECT_EQ(rightJustify(r.text), r.expected) << r.name;
}

TEST(WrapLine, IsWrapTextAt25)
{
    EXPECT_EQ(wrapLine(rep("x", 65)), rep("x", 25) + "\n" + rep("x", 25) + "\n" + rep("x", 15));
    // Outer spaces stay, unlike in centerLine and rightJustify, which trim first.
    EXPECT_EQ(wrapLine("  keep  "), "  keep  ");
}

TEST(LabelValueLine, Cases)
{
    struct row {
        const char *name;
        QString label, value, expected;
    };
    // A label ending in a colon may touch its value, so 12 + 13 = 25 fits on one line. Other
    // labels need a space between, so 4 + 20 fits but 4 + 21 does not. What does not fit becomes
    // two right-justified lines.
    const row rows[] = {
        {"TIP", "TIP:", "$1.00", "TIP:" + sp(16) + "$1.00"},
        {"colon label meets a value at 25", "Merchant ID:", "1234567890123", "Merchant ID:1234567890123"},
        {"colon label over 25 wraps", "Merchant ID:", "12345678901234",
         sp(13) + "Merchant ID:\n" + sp(11) + "12345678901234"},
        {"plain label keeps a space at 24", "Lane", rep("v", 20), "Lane " + rep("v", 20)},
        {"plain label wraps at 25", "Lane", rep("v", 21), sp(21) + "Lane\n" + sp(4) + rep("v", 21)},
        {"both trimmed", "  TIP:  ", "  $1.00  ", "TIP:" + sp(16) + "$1.00"},
        {"empty value", "Time:", "", "Time:" + sp(20)},
        {"empty label and value", "", "", sp(25)},
        {"%1 in the label", "%1:", "%2", "%1:" + sp(20) + "%2"},
        {"pair counts two", "Pay:", rep(kEmoji, 10) + "x", "Pay:" + rep(kEmoji, 10) + "x"},
    };
    for (const row &r : rows)
        EXPECT_EQ(labelValueLine(r.label, r.value), r.expected) << r.name;
}

TEST(FormatAmounts, Cases)
{
    struct row {
        const char *name;
        QStringList amounts;
        QString expected;
    };
    // An entry that is not an amount adds 0 and does not spoil the rest of the sum. Dollars above
    // 2147483647 also count 0, yet their cents remain, so "2147483648.50" gives $0.50. The limit
    // is on the value and not on the number of digits, as the long run of zeros before a 1 shows.
    // The total itself must be held in more than 32 bits. QChar::isDigit() accepts the digits of
    // other scripts, so a check relying on it would fail those rows.
    const row rows[] = {
        {"whole, point-first and point-last", {"1.00", ".5", "2."}, "$3.50"},
        {"one and two fraction digits", {"12.5", "0.05"}, "$12.55"},
        {"none of them amounts", {"abc", "-1", "1.234", ""}, "$0.00"},
        {"empty list", {}, "$0.00"},
        {"point alone", {"."}, "$0.00"},
        {"two-digit fraction after the point", {".05"}, "$0.05"},
        {"leading zeros", {"007.07"}, "$7.07"},
        {"trimmed", {" \t12.5\n "}, "$12.50"},
        {"inner space", {"1 2"}, "$0.00"},
        {"sign", {"+5"}, "$0.00"},
        {"exponent", {"1e3"}, "$0.00"},
        {"two points", {"1.2.3"}, "$0.00"},
        {"comma", {"1,50"}, "$0.00"},
        {"other scripts' digits", {QString::fromUtf8("\xD9\xA1\xD9\xA2")}, "$0.00"},
        {"fullwidth digits", {QString::fromUtf8("\xEF\xBC\x91")}, "$0.00"},
        {"largest 32-bit dollars", {"2147483647"}, "$2147483647.00"},
        {"sum beyond 32-bit cents", {"1500000000", "1500000000.99"}, "$3000000000.99"},
        {"dollars beyond 32 bits count 0", {"2147483648"}, "$0.00"},
        {"only the long run counts 0", {"2147483648.50"}, "$0.50"},
        {"twenty digits", {"99999999999999999999"}, "$0.00"},
        {"leading zeros then a fit", {"00000000000000000001"}, "$1.00"},
    };
    for (const row &r : rows)
        EXPECT_EQ(formatAmounts(r.amounts), r.expected) << r.name;
    EXPECT_EQ(formatAmount("7"), "$7.00");
    EXPECT_EQ(formatAmount("x"), "$0.00");
}

TEST(FormatKeyValues, PadsKeysInOrder)
{
    QMap<QString, QString> map;
    // Inserted out of order on purpose: QMap iterates by key, so "a" comes first in the listing.
    // Keys are padded to the longest one, here 3 characters.
    map.insert("ccc", "3");
    map.insert("a", "1");
    EXPECT_EQ(formatKeyValues(map), "a   = 1\nccc = 3");
    EXPECT_EQ(formatKeyValues({}), "");
    // Place markers inside a value must come out untouched, which chained QString::arg() calls
    // would not guarantee.
    map.insert("b", "%1 = %2");
    EXPECT_EQ(formatKeyValues(map), "a   = 1\nb   = %1 = %2\nccc = 3");
}

TEST(FormatReportLine, Cases)
{
    struct row {
        const char *name;
        QString test;
        int status, width;
        QString expected;
    };
    // The tag with its leading spaces takes 11 columns and one space follows the name, so the dots
    // fill the rest: 72 - 6 - 1 - 11 = 54. At a name of 60 nothing is left for dots; a name of 70
    // is not cut, and the line grows to 82. A status without a tag leaves 72 - 6 - 2 = 64 dots
    // between two spaces.
    const row rows[] = {
        {"passed, width 72", "abcdef", 2, 72, "abcdef " + rep(".", 54) + "    Passed "},
        {"not run", "abcdef", 0, 72, "abcdef " + rep(".", 54) + "   *Not Run"},
        {"unknown", "abcdef", 1, 72, "abcdef " + rep(".", 54) + "  **Unknown"},
        {"failed", "abcdef", 3, 72, "abcdef " + rep(".", 54) + " ***Failed "},
        {"name of 70: no dots", rep("n", 70), 2, 72, rep("n", 70) + "     Passed "},
        {"unknown status: no tag", "abcdef", 7, 72, "abcdef " + rep(".", 64) + " "},
        {"negative status: no tag", "abcdef", -1, 72, "abcdef " + rep(".", 64) + " "},
        {"dots just vanish", rep("n", 60), 2, 72, rep("n", 60) + "  " + "   Passed "},
        {"%1 in the name", "%1", 2, 20, "%1 ...... " + QString("   Passed ")},
    };
    for (const row &r : rows)
        EXPECT_EQ(formatReportLine(r.test, r.status, r.width), r.expected) << r.name;
    // The four tags differ in text and stars but fill the same columns, so report lines end flush
    // whatever the status.
    for (int status = 0; status < 4; status++)
        EXPECT_EQ(formatReportLine("abcdef", status, 72).size(), 72) << status;
}
