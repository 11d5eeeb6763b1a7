#include "ServiceFixture.h"
#include "support/ByLabel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTest>

#include <functional>

namespace zentorq::test {
namespace {

std::string ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<missing>");
}

QStringList Entries(const QString& path) { return QDir(path).entryList(QDir::Files | QDir::NoDotAndDotDot); }

// Files this process holds open under dir. Qt creates temporary files
// unnamed (O_TMPFILE), so an upload in progress shows only as an open descriptor.
int OpenFilesUnder(const QString& dir)
{
    int count = 0;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
        if (fd.symLinkTarget().startsWith(QDir(dir).absolutePath() + QLatin1Char('/')))
            ++count;
    }
    return count;
}

TEST_F(ServiceTest, UploadIsStoredUnderItsMd5AndServedBack)
{
    const std::string content = RandomBytes(1536 * 1024 + 7); // several reads, and streamed when served
    const std::string md5 = Md5Hex(content);
    const UploadPolicy policy = RequestPolicy(md5);
    const auto upload = Upload(policy, content);
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 204) << upload->body;
    EXPECT_TRUE(upload->body.empty());

    EXPECT_EQ(ReadFile(ObjectPath(md5)), content);
    EXPECT_EQ(Entries(DataDir() + QStringLiteral("/objects")), QStringList{QString::fromStdString(md5)});
    EXPECT_TRUE(Entries(DataDir() + QStringLiteral("/tmp")).isEmpty());

    const auto served = Client().Get("/storage/pylo/" + policy.objectKey);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body.size(), content.size());
    EXPECT_TRUE(served->body == content);
    EXPECT_EQ(served->get_header_value("ETag"), '"' + md5 + '"');
}

TEST_F(ServiceTest, EmptyFileIsAnObjectToo)
{
    const std::string md5 = Md5Hex("");
    ASSERT_EQ(Upload(RequestPolicy(md5), "")->status, 204);
    EXPECT_EQ(ObjectKeyOf(md5), "objects/" + md5);
    const auto served = Client().Get("/storage/pylo/objects/" + md5);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "");
}

struct RefusalCase {
    const char* label;
    std::function<void(UploadPolicy&, std::string& content)> tamper;
    int status;
    const char* code;
    const char* message; // part of the <Message>
};

class Refusal : public ServiceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, AnswersS3ErrorAndStoresNothing)
{
    std::string content = "component bytes";
    const std::string md5 = Md5Hex(content);
    UploadPolicy policy = RequestPolicy(md5);
    GetParam().tamper(policy, content);
    const auto result = Upload(policy, content, policy.Field("-nofile").empty());
    ASSERT_TRUE(result);
    EXPECT_EQ(S3Code(result), std::make_pair(GetParam().status, std::string(GetParam().code)));
    EXPECT_NE(result->body.find(GetParam().message), std::string::npos) << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/xml");

    EXPECT_EQ(ObjectKeyOf(md5), "");
    EXPECT_TRUE(Entries(DataDir() + QStringLiteral("/objects")).isEmpty());
    EXPECT_TRUE(Entries(DataDir() + QStringLiteral("/tmp")).isEmpty());
    ExpectStillServing();
}

std::function<void(UploadPolicy&, std::string&)> Without(const char* field)
{
    return [field](UploadPolicy& policy, std::string&) { policy.RemoveField(field); };
}

// The policy document with one text replaced, re-encoded but not re-signed.
void RewritePolicy(UploadPolicy& policy, const QByteArray& from, const QByteArray& to)
{
    QByteArray document = QByteArray::fromBase64(QByteArray::fromStdString(policy.Field("policy")));
    ASSERT_TRUE(document.contains(from));
    document.replace(from, to);
    policy.SetField("policy", document.toBase64().toStdString());
}

