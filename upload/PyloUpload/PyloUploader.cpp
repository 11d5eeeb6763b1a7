#include "PyloUpload/PyloUploader.h"

#include "PyloUpload/CurlStoragePost.h"
#include "PyloUpload/FileHash.h"
#include "PyloUpload/internal/HashCache.h"
#include "PyloUpload/internal/Md5.h"
#include "PyloUpload/internal/PolicyLengthRange.h"
#include "PyloUpload/internal/RegularFile.h"
#include "PyloUpload/internal/ServiceMessageHandler.h"
#include "PyloUpload/internal/StampedHash.h"
#include "PyloUpload/internal/StorageReceipt.h"
#include "PyloUpload/internal/StoragePostTexts.h"
#include "PyloUpload/internal/TsanHandOver.h"
#include "PyloUpload/VerifiedFileDevice.h"
#include "SiblingInterfaces/CustomReplyBase.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <chrono>
#include <optional>
#include <type_traits>

namespace zentorq {

namespace {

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

// The file's stamp through a handle of its own; none when it cannot be opened.
std::optional<FileStamp> StampOf(const QString& path)
{
    RegularFile file;
    QString error;
    FileStamp stamp;
    if (!file.Open(path, &error) || !file.Stamp(&stamp))
        return std::nullopt;
    return stamp;
}

} // namespace

struct PyloUploader::Impl {
    // Confirm: the look-up after a 2xx that named no ETag.
    enum class Step { ObjectKey, Policy, Post, Confirm, Verify };

    Impl(PyloUploader& owner, const PyloStoreClient& storeClient);

    // Refuses what is not a regular file, then hashes it on a worker thread.
    void Start(const QString& filePath);
    void Hash(qint64 fileSize);
    void OnHashed(const StampedHash& stamped);
    void Begin(Step next);
    // The store has not the file: a policy next, or the end of a dry run.
    void NotStored();
    void Attempt();
    void LookUp();
    void RequestPolicy();
    void Post();
    void OnObjectKey(const std::wstring& key, const std::wstring& error);
    void OnPolicy(const std::shared_ptr<PyloUploadPolicy>& answer, const std::wstring& error);
    void OnPostFinished();
    // Tries the step again after the back-off (or retryAfter); false when no try is left.
    bool RetryLater(std::optional<std::chrono::seconds> retryAfter = std::nullopt);
    // A failed look-up or policy request: tried again when its kind is.
    void OnRequestFailed(const std::wstring& error);
    QString Tries() const;
    // Cuts every tie to what is still running; nothing calls back afterwards.
    void Stop();
    void Fail(const QString& error, PyloUploadError kind, int status = 0);
    void Finish();
    void SetPhase(PyloUploadPhase next);
    // Coalesced to kProgressIntervalMs; final: emitted at once.
    void ShowFileProgress(qint64 done, qint64 total, bool final);
    void FlushFileProgress();

