// Transient failures are tried again, refusals are not, and every failure of
// the storage reads in words a user understands.

#include "ScriptedStorage.h"
#include "UploaderFixture.h"

#include "support/ByLabel.h"
#include "support/LoopbackServer.h"
#if ZENTORQ_IN_PROCESS_SERVICE
#include "support/Spawn.h"
#endif

#include "SiblingInterfaces/CustomReplyBase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace zentorq::test {
namespace {

using Answer = ScriptedStorage::Answer;

// --- the storage post -------------------------------------------------------

struct StorageCase {
    const char* label;
    // The answers go out one per request, in this order. Past the end of the script the storage
    // takes the upload, so a single 408 followed by nothing means that the second post is stored.
    std::vector<Answer> script;
    // Tries on top of the first one: 2 allows three attempts, 0 allows one.
    int retries;
    int posts; // requests the storage saw; -1: at least one per attempt (Qt sends
               // a request again by itself when a connection closes)
    int attempts;
    const char* error; // null: stored; "%1": the storage's host and port
    // The defaults serve the rows that end stored, where the test returns before it looks at kind
    // or status. ClosedEveryTime also keeps status 0, as a closed connection brings no HTTP
    // status.
    PyloUploadError kind = PyloUploadError::None;
    int status = 0;
};

// ctest shows the label.
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.label; }

// From UploaderTest come the temporary folder and the settings guard. Where the in-process service
// is built in, SetUp() starts it too, although these cases post straight to a ScriptedStorage.
class StorageRetryTest : public UploaderTest, public ::testing::WithParamInterface<StorageCase> {};

// PostFile() is given a ready policy, so no service step takes part and the storage's answers
// alone decide the outcome. The test compares two counts, the requests the storage saw and the
// attempts the uploader reports, and then the words, kind and status of the failure.
TEST_P(StorageRetryTest, TriesAgainOnlyWhatMayPass)
{
    const StorageCase& c = GetParam();
    ScriptedStorage storage(c.script);
    const QString path = WriteFile(S("r.bin"), Content(50000, 'r'));
    PyloUploader uploader;
    uploader.SetRetries(c.retries);
    // The smallest delay keeps the back-off from adding noticeable time; how long a wait lasts is
    // tested further down.
    uploader.SetRetryDelay(1);
    uploader.PostFile(path, PolicyTo(storage.Url()));
    ASSERT_TRUE(WaitFinished(&uploader));

    const PyloUploadResult& result = uploader.Result();
    // With -1 just the lower bound below applies. ClosedEveryTime scripts eight closes for its two
    // attempts, so that the requests Qt repeats by itself meet a close too instead of running off
    // the script and being stored.
    if (c.posts >= 0) {
        EXPECT_EQ(int(storage.Requests().size()), c.posts);
    }
    EXPECT_GE(int(storage.Requests().size()), c.attempts);
    EXPECT_EQ(result.attempts, c.attempts);
    if (!c.error) {
        EXPECT_TRUE(result.Succeeded()) << result.error.toStdString();
        EXPECT_EQ(result.objectKey, S("objects/k"));
        return;
    }
    EXPECT_EQ(result.error, S(c.error));
    // The policy carried objects/k from the start, but a failed upload must not report it as the
    // key of a stored object.
    EXPECT_TRUE(result.objectKey.isEmpty());
    EXPECT_EQ(result.errorKind, c.kind);
    EXPECT_EQ(result.status, c.status);
    // What is tried again here may pass another time; a refusal or a full disk will not.
    EXPECT_EQ(result.retryMayHelp, c.kind != PyloUploadError::Refused && c.kind != PyloUploadError::StorageFull);
}

