// /livez while the process serves, /readyz while it can serve: not draining and
// its storage answering. A balancer's checks leave a line only when their answer changes.

#include "ServiceFixture.h"

#include "support/LoopbackServer.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <string>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;

class Readiness : public ServiceTest {
protected:
    void SetUp() override {} // each test starts the service it needs
    std::pair<int, std::string> Get(const char* path)
    {
        const auto result = Client().Get(path);
        return result ? std::pair(result->status, result->body) : std::pair(-1, std::string());
    }
    bool AwaitStatus(const char* path, int status)
    {
        return QTest::qWaitFor([&] { return Get(path).first == status; }, Scaled(10000));
    }
    size_t LinesOf(const std::string& start) const
    {
        size_t count = 0;
        for (const std::string& line : LogLines())
            count += line.rfind(start, 0) == 0 ? 1 : 0;
        return count;
    }
};

TEST_F(Readiness, FollowsTheStorageAndTheDrainWhileLivenessStays)
{
    std::atomic<int> storageStatus{200};
    LoopbackServer storage(
        [&storageStatus](const httplib::Request&, httplib::Response& response) { response.status = storageStatus; });
    StartService([&storage](storeservice::StoreServerConfig& config) {
        config.storageEndpoint = "http://127.0.0.1:" + std::to_string(storage.Port()) + "/storage";
        config.storageTimeout = 2000ms;
        config.readyCheckEvery = 50ms;
    });
    ASSERT_TRUE(AwaitStatus("/readyz", 200)) << Get("/readyz").second;
    EXPECT_EQ(Get("/livez"), std::pair(200, std::string("ok\n")));

    storageStatus = 500;
    ASSERT_TRUE(AwaitStatus("/readyz", 503));
    EXPECT_EQ(Get("/readyz").second.rfind("storage: ", 0), 0u) << Get("/readyz").second;
    // The others stay as they were: the process serves, and /healthz asks nothing of the storage.
    EXPECT_EQ(Get("/livez").first, 200);
    EXPECT_EQ(Get("/healthz").first, 200);

    storageStatus = 200;
    ASSERT_TRUE(AwaitStatus("/readyz", 200)) << Get("/readyz").second;

    Service().Drain();
    EXPECT_EQ(Get("/readyz"), std::pair(503, std::string("draining\n")));
    EXPECT_EQ(Get("/healthz"), std::pair(503, std::string("draining\n")));
    EXPECT_EQ(Get("/livez").first, 200);
}

// Without a storage endpoint the service's own storage is always there.
TEST_F(Readiness, ItsOwnStorageIsAlwaysReady)
{
    StartService();
    EXPECT_EQ(Get("/readyz"), std::pair(200, std::string("ok\n")));
    const auto head = Client().Head("/livez");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    const auto post = Client().Post("/readyz", "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// Twenty checks a route log one line each time the answer changes, not twenty.
TEST_F(Readiness, HealthChecksAreLoggedWhenTheirAnswerChanges)
{
    StartService();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Get("/healthz").first, 200);
        ASSERT_EQ(Get("/livez").first, 200);
    }
    Service().Drain();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Get("/healthz").first, 503);
    ASSERT_EQ(Get("/api/stores/nothing").first, 401); // an ordinary request is logged as ever
    // Stopped, the service has written every line.
    Stop();
    EXPECT_EQ(LinesOf("GET /healthz 200 "), 1u);
    EXPECT_EQ(LinesOf("GET /healthz 503 "), 1u);
    EXPECT_EQ(LinesOf("GET /livez 200 "), 1u);
    EXPECT_EQ(LinesOf("GET /api/stores/nothing 401 "), 1u);
}

} // namespace
} // namespace zentorq::test
