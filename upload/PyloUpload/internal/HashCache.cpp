/*
 * Keeps MD5s in memory by device and inode, backed by a little-endian file that ends in a SHA-256
 * of its contents. Look-ups and records load that file on first use and then change only memory.
 * Saving reads the file again, merges both sides, trims the result to the entry limit and replaces
 * the file. One mutex guards the entries and both flags; a lock file keeps other runs out during
 * the merge.
 */
#include "PyloUpload/internal/HashCache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutexLocker>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace zentorq {

namespace {

const char kMagic[8] = {'P', 'Y', 'L', 'O', 'M', 'D', '5', 'C'};

qint64 NowMs() { return QDateTime::currentMSecsSinceEpoch(); }

template <typename T>
void Put(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, int(sizeof(T)));
}

// Moves the caller's pointer on and checks no bounds: Read() must have proved the size first.
template <typename T>
T Take(const char*& at)
{
    const T value = qFromLittleEndian<T>(at);
    at += sizeof(T);
    return value;
}

} // namespace

HashCache::HashCache(QString filePath) : m_filePath(std::move(filePath)) {}

// The caller holds m_mutex.
void HashCache::LoadLocked()
{
    if (m_loaded)
        return;
    // Set before the read, so a file that cannot be used is not tried again on every call.
    m_loaded = true;
    // A file that is there but unusable is rewritten even by a run that learns nothing.
    if (!Read(m_filePath, &m_entries) && QFileInfo::exists(m_filePath))
        m_dirty = true;
}

QString HashCache::Find(const FileStamp& stamp)
{
    const QMutexLocker lock(&m_mutex);
    LoadLocked();
    const auto found = m_entries.find(Key(stamp.device, stamp.inode));
    // The same inode with another stamp is a miss; the old entry stays until Record() overwrites
    // it.
    if (found == m_entries.end() || found->second.stamp != stamp)
        return QString();
    found->second.usedMs = NowMs();
    // A hit alone is worth a write, as the last use decides which entries survive the trim in
    // Save().
    m_dirty = true;
    const auto& md5 = found->second.md5;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md5.data()), int(md5.size())).toHex());
}

void HashCache::Record(const FileStamp& stamp, const QString& md5)
{
    // The copy below needs exactly 16 bytes, so an MD5 that decodes to any other length, an empty
    // one included, is dropped.
    const QByteArray digest = QByteArray::fromHex(md5.toLatin1());
    if (digest.size() != 16)
        return;
    // With a kFreshness of 2 s and now at 10 s, a file changed at 8.5 s is not kept, and one
    // changed at 8 s is.
    const qint64 nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Too fresh, or dated in the future: a change in the same tick would leave both times as they are.
    if (std::max(stamp.modifiedNs, stamp.changedNs) >
        nowNs - std::chrono::duration_cast<std::chrono::nanoseconds>(kFreshness).count())
        return;
    const QMutexLocker lock(&m_mutex);
    LoadLocked();
    Entry& entry = m_entries[Key(stamp.device, stamp.inode)];
    entry.stamp = stamp;
    std::memcpy(entry.md5.data(), digest.constData(), entry.md5.size());
    entry.usedMs = NowMs();
    entry.learned = true;
    m_dirty = true;
}

