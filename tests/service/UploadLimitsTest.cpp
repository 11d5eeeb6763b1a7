// Storage POSTs that must be refused before their file is taken in, and
// form-field limits: a clear S3 error, nothing on disk, the service serving on.

#include "ServiceFixture.h"

#include "support/ByLabel.h"
#include "support/RawConnection.h"

#include <QFile>
#include <QTest>

#include <functional>

namespace zentorq::test {
namespace {

constexpr size_t kFiftyMegabytes = 50u * 1000 * 1000;
constexpr std::uint64_t kMegabyte = 1000 * 1000;

struct EarlyRefusalCase {
    const char* label;
    std::function<void(storeservice::StoreServerConfig&)> configure;
    std::function<void(UploadPolicy&)> tamper;
    const char* extraHeaders;
    int status;
    const char* code;
};

class EarlyRefusal : public ServiceTest, public ::testing::WithParamInterface<EarlyRefusalCase> {};

// 50 MB offered after the fields; the answer must come from the fields (or the
// headers) alone, with at most a few reads of the file taken in.
TEST_P(EarlyRefusal, ComesBeforeTheFileIsTakenIn)
{
    const EarlyRefusalCase& c = GetParam();
    if (c.configure)
        StartService(c.configure);
    const std::string md5 = std::string(32, 'a');
    UploadPolicy policy = RequestPolicy(md5);
    if (c.tamper)
        c.tamper(policy);
    const RawUpload upload = RawUploadRequest(policy, kFiftyMegabytes, c.extraHeaders);
    const std::uint64_t before = Service().BytesRead();

    const FloodResult result = Flood(Port(), upload.head, kFiftyMegabytes, '\0');
    EXPECT_EQ(result.status, c.status) << result.answer;
    EXPECT_NE(result.answer.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << result.answer;
    EXPECT_LT(Service().BytesRead() - before, kMegabyte);
    EXPECT_LT(result.sent, kFiftyMegabytes);

    EXPECT_FALSE(QFile::exists(ObjectPath(md5)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return LeftoverTemporaryFiles() == 0; }, Scaled(5000)));
    ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, EarlyRefusal,
    ::testing::Values(
        EarlyRefusalCase{"BogusSignature",
                         {},
                         [](UploadPolicy& p) { p.SetField("x-amz-signature", std::string(64, '0')); },
                         "",
                         403,
                         "SignatureDoesNotMatch"},
        EarlyRefusalCase{
            "BogusPolicy", {}, [](UploadPolicy& p) { p.SetField("policy", "e30="); }, "", 403, "SignatureDoesNotMatch"},
        EarlyRefusalCase{
            "UnsignedField", {}, [](UploadPolicy& p) { p.SetField("x-extra", "1"); }, "", 403, "AccessDenied"},
        EarlyRefusalCase{"ExpiredPolicy",
                         [](storeservice::StoreServerConfig& config) { config.policyTtlSeconds = -60; },
                         {},
                         "",
                         403,
                         "AccessDenied"},
        EarlyRefusalCase{"GzipEncoded", {}, {}, "Content-Encoding: gzip\r\n", 400, "InvalidArgument"},
        EarlyRefusalCase{"AnyEncoding", {}, {}, "Content-Encoding: identity\r\n", 400, "InvalidArgument"},
        // A valid policy, a file past its content-length-range: reading stops at the first byte past it.
        EarlyRefusalCase{"PastTheSizeRange",
                         [](storeservice::StoreServerConfig& config) { config.maxSize = 100 * 1024; },
                         {},
                         "",
                         400,
                         "EntityTooLarge"},
        // Declared longer than any upload may be: refused from the header.
        EarlyRefusalCase{"DeclaredPastTheLimit",
                         [](storeservice::StoreServerConfig& config) { config.maxSize = 1024; },
                         {},
                         "",
                         400,
                         "EntityTooLarge"}),
    ByLabel());

struct FieldCountCase {
    const char* label;
    size_t ignoredFields; // x-ignore-* fields added to the policy's own six
    int status;
};

class FieldCount : public ServiceTest, public ::testing::WithParamInterface<FieldCountCase> {};

TEST_P(FieldCount, IsAtMost64)
{
    const std::string content = RandomBytes(1000);
    UploadPolicy policy = RequestPolicy(Md5Hex(content));
    for (size_t i = 0; i < GetParam().ignoredFields; ++i)
        policy.SetField("x-ignore-" + std::to_string(i), "v");
    const auto result = Upload(policy, content);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, GetParam().status) << result->body;
    EXPECT_EQ(QFile::exists(ObjectPath(Md5Hex(content))), GetParam().status == 204);
    if (GetParam().status != 204) {
        EXPECT_EQ(S3Code(result).second, "InvalidArgument");
    }
    ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Uploads, FieldCount,
                         ::testing::Values(FieldCountCase{"Exactly64", 58, 204}, FieldCountCase{"Then65", 59, 400},
                                           FieldCountCase{"Thousand", 994, 400}),
                         ByLabel());

// Faster than the disk takes it: the connection waits for the writer's backlog
// to drain, then goes on, however often that happens.
TEST_F(ServiceTest, LargeUploadWaitsForTheWriterAndLandsWhole)
{
    std::string content(48u << 20, '\0');
    for (size_t i = 0; i < content.size(); i += 4096)
        content[i] = static_cast<char>(i / 4096);
    const std::string md5 = Md5Hex(content);
    const auto result = Upload(RequestPolicy(md5), content);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 204) << result->body;
    QFile stored(ObjectPath(md5));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.size(), static_cast<qint64>(content.size()));
    EXPECT_EQ(LeftoverTemporaryFiles(), 0);
}

// Uploads that arrive in odd pieces or with framing S3 allows still land whole.
TEST_F(ServiceTest, ChunkedUploadAndFieldsAfterTheFile)
{
    const std::string content = RandomBytes(300 * 1024 + 3);
    const std::string md5 = Md5Hex(content);
    const RawUpload upload = RawUploadRequest(RequestPolicy(md5), content.size());
    // The same body chunked, with a field after the file that S3 ignores.
    const size_t split = upload.head.find("\r\n\r\n") + 4;
    std::string head = upload.head.substr(0, split);
    head.replace(head.find("Content-Length: "),
                 head.find("\r\n", head.find("Content-Length: ")) - head.find("Content-Length: "),
                 "Transfer-Encoding: chunked");
    const std::string after = "\r\n--" + std::string("----raw-upload-7d3f") +
                              "\r\nContent-Disposition: form-data; name=\"x-amz-signature\"\r\n\r\nignored";
    const std::string body = upload.head.substr(split) + content + after + upload.tail;
    std::string chunked;
    for (size_t at = 0; at < body.size(); at += 7777) {
        const std::string piece = body.substr(at, 7777);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    RawConnection connection(Port());
    ASSERT_TRUE(connection.Send(head + chunked));
    EXPECT_EQ(connection.Status(Scaled(std::chrono::seconds(10))), 204) << connection.Answer(std::chrono::seconds(0));
    QFile stored(ObjectPath(md5));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_TRUE(stored.readAll().toStdString() == content);
}

} // namespace
} // namespace zentorq::test