    PyloUploader& q;
    PyloStoreClient m_client;
    RequestForm m_form = RequestForm::Asynchronous;
    TransportFactory m_transport;
    std::unique_ptr<QFutureWatcher<StampedHash>> m_hashing;
    std::shared_ptr<std::atomic<bool>> m_cancelHash;
    QPointer<QObject> m_pending; // the custom reply being waited for
    std::unique_ptr<StoragePost> m_post;
    QTimer m_retryTimer;
    RetryOptions m_retry;
    QElapsedTimer m_requestClock; // since the running look-up or policy request went out
    PyloUploadPhase m_phase = PyloUploadPhase::Waiting;
    std::shared_ptr<std::atomic<qint64>> m_hashedBytes; // written by the hash task
    QTimer m_hashPoll;
    QTimer m_progressTimer;
    QElapsedTimer m_progressClock; // since fileProgress() was last emitted
    qint64 m_progressDone = -1;    // waiting to be emitted, when m_progressPending
    qint64 m_progressTotal = 0;
    qint64 m_progressShown = -1;
    bool m_progressPending = false;
    bool m_verify = false;
    bool m_dryRun = false;
    Step m_step = Step::ObjectKey;
    PyloUploadPolicy m_policy;
    bool m_hasPolicy = false;                       // PostFile: no look-up
    bool m_renewedPolicy = false;                   // the storage refused a policy, and another was asked for
    qint64 m_size = 0;                              // bytes hashed
    std::shared_ptr<const BlockChecksums> m_blocks; // taken with the hash; the post checks against them
    std::shared_ptr<HashCache> m_cache;
    bool m_savesCache = false;      // its own, saved as each upload ends; else the queue's
    QString m_cachedMd5;            // what the cache said for the file, when anything
    bool m_lookingUpCached = false; // the object key asked for is the cache's MD5
    PyloUploadResult m_result;
    bool m_running = false;
    bool m_ending = false; // finished() is on its way
    bool m_finished = false;
};

PyloUploader::Impl::Impl(PyloUploader& owner, const PyloStoreClient& storeClient) : q(owner), m_client(storeClient)
{
    m_retryTimer.setSingleShot(true);
    QObject::connect(&m_retryTimer, &QTimer::timeout, &q, [this] { Attempt(); });
    m_hashPoll.setInterval(kHashPollMs);
    QObject::connect(&m_hashPoll, &QTimer::timeout, &q, [this] {
        if (m_hashedBytes)
            ShowFileProgress(m_hashedBytes->load(std::memory_order_relaxed), m_progressTotal, false);
    });
    m_progressTimer.setSingleShot(true);
    QObject::connect(&m_progressTimer, &QTimer::timeout, &q, [this] { FlushFileProgress(); });
}

PyloUploader::PyloUploader(QObject* parent) : PyloUploader(PyloStoreClient(), parent) {}

PyloUploader::PyloUploader(const PyloStoreClient& client, QObject* parent)
    : QObject(parent), m_impl(std::make_unique<Impl>(*this, client))
{}

PyloUploader::~PyloUploader()
{
    // Neither the hash, the look-up nor the post may outlive the uploader or call back into it.
    m_impl->Stop();
}

void PyloUploader::SetRequestForm(RequestForm form) { m_impl->m_form = form; }
PyloUploader::RequestForm PyloUploader::Form() const { return m_impl->m_form; }
void PyloUploader::SetTransport(TransportFactory factory) { m_impl->m_transport = std::move(factory); }
void PyloUploader::SetVerify(bool verify) { m_impl->m_verify = verify; }
void PyloUploader::SetDryRun(bool dryRun) { m_impl->m_dryRun = dryRun; }

void PyloUploader::SetHashCache(const QString& cacheFile)
{
    m_impl->m_cache = cacheFile.isEmpty() ? nullptr : std::make_shared<HashCache>(cacheFile);
    m_impl->m_savesCache = true;
}

void PyloUploader::ShareHashCache(std::shared_ptr<HashCache> cache)
{
    m_impl->m_cache = std::move(cache);
    m_impl->m_savesCache = false;
}

QString PyloUploader::DefaultHashCacheFile()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    // No folder (no home): no cache, rather than one at the root.
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/zentorq/pylo-store/md5-cache");
}

void PyloUploader::SetRetryOptions(const RetryOptions& options)
{
    m_impl->m_retry = options;
    m_impl->m_retry.maxRetries = qBound(0, options.maxRetries, RetryOptions::kMaxRetries);
}

const RetryOptions& PyloUploader::GetRetryOptions() const { return m_impl->m_retry; }
void PyloUploader::SetRetries(int n) { m_impl->m_retry.maxRetries = qBound(0, n, RetryOptions::kMaxRetries); }
int PyloUploader::Retries() const { return m_impl->m_retry.maxRetries; }

void PyloUploader::SetRetryDelay(int milliseconds)
{
    m_impl->m_retry.retryDelay = std::chrono::milliseconds(qMax(0, milliseconds));
}

bool PyloUploader::IsFinished() const { return m_impl->m_finished; }
const PyloUploadResult& PyloUploader::Result() const { return m_impl->m_result; }
PyloUploadPhase PyloUploader::Phase() const { return m_impl->m_phase; }

QString PyloUploader::Md5Of(QIODevice& device)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&device))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

bool PyloUploader::Upload(const QString& filePath)
{
    Impl& d = *m_impl;
    if (d.m_running)
        return false;
    d.m_hasPolicy = false;
    d.Start(filePath);
    return true;
}

bool PyloUploader::PostFile(const QString& filePath, const PyloUploadPolicy& policy)
{
    Impl& d = *m_impl;
    if (d.m_running)
        return false;
    d.m_policy = policy;
    d.m_hasPolicy = true;
    d.Start(filePath);
    return true;
}

void PyloUploader::Abort()
{
    Impl& d = *m_impl;
    if (!d.m_running || d.m_ending)
        return;
    d.Stop();
    d.Fail(UploadAbortedText(), PyloUploadError::Aborted);
}

void PyloUploader::Impl::SetPhase(PyloUploadPhase next)
{
    if (next == m_phase)
        return;
    FlushFileProgress();
    m_phase = next;
    m_progressShown = -1; // each phase counts from its own start
    emit q.phaseChanged(next);
}

void PyloUploader::Impl::ShowFileProgress(qint64 done, qint64 total, bool final)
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

