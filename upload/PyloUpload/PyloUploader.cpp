#include "PyloUpload/PyloUploader.h"

#include "PyloUpload/CurlStoragePost.h"
#include "PyloUpload/FileHash.h"
#include "PyloUpload/internal/Md5.h"
#include "PyloUpload/internal/RegularFile.h"
#include "PyloUpload/internal/ServiceMessageHandler.h"
#include "PyloUpload/internal/StorageReceipt.h"
#include "PyloUpload/internal/StoragePostTexts.h"
#include "PyloUpload/internal/TsanHandOver.h"
#include "PyloUpload/VerifiedFileDevice.h"
#include "SiblingInterfaces/CustomReplyBase.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <type_traits>

namespace zentorq {

namespace {

const char kBlockingNoPolicy[] =
    "no upload policy: the request failed or the answer held none (the blocking form cannot tell which)";
constexpr int kHashPollMs = PyloUploader::kProgressIntervalMs;

// UTF-8 of a wide text. A policy's form fields are ASCII but for a rare name:
// those go byte by byte, without QString's conversion, thousands of
// instructions a call, a dozen calls a post.
QByteArray Utf8Of(const std::wstring& text)
{
    QByteArray bytes(int(text.size()), Qt::Uninitialized);
    char* out = bytes.data();
    for (const wchar_t c : text) {
        if (static_cast<std::make_unsigned_t<wchar_t>>(c) >= 0x80)
            return QString::fromStdWString(text).toUtf8();
        *out++ = char(c);
    }
    return bytes;
}

} // namespace

PyloUploader::PyloUploader(QObject* parent) : PyloUploader(PyloStoreClient(), parent) {}

PyloUploader::PyloUploader(const PyloStoreClient& client, QObject* parent) : QObject(parent), m_client(client)
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &PyloUploader::Attempt);
    m_hashPoll.setInterval(kHashPollMs);
    connect(&m_hashPoll, &QTimer::timeout, this, [this] {
        if (m_hashedBytes)
            ShowFileProgress(m_hashedBytes->load(std::memory_order_relaxed), m_progressTotal, false);
    });
    m_progressTimer.setSingleShot(true);
    connect(&m_progressTimer, &QTimer::timeout, this, &PyloUploader::FlushFileProgress);
}

void PyloUploader::SetRetryOptions(const RetryOptions& options)
{
    m_retry = options;
    m_retry.maxRetries = qBound(0, m_retry.maxRetries, RetryOptions::kMaxRetries);
}

void PyloUploader::SetPhase(PyloUploadPhase phase)
{
    if (phase == m_phase)
        return;
    FlushFileProgress();
    m_phase = phase;
    m_progressShown = -1; // each phase counts from its own start
    emit phaseChanged(phase);
}

void PyloUploader::ShowFileProgress(qint64 done, qint64 total, bool final)
{
    m_progressDone = done;
    m_progressTotal = total;
    m_progressPending = done != m_progressShown;
    if (!m_progressPending)
        return;
    if (final || !m_progressClock.isValid() || m_progressClock.elapsed() >= kProgressIntervalMs) {
        FlushFileProgress();
        return;
    }
    if (!m_progressTimer.isActive())
        m_progressTimer.start(int(kProgressIntervalMs - m_progressClock.elapsed()));
}

void PyloUploader::FlushFileProgress()
{
    m_progressTimer.stop();
    if (!m_progressPending)
        return;
    m_progressPending = false;
    m_progressShown = m_progressDone;
    m_progressClock.start();
    emit fileProgress(m_progressDone, m_progressTotal);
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
    Fail(UploadAbortedText(), PyloUploadError::Aborted);
}

