// Qt's POST latency on a reused connection: QNetworkAccessManager sends the
// policy request one at a time (so every request after the first rides one
// keep-alive connection) to a pylo-store-service process. A server whose
// delayed ACK holds the body segment shows ~40 ms a POST. GETs of object_key
// on the same connection are the reference. --baseline runs another service
// binary beside it (e.g. an older version), columns in alternating blocks
// (A B B A ...), so before and after come from one run.
//
//   zentorq-bench-post-latency [--service BIN] [--baseline BIN] [--requests N]

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zentorq::bench;

namespace {

// Limits one wait for output, not the whole start: Start() grants the full 20 s again after each
// chunk that does not yet complete a line.
constexpr int kStartLimitMs = 20000;
// A request still open after this long is aborted and counted as an error, so a stalled server
// cannot hang the run.
constexpr int kRequestLimitMs = 5000;
constexpr int kMaxRequests = 100000;

// One pylo-store-service process on a free port with a fresh token and data dir.
class ServiceProcess {
public:
    // Not copyable, because the object owns a running child and the directory that child works in;
    // main() therefore holds it through a unique_ptr.
    ServiceProcess() = default;
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    // Returns false if the token file cannot be written or the first output line does not announce
    // an endpoint. Endpoint() is filled only after a true result.
    bool Start(const QString& program)
    {
        m_token = QStringLiteral("bench-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QFile token(m_dir.filePath(QStringLiteral("token")));
        if (!token.open(QIODevice::WriteOnly) || token.write(m_token.toUtf8() + '\n') <= 0)
            return false;
        // Closing flushes the buffered token to disk before the child is started with this file's
        // path.
        token.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A token set in the caller's shell must not reach the child, which is to work with the
        // token file written above.
        environment.remove(QStringLiteral("PYLO_STORE_TOKEN"));
        m_process.setProcessEnvironment(environment);
        m_process.setStandardErrorFile(QProcess::nullDevice()); // a log line per request
        // Port 0 lets the system choose a free port, so two services can run side by side; the
        // chosen one is learned from the output line read below.
        m_process.start(program, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                  QStringLiteral("0"), QStringLiteral("--token-file"), token.fileName(),
                                  QStringLiteral("--data-dir"), m_dir.filePath(QStringLiteral("data"))});
        // One readyRead may deliver only part of a line, hence the loop. It also ends on a timeout
        // or when the child exits; readLine() then returns what there is, and the prefix check
        // below rejects it.
        while (!m_process.canReadLine() && m_process.waitForReadyRead(kStartLimitMs)) {
        }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        const QString prefix = QStringLiteral(" listening on ");
        const int at = line.indexOf(prefix);
        if (at < 0)
            return false;
        m_endpoint = line.mid(at + prefix.size());
        return true;
    }

    // Asks the child to end, waits up to 10 s, then kills it. The second wait reaps a killed child
    // and returns at once for one already gone. This runs before the members are destroyed, so the
    // data directory is not removed under a live service.
    ~ServiceProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    QString Endpoint() const { return m_endpoint; }
    QByteArray Token() const { return m_token.toUtf8(); }

private:
    // Declared before m_process and so destroyed after it.
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_endpoint;
    QString m_token;
};

enum class Kind { Post, Get };

// One column: its own manager, so its one connection stays its own.
class Column {
public:
    // Keeps only a reference: the service must outlive the column and must have been started,
    // since endpoint and token are read anew for each request.
    explicit Column(ServiceProcess& service) : m_service(service) {}

