/*
 * Reads a regular file once and derives from the same bytes an MD5 of the whole and a checksum for
 * each block. The size taken at the start is the reference: a file that turns out longer or
 * shorter by the end of the read fails as changed instead of giving a hash. Both entry points run
 * the same routine and differ only in whether the caller can also get a stamp, which ties the hash
 * to the file's state. Cancelling is polled between reads, and progress goes out through an
 * optional atomic counter.
 */
#include "PyloUpload/FileHash.h"

#include "PyloUpload/internal/BlockChecksum.h"
#include "PyloUpload/internal/Md5.h"
#include "PyloUpload/internal/RegularFile.h"
#include "PyloUpload/internal/StampedHash.h"
#include "PyloUpload/internal/StoragePostTexts.h"
#include "PyloUpload/VerifiedFileDevice.h"

#include <algorithm>
#include <optional>

namespace zentorq {

namespace {

// Small enough that the checksum finds the piece the MD5 just read still in the cache.
constexpr int kPiece = 256 << 10;

// The digest, size and blocks are filled in only at the very end, so an early return carries just
// the error. A null stamp skips the stamping.
FileHash Hash(const QString& path, const std::atomic<bool>& cancel, qint64 blockSize, std::atomic<qint64>* bytesRead,
              qint64 maxSize, std::optional<FileStamp>* stamp)
{
    FileHash outcome;
    RegularFile file;
    if (!file.Open(path, &outcome.error, &outcome.errorKind))
        return outcome;
    FileStamp before;
    // Taken before the size and the first read, so that a change at any later point shows up
    // against the second stamp.
    const bool stamped = stamp && file.Stamp(&before);
    const qint64 fileSize = file.Size(&outcome.error);
    if (fileSize < 0) {
        outcome.errorKind = PyloUploadError::Unreadable;
        return outcome;
    }
    if (fileSize > BlockChecksums::kMaxFileSize) {
        outcome.errorKind = PyloUploadError::TooLarge;
        outcome.error =
            QStringLiteral("the file is too large to upload (more than %1 bytes)").arg(BlockChecksums::kMaxFileSize);
        return outcome;
    }
    // The caller's own limit: a file already past it is reported as changed before a byte is read.
    if (fileSize > maxSize) {
        outcome.errorKind = PyloUploadError::ChangedWhileUploading;
        outcome.error = QString::fromLatin1(VerifiedFileDevice::kChanged);
        return outcome;
    }
    // The second term is the file size divided by kMaxBlocks, rounded up. It raises a block size
    // that would cut the file into more than kMaxBlocks pieces, so the size used can be larger
    // than the one asked for.
    blockSize = std::max(std::clamp<qint64>(blockSize, 1, BlockChecksums::kMaxBlockSize),
                         (fileSize + BlockChecksums::kMaxBlocks - 1) / BlockChecksums::kMaxBlocks);
    auto blocks = std::make_shared<BlockChecksums>();
    blocks->blockSize = blockSize;
    blocks->sums.reserve(size_t((fileSize + blockSize - 1) / blockSize));
    Md5 hash;
    // A byte more than a small file holds: its first read also tells whether it grew.
    const qint64 readSize = std::min<qint64>(kPiece, fileSize + 1);
    const std::unique_ptr<char[]> buffer(new char[size_t(readSize)]);
    qint64 size = 0;
    BlockChecksum sum;
    qint64 inBlock = 0; // bytes of the current block checksummed so far
    while (true) {
        if (cancel) {
            outcome.errorKind = PyloUploadError::Aborted;
            outcome.error = UploadAbortedText();
            return outcome;
        }
        const qint64 got = file.Read(buffer.get(), readSize, &outcome.error);
        if (got < 0) {
            outcome.errorKind = PyloUploadError::Unreadable;
            return outcome;
        }
        if (got == 0)
            break;
        // Checked before hashing and before the counter is stored, so reported progress never
        // passes the starting size.
        size += got;
        // Bounded by the size at the start: a file being written is not the one to store.
        if (size > fileSize) {
            outcome.errorKind = PyloUploadError::ChangedWhileUploading;
            outcome.error = QString::fromLatin1(VerifiedFileDevice::kChanged);
            return outcome;
        }
        hash.Add(buffer.get(), size_t(got));
        if (bytesRead)
            bytesRead->store(size, std::memory_order_relaxed);
        // The same bytes, cut at the block boundaries.
        for (qint64 at = 0; at < got;) {
            // A block may span reads: with 100 KiB blocks, a 256 KiB read gives pieces of 100, 100
            // and 56, and the next read first adds the missing 44.
            const qint64 piece = std::min<qint64>(got - at, blockSize - inBlock);
            sum.Add(buffer.get() + at, size_t(piece));
            at += piece;
            inBlock += piece;
            if (inBlock == blockSize) {
                blocks->sums.push_back(sum.Value());
                sum.Reset();
                inBlock = 0;
            }
        }
    }
    if (size < fileSize) {
        outcome.errorKind = PyloUploadError::ChangedWhileUploading;
        outcome.error = QString::fromLatin1(VerifiedFileDevice::kShorter);
        return outcome;
    }
    // The shorter last block. A size that is an exact multiple of the block size, or an empty
    // file, leaves nothing here.
    if (inBlock > 0)
        blocks->sums.push_back(sum.Value());
    const QByteArray digest = hash.Result();
    if (digest.isEmpty()) {
        outcome.error = QStringLiteral("cannot hash the file: this OpenSSL offers no MD5");
        return outcome;
    }
    outcome.md5 = QString::fromLatin1(digest.toHex());
    outcome.size = size;
    outcome.blocks = std::move(blocks);
    // The same file, untouched while it was read: the same inode (the handle's own) and times.
    FileStamp after;
    // A mismatch only withholds the stamp; the hash is still returned as a success.
    if (stamped && file.Stamp(&after) && after == before && after.size == size)
        *stamp = after;
    return outcome;
}

} // namespace

FileHash HashRegularFile(const QString& path, const std::atomic<bool>& cancel, qint64 blockSize,
                         std::atomic<qint64>* bytesRead, qint64 maxSize)
{
    return Hash(path, cancel, blockSize, bytesRead, maxSize, nullptr);
}

StampedHash HashStampedFile(const QString& path, const std::atomic<bool>& cancel, qint64 blockSize,
                            std::atomic<qint64>* bytesRead, qint64 maxSize, bool withStamp)
{
    StampedHash outcome;
    outcome.hash = Hash(path, cancel, blockSize, bytesRead, maxSize, withStamp ? &outcome.stamp : nullptr);
    return outcome;
}

} // namespace zentorq
