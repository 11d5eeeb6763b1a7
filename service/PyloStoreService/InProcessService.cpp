/*
 * Builds a new server for each start and takes it over only once its own Start succeeded. The data
 * directory and the collected log belong to this object, so both carry over from one start to the
 * next.
 */
#include "PyloStoreService/InProcessService.h"

namespace zentorq::test {

bool InProcessService::Start(const std::string& token, const Adjust& adjust, std::string* error)
{
    // The old server goes before anything can fail, so a failed restart leaves IsRunning() false.
    m_service.reset();
    if (!m_dir.isValid()) {
        if (error)
            *error = "cannot create a data directory";
        return false;
    }
    storeservice::StoreServerConfig config;
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.dataDir = m_dir.path();
    config.token = token;
    if (m_logMode == Log::Kept) {
        config.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_log.push_back(line);
        };
    } else {
        config.log = [](const std::string&) {};
    }
    if (adjust)
        adjust(config);
    auto service = std::make_unique<storeservice::StoreServer>(std::move(config));
    if (!service->Start(error))
        return false;
    m_service = std::move(service);
    return true;
}

QString InProcessService::ObjectPath(const QString& md5) const
{
    return m_dir.filePath(QStringLiteral("objects/") + md5);
}

std::vector<std::string> InProcessService::LogLines() const
{
    // The log callback appends under this lock, so the lines are copied out under it too.
    std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
}

} // namespace zentorq::test
