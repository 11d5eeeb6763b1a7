// The storage probe against real HTTP on loopback: a scripted storage that
// records the HEAD it receives, misbehaving peers, and a TLS storage.

#include "PyloStoreService/RequestSignature.h"
#include "PyloStoreService/S3ObjectProbe.h"

#include "support/MisbehavingServer.h"
#include "support/LoopbackServer.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio/io_context.hpp>

#include <QProcess>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace zentorq::storeservice;
using namespace zentorq::test;
using Outcome = ProbeResult::Outcome;

namespace {

const char kMd5[] = "9e107d9d372bb6826bd81d3542a419d6";
const char kOtherMd5[] = "e4d909c290d0fb1ca068ffaddf22cbd0";

S3ObjectProbeSettings Settings(const std::string& endpoint)
{
    S3ObjectProbeSettings settings;
    settings.endpoint = endpoint;
    settings.bucket = "pylo";
    settings.accessKeyId = "AKIAPROBEEXAMPLE";
    settings.secretKey = "probe/secret+key";
    settings.region = "eu-central-1";
    settings.timeout = std::chrono::milliseconds(2000);
    return settings;
}

PolicyCheckSettings Credentials(const S3ObjectProbeSettings& settings)
{
    PolicyCheckSettings credentials;
    credentials.bucket = QByteArray::fromStdString(settings.bucket);
    credentials.accessKeyId = settings.accessKeyId;
    credentials.secretKey = settings.secretKey;
    credentials.region = settings.region;
    return credentials;
}

std::string Http(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Runs probes on an io_context of the test's thread until each has answered.
class Prober {
public:
    explicit Prober(S3ObjectProbeSettings settings) : m_probe(m_io.get_executor(), std::move(settings)) {}

    ProbeResult Probe(const std::string& key = std::string("objects/") + kMd5, const QByteArray& md5 = kMd5)
    {
        std::optional<ProbeResult> result;
        int calls = 0;
        m_probe.Probe(key, md5, [&](ProbeResult r) {
            result = std::move(r);
            ++calls;
        });
        m_io.restart();
        m_io.run_for(std::chrono::seconds(20));
        EXPECT_EQ(calls, 1);
        return result.value_or(ProbeResult{Outcome::Unavailable, -1, "no answer in the test's time"});
    }

    S3ObjectProbe& Get() { return m_probe; }
    boost::asio::io_context& Io() { return m_io; }

private:
    boost::asio::io_context m_io;
    S3ObjectProbe m_probe;
};

// A storage that answers every request with a status and, when given, an ETag;
// a HEAD of the bucket itself with bucketStatus.
struct ScriptedStorage {
    ScriptedStorage(int status, const std::string& etag, int bucketStatus = 200)
        : server([status, etag, bucketStatus](const httplib::Request& req, httplib::Response& res) {
              if (req.path == "/pylo") {
                  res.status = bucketStatus;
                  res.set_header("x-amz-request-id", "tx-bucket-1");
                  return;
              }
              res.set_header("x-amz-request-id", "tx-object-1");
              res.status = status;
              if (!etag.empty())
                  res.set_header("ETag", etag);
          })
    {}
    LoopbackServer server;
};

const char* Name(Outcome outcome)
{
    return outcome == Outcome::Stored ? "Stored" : outcome == Outcome::NotStored ? "NotStored" : "Unavailable";
}

TEST(S3ObjectProbe, AnswersOfTheStorage)
{
    struct Case {
        const char* name;
        int status;
        std::string etag;
        Outcome outcome;
    } cases[] = {
        {"200 with the MD5", 200, std::string("\"") + kMd5 + '"', Outcome::Stored},
        {"200 with the MD5 unquoted, upper case", 200, QByteArray(kMd5).toUpper().toStdString(), Outcome::Stored},
        {"200 with another object's ETag", 200, std::string("\"") + kOtherMd5 + '"', Outcome::NotStored},
        {"200 with a multipart ETag", 200, std::string("\"") + kMd5 + "-2\"", Outcome::NotStored},
        {"200 with a weak ETag", 200, std::string("W/\"") + kMd5 + '"', Outcome::NotStored},
        {"200 without an ETag", 200, "", Outcome::NotStored},
        {"404", 404, "", Outcome::NotStored},
        {"403", 403, "", Outcome::Unavailable},
        {"400", 400, "", Outcome::Unavailable},
        {"500", 500, "", Outcome::Unavailable},
        {"503 with the MD5", 503, std::string("\"") + kMd5 + '"', Outcome::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStorage storage(c.status, c.etag);
        const S3ObjectProbeSettings settings = Settings(Http(storage.server.Port()));
        Prober prober(settings);
        const ProbeResult result = prober.Probe();
        EXPECT_EQ(Name(result.outcome), std::string(Name(c.outcome))) << result.detail;
        EXPECT_EQ(result.status, c.status);
        EXPECT_FALSE(result.detail.empty());

        // What arrived is a HEAD of the object, path style, that our own check
        // accepts (after a 404, one of the bucket too).
        const auto requests = storage.server.Requests();
        ASSERT_EQ(requests.size(), c.status == 404 ? 2u : 1u);
        const RecordedRequest& seen = requests.front();
        EXPECT_EQ(seen.method, "HEAD");
        EXPECT_EQ(seen.target, std::string("/pylo/objects/") + kMd5);
        EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(storage.server.Port()));
        EXPECT_EQ(seen.Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
        SignedRequest asSeen{seen.method, seen.target, {}};
        for (const auto& [name, value] : seen.headers)
            asSeen.headers.emplace_back(name, value);
        const std::optional<S3Error> check =
            CheckRequestSignature(asSeen, Credentials(settings), QDateTime::currentDateTimeUtc());
        EXPECT_FALSE(check) << check->code.constData() << ": " << check->message.constData();
    }
}

// A 404 of an object is "not stored" only in a bucket that answers; refused
// credentials and a missing bucket say so, with the storage's request id.
TEST(S3ObjectProbe, AMissingBucketOrRefusedCredentialsAreNeverNotStored)
{
    struct Case {
        const char* name;
        int objectStatus;
        int bucketStatus;
        bool checkBucket; // CheckBucket rather than Probe
        Outcome outcome;
        const char* detail;
    } cases[] = {
        {"object 404, bucket 404", 404, 404, false, Outcome::Unavailable, "no bucket \"pylo\""},
        {"object 404, bucket 403", 404, 403, false, Outcome::Unavailable, "refused our credentials"},
        {"object 404, bucket 500", 404, 500, false, Outcome::Unavailable, "storage answered 500"},
        {"object 403", 403, 200, false, Outcome::Unavailable, "x-amz-request-id tx-object-1"},
        {"bucket answers", 404, 200, true, Outcome::Stored, "the bucket answers"},
        {"bucket 404", 404, 404, true, Outcome::Unavailable, "no bucket \"pylo\""},
        {"bucket 403", 404, 403, true, Outcome::Unavailable, "x-amz-request-id tx-bucket-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStorage storage(c.objectStatus, "", c.bucketStatus);
        Prober prober(Settings(Http(storage.server.Port())));
        ProbeResult result;
        if (c.checkBucket) {
            prober.Get().CheckBucket([&result](ProbeResult r) { result = std::move(r); });
            prober.Io().restart();
            prober.Io().run_for(std::chrono::seconds(20));
        } else {
            result = prober.Probe();
        }
        EXPECT_EQ(Name(result.outcome), std::string(Name(c.outcome))) << result.detail;
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    }
}

// A storage may live under a path: the service's own storage is /storage/<bucket>/<key>.
TEST(S3ObjectProbe, EndpointPathIsAPrefixOfBucketAndKey)
{
    struct Case {
        const char* path;
        const char* target;
    } cases[] = {
        {"", "/pylo/objects/"},
        {"/", "/pylo/objects/"},
        {"/storage", "/storage/pylo/objects/"},
        {"/storage/", "/storage/pylo/objects/"},
        {"/s3%20here/", "/s3%20here/pylo/objects/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScriptedStorage storage(200, kMd5);
        const S3ObjectProbeSettings settings = Settings(Http(storage.server.Port()) + c.path);
        Prober prober(settings);
        const ProbeResult result = prober.Probe();
        EXPECT_EQ(Name(result.outcome), std::string("Stored")) << result.detail;
        const auto requests = storage.server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests.front().target, c.target + std::string(kMd5));
        SignedRequest asSeen{requests.front().method, requests.front().target, {}};
        for (const auto& [name, value] : requests.front().headers)
            asSeen.headers.emplace_back(name, value);
        const std::optional<S3Error> check =
            CheckRequestSignature(asSeen, Credentials(settings), QDateTime::currentDateTimeUtc());
        EXPECT_FALSE(check) << check->message.constData();
    }
}

TEST(S3ObjectProbe, OnlyStoredIsRemembered)
{
    struct Case {
        const char* name;
        int status;
        std::string etag;
        std::chrono::seconds cache;
        const char* secondMd5;
        size_t requests; // after two probes
        Outcome second;
    } cases[] = {
        {"stored, within the cache time", 200, kMd5, std::chrono::seconds(30), kMd5, 1, Outcome::Stored},
        {"stored, cache off", 200, kMd5, std::chrono::seconds(0), kMd5, 2, Outcome::Stored},
        {"stored, asked for other content", 200, kMd5, std::chrono::seconds(30), kOtherMd5, 2, Outcome::NotStored},
        // The bucket is asked after the first 404 only.
        {"not found", 404, "", std::chrono::seconds(30), kMd5, 3, Outcome::NotStored},
        {"wrong ETag", 200, kOtherMd5, std::chrono::seconds(30), kMd5, 2, Outcome::NotStored},
        {"storage failing", 500, "", std::chrono::seconds(30), kMd5, 2, Outcome::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStorage storage(c.status, c.etag);
        S3ObjectProbeSettings settings = Settings(Http(storage.server.Port()));
        settings.positiveCache = c.cache;
        Prober prober(settings);
        prober.Probe();
        const ProbeResult second = prober.Probe(std::string("objects/") + kMd5, c.secondMd5);
        EXPECT_EQ(Name(second.outcome), std::string(Name(c.second))) << second.detail;
        EXPECT_EQ(storage.server.Requests().size(), c.requests);
    }
}

// A listening socket nobody accepts from: the kernel completes the connection,
// takes the request into its buffer, and nothing ever answers.
class SilentListener {
public:
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 1024) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "cannot listen";
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(S3ObjectProbe, PeersThatGiveNoAnswer)
{
    SilentListener silent;
    MisbehavingServer garbage({ReadRequest(), Send("garbage\r\n\r\n"), Close()});
    MisbehavingServer hangUp({ReadRequest(), Close()});
    MisbehavingServer endlessHeader(
        {ReadRequest(), Send("HTTP/1.1 200 OK\r\n"), Flood("X-Padding: aaaaaaaaaaaaaaaaaaaaaaaa\r\n")});
    // Every byte in time for a per-read time-out, the whole far too late.
    MisbehavingServer trickle({ReadRequest(), Trickle("HTTP/1.1 200 OK\r\nX-Padding: a\r\n", 50)});
    ScriptedStorage plain(200, kMd5);
    struct Case {
        const char* name;
        std::string endpoint;
        const char* detail;
    } cases[] = {
        {"connection refused", Http(ClosedPort()), "cannot connect"},
        {"accepted, never answered", Http(silent.Port()), "within 300 ms"},
        {"answer headers trickling", Http(trickle.Port()), "within 300 ms"},
        {"garbage", Http(garbage.Port()), "unreadable answer"},
        {"closed without an answer", Http(hangUp.Port()), "unreadable answer"},
        {"answer headers without end", Http(endlessHeader.Port()), "too large"},
        {"https to a plain HTTP peer", "https://127.0.0.1:" + std::to_string(plain.server.Port()),
         "TLS handshake failed"},
        {"endpoint with a query", Http(silent.Port()) + "/?a=1", "not of the form"},
        {"endpoint with a user", "http://user:secret@127.0.0.1:" + std::to_string(silent.Port()), "not of the form"},
        {"endpoint of another scheme", "ftp://127.0.0.1:21", "not of the form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3ObjectProbeSettings settings = Settings(c.endpoint);
        settings.timeout = std::chrono::milliseconds(300);
        Prober prober(settings);
        const auto started = std::chrono::steady_clock::now();
        const ProbeResult result = prober.Probe();
        EXPECT_EQ(Name(result.outcome), std::string("Unavailable"));
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
        // Bounded by the deadline, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(S3ObjectProbe, ProbesInFlightAreBounded)
{
    constexpr int kBound = 256; // the probe's own limit
    SilentListener silent;
    S3ObjectProbeSettings settings = Settings(Http(silent.Port()));
    settings.timeout = std::chrono::milliseconds(1500);
    Prober prober(settings);
    std::vector<ProbeResult> results;
    for (int i = 0; i < kBound + 20; ++i)
        prober.Get().Probe(std::string("objects/") + kMd5, kMd5,
                           [&](ProbeResult r) { results.push_back(std::move(r)); });
    prober.Io().run_for(std::chrono::seconds(20));
    ASSERT_EQ(results.size(), size_t(kBound + 20));
    int refused = 0, timedOut = 0;
    for (const ProbeResult& r : results) {
        EXPECT_EQ(Name(r.outcome), std::string("Unavailable"));
        refused += r.detail == "too many storage requests";
        timedOut += r.detail.find("within 1500 ms") != std::string::npos;
    }
    EXPECT_EQ(refused, 20);
    EXPECT_EQ(timedOut, kBound);

    // Every slot is given back: the next probe goes out again, once a time-out
    // has passed (until then a storage that gave no answer is not asked again).
    std::this_thread::sleep_for(settings.timeout);
    EXPECT_NE(prober.Probe().detail.find("within 1500 ms"), std::string::npos);
}

// Probes asked from several threads at once, answered on a pool of threads:
// each done is called exactly once, with the storage's answer.
// After a time-out the storage is not asked again for as long: a client's
// retries of object_key fail at once rather than wait out the time-out each.
TEST(S3ObjectProbe, AStorageThatGaveNoAnswerIsNotAskedAgainForATimeOut)
{
    SilentListener silent;
    S3ObjectProbeSettings settings = Settings(Http(silent.Port()));
    settings.timeout = std::chrono::milliseconds(500);
    Prober prober(settings);
    EXPECT_NE(prober.Probe().detail.find("within 500 ms"), std::string::npos);
    const auto started = std::chrono::steady_clock::now();
    const ProbeResult again = prober.Probe();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(Name(again.outcome), std::string("Unavailable"));
    EXPECT_NE(again.detail.find("not asked again yet"), std::string::npos) << again.detail;
    std::this_thread::sleep_for(settings.timeout);
    const ProbeResult later = prober.Probe();
    EXPECT_EQ(later.detail.find("not asked again yet"), std::string::npos) << later.detail;
    EXPECT_NE(later.detail.find("within 500 ms"), std::string::npos) << later.detail;
}

TEST(S3ObjectProbe, ConcurrentProbesOnAPoolOfThreads)
{
    constexpr int kCallers = 4;
    constexpr int kEach = 50;
    ScriptedStorage storage(200, kMd5);
    S3ObjectProbeSettings settings = Settings(Http(storage.server.Port()));
    settings.positiveCache = std::chrono::seconds(0);
    // A loaded machine may be slow to run the storage's threads.
    settings.timeout = std::chrono::seconds(10);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> pool;
    pool.reserve(4);
    for (int i = 0; i < 4; ++i)
        pool.emplace_back([&] { io.run(); });
    std::vector<std::atomic<int>> calls(kCallers * kEach);
    std::atomic<int> stored{0}, answered{0};
    {
        S3ObjectProbe probe(io.get_executor(), settings);
        std::vector<std::thread> callers;
        callers.reserve(kCallers);
        for (int c = 0; c < kCallers; ++c) {
            callers.emplace_back([&, c] {
                for (int i = 0; i < kEach; ++i) {
                    probe.Probe(std::string("objects/") + kMd5, kMd5, [&, slot = c * kEach + i](const ProbeResult& r) {
                        ++calls[slot];
                        stored += r.outcome == Outcome::Stored;
                        ++answered;
                    });
                }
            });
        }
        for (std::thread& caller : callers)
            caller.join();
    } // the probe may go before its exchanges end
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < kCallers * kEach && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    work.reset();
    for (std::thread& thread : pool)
        thread.join();
    EXPECT_EQ(answered, kCallers * kEach);
    EXPECT_EQ(stored, kCallers * kEach);
    for (const auto& count : calls)
        EXPECT_EQ(count, 1);
    EXPECT_EQ(storage.server.Requests().size(), size_t(kCallers * kEach));
}

// A self-signed certificate for 127.0.0.1, made at test time.
struct Certificate {
    QTemporaryDir dir;
    QString cert = dir.filePath(QStringLiteral("cert.pem"));
    QString key = dir.filePath(QStringLiteral("key.pem"));
    bool made = Make();

    bool Make()
    {
        QProcess openssl;
        openssl.setStandardOutputFile(QProcess::nullDevice());
        openssl.setStandardErrorFile(QProcess::nullDevice());
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
        return openssl.waitForFinished(Scaled(60000)) && openssl.exitStatus() == QProcess::NormalExit &&
               openssl.exitCode() == 0;
    }
};

TEST(S3ObjectProbe, HttpsVerifiesTheCertificateAndTheName)
{
    Certificate certificate;
    ASSERT_TRUE(certificate.made);
    httplib::SSLServer server(certificate.cert.toLocal8Bit().constData(), certificate.key.toLocal8Bit().constData());
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("ETag", std::string("\"") + kMd5 + '"');
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    struct Case {
        const char* name;
        bool trusted;
        std::string host;
        Outcome outcome;
        const char* detail;
    } cases[] = {
        {"trusted, the certificate's address", true, "127.0.0.1", Outcome::Stored, "ETag"},
        {"not trusted", false, "127.0.0.1", Outcome::Unavailable, "certificate verify failed"},
        {"trusted, another name", true, "localhost", Outcome::Unavailable, "TLS handshake failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The system's default paths honour SSL_CERT_FILE when the probe is made.
        if (c.trusted)
            ::setenv("SSL_CERT_FILE", certificate.cert.toLocal8Bit().constData(), 1);
        Prober prober(Settings("https://" + c.host + ':' + std::to_string(port)));
        ::unsetenv("SSL_CERT_FILE");
        const ProbeResult result = prober.Probe();
        EXPECT_EQ(Name(result.outcome), std::string(Name(c.outcome))) << result.detail;
        EXPECT_NE(result.detail.find(c.detail), std::string::npos) << result.detail;
    }
    server.stop();
    thread.join();
}

} // namespace
