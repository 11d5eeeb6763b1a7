#include "ServiceFixture.h"
#include "support/ByLabel.h"
#include "support/NameSpellings.h"
#include "support/RawConnection.h"

#include "PyloStoreService/SigV4.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

namespace zentorq::test {
namespace {

// Compared with the whole body, byte for byte, so field order, spacing and the null data member
// are part of what the tests pin.
constexpr char kUnauthorized[] =
    R"({"code":"unauthorized","message":"missing or wrong Authorization token","data":null})";
constexpr char kInvalidMd5[] = R"({"code":"invalid_md5","message":"md5 must be 32 hexadecimal digits","data":null})";
const std::string kSomeMd5 = "9e107d9d372bb6826bd81d3542a419d6";

// One Authorization header to try; the label becomes the suffix of the test name.
struct AuthCase {
    const char* label;
    const char* authorization; // nullptr: no header at all
};

class Authorization : public ServiceTest, public ::testing::WithParamInterface<AuthCase> {};

// Both endpoints get the same header, so a token check present on only one of them fails here. The
// md5 and the policy body are well formed, which leaves the token as the only reason to refuse.
TEST_P(Authorization, IsRefusedUnlessTheTokenExactly)
{
    httplib::Headers headers;
    // A null pointer must not reach emplace, which would build a std::string from it. An empty
    // string does go through and sends a header without a value, a different case from no header.
    if (GetParam().authorization)
        headers.emplace("Authorization", GetParam().authorization);
    const auto objectKey = Client().Get("/api/stores/object_key?md5=" + kSomeMd5, headers);
    const auto policy = Client().Post("/api/stores/post_policy", headers, R"({"md5":")" + kSomeMd5 + R"(","name":"a"})",
                                      "application/json");
    // Pointers are used because httplib results can be moved but not copied into the list.
    for (const auto* result : {&objectKey, &policy}) {
        // A result without a response is false, and reading its status would then be invalid,
        // hence ASSERT rather than EXPECT.
        ASSERT_TRUE(*result);
        EXPECT_EQ((*result)->status, 401);
        EXPECT_EQ((*result)->body, kUnauthorized);
        EXPECT_EQ((*result)->get_header_value("Content-Type"), "application/json");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, Authorization,
    ::testing::Values(AuthCase{"Missing", nullptr}, AuthCase{"Empty", ""}, AuthCase{"Wrong", "svc-token-7f3a9c1f"},
                      AuthCase{"Prefix", "svc-token-7f3a9c1"}, AuthCase{"Longer", "svc-token-7f3a9c1e0"},
                      AuthCase{"WithScheme", "Bearer svc-token-7f3a9c1e"}, AuthCase{"OtherCase", "SVC-TOKEN-7F3A9C1E"}),
    ByLabel());

// An extra user header next to the right token changes nothing. The md5 was never uploaded, so
// success comes with an empty data string: "not stored" is an answer, not an error.
TEST_F(ServiceTest, TokenWithUserIdIsAccepted)
{
    httplib::Headers headers = AuthHeaders();
    headers.emplace("X-User-Id", "user-42");
    const auto result = Client().Get("/api/stores/object_key?md5=" + kSomeMd5, headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"code":"success","message":"","data":""})");
}

// The query is appended to the path as it stands, so it carries its own question mark, or is empty
// for no query.
struct Md5Case {
    const char* label;
    std::string query;
};

class InvalidMd5 : public ServiceTest, public ::testing::WithParamInterface<Md5Case> {};

// A bad md5 is reported through the code in the envelope while the HTTP status stays 200; clients
// have to read the code.
TEST_P(InvalidMd5, IsAnsweredWithInvalidMd5)
{
    const auto result = GetObjectKey(GetParam().query);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, kInvalidMd5);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, InvalidMd5,
    ::testing::Values(Md5Case{"Missing", ""}, Md5Case{"Empty", "?md5="}, Md5Case{"Short", "?md5=" + kSomeMd5.substr(1)},
                      Md5Case{"Long", "?md5=" + kSomeMd5 + "0"}, Md5Case{"NotHex", "?md5=" + kSomeMd5.substr(1) + "g"},
                      Md5Case{"Padded", "?md5=%20" + kSomeMd5.substr(1)}, Md5Case{"OtherName", "?MD5=" + kSomeMd5},
                      Md5Case{"Twice", "?md5=" + kSomeMd5 + "&md5=" + kSomeMd5}),
    ByLabel());

// Walks the full client sequence: ask for the key, get a policy, upload, ask again. The first
// lookup has to precede the upload, since it proves that the later answer comes from the upload.
TEST_F(ServiceTest, ObjectKeyIsEmptyUntilUploadedThenTheKeyForEitherCase)
{
    const std::string content = "the quick brown fox";
    const std::string md5 = Md5Hex(content);
    EXPECT_EQ(ObjectKeyOf(md5), "");

    const UploadPolicy policy = RequestPolicy(md5);
    const auto upload = Upload(policy, content);
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 204) << upload->body;

