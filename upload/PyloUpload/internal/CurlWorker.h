#pragma once

#include "PyloUpload/internal/CurlTransfer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zentorq {

// The process's one multi handle and the thread that drives it. Started by the
// first post; stopped and joined when the process exits.
class CurlWorker {
public:
    using Transfer = CurlStoragePost::Transfer;

    CurlWorker(const CurlWorker&) = delete;
    CurlWorker& operator=(const CurlWorker&) = delete;
    static CurlWorker& Instance();

    void Add(std::shared_ptr<Transfer> transfer);
    // After an owner let go: the worker drops the transfer on its next round.
    void Wake();

private:
    CurlWorker();
    ~CurlWorker();

    void Run();
    void Complete(Transfer& t, CURLcode code);
    static void End(const std::shared_ptr<Transfer>& t);

    std::mutex m_mutex;
    bool m_stop = false;
    std::atomic<bool> m_wakePending{false};
    std::vector<std::shared_ptr<Transfer>> m_incoming;
    CURLM* m_multi = nullptr;
    std::thread m_thread;
};

} // namespace zentorq
