/*
 * Brings up everything a request needs in one constructor: a service over a temporary data
 * directory, then the endpoint and credentials on EnvService and UserService. These are set apart
 * from any client object, so build a BenchService before the first request and keep it alive until
 * the last.
 */
#pragma once

// The local store service run in-process on a free port, quiet, with the
// client library pointed at it and signed in.

#include "StoreService.h"

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace zentorq::bench {

inline const char kToken[] = "bench-token-0123456789abcdef";
inline const char kUserId[] = "bench-user";

class BenchService {
public:
    BenchService()
    {
        storeservice::StoreServiceConfig config;
        config.port = 0;
        config.dataDir = m_dir.path();
        config.token = kToken;
        config.log = [](const std::string&) {};
        m_service = std::make_unique<storeservice::StoreService>(config);
        std::string error;
        if (!m_service->Start(&error)) {
            std::fprintf(stderr, "store service: %s\n", error.c_str());
            std::exit(1);
        }
        // BaseUrl() is read only after Start(), since config.port is 0 and names no port by
        // itself. The sign-in uses the same kToken the service was configured with.
        EnvService::SetPyloApiEndPoint(QString::fromStdString(BaseUrl()).toStdWString());
        UserService::SignIn(QString::fromLatin1(kUserId).toStdWString(), QString::fromLatin1(kToken).toStdWString());
    }
    ~BenchService() { m_service->Stop(); }

    std::string BaseUrl() const { return m_service->BaseUrl(); }

private:
    // Declared before m_service so that it is destroyed after it: the directory outlasts the
    // service using it.
    QTemporaryDir m_dir;
    std::unique_ptr<storeservice::StoreService> m_service;
};

// Distinct inputs, the same for both columns.
inline std::wstring Md5Of(int i)
{
    // 32 digits and the terminator fit in 40. The product wraps modulo 2^32, and the odd
    // multiplier keeps different i different: 1 gives 24 zeros, then 9e3779b1.
    char text[40];
    std::snprintf(text, sizeof text, "%032x", i * 2654435761u);
    return QString::fromLatin1(text).toStdWString();
}

inline std::wstring NameOf(int i) { return L"drawing-" + std::to_wstring(i) + L".dwg"; }

} // namespace zentorq::bench
