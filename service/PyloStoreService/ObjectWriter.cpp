#include "ObjectWriter.h"

#include "PyloStoreService/ObjectDigest.h"
#include "PyloStoreService/ObjectFiles.h"

#include <QFile>
#include <QFileInfo>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

// A piece large enough that handing it over costs nothing beside hashing it.
constexpr size_t kChunk = 1024 * 1024;
// Enough to keep both strands busy while the next pieces arrive, little enough per upload.
constexpr size_t kMaxQueued = 8 * kChunk;

} // namespace

struct ObjectWriter::Chunk {
    std::string bytes;
    std::atomic<int> readers{2}; // the hash strand and the write strand
};

ObjectWriter::ObjectWriter(const boost::asio::any_io_executor& hashExecutor,
                           const boost::asio::any_io_executor& writeExecutor, const QString& dir)
    : m_hashStrand(boost::asio::make_strand(hashExecutor)), m_writeStrand(boost::asio::make_strand(writeExecutor)),
      m_dir(dir), m_md5(std::make_unique<Digest>(EVP_md5())), m_sha256(std::make_unique<Digest>(EVP_sha256()))
{
    // A named file of our own: its name and descriptor stay what they are until the link.
    std::string name = QFile::encodeName(dir + QStringLiteral("upload-XXXXXX")).toStdString();
    m_fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (m_fd >= 0)
        m_name = std::move(name);
}

ObjectWriter::~ObjectWriter() { Remove(); }

void ObjectWriter::Remove()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_name.empty())
        ::unlink(m_name.c_str());
    m_name.clear();
}

std::shared_ptr<ObjectWriter> ObjectWriter::Create(const boost::asio::any_io_executor& hashExecutor,
                                                   const boost::asio::any_io_executor& writeExecutor,
                                                   const QString& dir)
{
    auto writer = std::make_shared<ObjectWriter>(hashExecutor, writeExecutor, dir);
    return writer->m_fd >= 0 && writer->m_md5->Ok() && writer->m_sha256->Ok() ? writer : nullptr;
}

void ObjectWriter::Write(std::string_view data)
{
    while (!data.empty()) {
        if (m_pending.capacity() < kChunk)
            m_pending.reserve(kChunk);
        const size_t take = std::min(data.size(), kChunk - m_pending.size());
        m_pending.append(data.data(), take);
        data.remove_prefix(take);
        if (m_pending.size() == kChunk)
            Dispatch();
    }
}

void ObjectWriter::Dispatch()
{
    if (m_pending.empty())
        return;
    auto chunk = std::make_shared<Chunk>();
    chunk->bytes.swap(m_pending);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued += chunk->bytes.size();
    }
    boost::asio::post(m_hashStrand, [self = shared_from_this(), chunk] {
        self->m_md5->Add(chunk->bytes.data(), chunk->bytes.size());
        self->Done(*chunk);
    });
    boost::asio::post(m_writeStrand, [self = shared_from_this(), chunk] {
        if (self->m_error == 0 && self->m_fd >= 0) {
            self->m_sha256->Add(chunk->bytes.data(), chunk->bytes.size());
            if (WriteAll(self->m_fd, chunk->bytes.data(), chunk->bytes.size(), self->m_error)) {
                // Writeback starts now rather than all at once in the fsync of Commit.
                ::sync_file_range(self->m_fd, self->m_size, static_cast<off_t>(chunk->bytes.size()),
                                  SYNC_FILE_RANGE_WRITE);
                self->m_size += static_cast<qint64>(chunk->bytes.size());
            }
        }
        self->Done(*chunk);
    });
}

void ObjectWriter::Done(Chunk& chunk)
{
    if (chunk.readers.fetch_sub(1) != 1)
        return;
    std::function<void()> ready;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued -= chunk.bytes.size();
        if (m_queued < kMaxQueued / 2)
            std::swap(ready, m_ready);
    }
    if (ready)
        ready();
}

bool ObjectWriter::Backlogged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queued >= kMaxQueued;
}

void ObjectWriter::WhenDrained(std::function<void()> ready)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queued >= kMaxQueued / 2) {
            m_ready = std::move(ready);
            return;
        }
    }
    ready();
}

void ObjectWriter::Finish(std::function<void(const Written&)> done)
{
    Dispatch();
    // Each strand has every chunk queued before its closing step.
    boost::asio::post(m_hashStrand, [self = shared_from_this(), done = std::move(done)]() mutable {
        self->m_md5Hex = self->m_md5->Hex();
        boost::asio::post(self->m_writeStrand, [self, done = std::move(done)] {
            self->m_sha256Hex = self->m_sha256->Hex();
            Written written;
            written.error = self->m_fd < 0 ? EBADF : self->m_error;
            if (written.error == 0 && (self->m_md5Hex.isEmpty() || self->m_sha256Hex.isEmpty()))
                written.error = EIO;
            written.ok = written.error == 0;
            written.md5 = self->m_md5Hex;
            written.sha256 = self->m_sha256Hex;
            done(written);
        });
    });
}

