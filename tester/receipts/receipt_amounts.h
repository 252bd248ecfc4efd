/* Dollar amounts as the receipts read and write them: the text of an
 * amount to a number of cents, and cents back to "D.CC". Shared by the text
 * helpers and both receipt layouts. */
#ifndef PRAVINETESTER_RECEIPT_AMOUNTS_H
#define PRAVINETESTER_RECEIPT_AMOUNTS_H

#include <QString>
#include <QtGlobal>

namespace receipt_amounts {

/* The cents of one amount text (trimmed first): digits, at most one point
 * and at most two digits after it. Any other text, and the empty text, is no
 * amount: 0, with *is_amount false when given. Each run of digits counts as a
 * signed 32-bit number, and as 0 when it does not fit one; the result cannot
 * overflow (at most 2147483647 * 100 + 99). */
qint64 cents_of(const QString &amount, bool *is_amount = nullptr);

/* Cents as "D.CC": the dollars without leading zeros, a point, two digits;
 * a negative value as "-" and its magnitude ("-1.50", "-0.50"). */
QString text_of(qint64 cents);

} // namespace receipt_amounts

#endif