const std::string kOtherMd5 = "0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Uploads, Refusal,
    ::testing::Values(
        RefusalCase{"SignatureTampered",
                    [](UploadPolicy& p, std::string&) {
                        std::string signature = p.Field("x-amz-signature");
                        signature[10] = signature[10] == 'a' ? 'b' : 'a';
                        p.SetField("x-amz-signature", signature);
                    },
                    403, "SignatureDoesNotMatch", "does not match the signature"},
        RefusalCase{"PolicyWidened",
                    [](UploadPolicy& p, std::string&) {
                        RewritePolicy(p, "\"content-length-range\",0,", "\"content-length-range\",0,9");
                    },
                    403, "SignatureDoesNotMatch", "does not match the signature"},
        RefusalCase{"PolicyForAnotherKey",
                    [](UploadPolicy& p, std::string& content) {
                        content = "other bytes";
                        const std::string key = "objects/" + Md5Hex(content);
                        RewritePolicy(p, QByteArray::fromStdString(p.Field("key")), QByteArray::fromStdString(key));
                        p.SetField("key", key);
                    },
                    403, "SignatureDoesNotMatch", "does not match the signature"},
        RefusalCase{"WrongKey", [](UploadPolicy& p, std::string&) { p.SetField("key", "objects/" + kOtherMd5); }, 403,
                    "AccessDenied", "Invalid according to Policy: Policy Condition failed: [\"eq\",\"$key\""},
        RefusalCase{"ContentNotTheMd5", [](UploadPolicy&, std::string& content) { content += '!'; }, 400, "BadDigest",
                    "did not match what we received"},
        RefusalCase{"UnsignedExtraField", [](UploadPolicy& p, std::string&) { p.SetField("acl", "public-read"); }, 403,
                    "AccessDenied", "Extra input fields: acl"},
        RefusalCase{"DateChanged",
                    [](UploadPolicy& p, std::string&) {
                        std::string date = p.Field("x-amz-date");
                        date[15 - 1] = date[14] == '0' ? '1' : '0';
                        p.SetField("x-amz-date", date);
                    },
                    403, "AccessDenied", "Policy Condition failed: {\"x-amz-date\""},
        RefusalCase{"UnknownAccessKey",
                    [](UploadPolicy& p, std::string&) {
                        p.SetField("x-amz-credential", "SOMEONE" + p.Field("x-amz-credential").substr(9));
                    },
                    403, "InvalidAccessKeyId", "does not exist"},
        RefusalCase{"OtherRegion",
                    [](UploadPolicy& p, std::string&) {
                        std::string credential = p.Field("x-amz-credential");
                        credential.replace(credential.find("us-east-1"), 9, "eu-west-1");
                        p.SetField("x-amz-credential", credential);
                    },
                    403, "AccessDenied", "region"},
        RefusalCase{"NoKey", Without("key"), 400, "InvalidArgument", "'key'"},
        RefusalCase{"NoPolicy", Without("policy"), 400, "InvalidArgument", "'policy'"},
        RefusalCase{"NoAlgorithm", Without("x-amz-algorithm"), 400, "InvalidArgument", "'x-amz-algorithm'"},
        RefusalCase{"NoCredential", Without("x-amz-credential"), 400, "InvalidArgument", "'x-amz-credential'"},
        RefusalCase{"NoDate", Without("x-amz-date"), 400, "InvalidArgument", "'x-amz-date'"},
        RefusalCase{"NoSignature", Without("x-amz-signature"), 400, "InvalidArgument", "'x-amz-signature'"},
        RefusalCase{"NoFile", [](UploadPolicy& p, std::string&) { p.SetField("-nofile", "1"); }, 400, "InvalidArgument",
                    "exactly one file"},
        RefusalCase{"OtherBucket", [](UploadPolicy& p, std::string&) { p.path = "/storage/elsewhere"; }, 404,
                    "NoSuchBucket", "bucket"}),
    ByLabel());

TEST_F(ServiceTest, ExpiredPolicyIsRefused)
{
    StartService([](storeservice::StoreServerConfig& config) { config.policyTtlSeconds = -60; });
    const std::string content = "late bytes";
    const auto result = Upload(RequestPolicy(Md5Hex(content)), content);
    ASSERT_TRUE(result);
    EXPECT_EQ(S3Code(result), std::make_pair(403, std::string("AccessDenied")));
    EXPECT_NE(result->body.find("<Message>Invalid according to Policy: Policy expired.</Message>"), std::string::npos)
        << result->body;
    EXPECT_EQ(ObjectKeyOf(Md5Hex(content)), "");
}

TEST_F(ServiceTest, SizeLimitHoldsToTheByte)
{
    StartService([](storeservice::StoreServerConfig& config) { config.maxSize = 1024; });
    struct {
        size_t size;
        int status;
    } const cases[] = {{1024, 204}, {1025, 400}, {3 * 1024 * 1024, 400}};
    for (const auto& c : cases) {
        const std::string content = RandomBytes(c.size);
        const auto result = Upload(RequestPolicy(Md5Hex(content)), content);
        ASSERT_TRUE(result) << c.size;
        EXPECT_EQ(result->status, c.status) << c.size << ' ' << result->body;
        if (c.status != 204) {
            EXPECT_EQ(S3Code(result).second, "EntityTooLarge") << c.size;
        }
        EXPECT_EQ(QFile::exists(ObjectPath(Md5Hex(content))), c.status == 204) << c.size;
        ExpectStillServing();
    }
}

