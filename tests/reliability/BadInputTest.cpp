// Bad input on pylo-store's command line, at the store service and in both
// forms of the library's requests: a clear failure, never a crash, and the
// service keeps serving.

#include "SiblingInterfaces/EnvService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"
#include "PyloStoreService/InProcessService.h"
#include "support/ByLabel.h"
#include "support/LogCapture.h"
#include "support/Network.h"
#include "support/PyloStoreUsageErrors.h"
#include "support/SettingsGuard.h"
#include "support/Spawn.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace zentorq;
using namespace zentorq::test;

namespace {

// Well formed, but no test stores an object under it, so a correct look-up succeeds with empty
// data.
const char kMd5[] = "0123456789abcdef0123456789abcdef";
// Linux refuses a single argument longer than 128 KiB (MAX_ARG_STRLEN), so the
// command line gets the longest texts it can carry; the library gets 10 MB.
constexpr int kLongArgument = 120 * 1024;
constexpr int kTenMegabytes = 10 * 1000 * 1000;
// 100,000,000 bytes, which is 5F5E100 in hexadecimal: the chunk size written out in the
// HundredMbChunkedPolicyBody case. Change both together.
constexpr size_t kHundredMegabytes = size_t(100) * 1000 * 1000;

// One store service for each suite.
class Service {
public:
    // A constructor cannot use ASSERT, which returns from the function, so a failed start is
    // recorded as a failure and the suite's tests still run.
    Service()
    {
        std::string error;
        EXPECT_TRUE(m_service.Start(
            QString::fromWCharArray(kTestToken).toStdString(),
            [](storeservice::StoreServerConfig& config) { config.secretKey = "bad-input-secret-key"; }, &error))
            << error;
    }
    int Port() const { return m_service.Port(); }
    QString Endpoint() const { return m_service.Endpoint(); }

private:
    InProcessService m_service;
};

// Null except while a suite runs. The case tables are built before any suite is set up, so they
// cannot ask for the endpoint and carry placeholders instead: "@" for the program, an empty string
// for the library.
std::unique_ptr<Service> g_service;

class WithService : public ::testing::Test {
protected:
    // Runs once for each suite derived from this class, not for each test. The cases of a suite
    // therefore share one service, and a case that brought it down would make the later ones fail
    // too.
    static void SetUpTestSuite() { g_service = std::make_unique<Service>(); }
    static void TearDownTestSuite() { g_service.reset(); }
};

// --- pylo-store's command line ---------------------------------------------

struct ProgramCase {
    std::string label;
    // Kept as bytes, so that they reach the program without a conversion to QString and back.
    QList<QByteArray> arguments; // "@" stands for the service's endpoint
    const char* environment;     // NAME=value, else null
    int exitCode;
    const char* message; // what stderr must say
};

// GoogleTest prints a failing case through this; without it the message would show the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const ProgramCase& c) { return out << c.label; }

// The usage errors every pylo-store test shares, and requests the service or
// the library refuses, each with either form of the requests.
std::vector<ProgramCase> ProgramCases()
{
    const QByteArray md5 = kMd5;
    const QByteArray longText(kLongArgument, 'a');
    // Requests that are well formed for the command line and get refused only once they are sent,
    // hence exit code 1 below and not 2.
    const struct {
        const char* label;
        QList<QByteArray> arguments;
    } requests[] = {
        {"LongMd5", {"object-key", longText}},
        {"LongPolicyMd5", {"policy", longText, "a.bin"}},
        {"EmptyName", {"policy", md5, ""}},
        {"LongName", {"policy", md5, longText}},
    };
    std::vector<ProgramCase> cases;
    // Each case is made twice, and the suffix keeps the labels apart: LongMd5 becomes LongMd5Async
    // and LongMd5Blocking. The form's option goes before the subcommand.
    for (const bool sync : {false, true}) {
        const QList<QByteArray> form = sync ? QList<QByteArray>{"--sync"} : QList<QByteArray>{};
        const std::string suffix = sync ? "Blocking" : "Async";
        for (const UsageErrorCase& u : PyloStoreUsageErrors())
            cases.push_back({u.label + suffix, form + u.arguments, u.environment, 2, u.message});
        for (const auto& r : requests) {
            // The blocking form's empty answer is asked again asynchronously: the same refusal.
            cases.push_back(
                {r.label + suffix, QList<QByteArray>{"--endpoint", "@"} + form + r.arguments, nullptr, 1, "error"});
        }
    }
    return cases;
}

// WithService already derives from testing::Test. TestWithParam would bring in a second copy of
// that base, so only the parameter interface is added.
class ProgramBadInput : public WithService, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramBadInput, ExitsWithAClearMessageNeverACrash)
{
    const ProgramCase& c = GetParam();
    const QList<QByteArray> arguments = WithEndpoint(c.arguments, g_service->Endpoint().toUtf8());
    QStringList extra{QStringLiteral("PYLO_TOKEN=") + QString::fromWCharArray(kTestToken)};
    // Never the default endpoint: a case without an environment of its own reaches this service.
    extra << (c.environment ? QString::fromUtf8(c.environment)
                            : QStringLiteral("PYLO_API_ENDPOINT=") + g_service->Endpoint());
    const ProgramRun run = SpawnProgram(PYLO_STORE_BINARY, arguments, CleanEnvironment(extra));
    // A program killed by a signal has no exit code worth comparing, so the test ends here. Output
    // is cut to 2000 bytes because an error may repeat an argument of 120 KiB.
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal << ": " << run.err.left(2000).toStdString();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.left(2000).toStdString();
    // The program's own message, after whatever error records the library wrote.
    QByteArray message;
    // Only the first line with the program's prefix is kept. If there is none, message stays empty
    // and the search for the expected text below fails.
    for (const QByteArray& line : run.err.split('\n')) {
        if (line.startsWith("pylo-store: ") && message.isEmpty())
            message = line;
    }
    EXPECT_TRUE(message.contains(c.message)) << run.err.left(2000).toStdString();
    // Results go to stdout, so a failed run must leave it empty, or a script could take the error
    // for an answer.
    EXPECT_TRUE(run.out.isEmpty()) << run.out.left(2000).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramBadInput, ::testing::ValuesIn(ProgramCases()), ByLabel());

