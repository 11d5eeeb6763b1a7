#pragma once

// Files the hash cache will keep: it leaves out what changed within the last
// 2 s (HashCache::kFreshness), since a change in the same tick of the clock
// would not move the file's times.

#include <QDateTime>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <algorithm>

namespace zentorq::test {

// Returns once every file's modification and change times are more than 2 s
// in the past by the system clock; what is not there counts as settled.
inline void AwaitSettled(const QStringList& paths)
{
    constexpr qint64 kSettledMs = 2200;
    qint64 latest = 0;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.exists())
            latest = std::max(
                {latest, info.lastModified().toMSecsSinceEpoch(), info.metadataChangeTime().toMSecsSinceEpoch()});
    }
    // Times come in whole milliseconds here, rounded down: one more.
    const qint64 wait = latest + kSettledMs + 1 - QDateTime::currentMSecsSinceEpoch();
    if (wait > 0)
        QThread::msleep(static_cast<unsigned long>(wait));
}

} // namespace zentorq::test
