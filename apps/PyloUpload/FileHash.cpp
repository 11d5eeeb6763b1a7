/*
 * Computes the MD5 and size of a regular file, reading it in pieces so that memory use does not
 * grow with the file. The length taken from the open descriptor before the first read is the
 * yardstick: growth, shrinkage, a read error or a cancel ends the work with error set and no
 * digest.
 */
#include "PyloUpload/FileHash.h"

#include "PyloUpload/RegularFile.h"
#include "PyloUpload/VerifiedFileDevice.h"

#include <QCryptographicHash>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq {

namespace {

constexpr int kPiece = 1 << 20;

struct ClosedAtEnd {
    int fd;
    ~ClosedAtEnd() { ::close(fd); }
};

} // namespace

FileHash HashRegularFile(const QString& path, const std::atomic<bool>& cancel)
{
    FileHash outcome;
    const int fd = OpenRegularFile(path, &outcome.error);
    if (fd < 0)
        return outcome;
    // From here on the guard closes the descriptor on each way out.
    const ClosedAtEnd closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        outcome.error = QStringLiteral("cannot read the file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return outcome;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    const std::unique_ptr<char[]> buffer(new char[kPiece]);
    qint64 size = 0;
    while (true) {
        // Tested before each read, so a cancel waits for at most one piece of 1 MiB to be read and
        // hashed.
        if (cancel) {
            outcome.error = QStringLiteral("the upload was aborted");
            return outcome;
        }
        const ssize_t got = ::read(fd, buffer.get(), kPiece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            outcome.error = QStringLiteral("cannot read the file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return outcome;
        }
        // Only a read that returns 0 proves the end: a 10-byte file takes one more read after its
        // tenth byte, and that read is what reveals appended data.
        if (got == 0)
            break;
        size += got;
        // Bounded by the size at the start: a file being written is not the one to store.
        if (size > info.st_size) {
            outcome.error = QString::fromLatin1(VerifiedFileDevice::kChanged);
            return outcome;
        }
        hash.addData(buffer.get(), int(got));
    }
    if (size < info.st_size) {
        outcome.error = QString::fromLatin1(VerifiedFileDevice::kShorter);
        return outcome;
    }
    outcome.md5 = QString::fromLatin1(hash.result().toHex());
    outcome.size = size;
    return outcome;
}

} // namespace zentorq
