// pylo-soak: many asynchronous requests of both kinds against an in-process
// store service, a bounded number in flight; checks that every custom reply
// finishes exactly once with the expected outcome and that memory stays flat.

#include "PyloStoreService/InProcessService.h"

#include "SiblingInterfaces/CustomReplyBase.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/UserService.h"
#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zentorq;

namespace {

const wchar_t kUser[] = L"soak-user";
const wchar_t kToken[] = L"soak-token-5b1e-9c";
const wchar_t kWrongToken[] = L"soak-token-wrong";
// main writes an object under this md5 before the service starts. The first entry of kCases asks
// for the same digits and expects them back behind "objects/", so the two must change together.
const char kStoredMd5[] = "0123456789abcdef0123456789abcdef";

// Service is the in-process store; ClosedPort is a client whose endpoint has no listener, so the
// request has to end in a connection error.
enum class Target { Service, ClosedPort };
// The sign-in state in force while the request is issued; None means signed out altogether, not an
// empty token.
enum class Auth { Right, Wrong, None };

// One kind of request and what it must end with.
struct Case {
    const char* label;
    bool policy;
    const wchar_t* md5;
    // Null for key requests, where Issue does not read it; an empty string is a real value, sent
    // to provoke a refusal.
    const wchar_t* name;
    Auth auth;
    Target target;
    // Compared with whether ErrorMessage() is empty, so it covers failures of any sort: refused
    // input, wrong token or no connection.
    bool succeeds;
    const wchar_t* result; // the object key a success carries; null for policies
};

// The position of an entry is its number for --kind and its place in the rotation, so inserting
// one renumbers those after it. An unknown md5 counts as a success with an empty key, hence L""
// and not null: Check compares the result with this pointer for each key request that should
// succeed.
const Case kCases[] = {
    {"key stored", false, L"0123456789abcdef0123456789abcdef", nullptr, Auth::Right, Target::Service, true,
     L"objects/0123456789abcdef0123456789abcdef"},
    {"key unknown", false, L"fedcba9876543210fedcba9876543210", nullptr, Auth::Right, Target::Service, true, L""},
    {"policy", true, L"fedcba9876543210fedcba9876543210", L"part.bin", Auth::Right, Target::Service, true, nullptr},
    {"key invalid md5", false, L"not-an-md5", nullptr, Auth::Right, Target::Service, false, nullptr},
    {"policy invalid md5", true, L"xyz", L"part.bin", Auth::Right, Target::Service, false, nullptr},
    {"policy empty name", true, L"fedcba9876543210fedcba9876543210", L"", Auth::Right, Target::Service, false, nullptr},
    {"key wrong token", false, L"fedcba9876543210fedcba9876543210", nullptr, Auth::Wrong, Target::Service, false,
     nullptr},
    {"policy wrong token", true, L"fedcba9876543210fedcba9876543210", L"part.bin", Auth::Wrong, Target::Service, false,
     nullptr},
    {"key signed out", false, L"fedcba9876543210fedcba9876543210", nullptr, Auth::None, Target::Service, false,
     nullptr},
    {"key closed port", false, L"fedcba9876543210fedcba9876543210", nullptr, Auth::Right, Target::ClosedPort, false,
     nullptr},
    {"policy closed port", true, L"fedcba9876543210fedcba9876543210", L"part.bin", Auth::Right, Target::ClosedPort,
     false, nullptr},
};
// Also the size of m_firstUnexpected and the upper bound of --kind, so a new entry in the table
// needs no other change.
constexpr int kCaseCount = int(sizeof(kCases) / sizeof(kCases[0]));

// The second field of statm is the resident set in pages, so it is scaled by the page size and
// given in units of 10^6 bytes: 5000 pages of 4096 bytes read as 20.48. An unreadable or short
// file gives -1.
double ResidentMB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() < 2 ? -1 : fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// A loopback port nothing listens on: bound once, then released.
int ClosedPort()
{
    QTcpServer server;
    // Port 0 lets the system choose a free port; 0 is also what the caller gets when listening
    // fails.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    // Read before close(), because a server that is not listening reports port 0.
    const int port = server.serverPort();
    server.close();
    return port;
}

// UserService holds one sign-in for the whole process, so a call here affects whichever request is
// issued next, on any client. Issue therefore sets it just before a request and puts the right
// token back afterwards.
void SetAuth(Auth auth)
{
    if (auth == Auth::None)
        UserService::SignOut();
    else
        UserService::SignIn(kUser, auth == Auth::Right ? kToken : kWrongToken);
}

// Keeps a window of requests open from the event loop. Run starts the loop and queues the first
// Fill; Fill issues up to the limit; each first finish goes through OnFinished, which checks the
// reply, frees its slot and calls Fill again, until the last one ends the loop. Report then judges
// the totals, so it belongs after Run. The counters are plain integers, so the callbacks must stay
// on the thread that runs the loop.
class Soak {
public:
    // Each client has its own network access manager, and so its own six
    // connections to the service: the requests are spread over them.
    Soak(int requests, int inFlight, int baselineAt, const std::string& serviceBase, int closedPort, int clients)
        : m_requests(requests), m_inFlightLimit(inFlight), m_baselineAt(baselineAt), m_emissions(requests, 0)
    {
        // The endpoint is a global setting, and the split between the two kinds of client rests on
        // each one keeping the value in force when it was built. The service clients therefore
        // come first, and the setting moves to the closed port just for the last one.
        EnvService::SetPyloApiEndPoint(QString::fromStdString(serviceBase).toStdWString());
        for (int i = 0; i < clients; ++i)
            m_service.push_back(std::make_unique<PyloStoreClient>());
        EnvService::SetPyloApiEndPoint(QStringLiteral("http://127.0.0.1:%1/api").arg(closedPort).toStdWString());
        m_closed = std::make_unique<PyloStoreClient>();
    }

