// Two service instances, A and B, with a third one, S, as their storage: what
// is uploaded through one is found by the other and never sent twice, since
// neither keeps anything of its own.

#include "support/ProgramTest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>

namespace zentorq::test {
namespace {

// Shorthand for UTF-8 literals; not to be confused with the S of the comments, which is m_service.
QString S(const char* text) { return QString::fromUtf8(text); }

// Log lines of S's stored uploads and of an instance's policies.
const QString kStoragePost = QStringLiteral("POST /storage/pylo 204 ");
const QString kPolicy = QStringLiteral("POST /api/stores/post_policy ");

// Skipping empty parts drops the piece after the final newline: "a\nb\n" gives two lines, not
// three.
QStringList Lines(const QByteArray& text)
{
    return QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class SharedStorageTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.isValid());
        const QString secretFile = m_scratch.filePath(S("secret"));
        ASSERT_TRUE(WriteSecretFile(secretFile, "shared-secret-4Hq8Zk2Lw6Nx0Rv3Tb7Yc1Md5Fp9Js"));
        // S keeps the objects and checks every signature (no --public-read).
        ASSERT_TRUE(m_service.Start({S("--secret-key-file"), secretFile}));
        QString storage = m_service.Endpoint();
        storage.replace(storage.lastIndexOf(S("/api")), 4, S("/storage"));
        // A and B sign with S's key id and secret, and take the same token, as behind a load balancer.
        for (ServiceProcess* front : {&m_a, &m_b}) {
            ASSERT_TRUE(front->Start({S("--storage-endpoint"), storage, S("--secret-key-file"), secretFile},
                                     m_service.Token()));
        }
    }

    // Each call is a client run of its own; only the endpoint, placed ahead of the subcommand,
    // decides which front it uses.
    ProgramRun Through(ServiceProcess& front, const QStringList& arguments)
    {
        return RunWith(QStringList{S("--endpoint"), front.Endpoint()} + arguments, Environment());
    }

    // S files an object under its MD5, so a test can hash the stored file and compare the result
    // with its name.
    QString StoredObject(const QString& md5) const { return QDir(m_service.DataDir()).filePath(S("objects/") + md5); }

    // Uploads S took in and logged so far.
    int StoragePosts() { return m_service.CountRequests(kStoragePost); }

    ServiceProcess m_a;
    ServiceProcess m_b;
};

TEST_F(SharedStorageTest, UploadedThroughOneIsFoundByTheOtherAndNotSentAgain)
{
    const QString file = WriteFile(S("bracket.step"), 300 * 1024 + 5);
    const QString md5 = Md5OfFile(file);
    const QString key = S("objects/") + md5;
    {
        SCOPED_TRACE("through A: the file goes to S");
        const ProgramRun run = Through(m_a, {S("upload"), file});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.out), QStringLiteral("%1: %2 (uploaded)\n").arg(file, key));
        EXPECT_TRUE(m_service.AwaitRequests(kStoragePost, 1));
        EXPECT_EQ(Md5OfFile(StoredObject(md5)), md5);
        for (ServiceProcess* front : {&m_a, &m_b})
            EXPECT_FALSE(QFileInfo::exists(QDir(front->DataDir()).filePath(key)));
    }
    const qint64 storedAt = QFileInfo(StoredObject(md5)).lastModified().toMSecsSinceEpoch();
    // S's answers to signed HEADs of the object that it holds. A's upload
    // asked S about it only before posting it (a 404), and the post is in the
    // log already: nothing of A's can still add to this count.
    const QString found = S("HEAD /storage/pylo/") + key + S(" 200 ");
    const int foundBefore = m_service.CountRequests(found);
    {
        SCOPED_TRACE("through B: B asks S, which holds it; nothing is posted");
        const ProgramRun run = Through(m_b, {S("upload"), file});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.out), QStringLiteral("%1: %2 (already stored; nothing sent)\n").arg(file, key));
        EXPECT_TRUE(m_service.AwaitRequests(found, foundBefore + 1));
        EXPECT_EQ(QFileInfo(StoredObject(md5)).lastModified().toMSecsSinceEpoch(), storedAt);
    }
    for (ServiceProcess* front : {&m_a, &m_b}) {
        SCOPED_TRACE(front == &m_a ? "object-key through A" : "object-key through B");
        const ProgramRun run = Through(*front, {S("object-key"), md5});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.out), key + QLatin1Char('\n'));
    }
    // Stopped, B and S have written their whole logs: a policy or a post that
    // B's upload had wrongly asked for would be there now.
    m_b.Stop();
    m_service.Stop();
    EXPECT_EQ(m_b.CountRequests(kPolicy), 0) << m_b.RequestLog().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(StoragePosts(), 1) << m_service.RequestLog().join(QLatin1Char('\n')).toStdString();
}