void PyloUploader::Impl::FlushFileProgress()
{
    m_progressTimer.stop();
    if (!m_progressPending)
        return;
    m_progressPending = false;
    m_progressShown = m_progressDone;
    m_progressClock.start();
    emit q.fileProgress(m_progressDone, m_progressTotal);
}

void PyloUploader::Impl::Start(const QString& filePath)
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
    const qint64 fileSize = QFileInfo(filePath).size();
    m_cancelHash = std::make_shared<std::atomic<bool>>(false);
    m_cachedMd5.clear();
    m_lookingUpCached = false;
    m_renewedPolicy = false;
    if (m_cache && !m_hasPolicy) {
        if (const std::optional<FileStamp> stamp = StampOf(filePath))
            m_cachedMd5 = m_cache->Find(*stamp);
    }
    if (!m_cachedMd5.isEmpty()) {
        // Only a question to the store; unless it has the file, it is hashed as ever.
        m_result.md5 = m_cachedMd5;
        m_lookingUpCached = true;
        m_progressTotal = fileSize;
        QMetaObject::invokeMethod(
            &q,
            [this, cancel = m_cancelHash] {
                if (!*cancel)
                    Begin(Step::ObjectKey);
            },
            Qt::QueuedConnection);
        return;
    }
    Hash(fileSize);
}

void PyloUploader::Impl::Hash(qint64 fileSize)
{
    const QString filePath = m_result.filePath;
    SetPhase(PyloUploadPhase::Hashing);
    if (m_ending)
        return; // aborted from a slot of phaseChanged()
    m_progressTotal = fileSize;
    ShowFileProgress(0, m_progressTotal, true);
    if (fileSize <= kHashedInPlaceBytes) {
        // One read: cheaper here than the hand-over to a worker and back.
        QMetaObject::invokeMethod(
            &q,
            [this, filePath, cancel = m_cancelHash, stamp = bool(m_cache)] {
                if (!*cancel)
                    OnHashed(HashStampedFile(filePath, *cancel, BlockChecksums::kBlockSize, nullptr,
                                             kHashedInPlaceBytes, stamp));
            },
            Qt::QueuedConnection);
        return;
    }
    m_hashedBytes = std::make_shared<std::atomic<qint64>>(0);
    m_hashing = std::make_unique<QFutureWatcher<StampedHash>>();
    QObject::connect(m_hashing.get(), &QFutureWatcherBase::finished, &q, [this] {
        const StampedHash outcome = m_hashing->result();
        m_hashing.release()->deleteLater();
        m_hashPoll.stop();
        OnHashed(outcome);
    });
    // The task holds its own copies only; the uploader may be gone when it ends.
    tsan::Release(m_cancelHash.get());
    m_hashing->setFuture(
        QtConcurrent::run([filePath, cancel = m_cancelHash, read = m_hashedBytes, stamp = bool(m_cache)] {
            tsan::Acquire(cancel.get());
            // The pooled thread may still be there when the process ends, after
            // OpenSSL's own clean-up: the state OpenSSL keeps for it goes with each hash.
            const OpenSslThreadStateFreed freed;
            return HashStampedFile(filePath, *cancel, BlockChecksums::kBlockSize, read.get(),
                                   BlockChecksums::kMaxFileSize, stamp);
        }));
    m_hashPoll.start();
}

void PyloUploader::Impl::OnHashed(const StampedHash& stamped)
{
    const FileHash& outcome = stamped.hash;
    if (!outcome.error.isEmpty()) {
        Fail(outcome.error, outcome.errorKind);
        return;
    }
    m_result.md5 = outcome.md5;
    m_size = outcome.size;
    m_blocks = outcome.blocks;
    // A wrong entry of the cache is put right.
    if (m_cache && stamped.stamp)
        m_cache->Record(*stamped.stamp, m_result.md5);
    ShowFileProgress(m_size, m_size, true);
    emit q.hashed(m_result.md5);
    if (m_ending)
        return; // aborted from a slot of hashed()
    if (m_hasPolicy)
        Begin(Step::Post);
    else if (!m_cachedMd5.isEmpty() && m_cachedMd5 == m_result.md5)
        NotStored(); // the store has just said it does not hold this MD5
    else
        Begin(Step::ObjectKey);
}

void PyloUploader::Impl::Begin(Step next)
{
    m_step = next;
    m_result.attempts = 0;
    Attempt();
}

void PyloUploader::Impl::Attempt()
{
    ++m_result.attempts;
    switch (m_step) {
    case Step::ObjectKey:
    case Step::Confirm:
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
    case Step::Confirm:
    case Step::Verify: LookUp(); break;
    }
}

