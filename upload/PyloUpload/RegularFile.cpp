#include "PyloUpload/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq {

namespace {

QString ReadError(int error)
{
    return QStringLiteral("cannot read the file: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
}

// Empty for a regular file.
QString KindReason(mode_t mode)
{
    if (S_ISREG(mode))
        return QString();
    // The text callers have always seen for a directory.
    if (S_ISDIR(mode))
        return QStringLiteral("cannot read the file: is a directory");
    const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : nullptr;
    return kind ? QStringLiteral("not a regular file (%1)").arg(QLatin1String(kind))
                : QStringLiteral("not a regular file");
}

} // namespace

QString NotRegularFileReason(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return ReadError(errno);
    return KindReason(info.st_mode);
}

int OpenRegularFile(const QString& path, QString* error)
{
    const QString reason = NotRegularFileReason(path);
    if (!reason.isEmpty()) {
        *error = reason;
        return -1;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = ReadError(errno);
        return -1;
    }
    // The path may have been swapped for something else since the stat().
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    if (!known || !S_ISREG(info.st_mode)) {
        *error = known ? KindReason(info.st_mode) : ReadError(errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace zentorq
