#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Most keys a secret file lists: the one signing and those still accepted during a rotation.
constexpr int kMaxSecretKeys = 16;

// The keys of DIR/secret, the built-in storage's own secret, made (random, mode 600) when
// missing: it outlives a restart, so the policies handed out before one still post. Nothing,
// with the reason, for a file others than its owner may read or write, or keys that are not
// 16 to 256 printable characters each.
std::optional<QList<QByteArray>> DataDirSecret(const QString& dataDir, QString* error);
