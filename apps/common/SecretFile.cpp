/*
 * Reads small files that hold a token or keys, without waiting on a pipe or reading an endless
 * device. Both public readers go through ReadBounded, which takes a descriptor from the platform's
 * OpenRegular and collects at most one byte more than kMaxSecretFileBytes. That extra byte is how
 * they tell a file that just fits from one that is too long. Failures travel back as an empty
 * optional, with the reason in *error, which is written unconditionally and so must not be null.
 */
#include "SecretFile.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <QDir>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zentorq {

namespace {

#ifdef Q_OS_WIN
// A descriptor of the regular file at path, or -1 with *error: opening never
// waits, and a pipe or a device is refused by its handle's type.
int OpenRegular(const QString& path, QString* error)
{
    // Full sharing lets other processes write, rename or delete the file while it is open here.
    const HANDLE handle =
        ::CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = qt_error_string(int(::GetLastError()));
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::CloseHandle(handle);
        *error = QStringLiteral("not a regular file");
        return -1;
    }
    // On success the descriptor owns the handle and closing it closes both; only a failure leaves
    // the handle to be closed here.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        *error = QStringLiteral("cannot open the file");
    }
    return fd;
}
#else
int OpenRegular(const QString& path, QString* error)
{
    const auto systemError = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError();
        return -1;
    }
    // The open descriptor is examined, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = S_ISREG(info.st_mode) ? systemError() : QStringLiteral("not a regular file");
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
#endif

// Until the end, or one byte past the limit.
std::optional<QByteArray> ReadBounded(const QString& path, QString* error)
{
    const auto fail = [error](const QString& reason) {
        *error = reason;
        return std::nullopt;
    };
    QString reason;
    const int fd = OpenRegular(path, &reason);
    if (fd < 0)
        return fail(reason);
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file.errorString());
    }
    QByteArray bytes;
    // A read may return less than asked, so pieces are gathered until the end; 65536 bytes still
    // ask for one more, 65537 stop the loop.
    while (bytes.size() <= kMaxSecretFileBytes) {
        const QByteArray piece = file.read(kMaxSecretFileBytes + 1 - bytes.size());
        // Tested before the empty piece, because a failed read is empty too and would pass for the
        // end of the file.
        if (file.error() != QFileDevice::NoError)
            return fail(file.errorString());
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    return bytes;
}

} // namespace

std::optional<QByteArray> ReadSecretFile(const QString& path, QString* error)
{
    const std::optional<QByteArray> bytes = ReadBounded(path, error);
    if (!bytes)
        return std::nullopt;
    const int end = bytes->indexOf('\n');
    // Only the first line must fit: 65536 bytes and then a newline are accepted, since the newline
    // is the 65537th byte read.
    if (end < 0 && bytes->size() > kMaxSecretFileBytes) {
        *error = QStringLiteral("its first line is longer than %1 bytes").arg(kMaxSecretFileBytes);
        return std::nullopt;
    }
    return (end < 0 ? *bytes : bytes->left(end)).trimmed();
}

std::optional<QList<QByteArray>> ReadSecretLines(const QString& path, QString* error)
{
    const std::optional<QByteArray> bytes = ReadBounded(path, error);
    if (!bytes)
        return std::nullopt;
    if (bytes->size() > kMaxSecretFileBytes) {
        *error = QStringLiteral("it is longer than %1 bytes").arg(kMaxSecretFileBytes);
        return std::nullopt;
    }
    QList<QByteArray> lines;
    for (const QByteArray& line : bytes->split('\n')) {
        // Trimming also drops the carriage return of a CRLF line end.
        if (!line.trimmed().isEmpty())
            lines << line.trimmed();
    }
    return lines;
}

} // namespace zentorq