// The status alone does not settle a case. A 400 with MalformedPOSTRequest ends at once, while a
// 400 with SlowDown is tried again, so the code in the body counts as well. A 507 ends at once
// although it is a 5xx. In InternalErrorEveryTime two retries make three posts, and the message
// says "tried 3 times"; a failure after a single attempt carries no such count.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageRetryTest,
    ::testing::Values(
        StorageCase{"UnavailableTwiceThenStored",
                    {ScriptedStorage::Status(503), ScriptedStorage::Status(503)},
                    2,
                    3,
                    3,
                    nullptr},
        StorageCase{"ForbiddenAtOnce",
                    {ScriptedStorage::Status(403, "AccessDenied")},
                    2,
                    1,
                    1,
                    "storage refused the upload: HTTP 403 AccessDenied: scripted AccessDenied",
                    PyloUploadError::Refused,
                    403},
        StorageCase{"ABadRequestAtOnce",
                    {ScriptedStorage::Status(400, "MalformedPOSTRequest")},
                    2,
                    1,
                    1,
                    "storage refused the upload: HTTP 400 MalformedPOSTRequest: scripted MalformedPOSTRequest",
                    PyloUploadError::Refused,
                    400},
        StorageCase{"TooManyRequestsWithRetryAfterZero",
                    {ScriptedStorage::Status(429, nullptr, "Retry-After: 0\r\n")},
                    2,
                    2,
                    2,
                    nullptr},
        StorageCase{"RequestTimeoutThenStored", {ScriptedStorage::Status(408)}, 2, 2, 2, nullptr},
        StorageCase{"SlowDownUnderAnotherStatus", {ScriptedStorage::Status(400, "SlowDown")}, 2, 2, 2, nullptr},
        StorageCase{"InternalErrorEveryTime",
                    {ScriptedStorage::Status(500, "InternalError"), ScriptedStorage::Status(500, "InternalError"),
                     ScriptedStorage::Status(500, "InternalError")},
                    2,
                    3,
                    3,
                    "the storage could not store the file (tried 3 times): "
                    "HTTP 500 InternalError: scripted InternalError",
                    PyloUploadError::StorageUnavailable,
                    500},
        // A full disk is not tried again: sent once, said once.
        StorageCase{
            "NoRoom",
            {ScriptedStorage::Status(507, "InsufficientStorage"), ScriptedStorage::Status(507, "InsufficientStorage")},
            1,
            1,
            1,
            "the storage has no room for the file: HTTP 507 InsufficientStorage: scripted InsufficientStorage",
            PyloUploadError::StorageFull,
            507},
        StorageCase{"BusyWithoutRetries",
                    {ScriptedStorage::Status(503, "SlowDown")},
                    0,
                    1,
                    1,
                    "the storage is busy: HTTP 503 SlowDown: scripted SlowDown",
                    PyloUploadError::StorageUnavailable,
                    503},
        // A caller's own policy is posted as given: the uploader has no other to ask for.
        StorageCase{"SignatureOfAGivenPolicyRefused",
                    {ScriptedStorage::Status(403, "SignatureDoesNotMatch")},
                    2,
                    1,
                    1,
                    "storage refused the upload: HTTP 403 SignatureDoesNotMatch: scripted SignatureDoesNotMatch",
                    PyloUploadError::Refused,
                    403},
        StorageCase{"ClosedEveryTime", std::vector<Answer>(8, ScriptedStorage::Close()), 1, -1, 2,
                    "the storage closed the connection (tried 2 times)", PyloUploadError::StorageUnavailable}),
    ByLabel());

TEST_F(UploaderTest, ARetryAfterIsWaitedFor)
{
    // The header asks for one second while the uploader's own delay is set to 1 below, so a long
    // wait can come from the header alone.
    ScriptedStorage storage({ScriptedStorage::Status(429, "SlowDown", "Retry-After: 1\r\n")});
    const QString path = WriteFile(S("r.bin"), Content(1000, 'a'));
    PyloUploader uploader;
    uploader.SetRetryDelay(1);
    QElapsedTimer clock;
    clock.start();
    uploader.PostFile(path, PolicyTo(storage.Url()));
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
    EXPECT_EQ(storage.Requests().size(), 2u);
    // The header's wait is 1000 ms. The bound is a little lower because a coarse timer may fire
    // early, yet far above what the base delay would give.
    EXPECT_GE(clock.elapsed(), 900);
}

