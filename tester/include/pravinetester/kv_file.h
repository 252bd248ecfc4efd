/* Request and response maps saved as text: UTF-8, one key=value per line.
 * Lines end at LF, one CR before it is dropped; a line is split at its first
 * '='; lines without '=' are ignored; keys are taken in lower case, as the
 * test client keys its maps, and a repeated key keeps its last value. A
 * byte-order mark at the start is skipped. */
#ifndef PRAVINETESTER_KV_FILE_H
#define PRAVINETESTER_KV_FILE_H

#include <QByteArray>
#include <QMap>
#include <QString>

/* Largest file read: far beyond any request or response. */
inline constexpr qint64 kKeyValueFileMax = 16 * 1024 * 1024;

/* Reads key=value text into *out (replacing its content). Text that is not
 * UTF-8 is refused: false, *out left empty and *error naming the first bad
 * line ("line 3 is not valid UTF-8"). */
bool parseKeyValueText(const QByteArray &data, QMap<QString, QString> *out, QString *error);

/* Reads the file at path as parseKeyValueText does. False with *error when
 * the file cannot be opened or read, is larger than kKeyValueFileMax, or is
 * not UTF-8 (the message names the path). */
bool readKeyValueFile(const QString &path, QMap<QString, QString> *out, QString *error);

#endif
