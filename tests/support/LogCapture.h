#pragma once

#include "SiblingInterfaces/IOrqLogger.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <string>
#include <vector>

namespace zentorq::test {

struct CapturedRecord {
    LogLevel level;
    QStringList parts;
    QString Text() const { return parts.join(QString()); }
};

// Collects the log records written while it lives (at every level).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> Records() const;
    std::vector<CapturedRecord> Records(LogLevel level) const;
    // The texts of all records, in order.
    QStringList Texts() const;
    void Clear();

    void Add(LogLevel level, const OrqLogObject& record);

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedRecord> m_records;
};

// Texts that must never reach a log record; checked for every record of the run.
void ForbidInLog(const QString& secret);

// The token the tests sign in with; ForbidInLog holds it from the start.
extern const wchar_t kTestToken[];
extern const wchar_t kTestUserId[];
void SignInTestUser();

} // namespace zentorq::test
