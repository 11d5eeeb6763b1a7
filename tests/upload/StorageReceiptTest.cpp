// A 2xx from the storage is believed only when it says the file's bytes are
// stored: an ETag is the MD5, a body is empty or an S3 PostResponse. Any
// other answer, of the storage or of the store, reads by its status and S3
// code as one table says: its kind, whether it is tried again, its words.

#include "ScriptedStorage.h"
#include "UploaderFixture.h"
#include "support/ByLabel.h"

#include "support/LoopbackServer.h"

#include "PyloUpload/QtStoragePost.h"
#include "PyloUpload/RetryOptions.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>

namespace zentorq::test {
namespace {

using Answer = ScriptedStorage::Answer;

// The shared payload of these tests. kMd5Etag below hashes it during static initialisation, which
// runs in order of definition within a file, so this constant has to stay above that one.
const QByteArray kContent = Content(30000, 'e');

// Exactly these headers: no ETag added.
Answer Respond(int status, const QByteArray& headers, const QByteArray& body, qint64 claimedLength = -1)
{
    // claimedLength stays at -1 except in the junk case, which scripts a 2 MiB body but claims
    // 10,000,000,000 bytes, so that a client waiting for the full length would hang.
    return Answer{Answer::Kind::Respond, status, headers, body, claimedLength, false};
}

// A 2xx that names no ETag, for a file the store does not list under the policy's key.
const char kUnconfirmed[] =
    "the storage did not confirm it holds the file (its answer named no ETag): object_key for %1 gives \"\", not "
    "\"objects/k\"";

// Puts the ETag into the XML body, in quotes, as an S3 PostResponse carries it. The cases that use
// it send no ETag header, so the uploader has to find the MD5 in the body and compare it without
// its quotes.
QByteArray PostResponse(const QString& etag)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PostResponse><Location>http://s/bucket/objects/k</Location>"
           "<Bucket>bucket</Bucket><Key>objects/k</Key><ETag>\"" +
           etag.toLatin1() + "\"</ETag></PostResponse>";
}

// One scripted answer and the outcome it must lead to. A null error means the upload succeeds with
// the policy's key; otherwise the text must match in full.
struct ReceiptCase {
    const char* label;
    Answer answer;
    const char* error; // null: stored; "%1": the file's MD5
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.label; }

// Well formed as an MD5, 32 hex digits, so the cases that use it fail on the comparison with the
// file's hash and not on the ETag's format.
const QString kOther = QStringLiteral("0123456789abcdef0123456789abcdef");

// UploaderTest is already a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class StorageReceiptTest : public UploaderTest, public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(StorageReceiptTest, OnlyAnAnswerThatHoldsTheBytesIsStored)
{
    const ReceiptCase& c = GetParam();
    const QString path = WriteFile(S("e.bin"), kContent);
    // Declared outside the loop because the transport factory and the posts it makes hold a
    // reference to it: it must outlive each uploader.
    QNetworkAccessManager network;
    // Both transports must give the same result for the same answer. The first pass sets no
    // transport and so runs the uploader's default one.
    for (const bool qt : {false, true}) {
        SCOPED_TRACE(qt ? "Qt" : "libcurl");
        // A fresh storage for each pass, so the request count below starts from zero for each
        // transport.
        ScriptedStorage storage({c.answer});
        PyloUploader uploader;
        if (qt)
            uploader.SetTransport([&network] { return std::make_unique<QtStoragePost>(network); });
        // Two retries would allow three posts, which gives the count of one below its meaning: the
        // uploader could have sent the file again and did not.
        uploader.SetRetries(2);
        uploader.SetRetryDelay(1);
        QElapsedTimer clock;
        clock.start();
        uploader.PostFile(path, PolicyTo(storage.Url()));
        ASSERT_TRUE(WaitFinished(&uploader));
        const PyloUploadResult& result = uploader.Result();
        // Holds for the unconfirmed cases too: their look-up goes to the store, not to this
        // storage, so it does not add to the count.
        EXPECT_EQ(storage.Requests().size(), 1u); // the storage answered: nothing is sent again
        if (!c.error) {
            EXPECT_TRUE(result.Succeeded()) << result.error.toStdString();
            EXPECT_EQ(result.objectKey, S("objects/k"));
            continue;
        }
        // The file's MD5 fills %1 where a row has it. Rows without the marker, such as the login
        // page, come back from arg() with their text unchanged.
        EXPECT_EQ(result.error, S(c.error).arg(Md5(kContent)));
        // The policy did name objects/k, but a failed upload must not hand out a key that a caller
        // could take for a stored object.
        EXPECT_TRUE(result.objectKey.isEmpty());
        // A bound on real work, far below the post's own time-out (60 s) that a wait for a claimed body would meet.
        EXPECT_LT(clock.elapsed(), Scaled(10000));
    }
}

// The quotes belong to the header's value, as S3 sends it. An accepted answer therefore also shows
// that they are stripped before the comparison.
const QByteArray kMd5Etag = "ETag: \"" + Md5(kContent).toLatin1() + "\"\r\n";

// The upper-case row shows that hex digits compare without regard to case; toUpper() also changes
// the header's name, which replace() puts back. The login page's line break reads as a space in
// the error, and the junk body is cut short with dots, so an error stays on one line of bounded
// length. The S3 error document under a 200 reads as a refusal, with its code and message: the
// body outweighs the status.
INSTANTIATE_TEST_SUITE_P(
    Answers, StorageReceiptTest,
    ::testing::Values(
        ReceiptCase{"NoContentWithItsMd5", Respond(204, kMd5Etag, {}), nullptr},
        ReceiptCase{"NoContentWithoutEtag", Respond(204, {}, {}), kUnconfirmed},
        ReceiptCase{"NoContentWithItsMd5InUpperCase", Respond(204, kMd5Etag.toUpper().replace("ETAG", "ETag"), {}),
                    nullptr},
        ReceiptCase{"OkEmpty", Respond(200, {}, {}), kUnconfirmed},
        ReceiptCase{"CreatedWithAPostResponse", Respond(201, {}, PostResponse(Md5(kContent))), nullptr},
        ReceiptCase{"NoContentWithAnotherEtag", Respond(204, "ETag: \"" + kOther.toLatin1() + "\"\r\n", {}),
                    "the storage stored different bytes: its ETag is 0123456789abcdef0123456789abcdef, the file's MD5 "
                    "%1"},
        ReceiptCase{"CreatedWithAnotherEtagInside", Respond(201, {}, PostResponse(kOther)),
                    "the storage stored different bytes: its ETag is 0123456789abcdef0123456789abcdef, the file's MD5 "
                    "%1"},
        ReceiptCase{
            "OkWithALoginPage",
            Respond(200, {}, "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>Please sign in"),
            "the storage's answer is not an upload receipt: HTTP 200: \"<!DOCTYPE html> <html><head><title>Sign "
            "in</title></head><body>Please sign in\""},
        ReceiptCase{
            "OkWithAnS3Error",
            Respond(200, {},
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access "
                    "Denied</Message></Error>"),
            "storage refused the upload: HTTP 200 AccessDenied: Access Denied"},
        ReceiptCase{"OkWithJunkClaimedTenGigabytes",
                    Respond(200, {}, QByteArray(2 << 20, 'j'), qint64(10) * 1000 * 1000 * 1000),
                    "the storage's answer is not an upload receipt: HTTP 200: "
                    "\"jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj...\""}),
    ByLabel());

// --- what a failed post reads as --------------------------------------------

struct AnswerCase {
    // The label becomes part of the test's name through ByLabel(), so it must be unique in its
    // table and hold only characters that GoogleTest allows there.
    const char* label;
    int status;
    const char* code; // the S3 error's; null: no body
    PyloUploadError kind;
    // Decides three checks: three posts or one, the value of retryMayHelp and, for rows without a
    // code, what TransientStatus() says of the status.
    bool triedAgain;
    const char* error;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

class StorageAnswerTest : public UploaderTest, public ::testing::WithParamInterface<AnswerCase> {};

// The same answer every time: what is tried again ends after the last try.
TEST_P(StorageAnswerTest, ReadsByItsStatusAndCode)
{
    const AnswerCase& c = GetParam();
    // Three answers, one for each post that two retries allow. If the number of retries changes,
    // this count, the expected posts and the "tried 3 times" in the table must change with it.
    ScriptedStorage storage(std::vector<Answer>(3, ScriptedStorage::Status(c.status, c.code)));
    const QString path = WriteFile(S("a.bin"), kContent);
    PyloUploader uploader;
    uploader.SetRetries(2);
    uploader.SetRetryDelay(1);
    uploader.PostFile(path, PolicyTo(storage.Url()));
    ASSERT_TRUE(WaitFinished(&uploader));
    const PyloUploadResult& result = uploader.Result();
    EXPECT_EQ(result.error, S(c.error));
    EXPECT_EQ(result.errorKind, c.kind);
    // Both fields carry the same number because the storage gave the answer. When the store fails
    // instead, as in StoreAnswerTest, status is set and storageStatus stays 0.
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.storageStatus, c.status);
    EXPECT_EQ(result.storageCode, c.code ? S(c.code) : QString());
    // The scripted storage words its message as "scripted " and the code, so SlowDown gives
    // "scripted SlowDown". Without a code there is no body to read, and both fields stay empty.
    EXPECT_EQ(result.storageMessage, c.code ? S("scripted ") + S(c.code) : QString());
    // The first post and two retries make three; an answer that is final ends the upload after
    // one.
    const int posts = c.triedAgain ? 3 : 1;
    EXPECT_EQ(result.attempts, posts);
    EXPECT_EQ(int(storage.Requests().size()), posts);
    // Of a storage's answers, those tried again are the ones that may pass later.
    EXPECT_EQ(result.retryMayHelp, c.triedAgain);
    // The public question answers from the same table.
    if (!c.code) {
        // TransientStatus() sees the status alone, so rows with a code are left out: a 400 with
        // SlowDown is tried again because of its code, which the status cannot tell.
        EXPECT_EQ(RetryOptions::TransientStatus(c.status), c.triedAgain);
    }
}

using E = PyloUploadError;

// Either the status or the code can settle a row: 507 without a code and 400 with
// InsufficientStorage both read as a full storage. Where they disagree, 507 with SlowDown stays
// StorageFull and is posted once, while 412 with SlowDown is busy and posted three times, though
// 412 with PreconditionFailed is final. The kind and the words are separate: 408 is a Timeout and
// 502 is StorageUnavailable, yet both say that the storage failed to take the file. The number of
// tries is named just in the rows that are tried again.
INSTANTIATE_TEST_SUITE_P(
    Answers, StorageAnswerTest,
    ::testing::Values(
        AnswerCase{"NoRoom", 507, "InsufficientStorage", E::StorageFull, false,
                   "the storage has no room for the file: HTTP 507 InsufficientStorage: scripted InsufficientStorage"},
        AnswerCase{"NoRoomWithoutACode", 507, nullptr, E::StorageFull, false,
                   "the storage has no room for the file: HTTP 507"},
        AnswerCase{"NoRoomUnderAnotherStatus", 400, "InsufficientStorage", E::StorageFull, false,
                   "the storage has no room for the file: HTTP 400 InsufficientStorage: scripted InsufficientStorage"},
        // The storage's own failure: no guess at its cause, and tried again.
        AnswerCase{"InternalError", 500, "InternalError", E::StorageUnavailable, true,
                   "the storage could not store the file (tried 3 times): HTTP 500 InternalError: scripted "
                   "InternalError"},
        AnswerCase{"InternalServerErrorWithoutACode", 500, nullptr, E::StorageUnavailable, true,
                   "the storage could not store the file (tried 3 times): HTTP 500"},
        AnswerCase{"InternalErrorUnderAnotherStatus", 400, "InternalError", E::StorageUnavailable, true,
                   "the storage could not store the file (tried 3 times): HTTP 400 InternalError: scripted "
                   "InternalError"},
        AnswerCase{"SlowDown", 503, "SlowDown", E::StorageUnavailable, true,
                   "the storage is busy (tried 3 times): HTTP 503 SlowDown: scripted SlowDown"},
        AnswerCase{"SlowDownUnderAnotherStatus", 400, "SlowDown", E::StorageUnavailable, true,
                   "the storage is busy (tried 3 times): HTTP 400 SlowDown: scripted SlowDown"},
        AnswerCase{"ServiceUnavailableWithoutACode", 503, nullptr, E::StorageUnavailable, true,
                   "the storage is busy (tried 3 times): HTTP 503"},
        AnswerCase{"TooManyRequests", 429, nullptr, E::StorageUnavailable, true,
                   "the storage is busy (tried 3 times): HTTP 429"},
        AnswerCase{"BadGateway", 502, nullptr, E::StorageUnavailable, true,
                   "the storage failed to take the file (tried 3 times): HTTP 502"},
        AnswerCase{"RequestTimeout", 408, nullptr, E::Timeout, true,
                   "the storage failed to take the file (tried 3 times): HTTP 408"},
        AnswerCase{"OtherBytesUnderTheMd5", 412, "PreconditionFailed", E::Refused, false,
                   "the storage holds other bytes under this file's MD5: HTTP 412 PreconditionFailed: scripted "
                   "PreconditionFailed"},
        AnswerCase{"AccessDenied", 403, "AccessDenied", E::Refused, false,
                   "storage refused the upload: HTTP 403 AccessDenied: scripted AccessDenied"},
        AnswerCase{"Unauthorized", 401, nullptr, E::Refused, false, "storage refused the upload: HTTP 401"},
        // A status and a code of different rows: the stronger kind stands.
        AnswerCase{"NoRoomOutranksSlowDown", 507, "SlowDown", E::StorageFull, false,
                   "the storage has no room for the file: HTTP 507 SlowDown: scripted SlowDown"},
        AnswerCase{"SlowDownOutranksPreconditionFailed", 412, "SlowDown", E::StorageUnavailable, true,
                   "the storage is busy (tried 3 times): HTTP 412 SlowDown: scripted SlowDown"}),
    ByLabel());

// --- what a failed look-up reads as ------------------------------------------

struct StoreCase {
    // There is no error text in this table: the test builds the start of the message from the
    // status and the ending from triedAgain.
    const char* label;
    int status;
    PyloUploadError kind;
    bool triedAgain;
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.label; }

// Does not build on UploaderTest, because the test needs a server of its own whose answers depend
// on the parameter.
class StoreAnswerTest : public ::testing::TestWithParam<StoreCase> {
protected:
    SettingsGuard m_settings;
    QTemporaryDir m_dir;
};

// The store answers the look-up so every time; nothing reaches the storage.
TEST_P(StoreAnswerTest, ReadsByItsStatus)
{
    const StoreCase& c = GetParam();
    // Answers every path alike, so the upload fails at its first request, the look-up, and each
    // recorded request is one try of it.
    LoopbackServer service([&c](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(Envelope("fail", "scripted", "null"), "application/json");
    });
    // Must come before Upload(), so that the look-up goes to this server.
    EnvService::SetPyloApiEndPoint(service.Url(S("/api")).toStdWString());
    SignInTestUser();
    QFile file(m_dir.filePath(S("s.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(kContent) == kContent.size());
    // QFile buffers its writes; closing it puts all the bytes on the disk before the uploader
    // opens the same path.
    file.close();

    PyloUploader uploader;
    uploader.SetRetries(2);
    uploader.SetRetryDelay(1);
    uploader.Upload(file.fileName());
    ASSERT_TRUE(WaitFinished(&uploader));
    const PyloUploadResult& result = uploader.Result();
    const int requests = c.triedAgain ? 3 : 1;
    EXPECT_EQ(int(service.Requests().size()), requests);
    EXPECT_EQ(result.attempts, requests);
    EXPECT_EQ(result.errorKind, c.kind);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.retryMayHelp, c.triedAgain);
    // Pins only the start, for example "request error:http code - 429, message - ", and leaves the
    // wording after it open.
    EXPECT_TRUE(result.error.startsWith(S("request error:http code - %1, message - ").arg(c.status)))
        << result.error.toStdString();
    // Compares two booleans, so it fails both when the ending is missing after three tries and
    // when it appears after a single one.
    EXPECT_EQ(result.error.endsWith(S(" (tried 3 times)")), c.triedAgain) << result.error.toStdString();
    // Zero means that no storage answered: the upload ended before it had a policy to post with.
    EXPECT_EQ(result.storageStatus, 0);
}

// The same status can mean something else here than from the storage: 401 is NotSignedIn and not
// Refused, and 429, 500 and 502 are ServiceUnavailable and not StorageUnavailable. Whether it is
// tried again agrees in both tables.
INSTANTIATE_TEST_SUITE_P(Answers, StoreAnswerTest,
                         ::testing::Values(StoreCase{"NotSignedIn", 401, E::NotSignedIn, false},
                                           StoreCase{"Forbidden", 403, E::Refused, false},
                                           StoreCase{"RequestTimeout", 408, E::Timeout, true},
                                           StoreCase{"TooManyRequests", 429, E::ServiceUnavailable, true},
                                           StoreCase{"InternalServerError", 500, E::ServiceUnavailable, true},
                                           StoreCase{"BadGateway", 502, E::ServiceUnavailable, true},
                                           // The store's own 507 is no storage's full disk: a refusal.
                                           StoreCase{"InsufficientStorage", 507, E::Refused, false}),
                         ByLabel());

// --verify: the store is asked after the post, and a storage that took
// nothing in is found out.
TEST_F(UploaderTest, VerifyAsksTheStoreAfterThePost)
{
    const QString path = WriteFile(S("v.bin"), kContent);
    {
        // The good case: the service both takes the file in and lists it, so the check after the
        // post passes.
        PyloUploader uploader;
        uploader.SetVerify(true);
        uploader.Upload(path);
        ASSERT_TRUE(WaitFinished(&uploader));
        EXPECT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
        EXPECT_TRUE(QFile::exists(StoredPath(Md5(kContent))));
    }
    ScriptedStorage storage; // 204 to anything, keeps nothing
    // Must differ from the content uploaded above. The store already lists that one, so its
    // look-up would succeed and hide that this storage kept nothing.
    const QString other = WriteFile(S("w.bin"), Content(1000, 'w'));
    PyloUploader uploader;
    uploader.SetVerify(true);
    PyloUploadPolicy policy = PolicyTo(storage.Url());
    // The key names the MD5 of the very bytes posted, so the failure comes from the store not
    // listing the file and not from a badly formed key.
    policy.SetObjectKey(L"objects/" + Md5(Content(1000, 'w')).toStdWString());
    uploader.PostFile(other, policy);
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_EQ(uploader.Result().error,
              S("the store does not list the file after the post: object_key gives \"\", not \"objects/%1\"")
                  .arg(Md5(Content(1000, 'w'))));
}

// A 2xx without an ETag counts once the store, asked after the post, lists
// the file under the policy's key.
TEST_F(UploaderTest, AnAnswerWithoutAnEtagCountsOnceTheStoreListsTheFile)
{
    const QString path = WriteFile(S("u.bin"), kContent);
    // Taken from a real upload and not written out by hand, so that the policy below names exactly
    // the key the store lists.
    QString key;
    {
        // Puts the file into the store first. The scripted storage in the loop keeps nothing, so
        // without this upload the look-up would find no file.
        PyloUploader first;
        first.Upload(path);
        ASSERT_TRUE(WaitFinished(&first));
        ASSERT_TRUE(first.Result().Succeeded()) << first.Result().error.toStdString();
        key = first.Result().objectKey;
    }
    QNetworkAccessManager network;
    for (const bool qt : {false, true}) {
        SCOPED_TRACE(qt ? "Qt" : "libcurl");
        ScriptedStorage storage({Respond(204, {}, {})});
        PyloUploader uploader;
        if (qt)
            uploader.SetTransport([&network] { return std::make_unique<QtStoragePost>(network); });
        std::vector<PyloUploadPhase> phases;
        QObject::connect(&uploader, &PyloUploader::phaseChanged, [&phases](PyloUploadPhase p) { phases.push_back(p); });
        PyloUploadPolicy policy = PolicyTo(storage.Url());
        // With PolicyTo()'s own key, objects/k, this answer would fail as in the kUnconfirmed
        // cases, because the store lists the file under another key.
        policy.SetObjectKey(key.toStdWString());
        uploader.PostFile(path, policy);
        ASSERT_TRUE(WaitFinished(&uploader));
        EXPECT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
        EXPECT_EQ(uploader.Result().objectKey, key);
        EXPECT_EQ(storage.Requests().size(), 1u);
        // LookingUp comes after Sending although SetVerify() was not called: the missing ETag
        // alone brings on the look-up. PostFile() has none before the post, since the caller
        // already supplies the policy.
        EXPECT_EQ(phases, (std::vector<PyloUploadPhase>{PyloUploadPhase::Hashing, PyloUploadPhase::Sending,
                                                        PyloUploadPhase::LookingUp, PyloUploadPhase::Done}));
    }
}

// --verify needs a key to compare the store's answer with: a policy without
// one fails before anything is sent.
TEST(VerifyTest, APolicyWithoutAnObjectKeyFailsBeforeThePost)
{
    SettingsGuard settings;
    QTemporaryDir dir;
    LoopbackServer service;
    // Set after construction because the answer needs the server's own URL. The policy carries its
    // key among the form parameters but names no object key, which is what the check would compare
    // with. Any other path, /storage included, gets a 204, so a post sent by mistake would be
    // answered and recorded.
    service.SetResponder([&service](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/api/stores/object_key")
            res.set_content(Envelope("success", "", "\"\""), "application/json");
        else if (req.path == "/api/stores/post_policy")
            res.set_content(Envelope("success", "",
                                     "{\"host\":\"" + service.Url(S("/storage")).toStdString() +
                                         "\",\"formParameters\":{\"key\":\"objects/k\"}}"),
                            "application/json");
        else
            res.status = 204;
    });
    EnvService::SetPyloApiEndPoint(service.Url(S("/api")).toStdWString());
    SignInTestUser();
    QFile file(dir.filePath(S("n.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(kContent) == kContent.size());
    file.close();

    PyloUploader uploader;
    // Without this flag the uploader would have no need for the object key at this point; the
    // check has to be on before Upload() starts.
    uploader.SetVerify(true);
    uploader.Upload(file.fileName());
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_EQ(uploader.Result().error, S("the policy names no object key to verify"));
    EXPECT_EQ(uploader.Result().errorKind, PyloUploadError::BadAnswer);
    // The policy's host is this same server, so a post would show up in its list. The look-up and
    // the policy request are there too, which is why the paths are compared and not the count.
    for (const RecordedRequest& request : service.Requests())
        EXPECT_NE(request.path, "/storage");
}

} // namespace
} // namespace zentorq::test
