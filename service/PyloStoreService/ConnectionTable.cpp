#include "PyloStoreService/ConnectionTable.h"

#include "PyloStoreService/HttpFrontEnd.h"

namespace zentorq::storeservice {

std::vector<EvictionPolicy::Reading>
ConnectionTable::ReadingsOf(const std::vector<std::shared_ptr<HttpSession>>& sessions)
{
    std::vector<EvictionPolicy::Reading> readings;
    readings.reserve(sessions.size());
    for (const auto& session : sessions)
        readings.push_back(EvictionPolicy::Read(session->m_progress));
    return readings;
}

EvictionPolicy::Reading EvictionPolicy::Read(const ConnectionProgress& progress)
{
    return Reading{progress.idleSince.load(), progress.requestSince.load(), progress.requestBytes.load(),
                   progress.evicted.load()};
}

std::optional<size_t> EvictionPolicy::LongestIdle(const std::vector<Reading>& connections)
{
    std::optional<size_t> oldest;
    for (size_t i = 0; i < connections.size(); ++i) {
        const std::int64_t idle = connections[i].idleSince;
        if (idle != 0 && (!oldest || idle < connections[*oldest].idleSince))
            oldest = i;
    }
    return oldest;
}

std::optional<size_t> EvictionPolicy::LeastProgress(const std::vector<Reading>& connections, std::int64_t now)
{
    const std::int64_t minAge = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kMinAgeToEvict).count();
    std::optional<size_t> slowest;
    std::uint64_t slowestBytes = 0;
    std::int64_t slowestAge = 1;
    for (size_t i = 0; i < connections.size(); ++i) {
        const Reading& connection = connections[i];
        const std::int64_t age = now - connection.requestSince;
        if (connection.evicted || connection.requestSince == 0 || age < minAge)
            continue;
        // bytes / age < slowestBytes / slowestAge, without division
        if (!slowest || static_cast<long double>(connection.requestBytes) * slowestAge <
                            static_cast<long double>(slowestBytes) * age) {
            slowest = i;
            slowestBytes = connection.requestBytes;
            slowestAge = age;
        }
    }
    return slowest;
}

ConnectionTable::Entry ConnectionTable::Add()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.insert(m_sessions.end(), std::weak_ptr<HttpSession>());
}

void ConnectionTable::Bind(Entry entry, std::weak_ptr<HttpSession> session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    *entry = std::move(session);
}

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
    for (const auto& weak : m_sessions) {
        if (auto session = weak.lock())
            all.push_back(std::move(session));
    }
    return all;
}

std::shared_ptr<HttpSession> ConnectionTable::TakeLongestIdle()
{
    for (;;) {
        const auto all = All();
        const auto readings = ReadingsOf(all);
        const std::optional<size_t> oldest = EvictionPolicy::LongestIdle(readings);
        if (!oldest)
            return nullptr;
        // Taken out of the idle ones, so it is chosen once; a request that began on it meanwhile keeps it.
        std::int64_t since = readings[*oldest].idleSince;
        if (all[*oldest]->m_progress.idleSince.compare_exchange_strong(since, 0))
            return all[*oldest];
    }
}

std::shared_ptr<HttpSession> ConnectionTable::TakeForNewConnection()
{
    if (auto idle = TakeLongestIdle())
        return idle;
    for (;;) {
        const std::int64_t now = SteadyTicks();
        const auto all = All();
        const std::optional<size_t> slowest = EvictionPolicy::LeastProgress(ReadingsOf(all), now);
        if (!slowest || !all[*slowest]->m_progress.evicted.exchange(true))
            return slowest ? all[*slowest] : nullptr;
    }
}

} // namespace zentorq::storeservice
