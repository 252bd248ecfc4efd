/* What both receipt layouts read the same way: keys with defaults, case-blind
 * comparisons, the printed date and the printed account number. */
#ifndef PRAVINETESTER_RECEIPT_FIELDS_H
#define PRAVINETESTER_RECEIPT_FIELDS_H

#include <QDateTime>
#include <QMap>
#include <QString>

namespace receipt_fields {

using Map = QMap<QString, QString>;

/* The value of key, or fallback when the map does not hold it ("present"
 * means held, whatever the value). */
inline QString value(const Map &m, const char *key, const QString &fallback = {})
{
    const auto it = m.constFind(QLatin1String(key));
    return it == m.cend() ? fallback : it.value();
}

inline bool has(const Map &m, const char *key)
{
    return m.contains(QLatin1String(key));
}

/* Equal ignoring case. */
inline bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

/* The response with the receipt's own keys filled from the names the
 * middleware passes on from the payment server: rcpt_emv_name from
 * rcpt_emv_appname and batch from batchnum, each only where the receipt's
 * own key is absent (a response that holds both is printed by its
 * receipt key). */
Map with_receipt_keys(const Map &response);

/* The date and time of the transaction as "MM/dd/yy hh:mm:ss", or the empty
 * text when it cannot be read (an rcpt_host_ts that is not a date). */
QString date_time(const Map &response, const QDateTime &now);

/* The response account as printed: unchanged unless it holds more than 12
 * digits, then every digit but the last four becomes "X". */
QString printed_account(const Map &response);

} // namespace receipt_fields

#endif
