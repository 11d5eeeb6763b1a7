#include "PyloUpload/PyloUploader.h"

#include "PyloUpload/CurlStoragePost.h"
#include "PyloUpload/FileHash.h"
#include "PyloUpload/RegularFile.h"
#include "PyloUpload/VerifiedFileDevice.h"
#include "SiblingInterfaces/CustomReplyBase.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>
#include <QtConcurrent/QtConcurrentRun>

namespace zentorq {

namespace {

const char kBlockingNoPolicy[] =
    "no upload policy: the request failed or the answer held none (the blocking form cannot tell which)";
const char kAborted[] = "the upload was aborted";
constexpr int kMaxRetryWaitMs = 30000;

// Code and Message of an S3-style <Error> document; both empty for anything else.
std::pair<QString, QString> StorageError(const QByteArray& body)
{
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

bool TransientStatus(int status) { return status >= 500 || status == 408 || status == 429; }

// The library's failed requests read "request error:http code - N, message - ...";
// N is 0 when no answer came (refused, reset, time-out). Other failures (an
// envelope's failure code, an unreadable answer) are the service's refusal.
bool TransientRequestError(const std::wstring& error)
{
    static const QRegularExpression pattern(QStringLiteral("^request error: ?http code - (\\d+),"));
    const QRegularExpressionMatch match = pattern.match(QString::fromStdWString(error));
    if (!match.hasMatch())
        return false;
    const int status = match.captured(1).toInt();
    return status == 0 || TransientStatus(status);
}

// Whole seconds of a Retry-After; -1 when absent or a date.
int RetryAfterSeconds(const QByteArray& value)
{
    bool ok = false;
    const qint64 seconds = value.trimmed().toLongLong(&ok);
    return ok && seconds >= 0 ? int(qMin<qint64>(seconds, kMaxRetryWaitMs / 1000)) : -1;
}

} // namespace

PyloUploader::PyloUploader(QObject* parent) : PyloUploader(PyloStoreClient(), parent) {}

PyloUploader::PyloUploader(const PyloStoreClient& client, QObject* parent) : QObject(parent), m_client(client)
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &PyloUploader::Attempt);
}

PyloUploader::~PyloUploader()
{
    // Neither the hash, the look-up nor the post may outlive the uploader or call back into it.
    Stop();
}

QString PyloUploader::Md5Of(QIODevice& device)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&device))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool PyloUploader::Upload(const QString& filePath)
{
    if (m_running)
        return false;
    m_hasPolicy = false;
    Start(filePath);
    return true;
}

bool PyloUploader::PostFile(const QString& filePath, const PyloUploadPolicy& policy)
{
    if (m_running)
        return false;
    m_policy = policy;
    m_hasPolicy = true;
    Start(filePath);
    return true;
}

void PyloUploader::Abort()
{
    if (!m_running || m_ending)
        return;
    Stop();
    Fail(QString::fromLatin1(kAborted));
}

void PyloUploader::Start(const QString& filePath)
{
    m_running = true;
    m_ending = false;
    m_finished = false;
    m_result = PyloUploadResult();
    m_result.filePath = filePath;

    // Before anything is opened: a FIFO would block the open, a device would never end.
    if (const QString reason = NotRegularFileReason(filePath); !reason.isEmpty()) {
        Fail(reason);
        return;
    }
    m_cancelHash = std::make_shared<std::atomic<bool>>(false);
    m_hashing = std::make_unique<QFutureWatcher<FileHash>>();
    connect(m_hashing.get(), &QFutureWatcherBase::finished, this, &PyloUploader::OnHashed);
    // The task holds its own copies only; the uploader may be gone when it ends.
    m_hashing->setFuture(
        QtConcurrent::run([filePath, cancel = m_cancelHash] { return HashRegularFile(filePath, *cancel); }));
}