// Several files in flight through each instance in turn: each file is posted
// to S once, whichever instance it went through first.
TEST_F(SharedStorageTest, ConcurrentUploadsThroughBothPostEachFileOnce)
{
    std::array<QString, 8> files;
    for (size_t i = 0; i < files.size(); ++i)
        files[i] = WriteFile(QStringLiteral("part%1.step").arg(i), 20000 + qint64(i) * 4099, char('a' + i));
    QStringList firstHalf, all;
    for (size_t i = 0; i < files.size(); ++i) {
        all << files[i];
        if (i < files.size() / 2)
            firstHalf << files[i];
    }
    auto outcomes = [](const ProgramRun& run) {
        QStringList found;
        for (const QString& line : Lines(run.out))
            found << (line.endsWith(S("(uploaded)"))      ? S("uploaded")
                      : line.endsWith(S("nothing sent)")) ? S("stored")
                                                          : line);
        return found;
    };
    const QStringList uploaded{S("uploaded"), S("uploaded"), S("uploaded"), S("uploaded")};
    const QStringList stored{S("stored"), S("stored"), S("stored"), S("stored")};

    const ProgramRun throughA = Through(m_a, QStringList{S("upload"), S("--jobs"), S("4")} + firstHalf);
    EXPECT_EQ(throughA.exitCode, 0) << throughA.err.toStdString();
    EXPECT_EQ(outcomes(throughA), uploaded);

    const ProgramRun throughB = Through(m_b, QStringList{S("upload"), S("--jobs"), S("4")} + all);
    EXPECT_EQ(throughB.exitCode, 0) << throughB.err.toStdString();
    EXPECT_EQ(outcomes(throughB), stored + uploaded);

    const ProgramRun again = Through(m_a, QStringList{S("upload"), S("--jobs"), S("4")} + all);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(outcomes(again), stored + stored);

    EXPECT_TRUE(m_service.AwaitRequests(kStoragePost, int(files.size())));
    // Stopped, S has written its whole log: a second post of any file would be there now.
    m_service.Stop();
    EXPECT_EQ(StoragePosts(), int(files.size())) << m_service.RequestLog().join(QLatin1Char('\n')).toStdString();
    for (const QString& file : files)
        EXPECT_EQ(Md5OfFile(StoredObject(Md5OfFile(file))), Md5OfFile(file)) << file.toStdString();
}

// With S gone, neither instance may take a file for new: the look-up fails,
// and so does the upload, with nothing sent.
TEST_F(SharedStorageTest, StoreDownFailsTheLookUpNeverNotStored)
{
    const QString file = WriteFile(S("stored.step"), 4000);
    const QString md5 = Md5OfFile(file);
    ASSERT_EQ(Through(m_a, {S("upload"), file}).exitCode, 0);
    const QString other = WriteFile(S("new.step"), 5000, 'n');
    // A logs from a thread of its own, a little after it answered: the one
    // policy of that upload is waited for, not read at once.
    ASSERT_TRUE(m_a.AwaitRequests(kPolicy, 1));
    m_service.Stop();
    for (ServiceProcess* front : {&m_a, &m_b}) {
        const bool first = front == &m_a;
        for (const QStringList& arguments :
             {QStringList{S("object-key"), md5}, QStringList{S("upload"), S("--retries"), S("0"), file, other}}) {
            SCOPED_TRACE((first ? "through A: " : "through B: ") + arguments.join(QLatin1Char(' ')).toStdString());
            const ProgramRun run = Through(*front, arguments);
            EXPECT_EQ(run.exitCode, 1) << run.out.toStdString();
            EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
            EXPECT_TRUE(run.err.contains("http code - 502")) << run.err.toStdString();
        }
        // Stopped, the instance has written its whole log: a policy asked
        // for after a failed look-up would be there now.
        front->Stop();
        EXPECT_EQ(front->CountRequests(S("GET /api/stores/object_key 502 ")), 3)
            << front->RequestLog().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(front->CountRequests(kPolicy), first ? 1 : 0)
            << front->RequestLog().join(QLatin1Char('\n')).toStdString();
    }
}

} // namespace
} // namespace zentorq::test
