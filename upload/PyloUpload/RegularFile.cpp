/*
 * Turns away anything but a regular file, giving both a readable reason and an error kind. The
 * path is judged first with stat(); opening then judges the descriptor itself with fstat(), since
 * the descriptor stays on one file whatever happens to the path. Both steps use the same helpers,
 * so their texts agree.
 */
#include "PyloUpload/RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq {

namespace {

// ENOTDIR means a parent in the path is no directory, as in "a.txt/b", so nothing can exist there;
// EACCES, for one, gives Unreadable.
PyloUploadError ReadErrorKind(int error)
{
    return error == ENOENT || error == ENOTDIR ? PyloUploadError::NotFound : PyloUploadError::Unreadable;
}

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

QString NotRegularFileReason(const QString& path, PyloUploadError* kind, qint64* size)
{
    PyloUploadError found = PyloUploadError::None;
    QString reason;
    struct stat info {};
    // stat() follows symbolic links: a link to a regular file passes, a dangling one fails with
    // ENOENT and counts as NotFound.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        found = ReadErrorKind(errno);
        reason = ReadError(errno);
    } else {
        reason = KindReason(info.st_mode);
        if (!reason.isEmpty())
            found = PyloUploadError::NotRegularFile;
        else if (size)
            *size = qint64(info.st_size);
    }
    if (kind)
        *kind = found;
    return reason;
}

int OpenRegularFile(const QString& path, QString* error, PyloUploadError* kind)
{
    PyloUploadError ignored = PyloUploadError::None;
    if (!kind)
        kind = &ignored;
    const QString reason = NotRegularFileReason(path, kind);
    if (!reason.isEmpty()) {
        *error = reason;
        return -1;
    }
    // O_NOCTTY keeps a terminal from becoming the process's controlling one, and O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *kind = ReadErrorKind(errno);
        *error = ReadError(errno);
        return -1;
    }
    // The path may have been swapped for something else since the stat().
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    // errno is read before close(), which may overwrite it.
    if (!known || !S_ISREG(info.st_mode)) {
        *kind = known ? PyloUploadError::NotRegularFile : ReadErrorKind(errno);
        *error = known ? KindReason(info.st_mode) : ReadError(errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Reads block normally again; the caller owns the descriptor and must close it.
    return fd;
}

} // namespace zentorq
