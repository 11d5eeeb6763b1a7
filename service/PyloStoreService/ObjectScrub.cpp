#include "PyloStoreService/ObjectScrub.h"

#include "PyloStoreService/DataDir.h"
#include "PyloStoreService/ObjectDigest.h"
#include "PyloStoreService/ObjectFiles.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

constexpr size_t kPiece = 1024 * 1024;
// Names in objects/ that are no key are told one by one up to this many a pass, then only counted.
constexpr std::uint64_t kMaxSkippedLines = 16;
// Quarantine names tried for one object within one second.
constexpr int kMaxNameTries = 1000;

bool IsKey(const QByteArray& name)
{
    if (name.size() != 32)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The file a name stands for, told apart from one put in its place later.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string Errno(int error) { return std::strerror(error); }

// Keeps from to rate bytes a second on average, without catching up in a burst after a slow stretch.
class Throttle {
public:
    explicit Throttle(const ScrubPace& pace) : m_pace(pace), m_next(std::chrono::steady_clock::now()) {}

    // After n bytes: false when the pass is to end.
    bool Took(size_t n)
    {
        std::chrono::steady_clock::duration wait{};
        if (m_pace.bytesPerSecond > 0) {
            const auto now = std::chrono::steady_clock::now();
            m_next =
                std::max(m_next, now) + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(double(n) / double(m_pace.bytesPerSecond)));
            wait = m_next - now;
        }
        if (m_pace.pause)
            return !m_pace.pause(wait);
        if (wait.count() > 0)
            std::this_thread::sleep_for(wait);
        return true;
    }

private:
    const ScrubPace& m_pace;
    std::chrono::steady_clock::time_point m_next;
};

struct Reading {
    QByteArray md5, sha256; // empty when the object could not be read
    int error = 0;
    bool ended = false; // the pass is to end
};

// The object's digests, read from fd up to its size at the start (it cannot grow the pass past it).
Reading ReadObject(int fd, std::uint64_t size, std::vector<char>& buffer, Throttle& throttle, ScrubSummary& summary)
{
    Digest md5(EVP_md5()), sha256(EVP_sha256());
    Reading reading;
    for (std::uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size - at, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reading.error = errno;
            return reading;
        }
        if (n == 0) // cut short while read: judged by what it holds
            break;
        md5.Add(buffer.data(), static_cast<size_t>(n));
        sha256.Add(buffer.data(), static_cast<size_t>(n));
        at += static_cast<std::uint64_t>(n);
        summary.bytes += static_cast<std::uint64_t>(n);
        if (!throttle.Took(static_cast<size_t>(n))) {
            reading.ended = true;
            return reading;
        }
    }
    reading.md5 = md5.Hex();
    reading.sha256 = sha256.Hex();
    if (reading.md5.isEmpty() || reading.sha256.isEmpty())
        reading.error = EIO;
    return reading;
}

// renameat2 without replacing: a name in quarantine/ is never taken twice.
bool MoveAside(const QString& from, const QString& to)
{
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                       RENAME_NOREPLACE) == 0;
}

// Moves md5's object, then its kept SHA-256, to quarantine/; the name given to the object, empty with errno set.
QString Quarantine(ServiceContext& context, const QByteArray& md5)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'hhmmss'Z'"));
    const QString base = context.quarantineDir + QString::fromLatin1(md5) + QLatin1Char('.') + stamp;
    QString name;
    for (int n = 0; n < kMaxNameTries && name.isEmpty(); ++n) {
        const QString candidate = n == 0 ? base : base + QLatin1Char('.') + QString::number(n);
        if (MoveAside(context.ObjectPath(md5), candidate))
            name = candidate;
        else if (errno != EEXIST)
            return QString();
    }
    if (name.isEmpty()) {
        errno = EEXIST;
        return QString();
    }
    if (!MoveAside(context.DigestPath(md5), name + QStringLiteral(".sha256")) && errno != ENOENT) {
        const int error = errno;
        context.Log("storage scrub: the kept SHA-256 of objects/" + md5.toStdString() +
                    " stays in sha256/: " + Errno(error));
    }
    SyncDirectory(context.objectsDir);
    SyncDirectory(context.digestsDir);
    SyncDirectory(context.quarantineDir);
    return name;
}

void Bad(ServiceContext& context, const QByteArray& md5, const std::string& why, ScrubSummary& summary)
{
    const QString name = Quarantine(context, md5);
    if (name.isEmpty()) {
        ++summary.errors;
        const int error = errno;
        context.MarkBad(md5);
        context.Log("storage scrub: objects/" + md5.toStdString() + " is bad (" + why +
                    ") but could not be moved aside: " + Errno(error));
        return;
    }
    ++summary.bad;
    context.MarkGood(md5); // gone: object_key says so without it
    context.Log("storage scrub: objects/" + md5.toStdString() + " is bad (" + why + "); moved to quarantine/" +
                QFile::encodeName(name.mid(context.quarantineDir.size())).toStdString());
}