    EXPECT_EQ(ObjectKeyOf(md5), "objects/" + md5);
    // Lookup ignores the case of the md5, but the key returned is the lower-case one, so one
    // content has one key.
    EXPECT_EQ(ObjectKeyOf(QString::fromStdString(md5).toUpper().toStdString()), "objects/" + md5);
}

TEST_F(ServiceTest, PostPolicyGrantsOneSignedKey)
{
    // Sent in upper case so that the lower-case key expected below proves normalisation.
    const QString md5 = QString::fromStdString(kSomeMd5).toUpper();
    // Taken a second early as slack for the time comparisons below.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const auto result = PostPolicy(R"({"md5":")" + md5.toStdString() + R"(","name":"model.step"})");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const QJsonObject envelope = JsonObject(result->body);
    EXPECT_EQ(envelope.value(QLatin1String("code")).toString(), QLatin1String("success"));
    EXPECT_EQ(envelope.value(QLatin1String("message")).toString(), QString());

    const QJsonObject data = envelope.value(QLatin1String("data")).toObject();
    const QString key = QStringLiteral("objects/") + md5.toLower();
    EXPECT_EQ(data.value(QLatin1String("host")).toString(),
              QStringLiteral("http://127.0.0.1:%1/storage/pylo").arg(Port()));
    EXPECT_EQ(data.value(QLatin1String("objectKey")).toString(), key);
    const QJsonObject form = data.value(QLatin1String("formParameters")).toObject();
    // QJsonObject returns its keys sorted, so this list has to stay alphabetical. Comparing the
    // whole list also catches any additional form field.
    EXPECT_EQ(form.keys(),
              (QStringList{"key", "policy", "x-amz-algorithm", "x-amz-credential", "x-amz-date", "x-amz-signature"}));
    EXPECT_EQ(form.value(QLatin1String("key")).toString(), key);
    EXPECT_EQ(form.value(QLatin1String("x-amz-algorithm")).toString(), QLatin1String("AWS4-HMAC-SHA256"));
    const QString date = form.value(QLatin1String("x-amz-date")).toString();
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}T\\d{6}Z$")).match(date).hasMatch()) << date.toStdString();
    const QDateTime signedAt = QDateTime::fromString(date, QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The quoted Z in the format is plain text to Qt, so the parsed value counts as local time;
    // date and time are put together again as UTC. The stamp has no fraction of a second, so
    // another second of slack covers the truncation.
    EXPECT_GE(QDateTime(signedAt.date(), signedAt.time(), Qt::UTC), before.addSecs(-1));
    const QString credential = form.value(QLatin1String("x-amz-credential")).toString();
    EXPECT_EQ(credential, QStringLiteral("PYLOLOCAL/%1/us-east-1/s3/aws4_request").arg(date.left(8)));

    // The form carries the policy as base64 text; it is decoded here to inspect the conditions,
    // but the signature check below needs the encoded form.
    const QByteArray encoded = form.value(QLatin1String("policy")).toString().toLatin1();
    const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromBase64(encoded)).object();
    const QDateTime expiration =
        QDateTime::fromString(document.value(QLatin1String("expiration")).toString(), Qt::ISODateWithMs);
    // The policy lives for 15 minutes. As the start was moved back one second, about 901 is
    // typical, and the tolerance of 3 absorbs that and a slow request.
    EXPECT_NEAR(before.secsTo(expiration), 900, 3);
    // Array comparison is ordered and exact, so an added, missing or moved condition fails. The
    // size limit is 5 << 30 = 5368709120 bytes (5 GiB), too large for 32 bits, hence the qint64
    // shift; a double holds it exactly.
    const QJsonArray expected{
        QJsonObject{{"bucket", "pylo"}},
        QJsonArray{"eq", "$key", key},
        QJsonArray{"content-length-range", 0, static_cast<double>(qint64(5) << 30)},
        QJsonObject{{"x-amz-algorithm", "AWS4-HMAC-SHA256"}},
        QJsonObject{{"x-amz-credential", credential}},
        QJsonObject{{"x-amz-date", date}},
    };
    EXPECT_EQ(document.value(QLatin1String("conditions")).toArray(), expected);

    // Recomputes the signature from the shared secret, the day (the first 8 characters of the
    // date) and the region. These must match the credential scope, or a verifier would derive
    // another key.
    const QByteArray signingKey = storeservice::SigV4::SigningKey(kServiceSecret, date.left(8).toLatin1(), "us-east-1");
    EXPECT_EQ(form.value(QLatin1String("x-amz-signature")).toString().toLatin1(),
              storeservice::SigV4::Signature(signingKey, encoded));
}