TEST_F(ServiceTest, NonMultipartUploadIsMalformed)
{
    const UploadPolicy policy = RequestPolicy(Md5Hex("x"));
    const auto result = Client().Post(policy.path, "key=objects%2Fx&file=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(S3Code(result), std::make_pair(400, std::string("MalformedPOSTRequest")));
    ExpectStillServing();
}

// Half an upload on the wire: the temporary file exists, the object does not.
TEST_F(ServiceTest, UnfinishedUploadIsNeverVisible)
{
    const std::string content = RandomBytes(256 * 1024);
    const std::string md5 = Md5Hex(content);
    const UploadPolicy policy = RequestPolicy(md5);
    const std::string boundary = "----pylo-test-boundary";
    std::string body;
    for (const auto& [name, value] : policy.fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            content + "\r\n--" + boundary + "--\r\n";
    const std::string head = "POST " + policy.path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                             "boundary=" +
                             boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(Port()));
    ASSERT_TRUE(socket.waitForConnected(Scaled(5000)));
    const size_t half = body.size() / 2;
    socket.write(QByteArray::fromStdString(head + body.substr(0, half)));
    ASSERT_TRUE(socket.waitForBytesWritten(Scaled(5000)));
    const QString tmp = DataDir() + QStringLiteral("/tmp");
    ASSERT_TRUE(QTest::qWaitFor([&] { return OpenFilesUnder(tmp) == 1; }, Scaled(10000)));
    EXPECT_FALSE(QFile::exists(ObjectPath(md5)));
    EXPECT_EQ(ObjectKeyOf(md5), "");

    socket.write(QByteArray::fromStdString(body.substr(half)));
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(Scaled(10000)))
        answer += socket.readAll();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 204")) << answer.constData();
    EXPECT_EQ(ReadFile(ObjectPath(md5)), content);
    EXPECT_TRUE(Entries(tmp).isEmpty());
    EXPECT_EQ(OpenFilesUnder(tmp), 0);
}

TEST_F(ServiceTest, AbandonedUploadLeavesNothingBehind)
{
    const std::string content = RandomBytes(64 * 1024);
    const UploadPolicy policy = RequestPolicy(Md5Hex(content));
    std::string body;
    for (const auto& [name, value] : policy.fields)
        body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" + content.substr(0, 1000);
    {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(Port()));
        ASSERT_TRUE(socket.waitForConnected(Scaled(5000)));
        socket.write(QByteArray::fromStdString("POST " + policy.path +
                                               " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                               "multipart/form-data; boundary=b\r\nContent-Length: 999999\r\n\r\n" +
                                               body));
        ASSERT_TRUE(socket.waitForBytesWritten(Scaled(5000)));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return OpenFilesUnder(DataDir() + QStringLiteral("/tmp")) == 1; }, Scaled(10000)));
    } // the client goes away mid-file
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return OpenFilesUnder(DataDir() + QStringLiteral("/tmp")) == 0; }, Scaled(10000)));
    EXPECT_TRUE(Entries(DataDir() + QStringLiteral("/tmp")).isEmpty());
    EXPECT_TRUE(Entries(DataDir() + QStringLiteral("/objects")).isEmpty());
    ExpectStillServing();
}

TEST_F(ServiceTest, AbsentObjectsAreNoSuchKey)
{
    const std::string md5 = Md5Hex("stored");
    ASSERT_EQ(Upload(RequestPolicy(md5), "stored")->status, 204);
    struct {
        std::string path;
        const char* code;
    } const cases[] = {
        {"/storage/pylo/objects/" + kOtherMd5, "NoSuchKey"},
        {"/storage/pylo/objects/" + QString::fromStdString(md5).toUpper().toStdString(), "NoSuchKey"},
        {"/storage/pylo/objects/../objects/" + md5, "NoSuchKey"},
        {"/storage/pylo/" + md5, "NoSuchKey"},
        {"/storage/pylo/objects/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "NoSuchKey"},
        {"/storage/other/objects/" + md5, "NoSuchBucket"},
    };
    for (const auto& c : cases) {
        const auto result = Client().Get(c.path);
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(S3Code(result), std::make_pair(404, std::string(c.code))) << c.path;
    }
}

} // namespace
} // namespace zentorq::test
