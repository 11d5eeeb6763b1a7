// Behind a balancer that sends the PROXY protocol: from a configured peer the
// header is read first, within the header deadline, and the client it names
// is the one limited and logged; from any other peer it is a bad request.

#include "ServiceFixture.h"
#include "support/ByLabel.h"
#include "support/RawConnection.h"

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;

const std::string kObjectKey = "GET /api/stores/object_key?md5=" + std::string(32, '0') +
                               " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kServiceToken + "\r\n\r\n";
const std::string kNotStored = R"({"code":"success","message":"","data":""})";

std::string TextHeader(const std::string& client) { return "PROXY TCP4 " + client + " 127.0.0.1 40000 8642\r\n"; }

// The binary form, TCP over IPv4, as send-proxy-v2 writes it (no TLVs).
std::string BinaryHeader(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += std::string("\x21\x11\x00\x0c", 4);
    header += std::string{char(a), char(b), char(c), char(d)};
    header += std::string("\x7f\x00\x00\x01\x9c\x40\x21\xc2", 8);
    return header;
}

class ProxyProtocol : public ::testing::Test, public ServiceInstance {
protected:
    void SetUp() override { Start(); }
    void Start(std::chrono::milliseconds headerTimeout = 10s)
    {
        StartService([headerTimeout](storeservice::StoreServerConfig& config) {
            config.proxyProtocolFrom = {"127.0.0.1"};
            config.maxUnprovenPerAddress = 3;
            config.headerTimeout = headerTimeout;
        });
    }
    void TearDown() override { Stop(); }

    bool Logged(const std::string& part)
    {
        return QTest::qWaitFor(
            [&] {
                const std::vector<std::string> lines = LogLines();
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.find(part) != std::string::npos; });
            },
            Scaled(3000));
    }
};

// Whatever pieces the header and the request behind it come in.
struct PiecesCase {
    const char* label;
    std::vector<std::string> sends;
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.label; }

class FromTheBalancer : public ProxyProtocol, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(FromTheBalancer, TheRequestBehindTheHeaderIsServed)
{
    RawConnection connection(Port());
    for (const std::string& piece : GetParam().sends) {
        ASSERT_TRUE(connection.Send(piece));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(connection.Status(Scaled(2000ms)), 200) << connection.Answer(0ms);
    EXPECT_NE(connection.Received(kNotStored, 1, Scaled(2000ms)).find(kNotStored), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, FromTheBalancer,
    ::testing::Values(
        PiecesCase{"TextInOneSegment", {TextHeader("192.0.2.7") + kObjectKey}},
        PiecesCase{"TextThenRequest", {TextHeader("192.0.2.7"), kObjectKey}},
        PiecesCase{"TextInPieces", {"PROX", "Y TCP4 192.0.2.7 127.0.", "0.1 40000 8642\r", "\n" + kObjectKey}},
        PiecesCase{"BinaryInOneSegment", {BinaryHeader(192, 0, 2, 7) + kObjectKey}},
        PiecesCase{"BinaryInPieces",
                   {BinaryHeader(192, 0, 2, 7).substr(0, 5), BinaryHeader(192, 0, 2, 7).substr(5, 12),
                    BinaryHeader(192, 0, 2, 7).substr(17) + kObjectKey.substr(0, 10), kObjectKey.substr(10)}},
        // The balancer's own health check comes without a header.
        PiecesCase{"NoHeader", {kObjectKey}}),
    ByLabel());

// The limit counts the client the header names, not the balancer all of them come through.
TEST_F(ProxyProtocol, TheLimitCountsTheClientItNames)
{
    std::vector<RawConnection> held;
    for (int i = 0; i < 3; ++i) {
        held.emplace_back(Port());
        ASSERT_TRUE(held.back().Send(i % 2 == 0 ? TextHeader("192.0.2.7") : BinaryHeader(192, 0, 2, 7)));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return Service().UnprovenConnections() == 3; }, Scaled(2000)));
    RawConnection past(Port());
    ASSERT_TRUE(past.Send(TextHeader("192.0.2.7")));
    EXPECT_TRUE(past.ClosedByPeer(Scaled(1000ms)));
    RawConnection other(Port());
    ASSERT_TRUE(other.Send(BinaryHeader(192, 0, 2, 8) + kObjectKey));
    EXPECT_EQ(other.Status(Scaled(2000ms)), 200);
    EXPECT_FALSE(held.front().ClosedByPeer(0ms));
    EXPECT_TRUE(Logged("1 past their address's 3 connections that proved nothing (the last from 192.0.2.7)"));
}

