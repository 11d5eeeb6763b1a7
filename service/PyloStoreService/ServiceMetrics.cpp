/*
 * Counts what the service does into lock-free counters and writes them out as Prometheus text.
 * CountRequest files each answered request under its route: once by status, once by duration
 * bucket, and its time into a sum. Text reads these counters, and the ones the header's inline
 * methods raise, while other threads may still be adding to them. One text can therefore mix
 * values from slightly different moments, but each counter only grows.
 */
#include "PyloStoreService/ServiceMetrics.h"

#include <cmath>
#include <cstdio>

namespace zentorq::storeservice {

namespace {

// Indexed by MetricRoute's value, so the order must match the enum's: ObjectKey is 0 and reads
// "object_key", Other is 6. A name left out would still compile and give an empty label.
constexpr std::array<std::string_view, kMetricRoutes> kRouteNames{
    "object_key", "post_policy", "storage_post", "storage_get", "health", "metrics", "other"};
// Indexed by StorageOutcome's value, in the enum's order.
constexpr std::array<std::string_view, kStorageOutcomes> kOutcomeNames{"stored", "not_stored", "unavailable"};
// Starts a metric family, so it goes once before all samples of that name. The help text is
// written unescaped and must hold no line break or backslash.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
    out.append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value)
{
    out.append(name);
    if (!labels.empty())
        out.append("{").append(labels).append("}");
    out.append(" ").append(std::to_string(value)).append("\n");
}

// The shortest form up to six significant digits, so a bound reads 0.001 or 5, where
// std::to_string would give 0.001000.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The value is not escaped: a quote, backslash or line break in it would break the sample's line.
std::string Label(std::string_view name, std::string_view value)
{
    return std::string(name) + "=\"" + std::string(value) + '"';
}

} // namespace

void ServiceMetrics::CountRequest(MetricRoute route, unsigned status, double seconds)
{
    RouteCounts& counts = m_routes[static_cast<size_t>(route)];
    // The range check also keeps the index inside the array: 404 counts in slot 404, 99 and 600 in
    // slot 0.
    Add(counts.byStatus[status >= 100 && status < kStatuses ? status : 0]);
    size_t bucket = 0;
    // A bound belongs to its own bucket, as Prometheus' le demands: 0.005 s stops at index 1,
    // 0.006 s at index 2, and 7 s runs past the last bound to index 8, +Inf.
    while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket])
        ++bucket;
    Add(counts.buckets[bucket]);
    // A negative or absurd reading (a clock's fault) adds nothing to the sum.
    if (seconds > 0 && seconds < 1e9)
        Add(counts.durationMicros, static_cast<std::uint64_t>(std::llround(seconds * 1e6)));
}

std::string ServiceMetrics::Text(const Gauges& gauges, std::string_view version) const
{
    auto read = [](const Counter& counter) { return counter.load(std::memory_order_relaxed); };
    std::string out;
    out.reserve(16 * 1024);

    Header(out, "pylo_requests_total", "counter", "Requests answered, by route and HTTP status.");
    for (size_t route = 0; route < kMetricRoutes; ++route) {
        for (unsigned status = 0; status < kStatuses; ++status) {
            // Only statuses seen so far get a line; otherwise each route would write 600.
            if (const std::uint64_t n = read(m_routes[route].byStatus[status]); n > 0)
                Sample(out, "pylo_requests_total",
                       Label("route", kRouteNames[route]) + ',' + Label("status", std::to_string(status)), n);
        }
    }

    Header(out, "pylo_request_duration_seconds", "histogram",
           "Time from a request's header to its answer written, by route.");
    for (size_t route = 0; route < kMetricRoutes; ++route) {
        const RouteCounts& counts = m_routes[route];
        const std::string routeLabel = Label("route", kRouteNames[route]);
        std::uint64_t cumulative = 0;
        for (size_t bucket = 0; bucket < counts.buckets.size(); ++bucket) {
            // The format wants each bucket to include the smaller ones: stored counts of 3, 2 and
            // 0 are written as 3, 5 and 5.
            cumulative += read(counts.buckets[bucket]);
            const std::string le = bucket < kDurationBuckets.size() ? Number(kDurationBuckets[bucket]) : "+Inf";
            Sample(out, "pylo_request_duration_seconds_bucket", routeLabel + ',' + Label("le", le), cumulative);
        }
        // Written by hand because Sample takes whole numbers only: 1500000 microseconds become
        // 1.5.
        out.append("pylo_request_duration_seconds_sum{").append(routeLabel).append("} ");
        out.append(Number(static_cast<double>(read(counts.durationMicros)) / 1e6)).append("\n");
        // The count is the running total rather than a counter of its own, so it equals the +Inf
        // bucket even when requests are counted during the reading.
        Sample(out, "pylo_request_duration_seconds_count", routeLabel, cumulative);
    }

    Header(out, "pylo_received_bytes_total", "counter", "Bytes of upload bodies the service's own storage read.");
    Sample(out, "pylo_received_bytes_total", {}, read(m_receivedBytes));
    Header(out, "pylo_stored_bytes_total", "counter", "Bytes of objects the service's own storage newly stored.");
    Sample(out, "pylo_stored_bytes_total", {}, read(m_storedBytes));
    Header(out, "pylo_objects_stored_total", "counter", "Objects the service's own storage newly stored.");
    Sample(out, "pylo_objects_stored_total", {}, read(m_objectsStored));

    Header(out, "pylo_storage_requests_total", "counter",
           "object_key's asks of the external storage, by what they came to.");
    // Outcomes at zero are written too, so each series exists from the first scrape.
    for (size_t outcome = 0; outcome < kStorageOutcomes; ++outcome)
        Sample(out, "pylo_storage_requests_total", Label("outcome", kOutcomeNames[outcome]), read(m_storage[outcome]));

    Header(out, "pylo_connections_open", "gauge", "Connections open now.");
    Sample(out, "pylo_connections_open", {}, gauges.openConnections);
    Header(out, "pylo_connections_evicted_total", "counter", "Connections closed to make room for a new one.");
    Sample(out, "pylo_connections_evicted_total", {}, read(m_evicted));
    Header(out, "pylo_connections_refused_total", "counter",
           "New connections closed at once: every place held (full), or past their address's unproven share.");
    Sample(out, "pylo_connections_refused_total", Label("reason", "full"), read(m_refusedFull));
    Sample(out, "pylo_connections_refused_total", Label("reason", "unproven"), read(m_refusedUnproven));

    Header(out, "pylo_log_lines_dropped_total", "counter", "Log lines dropped while nothing read the log.");
    Sample(out, "pylo_log_lines_dropped_total", {}, gauges.logLinesDropped);

    Header(out, "pylo_build_info", "gauge", "The service's version.");
    // The value is a constant 1; the information is in the label.
    Sample(out, "pylo_build_info", Label("version", version), 1);
    return out;
}

} // namespace zentorq::storeservice
