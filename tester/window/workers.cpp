// The transaction, status and cancel workers; see workers.h.
#include "workers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>

#include "conversation.h"
#include "kalvex/kclassic.h"
#include "pravinetester/request_map.h"

namespace {

// Longest wait for one answer of the payment server's log buffer.
constexpr int kLogAnswerTimeoutMs = 60000;

// QMap iterates in key order, so the fields go out sorted by name, with one pair for each key.
QList<QPair<QString, QString>> pairs_of(const QMap<QString, QString> &map)
{
    QList<QPair<QString, QString>> out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.append({it.key(), it.value()});
    return out;
}

// The credentials, p_id and action of a status or cancel request, and the
// shared secret only when there is one.
QList<QPair<QString, QString>> short_request(const QString &username, const QString &password, const QString &pid,
                                             const char *action, const QString &secret)
{
    QList<QPair<QString, QString>> pairs{{QStringLiteral("username"), username},
                                         {QStringLiteral("password"), password},
                                         {QStringLiteral("p_id"), pid},
                                         {QStringLiteral("p_action"), QString::fromLatin1(action)}};
    if (!secret.isEmpty())
        pairs.append({QStringLiteral("p_sharedsecret"), secret});
    return pairs;
}

} // namespace

// ----------------------------------------------------------------- TransRunner

TransRunner::TransRunner(const QMap<QString, QString> &request, const QString &host, quint16 port,
                         const QString &kadminUsername, const QString &kadminPassword, const QString &kadminHost,
                         quint16 kadminPort, const QString &levels, AbortFlag abort)
    : request_(request), host_(host), port_(port), kadminUsername_(kadminUsername), kadminPassword_(kadminPassword),
      kadminHost_(kadminHost), kadminPort_(kadminPort), levels_(levels), abort_(std::move(abort))
{
}

// Both startLogBuffer and pullLogBuffer return early when one of these fields is empty or zero, so
// clearing them here makes the later pull skip its conversation. levels_ can stay as it is,
// because the pull does not look at it.
void TransRunner::captureOff()
{
    kadminUsername_.clear();
    kadminPassword_.clear();
    kadminHost_.clear();
    kadminPort_ = 0;
}

// Starts the log buffer, sends the transaction and pulls the log, in that order, so that the log
// covers the transaction. One of the two finished overloads that carry a result is emitted, and
// the plain finished() follows on every path.
void TransRunner::doWork()
{
    startLogBuffer();
    QString error;
    QMap<QString, QString> response;
    {
        // The block ends this conversation before pullLogBuffer opens its own to the kadmin host.
        Conversation c;
        // The abort flag may have been set while startLogBuffer was waiting, so it is tested again
        // before a connection is opened.
        error = aborted(abort_) ? QStringLiteral("Error: Not sent: the test client is closing") : c.open(host_, port_);
        if (error.isEmpty()) {
            c.begin(pairs_of(request_));
            if (!c.send()) {
                error = with_reason(QStringLiteral("Error: Failed to send transaction to Pravine"), c);
            } else {
                // The device may take minutes, so this wait passes 0 where the kadmin waits pass
                // kLogAnswerTimeoutMs. The switch therefore has no case for TimedOut; default is
                // there for a failed connection.
                switch (c.wait(Pass::EventsMonitorSleep, abort_, 0)) {
                case Wait::Answered:
                    // A CSV answer is no set of fields, so it travels in error and reaches the
                    // window through the two-string finished, although nothing has failed.
                    if (c.isCsv())
                        error = c.csv();
                    else
                        response = c.response();
                    break;
                case Wait::Stopped:
                    error = QStringLiteral("Error: Stopped waiting: the test client is closing");
                    break;
                default:
                    error = c.disconnectText();
                    break;
                }
            }
        }
    }
    // The log is pulled after a failed transaction as well, since doWork does not test error
    // first. Only a closing window skips it, because no new conversation may start then.
    const QString kvxlog = aborted(abort_) ? QString() : pullLogBuffer();
    if (!error.isEmpty()) {
        emit finished(error, kvxlog);
    } else {
        // take() removes p_lkdlog from the response, so the receiver gets that text once, as its
        // own argument. If the field is absent, the argument is an empty string.
        const QString lkdlog = response.take(QStringLiteral("p_lkdlog"));
        emit finished(request_, response, kvxlog, lkdlog);
    }
    emit finished();
}

