// pylo-store run as a program against a real pylo-store-service on loopback.

#include "support/ProgramTest.h"

#include "support/ByLabel.h"
#include "support/LoopbackServer.h"
#include "support/MisbehavingServer.h"
#include "support/Network.h"
#include "support/PyloStoreUsageErrors.h"
#include "support/SettingsGuard.h"
#include "support/SettledFiles.h"
#include "support/TestTime.h"

#include "HumanUnits.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq::test {
namespace {

const char kNoToken[] = "no token given: set PYLO_TOKEN, or name a file that holds it with --token-file";
// Well formed, 32 hex digits, so a look-up gets past the MD5 check that turns "xyz" into
// invalid_md5. The cases that use it count on no file with this hash being in the store.
const QString kUnknownMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");

// Decodes UTF-8, which the literals with letters outside ASCII depend on, such as the file name in
// the policy test.
QString S(const char* text) { return QString::fromUtf8(text); }

// stdout as exactly one JSON object.
QJsonObject OneObject(const ProgramRun& run)
{
    // The helper returns a value, so its checks have to be EXPECT and not ASSERT, which would need
    // a void function. After a parse error the caller goes on with an empty object, and its own
    // comparisons then fail as well.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << "stdout: " << run.out.toStdString();
    EXPECT_TRUE(document.isObject()) << "stdout: " << run.out.toStdString();
    // One newline in all means the object is written on a single line and ended by it. Indented
    // JSON would parse just as well but fails here, and so does a line of other text after the
    // object.
    EXPECT_EQ(run.out.count('\n'), 1) << "stdout: " << run.out.toStdString();
    return document.object();
}

// A file refused before any request: nothing of the store's in it.
QJsonObject RefusedFile(const QString& file, const QString& error, const char* kind)
{
    return QJsonObject{{QStringLiteral("file"), file},
                       {QStringLiteral("error"), error},
                       {QStringLiteral("errorKind"), QString::fromUtf8(kind)},
                       {QStringLiteral("status"), 0},
                       {QStringLiteral("retryMayHelp"), false}};
}

QStringList Lines(const QByteArray& bytes)
{
    // Skipping empty parts drops the piece after the final newline: "a\nb\n" gives two entries,
    // not three. Blank lines in the middle vanish too, so a caller cannot detect them through this
    // helper.
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// --- object-key -------------------------------------------------------------

struct ObjectKeyCase {
    // Also becomes the last part of the test's name, so it has to be unique within the table and
    // made of letters, digits and underscores, as GoogleTest demands.
    const char* label;
    bool sync;
    bool json;
    // Chooses which MD5 is asked for. The test uploads its file in either case, so an unknown key
    // is looked up in a store that is not empty.
    bool stored;
    int exitCode;
    const char* plain; // expected stdout without --json; %1 stands for the key
    const char* error; // expected failure text, else null
};

// ctest shows the label, not the bytes.
void PrintTo(const ObjectKeyCase& c, std::ostream* os) { *os << c.label; }

class ObjectKeyTest : public ProgramTest, public ::testing::WithParamInterface<ObjectKeyCase> {};

// Uploads a file, looks up either its hash or one the store lacks, and compares the result by the
// form asked for: failure text, JSON object or plain line.
TEST_P(ObjectKeyTest, PrintsTheKeyInEveryFormAndMode)
{
    const ObjectKeyCase& c = GetParam();
    const QString file = WriteFile(QStringLiteral("stored.bin"), 4096);
    const QString md5 = Md5OfFile(file);
    ASSERT_EQ(Run({S("upload"), file}).exitCode, 0);
    const QString key = QStringLiteral("objects/") + md5;

    QStringList arguments;
    if (c.sync)
        arguments << S("--sync");
    if (c.json)
        arguments << S("--json");
    arguments << S("object-key") << (c.stored ? md5 : kUnknownMd5);
    const ProgramRun run = Run(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
    // A key the store lacks is an empty string and not an error in the asynchronous form: plain
    // output is then "%1\n" with nothing put in, a lone newline, and JSON holds "objectKey" with
    // an empty string rather than null.
    const QString expectedKey = c.stored ? key : QString();
    // The failure text goes to stderr in both forms. With --json stdout repeats it as the one
    // member "error", and without it stdout stays empty, so a script reading stdout does not take
    // an error for a key.
    if (c.error) {
        EXPECT_TRUE(run.err.contains(c.error)) << run.err.toStdString();
        if (c.json)
            EXPECT_EQ(OneObject(run), QJsonObject({{S("error"), S(c.error)}}));
        else
            EXPECT_TRUE(run.out.isEmpty());
    } else if (c.json) {
        EXPECT_EQ(OneObject(run), QJsonObject({{S("objectKey"), expectedKey}}));
    } else {
        EXPECT_EQ(QString::fromUtf8(run.out), S(c.plain).arg(expectedKey));
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ObjectKeyTest,
                         ::testing::Values(ObjectKeyCase{"AsyncStored", false, false, true, 0, "%1\n", nullptr},
                                           ObjectKeyCase{"AsyncStoredJson", false, true, true, 0, nullptr, nullptr},
                                           ObjectKeyCase{"SyncStored", true, false, true, 0, "%1\n", nullptr},
                                           ObjectKeyCase{"SyncStoredJson", true, true, true, 0, nullptr, nullptr},
                                           ObjectKeyCase{"AsyncUnknown", false, false, false, 0, "%1\n", nullptr},
                                           ObjectKeyCase{"AsyncUnknownJson", false, true, false, 0, nullptr, nullptr},
                                           // The blocking form's empty answer is asked again asynchronously,
                                           // which tells a missing key from a failure.
                                           ObjectKeyCase{"SyncUnknown", true, false, false, 0, "%1\n", nullptr},
                                           ObjectKeyCase{"SyncUnknownJson", true, true, false, 0, nullptr, nullptr}),
                         ByLabel());

// --- policy -----------------------------------------------------------------

struct PolicyCase {
    const char* label;
    bool sync;
    bool json;
};

// ctest shows the label, not the bytes.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.label; }

class PolicyTest : public ProgramTest, public ::testing::WithParamInterface<PolicyCase> {};

// Both output forms are first reduced to the same host, object key and ordered list of fields. The
// checks after that are shared, so plain text and JSON are held to the same content.
TEST_P(PolicyTest, PrintsHostKeyAndFieldsInRecordOrder)
{
    const PolicyCase& c = GetParam();
    const QString md5 = QStringLiteral("9e107d9d372bb6826bd81d3542a419d6");
    QStringList arguments;
    if (c.sync)
        arguments << S("--sync");
    if (c.json)
        arguments << S("--json");
    // The file name holds a space and a letter outside ASCII, so the request has to carry both for
    // the command to succeed.
    const ProgramRun run = Run(arguments << S("policy") << md5 << S("Großes Bauteil.step"));
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    QString host, objectKey;
    QList<QPair<QString, QString>> fields;
    if (c.json) {
        const QJsonObject object = OneObject(run);
        // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about
        // the order in which they were printed. The comparison also fails on an additional member.
        EXPECT_EQ(object.keys(), (QStringList{S("formParameters"), S("host"), S("objectKey")}));
        host = object.value(S("host")).toString();
        objectKey = object.value(S("objectKey")).toString();
        // The parameters come as an array of two-element arrays because their order matters: a
        // JSON object read by Qt would hand them back sorted by name.
        for (const QJsonValue pair : object.value(S("formParameters")).toArray()) {
            ASSERT_EQ(pair.toArray().size(), 2);
            fields.append({pair.toArray().at(0).toString(), pair.toArray().at(1).toString()});
        }
    } else {
        const QStringList lines = Lines(run.out);
        // Has to stop the test, since the next lines index the first two entries and a shorter
        // list would be read past its end.
        ASSERT_GE(lines.size(), 2);
        ASSERT_TRUE(lines[0].startsWith(S("host: ")));
        ASSERT_TRUE(lines[1].startsWith(S("objectKey: ")));
        // Six is the length of "host: ", and eleven on the next line that of "objectKey: ". The
        // two prefix checks above make these cuts valid.
        host = lines[0].mid(6);
        objectKey = lines[1].mid(11);
        for (const QString& line : lines.mid(2)) {
            // Splits at the first equals sign, so a value may contain more of them: "policy=abc="
            // gives the name "policy" and the value "abc=". A position of 0 would mean a nameless
            // field and -1 a line without a sign; both end the test.
            const int equals = int(line.indexOf(QLatin1Char('=')));
            ASSERT_GT(equals, 0) << line.toStdString();
            fields.append({line.left(equals), line.mid(equals + 1)});
        }
    }
    const QUrl endpoint(m_service.Endpoint());
    // The address for the post shares host and port with the API endpoint but has a path of its
    // own, so it is put together from the parts and not by appending to the endpoint.
    EXPECT_EQ(host, QStringLiteral("http://%1:%2/storage/pylo").arg(endpoint.host()).arg(endpoint.port()));
    EXPECT_EQ(objectKey, QStringLiteral("objects/") + md5);
    QStringList names;
    for (const auto& field : fields) {
        names << field.first;
        EXPECT_FALSE(field.second.isEmpty()) << field.first.toStdString();
    }
    // Compares the whole list, so a field that is missing, added or moved fails the test. The
    // values vary from run to run, which is why the loop above asks no more of them than not to be
    // empty.
    EXPECT_EQ(names, (QStringList{S("key"), S("policy"), S("x-amz-algorithm"), S("x-amz-credential"), S("x-amz-date"),
                                  S("x-amz-signature")}));
    // value(0) gives a default pair when the list is empty, so a run without fields ends in a
    // failed comparison instead of an index out of range.
    EXPECT_EQ(fields.value(0).second, objectKey);
}

INSTANTIATE_TEST_SUITE_P(Forms, PolicyTest,
                         ::testing::Values(PolicyCase{"Async", false, false}, PolicyCase{"AsyncJson", false, true},
                                           PolicyCase{"Sync", true, false}, PolicyCase{"SyncJson", true, true}),
                         ByLabel());

// --- failed requests --------------------------------------------------------

enum class Credentials { Right, Wrong, WrongInFile };

struct FailureCase {
    const char* label;
    QStringList arguments;
    Credentials credentials;
    const char* mustContain; // in the message; null: the program's words for a refused token
};

// ctest shows the label, not the bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class RequestFailureTest : public ProgramTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    // What the library itself says for this request, asked in this process
    // (the blocking form, when its answer is empty, by the asynchronous one).
    QString LibraryMessage(const FailureCase& c)
    {
        const SettingsGuard settings;
        EnvService::SetPyloApiEndPoint(m_service.Endpoint().toStdWString());
        UserService::SignIn(L"user-7", c.credentials == Credentials::Right ? m_service.Token().toStdWString()
                                                                           : std::wstring(L"wrong"));
        const PyloStoreClient client;
        QStringList rest = c.arguments;
        if (rest[0] == S("--sync"))
            rest.removeFirst();
        std::wstring message;
        if (rest[0] == S("object-key")) {
            const std::unique_ptr<CustomReply<std::wstring>> reply(client.GetObjectKey(rest[1].toStdWString()));
            EXPECT_TRUE(WaitFinished(reply.get()));
            message = reply->ErrorMessage();
        } else {
            const std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> reply(
                client.GetUploadPolicy(rest[1].toStdWString(), rest[2].toStdWString()));
            EXPECT_TRUE(WaitFinished(reply.get()));
            message = reply->ErrorMessage();
        }
        return QString::fromStdWString(message);
    }
};

// A refusal of the request is the library's text, verbatim; a refused token
// is one line of the program's, naming the endpoint and where the token came
// from, in both forms.
TEST_P(RequestFailureTest, ExitsOneWithOneMessage)
{
    const FailureCase& c = GetParam();
    QProcessEnvironment environment = Environment(c.credentials == Credentials::Right);
    QStringList arguments{S("--endpoint"), m_service.Endpoint()};
    QString expected;
    if (c.credentials == Credentials::Wrong) {
        environment.insert(S("PYLO_TOKEN"), S("wrong"));
        expected = S("the store at %1 refused the token from PYLO_TOKEN: ").arg(m_service.Endpoint());
    } else if (c.credentials == Credentials::WrongInFile) {
        const QString file = m_scratch.filePath(S("wrong-token"));
        QFile token(file);
        ASSERT_TRUE(token.open(QIODevice::WriteOnly));
        token.write("wrong\n");
        token.close();
        arguments << S("--token-file") << file;
        expected = S("the store at %1 refused the token from the token file %2: ").arg(m_service.Endpoint(), file);
    } else {
        expected = LibraryMessage(c);
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_TRUE(expected.contains(S(c.mustContain))) << expected.toStdString();
    }
    arguments += c.arguments;

    const ProgramRun plain = RunWith(arguments, environment);
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_TRUE(plain.out.isEmpty()) << plain.out.toStdString();
    EXPECT_EQ(Lines(plain.err).size(), 1) << plain.err.toStdString();
    EXPECT_TRUE(plain.err.startsWith(("pylo-store: " + expected).toUtf8())) << plain.err.toStdString();

    const ProgramRun json = RunWith(QStringList{S("--json")} + arguments, environment);
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_TRUE(OneObject(json).value(S("error")).toString().startsWith(expected)) << json.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFailureTest,
    ::testing::Values(
        FailureCase{"ObjectKeyWrongToken", {S("object-key"), kUnknownMd5}, Credentials::Wrong, nullptr},
        FailureCase{"PolicyWrongToken", {S("policy"), kUnknownMd5, S("a.step")}, Credentials::Wrong, nullptr},
        FailureCase{
            "SyncObjectKeyWrongToken", {S("--sync"), S("object-key"), kUnknownMd5}, Credentials::Wrong, nullptr},
        FailureCase{
            "SyncPolicyWrongToken", {S("--sync"), S("policy"), kUnknownMd5, S("a")}, Credentials::Wrong, nullptr},
        FailureCase{"ObjectKeyWrongTokenInFile", {S("object-key"), kUnknownMd5}, Credentials::WrongInFile, nullptr},
        FailureCase{"ObjectKeyBadMd5", {S("object-key"), S("not-an-md5")}, Credentials::Right, "invalid_md5"},
        FailureCase{"PolicyBadMd5", {S("policy"), S("xyz"), S("a.step")}, Credentials::Right, "invalid_md5"},
        FailureCase{
            "SyncPolicyBadMd5", {S("--sync"), S("policy"), S("xyz"), S("a")}, Credentials::Right, "invalid_md5"}),
    ByLabel());

struct TimeoutCase {
    const char* label;
    QStringList arguments;
};

// ctest shows the label, not the bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.label; }

class TimeoutTest : public ProgramTest, public ::testing::WithParamInterface<TimeoutCase> {};

// A server that accepts connections (the kernel does, from the backlog) and never answers.
TEST_P(TimeoutTest, TimeoutOptionEndsASilentRequest)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QString endpoint = QStringLiteral("http://127.0.0.1:%1/api").arg(silent.serverPort());
    const ProgramRun run =
        RunWith(QStringList{S("--endpoint"), endpoint, S("--timeout"), S("0.3"), S("--json")} + GetParam().arguments,
                Environment());
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The same words in each form, as the storage's time-out is said.
    const QString words = QStringLiteral("the store at 127.0.0.1:%1 did not answer in time").arg(silent.serverPort());
    EXPECT_EQ(OneObject(run).value(S("error")).toString(), words);
    EXPECT_EQ(run.err, ("pylo-store: " + words + "\n").toUtf8());
}

INSTANTIATE_TEST_SUITE_P(Forms, TimeoutTest,
                         ::testing::Values(TimeoutCase{"Async", {S("object-key"), kUnknownMd5}},
                                           TimeoutCase{"Sync", {S("--sync"), S("object-key"), kUnknownMd5}},
                                           TimeoutCase{"AsyncPolicy", {S("policy"), kUnknownMd5, S("a")}},
                                           TimeoutCase{"SyncPolicy", {S("--sync"), S("policy"), kUnknownMd5, S("a")}}),
                         ByLabel());

// A store nobody listens at is said in one wording, once, whichever form and
// command asked, as an unreachable storage is.
TEST_F(ProgramTest, AStoreThatCannotBeReachedIsSaidOnceInOneWording)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const QString endpoint = QStringLiteral("http://127.0.0.1:%1/api").arg(port);
    const QString words = QStringLiteral("cannot connect to the store at 127.0.0.1:%1").arg(port);
    const QString file = WriteFile(QStringLiteral("unsent.bin"), 100);
    const struct {
        QStringList arguments;
        QString line;
    } cases[] = {
        {{S("object-key"), kUnknownMd5}, words},
        {{S("--sync"), S("object-key"), kUnknownMd5}, words},
        {{S("policy"), kUnknownMd5, S("n")}, words},
        {{S("--sync"), S("policy"), kUnknownMd5, S("n")}, words},
        {{S("upload"), S("--retries"), S("0"), file}, file + S(": ") + words},
        {{S("--sync"), S("upload"), S("--retries"), S("0"), file}, file + S(": ") + words},
    };
    for (const auto& c : cases) {
        const ProgramRun run = RunWith(QStringList{S("--endpoint"), endpoint} + c.arguments, Environment());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(Lines(run.err).value(0), S("pylo-store: ") + c.line) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains("[error]")) << run.err.toStdString();
        EXPECT_FALSE(run.err.contains("http code")) << run.err.toStdString();
    }
}

