/* The numbered log files of the test client: one set per result, named
 * "<dir>/<identifier><suffix>.txt" with the identifier a counter, a test's
 * name or a prefix the tester chose. */
#ifndef PRAVINETESTER_LOG_FILES_H
#define PRAVINETESTER_LOG_FILES_H

#include <QString>
#include <QStringList>

/* The five suffixes in their fixed order: request, response, receipt, the
 * payment server's log, the device library's log. Walked in this order by
 * every rename and delete. */
const QStringList &logSuffixes();

/* "%1/%2%3.txt" of dir, identifier and suffix. */
QString logFileName(const QString &dir, const QString &identifier, const QString &suffix);

/* The number of the next log set after the files named in names (file names
 * without directory): 1 + the highest number N of a name matching, case
 * sensitively, "^([0-9]+)(_req|_rsp|_rct|_kvx|_lkd).txt$" (the dot stands for
 * any one character, as it always did), N read as a signed 32-bit number (0
 * when it does not fit); 1 when none matches. */
quint64 nextLogCounter(const QStringList &names);

/* Whether text may name a file inside a directory as the first part of its
 * name (a rename prefix, a test name): not empty, not "." or "..", and
 * without '/', '\\' or control characters, so that it can never point
 * outside the directory or into a name the file system treats specially. */
bool isSafeFileName(const QString &text);

/* Makes the log directory dir with its missing parents, as a tester names
 * one that is not there yet, and checks that files can be written in it:
 * "" when they can (also for an empty dir, which turns log files off), else
 * why not ("Log folder X cannot be made: a part of its path is a file").
 * Called before anything is sent, so that no answer goes unrecorded. */
QString makeLogDir(const QString &dir);

#endif
