/* Requests and responses of the test client as ordered string maps, and the
 * texts made of them: the masked copy that is shown and logged, the result
 * page's text, and the small parsers of the answers. */
#ifndef PRAVINETESTER_REQUEST_MAP_H
#define PRAVINETESTER_REQUEST_MAP_H

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

using RequestMap = QMap<QString, QString>;

/* The value shown and logged in place of binary data and printed text. */
inline constexpr const char *kRemovedValue = "<REMOVED>";

/* A copy of request in which the value of every key equal to "p_b64data" or
 * "p_text" (ignoring case) is kRemovedValue, as is every secret that
 * redactedMap removes; keys stay as they were. What is shown and logged of a
 * request. */
RequestMap maskedRequest(const RequestMap &request);

/* A copy of map in which the values of passwords, the shared secret, card
 * data (tracks, CVV, PIN block, an account with more than four digits in
 * clear) and keys (tpk, tak, mac, macdata, keyblock, ksn) are kRemovedValue
 * (keys compared ignoring case): the screen and the log files never show
 * them. An account masked as the payment server masks it stays. */
RequestMap redactedMap(const RequestMap &map);

/* The rows of the request table (key, value), first row first, as a request:
 * keys in lower case; of rows whose keys are equal ignoring case the topmost
 * row's value wins. */
RequestMap requestFromRows(const QList<QPair<QString, QString>> &rows);

/* False for an empty text; true for "yes", "y", "true", "t" or "1", ignoring
 * case; false otherwise. */
bool parseYes(const QString &text);

/* A new p_id or order number: the decimal text of a non-negative 31-bit
 * number from the process's seeded generator, so that two runs of the client
 * do not repeat each other's numbers. */
QString newRequestNumber();

/* text HTML-escaped (<, >, & and ") inside "<pre>...</pre>": shown verbatim in
 * a fixed-width font, whatever the server put into it. */
QString preformattedHtml(const QString &text);

/* The result pages' text: "--- REQUEST ---", the request listing, an empty
 * line, "--- RESPONSE ---", the response listing and, when receipt is not
 * empty, an empty line, "--- Example Receipt ---" and the receipt; joined
 * with "\n". */
QString resultText(const QString &requestListing, const QString &responseListing, const QString &receipt);

/* The tooltip of a text that may span lines: "\r" dropped, each line an HTML
 * paragraph with its text escaped, paragraphs of white space alone left out;
 * empty for an empty text. A tooltip is rich text, so a value that holds
 * markup is shown as its characters, never interpreted. */
QString paragraphToolTip(const QString &text);

#endif
