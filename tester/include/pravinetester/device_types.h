/* The device type the test client puts into p_devicetype: a type's name
 * ("ingenico_rba"), however the tester named it. The type box offers the
 * types by model text ("Ingenico RBA 14+") with the name as the item's data;
 * a type given on the command line or kept in a profile may be either, and
 * is matched against those offers before anything is sent, so that the
 * request always carries the name and never another type's. */
#ifndef PRAVINETESTER_DEVICE_TYPES_H
#define PRAVINETESTER_DEVICE_TYPES_H

#include <QList>
#include <QString>

struct DeviceTypeChoice {
    QString name;  // "ingenico_rba": what the request carries
    QString model; // "Ingenico RBA 14+": what the type box shows
};

/* The types the middleware drives but leaves out of its devicetypes list
 * (the Ingenico TCPX), for the connectivity word of that list ("SERIAL",
 * "HID", ...; compared ignoring case). */
QList<DeviceTypeChoice> unlistedDeviceTypes(const QString &connectivityWord);

/* The connectivity word of a connectivity item's data ("SER:" -> "SERIAL",
 * "HID:" -> "HID", "BT:" -> "BLUETOOTH", "IP:" -> "IP", "IPCLIENT:" ->
 * "IPCLIENT"); "" for any other. */
QString connectivityWord(const QString &connectivityData);

/* The index of the choice that typed names: by its name or its model text,
 * ignoring case and outer blanks; -1 when none does (an empty text names
 * none). */
int findDeviceType(const QList<DeviceTypeChoice> &choices, const QString &typed);

/* The error shown when typed names none of the choices offered for the
 * connectivity (its display text, "Serial"): it lists every choice as
 * "name (model)", one a line, indented by two blanks. */
QString unknownDeviceTypeText(const QString &typed, const QString &connectivity,
                              const QList<DeviceTypeChoice> &choices);

#endif
