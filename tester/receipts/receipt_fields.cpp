// The date and the account number of a receipt.
#include "receipt_fields.h"

#include <limits>

namespace receipt_fields {

namespace {

bool all_digits(const QString &s)
{
    for (QChar c : s)
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    return !s.isEmpty();
}

int two_digits(const QString &s, int at)
{
    return (s.at(at).unicode() - '0') * 10 + (s.at(at + 1).unicode() - '0');
}

// The host's MMddyyHHmmss, the year in this century. Only the fields are
// printed again, so they are kept as they stand (no time zone applies).
QDateTime host_time(const QString &ts)
{
    if (ts.size() != 12 || !all_digits(ts))
        return {};
    const QDate date(2000 + two_digits(ts, 4), two_digits(ts, 0), two_digits(ts, 2));
    const QTime time(two_digits(ts, 6), two_digits(ts, 8), two_digits(ts, 10));
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

// Unix seconds in local time. Text that is not all ASCII digits, and a
// number beyond 64 bits, count as 0; a time too far out for a date gives
// none.
QDateTime unix_time(const QString &ts)
{
    qint64 secs = 0;
    if (all_digits(ts)) {
        for (QChar c : ts) {
            const int d = c.unicode() - '0';
            if (secs > (std::numeric_limits<qint64>::max() - d) / 10) {
                secs = 0;
                break;
            }
            secs = secs * 10 + d;
        }
    }
    return QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime);
}

} // namespace

Map with_receipt_keys(const Map &response)
{
    Map out = response;
    const char *const names[][2] = {{"rcpt_emv_name", "rcpt_emv_appname"}, {"batch", "batchnum"}};
    for (const auto &[own, passed_on] : names)
        if (!has(out, own) && has(out, passed_on))
            out.insert(QLatin1String(own), value(out, passed_on));
    return out;
}

QString date_time(const Map &response, const QDateTime &now)
{
    QDateTime when;
    if (has(response, "rcpt_host_ts"))
        when = host_time(value(response, "rcpt_host_ts"));
    else if (has(response, "timestamp"))
        when = unix_time(value(response, "timestamp"));
    else
        when = now.isValid() ? now : QDateTime::currentDateTime();
    return when.isValid() ? when.toString(QStringLiteral("MM/dd/yy hh:mm:ss")) : QString();
}

QString printed_account(const Map &response)
{
    QString account = value(response, "account");
    qsizetype digits = 0;
    for (QChar c : account)
        digits += c.unicode() >= '0' && c.unicode() <= '9';
    if (digits <= 12)
        return account;
    for (QChar &c : account) {
        if (c.unicode() >= '0' && c.unicode() <= '9' && digits-- > 4)
            c = QLatin1Char('X');
    }
    return account;
}

} // namespace receipt_fields
