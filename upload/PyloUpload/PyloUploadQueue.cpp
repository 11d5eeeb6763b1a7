#include "PyloUpload/PyloUploadQueue.h"

#include "PyloUpload/internal/HashCache.h"
#include "PyloUpload/internal/PathWalk.h"
#include "PyloUpload/internal/StorageReceipt.h"
#include "PyloUpload/QtStoragePost.h"
#include "PyloUpload/internal/StoragePostTexts.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

namespace zentorq {

namespace {

qint64 SizeOf(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

} // namespace

// The batch's state, and what it runs on: its uploaders, each with the file it has in hand.
struct PyloUploadQueue::Impl {
    // One uploader of the batch and the file it has in hand (index -1: none).
    struct Job {
        std::unique_ptr<PyloUploader> uploader;
        int index = -1;
        qint64 sent = 0;       // file bytes of the post in flight
        bool setAside = false; // its file waits on another of the same content; the uploader is ending
    };

    // A content of the batch, by its MD5: the file that carries it (under
    // way or stored; -1: none), and the files that wait on its end.
    struct Content {
        int carrier = -1;
        bool stored = false;
        std::vector<int> waiting;
    };

    Impl(PyloUploadQueue& owner, const PyloStoreClient& client);

    void Append(const QStringList& filePaths);
    void Run();
    void RunOrFeedLater();
    void FeedAll();
    void Feed(Job& job);
    std::unique_ptr<Job> MakeJob();
    void OnJobFinished(Job& job);
    void FeedLater(Job& job, quint64 batch);
    void OnJobPhase(Job& job, PyloUploadPhase phase);
    void OnJobFileProgress(Job& job, qint64 done, qint64 total);
    void OnJobHashed(Job& job, const QString& md5);
    void SettleContent(int carrier);
    void EndSameContent(int index, int carrier);
    // Ends a file that is not running, with "the upload was aborted".
    void EndAborted(int index);
    void Account(int index, const PyloUploadResult& result);
    void EmitProgress(bool final = false);
    void CheckAllFinished();

    PyloUploadQueue& q;
    PyloStoreClient m_client;
    int m_jobs = kDefaultJobs;
    PyloUploader::RequestForm m_form = PyloUploader::RequestForm::Asynchronous;
    std::optional<RetryOptions> m_retryOptions;
    int m_retries = -1; // unset: the uploader's own
    bool m_verify = false;
    bool m_dryRun = false;
    int m_retryDelayMs = -1;
    std::shared_ptr<HashCache> m_cache;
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
    std::vector<bool> m_started; // given to an uploader in this run of the file
    std::vector<PyloUploadPhase> m_phases;
    std::vector<qint64> m_fileDone;
    std::map<QString, Content> m_contents;
    quint64 m_batch = 0; // a queued step of an earlier batch does nothing
    int m_next = 0;      // no file before it waits
    int m_doneCount = 0;
    qint64 m_bytesTotal = 0;
    qint64 m_bytesShown = -1;
    bool m_running = false;
    bool m_finished = false;
    bool m_paused = false;

