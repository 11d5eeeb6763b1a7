/*
 * Hands a probe's result to the caller's callback through boost::asio::post, so the callback does
 * not run inside Probe itself; the queued lambda owns the callback and holds nothing of the probe,
 * which may be destroyed first.
 */
#include "StorageProbe.h"

#include <boost/asio/post.hpp>

namespace zentorq::storeservice {

struct StorageProbe::Impl {
    boost::asio::any_io_executor executor;
    StorageProbeSettings settings;
};

StorageProbe::StorageProbe(boost::asio::any_io_executor executor, StorageProbeSettings settings)
    : m_impl(std::make_shared<Impl>(Impl{std::move(executor), std::move(settings)}))
{
}

StorageProbe::~StorageProbe() = default;

void StorageProbe::Probe(const std::string&, const QByteArray&, std::function<void(ProbeResult)> done)
{
    boost::asio::post(m_impl->executor, [done = std::move(done)] {
        done(ProbeResult{ProbeResult::Outcome::Unavailable, 0, "storage probe not built yet"});
    });
}

} // namespace zentorq::storeservice