void PyloUploader::OnHashed()
{
    const FileHash outcome = m_hashing->result();
    m_hashing.release()->deleteLater();
    if (!outcome.error.isEmpty()) {
        Fail(outcome.error);
        return;
    }
    m_result.md5 = outcome.md5;
    m_size = outcome.size;
    m_blocks = outcome.blocks;
    emit hashed(m_result.md5);
    if (m_ending)
        return; // aborted from a slot of hashed()
    Begin(m_hasPolicy ? Step::Post : Step::ObjectKey);
}

void PyloUploader::Begin(Step step)
{
    m_step = step;
    m_result.attempts = 0;
    Attempt();
}

void PyloUploader::Attempt()
{
    ++m_result.attempts;
    switch (m_step) {
    case Step::ObjectKey: LookUp(); break;
    case Step::Policy: RequestPolicy(); break;
    case Step::Post: Post(); break;
    }
}

bool PyloUploader::RetryLater(int retryAfterSeconds)
{
    if (m_result.attempts > m_retries)
        return false;
    int wait = 0;
    if (retryAfterSeconds >= 0) {
        wait = retryAfterSeconds * 1000;
    } else {
        const qint64 base = qint64(m_retryDelayMs) << qMin(m_result.attempts - 1, 20);
        // Jitter keeps many clients that failed together from coming back together.
        const double factor = 0.5 + QRandomGenerator::global()->generateDouble();
        wait = int(qMin<double>(double(base) * factor, kMaxRetryWaitMs));
    }
    m_retryTimer.start(wait);
    return true;
}

QString PyloUploader::Tries() const
{
    return m_result.attempts > 1 ? QStringLiteral(" (tried %1 times)").arg(m_result.attempts) : QString();
}

void PyloUploader::LookUp()
{
    const std::wstring md5 = m_result.md5.toStdWString();
    if (m_form == RequestForm::Blocking) {
        OnObjectKey(m_client.GetObjectKeyByHttp(md5), std::wstring());
        return;
    }
    CustomReply<std::wstring>* reply = m_client.GetObjectKey(md5);
    m_pending = reply;
    connect(reply, &CustomReplyBase::finished, this, [this, reply] {
        reply->deleteLater();
        OnObjectKey(reply->Result(), reply->ErrorMessage());
    });
}

void PyloUploader::OnObjectKey(const std::wstring& key, const std::wstring& error)
{
    if (!error.empty()) {
        if (!TransientRequestError(error) || !RetryLater())
            Fail(QString::fromStdWString(error) + Tries());
        return;
    }
    if (!key.empty()) {
        m_result.objectKey = QString::fromStdWString(key);
        m_result.alreadyStored = true;
        Finish();
        return;
    }
    Begin(Step::Policy);
}

