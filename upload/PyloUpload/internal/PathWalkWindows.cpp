/*
 * Classifies paths and lists directories for a directory walk on Windows. InspectPath reads a
 * path's attributes and opens a handle only for reparse points and directories, where a link must
 * be told apart or an identity is needed. ListDirectory runs a wildcard search and sorts the names
 * by their UTF-8 bytes, because UTF-16 order differs for characters outside the basic plane.
 */
#include "PyloUpload/internal/PathWalk.h"

#include <QDir>

#include <algorithm>

#include <windows.h>

namespace zentorq {

namespace {

std::wstring Native(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

// Only the attributes are read (no access asked for), so a directory opens too.
HANDLE OpenForAttributes(const std::wstring& path, DWORD flags)
{
    return ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

} // namespace

bool detail::InspectPath(const QString& path, bool followLinks, EntryKind* kind, DirectoryId* id)
{
    const std::wstring native = Native(path);
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // GetFileAttributesW describes the reparse point itself, not its target, so the bit shows
    // before anything is followed.
    const bool reparse = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (reparse) {
        // A link or a junction stands for another name: looked at itself first.
        const HANDLE self = OpenForAttributes(native, FILE_FLAG_OPEN_REPARSE_POINT);
        FILE_ATTRIBUTE_TAG_INFO tag{};
        const bool known = self != INVALID_HANDLE_VALUE &&
                           ::GetFileInformationByHandleEx(self, FileAttributeTagInfo, &tag, sizeof tag);
        if (self != INVALID_HANDLE_VALUE)
            ::CloseHandle(self);
        if (!known)
            return false;
        // Only name surrogates (symbolic links, junctions) count as links. Other reparse points
        // hold their own content and go on to be opened below like ordinary entries.
        if (IsReparseTagNameSurrogate(tag.ReparseTag) && !followLinks) {
            *kind = EntryKind::Link;
            return true;
        }
    }
    // A plain file needs no handle, and *id stays untouched on this path.
    if (!reparse && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *kind = (attributes & FILE_ATTRIBUTE_DEVICE) ? EntryKind::Other : EntryKind::Regular;
        return true;
    }
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open goes through a link to its target, so kind and
    // id describe the target.
    const HANDLE handle = OpenForAttributes(native, 0);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info);
    if (handle != INVALID_HANDLE_VALUE)
        ::CloseHandle(handle);
    // A reparse point that cannot be followed is reported as Link with true; a directory that
    // cannot be opened returns false, and *kind then means nothing.
    if (!known) {
        // A dangling link is no regular file either.
        *kind = EntryKind::Link;
        return reparse;
    }
    *kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory
            : (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)  ? EntryKind::Other
                                                               : EntryKind::Regular;
    *id = {quint64(info.dwVolumeSerialNumber), (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

// The names come as UTF-16: every one of them is a QString (badNames stays).
detail::Listing detail::ListDirectory(const QString& path, int maxEntries, int* entries, int* /*badNames*/,
                                      std::vector<QString>* names, QString* error)
{
    const QString pattern = path + (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')) ? "*" : "/*");
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileExW(Native(pattern).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD failure = ::GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND)
            return Listing::Listed; // nothing in it, not even . and ..
        *error = qt_error_string(int(failure));
        return Listing::Failed;
    }
    std::vector<std::pair<QByteArray, QString>> found; // sorted by the UTF-8 bytes
    Listing listing = Listing::Listed;
    // FindFirstFileExW has already filled in the first entry, so the body runs before
    // FindNextFileW is asked for another.
    do {
        const QString name = QString::fromWCharArray(data.cFileName);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if (++*entries > maxEntries) {
            listing = Listing::TooMany;
            break;
        }
        found.emplace_back(name.toUtf8(), name);
    } while (::FindNextFileW(find, &data));
    // Taken before FindClose, which may change the last error. It counts only when the loop ran
    // out by itself; after a TooMany break it says nothing about the search.
    const DWORD failure = ::GetLastError();
    ::FindClose(find);
    if (listing == Listing::Listed && failure != ERROR_NO_MORE_FILES) {
        *error = qt_error_string(int(failure));
        return Listing::Failed;
    }
    std::sort(found.begin(), found.end());
    for (auto& [key, name] : found)
        names->push_back(std::move(name));
    return listing;
}

} // namespace zentorq