// Log lines name the client, not the balancer.
TEST_F(ProxyProtocol, AnEvictionNamesTheClient)
{
    StartService([](storeservice::StoreServerConfig& config) {
        config.proxyProtocolFrom = {"127.0.0.1"};
        config.maxConnections = 2;
    });
    RawConnection first(Port());
    ASSERT_TRUE(first.Send(TextHeader("192.0.2.7")));
    // Each listener thread accepts from a queue of its own: the first is held before the second is opened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Service().UnprovenConnections() == 1; }, Scaled(2000)));
    RawConnection second(Port());
    ASSERT_TRUE(second.Send(BinaryHeader(198, 51, 100, 9)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Service().UnprovenConnections() == 2; }, Scaled(2000)));
    RawConnection third(Port());
    EXPECT_TRUE(first.ClosedByPeer(Scaled(1000ms)));
    EXPECT_TRUE(Logged("connection from 192.0.2.7 closed for a new one: it had proven nothing in "));
    EXPECT_FALSE(second.ClosedByPeer(0ms));
}

// What a peer sends that ends its connection, and how.
struct RefusedCase {
    const char* label;
    std::string source; // the peer's address
    std::string bytes;
    int status; // 0: closed without an answer
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class Refused : public ProxyProtocol, public ::testing::WithParamInterface<RefusedCase> {
protected:
    void SetUp() override { Start(1s); }
};

TEST_P(Refused, AsTheTableSays)
{
    const RefusedCase& c = GetParam();
    RawConnection connection(Port(), c.source);
    ASSERT_TRUE(connection.Send(c.bytes));
    // Within a few header deadlines (a bound on real work) for one that sends too little.
    EXPECT_TRUE(connection.ClosedByPeer(Scaled(4000ms)));
    EXPECT_EQ(connection.Status(0ms), c.status) << connection.Answer(0ms);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, Refused,
    ::testing::Values(
        // From a peer that is no balancer of ours a PROXY header is what it looks like: a bad request.
        RefusedCase{"TextFromAnotherPeer", "127.0.0.2", TextHeader("192.0.2.7") + kObjectKey, 400},
        RefusedCase{"BinaryFromAnotherPeer", "127.0.0.2", BinaryHeader(192, 0, 2, 7) + kObjectKey, 400},
        RefusedCase{"Malformed", "127.0.0.1", "PROXY TCP4 192.0.2 127.0.0.1 1 2\r\n" + kObjectKey, 0},
        RefusedCase{"PastItsBound", "127.0.0.1", "PROXY UNKNOWN " + std::string(200, 'x') + "\r\n", 0},
        RefusedCase{"NeverFinished", "127.0.0.1", "PROXY TCP4 192.0.2.7 ", 0},
        RefusedCase{"BinaryNeverFinished", "127.0.0.1", BinaryHeader(192, 0, 2, 7).substr(0, 20), 0}),
    ByLabel());

// A balancer is named by its address: a name or a typo is refused at start, not trusted or ignored.
TEST(ProxyProtocolPeers, OneThatIsNoAddressIsRefusedAtStart)
{
    QTemporaryDir dir;
    storeservice::StoreServerConfig config;
    config.port = 0;
    config.dataDir = dir.path();
    config.token = kServiceToken + std::string("-long-enough");
    config.proxyProtocolFrom = {"10.0.0.5", "balancer.example"};
    storeservice::StoreServer server(config);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_EQ(error, "the PROXY protocol peer balancer.example is not an IP address");
}

} // namespace
} // namespace zentorq::test
