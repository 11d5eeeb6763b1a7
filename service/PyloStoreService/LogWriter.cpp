#include "PyloStoreService/LogWriter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

constexpr std::chrono::milliseconds kPollStep{100};
constexpr std::chrono::seconds kDrainTime{1};

} // namespace

struct LogWriter::Shared {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> lines;
    size_t queued = 0;
    size_t dropped = 0;
    bool stopping = false;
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

    void WriteAll(const std::string& text)
    {
        size_t at = 0;
        while (at < text.size() && WaitWritable()) {
            const ssize_t wrote = ::write(fd, text.data() + at, text.size() - at);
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
            wake.wait(lock, [this] { return stopping || !lines.empty() || dropped > 0; });
            if (stopping && (lines.empty() || std::chrono::steady_clock::now() >= drainUntil))
                return;
            std::string text;
            if (!lines.empty()) {
                text = std::move(lines.front());
                lines.pop_front();
                queued -= text.size();
            } else {
                text = std::to_string(dropped) + " log lines dropped: nothing read the log for a while\n";
                dropped = 0;
            }
            lock.unlock();
            WriteAll(text);
            lock.lock();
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
    if (m_shared->queued + line.size() > kMaxQueued) {
        ++m_shared->dropped;
        return;
    }
    m_shared->queued += line.size();
    m_shared->lines.push_back(std::move(line));
    m_shared->wake.notify_one();
}

} // namespace zentorq::storeservice
