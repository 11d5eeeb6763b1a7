// The upload component driven directly, against the store service run in this
// process, and against a raw socket that records the exact bytes of a post.

#include "ScriptedStorage.h"
#include "UploaderFixture.h"
#include "support/ByLabel.h"
#include "support/MisbehavingServer.h"
#include "support/MultipartBody.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace zentorq::test {
namespace {

// The parameter is the request form, so the same test body runs once with the asynchronous form
// and once with the blocking one. Both have to give the same results, signals and stored bytes.
class UploaderFormTest : public UploaderTest, public ::testing::WithParamInterface<PyloUploader::RequestForm> {};

// Uploads one file twice with the same uploader. The first run has to post the content, while the
// second finds the MD5 already stored and ends well without a post. The values of the second run
// are judged against the key and MD5 of the first.
TEST_P(UploaderFormTest, UploadsANewFileAndSendsNothingForAStoredOne)
{
    const QByteArray content = Content(200 * 1024, 'u');
    const QString path = WriteFile(S("part.step"), content);
    const QString md5 = Md5(content);

    // The three spies are connected before Upload, so a signal sent early in the run is counted as
    // well.
    PyloUploader uploader;
    uploader.SetRequestForm(GetParam());
    QSignalSpy hashed(&uploader, &PyloUploader::hashed);
    QSignalSpy progress(&uploader, &PyloUploader::progress);
    QSignalSpy finished(&uploader, &PyloUploader::finished);
    // Upload returns true once the job is started, not once it is done. The second call, made
    // before the event loop has run, is turned down with false and leaves the first job alone,
    // which the single finished signal below confirms.
    ASSERT_TRUE(uploader.Upload(path));
    EXPECT_FALSE(uploader.Upload(path)); // one at a time
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_EQ(finished.count(), 1);
    // A copy, so the first run's values cannot change under the checks while the same uploader is
    // used again further down.
    const PyloUploadResult first = uploader.Result();
    ASSERT_TRUE(first.Succeeded()) << first.error.toStdString();
    EXPECT_FALSE(first.alreadyStored);
    EXPECT_EQ(first.md5, md5);
    EXPECT_EQ(first.objectKey, S("objects/") + md5);
    ASSERT_EQ(hashed.count(), 1);
    EXPECT_EQ(hashed.at(0).at(0).toString(), md5);
    ASSERT_GE(progress.count(), 1);
    // The signal carries bytes sent and bytes in total, both for the whole request body. For this
    // file of 204,800 bytes the total is therefore larger than 204,800, and the last signal must
    // have the two equal.
    const qint64 total = progress.last().at(1).toLongLong();
    EXPECT_EQ(progress.last().at(0).toLongLong(), total);
    EXPECT_GT(total, content.size()); // the form fields travel with the file
    EXPECT_EQ(first.bytesSent, total);
    // The object is read back from the service's own storage, so a success reported over damaged
    // or missing bytes would show here.
    QFile stored(StoredPath(md5));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);

