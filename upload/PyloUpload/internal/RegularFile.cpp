/*
 * Decides which paths an upload accepts and words the refusals, on top of platform calls that only
 * tell what a path or handle is. NotRegularFileReason judges by path without opening;
 * RegularFile::Open runs that check first, then opens and judges the handle again. Both map system
 * failures to NotFound or Unreadable and everything that is not a regular file to NotRegularFile.
 */
#include "PyloUpload/internal/RegularFile.h"

namespace zentorq {

namespace {

PyloUploadError ReadErrorKind(const FileError& error)
{
    return error.notFound ? PyloUploadError::NotFound : PyloUploadError::Unreadable;
}

QString ReadError(const FileError& error) { return detail::CannotRead(error.text); }

// Empty for a regular file: the one home of what an upload takes.
QString KindReason(FileKind kind)
{
    // A kind without a name of its own leaves this null and gets the general text.
    const char* name = nullptr;
    switch (kind) {
    case FileKind::Regular: return QString();
    // The text callers have always seen for a directory.
    case FileKind::Directory: return QStringLiteral("cannot read the file: is a directory");
    case FileKind::Fifo: name = "a FIFO"; break;
    case FileKind::Pipe: name = "a pipe"; break;
    case FileKind::Socket: name = "a socket"; break;
    case FileKind::CharacterDevice: name = "a character device"; break;
    case FileKind::BlockDevice: name = "a block device"; break;
    case FileKind::Other: break;
    }
    return name ? QStringLiteral("not a regular file (%1)").arg(QLatin1String(name))
                : QStringLiteral("not a regular file");
}

} // namespace

QString detail::CannotRead(const QString& why) { return QStringLiteral("cannot read the file: %1").arg(why); }

QString NotRegularFileReason(const QString& path, PyloUploadError* kind)
{
    PyloUploadError found = PyloUploadError::None;
    QString reason;
    FileKind fileKind = FileKind::Other;
    FileError error;
    if (!detail::PathKind(path, &fileKind, &error)) {
        found = ReadErrorKind(error);
        reason = ReadError(error);
    } else {
        // An empty reason is the success signal, so found stays None for a regular file.
        reason = KindReason(fileKind);
        if (!reason.isEmpty())
            found = PyloUploadError::NotRegularFile;
    }
    if (kind)
        *kind = found;
    return reason;
}

bool RegularFile::Open(const QString& path, QString* error, PyloUploadError* kind)
{
    PyloUploadError ignored = PyloUploadError::None;
    // From here on kind can be written without a null check.
    if (!kind)
        kind = &ignored;
    // Releases a file from an earlier Open, whose handle OpenHandle would otherwise overwrite and
    // leak. It also means that a failed Open leaves the object closed.
    Close();
    const QString reason = NotRegularFileReason(path, kind);
    if (!reason.isEmpty()) {
        *error = reason;
        return false;
    }
    // The path may have been swapped for something else since the first look.
    FileKind fileKind = FileKind::Other;
    FileError failure;
    if (!OpenHandle(path, &fileKind, &failure)) {
        *kind = ReadErrorKind(failure);
        *error = ReadError(failure);
        return false;
    }
    // OpenHandle returns true for these kinds as well, but has already closed the handle, so there
    // is nothing to release here.
    if (fileKind != FileKind::Regular) {
        *kind = PyloUploadError::NotRegularFile;
        *error = KindReason(fileKind);
        return false;
    }
    return true;
}

} // namespace zentorq
