#pragma once

#include "SiblingInterfaces/IOrqLogger.h"

#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <string>

namespace zentorq::test {

// Saves every global setting the library and its siblings read (the base
// address, both forms' time-outs and size limits, the log level, who is signed
// in) and puts them back when it goes, so no test leaves its settings to the next.
class SettingsGuard {
public:
    SettingsGuard();
    ~SettingsGuard();
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

private:
    std::wstring m_endpoint;
    bool m_signedIn = false;
    std::wstring m_userId;
    std::wstring m_token;
    int m_asyncTimeoutMs = 0;
    qint64 m_asyncMaxBodySize = 0;
    std::chrono::milliseconds m_blockingTimeout{0};
    std::size_t m_blockingMaxResponseSize = 0;
    LogLevel m_logLevel = LogLevel::Debug;
};

} // namespace zentorq::test
