#pragma once

#include "zentorqservice_export.h"

#include <QObject>

#include <string>

class QNetworkReply;

namespace zentorq {

// Carries one network reply to its end: runs OnReplyFinished once when the reply
// has finished (or was destroyed, or timed out) and then emits finished().
class ZENTORQSERVICE_EXPORT CustomReplyBase : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CustomReplyBase)
public:
    explicit CustomReplyBase(QObject* parent = nullptr);
    ~CustomReplyBase() override;

    void SetReply(QNetworkReply* reply);

    std::wstring ErrorMessage() const { return m_errorMessage; }
    bool IsFinished() const { return m_handled; }

    // Time after which an unfinished reply is aborted; 60 s unless set.
    static void SetDefaultTimeout(int milliseconds);
    static int DefaultTimeout();
    // Size beyond which a body being received is aborted, so that a server
    // cannot fill the memory before the time-out; 16 MiB unless set.
    static void SetMaxBodySize(qint64 bytes);
    static qint64 MaxBodySize();

signals:
    void finished();

protected:
    virtual void OnReplyFinished() {}
    void timerEvent(QTimerEvent* event) override;

    QNetworkReply* m_pReply = nullptr;
    std::wstring m_errorMessage;

private:
    void Finish();
    void Release();

    int m_timerId = 0;
    int m_timeoutMs = 0; // the time-out the timer was started with
    bool m_handled = false;
};

} // namespace zentorq
