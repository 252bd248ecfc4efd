/* Request and response maps saved as text: UTF-8, one pair per line, in
 * either of two layouts, line by line:
 *   - key=value, split at the first '=';
 *   - the client's own listing (formatKeyValues, as its log files keep a
 *     request and a response): the key padded with blanks, " = ", the value.
 *     A line is read so when it starts with a non-blank and its first '=' has
 *     a blank before it and a blank or the line's end after it: the key is
 *     what comes before that '=' less the blanks at its end, the value what
 *     comes after it less one blank.
 * A key never holds '=' (no writer puts one there), so a value may hold '='
 * and " = " in either layout. Lines end at LF, one CR before it is dropped;
 * lines without '=' are ignored, so a value is one line; keys are taken in
 * lower case, as the test client keys its maps, and a repeated key keeps its
 * last value. A byte-order mark at the start is skipped. */
#ifndef PRAVINETESTER_KV_FILE_H
#define PRAVINETESTER_KV_FILE_H

#include <QByteArray>
#include <QMap>
#include <QString>

/* Largest file read: far beyond any request or response. */
inline constexpr qint64 kKeyValueFileMax = 16 * 1024 * 1024;

/* Reads the text's pairs into *out (replacing its content). Text that is not
 * UTF-8 is refused: false, *out left empty and *error naming the first bad
 * line ("line 3 is not valid UTF-8"). */
bool parseKeyValueText(const QByteArray &data, QMap<QString, QString> *out, QString *error);

/* Why data, whose pairs parseKeyValueText read into map, is of neither
 * layout: it holds STX or ETX, as a frame sent on the wire does, or it has
 * lines but no pair whose key is a name (ASCII letters, digits and '_'), as
 * JSON, XML, CSV or a log has. A null string when it is of one of them, or
 * holds nothing but blanks, tabs and line ends after its byte-order mark
 * (the empty file's empty map). */
QString otherLayout(const QByteArray &data, const QMap<QString, QString> &map);

/* Reads the file at path as parseKeyValueText does. False with *error
 * (naming the path) when the file cannot be opened or read, is larger than
 * kKeyValueFileMax, is not UTF-8 or is of neither layout (otherLayout). */
bool readKeyValueFile(const QString &path, QMap<QString, QString> *out, QString *error);

#endif
