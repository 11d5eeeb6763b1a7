/*
 * Implements the path check and the open file on POSIX with stat, open, fstat and read. PathKind
 * looks through links without opening, while OpenHandle opens first and takes the type from the
 * descriptor, so the answer is about the very file that will be read. Size, Stamp, Read and Rewind
 * use that stored descriptor and need a successful open before them.
 */
#include "PyloUpload/internal/RegularFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq {

namespace {

FileError SystemError(int error)
{
    // ENOTDIR counts as not found because a component of the path is not a folder. Other errors,
    // such as EACCES, leave notFound false.
    return FileError{QString::fromLocal8Bit(std::strerror(error)), error == ENOENT || error == ENOTDIR};
}

FileKind KindOf(mode_t mode)
{
    // A mode does not tell a named FIFO from an anonymous pipe, so FileKind::Pipe is not produced
    // here.
    return S_ISREG(mode)    ? FileKind::Regular
           : S_ISDIR(mode)  ? FileKind::Directory
           : S_ISFIFO(mode) ? FileKind::Fifo
           : S_ISSOCK(mode) ? FileKind::Socket
           : S_ISCHR(mode)  ? FileKind::CharacterDevice
           : S_ISBLK(mode)  ? FileKind::BlockDevice
                            : FileKind::Other;
}

int Descriptor(std::intptr_t handle) { return int(handle); }

} // namespace

bool detail::PathKind(const QString& path, FileKind* kind, FileError* error)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        *error = SystemError(errno);
        return false;
    }
    *kind = KindOf(info.st_mode);
    return true;
}

bool RegularFile::OpenHandle(const QString& path, FileKind* kind, FileError* error)
{
    // Non-blocking, so that a FIFO put in place since the first look does not wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = SystemError(errno);
        return false;
    }
    struct stat info {};
    // The error text is built before close, which may change errno.
    if (::fstat(fd, &info) != 0) {
        *error = SystemError(errno);
        ::close(fd);
        return false;
    }
    *kind = KindOf(info.st_mode);
    // Success with a kind other than Regular means that the type was learned but nothing stays
    // open; m_handle is untouched.
    if (*kind != FileKind::Regular) {
        ::close(fd);
        return true;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_handle = fd;
    return true;
}

void RegularFile::Close()
{
    // Resetting the handle afterwards makes a second Close, such as the destructor's, harmless.
    if (IsOpen())
        ::close(Descriptor(m_handle));
    m_handle = kClosed;
}

qint64 RegularFile::Size(QString* error) const
{
    struct stat info {};
    if (::fstat(Descriptor(m_handle), &info) != 0) {
        *error = detail::CannotRead(SystemError(errno).text);
        return -1;
    }
    return qint64(info.st_size);
}

bool RegularFile::Stamp(FileStamp* stamp) const
{
    struct stat info {};
    if (::fstat(Descriptor(m_handle), &info) != 0)
        return false;
    // Seconds and the nanosecond remainder become one number: 2 s and 5 ns give 2000000005.
    constexpr qint64 kNs = 1000000000;
    stamp->device = quint64(info.st_dev);
    stamp->inode = quint64(info.st_ino);
    stamp->size = qint64(info.st_size);
    stamp->modifiedNs = qint64(info.st_mtim.tv_sec) * kNs + qint64(info.st_mtim.tv_nsec);
    stamp->changedNs = qint64(info.st_ctim.tv_sec) * kNs + qint64(info.st_ctim.tv_nsec);
    return true;
}

qint64 RegularFile::Read(char* data, qint64 maxSize, QString* error)
{
    // POSIX leaves a read of more than SSIZE_MAX bytes implementation-defined, so the request is
    // capped.
    const size_t length = size_t(std::min<qint64>(maxSize, SSIZE_MAX));
    while (true) {
        const ssize_t got = ::read(Descriptor(m_handle), data, length);
        if (got >= 0)
            return got;
        // A signal that interrupts the read before any data arrives is no failure, so the read is
        // tried again.
        if (errno != EINTR) {
            *error = detail::CannotRead(SystemError(errno).text);
            return -1;
        }
    }
}

bool RegularFile::Rewind() { return ::lseek(Descriptor(m_handle), 0, SEEK_SET) == 0; }

} // namespace zentorq
