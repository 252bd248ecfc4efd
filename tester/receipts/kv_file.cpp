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

// The pair of a line whose first '=' is at eq. The client's listing pads
// its keys to one column, so a key's own blanks at its end cannot be told
// from the padding: no key the middleware or the client uses has any.
void split_pair(const QString &line, qsizetype eq, QString *key, QString *value)
{
    const QChar blank(QLatin1Char(' '));
    const bool listing = eq >= 2 && line.at(0) != blank && line.at(eq - 1) == blank &&
                         (eq + 1 == line.size() || line.at(eq + 1) == blank);
    if (!listing) {
        *key = line.left(eq);
        *value = line.mid(eq + 1);
        return;
    }
    qsizetype end = eq - 1;
    while (line.at(end - 1) == blank)
        end--;
    *key = line.left(end);
    *value = eq + 2 < line.size() ? line.mid(eq + 2) : QString();
}

bool is_name(const QString &key)
{
    for (QChar c : key) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'))
            return false;
    }
    return !key.isEmpty();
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
        QString key, value;
        split_pair(text, eq, &key, &value);
        map.insert(key.toLower(), value);
    }
    *out = map;
    return true;
}

QString otherLayout(const QByteArray &data, const QMap<QString, QString> &map)
{
    // The client refuses STX and ETX in what it sends and the middleware's
    // frame writer replaces them in what it answers, so no saved request or
    // response holds one: a text that does is a frame as captured, whose
    // first line would read as a key nobody looks up.
    const qsizetype stx = data.indexOf('\x02'), etx = data.indexOf('\x03');
    if (stx >= 0 || etx >= 0)
        return QStringLiteral("holds %1, a byte of a frame as sent on the wire: not key=value lines")
            .arg(QLatin1String(etx < 0 || (stx >= 0 && stx < etx) ? "STX" : "ETX"));
    for (auto it = map.keyBegin(); it != map.keyEnd(); ++it)
        if (is_name(*it))
            return QString();
    QByteArrayView rest(data);
    if (rest.startsWith("\xEF\xBB\xBF"))
        rest = rest.sliced(3);
    for (const char c : rest)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return QStringLiteral("no line is a key=value pair, nor a \"key = value\" line of the client's listing");
    return QString();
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
    if (!parseKeyValueText(data, out, &why) || !(why = otherLayout(data, *out)).isNull()) {
        out->clear();
        *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    return true;
}
