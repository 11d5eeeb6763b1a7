#include "PyloUpload/CurlStoragePost.h"

#include "PyloUpload/CurlLibrary.h"
#include "PyloUpload/VerifiedFileDevice.h"

#include <QIODevice>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zentorq {

namespace {

using Clock = std::chrono::steady_clock;

// Only reached once Start() found libcurl loaded.
const CurlLibrary& Curl() { return *CurlLibrary::Get(); }

// Large reads and sends: one system call per half MiB instead of per 16 KiB.
constexpr long kUploadBufferBytes = 512 * 1024;
// Progress reaches the owner at most this often (and once more at the end).
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// How long the worker sleeps while transfers run, so time-outs and progress
// are looked at even when no socket moves.
constexpr int kBusyPollMs = 50;
constexpr int kIdlePollMs = 1000;
// Answer headers kept: enough for any storage's, bounded against a flood.
constexpr int kMaxHeaderLines = 100;
constexpr int kMaxHeaderBytes = 64 * 1024;

} // namespace

// One post, shared by the owner and the worker. The owner writes the set-up
// before handing it over; from then on only the worker touches the curl
// handles, the source and the result until it posts finished to the owner.
struct CurlStoragePost::Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { Release(); }

    // Frees what curl holds; on the worker once it was handed over.
    void Release()
    {
        if (easy)
            Curl().easy_cleanup(easy);
        easy = nullptr;
        Curl().mime_free(mime);
        mime = nullptr;
        Curl().slist_free_all(requestHeaders);
        requestHeaders = nullptr;
        source.reset();
    }

    // Owner side: after this the worker posts nothing more and drops the transfer.
    void Detach()
    {
        std::lock_guard<std::mutex> lock(ownerMutex);
        owner = nullptr;
        cancel = true;
    }

    template <typename Call>
    void PostToOwner(Call call)
    {
        std::lock_guard<std::mutex> lock(ownerMutex);
        if (owner)
            QMetaObject::invokeMethod(owner, std::move(call), Qt::QueuedConnection);
    }

    void ReportProgress(qint64 sent, qint64 total)
    {
        std::shared_ptr<Transfer> self = weakSelf.lock();
        PostToOwner([self, sent, total] {
            if (CurlStoragePost* o = self->OwnerOnItsThread())
                o->OnProgress(self, sent, total);
        });
    }

    void ReportFinished()
    {
        std::shared_ptr<Transfer> self = weakSelf.lock();
        PostToOwner([self] {
            if (CurlStoragePost* o = self->OwnerOnItsThread())
                o->OnFinished(self);
        });
    }

    // The owner, read on its own thread, where only it could have cleared it.
    CurlStoragePost* OwnerOnItsThread()
    {
        std::lock_guard<std::mutex> lock(ownerMutex);
        return owner;
    }

    std::weak_ptr<Transfer> weakSelf;
    std::mutex ownerMutex;
    CurlStoragePost* owner = nullptr;
    std::atomic<bool> cancel{false};

    CURL* easy = nullptr;
    curl_mime* mime = nullptr;
    curl_slist* requestHeaders = nullptr;
    std::unique_ptr<QIODevice> source;
    qint64 fileSize = 0;
    int timeoutMs = 0;
    QString host; // host:port, for the texts
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // The worker's alone.
    qint64 sourceRead = 0;
    bool sourceFailed = false;
    QString sourceError;
    bool timedOut = false;
    Clock::time_point lastActivity;
    curl_off_t activityUp = -1, activityDown = -1;
    curl_off_t up = 0, upTotal = 0;
    curl_off_t reportedUp = -1;
    Clock::time_point lastReport;
    bool answerComplete = false; // the final answer's headers have all arrived
    int headerBytes = 0;

    // The result, written by the worker before it posts finished.
    Failure failure = Failure::None;
    QString errorText;
    int status = 0;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
};

