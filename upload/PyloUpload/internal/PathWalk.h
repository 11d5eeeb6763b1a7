#pragma once

#include "PyloUpload/PyloPathWalk.h"

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace zentorq {

// What PyloUploadQueue::ExpandPaths says. The walk is here (PathWalk.cpp);
// looking at a name and listing a directory are the platform's
// (PathWalkPosix.cpp, PathWalkWindows.cpp).
PyloWalk WalkPaths(const QStringList& arguments, const PyloWalkOptions& options);

namespace detail {

// A directory, whatever name reaches it: device and inode on POSIX, volume
// serial number and file index on Windows.
using DirectoryId = std::pair<quint64, quint64>;
enum class EntryKind { Regular, Directory, Link, Other };
// What path names, a link followed only when followLinks (a link not
// followed, a dangling one included, is Link); false when it cannot be told
// (it is gone). *id is set for a directory.
bool InspectPath(const QString& path, bool followLinks, EntryKind* kind, DirectoryId* id);
enum class Listing { Listed, Failed, TooMany };
// The names in the directory but . and .., sorted in byte order of their
// UTF-8; *entries counts every name seen, and past maxEntries the listing
// stops (TooMany). A name no QString can stand for (bytes not valid in the
// locale's encoding) is counted in *badNames and left out. Failed: *error says why.
Listing ListDirectory(const QString& path, int maxEntries, int* entries, int* badNames, std::vector<QString>* names,
                      QString* error);

} // namespace detail

} // namespace zentorq
