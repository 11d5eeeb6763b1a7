/*
 * Writes an uploaded object to a temporary file, hashing it on the way, and then moves it to its
 * final name or drops it. Disk work is posted to a strand, so it runs in the order of the calls
 * without blocking the caller. The file, the digest and m_failed are used there, while m_mutex
 * guards the byte count and callback shared with calling threads. Each posted task holds a shared
 * pointer, which keeps the writer alive until it has run.
 */
#include "ObjectWriter.h"

#include <QDir>
#include <QFileInfo>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

// Enough to keep the disk busy while the next pieces arrive, little enough per upload.
constexpr size_t kMaxQueued = 4 * 1024 * 1024;

// Syncing a directory makes the names in it durable, which syncing a file's contents alone does
// not promise.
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

// The directory is used as a plain prefix, so it must end in a slash: /data/tmp/ gives
// /data/tmp/upload-XXXXXX.
ObjectWriter::ObjectWriter(const boost::asio::any_io_executor& executor, const QString& dir)
    : m_strand(boost::asio::make_strand(executor)), m_dir(dir), m_file(dir + QStringLiteral("upload-XXXXXX"))
{
}

std::shared_ptr<ObjectWriter> ObjectWriter::Create(const boost::asio::any_io_executor& executor, const QString& dir)
{
    auto writer = std::make_shared<ObjectWriter>(executor, dir);
    return writer->m_file.open() ? writer : nullptr;
}

void ObjectWriter::Write(std::string_view data)
{
    {
        // Counted before posting, so the task's subtraction cannot come first and wrap the
        // unsigned count.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queued += data.size();
    }
    boost::asio::post(m_strand, [self = shared_from_this(), bytes = std::string(data)] {
        if (!self->m_failed) {
            self->m_md5.addData(bytes.data(), static_cast<int>(bytes.size()));
            self->m_failed = self->m_file.write(bytes.data(), static_cast<qint64>(bytes.size()))
                != static_cast<qint64>(bytes.size());
        }
        std::function<void()> ready;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // Subtracted even after a failed write; otherwise a caller waiting in WhenDrained()
            // would never be woken.
            self->m_queued -= bytes.size();
            if (self->m_queued < kMaxQueued / 2)
                std::swap(ready, self->m_ready);
        }
        // Called with the mutex released, since the callback may call Write() or Backlogged(),
        // which lock it again.
        if (ready)
            ready();
    });
}

bool ObjectWriter::Backlogged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Advisory only: Write() still accepts data beyond the limit, so the caller has to pause by
    // itself.
    return m_queued >= kMaxQueued;
}

void ObjectWriter::WhenDrained(std::function<void()> ready)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Waiting starts at 4 MiB but ends below 2 MiB, which avoids stopping and starting on each
        // piece. With 64 KiB pieces and 64 queued, the 33rd write fires the callback. There is one
        // slot, so a later callback replaces an earlier one.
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
        // Runs after the writes posted before it, so the digest covers them all. It describes the
        // stored bytes only when ok is true.
        const bool ok = !self->m_failed && self->m_file.flush();
        done(ok, self->m_md5.result().toHex());
    });
}

void ObjectWriter::Commit(const QString& path, std::function<void(bool)> done)
{
    // m_failed is not consulted here, so commit only after Finish() has reported true. Until the
    // rename succeeds auto-removal stays on, and a failed commit leaves the temporary file to be
    // removed with the writer.
    boost::asio::post(m_strand, [self = shared_from_this(), path, done = std::move(done)] {
        QTemporaryFile& file = self->m_file;
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                            | QFileDevice::ReadOther);
        // Without these a crash could leave an empty or partial object under its final name.
        bool ok = file.flush() && ::fsync(file.handle()) == 0;
        const QString temporary = ok ? file.fileName() : QString(); // gives an unnamed file its name
        ok = ok && !temporary.isEmpty() && SyncDirectory(self->m_dir);
        // rename(2) replaces atomically: readers see the old object or the whole new one.
        ok = ok && std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
        if (ok) {
            file.setAutoRemove(false);
            file.close();
            // The rename itself must reach the disk too. If this sync fails, done receives false
            // although the object already stands under its final name.
            ok = SyncDirectory(QFileInfo(path).absolutePath());
        }
        done(ok);
    });
}

void ObjectWriter::Discard()
{
    boost::asio::post(m_strand, [self = shared_from_this()] { self->m_file.remove(); });
}

} // namespace zentorq::storeservice