void PyloUploader::Start(const QString& filePath)
{
    m_running = true;
    m_ending = false;
    m_finished = false;
    m_result = PyloUploadResult();
    m_result.filePath = filePath;
    m_phase = PyloUploadPhase::Waiting;
    m_progressShown = -1;
    m_progressPending = false;
    m_progressClock.invalidate();

    // Before anything is opened: a FIFO would block the open, a device would never end.
    PyloUploadError kind = PyloUploadError::None;
    if (const QString reason = NotRegularFileReason(filePath, &kind); !reason.isEmpty()) {
        Fail(reason, kind);
        return;
    }
    const qint64 size = QFileInfo(filePath).size();
    SetPhase(PyloUploadPhase::Hashing);
    if (m_ending)
        return; // aborted from a slot of phaseChanged()
    m_progressTotal = size;
    ShowFileProgress(0, m_progressTotal, true);
    m_cancelHash = std::make_shared<std::atomic<bool>>(false);
    if (size <= kHashedInPlaceBytes) {
        // One read: cheaper here than the hand-over to a worker and back.
        QMetaObject::invokeMethod(
            this,
            [this, filePath, cancel = m_cancelHash] {
                if (!*cancel)
                    OnHashed(
                        HashRegularFile(filePath, *cancel, BlockChecksums::kBlockSize, nullptr, kHashedInPlaceBytes));
            },
            Qt::QueuedConnection);
        return;
    }
    m_hashedBytes = std::make_shared<std::atomic<qint64>>(0);
    m_hashing = std::make_unique<QFutureWatcher<FileHash>>();
    connect(m_hashing.get(), &QFutureWatcherBase::finished, this, [this] {
        const FileHash outcome = m_hashing->result();
        m_hashing.release()->deleteLater();
        m_hashPoll.stop();
        OnHashed(outcome);
    });
    // The task holds its own copies only; the uploader may be gone when it ends.
    tsan::Release(m_cancelHash.get());
    m_hashing->setFuture(QtConcurrent::run([filePath, cancel = m_cancelHash, read = m_hashedBytes] {
        tsan::Acquire(cancel.get());
        // The pooled thread may still be there when the process ends, after
        // OpenSSL's own clean-up: the state OpenSSL keeps for it goes with each hash.
        const OpenSslThreadStateFreed freed;
        return HashRegularFile(filePath, *cancel, BlockChecksums::kBlockSize, read.get());
    }));
    m_hashPoll.start();
}

void PyloUploader::OnHashed(const FileHash& outcome)
{
    if (!outcome.error.isEmpty()) {
        Fail(outcome.error, outcome.errorKind);
        return;
    }
    m_result.md5 = outcome.md5;
    m_size = outcome.size;
    m_blocks = outcome.blocks;
    ShowFileProgress(m_size, m_size, true);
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
    case Step::ObjectKey:
    case Step::Verify: SetPhase(PyloUploadPhase::LookingUp); break;
    case Step::Policy: SetPhase(PyloUploadPhase::RequestingPolicy); break;
    case Step::Post: SetPhase(PyloUploadPhase::Sending); break;
    }
    if (m_ending)
        return; // aborted from a slot of phaseChanged()
    m_requestClock.start();
    switch (m_step) {
    case Step::ObjectKey: LookUp(); break;
    case Step::Policy: RequestPolicy(); break;
    case Step::Post: Post(); break;
    case Step::Verify: LookUp(); break;
    }
}

bool PyloUploader::RetryLater(std::optional<std::chrono::seconds> retryAfter)
{
    if (m_result.attempts > m_retry.maxRetries)
        return false;
    m_retryTimer.start(int(m_retry.Delay(m_result.attempts, retryAfter).count()));
    ++m_result.retries;
    SetPhase(PyloUploadPhase::Retrying);
    return true;
}

void PyloUploader::OnRequestFailed(const std::wstring& error)
{
    // The reply's own time-out aborts it: no answer, once that time has run out.
    const bool timedOut = m_requestClock.isValid() && m_requestClock.elapsed() >= CustomReplyBase::DefaultTimeout();
    const StoreFailure failure = ReadStoreFailure(error, timedOut, m_result.attempts);
    if (!TriedAgain(failure.kind) || !RetryLater())
        Fail(failure.error, failure.kind, failure.status);
}

QString PyloUploader::Tries() const { return TriesText(m_result.attempts); }

void PyloUploader::LookUp()
{
    const std::wstring md5 = m_result.md5.toStdWString();
    if (m_form == RequestForm::Blocking) {
        OnObjectKey(m_client.GetObjectKeyByHttp(md5), std::wstring());
        return;
    }
    CustomReply<std::wstring>* reply = m_client.GetObjectKey(md5);
    AddServiceMessage(reply);
    m_pending = reply;
    connect(reply, &CustomReplyBase::finished, this, [this, reply] {
        reply->deleteLater();
        OnObjectKey(reply->Result(), reply->ErrorMessage());
    });
}