// --- the store service -----------------------------------------------------

// The first status code a connection to the service answers `head` (and then
// `bodySize` bytes of 'x') with; 0 when it closed without one. Reads while it
// writes, as a client must when the server answers before the body is in.
int StatusOf(int port, const std::string& head, size_t bodySize = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect";
        if (fd >= 0)
            close(fd);
        return 0;
    }
    const std::string chunk(256 * 1024, 'x');
    // How far each part has got. The head goes out completely before the first body byte, and a
    // short send only moves its counter on by what was taken.
    size_t headSent = 0, bodySent = 0;
    std::string answer;
    for (;;) {
        const bool writing = headSent < head.size() || bodySent < bodySize;
        // POLLOUT is asked for only while something is left to send. An idle socket is nearly
        // always writable, so asking for it later would make the loop spin instead of waiting for
        // the answer.
        pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        // The bound covers one wait, not the whole exchange: it starts again whenever the socket
        // becomes ready.
        if (poll(&p, 1, Scaled(30000)) <= 0)
            break;
        // Reading comes before writing, so an early refusal is seen without pushing out the rest
        // of a 100 MB body. A hang-up or an error also goes to recv, which returns what is still
        // buffered or ends the loop.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, size_t(n));
            // The status line is enough. The rest of the answer is dropped with the connection.
            if (answer.find("\r\n") != std::string::npos)
                break;
        } else if (p.revents & POLLOUT) {
            const bool inHead = headSent < head.size();
            const char* data = inHead ? head.data() + headSent : chunk.data();
            // Filler is sent from one 256 KiB block over and over, so a huge body is never held in
            // memory. The minimum trims the last piece to exactly bodySize.
            const size_t length = inHead ? head.size() - headSent : std::min(chunk.size(), bodySize - bodySent);
            // Without MSG_NOSIGNAL, writing to a connection that the service has closed would
            // raise SIGPIPE and end the whole test program.
            const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
            if (n <= 0) {
                p.events = POLLIN; // the server stopped reading; its answer may still come
                // Marking both parts as sent makes writing false on the next turn, so the loop
                // only reads from then on.
                bodySent = bodySize;
                headSent = head.size();
                continue;
            }
            (inHead ? headSent : bodySent) += size_t(n);
        }
    }
    close(fd);
    // "HTTP/1.1 413 Payload Too Large"
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12)
        return 0;
    // The code stands at offsets 9 to 11, which is why 12 bytes are required above: "HTTP/1.1 413
    // Payload Too Large" gives 413. Text that is no number gives 0, the same as no answer.
    return std::atoi(answer.substr(9, 3).c_str());
}

