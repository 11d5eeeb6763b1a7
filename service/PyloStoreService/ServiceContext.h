#pragma once

#include "PyloStoreService/CutAnswer.h"
#include "PyloStoreService/LogWriter.h"
#include "PyloStoreService/PostPolicyCheck.h"
#include "PyloStoreService/ServiceMetrics.h"
#include "PyloStoreService/StoreServer.h"
#include "PyloStoreService/TokenMask.h"

#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// What every endpoint of a running service shares; fixed once started.
struct ServiceContext {
    StoreServerConfig config;
    int port = 0;
    QString objectsDir;    // ends in '/'
    QString digestsDir;    // ends in '/'; the SHA-256 of each object, under its MD5
    QString tmpDir;        // ends in '/'
    QString quarantineDir; // ends in '/'; objects the scrub found bad, and their digests
    PolicyCheckSettings checkSettings;
    std::unique_ptr<LogWriter> logWriter; // stderr's, without a log of the configuration's
    TokenMask tokenMask;                  // config.token's
    ServiceMetrics metrics;
    std::array<std::mutex, 256> objectLocks;
    std::mutex knownBadMutex;
    std::set<QByteArray> knownBad;
    std::atomic<bool> anyKnownBad{false}; // knownBad is not empty

    QString ObjectPath(const QByteArray& md5) const { return objectsDir + QString::fromLatin1(md5); }
    QString DigestPath(const QByteArray& md5) const { return digestsDir + QString::fromLatin1(md5); }
    // Held while an object's files change once stored (a repair, a quarantine); one of a
    // few locks, shared by keys alike in their first two digits.
    std::mutex& ObjectLock(const QByteArray& md5);
    // Objects a scrub found bad but could not move aside: object_key answers them as not
    // stored until an upload stores the right bytes. At most kMaxKnownBad; past it, stored.
    void MarkBad(const QByteArray& md5);
    void MarkGood(const QByteArray& md5);
    bool KnownBad(const QByteArray& md5);
    void Log(const std::string& line);
    // One line per request, the token (and any long piece of it) masked wherever it stands; an answer
    // cut short says so at its end.
    void LogRequest(std::string_view method, std::string_view path, unsigned status, double ms,
                    std::optional<CutAnswer> cut = std::nullopt);
};

constexpr size_t kMaxKnownBad = 100000;
// Logged paths are cut after this many bytes.
constexpr size_t kMaxLoggedPath = 512;
// The path with the token masked, cut after kMaxLoggedPath bytes (with "...");
// the line it goes into is escaped as a whole (EscapedLogText).
std::string LoggedPath(std::string_view path, const TokenMask& token);
// The same, appended to out.
void AppendLoggedPath(std::string& out, std::string_view path, const TokenMask& token);
// A log line's text made safe for a terminal and one line each: a backslash as
// \\, a newline, tab and return as \n, \t and \r, the other bytes below 0x20
// and DEL as \xNN, the characters U+0080 to U+009F as \uNNNN, and each byte
// that is not part of well-formed UTF-8 as \xNN. The rest as it is. At most
// max bytes, cut between two escapes or characters.
std::string EscapedLogText(std::string_view text, size_t max = std::string::npos);

} // namespace zentorq::storeservice
