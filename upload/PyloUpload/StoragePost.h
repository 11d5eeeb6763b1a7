#pragma once

#include "pyloupload_export.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <utility>
#include <vector>

class QIODevice;

namespace zentorq {

// One multipart/form-data POST of a file to the storage: the fields in their
// order, then the file part, read from a source device. finished() is emitted
// exactly once, never from inside a call, on the thread that started the post.
class PYLOUPLOAD_EXPORT StoragePost : public QObject {
    Q_OBJECT
public:
    struct Form {
        QUrl url;
        std::vector<std::pair<QByteArray, QByteArray>> fields; // UTF-8 name and value, sent in this order
        QByteArray fileName;                                   // UTF-8, for the file part's Content-Disposition
        qint64 fileSize = 0;                                   // bytes the source will give
    };

    enum class Failure {
        None,    // an HTTP answer arrived: see Status() and Body()
        Source,  // the source device failed; the body's closing boundary was never sent
        Timeout, // no progress for the time-out, or no whole answer within it of the body's end
        Aborted, // Abort() was called
        Network  // connection refused, reset, name not found, ...
    };

    // Bytes of an answer body kept: an error document or nothing; the rest is not read.
    static constexpr int kMaxBodyBytes = 64 * 1024;

    using QObject::QObject;

    // source is read on whatever thread the transport reads on, and only there,
    // until finished(). timeoutMs bounds each wait without progress and, from
    // the body's last byte, the whole answer; <= 0: none.
    virtual void Start(const Form& form, std::unique_ptr<QIODevice> source, int timeoutMs) = 0;
    virtual void Abort() = 0;

    Failure FailureKind() const { return m_failure; }
    QString ErrorText() const { return m_errorText; } // readable, for Network and Source
    int Status() const { return m_status; }           // HTTP status, 0 without an answer
    QByteArray Body() const { return m_body; }        // answer body, bounded
    QByteArray Header(const QByteArray& name) const;  // an answer header, e.g. "Retry-After"

signals:
    void progress(qint64 bytesSent, qint64 bytesTotal);
    void finished();

protected:
    Failure m_failure = Failure::None;
    QString m_errorText;
    int m_status = 0;
    QByteArray m_body;
    std::vector<std::pair<QByteArray, QByteArray>> m_headers; // names lower case
};

} // namespace zentorq