struct ServiceCase {
    const char* label;
    std::string head; // the request up to its body
    // Zero when the body is small enough to stand in head itself, as in the cases made with Post.
    size_t bodySize;  // bytes of 'x' after head
    int status;
    const char* code; // the envelope's code, or null for an error of another kind
};

std::ostream& operator<<(std::ostream& out, const ServiceCase& c) { return out << c.label; }

// Content-Length is taken from the body, so it is always right, even for the 10 MB one. Extra
// headers must each end with "\r\n", since the blank line follows them directly.
std::string Post(const std::string& path, const std::string& body, const std::string& extraHeaders = "")
{
    const std::string token = QString::fromWCharArray(kTestToken).toStdString();
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraHeaders + "\r\n" + body;
}

// The method is the caller's choice; this is not about HEAD requests. It adds no length, so a case
// with a body must name Content-Length or Transfer-Encoding in headers, each line ending with
// "\r\n".
std::string Head(const std::string& method, const std::string& path, const std::string& headers)
{
    const std::string token = QString::fromWCharArray(kTestToken).toStdString();
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token + "\r\n" + headers + "\r\n";
}

const std::string kPolicy = "/api/stores/post_policy";
// There is a zero byte inside, so the string is built with sizeof less one; from the pointer alone
// it would stop at that byte.
const char kGarbage[] = "\x16\x03\x01\x02\x00 garbage \xff\xfe\r\n\r\n";