// Endpoint and base path are both given with a trailing slash, to show that it doubles up neither
// in the host nor in the served routes.
TEST_F(ServiceTest, ConfiguredEndpointRegionAndBasePathShapeThePolicy)
{
    StartService([](storeservice::StoreServerConfig& config) {
        config.storageEndpoint = "https://s3.example.test/";
        config.bucket = "components";
        config.region = "eu-central-1";
        config.accessKeyId = "AKIDEXAMPLE";
        config.basePath = "/v2/";
    });
    const auto result = Client().Post("/v2/stores/post_policy", AuthHeaders(),
                                      R"({"md5":")" + kSomeMd5 + R"(","name":"a"})", "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const QJsonObject data = JsonObject(result->body).value(QLatin1String("data")).toObject();
    EXPECT_EQ(data.value(QLatin1String("host")).toString(), QLatin1String("https://s3.example.test/components"));
    const QJsonObject form = data.value(QLatin1String("formParameters")).toObject();
    EXPECT_TRUE(form.value(QLatin1String("x-amz-credential"))
                    .toString()
                    .contains(QRegularExpression(QStringLiteral("^AKIDEXAMPLE/\\d{8}/eu-central-1/s3/aws4_request$"))));
    // The configured base path replaces the default one instead of being added to it.
    EXPECT_EQ(Client().Get("/api/stores/object_key?md5=" + kSomeMd5, AuthHeaders())->status, 404);
}

// A raw request body with both levels of the expected answer: the HTTP status and the code in the
// envelope.
struct PolicyRequestCase {
    const char* label;
    std::string body;
    int status;
    const char* code;
};

class PolicyRequest : public ServiceTest, public ::testing::WithParamInterface<PolicyRequestCase> {};

// Whatever the refusal, the envelope keeps its three members, with data present as null or absent;
// the message text is left open.
TEST_P(PolicyRequest, IsRefusedWithItsCode)
{
    const auto result = PostPolicy(GetParam().body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, GetParam().status) << result->body;
    const QJsonObject envelope = JsonObject(result->body);
    EXPECT_EQ(envelope.value(QLatin1String("code")).toString(), QLatin1String(GetParam().code)) << result->body;
    EXPECT_TRUE(envelope.contains(QLatin1String("message")));
    EXPECT_TRUE(envelope.value(QLatin1String("data")).isNull());
    ExpectStillServing();
}

// A member without braces, for the bodies below to wrap. It is built from kSomeMd5 during dynamic
// initialisation, which runs in order of definition, so it has to stay below that constant.
const std::string kMd5Field = R"("md5":")" + kSomeMd5 + R"(")";

INSTANTIATE_TEST_SUITE_P(
    Bodies, PolicyRequest,
    ::testing::Values(
        PolicyRequestCase{"Empty", "", 400, "bad_request"},
        PolicyRequestCase{"NotJson", "md5=abc&name=x", 400, "bad_request"},
        PolicyRequestCase{"Truncated", "{" + kMd5Field + ",", 400, "bad_request"},
        PolicyRequestCase{"Array", "[" + kMd5Field.substr(6) + "]", 400, "bad_request"},
        PolicyRequestCase{"NoMd5", R"({"name":"a"})", 200, "invalid_md5"},
        PolicyRequestCase{"Md5NotString", R"({"md5":12,"name":"a"})", 200, "invalid_md5"},
        PolicyRequestCase{"Md5Short", R"({"md5":"abc","name":"a"})", 200, "invalid_md5"},
        PolicyRequestCase{"NoName", "{" + kMd5Field + "}", 200, "invalid_name"},
        PolicyRequestCase{"NameNotString", "{" + kMd5Field + R"(,"name":["a"]})", 200, "invalid_name"},
        PolicyRequestCase{"NameEmpty", "{" + kMd5Field + R"(,"name":""})", 200, "invalid_name"},
        PolicyRequestCase{"TrailingComma", "{" + kMd5Field + R"(,"name":"a",})", 400, "bad_request"},
        PolicyRequestCase{"GarbageAfter", "{" + kMd5Field + R"(,"name":"a"}x)", 400, "bad_request"},
        PolicyRequestCase{"NameNotUtf8", "{" + kMd5Field + ",\"name\":\"\xC0\xAF\"}", 400, "bad_request"},
        PolicyRequestCase{"Md5Null", R"({"md5":null,"name":"a"})", 200, "invalid_md5"},
        PolicyRequestCase{"RepeatedNameHoldingAnArray", "{" + kMd5Field + R"(,"name":"a","x":[1],"x":"y"})", 400,
                          "bad_request"},
        PolicyRequestCase{"NameTwiceLastEmpty", "{" + kMd5Field + R"(,"name":"a","name":""})", 200, "invalid_name"},
        PolicyRequestCase{"TooLarge", "{" + kMd5Field + R"(,"name":")" + std::string(64 * 1024, 'n') + "\"}", 413,
                          "payload_too_large"}),
    ByLabel());

