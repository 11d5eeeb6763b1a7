/*
 * Reads and replaces the small file holding an object's SHA-256, on raw POSIX descriptors.
 * KeepDigest writes a temporary file, syncs it, renames it into place and syncs the directory;
 * KeptDigest reads back the 64 digits and takes anything malformed as no digest. WriteAll and
 * SyncDirectory also serve the code that stores the objects themselves.
 */
#include "PyloStoreService/ObjectFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq::storeservice {

bool WriteAll(int fd, const char* data, size_t size, int& error)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so EIO stands in for it.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SyncDirectory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

QByteArray KeptDigest(const QString& digestPath)
{
    // Not blocked by a FIFO put there, nor led elsewhere by a link.
    const int fd = ::open(QFile::encodeName(digestPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return QByteArray();
    struct stat info {};
    char text[kSha256HexSize + 1] = {};
    ssize_t got = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        do
            got = ::pread(fd, text, sizeof text, 0);
        while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    // The digest alone, or followed by its newline.
    if (got != kSha256HexSize && !(got == kSha256HexSize + 1 && text[kSha256HexSize] == '\n'))
        return QByteArray();
    QByteArray digest(text, kSha256HexSize);
    for (const char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return QByteArray();
    }
    return digest;
}

bool KeepDigest(const QString& digestPath, const QString& tmpDir, const QByteArray& sha256, int& error)
{
    // The name is appended directly, so tmpDir must end in a slash; the rename needs it on
    // digestPath's file system.
    std::string name = QFile::encodeName(tmpDir + QStringLiteral("digest-XXXXXX")).toStdString();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const QByteArray line = sha256 + '\n';
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, line.constData(), static_cast<size_t>(line.size()), error) &&
              ::fsync(fd) == 0;
    // Renamed only once synced, so a crash leaves the old digest or the whole new one.
    if (ok && std::rename(name.c_str(), QFile::encodeName(digestPath).constData()) != 0)
        ok = false;
    // WriteAll has set error itself; for the other steps errno is taken before close can change
    // it. Callers pass error as 0.
    if (!ok && error == 0)
        error = errno;
    ::close(fd);
    if (!ok)
        ::unlink(name.c_str());
    return ok && SyncDirectory(QFileInfo(digestPath).absolutePath());
}

} // namespace zentorq::storeservice
