// One conversation of the test client with the middleware or a payment
// server through the classic client calls (K_*): a TLS connection, made
// non-blocking, and at most one transaction on it, both released when the
// conversation goes. The workers use it on their threads, device discovery
// and the batch totals on the GUI thread.
#ifndef PRAVINETESTER_CONVERSATION_H
#define PRAVINETESTER_CONVERSATION_H

#include <functional>

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include "workers.h"

struct K_CONN;

// How a wait for an answer ended.
enum class Wait { Answered, Failed, Stopped, TimedOut };

// How each pass of a wait spends its time (the callers differ: the request,
// the status poll and the GUI thread's queries keep their thread's events
// flowing, the cancel does not; the status poll and the log pull wait
// inside the library).
enum class Pass { EventsMonitorSleep, EventsMonitorWait, MonitorSleep };

// The length of one pass of a wait, in microseconds.
inline constexpr long kPassUsec = 100000;

bool aborted(const AbortFlag &abort);

class Conversation {
public:
    Conversation() = default;
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;
    ~Conversation();

    // Connects over TLS, non-blocking. The failure's text, or "".
    QString open(const QString &host, quint16 port);
    // A new transaction holding the pairs in order; false when one could not
    // be stored (the send then refuses it and says why).
    bool begin(const QList<QPair<QString, QString>> &pairs);
    bool send();
    void dropTrans();
    // Waits for the answer: each pass processes events (as pass says),
    // stops when abort is set or stop() holds, and gives up after
    // timeout_ms (none when 0 or less).
    Wait wait(Pass pass, const AbortFlag &abort, int timeout_ms, const std::function<bool()> &stop = {});

    QString disconnectText() const;
    QString connError() const;

    bool isCsv() const;
    QString csv() const;
    bool has(const char *key) const;
    QString param(const char *key) const;
    // Every key of a key/value answer in lower case; of two keys equal but
    // for case the later wins.
    QMap<QString, QString> response() const;

    // The CSV answer parsed by its header row: false when it does not parse.
    bool parseCsv();
    long numRows() const;
    // The cell of a data row in the named column ("" when absent).
    QString cell(const char *column, long row) const;

private:
    K_CONN *conn_ = nullptr;
    long id_ = 0;
};

// A send refused before anything left (a key the framing cannot carry, a
// value holding a frame byte) says why on a second line.
QString with_reason(const QString &text, const Conversation &c);

#endif
