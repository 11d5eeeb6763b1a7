/*
 * Keeps the open connections of a front end and picks the one to close when a new connection needs
 * room. A slot is added empty, bound to its session and removed at the end; a claim reads the
 * progress of the bound slots, lets the policy choose among those readings and marks the chosen
 * one through its atomic flag. One mutex guards the list, the reused reading buffers and the
 * per-source counts, while the progress values are atomics read without their session's help.
 */
#include "PyloStoreService/ConnectionTable.h"

#include "PyloStoreService/HttpFrontEnd.h"

namespace zentorq::storeservice {

namespace {

// Among the readings that pass keep, the one for which less(a, b) holds against every other, the first of equals.
template <typename Keep, typename Less>
std::optional<size_t> Least(const std::vector<EvictionPolicy::Reading>& connections, Keep keep, Less less)
{
    // Holds an index, not a pointer, so that the caller can map the choice back to its slot. A
    // later equal does not replace it, since less must hold strictly.
    std::optional<size_t> least;
    for (size_t i = 0; i < connections.size(); ++i) {
        if (!connections[i].evicted && keep(connections[i]) && (!least || less(connections[i], connections[*least])))
            least = i;
    }
    return least;
}

std::int64_t TicksOf(std::chrono::seconds seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds).count();
}

} // namespace

// The values are loaded one by one, so a reading may mix two moments of a busy connection. A stale
// evicted value does no harm: the exchange in TakeForNewConnection settles the claim.
EvictionPolicy::Reading EvictionPolicy::Read(const ConnectionProgress& progress)
{
    return Reading{progress.openedAt.load(),     progress.idleSince.load(), progress.requestSince.load(),
                   progress.requestBytes.load(), progress.proven.load(),    progress.evicted.load()};
}

std::optional<EvictionPolicy::Choice> EvictionPolicy::Choose(const std::vector<Reading>& connections, std::int64_t now,
                                                             const Pace& pace)
{
    // Unproven: whatever it is doing, it has shown nothing of ours yet, and the oldest has had the longest to.
    const auto unproven = Least(
        connections, [](const Reading& r) { return !r.proven; },
        [](const Reading& a, const Reading& b) { return a.openedAt < b.openedAt; });
    if (unproven)
        return Choice{*unproven, Reason::Unproven};
    // Every connection not yet evicted is proven from here on, or the step above would have
    // returned.
    const auto idle = Least(
        connections, [](const Reading& r) { return r.idleSince != 0; },
        [](const Reading& a, const Reading& b) { return a.idleSince < b.idleSince; });
    if (idle)
        return Choice{*idle, Reason::Idle};
    // A rate of 0 sets no pace, so no running request can be behind it.
    if (pace.minRate == 0)
        return std::nullopt;
    const std::int64_t second = TicksOf(std::chrono::seconds(1));
    // bytes * 1 s < minRate * age, in long double: ticks times bytes overflows 64 bits.
    auto behind = [&](const Reading& r) {
        // With a minRate of 1000, a request that moved 4000 bytes in 5 seconds is behind: 4000 * 1
        // s is less than 1000 * 5 s.
        const std::int64_t age = now - r.requestSince;
        return r.requestSince != 0 && age > 0 &&
               static_cast<long double>(r.requestBytes) * second <
                   static_cast<long double>(pace.minRate) * static_cast<long double>(age);
    };
    // bytes / age < other bytes / other age, without division
    auto slower = [&](const Reading& a, const Reading& b) {
        // Multiplying crosswise keeps the order only while both ages are positive, which behind
        // has ensured for each reading compared here. 100 bytes in 2 s against 300 in 3 s: 100 * 3
        // is less than 300 * 2, so the first is slower.
        return static_cast<long double>(a.requestBytes) * static_cast<long double>(now - b.requestSince) <
               static_cast<long double>(b.requestBytes) * static_cast<long double>(now - a.requestSince);
    };
    if (const auto slowest = Least(connections, behind, slower))
        return Choice{*slowest, Reason::BehindPace};
    return std::nullopt;
}

boost::asio::ip::address SourceOf(const boost::asio::ip::address& address)
{
    if (!address.is_v6())
        return address;
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    // Must come before the masking: a mapped address holds its IPv4 part in the last four bytes,
    // and zeroing those would count all such clients as one source.
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Clears the last 8 of 16 bytes, leaving the /64 prefix.
    for (size_t i = 8; i < bytes.size(); ++i)
        bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes);
}

// An unbound slot counts in Size, but All and TakeForNewConnection pass over it. The iterator
// stays valid while other entries come and go, as std::list guarantees.
ConnectionTable::Entry ConnectionTable::Add()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.insert(m_sessions.end(), Slot());
}

void ConnectionTable::Bind(Entry entry, std::weak_ptr<HttpSession> session, ConnectionProgress& progress)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *entry = Slot{std::move(session), &progress};
}

// To be called once per entry, while its progress still exists: until the slot is gone, another
// thread may read through the pointer.
void ConnectionTable::Remove(Entry entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(entry);
}

size_t ConnectionTable::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

std::vector<std::shared_ptr<HttpSession>> ConnectionTable::All() const
{
    std::vector<std::shared_ptr<HttpSession>> all;
    std::lock_guard<std::mutex> lock(m_mutex);
    all.reserve(m_sessions.size());
    for (const Slot& slot : m_sessions) {
        // A session whose last reference is already gone gives null here and is left out.
        if (auto session = slot.session.lock())
            all.push_back(std::move(session));
    }
    return all;
}

std::optional<ConnectionTable::Taken> ConnectionTable::TakeForNewConnection(const EvictionPolicy::Pace& pace)
{
    std::shared_ptr<HttpSession> session; // released after the lock: its destructor takes it
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each repeat follows a choice whose evicted flag is now set, so the next round leaves it out
    // and the loop comes to an end.
    for (;;) {
        const std::int64_t now = SteadyTicks();
        m_readings.clear();
        m_read.clear();
        for (Slot& slot : m_sessions) {
            // Both vectors grow together, so an index into the readings finds its slot in m_read.
            // It is no position in m_sessions, as unbound slots are skipped.
            if (slot.progress) {
                m_readings.push_back(EvictionPolicy::Read(*slot.progress));
                m_read.push_back(&slot);
            }
        }
        const std::optional<EvictionPolicy::Choice> choice = EvictionPolicy::Choose(m_readings, now, pace);
        if (!choice)
            return std::nullopt;
        // Claimed once, by whichever thread comes first; one ending already stays claimed and is passed over.
        Slot& slot = *m_read[choice->index];
        if (slot.progress->evicted.exchange(true))
            continue;
        session = slot.session.lock();
        if (session)
            return Taken{std::move(session), m_readings[choice->index], choice->reason};
    }
}

bool ConnectionTable::AdmitUnproven(const boost::asio::ip::address& source, size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An entry created here starts at 0, which no limit refuses, so it is counted at once and no
    // source stays in the map at 0.
    size_t& count = m_unproven[source];
    if (limit != 0 && count >= limit)
        return false;
    ++count;
    return true;
}

// Needs the same source that was admitted, once for each admission. An unknown source is ignored,
// and a count that reaches 0 is erased so that past sources do not pile up.
void ConnectionTable::ReleaseUnproven(const boost::asio::ip::address& source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_unproven.find(source);
    if (found == m_unproven.end())
        return;
    if (--found->second == 0)
        m_unproven.erase(found);
}

size_t ConnectionTable::Unproven() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const auto& [source, connections] : m_unproven)
        count += connections;
    return count;
}

} // namespace zentorq::storeservice
