// Request maps and the texts made of them; see request_map.h.
#include "pravinetester/request_map.h"

#include <limits>

#include <QRandomGenerator>
#include <QStringList>

RequestMap maskedRequest(const RequestMap &request)
{
    RequestMap copy;
    for (auto it = request.cbegin(); it != request.cend(); ++it) {
        const bool hidden = it.key().compare(QLatin1String("p_b64data"), Qt::CaseInsensitive) == 0 ||
                            it.key().compare(QLatin1String("p_text"), Qt::CaseInsensitive) == 0;
        copy.insert(it.key(), hidden ? QString::fromLatin1(kRemovedValue) : it.value());
    }
    return copy;
}

RequestMap requestFromRows(const QList<QPair<QString, QString>> &rows)
{
    RequestMap request;
    // From the last row up, so that a row above replaces what a row below set.
    for (qsizetype i = rows.size() - 1; i >= 0; i--)
        request.insert(rows.at(i).first.toLower(), rows.at(i).second);
    return request;
}

bool parseYes(const QString &text)
{
    for (const char *word : {"yes", "y", "true", "t", "1"})
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QString newRequestNumber()
{
    return QString::number(QRandomGenerator::global()->bounded(std::numeric_limits<qint32>::max()));
}

QString preformattedHtml(const QString &text)
{
    return QStringLiteral("<pre>") + text.toHtmlEscaped() + QStringLiteral("</pre>");
}

QString resultText(const QString &requestListing, const QString &responseListing, const QString &receipt)
{
    QStringList lines{QStringLiteral("--- REQUEST ---"), requestListing, QString(), QStringLiteral("--- RESPONSE ---"),
                      responseListing};
    if (!receipt.isEmpty())
        lines << QString() << QStringLiteral("--- Example Receipt ---") << receipt;
    return lines.join(QLatin1Char('\n'));
}

QString paragraphToolTip(const QString &text)
{
    if (text.isEmpty())
        return QString();
    QString plain = text;
    plain.remove(QLatin1Char('\r'));
    QString html;
    for (const QString &line : plain.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty())
            continue;
        html += QStringLiteral("<p>") + line.toHtmlEscaped() + QStringLiteral("</p>");
    }
    return html;
}
