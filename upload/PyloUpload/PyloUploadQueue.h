#pragma once

#include "PyloUpload/PyloBatchProgress.h"
#include "PyloUpload/PyloPathWalk.h"
#include "PyloUpload/PyloUploadPhase.h"
#include "PyloUpload/PyloUploadResult.h"
#include "PyloUpload/PyloUploader.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "pyloupload_export.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace zentorq {

// Puts a batch of files into the store with up to Jobs() uploads in flight,
// all on one PyloStoreClient (one network access manager for the look-ups);
// the posts go through the uploader's default transport (libcurl: one worker
// thread for the process) or through Qt on one manager the batch shares. Each
// upload hashes its file on a worker thread while the others send, so with two
// jobs or more the next file's hash overlaps the current post.
// Files start in list order; for each file started(index), phaseChanged() and
// fileProgress() as it goes, then finished(index, result) as it ends, in
// whatever order they end; allFinished() once after the last. Files of the
// same content (MD5) are sent once: one that hashes to the MD5 of another
// under way waits for its end, and ends as stored when that one is
// (sameContentAs), else goes back to wait, hashed again when its turn comes.
// None of them is
// ever emitted from inside a call. Files can be added to a running batch,
// cancelled one by one, and the failed ones tried again; each of these makes
// the batch run (again) and allFinished() follow once more.
class PYLOUPLOAD_EXPORT PyloUploadQueue : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PyloUploadQueue)
public:
    static constexpr int kDefaultJobs = 4;
    static constexpr int kMaxJobs = 64;

    explicit PyloUploadQueue(QObject* parent = nullptr);
    explicit PyloUploadQueue(const PyloStoreClient& client, QObject* parent = nullptr);
    ~PyloUploadQueue() override;

    // Taken by the next Start(); jobs is clamped to 1..kMaxJobs.
    void SetJobs(int jobs);
    int Jobs() const;
    void SetRequestForm(PyloUploader::RequestForm form);
    // Passed to each uploader; see PyloUploader.
    void SetRetryOptions(const RetryOptions& options);
    void SetRetries(int retries);
    // Each uploader asks for the object key after its post (PyloUploader::SetVerify).
    void SetVerify(bool verify);
    // Files are hashed and looked up, and none is sent (PyloUploader::SetDryRun).
    void SetDryRun(bool dryRun);
    void SetRetryDelay(int milliseconds);
    // One hash cache for all the uploaders (PyloUploader::SetHashCache), saved
    // as the batch ends and when the queue goes; empty (the default): none.
    void SetHashCache(const QString& cacheFile);
    enum class Transport {
        Default, // the uploader's own
        Qt       // QtStoragePost on one network access manager of the queue
    };
    void SetTransport(Transport transport);
    // Any other transport; empty: back to Default.
    void SetTransport(PyloUploader::TransportFactory factory);

    // Starts the batch; false (and no signal) while one is running. An empty
    // list finishes at once (allFinished() still follows, queued).
    bool Start(const QStringList& filePaths);
    // Ends every upload still running or waiting; each gets the error
    // "the upload was aborted" (kind Aborted) and its finished(), then
    // allFinished() follows; the batch's progress ends at its total.
    void Abort();

    // Appends files to the batch (their indices follow the last); a batch that
    // had ended runs again. The index of the first one added.
    int Add(const QStringList& filePaths);
    // Ends one file as Abort() ends them all; false when it has already ended.
    bool Cancel(int index);
    // Puts every file that failed (cancelled and aborted ones included) back
    // to wait, and runs the batch again; how many. Their bytes leave "failed".
    int RetryFailed();
    // Paused: no file starts; those running go on to their end. The transports
    // cannot hold a post that is on its way, so a pause never stops one.
    void SetPaused(bool paused);
    bool IsPaused() const;

    bool IsRunning() const;
    bool IsFinished() const;
    int Count() const;
    // The result of the file at index; empty until its finished().
    const PyloUploadResult& Result(int index) const;
    bool IsDone(int index) const;
    QString FilePath(int index) const;
    // Sizes from stat when the file was added; anything but a regular file counts 0.
    qint64 FileSize(int index) const;
    PyloUploadPhase Phase(int index) const;
    // The file's bytes hashed or sent in its current phase, as fileProgress() last said.
    qint64 FileBytesDone(int index) const;
    qint64 BytesTotal() const;
    PyloBatchProgress Progress() const;

    // batchProgress() and fileProgress() come at most this often.
    static constexpr int kProgressIntervalMs = PyloUploader::kProgressIntervalMs;

    // What a command line's paths stand for, and what each stands for (PyloPathWalk.h).
    using WalkOptions = PyloWalkOptions;
    using PathEntry = PyloPathEntry;
    // The paths in argument order; without recursion each argument stays as it
    // is (the uploader refuses what is not a regular file). A directory's
    // entries are sorted by name (byte order) and walked depth first; only
    // regular files are kept. Symbolic links given as arguments are followed;
    // inside the walk only with followLinks, and a directory reached twice (a
    // link cycle) is walked once, known by device and inode (on Windows by
    // volume and file index; a reparse point that stands for another name
    // counts as a link).
    // The filter of the options leaves files out (PyloPathFilter.h).
    static std::vector<PathEntry> ExpandPaths(const QStringList& arguments, const WalkOptions& options);
    // The same, with counts of what the walk passed over.
    static PyloWalk Walk(const QStringList& arguments, const WalkOptions& options);

signals:
    // From inside Start() (first 0: a new batch) and Add(), so that a model
    // over the queue can follow its rows.
    void filesAdded(int first, int count);
    void started(int index);
    void phaseChanged(int index, zentorq::PyloUploadPhase phase);
    // The file's own bytes, hashed and then sent (see PyloUploader::fileProgress);
    // at most every kProgressIntervalMs per file, each phase's last value always.
    void fileProgress(int index, qint64 bytesDone, qint64 bytesTotal);
    void finished(int index, const zentorq::PyloUploadResult& result);
    // The batch with sent, skipped and failed bytes apart, speed and time left;
    // at most every kProgressIntervalMs, and always once the batch has ended.
    void batchProgress(const zentorq::PyloBatchProgress& progress);
    // Bytes of the batch's files done out of all of them; files already stored
    // and files that failed count as done, so it ends at bytesTotal, Abort()
    // included. Never goes back, but for RetryFailed(), which takes bytes out.
    void progress(qint64 bytesDone, qint64 bytesTotal);
    void allFinished();

private:
    // The batch's state and its uploaders (PyloUploadQueue.cpp).
    struct PYLOUPLOAD_NO_EXPORT Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace zentorq

Q_DECLARE_METATYPE(zentorq::PyloUploadResult)
