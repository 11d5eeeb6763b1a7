// The cases only a real S3 implementation shows, against Ceph RGW: its own
// size limit, credentials it refuses, RGW gone, RGW whose OSD is gone, and a
// file changed while it is posted. Each check asks RGW what it holds.

#include "InteropFixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <thread>

namespace zentorq::test {
namespace {

class RgwInteropTest : public InteropFixture<RgwPeer> {
protected:
    // pylo-store-service run to its end (a refused start), with the peer's options and `extra`.
    ProgramRun RunService(const QStringList& extra, const QByteArray& secret)
    {
        const QString secretFile = m_scratch.filePath(S("other-secret"));
        EXPECT_TRUE(WriteSecretFile(secretFile, secret));
        QList<QByteArray> arguments;
        for (const QString& argument : QStringList{S("--port"), S("0"), S("--token-file"), m_service.TokenFile(),
                                                   S("--data-dir"), m_scratch.filePath(S("refused-data"))} +
                                           m_peer.ServiceArguments(secretFile) + extra)
            arguments << argument.toUtf8();
        return SpawnProgram(QByteArrayLiteral(PYLO_STORE_SERVICE_BINARY), arguments, CleanEnvironment(), 60);
    }

    // For after the uploads' program has ended: RGW writes its log from a
    // thread of its own, so a request of the test's own is waited for first.
    void ExpectNothingStored()
    {
        EXPECT_EQ(CheckedObjects().size(), 0);
        ASSERT_TRUE(m_peer.LogCaughtUp());
        EXPECT_EQ(m_peer.StoredUploads(), 0) << m_peer.Log().toStdString();
    }
};

// The policy's content-length-range refuses the larger file before a byte
// reaches RGW; the file at the limit shows RGW takes the range as granted.
TEST_F(RgwInteropTest, AFilePastTheMaxSizeIsRefusedBeforeItIsSentAndNothingIsStored)
{
    constexpr qint64 kLimit = 10000;
    ServiceProcess limited;
    ASSERT_TRUE(StartService(limited, {S("--max-size"), QString::number(kLimit)}));
    const QString over = WriteFile(S("over.step"), kLimit + 1, 'o');
    const QString at = WriteFile(S("at.step"), kLimit, 'a');

    const ProgramRun refused = Pylo({S("upload"), over}, &limited);
    EXPECT_EQ(refused.exitCode, 1) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("the file is 10001 bytes; the store takes at most 10000 bytes"))
        << refused.err.toStdString();
    EXPECT_EQ(m_peer.Head(S("objects/") + Md5OfFile(over)).status, 404);
    ExpectNothingStored();

    // RGW holds the range to the byte.
    const ProgramRun taken = Pylo({S("upload"), at}, &limited);
    EXPECT_EQ(taken.exitCode, 0) << taken.err.toStdString();
    EXPECT_EQ(CheckedObjects().keys(), QList<QString>{S("objects/") + Md5OfFile(at)});
}

// Refused credentials: the start fails at once, saying so; started anyway
// (--skip-storage-check), an upload fails with the service's own message
// and nothing is stored. The instance logs RGW's request id.
TEST_F(RgwInteropTest, RefusedCredentialsStoreNothing)
{
    struct Case {
        const char* label;
        QStringList options;
        QByteArray secret;
    };
    const QByteArray wrongSecret = "wrong-" + m_peer.SecretKey().mid(6);
    for (const Case& c :
         {Case{"wrong secret", {}, wrongSecret},
          Case{"unknown access key", {S("--access-key-id"), S("NOSUCHKEY0123456789A")}, m_peer.SecretKey()}}) {
        SCOPED_TRACE(c.label);
        const ProgramRun start = RunService(c.options, c.secret);
        EXPECT_EQ(start.exitCode, 1) << start.out.toStdString();
        EXPECT_TRUE(start.err.contains("storage check failed: the storage refused our credentials (403 from "))
            << start.err.toStdString();

        ServiceProcess refused;
        ASSERT_TRUE(StartService(refused, c.options + QStringList{S("--skip-storage-check")}, c.secret));
        const QString file = WriteFile(S("part.step"), 5000, c.label[0]);
        const ProgramRun run = Pylo({S("upload"), file}, &refused);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("http code - 502") &&
                    run.err.contains("the service said: the storage refused our credentials"))
            << run.err.toStdString();
        EXPECT_EQ(m_peer.Head(S("objects/") + Md5OfFile(file)).status, 404);
        // RGW's own answer to a request signed so.
        EXPECT_EQ(m_peer.Head(S("objects/") + Md5OfFile(file), c.secret).status, c.options.isEmpty() ? 403 : 404);
        const QString log = QString::fromUtf8(refused.Stop().err);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("refused our credentials \\(403 from [^,]+, x-amz-request-id tx"))
                        .match(log)
                        .hasMatch())
            << log.toStdString();
    }
    ExpectNothingStored();
}