// No token: said before any file is read or any request goes, for every command and form.
TEST_F(ProgramTest, NoTokenEndsTheRunBeforeAnythingIsRead)
{
    const QString file = WriteFile(QStringLiteral("never-read.bin"), 1000);
    const QList<QStringList> commands{{S("object-key"), kUnknownMd5},
                                      {S("--sync"), S("object-key"), kUnknownMd5},
                                      {S("policy"), kUnknownMd5, S("n")},
                                      {S("upload"), file, file, file},
                                      {S("--sync"), S("upload"), file}};
    for (const QStringList& command : commands) {
        const ProgramRun plain = Run(command, false);
        EXPECT_EQ(plain.exitCode, 2);
        EXPECT_TRUE(plain.out.isEmpty()) << plain.out.toStdString();
        EXPECT_EQ(plain.err, "pylo-store: " + QByteArray(kNoToken) + "\n") << command.join(' ').toStdString();
        const ProgramRun json = Run(QStringList{S("--json")} + command, false);
        EXPECT_EQ(json.exitCode, 2);
        EXPECT_EQ(OneObject(json), QJsonObject({{S("error"), S(kNoToken)}}));
    }
    // Stopped, the service has written its whole log.
    m_service.Stop();
    EXPECT_EQ(m_service.RequestLog(), QStringList());
}

struct RefusedTokenCase {
    const char* label;
    QStringList options;
    bool fromFile;
    int requestsPerFile; // at most, before the batch stops: the blocking form asks the policy twice
};

void PrintTo(const RefusedTokenCase& c, std::ostream* os) { *os << c.label; }

class RefusedTokenTest : public ProgramTest, public ::testing::WithParamInterface<RefusedTokenCase> {};

// A refused token is one line, and the batch stops: every other file would be
// refused the same way. It is not tried again as if transient.
TEST_P(RefusedTokenTest, IsSaidOnceAndStopsTheBatch)
{
    const RefusedTokenCase& c = GetParam();
    constexpr int kFiles = 40;
    constexpr int kJobs = 4;
    QStringList files;
    for (int i = 0; i < kFiles; ++i)
        files << WriteFile(QStringLiteral("f%1.bin").arg(i), 200 + i);
    QProcessEnvironment environment = Environment(false);
    QStringList arguments{S("--endpoint"), m_service.Endpoint()};
    QString source = S("PYLO_TOKEN");
    if (c.fromFile) {
        const QString tokenFile = m_scratch.filePath(S("old-token"));
        QFile token(tokenFile);
        ASSERT_TRUE(token.open(QIODevice::WriteOnly));
        token.write("expired\n");
        token.close();
        arguments << S("--token-file") << tokenFile;
        source = S("the token file ") + tokenFile;
    } else {
        environment.insert(S("PYLO_TOKEN"), S("expired"));
    }
    const QString refusal =
        S("the store at %1 refused the token from %2: give a valid one in PYLO_TOKEN or with --token-file")
            .arg(m_service.Endpoint(), source);

    const ProgramRun run = RunWith(
        arguments + c.options + QStringList{S("upload"), S("--jobs"), QString::number(kJobs)} + files, environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    const QStringList lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 2) << run.err.toStdString();
    EXPECT_EQ(lines[0], S("pylo-store: ") + refusal);
    const QRegularExpressionMatch summary =
        QRegularExpression(S("^0 uploaded, 0 already stored, (\\d+) failed, (\\d+) not tried, 0 B sent, 0 retries, "))
            .match(lines[1]);
    ASSERT_TRUE(summary.hasMatch()) << lines[1].toStdString();
    const int failed = summary.captured(1).toInt();
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, kJobs);
    EXPECT_EQ(failed + summary.captured(2).toInt(), kFiles);

    const ProgramRun json = RunWith(QStringList{S("--json")} + arguments + c.options +
                                        QStringList{S("upload"), S("--jobs"), QString::number(kJobs)} + files,
                                    environment);
    const QJsonObject object = OneObject(json);
    EXPECT_EQ(object.value(S("error")).toString(), refusal);
    EXPECT_EQ(object.value(S("uploads")).toArray().size(), kFiles);
    // Stopped, the service has written its whole log.
    m_service.Stop();
    EXPECT_LE(m_service.RequestLog().size(), 2 * kJobs * c.requestsPerFile)
        << m_service.RequestLog().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusedTokenTest,
                         ::testing::Values(RefusedTokenCase{"Async", {}, false, 1},
                                           RefusedTokenCase{"Sync", {S("--sync")}, false, 3},
                                           RefusedTokenCase{"FromFile", {}, true, 1}),
                         ByLabel());

// A storage that answers a post at once and then sends its body two bytes a
// second: --timeout bounds the whole answer after the file, not only silence.
TEST_F(ProgramTest, TimeoutOptionEndsAStorageAnswerThatTrickles)
{
    std::atomic<bool> done{false};
    LoopbackServer storage([&done](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "POST") {
            // The bucket is there and the object is not: the file is posted.
            response.status = request.path.find("/objects/") == std::string::npos ? 200 : 404;
            return;
        }
        response.status = 200;
        response.set_content_provider(1000, "application/xml", [&done](size_t, size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return !done && sink.write("<", 1);
        });
    });
    ServiceProcess front;
    ASSERT_TRUE(front.Start({S("--storage-endpoint"), storage.Url(), S("--skip-storage-check")}, m_service.Token()));
    const QString file = WriteFile(QStringLiteral("part.step"), 100 * 1024);
    QElapsedTimer clock;
    clock.start();
    const ProgramRun run = RunWith({S("--endpoint"), front.Endpoint(), S("--timeout"), S("1"), S("--json"), S("upload"),
                                    S("--retries"), S("0"), file},
                                   Environment());
    const qint64 elapsed = clock.elapsed();
    done = true;
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QJsonArray uploads = OneObject(run).value(S("uploads")).toArray();
    ASSERT_EQ(uploads.size(), 1) << run.out.toStdString();
    EXPECT_EQ(uploads[0].toObject().value(S("error")).toString(),
              QStringLiteral("the storage at 127.0.0.1:%1 did not finish its answer within the time-out of 1000 ms "
                             "after the file")
                  .arg(storage.Port()));
    // A bound on real work: the program's start, the look-up, the policy and the post itself.
    EXPECT_LT(elapsed, 1000 + Scaled(10000));
}

