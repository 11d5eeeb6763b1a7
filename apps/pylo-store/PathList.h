#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The paths of --files-from: one a line (a CR before the newline dropped;
// empty lines and lines starting with '#' left out), or with null each ended
// by a NUL and taken as it is. Bounded: past a path of kMaxPathBytes, or more
// than kMaxPaths of them, the list is refused whole.
constexpr int kMaxPathBytes = 4096;
constexpr int kMaxPaths = 1000000;

// file "-": standard input. Nothing, and *error, when the list cannot be read
// or is refused; it names the line (record) at fault.
std::optional<QStringList> ReadPathList(const QString& file, bool null, QString* error);
