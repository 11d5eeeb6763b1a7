// Floods of connections that prove nothing, against uploads under way and
// honest clients: what has shown no token or signed policy is what makes room,
// an upload keeping its pace is never closed for a newcomer (the newcomer is
// refused instead), and one address cannot hold more than its share.

#include "ServiceFixture.h"
#include "support/ByLabel.h"
#include "support/HonestProbe.h"
#include "support/RawConnection.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A storage POST that sends its header and nothing more: it has proven nothing, and waits.
const std::string kHeaderOnlyPost = "POST /storage/pylo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n";

// The n-th of many attacking sources, each under the per-address limit: the table alone decides.
std::string Source(size_t n) { return "127.0.0." + std::to_string(10 + n % 40); }

size_t Matching(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) == 0; }));
}

// What the lines that count refused connections add up to.
struct RefusedCount {
    int whenFull = 0;
    int pastTheirShare = 0;
};
RefusedCount Refused(const std::vector<std::string>& lines)
{
    static const QRegularExpression line(QStringLiteral(
        "^refused (\\d+) new connections since the last such line: (\\d+) with every place held by a proven request "
        "keeping its pace, (\\d+) past their address's \\d+ connections that proved nothing( \\(the last from "
        "[0-9.]+\\))?$"));
    RefusedCount count;
    for (const std::string& text : lines) {
        const QRegularExpressionMatch match = line.match(QString::fromStdString(text));
        if (!match.hasMatch())
            continue;
        EXPECT_EQ(match.captured(1).toInt(), match.captured(2).toInt() + match.captured(3).toInt()) << text;
        count.whenFull += match.captured(2).toInt();
        count.pastTheirShare += match.captured(3).toInt();
    }
    return count;
}

// An upload on a connection of its own, its file sent at rate bytes a second from a thread of its own.
class PacedUpload {
public:
    PacedUpload(int port, const UploadPolicy& policy, std::string content, std::uint64_t rate)
        : m_content(std::move(content)), m_request(RawUploadRequest(policy, m_content.size())), m_rate(rate),
          m_thread([this, port] { Run(port); })
    {}
    ~PacedUpload()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    PacedUpload(const PacedUpload&) = delete;
    PacedUpload& operator=(const PacedUpload&) = delete;

    // The answer's status once it has come (0 for a connection cut), and how much of the file went.
    int Status()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_status;
    }
    std::uint64_t Rate() const { return m_rate; }
    size_t Sent() const { return m_sent; }

private:
    void Run(int port)
    {
        RawConnection connection(port);
        if (!connection.Send(m_request.head))
            return;
        // In pieces of a fiftieth of a second's worth, each sent when the pace says.
        const size_t piece = std::max<size_t>(1024, m_rate / 50);
        const auto begin = Clock::now();
        while (m_sent < m_content.size()) {
            const size_t n = std::min(piece, m_content.size() - m_sent);
            if (!connection.Send(m_content.substr(m_sent, n)))
                return;
            m_sent += n;
            std::this_thread::sleep_until(begin + std::chrono::microseconds(m_sent * 1000000 / m_rate));
        }
        if (connection.Send(m_request.tail))
            m_status = connection.Status(Scaled(10s));
    }

    const std::string m_content;
    const RawUpload m_request;
    const std::uint64_t m_rate;
    std::atomic<size_t> m_sent{0};
    int m_status = 0;
    std::thread m_thread;
};

// What the service is hit with while four uploads are under way.
struct FloodCase {
    const char* label;
    size_t connections;
    size_t perSecond; // 0: all at once
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.label; }

class ConnectionFlood : public ::testing::TestWithParam<FloodCase>, public ServiceInstance {
protected:
    void SetUp() override
    {
        RaiseFileLimit();
        StartService();
    }
    void TearDown() override { Stop(); }
};

