// Log file names and their numbering; see log_files.h.
#include "pravinetester/log_files.h"

#include <QRegularExpression>

const QStringList &logSuffixes()
{
    static const QStringList suffixes{QStringLiteral("_req"), QStringLiteral("_rsp"), QStringLiteral("_rct"),
                                      QStringLiteral("_kvx"), QStringLiteral("_lkd")};
    return suffixes;
}

QString logFileName(const QString &dir, const QString &identifier, const QString &suffix)
{
    return QStringLiteral("%1/%2%3.txt").arg(dir, identifier, suffix);
}

quint64 nextLogCounter(const QStringList &names)
{
    static const QRegularExpression numbered(QStringLiteral("^([0-9]+)(_req|_rsp|_rct|_kvx|_lkd).txt$"));
    quint64 highest = 0;
    for (const QString &name : names) {
        const QRegularExpressionMatch m = numbered.match(name);
        if (!m.hasMatch())
            continue;
        bool ok = false;
        const int n = m.captured(1).toInt(&ok);
        if (ok && n > 0 && static_cast<quint64>(n) > highest)
            highest = static_cast<quint64>(n);
    }
    return highest + 1;
}

bool isSafeFileName(const QString &text)
{
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String(".."))
        return false;
    for (QChar c : text)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    return true;
}
