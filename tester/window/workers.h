// The workers that carry one request of the test client, each moved to a
// QThread of its own so that the window stays responsive while the
// middleware drives a device for minutes: TransRunner sends the request and
// waits for its answer (capturing the payment server's debug log around it),
// StatusRunner polls the middleware for the transaction's status, and
// CancelRunner sends one cancel. They talk through the classic client calls
// (K_*), always over TLS, texts as Latin-1.
//
// Invariant: a worker holds copies of everything it uses and shares only
// two things: StatusRunner's running flag (under its mutex) and the abort
// flag the window hands every worker. Once the abort flag is set (the window
// is closing) every wait ends at its next pass, no further conversation is
// started, and the worker ends, so that the window can join its threads.
#ifndef PRAVINETESTER_WORKERS_H
#define PRAVINETESTER_WORKERS_H

#include <atomic>
#include <memory>

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Sends the request to the middleware and waits, however long the device
// takes, for its answer; the payment server's log buffer is started before
// and pulled after when the kadmin settings are complete.
class TransRunner : public QObject {
    Q_OBJECT
public:
    TransRunner(const QMap<QString, QString> &request, const QString &host, quint16 port,
                const QString &kadminUsername, const QString &kadminPassword, const QString &kadminHost,
                quint16 kadminPort, const QString &levels, AbortFlag abort);

signals:
    void badKadmin(QString error);
    void finished(QMap<QString, QString> request, QMap<QString, QString> response, QString kvxlog, QString lkdlog);
    void finished(QString response, QString kvxlog);
    void finished();

public slots:
    void doWork();

private:
    void startLogBuffer();
    QString pullLogBuffer();
    void captureOff();

    QMap<QString, QString> request_;
    QString host_;
    quint16 port_;
    QString kadminUsername_, kadminPassword_, kadminHost_;
    quint16 kadminPort_;
    QString levels_;
    AbortFlag abort_;
};

// A worker asking the middleware about the transaction p_id (its status, or
// its cancel) with the credentials and shared secret it was sent with.
class TxnQueryRunner : public QObject {
    Q_OBJECT
public:
    TxnQueryRunner(const QString &username, const QString &password, const QString &pid, const QString &host,
                   quint16 port, const QString &sharedSecret, AbortFlag abort);

protected:
    QString username_, password_, pid_, host_;
    quint16 port_;
    QString sharedSecret_;
    AbortFlag abort_;
};

// Polls the middleware for the status of the transaction p_id until stopped,
// reporting each answer as a status text and whether it may be cancelled.
class StatusRunner : public TxnQueryRunner {
    Q_OBJECT
public:
    // Longest wait for one status answer; the middleware answers at once.
    static constexpr int kAnswerTimeoutMs = 30000;

    using TxnQueryRunner::TxnQueryRunner;
    // Another bound for one answer (tests).
    void setAnswerTimeoutMs(int ms) { answerTimeoutMs_ = ms; }

signals:
    void updateStatus(QString status, bool cancelable);
    // Polling ended because the middleware did not answer in time.
    void failed(QString error);
    void finished();

public slots:
    void doWork();
    void stopStatus();

private:
    bool isRunning();

    QMutex mutex_;
    bool running_ = false;
    int answerTimeoutMs_ = kAnswerTimeoutMs;
};

// Waits until the middleware no longer holds the transaction p_id: it asks
// for its status until the answer is no success (the transaction has ended
// and let its device go: "No outstanding transaction found"), the middleware
// cannot be reached, or kLongestWaitMs have passed. A test plan run waits so
// before each test, as a tester pressing Next would, so that the next test
// does not find the device still in use by the last one.
class DeviceFreeRunner : public TxnQueryRunner {
    Q_OBJECT
public:
    static constexpr int kLongestWaitMs = 60000;

    using TxnQueryRunner::TxnQueryRunner;
    void setLongestWaitMs(int ms) { longestWaitMs_ = ms; }

signals:
    // free: the transaction was seen to end (false: the wait gave up, or
    // could not ask).
    void finished(bool free);

public slots:
    void doWork();

private:
    int longestWaitMs_ = kLongestWaitMs;
};

// Sends one cancel for p_id; the outcome shows in the next status answer.
class CancelRunner : public TxnQueryRunner {
    Q_OBJECT
public:
    // Longest wait for the cancel's answer; the middleware answers at once.
    static constexpr int kAnswerTimeoutMs = 30000;

    using TxnQueryRunner::TxnQueryRunner;
    void setAnswerTimeoutMs(int ms) { answerTimeoutMs_ = ms; }

signals:
    // The cancel could not be delivered, or its answer did not come in time.
    void failed(QString error);
    void finished();

public slots:
    void doWork();

private:
    int answerTimeoutMs_ = kAnswerTimeoutMs;
};

#endif
