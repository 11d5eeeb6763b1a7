/*
 * Implements the path check and the open file on Windows. PathKind works from attributes, opening
 * a handle only for reparse points and for names whose attributes cannot be read. OpenHandle
 * judges the handle it got, first by its type and, for a disk, by its attributes. Size, Stamp,
 * Read and Rewind work on the stored handle and need a successful open before them.
 */
#include "PyloUpload/internal/RegularFile.h"

#include <QDir>

#include <algorithm>

#include <windows.h>

namespace zentorq {

namespace {

FileError SystemError(DWORD error)
{
    // Several codes mean that the path leads nowhere, including a malformed name and a network
    // path that is not found. Others, such as ERROR_ACCESS_DENIED, leave notFound false.
    const bool notFound = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                          error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
    return FileError{qt_error_string(int(error)), notFound};
}

HANDLE Handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::wstring Native(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

FileKind KindOfAttributes(DWORD attributes)
{
    // The directory bit is tested first, so it wins if both bits are set.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory
           : (attributes & FILE_ATTRIBUTE_DEVICE)  ? FileKind::CharacterDevice
                                                   : FileKind::Regular;
}

// What a handle that is not on a disk stands for.
FileKind KindOfType(DWORD type)
{
    return type == FILE_TYPE_PIPE   ? FileKind::Pipe
           : type == FILE_TYPE_CHAR ? FileKind::CharacterDevice
                                    : FileKind::Other;
}

} // namespace

bool detail::PathKind(const QString& path, FileKind* kind, FileError* error)
{
    const std::wstring native = Native(path);
    DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = SystemError(::GetLastError());
        // A missing path ends here; any other failure still gets a second try through a handle.
        if (error->notFound)
            return false;
        // No name the file system knows (a pipe, a device): its handle's type
        // tells, from a handle that reads nothing.
        const HANDLE handle = ::CreateFileW(native.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
        // *error still holds the failure from GetFileAttributesW, which is the one reported.
        if (handle == INVALID_HANDLE_VALUE)
            return false;
        const DWORD type = ::GetFileType(handle);
        ::CloseHandle(handle);
        *kind = KindOfType(type);
        return true;
    }
    // A link named by the caller is followed: the attributes of what it names.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // No access asked for: only the attributes are read, and a directory opens too.
        const HANDLE handle = ::CreateFileW(native.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known = handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info);
        // Saved before CloseHandle can replace it; it is used only when the information could not
        // be had.
        const DWORD failure = ::GetLastError();
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
        // A link whose target cannot be opened ends here, with the reason from the open or the
        // query.
        if (!known) {
            *error = SystemError(failure);
            return false;
        }
        // Replaces the link's own attributes with those of its target, so a link to a folder is
        // reported as Directory.
        attributes = info.dwFileAttributes;
    }
    *kind = KindOfAttributes(attributes);
    return true;
}

bool RegularFile::OpenHandle(const QString& path, FileKind* kind, FileError* error)
{
    // Others may go on writing (or delete it): the reads see what changes, as on POSIX.
    const HANDLE handle =
        ::CreateFileW(Native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // A directory put in place since the first look fails here, because CreateFileW opens one only
    // with FILE_FLAG_BACKUP_SEMANTICS.
    if (handle == INVALID_HANDLE_VALUE) {
        *error = SystemError(::GetLastError());
        return false;
    }
    // A pipe or a console is no file on a disk, whatever the path looked like.
    const DWORD type = ::GetFileType(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    // File information is asked for only on a disk handle. For other types info stays zeroed and
    // the kind comes from the type alone.
    if (type == FILE_TYPE_DISK && !::GetFileInformationByHandle(handle, &info)) {
        *error = SystemError(::GetLastError());
        ::CloseHandle(handle);
        return false;
    }
    *kind = type == FILE_TYPE_DISK ? KindOfAttributes(info.dwFileAttributes) : KindOfType(type);
    // As on POSIX, true with another kind means the type is known but no handle was kept.
    if (*kind != FileKind::Regular) {
        ::CloseHandle(handle);
        return true;
    }
    m_handle = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

void RegularFile::Close()
{
    // Clearing m_handle below lets Close run again without closing the same handle twice.
    if (IsOpen())
        ::CloseHandle(Handle(m_handle));
    m_handle = kClosed;
}

qint64 RegularFile::Size(QString* error) const
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(Handle(m_handle), &size)) {
        *error = detail::CannotRead(SystemError(::GetLastError()).text);
        return -1;
    }
    return qint64(size.QuadPart);
}

bool RegularFile::Stamp(FileStamp* stamp) const
{
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    // Two queries are needed: the first gives identity and size but has no change time, which only
    // FILE_BASIC_INFO carries.
    if (!::GetFileInformationByHandle(Handle(m_handle), &info) ||
        !::GetFileInformationByHandleEx(Handle(m_handle), FileBasicInfo, &times, sizeof times))
        return false;
    // 100 ns units since 1601.
    constexpr qint64 kEpoch = 116444736000000000;
    // Shifts the start to 1970, then scales to nanoseconds: a time 3 units after kEpoch becomes
    // 300.
    const auto ns = [](const LARGE_INTEGER& time) { return (qint64(time.QuadPart) - kEpoch) * 100; };
    stamp->device = info.dwVolumeSerialNumber;
    // The two halves form one 64-bit index: high 1 and low 2 give 4294967298.
    stamp->inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp->size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp->modifiedNs = ns(times.LastWriteTime);
    stamp->changedNs = ns(times.ChangeTime);
    return true;
}

qint64 RegularFile::Read(char* data, qint64 maxSize, QString* error)
{
    // ReadFile counts in DWORDs.
    const DWORD length = DWORD(std::min<qint64>(maxSize, qint64(1) << 30));
    DWORD got = 0;
    if (!::ReadFile(Handle(m_handle), data, length, &got, nullptr)) {
        const DWORD failure = ::GetLastError();
        // The end of the file normally shows as success with got at 0; this error code means the
        // same and gives the same result.
        if (failure == ERROR_HANDLE_EOF)
            return 0;
        *error = detail::CannotRead(SystemError(failure).text);
        return -1;
    }
    return qint64(got);
}

bool RegularFile::Rewind()
{
    LARGE_INTEGER start{};
    // An offset of zero from FILE_BEGIN makes the next Read start at the first byte.
    return ::SetFilePointerEx(Handle(m_handle), start, nullptr, FILE_BEGIN);
}

} // namespace zentorq
