/*
 * Drives one upload at a time as a chain of steps: hash the file, look up its MD5, ask for a
 * policy when no key comes back, and post the file under that policy. Start() resets the shared
 * m_result, later steps fill it in, and success and failure both end in Finish(), which reports
 * from the event loop. The blocking form makes both store requests inside Upload() but joins the
 * same chain at OnObjectKey(). PostFile() goes straight from hashing to Post().
 */
#include "PyloUpload/PyloUploader.h"

#include "SiblingInterfaces/CustomReplyBase.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QXmlStreamReader>

namespace zentorq {

namespace {

const char kBlockingNoPolicy[] =
    "no upload policy: the request failed or the answer held none (the blocking form cannot tell which)";

// A form-data name or file name as a quoted string: the quote and line breaks
// are percent-encoded the way browsers do, everything else stays UTF-8.
QByteArray Quoted(const QString& text)
{
    // A raw quote would end the quoted string early and a raw line break would end the header
    // line. For example, a"b.txt becomes "a%22b.txt" with its outer quotes.
    QByteArray bytes = text.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + bytes + '"';
}

QHttpPart FieldPart(const std::wstring& name, const std::wstring& value)
{
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=" + Quoted(QString::fromStdWString(name)));
    part.setBody(QString::fromStdWString(value).toUtf8());
    return part;
}

// Code and Message of an S3-style <Error> document; both empty for anything else.
std::pair<QString, QString> StorageError(const QByteArray& body)
{
    // Only direct children of the root are looked at: skipCurrentElement() passes over other
    // elements whole, so a Code nested deeper is not picked up. Malformed or cut-off XML ends the
    // loop and leaves whatever was read before that point.
    QString code, message;
    QXmlStreamReader xml(body);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("Error"))
        return {};
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("Code"))
            code = xml.readElementText();
        else if (xml.name() == QLatin1String("Message"))
            message = xml.readElementText();
        else
            xml.skipCurrentElement();
    }
    return {code, message};
}

} // namespace

PyloUploader::PyloUploader(QObject* parent) : PyloUploader(PyloStoreClient(), parent) {}

// The file post goes through a network access manager owned by the uploader, separate from the one
// that copies of the client share.
PyloUploader::PyloUploader(const PyloStoreClient& client, QObject* parent)
    : QObject(parent), m_client(client), m_network(std::make_unique<QNetworkAccessManager>())
{
}

PyloUploader::~PyloUploader()
{
    // Neither the look-up nor the post may outlive the uploader or call back into it.
    delete m_pending.data();
    // abort() emits finished() at once, so the connections are cut first; otherwise
    // OnPostFinished() would run on an object under destruction. m_post is a QPointer, so a reply
    // that is already gone reads as null here.
    if (m_post) {
        disconnect(m_post, nullptr, this, nullptr);
        m_post->abort();
        delete m_post.data();
    }
}

QString PyloUploader::Md5Of(QIODevice& device)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&device))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool PyloUploader::Start(const QString& filePath)
{
    // Stays set until the queued part of Finish() runs, so even an upload that fails right here
    // blocks a new one until the event loop has reported it.
    m_running = true;
    m_finished = false;
    m_result = PyloUploadResult();
    m_result.filePath = filePath;

    QFile file(filePath);
    if (QFileInfo(filePath).isDir() || !file.open(QIODevice::ReadOnly)) {
        Fail(QStringLiteral("cannot read the file: %1")
                 .arg(QFileInfo(filePath).isDir() ? QStringLiteral("is a directory") : file.errorString()));
        return false;
    }
    // Hashing runs on the calling thread and returns only when the whole file has been read. The
    // device is closed when Start() returns, and Post() opens the path again for sending.
    m_result.md5 = Md5Of(file);
    if (m_result.md5.isEmpty()) {
        Fail(QStringLiteral("cannot read the file: %1").arg(file.errorString()));
        return false;
    }
    // Emitted directly, not queued, so a receiver must be connected before Upload() or PostFile()
    // is called.
    emit hashed(m_result.md5);
    return true;
}

bool PyloUploader::Upload(const QString& filePath)
{
    if (m_running)
        return false;
    // True means that finished() will follow, not that the file could be read; the reason for a
    // failure is in Result().
    if (!Start(filePath))
        return true;
    const std::wstring md5 = m_result.md5.toStdWString();
    if (m_form == RequestForm::Blocking) {
        OnObjectKey(m_client.GetObjectKeyByHttp(md5), std::wstring());
        return true;
    }
    CustomReply<std::wstring>* reply = m_client.GetObjectKey(md5);
    // Remembered so that the destructor can delete a look-up still under way. The QPointer clears
    // itself once the reply is deleted.
    m_pending = reply;
    connect(reply, &CustomReplyBase::finished, this, [this, reply] {
        // The reply is still emitting its signal, so it must not be deleted on the spot;
        // deleteLater() also keeps it valid for the reads that follow.
        reply->deleteLater();
        OnObjectKey(reply->Result(), reply->ErrorMessage());
    });
    return true;
}

bool PyloUploader::PostFile(const QString& filePath, const PyloUploadPolicy& policy)
{
    if (m_running)
        return false;
    if (Start(filePath))
        Post(policy);
    return true;
}