    void Run()
    {
        m_clock.start();
        m_lastProgress.start();
        QTimer watchdog;
        QObject::connect(&watchdog, &QTimer::timeout, [this] {
            // Measured from the last finished reply, not from the start, so a long run is fine as
            // long as it moves. The limit is four times the 30 s request timeout that main sets.
            if (m_lastProgress.elapsed() > 120000) {
                std::fprintf(stderr, "pylo-soak: no reply finished for 120 s; giving up\n");
                QCoreApplication::exit(1);
            }
        });
        watchdog.start(1000);
        // Queued so that it runs inside exec(): Fill may call exit(), which has no effect before
        // the loop is running.
        QTimer::singleShot(0, [this] { Fill(); });
        // Fill leaves the loop with 0 once all requests have finished, the watchdog with 1.
        m_stalled = QCoreApplication::exec() != 0;
        m_seconds = double(m_clock.elapsed()) / 1000.0;
        // The replies handed back with deleteLater are gone before the last reading.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        m_endRss = ResidentMB();
    }

    // Prints the report; true when every invariant held.
    bool Report(double maxGrowthMB) const
    {
        int once = 0, twice = 0, never = 0;
        // The conditional picks one of the three counters and the increment applies to that one;
        // two or more emissions land in twice.
        for (const int n : m_emissions)
            (n == 1 ? once : n == 0 ? never : twice)++;
        std::printf("pylo-soak: %d requests (%s), at most %d in flight\n", m_requests,
                    m_onlyKind >= 0 ? kCases[m_onlyKind].label : "all kinds in turn", m_inFlightLimit);
        std::printf("  finished exactly once: %d; never: %d; more than once: %d; finished inside the call: %d\n", once,
                    never, twice, m_finishedInCall);
        // Succeeded and failed count what happened, not whether it was right. Three of the eleven
        // kinds should succeed, so 110 requests in turn should show 30 succeeded, 80 failed and 0
        // unexpected.
        std::printf("  succeeded: %d, failed: %d, unexpected outcomes: %d\n", m_succeeded, m_failed, m_unexpected);
        // Prints nothing while there are no unexpected outcomes; otherwise one line for each kind
        // concerned, with the first reason seen.
        for (int i = 0; i < kCaseCount && m_unexpected; ++i) {
            if (!m_firstUnexpected[i].empty())
                std::printf("    %s: %s\n", kCases[i].label, m_firstUnexpected[i].c_str());
        }
        std::printf("  RSS after %d: %.1f MB; at the end: %.1f MB; growth: %.1f MB", m_baselineAt, m_baselineRss,
                    m_endRss, m_endRss - m_baselineRss);
        if (maxGrowthMB >= 0)
            std::printf(" (bound %.1f MB)", maxGrowthMB);
        std::printf("\n  %.1f s, %.0f requests/s\n", m_seconds, m_seconds > 0 ? m_requests / m_seconds : 0.0);

        // Comparing once with the total rules out both lost and repeated signals, as either leaves
        // it short. A reply already finished when the call returns also fails the run, even if its
        // outcome was right.
        bool ok = !m_stalled && once == m_requests && m_unexpected == 0 && m_finishedInCall == 0;
        // A negative bound means growth is reported but not judged. With a bound of 5, going from
        // 40 to 46.5 MB fails, while growth of exactly 5 passes.
        if (maxGrowthMB >= 0 && m_endRss - m_baselineRss > maxGrowthMB) {
            std::printf("  FAIL: resident memory grew by more than %.1f MB\n", maxGrowthMB);
            ok = false;
        }
        std::printf("  %s\n", ok ? "OK" : "FAIL");
        return ok;
    }

