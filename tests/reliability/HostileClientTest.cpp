// Clients that hold connections on purpose, trickle, flood headers or never
// finish: honest requests keep being answered at once, slow peers are cut
// off by their deadlines, and a stop does not wait for them.

#include "PyloStoreService/InProcessService.h"
#include "support/ByLabel.h"
#include "support/HonestProbe.h"
#include "support/RawConnection.h"
#include "support/ServiceProcess.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zentorq;
using namespace zentorq::test;
using namespace std::chrono_literals;

namespace {

const char kToken[] = "hostile-client-token-Pq7Wz2";
const std::string kObjectKey = "/api/stores/object_key?md5=0123456789abcdef0123456789abcdef";
constexpr auto kDeadline = 1s; // the service's header and body deadlines here

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override { RaiseFileLimit(); }

    void Start(size_t maxConnections = 1024, std::chrono::milliseconds stopGrace = 10s)
    {
        std::string error;
        ASSERT_TRUE(m_service.Start(
            kToken,
            [&](storeservice::StoreServerConfig& config) {
                config.secretKey = "hostile-client-secret";
                config.headerTimeout = kDeadline;
                config.bodyStallTimeout = kDeadline;
                config.maxConnections = maxConnections;
                // Hundreds of hostile connections come from the test's one address, as the honest probe does:
                // what these cases show is the deadlines and the cap, not the per-address limit.
                config.maxUnprovenPerAddress = 0;
                config.stopGrace = stopGrace;
            },
            &error))
            << error;
    }

    int Port() const { return m_service.Port(); }

    bool HonestRequestAnswered() { return test::HonestRequestAnswered(Port(), kToken); }

    std::vector<RawConnection> Open(size_t count)
    {
        std::vector<RawConnection> connections;
        for (size_t i = 0; i < count; ++i) {
            connections.emplace_back(Port());
            EXPECT_TRUE(connections.back().IsOpen()) << "connection " << i;
        }
        return connections;
    }

    InProcessService m_service;
};

// What a trickling client sends first, then one byte at a time.
struct TrickleCase {
    const char* label;
    std::string opening;
    char trickle;
    std::chrono::milliseconds interval; // 0: sends nothing more
    bool cutOff;                        // by a deadline, within a few of them
};

class Trickling : public HostileClients, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(Trickling, HonestRequestsAreStillAnswered)
{
    const TrickleCase& c = GetParam();
    Start();
    std::vector<RawConnection> tricklers = Open(200);
    for (RawConnection& connection : tricklers)
        connection.Send(c.opening);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && c.interval.count() > 0) {
            for (RawConnection& connection : tricklers)
                connection.Send(std::string(1, c.trickle));
            std::this_thread::sleep_for(c.interval);
        }
    });
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(HonestRequestAnswered()) << "honest request " << i;
    // Cut-off ones go within a few deadlines (a bound on real work); the others must outlast a couple.
    const auto until = std::chrono::steady_clock::now() + (c.cutOff ? Scaled(4 * kDeadline) : 2 * kDeadline);
    size_t cut = 0;
    for (RawConnection& connection : tricklers) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        cut += connection.ClosedByPeer(std::max(left, 0ms)) ? 1 : 0;
    }
    stop = true;
    trickle.join();
    EXPECT_EQ(cut, c.cutOff ? tricklers.size() : 0u);
    EXPECT_TRUE(HonestRequestAnswered());
    EXPECT_TRUE(QDir(m_service.DataDir() + QStringLiteral("/tmp")).isEmpty());
}

const std::string kUploadHead = "POST /storage/pylo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n"
                                "--b\r\nContent-Disposition: form-data; name=\"x-ignore-pad\"\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Connections, Trickling,
    ::testing::Values(
        // Each line well within any per-read time-out; the whole block is past its deadline.
        TrickleCase{"HeaderLines", "GET " + kObjectKey + " HTTP/1.1\r\nHost: x\r\n", 'X', 200ms, true},
        TrickleCase{"SilentAfterRequestLine", "GET " + kObjectKey + " HTTP/1.1\r\n", 'X', 0ms, true},
        // A body that keeps moving is a slow upload, not a stalled one: it holds its connection, nothing more.
        TrickleCase{"BodyBytes", kUploadHead, 'p', 200ms, false},
        TrickleCase{"StalledBody", kUploadHead, 'p', 0ms, true}),
    ByLabel());