// A field that is missing or has the wrong type gets status 200 with an error code in the
// envelope, while a body that is not a JSON object gets 400. The chunked case announces 5F5E100
// bytes and never sends a closing chunk, so its 413 has to come before the body is complete.
std::vector<ServiceCase> ServiceCases()
{
    const std::string hundredMb = "Content-Length: " + std::to_string(kHundredMegabytes) + "\r\n";
    return {
        {"BadJson", Post(kPolicy, "{\"md5\": "), 0, 400, "bad_request"},
        {"JsonArray", Post(kPolicy, "[1,2]"), 0, 400, "bad_request"},
        {"EmptyBody", Post(kPolicy, ""), 0, 400, "bad_request"},
        {"MissingFields", Post(kPolicy, "{}"), 0, 200, "invalid_md5"},
        {"MissingName", Post(kPolicy, std::string("{\"md5\":\"") + kMd5 + "\"}"), 0, 200, "invalid_name"},
        {"WrongTypes", Post(kPolicy, "{\"md5\":5,\"name\":[]}"), 0, 200, "invalid_md5"},
        {"MissingMd5Query", Head("GET", "/api/stores/object_key", ""), 0, 200, "invalid_md5"},
        {"EmptyMd5Query", Head("GET", "/api/stores/object_key?md5=", ""), 0, 200, "invalid_md5"},
        {"TenMbNameInBody",
         Post(kPolicy, std::string("{\"md5\":\"") + kMd5 + "\",\"name\":\"" + std::string(kTenMegabytes, 'n') + "\"}"),
         0, 413, nullptr},
        {"HundredMbPolicyBody", Head("POST", kPolicy, "Content-Type: application/json\r\n" + hundredMb),
         kHundredMegabytes, 413, "payload_too_large"},
        {"HundredMbChunkedPolicyBody",
         Head("POST", kPolicy, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "5F5E100\r\n",
         kHundredMegabytes, 413, "payload_too_large"},
        {"HundredMbUpload", Head("POST", "/storage/pylo", "Content-Type: text/plain\r\n" + hundredMb),
         kHundredMegabytes, 400, nullptr},
        {"HundredMbToUnknownPath", Head("POST", "/api/nowhere", hundredMb), kHundredMegabytes, 404, "not_found"},
        {"UnknownApiPath", Head("GET", "/api/stores/nowhere", ""), 0, 404, "not_found"},
        {"UnknownPath", Head("GET", "/nowhere", ""), 0, 404, nullptr},
        // The request line counts toward the header block's limit.
        {"TenMbMd5Query", Head("GET", "/api/stores/object_key?md5=" + std::string(kTenMegabytes, 'a'), ""), 0, 431,
         nullptr},
        {"GarbageRequestLine", std::string(kGarbage, sizeof kGarbage - 1), 0, 400, nullptr},
        {"GarbageHeader", "GET /api/stores/object_key HTTP/1.1\r\nthis is no header\r\n\r\n", 0, 400, nullptr},
        {"HugeHeader", Head("GET", "/api/stores/object_key", "X-Big: " + std::string(kTenMegabytes, 'h') + "\r\n"), 0,
         431, nullptr},
    };
}

class ServiceBadInput : public WithService, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceBadInput, AnswersWithAnErrorAndKeepsServing)
{
    const ServiceCase& c = GetParam();
    EXPECT_EQ(StatusOf(g_service->Port(), c.head, c.bodySize), c.status);
    // Only a case whose whole request is in head can be sent again here, so the envelope's code is
    // compared for those without filler bytes alone.
    if (c.code && c.bodySize == 0) {
        // The whole answer, for its envelope.
        httplib::Client http("127.0.0.1", g_service->Port());
        const size_t split = c.head.find("\r\n\r\n");
        const std::string firstLine = c.head.substr(0, c.head.find("\r\n"));
        // The text between the first and the last space: "POST /api/stores/post_policy HTTP/1.1"
        // gives /api/stores/post_policy. A query string stays part of it.
        const std::string path =
            firstLine.substr(firstLine.find(' ') + 1, firstLine.rfind(' ') - firstLine.find(' ') - 1);
        const httplib::Headers auth{{"Authorization", QString::fromWCharArray(kTestToken).toStdString()}};
        const auto result = firstLine.rfind("POST", 0) == 0
                                ? http.Post(path, auth, c.head.substr(split + 4), "application/json")
                                : http.Get(path, auth);
        ASSERT_TRUE(result);
        // An answer that is not JSON gives an empty object, whose code is an empty string, so it
        // fails the comparison rather than crashing the test.
        const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
        EXPECT_EQ(envelope.value(QLatin1String("code")).toString().toStdString(), c.code) << result->body;
        EXPECT_FALSE(envelope.value(QLatin1String("message")).toString().isEmpty()) << result->body;
    }
    // An ordinary request on a fresh connection still gets its answer.
    httplib::Client fresh("127.0.0.1", g_service->Port());
    const auto ordinary = fresh.Get(std::string("/api/stores/object_key?md5=") + kMd5,
                                    {{"Authorization", QString::fromWCharArray(kTestToken).toStdString()}});
    ASSERT_TRUE(ordinary) << httplib::to_string(ordinary.error());
    // An object that is not stored is a success with empty data, not an error. The body is
    // compared whole, so a new field in the envelope has to be added here.
    EXPECT_EQ(ordinary->body, R"({"code":"success","message":"","data":""})");
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceBadInput, ::testing::ValuesIn(ServiceCases()), ByLabel());

// --- the library -----------------------------------------------------------

struct LibraryCase {
    const char* label;
    // A lone "-" stands for an endpoint that really is empty, since the empty string is taken for
    // the service's own. SetUp does the translation.
    std::wstring endpoint; // empty: the service's
    std::wstring md5;
    std::wstring name;
    bool policySucceeds; // whether the service can accept the policy request
};

std::ostream& operator<<(std::ostream& out, const LibraryCase& c) { return out << c.label; }

const std::wstring kWideMd5 = L"0123456789abcdef0123456789abcdef";

