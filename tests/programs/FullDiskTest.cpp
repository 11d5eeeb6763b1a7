// A full disk under the service's own storage: the write's ENOSPC is logged,
// answered 507 InsufficientStorage, and the CLI says so once without sending
// the file again. The data directory is a small tmpfs in a mount namespace of
// the service's own (unshare -Urm), which needs no privileges.

#include "support/ServiceProcess.h"
#include "support/Spawn.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace zentorq::test {
namespace {

QString WriteFile(const QTemporaryDir& dir, const QString& name, int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((unsigned(i) * 2654435761u) >> 24);
    QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == size);
    return path;
}

TEST(FullDiskTest, NoRoomIsLoggedAnsweredAndSaidOnce)
{
    if (SpawnProgram("/usr/bin/unshare", {"-Urm", "true"}, CleanEnvironment(), 10).exitCode != 0)
        GTEST_SKIP() << "unshare -Urm is not allowed here";
    ServiceProcess service;
    ASSERT_TRUE(QDir().mkpath(service.DataDir()));
    service.SetLauncher({QStringLiteral("/usr/bin/unshare"), QStringLiteral("-Urm"), QStringLiteral("/bin/sh"),
                         QStringLiteral("-c"), QStringLiteral("mount -t tmpfs -o size=2m tmpfs \"$0\" && exec \"$@\""),
                         service.DataDir()});
    ASSERT_TRUE(service.Start());

    QTemporaryDir scratch;
    const QString large = WriteFile(scratch, QStringLiteral("large.bin"), 4 << 20);
    const ProgramRun run =
        SpawnProgram(PYLO_STORE_BINARY,
                     {"--endpoint", service.Endpoint().toUtf8(), "--token-file", QFile::encodeName(service.TokenFile()),
                      "upload", "--retries", "2", QFile::encodeName(large)},
                     CleanEnvironment(), 60);
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_EQ(run.err.count("the storage has no room for the file"), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("the storage has no room for the file: HTTP 507 InsufficientStorage: "))
        << run.err.toStdString();
    // The failure is logged before the 507 is answered, so before its request line.
    ASSERT_TRUE(service.AwaitRequests(QStringLiteral("POST /storage/pylo 507 "), 1));
    const QByteArray md5 = [&] {
        QFile file(large);
        file.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex();
    }();
    EXPECT_EQ(service.CountRequests(QStringLiteral("storage: writing objects/%1 failed: No space left on device")
                                        .arg(QString::fromLatin1(md5))),
              1);

    // The cut-off upload left nothing behind: a small file still fits.
    const QString small = WriteFile(scratch, QStringLiteral("small.bin"), 100 * 1024);
    const ProgramRun after = SpawnProgram(PYLO_STORE_BINARY,
                                          {"--endpoint", service.Endpoint().toUtf8(), "--token-file",
                                           QFile::encodeName(service.TokenFile()), "upload", QFile::encodeName(small)},
                                          CleanEnvironment(), 60);
    EXPECT_EQ(after.exitCode, 0) << after.err.toStdString();
    // Stopped, the service has written its whole log: the large file was
    // posted once, then the small one.
    service.Stop();
    EXPECT_EQ(service.CountRequests(QStringLiteral("POST /storage/")), 2)
        << service.RequestLog().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(service.CountRequests(QStringLiteral("POST /storage/pylo 507 ")), 1);
}

} // namespace
} // namespace zentorq::test