bool HashCache::Save()
{
    const QMutexLocker lock(&m_mutex);
    if (!m_dirty)
        return true;
    const QFileInfo info(m_filePath);
    if (!info.absoluteDir().mkpath(QStringLiteral(".")))
        return false;
    // Between reading the file and replacing it, no other run may replace it.
    QLockFile fileLock(m_filePath + QStringLiteral(".lock"));
    // m_mutex is held during this wait, so Find() and Record() on other threads wait too. Each
    // return below releases the lock file.
    if (!fileLock.tryLock(int(std::chrono::milliseconds(kLockWait).count())))
        return false;
    // A failed read leaves this empty, and the file is then rebuilt from memory alone.
    Entries merged;
    Read(m_filePath, &merged);
    for (const auto& [key, ours] : m_entries) {
        const auto [theirs, added] = merged.emplace(key, ours);
        if (added)
            continue;
        Entry& kept = theirs->second;
        // Both sides describe the same state of the file, so the stored MD5 stays and only the
        // later use counts.
        if (kept.stamp == ours.stamp && !ours.learned) {
            kept.usedMs = std::max(kept.usedMs, ours.usedMs);
        } else if (ours.learned || ours.stamp.changedNs > kept.stamp.changedNs) {
            // What this run read wins; else the later state of the file, as the other one is stale.
            kept = ours;
        }
    }
    if (merged.size() > size_t(kMaxEntries)) {
        std::vector<qint64> used;
        used.reserve(merged.size());
        for (const auto& item : merged)
            used.push_back(item.second.usedMs);
        // Puts the last use of the kMaxEntries-th most recent entry at its sorted place. With a
        // limit of 3 and uses 9, 7, 7, 7, 4, 2 the bound is 7: the loop drops 4 and 2, and the tie
        // loop then one of the 7s.
        std::nth_element(used.begin(), used.begin() + (kMaxEntries - 1), used.end(), std::greater<>());
        const qint64 oldestKept = used[size_t(kMaxEntries - 1)];
        for (auto at = merged.begin(); at != merged.end() && merged.size() > size_t(kMaxEntries);)
            at = at->second.usedMs < oldestKept ? merged.erase(at) : std::next(at);
        // Ties at the bound: any of them.
        while (merged.size() > size_t(kMaxEntries))
            merged.erase(std::find_if(merged.begin(), merged.end(),
                                      [&](const auto& item) { return item.second.usedMs == oldestKept; }));
    }
    // Writes go to a temporary file that replaces the old one on commit(). A return before that
    // leaves m_dirty set, so the next Save() tries again.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = Encode(merged);
    if (file.write(bytes) != bytes.size() || !file.commit())
        return false;
    // What files a user has, and their MD5s, are the user's own; later saves keep these permissions.
    QFile::setPermissions(m_filePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (auto& item : merged)
        item.second.learned = false;
    // From here on Find() also knows what other runs had stored.
    m_entries = std::move(merged);
    m_dirty = false;
    return true;
}

bool HashCache::Read(const QString& path, Entries* entries)
{
    entries->clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxBytes)
        return false;
    // Bounded whatever size() said: the file may grow under us.
    const QByteArray data = file.read(kMaxBytes + 1);
    const qint64 size = data.size();
    // At least 48 bytes, so the magic, version and count can be read without a further check.
    if (size < kHeaderBytes + kTrailerBytes || size > kMaxBytes || std::memcmp(data.constData(), kMagic, 8) != 0)
        return false;
    const char* at = data.constData() + sizeof kMagic;
    const auto version = Take<quint32>(at);
    const auto count = Take<quint32>(at);
    // The length must match the count exactly: 2 entries take 16 + 128 + 32 = 176 bytes. This is
    // what keeps the loop below inside the data.
    if (version != kVersion || count > quint32(kMaxEntries) ||
        size != kHeaderBytes + qint64(count) * kEntryBytes + kTrailerBytes)
        return false;
    // A view without a copy, valid only while data lives.
    const QByteArray body = QByteArray::fromRawData(data.constData(), int(size - kTrailerBytes));
    if (QCryptographicHash::hash(body, QCryptographicHash::Sha256) != data.right(int(kTrailerBytes)))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        Entry entry;
        // The order and widths must match Encode(): six 8-byte fields and the 16 of the MD5 make
        // kEntryBytes.
        entry.stamp.device = Take<quint64>(at);
        entry.stamp.inode = Take<quint64>(at);
        entry.stamp.size = Take<qint64>(at);
        entry.stamp.modifiedNs = Take<qint64>(at);
        entry.stamp.changedNs = Take<qint64>(at);
        entry.usedMs = Take<qint64>(at);
        std::memcpy(entry.md5.data(), at, entry.md5.size());
        at += entry.md5.size();
        (*entries)[Key(entry.stamp.device, entry.stamp.inode)] = entry;
    }
    return true;
}

QByteArray HashCache::Encode(const Entries& entries)
{
    QByteArray out;
    out.reserve(int(kHeaderBytes + qint64(entries.size()) * kEntryBytes + kTrailerBytes));
    out.append(kMagic, int(sizeof kMagic));
    Put<quint32>(out, kVersion);
    Put<quint32>(out, quint32(entries.size()));
    for (const auto& [key, entry] : entries) {
        Put<quint64>(out, entry.stamp.device);
        Put<quint64>(out, entry.stamp.inode);
        Put<qint64>(out, entry.stamp.size);
        Put<qint64>(out, entry.stamp.modifiedNs);
        Put<qint64>(out, entry.stamp.changedNs);
        Put<qint64>(out, entry.usedMs);
        out.append(reinterpret_cast<const char*>(entry.md5.data()), int(entry.md5.size()));
    }
    // The hash is taken before the append, so it covers the header and entries but not itself.
    out.append(QCryptographicHash::hash(out, QCryptographicHash::Sha256));
    return out;
}

} // namespace zentorq
