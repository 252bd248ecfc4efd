// Log file names and their numbering; see log_files.h.
#include "pravinetester/log_files.h"

#include <QFile>
#include <QRegularExpression>

#include "kstd/fs.h"

// The list is built once and the reference stays valid for the whole run. nextLogCounter spells
// the same five suffixes in its pattern, so the two must change together.
const QStringList &logSuffixes()
{
    static const QStringList suffixes{QStringLiteral("_req"), QStringLiteral("_rsp"), QStringLiteral("_rct"),
                                      QStringLiteral("_kvx"), QStringLiteral("_lkd")};
    return suffixes;
}

// The three-argument arg() fills all places in one pass, so a "%2" inside dir stays as it is.
// "/logs", "7" and "_req" give "/logs/7_req.txt".
QString logFileName(const QString &dir, const QString &identifier, const QString &suffix)
{
    return QStringLiteral("%1/%2%3.txt").arg(dir, identifier, suffix);
}

// With "3_req.txt", "12_rsp.txt" and "notes.txt" the result is 13; with no numbered name it is 1.
quint64 nextLogCounter(const QStringList &names)
{
    static const QRegularExpression numbered(QStringLiteral("^([0-9]+)(_req|_rsp|_rct|_kvx|_lkd).txt$"));
    quint64 highest = 0;
    for (const QString &name : names) {
        const QRegularExpressionMatch m = numbered.match(name);
        if (!m.hasMatch())
            continue;
        bool ok = false;
        // A number too large for an int fails to convert and is passed over.
        const int n = m.captured(1).toInt(&ok);
        if (ok && n > 0 && static_cast<quint64>(n) > highest)
            highest = static_cast<quint64>(n);
    }
    return highest + 1;
}

// Keeps the text to a single path component. Blanks and other leading dots are allowed.
bool isSafeFileName(const QString &text)
{
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String(".."))
        return false;
    for (QChar c : text)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    return true;
}

// Returns "" on success and also for an empty dir, which means no folder is wanted.
QString makeLogDir(const QString &dir)
{
    if (dir.isEmpty())
        return QString();
    const QByteArray path = QFile::encodeName(dir);
    const int rc = K_fs_mkdir_p(path.constData(), 0777);
    if (rc != K_OK) {
        const QString why =
            rc == K_EEXIST ? QStringLiteral("a part of its path is a file") : QString::fromUtf8(K_strerror(rc));
        return QStringLiteral("Log folder %1 cannot be made: %2").arg(dir, why);
    }
    if (!K_fs_writable(path.constData()))
        return QStringLiteral("Log folder %1 cannot be written to").arg(dir);
    return QString();
}
