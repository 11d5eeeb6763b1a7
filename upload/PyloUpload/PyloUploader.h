#pragma once

#include "PyloUpload/PyloUploadPhase.h"
#include "PyloUpload/PyloUploadResult.h"
#include "PyloUpload/RetryOptions.h"
#include "PyloUpload/StoragePost.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "ZentOrqStoreService/PyloUploadPolicy.h"
#include "pyloupload_export.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace zentorq {

class HashCache;

// Puts one file into the store: hashes it on a worker thread (a file of at
// most kHashedInPlaceBytes in one read on its own thread), asks for its
// object key, and only when the store has none asks for an upload policy and
// posts the file to the storage, through a device that fails the post when the
// file is no longer the one hashed (checked against block checksums taken in
// the hash's own read, so the post does not hash again); a storage's 2xx that
// names no ETag counts only once the store lists the file under the policy's
// key. Only regular files are read. Transient
// failures of each step are tried again after a back-off. Lives on the thread
// that runs the Qt event loop; finished() is always emitted, never from inside
// a call.
class PYLOUPLOAD_EXPORT PyloUploader : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PyloUploader)
public:
    enum class RequestForm {
        Asynchronous, // GetObjectKey / GetUploadPolicy
        Blocking      // GetObjectKeyByHttp / GetUploadPolicyByHttp; the post stays asynchronous, and an
                      // empty policy answer is asked again once through GetUploadPolicy, which says why
    };

    // Makes the transport of one storage post; none set: libcurl
    // (CurlStoragePost), which posts large files several times faster than
    // Qt. A QtStoragePost over a caller's network access manager also fits.
    using TransportFactory = std::function<std::unique_ptr<StoragePost>()>;

    explicit PyloUploader(QObject* parent = nullptr);
    explicit PyloUploader(const PyloStoreClient& client, QObject* parent = nullptr);
    ~PyloUploader() override;

    void SetRequestForm(RequestForm form);
    RequestForm Form() const;
    void SetTransport(TransportFactory factory);
    // After the post, asks the store for the file's object key and fails unless it is the policy's;
    // a policy that names no key fails before the post.
    void SetVerify(bool verify);
    // Upload() only hashes and looks up: a file the store has not ends with
    // wouldSend, with no policy asked for and nothing posted.
    void SetDryRun(bool dryRun);

    // Connection refused or reset, time-outs, HTTP 5xx (but 507), 408 and 429
    // (the failures of kind Timeout, ServiceUnavailable and
    // StorageUnavailable) are tried again up to maxRetries times per step, after the
    // options' back-off or the answer's Retry-After. The blocking form's
    // object key is not: its empty answer also means "not stored".
    void SetRetryOptions(const RetryOptions& options);
    const RetryOptions& GetRetryOptions() const;
    // Shorthands for the two options a command line sets: tries after the
    // first (0 to 20; 2 unless set), and the first wait (200 ms unless set; it
    // doubles with each try, varies by +-50 %, and stays under 30 s).
    void SetRetries(int n);
    int Retries() const;
    void SetRetryDelay(int milliseconds);

    // Keeps each file's MD5 in cacheFile with the file's identity, size and
    // times, and saves it as each upload ends; empty (the default): none
    // (docs/internals/upload-integrity.md). An upload whose file's stamp
    // matches asks the store with the kept MD5 and, when it is stored, ends
    // without reading the file (LookingUp, then Done; no hashed());
    // otherwise the file is hashed and posted as without the cache. Files
    // changed within the last 2 s are not kept. A failed save is not the
    // upload's failure; the next one tries again.
    void SetHashCache(const QString& cacheFile);
    // <the user's cache folder>/zentorq/pylo-store/md5-cache (QStandardPaths::GenericCacheLocation); empty without one
    static QString DefaultHashCacheFile();

    // Starts putting the file into the store; false (and no finished()) while
    // another upload of this uploader is still running.
    bool Upload(const QString& filePath);
    // Posts the file under a policy the caller already holds, with no look-up;
    // the file is still hashed first (off the event loop), for the post's checks.
    bool PostFile(const QString& filePath, const PyloUploadPolicy& policy);
    // Ends the running upload with "the upload was aborted"; finished() follows.
    void Abort();

    bool IsFinished() const;
    const PyloUploadResult& Result() const;
    PyloUploadPhase Phase() const;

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
    friend class PyloUploadQueue;
    // A cache the caller saves; the uploader only looks up and records.
    PYLOUPLOAD_NO_EXPORT void ShareHashCache(std::shared_ptr<HashCache> cache);

    // The state and the steps of an upload (PyloUploader.cpp).
    struct PYLOUPLOAD_NO_EXPORT Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace zentorq