// The name is raw JSON, quotes included, so that a case controls escapes and bytes exactly.
struct NameCase {
    const char* label;
    std::string nameJson;
};

class AcceptedName : public ServiceTest, public ::testing::WithParamInterface<NameCase> {};

// The key expected depends on the md5 alone; the name is required but leaves no trace in it.
TEST_P(AcceptedName, GetsAPolicy)
{
    const auto result = PostPolicy("{" + kMd5Field + R"(,"name":)" + GetParam().nameJson + "}");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const QJsonObject envelope = JsonObject(result->body);
    EXPECT_EQ(envelope.value(QLatin1String("code")).toString(), QLatin1String("success")) << result->body;
    EXPECT_EQ(envelope.value(QLatin1String("data")).toObject().value(QLatin1String("objectKey")).toString(),
              QString::fromStdString("objects/" + kSomeMd5));
}

INSTANTIATE_TEST_SUITE_P(Names, AcceptedName,
                         ::testing::Values(NameCase{"Escaped", R"("\u00e9\"\\")"},
                                           NameCase{"Utf8", "\"Zeichnung-\xC3\xBC.dwg\""},
                                           NameCase{"RawTab", "\"a\tb\""}),
                         ByLabel());

class PolicyNameSpelling : public ServiceTest, public ::testing::WithParamInterface<NameSpellings> {};

