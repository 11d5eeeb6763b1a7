// pylo-store against a store service this test did not start: on Windows, the
// Linux pylo-store-service that scripts/test-windows runs on loopback, named by
// ZENTORQ_TEST_SERVICE_ENDPOINT, _TOKEN_FILE and _DATA_DIR (its data directory,
// seen through Wine's drive Z:). A relay of the test's own stands between the
// program and the store where a case needs a say in the exchange.

#include "support/CleanEnvironment.h"
#include "support/FileContent.h"
#include "support/SettledFiles.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include "support/PseudoConsole.h"

#include <windows.h>
#endif

namespace zentorq::test {
namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

constexpr int kRunLimitMs = 120000;
// A request head larger than this is no request of pylo-store's.
constexpr int kMaxHeadBytes = 64 * 1024;

QString Setting(const char* name) { return qEnvironmentVariable(name); }

struct Outcome {
    int exitCode = -1;
    std::string out; // UTF-8
    std::string err;
};

// Forwards every connection to the store, byte for byte, once it has let the
// case act: the first `refused` connections are answered 503 instead, and
// beforeFirstRequest runs when the first request that is let through arrives.
class Relay : public QObject {
public:
    Relay(const QUrl& store, int refused, std::function<void()> beforeFirstRequest = {})
        : m_store(store), m_refused(refused), m_beforeFirstRequest(std::move(beforeFirstRequest))
    {
        connect(&m_server, &QTcpServer::newConnection, this, &Relay::Accept);
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost)) << m_server.errorString().toStdString();
    }

    // The store's address with the relay's port.
    QString Endpoint() const
    {
        QUrl url = m_store;
        url.setPort(m_server.serverPort());
        return url.toString();
    }
    int Connections() const { return m_connections; }

private:
    void Accept()
    {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            client->setParent(this);
            if (m_connections++ < m_refused)
                Refuse(client);
            else
                Forward(client);
        }
    }

    // Reads the request's head, then answers that the store is busy.
    static void Refuse(QTcpSocket* client)
    {
        auto head = std::make_shared<QByteArray>();
        connect(client, &QTcpSocket::readyRead, client, [client, head] {
            *head += client->readAll();
            if (!head->contains("\r\n\r\n") && head->size() < kMaxHeadBytes)
                return;
            client->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
        });
    }

    void Forward(QTcpSocket* client)
    {
        auto* store = new QTcpSocket(client);
        auto pending = std::make_shared<QByteArray>(); // from the client, until the store is connected
        connect(client, &QTcpSocket::readyRead, store, [this, client, store, pending] {
            if (m_beforeFirstRequest) {
                std::function<void()> act = std::move(m_beforeFirstRequest);
                m_beforeFirstRequest = nullptr;
                act();
            }
            if (store->state() == QAbstractSocket::ConnectedState)
                store->write(client->readAll());
            else
                *pending += client->readAll();
        });
        connect(store, &QTcpSocket::connected, client, [store, pending] {
            store->write(*pending);
            pending->clear();
        });
        connect(store, &QTcpSocket::readyRead, client, [client, store] { client->write(store->readAll()); });
        connect(store, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, store, &QTcpSocket::disconnectFromHost);
        store->connectToHost(m_store.host(), quint16(m_store.port()));
    }

    QTcpServer m_server;
    QUrl m_store;
    int m_refused;
    int m_connections = 0;
    std::function<void()> m_beforeFirstRequest;
};

class ExternalServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_endpoint = Setting("ZENTORQ_TEST_SERVICE_ENDPOINT");
        m_tokenFile = Setting("ZENTORQ_TEST_SERVICE_TOKEN_FILE");
        m_dataDir = Setting("ZENTORQ_TEST_SERVICE_DATA_DIR");
        ASSERT_FALSE(m_endpoint.isEmpty() || m_tokenFile.isEmpty() || m_dataDir.isEmpty())
            << "no store service named: scripts/test-windows starts one and sets ZENTORQ_TEST_SERVICE_ENDPOINT, "
               "ZENTORQ_TEST_SERVICE_TOKEN_FILE and ZENTORQ_TEST_SERVICE_DATA_DIR";
        ASSERT_TRUE(m_scratch.isValid());
    }

    // pylo-store (beside this test's executable) with --endpoint and --token-file first.
    Outcome RunProgram(const QStringList& arguments, const QString& endpoint = {})
    {
        QProcess process;
        process.setProcessEnvironment(CleanProcessEnvironment());
        QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        process.start(Program(), QStringList{S("--endpoint"), endpoint.isEmpty() ? m_endpoint : endpoint,
                                             S("--token-file"), m_tokenFile} +
                                     arguments);
        // The event loop turns meanwhile: a relay of this process serves the program.
        if (!finished.wait(Scaled(kRunLimitMs))) {
            ADD_FAILURE() << "pylo-store did not finish: " << arguments.join(QLatin1Char(' ')).toStdString();
            process.kill();
            process.waitForFinished();
        }
        Outcome run;
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        run.exitCode = process.exitCode();
        // Text written on Windows ends its lines in CR LF.
        run.out = process.readAllStandardOutput().replace("\r\n", "\n").toStdString();
        run.err = process.readAllStandardError().replace("\r\n", "\n").toStdString();
        return run;
    }

    // A file of size bytes that no other case (and no earlier run) has.
    QString WriteFile(const QString& name, int size, QByteArray* content = nullptr)
    {
        QByteArray bytes = QUuid::createUuid().toByteArray();
        bytes += Content(qMax(0, size - bytes.size()), char('a' + m_files++ % 26));
        const QString path = m_scratch.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        if (content)
            *content = bytes;
        return path;
    }

    static QString Program()
    {
        return QCoreApplication::applicationDirPath() + S("/pylo-store")
#ifdef Q_OS_WIN
               + S(".exe")
#endif
            ;
    }

    QString StoredPath(const QByteArray& content) const { return m_dataDir + S("/objects/") + Md5(content); }
    QByteArray Stored(const QByteArray& content) const
    {
        QFile file(StoredPath(content));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static std::string Line(const QString& path, const QByteArray& content, const char* outcome)
    {
        return (path + S(": objects/") + Md5(content) + S(" (") + S(outcome) + S(")\n")).toStdString();
    }

    QString m_endpoint;
    QString m_tokenFile;
    QString m_dataDir;
    QTemporaryDir m_scratch;
    int m_files = 0;
};

TEST_F(ExternalServiceTest, UploadsANewFileThenSendsNothingForItAgain)
{
    QByteArray content;
    const QString path = WriteFile(S("Teil A \xE4\xB8\xBA.step"), 300 * 1024 + 7, &content);
    const Outcome first = RunProgram({S("upload"), path});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, Line(path, content, "uploaded"));
    EXPECT_TRUE(Stored(content) == content);

    const Outcome again = RunProgram({S("upload"), path});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, Line(path, content, "already stored; nothing sent"));
}

// The hash cache on Windows: the file's volume, index and times come from the
// handle it is opened with (GetFileInformationByHandleEx); the cache file is
// in the user's %LOCALAPPDATA%.
TEST_F(ExternalServiceTest, AStoredFileRunAgainTakesItsMd5FromTheCacheUntilItChanges)
{
    QByteArray content;
    const QString path = WriteFile(S("cached.bin"), 200 * 1024, &content);
    AwaitSettled({path});
    const Outcome first = RunProgram({S("--json"), S("upload"), path});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out.find("md5FromCache"), std::string::npos) << first.out;
    const Outcome again = RunProgram({S("--json"), S("upload"), path});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("\"md5FromCache\":true"), std::string::npos) << again.out;

    // The same size, other bytes: hashed again, and stored as what it now holds.
    const QByteArray other = QUuid::createUuid().toByteArray();
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write(other), other.size());
    }
    content.replace(0, other.size(), other);
    const Outcome changed = RunProgram({S("--json"), S("upload"), path});
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    EXPECT_EQ(changed.out.find("md5FromCache"), std::string::npos) << changed.out;
    EXPECT_NE(changed.out.find("\"alreadyStored\":false"), std::string::npos) << changed.out;
    EXPECT_TRUE(Stored(content) == content);
}

