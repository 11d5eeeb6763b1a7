#include "PyloUpload/internal/PathWalk.h"

#include "PyloUpload/PyloPathFilter.h"

#include <QFileInfo>

#include <set>

namespace zentorq {

namespace {

using WalkOptions = PyloWalkOptions;
using PathEntry = PyloPathEntry;
using detail::EntryKind;

// The walk below one argument; entries land in `out` in walk order.
class Walker {
public:
    Walker(const WalkOptions& options, PyloWalk& out) : m_options(options), m_out(out.entries), m_skipped(out.skipped)
    {}

    void Argument(const QString& argument)
    {
        EntryKind kind = EntryKind::Other;
        detail::DirectoryId id;
        // The user named it: a link given as an argument is followed.
        if (!m_options.recursive || !detail::InspectPath(argument, true, &kind, &id) || kind != EntryKind::Directory) {
            // What is not there still goes, to be told as it fails.
            if (Excluded(QFileInfo(argument).fileName()))
                ++m_skipped.excluded;
            else
                m_out.push_back({argument, QString()});
            return;
        }
        m_visited.insert(id);
        Directory(argument, QString(), 0);
    }

private:
    void Fail(const QString& path, const QString& why) { m_out.push_back({path, why}); }

    bool Excluded(const QString& relative) const { return m_options.filter && !m_options.filter->Includes(relative); }

    // relative: the directory's path below the argument, "" or ending in '/'.
    void Directory(const QString& path, const QString& relative, int depth)
    {
        if (m_stopped)
            return;
        if (depth > m_options.maxDepth) {
            Fail(path, QStringLiteral("not walked: directories nested deeper than %1 levels").arg(m_options.maxDepth));
            return;
        }
        std::vector<QString> names;
        QString error;
        switch (detail::ListDirectory(path, m_options.maxEntries, &m_entries, &m_skipped.badNames, &names, &error)) {
        case detail::Listing::Listed: break;
        case detail::Listing::Failed: Fail(path, QStringLiteral("cannot read the directory: %1").arg(error)); return;
        case detail::Listing::TooMany:
            m_stopped = true;
            Fail(path, QStringLiteral("the walk stopped: more than %1 directory entries").arg(m_options.maxEntries));
            return;
        }

        const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        for (const QString& name : names) {
            const QString child = prefix + name;
            EntryKind kind = EntryKind::Other;
            detail::DirectoryId id;
            // Gone since it was listed.
            if (!detail::InspectPath(child, m_options.followLinks, &kind, &id))
                continue;
            switch (kind) {
            case EntryKind::Regular:
                if (Excluded(relative + name))
                    ++m_skipped.excluded;
                else
                    m_out.push_back({child, QString()});
                break;
            case EntryKind::Directory:
                // Reached before: a link cycle, or a second link to it.
                if (m_visited.insert(id).second)
                    Directory(child, relative + name + QLatin1Char('/'), depth + 1);
                break;
            case EntryKind::Link: ++m_skipped.links; break;
            // FIFOs, sockets and devices are no files to store.
            case EntryKind::Other: ++m_skipped.special; break;
            }
            if (m_stopped)
                return;
        }
    }

    const WalkOptions& m_options;
    std::vector<PathEntry>& m_out;
    PyloWalkSkipped& m_skipped;
    std::set<detail::DirectoryId> m_visited;
    int m_entries = 0;
    bool m_stopped = false;
};

} // namespace

PyloWalk WalkPaths(const QStringList& arguments, const PyloWalkOptions& options)
{
    PyloWalk out;
    Walker walker(options, out);
    for (const QString& argument : arguments)
        walker.Argument(argument);
    return out;
}

} // namespace zentorq
