// The device type named on the command line or in a profile, matched to the
// type's name; see device_types.h.
#include "pravinetester/device_types.h"

#include <QStringList>

QList<DeviceTypeChoice> unlistedDeviceTypes(const QString &connectivityWord)
{
    // The middleware's devicetypes list has no row for TCPX terminals,
    // which it drives over a serial line only.
    if (connectivityWord.compare(QLatin1String("SERIAL"), Qt::CaseInsensitive) == 0)
        return {{QStringLiteral("ingenico_tcpx"), QStringLiteral("Ingenico TCPX")}};
    return {};
}

QString connectivityWord(const QString &connectivityData)
{
    static const char *const words[][2] = {
        {"HID:", "HID"}, {"SER:", "SERIAL"}, {"BT:", "BLUETOOTH"}, {"IP:", "IP"}, {"IPCLIENT:", "IPCLIENT"}};
    for (const auto &w : words)
        if (connectivityData.compare(QLatin1String(w[0]), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(w[1]);
    return QString();
}

int findDeviceType(const QList<DeviceTypeChoice> &choices, const QString &typed)
{
    const QString text = typed.trimmed();
    if (text.isEmpty())
        return -1;
    for (int i = 0; i < choices.size(); i++)
        if (choices[i].name.compare(text, Qt::CaseInsensitive) == 0 ||
            choices[i].model.compare(text, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

QString unknownDeviceTypeText(const QString &typed, const QString &connectivity,
                              const QList<DeviceTypeChoice> &choices)
{
    // One choice a line: the list is as long as pravine's, and a window or
    // a terminal shows a line of it whole.
    QString named;
    for (const DeviceTypeChoice &c : choices)
        named += QStringLiteral("\n  %1 (%2)").arg(c.name, c.model);
    return QStringLiteral("Error: Unknown device type \"%1\" for %2: give a type's name or its model, one of:%3")
        .arg(typed, connectivity, named.isEmpty() ? QStringLiteral(" none is offered") : named);
}
