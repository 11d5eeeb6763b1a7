#include "PyloStoreService/LogWriter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

constexpr std::chrono::milliseconds kPollStep{100};
constexpr std::chrono::seconds kDrainTime{1};
// Lines that come while a batch is written wait this long and go out together:
// a wake-up and a write for each batch, not for each request.
constexpr std::chrono::milliseconds kBatchPause{10};

} // namespace

struct LogWriter::Shared {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable wake;
    std::string queued; // whole lines
    size_t dropped = 0; // since the last line that told of them
    std::uint64_t droppedTotal = 0;
    bool stopping = false;
    bool waiting = false; // for lines, so the next one wakes it
    std::chrono::steady_clock::time_point drainUntil;

    // Waits for room in slices, so a stop is seen; false once the writer gives up.
    bool WaitWritable()
    {
        for (;;) {
            pollfd wanted{fd, POLLOUT, 0};
            const int ready = ::poll(&wanted, 1, static_cast<int>(kPollStep.count()));
            if (ready > 0)
                return (wanted.revents & (POLLERR | POLLNVAL)) == 0;
            if (ready < 0 && errno != EINTR)
                return false;
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping && std::chrono::steady_clock::now() >= drainUntil)
                return false;
        }
    }

    // In whole lines of at most PIPE_BUF bytes a write: once poll finds room, such a write never blocks.
    void WriteAll(const std::string& text)
    {
        size_t at = 0;
        while (at < text.size() && WaitWritable()) {
            size_t end = std::min(text.size(), at + PIPE_BUF);
            if (end < text.size()) {
                const size_t newline = text.rfind('\n', end - 1);
                end = newline != std::string::npos && newline >= at ? newline + 1 : end;
            }
            const ssize_t wrote = ::write(fd, text.data() + at, end - at);
            if (wrote < 0 && errno != EINTR && errno != EAGAIN)
                return;
            if (wrote > 0)
                at += static_cast<size_t>(wrote);
        }
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            waiting = true;
            wake.wait(lock, [this] { return stopping || !queued.empty() || dropped > 0; });
            waiting = false;
            if (stopping && (queued.empty() || std::chrono::steady_clock::now() >= drainUntil))
                return;
            std::string text;
            text.swap(queued);
            if (dropped > 0) {
                text += std::to_string(dropped) + " log lines dropped: nothing read the log for a while\n";
                dropped = 0;
            }
            lock.unlock();
            WriteAll(text);
            lock.lock();
            wake.wait_for(lock, kBatchPause, [this] { return stopping; });
        }
    }
};

LogWriter::LogWriter(int fd) : m_shared(std::make_shared<Shared>())
{
    m_shared->fd = fd;
    auto ended = std::make_shared<std::promise<void>>();
    m_ended = ended->get_future();
    m_thread = std::thread([shared = m_shared, ended] {
        shared->Run();
        ended->set_value();
    });
}

LogWriter::~LogWriter()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->drainUntil = std::chrono::steady_clock::now() + kDrainTime;
    }
    m_shared->wake.notify_all();
    // A write the reader never takes must not hold the stop: such a thread is left to end on its own.
    if (m_ended.wait_for(kDrainTime + kPollStep * 5) == std::future_status::ready)
        m_thread.join();
    else
        m_thread.detach();
}

void LogWriter::Write(std::string line)
{
    if (line.size() > kMaxLine)
        line.resize(kMaxLine);
    line += '\n';
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->queued.size() + line.size() > kMaxQueued) {
        ++m_shared->dropped;
        ++m_shared->droppedTotal;
        return;
    }
    m_shared->queued += line;
    if (m_shared->waiting)
        m_shared->wake.notify_one();
}

std::uint64_t LogWriter::Dropped() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->droppedTotal;
}

} // namespace zentorq::storeservice