void TransRunner::startLogBuffer()
{
    // One incomplete setting is enough to run without a log. captureOff matters most when only
    // levels_ is empty: the other settings would still pass the test in pullLogBuffer, which would
    // then ask for a buffer that was not requested here.
    if (kadminUsername_.isEmpty() || kadminPassword_.isEmpty() || kadminHost_.isEmpty() || kadminPort_ == 0 ||
        levels_.isEmpty()) {
        captureOff();
        return;
    }
    Conversation c;
    QString error = c.open(kadminHost_, kadminPort_);
    if (error.isEmpty()) {
        c.begin({{QStringLiteral("username"), kadminUsername_},
                 {QStringLiteral("password"), kadminPassword_},
                 {QStringLiteral("action"), QStringLiteral("setlogging")},
                 {QStringLiteral("setlogging"), QStringLiteral("buffer")},
                 {QStringLiteral("buffer_size"), QStringLiteral("20971520")},
                 {QStringLiteral("debug"), levels_}});
        if (!c.send()) {
            error = QStringLiteral("Error: Failed to request log buffering");
        } else {
            switch (c.wait(Pass::EventsMonitorSleep, abort_, kLogAnswerTimeoutMs)) {
            case Wait::Answered:
                // Two answers count as success: the code AUTH, or the verbiage saying that a
                // buffer already exists, in which case that buffer is used. Both comparisons
                // ignore case. Any other answer, CSV included, turns capturing off below.
                if (c.isCsv())
                    error = QStringLiteral("Unexpected CSV data returned");
                else if (c.param("code").compare(QLatin1String("AUTH"), Qt::CaseInsensitive) != 0 &&
                         c.param("verbiage").compare(QLatin1String("A buffer already exists"), Qt::CaseInsensitive) !=
                             0)
                    error = QStringLiteral("Kalvex log buffering could not be started");
                break;
            case Wait::TimedOut:
                error = QStringLiteral("Error: No answer from Kalvex to the log buffer request within %1 s")
                            .arg(kLogAnswerTimeoutMs / 1000);
                break;
            // A stop counts as an error here, so badKadmin is emitted and capturing is turned off;
            // pullLogBuffer ends silently in the same case.
            case Wait::Stopped:
                error = QStringLiteral("Error: Stopped waiting: the test client is closing");
                break;
            case Wait::Failed:
                error = c.disconnectText();
                break;
            }
        }
    }
    // A failure here does not hold up the transaction: doWork gets no result from this method and
    // goes on to send the request, only without a log.
    if (!error.isEmpty()) {
        emit badKadmin(error);
        captureOff();
    }
}