    // The batch's progress: bytes of ended files, plus those of running posts.
    PyloBatchProgress m_progress;
    qint64 m_sentOfDoneFiles = 0;
    qint64 m_wireBytes = 0; // file bytes posted, tries again included: the speed's measure
    qint64 m_wireSampled = 0;
    QElapsedTimer m_rateClock; // since the speed was last sampled
    QElapsedTimer m_emitClock; // since batchProgress() was last emitted
    QTimer m_emitTimer;        // a coalesced batchProgress() on its way
    QTimer m_rateTimer;        // samples the speed while the batch runs
};

PyloUploadQueue::Impl::Impl(PyloUploadQueue& owner, const PyloStoreClient& client) : q(owner), m_client(client)
{
    m_emitTimer.setSingleShot(true);
    QObject::connect(&m_emitTimer, &QTimer::timeout, &q, [this] { EmitProgress(true); });
    // The speed decays while nothing is sent (a long hash), so the time left does not stand still.
    m_rateTimer.setInterval(250);
    QObject::connect(&m_rateTimer, &QTimer::timeout, &q, [this] { EmitProgress(); });
}

PyloUploadQueue::PyloUploadQueue(QObject* parent) : PyloUploadQueue(PyloStoreClient(), parent) {}

PyloUploadQueue::PyloUploadQueue(const PyloStoreClient& client, QObject* parent)
    : QObject(parent), m_impl(std::make_unique<Impl>(*this, client))
{
    qRegisterMetaType<zentorq::PyloUploadResult>();
    qRegisterMetaType<zentorq::PyloUploadPhase>();
    qRegisterMetaType<zentorq::PyloBatchProgress>();
}

PyloUploadQueue::~PyloUploadQueue()
{
    // What a batch cut short learned.
    if (m_impl->m_cache)
        m_impl->m_cache->Save();
}

void PyloUploadQueue::SetJobs(int jobs) { m_impl->m_jobs = std::clamp(jobs, 1, kMaxJobs); }
int PyloUploadQueue::Jobs() const { return m_impl->m_jobs; }
void PyloUploadQueue::SetRequestForm(PyloUploader::RequestForm form) { m_impl->m_form = form; }
void PyloUploadQueue::SetRetryOptions(const RetryOptions& options) { m_impl->m_retryOptions = options; }
void PyloUploadQueue::SetRetries(int retries) { m_impl->m_retries = retries; }
void PyloUploadQueue::SetVerify(bool verify) { m_impl->m_verify = verify; }
void PyloUploadQueue::SetDryRun(bool dryRun) { m_impl->m_dryRun = dryRun; }
void PyloUploadQueue::SetRetryDelay(int milliseconds) { m_impl->m_retryDelayMs = milliseconds; }

void PyloUploadQueue::SetHashCache(const QString& cacheFile)
{
    if (m_impl->m_cache)
        m_impl->m_cache->Save();
    m_impl->m_cache = cacheFile.isEmpty() ? nullptr : std::make_shared<HashCache>(cacheFile);
}

void PyloUploadQueue::SetTransport(Transport transport)
{
    m_impl->m_transportKind = transport;
    m_impl->m_transport = nullptr;
}

void PyloUploadQueue::SetTransport(PyloUploader::TransportFactory factory) { m_impl->m_transport = std::move(factory); }

bool PyloUploadQueue::IsPaused() const { return m_impl->m_paused; }

bool PyloUploadQueue::IsRunning() const { return m_impl->m_running; }
bool PyloUploadQueue::IsFinished() const { return m_impl->m_finished; }
int PyloUploadQueue::Count() const { return int(m_impl->m_results.size()); }
const PyloUploadResult& PyloUploadQueue::Result(int index) const { return m_impl->m_results.at(std::size_t(index)); }
bool PyloUploadQueue::IsDone(int index) const { return m_impl->m_done.at(std::size_t(index)); }
QString PyloUploadQueue::FilePath(int index) const { return m_impl->m_files.at(index); }
qint64 PyloUploadQueue::FileSize(int index) const { return m_impl->m_sizes.at(std::size_t(index)); }
PyloUploadPhase PyloUploadQueue::Phase(int index) const { return m_impl->m_phases.at(std::size_t(index)); }
qint64 PyloUploadQueue::FileBytesDone(int index) const { return m_impl->m_fileDone.at(std::size_t(index)); }
qint64 PyloUploadQueue::BytesTotal() const { return m_impl->m_bytesTotal; }
PyloBatchProgress PyloUploadQueue::Progress() const { return m_impl->m_progress; }

bool PyloUploadQueue::Start(const QStringList& filePaths)
{
    Impl& d = *m_impl;
    if (d.m_running)
        return false;
    ++d.m_batch;
    d.m_files.clear();
    d.m_sizes.clear();
    d.m_results.clear();
    d.m_done.clear();
    d.m_started.clear();
    d.m_phases.clear();
    d.m_fileDone.clear();
    d.m_contents.clear();
    d.m_bytesTotal = 0;
    d.m_next = 0;
    d.m_doneCount = 0;
    d.m_bytesShown = -1;
    d.m_progress = PyloBatchProgress();
    d.m_sentOfDoneFiles = 0;
    d.m_wireBytes = d.m_wireSampled = 0;
    d.m_rateClock.invalidate();
    d.m_emitClock.invalidate();
    d.m_active.clear();
    d.Append(filePaths);
    emit filesAdded(0, int(filePaths.size()));
    d.Run();
    return true;
}

void PyloUploadQueue::Impl::Append(const QStringList& filePaths)
{
    for (const QString& path : filePaths) {
        m_files.push_back(path);
        m_sizes.push_back(SizeOf(path));
        m_bytesTotal += m_sizes.back();
        PyloUploadResult waiting;
        waiting.filePath = path;
        m_results.push_back(waiting);
        m_done.push_back(false);
        m_started.push_back(false);
        m_fileDone.push_back(0);
    }
    // Grown, not pushed: emplace_back's instance would be exported, its name beginning with our public enum.
    m_phases.resize(m_files.size(), PyloUploadPhase::Waiting);
    m_progress.bytesTotal = m_bytesTotal;
    m_progress.filesTotal = int(m_files.size());
}

int PyloUploadQueue::Add(const QStringList& filePaths)
{
    Impl& d = *m_impl;
    const int first = int(d.m_files.size());
    d.Append(filePaths);
    emit filesAdded(first, int(filePaths.size()));
    d.RunOrFeedLater();
    return first;
}

// Files wait that no uploader has: a batch that had ended runs again, a
// running one gives them to its uploaders; queued either way.
void PyloUploadQueue::Impl::RunOrFeedLater()
{
    if (!m_running) {
        Run();
        return;
    }
    QMetaObject::invokeMethod(
        &q,
        [this, batch = m_batch] {
            if (batch == m_batch && m_running)
                FeedAll();
        },
        Qt::QueuedConnection);
}

// The batch (again) running: its waiting files start, queued, so that no
// signal comes from inside the call that got here.
void PyloUploadQueue::Impl::Run()
{
    m_running = true;
    m_finished = false;
    m_rateTimer.start();
    QMetaObject::invokeMethod(
        &q,
        [this, batch = m_batch] {
            if (batch != m_batch || !m_running)
                return;
            EmitProgress(true);
            FeedAll();
            CheckAllFinished();
        },
        Qt::QueuedConnection);
}

std::unique_ptr<PyloUploadQueue::Impl::Job> PyloUploadQueue::Impl::MakeJob()
{
    PyloUploader::TransportFactory transport = m_transport;
    if (!transport && m_transportKind == Transport::Qt) {
        if (!m_network)
            m_network = std::make_shared<QNetworkAccessManager>();
        // An aborted uploader may outlive the queue for a moment: it keeps the manager alive.
        transport = [network = m_network] { return std::make_unique<QtStoragePost>(*network); };
    }
    auto job = std::make_unique<Job>();
    job->uploader = std::make_unique<PyloUploader>(m_client);
    job->uploader->SetRequestForm(m_form);
    job->uploader->SetVerify(m_verify);
    job->uploader->SetDryRun(m_dryRun);
    job->uploader->SetTransport(transport);
    if (m_retryOptions)
        job->uploader->SetRetryOptions(*m_retryOptions);
    if (m_retries >= 0)
        job->uploader->SetRetries(m_retries);
    if (m_retryDelayMs >= 0)
        job->uploader->SetRetryDelay(m_retryDelayMs);
    Job* raw = job.get();
    QObject::connect(job->uploader.get(), &PyloUploader::phaseChanged, &q,
                     [this, raw](PyloUploadPhase phase) { OnJobPhase(*raw, phase); });
    QObject::connect(job->uploader.get(), &PyloUploader::fileProgress, &q,
                     [this, raw](qint64 done, qint64 total) { OnJobFileProgress(*raw, done, total); });
    QObject::connect(job->uploader.get(), &PyloUploader::hashed, &q,
                     [this, raw](const QString& md5) { OnJobHashed(*raw, md5); });
    QObject::connect(job->uploader.get(), &PyloUploader::finished, &q, [this, raw] { OnJobFinished(*raw); });
    return job;
}

// Gives waiting files to idle uploaders, making uploaders up to Jobs().
void PyloUploadQueue::Impl::FeedAll()
{
    const quint64 batch = m_batch;
    for (std::size_t i = 0; i < m_active.size() && batch == m_batch; ++i) {
        if (m_active[i]->index < 0)
            Feed(*m_active[i]);
    }
    while (batch == m_batch && m_running && !m_paused && int(m_active.size()) < m_jobs) {
        const int before = m_next;
        while (m_next < int(m_files.size()) && (m_done[std::size_t(m_next)] || m_started[std::size_t(m_next)]))
            ++m_next;
        if (m_next >= int(m_files.size())) {
            m_next = before;
            break;
        }
        m_active.push_back(MakeJob());
        Feed(*m_active.back());
    }
}

void PyloUploadQueue::Impl::Feed(Job& job)
{
    if (job.setAside)
        return; // its uploader has not ended yet
    job.index = -1;
    job.sent = 0;
    if (!m_running || m_paused)
        return;
    while (m_next < int(m_files.size()) && (m_done[std::size_t(m_next)] || m_started[std::size_t(m_next)]))
        ++m_next;
    if (m_next >= int(m_files.size()))
        return;
    const int index = m_next++;
    job.index = index;
    m_started[std::size_t(index)] = true;
    m_fileDone[std::size_t(index)] = 0;
    const quint64 batch = m_batch;
    emit q.started(index);
    // A slot may have cancelled this file or ended the batch.
    if (batch != m_batch || job.index != index)
        return;
    job.uploader->ShareHashCache(m_cache);
    job.uploader->Upload(m_files.at(index));
}

void PyloUploadQueue::Impl::OnJobPhase(Job& job, PyloUploadPhase phase)
{
    if (job.index < 0)
        return;
    const std::size_t i = std::size_t(job.index);
    m_phases[i] = phase;
    if (phase == PyloUploadPhase::Retrying && job.sent > 0) {
        // A post tried again starts from nothing; what it sent stays on the wire count.
        job.sent = 0;
        EmitProgress();
    }
    emit q.phaseChanged(job.index, phase);
}

void PyloUploadQueue::Impl::OnJobFileProgress(Job& job, qint64 done, qint64 total)
{
    if (job.index < 0)
        return;
    const std::size_t i = std::size_t(job.index);
    m_fileDone[i] = done;
    if (m_phases[i] == PyloUploadPhase::Sending) {
        if (done > job.sent)
            m_wireBytes += done - job.sent;
        job.sent = done;
        EmitProgress();
    }
    emit q.fileProgress(job.index, done, total);
}

// The first file of a content carries it; one that hashes to a content under
// way or stored gives its uploader up, and waits for that one's end.
void PyloUploadQueue::Impl::OnJobHashed(Job& job, const QString& md5)
{
    if (job.index < 0 || md5.isEmpty())
        return;
    Content& content = m_contents[md5];
    if (content.carrier < 0 || content.carrier == job.index) {
        content.carrier = job.index;
        return;
    }
    const int index = job.index;
    const std::size_t i = std::size_t(index);
    m_results[i].md5 = md5;
    m_phases[i] = PyloUploadPhase::Waiting;
    // Before its look-up; the uploader's finished() follows, queued, and frees the job.
    job.index = -1;
    job.sent = 0;
    job.setAside = true;
    job.uploader->Abort();
    if (content.stored) {
        EndSameContent(index, content.carrier);
        return;
    }
    content.waiting.push_back(index);
    emit q.phaseChanged(index, PyloUploadPhase::Waiting);
}

void PyloUploadQueue::Impl::EndSameContent(int index, int carrier)
{
    const std::size_t i = std::size_t(index);
    const PyloUploadResult& stored = m_results[std::size_t(carrier)];
    PyloUploadResult& result = m_results[i];
    result = PyloUploadResult();
    result.filePath = m_files.at(index);
    result.md5 = stored.md5;
    result.objectKey = stored.objectKey;
    result.alreadyStored = stored.alreadyStored || !stored.wouldSend;
    result.sameContentAs = m_files.at(carrier);
    m_done[i] = true;
    m_phases[i] = PyloUploadPhase::Done;
    ++m_doneCount;
    Account(index, result);
    EmitProgress();
    emit q.phaseChanged(index, PyloUploadPhase::Done);
    emit q.finished(index, result);
}

// The carrier of a content has ended: those waiting on it end as stored, or,
// when it failed, wait for their turn again (hashed again: the first of them
// to hash carries the content next).
void PyloUploadQueue::Impl::SettleContent(int carrier)
{
    const PyloUploadResult& result = m_results[std::size_t(carrier)];
    const auto found = m_contents.find(result.md5);
    if (result.md5.isEmpty() || found == m_contents.end() || found->second.carrier != carrier)
        return;
    Content& content = found->second;
    std::vector<int> waiting;
    waiting.swap(content.waiting);
    if (!result.Succeeded()) {
        content.carrier = -1;
        for (const int index : waiting) {
            const std::size_t i = std::size_t(index);
            if (m_done[i])
                continue; // cancelled while it waited
            m_started[i] = false;
            m_results[i].md5.clear();
            m_next = std::min(m_next, index);
        }
        return;
    }
    content.stored = true;
    const quint64 batch = m_batch;
    for (const int index : waiting) {
        if (!m_done[std::size_t(index)])
            EndSameContent(index, carrier);
        // A slot may have aborted the batch.
        if (batch != m_batch)
            return;
    }
}

void PyloUploadQueue::Impl::Account(int index, const PyloUploadResult& result)
{
    const qint64 size = m_sizes[std::size_t(index)];
    ++m_progress.filesDone;
    if (!result.Succeeded()) {
        m_progress.bytesFailed += size;
        ++m_progress.filesFailed;
    } else if (result.alreadyStored || result.wouldSend || !result.sameContentAs.isEmpty()) {
        m_progress.bytesSkipped += size;
    } else {
        m_sentOfDoneFiles += size;
    }
}

void PyloUploadQueue::Impl::OnJobFinished(Job& job)
{
    if (job.setAside) {
        job.setAside = false;
        FeedLater(job, m_batch);
        return;
    }
    const int index = job.index;
    if (index < 0)
        return;
    const quint64 batch = m_batch;
    const std::size_t i = std::size_t(index);
    m_results[i] = job.uploader->Result();
    m_done[i] = true;
    m_phases[i] = PyloUploadPhase::Done;
    ++m_doneCount;
    Account(index, m_results[i]);
    job.index = -1;
    job.sent = 0;
    // Coalesced like the rest: small files ending by the hundred would
    // otherwise redraw the batch for each; the batch's end brings the last value.
    EmitProgress();
    emit q.finished(index, m_results[i]);
    if (batch == m_batch)
        SettleContent(index);
    FeedLater(job, batch);
}

// The uploader is still inside its own finished(); the next file starts after it.
void PyloUploadQueue::Impl::FeedLater(Job& job, quint64 batch)
{
    // A slot may have aborted the batch, and with it this job.
    if (batch != m_batch)
        return;
    QMetaObject::invokeMethod(
        &q,
        [this, &job, batch] {
            // Another job that ended in the same turn may have ended the batch, and freed this job.
            if (batch != m_batch || !m_running)
                return;
            if (job.index < 0)
                Feed(job);
            if (batch == m_batch)
                FeedAll();
            if (batch == m_batch)
                CheckAllFinished();
        },
        Qt::QueuedConnection);
}

void PyloUploadQueue::Impl::EmitProgress(bool final)
{
    qint64 sending = 0;
    for (const auto& job : m_active) {
        if (job->index >= 0)
            sending += std::min(job->sent, m_sizes[std::size_t(job->index)]);
    }
    m_progress.bytesSent = m_sentOfDoneFiles + sending;

    // The speed: file bytes put on the wire, smoothed over about a second and
    // a half; the first measure stands as it is, so the speed does not climb from 0.
    if (!m_rateClock.isValid()) {
        m_rateClock.start();
        m_wireSampled = m_wireBytes;
    } else if (const qint64 ms = m_rateClock.elapsed(); ms >= kProgressIntervalMs) {
        const double now = double(m_wireBytes - m_wireSampled) * 1000.0 / double(ms);
        const double weight = m_progress.bytesPerSecond > 0.0 ? 1.0 - std::exp(-double(ms) / 1500.0) : 1.0;
        m_progress.bytesPerSecond += (now - m_progress.bytesPerSecond) * weight;
        if (m_progress.bytesPerSecond < 1.0)
            m_progress.bytesPerSecond = 0;
        m_wireSampled = m_wireBytes;
        m_rateClock.restart();
    }
    const qint64 left = m_progress.bytesTotal - m_progress.BytesDone();
    m_progress.msLeft = left <= 0                         ? 0
                        : m_progress.bytesPerSecond > 0.0 ? qint64(double(left) * 1000.0 / m_progress.bytesPerSecond)
                                                          : -1;

    // The older count, which never goes back.
    const qint64 done = std::min(std::max(m_progress.BytesDone(), m_bytesShown), m_bytesTotal);
    if (done != m_bytesShown) {
        m_bytesShown = done;
        emit q.progress(done, m_bytesTotal);
    }

    if (!final && m_emitClock.isValid() && m_emitClock.elapsed() < kProgressIntervalMs) {
        if (!m_emitTimer.isActive())
            m_emitTimer.start(int(kProgressIntervalMs - m_emitClock.elapsed()));
        return;
    }
    m_emitTimer.stop();
    m_emitClock.start();
    emit q.batchProgress(m_progress);
}

void PyloUploadQueue::Impl::CheckAllFinished()
{
    if (!m_running || m_doneCount < int(m_results.size()))
        return;
    m_running = false;
    m_finished = true;
    m_rateTimer.stop();
    // The uploaders stay, idle, for files added later: a step queued by one of
    // them may still be on its way.
    m_progress.bytesPerSecond = 0;
    EmitProgress(true);
    if (m_cache)
        m_cache->Save();
    emit q.allFinished();
}

void PyloUploadQueue::Impl::EndAborted(int index)
{
    const std::size_t i = std::size_t(index);
    m_results[i] = PyloUploadResult();
    m_results[i].filePath = m_files.at(index);
    m_results[i].error = UploadAbortedText();
    m_results[i].errorKind = PyloUploadError::Aborted;
    m_results[i].retryMayHelp = RetryMayHelp(PyloUploadError::Aborted);
    m_done[i] = true;
    m_phases[i] = PyloUploadPhase::Done;
    ++m_doneCount;
    Account(index, m_results[i]);
}

bool PyloUploadQueue::Cancel(int index)
{
    Impl& d = *m_impl;
    if (index < 0 || index >= int(d.m_files.size()) || d.m_done[std::size_t(index)])
        return false;
    for (const auto& job : d.m_active) {
        if (job->index == index) {
            // Its finished() follows, queued, as for any end of an upload.
            job->uploader->Abort();
            return true;
        }
    }
    // Waiting: it ends without an uploader; its signals follow, queued.
    d.EndAborted(index);
    QMetaObject::invokeMethod(
        this,
        [this, &d, index, batch = d.m_batch] {
            if (batch != d.m_batch)
                return;
            d.EmitProgress();
            emit phaseChanged(index, PyloUploadPhase::Done);
            emit finished(index, d.m_results[std::size_t(index)]);
            if (batch == d.m_batch)
                d.CheckAllFinished();
        },
        Qt::QueuedConnection);
    return true;
}

int PyloUploadQueue::RetryFailed()
{
    Impl& d = *m_impl;
    int count = 0;
    for (std::size_t i = 0; i < d.m_results.size(); ++i) {
        if (!d.m_done[i] || d.m_results[i].Succeeded())
            continue;
        d.m_progress.bytesFailed -= d.m_sizes[i];
        --d.m_progress.filesFailed;
        --d.m_progress.filesDone;
        --d.m_doneCount;
        d.m_done[i] = false;
        d.m_started[i] = false;
        d.m_phases[i] = PyloUploadPhase::Waiting;
        d.m_fileDone[i] = 0;
        PyloUploadResult waiting;
        waiting.filePath = d.m_files.at(int(i));
        d.m_results[i] = waiting;
        d.m_next = std::min(d.m_next, int(i));
        ++count;
    }
    if (count == 0)
        return 0;
    d.m_bytesShown = -1;
    for (std::size_t i = 0; i < d.m_results.size(); ++i) {
        if (d.m_phases[i] == PyloUploadPhase::Waiting && !d.m_started[i]) {
            const int index = int(i);
            QMetaObject::invokeMethod(
                this,
                [this, &d, index, batch = d.m_batch] {
                    if (batch == d.m_batch && !d.m_started[std::size_t(index)])
                        emit phaseChanged(index, PyloUploadPhase::Waiting);
                },
                Qt::QueuedConnection);
        }
    }
    d.RunOrFeedLater();
    return count;
}

void PyloUploadQueue::SetPaused(bool paused)
{
    Impl& d = *m_impl;
    if (paused == d.m_paused)
        return;
    d.m_paused = paused;
    if (!paused && d.m_running)
        d.RunOrFeedLater();
}

void PyloUploadQueue::Abort()
{
    Impl& d = *m_impl;
    if (!d.m_running)
        return;
    d.m_running = false;
    d.m_rateTimer.stop();
    const quint64 batch = ++d.m_batch;
    // Abort() may be called from inside an uploader's signal: the uploaders
    // are destroyed in a later step (or with the queue), not here.
    for (const auto& job : d.m_active) {
        disconnect(job->uploader.get(), nullptr, this, nullptr);
        job->uploader->Abort();
        d.m_retired.push_back(std::move(job->uploader));
    }
    d.m_active.clear();
    // A content no file carries to its end is free for the next that has it.
    for (auto& [md5, content] : d.m_contents) {
        content.waiting.clear();
        if (!content.stored)
            content.carrier = -1;
    }
    std::vector<int> aborted;
    for (std::size_t i = 0; i < d.m_results.size(); ++i) {
        if (d.m_done[i])
            continue;
        d.EndAborted(int(i));
        aborted.push_back(int(i));
    }
    d.m_progress.bytesPerSecond = 0;
    QMetaObject::invokeMethod(
        this,
        [this, &d, aborted, batch] {
            d.m_retired.clear();
            if (batch != d.m_batch)
                return;
            d.EmitProgress(true);
            for (const int index : aborted) {
                emit phaseChanged(index, PyloUploadPhase::Done);
                emit finished(index, d.m_results[std::size_t(index)]);
            }
            // Files added since run on: their end brings allFinished().
            if (d.m_running || batch != d.m_batch)
                return;
            d.m_finished = true;
            if (d.m_cache)
                d.m_cache->Save();
            emit allFinished();
        },
        Qt::QueuedConnection);
}

std::vector<PyloUploadQueue::PathEntry> PyloUploadQueue::ExpandPaths(const QStringList& arguments,
                                                                     const WalkOptions& options)
{
    return WalkPaths(arguments, options).entries;
}

PyloWalk PyloUploadQueue::Walk(const QStringList& arguments, const WalkOptions& options)
{
    return WalkPaths(arguments, options);
}

} // namespace zentorq
