#include "SecretFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq {

std::optional<QByteArray> ReadSecretFile(const QString& path, QString* error)
{
    const auto fail = [error](const QString& reason) {
        *error = reason;
        return std::nullopt;
    };
    const auto systemError = [] { return QString::fromLocal8Bit(std::strerror(errno)); };
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(systemError());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const QString reason = S_ISREG(info.st_mode) ? systemError() : QStringLiteral("not a regular file");
        ::close(fd);
        return fail(reason);
    }
    QByteArray bytes(kMaxSecretFileBytes + 1, '\0');
    qint64 got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const QString reason = systemError();
            ::close(fd);
            return fail(reason);
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    bytes.truncate(static_cast<int>(got));
    const int end = bytes.indexOf('\n');
    if (end < 0 && got > kMaxSecretFileBytes)
        return fail(QStringLiteral("its first line is longer than %1 bytes").arg(kMaxSecretFileBytes));
    return (end < 0 ? bytes : bytes.left(end)).trimmed();
}

} // namespace zentorq
