// The command line of pravinetester, shared with the test tools that drive
// its window: the options parsed into a hash of long name to value, the
// informational options answered, and a bad command line refused, each with
// its exit code.
#ifndef PRAVINETESTER_OPTIONS_H
#define PRAVINETESTER_OPTIONS_H

#include <QHash>
#include <QString>

struct CommandLine {
    QHash<QString, QString> options; // string options by long name
    bool done = false;               // answered without a window: exit with exitCode
    int exitCode = 0;
};

// Parses argv; prints the help, the profile list or the error itself.
CommandLine parseCommandLine(int argc, char **argv);

#endif
