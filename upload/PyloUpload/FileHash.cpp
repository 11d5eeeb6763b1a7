#include "PyloUpload/FileHash.h"

#include "PyloUpload/RegularFile.h"
#include "PyloUpload/VerifiedFileDevice.h"

#include <QCryptographicHash>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

FileHash HashRegularFile(const QString& path, const std::atomic<bool>& cancel, qint64 blockSize)
{
    FileHash outcome;
    const int fd = OpenRegularFile(path, &outcome.error);
    if (fd < 0)
        return outcome;
    const ClosedAtEnd closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        outcome.error = QStringLiteral("cannot read the file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return outcome;
    }
    if (info.st_size > BlockChecksums::kMaxFileSize) {
        outcome.error =
            QStringLiteral("the file is too large to upload (more than %1 bytes)").arg(BlockChecksums::kMaxFileSize);
        return outcome;
    }
    blockSize = std::max(std::clamp<qint64>(blockSize, 1, BlockChecksums::kMaxBlockSize),
                         (info.st_size + BlockChecksums::kMaxBlocks - 1) / BlockChecksums::kMaxBlocks);
    auto blocks = std::make_shared<BlockChecksums>();
    blocks->blockSize = blockSize;
    blocks->sums.reserve(size_t((info.st_size + blockSize - 1) / blockSize));
    QCryptographicHash hash(QCryptographicHash::Md5);
    const std::unique_ptr<char[]> buffer(new char[kPiece]);
    qint64 size = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    qint64 inBlock = 0; // bytes of the current block checksummed so far
    while (true) {
        if (cancel) {
            outcome.error = QStringLiteral("the upload was aborted");
            return outcome;
        }
        const ssize_t got = ::read(fd, buffer.get(), kPiece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            outcome.error =
                QStringLiteral("cannot read the file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return outcome;
        }
        if (got == 0)
            break;
        size += got;
        // Bounded by the size at the start: a file being written is not the one to store.
        if (size > info.st_size) {
            outcome.error = QString::fromLatin1(VerifiedFileDevice::kChanged);
            return outcome;
        }
        hash.addData(buffer.get(), int(got));
        // The same bytes, cut at the block boundaries.
        for (qint64 at = 0; at < got;) {
            const qint64 piece = std::min<qint64>(got - at, blockSize - inBlock);
            crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.get() + at), z_size_t(piece));
            at += piece;
            inBlock += piece;
            if (inBlock == blockSize) {
                blocks->sums.push_back(std::uint32_t(crc));
                crc = crc32(0L, Z_NULL, 0);
                inBlock = 0;
            }
        }
    }
    if (size < info.st_size) {
        outcome.error = QString::fromLatin1(VerifiedFileDevice::kShorter);
        return outcome;
    }
    if (inBlock > 0)
        blocks->sums.push_back(std::uint32_t(crc));
    outcome.md5 = QString::fromLatin1(hash.result().toHex());
    outcome.size = size;
    outcome.blocks = std::move(blocks);
    return outcome;
}

} // namespace zentorq
