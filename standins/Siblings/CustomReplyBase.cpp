#include "SiblingInterfaces/CustomReplyBase.h"

#include "ResponseHandling/CancelReason.h"

#include <QNetworkReply>
#include <QTimerEvent>

#include <atomic>

namespace zentorq {

namespace {
std::atomic<int> s_defaultTimeout{60000};
std::atomic<qint64> s_maxBodySize{qint64(16) << 20};
} // namespace

CustomReplyBase::CustomReplyBase(QObject* parent) : QObject(parent) {}

CustomReplyBase::~CustomReplyBase()
{
    // An owner that gives up early must not leave the request running, nor get
    // a signal from it.
    if (m_pReply && !m_handled) {
        QNetworkReply* reply = m_pReply;
        Release();
        reply->abort();
    }
}

void CustomReplyBase::SetReply(QNetworkReply* reply)
{
    if (m_pReply)
        Release();
    m_pReply = reply;
    m_handled = false;
    if (!reply)
        return;
    connect(reply, &QNetworkReply::finished, this, &CustomReplyBase::Finish);
    // The manager destroys its replies with itself, without finishing them.
    connect(reply, &QObject::destroyed, this, [this] {
        m_pReply = nullptr;
        QMetaObject::invokeMethod(this, &CustomReplyBase::Finish, Qt::QueuedConnection);
    });
    // Qt's network thread reads ahead of this one without bound unless the
    // reply's buffer has a size; a little past the limit tells an answer that
    // is too long. Qt throttles downloadProgress; readyRead comes with every piece.
    reply->setReadBufferSize(MaxBodySize() + 64 * 1024);
    connect(reply, &QIODevice::readyRead, this, [this] {
        if (m_pReply && !m_handled && m_pReply->bytesAvailable() > MaxBodySize())
            detail::CancelFor(
                *m_pReply,
                QStringLiteral("the answer is longer than %1 bytes, the most that is read").arg(MaxBodySize()));
    });
    if (reply->isFinished()) {
        // Wait a turn of the event loop, so the handler installed right after
        // SetReply is the one that runs.
        QMetaObject::invokeMethod(this, &CustomReplyBase::Finish, Qt::QueuedConnection);
    } else if (const int timeout = DefaultTimeout(); timeout > 0) {
        m_timeoutMs = timeout;
        m_timerId = startTimer(timeout, Qt::CoarseTimer);
    }
}

void CustomReplyBase::SetDefaultTimeout(int milliseconds) { s_defaultTimeout = milliseconds; }

int CustomReplyBase::DefaultTimeout() { return s_defaultTimeout; }

void CustomReplyBase::SetMaxBodySize(qint64 bytes) { s_maxBodySize = bytes; }

qint64 CustomReplyBase::MaxBodySize() { return s_maxBodySize; }

void CustomReplyBase::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timerId) {
        QObject::timerEvent(event);
        return;
    }
    killTimer(m_timerId);
    m_timerId = 0;
    // Finishes the reply with OperationCanceledError, handled like any failure but for its text.
    if (m_pReply && !m_handled)
        detail::CancelFor(*m_pReply, QStringLiteral("no answer within the time-out of %1 ms").arg(m_timeoutMs));
}

void CustomReplyBase::Finish()
{
    if (m_handled)
        return;
    m_handled = true;
    if (m_timerId) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
    OnReplyFinished();
    if (m_pReply)
        Release();
    emit finished();
}

// Cuts every tie to the reply and hands it back to Qt for deletion.
void CustomReplyBase::Release()
{
    disconnect(m_pReply, nullptr, this, nullptr);
    m_pReply->deleteLater();
    m_pReply = nullptr;
}

} // namespace zentorq
