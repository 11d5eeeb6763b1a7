/*
 * Classifies paths and lists directories for a directory walk on POSIX. InspectPath starts from
 * lstat and goes on to stat when links are followed, reporting device and inode as the identity.
 * ListDirectory gathers raw byte names, sorts them, and only then decodes them to QString, so the
 * order doesn't depend on the decoding.
 */
#include "PyloUpload/internal/PathWalk.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

namespace zentorq {

bool detail::InspectPath(const QString& path, bool followLinks, EntryKind* kind, DirectoryId* id)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat describes the name itself, so a link is noticed before it is followed. When stat then
    // succeeds it overwrites info, and the kind and id below are the target's.
    if (::lstat(native.constData(), &info) != 0)
        return false;
    // A dangling link is no regular file either.
    if (S_ISLNK(info.st_mode) && (!followLinks || ::stat(native.constData(), &info) != 0)) {
        *kind = EntryKind::Link;
        return true;
    }
    *kind = S_ISREG(info.st_mode)   ? EntryKind::Regular
            : S_ISDIR(info.st_mode) ? EntryKind::Directory
                                    : EntryKind::Other;
    *id = {quint64(info.st_dev), quint64(info.st_ino)};
    return true;
}

detail::Listing detail::ListDirectory(const QString& path, int maxEntries, int* entries, int* badNames,
                                      std::vector<QString>* names, QString* error)
{
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return Listing::Failed;
    }
    std::vector<std::string> found;
    Listing listing = Listing::Listed;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // The caller's count is added to, not reset: with *entries at 2 and maxEntries at 3, the
        // second name makes it 4 and ends the listing. Names found before that are still returned.
        if (++*entries > maxEntries) {
            listing = Listing::TooMany;
            break;
        }
        // Copied because the next readdir may overwrite the entry.
        found.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // The names' own bytes, as the file system holds them.
    std::sort(found.begin(), found.end());
    for (const std::string& name : found) {
        const QByteArray bytes = QByteArray::fromStdString(name);
        QString decoded = QFile::decodeName(bytes);
        // Decoding put U+FFFD in: the name would reach another file, or none.
        if (QFile::encodeName(decoded) != bytes)
            ++*badNames;
        else
            names->push_back(std::move(decoded));
    }
    return listing;
}

} // namespace zentorq