    // Only this kind of request, for looking into one; -1: all kinds in turn.
    void OnlyKind(int kind) { m_onlyKind = kind; }

private:
    // Issue and Check both work the kind out from the index, so it need not travel with the reply.
    // In turn, request 25 is kind 3, as 25 = 2 * 11 + 3.
    int Kind(int index) const { return m_onlyKind >= 0 ? m_onlyKind : index % kCaseCount; }

    void Fill()
    {
        // With 3 requests and a limit of 2, the first call issues 0 and 1, the first finish issues
        // 2, and later calls find nothing left to issue.
        while (m_inFlight < m_inFlightLimit && m_issued < m_requests)
            Issue(m_issued++);
        // Tests finished, not issued: the last requests are still in flight when issuing stops.
        if (m_finished == m_requests)
            QCoreApplication::exit(0);
    }

    void Issue(int index)
    {
        const Case& c = kCases[Kind(index)];
        // Spread by index over the service clients. Their number is at most 8 and so shares no
        // factor with the 11 kinds; in a long enough run in turn, each kind aimed at the service
        // passes through each of these clients.
        const PyloStoreClient& client =
            c.target == Target::Service ? *m_service[size_t(index) % m_service.size()] : *m_closed;
        SetAuth(c.auth);
        CustomReplyBase* reply = nullptr;
        if (c.policy)
            reply = client.GetUploadPolicy(c.md5, c.name);
        else
            reply = client.GetObjectKey(c.md5);
        // Restored at once, so the wrong or absent sign-in covers this one call. The failing kinds
        // thus depend on the call taking its credentials before it returns.
        SetAuth(Auth::Right);
        ++m_inFlight;
        // Looked at before connecting: a reply that finished inside the call would have emitted
        // its signal with nobody listening, and would otherwise show up just as one that never
        // finished.
        if (reply->IsFinished())
            ++m_finishedInCall;
        // With the reply as context object, the connection goes away when the reply is destroyed.
        QObject::connect(reply, &CustomReplyBase::finished, reply, [this, reply, index] { OnFinished(reply, index); });
    }

    void OnFinished(CustomReplyBase* reply, int index)
    {
        // A repeated signal must not lower m_inFlight or raise m_finished again, or the window
        // would widen and the run end early.
        if (++m_emissions[index] > 1)
            return; // counted; the first emission already handled it
        Check(reply, index);
        // Deferred because this runs inside the reply's own signal; Check has to read the result
        // before this.
        reply->deleteLater();
        --m_inFlight;
        ++m_finished;
        m_lastProgress.restart();
        // Holds for one reply at most, since m_finished rises by one at a time and repeated
        // signals do not reach this line.
        if (m_finished == m_baselineAt) {
            // Queued deletions first, so the reading holds only what stays.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            m_baselineRss = ResidentMB();
        }
        Fill();
    }