void PyloUploader::RequestPolicy()
{
    const std::wstring md5 = m_result.md5.toStdWString();
    const std::wstring name = QFileInfo(m_result.filePath).fileName().toStdWString();
    if (m_form == RequestForm::Blocking) {
        const std::shared_ptr<PyloUploadPolicy> policy = m_client.GetUploadPolicyByHttp(md5, name);
        // Empty for a failed request as for an answer without a policy: tried again either way.
        if (policy)
            OnPolicy(policy, std::wstring());
        else if (!RetryLater())
            Fail(QString::fromLatin1(kBlockingNoPolicy) + Tries());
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
    if (!error.empty()) {
        if (!TransientRequestError(error) || !RetryLater())
            Fail(QString::fromStdWString(error) + Tries());
    } else if (!policy) {
        Fail(QStringLiteral("the store answered without an upload policy"));
    } else {
        m_policy = *policy;
        Begin(Step::Post);
    }
}

void PyloUploader::Post()
{
    const QString host = QString::fromStdWString(m_policy.Host());
    const QUrl url(host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        Fail(QStringLiteral("the upload policy's host is not an http(s) address: \"%1\"").arg(host));
        return;
    }
    auto file = std::make_unique<VerifiedFileDevice>(m_result.filePath, m_size, m_blocks);
    if (!file->open(QIODevice::ReadOnly)) {
        Fail(file->errorString());
        return;
    }
    StoragePost::Form form;
    form.url = url;
    for (const auto& [name, value] : m_policy.GetFormParameters())
        form.fields.emplace_back(QString::fromStdWString(name).toUtf8(), QString::fromStdWString(value).toUtf8());
    form.fileName = QFileInfo(m_result.filePath).fileName().toUtf8();
    form.fileSize = m_size;

    m_post = m_transport ? m_transport() : std::make_unique<CurlStoragePost>();
    connect(m_post.get(), &StoragePost::progress, this, [this](qint64 sent, qint64 total) {
        m_result.bytesSent = sent;
        emit progress(sent, total);
    });
    connect(m_post.get(), &StoragePost::finished, this, &PyloUploader::OnPostFinished);
    m_post->Start(form, std::move(file), CustomReplyBase::DefaultTimeout());
}

void PyloUploader::OnPostFinished()
{
    // Deleted later: this runs inside the post's own signal.
    StoragePost* post = m_post.release();
    disconnect(post, nullptr, this, nullptr);
    post->deleteLater();

    const int status = post->Status();
    switch (post->FailureKind()) {
    case StoragePost::Failure::None: break;
    case StoragePost::Failure::Timeout:
    case StoragePost::Failure::Network:
        if (!RetryLater())
            Fail(post->ErrorText() + Tries());
        return;
    case StoragePost::Failure::Source:
    case StoragePost::Failure::Aborted: Fail(post->ErrorText()); return;
    }
    if (status >= 200 && status < 300) {
        m_result.objectKey = QString::fromStdWString(m_policy.ObjectKey());
        Finish();
        return;
    }
    const auto [code, message] = StorageError(post->Body());
    // S3 asks to slow down, or reports its own fault, under other statuses too.
    const bool transient =
        TransientStatus(status) || code == QLatin1String("SlowDown") || code == QLatin1String("InternalError");
    if (transient && RetryLater(RetryAfterSeconds(post->Header("Retry-After"))))
        return;
    m_result.storageStatus = status;
    m_result.storageCode = code;
    m_result.storageMessage = message;
    QString detail = QStringLiteral("HTTP %1 %2").arg(status).arg(code);
    if (!message.isEmpty())
        detail += QStringLiteral(": %1").arg(message);
    detail = detail.trimmed();
    if (status == 507 || code == QLatin1String("InsufficientStorage"))
        Fail(QStringLiteral("the storage has no room for the file%1: %2").arg(Tries(), detail));
    else if (status == 503 || status == 429 || code == QLatin1String("SlowDown"))
        Fail(QStringLiteral("the storage is busy%1: %2").arg(Tries(), detail));
    else if (status == 500 || code == QLatin1String("InternalError"))
        // Our own storage answers so when its disk is full.
        Fail(
            QStringLiteral("the storage could not store the file (it may be out of space)%1: %2").arg(Tries(), detail));
    else if (transient)
        Fail(QStringLiteral("the storage failed to take the file%1: %2").arg(Tries(), detail));
    else
        Fail(QStringLiteral("storage refused the upload: %1").arg(detail));
}

// Cuts every tie to what is still running; nothing calls back afterwards.
void PyloUploader::Stop()
{
    m_retryTimer.stop();
    if (m_cancelHash)
        *m_cancelHash = true;
    m_hashing.reset();
    delete m_pending.data();
    if (m_post) {
        disconnect(m_post.get(), nullptr, this, nullptr);
        m_post->Abort();
        // Later: Stop() may run inside one of the post's signals.
        m_post.release()->deleteLater();
    }
}

void PyloUploader::Fail(const QString& error)
{
    m_result.error = error;
    Finish();
}

void PyloUploader::Finish()
{
    m_ending = true;
    // Queued, so a caller that connects after Upload() still hears the end.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_running = false;
            m_finished = true;
            emit finished();
        },
        Qt::QueuedConnection);
}

} // namespace zentorq
