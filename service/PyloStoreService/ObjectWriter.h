#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace zentorq::storeservice {

// An incoming object's temporary file, hashed and written on a strand of its
// own so the connection that parses the upload only copies bytes. The
// caller keeps the backlog bounded with Backlogged() and WhenDrained().
class ObjectWriter : public std::enable_shared_from_this<ObjectWriter> {
public:
    // Null when no temporary file can be made in dir.
    static std::shared_ptr<ObjectWriter> Create(const boost::asio::any_io_executor& executor, const QString& dir);

    void Write(std::string_view data);
    bool Backlogged() const;
    // ready runs, on the writer's strand or at once, when the backlog is small again.
    void WhenDrained(std::function<void()> ready);
    // After every write: ok and the lower-case hex MD5 of what was written.
    void Finish(std::function<void(bool ok, QByteArray md5)> done);
    // Makes the file durable, then visible under path (replacing what was there), then durable there.
    void Commit(const QString& path, std::function<void(bool ok)> done);
    // Drops the file; nothing stays behind once done (if given) is called.
    void Discard(std::function<void()> done = nullptr);

    ObjectWriter(const boost::asio::any_io_executor& executor, const QString& dir);
    ~ObjectWriter();
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

private:
    void Remove();

    boost::asio::strand<boost::asio::any_io_executor> m_strand;
    QString m_dir;
    std::string m_name; // the temporary file's path, empty once it is gone or committed
    int m_fd = -1;
    QCryptographicHash m_md5{QCryptographicHash::Md5};
    bool m_failed = false;
    mutable std::mutex m_mutex;
    size_t m_queued = 0;
    std::function<void()> m_ready;
};

} // namespace zentorq::storeservice