// --- upload -----------------------------------------------------------------

TEST_F(ProgramTest, UploadStoresTheFileAndAStoredFileIsFoundByItsMd5)
{
    const QString file = WriteFile(QStringLiteral("part.step"), 300 * 1024);
    const QString md5 = Md5OfFile(file);
    const QString key = QStringLiteral("objects/") + md5;

    const ProgramRun first = Run({S("upload"), file});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(first.out), QStringLiteral("%1: %2 (uploaded)\n").arg(file, key));
    EXPECT_EQ(Md5OfFile(QDir(m_service.DataDir()).filePath(key)), md5);

    // Without the hash cache: on a slow machine the file may be old enough to be kept, which adds a field.
    const ProgramRun again = Run({S("--json"), S("upload"), S("--no-cache"), file});
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    const QJsonObject entry{{S("file"), file}, {S("md5"), md5}, {S("objectKey"), key}, {S("alreadyStored"), true}};
    QJsonObject object = OneObject(again);
    EXPECT_EQ(object.take(S("totals")).toObject().value(S("alreadyStored")), 1);
    EXPECT_EQ(object, QJsonObject({{S("uploads"), QJsonArray{entry}}}));

    const ProgramRun sync = Run({S("--sync"), S("upload"), file});
    EXPECT_EQ(sync.exitCode, 0);
    EXPECT_EQ(QString::fromUtf8(sync.out), QStringLiteral("%1: %2 (already stored; nothing sent)\n").arg(file, key));
}

// --verify asks object_key after the post: one more GET, and the file is stored.
TEST_F(ProgramTest, UploadWithVerifyAsksForTheKeyAfterThePost)
{
    const QString file = WriteFile(QStringLiteral("checked.step"), 100 * 1024);
    const QString key = QStringLiteral("objects/") + Md5OfFile(file);
    const ProgramRun run = Run({S("upload"), S("--verify"), file});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(run.out), QStringLiteral("%1: %2 (uploaded)\n").arg(file, key));
    // Stopped, the service has written its whole log: the counts are final.
    m_service.Stop();
    EXPECT_EQ(m_service.CountRequests(S("GET /api/stores/object_key ")), 2)
        << m_service.RequestLog().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(m_service.CountRequests(S("POST /storage/pylo 204 ")), 1)
        << m_service.RequestLog().join(QLatin1Char('\n')).toStdString();
}

// The parameter says whether --sync is given, and so which of the two forms does the look-up.
class ReuploadTest : public ProgramTest, public ::testing::WithParamInterface<bool> {};

// A server that records every request before it answers shows exactly what was sent.
TEST_P(ReuploadTest, AStoredFileSendsOnlyTheLookUp)
{
    const QString file = WriteFile(QStringLiteral("known.bin"), 64 * 1024);
    const QString md5 = Md5OfFile(file);
    LoopbackServer store;
    // The last argument is JSON text as it stands, hence the quotes inside the string. This answer
    // alone makes the file count as stored, since the server keeps nothing and the file was not
    // uploaded before.
    store.AnswerJson(Envelope("success", "", "\"objects/" + md5.toStdString() + "\""));
    QStringList arguments{S("--endpoint"), store.Url(S("/api"))};
    if (GetParam())
        arguments << S("--sync");
    const ProgramRun run = RunWith(arguments << S("upload") << file, Environment());
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("(already stored; nothing sent)")) << run.out.toStdString();
    const std::vector<RecordedRequest> requests = store.Requests();
    // A single request means no policy was asked for and nothing was posted. The size is asserted
    // because the lines below index the first entry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/stores/object_key");
    EXPECT_EQ(requests[0].params.find("md5")->second, md5.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Forms, ReuploadTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Sync" : "Async"); });

TEST_F(ProgramTest, UnreadableFilesFailAndTheOthersAreStillUploaded)
{
    const QString good = WriteFile(QStringLiteral("good.bin"), 1000, 'g');
    const QString other = WriteFile(QStringLiteral("other.bin"), 2000, 'o');
    const QString missing = m_scratch.filePath(S("missing.bin"));
    const QString directory = m_scratch.path();
    QFile locked(WriteFile(QStringLiteral("locked.bin"), 10));
    locked.setPermissions(QFileDevice::Permissions());
    const bool canLock = !QFile(locked.fileName()).open(QIODevice::ReadOnly); // not as root

    const ProgramRun run = Run({S("--json"), S("upload"), good, missing, directory, locked.fileName(), other});
    EXPECT_EQ(run.exitCode, 1);
    const QJsonArray uploads = OneObject(run).value(S("uploads")).toArray();
    ASSERT_EQ(uploads.size(), 5) << run.err.toStdString();
    EXPECT_EQ(uploads[0].toObject().value(S("objectKey")).toString(), S("objects/") + Md5OfFile(good));
    EXPECT_EQ(uploads[1].toObject().value(S("error")).toString(), S("cannot read the file: No such file or directory"));
    EXPECT_EQ(uploads[2].toObject().value(S("error")).toString(),
              S("cannot read the file: is a directory (use --recursive)"));
    if (canLock) {
        EXPECT_EQ(uploads[3].toObject().value(S("error")).toString(), S("cannot read the file: Permission denied"));
    }
    EXPECT_EQ(uploads[4].toObject().value(S("objectKey")).toString(), S("objects/") + Md5OfFile(other));
    EXPECT_TRUE(run.err.contains((missing + S(": cannot read the file")).toUtf8())) << run.err.toStdString();
}

// The last line on stderr: "N uploaded, N already stored, N failed, [skipped: ..., ]SIZE sent, N retries, S.SS s".
QString SummaryLine(const ProgramRun& run)
{
    const QStringList lines = Lines(run.err);
    // Returns an empty string when stderr held nothing, so ExpectSummary reports a mismatch rather
    // than reading from an empty list.
    return lines.isEmpty() ? QString() : lines.last();
}

// skipped: what the walk passed over, as the summary says it ("skipped: 1 excluded, ").
void ExpectSummary(const ProgramRun& run, int uploaded, int stored, int failed, qint64 bytes,
                   const QString& skipped = QString())
{
    const QString expected = QStringLiteral("%1 uploaded, %2 already stored, %3 failed, %4%5 sent, ")
                                 .arg(uploaded)
                                 .arg(stored)
                                 .arg(failed)
                                 .arg(skipped)
                                 .arg(HumanSize(bytes));
    const QString line = SummaryLine(run);
    EXPECT_TRUE(line.startsWith(expected)) << line.toStdString() << " / expected " << expected.toStdString();
    bool ok = false;
    const QRegularExpression retries(QStringLiteral("^\\d+ retries, "));
    const QRegularExpressionMatch match = retries.match(line.mid(expected.size()));
    EXPECT_TRUE(match.hasMatch()) << line.toStdString();
    const QString seconds = line.mid(expected.size() + match.capturedLength());
    EXPECT_TRUE(seconds.endsWith(S(" s")) && seconds.chopped(2).toDouble(&ok) >= 0 && ok &&
                seconds.indexOf(QLatin1Char('.')) == seconds.size() - 5)
        << line.toStdString();
}

// --- the hash cache ---------------------------------------------------------

// Each upload's md5FromCache (false when the field is absent), or a failure's text.
QStringList CacheWords(const ProgramRun& run)
{
    QStringList words;
    const QJsonArray uploads = OneObject(run).value(S("uploads")).toArray();
    for (const QJsonValue& value : uploads) {
        const QJsonObject entry = value.toObject();
        if (entry.contains(S("error")))
            words << entry.value(S("error")).toString();
        else if (!entry.value(S("alreadyStored")).toBool())
            words << S("uploaded");
        else
            words << (entry.value(S("md5FromCache")).toBool() ? S("cached") : S("hashed"));
    }
    return words;
}

// A stored file run again is looked up by the MD5 the first run kept; with
// --no-cache it is hashed as ever. The cache file is the user's, in XDG_CACHE_HOME.
TEST_F(ProgramTest, UploadAgainTakesStoredFilesMd5sFromTheCacheUnlessNoCache)
{
    const QStringList files{WriteFile(S("one.bin"), 300 * 1024, '1'), WriteFile(S("two.bin"), 5000, '2')};
    AwaitSettled(files);
    const QStringList upload{S("--json"), S("upload"), S("--jobs"), S("2")};
    const ProgramRun first = Run(upload + files);
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(CacheWords(first), QStringList({S("uploaded"), S("uploaded")}));
    EXPECT_TRUE(QFileInfo::exists(m_scratch.filePath(S("cache/zentorq/pylo-store/md5-cache"))));

    const ProgramRun cached = Run(upload + files);
    ASSERT_EQ(cached.exitCode, 0) << cached.err.toStdString();
    EXPECT_EQ(CacheWords(cached), QStringList({S("cached"), S("cached")})) << cached.out.toStdString();
    const QJsonArray uploads = OneObject(cached).value(S("uploads")).toArray();
    for (int i = 0; i < files.size(); ++i)
        EXPECT_EQ(uploads[i].toObject().value(S("md5")).toString(), Md5OfFile(files[i])) << i;
    ExpectSummary(cached, 0, 2, 0, 0);

    const ProgramRun hashed = Run(upload + QStringList{S("--no-cache")} + files);
    ASSERT_EQ(hashed.exitCode, 0) << hashed.err.toStdString();
    EXPECT_EQ(CacheWords(hashed), QStringList({S("hashed"), S("hashed")})) << hashed.out.toStdString();
}

// Two runs at once on one cache file: each merges what it learned with what
// is on disk when it writes, under a lock, so a third run finds both sets.
TEST_F(ProgramTest, TwoRunsAtOnceBothKeepTheirEntriesInTheCache)
{
    constexpr int kPerRun = 150;
    QStringList sets[2];
    for (int run = 0; run < 2; ++run) {
        for (int i = 0; i < kPerRun; ++i)
            sets[run] << WriteFile(QStringLiteral("%1-%2.bin").arg(run).arg(i), 2000 + i, char('a' + run));
    }
    AwaitSettled(sets[0] + sets[1]);
    QProcess runs[2];
    for (int run = 0; run < 2; ++run) {
        runs[run].setProcessEnvironment(Environment());
        runs[run].start(QString::fromUtf8(PYLO_STORE_BINARY),
                        QStringList{S("--endpoint"), m_service.Endpoint(), S("upload")} + sets[run]);
    }
    for (QProcess& run : runs) {
        ASSERT_TRUE(run.waitForFinished(Scaled(120000)));
        EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    }
    const ProgramRun both = Run(QStringList{S("--json"), S("upload")} + sets[0] + sets[1]);
    ASSERT_EQ(both.exitCode, 0) << both.err.toStdString();
    EXPECT_EQ(CacheWords(both), QStringList(QVector<QString>(2 * kPerRun, S("cached")).toList()));
}

// A large file first and small ones after it: with several jobs the small ones
// end first, yet every result comes out in the order of the arguments.
TEST_F(ProgramTest, JobsPrintResultsInArgumentOrder)
{
    const QString large = WriteFile(QStringLiteral("large.bin"), 16 * 1024 * 1024, 'L');
    const QString missing = m_scratch.filePath(S("missing.bin"));
    const QString stored = WriteFile(QStringLiteral("stored.bin"), 3000, 'S');
    ASSERT_EQ(Run({S("upload"), stored}).exitCode, 0);
    const QString small1 = WriteFile(QStringLiteral("small1.bin"), 1000, '1');
    const QString small2 = WriteFile(QStringLiteral("small2.bin"), 2000, '2');
    const QString directory = m_scratch.path();
    const QStringList files{large, missing, stored, small1, small2, directory};
    const QString key = S("objects/");
    const qint64 sent = 16 * 1024 * 1024 + 1000 + 2000;

    const ProgramRun plain = Run(QStringList{S("upload"), S("--jobs"), S("4")} + files);
    EXPECT_EQ(plain.exitCode, 1) << plain.err.toStdString();
    EXPECT_EQ(Lines(plain.out),
              (QStringList{QStringLiteral("%1: %2 (uploaded)").arg(large, key + Md5OfFile(large)),
                           QStringLiteral("%1: %2 (already stored; nothing sent)").arg(stored, key + Md5OfFile(stored)),
                           QStringLiteral("%1: %2 (uploaded)").arg(small1, key + Md5OfFile(small1)),
                           QStringLiteral("%1: %2 (uploaded)").arg(small2, key + Md5OfFile(small2))}));
    const QStringList errors = Lines(plain.err);
    ASSERT_EQ(errors.size(), 3) << plain.err.toStdString();
    EXPECT_TRUE(errors[0].startsWith(S("pylo-store: ") + missing + S(": "))) << errors[0].toStdString();
    EXPECT_TRUE(errors[1].startsWith(S("pylo-store: ") + directory + S(": "))) << errors[1].toStdString();
    ExpectSummary(plain, 3, 1, 2, sent);
    EXPECT_EQ(Md5OfFile(QDir(m_service.DataDir()).filePath(key + Md5OfFile(large))), Md5OfFile(large));

    // Again, now everything that went through is stored.
    const ProgramRun json = Run(QStringList{S("--json"), S("upload"), S("--no-cache"), S("--jobs"), S("4")} + files);
    EXPECT_EQ(json.exitCode, 1);
    const QJsonObject object = OneObject(json);
    const QJsonArray uploads = object.value(S("uploads")).toArray();
    ASSERT_EQ(uploads.size(), files.size());
    for (int i = 0; i < files.size(); ++i)
        EXPECT_EQ(uploads[i].toObject().value(S("file")).toString(), files[i]) << i;
    for (const int i : {0, 2, 3, 4}) {
        EXPECT_EQ(uploads[i].toObject(), QJsonObject({{S("file"), files[i]},
                                                      {S("md5"), Md5OfFile(files[i])},
                                                      {S("objectKey"), key + Md5OfFile(files[i])},
                                                      {S("alreadyStored"), true}}))
            << i;
    }
    for (const int i : {1, 5})
        EXPECT_FALSE(uploads[i].toObject().value(S("error")).toString().isEmpty()) << i;
    EXPECT_TRUE(object.value(S("error")).toString().startsWith(missing + S(": "))) << json.out.toStdString();
    ExpectSummary(json, 0, 4, 2, 0);
}

struct OddFileCase {
    // Does double duty: besides naming the test it tells Make which kind of file to create, so its
    // spelling has to match the comparisons there.
    const char* label;
    const char* error;
};

// ctest shows the label, not the bytes.
void PrintTo(const OddFileCase& c, std::ostream* os) { *os << c.label; }

class OddFileTest : public ProgramTest, public ::testing::WithParamInterface<OddFileCase> {
protected:
    // A file of the kind the case names; a socket needs its server kept open.
    QString Make(const QString& kind)
    {
        if (kind == S("Fifo")) {
            QString path = m_scratch.filePath(S("fifo"));
            // Creates the FIFO without opening it. Opening one end would block this process until
            // something opened the other.
            EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            return path;
        }
        if (kind == S("Socket")) {
            // Held in a member because the socket exists as long as its server does. A local
            // variable would be closed on return, and the program would then meet a missing file
            // instead of a socket.
            m_socket = std::make_unique<QLocalServer>();
            EXPECT_TRUE(m_socket->listen(m_scratch.filePath(S("socket"))));
            return m_socket->fullServerName();
        }
        if (kind == S("DevZero"))
            return S("/dev/zero");
        // Reached by every label not handled above, "Directory" among them. A new row without a
        // branch of its own would therefore test the directory again. The test creates this path
        // before it calls Make.
        return m_scratch.filePath(S("directory"));
    }
    std::unique_ptr<QLocalServer> m_socket;
};

// Refused before anything is read (a FIFO would block, /dev/zero never end);
// the files around it still go.
TEST_P(OddFileTest, IsRefusedAndTheOthersStillGo)
{
    const OddFileCase& c = GetParam();
    ASSERT_TRUE(QDir().mkpath(m_scratch.filePath(S("directory"))));
    const QString odd = Make(S(c.label));
    const QString before = WriteFile(QStringLiteral("before.bin"), 1500, 'x');
    const QString after = WriteFile(QStringLiteral("after.bin"), 2500, 'y');

    const ProgramRun run = Run({S("--json"), S("upload"), before, odd, after});
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    const QJsonArray uploads = OneObject(run).value(S("uploads")).toArray();
    ASSERT_EQ(uploads.size(), 3);
    EXPECT_EQ(uploads[0].toObject().value(S("objectKey")).toString(), S("objects/") + Md5OfFile(before));
    EXPECT_EQ(uploads[1].toObject(), RefusedFile(odd, S(c.error), "notRegularFile"));
    EXPECT_EQ(uploads[2].toObject().value(S("objectKey")).toString(), S("objects/") + Md5OfFile(after))
        << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(("pylo-store: " + odd + ": " + S(c.error) + "\n").toUtf8())) << run.err.toStdString();
    ExpectSummary(run, 2, 0, 1, 1500 + 2500);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddFileTest,
                         ::testing::Values(OddFileCase{"Fifo", "not a regular file (a FIFO)"},
                                           OddFileCase{"Socket", "not a regular file (a socket)"},
                                           OddFileCase{"DevZero", "not a regular file (a character device)"},
                                           OddFileCase{"Directory",
                                                       "cannot read the file: is a directory (use --recursive)"}),
                         ByLabel());

