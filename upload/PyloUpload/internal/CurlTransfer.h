#pragma once

#include "PyloUpload/internal/CurlLibrary.h"
#include "PyloUpload/CurlStoragePost.h"

#include <QIODevice>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zentorq {

// One post, shared by the owner and the worker. The owner writes the set-up
// before handing it over; from then on only the worker touches the curl
// handles, the source and the result until it posts finished to the owner.
struct CurlStoragePost::Transfer {
    using Clock = std::chrono::steady_clock;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { Release(); }

    // Makes the curl handles from the form; on the worker, before the transfer joins the multi.
    bool SetUp();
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
    QByteArray url; // encoded
    std::vector<std::pair<QByteArray, QByteArray>> fields;
    QByteArray fileName;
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
    Clock::time_point bodySent; // when the whole body was out; none before
    bool answerStarted = false; // a line of an answer came
    bool answerLate = false;    // timed out after the answer began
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

} // namespace zentorq