// Returns the log text, or an empty string when capturing is off or the pull fails. The reason for
// a failure goes out through badKadmin and not through the return value, so the transaction's own
// result is still reported.
QString TransRunner::pullLogBuffer()
{
    if (kadminUsername_.isEmpty() || kadminPassword_.isEmpty() || kadminHost_.isEmpty() || kadminPort_ == 0)
        return QString();
    Conversation c;
    QString error = c.open(kadminHost_, kadminPort_);
    QString log;
    if (error.isEmpty()) {
        c.begin({{QStringLiteral("username"), kadminUsername_},
                 {QStringLiteral("password"), kadminPassword_},
                 {QStringLiteral("action"), QStringLiteral("setlogging")},
                 {QStringLiteral("setlogging"), QStringLiteral("getbuffer")}});
        if (!c.send()) {
            error = QStringLiteral("Error: Failed to pull log data from Kalvex");
        } else {
            switch (c.wait(Pass::EventsMonitorWait, abort_, kLogAnswerTimeoutMs)) {
            case Wait::Answered:
                // AUTH brings the log in the field buffer. "No current buffer" is no error: its
                // text is returned in place of the log, so the reader sees why there is none.
                // Other answers are reported with code and verbiage on separate lines.
                if (c.isCsv())
                    error = QStringLiteral("Unexpected CSV data returned");
                else if (c.param("code").compare(QLatin1String("AUTH"), Qt::CaseInsensitive) == 0)
                    log = c.param("buffer");
                else if (c.param("verbiage").compare(QLatin1String("No current buffer"), Qt::CaseInsensitive) == 0)
                    log = c.param("verbiage");
                else
                    error = QStringLiteral("%1\n%2").arg(c.param("code"), c.param("verbiage"));
                break;
            case Wait::TimedOut:
                error = QStringLiteral("Error: No answer from Kalvex to the log pull within %1 s")
                            .arg(kLogAnswerTimeoutMs / 1000);
                break;
            // The window is closing, so an empty log is returned and no error is raised.
            case Wait::Stopped:
                break;
            case Wait::Failed:
                error = c.disconnectText();
                break;
            }
        }
    }
    if (!error.isEmpty())
        emit badKadmin(error);
    return log;
}

// -------------------------------------------------------------- TxnQueryRunner

TxnQueryRunner::TxnQueryRunner(const QString &username, const QString &password, const QString &pid,
                               const QString &host, quint16 port, const QString &sharedSecret, AbortFlag abort)
    : username_(username), password_(password), pid_(pid), host_(host), port_(port), sharedSecret_(sharedSecret),
      abort_(std::move(abort))
{
}

// ---------------------------------------------------------------- StatusRunner

bool StatusRunner::isRunning()
{
    QMutexLocker lock(&mutex_);
    return running_;
}

// Only clears the flag; it does not wait for the polling to end. doWork notices at its loop
// condition, or through the predicate it hands to wait(), and then emits finished().
void StatusRunner::stopStatus()
{
    QMutexLocker lock(&mutex_);
    running_ = false;
}

// Polls over one connection: each round sends a status request, waits for the answer, reports it
// and pauses. finished() is emitted once on every path, also when a setting is missing or the
// connection cannot be opened.
void StatusRunner::doWork()
{
    if (username_.isEmpty() || password_.isEmpty() || pid_.isEmpty() || host_.isEmpty() || port_ == 0) {
        emit finished();
        return;
    }
    {
        Conversation c;
        if (!c.open(host_, port_).isEmpty()) {
            emit finished();
            return;
        }
        {
            // The flag must be raised before the events are processed. A queued stopStatus
            // delivered there then clears it and the loop is never entered; in the reverse order
            // this assignment would overwrite the stop.
            QMutexLocker lock(&mutex_);
            running_ = true;
        }
        QCoreApplication::processEvents(); // a stopStatus that came meanwhile
        while (isRunning() && !aborted(abort_)) {
            c.begin(short_request(username_, password_, pid_, "status", sharedSecret_));
            if (!c.send())
                break;
            // The predicate lets stopStatus end a wait that is already under way, instead of only
            // taking effect after the answer or the timeout.
            const Wait w = c.wait(Pass::EventsMonitorWait, abort_, answerTimeoutMs_, [this] { return !isRunning(); });
            if (w == Wait::TimedOut) {
                // Dividing by 1000.0 keeps fractions when a short bound is set: 500 ms reads as
                // 0.5 s, where integer division would give 0.
                emit failed(QStringLiteral("Error: No answer to the status request within %1 s; status is no longer "
                                           "polled")
                                .arg(answerTimeoutMs_ / 1000.0));
                break;
            }
            // A stop, a closing window or a lost connection ends the polling without a message; a
            // timeout is the one outcome that emits failed().
            if (w != Wait::Answered)
                break;
            // An answer without SUCCESS does not end the polling. It shows as working and not
            // cancelable, and the next round asks again. A CSV answer takes the other branch.
            if (!c.isCsv() &&
                c.param("p_errorcode").compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0) {
                emit updateStatus(QStringLiteral("WORKING..."), false);
            } else {
                const bool cancelable = c.has("p_cancelable") && parseYes(c.param("p_cancelable"));
                QStringList parts;
                // Joins the fields that are present, in this order: a p_status of "A" and a
                // p_represent of "B" without a verbiage give "A - B". With none of them, no signal
                // is emitted and the last status stays.
                for (const char *key : {"p_status", "verbiage", "p_represent"})
                    if (c.has(key))
                        parts << c.param(key);
                if (!parts.isEmpty())
                    emit updateStatus(parts.join(QStringLiteral(" - ")), cancelable);
            }
            // The same pause after every answer, whether it changed the page or not.
            K_uwait(kPassUsec);
            // doWork does not return to the thread's event loop while it polls, so queued calls
            // such as stopStatus are delivered here.
            QCoreApplication::processEvents();
        }
    }
    emit finished();
}

