#pragma once

#include <QString>
#include <QUrl>

namespace zentorq {

// The words a storage post fails in, the same whichever transport posted.

// host:port of the storage, as the texts name it. Host and port only: a user
// name or password in the address stays out of messages.
inline QString StorageHostPort(const QUrl& url)
{
    return QStringLiteral("%1:%2").arg(url.host()).arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

inline QString StorageHostNotFoundText(const QString& hostPort)
{
    return QStringLiteral("cannot find the storage host %1").arg(hostPort);
}

inline QString StorageRefusedText(const QString& hostPort)
{
    return QStringLiteral("cannot connect to the storage at %1").arg(hostPort);
}

inline QString StorageClosedText() { return QStringLiteral("the storage closed the connection"); }

inline QString StorageAnsweredEarlyText()
{
    return QStringLiteral("the storage answered before it had the whole file");
}

inline QString StorageTimeoutText(const QString& hostPort)
{
    return QStringLiteral("the storage at %1 did not answer in time").arg(hostPort);
}

// The answer began but did not end within the time-out that runs from the file's last byte.
inline QString StorageAnswerTooSlowText(const QString& hostPort, int timeoutMs)
{
    return QStringLiteral("the storage at %1 did not finish its answer within the time-out of %2 ms after the file")
        .arg(hostPort)
        .arg(timeoutMs);
}

inline QString StorageConnectionFailedText(const QString& hostPort)
{
    return QStringLiteral("the connection to the storage at %1 failed").arg(hostPort);
}

inline QString StorageConnectionFailedText(const QString& hostPort, const QString& detail)
{
    return QStringLiteral("the connection to the storage at %1 failed: %2").arg(hostPort, detail);
}

// Also the uploader's, the queue's and the hash's, however an upload is stopped.
inline QString UploadAbortedText() { return QStringLiteral("the upload was aborted"); }

} // namespace zentorq
