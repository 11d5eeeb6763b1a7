#pragma once

#include "PyloStoreService/CutAnswer.h"
#include "PyloStoreService/LogWriter.h"
#include "PyloStoreService/PostPolicyCheck.h"
#include "PyloStoreService/StoreServer.h"

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// What every endpoint of a running service shares; fixed once started.
struct ServiceContext {
    StoreServerConfig config;
    int port = 0;
    QString objectsDir; // ends in '/'
    QString digestsDir; // ends in '/'; the SHA-256 of each object, under its MD5
    QString tmpDir;     // ends in '/'
    PolicyCheckSettings checkSettings;
    std::unique_ptr<LogWriter> logWriter; // stderr's, without a log of the configuration's

    QString ObjectPath(const QByteArray& md5) const { return objectsDir + QString::fromLatin1(md5); }
    QString DigestPath(const QByteArray& md5) const { return digestsDir + QString::fromLatin1(md5); }
    void Log(const std::string& line);
    // One line per request, the token masked wherever it stands; an answer cut short says so at its end.
    void LogRequest(std::string_view method, std::string_view path, unsigned status, double ms,
                    std::optional<CutAnswer> cut = std::nullopt);
};

// Logged paths are cut after this many bytes.
constexpr size_t kMaxLoggedPath = 512;
// The path with every occurrence of token replaced, cut after kMaxLoggedPath bytes
// (with "..."); the line it goes into is escaped as a whole (EscapedLogText).
std::string LoggedPath(const std::string& path, const std::string& token);
// The same, appended to out.
void AppendLoggedPath(std::string& out, std::string_view path, const std::string& token);
// A log line's text made safe for a terminal and one line each: a backslash as
// \\, a newline, tab and return as \n, \t and \r, the other bytes below 0x20
// and DEL as \xNN, the characters U+0080 to U+009F as \uNNNN, and each byte
// that is not part of well-formed UTF-8 as \xNN. The rest as it is.
std::string EscapedLogText(std::string_view text);

} // namespace zentorq::storeservice