bool PyloUploader::Impl::RetryLater(std::optional<std::chrono::seconds> retryAfter)
{
    if (m_result.attempts > m_retry.maxRetries)
        return false;
    m_retryTimer.start(int(m_retry.Delay(m_result.attempts, retryAfter).count()));
    ++m_result.retries;
    SetPhase(PyloUploadPhase::Retrying);
    return true;
}

void PyloUploader::Impl::OnRequestFailed(const std::wstring& error)
{
    // The reply's own time-out aborts it: no answer, once that time has run out.
    const bool timedOut = m_requestClock.isValid() && m_requestClock.elapsed() >= CustomReplyBase::DefaultTimeout();
    const StoreFailure failure = ReadStoreFailure(error, timedOut, m_result.attempts);
    if (!TriedAgain(failure.kind) || !RetryLater())
        Fail(failure.error, failure.kind, failure.status);
}

QString PyloUploader::Impl::Tries() const { return TriesText(m_result.attempts); }

void PyloUploader::Impl::LookUp()
{
    const std::wstring md5 = m_result.md5.toStdWString();
    if (m_form == RequestForm::Blocking) {
        OnObjectKey(m_client.GetObjectKeyByHttp(md5), std::wstring());
        return;
    }
    CustomReply<std::wstring>* reply = m_client.GetObjectKey(md5);
    AddServiceMessage(reply);
    m_pending = reply;
    QObject::connect(reply, &CustomReplyBase::finished, &q, [this, reply] {
        reply->deleteLater();
        OnObjectKey(reply->Result(), reply->ErrorMessage());
    });
}

void PyloUploader::Impl::OnObjectKey(const std::wstring& key, const std::wstring& error)
{
    if (!error.empty()) {
        OnRequestFailed(error);
        return;
    }
    if (m_step == Step::Confirm) {
        // Only the store's word on the policy's key makes up for the missing ETag.
        if (key == m_policy.ObjectKey()) {
            m_result.objectKey = QString::fromStdWString(key);
            Finish();
        } else {
            Fail(QStringLiteral("the storage did not confirm it holds the file (its answer named no ETag): "
                                "object_key for %1 gives \"%2\", not \"%3\"")
                     .arg(m_result.md5, QString::fromStdWString(key), QString::fromStdWString(m_policy.ObjectKey())),
                 PyloUploadError::BadAnswer);
        }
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
        m_result.md5FromCache = m_lookingUpCached;
        Finish();
        return;
    }
    if (m_lookingUpCached) {
        m_lookingUpCached = false;
        Hash(m_progressTotal);
        return;
    }
    NotStored();
}

void PyloUploader::Impl::NotStored()
{
    // A dry run ends where a policy would be asked for.
    if (m_dryRun) {
        m_result.wouldSend = true;
        Finish();
        return;
    }
    Begin(Step::Policy);
}

void PyloUploader::Impl::RequestPolicy()
{
    const std::wstring md5 = m_result.md5.toStdWString();
    const std::wstring name = QFileInfo(m_result.filePath).fileName().toStdWString();
    if (m_form == RequestForm::Blocking) {
        const std::shared_ptr<PyloUploadPolicy> answer = m_client.GetUploadPolicyByHttp(md5, name);
        if (answer) {
            OnPolicy(answer, std::wstring());
            return;
        }
        // Empty for a failed request as for an answer without a policy: the
        // asynchronous form, asked once, tells which (a refused token is not
        // tried again), and its answer counts as the step's.
        m_requestClock.start();
    }
    CustomReply<std::shared_ptr<PyloUploadPolicy>>* reply = m_client.GetUploadPolicy(md5, name);
    AddServiceMessage(reply);
    m_pending = reply;
    QObject::connect(reply, &CustomReplyBase::finished, &q, [this, reply] {
        reply->deleteLater();
        OnPolicy(reply->Result(), reply->ErrorMessage());
    });
}

void PyloUploader::Impl::OnPolicy(const std::shared_ptr<PyloUploadPolicy>& answer, const std::wstring& error)
{
    if (!error.empty()) {
        OnRequestFailed(error);
    } else if (!answer) {
        Fail(QStringLiteral("the store answered without an upload policy"), PyloUploadError::BadAnswer);
    } else {
        m_policy = *answer;
        Begin(Step::Post);
    }
}

