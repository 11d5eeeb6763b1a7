#pragma once

#include "RgwPeer.h"
#include "S3rverPeer.h"

#include "support/ProgramTest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

namespace zentorq::test {

inline QString S(const char* text) { return QString::fromUtf8(text); }

// pylo-store and pylo-store-service against a storage peer: the service
// hands out policies for the peer and asks it what it holds; files go to it.
template <typename Peer>
class InteropFixture : public ProgramTest {
protected:
    static constexpr int kLogLimitMs = 10000;

    void SetUp() override
    {
        if constexpr (std::is_same_v<Peer, RgwPeer>) {
            if (RgwPeer::Skipped())
                GTEST_SKIP() << "ZENTORQ_SKIP_CEPH=1";
        }
        ASSERT_TRUE(m_scratch.isValid());
        ASSERT_TRUE(m_peer.Start());
        ASSERT_TRUE(StartService(m_service));
    }

    // A service instance on the peer, with `extra` after the storage options.
    bool StartService(ServiceProcess& service, const QStringList& extra = {}, const QByteArray& secret = {},
                      const QString& token = {})
    {
        const QString secretFile =
            service.WriteSecretFile(QStringLiteral("secret"), secret.isEmpty() ? m_peer.SecretKey() : secret);
        return !secretFile.isEmpty() &&
               service.Start(m_peer.ServiceArguments(secretFile) + extra,
                             token.isEmpty() ? (&service == &m_service ? QString() : m_service.Token()) : token);
    }

    // pylo-store against a service instance (the first by default).
    ProgramRun Pylo(const QStringList& arguments, ServiceProcess* service = nullptr)
    {
        return RunMeasured(QStringList{S("--endpoint"), (service ? service : &m_service)->Endpoint()} + arguments,
                           Environment());
    }

    static QByteArray Bytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Waits until the peer's log shows `count` stored uploads, then for a
    // request of the test's own to be logged after them; false when there are
    // fewer or more. For after the uploads' program has ended.
    bool WaitStoredUploads(int count)
    {
        return QTest::qWaitFor([&] { return m_peer.StoredUploads() >= count; }, Scaled(kLogLimitMs)) &&
               m_peer.LogCaughtUp() && m_peer.StoredUploads() == count;
    }

    // Every object in the bucket: its key, checked against what its bytes are.
    // A failure for each object whose ETag or bytes differ from its key.
    QMap<QString, QByteArray> CheckedObjects()
    {
        QList<QPair<QString, QByteArray>> listed;
        QString error;
        EXPECT_TRUE(m_peer.List(&listed, &error)) << error.toStdString();
        QMap<QString, QByteArray> objects;
        for (const auto& [key, etag] : listed) {
            EXPECT_FALSE(objects.contains(key)) << "listed twice: " << key.toStdString();
            objects.insert(key, etag);
            const StoredObject got = m_peer.Get(key);
            EXPECT_EQ(got.status, 200) << key.toStdString() << ' ' << got.error.toStdString();
            EXPECT_EQ(S("objects/") + QString::fromLatin1(got.md5), key) << "bytes that differ from the key";
            EXPECT_EQ(QString::fromLatin1(etag), key.mid(8)) << "ETag that differs from the key";
        }
        return objects;
    }

    // Files left in a service's data directory (it keeps nothing of its own
    // with a storage endpoint, not even a temporary file).
    static QStringList FilesIn(const QString& dir)
    {
        QStringList files;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }

    // What FilesIn finds there then: the lock that keeps the directory one instance's.
    static QStringList OnlyItsLock(const QString& dir) { return {QDir(dir).filePath(QStringLiteral("lock"))}; }

    Peer m_peer;
};

} // namespace zentorq::test
