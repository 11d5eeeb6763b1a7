#include "PyloStoreService/RequestSignature.h"
#include "PyloStoreService/SigV4.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zentorq::storeservice;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

QDateTime At(const char* amzDate)
{
    QDateTime time = QDateTime::fromString(QString::fromLatin1(amzDate), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    time.setTimeSpec(Qt::UTC);
    return time;
}

void SetHeader(SignedRequest& request, const std::string& name, const std::string& value)
{
    for (auto& header : request.headers) {
        if (header.first == name) {
            header.second = value;
            return;
        }
    }
    request.headers.emplace_back(name, value);
}

void RemoveHeader(SignedRequest& request, const std::string& name)
{
    auto& headers = request.headers;
    headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }),
                  headers.end());
}

void Replace(std::string& text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// --- AWS's SigV4 test suite (docs.aws.amazon.com/general/latest/gr/signature-v4-test-suite.html):
// AKIDEXAMPLE, 20150830T123600Z, us-east-1, service "service". ---

struct SuiteCase {
    const char* name;
    const char* target;
    Headers headers;
    std::vector<std::string> signedHeaders;
    const char* canonical;
    const char* signature;
};

const SuiteCase kSuite[] = {
    {"get-vanilla",
     "/",
     {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
     {"host", "x-amz-date"},
     "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
    {"get-vanilla-query-order-key-case",
     "/?Param2=value2&Param1=value1",
     {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
     {"host", "x-amz-date"},
     "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
    {"get-header-value-trim",
     "/",
     {{"Host", "example.amazonaws.com"},
      {"My-Header1", " value1"},
      {"My-Header2", " \"a   b   c\""},
      {"X-Amz-Date", "20150830T123600Z"}},
     {"host", "my-header1", "my-header2", "x-amz-date"},
     "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\nx-amz-date:20150830T123600Z\n\n"
     "host;my-header1;my-header2;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
};

TEST(RequestSignature, AwsTestSuiteVectors)
{
    for (const SuiteCase& c : kSuite) {
        SCOPED_TRACE(c.name);
        const SignedRequest request{"GET", c.target, c.headers};
        std::string canonical;
        ASSERT_TRUE(
            SigV4Request::CanonicalRequest(request, c.signedHeaders, SigV4Request::kEmptyPayloadHash, &canonical));
        EXPECT_EQ(canonical, c.canonical);
        const QByteArray stringToSign =
            SigV4Request::StringToSign("20150830T123600Z", SigV4::Scope("20150830", "us-east-1", "service"), canonical);
        const QByteArray key =
            SigV4::SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830", "us-east-1", "service");
        EXPECT_EQ(SigV4::Signature(key, stringToSign), c.signature);
    }
}

TEST(RequestSignature, AwsTestSuiteStringToSign)
{
    std::string canonical;
    ASSERT_TRUE(SigV4Request::CanonicalRequest({"GET", "/", kSuite[0].headers}, {"host", "x-amz-date"},
                                               SigV4Request::kEmptyPayloadHash, &canonical));
    EXPECT_EQ(
        SigV4Request::StringToSign("20150830T123600Z", SigV4::Scope("20150830", "us-east-1", "service"), canonical),
        "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
        "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
}

// --- S3's own examples (docs.aws.amazon.com/AmazonS3/latest/API/sig-v4-header-based-auth.html and
// sigv4-query-string-auth.html): AKIAIOSFODNN7EXAMPLE, 20130524T000000Z, us-east-1, examplebucket. ---

PolicyCheckSettings ExampleSettings()
{
    PolicyCheckSettings settings;
    settings.bucket = "examplebucket";
    settings.accessKeyId = "AKIAIOSFODNN7EXAMPLE";
    settings.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    settings.region = "us-east-1";
    return settings;
}

const char kExampleDate[] = "20130524T000000Z";

SignedRequest ExampleGetObject()
{
    return {"GET",
            "/test.txt",
            {{"Host", "examplebucket.s3.amazonaws.com"},
             {"Authorization", "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                               "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                               "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
             {"Range", "bytes=0-9"},
             {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {"x-amz-date", "20130524T000000Z"}}};
}

const char kPresignedQuery[] = "X-Amz-Algorithm=AWS4-HMAC-SHA256"
                               "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
                               "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host";
const char kPresignedSignature[] = "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";

SignedRequest ExamplePresigned()
{
    return {"GET",
            std::string("/test.txt?") + kPresignedQuery + "&X-Amz-Signature=" + kPresignedSignature,
            {{"Host", "examplebucket.s3.amazonaws.com"}}};
}

TEST(RequestSignature, S3GetObjectExample)
{
    std::string canonical;
    ASSERT_TRUE(SigV4Request::CanonicalRequest(ExampleGetObject(),
                                               {"host", "range", "x-amz-content-sha256", "x-amz-date"},
                                               SigV4Request::kEmptyPayloadHash, &canonical));
    EXPECT_EQ(canonical, "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                         "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
                         "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
                         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(SigV4Request::StringToSign(kExampleDate, SigV4::Scope("20130524", "us-east-1"), canonical),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    const std::optional<S3Error> result =
        CheckRequestSignature(ExampleGetObject(), ExampleSettings(), At(kExampleDate));
    EXPECT_FALSE(result) << result->code.constData() << ": " << result->message.constData();
}

TEST(RequestSignature, S3PresignedUrlExample)
{
    std::string canonical;
    ASSERT_TRUE(
        SigV4Request::CanonicalRequest(ExamplePresigned(), {"host"}, SigV4Request::kUnsignedPayload, &canonical));
    EXPECT_EQ(canonical, std::string("GET\n/test.txt\n") + kPresignedQuery +
                             "\nhost:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
    EXPECT_EQ(SigV4Request::StringToSign(kExampleDate, SigV4::Scope("20130524", "us-east-1"), canonical),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
    const std::optional<S3Error> result =
        CheckRequestSignature(ExamplePresigned(), ExampleSettings(), At(kExampleDate).addSecs(3600));
    EXPECT_FALSE(result) << result->code.constData() << ": " << result->message.constData();

    // Our own signer writes the published URL byte for byte.
    const SignedRequest plain{"GET", "/test.txt", {{"Host", "examplebucket.s3.amazonaws.com"}}};
    EXPECT_EQ(PresignedTarget(plain, ExampleSettings(), At(kExampleDate), std::chrono::hours(24)),
              ExamplePresigned().target);
}

// --- what is served and what is refused, each case one change to a published example ---

struct Change {
    const char* name;
    std::function<void(SignedRequest&, PolicyCheckSettings&, QDateTime&)> apply;
    int status; // 0: served
    const char* code;
};

void ExpectOutcomes(const SignedRequest& base, const QDateTime& baseNow, const std::vector<Change>& changes)
{
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        SignedRequest request = base;
        PolicyCheckSettings settings = ExampleSettings();
        QDateTime now = baseNow;
        change.apply(request, settings, now);
        const std::optional<S3Error> result = CheckRequestSignature(request, settings, now);
        EXPECT_EQ(result ? result->status : 0, change.status) << (result ? result->message.constData() : "served");
        EXPECT_EQ(result ? result->code : QByteArray(), QByteArray(change.code));
    }
}

// A header-form Authorization over the named headers, correctly signed with the example secret.
std::string AuthorizationOver(const SignedRequest& request, const std::vector<std::string>& names,
                              const char* signedList)
{
    std::string canonical;
    EXPECT_TRUE(SigV4Request::CanonicalRequest(request, names, SigV4Request::kEmptyPayloadHash, &canonical));
    const QByteArray key = SigV4::SigningKey(ExampleSettings().secretKey, "20130524", "us-east-1");
    const QByteArray signature = SigV4::Signature(
        key, SigV4Request::StringToSign(kExampleDate, SigV4::Scope("20130524", "us-east-1"), canonical));
    return std::string(
               "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=") +
           signedList + ", Signature=" + signature.toStdString();
}

TEST(RequestSignature, HeaderFormRefusals)
{
    using R = SignedRequest&;
    using S = PolicyCheckSettings&;
    using N = QDateTime&;
    const auto authorization = [](R r) -> std::string& {
        for (auto& h : r.headers)
            if (h.first == "Authorization")
                return h.second;
        throw std::logic_error("no Authorization");
    };
    ExpectOutcomes(
        ExampleGetObject(), At(kExampleDate),
        {
            {"as published", [](R, S, N) {}, 0, ""},
            {"clock 14 minutes ahead", [](R, S, N n) { n = n.addSecs(14 * 60); }, 0, ""},
            {"clock 14 minutes behind", [](R, S, N n) { n = n.addSecs(-14 * 60); }, 0, ""},
            {"header names in other case",
             [](R r, S, N) {
                 r.headers[0].first = "HOST";
                 r.headers[2].first = "rAnGe";
             },
             0, ""},
            {"clock 16 minutes ahead", [](R, S, N n) { n = n.addSecs(16 * 60); }, 403, "RequestTimeTooSkewed"},
            {"clock 16 minutes behind", [](R, S, N n) { n = n.addSecs(-16 * 60); }, 403, "RequestTimeTooSkewed"},
            {"wrong secret", [](R, S s, N) { s.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEZ"; }, 403,
             "SignatureDoesNotMatch"},
            {"wrong access key", [](R, S s, N) { s.accessKeyId = "AKIAIOSFODNN7EXAMPLF"; }, 403, "AccessDenied"},
            {"wrong region", [](R, S s, N) { s.region = "eu-west-1"; }, 403, "AccessDenied"},
            {"no secret configured", [](R, S s, N) { s.secretKey.clear(); }, 403, "AccessDenied"},
            {"tampered path", [](R r, S, N) { r.target = "/test.txT"; }, 403, "SignatureDoesNotMatch"},
            {"tampered query", [](R r, S, N) { r.target = "/test.txt?versionId=1"; }, 403, "SignatureDoesNotMatch"},
            {"tampered signed header", [](R r, S, N) { SetHeader(r, "Range", "bytes=0-99"); }, 403,
             "SignatureDoesNotMatch"},
            {"other host", [](R r, S, N) { SetHeader(r, "Host", "otherbucket.s3.amazonaws.com"); }, 403,
             "SignatureDoesNotMatch"},
            {"signature of another length", [&](R r, S, N) { authorization(r).pop_back(); }, 403,
             "SignatureDoesNotMatch"},
            {"no authorization", [](R r, S, N) { RemoveHeader(r, "Authorization"); }, 403, "AccessDenied"},
            {"two authorizations", [&](R r, S, N) { r.headers.emplace_back("authorization", authorization(r)); }, 403,
             "AccessDenied"},
            {"malformed authorization", [&](R r, S, N) { authorization(r) = "AWS4-HMAC-SHA256 Credential=x"; }, 403,
             "AccessDenied"},
            {"other algorithm", [&](R r, S, N) { Replace(authorization(r), "HMAC-SHA256", "HMAC-SHA512"); }, 403,
             "AccessDenied"},
            {"other service", [&](R r, S, N) { Replace(authorization(r), "/s3/", "/ec2/"); }, 403, "AccessDenied"},
            {"credential of another day", [&](R r, S, N) { Replace(authorization(r), "/20130524/", "/20130523/"); },
             403, "AccessDenied"},
            {"no x-amz-date", [](R r, S, N) { RemoveHeader(r, "x-amz-date"); }, 403, "AccessDenied"},
            {"x-amz-date not a date", [](R r, S, N) { SetHeader(r, "x-amz-date", "20130524T250000Z"); }, 403,
             "AccessDenied"},
            {"no x-amz-content-sha256", [](R r, S, N) { RemoveHeader(r, "x-amz-content-sha256"); }, 403,
             "AccessDenied"},
            {"hash of a body", [](R r, S, N) { SetHeader(r, "x-amz-content-sha256", std::string(64, 'a')); }, 400,
             "XAmzContentSHA256Mismatch"},
            {"unsigned x-amz header added", [](R r, S, N) { r.headers.emplace_back("X-Amz-Meta-A", "1"); }, 403,
             "AccessDenied"},
            {"signed header not sent", [](R r, S, N) { RemoveHeader(r, "Range"); }, 403, "AccessDenied"},
            {"signed headers out of order", [&](R r, S, N) { Replace(authorization(r), "host;range", "range;host"); },
             403, "AccessDenied"},
            {"presigning query as well", [](R r, S, N) { r.target += "?X-Amz-Algorithm=AWS4-HMAC-SHA256"; }, 403,
             "AccessDenied"},
            // Correctly signed, but over headers that leave the host out: the request could be sent to any bucket.
            {"host not signed",
             [&](R r, S, N) {
                 authorization(r) = AuthorizationOver(r, {"range", "x-amz-content-sha256", "x-amz-date"},
                                                      "range;x-amz-content-sha256;x-amz-date");
             },
             403, "AccessDenied"},
        });
}

TEST(RequestSignature, PresignedRefusals)
{
    using R = SignedRequest&;
    using S = PolicyCheckSettings&;
    using N = QDateTime&;
    const QDateTime signedAt = At(kExampleDate);
    ExpectOutcomes(
        ExamplePresigned(), signedAt.addSecs(3600),
        {
            {"as published", [](R, S, N) {}, 0, ""},
            {"in its last second", [&](R, S, N n) { n = signedAt.addSecs(86400); }, 0, ""},
            {"parameters in another order",
             [](R r, S, N) {
                 r.target = std::string("/test.txt?X-Amz-Signature=") + kPresignedSignature +
                            "&X-Amz-SignedHeaders=host" + "&X-Amz-Expires=86400&X-Amz-Date=20130524T000000Z" +
                            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request" +
                            "&X-Amz-Algorithm=AWS4-HMAC-SHA256";
             },
             0, ""},
            {"expired", [&](R, S, N n) { n = signedAt.addSecs(86401); }, 403, "AccessDenied"},
            {"not yet valid", [&](R, S, N n) { n = signedAt.addSecs(-16 * 60); }, 403, "AccessDenied"},
            {"expiry lengthened",
             [&](R r, S, N n) {
                 Replace(r.target, "Expires=86400", "Expires=90000");
                 n = signedAt.addSecs(86401);
             },
             403, "SignatureDoesNotMatch"},
            {"expiry past seven days", [](R r, S, N) { Replace(r.target, "Expires=86400", "Expires=604801"); }, 403,
             "AccessDenied"},
            {"expiry not a number", [](R r, S, N) { Replace(r.target, "Expires=86400", "Expires=8640x"); }, 403,
             "AccessDenied"},
            {"expiry zero", [](R r, S, N) { Replace(r.target, "Expires=86400", "Expires=0"); }, 403, "AccessDenied"},
            {"wrong secret", [](R, S s, N) { s.secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEZ"; }, 403,
             "SignatureDoesNotMatch"},
            {"wrong access key", [](R, S s, N) { s.accessKeyId = "AKIAIOSFODNN7EXAMPLF"; }, 403, "AccessDenied"},
            {"wrong region", [](R, S s, N) { s.region = "eu-west-1"; }, 403, "AccessDenied"},
            {"tampered path", [](R r, S, N) { Replace(r.target, "/test.txt", "/test.tx"); }, 403,
             "SignatureDoesNotMatch"},
            {"parameter added", [](R r, S, N) { r.target += "&response-content-type=text%2Fhtml"; }, 403,
             "SignatureDoesNotMatch"},
            {"other host", [](R r, S, N) { SetHeader(r, "Host", "otherbucket.s3.amazonaws.com"); }, 403,
             "SignatureDoesNotMatch"},
            {"no signature", [](R r, S, N) { r.target = std::string("/test.txt?") + kPresignedQuery; }, 403,
             "AccessDenied"},
            {"two signatures", [](R r, S, N) { r.target += std::string("&X-Amz-Signature=") + kPresignedSignature; },
             403, "AccessDenied"},
            {"host not signed",
             [](R r, S, N) {
                 Replace(r.target, "SignedHeaders=host", "SignedHeaders=range");
                 r.headers.emplace_back("Range", "bytes=0-9");
             },
             403, "AccessDenied"},
            {"authorization header as well",
             [](R r, S, N) { r.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 x"); }, 403, "AccessDenied"},
        });
}

// What our own signers write passes our own check, for keys that need encoding, and
// the path is encoded once: a client encoding more or fewer characters still matches.
TEST(RequestSignature, OwnSignaturesPassAndPathsAreEncodedOnce)
{
    const PolicyCheckSettings settings = ExampleSettings();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Case {
        const char* signedTarget;
        const char* sentTarget;
        const char* canonicalPath;
    } cases[] = {
        {"/pylo/objects/9e107d9d372bb6826bd81d3542a419d6", "/pylo/objects/9e107d9d372bb6826bd81d3542a419d6",
         "/pylo/objects/9e107d9d372bb6826bd81d3542a419d6"},
        {"/pylo/a%20b%2Bc", "/pylo/a%20b%2bc", "/pylo/a%20b%2Bc"},
        {"/pylo/a~b", "/pylo/a%7Eb", "/pylo/a~b"},
        {"/pylo/%C3%A9t%C3%A9!", "/pylo/%C3%A9t%C3%A9%21", "/pylo/%C3%A9t%C3%A9%21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signedTarget);
        SignedRequest request{"HEAD", c.signedTarget, {{"Host", "127.0.0.1:9000"}}};
        ASSERT_TRUE(SignRequest(request, settings, now));
        std::string canonical;
        ASSERT_TRUE(SigV4Request::CanonicalRequest(request, {"host"}, "", &canonical));
        EXPECT_EQ(canonical.substr(0, canonical.find('\n', 5)), std::string("HEAD\n") + c.canonicalPath);
        request.target = c.sentTarget;
        const std::optional<S3Error> header = CheckRequestSignature(request, settings, now);
        EXPECT_FALSE(header) << header->message.constData();

        SignedRequest plain{"GET", c.signedTarget, {{"Host", "127.0.0.1:9000"}}};
        plain.target = PresignedTarget(plain, settings, now, std::chrono::minutes(5));
        const std::optional<S3Error> presigned = CheckRequestSignature(plain, settings, now.addSecs(299));
        EXPECT_FALSE(presigned) << presigned->message.constData();
    }
    SignedRequest hostless{"HEAD", "/pylo/x", {}};
    EXPECT_FALSE(SignRequest(hostless, settings, now));
    EXPECT_TRUE(PresignedTarget(hostless, settings, now, std::chrono::minutes(5)).empty());
}

} // namespace