namespace {

using Transfer = CurlStoragePost::Transfer;
using Failure = StoragePost::Failure;

size_t ReadSource(char* buffer, size_t size, size_t items, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    if (t->cancel)
        return CURL_READFUNC_ABORT;
    const qint64 wanted = std::min<qint64>(qint64(size * items), t->fileSize - t->sourceRead);
    if (wanted <= 0)
        return 0;
    const qint64 got = t->source->read(buffer, wanted);
    if (got <= 0) {
        // Aborting here keeps the closing boundary off the wire, so the storage
        // never takes a cut-off file for a complete one.
        t->sourceFailed = true;
        if (got < 0)
            t->sourceError = t->source->errorString().isEmpty() ? QStringLiteral("the file cannot be read")
                                                                : t->source->errorString();
        else
            t->sourceError = QString::fromLatin1(VerifiedFileDevice::kShorter);
        return CURL_READFUNC_ABORT;
    }
    t->sourceRead += got;
    return size_t(got);
}

// curl rewinds when it sends the request again on a fresh connection; a source
// that cannot start over (one that hashes as it reads may not) fails the post.
int SeekSource(void* arg, curl_off_t offset, int origin)
{
    auto* t = static_cast<Transfer*>(arg);
    if (offset != 0 || origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    if (t->sourceRead != 0 && (t->source->isSequential() || !t->source->seek(0)))
        return CURL_SEEKFUNC_CANTSEEK;
    t->sourceRead = 0;
    return CURL_SEEKFUNC_OK;
}

size_t KeepBody(char* data, size_t size, size_t items, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    const size_t bytes = size * items;
    if (t->body.size() + qint64(bytes) > CurlStoragePost::kMaxBodyBytes) {
        // Keep what fits and stop reading: the status and headers stand.
        t->body.append(data, CurlStoragePost::kMaxBodyBytes - t->body.size());
        return 0;
    }
    t->body.append(data, int(bytes));
    return bytes;
}

size_t KeepHeader(char* data, size_t size, size_t items, void* arg)
{
    auto* t = static_cast<Transfer*>(arg);
    const size_t bytes = size * items;
    const QByteArray line = QByteArray(data, int(bytes)).trimmed();
    if (line.startsWith("HTTP/")) {
        // A new answer (after a 100 Continue, say): only the last one's headers count.
        t->headers.clear();
        t->headerBytes = 0;
        t->answerComplete = false;
        return bytes;
    }
    if (line.isEmpty()) {
        long code = 0;
        Curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->answerComplete = code >= 200;
        return bytes;
    }
    const int colon = line.indexOf(':');
    if (colon > 0 && int(t->headers.size()) < kMaxHeaderLines && t->headerBytes + line.size() <= kMaxHeaderBytes) {
        t->headerBytes += line.size();
        t->headers.emplace_back(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return bytes;
}

int OnCurlProgress(void* arg, curl_off_t, curl_off_t down, curl_off_t upTotal, curl_off_t up)
{
    auto* t = static_cast<Transfer*>(arg);
    if (up != t->activityUp || down != t->activityDown) {
        t->activityUp = up;
        t->activityDown = down;
        t->lastActivity = Clock::now();
    }
    t->up = up;
    t->upTotal = upTotal;
    return t->cancel ? 1 : 0;
}

// host:port of the storage, as the texts name it.
QString HostOf(const QUrl& url)
{
    return QStringLiteral("%1:%2").arg(url.host()).arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
}

// A network failure in the same words as the Qt transport's, so a user reads
// one text whichever transport posted.
QString NetworkText(const Transfer& t, CURLcode code)
{
    long osError = 0;
    Curl().easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osError);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return QStringLiteral("cannot find the storage host %1").arg(t.host);
    case CURLE_COULDNT_CONNECT:
        if (osError == ECONNREFUSED)
            return QStringLiteral("cannot connect to the storage at %1").arg(t.host);
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return QStringLiteral("the storage closed the connection");
    default: break;
    }
    const QString detail =
        t.errorBuffer[0] ? QString::fromUtf8(t.errorBuffer) : QString::fromUtf8(Curl().easy_strerror(code));
    return QStringLiteral("the connection to the storage at %1 failed: %2").arg(t.host, detail);
}

// The process's one multi handle and the thread that drives it. Started by the
// first post; stopped and joined when the process exits.
class CurlWorker {
public:
    CurlWorker(const CurlWorker&) = delete;
    CurlWorker& operator=(const CurlWorker&) = delete;
    static CurlWorker& Instance()
    {
        static CurlWorker worker;
        return worker;
    }

    void Add(std::shared_ptr<Transfer> transfer)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_incoming.push_back(std::move(transfer));
        }
        Curl().multi_wakeup(m_multi);
    }

    void Wake() { Curl().multi_wakeup(m_multi); }

private:
    CurlWorker()
    {
        // Before the statics of TLS libraries, so their exit handlers run after ours.
        Curl().global_init(CURL_GLOBAL_DEFAULT);
        m_multi = Curl().multi_init();
        m_thread = std::thread([this] { Run(); });
    }

