#pragma once

#include "PyloStoreService/S3ObjectProbe.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace zentorq::storeservice {

// Whether the storage behind the service answers, for /readyz: a signed HEAD of
// its bucket every so often, on the executor's thread. Ready while the last good
// answer is recent and no check has failed since.
class StorageReadiness {
public:
    StorageReadiness(const boost::asio::any_io_executor& executor, S3ObjectProbeSettings settings,
                     std::chrono::milliseconds every);
    ~StorageReadiness();
    StorageReadiness(const StorageReadiness&) = delete;
    StorageReadiness& operator=(const StorageReadiness&) = delete;

    // The first check at once, then one each period after the last one ended.
    void Start();
    // Empty while ready; otherwise why not, for the 503's body. Any thread.
    std::string NotReadyReason() const;

private:
    struct State;
    std::shared_ptr<State> m_state; // the only owner: queued handlers hold it weakly
};

} // namespace zentorq::storeservice
