/*
 * Checks each log record passed to WatchRecord against a list of forbidden texts and hands it on
 * to the LogCapture alive at the time, if there is one. The list and the pointer to the capture
 * live in one Watch behind its mutex, while each capture guards its records with a mutex of its
 * own. WatchRecord takes the Watch mutex first and the capture's second, so code holding a
 * capture's mutex must not log.
 */
#include "support/LogCapture.h"

#include "SiblingInterfaces/UserService.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace zentorq::test {

const wchar_t kTestToken[] = L"tok-7f3a9c1e-secret-ZZQ";
const wchar_t kTestUserId[] = L"user-42";

namespace {

struct Watch {
    std::mutex mutex;
    LogCapture* capture = nullptr;
    QStringList secrets{QString::fromWCharArray(kTestToken)};
};

// Built on first use, so a record logged during static initialisation finds it ready.
Watch& TheWatch()
{
    static Watch watch;
    return watch;
}

} // namespace

void SignInTestUser() { UserService::SignIn(kTestUserId, kTestToken); }

// Entries stay for the rest of the process. A secret must not be empty, since every text contains
// the empty one.
void ForbidInLog(const QString& secret)
{
    std::lock_guard<std::mutex> lock(TheWatch().mutex);
    TheWatch().secrets << secret;
}

// Installed by the test main: every record of the run passes here.
void WatchRecord(LogLevel level, const OrqLogObject& record)
{
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    const QString text = record.Text();
    for (const QString& secret : watch.secrets)
        EXPECT_FALSE(text.contains(secret)) << "a log record holds a secret: " << text.toStdString();
    if (watch.capture)
        watch.capture->Add(level, record);
}

// One capture at a time: a second would take over the records, and its end would leave the first
// without them.
LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(TheWatch().mutex);
    TheWatch().capture = this;
}

LogCapture::~LogCapture()
{
    // WatchRecord holds this mutex while it calls Add, so the capture can't be destroyed in the
    // middle of one.
    std::lock_guard<std::mutex> lock(TheWatch().mutex);
    TheWatch().capture = nullptr;
}

void LogCapture::Add(LogLevel level, const OrqLogObject& record)
{
    QStringList parts;
    for (const QString& part : record.Parts())
        parts << part;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back({level, parts});
}

std::vector<CapturedRecord> LogCapture::Records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<CapturedRecord> LogCapture::Records(LogLevel level) const
{
    std::vector<CapturedRecord> matching;
    // Records() locks and returns a copy; locking m_mutex here as well would deadlock, as it isn't
    // recursive.
    for (const CapturedRecord& record : Records()) {
        if (record.level == level)
            matching.push_back(record);
    }
    return matching;
}

QStringList LogCapture::Texts() const
{
    QStringList texts;
    for (const CapturedRecord& record : Records())
        texts << record.Text();
    return texts;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

} // namespace zentorq::test