    ~CurlWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        Curl().multi_wakeup(m_multi);
        m_thread.join();
        for (auto& t : m_incoming)
            t->Release();
        Curl().multi_cleanup(m_multi);
        Curl().global_cleanup();
    }

    void Run()
    {
        std::vector<std::shared_ptr<Transfer>> active;
        while (true) {
            std::vector<std::shared_ptr<Transfer>> incoming;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop)
                    break;
                incoming.swap(m_incoming);
            }
            for (auto& t : incoming) {
                t->lastActivity = Clock::now();
                if (Curl().multi_add_handle(m_multi, t->easy) != CURLM_OK) {
                    t->failure = Failure::Network;
                    t->errorText =
                        QStringLiteral("the connection to the storage at %1 failed: cannot start the transfer")
                            .arg(t->host);
                    End(t);
                    continue;
                }
                active.push_back(std::move(t));
            }

            int running = 0;
            Curl().multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* message = Curl().multi_info_read(m_multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                const CURL* easy = message->easy_handle;
                const CURLcode code = message->data.result;
                const auto it =
                    std::find_if(active.begin(), active.end(), [easy](const auto& t) { return t->easy == easy; });
                if (it == active.end())
                    continue;
                std::shared_ptr<Transfer> t = *it;
                active.erase(it);
                Complete(*t, code);
                End(t);
            }

            const Clock::time_point now = Clock::now();
            for (auto it = active.begin(); it != active.end();) {
                Transfer& t = **it;
                if (t.cancel) {
                    // The owner let go: nobody waits for a result.
                    Curl().multi_remove_handle(m_multi, t.easy);
                    t.Release();
                    it = active.erase(it);
                    continue;
                }
                if (t.timeoutMs > 0 && now - t.lastActivity >= std::chrono::milliseconds(t.timeoutMs)) {
                    t.timedOut = true;
                    Complete(t, CURLE_OPERATION_TIMEDOUT);
                    End(*it);
                    it = active.erase(it);
                    continue;
                }
                if (t.up != t.reportedUp && t.upTotal > 0 && now - t.lastReport >= kProgressInterval) {
                    t.reportedUp = t.up;
                    t.lastReport = now;
                    t.ReportProgress(t.up, t.upTotal);
                }
                ++it;
            }

            Curl().multi_poll(m_multi, nullptr, 0, active.empty() ? kIdlePollMs : kBusyPollMs, nullptr);
        }
        for (auto& t : active) {
            Curl().multi_remove_handle(m_multi, t->easy);
            t->Release();
        }
    }

    void Complete(Transfer& t, CURLcode code)
    {
        Curl().multi_remove_handle(m_multi, t.easy);
        long status = 0;
        Curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t sent = 0;
        Curl().easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        t.up = sent;
        if (t.sourceFailed) {
            t.failure = Failure::Source;
            t.errorText = t.sourceError;
        } else if (t.timedOut || (code == CURLE_OPERATION_TIMEDOUT && !t.answerComplete)) {
            t.failure = Failure::Timeout;
            t.errorText = QStringLiteral("the storage at %1 did not answer in time").arg(t.host);
        } else if (code == CURLE_OK || t.answerComplete) {
            // An answer that came while the body was still going, or past the
            // kept size, is still the storage's answer.
            t.failure = Failure::None;
            t.status = int(status);
        } else {
            t.failure = Failure::Network;
            t.errorText = NetworkText(t, code);
        }
        if (t.failure != Failure::None)
            t.headers.clear();
        t.Release();
    }

    static void End(const std::shared_ptr<Transfer>& t)
    {
        t->Release();
        t->ReportFinished();
    }

    std::mutex m_mutex;
    bool m_stop = false;
    std::vector<std::shared_ptr<Transfer>> m_incoming;
    CURLM* m_multi = nullptr;
    std::thread m_thread;
};

} // namespace

CurlStoragePost::CurlStoragePost(QObject* parent) : StoragePost(parent) {}

CurlStoragePost::~CurlStoragePost()
{
    if (m_transfer) {
        m_transfer->Detach();
        CurlWorker::Instance().Wake();
    }
}

