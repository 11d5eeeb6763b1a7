// pylo-store and pylo-store-service against s3rver, an S3 emulator from npm
// (pinned in package.json, installed by scripts/test): the service hands out
// policies for s3rver and asks it what it holds; the file goes to s3rver.

#include "support/ProgramTest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace zentorq::test {
namespace {

constexpr int kStartLimitMs = 20000;
constexpr int kLogLimitMs = 5000;
const char kBucket[] = "pylo";
// s3rver's own credentials: it checks the signature of the service's HEAD
// (not of POST uploads), so the service's signing meets a verifier of its own.
const char kAccessKeyId[] = "S3RVER";
const char kSecretKey[] = "S3RVER";

QString S(const char* text) { return QString::fromUtf8(text); }

// s3rver on 127.0.0.1 and a free port, with an empty directory and the bucket
// created at start. Its log tells what it stored.
class S3rverProcess {
public:
    ~S3rverProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    // False (with a test failure saying what to do) when it does not come up.
    bool Start()
    {
        const QString program = QStringLiteral(S3RVER_BINARY);
        if (!QFileInfo(program).isExecutable()) {
            ADD_FAILURE() << "s3rver is not installed at " << program.toStdString()
                          << ": run ./scripts/test, or `npm ci` in tests/interop";
            return false;
        }
        if (!m_dir.isValid()) {
            ADD_FAILURE() << "no temporary directory for s3rver";
            return false;
        }
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, {QStringLiteral("--address"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                  QStringLiteral("0"), QStringLiteral("--directory"), m_dir.path(),
                                  QStringLiteral("--configure-bucket"), S(kBucket)});
        const QRegularExpression listening(QStringLiteral("S3rver listening on 127\\.0\\.0\\.1:(\\d+)"));
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kStartLimitMs && m_process.state() != QProcess::NotRunning) {
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_log));
            if (match.hasMatch()) {
                m_endpoint = QStringLiteral("http://127.0.0.1:") + match.captured(1);
                return true;
            }
            m_process.waitForReadyRead(100);
            m_log += m_process.readAll();
        }
        m_log += m_process.readAll();
        ADD_FAILURE() << "s3rver did not start (" << m_process.errorString().toStdString()
                      << "; is Node installed? run ./scripts/test): " << m_log.toStdString();
        return false;
    }

    QString Endpoint() const { return m_endpoint; }
    // Where s3rver keeps the bytes of an object.
    QString ObjectFile(const QString& key) const
    {
        return QDir(m_dir.path()).filePath(S(kBucket) + QLatin1Char('/') + key + QStringLiteral("._S3rver_object"));
    }
    // How often its log says it stored the key so far.
    int StoredCount(const QString& key)
    {
        m_process.waitForReadyRead(0);
        m_log += m_process.readAll();
        return QString::fromUtf8(m_log).count(QStringLiteral("Stored object \"%1\"").arg(key));
    }
    QByteArray Log() const { return m_log; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_endpoint;
    QByteArray m_log;
};

class S3rverInteropTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.isValid());
        ASSERT_TRUE(m_s3rver.Start());
        const QString secretFile = m_service.WriteSecretFile(QStringLiteral("secret"), kSecretKey);
        ASSERT_FALSE(secretFile.isEmpty());
        ASSERT_TRUE(m_service.Start({QStringLiteral("--storage-endpoint"), m_s3rver.Endpoint(),
                                     QStringLiteral("--bucket"), S(kBucket), QStringLiteral("--access-key-id"),
                                     S(kAccessKeyId), QStringLiteral("--secret-key-file"), secretFile}));
    }

    // pylo-store against the service, spawned as a program.
    ProgramRun Pylo(const QStringList& arguments)
    {
        return RunMeasured(QStringList{QStringLiteral("--endpoint"), m_service.Endpoint()} + arguments, Environment());
    }

    static QByteArray Bytes(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    S3rverProcess m_s3rver;
};

TEST_F(S3rverInteropTest, UploadReuploadAndObjectKeyGoThroughTheStorage)
{
    const QString file = WriteFile(QStringLiteral("bracket.step"), 700 * 1024 + 17);
    const QString md5 = Md5OfFile(file);
    const QString key = QStringLiteral("objects/") + md5;
    const QString stored = m_s3rver.ObjectFile(key);
    const std::string uploaded = QStringLiteral("%1: %2 (uploaded)\n").arg(file, key).toStdString();
    const std::string skipped = QStringLiteral("%1: %2 (already stored; nothing sent)\n").arg(file, key).toStdString();

    {
        SCOPED_TRACE("first upload: the file reaches s3rver");
        const ProgramRun run = Pylo({S("upload"), file});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), uploaded);
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_s3rver.StoredCount(key) == 1; }, kLogLimitMs))
            << m_s3rver.Log().toStdString();
        ASSERT_TRUE(QFileInfo::exists(stored)) << stored.toStdString();
        EXPECT_EQ(Bytes(stored), Bytes(file));
        EXPECT_EQ(Md5OfFile(stored), md5);
        // The storage holds it, not the service's own directory.
        EXPECT_FALSE(QFileInfo::exists(QDir(m_service.DataDir()).filePath(key)));
    }

    const QDateTime storedAt = QFileInfo(stored).lastModified();
    {
        SCOPED_TRACE("second upload: the service asks s3rver, nothing is posted");
        const ProgramRun run = Pylo({S("upload"), file});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), skipped);
        EXPECT_EQ(m_s3rver.StoredCount(key), 1) << m_s3rver.Log().toStdString();
        EXPECT_EQ(QFileInfo(stored).lastModified().toMSecsSinceEpoch(), storedAt.toMSecsSinceEpoch());
    }

    struct LookUp {
        const char* label;
        QStringList options;
        QString md5;
        QString expected;
    };
    const QString unknown = QStringLiteral("0123456789abcdef0123456789abcdef");
    for (const LookUp& c : {LookUp{"stored", {}, md5, key + QLatin1Char('\n')},
                            LookUp{"stored, blocking form", {S("--sync")}, md5, key + QLatin1Char('\n')},
                            LookUp{"not stored", {}, unknown, QStringLiteral("\n")}}) {
        SCOPED_TRACE(c.label);
        const ProgramRun run = Pylo(c.options + QStringList{S("object-key"), c.md5});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out.toStdString(), c.expected.toStdString()) << run.err.toStdString();
    }
}

} // namespace
} // namespace zentorq::test
