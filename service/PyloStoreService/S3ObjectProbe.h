#pragma once

#include <QByteArray>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zentorq::storeservice {

struct S3ObjectProbeSettings {
    std::string endpoint; // scheme://host:port[/path] of an S3-compatible storage, addressed path style
    std::string bucket;
    QByteArray accessKeyId;
    QByteArray secretKey;
    QByteArray region;
    std::chrono::milliseconds timeout{5000}; // the whole HEAD exchange
    std::chrono::seconds positiveCache{30};  // how long "stored" may be remembered; "not stored" never is
};

struct ProbeResult {
    enum class Outcome { Stored, NotStored, Unavailable };
    Outcome outcome = Outcome::Unavailable;
    int status = 0;     // the storage's HTTP status; 0 without an answer
    std::string detail; // for the log
};

// Asks an S3-compatible storage, with a signed HEAD, whether it holds an
// object whose ETag is the MD5. A 404 is "not stored" only once the bucket
// answers (asked after a 404, remembered as long as "stored" is); a 403 is
// refused credentials, with the storage's x-amz-request-id. Thread-safe; done runs exactly once, on the executor.
class S3ObjectProbe {
public:
    S3ObjectProbe(boost::asio::any_io_executor executor, S3ObjectProbeSettings settings);
    ~S3ObjectProbe();
    S3ObjectProbe(const S3ObjectProbe&) = delete;
    S3ObjectProbe& operator=(const S3ObjectProbe&) = delete;

    void Probe(const std::string& key, const QByteArray& md5, std::function<void(ProbeResult)> done);
    // A signed HEAD of the bucket: Stored when it answers 200; Unavailable with
    // what happened otherwise (refused credentials, no such bucket, no storage).
    void CheckBucket(std::function<void(ProbeResult)> done);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace zentorq::storeservice