namespace {

bool ReadAll(int fd, char* data, size_t size, off_t at)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Whether the two files hold the same size bytes; nothing when one cannot be read.
std::optional<bool> SameBytes(int a, int b, qint64 size)
{
    std::vector<char> left(kChunk), right(kChunk);
    for (qint64 at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<qint64>(size - at, static_cast<qint64>(kChunk)));
        if (!ReadAll(a, left.data(), n, at) || !ReadAll(b, right.data(), n, at))
            return std::nullopt;
        if (std::memcmp(left.data(), right.data(), n) != 0)
            return false;
        at += static_cast<qint64>(n);
    }
    return true;
}

// The MD5 and SHA-256 of a stored object's first size bytes, read anew (its digest file was lost, say);
// empty when unreadable.
std::pair<QByteArray, QByteArray> FileDigests(int fd, qint64 size)
{
    Digest md5(EVP_md5()), sha256(EVP_sha256());
    std::vector<char> buffer(kChunk);
    for (qint64 at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<qint64>(size - at, static_cast<qint64>(kChunk)));
        if (!ReadAll(fd, buffer.data(), n, at))
            return {};
        md5.Add(buffer.data(), n);
        sha256.Add(buffer.data(), n);
        at += static_cast<qint64>(n);
    }
    return {md5.Hex(), sha256.Hex()};
}

} // namespace

ObjectWriter::Stored ObjectWriter::Store(const QString& path, const QString& digestPath, std::mutex& objectLock,
                                         int& error)
{
    const auto failed = [&error](int code) {
        error = code;
        return Stored::Failed;
    };
    // Without these a crash could leave an empty or partial object under its final name.
    if (m_fd < 0 || ::fchmod(m_fd, 0644) != 0 || ::fsync(m_fd) != 0)
        return failed(m_fd < 0 ? EBADF : errno);
    // The scrub moves a bad object aside under the same lock, never while it is replaced here.
    const std::lock_guard<std::mutex> lock(objectLock);
    const QByteArray target = QFile::encodeName(path);
    const QString dir = QFileInfo(path).absolutePath();
    // link(2) never replaces: of two uploads of one key the first stays.
    if (::link(m_name.c_str(), target.constData()) == 0) {
        if (!SyncDirectory(dir))
            return failed(errno);
        // The object is there; its digest is kept after it, so a crash between the two only costs a later reading.
        KeepDigest(digestPath, m_dir, m_sha256Hex, error);
        error = 0;
        return Stored::New;
    }
    if (errno != EEXIST)
        return failed(errno);
    const int stored = ::open(target.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (stored < 0 || ::fstat(stored, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (stored >= 0)
            ::close(stored);
        return failed(EEXIST);
    }
    const QByteArray kept = KeptDigest(digestPath);
    if (!kept.isEmpty() && kept != m_sha256Hex) {
        ::close(stored);
        return Stored::Different;
    }
    // These are the bytes first stored (the kept SHA-256 says so) or nothing says otherwise: the
    // stored ones are read only now, and compared, not hashed, unless their digest is lost.
    const std::optional<bool> same = info.st_size == m_size ? SameBytes(stored, m_fd, m_size) : false;
    std::pair<QByteArray, QByteArray> digests;
    if (same == false && kept.isEmpty())
        digests = FileDigests(stored, info.st_size);
    ::close(stored);
    if (!same.has_value() || (kept.isEmpty() && !*same && digests.first.isEmpty()))
        return failed(EIO);
    int ignored = 0;
    if (*same) {
        if (kept.isEmpty())
            KeepDigest(digestPath, m_dir, m_sha256Hex, ignored);
        return Stored::Same;
    }
    // Without a kept digest only the stored bytes' own MD5 tells a damaged object from another under that MD5.
    if (kept.isEmpty() && digests.first == m_md5Hex) {
        KeepDigest(digestPath, m_dir, digests.second, ignored);
        return Stored::Different;
    }
    // The stored object no longer matches its key: these good bytes take its place in one rename.
    if (::rename(m_name.c_str(), target.constData()) != 0)
        return failed(errno);
    m_name.clear(); // the object's name now, not ours to remove
    if (!SyncDirectory(dir))
        return failed(errno);
    if (kept.isEmpty())
        KeepDigest(digestPath, m_dir, m_sha256Hex, ignored);
    return Stored::Repaired;
}

void ObjectWriter::Commit(const QString& path, const QString& digestPath, std::mutex& objectLock,
                          std::function<void(Stored, int)> done)
{
    boost::asio::post(m_writeStrand,
                      [self = shared_from_this(), path, digestPath, &objectLock, done = std::move(done)] {
                          int error = 0;
                          const Stored stored = self->Store(path, digestPath, objectLock, error);
                          // The temporary name goes in every case: linked, it is a second name of the object.
                          self->Remove();
                          done(stored, error);
                      });
}

void ObjectWriter::Discard(std::function<void()> done)
{
    boost::asio::post(m_writeStrand, [self = shared_from_this(), done = std::move(done)] {
        self->Remove();
        if (done)
            done();
    });
}

} // namespace zentorq::storeservice