// A post_policy body whose names Qt's repeat check takes for one, each holding
// an object, is refused as a repeated name is; names it keeps apart get a policy.
TEST_P(PolicyNameSpelling, IsRefusedWhereQtTakesTheNamesForOne)
{
    const NameSpellings& names = GetParam();
    for (const auto& [first, second] : {std::pair(names.first, names.second), std::pair(names.second, names.first)}) {
        const auto result =
            PostPolicy("{" + kMd5Field + R"(,"name":"a",")" + first + R"(":{"a":"1"},")" + second + R"(":{"b":"2"}})");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, names.oneToQt ? 400 : 200) << result->body;
        EXPECT_EQ(JsonObject(result->body).value(QLatin1String("code")).toString(),
                  QLatin1String(names.oneToQt ? "bad_request" : "success"))
            << result->body;
    }
    ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Pairs, PolicyNameSpelling, ::testing::ValuesIn(NameSpellingsTable()), ByLabel());

// The accepting side of the limit whose other side is the TooLarge case: 65536 bytes pass, more
// gives 413.
TEST_F(ServiceTest, BodyOfExactly64KiBIsRead)
{
    std::string body = "{" + kMd5Field + R"(,"name":"a")";
    // Pads with spaces, which JSON allows before the closing brace; the 1 subtracted is that
    // brace. The start is 52 bytes long, so 65483 spaces follow.
    body += std::string(64 * 1024 - body.size() - 1, ' ') + "}";
    ASSERT_EQ(body.size(), 64u * 1024);
    const auto result = PostPolicy(body);
    ASSERT_TRUE(result);
    EXPECT_EQ(JsonObject(result->body).value(QLatin1String("code")).toString(), QLatin1String("success"));
}

// The envelope flag tells which error format is due: the JSON envelope, or the storage's own error
// with its code.
struct UnknownCase {
    const char* label;
    const char* method;
    const char* path;
    bool envelope;
};

