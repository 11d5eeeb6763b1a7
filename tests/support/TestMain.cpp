#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#ifndef _WIN32
#include <csignal>
#endif

namespace zentorq::test {
void WatchRecord(LogLevel level, const OrqLogObject& record);
}

// Every test binary runs its tests on the thread of a Qt event loop, with the
// log at debug level and every record checked for secrets.
int main(int argc, char** argv)
{
#ifndef _WIN32
    // A test's client writing to a connection the server has just refused
    // (cpp-httplib sends without MSG_NOSIGNAL) gets EPIPE, not the end of the
    // whole test binary. Programs the tests start get the default back.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // A nonsensical time scale is refused before any test, even when only listing them.
    zentorq::test::TimeScale();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    zentorq::IOrqLogger::SetLevel(zentorq::LogLevel::Debug);
    zentorq::IOrqLogger::SetSink(&zentorq::test::WatchRecord);
    const int result = RUN_ALL_TESTS();
    zentorq::IOrqLogger::SetSink(nullptr);
    return result;
}
