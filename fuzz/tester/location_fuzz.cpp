// Location texts ("host:port") as a user or a profile may give them: any
// bytes, read as UTF-8. An accepted location names a host and a port in
// 1..65535 that its own last ':' and digits spell out; a refused one is
// told apart by the result alone, never by a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "pravinetester/location.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QString host = QStringLiteral("unset");
    quint16 port = 7;
    const bool ok = parseLocation(text, &host, &port);
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        // Nothing written without a colon.
        if (ok || host != QLatin1String("unset") || port != 7)
            abort();
        return 0;
    }
    if (!ok)
        return 0;
    const QString digits = text.mid(colon + 1);
    bool read = false;
    const uint value = digits.toUInt(&read, 10);
    if (host.isEmpty() || port == 0 || !read || value != port || digits.size() > 5)
        abort();
    for (QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            abort();
    // The host is the text before the colon, brackets and all but the
    // outer pair.
    const QString before = text.left(colon);
    if (host != before && QStringLiteral("[%1]").arg(host) != before)
        abort();
    return 0;
}
