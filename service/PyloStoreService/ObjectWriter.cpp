#include "ObjectWriter.h"

#include <QFile>
#include <QFileInfo>

#include <boost/asio/post.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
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
constexpr int kSha256HexSize = 64;

bool SyncDirectory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool WriteAll(int fd, const char* data, size_t size, int& error)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// OpenSSL's digests: the fastest MD5 and SHA-256 on the machines we run on.
struct ObjectWriter::Digest {
    explicit Digest(const EVP_MD* type) : context(EVP_MD_CTX_new())
    {
        ok = context && EVP_DigestInit_ex(context, type, nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(context); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Add(const char* data, size_t size) { ok = ok && EVP_DigestUpdate(context, data, size) == 1; }
    // Lower-case hex; empty when OpenSSL failed.
    QByteArray Hex()
    {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!ok || EVP_DigestFinal_ex(context, value, &size) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char*>(value), static_cast<int>(size)).toHex();
    }

    EVP_MD_CTX* context;
    bool ok = false;
};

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
    return writer->m_fd >= 0 && writer->m_md5->ok && writer->m_sha256->ok ? writer : nullptr;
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

// The SHA-256 kept for an object; empty when none is kept or it is unreadable.
QByteArray KeptDigest(const QString& digestPath)
{
    QFile file(digestPath);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray text = file.read(kSha256HexSize + 1).trimmed();
    return text.size() == kSha256HexSize ? text : QByteArray();
}

// The SHA-256 of a stored object, read anew (its digest file was lost, say).
QByteArray FileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    ObjectWriter::Digest digest(EVP_sha256());
    std::vector<char> buffer(kChunk);
    for (;;) {
        const qint64 n = file.read(buffer.data(), static_cast<qint64>(buffer.size()));
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        digest.Add(buffer.data(), static_cast<size_t>(n));
    }
    return digest.Hex();
}

// Writes the digest file durably, through a temporary file in tmpDir and a rename.
bool KeepDigest(const QString& digestPath, const QString& tmpDir, const QByteArray& sha256, int& error)
{
    std::string name = QFile::encodeName(tmpDir + QStringLiteral("digest-XXXXXX")).toStdString();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const QByteArray line = sha256 + '\n';
    bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, line.constData(), static_cast<size_t>(line.size()), error) &&
              ::fsync(fd) == 0;
    if (ok && std::rename(name.c_str(), QFile::encodeName(digestPath).constData()) != 0)
        ok = false;
    if (!ok && error == 0)
        error = errno;
    ::close(fd);
    if (!ok)
        ::unlink(name.c_str());
    return ok && SyncDirectory(QFileInfo(digestPath).absolutePath());
}

} // namespace

ObjectWriter::Stored ObjectWriter::Store(const QString& path, const QString& digestPath, int& error)
{
    const auto failed = [&error](int code) {
        error = code;
        return Stored::Failed;
    };
    // Without these a crash could leave an empty or partial object under its final name.
    if (m_fd < 0 || ::fchmod(m_fd, 0644) != 0 || ::fsync(m_fd) != 0)
        return failed(m_fd < 0 ? EBADF : errno);
    const QByteArray target = QFile::encodeName(path);
    // link(2) never replaces: of two uploads of one key the first stays.
    if (::link(m_name.c_str(), target.constData()) == 0) {
        if (!SyncDirectory(QFileInfo(path).absolutePath()))
            return failed(errno);
        // The object is there; its digest is kept after it, so a crash between the two only costs a later reading.
        KeepDigest(digestPath, m_dir, m_sha256Hex, error);
        error = 0;
        return Stored::New;
    }
    if (errno != EEXIST)
        return failed(errno);
    struct stat info {};
    if (::stat(target.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return failed(EEXIST);
    if (info.st_size != m_size)
        return Stored::Different;
    QByteArray kept = KeptDigest(digestPath);
    if (kept.isEmpty()) {
        kept = FileDigest(path);
        if (kept.isEmpty())
            return failed(EIO);
        int ignored = 0;
        KeepDigest(digestPath, m_dir, kept, ignored);
    }
    return kept == m_sha256Hex ? Stored::Same : Stored::Different;
}

void ObjectWriter::Commit(const QString& path, const QString& digestPath, std::function<void(Stored, int)> done)
{
    boost::asio::post(m_writeStrand, [self = shared_from_this(), path, digestPath, done = std::move(done)] {
        int error = 0;
        const Stored stored = self->Store(path, digestPath, error);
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
