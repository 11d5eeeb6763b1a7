// The service stopped by SIGTERM while keep-alive clients keep sending: every
// request a client sent gets an answer, during the drain and at the stop.

#include "support/ByLabel.h"
#include "support/RawConnection.h"
#include "support/ServiceProcess.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 40;
// Answers each client has had before SIGTERM: all of them are under way.
constexpr int kWarmAnswers = 20;

// What the clients saw, all together.
struct Tally {
    std::atomic<int> answered{0};
    std::atomic<int> closing{0};       // answers with Connection: close
    std::atomic<int> unavailable{0};   // 503 answers, each with Retry-After
    std::atomic<int> orderlyCloses{0}; // seen before sending, with no request in flight
    std::atomic<int> lost{0};          // a request sent, its connection ended without a whole answer
    std::atomic<int> resets{0};
    std::atomic<int> bad{0}; // an answer that breaks the rules under test
    std::atomic<int> connects{0};
    std::atomic<int> gone{0}; // clients that found the port closed, and ended
    std::mutex mutex;
    std::string firstBad; // the header of the first bad answer
};

enum class Outcome { Answered, Lost, Reset };

int Connect(int port, std::chrono::milliseconds wait)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool HasHeader(const std::string& head, const std::string& lowerName)
{
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("\r\n" + lowerName) != std::string::npos;
}

// Reads one whole answer (a header with Content-Length and its body) within wait.
Outcome ReadAnswer(int fd, std::chrono::milliseconds wait, std::string* head)
{
    std::string received;
    const auto until = Clock::now() + wait;
    size_t whole = std::string::npos;
    for (;;) {
        const size_t end = received.find("\r\n\r\n");
        if (end != std::string::npos && whole == std::string::npos) {
            *head = received.substr(0, end + 2);
            std::string lower = *head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            const size_t length = lower.find("\r\ncontent-length:");
            whole = end + 4 + (length == std::string::npos ? 0 : std::stoul(lower.substr(length + 17)));
        }
        if (whole != std::string::npos && received.size() >= whole)
            return Outcome::Answered;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1)
            return Outcome::Lost; // no answer within the bound
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EAGAIN)
            continue;
        if (got < 0)
            return errno == ECONNRESET ? Outcome::Reset : Outcome::Lost;
        if (got == 0)
            return Outcome::Lost;
        received.append(buffer, static_cast<size_t>(got));
    }
}

// A client that keeps its connection while the service lets it, looks at it before each request as
// pooling clients do (an orderly close seen there had no request in flight), and honours
// Connection: close. It ends once the port is closed.
void RunClient(int port, const std::string& request, const std::atomic<Clock::rep>& drainSeen,
               std::atomic<int>& answers, Tally& tally, const Clock::time_point giveUp)
{
    const auto wait = Scaled(std::chrono::milliseconds(15000));
    while (Clock::now() < giveUp) {
        const int fd = Connect(port, wait);
        if (fd < 0) {
            ++tally.gone;
            return;
        }
        ++tally.connects;
        for (;;) {
            char byte = 0;
            const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 0) {
                ++tally.orderlyCloses;
                break;
            }
            if (peeked > 0 || errno != EAGAIN) {
                ++(peeked > 0 ? tally.bad : tally.resets); // an answer nobody asked for, or a reset
                break;
            }
            const Clock::rep sentAt = Clock::now().time_since_epoch().count();
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ++(errno == ECONNRESET ? tally.resets : tally.lost);
                break;
            }
            std::string head;
            const Outcome outcome = ReadAnswer(fd, wait, &head);
            if (outcome != Outcome::Answered) {
                ++(outcome == Outcome::Reset ? tally.resets : tally.lost);
                break;
            }
            ++tally.answered;
            ++answers;
            const bool close = HasHeader(head, "connection: close");
            const bool unavailable = head.rfind("HTTP/1.1 503 ", 0) == 0;
            const bool served = head.rfind("HTTP/1.1 200 ", 0) == 0;
            const bool afterDrain = drainSeen != 0 && sentAt > drainSeen;
            tally.closing += close ? 1 : 0;
            tally.unavailable += unavailable ? 1 : 0;
            // Once draining, every answer closes its connection; one the stop refuses says when to try again.
            if (!(served || unavailable) || (afterDrain && !close) ||
                (unavailable && !(close && HasHeader(head, "retry-after: 1")))) {
                const std::lock_guard<std::mutex> lock(tally.mutex);
                if (tally.bad++ == 0)
                    tally.firstBad = head;
            }
            if (close)
                break;
        }
        ::close(fd);
    }
}