class UnknownPath : public ServiceTest, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownPath, IsNotFound)
{
    const auto& param = GetParam();
    httplib::Request request;
    request.method = param.method;
    request.path = param.path;
    request.headers = AuthHeaders();
    if (request.method != "GET")
        request.body = "{\"unread\":true}";
    const auto result = Client().send(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    if (param.envelope)
        EXPECT_EQ(JsonObject(result->body).value(QLatin1String("code")).toString(), QLatin1String("not_found"));
    else
        EXPECT_EQ(S3Code(result).second, "NoSuchKey");
    if (request.method == "GET")
        return;
    // On one connection, the unread body must not be taken for the next request:
    // either the service closes the connection or it answers the next request properly.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(Port()));
    ASSERT_TRUE(socket.waitForConnected(Scaled(5000)));
    const QByteArray unread = "{\"unread\":\"" + QByteArray(100000, 'u') + "\"}";
    const QByteArray head = QByteArray(param.method) + ' ' + param.path +
                            " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kServiceToken +
                            "\r\nContent-Length: " + QByteArray::number(unread.size()) + "\r\n\r\n";
    socket.write(head + unread);
    QByteArray answer;
    while (!answer.contains("no such") && !answer.contains("</Error>") && socket.waitForReadyRead(Scaled(5000)))
        answer += socket.readAll();
    ASSERT_TRUE(answer.startsWith("HTTP/1.1 404")) << answer.constData();
    socket.write("GET /api/stores/object_key?md5=" + QByteArray::fromStdString(kSomeMd5) +
                 " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kServiceToken + "\r\n\r\n");
    QByteArray next;
    while (socket.state() == QAbstractSocket::ConnectedState && !next.contains("\r\n\r\n") &&
           socket.waitForReadyRead(Scaled(5000)))
        next += socket.readAll();
    EXPECT_TRUE(next.isEmpty() || next.startsWith("HTTP/1.1 200")) << next.constData();
}

INSTANTIATE_TEST_SUITE_P(Paths, UnknownPath,
                         ::testing::Values(UnknownCase{"StoresGet", "GET", "/api/stores/nothing", true},
                                           UnknownCase{"StoresPost", "POST", "/api/stores/object_key", true},
                                           UnknownCase{"StoresPut", "PUT", "/api/stores/post_policy", true},
                                           UnknownCase{"BaseOnly", "GET", "/api/other", true},
                                           UnknownCase{"Root", "GET", "/", false},
                                           UnknownCase{"Elsewhere", "DELETE", "/storage/pylo/objects/x", false}),
                         ByLabel());

// Bytes no HTTP client would send, written straight to the socket.
TEST_F(ServiceTest, MalformedRequestsAreRefusedAndServingGoesOn)
{
    const QByteArray requests[] = {
        "GARBAGE\r\n\r\n",
        "GET /api/stores/object_key HTTP/1.1\r\nHost: x\r\nbroken header line\r\n\r\n",
        "POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n{}",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one request over two lines
        "POST /storage/pylo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
        "Content-Length: 18\r\n\r\n--zz\r\nno headers\r\n",
        QByteArray("GET /") + QByteArray(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    for (const QByteArray& request : requests) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(Port()));
        ASSERT_TRUE(socket.waitForConnected(Scaled(5000)));
        socket.write(request);
        socket.waitForBytesWritten(Scaled(5000));
        QByteArray answer;
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(Scaled(5000)))
            answer += socket.readAll();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 4")) << request.left(60).constData() << " -> " << answer.constData();
        ExpectStillServing();
    }
}

struct DrainCase {
    const char* label;
    std::string target; // OBJECT stands for a stored object's path
    int status;
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.label; }

class Draining : public ServiceTest, public ::testing::WithParamInterface<DrainCase> {};

// From Drain() on, each answer, whoever writes it, closes its kept connection: the client's next
// request opens a new one, which a balancer gives another instance. Until then it is kept.
TEST_P(Draining, ClosesEachKeptConnectionAfterItsAnswer)
{
    const DrainCase& c = GetParam();
    const std::string content(1000, 'a');
    const std::string md5 = Md5Hex(content);
    ASSERT_EQ(Upload(RequestPolicy(md5), content)->status, 204);
    std::string target = c.target;
    if (target == "OBJECT")
        target = "/storage/pylo/objects/" + md5;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kServiceToken + "\r\n\r\n";
    RawConnection connection(Port());
    ASSERT_TRUE(connection.Send(request));
    EXPECT_EQ(connection.Status(Scaled(std::chrono::milliseconds(5000))), c.status);
    EXPECT_EQ(connection.Answer(std::chrono::milliseconds(0)).find("Connection: close"), std::string::npos);
    Service().Drain();
    ASSERT_TRUE(connection.Send(request));
    const std::string& both = connection.Received("HTTP/1.1 ", 2, Scaled(std::chrono::milliseconds(5000)));
    const size_t second = both.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << both;
    const std::string head = both.substr(second, both.find("\r\n\r\n", second) - second);
    EXPECT_EQ(head.substr(9, 3), std::to_string(c.status)) << head;
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
    EXPECT_TRUE(connection.ClosedByPeer(Scaled(std::chrono::milliseconds(5000))));
}

INSTANTIATE_TEST_SUITE_P(Answers, Draining,
                         ::testing::Values(DrainCase{"ObjectKey", "/api/stores/object_key?md5=" + kSomeMd5, 200},
                                           DrainCase{"StoredObject", "OBJECT", 200},
                                           DrainCase{"MissingObject", "/storage/pylo/objects/" + kSomeMd5, 404},
                                           DrainCase{"UnknownPath", "/nowhere", 404}),
                         ByLabel());

TEST_F(ServiceTest, LogHasOneLinePerRequestAndNoSecrets)
{
    const std::string content = RandomBytes(3000);
    const UploadPolicy policy = RequestPolicy(Md5Hex(content));
    ASSERT_EQ(Upload(policy, content)->status, 204);
    ObjectKeyOf(Md5Hex(content));
    Client().Get("/api/stores/object_key?md5=" + kSomeMd5); // unauthorized
    Client().Get(std::string("/api/stores/") + kServiceToken + "?token=" + kServiceToken, AuthHeaders());

    // The service logs a request once its answer is out, so the last line may
    // trail the answer; stopped, it has written them all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogLines().size() >= 5; }, Scaled(5000)));
    Stop();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 5u);
    const QRegularExpression shape(QStringLiteral("^(GET|POST) /[^ ?]* \\d{3} \\d+\\.\\d{3} ms$"));
    for (const std::string& line : lines) {
        EXPECT_TRUE(shape.match(QString::fromStdString(line)).hasMatch()) << line;
        for (const std::string& secret : {std::string(kServiceToken), std::string(kServiceSecret),
                                          policy.Field("x-amz-signature"), policy.Field("policy")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    EXPECT_EQ(lines[0].rfind("POST /api/stores/post_policy 200 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("POST /storage/pylo 204 ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("GET /api/stores/object_key 200 ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("GET /api/stores/object_key 401 ", 0), 0u) << lines[3];
}

TEST(StoreServiceStart, RefusesWithoutToken)
{
    storeservice::StoreServerConfig config;
    // Port 0 lets the system pick a free port, so a port conflict cannot be the reason for the
    // refusal; the error text must name the token.
    config.port = 0;
    config.log = [](const std::string&) {};
    storeservice::StoreServer service(config);
    std::string error;
    EXPECT_FALSE(service.Start(&error));
    EXPECT_NE(error.find("token"), std::string::npos) << error;
}

// Its threads share their port (SO_REUSEPORT), yet a second service asking for it is refused,
// rather than sharing it and taking a part of the first one's connections.
TEST_F(ServiceTest, ASecondServiceOnTheSamePortIsRefused)
{
    // The second service gets a directory of its own, so that the port is all the two share. The
    // directory is declared before the service and therefore outlives it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    storeservice::StoreServerConfig config;
    config.port = Port();
    config.token = kServiceToken;
    config.dataDir = dir.path();
    config.log = [](const std::string&) {};
    storeservice::StoreServer second(config);
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    // The refused start must also leave the first service working.
    ExpectStillServing();
}

} // namespace
} // namespace zentorq::test

namespace zentorq::test {
namespace {

// With a storage endpoint the storage answers object_key; one that cannot is a
// failure the client can tell from "not stored", and the log says why.
TEST_F(ServiceTest, StorageThatCannotAnswerIsAFailureNeverNotStored)
{
    StartService([](storeservice::StoreServerConfig& config) {
        config.storageEndpoint = "http://127.0.0.1:1";
        config.storageTimeout = std::chrono::milliseconds(500);
    });
    const auto result = GetObjectKey("?md5=" + kSomeMd5);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 502);
    const QJsonObject envelope = JsonObject(result->body);
    EXPECT_EQ(envelope.value(QLatin1String("code")).toString(), QLatin1String("storage_unavailable")) << result->body;
    EXPECT_FALSE(envelope.value(QLatin1String("message")).toString().isEmpty());
    EXPECT_TRUE(envelope.value(QLatin1String("data")).isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return LogLines().size() >= 2; }, Scaled(5000)));
    const std::vector<std::string> lines = LogLines();
    EXPECT_NE(lines.front().find("storage unavailable for object_key: status "), std::string::npos) << lines.front();
    EXPECT_EQ(lines.back().rfind("GET /api/stores/object_key 502 ", 0), 0u) << lines.back();
}

} // namespace
} // namespace zentorq::test
