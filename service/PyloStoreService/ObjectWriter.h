#pragma once

#include <QByteArray>
#include <QString>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

class Digest;

// An incoming object's temporary file. The bytes are handed in pieces of up
// to a MiB to two strands: one computes the MD5, the other the SHA-256 and
// writes the file, so neither waits for the other and the connection that
// parses the upload only copies bytes. The caller keeps the backlog bounded
// with Backlogged() and WhenDrained().
class ObjectWriter : public std::enable_shared_from_this<ObjectWriter> {
public:
    // Null when no temporary file can be made in dir.
    static std::shared_ptr<ObjectWriter> Create(const boost::asio::any_io_executor& hashExecutor,
                                                const boost::asio::any_io_executor& writeExecutor, const QString& dir);

    struct Written {
        bool ok = false;
        int error = 0;     // errno of the failed write, 0 when ok
        QByteArray md5;    // lower-case hex
        QByteArray sha256; // lower-case hex
    };
    enum class Stored {
        New,       // the object is now there
        Same,      // an object with these very bytes was there already; this copy is dropped
        Different, // another object holds the key (an MD5 collision); it stays, this copy is dropped
        Repaired,  // the stored object no longer matched its key; these bytes replaced it
        Failed     // see the error
    };

    void Write(std::string_view data);
    bool Backlogged() const;
    // ready runs, on a writer's strand or at once, when the backlog is small again.
    void WhenDrained(std::function<void()> ready);
    // After every write: whether all of it reached the file, and its digests.
    void Finish(std::function<void(const Written&)> done);
    // Makes the file durable and visible under path unless something is there
    // already: an existing object is never replaced by other bytes. The SHA-256
    // of each object stands in digestPath, which tells an upload of the same
    // bytes from one that only shares the MD5; a stored object that differs
    // from an upload of those bytes was damaged, and is replaced. objectLock
    // (the key's) is held meanwhile. error: errno when Failed.
    void Commit(const QString& path, const QString& digestPath, std::mutex& objectLock,
                std::function<void(Stored, int error)> done);
    // Drops the file; nothing stays behind once done (if given) is called.
    void Discard(std::function<void()> done = nullptr);

    ObjectWriter(const boost::asio::any_io_executor& hashExecutor, const boost::asio::any_io_executor& writeExecutor,
                 const QString& dir);
    ~ObjectWriter();
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    struct Chunk; // bytes on their way to both strands

private:
    void Dispatch();
    void Done(Chunk& chunk);
    Stored Store(const QString& path, const QString& digestPath, std::mutex& objectLock, int& error);
    void Remove();

    boost::asio::strand<boost::asio::any_io_executor> m_hashStrand;
    boost::asio::strand<boost::asio::any_io_executor> m_writeStrand;
    QString m_dir;
    std::string m_pending; // the parsing side's bytes not yet handed over
    // The hash strand's alone.
    std::unique_ptr<Digest> m_md5;
    // The write strand's alone.
    std::unique_ptr<Digest> m_sha256;
    std::string m_name; // the temporary file's path, empty once it is gone
    int m_fd = -1;
    int m_error = 0;
    qint64 m_size = 0;
    QByteArray m_md5Hex, m_sha256Hex;
    // Shared by all sides.
    mutable std::mutex m_mutex;
    size_t m_queued = 0;
    std::function<void()> m_ready;
};

} // namespace zentorq::storeservice
