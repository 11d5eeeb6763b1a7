#pragma once

#include <QProcess>

namespace zentorq::test {

// Ends a child process without leaving it behind: SIGTERM, then SIGKILL once
// limitMs has passed, each wait bounded. True when it ended on SIGTERM (or had
// ended already).
inline bool StopChild(QProcess& process, int limitMs)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    process.terminate();
    if (process.waitForFinished(limitMs))
        return true;
    process.kill();
    process.waitForFinished(limitMs);
    return false;
}

} // namespace zentorq::test