void PyloUploader::OnObjectKey(const std::wstring& key, const std::wstring& error)
{
    if (!error.empty()) {
        Fail(QString::fromStdWString(error));
        return;
    }
    // A key means the store already has this content, so the upload ends as a success with nothing
    // posted. In the blocking form a failed look-up also arrives as an empty key without an error,
    // and so continues to the policy request.
    if (!key.empty()) {
        m_result.objectKey = QString::fromStdWString(key);
        m_result.alreadyStored = true;
        Finish();
        return;
    }
    const std::wstring md5 = m_result.md5.toStdWString();
    // The policy request carries only the last part of the path: /home/u/a.bin is sent as a.bin.
    const std::wstring name = QFileInfo(m_result.filePath).fileName().toStdWString();
    if (m_form == RequestForm::Blocking) {
        const std::shared_ptr<PyloUploadPolicy> policy = m_client.GetUploadPolicyByHttp(md5, name);
        if (!policy)
            Fail(QString::fromLatin1(kBlockingNoPolicy));
        else
            Post(*policy);
        return;
    }
    CustomReply<std::shared_ptr<PyloUploadPolicy>>* reply = m_client.GetUploadPolicy(md5, name);
    m_pending = reply;
    connect(reply, &CustomReplyBase::finished, this, [this, reply] {
        reply->deleteLater();
        OnPolicy(reply->Result(), reply->ErrorMessage());
    });
}

void PyloUploader::OnPolicy(const std::shared_ptr<PyloUploadPolicy>& policy, const std::wstring& error)
{
    if (!error.empty())
        Fail(QString::fromStdWString(error));
    else if (!policy)
        Fail(QStringLiteral("the store answered without an upload policy"));
    else
        Post(*policy);
}

void PyloUploader::Post(const PyloUploadPolicy& policy)
{
    const QString host = QString::fromStdWString(policy.Host());
    // The host comes from the policy, so it is checked before the file is opened: an empty,
    // relative or ftp address ends the upload with an error.
    const QUrl url(host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        Fail(QStringLiteral("the upload policy's host is not an http(s) address: \"%1\"").arg(host));
        return;
    }
    auto* file = new QFile(m_result.filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        Fail(QStringLiteral("cannot read the file: %1").arg(file->errorString()));
        delete file;
        return;
    }

    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto& [name, value] : policy.GetFormParameters())
        multiPart->append(FieldPart(name, value));
    // The storage reads the fields before the file, so the file goes last.
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition",
                          "form-data; name=\"file\"; filename=" + Quoted(QFileInfo(*file).fileName()));
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    filePart.setBodyDevice(file);
    // Ownership forms a chain: the multipart owns the file, and below the reply takes the
    // multipart. Both must live while the body is being streamed, and deleting the reply then
    // frees all three.
    file->setParent(multiPart);
    multiPart->append(filePart);

    QNetworkRequest request(url);
    // Zero or a negative default leaves the request without a transfer timeout.
    if (const int timeout = CustomReplyBase::DefaultTimeout(); timeout > 0)
        request.setTransferTimeout(timeout);
    // Set before the outcome is known; OnPostFinished() clears it again when the post fails.
    m_result.objectKey = QString::fromStdWString(policy.ObjectKey());
    QNetworkReply* reply = m_network->post(request, multiPart);
    multiPart->setParent(reply);
    m_post = reply;
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        // Qt closes an upload with (0, 0), which would wipe the count.
        if (total <= 0)
            return;
        // The counts cover the whole multipart body, fields and boundaries included, so they
        // exceed the size of the file.
        m_result.bytesSent = sent;
        emit progress(sent, total);
    });
    connect(reply, &QNetworkReply::finished, this, &PyloUploader::OnPostFinished);
    // Some failures finish the reply before post() returns; OnPostFinished runs once.
    if (reply->isFinished())
        QMetaObject::invokeMethod(this, &PyloUploader::OnPostFinished, Qt::QueuedConnection);
}

void PyloUploader::OnPostFinished()
{
    QNetworkReply* reply = m_post;
    // When both the signal and the queued call arrive, the first clears m_post and the second
    // stops here.
    if (!reply)
        return;
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    m_post = nullptr;

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A status outside 200 to 299 is a failure even if Qt reports no network error.
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
        Finish();
        return;
    }
    m_result.objectKey.clear();
    // No status attribute converts to 0: no HTTP answer came, so there is no storage error
    // document to parse and only Qt's own text is reported.
    if (status == 0) {
        Fail(QStringLiteral("storage post failed: %1").arg(reply->errorString()));
        return;
    }
    const auto [code, message] = StorageError(reply->readAll());
    m_result.storageStatus = status;
    m_result.storageCode = code;
    m_result.storageMessage = message;
    // With status 403, code AccessDenied and message Expired the text becomes "storage refused the
    // upload: HTTP 403 AccessDenied: Expired". Without a code the reason phrase takes its place,
    // and trimmed() removes the space left when that is empty too.
    QString text = QStringLiteral("storage refused the upload: HTTP %1").arg(status);
    if (!code.isEmpty())
        text += QStringLiteral(" %1").arg(code);
    else
        text += QStringLiteral(" %1").arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    if (!message.isEmpty())
        text += QStringLiteral(": %1").arg(message);
    Fail(text.trimmed());
}

void PyloUploader::Fail(const QString& error)
{
    m_result.error = error;
    Finish();
}

void PyloUploader::Finish()
{
    // Queued, so a caller that connects after Upload() still hears the end.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Both flags change before the signal, so a slot connected to finished() can read the
            // result and start the next upload at once. If the uploader is destroyed first, Qt
            // drops the queued call.
            m_running = false;
            m_finished = true;
            emit finished();
        },
        Qt::QueuedConnection);
}

} // namespace zentorq
