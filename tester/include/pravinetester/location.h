/* The "host:port" texts of the test client: the middleware's location in the
 * request form and the payment server's for log capture. */
#ifndef PRAVINETESTER_LOCATION_H
#define PRAVINETESTER_LOCATION_H

#include <QString>

/* Splits text at its last ':'. Without a ':' it returns false and leaves
 * *host and *port as they were. Otherwise *host becomes the text before the
 * last ':' (a bracketed address such as "[::1]" loses its brackets) and *port
 * the text after it read as a decimal number of 1 to 5 ASCII digits up to
 * 65535 (0 when it is not such a number: no sign, no blanks); both are written
 * in every such case. True only when the number was read, the host is not
 * empty and the port is not 0. */
bool parseLocation(const QString &text, QString *host, quint16 *port);

#endif
