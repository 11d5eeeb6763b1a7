#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zentorq::storeservice {

struct StoreServerConfig {
    std::string listenAddress = "127.0.0.1";
    int port = 8642; // 0 picks a free port
    std::string basePath = "/api";
    QString dataDir = QStringLiteral("./pylo-store-data");
    std::string token; // required, at least 16 bytes; compared with the whole Authorization header
    std::string bucket = "pylo";
    // Empty: uploads go to the service's own storage endpoint. Otherwise an
    // S3-compatible endpoint addressed path style (URL/<bucket>).
    std::string storageEndpoint;
    std::string accessKeyId = "PYLOLOCAL";
    std::string secretKey; // empty: a random key for this run
    // During a rotation, the keys secretKey replaces: posts to the built-in storage signed
    // with any of them are still taken, while new policies are signed with secretKey.
    std::vector<std::string> olderSecretKeys;
    std::string region = "us-east-1";
    qint64 policyTtlSeconds = 900; // negative values hand out policies that have already expired
    qint64 maxSize = qint64(5) << 30;
    // Threads serving every connection together; 0 takes the hardware's count. At most 64.
    int workerThreads = 8;
    // GET and HEAD of stored objects without a signature.
    bool publicRead = false;
    // The HEAD object_key sends to a storage endpoint, all of it.
    std::chrono::milliseconds storageTimeout{5000};
    // How often /readyz's check asks the storage whether its bucket answers (with a storage endpoint).
    std::chrono::milliseconds readyCheckEvery{5000};
    // A request's header block, also the wait for the next request on a kept connection.
    std::chrono::milliseconds headerTimeout{10000};
    // A body (or an answer) without progress for this long ends the connection.
    std::chrono::milliseconds bodyStallTimeout{10000};
    // After bodyGrace a body must have come at minBodyRate bytes a second on average, or its connection ends.
    std::chrono::milliseconds bodyGrace{5000};
    std::uint64_t minBodyRate = 240;
    // After answerGrace an object's download must have been taken at minAnswerRate bytes a second
    // on average, or it is cut (and logged as cut).
    std::chrono::milliseconds answerGrace{5000};
    std::uint64_t minAnswerRate = 1024;
    // The form fields of a storage POST, everything before its file, within this of the header.
    std::chrono::milliseconds formFieldsTimeout{10000};
    // Open connections; past it one that has proven nothing (no token or signature of ours
    // checked on it), or else a proven one idle, or else a proven request below minBodyRate since
    // it began, is closed for the new one; with none of those the new one is refused.
    size_t maxConnections = 1024;
    // A scrub of the stored objects every so often (0: never), read at up to this many bytes
    // a second (0: as fast as the disk gives) on a thread of its own.
    std::chrono::milliseconds scrubEvery{0};
    std::uint64_t scrubBytesPerSecond = std::uint64_t(50) << 20;
    // Connections from one address (an IPv6 address's /64) that have proven nothing; past it a
    // new one from there is refused. 0: no limit.
    size_t maxUnprovenPerAddress = 64;
    // Balancers (IP addresses) whose connections open with a PROXY header (v1 or v2), whose
    // client address then counts for the limit above and is the one logged.
    std::vector<std::string> proxyProtocolFrom;
    // How long Stop() lets requests under way finish before it closes their connections.
    std::chrono::milliseconds stopGrace{10000};
    // One line per request; null writes to stderr from a thread of its own, dropping lines
    // (and saying how many) while nothing reads them.
    std::function<void(const std::string& line)> log;
    // For tests: called with each request's path before it is routed; what it throws stands
    // for a fault in a handler.
    std::function<void(std::string_view path)> beforeRoute;
};

struct S3ObjectProbeSettings;
// The storage probe's settings of a configuration with a storage endpoint.
S3ObjectProbeSettings StorageProbeSettingsOf(const StoreServerConfig& config);
// One signed HEAD of the bucket at config's storage endpoint, within its
// storage time-out: true when it answers; otherwise false and what happened
// (refused credentials, no such bucket, no storage).
bool CheckStorage(const StoreServerConfig& config, std::string* error);

// The local store service: the /stores endpoints and an S3-style storage
// endpoint for browser-based POST uploads, served asynchronously from a small pool of threads.
class StoreServer {
public:
    explicit StoreServer(StoreServerConfig config);
    ~StoreServer();
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    // Prepares the data directory, binds and starts serving; false with a reason otherwise.
    bool Start(std::string* error = nullptr);
    // GET /healthz answers 503 from now on; everything else is served as before, each answer
    // closing its connection, so that clients move on to another instance.
    void Drain();
    // Stops accepting, lets requests under way finish (up to stopGrace), answers 503 to those read
    // from now on, gives idle connections a short last call to show one, then closes the rest.
    void Stop();

    int Port() const;
    // http://ADDR:PORT<base path>
    std::string BaseUrl() const;
    const StoreServerConfig& Config() const;
    // Bytes of requests taken in so far, headers and bodies, on every connection.
    std::uint64_t BytesRead() const;
    size_t OpenConnections() const;
    // Open connections on which no token or signature of ours has been checked yet.
    size_t UnprovenConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace zentorq::storeservice
