#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace zentorq::storeservice {

// The files a stored object is made of on the disk, as ObjectWriter and the scrub both
// write and read them: the object under its MD5 and its SHA-256 in a file of its own.

constexpr int kSha256HexSize = 64;

// Every byte, through EINTR and short writes; false with errno in error.
bool WriteAll(int fd, const char* data, size_t size, int& error);
// Makes the renames and links in dir durable.
bool SyncDirectory(const QString& dir);
// The SHA-256 kept for an object: 64 lower-case hex digits from the start of a regular
// file; empty when none is kept or it holds anything else. Reads at most 65 bytes.
QByteArray KeptDigest(const QString& digestPath);
// Writes the digest file durably, through a temporary file in tmpDir and a rename.
bool KeepDigest(const QString& digestPath, const QString& tmpDir, const QByteArray& sha256, int& error);

} // namespace zentorq::storeservice
