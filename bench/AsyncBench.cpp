// Asynchronous requests on loopback: PyloStoreClient against a bare
// QNetworkAccessManager loop sending the same requests to the same in-process
// store service and parsing the same answers.
//
//   zentorq-bench-async [--requests N]

#include "BenchSupport.h"
#include "PyloStoreService/InProcessService.h"

#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace zentorq;
using namespace zentorq::bench;

namespace {

enum class Endpoint { ObjectKey, Policy };

// Results of one Drive call, or of several added up. The seconds are wall time for the whole call,
// not the sum of the latencies, which overlap when several requests are open.
struct Outcome {
    double seconds = 0;
    // One entry per finished request, failed ones included; main uses its size as the request
    // count for the rate.
    std::vector<double> latencyMs;
    int errors = 0;

    // Latencies are pooled, not averaged, so percentiles taken later cover the requests of all
    // blocks together.
    void Add(const Outcome& other)
    {
        seconds += other.seconds;
        latencyMs.insert(latencyMs.end(), other.latencyMs.begin(), other.latencyMs.end());
        errors += other.errors;
    }
};

// Runs `count` requests keeping `inFlight` of them open; start(i, done) sends
// request i and calls done(ok) once its answer has been read.
Outcome Drive(int count, int inFlight, int first, const std::function<void(int, std::function<void(bool)>)>& start)
{
    Outcome outcome;
    outcome.latencyMs.reserve(std::size_t(count));
    QEventLoop loop;
    QElapsedTimer clock;
    int issued = 0, finished = 0;
    // Refers to itself so that a finished request can start the next one. The references into this
    // frame hold because the loop below runs until the last answer is in.
    std::function<void()> next = [&] {
        const int i = issued++;
        const qint64 begin = clock.nsecsElapsed();
        // The start time is captured by value, since each open request needs its own. Adding first
        // gives successive blocks different request numbers.
        start(first + i, [&, begin](bool ok) {
            outcome.latencyMs.push_back(double(clock.nsecsElapsed() - begin) / 1e6);
            if (!ok)
                ++outcome.errors;
            // With count 10 and 6 in flight, answers 1 to 4 each start another request, answers 5
            // to 9 start nothing, and the tenth ends the loop.
            if (++finished == count)
                loop.quit();
            else if (issued < count)
                next();
        });
    };
    // Must start before the first request, which reads the clock for its begin time.
    clock.start();
    // Opens the initial window, capped so that a short block does not send more than count
    // requests.
    for (int k = 0; k < std::min(inFlight, count); ++k)
        next();
    // done has to arrive from this loop, not from inside start: a quit before exec has no effect,
    // and the wait would not end. For the same reason count must be at least 1.
    loop.exec();
    outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
    return outcome;
}

// The library's side of the comparison. The client lives as long as the object, so what the
// warm-up run sets up is still there for the measured ones.
class Library {
public:
    Outcome Run(Endpoint endpoint, int count, int inFlight, int first)
    {
        return Drive(count, inFlight, first, [&](int i, const std::function<void(bool)>& done) {
            if (endpoint == Endpoint::ObjectKey) {
                CustomReply<std::wstring>* reply = m_client.GetObjectKey(Md5Of(i));
                QObject::connect(reply, &CustomReplyBase::finished, reply, [reply, done] {
                    // The outcome is read before done, which may send the next request from within
                    // this slot. deleteLater puts off the deletion until control is back in the
                    // event loop, as the reply is still emitting its signal.
                    const bool ok = reply->ErrorMessage().empty();
                    reply->deleteLater();
                    done(ok);
                });
            } else {
                CustomReply<std::shared_ptr<PyloUploadPolicy>>* reply = m_client.GetUploadPolicy(Md5Of(i), NameOf(i));
                QObject::connect(reply, &CustomReplyBase::finished, reply, [reply, done] {
                    // An empty error text is not enough here: the policy pointer must be set as
                    // well.
                    const bool ok = reply->ErrorMessage().empty() && reply->Result();
                    reply->deleteLater();
                    done(ok);
                });
            }
        });
    }

private:
    PyloStoreClient m_client;
};

// What an application would write with Qt alone: the same URL, headers and
// body, the same fields read from the answer.
class Bare {
public:
    explicit Bare(const std::string& base) : m_base(QString::fromStdString(base)) {}

    Outcome Run(Endpoint endpoint, int count, int inFlight, int first)
    {
        return Drive(count, inFlight, first, [&](int i, const std::function<void(bool)>& done) {
            QNetworkReply* reply = nullptr;
            if (endpoint == Endpoint::ObjectKey) {
                const QString url = m_base + QStringLiteral("/stores/object_key?md5=") +
                                    QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdWString(Md5Of(i))));
                QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
                request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArray(kToken));
                reply = m_manager.get(request);
                QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
                    std::wstring error;
                    bool ok = reply->error() == QNetworkReply::NoError;
                    if (ok) {
                        // The key itself goes unused; parsing it is part of the measured work, and
                        // the error text alone decides success.
                        const std::wstring key = RawObjectKey(reply->readAll(), error);
                        ok = error.empty();
                    }
                    reply->deleteLater();
                    done(ok);
                });
            } else {
                QNetworkRequest request(QUrl(m_base + QStringLiteral("/stores/post_policy"), QUrl::TolerantMode));
                request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
                request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArray(kToken));
                const QJsonObject body{{QStringLiteral("md5"), QString::fromStdWString(Md5Of(i))},
                                       {QStringLiteral("name"), QString::fromStdWString(NameOf(i))}};
                reply = m_manager.post(request, QJsonDocument(body).toJson());
                QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
                    std::wstring error;
                    bool ok = reply->error() == QNetworkReply::NoError;
                    // Body parsing happens before done, so its time counts towards the latency, as
                    // on the library's side.
                    if (ok)
                        ok = RawUploadPolicy(reply->readAll(), error) != nullptr;
                    reply->deleteLater();
                    done(ok);
                });
            }
        });
    }

