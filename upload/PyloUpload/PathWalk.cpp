/*
 * Turns the paths of a command line into a flat list, with a directory replaced by the regular
 * files below it. WalkPaths runs one Walker over the arguments in turn, and Directory calls itself
 * for subdirectories not reached before, so files come out depth first. The visited set, entry
 * count and stop flag carry over from one argument to the next. A directory that cannot be opened
 * or lies too deep becomes an entry with an error text, and the walk goes on.
 */
#include "PyloUpload/PathWalk.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace zentorq {

namespace {

using WalkOptions = PyloUploadQueue::WalkOptions;
using PathEntry = PyloUploadQueue::PathEntry;

// The walk below one argument; entries land in `out` in walk order.
class Walker {
public:
    Walker(const WalkOptions& options, std::vector<PathEntry>& out) : m_options(options), m_out(out) {}

    // A path that stat() cannot reach is passed on like a plain file, with no error set.
    void Argument(const QString& argument)
    {
        const QByteArray path = QFile::encodeName(argument);
        struct stat info {};
        // The user named it: a link given as an argument is followed.
        if (!m_options.recursive || ::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            m_out.push_back({argument, QString()});
            return;
        }
        // Recorded before the descent, so a followed link that leads back up here is not walked
        // again.
        m_visited.insert({info.st_dev, info.st_ino});
        Directory(path, 0);
    }

private:
    void Fail(const QByteArray& path, const QString& why) { m_out.push_back({QFile::decodeName(path), why}); }

    void Directory(const QByteArray& path, int depth)
    {
        if (m_stopped)
            return;
        // The argument itself is depth 0: with maxDepth 64, depth 64 is still read and depth 65 is
        // reported.
        if (depth > m_options.maxDepth) {
            Fail(path, QStringLiteral("not walked: directories nested deeper than %1 levels").arg(m_options.maxDepth));
            return;
        }
        DIR* dir = ::opendir(path.constData());
        if (!dir) {
            Fail(path,
                 QStringLiteral("cannot read the directory: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        // The names are gathered and the directory closed before any descent, so deep trees do not
        // hold one open descriptor per level.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // Counts files, links and directories alike. Passing the limit drops this directory's
            // names, but entries already in m_out stay.
            if (++m_entries > m_options.maxEntries) {
                m_stopped = true;
                break;
            }
            names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
        if (m_stopped) {
            Fail(path, QStringLiteral("the walk stopped: more than %1 directory entries").arg(m_options.maxEntries));
            return;
        }
        // readdir() promises no order; sorting by bytes makes the walk repeatable.
        std::sort(names.begin(), names.end());

        const QByteArray prefix = path.endsWith('/') ? path : path + '/';
        for (const std::string& name : names) {
            const QByteArray child = prefix + QByteArray::fromStdString(name);
            struct stat info {};
            if (::lstat(child.constData(), &info) != 0)
                continue; // gone since it was listed
            // For a followed link, stat() overwrites info, so the type tests and the inode below
            // are the target's.
            if (S_ISLNK(info.st_mode)) {
                // A dangling link is no regular file either.
                if (!m_options.followLinks || ::stat(child.constData(), &info) != 0)
                    continue;
            }
            if (S_ISREG(info.st_mode)) {
                m_out.push_back({QFile::decodeName(child), QString()});
            } else if (S_ISDIR(info.st_mode)) {
                // Reached before: a link cycle, or a second link to it.
                if (m_visited.insert({info.st_dev, info.st_ino}).second)
                    Directory(child, depth + 1);
            }
            // The level that hit the limit has reported it; its callers just unwind, adding
            // nothing.
            if (m_stopped)
                return;
            // FIFOs, sockets and devices are no files to store.
        }
    }

    const WalkOptions& m_options;
    std::vector<PathEntry>& m_out;
    // Inode numbers are unique only within one file system, hence the device beside them.
    std::set<std::pair<dev_t, ino_t>> m_visited;
    int m_entries = 0;
    bool m_stopped = false;
};

} // namespace

std::vector<PyloUploadQueue::PathEntry> WalkPaths(const QStringList& arguments,
                                                  const PyloUploadQueue::WalkOptions& options)
{
    std::vector<PathEntry> out;
    Walker walker(options, out);
    for (const QString& argument : arguments)
        walker.Argument(argument);
    return out;
}

} // namespace zentorq
