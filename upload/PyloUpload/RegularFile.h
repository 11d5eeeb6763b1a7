#pragma once

#include "PyloUpload/PyloUploadResult.h"

#include <QString>

namespace zentorq {

// The reason a path is not a regular file (e.g. "not a regular file (a FIFO)"),
// found with stat() alone, so nothing is opened; empty for a regular file.
// kind, when given, is set to the failure's kind (None for a regular file);
// size, when given, to the regular file's size.
QString NotRegularFileReason(const QString& path, PyloUploadError* kind = nullptr, qint64* size = nullptr);

// A read-only descriptor of the regular file at path, or -1 with *error set.
// Never blocks: a FIFO put in place after the stat() is opened non-blocking
// and refused by fstat() before anything is read.
int OpenRegularFile(const QString& path, QString* error, PyloUploadError* kind = nullptr);

} // namespace zentorq
