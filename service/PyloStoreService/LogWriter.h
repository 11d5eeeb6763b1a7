#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace zentorq::storeservice {

// Lines written to a file descriptor by a thread of its own, so a reader that
// stops reading holds up neither a request nor the stop; what comes while a
// batch is written goes out with the next one, so a busy service wakes that
// thread once a batch, not once a line. Past kMaxQueued bytes
// waiting, lines are dropped and counted, and the count is written once there
// is room again. A line longer than kMaxLine is cut.
class LogWriter {
public:
    static constexpr size_t kMaxQueued = 256 * 1024;
    static constexpr size_t kMaxLine =
        4000; // below PIPE_BUF, so a write of whole lines never blocks on a pipe with room

    explicit LogWriter(int fd);
    // Writes what is queued for at most about a second, then leaves the rest.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Never blocks on the file descriptor.
    void Write(std::string line);
    // Lines dropped so far, all told.
    std::uint64_t Dropped() const;

private:
    struct Shared; // with the thread, which outlives this object when its reader never reads again
    std::shared_ptr<Shared> m_shared;
    std::future<void> m_ended;
    std::thread m_thread;
};

} // namespace zentorq::storeservice