TEST_F(ProgramTest, RecursiveUploadWalksDirectoriesInOrder)
{
    const QString root = m_scratch.filePath(S("tree"));
    ASSERT_TRUE(QDir().mkpath(root + S("/sub")));
    const QString b = WriteFile(QStringLiteral("tree/b.bin"), 100, 'b');
    const QString a = WriteFile(QStringLiteral("tree/sub/a.bin"), 200, 'a');
    const QString outside = WriteFile(QStringLiteral("outside.bin"), 300, 'o');
    ASSERT_TRUE(QFile::link(outside, root + S("/c-link")));
    ASSERT_TRUE(QFile::link(root, root + S("/sub/loop"))); // a cycle once links are followed
    const QString key = S("objects/");
    const auto uploaded = [&](const QString& path, const QString& shown) {
        return QStringLiteral("%1: %2 (uploaded)").arg(shown, key + Md5OfFile(path));
    };

    const ProgramRun plain = Run({S("upload"), S("--recursive"), root});
    EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString();
    EXPECT_EQ(Lines(plain.out), (QStringList{uploaded(b, b), uploaded(a, a)}));
    // The link to the file outside and the link back up are not followed: said, not silent.
    ExpectSummary(plain, 2, 0, 0, 300, S("skipped: 2 links not followed, "));

    const ProgramRun followed = Run({S("upload"), S("--recursive"), S("--follow-links"), root});
    EXPECT_EQ(followed.exitCode, 0) << followed.err.toStdString();
    EXPECT_EQ(Lines(followed.out),
              (QStringList{QStringLiteral("%1: %2 (already stored; nothing sent)").arg(b, key + Md5OfFile(b)),
                           uploaded(outside, root + S("/c-link")),
                           QStringLiteral("%1: %2 (already stored; nothing sent)").arg(a, key + Md5OfFile(a))}));
    ExpectSummary(followed, 1, 2, 0, 300);
}

// A store that always answers 503: each retry is one more look-up.
// --- names from outside ------------------------------------------------------