// Two ways of getting no answer are told apart: a port that takes no connection is
// StorageUnavailable, a storage that accepts the post and stays silent is Timeout. Both are worth
// another try, and both messages name the host and port so that a user can see which storage was
// meant.
TEST_F(UploaderTest, NoAnswerAndNoStorageReadAsSuch)
{
    const QString path = WriteFile(S("r.bin"), Content(1000, 'n'));
    const int closed = ClosedPort();
    // One silent answer for each of the two attempts; with a single one the second post would run
    // off the script and be stored.
    ScriptedStorage silent({ScriptedStorage::Silent(), ScriptedStorage::Silent()});
    // Lowered before the uploads start, so that two attempts against the silent storage run out
    // quickly.
    CustomReplyBase::SetDefaultTimeout(300); // the fixture's settings guard puts it back
    const struct {
        QString url;
        QString error;
        PyloUploadError kind;
    } cases[] = {
        {QStringLiteral("http://127.0.0.1:%1/bucket").arg(closed),
         QStringLiteral("cannot connect to the storage at 127.0.0.1:%1 (tried 2 times)").arg(closed),
         PyloUploadError::StorageUnavailable},
        {silent.Url(),
         QStringLiteral("the storage at %1 did not answer in time (tried 2 times)").arg(QUrl(silent.Url()).authority()),
         PyloUploadError::Timeout},
    };
    for (const auto& c : cases) {
        PyloUploader uploader;
        uploader.SetRetries(1);
        uploader.SetRetryDelay(1);
        uploader.PostFile(path, PolicyTo(c.url));
        // EXPECT rather than ASSERT, so that the second case still runs when the first one does
        // not finish.
        EXPECT_TRUE(WaitFinished(&uploader));
        EXPECT_EQ(uploader.Result().error, c.error);
        EXPECT_EQ(uploader.Result().errorKind, c.kind);
        EXPECT_TRUE(uploader.Result().retryMayHelp);
    }
    // The closed port's case cannot reach this storage, so both requests belong to the silent
    // case: the timed-out post was sent once more.
    EXPECT_EQ(silent.Requests().size(), 2u);
}

#if ZENTORQ_IN_PROCESS_SERVICE
// The service answers a write that fails but for a full disk (507, below)
// with InternalError, the storage's own failure, tried again; a temporary
// folder that is a file fails the write so, even for root.
TEST_F(UploaderTest, OwnStorageThatCannotWriteReadsAsSuch)
{
    const QString tmp = m_service.DataDir() + S("/tmp");
    // The folder has to be gone before a file can take its name; a service that still had its
    // folder could store the upload, and the test would show nothing.
    ASSERT_TRUE(QDir(tmp).removeRecursively());
    QFile notAFolder(tmp);
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly) && notAFolder.write("not a folder") > 0);
    notAFolder.close();
    const QByteArray content = Content(20000, 'w');
    const QString path = WriteFile(S("w.bin"), content);

    PyloUploader uploader;
    uploader.SetRetryDelay(1);
    uploader.Upload(path);
    ASSERT_TRUE(WaitFinished(&uploader));
    // SetRetries() is not called here, so "tried 3 times" also pins the uploader's default of two
    // retries.
    EXPECT_EQ(uploader.Result().error, S("the storage could not store the file (tried 3 times): HTTP 500 "
                                         "InternalError: We encountered an internal error. Please try again."));
    EXPECT_EQ(uploader.Result().storageStatus, 500);
    // Objects are found by the MD5 of their content; a failed write must not leave one under that
    // name.
    EXPECT_FALSE(QFile::exists(StoredPath(Md5(content))));
}

// A policy the storage no longer takes (signed with the secret of the service's run before a
// restart, or expired on its way) is worth one more from the store, and only one.
struct RenewCase {
    const char* label;
    // Non-null: the service restarts before the post, on the same port, with the new run's
    // random secret and what this changes.
    void (*restartWith)(storeservice::StoreServerConfig&);
    // A negative value makes a policy that has already expired when it is handed out: -60 puts its
    // end a minute into the past.
    qint64 policyTtlSeconds;
    const char* error; // null: stored
    // Counts the policy requests the service answered with 200, the first one included, so 2 means
    // one renewal.
    int policies;      // asked for
    int refusals;      // posts the storage answered 403
};

// Changes nothing itself, but must be passed instead of null, since null means no restart at all.
// The new run's secret is enough to make the old signature fail.
void NothingElse(storeservice::StoreServerConfig&) {}
// The policy in hand names a key id the new run does not know; one from the new run carries the
// new id and is taken.
void AnotherKeyId(storeservice::StoreServerConfig& config) { config.accessKeyId = "PYLOROTATED"; }
// Makes the old policy's region wrong. The storage refuses it with the same 403 AccessDenied as an
// expired policy, but here no new one is asked for.
void AnotherRegion(storeservice::StoreServerConfig& config) { config.region = "eu-west-3"; }