// Changed once its hash is taken: when the look-up reaches the store.
TEST_F(ExternalServiceTest, AFileChangedDuringItsUploadIsRefusedAndNothingIsStored)
{
    QByteArray content;
    const QString path = WriteFile(S("changing.bin"), 3 * 1024 * 1024 + 11, &content);
    QByteArray changed = content;
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x5a);
    Relay relay(QUrl(m_endpoint), 0, [&] {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(changed.size() / 2));
        ASSERT_EQ(file.write(changed.mid(changed.size() / 2, 1)), 1);
    });
    const Outcome run = RunProgram({S("upload"), S("--retries"), S("0"), path}, relay.Endpoint());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("the file changed while it was being uploaded"), std::string::npos) << run.err;
    // Under the key of what was hashed the store holds nothing, nor what the file holds now.
    EXPECT_FALSE(QFile::exists(StoredPath(content)));
    EXPECT_FALSE(QFile::exists(StoredPath(changed)));
}

TEST_F(ExternalServiceTest, ADirectoryWithoutRecursiveIsRefused)
{
    QByteArray content;
    const QString file = WriteFile(S("beside.bin"), 1000, &content);
    const QString dir = m_scratch.filePath(S("folder"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const Outcome run = RunProgram({S("upload"), dir, file});
    EXPECT_EQ(run.exitCode, 1);
    const std::string refused =
        "pylo-store: " + dir.toStdString() + ": cannot read the file: is a directory (use --recursive)\n";
    EXPECT_EQ(run.err.substr(0, refused.size()), refused);
    EXPECT_EQ(run.out, Line(file, content, "uploaded"));
}

TEST_F(ExternalServiceTest, JobsUploadAFewDozenFilesAndPrintThemInArgumentOrder)
{
    QStringList paths;
    std::string expected;
    for (int i = 0; i < 36; ++i) {
        QByteArray content;
        // Sizes that differ, so the files end in another order than they start.
        paths << WriteFile(QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0')), 1000 + (i % 7) * 90000, &content);
        expected += Line(paths.back(), content, "uploaded");
    }
    const Outcome run = RunProgram(QStringList{S("upload"), S("--jobs"), S("4")} + paths);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err.rfind("36 uploaded, 0 already stored, 0 failed, ", 0), 0u) << run.err;
}

// Names from beyond any code page, printed to a file or pipe: the UTF-8 bytes
// themselves, whatever the console's code page would be.
TEST_F(ExternalServiceTest, NamesOutsideTheCodePageArePrintedAsUtf8)
{
    QByteArray content;
    const QString path = WriteFile(S("W\xC3\xA4rme-\xE2\x82\xAC-\xF0\x9F\x98\x80 \xE4\xB8\xBA.bin"), 5000, &content);
    const Outcome run = RunProgram({S("upload"), path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, Line(path, content, "uploaded"));
    // A failure names the file the same way.
    const QString missing = m_scratch.filePath(S("\xF0\x9F\x98\x80-fehlt-\xE2\x82\xAC.bin"));
    const Outcome failed = RunProgram({S("upload"), missing});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.err.rfind("pylo-store: " + missing.toStdString() + ": ", 0), 0u) << failed.err;
}

// The store is busy for the first two look-ups, then answers.
TEST_F(ExternalServiceTest, RetriesAStepTheStoreWasBusyFor)
{
    QByteArray content;
    const QString path = WriteFile(S("retried.bin"), 20000, &content);
    Relay relay(QUrl(m_endpoint), 2);
    const Outcome run = RunProgram({S("upload"), S("--retries"), S("3"), path}, relay.Endpoint());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, Line(path, content, "uploaded"));
    EXPECT_NE(run.err.find(", 2 retries, "), std::string::npos) << run.err;
    EXPECT_GE(relay.Connections(), 3);
    EXPECT_TRUE(Stored(content) == content);
}

// The walk on Windows: names in order, a directory's files below it.
TEST_F(ExternalServiceTest, RecursiveUploadWalksTheTree)
{
    ASSERT_TRUE(QDir().mkpath(m_scratch.filePath(S("tree/b"))));
    QByteArray a, b, c;
    const QString pa = WriteFile(S("tree/a.bin"), 500, &a);
    const QString pb = WriteFile(S("tree/b/\xF0\x9F\x94\xA9.bin"), 600, &b);
    const QString pc = WriteFile(S("tree/c.bin"), 700, &c);
    const Outcome run = RunProgram({S("upload"), S("--recursive"), m_scratch.filePath(S("tree"))});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, Line(pa, a, "uploaded") + Line(pb, b, "uploaded") + Line(pc, c, "uploaded"));
}

