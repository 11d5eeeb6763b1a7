#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace zentorq {

// The most of a secret file that is read: a token or a key is one short line.
inline constexpr int kMaxSecretFileBytes = 64 * 1024;

// The first line of a regular file, trimmed (empty when it holds none), from at
// most kMaxSecretFileBytes. Nothing, with the reason in error (which never
// holds the file's bytes), for what is not a regular file (a FIFO is not
// waited for, /dev/zero not read), a file that cannot be read, or a first line
// longer than the limit.
std::optional<QByteArray> ReadSecretFile(const QString& path, QString* error);

// Every non-empty line of such a file, trimmed, in order: a key first, then the
// ones it replaces during a rotation. Refused as above, and for a file longer
// than kMaxSecretFileBytes.
std::optional<QList<QByteArray>> ReadSecretLines(const QString& path, QString* error);

} // namespace zentorq
