#include "PyloUpload/internal/CurlWorker.h"

#include "PyloUpload/internal/StoragePostTexts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace zentorq {

namespace {

using Transfer = CurlStoragePost::Transfer;
using Clock = Transfer::Clock;
using Failure = StoragePost::Failure;

// Progress reaches the owner at most this often (and once more at the end).
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// How long the worker sleeps while transfers run, so time-outs and progress
// are looked at even when no socket moves.
constexpr int kBusyPollMs = 50;
constexpr int kIdlePollMs = 1000;

// What libcurl reports as the system's error for a refused connection: on
// Windows a Winsock code, not errno's.
#ifdef _WIN32
constexpr long kConnectionRefused = WSAECONNREFUSED;
#else
constexpr long kConnectionRefused = ECONNREFUSED;
#endif

// A network failure in the same words as the Qt transport's.
QString NetworkText(const Transfer& t, CURLcode code)
{
    long osError = 0;
    Curl().easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osError);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return StorageHostNotFoundText(t.host);
    case CURLE_COULDNT_CONNECT:
        if (osError == kConnectionRefused)
            return StorageRefusedText(t.host);
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return StorageClosedText();
    default: break;
    }
    const QString detail =
        t.errorBuffer[0] ? QString::fromUtf8(t.errorBuffer) : QString::fromUtf8(Curl().easy_strerror(code));
    return StorageConnectionFailedText(t.host, detail);
}

} // namespace

CurlWorker& CurlWorker::Instance()
{
    static CurlWorker worker;
    return worker;
}

void CurlWorker::Add(std::shared_ptr<Transfer> transfer)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_incoming.push_back(std::move(transfer));
    }
    Wake();
}

// One wake-up (a byte through a socket pair) for any number of calls before
// the worker's next round: small files start posts by the thousand.
void CurlWorker::Wake()
{
    if (!m_wakePending.exchange(true))
        Curl().multi_wakeup(m_multi);
}

CurlWorker::CurlWorker()
{
    // Before the statics of TLS libraries, so their exit handlers run after ours.
    Curl().global_init(CURL_GLOBAL_DEFAULT);
    m_multi = Curl().multi_init();
    m_thread = std::thread([this] { Run(); });
}

CurlWorker::~CurlWorker()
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

void CurlWorker::Run()
{
    std::vector<std::shared_ptr<Transfer>> active;
    while (true) {
        std::vector<std::shared_ptr<Transfer>> incoming;
        // Cleared before the look at what came: a call after it wakes the next round.
        m_wakePending = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                break;
            incoming.swap(m_incoming);
        }
        for (auto& t : incoming) {
            t->lastActivity = Clock::now();
            // The first progress comes an interval in: a post that ends sooner
            // (a small file's) reports once, with its end, not twice.
            t->lastReport = t->lastActivity;
            if (!t->SetUp()) {
                t->failure = Failure::Network;
                t->errorText = StorageConnectionFailedText(t->host, QStringLiteral("cannot set up a transfer"));
                End(t);
                continue;
            }
            if (Curl().multi_add_handle(m_multi, t->easy) != CURLM_OK) {
                t->failure = Failure::Network;
                t->errorText = StorageConnectionFailedText(t->host, QStringLiteral("cannot start the transfer"));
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
            const std::chrono::milliseconds timeout(t.timeoutMs);
            // Inactivity alone would let a storage that trickles its answer hold the post for ever.
            const bool answerDue = t.bodySent != Clock::time_point() && now - t.bodySent >= timeout;
            if (t.timeoutMs > 0 && (now - t.lastActivity >= timeout || answerDue)) {
                t.timedOut = true;
                t.answerLate = answerDue && t.answerStarted;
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

void CurlWorker::Complete(Transfer& t, CURLcode code)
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
        t.errorText = t.answerLate ? StorageAnswerTooSlowText(t.host, t.timeoutMs) : StorageTimeoutText(t.host);
    } else if (code == CURLE_OK || t.answerComplete) {
        curl_off_t total = -1;
        Curl().easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
        if (status >= 200 && status < 300 && sent < total) {
            // A yes to part of the file: whatever the storage keeps is not the file.
            t.failure = Failure::Network;
            t.errorText = StorageAnsweredEarlyText();
        } else {
            // A refusal that came while the body was still going, or an answer
            // past the kept size, is still the storage's answer.
            t.failure = Failure::None;
            t.status = int(status);
        }
    } else {
        t.failure = Failure::Network;
        t.errorText = NetworkText(t, code);
    }
    if (t.failure != Failure::None)
        t.headers.clear();
    t.Release();
}

void CurlWorker::End(const std::shared_ptr<Transfer>& t)
{
    t->Release();
    t->ReportFinished();
}

} // namespace zentorq
