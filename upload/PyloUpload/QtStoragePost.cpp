#include "PyloUpload/QtStoragePost.h"

#include "PyloUpload/internal/StoragePostTexts.h"
#include "PyloUpload/VerifiedFileDevice.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace zentorq {

namespace {

// Past this the storage is flooding, not answering.
constexpr qint64 kMaxReceived = 1 << 20;

// A form-data name or file name as a quoted string: the quote and line breaks
// are percent-encoded the way browsers do, everything else stays UTF-8.
QByteArray Quoted(QByteArray bytes)
{
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + bytes + '"';
}

} // namespace

// Stands between QHttpMultiPart and the source. QHttpMultiPart trusts its
// parts' sizes when it writes the closing boundary (a source that gives less
// than its size made it read out of bounds), so this always reports the size
// of the form and fails every read once the source has failed or ended early.
class QtStoragePostSource : public QIODevice {
public:
    QtStoragePostSource(std::unique_ptr<QIODevice> source, qint64 size) : m_source(std::move(source)), m_size(size)
    {
        QIODevice::open(ReadOnly | Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    bool seek(qint64 pos) override
    {
        // Qt starts over when it sends the request again on a new connection.
        if (m_failed || !m_source->seek(pos))
            return false;
        m_given = pos;
        return QIODevice::seek(pos);
    }
    bool Failed() const { return m_failed; }
    QString SourceError() const { return m_error; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_failed)
            return -1;
        const qint64 wanted = qMin(maxSize, m_size - m_given);
        if (wanted <= 0)
            return 0;
        const qint64 got = m_source->read(data, wanted);
        if (got <= 0) {
            m_error = got == 0 ? QString::fromLatin1(VerifiedFileDevice::kShorter) : m_source->errorString();
            // Qt then ends the request itself, before the closing boundary, with
            // UnknownNetworkError; aborting it as well makes Qt report the error twice.
            m_failed = true;
            return -1;
        }
        m_given += got;
        return got;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> m_source;
    qint64 m_size;
    qint64 m_given = 0;
    QString m_error;
    bool m_failed = false;
};

QtStoragePost::QtStoragePost(QNetworkAccessManager& network, QObject* parent) : StoragePost(parent), m_network(network)
{
    m_answerTimer.setSingleShot(true);
    m_answerTimer.setTimerType(Qt::PreciseTimer); // a coarse one fires up to 5 % early
    connect(&m_answerTimer, &QTimer::timeout, this, &QtStoragePost::OnAnswerDue);
}

QtStoragePost::~QtStoragePost()
{
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void QtStoragePost::Start(const Form& form, std::unique_ptr<QIODevice> source, int timeoutMs)
{
    m_host = StorageHostPort(form.url);
    m_timeoutMs = timeoutMs;
    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : form.fields) {
        QHttpPart part;
        part.setRawHeader("Content-Disposition", "form-data; name=" + Quoted(name));
        part.setBody(value);
        multiPart->append(part);
    }
    // The storage reads the fields before the file, so the file goes last.
    auto* body = new QtStoragePostSource(std::move(source), form.fileSize);
    body->setParent(multiPart);
    m_source = body;
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=" + Quoted(form.fileName));
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    filePart.setBodyDevice(body);
    multiPart->append(filePart);

    QNetworkRequest request(form.url);
    if (timeoutMs > 0)
        request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = m_network.post(request, multiPart);
    multiPart->setParent(reply);
    m_reply = reply;
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        // Qt closes an upload with (0, 0), which would wipe the count.
        if (total > 0) {
            m_sent = sent;
            m_total = total;
            if (sent >= total && m_timeoutMs > 0 && !m_answerTimer.isActive())
                m_answerTimer.start(m_timeoutMs);
            emit progress(sent, total);
        }
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { m_answerStarted = true; });
    connect(reply, &QIODevice::readyRead, this, &QtStoragePost::OnReadyRead);
    connect(reply, &QNetworkReply::finished, this, &QtStoragePost::OnFinished);
    // Some failures finish the reply before post() returns.
    if (reply->isFinished())
        QMetaObject::invokeMethod(this, &QtStoragePost::OnFinished, Qt::QueuedConnection);
}

void QtStoragePost::Abort()
{
    if (m_ended)
        return;
    m_aborted = true;
    if (m_reply)
        m_reply->abort();
    else
        End(Failure::Aborted, QString());
}

void QtStoragePost::OnAnswerDue()
{
    if (!m_reply || m_ended)
        return;
    m_answerLate = true;
    m_reply->abort();
}

void QtStoragePost::OnReadyRead()
{
    m_answerStarted = true;
    ReadBody(*m_reply);
    if (m_received > kMaxReceived) {
        m_tooLong = true;
        m_reply->abort();
    }
}

void QtStoragePost::ReadBody(QNetworkReply& reply)
{
    const QByteArray bytes = reply.readAll();
    m_received += bytes.size();
    if (m_body.size() < kMaxBodyBytes)
        m_body += bytes.left(int(kMaxBodyBytes - m_body.size()));
}

void QtStoragePost::OnFinished()
{
    QNetworkReply* reply = m_reply;
    if (!reply || m_ended)
        return;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    m_reply = nullptr;
    m_answerTimer.stop();

    m_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        m_headers.emplace_back(name.toLower(), value);
    if (m_source && m_source->Failed()) {
        End(Failure::Source, m_source->SourceError());
        return;
    }
    if (m_aborted) {
        End(Failure::Aborted, UploadAbortedText());
        return;
    }
    if (m_tooLong) {
        // The storage answered; what it says stands as far as it is kept, as with libcurl.
        End(Failure::None, QString());
        return;
    }
    // Only a time-out cancels without Abort(): Qt's transfer time-out (inactivity) or the answer's.
    if (m_answerLate || reply->error() == QNetworkReply::OperationCanceledError ||
        reply->error() == QNetworkReply::TimeoutError) {
        // Whatever of the answer came is not the whole of it, as with libcurl.
        m_headers.clear();
        m_status = 0;
        const bool bodySent = m_total > 0 && m_sent >= m_total;
        End(Failure::Timeout,
            m_answerStarted && bodySent ? StorageAnswerTooSlowText(m_host, m_timeoutMs) : StorageTimeoutText(m_host));
        return;
    }
    if (m_status >= 200 && m_status < 300 && (m_total <= 0 || m_sent < m_total)) {
        // A yes to part of the file, as with libcurl.
        End(Failure::Network, StorageAnsweredEarlyText());
        return;
    }
    if (m_status > 0) {
        ReadBody(*reply);
        End(Failure::None, QString());
        return;
    }
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError: End(Failure::Network, StorageRefusedText(m_host)); return;
    case QNetworkReply::RemoteHostClosedError:
    // Qt's codes when writing the request fails on a connection the storage
    // reset or closed (the socket's own error is dropped), and when it then
    // cannot send the request again.
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ContentReSendError: End(Failure::Network, StorageClosedText()); return;
    case QNetworkReply::HostNotFoundError: End(Failure::Network, StorageHostNotFoundText(m_host)); return;
    default: break;
    }
    const QString text = reply->errorString();
    End(Failure::Network,
        text.isEmpty() ? StorageConnectionFailedText(m_host) : StorageConnectionFailedText(m_host, text));
}

void QtStoragePost::End(Failure failure, const QString& text)
{
    m_ended = true;
    m_failure = failure;
    m_errorText = text;
    // Never from inside a call (Abort() may finish the reply at once).
    QMetaObject::invokeMethod(this, &StoragePost::finished, Qt::QueuedConnection);
}

} // namespace zentorq
