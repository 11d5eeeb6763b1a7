// GET /metrics in Prometheus' text format: counts of requests by a fixed set of
// routes, of uploads and stored objects, of the external storage's answers and
// of connections made room for or refused, each read back from the text.

#include "ServiceFixture.h"

#include "support/LoopbackServer.h"
#include "support/RawConnection.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;

// Each sample line as written ("name{labels}") and its value; comments left out.
std::map<std::string, double> Samples(const std::string& text)
{
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.rfind(' ');
        if (line.empty() || line.front() == '#' || space == std::string::npos)
            continue;
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

std::string Requests(const std::string& route, int status)
{
    return "pylo_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) + "\"}";
}

class Metrics : public ServiceTest {
protected:
    void SetUp() override {} // each test starts the service it needs

    std::string Text()
    {
        const auto result = Client().Get("/metrics");
        if (!result) {
            ADD_FAILURE() << "GET /metrics failed: " << httplib::to_string(result.error());
            return {};
        }
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4");
        return result->body;
    }
    // A request is counted once its answer is written, which its client may see first: the text
    // once every one of these counts is reached (the last one read, when that takes too long).
    std::string AwaitCounts(const std::map<std::string, double>& counts)
    {
        std::string text;
        auto reached = [&] {
            text = Text();
            const std::map<std::string, double> samples = Samples(text);
            for (const auto& [name, value] : counts) {
                const auto found = samples.find(name);
                if (found == samples.end() || found->second != value)
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(QTest::qWaitFor(reached, Scaled(10000))) << text;
        return text;
    }
    size_t LinesOf(const std::string& start) const
    {
        size_t count = 0;
        for (const std::string& line : LogLines())
            count += line.rfind(start, 0) == 0 ? 1 : 0;
        return count;
    }
};

// promtool's own check of the text: the format, and the names' conventions (a counter's _total, units).
void ExpectPromtoolAccepts(const std::string& text)
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package): the text is not checked by it";
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(check.waitForStarted(Scaled(10000)));
    check.write(text.data(), static_cast<qint64>(text.size()));
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(Scaled(30000)));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                   << check.readAllStandardError().toStdString() << text;
}

TEST_F(Metrics, CountsRequestsByTheirRouteAndUploadsByTheirBytes)
{
    StartService();
    const std::string content = RandomBytes(3000);
    const std::string md5 = Md5Hex(content);
    ASSERT_EQ(ObjectKeyOf(md5), ""); // object_key 200
    const UploadPolicy policy = RequestPolicy(md5);
    ASSERT_EQ(Upload(policy, content)->status, 204);
    ASSERT_EQ(Upload(RequestPolicy(md5), content)->status, 204); // the same bytes again: nothing new stored
    ASSERT_EQ(ObjectKeyOf(md5), "objects/" + md5);
    ASSERT_EQ(Client().Get(policy.path + '/' + policy.objectKey, AuthHeaders())->status, 200);
    ASSERT_EQ(Client().Get("/api/stores/object_key?md5=" + md5)->status, 401);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Client().Get("/healthz")->status, 200);
    // Paths a client makes up all count as "other": no label value of theirs.
    for (const char* path : {"/nothing", "/api/stores/made-up", "/api/stores/object_key/x", "/metricsx"})
        ASSERT_EQ(Client().Get(path, AuthHeaders())->status, 404) << path;
    ASSERT_EQ(Client().Post("/metrics", "", "text/plain")->status, 405);

    const std::map<std::string, double> requests{
        {Requests("object_key", 200), 2},   {Requests("object_key", 401), 1},  {Requests("post_policy", 200), 2},
        {Requests("storage_post", 204), 2}, {Requests("storage_get", 200), 1}, {Requests("health", 200), 3},
        {Requests("other", 404), 4},        {Requests("metrics", 405), 1},
    };
    const std::string text = AwaitCounts(requests);
    const std::map<std::string, double> samples = Samples(text);
    std::map<std::string, double> expected{
        {"pylo_objects_stored_total", 1},
        {"pylo_stored_bytes_total", 3000},
        {"pylo_storage_requests_total{outcome=\"stored\"}", 0},
        {"pylo_connections_evicted_total", 0},
        {"pylo_connections_refused_total{reason=\"full\"}", 0},
        {"pylo_connections_refused_total{reason=\"unproven\"}", 0},
        {"pylo_log_lines_dropped_total", 0},
        {"pylo_build_info{version=\"" PYLO_STORE_SERVICE_VERSION "\"}", 1},
    };
    expected.insert(requests.begin(), requests.end());
    for (const auto& [name, value] : expected) {
        const auto found = samples.find(name);
        ASSERT_NE(found, samples.end()) << name << " missing from\n" << text;
        EXPECT_EQ(found->second, value) << name;
    }
    // Both uploads' bodies were read whole: the files and their multipart framing.
    EXPECT_GT(samples.at("pylo_received_bytes_total"), 2 * 3000);
    EXPECT_LT(samples.at("pylo_received_bytes_total"), 2 * 3000 + 2 * 8192);
    // Every label value is one of the fixed routes.
    for (const auto& [name, value] : samples) {
        if (name.rfind("pylo_requests_total{", 0) != 0)
            continue;
        const std::string route = name.substr(name.find('"') + 1, name.find("\",") - name.find('"') - 1);
        EXPECT_NE(std::string(" object_key post_policy storage_post storage_get health metrics other ")
                      .find(' ' + route + ' '),
                  std::string::npos)
            << name;
    }
    // The histogram: cumulative buckets, its count that of the route's requests.
    double previous = 0;
    for (const char* le : {"0.001", "0.005", "0.01", "0.05", "0.1", "0.5", "1", "5", "+Inf"}) {
        const std::string bucket =
            std::string("pylo_request_duration_seconds_bucket{route=\"health\",le=\"") + le + "\"}";
        ASSERT_EQ(samples.count(bucket), 1u) << bucket;
        EXPECT_GE(samples.at(bucket), previous) << bucket;
        previous = samples.at(bucket);
    }
    EXPECT_EQ(previous, 3);
    EXPECT_EQ(samples.at("pylo_request_duration_seconds_count{route=\"health\"}"), 3);
    EXPECT_EQ(samples.at("pylo_request_duration_seconds_count{route=\"object_key\"}"), 3);
    EXPECT_GT(samples.at("pylo_request_duration_seconds_sum{route=\"storage_post\"}"), 0);

    ExpectPromtoolAccepts(text);

    // Scrapes, like health checks, leave a line when their answer changes, not one each.
    Stop();
    EXPECT_EQ(LinesOf("GET /metrics 200 "), 1u);
    EXPECT_EQ(LinesOf("POST /metrics 405 "), 1u);
}