struct EscapeCase {
    const char* label;
    QByteArray name;   // the file's name, any bytes but '/' and NUL
    const char* shown; // how the text output shows it
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class EscapeTest : public ProgramTest, public ::testing::WithParamInterface<EscapeCase> {};

// A name is shown escaped in the text output, so it cannot forge a result line nor reach
// the terminal as a control sequence: a file and a FIFO of that name (refused, so its
// error names it) give one line each. JSON keeps the name as it is.
TEST_P(EscapeTest, NamesAreEscapedInTextAndKeptInJson)
{
    const EscapeCase& c = GetParam();
    const QByteArray base = QFile::encodeName(m_scratch.path()) + '/' + c.name;
    const int fd = ::open(base.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << c.label;
    ASSERT_EQ(::write(fd, "content", 7), 7);
    ::close(fd);
    ASSERT_EQ(::mkfifo((base + ".fifo").constData(), 0644), 0) << c.label;
    const QString file = QFile::decodeName(base);
    const QString fifo = file + S(".fifo");
    const QString shown = m_scratch.path() + QLatin1Char('/') + S(c.shown);

    const ProgramRun plain = Run({S("upload"), file, fifo});
    EXPECT_EQ(plain.exitCode, 1) << plain.err.toStdString();
    EXPECT_EQ(plain.out, (shown + S(": objects/") + Md5OfFile(file) + S(" (uploaded)\n")).toUtf8())
        << plain.out.toStdString();
    EXPECT_EQ(Lines(plain.err),
              (QStringList{S("pylo-store: ") + shown + S(".fifo: not a regular file (a FIFO)"), SummaryLine(plain)}))
        << plain.err.toStdString();
    ExpectSummary(plain, 1, 0, 1, 7);

    const ProgramRun json = Run({S("--json"), S("upload"), S("--no-cache"), file, fifo});
    EXPECT_EQ(json.exitCode, 1) << json.err.toStdString();
    const QJsonObject object = OneObject(json);
    const QString refused = fifo + S(": not a regular file (a FIFO)");
    QJsonObject withoutTotals = object;
    EXPECT_EQ(withoutTotals.take(S("totals")).toObject().value(S("failed")), 1);
    EXPECT_EQ(
        withoutTotals,
        QJsonObject({{S("uploads"), QJsonArray{QJsonObject{{S("file"), file},
                                                           {S("md5"), Md5OfFile(file)},
                                                           {S("objectKey"), S("objects/") + Md5OfFile(file)},
                                                           {S("alreadyStored"), true}},
                                               RefusedFile(fifo, S("not a regular file (a FIFO)"), "notRegularFile")}},
                     {S("error"), refused}}))
        << json.out.toStdString();
    // Byte for byte what Qt writes for it: the text escaping never reaches JSON.
    EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n', json.out);
}

INSTANTIATE_TEST_SUITE_P(
    Names, EscapeTest,
    ::testing::Values(EscapeCase{"Newline", QByteArray("a\nfake.step: objects-fff (already stored; nothing sent)"),
                                 "a\\nfake.step: objects-fff (already stored; nothing sent)"},
                      EscapeCase{"Tab", QByteArray("a\tb"), "a\\tb"},
                      EscapeCase{"Escape", QByteArray("red\x1b[31m.step"), "red\\x1b[31m.step"},
                      EscapeCase{"C1",
                                 QByteArray("csi\xc2\x9b"
                                            "31m.step"),
                                 "csi\\u009b31m.step"},
                      EscapeCase{"Delete", QByteArray("del\x7f.step"), "del\\x7f.step"},
                      EscapeCase{"Backslash", QByteArray("a\\nb"), "a\\nb"}),
    ByLabel());

TEST_F(ProgramTest, RetriesOptionSetsTheTriesOfAStep)
{
    const QString file = WriteFile(QStringLiteral("retried.bin"), 500, 'r');
    for (const int retries : {0, 2}) {
        LoopbackServer store;
        store.AnswerJson(Envelope("error", "busy", "null"), 503);
        const ProgramRun run = RunWith(
            {S("--endpoint"), store.Url(S("/api")), S("upload"), S("--retries"), QString::number(retries), file},
            Environment());
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_EQ(int(store.Requests().size()), retries + 1) << run.err.toStdString();
        // Said once, by the program: the library's record of each try stays off.
        EXPECT_FALSE(run.err.contains("[error]")) << run.err.toStdString();
        EXPECT_EQ(Lines(run.err).size(), 2) << run.err.toStdString();
        ExpectSummary(run, 0, 0, 1, 0);
    }
}

// The service's --max-size reaches the policy as its content-length-range:
// a file past it is refused before a byte is sent, naming both sizes.
TEST_F(ProgramTest, AFileThePolicyDoesNotTakeIsRefusedBeforeItIsSent)
{
    ServiceProcess small;
    ASSERT_TRUE(small.Start({S("--max-size"), S("1000")}, m_service.Token()));
    const QString fits = WriteFile(QStringLiteral("fits.bin"), 1000, 'f');
    const QString large = WriteFile(QStringLiteral("large.bin"), 600000, 'l');
    for (const QStringList& form : {QStringList(), QStringList{S("--sync")}}) {
        const ProgramRun run =
            RunWith(QStringList{S("--endpoint"), small.Endpoint()} + form + QStringList{S("upload"), large, fits},
                    Environment());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains((large + S(": the file is 600000 bytes; the store takes at most 1000 bytes "
                                                "(the policy's content-length-range); nothing was sent\n"))
                                         .toUtf8()))
            << run.err.toStdString();
        EXPECT_TRUE(run.out.contains((fits + S(": objects/")).toUtf8())) << run.out.toStdString();
    }
    small.Stop();
    EXPECT_EQ(small.CountRequests(S("POST /storage/")), 1) << small.RequestLog().join('\n').toStdString();
}

// A service of the test's own hands out a policy for a storage that answers
// 204 as soon as a request's head is in and goes.
struct StorageSaysCase {
    const char* label;
    bool objectKey; // the policy names one
    const char* option;
    qint64 size;
    int connections; // that reach the storage
    const char* error;
};

void PrintTo(const StorageSaysCase& c, std::ostream* os) { *os << c.label; }

class StorageSaysTest : public ProgramTest, public ::testing::WithParamInterface<StorageSaysCase> {};

TEST_P(StorageSaysTest, NoFileCountsThatTheStorageDidNotTakeWhole)
{
    const StorageSaysCase& c = GetParam();
    const QString file = WriteFile(QStringLiteral("big.bin"), c.size);
    MisbehavingServer storage(
        {ReadHead(), Send("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"), ShutdownWrite(), Pause(20)});
    const std::string key = c.objectKey ? "\"objectKey\":\"objects/" + Md5OfFile(file).toStdString() + "\"," : "";
    const std::string policy = "{\"host\":\"" + storage.Url(S("/bucket")).toStdString() + "\"," + key +
                               "\"formParameters\":{\"key\":\"objects/k\"}}";
    LoopbackServer service([&policy](const httplib::Request& req, httplib::Response& res) {
        const bool lookUp = req.path == "/api/stores/object_key";
        res.set_content(Envelope("success", "", lookUp ? "\"\"" : policy), "application/json");
    });
    const ProgramRun run =
        RunWith({S("--endpoint"), service.Url(S("/api")), S("upload"), S("--retries"), S("0"), S(c.option), file},
                Environment());
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_FALSE(run.out.contains("(uploaded)")) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains((file + S(": ") + S(c.error)).toUtf8())) << run.err.toStdString();
    EXPECT_EQ(storage.Connections(), c.connections);
    EXPECT_LT(storage.ReceivedSize(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageSaysTest,
                         ::testing::Values(StorageSaysCase{"YesBeforeTheWholeFile", true, "--jobs=1", 20000000, 1,
                                                           "the storage answered before it had the whole file"},
                                           // Nothing to compare the store's answer with: nothing is sent.
                                           StorageSaysCase{"VerifyWithoutAnObjectKey", false, "--verify", 1000, 0,
                                                           "the policy names no object key to verify"}),
                         ByLabel());

// The program needs no Qt plugin: with plugin debugging on, Qt would name each
// bearer plugin it looks at.
TEST_F(ProgramTest, NoBearerPluginIsLoaded)
{
    QProcessEnvironment environment = Environment();
    environment.insert(S("QT_DEBUG_PLUGINS"), S("1"));
    const ProgramRun run = RunWith({S("--endpoint"), m_service.Endpoint(), S("object-key"), kUnknownMd5}, environment);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("bearer")) << run.err.toStdString();
}

// libcurl and its thirty libraries load on the first post, not with the
// program: the loader, asked to, names every library it looks for.
TEST_F(ProgramTest, OnlyAPostLoadsLibcurl)
{
    QProcessEnvironment environment = Environment();
    environment.insert(S("LD_DEBUG"), S("libs"));
    const ProgramRun lookUp =
        RunWith({S("--endpoint"), m_service.Endpoint(), S("object-key"), kUnknownMd5}, environment);
    EXPECT_EQ(lookUp.exitCode, 0) << lookUp.err.toStdString();
    // Proves that the loader's trace really is in stderr. Without it the next check would also
    // pass if LD_DEBUG had no effect.
    EXPECT_TRUE(lookUp.err.contains("libQt5Core")) << "the loader said nothing";
    EXPECT_FALSE(lookUp.err.contains("libcurl")) << lookUp.err.toStdString();

    const QString file = WriteFile(QStringLiteral("posted.bin"), 1000, 'p');
    // The counterpart of the look-up: it shows that the library does appear under this name once a
    // file is posted, so its absence above has a meaning.
    const ProgramRun upload = RunWith({S("--endpoint"), m_service.Endpoint(), S("upload"), file}, environment);
    EXPECT_EQ(upload.exitCode, 0) << upload.err.toStdString();
    EXPECT_TRUE(upload.err.contains("libcurl")) << upload.err.toStdString();
}

// Before this was refused, a FIFO hung the program and /dev/zero kept it busy for ever.
TEST_F(ProgramTest, WhatIsNotARegularFileIsRefusedAtOnceAndTheOthersGo)
{
    // The FIFO comes first on the command line, so a program that hung on it would not reach the
    // good file, whose line is the only one expected on stdout.
    const QString fifo = m_scratch.filePath(S("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString good = WriteFile(QStringLiteral("good.bin"), 1000, 'f');

    const ProgramRun run = Run({S("upload"), fifo, S("/dev/zero"), good});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains((fifo + S(": not a regular file (a FIFO)\n")).toUtf8())) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("/dev/zero: not a regular file (a character device)\n")) << run.err.toStdString();
    EXPECT_EQ(QString::fromUtf8(run.out), QStringLiteral("%1: objects/%2 (uploaded)\n").arg(good, Md5OfFile(good)));
}

// The file streams from disk: the process's peak resident size grows far less
// than the file between a 1 KiB and a 20 MiB upload.
TEST_F(ProgramTest, LargeUploadKeepsMemoryFlat)
{
    constexpr qint64 kLarge = 20 * 1024 * 1024;
    const QString small = WriteFile(QStringLiteral("small.bin"), 1024, 's');
    const QString large = WriteFile(QStringLiteral("large.bin"), kLarge, 'l');
    const QStringList endpoint{S("--endpoint"), m_service.Endpoint()};
    // In a sanitizer build, freed memory is held back for a while and would count.
    QProcessEnvironment environment = Environment();
    environment.insert(S("ASAN_OPTIONS"), S("quarantine_size_mb=0:thread_local_quarantine_size_kb=0"));

    // Measures a tiny upload first. It takes the same path through the program, so loaded
    // libraries and other fixed costs are in both figures and cancel out in the difference.
    const ProgramRun baseline = RunMeasured(endpoint + QStringList{S("upload"), small}, environment);
    ASSERT_EQ(baseline.exitCode, 0) << baseline.err.toStdString();
    const ProgramRun measured = RunMeasured(endpoint + QStringList{S("upload"), large}, environment);
    ASSERT_EQ(measured.exitCode, 0) << measured.err.toStdString();
    EXPECT_TRUE(measured.out.contains("(uploaded)")) << measured.out.toStdString();
    // Makes sure the whole file arrived, since a transfer cut short would also keep memory low.
    EXPECT_EQ(Md5OfFile(QDir(m_service.DataDir()).filePath(S("objects/") + Md5OfFile(large))), Md5OfFile(large));

    const long growthKiB = measured.peakRssKiB - baseline.peakRssKiB;
    RecordProperty("baselinePeakKiB", int(baseline.peakRssKiB));
    RecordProperty("largeUploadPeakKiB", int(measured.peakRssKiB));
    std::printf("peak resident size: 1 KiB upload %ld KiB, 20 MiB upload %ld KiB\n", baseline.peakRssKiB,
                measured.peakRssKiB);
    // The limit is a quarter of the file: 20971520 / 1024 / 4 = 5120 KiB. A program that held the
    // file in memory would grow by about 20480 KiB and clearly miss it.
    EXPECT_LT(growthKiB, kLarge / 1024 / 4) << "peak grew by " << growthKiB << " KiB";
}

// --- machine output and interruption -----------------------------------------

// stdout as --json-lines: one JSON object a line, each naming its event.
QList<QJsonObject> Events(const QByteArray& out)
{
    QList<QJsonObject> events;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_TRUE(document.object().value(S("event")).isString()) << line.toStdString();
        events << document.object();
    }
    EXPECT_TRUE(out.isEmpty() || out.endsWith('\n')) << out.toStdString();
    return events;
}

QStringList Names(const QList<QJsonObject>& events)
{
    QStringList names;
    for (const QJsonObject& event : events)
        names << event.value(S("event")).toString() + QLatin1Char(' ') +
                     QFileInfo(event.value(S("file")).toString()).fileName();
    return names;
}

// The totals' keys and types; the counts compared where the caller knows them.
void ExpectTotals(QJsonObject totals, int files, int uploaded, int stored, int failed, qint64 bytesSent)
{
    for (const char* key :
         {"files", "uploaded", "alreadyStored", "failed", "notTried", "cutOff", "bytesSent", "retries", "seconds"})
        EXPECT_TRUE(totals.value(S(key)).isDouble()) << key;
    EXPECT_TRUE(totals.value(S("interrupted")).isBool());
    EXPECT_EQ(totals.take(S("dryRun")), QJsonValue(false));
    EXPECT_GE(totals.take(S("seconds")).toDouble(), 0.0);
    EXPECT_EQ(totals, QJsonObject({{S("files"), files},
                                   {S("uploaded"), uploaded},
                                   {S("alreadyStored"), stored},
                                   {S("failed"), failed},
                                   {S("notTried"), 0},
                                   {S("cutOff"), 0},
                                   {S("bytesSent"), double(bytesSent)},
                                   {S("retries"), 0},
                                   {S("interrupted"), false}}));
}

