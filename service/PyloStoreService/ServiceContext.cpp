#include "PyloStoreService/ServiceContext.h"

#include <cstdio>

namespace zentorq::storeservice {

void ServiceContext::Log(const std::string& line)
{
    if (config.log) {
        config.log(line);
        return;
    }
    if (logWriter)
        logWriter->Write(line);
}

void ServiceContext::LogRequest(std::string_view method, std::string_view path, unsigned status, double ms)
{
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f ms", ms);
    const std::string& token = config.token;
    Log(LoggedPath(std::string(method), token) + ' ' + LoggedPath(std::string(path), token) + ' ' +
        std::to_string(status) + ' ' + duration);
}

std::string LoggedPath(const std::string& path, const std::string& token)
{
    static const std::string replacement = "[redacted]";
    std::string logged = path.empty() ? "-" : path;
    // A token pasted into a URL must not end up in the log. The search goes on after
    // the replacement, which may itself contain the token.
    if (!token.empty()) {
        for (size_t at = logged.find(token); at != std::string::npos; at = logged.find(token, at + replacement.size()))
            logged.replace(at, token.size(), replacement);
    }
    for (char& c : logged) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    // Cut after the redaction, so no part of a token is ever cut loose from it.
    if (logged.size() > kMaxLoggedPath)
        logged = logged.substr(0, kMaxLoggedPath) + "...";
    return logged;
}

} // namespace zentorq::storeservice
