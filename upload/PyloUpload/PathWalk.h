#pragma once

#include "PyloUpload/PyloUploadQueue.h"

#include <QStringList>

#include <vector>

namespace zentorq {

// What PyloUploadQueue::ExpandPaths says, through the POSIX directory calls:
// device and inode tell a directory reached twice.
std::vector<PyloUploadQueue::PathEntry> WalkPaths(const QStringList& arguments,
                                                  const PyloUploadQueue::WalkOptions& options);

} // namespace zentorq
