#pragma once

#include "PyloUpload/PyloUploadResult.h"

#include <QString>

#include <cstdint>

namespace zentorq {

// What a path names, as far as an upload cares. The platform files
// (RegularFilePosix.cpp, RegularFileWindows.cpp) tell it; RegularFile.cpp
// decides what that means for an upload.
enum class FileKind { Regular, Directory, Fifo, Pipe, Socket, CharacterDevice, BlockDevice, Other };

// What tells one state of a file from another without reading it: which file
// (device and inode; on Windows volume serial and file index), its size, and
// its modification and change times in nanoseconds since 1970. Any write,
// rename, link or chmod moves the change time, which no caller can set back.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    bool operator==(const FileStamp& other) const
    {
        return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// Why a call on a path or a file failed, in the system's words.
struct FileError {
    QString text;
    bool notFound = false; // the path, or a folder on it, is not there
};

// The reason a path is not a regular file (e.g. "not a regular file (a FIFO)"),
// found without opening it; empty for a regular file. A link named here is
// followed: the caller named it. kind, when given, is set to the failure's kind
// (None for a regular file).
QString NotRegularFileReason(const QString& path, PyloUploadError* kind = nullptr);

// A regular file open for reading, through the platform's own calls: a
// descriptor on POSIX, a handle on Windows.
class RegularFile {
public:
    RegularFile() = default;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile() { Close(); }

    // Opens path read-only if it is a regular file, false with *error set.
    // Never blocks: what is put in place after the first look (a FIFO) is
    // opened without waiting and refused by its handle's type before anything
    // is read. A link is followed, as for NotRegularFileReason().
    bool Open(const QString& path, QString* error, PyloUploadError* kind = nullptr);
    bool IsOpen() const { return m_handle != kClosed; }
    void Close();

    // The file's size now; -1 with *error.
    qint64 Size(QString* error) const;
    // The open file's stamp now, from its handle; false when the system cannot tell.
    bool Stamp(FileStamp* stamp) const;
    // Up to maxSize bytes from where it stands: 0 at its end, -1 with *error.
    qint64 Read(char* data, qint64 maxSize, QString* error);
    bool Rewind();

private:
    // Opens the path and tells what the handle is; the file stays open only
    // when it is Regular.
    bool OpenHandle(const QString& path, FileKind* kind, FileError* error);

    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t m_handle = kClosed; // a descriptor, or a Windows HANDLE (INVALID_HANDLE_VALUE is -1)
};

namespace detail {
// What the path names, following links: false with *error when it cannot be told.
bool PathKind(const QString& path, FileKind* kind, FileError* error);
// "cannot read the file: <why>"
QString CannotRead(const QString& why);
} // namespace detail

} // namespace zentorq
