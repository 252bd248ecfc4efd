// Lets GoogleTest print Qt strings in failure messages (as UTF-8, with line
// ends shown as \n so that receipt lines stay readable).
#ifndef TESTS_TESTER_QSTRING_PRINT_H
#define TESTS_TESTER_QSTRING_PRINT_H

#include <ostream>

#include <QString>
#include <QStringList>

inline void PrintTo(const QString &s, std::ostream *os)
{
    QString shown = s;
    shown.replace(QLatin1Char('\n'), QStringLiteral("\\n\n"));
    *os << "\"" << shown.toStdString() << "\"";
}

inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << "{";
    for (const QString &s : l) {
        PrintTo(s, os);
        *os << ",\n";
    }
    *os << "}";
}

#endif
