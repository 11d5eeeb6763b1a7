#pragma once

#include "PyloStoreService/ServiceContext.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zentorq::storeservice {

// What one pass over objects/ found.
struct ScrubSummary {
    std::uint64_t checked = 0;  // objects read whole and judged
    std::uint64_t bad = 0;      // moved to quarantine/
    std::uint64_t bytes = 0;    // read
    std::uint64_t restored = 0; // good objects without a readable kept SHA-256, kept anew
    std::uint64_t skipped = 0;  // names that are no object key
    std::uint64_t errors = 0;   // objects that could not be read, or not moved aside
    double seconds = 0;
};
// "N objects checked, N bad, ..." for the log and --scrub's output.
std::string SummaryText(const ScrubSummary& summary);

// How a pass reads.
struct ScrubPace {
    std::uint64_t bytesPerSecond = 0; // 0: as fast as the disk gives
    // Waits for up to the given time; true when the pass is to end now. Null: sleeps.
    std::function<bool(std::chrono::steady_clock::duration)> pause;
};

// Reads every object under context's folders and checks its MD5 against its key and
// its SHA-256 against the kept one; a bad object goes to quarantine/ with its kept
// SHA-256, one log line each. An object replaced while it was read (a repair) is left
// for the next pass.
ScrubSummary ScrubObjects(ServiceContext& context, const ScrubPace& pace);

// --scrub: one pass over config's data directory under its lock, as a serving instance
// holds it; nothing, with the reason, when the directory cannot be prepared or is in use.
std::optional<ScrubSummary> ScrubDataDir(const StoreServerConfig& config, std::string* error);

// A pass every so often on a thread of its own, the first one period after the start.
class PeriodicScrub {
public:
    PeriodicScrub(ServiceContext& context, std::chrono::milliseconds every, std::uint64_t bytesPerSecond);
    // Ends a pass under way at its next piece.
    ~PeriodicScrub();
    PeriodicScrub(const PeriodicScrub&) = delete;
    PeriodicScrub& operator=(const PeriodicScrub&) = delete;

private:
    bool Pause(std::chrono::steady_clock::duration time);
    void Run();

    ServiceContext& m_context;
    const std::chrono::milliseconds m_every;
    const std::uint64_t m_bytesPerSecond;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace zentorq::storeservice
