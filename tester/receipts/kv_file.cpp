// Key=value text files: the saved request and response of one result.
#include "pravinetester/kv_file.h"

#include <QFile>
#include <QStringDecoder>

namespace {

// The decoded line, or a null string when the bytes are not UTF-8 (Qt's
// decoder flags overlong forms, encoded surrogates and truncated sequences).
QString decode_line(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return QString();
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

bool parseKeyValueText(const QByteArray &data, QMap<QString, QString> *out, QString *error)
{
    out->clear();
    QByteArrayView rest(data);
    if (rest.startsWith("\xEF\xBB\xBF"))
        rest = rest.sliced(3);
    QMap<QString, QString> map;
    qsizetype number = 0;
    while (!rest.isEmpty()) {
        number++;
        const qsizetype lf = rest.indexOf('\n');
        QByteArrayView line = lf < 0 ? rest : rest.first(lf);
        rest = lf < 0 ? QByteArrayView() : rest.sliced(lf + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        const QString text = decode_line(line);
        if (text.isNull()) {
            *error = QStringLiteral("line %1 is not valid UTF-8").arg(number);
            return false;
        }
        const qsizetype eq = text.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        map.insert(text.left(eq).toLower(), text.mid(eq + 1));
    }
    *out = map;
    return true;
}

bool readKeyValueFile(const QString &path, QMap<QString, QString> *out, QString *error)
{
    out->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    // Read up to one byte past the limit, in pieces until the end, so that a
    // pipe (whose size nobody knows) and a file that grows while read are
    // measured too.
    QByteArray data;
    while (data.size() <= kKeyValueFileMax) {
        const QByteArray piece = file.read(kKeyValueFileMax + 1 - data.size());
        if (piece.isEmpty())
            break;
        data += piece;
    }
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    if (data.size() > kKeyValueFileMax) {
        *error = QStringLiteral("%1: larger than %2 bytes").arg(path, QString::number(kKeyValueFileMax));
        return false;
    }
    QString why;
    if (!parseKeyValueText(data, out, &why)) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}
