#pragma once

#include "PyloUpload/PyloUploadResult.h"
#include "pyloupload_export.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zentorq {

// A checksum (BlockChecksum) of every block of a file, taken in the same read as its MD5, so a
// later reader can check each block it hands over without hashing again.
struct BlockChecksums {
    static constexpr qint64 kBlockSize = 1 << 20;
    static constexpr qint64 kMaxBlockSize = 64 << 20;       // a reader holds one block in memory
    static constexpr qint64 kMaxFileSize = qint64(1) << 40; // larger files are refused
    // 4 bytes a block: at most 4 MiB of checksums, whatever block size is asked for.
    static constexpr qint64 kMaxBlocks = kMaxFileSize / kBlockSize;

    qint64 blockSize = kBlockSize;
    std::vector<std::uint32_t> sums; // one per block, the last one may be partial
};

// The MD5 and size of a regular file, or the reason there is none.
struct FileHash {
    QString md5; // lower-case hexadecimal; empty on failure
    qint64 size = 0;
    std::shared_ptr<const BlockChecksums> blocks; // null on failure
    QString error;
    PyloUploadError errorKind = PyloUploadError::None;
};

// Reads the whole file in pieces; meant for a worker thread. Stops early, with
// an error, once cancel is set, and fails when the file does not hold the size
// it had when opened (it is being written). blockSize: of the checksums,
// 1 to kMaxBlockSize; larger where the file would need more than kMaxBlocks.
// bytesRead, when given, holds the bytes hashed so far, for another thread to show.
// A file larger than maxSize once opened counts as changed (it was swapped since a stat).
PYLOUPLOAD_EXPORT FileHash HashRegularFile(const QString& path, const std::atomic<bool>& cancel,
                                           qint64 blockSize = BlockChecksums::kBlockSize,
                                           std::atomic<qint64>* bytesRead = nullptr,
                                           qint64 maxSize = BlockChecksums::kMaxFileSize);

} // namespace zentorq