void PyloUploader::OnObjectKey(const std::wstring& key, const std::wstring& error)
{
    if (!error.empty()) {
        OnRequestFailed(error);
        return;
    }
    if (m_step == Step::Verify) {
        if (key == m_policy.ObjectKey())
            Finish();
        else
            Fail(QStringLiteral("the store does not list the file after the post: object_key gives \"%1\", not \"%2\"")
                     .arg(QString::fromStdWString(key), QString::fromStdWString(m_policy.ObjectKey())),
                 PyloUploadError::BadAnswer);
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
            Fail(QString::fromLatin1(kBlockingNoPolicy) + Tries(), PyloUploadError::BadAnswer);
        return;
    }
    CustomReply<std::shared_ptr<PyloUploadPolicy>>* reply = m_client.GetUploadPolicy(md5, name);
    AddServiceMessage(reply);
    m_pending = reply;
    connect(reply, &CustomReplyBase::finished, this, [this, reply] {
        reply->deleteLater();
        OnPolicy(reply->Result(), reply->ErrorMessage());
    });
}

void PyloUploader::OnPolicy(const std::shared_ptr<PyloUploadPolicy>& policy, const std::wstring& error)
{
    if (!error.empty()) {
        OnRequestFailed(error);
    } else if (!policy) {
        Fail(QStringLiteral("the store answered without an upload policy"), PyloUploadError::BadAnswer);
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
        Fail(QStringLiteral("the upload policy's host is not an http(s) address: \"%1\"").arg(host),
             PyloUploadError::BadAnswer);
        return;
    }
    auto file = std::make_unique<VerifiedFileDevice>(m_result.filePath, m_size, m_blocks);
    if (!file->open(QIODevice::ReadOnly)) {
        Fail(file->errorString(), SourceFailureKind(file->errorString()));
        return;
    }
    StoragePost::Form form;
    form.url = url;
    for (const auto& [name, value] : m_policy.GetFormParameters())
        form.fields.emplace_back(Utf8Of(name), Utf8Of(value));
    form.fileName = QFileInfo(m_result.filePath).fileName().toUtf8();
    form.fileSize = m_size;

    m_post = m_transport ? m_transport() : std::make_unique<CurlStoragePost>();
    ShowFileProgress(0, m_size, true);
    connect(m_post.get(), &StoragePost::progress, this, [this](qint64 sent, qint64 total) {
        m_result.bytesSent = sent;
        // The form fields go before the file and the closing boundary after it;
        // counted as before, the file's bytes reach its size only at the end.
        const qint64 done = sent >= total ? m_size : qBound<qint64>(0, sent - (total - m_size), m_size);
        ShowFileProgress(done, m_size, done == m_size);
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

    const StorageReceipt receipt = ReadStorageReceipt(*post, m_result.md5, m_result.attempts);
    if (receipt.Stored()) {
        m_result.objectKey = QString::fromStdWString(m_policy.ObjectKey());
        if (m_verify)
            Begin(Step::Verify);
        else
            Finish();
        return;
    }
    if (TriedAgain(receipt.kind) && RetryLater(receipt.retryAfter))
        return;
    m_result.storageStatus = receipt.storageStatus;
    m_result.storageCode = receipt.storageCode;
    m_result.storageMessage = receipt.storageMessage;
    Fail(receipt.error, receipt.kind, receipt.status);
}

// Cuts every tie to what is still running; nothing calls back afterwards.
void PyloUploader::Stop()
{
    m_retryTimer.stop();
    m_hashPoll.stop();
    m_progressTimer.stop();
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

void PyloUploader::Fail(const QString& error, PyloUploadError kind, int status)
{
    m_result.error = error;
    m_result.errorKind = kind;
    m_result.status = status;
    m_result.retryMayHelp = RetryMayHelp(kind);
    Finish();
}

void PyloUploader::Finish()
{
    m_ending = true;
    m_hashPoll.stop();
    // Queued, so a caller that connects after Upload() still hears the end.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The last value of the phase that ends here comes before Done.
            FlushFileProgress();
            m_phase = PyloUploadPhase::Done;
            emit phaseChanged(m_phase);
            m_running = false;
            m_finished = true;
            emit finished();
        },
        Qt::QueuedConnection);
}

} // namespace zentorq