// One file new, one stored, one missing: --json's totals and the failure's
// kind, status and whether trying again may help; --json-lines the same as
// events, each file's start before its end, the summary last.
TEST_F(ProgramTest, MachineOutputCarriesTotalsAndEachFailuresKind)
{
    const QString stored = WriteFile(QStringLiteral("stored.bin"), 3000, 's');
    ASSERT_EQ(Run({S("upload"), stored}).exitCode, 0);
    const QString missing = m_scratch.filePath(S("missing.bin"));
    const QJsonObject missingEntry =
        RefusedFile(missing, S("cannot read the file: No such file or directory"), "notFound");

    const QString fresh = WriteFile(QStringLiteral("fresh.bin"), 5000, 'f');
    const ProgramRun json = Run({S("--json"), S("upload"), fresh, stored, missing});
    EXPECT_EQ(json.exitCode, 1) << json.err.toStdString();
    const QJsonObject object = OneObject(json);
    EXPECT_EQ(object.keys(), (QStringList{S("error"), S("totals"), S("uploads")}));
    ExpectTotals(object.value(S("totals")).toObject(), 3, 1, 1, 1, 5000);
    const QJsonArray uploads = object.value(S("uploads")).toArray();
    ASSERT_EQ(uploads.size(), 3) << json.out.toStdString();
    EXPECT_EQ(uploads[2].toObject(), missingEntry);

    const QString other = WriteFile(QStringLiteral("other.bin"), 7000, 'o');
    const ProgramRun lines = Run({S("--json-lines"), S("upload"), S("--jobs"), S("1"), other, stored, missing});
    EXPECT_EQ(lines.exitCode, 1) << lines.err.toStdString();
    const QList<QJsonObject> events = Events(lines.out);
    EXPECT_EQ(Names(events), (QStringList{S("started other.bin"), S("stored other.bin"), S("started stored.bin"),
                                          S("alreadyStored stored.bin"), S("started missing.bin"),
                                          S("failed missing.bin"), S("summary ")}))
        << lines.out.toStdString();
    ASSERT_EQ(events.size(), 7);
    EXPECT_EQ(events[0], QJsonObject({{S("event"), S("started")}, {S("file"), other}, {S("size"), 7000}}));
    EXPECT_EQ(events[1], QJsonObject({{S("event"), S("stored")},
                                      {S("file"), other},
                                      {S("md5"), Md5OfFile(other)},
                                      {S("objectKey"), S("objects/") + Md5OfFile(other)},
                                      {S("size"), 7000}}));
    EXPECT_EQ(events[3], QJsonObject({{S("event"), S("alreadyStored")},
                                      {S("file"), stored},
                                      {S("md5"), Md5OfFile(stored)},
                                      {S("objectKey"), S("objects/") + Md5OfFile(stored)}}));
    QJsonObject failed = events[5];
    EXPECT_EQ(failed.take(S("event")), S("failed"));
    EXPECT_EQ(failed, missingEntry);
    QJsonObject summary = events[6];
    EXPECT_EQ(summary.take(S("event")), S("summary"));
    EXPECT_EQ(summary.take(S("error")).toString(), missing + S(": cannot read the file: No such file or directory"));
    ExpectTotals(summary, 3, 1, 1, 1, 7000);
    // The people's lines stay on stderr; stdout is the events alone.
    EXPECT_TRUE(lines.err.contains((missing + S(": cannot read the file")).toUtf8())) << lines.err.toStdString();
    EXPECT_TRUE(SummaryLine(lines).startsWith(S("1 uploaded, 1 already stored, 1 failed, 6.84 KiB sent, ")))
        << lines.err.toStdString();
}

TEST_F(ProgramTest, JsonLinesIsAnOptionOfUploadAloneAndNotWithJson)
{
    const ProgramRun both = Run({S("--json"), S("--json-lines"), S("upload"), S("f")});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_EQ(OneObject(both), QJsonObject({{S("error"), S("--json and --json-lines exclude each other")}}));
    const ProgramRun lookUp = Run({S("--json-lines"), S("object-key"), kUnknownMd5});
    EXPECT_EQ(lookUp.exitCode, 2);
    EXPECT_EQ(Events(lookUp.out),
              (QList<QJsonObject>{
                  QJsonObject{{S("event"), S("error")}, {S("error"), S("--json-lines is an option of upload only")}}}));
}

// A store of the test's own that holds one file (stored.bin's content) and
// hands out policies for a storage that reads a post's head and never answers:
// every other file stays under way until the program ends it.
class HeldStoreTest : public ProgramTest {
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        m_stored = WriteFile(QStringLiteral("stored.bin"), 3000, 's');
        m_held = WriteFile(QStringLiteral("held.bin"), 200000, 'h');
        m_storedMd5 = Md5OfFile(m_stored).toStdString();
        m_policy = "{\"host\":\"" + m_storage.Url(S("/bucket")).toStdString() +
                   "\",\"formParameters\":{\"key\":\"objects/k\"}}";
    }

    QStringList Arguments() const { return {S("--endpoint"), m_store.Url(S("/api"))}; }
    // Until a post has reached the storage, within the bound.
    bool AwaitPost(const QElapsedTimer& clock) const
    {
        while (m_storage.Connections() == 0 && clock.elapsed() < Scaled(20000))
            QThread::msleep(10);
        return m_storage.Connections() == 1;
    }

    QString m_stored;
    QString m_held;
    std::string m_storedMd5;
    std::string m_policy;
    MisbehavingServer m_storage{{ReadHead(), Hang()}};
    LoopbackServer m_store{[this](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/api/stores/object_key")
            res.set_content(Envelope("success", "", m_policy), "application/json");
        else if (req.get_param_value("md5") == m_storedMd5)
            res.set_content(Envelope("success", "", "\"objects/" + m_storedMd5 + "\""), "application/json");
        else
            res.set_content(Envelope("success", "", "\"\""), "application/json");
    }};
};

// The program keeps a signal ignored that it started with, as a shell's
// background job does (ctest run with "&"): the child starts with the defaults.
class DefaultSignalsProcess : public QProcess {
protected:
    void setupChildProcess() override
    {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
};

// stderr on a terminal of the test's own, 160 columns wide: the progress line
// counts a file that ended while one before it is still under way, and names
// the one being sent. Held there, the batch ends with SIGINT.
TEST_F(HeldStoreTest, ProgressOnATerminalCountsFilesDoneAndNamesTheFileSent)
{
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 160;
    size.ws_row = 24;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    const QString terminal = QFile::decodeName(::ttyname(slave));
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    DefaultSignalsProcess process;
    process.setProcessEnvironment(Environment());
    process.setStandardErrorFile(terminal);
    process.start(QStringLiteral(PYLO_STORE_BINARY), Arguments() << S("upload") << S("--jobs") << S("2")
                                                                 << S("--retries") << S("0") << m_held << m_stored);
    ASSERT_TRUE(process.waitForStarted(Scaled(10000)));
    QByteArray shown;
    const auto readTerminal = [&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, int(n));
    };
    // The stored file is done, the held one wholly sent and waiting for an
    // answer, nothing is printed yet.
    // The speed between them decays while the answer is awaited.
    const QRegularExpression expected(QRegularExpression::escape(S("100.0%  198 KiB / 198 KiB  ")) +
                                      S("([^\\r]*/s  )?") +
                                      QRegularExpression::escape(S("1 of 2 files  ") + m_held + S("\033[K")));
    QElapsedTimer clock;
    clock.start();
    while (!expected.match(QString::fromUtf8(shown)).hasMatch() && clock.elapsed() < Scaled(20000) &&
           process.state() == QProcess::Running) {
        QThread::msleep(10);
        readTerminal();
    }
    EXPECT_TRUE(expected.match(QString::fromUtf8(shown)).hasMatch()) << shown.toStdString();
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
    const QList<QByteArray> lines = shown.split('\r');
    for (const QByteArray& line : lines) {
        if (line.startsWith('[')) {
            // Drawn within the width, the rest of the row cleared.
            EXPECT_LT(QString::fromUtf8(line.chopped(3)).size(), 160) << line.toStdString();
            EXPECT_TRUE(line.endsWith("\033[K")) << line.toStdString();
        }
    }
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGINT), 0);
    ASSERT_TRUE(process.waitForFinished(Scaled(20000)));
    EXPECT_EQ(process.exitCode(), 130);
    readTerminal();
    ::close(master);
    // The line is cleared before the results; the summary comes last.
    EXPECT_TRUE(shown.contains("\r\033[K" + ("pylo-store: " + m_held + ": cut off: interrupted").toUtf8()))
        << shown.toStdString();
    // What the held post had sent counts, though its aborted result does not say it.
    EXPECT_TRUE(shown.contains("interrupted: 0 uploaded, 1 already stored, 0 failed, 1 cut off, 195 KiB sent, "))
        << shown.toStdString();
}

struct InterruptCase {
    const char* label;
    int signal;
    bool jsonLines;
    int exitCode;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.label; }

class InterruptTest : public HeldStoreTest, public ::testing::WithParamInterface<InterruptCase> {};

