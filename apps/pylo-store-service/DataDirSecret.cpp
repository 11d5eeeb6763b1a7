/*
 * Keeps the built-in storage's keys in a file named secret under the data directory and hands them
 * out only after checking them. DataDirSecret creates the directory, has MakeSecret write a key if
 * the file is missing, looks at the file's mode, then reads it through ReadSecretLines and tests
 * each line with IsKey. The first failing step ends the call with its reason in *error. Because
 * the file is made once and then reused, later starts get the same keys.
 */
#include "DataDirSecret.h"

#include "SecretFile.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryFile>

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMinKeyBytes = 16;
constexpr int kMaxKeyBytes = 256;

QString SystemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// A temporary file (mode 600) hard-linked into place: the file is whole or absent, and
// of two instances starting at once the second takes the first's key.
std::optional<QString> MakeSecret(const QString& path)
{
    // Eight 32-bit numbers are 32 random bytes, or 64 hex digits once encoded, well within what
    // IsKey accepts.
    std::array<quint32, 8> random{};
    QRandomGenerator::system()->fillRange(random.data(), random.size());
    const QByteArray key = QByteArray(reinterpret_cast<const char*>(random.data()), int(sizeof(random))).toHex() + '\n';
    // Made beside the target because a hard link cannot cross file systems. The destructor removes
    // only the temporary name; the linked file stays.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    // The data is synced before the link, so a crash cannot leave the final name on a half-written
    // key.
    if (!file.open() || file.write(key) != key.size() || !file.flush() || ::fsync(file.handle()) != 0)
        return QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
    // link() does not replace an existing name, so EEXIST means another instance's key is in
    // place, and that counts as success.
    if (::link(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0 &&
        errno != EEXIST)
        return QStringLiteral("cannot make %1: %2").arg(path, SystemError());
    return std::nullopt;
}

bool IsKey(const QByteArray& key)
{
    if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes)
        return false;
    for (const char c : key) {
        // Bytes from 0x80 up are refused whether char is signed (below '!') or unsigned (above
        // '~').
        if (c < '!' || c > '~')
            return false;
    }
    return true;
}

} // namespace

std::optional<QList<QByteArray>> DataDirSecret(const QString& dataDir, QString* error)
{
    const auto fail = [error](const QString& reason) {
        *error = reason;
        return std::nullopt;
    };
    if (!QDir().mkpath(dataDir))
        return fail(QStringLiteral("cannot create the data directory %1").arg(dataDir));
    const QString path = QDir(dataDir).absoluteFilePath(QStringLiteral("secret"));
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        if (errno != ENOENT)
            return fail(QStringLiteral("cannot read %1: %2").arg(path, SystemError()));
        if (const std::optional<QString> failure = MakeSecret(path))
            return fail(*failure);
        // Looks again because the mode test below needs the attributes of the file now in place,
        // which may be another instance's.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return fail(QStringLiteral("cannot read %1: %2").arg(path, SystemError()));
    }
    // The key signs every policy: whoever reads it can store anything.
    if (S_ISREG(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(QStringLiteral("%1 may be read or written by others than its owner (mode %2); chmod 600 it")
                        .arg(path)
                        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    QString why;
    std::optional<QList<QByteArray>> keys = zentorq::ReadSecretLines(path, &why);
    if (!keys)
        return fail(QStringLiteral("cannot read %1: %2").arg(path, why));
    if (keys->isEmpty() || keys->size() > kMaxSecretKeys)
        return fail(QStringLiteral("%1 must list from 1 to %2 keys, one a line").arg(path).arg(kMaxSecretKeys));
    for (int line = 0; line < keys->size(); ++line) {
        // The message gives the key's position among the non-empty lines, and never its text.
        if (!IsKey(keys->at(line)))
            return fail(QStringLiteral("key %1 of %2 is not %3 to %4 printable characters without spaces")
                            .arg(line + 1)
                            .arg(path)
                            .arg(kMinKeyBytes)
                            .arg(kMaxKeyBytes));
    }
    return keys;
}
