// No token, secret key, policy signature or credential reaches a log record, a
// developer warning, a program's output or the service's own log.

#include "PyloStoreService/SigV4.h"

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "support/ClientAccess.h"
#include "PyloStoreService/InProcessService.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/Network.h"
#include "support/ServiceProcess.h"
#include "support/SettingsGuard.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <iterator>
#include <memory>
#include <set>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// SetUp configures the in-process service with this key, ProgramsPrintNone hands it to the spawned
// service through a file, and PossibleSignatures signs with it. The last two must agree, or the
// recomputed signatures would match nothing the programs print.
const char kSecretKey[] = "rel-secret-key-9Qx2Lm7Vb4Nc8Zw1";
const wchar_t kWrongToken[] = L"rel-wrong-token-Yp3Jd6";
const char kProgramToken[] = "rel-program-token-Ke5Rt0";
// SetUp puts an object under this name, so asking for its key succeeds; kOtherMd5 gets no object
// and serves the policy requests.
const char kStoredMd5[] = "00112233445566778899aabbccddeeff";
const char kOtherMd5[] = "ffeeddccbbaa99887766554433221100";

std::wstring W(const char* text) { return QString::fromUtf8(text).toStdWString(); }

// Each secret found in text, for a readable failure.
QStringList Found(const QByteArray& text, const QStringList& secrets)
{
    QStringList found;
    for (const QString& secret : secrets) {
        // The match is on exact bytes, so a shortened secret has to be listed by itself to be
        // found. An empty entry would match every text, which is why Learn refuses empty values.
        if (text.contains(secret.toUtf8()))
            found << secret;
    }
    return found;
}

// An absent field and an empty one both come back as an empty string; Learn treats either as a
// missing field.
QString Field(const PyloUploadPolicy& policy, const wchar_t* name)
{
    for (const auto& [key, value] : policy.GetFormParameters()) {
        if (key == name)
            return QString::fromStdWString(value);
    }
    return QString();
}

// The signatures and credentials pylo-store-service (default settings, our
// secret key) can have handed out for md5 between two instants: it signs the
// time of the request to the millisecond.
QStringList PossibleSignatures(const QString& md5, const QDateTime& from, const QDateTime& to)
{
    using namespace storeservice;
    QStringList values;
    // One candidate for each millisecond, with 5 ms to spare at both ends: a run that took 200 ms
    // gives 211 signatures. The cost grows with the window, so callers keep it tight around a
    // single run.
    for (QDateTime now = from.addMSecs(-5); now <= to.addMSecs(5); now = now.addMSecs(1)) {
        const QByteArray date = SigV4::DateStamp(now);
        SigV4::PostPolicy policy;
        // The signature covers the whole policy document, so each of these fields must equal what
        // the service puts in its own. A change to the service's defaults for lifetime, bucket,
        // size limit, key id or region has to be repeated here.
        policy.expiration = now.addSecs(900);
        policy.bucket = "pylo";
        policy.key = "objects/" + md5.toLatin1();
        // 5 << 30 is 5368709120 bytes (5 GiB), too large for a 32-bit int, hence the qint64 before
        // the shift.
        policy.maxSize = qint64(5) << 30;
        policy.credential = SigV4::Credential("PYLOLOCAL", date, "us-east-1");
        policy.amzDate = SigV4::AmzDate(now);
        values << QString::fromLatin1(SigV4::Signature(SigV4::SigningKey(kSecretKey, date, "us-east-1"),
                                                       SigV4::StringToSign(SigV4::PolicyDocument(policy))));
        // The credential depends on the date but not on the time of day, so it is normally added
        // once. A window that crosses midnight UTC yields a second one.
        if (!values.contains(QString::fromLatin1(policy.credential)))
            values << QString::fromLatin1(policy.credential);
    }
    return values;
}

