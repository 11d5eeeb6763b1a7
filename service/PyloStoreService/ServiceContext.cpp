#include "PyloStoreService/ServiceContext.h"

#include <charconv>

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
    // One buffer, and the duration through to_chars: the line is written for every request.
    const std::string& token = config.token;
    std::string line;
    line.reserve(48 + method.size() + path.size());
    AppendLoggedPath(line, method, token);
    line += ' ';
    AppendLoggedPath(line, path, token);
    line += ' ';
    char number[320]; // room for any double with three decimals
    line.append(number, std::to_chars(number, number + sizeof number, status).ptr);
    line += ' ';
    line.append(number, std::to_chars(number, number + sizeof number, ms, std::chars_format::fixed, 3).ptr);
    line += " ms";
    Log(line);
}

void AppendLoggedPath(std::string& out, std::string_view path, const std::string& token)
{
    static const std::string replacement = "[redacted]";
    const size_t start = out.size();
    if (path.empty())
        out += '-';
    else
        out.append(path.data(), path.size());
    // A token pasted into a URL must not end up in the log. The search goes on after
    // the replacement, which may itself contain the token.
    if (!token.empty()) {
        for (size_t at = out.find(token, start); at != std::string::npos; at = out.find(token, at + replacement.size()))
            out.replace(at, token.size(), replacement);
    }
    for (size_t i = start; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7f)
            out[i] = '?';
    }
    // Cut after the redaction, so no part of a token is ever cut loose from it.
    if (out.size() - start > kMaxLoggedPath) {
        out.resize(start + kMaxLoggedPath);
        out += "...";
    }
}

std::string LoggedPath(const std::string& path, const std::string& token)
{
    std::string logged;
    AppendLoggedPath(logged, path, token);
    return logged;
}

} // namespace zentorq::storeservice
