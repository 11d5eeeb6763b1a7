#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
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
    std::atomic<std::int64_t> openedAt{SteadyTicks()};
    std::atomic<std::int64_t> idleSince{0};     // steady ticks; 0 while a request is under way
    std::atomic<std::int64_t> requestSince{0};  // the current request's start
    std::atomic<std::uint64_t> requestBytes{0}; // what it has moved so far: read, and a file answer written
    std::atomic<bool> proven{false};            // a token or a signature of ours checked on it
    std::atomic<bool> evicted{false};           // chosen already to make room
};

// Whom a full front end closes for a new connection, decided on readings taken at one moment:
// first a connection that has proven nothing (the oldest), then a proven one idle between
// requests (the longest idle), then a proven request moving fewer bytes a second than every body
// is held to (the slowest). A proven request keeping that pace is never chosen: the new
// connection is refused instead. The table claims the one chosen.
struct EvictionPolicy {
    struct Reading {
        std::int64_t openedAt = 0;
        std::int64_t idleSince = 0;
        std::int64_t requestSince = 0;
        std::uint64_t requestBytes = 0;
        bool proven = false;
        bool evicted = false;
    };
    static Reading Read(const ConnectionProgress& progress);

    // The pace: minRate bytes a second on average since the request began. Without the grace a body
    // gets before its own deadline enforces that rate: a slow start is spared being cut off, not
    // giving way to a newcomer.
    struct Pace {
        std::uint64_t minRate = 0;
    };

    enum class Reason { Unproven, Idle, BehindPace };
    struct Choice {
        size_t index; // among the readings
        Reason reason;
        bool operator==(const Choice& other) const { return index == other.index && reason == other.reason; }
    };

    // Those chosen already left out, the first of equals; none when every one left keeps its pace.
    static std::optional<Choice> Choose(const std::vector<Reading>& connections, std::int64_t now, const Pace& pace);
};

// Where a connection comes from, as the per-address limit counts it: an IPv4 address (a mapped
// one as plain IPv4), or an IPv6 address's /64, which one site is handed whole.
boost::asio::ip::address SourceOf(const boost::asio::ip::address& address);

// The open connections of a front end. Thread-safe.
class ConnectionTable {
    struct Slot {
        std::weak_ptr<HttpSession> session;
        ConnectionProgress* progress = nullptr; // the session's, alive while its slot is
    };

public:
    using Entry = std::list<Slot>::iterator;

    struct Taken {
        std::shared_ptr<HttpSession> session;
        EvictionPolicy::Reading reading; // what it was chosen on
        EvictionPolicy::Reason reason;
    };

    // A place for a session being made; Bind fills it once a shared pointer owns the session.
    Entry Add();
    void Bind(Entry entry, std::weak_ptr<HttpSession> session, ConnectionProgress& progress);
    void Remove(Entry entry);
    size_t Size() const;
    // Copied out: the last reference may be dropped by the caller, and a session's destructor takes the lock.
    std::vector<std::shared_ptr<HttpSession>> All() const;
    // The session the eviction policy closes for a new connection, claimed so that it is chosen once; none
    // when none may be closed. Read under the table's lock, from each session's progress without
    // taking a reference to it: a full table is read on every accept of a flood.
    std::optional<Taken> TakeForNewConnection(const EvictionPolicy::Pace& pace);

    // Counts one more connection from source that has proven nothing; false (and not counted) when
    // source has limit of them already. A limit of 0 counts without one.
    bool AdmitUnproven(const boost::asio::ip::address& source, size_t limit);
    // One of source's unproven connections proved itself or ended.
    void ReleaseUnproven(const boost::asio::ip::address& source);
    // Those counted, from every source.
    size_t Unproven() const;

private:
    mutable std::mutex m_mutex;
    std::list<Slot> m_sessions;
    // TakeForNewConnection's, kept for their room
    std::vector<EvictionPolicy::Reading> m_readings;
    std::vector<Slot*> m_read;
    std::map<boost::asio::ip::address, size_t> m_unproven; // by source, none at 0
};

} // namespace zentorq::storeservice