// Each test runs against a service with known secrets, provokes output, then searches that output
// for every entry of m_secrets. The list grows as a test learns of new values, so the final
// searches must come after the last addition.
class Secrets : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The object is written straight to disk before the service starts, without an upload. Its
        // single byte does not hash to kStoredMd5; the tests need only a file under that name.
        ASSERT_TRUE(QDir().mkpath(m_service.DataDir() + QStringLiteral("/objects")));
        QFile stored(m_service.ObjectPath(QLatin1String(kStoredMd5)));
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly) && stored.write("x") == 1);
        stored.close();

        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so no test searches the log
        // of a service that never started.
        ASSERT_TRUE(m_service.Start(
            QString::fromWCharArray(kTestToken).toStdString(),
            [](storeservice::StoreServerConfig& config) { config.secretKey = kSecretKey; }, &error))
            << error;

        m_secrets << QString::fromWCharArray(kTestToken) << QString::fromWCharArray(kWrongToken)
                  << QLatin1String(kSecretKey) << QLatin1String(kProgramToken);
        // Registered before the sign-in below, so that whatever signing in logs is already
        // covered.
        for (const QString& secret : m_secrets)
            ForbidInLog(secret);
        SignInTestUser();
    }

    // Also runs after a test that stopped the service itself and after a failed SetUp, so Stop
    // must tolerate a repeated or early call.
    void TearDown() override { m_service.Stop(); }

    // Reads a policy's signature and credential and forbids them from here on.
    void Learn(const std::shared_ptr<PyloUploadPolicy>& policy)
    {
        ASSERT_TRUE(policy);
        for (const wchar_t* name : {L"x-amz-signature", L"x-amz-credential"}) {
            const QString value = Field(*policy, name);
            ASSERT_FALSE(value.isEmpty()) << "the policy has no " << QString::fromWCharArray(name).toStdString();
            m_secrets << value;
            ForbidInLog(value);
        }
        // A failed ASSERT above leaves only this method, not the test that called it. The count
        // then stays behind, and the test's own check of m_policies stops it.
        ++m_policies;
    }

    QByteArray ServiceLog() const
    {
        // The newline after each line keeps a match from spanning two log lines.
        QByteArray log;
        for (const std::string& line : m_service.LogLines())
            log += QByteArray::fromStdString(line) + '\n';
        return log;
    }

    // Declared first, so it is destroyed last, after the service.
    SettingsGuard m_settings;
    InProcessService m_service{InProcessService::Log::Kept};
    QStringList m_secrets;
    int m_policies = 0;
};

// Both forms of both requests, successes and failures, and a developer warning,
// with the log at debug level.
TEST_F(Secrets, LibraryLogsAndWarningsHoldNone)
{
    LogCapture capture;
    EnvService::SetPyloApiEndPoint(m_service.Endpoint().toStdWString());
    PyloStoreClient client;
    // The endpoint is a global setting, changed between the two constructions. The table below
    // relies on each client keeping the endpoint that was set when it was made: client still
    // reaches the service, closed meets a refused connection.
    EnvService::SetPyloApiEndPoint(QStringLiteral("http://127.0.0.1:%1/api").arg(ClosedPort()).toStdWString());
    const PyloStoreClient closed;

    struct Call {
        const PyloStoreClient* client;
        const wchar_t* token;
        const char* md5;
        const wchar_t* name; // null: object key
        bool succeeds;
    };
    // For each request one success and three failures: a malformed MD5, a wrong token and a closed
    // port. With both forms that makes 16 calls.
    const Call calls[] = {
        {&client, kTestToken, kStoredMd5, nullptr, true},      {&client, kTestToken, "not-an-md5", nullptr, false},
        {&client, kWrongToken, kStoredMd5, nullptr, false},    {&closed, kTestToken, kStoredMd5, nullptr, false},
        {&client, kTestToken, kOtherMd5, L"part.bin", true},   {&client, kTestToken, "zz", L"part.bin", false},
        {&client, kWrongToken, kOtherMd5, L"part.bin", false}, {&closed, kTestToken, kOtherMd5, L"part.bin", false},
    };
    for (const bool blocking : {false, true}) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(blocking ? "blocking " : "asynchronous ") + call.md5);
            // The token is shared state that the client's calls read, not an argument, so it is
            // set anew before each call.
            UserService::SignIn(kTestUserId, call.token);
            if (call.name && blocking) {
                const auto policy = call.client->GetUploadPolicyByHttp(W(call.md5), call.name);
                EXPECT_EQ(bool(policy), call.succeeds);
                if (call.succeeds)
                    Learn(policy);
            } else if (call.name) {
                std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> reply(
                    call.client->GetUploadPolicy(W(call.md5), call.name));
                ASSERT_TRUE(WaitFinished(reply.get()));
                EXPECT_EQ(reply->ErrorMessage().empty(), call.succeeds);
                if (call.succeeds)
                    Learn(reply->Result());
            } else if (blocking) {
                // The blocking form reports failure only by an empty key, while the asynchronous
                // one is judged by its error text.
                EXPECT_EQ(call.client->GetObjectKeyByHttp(W(call.md5)).empty(), !call.succeeds);
            } else {
                std::unique_ptr<CustomReply<std::wstring>> reply(call.client->GetObjectKey(W(call.md5)));
                ASSERT_TRUE(WaitFinished(reply.get()));
                EXPECT_EQ(reply->ErrorMessage().empty(), call.succeeds);
            }
        }
    }
    UserService::SignIn(kTestUserId, kTestToken);
    // A developer warning: the client lost its network access manager.
    PyloStoreClientTestAccess::Manager(client).reset();
    // The reply is destroyed without waiting for it, so the warning checked below must already
    // have been written during the call.
    std::unique_ptr<CustomReplyBase>(client.GetUploadPolicy(W(kOtherMd5), L"part.bin")).reset();

    // One successful policy row in each of the two forms gives 2. Fewer would mean that a
    // signature was never learned, and the searches below would miss it.
    ASSERT_EQ(m_policies, 2);
    // An empty log would pass the searches below without proving anything, so both levels must
    // have records first.
    EXPECT_FALSE(capture.Records(LogLevel::Debug).empty()) << "the log was not at debug level";
    EXPECT_FALSE(capture.Records(LogLevel::Warn).empty()) << "no developer warning was written";
    // A policy's own answer is logged before its signature could be forbidden.
    for (const QString& text : capture.Texts())
        EXPECT_EQ(Found(text.toUtf8(), m_secrets), QStringList()) << text.toStdString();
    // A request's line trails its answer; stopped, the service has written them all.
    m_service.Stop();
    EXPECT_EQ(Found(ServiceLog(), m_secrets), QStringList()) << ServiceLog().toStdString();
}