// Three files, one at a time: the first already stored, the second's post
// held by a storage that never answers, the third waiting. Interrupted once
// the second is on its way, the program says what was stored, what was cut
// off and what never started, and ends with 128 + the signal.
TEST_P(InterruptTest, EndsTheBatchWithASummary)
{
    const InterruptCase& c = GetParam();
    const QString& stored = m_stored;
    const QString& held = m_held;
    const QString waiting = WriteFile(QStringLiteral("waiting.bin"), 1000, 'w');

    DefaultSignalsProcess process;
    process.setProcessEnvironment(Environment());
    QStringList arguments = Arguments();
    if (c.jsonLines)
        arguments << S("--json-lines");
    process.start(QStringLiteral(PYLO_STORE_BINARY), arguments << S("upload") << S("--jobs") << S("1") << S("--retries")
                                                               << S("0") << stored << held << waiting);
    ASSERT_TRUE(process.waitForStarted(Scaled(10000)));
    // The first file's result is out (stdout is written a line at a time),
    // and the second file's post has reached the storage.
    QByteArray out;
    const QByteArray first = c.jsonLines ? QByteArray("\"event\":\"alreadyStored\"") : QByteArray("(already stored");
    QElapsedTimer clock;
    clock.start();
    while (!out.contains(first) && clock.elapsed() < Scaled(20000) && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        out += process.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains(first)) << out.toStdString() << process.readAllStandardError().toStdString();
    ASSERT_TRUE(AwaitPost(clock));
    ASSERT_EQ(::kill(pid_t(process.processId()), c.signal), 0);
    ASSERT_TRUE(process.waitForFinished(Scaled(20000))) << "still running after the signal";
    out += process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(process.exitCode(), c.exitCode) << err.toStdString();

    const QStringList errors = Lines(err);
    ASSERT_EQ(errors.size(), 2) << err.toStdString();
    EXPECT_EQ(errors[0], S("pylo-store: ") + held + S(": cut off: interrupted"));
    EXPECT_TRUE(
        errors[1].startsWith(S("interrupted: 0 uploaded, 1 already stored, 0 failed, 1 not tried, 1 cut off, ")))
        << errors[1].toStdString();
    if (!c.jsonLines) {
        EXPECT_EQ(QString::fromUtf8(out),
                  QStringLiteral("%1: objects/%2 (already stored; nothing sent)\n").arg(stored, Md5OfFile(stored)));
        return;
    }
    const QList<QJsonObject> events = Events(out);
    EXPECT_EQ(Names(events), (QStringList{S("started stored.bin"), S("alreadyStored stored.bin"), S("started held.bin"),
                                          S("failed held.bin"), S("failed waiting.bin"), S("summary ")}))
        << out.toStdString();
    ASSERT_EQ(events.size(), 6);
    EXPECT_EQ(events[3].value(S("errorKind")), S("aborted"));
    EXPECT_EQ(events[3].value(S("error")), S("cut off: interrupted"));
    EXPECT_EQ(events[4].value(S("error")), S("not tried: interrupted"));
    EXPECT_EQ(events[5].value(S("interrupted")), true);
    EXPECT_EQ(events[5].value(S("cutOff")), 1);
    EXPECT_EQ(events[5].value(S("notTried")), 1);
    EXPECT_EQ(events[5].value(S("alreadyStored")), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(InterruptCase{"Sigint", SIGINT, false, 130},
                                           InterruptCase{"SigintJsonLines", SIGINT, true, 130},
                                           InterruptCase{"Sigterm", SIGTERM, false, 143}),
                         ByLabel());

// --- usage, credentials, logging --------------------------------------------

class UsageTest : public ProgramTest, public ::testing::WithParamInterface<UsageErrorCase> {};

TEST_P(UsageTest, ExitsTwoWithAClearMessage)
{
    const UsageErrorCase& c = GetParam();
    const QList<QByteArray> arguments = WithEndpoint(c.arguments, m_service.Endpoint().toUtf8());
    // Without an endpoint of its own a request would reach this service, where it is counted.
    QProcessEnvironment environment = Environment();
    environment.insert(S("PYLO_API_ENDPOINT"), m_service.Endpoint());
    if (c.environment) {
        const QByteArray variable = c.environment;
        const int equals = variable.indexOf('=');
        environment.insert(QString::fromUtf8(variable.left(equals)), QString::fromUtf8(variable.mid(equals + 1)));
    }
    const ProgramRun plain = Spawn(arguments, environment);
    EXPECT_EQ(plain.exitCode, 2);
    EXPECT_TRUE(plain.out.isEmpty()) << plain.out.toStdString();
    EXPECT_TRUE(plain.err.contains(c.message)) << plain.err.toStdString();

    const ProgramRun json = Spawn(QList<QByteArray>{"--json"} + arguments, environment);
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_TRUE(OneObject(json).value(S("error")).toString().contains(S(c.message))) << json.out.toStdString();
    // Stopped, the service has written its whole log: a request sent before
    // either run ended would be in it now.
    m_service.Stop();
    EXPECT_EQ(m_service.RequestLog(), QStringList()) << "a usage error sent a request";
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageTest, ::testing::ValuesIn(PyloStoreUsageErrors()), ByLabel());

TEST_F(ProgramTest, HelpNamesEveryLogLevel)
{
    const ProgramRun run = RunWith({S("--help")}, Environment());
    EXPECT_EQ(run.exitCode, 0);
    // Qt wraps the descriptions at its own width.
    EXPECT_TRUE(
        QString::fromUtf8(run.out).simplified().contains(S("log records on stderr: debug, info, warn, error or off")))
        << run.out.toStdString();
}

// Every option's default and two examples, as help2man makes the manual of them.
TEST_F(ProgramTest, HelpShowsEveryDefaultAndExamples)
{
    const ProgramRun run = RunWith({S("--help")}, Environment());
    EXPECT_EQ(run.exitCode, 0);
    const QString help = QString::fromUtf8(run.out).simplified();
    for (const char* text :
         {"--jobs <n> upload: files in flight at once, 1 to 64 (default: 4).", "0 to 10 (default: 2).",
          "after the file (default: 60).", "(default: PYLO_API_ENDPOINT, else http://127.0.0.1:8642/api)",
          "(default: off, or ZENTORQ_LOG_LEVEL", "Examples: Put the files under parts/",
          "pylo-store --token-file ~/.config/pylo/token upload --recursive",
          "--json object-key 9e107d9d372bb6826bd81d3542a419d6", "--verify"})
        EXPECT_TRUE(help.contains(S(text))) << text << " missing from: " << run.out.toStdString();
    EXPECT_FALSE(help.contains(S("PYLO_USER_ID"))) << "nothing reads it";
}

// What the bash completion offers after these words (the last one being
// completed), run in bash with the installed script sourced.
QStringList Completions(const QStringList& words)
{
    QProcess bash;
    QStringList quoted;
    for (const QString& word : words)
        quoted << S("'%1'").arg(word);
    bash.start(S("bash"), {S("-c"), S("source '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; _pylo_store; "
                                      "printf '%s\\n' \"${COMPREPLY[@]}\"")
                                        .arg(S(PYLO_STORE_COMPLETION), quoted.join(' '))
                                        .arg(words.size() - 1)});
    EXPECT_TRUE(bash.waitForFinished(30000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    QStringList offered = Lines(bash.readAllStandardOutput());
    offered.sort();
    return offered;
}

// Every option of --help is offered, and each where it applies.
TEST_F(ProgramTest, BashCompletionOffersWhatHelpLists)
{
    const ProgramRun help = RunWith({S("--help")}, Environment());
    QStringList options;
    const QRegularExpression option(S("^\\s+(?:-\\w, )?(--[a-z-]+)"), QRegularExpression::MultilineOption);
    for (auto it = option.globalMatch(QString::fromUtf8(help.out)); it.hasNext();)
        options << it.next().captured(1);
    options.sort();
    ASSERT_GE(options.size(), 14) << help.out.toStdString();
    EXPECT_EQ(Completions({S("pylo-store"), S("--")}), options);
    EXPECT_EQ(Completions({S("pylo-store"), S("upload"), S("--veri")}), QStringList{S("--verify")});
    EXPECT_EQ(Completions({S("pylo-store"), S("object-key"), S("--j")}), QStringList{S("--json")});
    EXPECT_EQ(Completions({S("pylo-store"), S("--endpoint"), S("http://x/api"), S("ob")}),
              QStringList{S("object-key")});
    EXPECT_EQ(Completions({S("pylo-store"), S("--log-level"), S("")}),
              (QStringList{S("debug"), S("error"), S("info"), S("off"), S("warn")}));
    const QString file = WriteFile(QStringLiteral("completed.bin"), 10);
    EXPECT_EQ(Completions({S("pylo-store"), S("upload"), file.chopped(4)}), QStringList{file});
}

// The library joins paths to the base as given: "api/" would make "api//stores/...".
TEST_F(ProgramTest, AnEndpointWithATrailingSlashIsTheSameEndpoint)
{
    const QString file = WriteFile(QStringLiteral("slash.bin"), 700);
    for (const QString& endpoint : {m_service.Endpoint() + S("/"), m_service.Endpoint() + S("//")}) {
        for (const QStringList& command : QList<QStringList>{{S("object-key"), kUnknownMd5},
                                                             {S("--sync"), S("policy"), kUnknownMd5, S("n")},
                                                             {S("upload"), file}}) {
            const ProgramRun run = RunWith(QStringList{S("--endpoint"), endpoint} + command, Environment());
            EXPECT_EQ(run.exitCode, 0) << endpoint.toStdString() << " " << run.err.toStdString();
        }
        QProcessEnvironment environment = Environment();
        environment.insert(S("PYLO_API_ENDPOINT"), endpoint);
        EXPECT_EQ(RunWith({S("object-key"), kUnknownMd5}, environment).exitCode, 0);
    }
    // A root path keeps its one slash.
    const QUrl root(m_service.Endpoint());
    const ProgramRun atRoot = RunWith(
        {S("--endpoint"), S("http://127.0.0.1:%1/").arg(root.port()), S("object-key"), kUnknownMd5}, Environment());
    EXPECT_TRUE(atRoot.err.contains("404")) << atRoot.err.toStdString();
    m_service.Stop();
    EXPECT_EQ(m_service.CountRequests(S("GET //")) + m_service.CountRequests(S("GET /api//")), 0)
        << m_service.RequestLog().join('\n').toStdString();
}

TEST_F(ProgramTest, TokenFileSuppliesTheCredentials)
{
    const QStringList lookUp{S("--endpoint"),       m_service.Endpoint(), S("--token-file"),
                             m_service.TokenFile(), S("object-key"),      kUnknownMd5};
    // The environment is built without credentials, so the file is the one source of a token here.
    // Exit code 0 with an empty line means the request was accepted and the key is merely unknown;
    // a missing token would have ended in 1.
    const ProgramRun run = RunWith(lookUp, Environment(false));
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "\n");

    const QString empty = WriteFile(QStringLiteral("empty-token"), 0);
    QStringList withEmpty = lookUp;
    // Index 3 is the path that follows --token-file in the list above, so a change in the order of
    // those arguments has to be followed here. An empty file counts as wrong usage, hence exit
    // code 2.
    withEmpty[3] = empty;
    const ProgramRun refused = RunWith(withEmpty, Environment(false));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains("holds no token")) << refused.err.toStdString();
}

struct LogCase {
    const char* label;
    QStringList options;
    bool succeed;
    QList<QByteArray> present;
    QList<QByteArray> absent;
    const char* environment = nullptr; // ZENTORQ_LOG_LEVEL
};

// ctest shows the label, not the bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.label; }

class LogLevelTest : public ProgramTest, public ::testing::WithParamInterface<LogCase> {};

// Records reach stderr at the chosen level, and never carry the token. By
// default none do: the program says a failure once, itself.
TEST_P(LogLevelTest, ChoosesWhichLibraryRecordsReachStderr)
{
    const LogCase& c = GetParam();
    QProcessEnvironment environment = Environment();
    if (!c.succeed)
        environment.insert(S("PYLO_TOKEN"), S("wrong"));
    if (c.environment)
        environment.insert(S("ZENTORQ_LOG_LEVEL"), S(c.environment));
    const ProgramRun run = RunWith(QStringList{S("--endpoint"), m_service.Endpoint()} + c.options +
                                       QStringList{S("policy"), kUnknownMd5, S("n")},
                                   environment);
    EXPECT_EQ(run.exitCode, c.succeed ? 0 : 1);
    for (const QByteArray& text : c.present)
        EXPECT_TRUE(run.err.contains(text)) << text.toStdString() << " missing from: " << run.err.toStdString();
    for (const QByteArray& text : c.absent)
        EXPECT_FALSE(run.err.contains(text)) << text.toStdString() << " found in: " << run.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelTest,
    ::testing::Values(LogCase{"DefaultQuietOnSuccess", {}, true, {}, {"[info]", "[debug]", "[error]"}},
                      LogCase{
                          "DefaultLeavesTheFailureToTheProgram", {}, false, {"pylo-store: "}, {"[error]", "[info]"}},
                      LogCase{"ErrorBringsTheRecordsBack",
                              {S("--log-level"), S("error")},
                              false,
                              {"[error]", "pylo-store: "},
                              {"[info]"}},
                      LogCase{"EnvironmentBringsTheRecordsBack", {}, false, {"[error]", "pylo-store: "}, {}, "error"},
                      LogCase{"OptionOutranksTheEnvironment",
                              {S("--log-level"), S("off")},
                              false,
                              {"pylo-store: "},
                              {"[error]"},
                              "debug"},
                      LogCase{"Debug", {S("--log-level"), S("debug")}, true, {"[debug]", "[info]"}, {}},
                      LogCase{"Info", {S("--log-level"), S("info")}, true, {"[info]"}, {"[debug]"}},
                      LogCase{"WarnShowsErrorsOnly",
                              {S("--log-level"), S("warn")},
                              false,
                              {"[error]", "pylo-store: "},
                              {"[info]", "[debug]"}},
                      LogCase{"OffKeepsTheProgramsOwnMessage",
                              {S("--log-level"), S("off")},
                              false,
                              {"pylo-store: "},
                              {"[error]", "[info]"}}),
    ByLabel());

// --- choosing what goes -------------------------------------------------------

// A file, a symbolic link to it and a copy of it, four jobs at once: one post.
// Before, each was hashed, found missing and posted beside the others.
TEST_F(ProgramTest, FilesOfOneContentAreSentOnce)
{
    const qint64 size = 4 * 1024 * 1024;
    const QString file = WriteFile(QStringLiteral("big1.bin"), size, 'B');
    const QString copy = WriteFile(QStringLiteral("copy.bin"), size, 'B');
    const QString link = m_scratch.filePath(S("link-to-big1.bin"));
    ASSERT_TRUE(QFile::link(file, link));
    const QString other = WriteFile(QStringLiteral("other.bin"), 1000, 'o');
    const QString key = S("objects/") + Md5OfFile(file);

    const ProgramRun run = Run({S("--json"), S("upload"), S("--jobs"), S("4"), file, link, copy, other});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonArray uploads = OneObject(run).value(S("uploads")).toArray();
    ASSERT_EQ(uploads.size(), 4);
    // Whichever of the three hashed first carried the content; the others name it.
    QStringList carriers;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject entry = uploads[i].toObject();
        EXPECT_EQ(entry.value(S("objectKey")).toString(), key) << i;
        if (!entry.contains(S("sameContentAs"))) {
            EXPECT_FALSE(entry.value(S("alreadyStored")).toBool()) << i;
            carriers << entry.value(S("file")).toString();
        }
    }
    ASSERT_EQ(carriers.size(), 1) << run.out.toStdString();
    for (int i = 0; i < 3; ++i) {
        const QJsonObject entry = uploads[i].toObject();
        if (entry.value(S("file")).toString() != carriers[0]) {
            EXPECT_EQ(entry.value(S("sameContentAs")).toString(), carriers[0]) << i;
            EXPECT_TRUE(entry.value(S("alreadyStored")).toBool()) << i;
        }
    }
    // Counted with the stored ones; the bytes are those of one of them.
    ExpectSummary(run, 2, 2, 0, size + 1000);
    m_service.Stop();
    EXPECT_EQ(m_service.CountRequests(S("POST /storage/pylo 204 ")), 2)
        << m_service.RequestLog().join(QLatin1Char('\n')).toStdString();

    // One job: the second of a content is told without a look-up of its own.
    const QString fresh = WriteFile(QStringLiteral("fresh.bin"), 5000, 'F');
    const QString twin = WriteFile(QStringLiteral("twin.bin"), 5000, 'F');
    m_service.Start();
    const ProgramRun serial = Run({S("upload"), S("--jobs"), S("1"), fresh, twin});
    ASSERT_EQ(serial.exitCode, 0) << serial.err.toStdString();
    const QString freshKey = S("objects/") + Md5OfFile(fresh);
    EXPECT_EQ(Lines(serial.out),
              (QStringList{QStringLiteral("%1: %2 (uploaded)").arg(fresh, freshKey),
                           QStringLiteral("%1: %2 (same content as %3; nothing sent)").arg(twin, freshKey, fresh)}));
    ExpectSummary(serial, 1, 1, 0, 5000);
}