void CurlStoragePost::Start(const Form& form, std::unique_ptr<QIODevice> source, int timeoutMs)
{
    if (m_busy)
        return;
    m_busy = true;
    m_failure = Failure::None;
    m_errorText.clear();
    m_status = 0;
    m_body.clear();
    m_headers.clear();
    m_lastSent = -1;

    const QString scheme = form.url.scheme();
    if (!form.url.isValid() || form.url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        Finish(
            Failure::Network,
            QStringLiteral("the connection to the storage at %1 failed: not an http(s) address").arg(HostOf(form.url)));
        return;
    }
    if (!source || !source->isReadable()) {
        Finish(Failure::Source, source ? source->errorString() : QStringLiteral("no file to send"));
        return;
    }

    QString noCurl;
    if (!CurlLibrary::Get(&noCurl)) {
        Finish(Failure::Network,
               QStringLiteral("the connection to the storage at %1 failed: %2").arg(HostOf(form.url), noCurl));
        return;
    }

    auto t = std::make_shared<Transfer>();
    t->weakSelf = t;
    t->owner = this;
    t->fileSize = form.fileSize;
    t->timeoutMs = timeoutMs;
    t->host = HostOf(form.url);
    t->easy = Curl().easy_init();
    if (!t->easy) {
        Finish(Failure::Network, QStringLiteral("the connection to the storage at %1 failed: cannot set up a transfer")
                                     .arg(HostOf(form.url)));
        return;
    }
    // The worker reads it and deletes it; without a thread it may do both.
    if (!source->parent())
        source->moveToThread(nullptr);
    t->source = std::move(source);

    CURL* easy = t->easy;
    t->mime = Curl().mime_init(easy);
    for (const auto& [name, value] : form.fields) {
        curl_mimepart* part = Curl().mime_addpart(t->mime);
        // libcurl percent-encodes '"', CR and LF in names, as the Qt path does.
        Curl().mime_name(part, name.constData());
        Curl().mime_data(part, value.constData(), size_t(value.size()));
    }
    // The storage reads the fields before the file, so the file goes last.
    curl_mimepart* filePart = Curl().mime_addpart(t->mime);
    Curl().mime_name(filePart, "file");
    Curl().mime_filename(filePart, form.fileName.constData());
    Curl().mime_type(filePart, "application/octet-stream");
    Curl().mime_data_cb(filePart, curl_off_t(form.fileSize), &ReadSource, &SeekSource, nullptr, t.get());

    // No 100-continue round trip: the storage answers the whole request anyway.
    t->requestHeaders = Curl().slist_append(nullptr, "Expect:");
    const QByteArray url = form.url.toEncoded();
    Curl().easy_setopt(easy, CURLOPT_URL, url.constData());
    Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    Curl().easy_setopt(easy, CURLOPT_MIMEPOST, t->mime);
    Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, t->requestHeaders);
    Curl().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    if (timeoutMs > 0)
        Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutMs));
    Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &KeepBody);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &KeepHeader);
    Curl().easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    Curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    Curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnCurlProgress);
    Curl().easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());

    m_transfer = t;
    CurlWorker::Instance().Add(std::move(t));
}

void CurlStoragePost::Abort()
{
    if (!m_transfer)
        return;
    m_transfer->Detach();
    m_transfer.reset();
    CurlWorker::Instance().Wake();
    Finish(Failure::Aborted, QStringLiteral("the upload was aborted"));
}

void CurlStoragePost::OnProgress(const std::shared_ptr<Transfer>& transfer, qint64 sent, qint64 total)
{
    if (transfer != m_transfer || sent <= m_lastSent)
        return;
    m_lastSent = sent;
    emit progress(sent, total);
}

void CurlStoragePost::OnFinished(const std::shared_ptr<Transfer>& transfer)
{
    if (transfer != m_transfer)
        return;
    m_transfer.reset();
    if (transfer->up > m_lastSent && transfer->upTotal > 0) {
        m_lastSent = transfer->up;
        emit progress(transfer->up, transfer->upTotal);
    }
    m_failure = transfer->failure;
    m_errorText = transfer->errorText;
    m_status = transfer->status;
    m_body = transfer->body;
    m_headers = transfer->headers;
    m_busy = false;
    emit finished();
}

void CurlStoragePost::Finish(Failure failure, const QString& text)
{
    m_failure = failure;
    m_errorText = text;
    // Queued: never from inside Start() or Abort().
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_busy = false;
            emit finished();
        },
        Qt::QueuedConnection);
}

} // namespace zentorq
