#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace zentorq::storeservice {

struct StoreServiceConfig {
    std::string listenAddress = "127.0.0.1";
    int port = 8642; // 0 picks a free port
    std::string basePath = "/api";
    QString dataDir = QStringLiteral("./pylo-store-data");
    std::string token; // required; compared with the whole Authorization header
    std::string bucket = "pylo";
    // Empty: uploads go to the service's own storage endpoint. Otherwise an
    // S3-compatible endpoint addressed path style (URL/<bucket>).
    std::string storageEndpoint;
    std::string accessKeyId = "PYLOLOCAL";
    std::string secretKey; // empty: a random key for this run
    std::string region = "us-east-1";
    qint64 policyTtlSeconds = 900; // negative values hand out policies that have already expired
    qint64 maxSize = qint64(5) << 30;
    int workerThreads = 64; // a keep-alive connection holds one for its lifetime
    // One line per request; null writes to stderr.
    std::function<void(const std::string& line)> log;
};

// The local store service: the /stores endpoints and an S3-style storage
// endpoint for browser-based POST uploads, served from its own threads.
class StoreService {
public:
    explicit StoreService(StoreServiceConfig config);
    ~StoreService();
    StoreService(const StoreService&) = delete;
    StoreService& operator=(const StoreService&) = delete;

    // Prepares the data directory, binds and starts serving; false with a reason otherwise.
    bool Start(std::string* error = nullptr);
    void Stop();

    int Port() const;
    // http://ADDR:PORT<base path>
    std::string BaseUrl() const;
    const StoreServiceConfig& Config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace zentorq::storeservice
