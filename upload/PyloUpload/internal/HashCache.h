#pragma once

#include "PyloUpload/internal/RegularFile.h"

#include <QMutex>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

namespace zentorq {

// MD5s of files already hashed, known by their FileStamp, in one small file
// that runs share (its format: docs/internals/upload-integrity.md). An MD5
// found here only asks the store whether it holds the file; what is posted is
// always hashed again. A file that cannot be read whole and checked is taken
// as empty and rewritten on Save(). Save() merges with what other runs wrote
// since, under a lock file, and replaces the file atomically. Thread-safe.
class HashCache {
public:
    static constexpr int kMaxEntries = 100000;
    static constexpr qint64 kHeaderBytes = 16;  // magic, version, count
    static constexpr qint64 kEntryBytes = 64;   // device, inode, size, two times, last use, MD5
    static constexpr qint64 kTrailerBytes = 32; // SHA-256 of all before it
    static constexpr qint64 kMaxBytes = kHeaderBytes + kMaxEntries * kEntryBytes + kTrailerBytes;
    static constexpr quint32 kVersion = 1;
    // A file changed this recently may change again within the same tick of its times.
    static constexpr std::chrono::seconds kFreshness{2};
    // How long Save() waits for another run's write.
    static constexpr std::chrono::seconds kLockWait{5};

    explicit HashCache(QString filePath);
    ~HashCache() = default;
    HashCache(const HashCache&) = delete;
    HashCache& operator=(const HashCache&) = delete;
    HashCache(HashCache&&) = delete;
    HashCache& operator=(HashCache&&) = delete;

    const QString& FilePath() const { return m_filePath; }

    // The MD5 (lower-case hexadecimal) kept for exactly this stamp; empty when none.
    QString Find(const FileStamp& stamp);
    // Keeps md5 for the stamp unless the file changed within kFreshness of now.
    void Record(const FileStamp& stamp, const QString& md5);
    // Writes what this run learned or used, merged with the file as it is now;
    // false when the lock stayed taken for kLockWait or the write failed (what
    // was learned is then kept for the next Save()).
    bool Save();

private:
    using Key = std::pair<quint64, quint64>; // device, inode
    struct Entry {
        FileStamp stamp;
        std::array<std::uint8_t, 16> md5{};
        qint64 usedMs = 0;    // since 1970: the oldest used go first past kMaxEntries
        bool learned = false; // hashed by this run since the last Save(); not stored
    };
    using Entries = std::map<Key, Entry>;

    void LoadLocked();
    // The entries of the file; false (and none) when it is missing, cut short, garbled or too large.
    static bool Read(const QString& path, Entries* entries);
    static QByteArray Encode(const Entries& entries);

    const QString m_filePath;
    QMutex m_mutex;
    Entries m_entries;
    bool m_loaded = false;
    bool m_dirty = false;
};

} // namespace zentorq
