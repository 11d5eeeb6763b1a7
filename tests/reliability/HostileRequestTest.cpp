// Requests built to crash, fill, smuggle or stall the service: each is
// refused or cut off on its own, and an honest request beside it is answered.

#include "support/ByLabel.h"
#include "support/HonestProbe.h"
#include "support/RawConnection.h"
#include "support/Spawn.h"
#include "support/TestTime.h"

#include "PyloStoreService/InProcessService.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace zentorq;
using namespace zentorq::test;
using namespace std::chrono_literals;

namespace {

const std::string kToken = "hostile-request-token-Vq3Lm8Xe";
const std::string kObjectKey = "/api/stores/object_key?md5=0123456789abcdef0123456789abcdef";
const std::string kPolicyBody = R"({"md5":"0123456789abcdef0123456789abcdef","name":"a.bin"})";

std::string Hex(size_t n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}

// A chunked post_policy with the token, its one chunk's extension and the trailer's fields.
std::string ChunkedPolicy(const std::string& extension, const std::string& trailer)
{
    return "POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(kPolicyBody.size()) +
           extension + "\r\n" + kPolicyBody + "\r\n0\r\n" + trailer + "\r\n";
}

std::string Trailer(size_t fields, size_t width)
{
    std::string trailer;
    for (size_t i = 0; i < fields; ++i)
        trailer += "X-Trailer-" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    return trailer;
}

size_t Answers(const std::string& received)
{
    size_t count = 0;
    for (size_t at = received.find("HTTP/1."); at != std::string::npos; at = received.find("HTTP/1.", at + 1))
        ++count;
    return count;
}

class HostileRequests : public ::testing::Test {
protected:
    void SetUp() override { RaiseFileLimit(); }

    void Start(const InProcessService::Adjust& adjust = {})
    {
        std::string error;
        ASSERT_TRUE(m_service.Start(
            kToken,
            [&](storeservice::StoreServerConfig& config) {
                config.secretKey = "hostile-request-secret";
                config.headerTimeout = 2s;
                config.bodyStallTimeout = 2s;
                if (adjust)
                    adjust(config);
            },
            &error))
            << error;
    }

    int Port() const { return m_service.Port(); }

    bool HonestRequestAnswered() { return test::HonestRequestAnswered(Port(), kToken); }

    InProcessService m_service{InProcessService::Log::Kept};
};

// Each request whole; what it is answered, that nothing hidden in it is
// answered as a second request, and that the connection ends after a refusal.
struct FramingCase {
    const char* label;
    std::string request;
    int status;
};

class Framing : public HostileRequests, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, OneAnswerThenCloseAndHonestOnesGoOn)
{
    const FramingCase& c = GetParam();
    Start();
    const FloodResult result = Flood(Port(), c.request, 0, 'x', Scaled(5s));
    EXPECT_EQ(result.status, c.status) << result.answer.substr(0, 300);
    EXPECT_EQ(Answers(result.answer), 1u) << result.answer.substr(0, 600);
    if (c.status >= 400 && result.answer.rfind("HTTP/1.1", 0) == 0) {
        EXPECT_NE(result.answer.find("Connection: close"), std::string::npos) << result.answer.substr(0, 300);
    }
    EXPECT_TRUE(HonestRequestAnswered());
}

// A GET that must never be answered: it is inside the body of the request before it.
const std::string kHidden = "GET " + kObjectKey + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken + "\r\n\r\n";

std::string WithCoding(const std::string& codings)
{
    return "POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken +
           "\r\nTransfer-Encoding: " + codings + "\r\n\r\n" + kHidden;
}

