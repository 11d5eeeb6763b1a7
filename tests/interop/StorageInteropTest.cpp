// The cases that read the same against every storage peer (s3rver, Ceph RGW):
// the programs against the service with the peer as its storage, each check
// asking the peer itself what it holds.

#include "InteropFixture.h"

#include <QFileInfo>

namespace zentorq::test {
namespace {

// Adds nothing to InteropFixture; it only gives the typed suite a class to instantiate. Since the
// base depends on Peer, its members are not found by plain name, which is why the cases reach them
// through this->.
template <typename Peer>
class StorageInteropTest : public InteropFixture<Peer> {};

// gtest calls GetName for each type in Peers and puts the result in the test's name, so a failure
// shows the peer's kName and not a bare index. The index argument is therefore ignored.
struct PeerNames {
    template <typename Peer>
    static std::string GetName(int)
    {
        return Peer::kName;
    }
};
using Peers = ::testing::Types<S3rverPeer, RgwPeer>;
TYPED_TEST_SUITE(StorageInteropTest, Peers, PeerNames);

TYPED_TEST(StorageInteropTest, UploadReuploadAndObjectKeyGoThroughTheStorage)
{
    // 700 * 1024 + 17 is 716817 bytes, below the 1 << 20 (1048576) that the Get below keeps. The
    // whole body is thus held and can be compared with the file; a file over that limit would come
    // back cut.
    const QString file = this->WriteFile(S("bracket.step"), 700 * 1024 + 17);
    const QString md5 = this->Md5OfFile(file);
    const QString key = S("objects/") + md5;
    const std::string uploaded = QStringLiteral("%1: %2 (uploaded)\n").arg(file, key).toStdString();
    const std::string skipped = QStringLiteral("%1: %2 (already stored; nothing sent)\n").arg(file, key).toStdString();

    {
        SCOPED_TRACE("first upload: the file reaches the storage");
        const ProgramRun run = this->Pylo({S("upload"), file});
        // Fatal, unlike most checks here: without a first upload, the object that the rest of the
        // case reads would not exist.
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), uploaded);
        EXPECT_TRUE(this->WaitStoredUploads(1)) << this->m_peer.Log().toStdString();
        const StoredObject got = this->m_peer.Get(key, 1 << 20);
        ASSERT_EQ(got.status, 200) << got.error.toStdString();
        EXPECT_TRUE(got.body == this->Bytes(file));
        // Two separate proofs: md5 is hashed from the bytes the GET received, etag is what the
        // storage itself reports for the object.
        EXPECT_EQ(QString::fromLatin1(got.md5), md5);
        EXPECT_EQ(QString::fromLatin1(got.etag), md5);
        // The storage holds it, not the service's own directory.
        EXPECT_EQ(this->FilesIn(this->m_service.DataDir()), this->OnlyItsLock(this->m_service.DataDir()));
    }

    // Taken before the second upload, to show afterwards that the object was not written again.
    // The emptiness check matters because two missing headers would compare equal. Last-Modified
    // counts whole seconds, so a rewrite within the same second shows only in the upload count.
    const QByteArray storedAt = this->m_peer.Head(key).modified;
    EXPECT_FALSE(storedAt.isEmpty());
    {
        SCOPED_TRACE("second upload: the service asks the storage, nothing is posted");
        const ProgramRun run = this->Pylo({S("upload"), file});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), skipped);
        // A request of the test's own is logged after the run: a second post, made before the run ended, is
        // in the log by then.
        ASSERT_TRUE(this->m_peer.LogCaughtUp());
        EXPECT_EQ(this->m_peer.StoredUploads(), 1) << this->m_peer.Log().toStdString();
        EXPECT_EQ(this->m_peer.Head(key).modified, storedAt);
    }

    struct LookUp {
        const char* label;
        QStringList options;
        QString md5;
        QString expected;
    };
    // Well-formed as an MD5 but belonging to no file stored here. The program is expected to
    // answer with an empty line and exit code 0, so "not stored" is an answer and not a failure.
    const QString unknown = QStringLiteral("0123456789abcdef0123456789abcdef");
    for (const LookUp& c : {LookUp{"stored", {}, md5, key + QLatin1Char('\n')},
                            LookUp{"stored, blocking form", {S("--sync")}, md5, key + QLatin1Char('\n')},
                            LookUp{"not stored", {}, unknown, QStringLiteral("\n")}}) {
        SCOPED_TRACE(c.label);
        // The options go before the command word, so the blocking form runs as "--sync object-key
        // MD5".
        const ProgramRun run = this->Pylo(c.options + QStringList{S("object-key"), c.md5});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), c.expected.toStdString()) << run.err.toStdString();
    }
}

