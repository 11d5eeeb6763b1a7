#include "PyloUpload/CurlStoragePost.h"

#include "PyloUpload/internal/CurlTransfer.h"
#include "PyloUpload/internal/CurlWorker.h"
#include "PyloUpload/internal/StoragePostTexts.h"
#include "PyloUpload/VerifiedFileDevice.h"

#include <QIODevice>
#include <QMetaObject>

#include <algorithm>
#include <cstdio>

namespace zentorq {

namespace {

using Transfer = CurlStoragePost::Transfer;
using Clock = Transfer::Clock;
using Failure = StoragePost::Failure;

// Large reads and sends: one system call per half MiB instead of per 16 KiB.
constexpr long kUploadBufferBytes = 512 * 1024;
// libcurl's smallest upload buffer; a small file's post takes the file and
// room for the form fields, not half a MiB a post.
constexpr long kMinUploadBufferBytes = 16 * 1024;
// Answer headers kept: enough for any storage's, bounded against a flood.
constexpr int kMaxHeaderLines = 100;
constexpr int kMaxHeaderBytes = 64 * 1024;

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
    if (t->body.size() + qint64(bytes) > StoragePost::kMaxBodyBytes) {
        // Keep what fits and stop reading: the status and headers stand.
        t->body.append(data, StoragePost::kMaxBodyBytes - t->body.size());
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
    t->answerStarted = true;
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
    if (upTotal > 0 && up >= upTotal && t->bodySent == Clock::time_point())
        t->bodySent = Clock::now();
    return t->cancel ? 1 : 0;
}

} // namespace

// The handles are made on the worker, which also frees them: the thread that
// starts posts (the event loop's) has enough to do with small files.
bool CurlStoragePost::Transfer::SetUp()
{
    easy = Curl().easy_init();
    if (!easy)
        return false;
    mime = Curl().mime_init(easy);
    for (const auto& [name, value] : fields) {
        curl_mimepart* part = Curl().mime_addpart(mime);
        // libcurl percent-encodes '"', CR and LF in names, as the Qt path does.
        Curl().mime_name(part, name.constData());
        Curl().mime_data(part, value.constData(), size_t(value.size()));
    }
    // The storage reads the fields before the file, so the file goes last.
    curl_mimepart* filePart = Curl().mime_addpart(mime);
    Curl().mime_name(filePart, "file");
    Curl().mime_filename(filePart, fileName.constData());
    Curl().mime_type(filePart, "application/octet-stream");
    Curl().mime_data_cb(filePart, curl_off_t(fileSize), &ReadSource, &SeekSource, nullptr, this);

    // No 100-continue round trip: the storage answers the whole request anyway.
    requestHeaders = Curl().slist_append(nullptr, "Expect:");
    Curl().easy_setopt(easy, CURLOPT_URL, url.constData());
    Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    Curl().easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders);
    Curl().easy_setopt(
        easy, CURLOPT_UPLOAD_BUFFERSIZE,
        long(std::clamp<qint64>(fileSize + kMinUploadBufferBytes, kMinUploadBufferBytes, kUploadBufferBytes)));
    if (timeoutMs > 0)
        Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutMs));
    Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &KeepBody);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
    Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &KeepHeader);
    Curl().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    Curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    Curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnCurlProgress);
    Curl().easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    return true;
}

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
        Finish(Failure::Network,
               StorageConnectionFailedText(StorageHostPort(form.url), QStringLiteral("not an http(s) address")));
        return;
    }
    if (!source || !source->isReadable()) {
        Finish(Failure::Source, source ? source->errorString() : QStringLiteral("no file to send"));
        return;
    }

    QString noCurl;
    if (!CurlLibrary::Get(&noCurl)) {
        Finish(Failure::Network, StorageConnectionFailedText(StorageHostPort(form.url), noCurl));
        return;
    }

    auto t = std::make_shared<Transfer>();
    t->weakSelf = t;
    t->owner = this;
    t->fileSize = form.fileSize;
    t->timeoutMs = timeoutMs;
    t->host = StorageHostPort(form.url);
    t->url = form.url.toEncoded();
    t->fields = form.fields;
    t->fileName = form.fileName;
    // The worker reads it and deletes it; without a thread it may do both.
    if (!source->parent())
        source->moveToThread(nullptr);
    t->source = std::move(source);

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
    Finish(Failure::Aborted, UploadAbortedText());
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
