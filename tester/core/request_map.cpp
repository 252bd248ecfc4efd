// Request maps and the texts made of them; see request_map.h.
#include "pravinetester/request_map.h"

#include <limits>

#include <QRandomGenerator>
#include <QStringList>

namespace {

// Whole names are compared, ignoring case: "PIN" matches "pin", but "pinpad" does not.
bool one_of(const QString &key, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (key.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A card number shown as the payment server masks it (all but the last four
// digits replaced) may stay; one with more digits in clear may not.
bool clear_card_number(const QString &value)
{
    // Counts digits anywhere in the value: "************1234" has 4 and stays, a full 16-digit
    // number is hidden.
    int digits = 0;
    for (QChar c : value)
        digits += c >= QLatin1Char('0') && c <= QLatin1Char('9');
    return digits > 4;
}

// "account" is judged by its value, the other keys by name alone, so even an empty "cvv" is
// replaced. A new sensitive key has to be added to this list.
bool secret(const QString &key, const QString &value)
{
    if (key.compare(QLatin1String("account"), Qt::CaseInsensitive) == 0)
        return clear_card_number(value);
    return one_of(key, {"password", "p_sharedsecret", "trackdata", "track1", "track2", "cvv", "cvv2", "pin",
                        "pinblock", "ksn", "tpk", "tak", "mac", "macdata", "keyblock"});
}

} // namespace

// Keys are all kept, so a reader still sees that a removed value was present.
RequestMap redactedMap(const RequestMap &map)
{
    RequestMap copy;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        copy.insert(it.key(), secret(it.key(), it.value()) ? QString::fromLatin1(kRemovedValue) : it.value());
    return copy;
}

// Hides what redactedMap hides and also the "p_b64data" and "p_text" contents. The request passed
// in is not changed, so it can still be sent.
RequestMap maskedRequest(const RequestMap &request)
{
    RequestMap copy;
    for (auto it = request.cbegin(); it != request.cend(); ++it) {
        const bool hidden = one_of(it.key(), {"p_b64data", "p_text"}) || secret(it.key(), it.value());
        copy.insert(it.key(), hidden ? QString::fromLatin1(kRemovedValue) : it.value());
    }
    return copy;
}

// Keys are lowered first, so "Amount" = 5 above "amount" = 9 gives one entry, amount = 5.
RequestMap requestFromRows(const QList<QPair<QString, QString>> &rows)
{
    RequestMap request;
    // From the last row up, so that a row above replaces what a row below set.
    for (qsizetype i = rows.size() - 1; i >= 0; i--)
        request.insert(rows.at(i).first.toLower(), rows.at(i).second);
    return request;
}

// Blanks are not trimmed, and any other text, the empty one included, counts as no.
bool parseYes(const QString &text)
{
    for (const char *word : {"yes", "y", "true", "t", "1"})
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString newRequestNumber()
{
    // bounded() excludes its limit, so the number lies between 0 and 2147483646 and fits a signed
    // 32-bit integer.
    return QString::number(QRandomGenerator::global()->bounded(std::numeric_limits<qint32>::max()));
}

// Escaping comes first, so a "<" in the text is shown and not read as markup.
QString preformattedHtml(const QString &text)
{
    return QStringLiteral("<pre>") + text.toHtmlEscaped() + QStringLiteral("</pre>");
}

QString resultText(const QString &requestListing, const QString &responseListing, const QString &receipt)
{
    QStringList lines{QStringLiteral("--- REQUEST ---"), requestListing, QString(), QStringLiteral("--- RESPONSE ---"),
                      responseListing};
    // Without a receipt its heading is left out too. The empty string makes a blank line in the
    // join.
    if (!receipt.isEmpty())
        lines << QString() << QStringLiteral("--- Example Receipt ---") << receipt;
    return lines.join(QLatin1Char('\n'));
}

QString paragraphToolTip(const QString &text)
{
    if (text.isEmpty())
        return QString();
    QString plain = text;
    // Turns CRLF line ends into plain LF: "a\r\n\r\nb" gives two paragraphs, a and b.
    plain.remove(QLatin1Char('\r'));
    QString html;
    for (const QString &line : plain.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty())
            continue;
        html += QStringLiteral("<p>") + line.toHtmlEscaped() + QStringLiteral("</p>");
    }
    return html;
}
