#pragma once

#include "PyloUpload/PyloUploadPhase.h"
#include "PyloUpload/PyloUploadResult.h"
#include "PyloUpload/RetryOptions.h"
#include "PyloUpload/StoragePost.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"
#include "pyloupload_export.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;
template <typename T>
class QFutureWatcher;

namespace zentorq {

struct BlockChecksums;
struct FileHash;

// Puts one file into the store: hashes it on a worker thread (a file of at
// most kHashedInPlaceBytes in one read on its own thread), asks for its
// object key, and only when the store has none asks for an upload policy and
// posts the file to the storage, through a device that fails the post when the
// file is no longer the one hashed (checked against block checksums taken in
// the hash's own read, so the post does not hash again). Only regular files are read. Transient
// failures of each step are tried again after a back-off. Lives on the thread
// that runs the Qt event loop; finished() is always emitted, never from inside
// a call.
class PYLOUPLOAD_EXPORT PyloUploader : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PyloUploader)
public:
    enum class RequestForm {
        Asynchronous, // GetObjectKey / GetUploadPolicy
        Blocking      // GetObjectKeyByHttp / GetUploadPolicyByHttp; the post stays asynchronous
    };

    // Makes the transport of one storage post; none set: libcurl
    // (CurlStoragePost), which posts large files several times faster than
    // Qt. A QtStoragePost over a caller's network access manager also fits.
    using TransportFactory = std::function<std::unique_ptr<StoragePost>()>;

    explicit PyloUploader(QObject* parent = nullptr);
    explicit PyloUploader(const PyloStoreClient& client, QObject* parent = nullptr);
    ~PyloUploader() override;

    void SetRequestForm(RequestForm form) { m_form = form; }
    RequestForm Form() const { return m_form; }
    void SetTransport(TransportFactory factory) { m_transport = std::move(factory); }
    // After the post, asks the store for the file's object key and fails unless it is the policy's.
    void SetVerify(bool verify) { m_verify = verify; }

    // Connection refused or reset, time-outs, HTTP 5xx (but 507), 408 and 429
    // (the failures of kind Timeout, ServiceUnavailable and
    // StorageUnavailable) are tried again up to maxRetries times per step, after the
    // options' back-off or the answer's Retry-After. The blocking form's
    // object key is not: its empty answer also means "not stored".
    void SetRetryOptions(const RetryOptions& options);
    const RetryOptions& GetRetryOptions() const { return m_retry; }
    // Shorthands for the two options a command line sets: tries after the
    // first (0 to 20; 2 unless set), and the first wait (200 ms unless set; it
    // doubles with each try, varies by +-50 %, and stays under 30 s).
    void SetRetries(int n) { m_retry.maxRetries = qBound(0, n, RetryOptions::kMaxRetries); }
    int Retries() const { return m_retry.maxRetries; }
    void SetRetryDelay(int milliseconds) { m_retry.retryDelay = std::chrono::milliseconds(qMax(0, milliseconds)); }

    // Starts putting the file into the store; false (and no finished()) while
    // another upload of this uploader is still running.
    bool Upload(const QString& filePath);
    // Posts the file under a policy the caller already holds, with no look-up;
    // the file is still hashed first (off the event loop), for the post's checks.
    bool PostFile(const QString& filePath, const PyloUploadPolicy& policy);
    // Ends the running upload with "the upload was aborted"; finished() follows.
    void Abort();

    bool IsFinished() const { return m_finished; }
    const PyloUploadResult& Result() const { return m_result; }
    PyloUploadPhase Phase() const { return m_phase; }

    // fileProgress() comes at most this often while a phase runs; its last
    // value of each phase always comes, before the next phaseChanged().
    static constexpr int kProgressIntervalMs = 33;
    // Files up to this size are hashed on the uploader's thread, in a later turn of its event loop.
    static constexpr qint64 kHashedInPlaceBytes = 64 << 10;

    // MD5 of everything the device still has to give, read in pieces; empty
    // when it cannot be read.
    static QString Md5Of(QIODevice& device);

signals:
    // Hashing, LookingUp, RequestingPolicy, Sending, Retrying, then Done just
    // before finished().
    void phaseChanged(zentorq::PyloUploadPhase phase);
    // Bytes of the file itself, read while Hashing and sent while Sending (a
    // post tried again starts again from 0); bytesTotal is the file's size.
    void fileProgress(qint64 bytesDone, qint64 bytesTotal);
    void hashed(const QString& md5);
    // Request bytes of the storage post, the form fields included; not coalesced.
    void progress(qint64 bytesSent, qint64 bytesTotal);
    void finished();

private:
    enum class Step { ObjectKey, Policy, Post, Verify };

    // Refuses what is not a regular file, then hashes it on a worker thread.
    void Start(const QString& filePath);
    void OnHashed(const FileHash& outcome);
    void Begin(Step step);
    void Attempt();
    void LookUp();
    void RequestPolicy();
    void Post();
    void OnObjectKey(const std::wstring& key, const std::wstring& error);
    void OnPolicy(const std::shared_ptr<PyloUploadPolicy>& policy, const std::wstring& error);
    void OnPostFinished();
    // Tries the step again after the back-off (or retryAfterSeconds); false
    // when no try is left.
    bool RetryLater(std::optional<std::chrono::seconds> retryAfter = std::nullopt);
    // A failed look-up or policy request: tried again when its kind is transient.
    void OnRequestFailed(const std::wstring& error);
    QString Tries() const;
    void Stop();
    void Fail(const QString& error, PyloUploadError kind, int status = 0);
    void Finish();
    void SetPhase(PyloUploadPhase phase);
    // Coalesced to kProgressIntervalMs; final: emitted at once.
    void ShowFileProgress(qint64 done, qint64 total, bool final);
    void FlushFileProgress();

    PyloStoreClient m_client;
    RequestForm m_form = RequestForm::Asynchronous;
    TransportFactory m_transport;
    std::unique_ptr<QFutureWatcher<FileHash>> m_hashing;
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
    Step m_step = Step::ObjectKey;
    PyloUploadPolicy m_policy;
    bool m_hasPolicy = false;                       // PostFile: no look-up
    qint64 m_size = 0;                              // bytes hashed
    std::shared_ptr<const BlockChecksums> m_blocks; // taken with the hash; the post checks against them
    PyloUploadResult m_result;
    bool m_running = false;
    bool m_ending = false; // finished() is on its way
    bool m_finished = false;
};

} // namespace zentorq
