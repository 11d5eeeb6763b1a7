#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zentorq::storeservice {

class HttpSession;

// The clock a connection's progress is kept in: steady ticks, one atomic word each.
inline std::int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// What a connection shows of itself: written by its own thread, read by whichever thread accepts.
struct ConnectionProgress {
    std::atomic<std::int64_t> idleSince{0};     // steady ticks; 0 while a request is under way
    std::atomic<std::int64_t> requestSince{0};  // the current request's start
    std::atomic<std::uint64_t> requestBytes{0}; // what it has moved so far: read, and a file answer written
    std::atomic<bool> evicted{false};           // chosen already to make room
};

// Whom a full front end closes for a new connection: the connection idle longest, or else the
// one whose request has moved the fewest bytes a second. It decides on readings taken at one
// moment and names the one it chose by its place among them; the table claims it.
struct EvictionPolicy {
    // A request younger than this is never the one closed to make room: it has had no time to show its pace.
    static constexpr std::chrono::seconds kMinAgeToEvict{1};

    struct Reading {
        std::int64_t idleSince = 0;
        std::int64_t requestSince = 0;
        std::uint64_t requestBytes = 0;
        bool evicted = false;
    };
    static Reading Read(const ConnectionProgress& progress);

    // The one idle longest, the first of equals; none when none is idle.
    static std::optional<size_t> LongestIdle(const std::vector<Reading>& connections);
    // The busy one moving the fewest bytes a second since its request began, the first of equals, leaving
    // out those chosen already and those younger than kMinAgeToEvict at now (steady ticks); none when none is left.
    static std::optional<size_t> LeastProgress(const std::vector<Reading>& connections, std::int64_t now);
};

// The open connections of a front end. Thread-safe.
class ConnectionTable {
public:
    using Entry = std::list<std::weak_ptr<HttpSession>>::iterator;

    // A place for a session being made; Bind fills it once a shared pointer owns the session.
    Entry Add();
    void Bind(Entry entry, std::weak_ptr<HttpSession> session);
    void Remove(Entry entry);
    size_t Size() const;
    // Copied out: the last reference may be dropped by the caller, and a session's destructor takes the lock.
    std::vector<std::shared_ptr<HttpSession>> All() const;
    // The session the eviction policy closes for a new connection, claimed so that it is chosen once; null when
    // none may be closed. A claim lost to another thread makes the policy choose again.
    std::shared_ptr<HttpSession> TakeForNewConnection();

private:
    static std::vector<EvictionPolicy::Reading> ReadingsOf(const std::vector<std::shared_ptr<HttpSession>>& sessions);
    std::shared_ptr<HttpSession> TakeLongestIdle();

    mutable std::mutex m_mutex;
    std::list<std::weak_ptr<HttpSession>> m_sessions;
};

} // namespace zentorq::storeservice
