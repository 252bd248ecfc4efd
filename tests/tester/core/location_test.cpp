// Splitting "host:port": what is written back and what is accepted.
#include <gtest/gtest.h>

#include "../qstring_print.h"
#include "pravinetester/location.h"

// Runs parseLocation() over a table of texts and checks the return value, the host and the port
// for each. A refusal comes in two kinds: without a colon neither output is touched, while with a
// colon the host is still written and a port that does not read becomes 0.
TEST(ParseLocation, Cases)
{
    struct row {
        const char *text;
        bool ok;
        // Kept apart from ok because "host:0" is refused and yet yields "host" and 0.
        bool written; // host and port written
        const char *host;
        quint16 port;
    };
    // "[::1]" splits at its last colon into "[:" and "1]"; the second part is no number, so the
    // port is 0.
    const row rows[] = {
        {"host:8123", true, true, "host", 8123},
        {"localhost:40000", true, true, "localhost", 40000},
        {"127.0.0.1:1", true, true, "127.0.0.1", 1},
        {"h:65535", true, true, "h", 65535},
        {"h:08123", true, true, "h", 8123},
        {"host", false, false, "untouched", 7},
        {"", false, false, "untouched", 7},
        {"host:0", false, true, "host", 0},
        {"host:abc", false, true, "host", 0},
        {"host:", false, true, "host", 0},
        {":8123", false, true, "", 8123},
        {"host:65536", false, true, "host", 0},
        {"host:123456", false, true, "host", 0},
        {"host:+80", false, true, "host", 0},
        {"host:-1", false, true, "host", 0},
        {"host: 80", false, true, "host", 0},
        {"host:80 ", false, true, "host", 0},
        {"host:8\xd9\xa1", false, true, "host", 0}, // an Arabic-Indic digit is no port digit
        {"a:b:8123", true, true, "a:b", 8123},       // the last colon splits
        {"[::1]:8123", true, true, "::1", 8123},
        {"::1:8123", true, true, "::1", 8123},
        {"[::1]", false, true, "[:", 0},
        {"[]:8123", false, true, "", 8123},
        {"host:8123:", false, true, "host:8123", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // Starting values that no written row expects, so an output left alone can be told from
        // one set to empty or 0.
        QString host = QStringLiteral("untouched");
        quint16 port = 7;
        EXPECT_EQ(parseLocation(QString::fromUtf8(r.text), &host, &port), r.ok);
        EXPECT_EQ(host, QString::fromUtf8(r.host));
        EXPECT_EQ(port, r.port);
        if (!r.written) {
            EXPECT_EQ(host, QStringLiteral("untouched"));
            EXPECT_EQ(port, 7);
        }
    }
}
