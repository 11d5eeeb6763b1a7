#include "PyloUpload/internal/PathWalk.h"

#include <set>

namespace zentorq {

namespace {

using WalkOptions = PyloWalkOptions;
using PathEntry = PyloPathEntry;
using detail::EntryKind;

// The walk below one argument; entries land in `out` in walk order.
class Walker {
public:
    Walker(const WalkOptions& options, std::vector<PathEntry>& out) : m_options(options), m_out(out) {}

    void Argument(const QString& argument)
    {
        EntryKind kind = EntryKind::Other;
        detail::DirectoryId id;
        // The user named it: a link given as an argument is followed.
        if (!m_options.recursive || !detail::InspectPath(argument, true, &kind, &id) || kind != EntryKind::Directory) {
            m_out.push_back({argument, QString()});
            return;
        }
        m_visited.insert(id);
        Directory(argument, 0);
    }

private:
    void Fail(const QString& path, const QString& why) { m_out.push_back({path, why}); }

    void Directory(const QString& path, int depth)
    {
        if (m_stopped)
            return;
        if (depth > m_options.maxDepth) {
            Fail(path, QStringLiteral("not walked: directories nested deeper than %1 levels").arg(m_options.maxDepth));
            return;
        }
        std::vector<QString> names;
        QString error;
        switch (detail::ListDirectory(path, m_options.maxEntries, &m_entries, &names, &error)) {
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
            // Gone since it was listed, or a link not to be followed.
            if (!detail::InspectPath(child, m_options.followLinks, &kind, &id))
                continue;
            if (kind == EntryKind::Regular) {
                m_out.push_back({child, QString()});
            } else if (kind == EntryKind::Directory) {
                // Reached before: a link cycle, or a second link to it.
                if (m_visited.insert(id).second)
                    Directory(child, depth + 1);
            }
            if (m_stopped)
                return;
            // FIFOs, sockets and devices are no files to store.
        }
    }

    const WalkOptions& m_options;
    std::vector<PathEntry>& m_out;
    std::set<detail::DirectoryId> m_visited;
    int m_entries = 0;
    bool m_stopped = false;
};

} // namespace

std::vector<PyloPathEntry> WalkPaths(const QStringList& arguments, const PyloWalkOptions& options)
{
    std::vector<PathEntry> out;
    Walker walker(options, out);
    for (const QString& argument : arguments)
        walker.Argument(argument);
    return out;
}

} // namespace zentorq
