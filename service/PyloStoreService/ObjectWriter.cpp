#include "PyloStoreService/ObjectWriter.h"

#include <QDir>
#include <QFileInfo>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

// Enough to keep the disk busy while the next pieces arrive, little enough per upload.
constexpr size_t kMaxQueued = 4 * 1024 * 1024;

bool SyncDirectory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

ObjectWriter::ObjectWriter(const boost::asio::any_io_executor& executor, const QString& dir)
    : m_strand(boost::asio::make_strand(executor)), m_dir(dir)
{
    // A named file of our own: its name and descriptor stay what they are until the rename.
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

std::shared_ptr<ObjectWriter> ObjectWriter::Create(const boost::asio::any_io_executor& executor, const QString& dir)
{
    auto writer = std::make_shared<ObjectWriter>(executor, dir);
    return writer->m_fd >= 0 ? writer : nullptr;
}

void ObjectWriter::Write(std::string_view data)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued += data.size();
    }
    boost::asio::post(m_strand, [self = shared_from_this(), bytes = std::string(data)] {
        if (!self->m_failed && self->m_fd >= 0) {
            self->m_md5.addData(bytes.data(), static_cast<int>(bytes.size()));
            for (size_t done = 0; done < bytes.size() && !self->m_failed;) {
                const ssize_t n = ::write(self->m_fd, bytes.data() + done, bytes.size() - done);
                self->m_failed = n <= 0;
                done += n > 0 ? static_cast<size_t>(n) : 0;
            }
        }
        std::function<void()> ready;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_queued -= bytes.size();
            if (self->m_queued < kMaxQueued / 2)
                std::swap(ready, self->m_ready);
        }
        if (ready)
            ready();
    });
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

void ObjectWriter::Finish(std::function<void(bool, QByteArray)> done)
{
    boost::asio::post(m_strand, [self = shared_from_this(), done = std::move(done)] {
        done(!self->m_failed && self->m_fd >= 0, self->m_md5.result().toHex());
    });
}

void ObjectWriter::Commit(const QString& path, std::function<void(bool)> done)
{
    boost::asio::post(m_strand, [self = shared_from_this(), path, done = std::move(done)] {
        // Without these a crash could leave an empty or partial object under its final name.
        bool ok = self->m_fd >= 0 && ::fchmod(self->m_fd, 0644) == 0 && ::fsync(self->m_fd) == 0 &&
                  SyncDirectory(self->m_dir);
        // rename(2) replaces atomically: readers see the old object or the whole new one.
        ok = ok && std::rename(self->m_name.c_str(), QFile::encodeName(path).constData()) == 0;
        if (ok) {
            self->m_name.clear();
            ok = ::close(self->m_fd) == 0 && SyncDirectory(QFileInfo(path).absolutePath());
            self->m_fd = -1;
        }
        done(ok);
    });
}

void ObjectWriter::Discard(std::function<void()> done)
{
    boost::asio::post(m_strand, [self = shared_from_this(), done = std::move(done)] {
        self->Remove();
        if (done)
            done();
    });
}

} // namespace zentorq::storeservice