    void Check(CustomReplyBase* reply, int index)
    {
        const int kind = Kind(index);
        const Case& c = kCases[kind];
        // An empty message stands for success. A mismatch is reported in either direction: an
        // expected success with a message gives "failed: ..." and an expected failure without one
        // gives "succeeded".
        const std::wstring error = reply->ErrorMessage();
        std::string why;
        if (!reply->IsFinished())
            why = "finished() before IsFinished()";
        else if (c.succeeds != error.empty())
            why = c.succeeds ? "failed: " + QString::fromStdWString(error).toStdString() : "succeeded";
        else if (c.succeeds && c.policy) {
            // The cast is unchecked and relies on Issue having called GetUploadPolicy for this
            // same kind; the key branch relies on GetObjectKey in the same way.
            const auto& policy = static_cast<CustomReply<std::shared_ptr<PyloUploadPolicy>>*>(reply)->Result();
            if (!policy || policy->GetFormParameters().size() != 6)
                why = "no complete policy";
        } else if (c.succeeds && static_cast<CustomReply<std::wstring>*>(reply)->Result() != c.result) {
            why = "wrong key";
        }
        error.empty() ? ++m_succeeded : ++m_failed;
        if (!why.empty()) {
            ++m_unexpected;
            if (m_firstUnexpected[kind].empty())
                m_firstUnexpected[kind] = why;
        }
    }

    const int m_requests;
    const int m_inFlightLimit;
    const int m_baselineAt;
    std::vector<std::unique_ptr<PyloStoreClient>> m_service;
    std::unique_ptr<PyloStoreClient> m_closed;
    // Number of finished() signals seen for each request, by its index; anything but 1 at the end
    // fails the run.
    std::vector<int> m_emissions;
    std::string m_firstUnexpected[kCaseCount];
    int m_issued = 0;
    int m_inFlight = 0;
    int m_finished = 0;
    int m_finishedInCall = 0;
    int m_succeeded = 0;
    int m_failed = 0;
    int m_unexpected = 0;
    int m_onlyKind = -1;
    bool m_stalled = false;
    double m_baselineRss = 0;
    double m_endRss = 0;
    double m_seconds = 0;
    QElapsedTimer m_clock;
    QElapsedTimer m_lastProgress;
};

// Text that is not a number, or one too large for int, clears ok, as do zero and negative values;
// the returned value is of use only when ok is true.
int PositiveOption(const QCommandLineParser& parser, const QCommandLineOption& option, bool& ok)
{
    const int value = parser.value(option).toInt(&ok);
    ok = ok && value > 0;
    return value;
}

} // namespace

