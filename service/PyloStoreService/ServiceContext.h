#pragma once

#include "PyloStoreService/PostPolicyCheck.h"
#include "PyloStoreService/StoreService.h"

#include <QString>

#include <mutex>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// What every endpoint of a running service shares; fixed once started.
struct ServiceContext {
    StoreServiceConfig config;
    int port = 0;
    QString objectsDir; // ends in '/'
    QString tmpDir;     // ends in '/'
    PolicyCheckSettings checkSettings;
    std::mutex logMutex;

    QString ObjectPath(const QByteArray& md5) const { return objectsDir + QString::fromLatin1(md5); }
    void Log(const std::string& line);
    // One line per request, the token masked wherever it stands.
    void LogRequest(std::string_view method, std::string_view path, unsigned status, double ms);
};

// The path with every occurrence of token replaced, control characters shown as '?'.
std::string LoggedPath(const std::string& path, const std::string& token);

} // namespace zentorq::storeservice