void PrintTo(const RenewCase& c, std::ostream* os) { *os << c.label; }

// SetUp() has already started the fixture's m_service. The test runs a second service whose log is
// kept, and StartSignedIn() points the client's endpoint at that one.
class PolicyRenewTest : public UploaderTest, public ::testing::WithParamInterface<RenewCase> {};

// The uploader gets a policy and is about to post when the service restarts under it, or the
// policy is expired from the outset. Afterwards the service's log, not the uploader's own account,
// tells how many policies were asked for and how the posts were answered.
TEST_P(PolicyRenewTest, AsksForANewPolicyOnceWhenTheStorageRefusesIt)
{
    const RenewCase& c = GetParam();
    InProcessService service(InProcessService::Log::Kept);
    // Shared by the first start and the restart, so that both runs differ just in the secret and
    // in what the case changes.
    const auto adjust = [&c](storeservice::StoreServerConfig& config) {
        config.policyTtlSeconds = c.policyTtlSeconds;
        config.stopGrace = std::chrono::milliseconds(500);
    };
    StartSignedIn(service, adjust);
    // An ASSERT inside StartSignedIn() leaves that function alone; without this check the test
    // would go on with a service that did not start.
    ASSERT_FALSE(HasFatalFailure());
    const QByteArray content = Content(30000, 'n');
    const QString path = WriteFile(S("n.bin"), content);

    PyloUploader uploader;
    // More retries than the one renewal allowed. ExpiredEveryTime still ends after two policies
    // and two refusals, which shows that the limit on renewals is separate from the retries.
    uploader.SetRetries(3);
    uploader.SetRetryDelay(1);
    bool restarted = false;
    // Starts as a failure text, so that a restart case whose handler never ran fails the check
    // below instead of passing unnoticed.
    std::string restartError = "not restarted";
    // Sending is told before the post goes out: the policy in hand is the old run's.
    QObject::connect(&uploader, &PyloUploader::phaseChanged, [&](PyloUploadPhase phase) {
        // The renewed post announces Sending again. Without the flag it would restart the service
        // a second time, and the new policy would be as stale as the first.
        if (phase != PyloUploadPhase::Sending || restarted || !c.restartWith)
            return;
        restarted = true;
        // Read before the restart: the policy in hand names the storage by this port, so the new
        // run has to listen on the same one for the post to reach it.
        const int port = service.Port();
        restartError.clear();
        // The token stays the same, so the client's sign-in outlives the restart and the request
        // for a new policy is accepted.
        service.Start(
            QString::fromWCharArray(kTestToken).toStdString(),
            [&](storeservice::StoreServerConfig& config) {
                // The common settings go first, so that the case's own change is not overwritten.
                adjust(config);
                c.restartWith(config);
                config.port = port;
            },
            &restartError);
    });
    uploader.Upload(path);
    ASSERT_TRUE(WaitFinished(&uploader));
    if (c.restartWith) {
        ASSERT_EQ(restartError, "");
    }
    const PyloUploadResult& result = uploader.Result();
    if (c.error) {
        EXPECT_EQ(result.error, S(c.error));
        EXPECT_EQ(result.errorKind, PyloUploadError::Refused);
        EXPECT_FALSE(QFile::exists(service.ObjectPath(Md5(content))));
    } else {
        EXPECT_TRUE(result.Succeeded()) << result.error.toStdString();
        EXPECT_TRUE(QFile::exists(service.ObjectPath(Md5(content))));
    }
    // Once stopped the log is whole.
    service.Stop();
    const std::vector<std::string> lines = service.LogLines();
    // Counts the lines that contain the text, so whatever the service logs before or after it does
    // not matter.
    const auto count = [&lines](const char* line) {
        return std::count_if(lines.begin(), lines.end(),
                             [line](const std::string& l) { return l.find(line) != std::string::npos; });
    };
    // SignedBeforeARestart reads as policy, 403, policy, 204: two policies, one refusal, one
    // stored post. ExpiredEveryTime reads as policy, 403, policy, 403, and no 204.
    EXPECT_EQ(count("POST /api/stores/post_policy 200 "), c.policies);
    EXPECT_EQ(count("POST /storage/pylo 403 "), c.refusals);
    EXPECT_EQ(count("POST /storage/pylo 204 "), c.error ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyRenewTest,
    ::testing::Values(RenewCase{"SignedBeforeARestart", NothingElse, 900, nullptr, 2, 1},
                      RenewCase{"UnderAKeyIdNoLongerTaken", AnotherKeyId, 900, nullptr, 2, 1},
                      RenewCase{"ExpiredEveryTime", nullptr, -60,
                                "storage refused the upload: HTTP 403 AccessDenied: Invalid according to Policy: "
                                "Policy expired.",
                                2, 2},
                      // Denied for another reason than the policy's age: a new one would fare no better.
                      RenewCase{"DeniedForItsRegion", AnotherRegion, 900,
                                "storage refused the upload: HTTP 403 AccessDenied: Invalid credential: the region "
                                "'us-east-1' is wrong; expecting 'eu-west-3'.",
                                1, 1}),
    ByLabel());

// The service's own disk full for real: 507, said once and not sent again.
// The test runs again in a mount namespace of its own (unshare -Urm, no
// privileges needed) where the service's data directory is a 2 MiB tmpfs.
TEST_F(UploaderTest, OwnStorageWithAFullDiskIsNotTriedAgain)
{
    // Set just by the outer run below for the process it spawns, so it tells the two runs of this
    // test apart: empty outside the namespace, the mount point inside.
    const QString fullDir = qEnvironmentVariable("ZENTORQ_TEST_FULL_DATA_DIR");
    if (fullDir.isEmpty()) {
        // Tries the same flags on a harmless command first, so that a system which forbids such
        // namespaces skips the test instead of failing it.
        if (SpawnProgram("/usr/bin/unshare", {"-Urm", "true"}, CleanEnvironment(), 10).exitCode != 0)
            GTEST_SKIP() << "unshare -Urm is not allowed here";
        // The tmpfs is mounted in the spawned namespace and goes away with it, so on this side the
        // folder stays an ordinary empty one that can simply be removed.
        const QTemporaryDir mountPoint;
        const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
        // The first argument after the sh -c script becomes $0, here the mount point; the rest is
        // "$@", this test program with a filter naming exactly this test. Passed as arguments, the
        // paths need no quoting in the script, and exec hands the program's exit code straight
        // back.
        const ProgramRun run = SpawnProgram(
            "/usr/bin/unshare",
            {"-Urm", "/bin/sh", "-c", "mount -t tmpfs -o size=2m tmpfs \"$0\" && exec \"$@\"",
             QFile::encodeName(mountPoint.path()), QFile::encodeName(QCoreApplication::applicationFilePath()),
             QByteArray("--gtest_filter=") + test.test_suite_name() + "." + test.name()},
            CleanEnvironment({S("ZENTORQ_TEST_FULL_DATA_DIR=") + mountPoint.path()}), 120);
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        // The exit code is 0 as well when the inner test is skipped or the filter matches nothing;
        // this line proves that one test ran and passed.
        EXPECT_TRUE(run.out.contains("[  PASSED  ] 1 test.")) << run.out.toStdString();
        return;
    }
    // From here on the code runs inside the namespace. The service started by SetUp() keeps its
    // own data directory; just this second one writes to the small file system.
    InProcessService full(InProcessService::Log::Kept);
    StartSignedIn(full, [&](storeservice::StoreServerConfig& config) { config.dataDir = fullDir; });
    ASSERT_FALSE(HasFatalFailure());
    // 4 << 20 is 4 MiB, twice the size of the tmpfs, so the object cannot fit whatever else the
    // service keeps there.
    const QString path = WriteFile(S("full.bin"), Content(4 << 20, 'f'));

    PyloUploader uploader;
    uploader.SetRetryDelay(1);
    uploader.Upload(path);
    ASSERT_TRUE(WaitFinished(&uploader, 60000));
    const PyloUploadResult& result = uploader.Result();
    EXPECT_EQ(result.error, S("the storage has no room for the file: HTTP 507 InsufficientStorage: The storage has no "
                              "room left for this object."));
    EXPECT_EQ(result.errorKind, PyloUploadError::StorageFull);
    EXPECT_EQ(result.status, 507);
    EXPECT_FALSE(result.retryMayHelp);
    // The default options would allow two more tries, so one attempt shows that the 507 itself
    // ended the upload.
    EXPECT_EQ(result.attempts, 1);
    EXPECT_EQ(result.retries, 0);
    const auto posts = [&full](const char* line) {
        // Fetched anew at each call, because qWaitFor() below polls until the line has arrived.
        const std::vector<std::string> lines = full.LogLines();
        return std::count_if(lines.begin(), lines.end(),
                             [line](const std::string& l) { return l.find(line) != std::string::npos; });
    };
    // The service logs from threads of its own: its lines may come a little later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return posts("POST /storage/pylo 507 ") == 1; }, 5000));
    // No status in the text, so a second post would be counted whatever it was answered.
    EXPECT_EQ(posts("POST /storage/"), 1);
}
#endif

// --- the service's steps ----------------------------------------------------

// Answers the store's two requests from a script per endpoint, then as a
// store that holds nothing and hands out a policy for `storageUrl`.
struct ServiceScript {
    std::vector<int> objectKey; // statuses before the real answer
    std::vector<int> policy;
    // Success with null data means that the store knows no such object, so the uploader goes on to
    // ask for a policy. ObjectKeyEnvelopeFailure puts a failure here instead, to refuse within an
    // answer that is no HTTP error.
    std::string objectKeyAnswer = Envelope("success", "", "null");
};

struct StepCase {
    const char* label;
    PyloUploader::RequestForm form;
    ServiceScript script;
    int objectKeyRequests;
    int policyRequests;
    // Compared with contains(), so a case pins the telling part of the message and not its whole
    // wording.
    const char* errorPart; // null: uploaded
    PyloUploadError kind = PyloUploadError::None;
    // Stays 0 for ObjectKeyEnvelopeFailure: the refusal is told in the envelope, and the result
    // reports no HTTP status for it.
    int status = 0;
};

// ctest shows the label.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

// Built without UploaderTest, as the store is scripted here and no in-process service is needed.
// The guard puts back the endpoint and the sign-in that each case changes.
class ServiceStepRetryTest : public ::testing::TestWithParam<StepCase> {
protected:
    SettingsGuard m_settings;
};

TEST_P(ServiceStepRetryTest, TriesTheStepAgainOnlyForATransientFailure)
{
    const StepCase& c = GetParam();
    ScriptedStorage storage;
    // Counted in the server's handler and read by the test, which may be on different threads.
    std::atomic<int> keys{0}, policies{0};
    // Declared before the server, like the counters and the storage, because the handler refers to
    // them: locals are destroyed in reverse order, so the server goes first.
    const std::string policy = "{\"host\":\"" + storage.Url().toStdString() +
                               "\",\"objectKey\":\"objects/k\",\"formParameters\":{\"key\":\"objects/k\"}}";
    LoopbackServer service([&](const httplib::Request& req, httplib::Response& res) {
        const bool key = req.path.find("object_key") != std::string::npos;
        const std::vector<int>& statuses = key ? c.script.objectKey : c.script.policy;
        // The old value is this request's index. With {503, 502} requests 0 and 1 get the statuses
        // and request 2 the real answer, hence the 3 policy requests of PolicyUnavailableTwice.
        const int n = key ? keys++ : policies++;
        if (n < int(statuses.size())) {
            res.status = statuses[std::size_t(n)];
            res.set_content(Envelope("fail", "scripted", "null"), "application/json");
            return;
        }
        res.set_content(key ? c.script.objectKeyAnswer : Envelope("success", "", policy), "application/json");
    });
    EnvService::SetPyloApiEndPoint(service.Url(S("/api")).toStdWString());
    SignInTestUser();
    QTemporaryDir dir;
    QFile file(dir.filePath(S("s.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Content(5000, 's'));
    file.close();

    PyloUploader uploader;
    uploader.SetRequestForm(c.form);
    uploader.SetRetryDelay(1);
    // -1 stands for a hashed() that never came, which the check for 0 below would catch as well.
    int keysAtHash = -1;
    QObject::connect(&uploader, &PyloUploader::hashed, [&] { keysAtHash = keys; });
    uploader.Upload(file.fileName());
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_EQ(keysAtHash, 0); // hashed() comes before the look-up
    EXPECT_EQ(keys, c.objectKeyRequests);
    EXPECT_EQ(policies, c.policyRequests);
    const PyloUploadResult& result = uploader.Result();
    if (!c.errorPart) {
        EXPECT_TRUE(result.Succeeded()) << result.error.toStdString();
        EXPECT_EQ(storage.CompleteBodies(), 1);
        return;
    }
    EXPECT_TRUE(result.error.contains(S(c.errorPart))) << result.error.toStdString();
    EXPECT_EQ(result.errorKind, c.kind);
    EXPECT_EQ(result.status, c.status);
    // A step that failed for good must end the upload before a byte goes to the storage.
    EXPECT_TRUE(storage.Requests().empty());
}

using Form = PyloUploader::RequestForm;

// A blocking attempt can cost two requests. In BlockingPolicyUnavailableTwice the first attempt
// uses up both 503s and the second succeeds with its blocking request: 3 in all. Three attempts of
// two requests make the 6 of BlockingPolicyUnavailableEveryTime. BlockingPolicyNotSignedIn stops
// at 2, one attempt, as a 401 is not transient.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStepRetryTest,
    ::testing::Values(StepCase{"ObjectKeyUnavailableOnce", Form::Asynchronous, {{503}, {}}, 2, 1, nullptr},
                      StepCase{"ObjectKeyForbidden",
                               Form::Asynchronous,
                               {{403}, {}},
                               1,
                               0,
                               "http code - 403",
                               PyloUploadError::Refused,
                               403},
                      StepCase{"ObjectKeyNotSignedIn",
                               Form::Asynchronous,
                               {{401}, {}},
                               1,
                               0,
                               "http code - 401",
                               PyloUploadError::NotSignedIn,
                               401},
                      StepCase{"ObjectKeyEnvelopeFailure",
                               Form::Asynchronous,
                               {{}, {}, Envelope("fail", "quota exceeded", "null")},
                               1,
                               0,
                               "quota exceeded",
                               PyloUploadError::Refused},
                      StepCase{"PolicyUnavailableTwice", Form::Asynchronous, {{}, {503, 502}}, 1, 3, nullptr},
                      StepCase{"PolicyUnavailableEveryTime",
                               Form::Asynchronous,
                               {{}, {503, 503, 503}},
                               1,
                               3,
                               "http code - 503, message - Error transferring",
                               PyloUploadError::ServiceUnavailable,
                               503},
                      StepCase{"PolicyTooManyRequests", Form::Asynchronous, {{}, {429}}, 1, 2, nullptr},
                      // Each empty blocking answer is asked again once asynchronously, whose answer counts.
                      StepCase{"BlockingPolicyUnavailableTwice", Form::Blocking, {{}, {503, 503}}, 1, 3, nullptr},
                      StepCase{"BlockingPolicyUnavailableOnceEach", Form::Blocking, {{}, {503}}, 1, 2, nullptr},
                      StepCase{"BlockingPolicyUnavailableEveryTime",
                               Form::Blocking,
                               {{}, {503, 503, 503, 503, 503, 503}},
                               1,
                               6,
                               "http code - 503, message - Error transferring",
                               PyloUploadError::ServiceUnavailable,
                               503},
                      StepCase{"BlockingPolicyNotSignedIn",
                               Form::Blocking,
                               {{}, {401, 401}},
                               1,
                               2,
                               "http code - 401",
                               PyloUploadError::NotSignedIn,
                               401}),
    ByLabel());

// --- the retry options -----------------------------------------------------

TEST(RetryOptions, BackOffDoublesVariesByTheJitterAndStaysUnderTheCap)
{
    using std::chrono::milliseconds;
    RetryOptions options;
    options.retryDelay = milliseconds(100);
    options.maxDelay = milliseconds(1000);
    // The delay doubles with each attempt after the first, and the default jitter moves it by up
    // to half either way: 100 ms becomes 50 at draw 0.0 and 150 at 1.0. Attempt 3 at 0.0 is half
    // of 400. Attempt 5 would be 1600 and is capped at 1000; attempt 60 would overflow 64 bits if
    // simply doubled. Attempt 0 counts as the first, and a draw of 7.0 as 1.0.
    const struct {
        double draw;
        int attempt;
        qint64 ms;
    } cases[] = {
        {0.5, 1, 100}, {0.5, 2, 200},  {0.5, 3, 400},   {0.0, 1, 50},  {1.0, 1, 150},
        {0.0, 3, 200}, {0.5, 5, 1000}, {0.5, 60, 1000}, {0.5, 0, 100}, {7.0, 1, 150}, // draws are clamped
    };
    for (const auto& c : cases) {
        options.random = [draw = c.draw] { return draw; };
        EXPECT_EQ(options.Delay(c.attempt).count(), c.ms) << c.draw << " " << c.attempt;
    }
    // Without jitter the draw has no effect: 0.0 would otherwise halve the 200 ms of attempt 2.
    options.jitterFactor = 0;
    options.random = [] { return 0.0; };
    EXPECT_EQ(options.Delay(2).count(), 200);
    // A Retry-After instead of the back-off, under the same cap.
    EXPECT_EQ(options.Delay(1, std::chrono::seconds(0)).count(), 0);
    // Five seconds are cut to the 1000 ms of maxDelay.
    EXPECT_EQ(options.Delay(1, std::chrono::seconds(5)).count(), 1000);
    // Set far above the 100 seconds asked for below, so that the fixed limit is the one that cuts
    // the wait, not this option.
    options.maxDelay = milliseconds(3600000); // no wait is longer than kMaxDelay
    EXPECT_EQ(options.Delay(1, std::chrono::seconds(100)), RetryOptions::kMaxDelay);
}

TEST(RetryOptions, ReadsTransientStatusesAndRetryAfter)
{
    // 599 stands for the 5xx statuses without a meaning of their own: they count as transient too.
    for (const int status : {408, 429, 500, 502, 503, 599})
        EXPECT_TRUE(RetryOptions::TransientStatus(status)) << status;
    // 507 is the exception among the 5xx. 0 means no HTTP status; a lost connection is still tried
    // again, but not on the strength of this function.
    for (const int status : {0, 200, 301, 400, 401, 403, 404, 409, 507})
        EXPECT_FALSE(RetryOptions::TransientStatus(status)) << status;
    // Zero and no value differ: "0" asks for a retry at once, nullopt means that there is no
    // usable header. Blanks around the number are ignored and a huge one is cut to 30 seconds,
    // while a negative number, an empty text and the date form give nullopt.
    const struct {
        const char* value;
        std::optional<std::chrono::seconds> after;
    } cases[] = {{"0", std::chrono::seconds(0)},
                 {" 7 ", std::chrono::seconds(7)},
                 {"99999999999", std::chrono::seconds(30)},
                 {"-1", std::nullopt},
                 {"", std::nullopt},
                 {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(RetryOptions::RetryAfter(c.value), c.after) << c.value;
}

// The jitter the uploader waits with is the options' own.
TEST_F(UploaderTest, WaitsWithTheInjectedJitter)
{
    ScriptedStorage storage({ScriptedStorage::Status(503), ScriptedStorage::Status(503)});
    const QString path = WriteFile(S("j.bin"), Content(1000, 'j'));
    PyloUploader uploader;
    RetryOptions options;
    // Long enough for the two waits to stand out clearly from the time the three small posts take.
    options.retryDelay = std::chrono::milliseconds(1000);
    int draws = 0;
    options.random = [&draws] {
        ++draws;
        return 0.0; // the shortest wait: half the delay
    };
    uploader.SetRetryOptions(options);
    // Connected before PostFile(), so that the first phase is recorded too.
    QSignalSpy phases(&uploader, &PyloUploader::phaseChanged);
    QElapsedTimer clock;
    clock.start();
    uploader.PostFile(path, PolicyTo(storage.Url()));
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
    // One draw for each of the two waits; the first post is sent without one.
    EXPECT_EQ(draws, 2);
    EXPECT_GE(clock.elapsed(), (500 + 1000) * 94 / 100); // a coarse timer may fire 5 % early
    // Without the jitter's draw the waits would be 1000 + 2000 ms; at the longest, 1500 + 3000.
    EXPECT_LT(clock.elapsed(), 2900);
    std::vector<PyloUploadPhase> seen;
    for (const QList<QVariant>& arguments : phases)
        seen.push_back(arguments.at(0).value<PyloUploadPhase>());
    // Each wait shows as Retrying and ends in a new Sending. Hashing comes once, so a retry does
    // not go through that phase again.
    EXPECT_EQ(seen, (std::vector<PyloUploadPhase>{PyloUploadPhase::Hashing, PyloUploadPhase::Sending,
                                                  PyloUploadPhase::Retrying, PyloUploadPhase::Sending,
                                                  PyloUploadPhase::Retrying, PyloUploadPhase::Sending,
                                                  PyloUploadPhase::Done}));
}

} // namespace
} // namespace zentorq::test