// Two instances on one storage, as behind a balancer: each finds what the other stored.
TYPED_TEST(StorageInteropTest, TwoInstancesFindEachOthersUploads)
{
    ServiceProcess other;
    ASSERT_TRUE(this->StartService(other));
    // The two files differ in size, so their contents and MD5s differ and they take two separate
    // keys. With equal contents the second upload would be skipped and the count would stop at 1.
    const QString first = this->WriteFile(S("first.step"), 40 * 1024, 'f');
    const QString second = this->WriteFile(S("second.step"), 50 * 1024, 's');
    ASSERT_EQ(this->Pylo({S("upload"), first}).exitCode, 0);
    ASSERT_EQ(this->Pylo({S("upload"), second}, &other).exitCode, 0);
    ASSERT_TRUE(this->WaitStoredUploads(2)) << this->m_peer.Log().toStdString();

    // Both files go through each instance in turn, so each is asked about the file it did not
    // store itself. A count of 2 in the output means that neither file was sent.
    for (ServiceProcess* through : {&this->m_service, &other}) {
        const ProgramRun run = this->Pylo({S("upload"), first, second}, through);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.out).count(S("(already stored; nothing sent)")), 2) << run.out.toStdString();
    }
    // A request of the test's own is logged after the runs: a post either made would be in the log by then.
    ASSERT_TRUE(this->m_peer.LogCaughtUp());
    EXPECT_EQ(this->m_peer.StoredUploads(), 2) << this->m_peer.Log().toStdString();
    // The sets must be equal, so an extra object in the bucket fails the case just as a missing
    // one does.
    const QMap<QString, QByteArray> objects = this->CheckedObjects();
    EXPECT_EQ(QSet<QString>(objects.keyBegin(), objects.keyEnd()),
              (QSet<QString>{S("objects/") + this->Md5OfFile(first), S("objects/") + this->Md5OfFile(second)}));
}

TYPED_TEST(StorageInteropTest, AFewHundredFilesWithEightJobs)
{
    constexpr int kFiles = 300;
    QStringList files;
    QSet<QString> keys;
    for (int i = 0; i < kFiles; ++i) {
        // Sizes run from 1000 to 1000 + 37 * 299 = 12063 bytes and none repeats. The letter does
        // repeat, every 26 files: part-0 and part-26 both get 'a', but with 1000 and 1962 bytes.
        files << this->WriteFile(QStringLiteral("part-%1.step").arg(i), 1000 + 37 * i, char('a' + i % 26));
        keys << S("objects/") + this->Md5OfFile(files.last());
    }
    // The set drops duplicates, so 300 keys prove 300 different contents. Two equal files would
    // share a key and make the upload counts below wrong.
    ASSERT_EQ(keys.size(), kFiles);
    const ProgramRun run = this->Pylo(QStringList{S("upload"), S("--jobs"), S("8")} + files);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(run.out).count(S("(uploaded)")), kFiles);
    EXPECT_TRUE(this->WaitStoredUploads(kFiles)) << this->m_peer.StoredUploads();
    const QMap<QString, QByteArray> objects = this->CheckedObjects();
    EXPECT_EQ(QSet<QString>(objects.keyBegin(), objects.keyEnd()), keys);
}

TYPED_TEST(StorageInteropTest, A256MiBFile)
{
    // 256 << 20 is 268435456 bytes.
    constexpr qint64 kSize = qint64(256) << 20;
    const QString file = this->WriteFile(S("large.step"), kSize);
    const QString key = S("objects/") + this->Md5OfFile(file);
    const ProgramRun run = this->Pylo({S("upload"), file});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The HEAD gives size and ETag without moving the body. Putting "objects/" before the ETag
    // lets it be compared with key, so the large file is hashed only once.
    const StoredObject head = this->m_peer.Head(key);
    EXPECT_EQ(head.status, 200) << head.error.toStdString();
    EXPECT_EQ(head.size, kSize);
    EXPECT_EQ(S("objects/") + QString::fromLatin1(head.etag), key);
    // keepBytes stays at its default of 0: the bytes are hashed and counted as they arrive and
    // none are kept in memory, so got.body cannot be compared here.
    const StoredObject got = this->m_peer.Get(key);
    EXPECT_EQ(got.size, kSize);
    EXPECT_EQ(S("objects/") + QString::fromLatin1(got.md5), key);
    EXPECT_TRUE(this->WaitStoredUploads(1));
}

} // namespace
} // namespace zentorq::test