// A token or signature a client puts in a path or query stays out of the service's log.
TEST_F(Secrets, ServiceLogHoldsNoneEvenWhenSentInTheUrl)
{
    // 64 hex digits, the length of a SigV4 signature. No service issued it; it only has to be
    // recognisable in the log.
    const QString signature = QStringLiteral("5d41402abc4b2a76b9719d911017c592aaaabbbbccccddddeeeeffff00001111");
    m_secrets << signature;
    httplib::Client http("127.0.0.1", m_service.Port());
    const std::string token = QString::fromWCharArray(kTestToken).toStdString();
    // All of the token but a byte tells as much as the token.
    const std::string head = token.substr(0, token.size() - 1);
    // For a token "abcd" the two parts are "abc" and "bcd". Found looks for whole entries, so a
    // logged part would not count as the token and each needs its own entry.
    const std::string tail = token.substr(1);
    m_secrets << QString::fromStdString(head) << QString::fromStdString(tail);
    const std::string targets[] = {
        "/api/stores/object_key?md5=" + std::string(kStoredMd5) + "&token=" + token,
        "/api/stores/" + token,
        "/" + token,
        "/api/stores/object_key?md5=" + std::string(kStoredMd5) + "&token=" + head,
        "/x/" + tail + "/" + head,
        "/storage/pylo/objects/" + std::string(kStoredMd5) + "?X-Amz-Signature=" + signature.toStdString() +
            "&X-Amz-Credential=" + kSecretKey,
    };
    // Each target goes out twice, once with the valid token and once with the secret key as the
    // header, so the header is covered too. The result is true once any response arrives; its
    // status does not matter.
    for (const std::string& target : targets) {
        EXPECT_TRUE(http.Get(target, {{"Authorization", token}})) << target;
        EXPECT_TRUE(http.Get(target, {{"Authorization", kSecretKey}})) << target;
    }
    // A request's line trails its answer; stopped, the service has written them all.
    m_service.Stop();
    // Six targets sent twice must leave 12 lines. The exact count shows that every request was
    // logged, so the search below covers them all.
    EXPECT_EQ(int(m_service.LogLines().size()), 2 * int(std::size(targets))) << ServiceLog().toStdString();
    EXPECT_FALSE(ServiceLog().isEmpty());
    EXPECT_EQ(Found(ServiceLog(), m_secrets), QStringList()) << ServiceLog().toStdString();
}

