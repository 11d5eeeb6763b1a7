#include "PyloStoreService/DataDir.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

// The pid its holder wrote, if it has written it yet.
std::string LockHolder(int fd)
{
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return {};
    std::string pid(text, static_cast<size_t>(got));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

// One instance per data directory: another's start-up sweep of tmp/ would take this one's uploads
// under way. The kernel drops the lock with its holder, so a killed instance's file locks nothing.
std::optional<std::string> LockDataDir(const QDir& dataDir, int* lockFd)
{
    const std::string dir = QFile::encodeName(dataDir.absolutePath()).toStdString();
    const std::string path = dir + "/lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string holder = LockHolder(fd);
        ::close(fd);
        if (error != EWOULDBLOCK)
            return "cannot lock " + path + ": " + std::strerror(error);
        return "the data dir " + dir + " is in use by another instance" +
               (holder.empty() ? std::string() : " (pid " + holder + ')');
    }
    // Only for the refusal's message: the lock is the flock, not the file's text.
    const std::string pid = std::to_string(::getpid()) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::close(fd);
        return "cannot write " + path + ": " + std::strerror(error);
    }
    *lockFd = fd;
    return std::nullopt;
}

} // namespace

std::optional<std::string> PrepareDataDir(ServiceContext& c, int* lockFd)
{
    const QDir dataDir(c.config.dataDir);
    c.objectsDir = dataDir.absoluteFilePath(QStringLiteral("objects")) + QLatin1Char('/');
    c.digestsDir = dataDir.absoluteFilePath(QStringLiteral("sha256")) + QLatin1Char('/');
    c.tmpDir = dataDir.absoluteFilePath(QStringLiteral("tmp")) + QLatin1Char('/');
    c.quarantineDir = dataDir.absoluteFilePath(QStringLiteral("quarantine")) + QLatin1Char('/');
    if (!QDir().mkpath(c.objectsDir) || !QDir().mkpath(c.digestsDir) || !QDir().mkpath(c.tmpDir) ||
        !QDir().mkpath(c.quarantineDir))
        return "cannot create the data directory " + c.config.dataDir.toStdString();
    if (std::optional<std::string> failure = LockDataDir(dataDir, lockFd))
        return failure;
    // With the lock held no live instance owns anything here: uploads cut off by an earlier
    // stop are never going to be finished.
    for (const QString& stale : QDir(c.tmpDir).entryList(QDir::Files))
        QFile::remove(c.tmpDir + stale);
    return std::nullopt;
}

} // namespace zentorq::storeservice
