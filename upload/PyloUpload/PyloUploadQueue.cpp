#include "PyloUpload/PyloUploadQueue.h"

#include "PyloUpload/QtStoragePost.h"

#include <QFile>
#include <QNetworkAccessManager>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace zentorq {

namespace {

const char kAborted[] = "the upload was aborted";

qint64 SizeOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return qint64(info.st_size);
}

// The walk below one argument; entries land in `out` in walk order.
class Walker {
public:
    Walker(const PyloUploadQueue::WalkOptions& options, std::vector<PyloUploadQueue::PathEntry>& out)
        : m_options(options), m_out(out)
    {}

    void Argument(const QString& argument)
    {
        const QByteArray path = QFile::encodeName(argument);
        struct stat info {};
        // The user named it: a link given as an argument is followed.
        if (!m_options.recursive || ::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            m_out.push_back({argument, QString()});
            return;
        }
        m_visited.insert({info.st_dev, info.st_ino});
        Directory(path, 0);
    }

private:
    void Fail(const QByteArray& path, const QString& why) { m_out.push_back({QFile::decodeName(path), why}); }

    void Directory(const QByteArray& path, int depth)
    {
        if (m_stopped)
            return;
        if (depth > m_options.maxDepth) {
            Fail(path, QStringLiteral("not walked: directories nested deeper than %1 levels").arg(m_options.maxDepth));
            return;
        }
        DIR* dir = ::opendir(path.constData());
        if (!dir) {
            Fail(path,
                 QStringLiteral("cannot read the directory: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            if (++m_entries > m_options.maxEntries) {
                m_stopped = true;
                break;
            }
            names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        if (m_stopped) {
            Fail(path, QStringLiteral("the walk stopped: more than %1 directory entries").arg(m_options.maxEntries));
            return;
        }
        std::sort(names.begin(), names.end());

        const QByteArray prefix = path.endsWith('/') ? path : path + '/';
        for (const std::string& name : names) {
            const QByteArray child = prefix + QByteArray::fromStdString(name);
            struct stat info {};
            if (::lstat(child.constData(), &info) != 0)
                continue; // gone since it was listed
            if (S_ISLNK(info.st_mode)) {
                // A dangling link is no regular file either.
                if (!m_options.followLinks || ::stat(child.constData(), &info) != 0)
                    continue;
            }
            if (S_ISREG(info.st_mode)) {
                m_out.push_back({QFile::decodeName(child), QString()});
            } else if (S_ISDIR(info.st_mode)) {
                // Reached before: a link cycle, or a second link to it.
                if (m_visited.insert({info.st_dev, info.st_ino}).second)
                    Directory(child, depth + 1);
            }
            if (m_stopped)
                return;
            // FIFOs, sockets and devices are no files to store.
        }
    }

    const PyloUploadQueue::WalkOptions& m_options;
    std::vector<PyloUploadQueue::PathEntry>& m_out;
    std::set<std::pair<dev_t, ino_t>> m_visited;
    int m_entries = 0;
    bool m_stopped = false;
};

} // namespace

// One upload in flight: its uploader and how far its post has gone.
struct PyloUploadQueue::Job {
    std::unique_ptr<PyloUploader> uploader;
    int index = -1;
    qint64 sent = 0; // request bytes
    qint64 total = 0;
};

PyloUploadQueue::PyloUploadQueue(QObject* parent) : PyloUploadQueue(PyloStoreClient(), parent) {}

PyloUploadQueue::PyloUploadQueue(const PyloStoreClient& client, QObject* parent) : QObject(parent), m_client(client)
{
    qRegisterMetaType<zentorq::PyloUploadResult>();
}

PyloUploadQueue::~PyloUploadQueue() = default;

void PyloUploadQueue::SetJobs(int jobs) { m_jobs = std::clamp(jobs, 1, kMaxJobs); }

bool PyloUploadQueue::Start(const QStringList& filePaths)
{
    if (m_running)
        return false;
    m_running = true;
    m_finished = false;
    const quint64 batch = ++m_batch;
    m_files = filePaths;
    m_results.assign(std::size_t(filePaths.size()), PyloUploadResult());
    m_done.assign(std::size_t(filePaths.size()), false);
    m_sizes.clear();
    m_bytesTotal = 0;
    for (const QString& path : filePaths) {
        m_sizes.push_back(SizeOf(path));
        m_bytesTotal += m_sizes.back();
    }
    m_next = 0;
    m_doneCount = 0;
    m_bytesOfDoneFiles = 0;
    m_bytesShown = -1;
    m_active.clear();
    PyloUploader::TransportFactory transport = m_transport;
    if (!transport && m_transportKind == Transport::Qt) {
        if (!m_network)
            m_network = std::make_shared<QNetworkAccessManager>();
        // An aborted uploader may outlive the queue for a moment: it keeps the manager alive.
        transport = [network = m_network] { return std::make_unique<QtStoragePost>(*network); };
    }
    const int jobs = std::min(m_jobs, int(filePaths.size()));
    for (int i = 0; i < jobs; ++i) {
        auto job = std::make_unique<Job>();
        job->uploader = std::make_unique<PyloUploader>(m_client);
        job->uploader->SetRequestForm(m_form);
        job->uploader->SetTransport(transport);
        if (m_retries >= 0)
            job->uploader->SetRetries(m_retries);
        if (m_retryDelayMs >= 0)
            job->uploader->SetRetryDelay(m_retryDelayMs);
        Job* raw = job.get();
        connect(job->uploader.get(), &PyloUploader::progress, this,
                [this, raw](qint64 sent, qint64 total) { OnJobProgress(*raw, sent, total); });
        connect(job->uploader.get(), &PyloUploader::finished, this, [this, raw] { OnJobFinished(*raw); });
        m_active.push_back(std::move(job));
    }
    // Queued, so that no signal comes from inside this call.
    QMetaObject::invokeMethod(
        this,
        [this, batch] {
            if (batch != m_batch)
                return;
            EmitProgress();
            for (const auto& job : m_active)
                Feed(*job);
            CheckAllFinished();
        },
        Qt::QueuedConnection);
    return true;
}

void PyloUploadQueue::Feed(Job& job)
{
    job.index = -1;
    job.sent = job.total = 0;
    if (!m_running || m_next >= m_files.size())
        return;
    job.index = m_next++;
    job.uploader->Upload(m_files.at(job.index));
}

void PyloUploadQueue::OnJobProgress(Job& job, qint64 sent, qint64 total)
{
    if (job.index < 0)
        return;
    job.sent = sent;
    job.total = total;
    EmitProgress();
}

void PyloUploadQueue::OnJobFinished(Job& job)
{
    const int index = job.index;
    if (index < 0)
        return;
    const quint64 batch = m_batch;
    m_results[std::size_t(index)] = job.uploader->Result();
    m_done[std::size_t(index)] = true;
    ++m_doneCount;
    m_bytesOfDoneFiles += m_sizes[std::size_t(index)];
    job.index = -1;
    job.sent = job.total = 0;
    EmitProgress();
    emit finished(index, m_results[std::size_t(index)]);
    // A slot may have aborted the batch, and with it this job.
    if (batch != m_batch)
        return;
    // The uploader is still inside its own finished(); the next file starts after it.
    QMetaObject::invokeMethod(
        this,
        [this, &job, batch] {
            // Another job that ended in the same turn may have ended the batch, and freed this job.
            if (batch != m_batch || !m_running)
                return;
            Feed(job);
            CheckAllFinished();
        },
        Qt::QueuedConnection);
}

void PyloUploadQueue::EmitProgress()
{
    qint64 done = m_bytesOfDoneFiles;
    for (const auto& job : m_active) {
        // The post's bytes include the form fields; the share of them stands for the file.
        if (job->index >= 0 && job->total > 0)
            done += qint64(double(m_sizes[std::size_t(job->index)]) * double(job->sent) / double(job->total));
    }
    // A retried post starts again from zero; the batch's count does not go back.
    done = std::min(std::max(done, m_bytesShown), m_bytesTotal);
    if (done == m_bytesShown)
        return;
    m_bytesShown = done;
    emit progress(done, m_bytesTotal);
}

void PyloUploadQueue::CheckAllFinished()
{
    if (!m_running || m_doneCount < int(m_results.size()))
        return;
    m_running = false;
    m_finished = true;
    m_active.clear();
    emit allFinished();
}

void PyloUploadQueue::Abort()
{
    if (!m_running)
        return;
    m_running = false;
    const quint64 batch = ++m_batch;
    // Abort() may be called from inside an uploader's signal: the uploaders
    // are destroyed in a later step (or with the queue), not here.
    for (const auto& job : m_active) {
        disconnect(job->uploader.get(), nullptr, this, nullptr);
        job->uploader->Abort();
        m_retired.push_back(std::move(job->uploader));
    }
    m_active.clear();
    std::vector<int> aborted;
    for (std::size_t i = 0; i < m_results.size(); ++i) {
        if (m_done[i])
            continue;
        m_results[i] = PyloUploadResult();
        m_results[i].filePath = m_files.at(int(i));
        m_results[i].error = QString::fromLatin1(kAborted);
        m_done[i] = true;
        aborted.push_back(int(i));
    }
    m_doneCount = int(m_results.size());
    QMetaObject::invokeMethod(
        this,
        [this, aborted, batch] {
            m_retired.clear();
            if (batch != m_batch)
                return;
            for (const int index : aborted)
                emit finished(index, m_results[std::size_t(index)]);
            m_finished = true;
            emit allFinished();
        },
        Qt::QueuedConnection);
}

std::vector<PyloUploadQueue::PathEntry> PyloUploadQueue::ExpandPaths(const QStringList& arguments,
                                                                     const WalkOptions& options)
{
    std::vector<PathEntry> out;
    Walker walker(options, out);
    for (const QString& argument : arguments)
        walker.Argument(argument);
    return out;
}

} // namespace zentorq