// Exits with 0 when the run passed, 1 when it failed or could not be set up, and 2 for option
// values out of range.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Soak test of the asynchronous store requests."));
    parser.addHelpOption();
    const QCommandLineOption requests(QStringLiteral("requests"), QStringLiteral("Requests in all."),
                                      QStringLiteral("N"), QStringLiteral("100000"));
    const QCommandLineOption inFlight(QStringLiteral("in-flight"), QStringLiteral("Most requests at once."),
                                      QStringLiteral("M"), QStringLiteral("500"));
    const QCommandLineOption baseline(QStringLiteral("baseline"),
                                      QStringLiteral("Finished requests at the first memory reading (default: "
                                                     "10000, or a tenth of fewer requests)."),
                                      QStringLiteral("N"));
    const QCommandLineOption maxGrowth(QStringLiteral("max-growth-mb"),
                                       QStringLiteral("Fail when resident memory grows more from the first reading."),
                                       QStringLiteral("MB"));
    const QCommandLineOption clients(QStringLiteral("clients"),
                                     QStringLiteral("Store clients the requests are spread over."), QStringLiteral("C"),
                                     QStringLiteral("4"));
    const QCommandLineOption kind(QStringLiteral("kind"), QStringLiteral("Only the kind of request numbered K."),
                                  QStringLiteral("K"));
    parser.addOptions({requests, inFlight, baseline, maxGrowth, clients, kind});
    parser.process(app);

    // PositiveOption overwrites its flag on each call, so each option needs its own if all are to
    // be tested together.
    bool ok = false, ok2 = false;
    const int n = PositiveOption(parser, requests, ok);
    const int m = PositiveOption(parser, inFlight, ok2);
    bool ok3 = false;
    const int clientCount = PositiveOption(parser, clients, ok3);
    if (!ok || !ok2 || !ok3 || clientCount > 8) {
        std::fprintf(stderr, "pylo-soak: --requests, --in-flight and --clients (at most 8) must be positive numbers\n");
        return 2;
    }
    // The warm-up before the first reading: 10000 for 100000 requests or more, 500 for 5000. For
    // fewer than 10 the division gives 0, which the finished count never equals when it is
    // compared, so it is raised to 1.
    int baselineAt = n >= 100000 ? 10000 : std::max(1, n / 10);
    if (parser.isSet(baseline)) {
        baselineAt = PositiveOption(parser, baseline, ok);
        // A baseline beyond the last request would never be reached, leaving the first reading at
        // 0.
        if (!ok || baselineAt > n) {
            std::fprintf(stderr, "pylo-soak: --baseline must be from 1 to --requests\n");
            return 2;
        }
    }
    double maxGrowthMB = -1;
    if (parser.isSet(maxGrowth)) {
        maxGrowthMB = parser.value(maxGrowth).toDouble(&ok);
        if (!ok || maxGrowthMB < 0) {
            std::fprintf(stderr, "pylo-soak: --max-growth-mb must be a non-negative number\n");
            return 2;
        }
    }

    // The library logs every request; counted, not printed, so the output stays a report.
    int onlyKind = -1;
    if (parser.isSet(kind)) {
        onlyKind = parser.value(kind).toInt(&ok);
        if (!ok || onlyKind < 0 || onlyKind >= kCaseCount) {
            std::fprintf(stderr, "pylo-soak: --kind must be from 0 to %d\n", kCaseCount - 1);
            return 2;
        }
    }

    std::atomic<long> records{0};
    IOrqLogger::SetLevel(LogLevel::Info);
    IOrqLogger::SetSink([&records](LogLevel, const OrqLogObject&) { ++records; });
    // A lost request shows as a stall long before this, but it still ends.
    CustomReplyBase::SetDefaultTimeout(30000);

    std::atomic<long> serviceLines{0}; // outlives the service that counts into it
    test::InProcessService service;
    if (!QDir().mkpath(service.DataDir() + QStringLiteral("/objects"))) {
        std::fprintf(stderr, "pylo-soak: cannot create a data directory\n");
        return 1;
    }
    QFile stored(service.ObjectPath(QLatin1String(kStoredMd5)));
    // 6 is the length of "stored", so a short write is caught too.
    if (!stored.open(QIODevice::WriteOnly) || stored.write("stored") != 6) {
        std::fprintf(stderr, "pylo-soak: cannot write the stored object\n");
        return 1;
    }
    stored.close();

    std::string error;
    // The service expects the same kToken that Auth::Right signs in with. The worker count follows
    // from the clients: the default 4 give 6 * 4 + 8 = 32 threads, the most allowed, 8, give 56.
    const bool started = service.Start(
        QString::fromWCharArray(kToken).toStdString(),
        [&](storeservice::StoreServerConfig& config) {
            config.secretKey = "soak-secret-key";
            // A keep-alive connection holds a worker: room for every client's six.
            config.workerThreads = 6 * clientCount + 8;
            config.log = [&serviceLines](const std::string&) { ++serviceLines; };
        },
        &error);
    if (!started) {
        std::fprintf(stderr, "pylo-soak: the store service did not start: %s\n", error.c_str());
        return 1;
    }

    bool passed = false;
    {
        // The closed port is looked for while the service already holds its own, so the two cannot
        // be the same. The enclosing block destroys the clients before the service is stopped.
        Soak soak(n, m, baselineAt, service.BaseUrl(), ClosedPort(), clientCount);
        soak.OnlyKind(onlyKind);
        soak.Run();
        passed = soak.Report(maxGrowthMB);
    }
    std::printf("  log records: %ld; service log lines: %ld\n", records.load(), serviceLines.load());
    // The sink refers to the local counter records, so it is removed before that goes out of
    // scope.
    IOrqLogger::SetSink(nullptr);
    service.Stop();
    return passed ? 0 : 1;
}