// Waits for condition, looked at every few milliseconds; false past the bound.
template <typename Condition>
bool AwaitCondition(Condition condition, std::chrono::milliseconds bound)
{
    const auto until = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct StopCase {
    const char* label;
    const char* drain; // --drain's value
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class KeepAliveClientsAtStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(KeepAliveClientsAtStop, EveryRequestSentIsAnswered)
{
    const StopCase& c = GetParam();
    ServiceProcess service;
    ASSERT_TRUE(service.Start({QStringLiteral("--drain"), QString::fromLatin1(c.drain)}));
    const int port = QUrl(service.Endpoint()).port();
    const std::string request = "GET /api/stores/object_key?md5=0123456789abcdef0123456789abcdef HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\nAuthorization: " +
                                service.Token().toStdString() + "\r\n\r\n";
    Tally tally;
    std::atomic<Clock::rep> drainSeen{0};
    std::vector<std::atomic<int>> answers(kClients);
    const auto giveUp = Clock::now() + Scaled(std::chrono::milliseconds(120000));
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { RunClient(port, request, drainSeen, answers[i], tally, giveUp); });
    const bool warm = AwaitCondition(
        [&] { return std::all_of(answers.begin(), answers.end(), [](const auto& n) { return n >= kWarmAnswers; }); },
        Scaled(std::chrono::milliseconds(30000)));
    EXPECT_TRUE(warm) << tally.answered << " answers";
    ASSERT_EQ(::kill(static_cast<pid_t>(service.Pid()), SIGTERM), 0);
    if (std::string(c.drain) != "0") {
        // From the first 503 of the health check on, every answer must close its connection.
        const bool draining = AwaitCondition(
            [&] {
                RawConnection probe(port);
                return probe.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                       probe.Status(Scaled(std::chrono::milliseconds(5000))) == 503;
            },
            Scaled(std::chrono::milliseconds(10000)));
        drainSeen = Clock::now().time_since_epoch().count();
        EXPECT_TRUE(draining);
        const int before = tally.answered;
        EXPECT_TRUE(AwaitCondition([&] { return tally.answered >= before + kClients; },
                                   Scaled(std::chrono::milliseconds(10000))))
            << "no answers while draining";
    }
    const ProgramRun run = service.Stop(); // a second SIGTERM, which it does not wait for
    for (std::thread& client : clients)
        client.join();
    std::printf("[ figures  ] --drain %s: %d answered (%d closing, %d of them 503), %d connections, %d orderly "
                "closes seen before sending, %d lost, %d resets, %d bad\n",
                c.drain, tally.answered.load(), tally.closing.load(), tally.unavailable.load(), tally.connects.load(),
                tally.orderlyCloses.load(), tally.lost.load(), tally.resets.load(), tally.bad.load());
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(tally.gone, kClients) << "clients gave up before the port closed";
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.resets, 0);
    EXPECT_EQ(tally.bad, 0) << tally.firstBad;
}

INSTANTIATE_TEST_SUITE_P(Drains, KeepAliveClientsAtStop,
                         ::testing::Values(StopCase{"Drain2", "2"}, StopCase{"Drain0", "0"}), ByLabel());

} // namespace
} // namespace zentorq::test
