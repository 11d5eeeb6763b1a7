#pragma once

#include "PyloStoreService/StoreServer.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zentorq::test {

// The local store service run in this process on 127.0.0.1 and a free port,
// with a data directory of its own that outlives restarts. Needs nothing but
// the service's core and Qt, so benchmarks use it as the tests do.
class InProcessService {
public:
    // Kept: every log line stays for LogLines(). Quiet: lines are dropped, for
    // runs of millions of requests.
    enum class Log { Quiet, Kept };
    using Adjust = std::function<void(storeservice::StoreServerConfig&)>;

    explicit InProcessService(Log log = Log::Quiet) : m_logMode(log) {}
    ~InProcessService() { Stop(); }
    InProcessService(const InProcessService&) = delete;
    InProcessService& operator=(const InProcessService&) = delete;

    // (Re)starts it with this token; adjust changes the configuration last
    // (it may replace the log too). False with the reason in error otherwise.
    bool Start(const std::string& token, const Adjust& adjust = {}, std::string* error = nullptr);
    // Lets requests under way finish, as the service's own Stop does.
    void Stop() { m_service.reset(); }
    bool IsRunning() const { return m_service != nullptr; }

    int Port() const { return m_service->Port(); }
    std::string BaseUrl() const { return m_service->BaseUrl(); }
    // The base address as the client library and the programs take it.
    QString Endpoint() const { return QString::fromStdString(BaseUrl()); }
    QString DataDir() const { return m_dir.path(); }
    QString ObjectPath(const QString& md5) const;
    storeservice::StoreServer& Service() { return *m_service; }

    // Every line the service logged since it was first started (Log::Kept only).
    std::vector<std::string> LogLines() const;

private:
    const Log m_logMode;
    QTemporaryDir m_dir;
    std::unique_ptr<storeservice::StoreServer> m_service;
    mutable std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

} // namespace zentorq::test
