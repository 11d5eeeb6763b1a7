// A 2xx from the storage is believed only when it says the file's bytes are
// stored: an ETag is the MD5, a body is empty or an S3 PostResponse.

#include "ScriptedStorage.h"
#include "UploaderFixture.h"
#include "support/ByLabel.h"

#include "PyloUpload/QtStoragePost.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>

namespace zentorq::test {
namespace {

using Answer = ScriptedStorage::Answer;

const QByteArray kContent = Content(30000, 'e');

Answer Respond(int status, const QByteArray& headers, const QByteArray& body, qint64 claimedLength = -1)
{
    return Answer{Answer::Kind::Respond, status, headers, body, claimedLength};
}

QByteArray PostResponse(const QString& etag)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PostResponse><Location>http://s/bucket/objects/k</Location>"
           "<Bucket>bucket</Bucket><Key>objects/k</Key><ETag>\"" +
           etag.toLatin1() + "\"</ETag></PostResponse>";
}

struct ReceiptCase {
    const char* label;
    Answer answer;
    const char* error; // null: stored; "%1": the file's MD5
};

void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.label; }

const QString kOther = QStringLiteral("0123456789abcdef0123456789abcdef");

class StorageReceiptTest : public UploaderTest, public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(StorageReceiptTest, OnlyAnAnswerThatHoldsTheBytesIsStored)
{
    const ReceiptCase& c = GetParam();
    const QString path = WriteFile(S("e.bin"), kContent);
    QNetworkAccessManager network;
    for (const bool qt : {false, true}) {
        SCOPED_TRACE(qt ? "Qt" : "libcurl");
        ScriptedStorage storage({c.answer});
        PyloUploader uploader;
        if (qt)
            uploader.SetTransport([&network] { return std::make_unique<QtStoragePost>(network); });
        uploader.SetRetries(2);
        uploader.SetRetryDelay(1);
        QElapsedTimer clock;
        clock.start();
        uploader.PostFile(path, PolicyTo(storage.Url()));
        ASSERT_TRUE(WaitFinished(&uploader));
        const PyloUploadResult& result = uploader.Result();
        EXPECT_EQ(storage.Requests().size(), 1u); // the storage answered: nothing is sent again
        if (!c.error) {
            EXPECT_TRUE(result.Succeeded()) << result.error.toStdString();
            EXPECT_EQ(result.objectKey, S("objects/k"));
            continue;
        }
        EXPECT_EQ(result.error, S(c.error).arg(Md5(kContent)));
        EXPECT_TRUE(result.objectKey.isEmpty());
        // A bound on real work, far below the post's own time-out (60 s) that a wait for a claimed body would meet.
        EXPECT_LT(clock.elapsed(), Scaled(10000));
    }
}

const QByteArray kMd5Etag = "ETag: \"" + Md5(kContent).toLatin1() + "\"\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, StorageReceiptTest,
    ::testing::Values(
        ReceiptCase{"NoContentWithItsMd5", Respond(204, kMd5Etag, {}), nullptr},
        ReceiptCase{"NoContentWithoutEtag", Respond(204, {}, {}), nullptr},
        ReceiptCase{"NoContentWithItsMd5InUpperCase", Respond(204, kMd5Etag.toUpper().replace("ETAG", "ETag"), {}),
                    nullptr},
        ReceiptCase{"OkEmpty", Respond(200, {}, {}), nullptr},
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

// --verify: the store is asked after the post, and a storage that took
// nothing in is found out.
TEST_F(UploaderTest, VerifyAsksTheStoreAfterThePost)
{
    const QString path = WriteFile(S("v.bin"), kContent);
    {
        PyloUploader uploader;
        uploader.SetVerify(true);
        uploader.Upload(path);
        ASSERT_TRUE(WaitFinished(&uploader));
        EXPECT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
        EXPECT_TRUE(QFile::exists(StoredPath(Md5(kContent))));
    }
    ScriptedStorage storage; // 204 to anything, keeps nothing
    const QString other = WriteFile(S("w.bin"), Content(1000, 'w'));
    PyloUploader uploader;
    uploader.SetVerify(true);
    PyloUploadPolicy policy = PolicyTo(storage.Url());
    policy.SetObjectKey(L"objects/" + Md5(Content(1000, 'w')).toStdWString());
    uploader.PostFile(other, policy);
    ASSERT_TRUE(WaitFinished(&uploader));
    EXPECT_EQ(uploader.Result().error,
              S("the store does not list the file after the post: object_key gives \"\", not \"objects/%1\"")
                  .arg(Md5(Content(1000, 'w'))));
}

} // namespace
} // namespace zentorq::test