// pylo-store at debug level against pylo-store-service: every command, both
// forms, successes and failures.
TEST_F(Secrets, ProgramsPrintNone)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start(
        {QStringLiteral("--secret-key-file"), service.WriteSecretFile(QStringLiteral("secret-key"), kSecretKey)},
        QLatin1String(kProgramToken)));
    QTemporaryDir scratch;
    const QString file = scratch.filePath(QStringLiteral("part.bin"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write("pylo secrets test content") > 0);
    out.close();
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QString fileMd5 =
        QString::fromLatin1(QCryptographicHash::hash(out.readAll(), QCryptographicHash::Md5).toHex());
    // Used by the upload cases whose environment is given no PYLO_TOKEN, so that the token comes
    // from the file.
    const QString tokenFile = scratch.filePath(QStringLiteral("token"));
    ASSERT_TRUE(WriteSecretFile(tokenFile, kProgramToken));

    const QStringList withToken = CleanEnvironment(
        {QStringLiteral("PYLO_TOKEN=") + QLatin1String(kProgramToken), QStringLiteral("PYLO_USER_ID=user-9")});
    const QStringList wrongToken =
        CleanEnvironment({QStringLiteral("PYLO_TOKEN=") + QString::fromWCharArray(kWrongToken)});
    struct ProgramCase {
        QStringList arguments;
        QStringList environment;
        QString md5; // whose policy the run may ask for; empty: none
        bool printsPolicy;
        int exitCode;
    };
    const QString other = QLatin1String(kOtherMd5);
    std::vector<ProgramCase> cases;
    // Nine cases in each form, 18 runs, all against one service. Order matters: the last case
    // looks up the key of the file that the uploads before it stored.
    for (const QString& form : {QString(), QStringLiteral("--sync")}) {
        const QStringList f = form.isEmpty() ? QStringList() : QStringList{form};
        cases.push_back({f + QStringList{"object-key", "bad"}, withToken, {}, false, 1});
        cases.push_back({f + QStringList{"policy", other, "a.bin"}, withToken, other, true, 0});
        cases.push_back({f + QStringList{"--json", "policy", other, "a.bin"}, withToken, other, true, 0});
        cases.push_back({f + QStringList{"policy", "bad", "a.bin"}, withToken, {}, false, 1});
        cases.push_back({f + QStringList{"policy", other, "a.bin"}, wrongToken, {}, false, 1});
        cases.push_back(
            {f + QStringList{"--token-file", tokenFile, "upload", file}, CleanEnvironment(), fileMd5, false, 0});
        cases.push_back({f + QStringList{"--json", "upload", file}, withToken, fileMd5, false, 0});
        cases.push_back({f + QStringList{"upload", file}, wrongToken, {}, false, 1});
        // Stored by now, so the blocking form finds it too.
        cases.push_back({f + QStringList{"object-key", fileMd5}, withToken, {}, false, 0});
    }
    const QByteArray program = PYLO_STORE_BINARY;
    QStringList everyPossible;
    for (const ProgramCase& c : cases) {
        const QStringList all = QStringList{"--endpoint", service.Endpoint(), "--log-level", "debug"} + c.arguments;
        SCOPED_TRACE(all.join(QLatin1Char(' ')).toStdString());
        QList<QByteArray> arguments;
        for (const QString& argument : all)
            arguments << argument.toUtf8();
        // The two instants enclose the whole run, so any policy signed for it falls between them.
        const QDateTime from = QDateTime::currentDateTimeUtc();
        const ProgramRun run = SpawnProgram(program, arguments, c.environment);
        const QDateTime to = QDateTime::currentDateTimeUtc();
        ASSERT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        // Without debug records the search of stderr would pass on nothing.
        EXPECT_FALSE(run.err.isEmpty()) << "no debug records on stderr";

        QStringList forbidden = m_secrets;
        if (!c.md5.isEmpty()) {
            const QStringList possible = PossibleSignatures(c.md5, from, to);
            // A printed policy carries one signature and one credential, hence exactly two
            // matches. They are allowed on stdout only; any other command, an upload included,
            // must show neither on either stream.
            if (c.printsPolicy) {
                // The policy is the command's output; it must be one the check knows.
                EXPECT_EQ(Found(run.out, possible).size(), 2) << run.out.toStdString();
                EXPECT_EQ(Found(run.err, possible), QStringList()) << run.err.toStdString();
            } else {
                forbidden += possible;
            }
            everyPossible += possible;
            // Values printed by this run are forbidden on stderr in all later runs. The copy in
            // forbidden was made earlier, so this run's own stderr is covered by the check against
            // possible above.
            m_secrets += Found(run.out, possible);
        }
        EXPECT_EQ(Found(run.err, forbidden), QStringList()) << run.err.toStdString();
        if (!c.printsPolicy) {
            EXPECT_EQ(Found(run.out, forbidden), QStringList()) << run.out.toStdString();
        }
    }
    const ProgramRun serviceRun = service.Stop();
    EXPECT_TRUE(serviceRun.exited);
    EXPECT_FALSE(serviceRun.err.isEmpty()) << "the service logged no request";
    // The service's output is searched for every signature it could have issued in any run,
    // including those that uploads used without printing them.
    EXPECT_EQ(Found(serviceRun.out + serviceRun.err, m_secrets + everyPossible), QStringList())
        << serviceRun.err.toStdString();
}

} // namespace