TEST_P(ConnectionFlood, UploadsUnderWayAndHonestClientsGoThrough)
{
    const FloodCase& c = GetParam();
    // Older than a second when the flood comes, as long uploads are; still sending when it has passed.
    const auto lead = 1500ms;
    const auto flood = c.perSecond == 0 ? 0ms : std::chrono::milliseconds(1000 * c.connections / c.perSecond);
    const double seconds = std::chrono::duration<double>(lead + flood + 1500ms).count();
    std::vector<std::unique_ptr<PacedUpload>> uploads;
    for (const std::uint64_t rate : {20000000u, 5000000u, 500000u, 50000u}) {
        std::string content = RandomBytes(static_cast<size_t>(static_cast<double>(rate) * seconds));
        const UploadPolicy policy = RequestPolicy(Md5Hex(content));
        uploads.push_back(std::make_unique<PacedUpload>(Port(), policy, std::move(content), rate));
    }
    std::this_thread::sleep_for(lead);
    // Under way, each past its policy, before the flood: on a loaded machine a second and a half may not do.
    const auto underWay = Clock::now() + Scaled(10s);
    while (std::any_of(uploads.begin(), uploads.end(), [](const auto& upload) { return upload->Sent() == 0; }) &&
           Clock::now() < underWay)
        std::this_thread::sleep_for(10ms);

    std::atomic<bool> flooding{true};
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    // An honest client on a fresh connection every 0.1 s while the flood lasts.
    std::thread honest([&] {
        do {
            ++asked;
            answered += HonestRequestAnswered(Port(), kServiceToken) ? 1 : 0;
            std::this_thread::sleep_for(100ms);
        } while (flooding);
    });
    std::vector<RawConnection> attackers;
    attackers.reserve(c.connections);
    const auto begin = Clock::now();
    for (size_t i = 0; i < c.connections; ++i) {
        if (c.perSecond > 0)
            std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1000000 / c.perSecond));
        attackers.emplace_back(Port(), Source(i));
        attackers.back().Send(kHeaderOnlyPost); // refused or closed already: that is the service's to choose
    }
    flooding = false;
    honest.join();

    for (const auto& upload : uploads)
        EXPECT_EQ(upload->Status(), 204) << upload->Rate() << " bytes a second: " << upload->Sent() << " sent";
    EXPECT_EQ(answered.load(), asked.load());
    EXPECT_GE(asked.load(), 1);
    // The attackers made the room, and each closing was told once, with its reason.
    const std::vector<std::string> lines = LogLines();
    const size_t evicted = Matching(lines, "connection from 127.0.0.");
    EXPECT_EQ(Matching(lines, "connection from 127.0.0.1 "), 0u);
    EXPECT_GT(evicted, 0u);
    EXPECT_LE(evicted, c.connections);
    for (const std::string& line : lines) {
        if (line.find("connection from ") == 0) {
            EXPECT_NE(line.find(" closed for a new one: it had proven nothing in "), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Attacks, ConnectionFlood,
                         ::testing::Values(FloodCase{"BurstOf1100", 1100, 0},
                                           FloodCase{"FloodOf1500ASecond", 4500, 1500}),
                         ByLabel());

class FullTable : public ::testing::Test, public ServiceInstance {
protected:
    void TearDown() override { Stop(); }
};

// Every place held by an upload keeping its pace: the newcomer is closed at once, and the refusals are
// told in one line that counts them.
TEST_F(FullTable, ANewcomerIsRefusedRatherThanAnUploadClosed)
{
    StartService([](storeservice::StoreServerConfig& config) { config.maxConnections = 3; });
    std::vector<std::string> contents;
    std::vector<UploadPolicy> policies;
    for (int i = 0; i < 3; ++i) {
        contents.push_back(RandomBytes(400000));
        policies.push_back(RequestPolicy(Md5Hex(contents.back())));
    }
    Client().stop(); // its kept connection would make room
    ASSERT_TRUE(QTest::qWaitFor([&] { return Service().OpenConnections() == 0; }, Scaled(2000)));
    std::vector<std::unique_ptr<PacedUpload>> uploads;
    uploads.reserve(3);
    for (int i = 0; i < 3; ++i)
        uploads.push_back(std::make_unique<PacedUpload>(Port(), policies[i], contents[i], 200000));
    // Each upload's policy read and checked: none is unproven any more.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Service().OpenConnections() == 3 && Service().UnprovenConnections() == 0; }, Scaled(2000)));
    for (int i = 0; i < 5; ++i) {
        RawConnection newcomer(Port(), "127.0.0.2");
        EXPECT_TRUE(newcomer.ClosedByPeer(Scaled(1000ms))) << "newcomer " << i;
    }
    for (const auto& upload : uploads)
        EXPECT_EQ(upload->Status(), 204);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Refused(LogLines()).whenFull == 5; }, Scaled(3000)));
    EXPECT_EQ(Refused(LogLines()).pastTheirShare, 0);
    EXPECT_EQ(Matching(LogLines(), "connection from "), 0u);
}

class PerAddress : public ::testing::Test, public ServiceInstance {
protected:
    void SetUp() override { RaiseFileLimit(); }
    void TearDown() override { Stop(); }
};

// One address holds at most its share of connections that proved nothing; past it, its new ones are
// closed at once, while other addresses and connections that proved themselves are untouched.
TEST_F(PerAddress, OneSourceCannotFillTheTable)
{
    StartService([](storeservice::StoreServerConfig& config) { config.maxUnprovenPerAddress = 20; });
    std::vector<RawConnection> held;
    held.reserve(20);
    for (int i = 0; i < 20; ++i)
        held.emplace_back(Port(), "127.0.0.2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Service().UnprovenConnections() == 20; }, Scaled(2000)))
        << Service().UnprovenConnections();
    for (int i = 0; i < 10; ++i) {
        RawConnection past(Port(), "127.0.0.2");
        EXPECT_TRUE(past.ClosedByPeer(Scaled(1000ms))) << "connection " << 20 + i;
    }
    RawConnection other(Port(), "127.0.0.3");
    EXPECT_TRUE(HonestRequestAnswered(Port(), kServiceToken));
    EXPECT_FALSE(other.ClosedByPeer(200ms));
    EXPECT_FALSE(held.front().ClosedByPeer(0ms));
    EXPECT_FALSE(held.back().ClosedByPeer(0ms));

    // One that shows the token no longer counts: its place goes to a new one from that address.
    ASSERT_TRUE(held.front().Send("GET /api/stores/object_key?md5=" + std::string(32, '0') +
                                  " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kServiceToken + "\r\n\r\n"));
    EXPECT_EQ(held.front().Status(Scaled(2000ms)), 200);
    RawConnection admitted(Port(), "127.0.0.2");
    EXPECT_FALSE(admitted.ClosedByPeer(200ms));
    // And so does one that ends.
    held.pop_back();
    // 127.0.0.2's 19 and 127.0.0.3's one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Service().UnprovenConnections() == 20; }, Scaled(2000)))
        << Service().UnprovenConnections();
    RawConnection another(Port(), "127.0.0.2");
    EXPECT_FALSE(another.ClosedByPeer(200ms));
    // Told in lines of their own, at most one a second, that add up to every one refused.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Refused(LogLines()).pastTheirShare == 10; }, Scaled(3000)));
    EXPECT_EQ(Refused(LogLines()).whenFull, 0);
}

} // namespace
} // namespace zentorq::test
