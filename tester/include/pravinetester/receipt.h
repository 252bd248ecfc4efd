/* Example receipts of the test client, built from the request it sent and
 * the response it got (both with lower-case keys): a 40-column layout for
 * merchants whose processor is "spdh" and a 25-column layout for all others.
 * Each layout builds one copy per call; buildReceipt joins two copies.
 *
 * Absent keys give their defaults or leave their lines out; nothing fails.
 * The date printed is the response's rcpt_host_ts (MMddyyHHmmss, the year in
 * 20yy), else its timestamp (Unix seconds, shown in local time; text that is
 * not all digits counts as 0), else the current time: `now` when valid, the
 * clock otherwise. A response account holding more than 12 digits is printed
 * with all but its last four digits replaced by "X": a receipt never shows a
 * whole card number. The EMV application name and the batch are read from
 * rcpt_emv_name and batch, else from rcpt_emv_appname and batchnum, the
 * names under which the middleware passes them on from the payment
 * server. */
#ifndef PRAVINETESTER_RECEIPT_H
#define PRAVINETESTER_RECEIPT_H

#include <QDateTime>
#include <QMap>
#include <QString>

/* Both copies of the merchant's layout: the copy with the signature block
 * (MERCHANT COPY), "\n\n------\n\n", and the copy with the balance line
 * (CUSTOMER COPY). The clock is read once, for both copies. */
QString buildReceipt(const QMap<QString, QString> &request, const QMap<QString, QString> &response);
QString buildReceipt(const QMap<QString, QString> &request, const QMap<QString, QString> &response,
                     const QDateTime &now);

/* One copy of the 40-column layout: with the signature block when
 * customer_copy is false, with the balance line when it is true. Lines are
 * written as built, never wrapped or cut. */
QString buildSpdhReceipt(const QMap<QString, QString> &request, const QMap<QString, QString> &response,
                         bool customer_copy, const QDateTime &now = {});

/* One copy of the 25-column layout: no line is wider than 25 code units. */
QString buildStandardReceipt(const QMap<QString, QString> &request, const QMap<QString, QString> &response,
                             bool customer_copy, const QDateTime &now = {});

#endif
