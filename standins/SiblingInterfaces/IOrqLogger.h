#pragma once

#include "OrqLogObject.h"
#include "zentorqlog_export.h"

#include <functional>

namespace zentorq {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

// Receives every record that passes the level; may be called from any thread,
// one call at a time.
using LogSink = std::function<void(LogLevel, const OrqLogObject&)>;

// The process's logger.
// Declared as the sibling library declares it.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class ZENTORQLOG_EXPORT IOrqLogger {
public:
    static IOrqLogger* Get();

    virtual void LogInfo(const OrqLogObject& record) = 0;
    virtual void LogError(const OrqLogObject& record) = 0;
    // The store library never logs a warning, yet the slot stays third: code
    // built against the logging library reaches LogDebug through the fourth.
    // Developer warnings (DebugMessageMgr) come through it.
    virtual void LogWarn(const OrqLogObject& record) = 0;
    virtual void LogDebug(const OrqLogObject& record) = 0;
    virtual ~IOrqLogger();

    // Lowest level that reaches the sink. Starts from ZENTORQ_LOG_LEVEL
    // (debug|info|warn|error|off), else warn.
    static void SetLevel(LogLevel level);
    static LogLevel Level();
    // Parses "debug", "info", "warn", "error" or "off"; false for anything else.
    static bool ParseLevel(const QString& text, LogLevel& level);
    // Replaces the sink; an empty function restores the default stderr sink.
    static void SetSink(LogSink sink);
    static const char* LevelName(LogLevel level);
};

} // namespace zentorq