std::vector<LibraryCase> LibraryCases()
{
    // Two surrogates without partners, a value past the last code point U+10FFFF and a zero in the
    // middle. The list form keeps that zero, where a plain literal would be cut at it, and wchar_t
    // has to be 32 bits wide, as on Linux.
    const std::wstring ill{wchar_t(0xD800), L'a', wchar_t(0x110000), L'\0', wchar_t(0xDFFF), L'b'};
    // IllFormedName is the one row that expects a policy: odd characters in a name do not get it
    // refused, unlike an empty or a 10 MB name.
    return {
        {"TenMbMd5", L"", std::wstring(kTenMegabytes, L'a'), L"a.bin", false},
        {"TenMbName", L"", kWideMd5, std::wstring(kTenMegabytes, L'n'), false},
        {"EmptyMd5", L"", L"", L"a.bin", false},
        {"EmptyName", L"", kWideMd5, L"", false},
        {"IllFormedMd5", L"", ill, L"a.bin", false},
        {"IllFormedName", L"", kWideMd5, ill, true},
        {"EmptyEndpoint", L"-", kWideMd5, L"a.bin", false},
        {"EndpointWithoutScheme", L"127.0.0.1:1/api", kWideMd5, L"a.bin", false},
        {"EndpointWithSpaces", L"http://exa mple.com/api", kWideMd5, L"a.bin", false},
        {"EndpointUnclosedBracket", L"http://[::1", kWideMd5, L"a.bin", false},
        {"IllFormedEndpoint", L"http://127.0.0.1:1/" + ill, kWideMd5, L"a.bin", false},
    };
}

class LibraryBadInput : public WithService, public ::testing::WithParamInterface<LibraryCase> {
protected:
    void SetUp() override
    {
        SignInTestUser();
        const LibraryCase& c = GetParam();
        EnvService::SetPyloApiEndPoint(c.endpoint.empty()   ? g_service->Endpoint().toStdWString()
                                       : c.endpoint == L"-" ? std::wstring()
                                                            : c.endpoint);
        client = std::make_unique<PyloStoreClient>();
    }
    // Declared before client, so it exists before SetUp changes the endpoint and is destroyed only
    // after the client is gone.
    SettingsGuard m_settings;
    std::unique_ptr<PyloStoreClient> client;
};

TEST_P(LibraryBadInput, BothFormsFailCleanly)
{
    const LibraryCase& c = GetParam();
    // No such object is stored, so a found key would be wrong in every case.
    std::unique_ptr<CustomReply<std::wstring>> key(client->GetObjectKey(c.md5));
    // The result may be read only once the reply has finished, so a timeout ends the test here.
    // The unique_ptr frees the reply on that path too.
    ASSERT_TRUE(WaitFinished(key.get(), Scaled(60000)));
    EXPECT_TRUE(key->Result().empty());
    // No error is expected only when the look-up reaches the service with a valid MD5, as for
    // EmptyName: nothing is stored, so the key is empty but the request worked. TenMbMd5 uses the
    // service as well, yet its MD5 is refused, so it must carry a message.
    EXPECT_EQ(key->ErrorMessage().empty(), c.endpoint.empty() && c.md5 == kWideMd5);
    // The blocking form returns just a string, so "not stored" and "failed" look the same here;
    // only the reply above tells them apart.
    EXPECT_TRUE(client->GetObjectKeyByHttp(c.md5).empty());

    std::unique_ptr<CustomReply<std::shared_ptr<PyloUploadPolicy>>> policy(client->GetUploadPolicy(c.md5, c.name));
    ASSERT_TRUE(WaitFinished(policy.get(), Scaled(60000)));
    // Error text and result have to agree: a policy comes without a message, and a refusal comes
    // with one and a null pointer. The blocking form is then held to the same outcome.
    EXPECT_EQ(policy->ErrorMessage().empty(), c.policySucceeds)
        << QString::fromStdWString(policy->ErrorMessage()).toStdString();
    EXPECT_EQ(bool(policy->Result()), c.policySucceeds);
    EXPECT_EQ(bool(client->GetUploadPolicyByHttp(c.md5, c.name)), c.policySucceeds);
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryBadInput, ::testing::ValuesIn(LibraryCases()), ByLabel());

} // namespace