// What object_key's HEADs of an external storage came to: its object there, not there, no storage.
TEST_F(Metrics, CountsTheExternalStoragesAnswers)
{
    const std::string stored = Md5Hex("stored");
    std::atomic<bool> failing{false};
    LoopbackServer storage([&](const httplib::Request& request, httplib::Response& response) {
        const bool bucket = request.path == "/storage/pylo" || request.path == "/storage/pylo/";
        response.status = failing ? 500 : bucket || request.path == "/storage/pylo/objects/" + stored ? 200 : 404;
        if (!bucket)
            response.set_header("ETag", '"' + stored + '"');
    });
    StartService([&storage](storeservice::StoreServerConfig& config) {
        config.storageEndpoint = "http://127.0.0.1:" + std::to_string(storage.Port()) + "/storage";
        config.storageTimeout = 5000ms;
    });
    ASSERT_EQ(ObjectKeyOf(stored), "objects/" + stored);
    ASSERT_EQ(ObjectKeyOf(Md5Hex("absent")), "");
    ASSERT_EQ(ObjectKeyOf(Md5Hex("absent too")), "");
    failing = true;
    ASSERT_EQ(GetObjectKey("?md5=" + Md5Hex("no storage"))->status, 502);

    const std::string text = AwaitCounts({{Requests("object_key", 200), 3}, {Requests("object_key", 502), 1}});
    const std::map<std::string, double> samples = Samples(text);
    EXPECT_EQ(samples.at("pylo_storage_requests_total{outcome=\"stored\"}"), 1);
    EXPECT_EQ(samples.at("pylo_storage_requests_total{outcome=\"not_stored\"}"), 2);
    EXPECT_EQ(samples.at("pylo_storage_requests_total{outcome=\"unavailable\"}"), 1);
    ExpectPromtoolAccepts(text);
}

// A full service closes the oldest connection that proved nothing for a newcomer; one past its
// address's share of such connections is refused.
TEST_F(Metrics, CountsConnectionsMadeRoomForAndRefused)
{
    StartService([](storeservice::StoreServerConfig& config) {
        config.maxConnections = 2;
        config.maxUnprovenPerAddress = 1;
    });
    auto awaitOpen = [this](size_t open) {
        return QTest::qWaitFor([&] { return Service().OpenConnections() == open; }, Scaled(10000));
    };
    RawConnection oldest(Port(), "127.0.0.1");
    ASSERT_TRUE(awaitOpen(1));
    RawConnection second(Port(), "127.0.0.2");
    ASSERT_TRUE(awaitOpen(2));
    RawConnection pastShare(Port(), "127.0.0.2");
    ASSERT_TRUE(pastShare.ClosedByPeer(Scaled(10000ms)));
    RawConnection newcomer(Port(), "127.0.0.3");
    ASSERT_TRUE(oldest.ClosedByPeer(Scaled(10000ms)));
    second.Shutdown();
    newcomer.Shutdown();
    ASSERT_TRUE(awaitOpen(0));

    const std::map<std::string, double> samples = Samples(Text());
    EXPECT_EQ(samples.at("pylo_connections_evicted_total"), 1);
    EXPECT_EQ(samples.at("pylo_connections_refused_total{reason=\"unproven\"}"), 1);
    EXPECT_EQ(samples.at("pylo_connections_refused_total{reason=\"full\"}"), 0);
    EXPECT_EQ(samples.at("pylo_connections_open"), 1); // the scrape's own
}

// With its one place held by a proven request (no pace asked of it), a newcomer is refused.
TEST_F(Metrics, CountsConnectionsRefusedWhileEveryPlaceIsBusy)
{
    StartService([](storeservice::StoreServerConfig& config) {
        config.maxConnections = 1;
        config.minBodyRate = 0;
    });
    RawConnection busy(Port());
    ASSERT_TRUE(busy.Send(std::string("POST /api/stores/post_policy HTTP/1.1\r\nHost: x\r\nAuthorization: ") +
                          kServiceToken + "\r\nContent-Length: 100\r\n\r\n{"));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return Service().OpenConnections() == 1 && Service().UnprovenConnections() == 0; }, Scaled(10000)));
    RawConnection refused(Port(), "127.0.0.2");
    ASSERT_TRUE(refused.ClosedByPeer(Scaled(10000ms)));
    busy.Shutdown();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Service().OpenConnections() == 0; }, Scaled(10000)));

    const std::map<std::string, double> samples = Samples(Text());
    EXPECT_EQ(samples.at("pylo_connections_refused_total{reason=\"full\"}"), 1);
    EXPECT_EQ(samples.at("pylo_connections_refused_total{reason=\"unproven\"}"), 0);
    EXPECT_EQ(samples.at("pylo_connections_evicted_total"), 0);
}

} // namespace
} // namespace zentorq::test