TEST_F(HostileClients, IdleConnectionsDelayNobody)
{
    Start();
    std::vector<RawConnection> idle = Open(400);
    EXPECT_TRUE(HonestRequestAnswered());
    // Idle ones are closed by the header deadline, not held for ever.
    EXPECT_TRUE(idle.front().ClosedByPeer(Scaled(4 * kDeadline)));
    EXPECT_TRUE(idle.back().ClosedByPeer(Scaled(4 * kDeadline)));
}

TEST_F(HostileClients, PastTheCapTheLongestIdleMakesRoom)
{
    Start(64);
    std::vector<RawConnection> idle = Open(200);
    EXPECT_TRUE(HonestRequestAnswered());
    // Each listener takes connections from a queue of its own, so the order the
    // 200 were accepted in is the kernel's; once they all are, the one opened
    // next is the newest the service holds, and must not be the one to go.
    std::this_thread::sleep_for(300ms);
    RawConnection fresh(Port());
    ASSERT_TRUE(fresh.IsOpen());
    EXPECT_TRUE(HonestRequestAnswered());
    EXPECT_TRUE(idle.front().ClosedByPeer(200ms));
    EXPECT_FALSE(fresh.ClosedByPeer(200ms));
    // An evicted connection is closed on its own thread, a moment after the new one is held.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_service.Service().OpenConnections() <= 65u; }, Scaled(2000)))
        << m_service.Service().OpenConnections();
}

struct HeaderCase {
    const char* label;
    std::string headers; // between the request line and the blank line
    int status;
};

class HeaderBlock : public HostileClients, public ::testing::WithParamInterface<HeaderCase> {};

std::string Lines(size_t count, size_t width = 8)
{
    std::string lines;
    for (size_t i = 0; i < count; ++i)
        lines += "X-Line-" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    return lines;
}

TEST_P(HeaderBlock, PastItsLimitsIs431)
{
    Start();
    const std::string head =
        "GET " + kObjectKey + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken + "\r\n" + GetParam().headers + "\r\n";
    const FloodResult result = Flood(Port(), head, 0);
    EXPECT_EQ(result.status, GetParam().status) << result.answer.substr(0, 200);
    EXPECT_TRUE(HonestRequestAnswered());
}

INSTANTIATE_TEST_SUITE_P(Requests, HeaderBlock,
                         ::testing::Values(HeaderCase{"HundredLines", Lines(98), 200},
                                           HeaderCase{"HundredAndOneLines", Lines(99), 431},
                                           HeaderCase{"FifteenKiB", Lines(1, 15 * 1024), 200},
                                           HeaderCase{"SeventeenKiB", Lines(1, 17 * 1024), 431},
                                           HeaderCase{"MegabyteOfLines", Lines(1000 * 1000 / 48, 32), 431},
                                           HeaderCase{"MegabyteLine", Lines(1, 1000 * 1000), 431}),
                         ByLabel());

// A kept-alive connection between its requests holds no read buffer: whatever the pieces
// its next request comes in, it is read whole, and the connection still ends at the deadline.
struct KeepAliveCase {
    const char* label;
    std::vector<std::pair<std::string, size_t>> sends; // bytes, then the answers there are by then
};

class KeptAlive : public HostileClients, public ::testing::WithParamInterface<KeepAliveCase> {};

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_P(KeptAlive, EveryRequestIsAnsweredThenTheIdleConnectionEnds)
{
    Start();
    RawConnection connection(Port());
    const std::string answered = R"({"code":"success","message":"","data":""})";
    for (const auto& [bytes, answers] : GetParam().sends) {
        ASSERT_TRUE(connection.Send(bytes));
        const std::string& received = connection.Received(answered, answers, answers == 0 ? 100ms : Scaled(3s));
        EXPECT_EQ(Count(received, answered), answers) << received.substr(0, 400);
    }
    EXPECT_TRUE(connection.ClosedByPeer(Scaled(4 * kDeadline)));
}