    // Drops the first run's signals. Without this the zero expected at the end would count the
    // progress of the real post.
    progress.clear();
    // Same path and same content, hence the same MD5. The result still names the object key, so a
    // caller needs no special path for a file that was stored before.
    uploader.Upload(path);
    ASSERT_TRUE(WaitFinished(&uploader));
    const PyloUploadResult second = uploader.Result();
    ASSERT_TRUE(second.Succeeded()) << second.error.toStdString();
    EXPECT_TRUE(second.alreadyStored);
    EXPECT_EQ(second.objectKey, S("objects/") + md5);
    EXPECT_EQ(second.bytesSent, 0);
    EXPECT_EQ(progress.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, UploaderFormTest,
                         ::testing::Values(PyloUploader::RequestForm::Asynchronous,
                                           PyloUploader::RequestForm::Blocking),
                         [](const auto& info) { return FormName(info.param); });

// --- storage refusals -------------------------------------------------------

struct RefusalCase {
    const char* label;
    // Lifetime given to the service for the policies it signs. A negative value gives a policy
    // that has run out before it is used: with -60 it expired a minute before it was made.
    qint64 policyTtlSeconds;
    bool anotherFilesPolicy; // the policy handed out for other content
    // Turns the policy for the file into the one that is posted.
    std::function<void(PyloUploadPolicy&)> alter;
    // HTTP status the storage must answer with. The test also builds the expected error text from
    // it.
    int status;
    const char* code;
    const char* messagePart;
};

// ctest shows the label, not the bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

// Rebuilds a policy with the value of one field changed. Host and object key are copied, then the
// fields are added again in the order they are read, with change applied wherever the name
// matches. A name that occurs twice is changed twice, and one that does not occur leaves a plain
// copy.
PyloUploadPolicy WithField(const PyloUploadPolicy& policy, const std::wstring& name,
                           const std::function<std::wstring(std::wstring)>& change)
{
    PyloUploadPolicy altered;
    altered.SetHost(policy.Host());
    altered.SetObjectKey(policy.ObjectKey());
    for (const auto& [field, value] : policy.GetFormParameters())
        altered.SetFormParameter(field, field == name ? change(value) : value);
    return altered;
}

class RefusalTest : public UploaderTest, public ::testing::WithParamInterface<RefusalCase> {};

// Fetches a real policy, spoils it as the case says and hands it to PostFile, which takes a ready
// policy. The refusal must therefore come from the storage, and its status, code and message must
// all reach the result.
TEST_P(RefusalTest, IsReportedWithTheStoragesStatusCodeAndMessage)
{
    const RefusalCase& c = GetParam();
    // The service gets its policy lifetime here, before PolicyFor asks it for a policy. The other
    // way round, the Expired case would post with a policy that is still valid.
    StartService(c.policyTtlSeconds);
    const QByteArray content = Content(10000, 'r');
    const QString path = WriteFile(S("refused.bin"), content);
    // In the AnotherFilesPolicy case the key is signed for the MD5 of different bytes than those
    // in the file. The policy itself is left whole, so the mismatch can be noticed from the
    // content.
    PyloUploadPolicy policy = PolicyFor(c.anotherFilesPolicy ? Md5("other content") : Md5(content), S("refused.bin"));
    // Stops the test when no policy came back, so a failure to get one is not mistaken for the
    // refusal under test.
    ASSERT_FALSE(policy.Host().empty());
    c.alter(policy);

    PyloUploader uploader;
    uploader.PostFile(path, policy);
    ASSERT_TRUE(WaitFinished(&uploader));
    const PyloUploadResult& result = uploader.Result();
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(result.storageStatus, c.status);
    EXPECT_EQ(result.storageCode, S(c.code));
    EXPECT_TRUE(result.storageMessage.contains(S(c.messagePart))) << result.storageMessage.toStdString();
    // The status is filled in first, then code and message together in one call. Since arg with
    // two strings replaces both places at once, a percent sign in the storage's message cannot be
    // taken for another placeholder.
    EXPECT_EQ(result.error, QStringLiteral("storage refused the upload: HTTP %1 %2: %3")
                                .arg(c.status)
                                .arg(S(c.code), result.storageMessage));
    // A refused upload must not name an object, and nothing may lie at the path belonging to this
    // content's MD5.
    EXPECT_TRUE(result.objectKey.isEmpty());
    EXPECT_FALSE(QFile::exists(StoredPath(Md5(content))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(RefusalCase{"TamperedSignature", 900, false,
                                  [](PyloUploadPolicy& p) {
                                      p = WithField(p, L"x-amz-signature", [](std::wstring v) {
                                          v.back() = v.back() == L'0' ? L'1' : L'0';
                                          return v;
                                      });
                                  },
                                  403, "SignatureDoesNotMatch", ""},
                      RefusalCase{"TamperedPolicyDocument", 900, false,
                                  [](PyloUploadPolicy& p) {
                                      p = WithField(p, L"policy", [](std::wstring v) { return L"e30=" + v.substr(4); });
                                  },
                                  403, "SignatureDoesNotMatch", ""},
                      RefusalCase{"Expired", -60, false, [](PyloUploadPolicy&) {}, 403, "AccessDenied", "expired"},
                      RefusalCase{"TamperedKey", 900, false,
                                  [](PyloUploadPolicy& p) {
                                      const QString otherKey = S("objects/") + Md5("other content");
                                      p = WithField(p, L"key", [&](std::wstring) { return otherKey.toStdWString(); });
                                  },
                                  403, "AccessDenied", "Policy Condition failed"},
                      // The content does not match the MD5 in the key it was signed for.
                      RefusalCase{"AnotherFilesPolicy", 900, true, [](PyloUploadPolicy&) {}, 400, "BadDigest",
                                  "Content-MD5"}),
    ByLabel());

// --- what goes on the wire --------------------------------------------------

TEST_F(UploaderTest, PostsTheFieldsInRecordOrderThenTheFileLast)
{
    const QByteArray content = Content(5000, 'w') + QByteArray("\r\n--not-a-boundary\r\n");
    // Takes one post, keeping its exact bytes, and answers 204 with the file's ETag.
    MisbehavingServer capture({ReadRequest(), Send("HTTP/1.1 204 No Content\r\nETag: \"" + Md5(content).toStdString() +
                                                   "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
    PyloUploadPolicy policy;
    policy.SetHost(capture.Url(S("/bucket")).toStdWString());
    policy.SetObjectKey(L"objects/abc");
    const std::vector<std::pair<std::wstring, std::wstring>> fields{{L"x-b", L"2"},
                                                                    {L"key", L"objects/abc"},
                                                                    {L"x-dup", L"first"},
                                                                    {L"x-dup", L"second"},
                                                                    {L"n\u00e4me \"q\"", L"v\u00e4lue\r\nline"},
                                                                    {L"a", L""}};
    for (const auto& [name, value] : fields)
        policy.SetFormParameter(name, value);
    const QString path = WriteFile(S("Bauteil \"1\".step"), content);

    PyloUploader uploader;
    uploader.PostFile(path, policy);
    ASSERT_TRUE(WaitFinished(&uploader));
    ASSERT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
    EXPECT_EQ(uploader.Result().objectKey, S("objects/abc"));

    ASSERT_FALSE(MultipartBoundary(capture.Head()).isEmpty()) << capture.Head().toStdString();
    const Multipart body = ParseMultipart(capture.Head(), capture.Body());
    ASSERT_TRUE(body.closed) << capture.Body().right(80).toStdString();
    ASSERT_EQ(body.parts.size(), fields.size() + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [head, value] = body.parts[i];
        QByteArray name = QString::fromStdWString(fields[i].first).toUtf8();
        name.replace('"', "%22");
        EXPECT_EQ(head, "Content-Disposition: form-data; name=\"" + name + "\"") << i;
        EXPECT_EQ(value, QString::fromStdWString(fields[i].second).toUtf8()) << i;
    }
    const auto& [fileHead, fileValue] = body.parts.back();
    EXPECT_TRUE(fileHead.contains("Content-Disposition: form-data; name=\"file\"; filename=\"Bauteil %221%22.step\""))
        << fileHead.toStdString();
    EXPECT_EQ(fileValue, content);
}

// --- failures before the post -----------------------------------------------

struct EarlyFailureCase {
    const char* label;
    PyloUploader::RequestForm form;
    // When false, the test signs the user out before it starts the upload.
    bool signedIn;
    const char* fileName; // null: a missing file
    const char* errorPart;
    PyloUploadError kind;
    bool retryMayHelp;
};

// ctest shows the label, not the bytes.
void PrintTo(const EarlyFailureCase& c, std::ostream* os) { *os << c.label; }

class EarlyFailureTest : public UploaderTest, public ::testing::WithParamInterface<EarlyFailureCase> {};

// Each case fails before any content reaches the storage. The result has to say why in text, kind
// and retry hint, and the storage must hold nothing for the content's MD5.
TEST_P(EarlyFailureTest, EndsWithAReadableErrorAndNothingStored)
{
    const EarlyFailureCase& c = GetParam();
    if (!c.signedIn)
        UserService::SignOut();
    const QByteArray content = Content(3000, 'e');
    // For the null case the file is not written and the path points to a name that does not exist
    // in the test's directory.
    const QString path = c.fileName ? WriteFile(S(c.fileName), content) : m_dir.filePath(S("missing.bin"));
    PyloUploader uploader;
    uploader.SetRequestForm(c.form);
    uploader.Upload(path);
    // Even a missing file is reported later, through the event loop. A caller can thus finish its
    // own setup after Upload returns without the finished signal arriving in the middle of it.
    EXPECT_FALSE(uploader.IsFinished()); // never from inside the call
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_TRUE(uploader.Result().error.contains(S(c.errorPart))) << uploader.Result().error.toStdString();
    // Zero stands for no answer from the storage, which keeps these failures apart from refusals
    // such as a 403.
    EXPECT_EQ(uploader.Result().storageStatus, 0);
    EXPECT_EQ(uploader.Result().errorKind, c.kind);
    EXPECT_EQ(uploader.Result().retryMayHelp, c.retryMayHelp);
    EXPECT_FALSE(QFile::exists(StoredPath(Md5(content))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyFailureTest,
    ::testing::Values(EarlyFailureCase{"AsyncSignedOut", PyloUploader::RequestForm::Asynchronous, false, "a.bin",
                                       "http code - 401", PyloUploadError::NotSignedIn, false},
                      // The blocking form's empty policy answer is asked again asynchronously, which says why.
                      EarlyFailureCase{"BlockingSignedOut", PyloUploader::RequestForm::Blocking, false, "a.bin",
                                       "http code - 401", PyloUploadError::NotSignedIn, false},
                      EarlyFailureCase{"MissingFile", PyloUploader::RequestForm::Asynchronous, true, nullptr,
                                       "cannot read the file: No such file or directory", PyloUploadError::NotFound,
                                       false}),
    ByLabel());

TEST_F(UploaderTest, APolicyWithoutAnHttpHostIsRefusedBeforeSending)
{
    const QString path = WriteFile(S("h.bin"), Content(100, 'h'));
    // A new uploader and a new policy for each host, so no result of an earlier round can satisfy
    // the check.
    for (const wchar_t* host : {L"", L"ftp://127.0.0.1/bucket", L"not a url"}) {
        PyloUploadPolicy policy;
        policy.SetHost(host);
        PyloUploader uploader;
        uploader.PostFile(path, policy);
        ASSERT_TRUE(WaitFinished(&uploader));
        EXPECT_TRUE(uploader.Result().error.startsWith(S("the upload policy's host is not an http(s) address")))
            << uploader.Result().error.toStdString();
    }
}

// The policy document's content-length-range, when it can be read, decides
// before a byte is sent; one that cannot be read leaves it to the storage.
TEST_F(UploaderTest, APolicysLengthRangeIsCheckedBeforeSending)
{
    const QString path = WriteFile(S("r.bin"), Content(2000, 'r'));
    const auto document = [](const QByteArray& conditions) {
        return QString::fromLatin1(
                   (R"({"expiration":"2030-01-01T00:00:00.000Z","conditions":[)" + conditions + "]}").toBase64())
            .toStdWString();
    };
    const char* tooLarge = "the file is 2000 bytes; the store takes at most 1999 bytes (the policy's "
                           "content-length-range); nothing was sent";
    const struct {
        const char* label;
        std::wstring policy; // the form field; empty: none
        const char* error;   // null: posted
        PyloUploadError kind;
    } cases[] = {
        {"NoDocument", L"", nullptr, PyloUploadError::None},
        {"Within", document(R"(["content-length-range",0,2000])"), nullptr, PyloUploadError::None},
        {"TooLarge", document(R"(["content-length-range",0,1999])"), tooLarge, PyloUploadError::TooLarge},
        {"NameInCapitals", document(R"(["Content-Length-Range",0,1999])"), tooLarge, PyloUploadError::TooLarge},
        {"AsTexts", document(R"(["content-length-range","0","1999"])"), tooLarge, PyloUploadError::TooLarge},
        {"TooSmall", document(R"(["content-length-range",2001,5000])"),
         "the file is 2000 bytes; the store takes at least 2001 bytes (the policy's content-length-range); "
         "nothing was sent",
         PyloUploadError::Refused},
        // Ranges narrow one another, as the storage reads them.
        {"Narrowed", document(R"(["content-length-range",0,5000],{"bucket":"b"},["content-length-range",0,1999])"),
         tooLarge, PyloUploadError::TooLarge},
        {"OtherConditionsOnly", document(R"({"bucket":"b"},["eq","$key","objects/k"])"), nullptr,
         PyloUploadError::None},
        // Not to be read: the storage decides.
        {"NegativeBound", document(R"(["content-length-range",0,-1])"), nullptr, PyloUploadError::None},
        {"FractionalBound", document(R"(["content-length-range",0,1.5])"), nullptr, PyloUploadError::None},
        {"HugeBound", document(R"(["content-length-range",0,1e300])"), nullptr, PyloUploadError::None},
        {"NotBase64Json", L"%%%not base64%%%", nullptr, PyloUploadError::None},
        {"PastTheBound", document(R"(["content-length-range",0,1],)" + QByteArray(70000, ' ') + "{}"), nullptr,
         PyloUploadError::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedStorage storage;
        PyloUploadPolicy policy = PolicyTo(storage.Url());
        if (!c.policy.empty())
            policy.SetFormParameter(L"policy", c.policy);
        PyloUploader uploader;
        uploader.PostFile(path, policy);
        ASSERT_TRUE(WaitFinished(&uploader));
        const PyloUploadResult& result = uploader.Result();
        if (!c.error) {
            EXPECT_TRUE(result.Succeeded()) << result.error.toStdString();
            EXPECT_EQ(storage.CompleteBodies(), 1);
            continue;
        }
        EXPECT_EQ(result.error, S(c.error));
        EXPECT_EQ(result.errorKind, c.kind);
        EXPECT_TRUE(storage.Requests().empty());
        EXPECT_EQ(result.bytesSent, 0);
    }
}

// What is no regular file, or no longer the file hashed, says so in its kind.
TEST_F(UploaderTest, FileFailuresHaveTheirKinds)
{
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. The
    // uploader has to recognise the file type without waiting on it, or WaitFinished fails.
    const QString fifo = m_dir.filePath(S("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const struct {
        QString path;
        PyloUploadError kind;
    } cases[] = {
        {m_dir.path(), PyloUploadError::NotRegularFile},
        {fifo, PyloUploadError::NotRegularFile},
        {m_dir.filePath(S("missing/deeper.bin")), PyloUploadError::NotFound},
    };
    for (const auto& c : cases) {
        PyloUploader uploader;
        // Connected before Upload, so a change to the hashing phase would be counted and break the
        // expected single change.
        QSignalSpy phases(&uploader, &PyloUploader::phaseChanged);
        uploader.Upload(c.path);
        ASSERT_TRUE(WaitFinished(&uploader));
        EXPECT_EQ(uploader.Result().errorKind, c.kind) << c.path.toStdString();
        EXPECT_FALSE(uploader.Result().retryMayHelp);
        // Nothing was read: straight to Done.
        ASSERT_EQ(phases.count(), 1);
        EXPECT_EQ(phases.at(0).at(0).value<PyloUploadPhase>(), PyloUploadPhase::Done);
    }
}

// The file's own bytes, hashed then sent, each phase ending at the file's size;
// no more than about one a kProgressIntervalMs.
TEST_F(UploaderTest, FileProgressCountsTheFilesBytesInEachPhase)
{
    // 24 << 20 is 25,165,824 bytes, a size that takes many reads to hash and many writes to send.
    const QByteArray content = Content(24 << 20, 'p');
    const QString path = WriteFile(S("big.bin"), content);
    PyloUploader uploader;
    std::vector<std::pair<PyloUploadPhase, qint64>> seen;
    QElapsedTimer clock;
    std::vector<qint64> times;
    // The lambda has no receiver object, so it runs directly where the signal is emitted. Phase()
    // therefore gives the phase the value belongs to, not a later one.
    QObject::connect(&uploader, &PyloUploader::fileProgress, [&](qint64 done, qint64 total) {
        EXPECT_EQ(total, content.size());
        seen.emplace_back(uploader.Phase(), done);
        times.push_back(clock.elapsed());
    });
    // Started before Upload, because the lambda reads the clock at the first signal.
    clock.start();
    uploader.Upload(path);
    ASSERT_TRUE(WaitFinished(&uploader));
    ASSERT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
    // Starting at -1 lets 0 pass as the first value of a phase. A phase that sends no signal stays
    // at -1 and fails the comparison with the file's size below.
    qint64 lastHash = -1, lastSend = -1;
    for (const auto& [phase, done] : seen) {
        ASSERT_TRUE(phase == PyloUploadPhase::Hashing || phase == PyloUploadPhase::Sending);
        // Each phase counts from the start again, so each needs its own last value: sending begins
        // low after hashing has ended at the full size.
        qint64& last = phase == PyloUploadPhase::Hashing ? lastHash : lastSend;
        EXPECT_GT(done, last); // never the same value twice, never back
        last = done;
    }
    EXPECT_EQ(lastHash, content.size());
    EXPECT_EQ(lastSend, content.size());
    EXPECT_EQ(seen.front(), std::make_pair(PyloUploadPhase::Hashing, qint64(0)));
    // Coalesced: beside each phase's first and last value, one per interval at most.
    EXPECT_LE(seen.size(), std::size_t(4 + 2 * (times.back() / PyloUploader::kProgressIntervalMs + 1)));
}

} // namespace
} // namespace zentorq::test