// --dry-run hashes and asks; no policy is asked for and nothing is posted.
TEST_F(ProgramTest, DryRunSaysWhatWouldGoAndSendsNothing)
{
    const QString stored = WriteFile(QStringLiteral("stored.bin"), 3000, 's');
    ASSERT_EQ(Run({S("upload"), stored}).exitCode, 0);
    const QString fresh = WriteFile(QStringLiteral("fresh.bin"), 7000, 'n');
    const QString twin = WriteFile(QStringLiteral("twin.bin"), 7000, 'n');
    const QString storedKey = S("objects/") + Md5OfFile(stored);

    const ProgramRun run = Run({S("upload"), S("--dry-run"), S("--jobs"), S("1"), stored, fresh, twin});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(Lines(run.out),
              (QStringList{QStringLiteral("%1: %2 (already stored; nothing sent)").arg(stored, storedKey),
                           QStringLiteral("%1: would be sent").arg(fresh),
                           QStringLiteral("%1: same content as %2; would not be sent").arg(twin, fresh)}));
    EXPECT_TRUE(SummaryLine(run).startsWith(S("1 would be sent, 2 already stored, 0 failed, 6.84 KiB to send, ")))
        << SummaryLine(run).toStdString();

    const ProgramRun json = Run({S("--json"), S("upload"), S("--dry-run"), fresh});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject entry{
        {S("file"), fresh}, {S("md5"), Md5OfFile(fresh)}, {S("alreadyStored"), false}, {S("wouldSend"), true}};
    EXPECT_EQ(OneObject(json).value(S("uploads")), QJsonValue(QJsonArray{entry}));
    EXPECT_EQ(OneObject(json).value(S("totals")).toObject().value(S("dryRun")), QJsonValue(true));
    // As events: the twin's is its own kind, the fresh file's a would-send, neither a "stored".
    const ProgramRun lines = Run({S("--json-lines"), S("upload"), S("--dry-run"), S("--jobs"), S("1"), fresh, twin});
    ASSERT_EQ(lines.exitCode, 0) << lines.err.toStdString();
    EXPECT_EQ(Names(Events(lines.out)), QStringList({S("started fresh.bin"), S("wouldSend fresh.bin"),
                                                     S("started twin.bin"), S("sameContent twin.bin"), S("summary ")}));

    // Stopped, the service has written its whole log: only the first upload's policy and post.
    m_service.Stop();
    const QString log = m_service.RequestLog().join(QLatin1Char('\n'));
    EXPECT_EQ(m_service.CountRequests(S("POST ")), 2) << log.toStdString();
    // The twin is told by the fresh file's look-up (the upload, the dry run, the JSON, the events).
    EXPECT_EQ(m_service.CountRequests(S("GET /api/stores/object_key ")), 1 + 2 + 1 + 1) << log.toStdString();
}

// A file the cache knows and the store lacks: the dry run hashes it to be sure of
// its MD5, and still asks for no policy and sends nothing.
TEST_F(ProgramTest, ADryRunOfAFileTheCacheKnowsSendsNothing)
{
    const QString file = WriteFile(QStringLiteral("kept.bin"), 5000, 'k');
    AwaitSettled({file});
    const QStringList dryRun{S("upload"), S("--dry-run"), file};
    ASSERT_EQ(Run(dryRun).exitCode, 0); // hashed, and its MD5 kept
    ASSERT_TRUE(QFileInfo::exists(m_scratch.filePath(S("cache/zentorq/pylo-store/md5-cache"))));
    const ProgramRun again = Run(dryRun);
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(Lines(again.out), QStringList{QStringLiteral("%1: would be sent").arg(file)});
    m_service.Stop();
    EXPECT_EQ(m_service.CountRequests(S("POST ")), 0) << m_service.RequestLog().join(QLatin1Char('\n')).toStdString();
}

// --include and --exclude in the order given, over paths below the walked directory.
TEST_F(ProgramTest, FiltersChooseTheFilesInTheOrderGiven)
{
    const QString root = m_scratch.filePath(S("tree"));
    ASSERT_TRUE(QDir().mkpath(root + S("/sub/deep")));
    int seed = 0;
    for (const char* name : {"a.txt", "b.log", "sub/c.txt", "sub/d.tmp", "sub/deep/e.txt"}) {
        WriteFile(S("tree/") + S(name), 100 + seed, char('a' + seed));
        ++seed;
    }
    const auto chosen = [&](const QStringList& filters) {
        const ProgramRun run = Run(QStringList{S("upload"), S("--dry-run"), S("--recursive")} + filters << root);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QStringList files;
        for (const QString& line : Lines(run.out))
            files << line.mid(root.size() + 1).section(QLatin1Char(':'), 0, 0);
        return files.join(QLatin1Char(' ')) + S(" | ") + SummaryLine(run).section(S(" to send"), 0, 0);
    };
    EXPECT_EQ(chosen({S("--exclude"), S("/sub/deep/**"), S("--include"), S("*.txt")}),
              S("a.txt sub/c.txt | 2 would be sent, 0 already stored, 0 failed, skipped: 3 excluded, 202 B"));
    // The first rule that matches decides: e.txt is a *.txt before it is under sub/deep.
    EXPECT_EQ(chosen({S("--include=*.txt"), S("--exclude=/sub/deep/**")}),
              S("a.txt sub/c.txt sub/deep/e.txt | 3 would be sent, 0 already stored, 0 failed, skipped: 2 excluded, "
                "306 B"));
    // Excludes alone leave the rest; a name without '/' matches in any directory, a pattern ending in '/' below it.
    EXPECT_EQ(chosen({S("--exclude"), S("{b.log,d.tmp}"), S("--exclude"), S("deep/")}),
              S("a.txt sub/c.txt | 2 would be sent, 0 already stored, 0 failed, skipped: 3 excluded, 202 B"));
}

// --files-from - reads the paths from standard input; bounded, and refused whole past the bounds.
TEST_F(ProgramTest, FilesFromStandardInput)
{
    const QString a = WriteFile(QStringLiteral("a.bin"), 1000, 'a');
    const QString b = WriteFile(QStringLiteral("b b.bin"), 2000, 'b');
    const QStringList arguments{S("--endpoint"), m_service.Endpoint(), S("upload"), S("--files-from"), S("-")};
    const QString key = S("objects/");

    const ProgramRun lines =
        RunWith(arguments, Environment(), (S("# the parts\n") + a + S("\r\n\n") + b + S("\n")).toUtf8());
    ASSERT_EQ(lines.exitCode, 0) << lines.err.toStdString();
    EXPECT_EQ(Lines(lines.out), (QStringList{QStringLiteral("%1: %2 (uploaded)").arg(a, key + Md5OfFile(a)),
                                             QStringLiteral("%1: %2 (uploaded)").arg(b, key + Md5OfFile(b))}));

    // NUL-separated, with no end after the last; the arguments come first.
    const ProgramRun null =
        RunWith(arguments + QStringList{S("--null"), a}, Environment(), (b + QChar(0) + S("#not-a-comment")).toUtf8());
    EXPECT_EQ(null.exitCode, 1);
    EXPECT_EQ(Lines(null.out),
              (QStringList{QStringLiteral("%1: %2 (already stored; nothing sent)").arg(a, key + Md5OfFile(a)),
                           QStringLiteral("%1: %2 (already stored; nothing sent)").arg(b, key + Md5OfFile(b))}));
    EXPECT_TRUE(null.err.contains("#not-a-comment: cannot read the file")) << null.err.toStdString();

    struct Refusal {
        QByteArray input;
        const char* error;
    };
    const QByteArray longest(4096, 'x');
    for (const Refusal& refusal :
         {Refusal{longest + "\n" + longest + "y\n", "the list standard input: line 2 is longer than 4096 bytes"},
          Refusal{a.toUtf8() + "\n\xff\xfe\n", "the list standard input: line 2 is not valid UTF-8"},
          Refusal{QByteArray(1000001 * 2, '\n').replace("\n\n", "x\n"), "holds more than 1000000 paths"}}) {
        const ProgramRun run = RunWith(arguments, Environment(), refusal.input);
        EXPECT_EQ(run.exitCode, 2) << refusal.error;
        EXPECT_TRUE(run.err.contains(refusal.error)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

} // namespace
} // namespace zentorq::test
