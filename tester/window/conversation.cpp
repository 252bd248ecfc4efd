// One conversation over the classic client calls; see conversation.h.
#include "conversation.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "kalvex/kclassic.h"

// A flag that points to nothing counts as not set, so callers that cannot be aborted may pass an
// empty one.
bool aborted(const AbortFlag &abort)
{
    return abort && abort->load();
}

// The transaction goes first, because deleting it needs the connection.
Conversation::~Conversation()
{
    dropTrans();
    if (conn_)
        K_DestroyConn(conn_);
}

// Call once per object, since conn_ is simply overwritten. After a later step fails the connection
// is kept, so connError() can still be read and the destructor releases it.
QString Conversation::open(const QString &host, quint16 port)
{
    if (!K_InitConn(&conn_)) {
        conn_ = nullptr;
        return QStringLiteral("Error: Connection failed: could not create a connection");
    }
    if (!K_SetSSL(conn_, host.toLatin1().constData(), port))
        return QStringLiteral("Error: Could not set connection method to SSL: connection to: %1:%2")
            .arg(host, QString::number(port));
    if (!K_SetBlocking(conn_, 0))
        return QStringLiteral("Error: Could not set non-blocking mode");
    if (!K_Connect(conn_))
        return QStringLiteral("Error: Connection failed: %1").arg(connError());
    return QString();
}

bool Conversation::begin(const QList<QPair<QString, QString>> &pairs)
{
    dropTrans();
    id_ = K_TransNew(conn_);
    bool ok = id_ != 0;
    // The call stands before "&& ok" so that every pair is still stored after one has failed.
    for (const auto &[k, v] : pairs)
        ok = K_TransKeyVal(conn_, id_, k.toLatin1().constData(), v.toLatin1().constData()) && ok;
    return ok;
}

bool Conversation::send()
{
    return id_ != 0 && K_TransSend(conn_, id_);
}

void Conversation::dropTrans()
{
    if (conn_ && id_)
        K_DeleteTrans(conn_, id_);
    id_ = 0;
}

// An answer already there wins over an abort or a timeout, since the status is checked first. The
// deadline is tested once a pass, so a wait can overrun it by about one pass.
Wait Conversation::wait(Pass pass, const AbortFlag &abort, int timeout_ms, const std::function<bool()> &stop)
{
    const QDeadlineTimer deadline =
        timeout_ms > 0 ? QDeadlineTimer(timeout_ms) : QDeadlineTimer(QDeadlineTimer::Forever);
    while (K_CheckStatus(conn_, id_) == K_TRANS_PENDING) {
        if (pass != Pass::MonitorSleep)
            QCoreApplication::processEvents();
        // Tested after the events, so a stop requested by one of their handlers takes effect in
        // the same pass.
        if (aborted(abort) || (stop && stop()))
            return Wait::Stopped;
        if (deadline.hasExpired())
            return Wait::TimedOut;
        if (pass == Pass::EventsMonitorWait) {
            if (K_Monitor_ex(conn_, kPassUsec) != 1)
                break;
        } else {
            if (K_Monitor(conn_) != 1)
                break;
            // Sleeps only while still pending, so an answer just read is not held up by another
            // 0.1 second.
            if (K_CheckStatus(conn_, id_) == K_TRANS_PENDING)
                K_uwait(kPassUsec);
        }
    }
    // The status is read again after a broken connection: an answer that arrived before the
    // disconnect still counts as Answered.
    return K_CheckStatus(conn_, id_) == K_TRANS_ANSWERED ? Wait::Answered : Wait::Failed;
}

QString Conversation::disconnectText() const
{
    return QStringLiteral("Error: Unexpected disconnect: %1").arg(connError());
}

QString Conversation::connError() const
{
    return QString::fromLatin1(K_ConnectionError(conn_));
}

bool Conversation::isCsv() const
{
    return K_IsCommaDelimited(conn_, id_) != 0;
}

QString Conversation::csv() const
{
    return QString::fromLatin1(K_GetCommaDelimited(conn_, id_));
}

bool Conversation::has(const char *key) const
{
    return K_ResponseParam(conn_, id_, key) != nullptr;
}

// An absent key and an empty value both give an empty string; has() tells them apart.
QString Conversation::param(const char *key) const
{
    return QString::fromLatin1(K_ResponseParam(conn_, id_, key));
}

QMap<QString, QString> Conversation::response() const
{
    QMap<QString, QString> out;
    int count = 0;
    char **keys = K_ResponseKeys(conn_, id_, &count);
    // The value is fetched by the key as received, and only the map's key is lowered.
    for (int i = 0; i < count; i++)
        out.insert(QString::fromLatin1(keys[i]).toLower(), param(keys[i]));
    K_FreeResponseKeys(keys, count);
    return out;
}

bool Conversation::parseCsv()
{
    return K_ParseCommaDelimited(conn_, id_) != 0;
}

long Conversation::numRows() const
{
    return K_NumRows(conn_, id_);
}

QString Conversation::cell(const char *column, long row) const
{
    return QString::fromLatin1(K_GetCell(conn_, id_, column, row));
}

QString with_reason(const QString &text, const Conversation &c)
{
    const QString why = c.connError();
    return why.isEmpty() ? text : text + QLatin1Char('\n') + why;
}