std::string WithHead(const std::string& headers)
{
    return "POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken + "\r\n" + headers + "\r\n" +
           kHidden;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"SmallTrailer", ChunkedPolicy("", Trailer(1, 100)), 200},
        FramingCase{"TrailerOfEightKiB", ChunkedPolicy("", Trailer(1, 8 * 1024 - 20)), 200},
        FramingCase{"TrailerPastEightKiB", ChunkedPolicy("", Trailer(3, 3000)), 431},
        FramingCase{"TrailerValueOf60000", ChunkedPolicy("", Trailer(1, 60000)), 431},
        // Beast throws for a field value of 64 KiB or more: once it ended the process.
        FramingCase{"TrailerValueOf64KiB", ChunkedPolicy("", Trailer(1, 64 * 1024)), 431},
        FramingCase{"TrailerValueOf1MiB", ChunkedPolicy("", Trailer(1, 1024 * 1024)), 431},
        FramingCase{"ManyLargeTrailers", ChunkedPolicy("", Trailer(200, 60000)), 431},
        FramingCase{"ChunkExtensionOf4KiB", ChunkedPolicy(";e=" + std::string(4 * 1024 - 3, 'e'), ""), 200},
        FramingCase{"ChunkExtensionPast4KiB", ChunkedPolicy(";e=" + std::string(4 * 1024, 'e'), ""), 400},
        FramingCase{"ChunkExtensionOf8MiB", ChunkedPolicy(";e=" + std::string(8 << 20, 'e'), ""), 400},
        // Beast reads a quoted value past its line: its framing would depend on how the bytes arrive.
        FramingCase{"QuotedChunkExtension", ChunkedPolicy(";e=\"v\"", ""), 400},
        FramingCase{"QuoteOpenAcrossLines", ChunkedPolicy(";e=\"", "X-T: \"\r\n"), 400},
        // RFC 9112 6.3: a final coding other than chunked leaves the body's end to a guess.
        FramingCase{"CodingIdentity", WithCoding("identity"), 400}, FramingCase{"CodingGzip", WithCoding("gzip"), 400},
        FramingCase{"CodingXchunked", WithCoding("xchunked"), 400},
        FramingCase{"ChunkedThenIdentity", WithCoding("chunked, identity"), 400},
        FramingCase{"EmptyCoding", WithCoding(""), 400},
        FramingCase{"GzipUnderChunked", WithCoding("gzip, chunked") + "0\r\n\r\n", 501},
        FramingCase{"ChunkedOnHttp10",
                    "POST /api/stores/post_policy HTTP/1.0\r\nHost: x\r\nAuthorization: " + kToken +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden,
                    400},
        FramingCase{"LengthAndChunked", WithHead("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
        FramingCase{"TwoLengths", WithHead("Content-Length: 5\r\nContent-Length: 6\r\n"), 400},
        FramingCase{"SignedLength", WithHead("Content-Length: +5\r\n"), 400},
        FramingCase{"HugeLength", WithHead("Content-Length: 99999999999999999999999\r\n"), 400}),
    ByLabel());

// A chunked body of the last chunk alone, read as "0\r\n" and then the trailer's first byte on
// its own: Beast asserted five bytes there, and a build with assertions ended the process. Each is
// answered as it is when it arrives whole, and the service goes on.
struct LastChunkCase {
    const char* label;
    std::vector<std::string> trailer; // the pieces after "0\r\n", each sent on its own
    int status;
    const char* says;
};

class LastChunkAlone : public HostileRequests, public ::testing::WithParamInterface<LastChunkCase> {};

