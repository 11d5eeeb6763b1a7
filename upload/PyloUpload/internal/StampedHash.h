#pragma once

#include "PyloUpload/FileHash.h"
#include "PyloUpload/internal/RegularFile.h"

#include <atomic>
#include <optional>

namespace zentorq {

// A hash and the stamp its MD5 belongs to: taken on the handle the hash
// reads, before and after the read, and given only when the two are the same.
struct StampedHash {
    FileHash hash;
    std::optional<FileStamp> stamp;
};

// HashRegularFile, with the stamp when withStamp.
StampedHash HashStampedFile(const QString& path, const std::atomic<bool>& cancel, qint64 blockSize,
                            std::atomic<qint64>* bytesRead, qint64 maxSize, bool withStamp);

} // namespace zentorq
