#include "SiblingInterfaces/IOrqLogger.h"

#include <QByteArray>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace zentorq {

namespace {

// Warnings and errors unless asked for more: an application that uploads a
// thousand files should not find some nine thousand lines on its stderr.
LogLevel LevelFromEnvironment()
{
    LogLevel level = LogLevel::Warn;
    IOrqLogger::ParseLevel(QString::fromLocal8Bit(qgetenv("ZENTORQ_LOG_LEVEL")), level);
    return level;
}

void WriteToStderr(LogLevel level, const OrqLogObject& record)
{
    const QByteArray line = record.Text().toUtf8();
    std::fprintf(stderr, "[%s] %s\n", IOrqLogger::LevelName(level), line.constData());
}

class Logger final : public IOrqLogger {
public:
    void LogInfo(const OrqLogObject& record) override { Write(LogLevel::Info, record); }
    void LogError(const OrqLogObject& record) override { Write(LogLevel::Error, record); }
    void LogWarn(const OrqLogObject& record) override { Write(LogLevel::Warn, record); }
    void LogDebug(const OrqLogObject& record) override { Write(LogLevel::Debug, record); }

    std::atomic<LogLevel> level{LevelFromEnvironment()};
    std::mutex mutex;
    LogSink sink;

private:
    void Write(LogLevel recordLevel, const OrqLogObject& record)
    {
        // Filtered before the lock, so the records below the level (most of
        // them) cost no lock; a record racing SetLevel may go either way.
        if (recordLevel < level.load(std::memory_order_relaxed))
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (sink)
            sink(recordLevel, record);
        else
            WriteToStderr(recordLevel, record);
    }
};

// Made on first use, so a record written from any static initialiser finds it built.
Logger& TheLogger()
{
    static Logger logger;
    return logger;
}

} // namespace

IOrqLogger::~IOrqLogger() = default;

IOrqLogger* IOrqLogger::Get() { return &TheLogger(); }

void IOrqLogger::SetLevel(LogLevel level) { TheLogger().level = level; }

LogLevel IOrqLogger::Level() { return TheLogger().level; }

bool IOrqLogger::ParseLevel(const QString& text, LogLevel& level)
{
    static const struct {
        const char* name;
        LogLevel level;
    } names[] = {{"debug", LogLevel::Debug},
                 {"info", LogLevel::Info},
                 {"warn", LogLevel::Warn},
                 {"error", LogLevel::Error},
                 {"off", LogLevel::Off}};
    for (const auto& entry : names) {
        if (text.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
            level = entry.level;
            return true;
        }
    }
    return false;
}

void IOrqLogger::SetSink(LogSink sink)
{
    Logger& logger = TheLogger();
    std::lock_guard<std::mutex> lock(logger.mutex);
    logger.sink = std::move(sink);
}

const char* IOrqLogger::LevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Off: break;
    }
    // Also the name of a value outside the enumeration.
    return "off";
}

} // namespace zentorq