    // Milliseconds of one request, or a negative value for a failure.
    double Once(Kind kind, int i)
    {
        char md5[40];
        // Spreads the index over 32 bits, zero-padded to 32 hex digits: i = 1 gives ...9e3779b1, i
        // = 2 wraps modulo 2^32 to ...3c6ef362. The multiplier is odd, so different indexes give
        // different values, and both columns ask for the same ones.
        std::snprintf(md5, sizeof md5, "%032x", unsigned(i) * 2654435761u);
        QNetworkReply* reply = nullptr;
        QElapsedTimer clock;
        // Started before the request is built, so JSON and header work on the client counts as
        // latency.
        clock.start();
        if (kind == Kind::Post) {
            QNetworkRequest request(QUrl(m_service.Endpoint() + QStringLiteral("/stores/post_policy")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            request.setRawHeader(QByteArrayLiteral("Authorization"), m_service.Token());
            const QJsonObject body{{QStringLiteral("md5"), QString::fromLatin1(md5)},
                                   {QStringLiteral("name"), QStringLiteral("drawing-%1.dwg").arg(i)}};
            reply = m_manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        } else {
            QNetworkRequest request(
                QUrl(m_service.Endpoint() + QStringLiteral("/stores/object_key?md5=") + QString::fromLatin1(md5)));
            request.setRawHeader(QByteArrayLiteral("Authorization"), m_service.Token());
            reply = m_manager.get(request);
        }
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The loop is the timer's context object, so a timer still pending when Once() returns is
        // dropped with it and cannot fire into a later request.
        QTimer::singleShot(kRequestLimitMs, &loop, &QEventLoop::quit);
        // A reply that has already finished will not emit the signal again; entering the loop then
        // would wait out the whole limit.
        if (!reply->isFinished())
            loop.exec();
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        // No network error is not enough: the body must also contain the quoted word, otherwise
        // the request counts as failed.
        const bool ok =
            reply->isFinished() && reply->error() == QNetworkReply::NoError && reply->readAll().contains("\"success\"");
        if (!reply->isFinished())
            reply->abort();
        // The deletion happens in a later event loop, normally the one the next Once() runs, and
        // so outside this measurement.
        reply->deleteLater();
        return ok ? ms : -1;
    }

private:
    ServiceProcess& m_service;
    QNetworkAccessManager m_manager;
};

// Failures are only counted, so the percentiles, mean and maximum describe successful requests
// alone.
struct Samples {
    std::vector<double> ms;
    int errors = 0;
    void Add(double value)
    {
        if (value < 0)
            ++errors;
        else
            ms.push_back(value);
    }
};

int Usage()
{
    std::fprintf(stderr, "usage: zentorq-bench-post-latency [--service BIN] [--baseline BIN] [--requests N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString program = QStringLiteral(PYLO_STORE_SERVICE_BINARY);
    QString baseline;
    int requests = 200;
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails all three tests below and ends in the usage
        // text, like an unknown option.
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--service") && hasValue)
            program = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--baseline") && hasValue)
            baseline = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--requests") && hasValue)
            requests = std::atoi(argv[++i]);
        else
            return Usage();
    }
    // atoi() returns 0 for text that is not a number, which the lower bound rejects.
    if (requests < 10 || requests > kMaxRequests)
        return Usage();

    struct Mode {
        std::string name;
        QString program;
    };
    std::vector<Mode> modes{{"service", program}};
    if (!baseline.isEmpty())
        modes.push_back({"baseline", baseline});

    // Declared before the columns, so it is destroyed after them. The pointers keep each service
    // at a fixed address while the vector grows, which the references inside the columns need.
    std::vector<std::unique_ptr<ServiceProcess>> services;
    std::vector<std::unique_ptr<Column>> columns;
    for (const Mode& mode : modes) {
        services.push_back(std::make_unique<ServiceProcess>());
        if (!services.back()->Start(mode.program)) {
            std::fprintf(stderr, "zentorq-bench-post-latency: %s did not start (%s)\n", qPrintable(mode.program),
                         mode.name.c_str());
            return 1;
        }
        columns.push_back(std::make_unique<Column>(*services.back()));
    }

    MarkdownTable table({"request (one at a time, one connection)", "column", "requests", "p50 ms", "mean ms", "p99 ms",
                         "max ms", "errors"});
    for (const Kind kind : {Kind::Post, Kind::Get}) {
        std::vector<Samples> samples(columns.size());
        for (auto& column : columns) {
            for (int i = 0; i < 3; ++i) // opens the connection; not counted
                column->Once(kind, i);
        }
        // A tenth of the requests, but at least 10: 200 requests make ten blocks of 20, 50 make
        // five of 10. The last block is cut short if the division leaves a rest.
        const int block = std::max(10, requests / 10);
        for (int first = 0, b = 0; first < requests; first += block, ++b) {
            for (std::size_t k = 0; k < columns.size(); ++k) {
                // Even blocks run the columns forwards, odd ones backwards. With two columns, b =
                // 0 gives 0, 1 and b = 1 gives 1, 0, so a slow drift of the machine falls on both
                // alike.
                const std::size_t c = b % 2 == 0 ? k : columns.size() - 1 - k;
                for (int i = first; i < std::min(requests, first + block); ++i)
                    samples[c].Add(columns[c]->Once(kind, i));
            }
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::vector<double>& ms = samples[c].ms;
            double sum = 0, max = 0;
            for (const double v : ms) {
                sum += v;
                max = std::max(max, v);
            }
            // The requests cell is the number of successes; with none, the figures are printed as
            // 0 instead of taking a percentile of nothing.
            table.Add({kind == Kind::Post ? "`POST /api/stores/post_policy`" : "`GET /api/stores/object_key`",
                       modes[c].name, std::to_string(ms.size()), Fixed(ms.empty() ? 0 : Percentile(ms, 0.5), 3),
                       Fixed(ms.empty() ? 0 : sum / double(ms.size()), 3),
                       Fixed(ms.empty() ? 0 : Percentile(ms, 0.99), 3), Fixed(max, 3),
                       std::to_string(samples[c].errors)});
        }
    }
    std::printf("### Qt requests on a reused connection: `QNetworkAccessManager` against `%s`\n\n"
                "%d requests per row, one at a time; service `%s`%s%s%s.\n\n%s\n",
                qPrintable(QFileInfo(program).fileName()), requests, qPrintable(program),
                baseline.isEmpty() ? "" : ", baseline `", qPrintable(baseline), baseline.isEmpty() ? "" : "`",
                table.Text().c_str());
    return 0;
}
