#pragma once

#include "PyloUpload/FileHash.h"
#include "pyloupload_export.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zentorq {

class Md5;
class RegularFile;

// The file part of a storage post. Reads a regular file in pieces, checks what
// it hands over against what was hashed and holds to the size that was hashed;
// the last bytes are handed over only once the file has been seen to end
// there. A file that is shorter, longer or different makes reads fail (-1)
// from then on, so no transport can complete the request.
// Two ways to check: against the block checksums taken with the MD5 (each
// block is read whole and handed over only once its checksum matched; the
// hash is not run again; for a file of more than one block a thread of its own
// reads and checks one block ahead of the reader, so at most two blocks are
// held; a file of one block is checked on the reader's thread), or by running the MD5 again
// over everything handed over (the last piece is held until it equals the
// expected one).
// No signals or timers: one reader may use it on another thread than the one
// that created it.
class PYLOUPLOAD_EXPORT VerifiedFileDevice : public QIODevice {
public:
    VerifiedFileDevice(const VerifiedFileDevice&) = delete;
    VerifiedFileDevice& operator=(const VerifiedFileDevice&) = delete;
    static const char kChanged[];
    static const char kShorter[];

    // md5: hexadecimal, as hashed beforehand; size: the bytes that were hashed.
    VerifiedFileDevice(const QString& path, qint64 size, const QString& md5, QObject* parent = nullptr);
    // blocks: taken in the same read as the hash of these size bytes.
    VerifiedFileDevice(const QString& path, qint64 size, std::shared_ptr<const BlockChecksums> blocks,
                       QObject* parent = nullptr);
    ~VerifiedFileDevice() override;

    // Read-only; refuses what is not a regular file without blocking on it.
    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    // Only to the start (a transport sending the request again) or where it stands.
    bool seek(qint64 pos) override;

    // True once a read failed; errorString() tells why.
    bool Failed() const { return m_failed; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    qint64 ReadHashed(char* data, qint64 maxSize);
    qint64 ReadChecked(char* data, qint64 maxSize);
    bool NextBlock(QString* error);
    void CheckAhead();
    qint64 CheckBlock(char* block, qint64 checked, QString* error);
    void StopChecking();
    // False (and failed) unless the file ends where it stands.
    bool AtEndOfFile(QString* error);
    QString ChangedOrShorter() const;
    qint64 ReadFile(char* data, qint64 maxSize);
    qint64 ReadFile(char* data, qint64 maxSize, QString* error);
    qint64 Fail(const QString& error);

    QString m_path;
    qint64 m_size;
    QByteArray m_md5;            // raw
    std::unique_ptr<Md5> m_hash; // without block checksums
    std::shared_ptr<const BlockChecksums> m_blocks;
    using Block = std::unique_ptr<char[]>;
    Block m_block; // the checked block being handed over, the reader's
    qint64 m_blockLength = 0;
    qint64 m_blockAt = 0; // handed over of it
    // Between the reader and the checker thread.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Block> m_free;
    std::deque<std::pair<Block, qint64>> m_checkedBlocks; // with their lengths, in file order
    QString m_checkError;                                 // the checker's failure, after the blocks it checked
    bool m_checkDone = false;                             // the checker ended, at the end of the file or failed
    bool m_stopCheck = false;
    std::thread m_checker;
    std::unique_ptr<RegularFile> m_file;
    qint64 m_given = 0;
    bool m_verified = false;
    std::atomic<bool> m_failed{false};
};

} // namespace zentorq