void PyloUploader::Impl::Post()
{
    if (m_verify && m_policy.ObjectKey().empty()) {
        // Nothing to compare the store's answer with: no file is sent unchecked.
        Fail(QStringLiteral("the policy names no object key to verify"), PyloUploadError::BadAnswer);
        return;
    }
    const QString host = QString::fromStdWString(m_policy.Host());
    const QUrl url(host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        Fail(QStringLiteral("the upload policy's host is not an http(s) address: \"%1\"").arg(host),
             PyloUploadError::BadAnswer);
        return;
    }
    // The storage would refuse it only once it has read past the limit.
    if (const std::optional<LengthRange> range = PolicyLengthRange(m_policy);
        range && (m_size < range->least || m_size > range->most)) {
        const bool tooLarge = m_size > range->most;
        Fail(QStringLiteral("the file is %1 bytes; the store takes %2 (the policy's content-length-range); nothing "
                            "was sent")
                 .arg(m_size)
                 .arg(tooLarge ? QStringLiteral("at most %1 bytes").arg(range->most)
                               : QStringLiteral("at least %1 bytes").arg(range->least)),
             tooLarge ? PyloUploadError::TooLarge : PyloUploadError::Refused);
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
    QObject::connect(m_post.get(), &StoragePost::progress, &q, [this](qint64 sent, qint64 total) {
        m_result.bytesSent = sent;
        // The form fields go before the file and the closing boundary after it;
        // counted as before, the file's bytes reach its size only at the end.
        const qint64 done = sent >= total ? m_size : qBound<qint64>(0, sent - (total - m_size), m_size);
        ShowFileProgress(done, m_size, done == m_size);
        emit q.progress(sent, total);
    });
    QObject::connect(m_post.get(), &StoragePost::finished, &q, [this] { OnPostFinished(); });
    m_post->Start(form, std::move(file), CustomReplyBase::DefaultTimeout());
}

void PyloUploader::Impl::OnPostFinished()
{
    // Deleted later: this runs inside the post's own signal.
    StoragePost* post = m_post.release();
    QObject::disconnect(post, nullptr, &q, nullptr);
    post->deleteLater();

    const StorageReceipt receipt = ReadStorageReceipt(*post, m_result.md5, m_result.attempts);
    if (receipt.Stored() && receipt.unconfirmed) {
        if (m_policy.ObjectKey().empty())
            Fail(QStringLiteral("the storage did not confirm it holds the file (its answer named no ETag), and the "
                                "policy names no object key to look it up by"),
                 PyloUploadError::BadAnswer);
        else
            Begin(Step::Confirm);
        return;
    }
    if (receipt.Stored()) {
        m_result.objectKey = QString::fromStdWString(m_policy.ObjectKey());
        if (m_verify)
            Begin(Step::Verify);
        else
            Finish();
        return;
    }
    // A policy signed before the store's secret changed (a restart, a rotation), or one that
    // expired on its way, is worth one more from the store; not a caller's own, nor twice.
    if (receipt.refusedPolicy && !m_hasPolicy && !m_renewedPolicy) {
        m_renewedPolicy = true;
        Begin(Step::Policy);
        return;
    }
    if (TriedAgain(receipt.kind) && RetryLater(receipt.retryAfter))
        return;
    m_result.storageStatus = receipt.storageStatus;
    m_result.storageCode = receipt.storageCode;
    m_result.storageMessage = receipt.storageMessage;
    Fail(receipt.error, receipt.kind, receipt.status);
}

void PyloUploader::Impl::Stop()
{
    m_retryTimer.stop();
    m_hashPoll.stop();
    m_progressTimer.stop();
    if (m_cancelHash)
        *m_cancelHash = true;
    m_hashing.reset();
    delete m_pending.data();
    if (m_post) {
        QObject::disconnect(m_post.get(), nullptr, &q, nullptr);
        m_post->Abort();
        // Later: Stop() may run inside one of the post's signals.
        m_post.release()->deleteLater();
    }
}

void PyloUploader::Impl::Fail(const QString& error, PyloUploadError kind, int status)
{
    m_result.error = error;
    m_result.errorKind = kind;
    m_result.status = status;
    m_result.retryMayHelp = RetryMayHelp(kind);
    Finish();
}

void PyloUploader::Impl::Finish()
{
    m_ending = true;
    m_hashPoll.stop();
    // Queued, so a caller that connects after Upload() still hears the end.
    QMetaObject::invokeMethod(
        &q,
        [this] {
            // The last value of the phase that ends here comes before Done.
            FlushFileProgress();
            // Before finished(): a caller that starts the next run then finds the file written.
            if (m_savesCache && m_cache)
                m_cache->Save();
            m_phase = PyloUploadPhase::Done;
            emit q.phaseChanged(m_phase);
            m_running = false;
            m_finished = true;
            emit q.finished();
        },
        Qt::QueuedConnection);
}

} // namespace zentorq
