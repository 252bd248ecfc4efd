// The text helpers of receipts, listings and the test report. Widths count
// UTF-16 code units; formats are filled by concatenation, so a "%1" inside a
// value is printed as it stands.
#include "pravinetester/receipt_text.h"

#include <limits>

#include "receipt_amounts.h"

namespace {

// A cut of a word at position at must not leave the high half of a surrogate
// pair at the end of one piece and its low half at the start of the next.
qsizetype safe_cut(const QString &word, qsizetype at)
{
    if (at > 0 && at < word.size() && word.at(at - 1).isHighSurrogate() && word.at(at).isLowSurrogate())
        return at - 1;
    return at;
}

void wrap_paragraph(const QString &paragraph, qsizetype capacity, const QString &indent,
                    const LineFormatter &formatter, QStringList &out)
{
    QStringList words = paragraph.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    QStringList line;
    qsizetype used = 0; // lengths of the line's words plus one per word
    for (qsizetype i = 0; i < words.size(); i++) {
        const qsizetype full = words.at(i).size();
        if (full > capacity) {
            // capacity is at least 10, so a cut is never at 0.
            const qsizetype cut = safe_cut(words.at(i), capacity);
            words.insert(i + 1, words.at(i).mid(cut));
            words[i].truncate(cut);
        }
        line.append(words.at(i));
        bool ends = true;
        if (i + 1 < words.size()) {
            // A cut word counts with its whole length, so its pieces stand alone.
            used += full + 1;
            ends = used + words.at(i + 1).size() > capacity;
        }
        if (!ends)
            continue;
        const QString joined = line.join(QLatin1Char(' '));
        if (joined.isEmpty())
            out.append(QString());
        else
            out.append(indent + (formatter ? formatter(joined) : joined));
        line.clear();
        used = 0;
    }
}

} // namespace

QString wrapText(const QString &text, int indent, int width, const LineFormatter &formatter)
{
    if (width < 1)
        width = 10;
    if (indent < 0 || indent > width || width - indent < 1)
        indent = 0;
    const qsizetype capacity = qMax(width - indent, 10);
    const QString pad(indent, QLatin1Char(' '));

    QString plain = text;
    plain.remove(QLatin1Char('\r'));
    QStringList out;
    const QStringList paragraphs = plain.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &paragraph : paragraphs)
        wrap_paragraph(paragraph, capacity, pad, formatter, out);
    return out.join(QLatin1Char('\n'));
}

QString centerLine(const QString &text)
{
    const QString t = text.trimmed();
    if (t.size() > kReceiptColumns)
        return wrapText(t, 0, kReceiptColumns, centerLine);
    const QString side((kReceiptColumns - t.size()) / 2, QLatin1Char(' '));
    return side + t + side;
}

QString rightJustify(const QString &text)
{
    const QString t = text.trimmed();
    if (t.size() > kReceiptColumns)
        return wrapText(t, 0, kReceiptColumns, rightJustify);
    return QString(kReceiptColumns - t.size(), QLatin1Char(' ')) + t;
}

QString wrapLine(const QString &text)
{
    return wrapText(text, 0, kReceiptColumns);
}

QString labelValueLine(const QString &label, const QString &value)
{
    const QString l = label.trimmed();
    const QString v = value.trimmed();
    const qsizetype n = l.size() + v.size();
    const bool colon = l.endsWith(QLatin1Char(':'));
    if ((colon && n <= kReceiptColumns) || (!colon && n <= kReceiptColumns - 1))
        return l + QString(kReceiptColumns - n, QLatin1Char(' ')) + v;
    return wrapText(l + QLatin1Char(' ') + v, 0, kReceiptColumns, rightJustify);
}

QString formatAmounts(const QStringList &amounts)
{
    // Each entry adds at most about 2^37.6 cents: the sum stays far inside
    // 64 bits for any list that fits in memory.
    qint64 sum = 0;
    for (const QString &amount : amounts)
        sum += receipt_amounts::cents_of(amount);
    return QLatin1Char('$') + receipt_amounts::text_of(sum);
}

QString formatAmount(const QString &amount)
{
    return formatAmounts(QStringList{amount});
}

QString formatKeyValues(const QMap<QString, QString> &map)
{
    qsizetype width = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        width = qMax(width, it.key().size());
    QStringList lines;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        lines.append(it.key() + QString(width - it.key().size(), QLatin1Char(' ')) + QStringLiteral(" = ") +
                     it.value());
    return lines.join(QLatin1Char('\n'));
}

QString formatReportLine(const QString &name, int status, int width)
{
    static const char *const tags[] = {"  *Not Run", " **Unknown", "   Passed ", "***Failed "};
    const QString tag = status >= 0 && status < 4 ? QString::fromLatin1(tags[status]) : QString();
    const qint64 dots = qint64(width) - (qint64(name.size()) + tag.size() + 2);
    return name + QLatin1Char(' ') + QString(dots > 0 ? dots : 0, QLatin1Char('.')) + QLatin1Char(' ') + tag;
}

namespace receipt_amounts {

namespace {

// A run of ASCII digits as a signed 32-bit number; 0 when it does not fit.
qint64 digit_run(QStringView digits)
{
    qint64 v = 0;
    for (QChar c : digits) {
        v = v * 10 + (c.unicode() - '0');
        if (v > std::numeric_limits<qint32>::max())
            return 0;
    }
    return v;
}

bool is_digit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

} // namespace

qint64 cents_of(const QString &amount, bool *is_amount)
{
    if (is_amount)
        *is_amount = false;
    const QString t = amount.trimmed();
    if (t.isEmpty())
        return 0;
    // Digits, at most one point, at most two digits after it (ASCII digits
    // only: other scripts' digits are no amount).
    qsizetype point = -1;
    for (qsizetype i = 0; i < t.size(); i++) {
        if (t.at(i) == QLatin1Char('.') && point < 0)
            point = i;
        else if (!is_digit(t.at(i)))
            return 0;
    }
    if (point >= 0 && t.size() - point - 1 > 2)
        return 0;
    if (is_amount)
        *is_amount = true;

    const QStringView v(t);
    if (point < 0)
        return digit_run(v) * 100;
    const QStringView whole = v.left(point);
    const QStringView fraction = v.mid(point + 1);
    qint64 cents = digit_run(whole) * 100;
    if (fraction.size() == 1)
        cents += digit_run(fraction) * 10;
    else if (fraction.size() == 2)
        cents += digit_run(fraction);
    return cents;
}

QString text_of(qint64 cents)
{
    // The magnitude as unsigned, so that the most negative value is no trap.
    const bool negative = cents < 0;
    const quint64 magnitude = negative ? 0 - quint64(cents) : quint64(cents);
    return (negative ? QStringLiteral("-") : QString()) + QString::number(magnitude / 100) +
           QLatin1Char('.') + QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
}

} // namespace receipt_amounts