private:
    QString m_base;
    // One manager for all runs, so that connections kept alive by the warm-up are used again.
    QNetworkAccessManager m_manager;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int requests = 20000;
    for (int i = 1; i < argc; ++i) {
        // Text that is not a number becomes 0 in atoi and is raised to 2, so a cell never ends up
        // without latencies to divide or rank.
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc)
            requests = std::max(2, std::atoi(argv[++i]));
    }
    DiscardLogs();
    // Declared before both clients and so destroyed after them: the service outlives whatever
    // still holds a connection to it.
    test::InProcessService service;
    StartBenchService(service);
    Library library;
    Bare bare(service.BaseUrl());

    // Connections open and code paths warm before anything is counted.
    for (const Endpoint e : {Endpoint::ObjectKey, Endpoint::Policy}) {
        bare.Run(e, 600, 6, 0);
        library.Run(e, 600, 6, 0);
    }

    MarkdownTable table({"request", "in flight", "req/s (library)", "req/s (bare)", "ratio", "p50 ms (library)",
                         "p50 ms (bare)", "p99 ms (library)", "p99 ms (bare)", "p99 ratio", "errors", "target"});
    bool allMet = true;
    for (const Endpoint e : {Endpoint::ObjectKey, Endpoint::Policy}) {
        // QNetworkAccessManager opens at most six HTTP/1.1 connections to a host. At 100 in flight
        // most of the bare loop's requests wait in its queue, and that wait is part of their
        // latency.
        for (const int inFlight : {1, 6, 100}) {
            // Blocks in turn, A B B A ..., so a busy machine's drift falls on both columns.
            const int block = std::max(inFlight * 10, requests / 10);
            Outcome lib, raw;
            // By default 20,000 requests make ten blocks of 2,000. With --requests 500 and 100 in
            // flight the block size is 1,000, so a single block of 500 runs, bare side first.
            for (int first = 0, b = 0; first < requests; first += block, ++b) {
                // The last block may be shorter. Both sides get the same n and first, and so send
                // the same requests.
                const int n = std::min(block, requests - first);
                if (b % 2 == 0) {
                    raw.Add(bare.Run(e, n, inFlight, first));
                    lib.Add(library.Run(e, n, inFlight, first));
                } else {
                    lib.Add(library.Run(e, n, inFlight, first));
                    raw.Add(bare.Run(e, n, inFlight, first));
                }
            }
            // Pooled count over summed wall time: 20,000 requests in 4 seconds make 5,000 per
            // second.
            const double libRate = double(lib.latencyMs.size()) / lib.seconds;
            const double rawRate = double(raw.latencyMs.size()) / raw.seconds;
            const double libP99 = Percentile(lib.latencyMs, 0.99), rawP99 = Percentile(raw.latencyMs, 0.99);
            const double rateRatio = libRate / rawRate, p99Ratio = libP99 / rawP99;
            // An error in either column misses the target, since a failed request can finish early
            // and flatter the figures.
            const bool met = rateRatio >= 0.95 && p99Ratio <= 1.1 && lib.errors == 0 && raw.errors == 0;
            allMet = allMet && met;
            std::string why;
            // Repeats the limits used for met, one by one, so that several reasons can be listed
            // together. The limits also appear in the printed heading; change them in all these
            // places.
            if (rateRatio < 0.95)
                why += "rate " + Fixed(rateRatio, 3) + " < 0.95";
            if (p99Ratio > 1.1)
                why += std::string(why.empty() ? "" : ", ") + "p99 " + Fixed(p99Ratio, 2) + "x > 1.1x";
            if (lib.errors || raw.errors)
                why += std::string(why.empty() ? "" : ", ") + "errors";
            table.Add({e == Endpoint::ObjectKey ? "`GET /stores/object_key`" : "`POST /stores/post_policy`",
                       std::to_string(inFlight), Grouped(libRate), Grouped(rawRate), Fixed(rateRatio, 3),
                       Fixed(Percentile(lib.latencyMs, 0.5), 3), Fixed(Percentile(raw.latencyMs, 0.5), 3),
                       Fixed(libP99, 3), Fixed(rawP99, 3), Fixed(p99Ratio, 2) + "x",
                       std::to_string(lib.errors) + " / " + std::to_string(raw.errors), Verdict(met, why)});
            // Progress goes to standard error, so redirected standard output holds just the
            // report.
            std::fprintf(stderr, "async: %s, %d in flight done\n", e == Endpoint::ObjectKey ? "object key" : "policy",
                         inFlight);
        }
    }
    std::printf(
        "### Asynchronous requests on loopback: `PyloStoreClient` vs a bare `QNetworkAccessManager` loop\n\n"
        "%d requests per cell and column; targets: ratio ≥ 0.95, p99 ratio ≤ 1.1x; errors library / bare.\n\n%s\n",
        requests, table.Text().c_str());
    // A missed target is reported in the table; it does not fail the run.
    static_cast<void>(allMet);
    return 0;
}
