#pragma once

#include <QString>

#include <atomic>

namespace zentorq {

// The MD5 and size of a regular file, or the reason there is none.
struct FileHash {
    QString md5; // lower-case hexadecimal; empty on failure
    qint64 size = 0;
    QString error;
};

// Reads the whole file in pieces; meant for a worker thread. Stops early, with
// an error, once cancel is set, and fails when the file does not hold the size
// it had when opened (it is being written).
FileHash HashRegularFile(const QString& path, const std::atomic<bool>& cancel);

} // namespace zentorq
