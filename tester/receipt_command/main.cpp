// pravinetester-receipt: prints the example receipt of one result, built
// from its request and response saved as key=value lines or as the test
// client's own listings (its _req and _rsp log files), exactly as the test
// client builds it.
//
// Exit codes: 0 printed; 1 the receipt could not be written out; 2 bad
// usage, or a file that cannot be read or is of neither layout (a receipt
// made of nothing it read would print as a declined sale).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "pravinetester/kv_file.h"
#include "pravinetester/receipt.h"

namespace {

const char kUsage[] = "Usage: pravinetester-receipt REQ.kv RSP.kv [--now 'YYYY-MM-DD HH:MM:SS']\n"
                      "Prints the example receipt of a request and its response, each a UTF-8\n"
                      "file of key=value lines or of \"key = value\" lines as the test client\n"
                      "saves them. --now is the current time (local time) for a response that\n"
                      "carries no time of its own; default: the clock.\n";

void complain(const QString &what)
{
    std::fprintf(stderr, "pravinetester-receipt: %s\n", what.toLocal8Bit().constData());
}

int bad_usage(const QString &what)
{
    complain(what);
    std::fputs(kUsage, stderr);
    return 2;
}

// "YYYY-MM-DD HH:MM:SS" as a local time; invalid when it names no date, or
// a local time the clock skips.
QDateTime local_time(const QString &text)
{
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{4})-([0-9]{2})-([0-9]{2}) "
                                                           "([0-9]{2}):([0-9]{2}):([0-9]{2})")));
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return {};
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::LocalTime);
}

} // namespace

int main(int argc, char **argv)
{
    QStringList files;
    QString now_text;
    bool have_now = false;
    bool options = true;
    for (int i = 1; i < argc; i++) {
        const QString arg = QFile::decodeName(argv[i]);
        if (options && arg == QLatin1String("--")) {
            options = false;
        } else if (options && (arg == QLatin1String("--help") || arg == QLatin1String("-h"))) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (options && (arg == QLatin1String("--now") || arg.startsWith(QLatin1String("--now=")))) {
            if (have_now)
                return bad_usage(QStringLiteral("--now given twice"));
            if (arg == QLatin1String("--now")) {
                if (++i == argc)
                    return bad_usage(QStringLiteral("--now needs a value"));
                now_text = QString::fromLocal8Bit(argv[i]);
            } else {
                now_text = arg.mid(6);
            }
            have_now = true;
        } else if (options && arg.size() > 1 && arg.startsWith(QLatin1Char('-'))) {
            return bad_usage(QStringLiteral("unknown option %1").arg(arg));
        } else {
            files << arg;
        }
    }
    if (files.size() != 2)
        return bad_usage(QStringLiteral("expected a request file and a response file"));

    QDateTime now;
    if (have_now) {
        now = local_time(now_text);
        if (!now.isValid())
            return bad_usage(QStringLiteral("--now '%1' is not a local time as YYYY-MM-DD HH:MM:SS").arg(now_text));
    } else {
        now = QDateTime::currentDateTime();
    }

    QMap<QString, QString> request, response;
    QString error;
    if (!readKeyValueFile(files.at(0), &request, &error) || !readKeyValueFile(files.at(1), &response, &error)) {
        complain(error);
        return 2;
    }

    const QByteArray text = buildReceipt(request, response, now).toUtf8() + '\n';
    const size_t written = std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    if (written != size_t(text.size()) || std::fflush(stdout) != 0) {
        complain(QStringLiteral("cannot write the receipt: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return 1;
    }
    return 0;
}