// One name of objects/; false when the pass is to end.
bool Check(ServiceContext& context, const QByteArray& md5, std::vector<char>& buffer, Throttle& throttle,
           ScrubSummary& summary)
{
    const QByteArray path = QFile::encodeName(context.ObjectPath(md5));
    struct stat seen {};
    if (::lstat(path.constData(), &seen) != 0) {
        const int error = errno;
        if (error != ENOENT) { // gone since the listing: moved aside or never there
            ++summary.errors;
            context.Log("storage scrub: cannot read objects/" + md5.toStdString() + ": " + Errno(error));
        }
        return true;
    }
    std::string why;
    Reading reading;
    if (!S_ISREG(seen.st_mode)) {
        why = "not a regular file"; // a link, a folder: what object_key would take for an object is none
    } else {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat opened {};
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !SameFile(opened, seen)) {
            if (fd >= 0)
                ::close(fd);
            return true; // replaced between the two looks: the next pass reads it
        }
        reading = ReadObject(fd, static_cast<std::uint64_t>(seen.st_size), buffer, throttle, summary);
        ::close(fd);
        if (reading.ended)
            return false;
        if (reading.error != 0) {
            ++summary.errors;
            context.Log("storage scrub: cannot read objects/" + md5.toStdString() + ": " + Errno(reading.error));
            return true;
        }
    }
    // A repair upload replaces the object under this lock: judged and moved as one.
    const std::lock_guard<std::mutex> lock(context.ObjectLock(md5));
    struct stat now {};
    if (::lstat(path.constData(), &now) != 0 || !SameFile(now, seen))
        return true; // replaced while it was read, by a repair most likely: the next pass reads it
    ++summary.checked;
    if (why.empty() && reading.md5 != md5)
        why = "its MD5 is " + reading.md5.toStdString();
    const QByteArray kept = why.empty() ? KeptDigest(context.DigestPath(md5)) : QByteArray();
    if (why.empty() && !kept.isEmpty() && kept != reading.sha256)
        why = "its SHA-256 is " + reading.sha256.toStdString() + ", the kept one " + kept.toStdString();
    if (!why.empty()) {
        Bad(context, md5, why, summary);
        return true;
    }
    context.MarkGood(md5);
    if (kept.isEmpty()) {
        // The key vouches for the bytes; the SHA-256 guards the key against an upload that only shares its MD5.
        int error = 0;
        if (KeepDigest(context.DigestPath(md5), context.tmpDir, reading.sha256, error)) {
            ++summary.restored;
            context.Log("storage scrub: objects/" + md5.toStdString() +
                        " had no readable kept SHA-256; kept it anew from the object");
        } else {
            ++summary.errors;
            context.Log("storage scrub: cannot keep the SHA-256 of objects/" + md5.toStdString() + ": " + Errno(error));
        }
    }
    return true;
}

} // namespace

std::string SummaryText(const ScrubSummary& s)
{
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.3f s (%.1f MB/s)", s.seconds,
                  s.seconds > 0 ? double(s.bytes) / s.seconds / 1e6 : 0.0);
    return std::to_string(s.checked) + " objects checked, " + std::to_string(s.bad) + " bad (quarantined), " +
           std::to_string(s.errors) + " errors, " + std::to_string(s.restored) + " kept SHA-256 restored, " +
           std::to_string(s.skipped) + " other names skipped, " + std::to_string(s.bytes) + " bytes read in " + rate;
}

ScrubSummary ScrubObjects(ServiceContext& context, const ScrubPace& pace)
{
    const auto start = std::chrono::steady_clock::now();
    ScrubSummary summary;
    Throttle throttle(pace);
    std::vector<char> buffer(kPiece);
    // One entry at a time: a pass holds no list of the objects.
    QDirIterator entries(context.objectsDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        entries.next();
        const QByteArray name = QFile::encodeName(entries.fileName());
        if (!IsKey(name)) {
            if (++summary.skipped <= kMaxSkippedLines)
                context.Log("storage scrub: skipped objects/" + name.toStdString() + ": not an object key");
            continue;
        }
        if (!Check(context, name, buffer, throttle, summary))
            break;
    }
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return summary;
}

std::optional<ScrubSummary> ScrubDataDir(const StoreServerConfig& config, std::string* error)
{
    ServiceContext context;
    context.config = config;
    if (!context.config.log)
        context.config.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    int lock = -1;
    if (std::optional<std::string> failure = PrepareDataDir(context, &lock)) {
        if (error)
            *error = *failure;
        return std::nullopt;
    }
    ScrubPace pace;
    pace.bytesPerSecond = config.scrubBytesPerSecond;
    const ScrubSummary summary = ScrubObjects(context, pace);
    ::close(lock);
    return summary;
}

PeriodicScrub::PeriodicScrub(ServiceContext& context, std::chrono::milliseconds every, std::uint64_t bytesPerSecond)
    : m_context(context), m_every(every), m_bytesPerSecond(bytesPerSecond), m_thread([this] { Run(); })
{}

PeriodicScrub::~PeriodicScrub()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool PeriodicScrub::Pause(std::chrono::steady_clock::duration time)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (time.count() > 0)
        m_wake.wait_for(lock, time, [this] { return m_stopping; });
    return m_stopping;
}

void PeriodicScrub::Run()
{
    ScrubPace pace;
    pace.bytesPerSecond = m_bytesPerSecond;
    pace.pause = [this](std::chrono::steady_clock::duration time) { return Pause(time); };
    while (!Pause(m_every)) {
        try {
            const ScrubSummary summary = ScrubObjects(m_context, pace);
            m_context.Log("storage scrub: " + SummaryText(summary));
        } catch (const std::exception& exception) { // memory, most likely: the next pass tries again
            m_context.Log(std::string("storage scrub: pass failed: ") + exception.what());
        }
    }
}

} // namespace zentorq::storeservice
