// Splitting "host:port" at its last colon; see location.h.
#include "pravinetester/location.h"

namespace {

// 1 to 5 ASCII digits up to 65535; false for anything else.
bool read_port(QStringView digits, quint16 *port)
{
    if (digits.isEmpty() || digits.size() > 5)
        return false;
    quint32 value = 0;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + static_cast<quint32>(c.unicode() - '0');
    }
    if (value > 65535)
        return false;
    *port = static_cast<quint16>(value);
    return true;
}

} // namespace

bool parseLocation(const QString &text, QString *host, quint16 *port)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    quint16 number = 0;
    const bool read = read_port(QStringView(text).mid(colon + 1), &number);
    QString h = text.left(colon);
    // An IPv6 address is written in brackets so that its own colons do not
    // take the port's place; the connection wants the address alone.
    if (h.size() >= 2 && h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    *host = h;
    *port = read ? number : 0;
    return read && !host->isEmpty() && *port != 0;
}