// ------------------------------------------------------------ DeviceFreeRunner

void DeviceFreeRunner::doWork()
{
    // Turns true only on an answer that shows no such transaction. Missing settings, a failed
    // connection, an abort and an expired deadline leave it false.
    bool free = false;
    if (!pid_.isEmpty() && !host_.isEmpty() && port_ != 0) {
        // One deadline spans all requests together, so each answer gets only the time that
        // remains: after 45 of 60 seconds, the next wait is bounded by 15.
        const QDeadlineTimer deadline(longestWaitMs_);
        Conversation c;
        bool open = c.open(host_, port_).isEmpty();
        while (open && !aborted(abort_) && !deadline.hasExpired()) {
            c.begin(short_request(username_, password_, pid_, "status", sharedSecret_));
            // The deadline can expire between the loop's test and this call. Raising the remaining
            // time to at least 1 ms avoids passing 0, the value TransRunner uses for its
            // open-ended wait.
            if (!c.send() ||
                c.wait(Pass::EventsMonitorWait, abort_, int(qMax<qint64>(deadline.remainingTime(), 1))) != Wait::Answered)
                break;
            // Any other answer than a status: the transaction is gone (or
            // is not this client's to ask about, which waiting cannot
            // change).
            if (c.isCsv() || c.param("p_errorcode").compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0) {
                free = true;
                break;
            }
            K_uwait(kPassUsec);
        }
    }
    emit finished(free);
}

// ---------------------------------------------------------------- CancelRunner

void CancelRunner::doWork()
{
    if (username_.isEmpty() || password_.isEmpty() || pid_.isEmpty() || host_.isEmpty() || port_ == 0 ||
        aborted(abort_)) {
        emit finished();
        return;
    }
    QString error;
    {
        Conversation c;
        error = c.open(host_, port_);
        if (error.isEmpty()) {
            c.begin(short_request(username_, password_, pid_, "cancel", sharedSecret_));
            if (!c.send()) {
                error = with_reason(QStringLiteral("Error: Failed to send the cancel to Pravine"), c);
            } else {
                switch (c.wait(Pass::MonitorSleep, abort_, answerTimeoutMs_)) {
                // The content of the answer is not examined, so a refused cancel also ends here
                // without an error. A stop is silent too, since the window is closing.
                case Wait::Answered:
                case Wait::Stopped:
                    break;
                case Wait::TimedOut:
                    error = QStringLiteral("Error: No answer to the cancel request within %1 s")
                                .arg(answerTimeoutMs_ / 1000.0);
                    break;
                case Wait::Failed:
                    error = c.disconnectText();
                    break;
                }
            }
        }
    }
    // The texts made above begin with "Error: ", which is seven characters long. It is cut off
    // before the new prefix is added, so that "Error: No answer" becomes "Error: Cancel failed: No
    // answer" without the word appearing twice.
    if (!error.isEmpty()) {
        if (error.startsWith(QLatin1String("Error: ")))
            error = error.mid(7);
        emit failed(QStringLiteral("Error: Cancel failed: %1").arg(error));
    }
    emit finished();
}