// --check-storage asks once and says what happened; a missing bucket is never "not stored".
TEST_F(RgwInteropTest, TheStorageCheckSaysWhatHappened)
{
    const ProgramRun passed = RunService({S("--check-storage")}, m_peer.SecretKey());
    EXPECT_EQ(passed.exitCode, 0) << passed.err.toStdString();
    EXPECT_TRUE(passed.out.startsWith("storage check passed: bucket " + m_peer.Bucket())) << passed.out.toStdString();

    const QStringList noBucket{S("--bucket"), S("nosuchbucket")};
    const ProgramRun missing = RunService(noBucket + QStringList{S("--check-storage")}, m_peer.SecretKey());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains("storage check failed: the storage has no bucket \"nosuchbucket\""))
        << missing.err.toStdString();
    ServiceProcess bucketless;
    ASSERT_TRUE(StartService(bucketless, noBucket + QStringList{S("--skip-storage-check")}));
    const ProgramRun lookUp = Pylo({S("object-key"), S("0123456789abcdef0123456789abcdef")}, &bucketless);
    EXPECT_EQ(lookUp.exitCode, 1) << lookUp.out.toStdString();
    EXPECT_TRUE(lookUp.err.contains("the service said: storage unavailable: the storage has no bucket"))
        << lookUp.err.toStdString();

    m_peer.StopRgw();
    const ProgramRun gone = RunService({}, m_peer.SecretKey());
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_TRUE(gone.err.contains("storage check failed: cannot connect to 127.0.0.1:")) << gone.err.toStdString();
}

TEST_F(RgwInteropTest, RgwStoppedFailsAtOnce)
{
    const QString file = WriteFile(S("part.step"), 5000);
    m_peer.StopRgw();
    QElapsedTimer clock;
    clock.start();
    const ProgramRun run = Pylo({S("upload"), file});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    EXPECT_LT(clock.elapsed(), 10000) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("the service said: storage unavailable: cannot connect to 127.0.0.1:"))
        << run.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(m_service.Stop().err).contains(S("cannot connect to")));
}

TEST_F(RgwInteropTest, RgwWithoutItsOsdFailsWithinTheStorageTimeOut)
{
    const QString file = WriteFile(S("part.step"), 5000);
    m_peer.StopOsd();
    m_peer.requestLimit = std::chrono::seconds(2);
    EXPECT_EQ(m_peer.Head(S("objects/") + Md5OfFile(file)).status, 0) << "RGW answered without its OSD";
    QElapsedTimer clock;
    clock.start();
    const ProgramRun run = Pylo({S("upload"), file});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    RecordProperty("upload_ms", int(clock.elapsed()));
    // One storage time-out (5 s by default): the retries are answered at once.
    EXPECT_LT(clock.elapsed(), 9000) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("the service said: storage unavailable: no answer from 127.0.0.1:"))
        << run.err.toStdString();
    EXPECT_TRUE(QString::fromUtf8(m_service.Stop().err).contains(S("no answer from")));
}

// The file changes after it was hashed, while it is posted: RGW stores
// whatever bytes arrive, so the client must not let them arrive whole.
TEST_F(RgwInteropTest, AFileChangedDuringItsUploadLeavesNothingThatDiffersFromItsKey)
{
    constexpr qint64 kSize = qint64(128) << 20;
    const QString file = WriteFile(S("large.step"), kSize);
    QProcess pylo;
    pylo.setProcessEnvironment(Environment());
    pylo.start(QStringLiteral(PYLO_STORE_BINARY), {S("--endpoint"), m_service.Endpoint(), S("upload"), file});
    // The file is hashed first: a bound for that, not for the log.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.CountRequests(S("POST /api/stores/post_policy ")) > 0; },
                                Scaled(60000)));
    // Flip a block near the end again and again until the upload is over.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        QFile target(file);
        if (!target.open(QIODevice::ReadWrite))
            return;
        for (char fill = 'x'; !done; fill = fill == 'x' ? 'y' : 'x') {
            target.seek(kSize - (1 << 20));
            target.write(QByteArray(1 << 20, fill));
            target.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool finished = pylo.waitForFinished(Scaled(120000));
    done = true;
    writer.join();
    ASSERT_TRUE(finished);
    const QByteArray err = pylo.readAllStandardError();
    EXPECT_EQ(pylo.exitCode(), 1) << err.toStdString();
    EXPECT_TRUE(err.contains("the file changed while it was being uploaded")) << err.toStdString();
    ExpectNothingStored();
}

} // namespace
} // namespace zentorq::test
