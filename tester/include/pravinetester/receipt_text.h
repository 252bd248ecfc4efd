/* Text helpers of the test client: fixed-width wrapping, centring and
 * label/value lines for receipts, dollar amounts, key/value listings of
 * requests and responses, and the lines of the test report.
 *
 * Every length, width, indent and column counts UTF-16 code units, so a
 * character outside the Basic Multilingual Plane counts two. The functions
 * keep no state, never fail and may be called from any thread. */
#ifndef PRAVINETESTER_RECEIPT_TEXT_H
#define PRAVINETESTER_RECEIPT_TEXT_H

#include <functional>

#include <QMap>
#include <QString>
#include <QStringList>

/* Width of the narrow receipt, in code units. */
inline constexpr int kReceiptColumns = 25;

/* Turns one wrapped line into its final form (centred, right-justified...). */
using LineFormatter = std::function<QString(const QString &line)>;

/* Word-wraps text into lines of at most width - indent code units (at least
 * 10), each non-empty line passed through formatter (when set) and prefixed
 * with indent spaces; lines joined with "\n", no trailing "\n". Carriage
 * returns are dropped; a width below 1 counts as 10; an indent below 0 or
 * leaving no column counts as 0. A word longer than a line is cut into pieces
 * of a whole line each; a cut never separates the two halves of a surrogate
 * pair (it moves one code unit earlier). */
QString wrapText(const QString &text, int indent, int width, const LineFormatter &formatter = {});

/* The trimmed text centred in 25 columns: p spaces, text, p spaces with
 * p = (25 - length) / 2, so an odd remainder gives a 24-column line; a text
 * over 25 columns is wrapped and every line centred. */
QString centerLine(const QString &text);

/* The trimmed text right-justified in 25 columns; a longer text is wrapped
 * and every line right-justified. */
QString rightJustify(const QString &text);

/* wrapText(text, 0, 25) without a formatter. */
QString wrapLine(const QString &text);

/* A 25-column line: the trimmed label at the left, the trimmed value at the
 * right. A label ending with ':' may meet its value; any other label keeps
 * one space before it. When they do not fit, "label value" is wrapped and
 * every line right-justified. */
QString labelValueLine(const QString &label, const QString &value);

/* The sum of the amounts as "$D.CC". An amount is decimal dollars: digits,
 * at most one point and at most two digits after it ("12", "12.5", "12.",
 * ".05"); anything else, and the empty text, adds nothing. A run of digits
 * too long for a signed 32-bit number counts as 0. */
QString formatAmounts(const QStringList &amounts);

/* formatAmounts of the one amount. */
QString formatAmount(const QString &amount);

/* One "key = value" line per key in the map's order, the keys padded with
 * spaces to the longest key; lines joined with "\n"; empty map: "". */
QString formatKeyValues(const QMap<QString, QString> &map);

/* "name dots tag": the name, a space, a dot leader, a space and a
 * 10-column status tag for a test status (0 not run, 1 unknown, 2 passed,
 * 3 failed; empty for any other value), so that a line that fits is exactly
 * width columns long. */
QString formatReportLine(const QString &name, int status, int width);

#endif
