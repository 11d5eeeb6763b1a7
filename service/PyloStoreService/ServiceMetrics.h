#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// The routes requests are counted by: a fixed few, so no client makes a label value.
enum class MetricRoute { ObjectKey, PostPolicy, StoragePost, StorageGet, Health, Metrics, Other };
constexpr size_t kMetricRoutes = 7;
// What object_key's ask of an external storage came to.
enum class StorageOutcome { Stored, NotStored, Unavailable };
constexpr size_t kStorageOutcomes = 3;

// What /metrics tells: counters written on the hot path as relaxed atomics, and
// their text in Prometheus' text format (0.0.4), built only when it is asked for.
class ServiceMetrics {
public:
    // Upper bounds of the request duration's buckets, in seconds; past the last, +Inf.
    static constexpr std::array<double, 8> kDurationBuckets{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
    // Statuses outside 100-599 (none of ours) count as 0.
    static constexpr unsigned kStatuses = 600;

    // The values read when the text is built rather than counted.
    struct Gauges {
        size_t openConnections = 0;
        std::uint64_t logLinesDropped = 0;
    };

    void CountRequest(MetricRoute route, unsigned status, double seconds);
    void CountStorage(StorageOutcome outcome) { Add(m_storage[static_cast<size_t>(outcome)]); }
    void CountReceived(std::uint64_t bytes) { Add(m_receivedBytes, bytes); }
    void CountStored(std::uint64_t bytes)
    {
        Add(m_storedBytes, bytes);
        Add(m_objectsStored);
    }
    void CountEvicted() { Add(m_evicted); }
    void CountRefusedFull() { Add(m_refusedFull); }
    void CountRefusedUnproven() { Add(m_refusedUnproven); }

    // The exposition text; version goes into pylo_build_info.
    std::string Text(const Gauges& gauges, std::string_view version) const;

private:
    using Counter = std::atomic<std::uint64_t>;
    static void Add(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

    struct RouteCounts {
        std::array<Counter, kStatuses> byStatus{};
        std::array<Counter, kDurationBuckets.size() + 1> buckets{}; // each its own, summed up when written
        Counter durationMicros{0};
    };
    std::array<RouteCounts, kMetricRoutes> m_routes{};
    std::array<Counter, kStorageOutcomes> m_storage{};
    Counter m_receivedBytes{0};
    Counter m_storedBytes{0};
    Counter m_objectsStored{0};
    Counter m_evicted{0};
    Counter m_refusedFull{0};
    Counter m_refusedUnproven{0};
};

} // namespace zentorq::storeservice