TEST_P(LastChunkAlone, AnsweredAndTheServiceGoesOn)
{
    const LastChunkCase& c = GetParam();
    Start();
    RawConnection client(Port());
    ASSERT_TRUE(client.Send("POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken +
                            "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
    for (const std::string& piece : c.trailer) {
        std::this_thread::sleep_for(Scaled(100ms)); // so the service reads it in a read of its own
        ASSERT_TRUE(client.Send(piece));
    }
    EXPECT_EQ(client.Status(Scaled(2s)), c.status);
    EXPECT_NE(client.Answer(0ms).find(c.says), std::string::npos) << client.Answer(0ms);
    httplib::Client health("127.0.0.1", Port());
    const auto answer = health.Get("/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(HonestRequestAnswered());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LastChunkAlone,
    ::testing::Values(
        // An empty body reaches the handler, which wants a JSON object.
        LastChunkCase{"EmptyTrailer", {"\r", "\n"}, 400, "request body must be a JSON object"},
        LastChunkCase{"OneTrailerField", {"X", "-T: v\r\n\r\n"}, 400, "request body must be a JSON object"},
        LastChunkCase{"TrailerLineWithoutColon", {"h", "e-dat\r\n\r\n"}, 400, "refused with HTTP status 400"}),
    ByLabel());

// A fault inside a handler ends that one connection: the process and every other connection go on.
TEST_F(HostileRequests, AnExceptionInAHandlerEndsOnlyItsConnection)
{
    Start([](storeservice::StoreServerConfig& config) {
        config.beforeRoute = [](std::string_view path) {
            if (path == "/api/stores/throw")
                throw std::runtime_error("thrown on purpose");
        };
    });
    RawConnection bystander(Port());
    ASSERT_TRUE(bystander.Send("GET " + kObjectKey + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken + "\r\n"));
    for (int i = 0; i < 3; ++i) {
        RawConnection thrower(Port());
        ASSERT_TRUE(thrower.Send("GET /api/stores/throw HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(thrower.ClosedByPeer(Scaled(2s)));
        EXPECT_EQ(thrower.Status(0ms), 0);
        EXPECT_TRUE(HonestRequestAnswered());
    }
    ASSERT_TRUE(bystander.Send("\r\n"));
    EXPECT_EQ(bystander.Status(Scaled(2s)), 200);
    bool logged = false;
    for (const std::string& line : m_service.LogLines())
        logged |= line == "exception while serving GET /api/stores/throw: thrown on purpose; that connection is closed";
    EXPECT_TRUE(logged);
}

// The /stores endpoints answer a stranger before reading a byte of his body.
TEST_F(HostileRequests, AStrangersBodyIsNeverWaitedFor)
{
    Start();
    RawConnection stranger(Port());
    ASSERT_TRUE(stranger.Send("POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: wrong\r\n"
                              "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n"));
    EXPECT_EQ(stranger.Status(500ms), 401);
    EXPECT_TRUE(HonestRequestAnswered());
}

// A body that trickles ends once it falls behind the minimum rate after the grace time,
// whatever the pace of each piece.
TEST_F(HostileRequests, ABodyBelowTheMinimumRateIsCutAfterTheGrace)
{
    Start([](storeservice::StoreServerConfig& config) {
        config.bodyGrace = 1s;
        config.minBodyRate = 240;
    });
    RawConnection trickler(Port());
    ASSERT_TRUE(trickler.Send("POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken +
                              "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && trickler.Send(std::string(20, ' ')))
            std::this_thread::sleep_for(200ms); // 100 B/s, each piece well within the stall time-out
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(trickler.ClosedByPeer(6s));
    const auto took = std::chrono::steady_clock::now() - begin;
    stop = true;
    trickler.Shutdown();
    trickle.join();
    // The grace time plus what the header's bytes bought, not the stall time-out's renewals.
    EXPECT_LT(took, 4s);
    EXPECT_GT(took, 900ms);
    EXPECT_TRUE(HonestRequestAnswered());
}

// The form fields of a storage POST come first and are small: they have a deadline of their own.
TEST_F(HostileRequests, FormFieldsHaveADeadlineOfTheirOwn)
{
    Start([](storeservice::StoreServerConfig& config) { config.formFieldsTimeout = 1s; });
    RawConnection uploader(Port());
    ASSERT_TRUE(uploader.Send("POST /storage/pylo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                              "boundary=b\r\nContent-Length: 1000000\r\n\r\n--b\r\nContent-Disposition: form-data; "
                              "name=\"x-ignore-pad\"\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && uploader.Send(std::string(100, 'p')))
            std::this_thread::sleep_for(20ms); // 5 KB/s: far above the minimum rate
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(uploader.ClosedByPeer(5s));
    const auto took = std::chrono::steady_clock::now() - begin;
    stop = true;
    uploader.Shutdown();
    trickle.join();
    EXPECT_LT(took, 2500ms);
    EXPECT_TRUE(HonestRequestAnswered());
}

// Every slot held by a slow body: a new client is served, the slowest body makes room.
TEST_F(HostileRequests, WhenEverySlotIsTakenTheSlowestMakesRoom)
{
    Start([](storeservice::StoreServerConfig& config) {
        config.maxConnections = 64;
        config.bodyStallTimeout = 10s;
    });
    std::vector<RawConnection> slow;
    for (int i = 0; i < 64; ++i) {
        slow.emplace_back(Port());
        ASSERT_TRUE(slow.back().Send("POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken +
                                     "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"));
    }
    std::this_thread::sleep_for(1500ms); // older than the youngest a slot is taken from
    int answered = 0;
    for (int i = 0; i < 20; ++i)
        answered += HonestRequestAnswered() ? 1 : 0;
    EXPECT_EQ(answered, 20);
    size_t closed = 0;
    for (RawConnection& connection : slow)
        closed += connection.ClosedByPeer(0ms) ? 1 : 0;
    EXPECT_GE(closed, 1u);
    // An evicted connection is closed on its own thread, a moment after the new one is held.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_service.Service().OpenConnections() <= 65u; }, Scaled(2000)))
        << m_service.Service().OpenConnections();
}

// A download under way moves bytes too: when every slot is taken, a slow body makes room, not it.
TEST_F(HostileRequests, ADownloadUnderWayIsNotTheOneToMakeRoom)
{
    Start([](storeservice::StoreServerConfig& config) {
        config.maxConnections = 16;
        config.publicRead = true;
        config.bodyStallTimeout = 10s;
    });
    const QString md5 = QStringLiteral("00112233445566778899aabbccddeeff");
    // Larger than what the kernel's buffers hold, so the service is still writing when room is made.
    const QByteArray object(64 << 20, 'o');
    {
        QFile file(m_service.ObjectPath(md5));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(object), object.size());
    }
    size_t received = 0;
    size_t calls = 0;
    int status = 0;
    std::thread download([&] {
        httplib::Client client("127.0.0.1", Port());
        client.set_read_timeout(Scaled(20s));
        const auto result = client.Get(("/storage/pylo/objects/" + md5).toStdString(), [&](const char*, size_t length) {
            received += length;
            if (++calls % 8 == 0)
                std::this_thread::sleep_for(1ms); // a reader of some 30 MB/s
            return true;
        });
        status = result ? result->status : 0;
    });
    std::this_thread::sleep_for(100ms);
    std::vector<RawConnection> slow;
    for (int i = 0; i < 15; ++i) {
        slow.emplace_back(Port());
        ASSERT_TRUE(slow.back().Send("POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken +
                                     "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"));
    }
    std::this_thread::sleep_for(1200ms);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(HonestRequestAnswered());
    download.join();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(received, static_cast<size_t>(object.size()));
}

// Absolute-form targets name the same resources as their origin form (RFC
// 9112 3.2.2); other schemes name none here.
TEST_F(HostileRequests, AnAbsoluteFormTargetIsServedAsItsPath)
{
    Start();
    const std::string md5(32, 'a');
    const struct {
        const char* label;
        std::string target;
        int status;
    } cases[] = {
        {"Health", "http://x/healthz", 200},
        {"HealthUpperCaseSchemeAndPort", "HTTP://x:1/healthz", 200},
        {"ObjectKeyWithQuery", "https://x/api/stores/object_key?md5=" + md5, 200},
        {"NoPath", "http://x", 404},
        {"OtherScheme", "ftp://x/healthz", 404},
    };
    for (const auto& c : cases) {
        RawConnection connection(Port());
        ASSERT_TRUE(
            connection.Send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken + "\r\n\r\n"))
            << c.label;
        EXPECT_EQ(connection.Status(Scaled(2s)), c.status) << c.label;
    }
}

// The program with a stderr that nobody reads: requests are answered and a
// stop ends it all the same; the lines that found no room are dropped.
TEST(ServiceLog, AStderrNobodyReadsHoldsUpNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tokenFile = dir.filePath(QStringLiteral("token"));
    {
        QFile file(tokenFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(kToken) + '\n');
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    int out[2];
    int err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    const QByteArray program = PYLO_STORE_SERVICE_BINARY;
    const QByteArray dataDir = dir.filePath(QStringLiteral("data")).toLocal8Bit();
    const QByteArray token = tokenFile.toLocal8Bit();
    std::vector<const char*> argv = {program.constData(), "--port",          "0",    "--data-dir", dataDir.constData(),
                                     "--token-file",      token.constData(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.constData(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    std::string first;
    char c = 0;
    while (first.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
        first += c;
    const size_t colon = first.rfind(':');
    ASSERT_NE(colon, std::string::npos) << first;
    const int port = std::stoi(first.substr(colon + 1));

    // A pipe holds 64 KiB: a few requests with long paths used to fill it.
    const std::string path = "/x" + std::string(15000, 'a');
    int answered = 0;
    for (int i = 0; i < 2000; ++i) {
        RawConnection connection(port);
        connection.Send("GET " + path + "?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (connection.Status(Scaled(2s)) != 404)
            break;
        ++answered;
    }
    EXPECT_EQ(answered, 2000);
    // Read at last, the log says how many lines found no room.
    std::string log;
    char piece[65536];
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    for (const auto until = std::chrono::steady_clock::now() + Scaled(5s);
         log.find(" log lines dropped") == std::string::npos && std::chrono::steady_clock::now() < until;) {
        const ssize_t got = ::read(err[0], piece, sizeof piece);
        if (got > 0)
            log.append(piece, static_cast<size_t>(got));
        else
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(log.find(" log lines dropped"), std::string::npos);
    // A logged path is cut.
    EXPECT_EQ(log.find(std::string(600, 'a')), std::string::npos);

    // Full again, and stopped all the same.
    for (int i = 0; i < 200; ++i) {
        RawConnection connection(port);
        connection.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(connection.Status(Scaled(2s)), 404);
    }
    const auto begin = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - begin < Scaled(10s))
        std::this_thread::sleep_for(20ms);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(ended, pid) << "SIGTERM did not end it within 10 s";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);
    ::close(err[0]);
}

} // namespace