#ifdef Q_OS_WIN
// Names outside the code page in a console: written as UTF-16, they show as
// they are, read back from a pseudo console (which renders its screen in
// UTF-8); as bytes in the console's code page they would show as other
// characters. No character past U+FFFF here: Wine's console renders each half
// of a surrogate pair on its own, as U+FFFD (the pieces written keep the pairs
// whole: ConsoleTextTest).
TEST_F(ExternalServiceTest, NamesOutsideTheCodePageShowAsTheyAreInAConsole)
{
    const QString name = S("W\xC3\xA4rme-\xE2\x82\xAC-\xE4\xB8\xBA \xCE\xA9.bin");
    const QString missingName = S("\xCE\xA9-fehlt-\xE2\x82\xAC.bin");
    QByteArray content;
    const QString path = WriteFile(name, 5000, &content);
    const auto quoted = [](const QString& text) { return S("\"") + QDir::toNativeSeparators(text) + S("\""); };
    const QString command =
        QStringList{quoted(Program()),   S("--endpoint"), m_endpoint,   S("--token-file"),
                    quoted(m_tokenFile), S("upload"),     quoted(path), quoted(m_scratch.filePath(missingName))}
            .join(QLatin1Char(' '));
    const ConsoleRun run = RunInPseudoConsole(command.toStdWString(), 400, Scaled(kRunLimitMs));
    ASSERT_TRUE(run.started) << run.failure;
    ASSERT_TRUE(run.finished) << run.screen;
    EXPECT_EQ(run.exitCode, 1u) << run.screen;
    // The line on stdout, and the failure on stderr.
    const std::string uploaded = (name + S(": objects/") + Md5(content) + S(" (uploaded)")).toStdString();
    EXPECT_NE(run.screen.find(uploaded), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find((missingName + S(": cannot read the file")).toStdString()), std::string::npos)
        << run.screen;
}

// A symbolic link is a reparse point there: left out of a walk unless
// --follow-links, uploaded as what it names when given by name.
TEST_F(ExternalServiceTest, AReparsePointIsFollowedOnlyWhenAsked)
{
    ASSERT_TRUE(QDir().mkpath(m_scratch.filePath(S("linked"))));
    QByteArray content;
    const QString target = WriteFile(S("target.bin"), 800, &content);
    const QString link = m_scratch.filePath(S("linked/link.bin"));
    // Wine 8 says it made the link and makes nothing.
    if (!::CreateSymbolicLinkW(QDir::toNativeSeparators(link).toStdWString().c_str(),
                               QDir::toNativeSeparators(target).toStdWString().c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::GetFileAttributesW(QDir::toNativeSeparators(link).toStdWString().c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no symbolic link can be made here";
    const Outcome walked = RunProgram({S("upload"), S("--recursive"), m_scratch.filePath(S("linked"))});
    EXPECT_EQ(walked.exitCode, 0) << walked.err;
    EXPECT_EQ(walked.out, "");
    const Outcome followed =
        RunProgram({S("upload"), S("--recursive"), S("--follow-links"), m_scratch.filePath(S("linked"))});
    EXPECT_EQ(followed.out, Line(link, content, "uploaded")) << followed.err;
    const Outcome named = RunProgram({S("upload"), link});
    EXPECT_EQ(named.out, Line(link, content, "already stored; nothing sent")) << named.err;
}
#endif

} // namespace
} // namespace zentorq::test
