// Scale-out: HAProxy on loopback in front of three service instances sharing
// one Ceph RGW, configured as the README shows: new connections limited per
// source, the PROXY protocol to the instances. A batch goes through the
// balancer while one instance is killed and started again and another is told
// to stop; the batch still ends well, and RGW holds every file exactly once
// under its key. A source flooding the balancer is turned away there while
// another's uploads go through, and the instances see each client's address.

#include "InteropFixture.h"
#include "support/RawConnection.h"
#include "support/StopChild.h"

#include <httplib.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTextStream>

#include <atomic>
#include <csignal>
#include <thread>

namespace zentorq::test {
namespace {

constexpr int kFiles = 2000;
constexpr int kBatchLimitMs = 600000;
// New connections a second one source may open through the balancer.
constexpr int kConnectionsPerSecond = 100;
// What each instance is started with behind it.
const QStringList kBehindTheBalancer{QStringLiteral("--proxy-protocol-from"), QStringLiteral("127.0.0.1")};

// A port below 32768 (the kernel hands out 32768-60999 to outgoing
// connections) that is free now.
quint16 FreeLowPort()
{
    for (int i = 0; i < 1000; ++i) {
        const quint16 port = quint16(10000 + QRandomGenerator::global()->bounded(22000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

quint16 PortOf(const ServiceProcess& service) { return quint16(QUrl(service.Endpoint()).port()); }

// HAProxy in the foreground with a configuration of its own: a source opening
// more than kConnectionsPerSecond connections a second is turned away at once;
// round robin, the PROXY protocol (v2) to each instance, a health check of
// GET /healthz every 100 ms that takes an instance out at its first failure.
class Balancer {
public:
    Balancer() = default;
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;
    ~Balancer() { StopChild(m_process, Scaled(10000)); }

    bool Start(const QString& dir, const QList<quint16>& backends)
    {
        m_port = FreeLowPort();
        const QString config = dir + QStringLiteral("/haproxy.cfg");
        QFile file(config);
        if (m_port == 0 || !file.open(QIODevice::WriteOnly)) {
            ADD_FAILURE() << "no port or no configuration file for HAProxy";
            return false;
        }
        QTextStream out(&file);
        out << "global\n  maxconn 2000\n"
               "defaults\n  mode http\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n"
               "  retries 3\n  option redispatch 1\n  retry-on conn-failure empty-response\n"
               "frontend stores\n  bind 127.0.0.1:"
            << m_port
            << "\n  stick-table type ip size 100k expire 10s store conn_rate(1s)\n"
               "  tcp-request connection track-sc0 src\n"
               "  tcp-request connection reject if { sc_conn_rate(0) gt "
            << kConnectionsPerSecond
            << " }\n  default_backend services\n"
               "backend services\n  balance roundrobin\n  option httpchk GET /healthz\n"
               "  http-check expect status 200\n  default-server inter 100ms fall 1 rise 2 send-proxy-v2\n";
        for (int i = 0; i < backends.size(); ++i)
            out << "  server s" << i << " 127.0.0.1:" << backends[i] << " check\n";
        out.flush();
        file.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("haproxy"), {QStringLiteral("-db"), QStringLiteral("-f"), config});
        if (!m_process.waitForStarted(Scaled(10000))) {
            ADD_FAILURE() << "HAProxy does not start (" << m_process.errorString().toStdString()
                          << "; ./scripts/test installs it, ZENTORQ_SKIP_CEPH=1 skips this test)";
            return false;
        }
        return true;
    }

    QString Endpoint() const { return QStringLiteral("http://127.0.0.1:%1/api").arg(m_port); }
    quint16 Port() const { return m_port; }
    // Serving once its first health checks passed.
    bool AwaitHealthy()
    {
        return QTest::qWaitFor(
            [&] {
                httplib::Client client("127.0.0.1", m_port);
                const auto answer = client.Get("/healthz");
                return answer && answer->status == 200;
            },
            Scaled(10000));
    }
    // What it said so far: in the foreground it tells each server going down or up.
    QByteArray Log()
    {
        m_log += m_process.readAll();
        return m_log;
    }

private:
    QProcess m_process;
    QByteArray m_log;
    quint16 m_port = 0;
};

class ScaleOutTest : public InteropFixture<RgwPeer> {
protected:
    // The fixture's instance again, behind the balancer: the others take its token.
    bool RestartBehindTheBalancer(const QStringList& extra = {})
    {
        m_service.Stop();
        return StartService(m_service, kBehindTheBalancer + extra);
    }
};

TEST_F(ScaleOutTest, ABatchThroughTheBalancerOutlivesAKilledAndAStoppedInstance)
{
    // m_service (started by the fixture) and two more, each draining a second
    // after SIGTERM: longer than the balancer takes to see /healthz fail.
    const QStringList drain = kBehindTheBalancer + QStringList{S("--drain"), S("1")};
    ASSERT_TRUE(RestartBehindTheBalancer());
    ServiceProcess killed, stopped;
    ASSERT_TRUE(StartService(killed, drain));
    ASSERT_TRUE(StartService(stopped, drain));
    Balancer balancer;
    ASSERT_TRUE(balancer.Start(m_scratch.path(), {PortOf(m_service), PortOf(killed), PortOf(stopped)}));

    QStringList files;
    QSet<QString> keys;
    for (int i = 0; i < kFiles; ++i) {
        files << WriteFile(QStringLiteral("part-%1.step").arg(i), 1024 + i % 512, char('a' + i % 26));
        keys << S("objects/") + Md5OfFile(files.last());
    }
    ASSERT_EQ(keys.size(), kFiles);
    ASSERT_TRUE(balancer.AwaitHealthy());

    QProcess pylo;
    pylo.setProcessEnvironment(Environment());
    pylo.start(QStringLiteral(PYLO_STORE_BINARY), QStringList{S("--endpoint"), balancer.Endpoint(), S("upload"),
                                                              S("--jobs"), S("16"), S("--retries"), S("5")} +
                                                      files);
    ASSERT_TRUE(pylo.waitForStarted());

    // A third of the way: SIGKILL one instance, and start it again on its port.
    const quint16 killedPort = PortOf(killed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_peer.StoredUploads() >= kFiles / 3; }, Scaled(kBatchLimitMs)));
    const QByteArray down = "Server services/s1 is DOWN"; // it is the second server
    const int downBefore = int(balancer.Log().count(down));
    killed.Kill();
    // Started again once the balancer has taken it out, so the batch meets it down.
    ASSERT_TRUE(QTest::qWaitFor([&] { return balancer.Log().count(down) > downBefore; }, Scaled(10000)))
        << balancer.Log().toStdString();
    ASSERT_TRUE(StartService(killed, drain + QStringList{S("--port"), QString::number(killedPort)}));
    // Two thirds: SIGTERM another, which drains and ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_peer.StoredUploads() >= 2 * kFiles / 3; }, Scaled(kBatchLimitMs)));
    ASSERT_EQ(::kill(pid_t(stopped.Pid()), SIGTERM), 0);

    ASSERT_TRUE(pylo.waitForFinished(Scaled(kBatchLimitMs)));
    const QByteArray out = pylo.readAllStandardOutput();
    const QByteArray err = pylo.readAllStandardError();
    EXPECT_EQ(pylo.exitCode(), 0) << err.toStdString();
    EXPECT_EQ(out.count("(uploaded)\n") + out.count("(already stored; nothing sent)\n"), kFiles);
    // The summary says how many steps were tried again.
    const QRegularExpressionMatch summary =
        QRegularExpression(QStringLiteral("0 failed, [^,]+ sent, (\\d+) retries, ")).match(QString::fromUtf8(err));
    ASSERT_TRUE(summary.hasMatch()) << err.toStdString();
    RecordProperty("retries", summary.captured(1).toInt());

    const ProgramRun ended = stopped.Stop();
    EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.err.toStdString();
    // It told the balancer it was draining before it closed.
    EXPECT_TRUE(ended.err.contains("GET /healthz 503 ")) << ended.err.right(2000).toStdString();

    const QMap<QString, QByteArray> objects = CheckedObjects();
    EXPECT_EQ(objects.size(), kFiles);
    // RGW writes its log from a thread of its own: a request of the test's own is waited for first.
    ASSERT_TRUE(m_peer.LogCaughtUp());
    EXPECT_EQ(m_peer.StoredUploads(), kFiles) << "a file posted twice";
    EXPECT_EQ(QSet<QString>(objects.keyBegin(), objects.keyEnd()), keys);
    for (ServiceProcess* service : {&m_service, &killed, &stopped})
        EXPECT_EQ(FilesIn(service->DataDir()), OnlyItsLock(service->DataDir()));
}

// One source opens connections far faster than the balancer lets it; another uploads meanwhile. The
// flood ends at the balancer, the uploads go through, and what reaches an instance is named by its
// real client: with four unproven connections allowed each, an instance refuses a third client's
// fifteen storage POSTs that never send their fields, and says whose they were.
TEST_F(ScaleOutTest, AFloodingSourceIsTurnedAwayWhileAnotherUploads)
{
    const QStringList limited = kBehindTheBalancer + QStringList{S("--max-unproven-per-address"), S("4")};
    ASSERT_TRUE(RestartBehindTheBalancer({S("--max-unproven-per-address"), S("4")}));
    ServiceProcess second, third;
    ASSERT_TRUE(StartService(second, limited));
    ASSERT_TRUE(StartService(third, limited));
    Balancer balancer;
    ASSERT_TRUE(balancer.Start(m_scratch.path(), {PortOf(m_service), PortOf(second), PortOf(third)}));
    ASSERT_TRUE(balancer.AwaitHealthy());

    QStringList files;
    for (int i = 0; i < 40; ++i)
        files << WriteFile(QStringLiteral("flooded-%1.step").arg(i), 4096 + i, char('a' + i % 26));
    QProcess pylo;
    pylo.setProcessEnvironment(Environment());
    pylo.start(QStringLiteral(PYLO_STORE_BINARY),
               QStringList{S("--endpoint"), balancer.Endpoint(), S("upload"), S("--jobs"), S("4")} + files);
    ASSERT_TRUE(pylo.waitForStarted());

    // Ten times the balancer's rate for two seconds, each asking for /healthz.
    std::atomic<int> answered{0};
    std::atomic<int> turnedAway{0};
    const int flood = 20 * kConnectionsPerSecond;
    std::thread flooder([&] {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < flood; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 2000000LL / flood));
            RawConnection connection(balancer.Port(), "127.0.0.2");
            connection.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            (connection.Status(std::chrono::milliseconds(Scaled(2000))) == 200 ? answered : turnedAway)++;
        }
    });
    flooder.join();
    // Then a third client's storage POSTs, their fields never sent: more than the instances hold of it.
    std::vector<RawConnection> held;
    for (int i = 0; i < 15; ++i) {
        held.emplace_back(balancer.Port(), "127.0.0.3");
        ASSERT_TRUE(held.back().Send("POST /storage/pylo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                                     "boundary=b\r\nContent-Length: 100000\r\n\r\n"));
    }

    ASSERT_TRUE(pylo.waitForFinished(Scaled(120000)));
    EXPECT_EQ(pylo.exitCode(), 0) << pylo.readAllStandardError().toStdString();
    EXPECT_EQ(pylo.readAllStandardOutput().count("(uploaded)\n"), files.size());
    // Beyond the rate the balancer closes at once; a few within it are answered.
    EXPECT_GT(answered.load(), 0);
    EXPECT_GE(turnedAway.load(), flood - 3 * kConnectionsPerSecond) << answered.load() << " answered";
    // The instances count and name the client, not the balancer all of them come through.
    const QString named = S("(the last from 127.0.0.3)");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (ServiceProcess* service : {&m_service, &second, &third}) {
                for (const QString& line : service->RequestLog()) {
                    if (line.startsWith(S("refused ")) && line.endsWith(named))
                        return true;
                }
            }
            return false;
        },
        Scaled(10000)));
}

} // namespace
} // namespace zentorq::test
