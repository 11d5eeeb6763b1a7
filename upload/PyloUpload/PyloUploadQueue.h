#pragma once

#include "PyloUpload/PyloUploadResult.h"
#include "PyloUpload/PyloUploader.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "pyloupload_export.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace zentorq {

// Puts a batch of files into the store with up to Jobs() uploads in flight,
// all on one PyloStoreClient (one network access manager for the look-ups);
// the posts go through the uploader's default transport (libcurl: one worker
// thread for the process) or through Qt on one manager the batch shares. Each
// upload hashes its file on a worker thread while the others send, so with two
// jobs or more the next file's hash overlaps the current post.
// Files start in list order; finished(index, result) comes as each one ends,
// in whatever order they end, allFinished() once after the last. Neither is
// ever emitted from inside a call.
class PYLOUPLOAD_EXPORT PyloUploadQueue : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultJobs = 4;
    static constexpr int kMaxJobs = 64;

    explicit PyloUploadQueue(QObject* parent = nullptr);
    explicit PyloUploadQueue(const PyloStoreClient& client, QObject* parent = nullptr);
    ~PyloUploadQueue() override;

    // Taken by the next Start(); jobs is clamped to 1..kMaxJobs.
    void SetJobs(int jobs);
    int Jobs() const { return m_jobs; }
    void SetRequestForm(PyloUploader::RequestForm form) { m_form = form; }
    // Passed to each uploader; see PyloUploader.
    void SetRetries(int retries) { m_retries = retries; }
    void SetRetryDelay(int milliseconds) { m_retryDelayMs = milliseconds; }
    enum class Transport {
        Default, // the uploader's own
        Qt       // QtStoragePost on one network access manager of the queue
    };
    void SetTransport(Transport transport)
    {
        m_transportKind = transport;
        m_transport = nullptr;
    }
    // Any other transport; empty: back to Default.
    void SetTransport(PyloUploader::TransportFactory factory) { m_transport = std::move(factory); }

    // Starts the batch; false (and no signal) while one is running. An empty
    // list finishes at once (allFinished() still follows, queued).
    bool Start(const QStringList& filePaths);
    // Ends every upload still running or waiting; each gets the error
    // "the upload was aborted" and its finished(), then allFinished() follows.
    void Abort();

    bool IsFinished() const { return m_finished; }
    int Count() const { return int(m_results.size()); }
    // The result of the file at index; empty until its finished().
    const PyloUploadResult& Result(int index) const { return m_results.at(std::size_t(index)); }
    bool IsDone(int index) const { return m_done.at(std::size_t(index)); }
    // Sizes from stat when the batch started; anything but a regular file counts 0.
    qint64 FileSize(int index) const { return m_sizes.at(std::size_t(index)); }
    qint64 BytesTotal() const { return m_bytesTotal; }

    // What a command line's paths stand for.
    struct WalkOptions {
        bool recursive = false;   // a directory stands for the regular files under it
        bool followLinks = false; // symbolic links inside the walk are followed
        int maxDepth = 64;        // directory levels below an argument
        int maxEntries = 1000000; // directory entries looked at in the whole walk
    };
    struct PathEntry {
        QString path;
        QString error; // set: nothing to upload here, this is why
    };
    // The paths in argument order; without recursion each argument stays as it
    // is (the uploader refuses what is not a regular file). A directory's
    // entries are sorted by name (byte order) and walked depth first; only
    // regular files are kept. Symbolic links given as arguments are followed;
    // inside the walk only with followLinks, and a directory reached twice (a
    // link cycle) is walked once, known by device and inode.
    static std::vector<PathEntry> ExpandPaths(const QStringList& arguments, const WalkOptions& options);

signals:
    void finished(int index, const zentorq::PyloUploadResult& result);
    // Bytes of the batch's files done out of all of them; files already stored
    // and files that failed count as done, so it ends at bytesTotal. Never goes back.
    void progress(qint64 bytesDone, qint64 bytesTotal);
    void allFinished();

private:
    struct Job;

    void Feed(Job& job);
    void OnJobFinished(Job& job);
    void OnJobProgress(Job& job, qint64 sent, qint64 total);
    void EmitProgress();
    void CheckAllFinished();

    PyloStoreClient m_client;
    int m_jobs = kDefaultJobs;
    PyloUploader::RequestForm m_form = PyloUploader::RequestForm::Asynchronous;
    int m_retries = -1; // unset: the uploader's own
    int m_retryDelayMs = -1;
    Transport m_transportKind = Transport::Default;
    PyloUploader::TransportFactory m_transport;
    // The Qt posts', made on first use; each uploader's transport holds it too.
    std::shared_ptr<QNetworkAccessManager> m_network;

    std::vector<std::unique_ptr<Job>> m_active;
    std::vector<std::unique_ptr<PyloUploader>> m_retired; // aborted, destroyed a step later
    QStringList m_files;
    std::vector<qint64> m_sizes;
    std::vector<PyloUploadResult> m_results;
    std::vector<bool> m_done;
    quint64 m_batch = 0; // a queued step of an earlier batch does nothing
    int m_next = 0;
    int m_doneCount = 0;
    qint64 m_bytesTotal = 0;
    qint64 m_bytesOfDoneFiles = 0;
    qint64 m_bytesShown = -1;
    bool m_running = false;
    bool m_finished = false;
};

} // namespace zentorq

Q_DECLARE_METATYPE(zentorq::PyloUploadResult)