std::string ObjectKeyRequest(const std::string& extraHeaders = "")
{
    return "GET " + kObjectKey + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kToken + "\r\n" + extraHeaders + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Connections, KeptAlive,
    ::testing::Values(
        KeepAliveCase{"OneAfterAnother", {{ObjectKeyRequest(), 1}, {ObjectKeyRequest(), 2}, {ObjectKeyRequest(), 3}}},
        KeepAliveCase{"TwoInOneSegment", {{ObjectKeyRequest() + ObjectKeyRequest(), 2}, {ObjectKeyRequest(), 3}}},
        KeepAliveCase{"FirstByteAlone", {{ObjectKeyRequest(), 1}, {"G", 1}, {ObjectKeyRequest().substr(1), 2}}},
        // Past the first piece of a header read, in pieces that grow.
        KeepAliveCase{"TwelveKiBHeader", {{ObjectKeyRequest(), 1}, {ObjectKeyRequest(Lines(96, 110)), 2}}},
        KeepAliveCase{"HeaderInHalves",
                      {{ObjectKeyRequest(Lines(40, 100)).substr(0, 2500), 0},
                       {ObjectKeyRequest(Lines(40, 100)).substr(2500), 1}}}),
    ByLabel());

// What is attached when the service is told to stop.
struct StopCase {
    const char* label;
    std::string opening; // sent on the attached connection
    std::chrono::milliseconds grace;
    std::chrono::milliseconds within;
};

class Stopping : public HostileClients, public ::testing::WithParamInterface<StopCase> {};

TEST_P(Stopping, DoesNotWaitForSlowPeers)
{
    const StopCase& c = GetParam();
    Start(1024, c.grace);
    RawConnection attached(Port());
    ASSERT_TRUE(attached.Send(c.opening));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && attached.Send("p"))
            std::this_thread::sleep_for(100ms);
    });
    std::this_thread::sleep_for(300ms);
    const auto begin = std::chrono::steady_clock::now();
    m_service.Service().Stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    stop = true;
    attached.Shutdown();
    trickle.join();
    EXPECT_LT(took, c.within);
}

INSTANTIATE_TEST_SUITE_P(Connections, Stopping,
                         ::testing::Values(StopCase{"HeaderTrickler", "GET / HTTP/1.1\r\nX-Slow: ", 10s, 2s},
                                           StopCase{"IdleConnection", "", 10s, 2s},
                                           // A request under way gets the grace time, then is cut.
                                           StopCase{"BodyTrickler", kUploadHead, 1s, 4s}),
                         ByLabel());

// A request under way when the stop begins is finished, not cut.
TEST_F(HostileClients, StopLetsARequestUnderWayFinish)
{
    Start(1024, 5s);
    const std::string body = R"({"md5":"0123456789abcdef0123456789abcdef","name":"a.bin"})";
    RawConnection request(Port());
    ASSERT_TRUE(
        request.Send("POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kToken) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body.substr(0, 10)));
    std::this_thread::sleep_for(200ms); // the header is in, the body is not
    std::thread stop([&] { m_service.Service().Stop(); });
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(request.Send(body.substr(10)));
    EXPECT_EQ(request.Status(Scaled(3s)), 200) << request.Answer(0ms);
    EXPECT_NE(request.Answer(0ms).find("Connection: close"), std::string::npos);
    stop.join();
}

// The program itself on SIGTERM, with a client trickling a header at it.
TEST(ServiceProgramStop, SigtermWithATricklerEndsWithinSeconds)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start({QStringLiteral("--secret-key-file"),
                               service.WriteSecretFile(QStringLiteral("secret-key"), "hostile-client-secret")},
                              QString::fromLatin1(kToken)));
    const int port = QUrl(service.Endpoint()).port();
    RawConnection trickler(port);
    ASSERT_TRUE(trickler.Send("GET /api/stores/object_key HTTP/1.1\r\n"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && trickler.Send("X"))
            std::this_thread::sleep_for(100ms);
    });
    std::this_thread::sleep_for(300ms);
    const auto begin = std::chrono::steady_clock::now();
    const ProgramRun run = service.Stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    stop = true;
    trickler.Shutdown();
    trickle.join();
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(took, 3s);
}

} // namespace
