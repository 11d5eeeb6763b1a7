#include "PyloStoreService/StoreServer.h"

#include "PyloStoreService/HttpFrontEnd.h"
#include "PyloStoreService/ServiceContext.h"
#include "PyloStoreService/BuiltInStorage.h"
#include "PyloStoreService/DataDir.h"
#include "PyloStoreService/ObjectScrub.h"
#include "PyloStoreService/S3ObjectProbe.h"
#include "PyloStoreService/ServiceMetrics.h"
#include "PyloStoreService/StorageReadiness.h"
#include "PyloStoreService/StoresApi.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zentorq::storeservice {

namespace {

// Room for the form fields (64 of 64 KiB at most) and multipart framing around the largest file.
constexpr std::uint64_t kFormOverhead = 5 * 1024 * 1024;
constexpr int kMaxThreads = 64;
constexpr size_t kMinTokenBytes = 16;
// After the grace time, how long closed connections get to wind down.
constexpr std::chrono::seconds kCloseTime{2};
// Rounds of running what a stopped service still has queued (see Stop).
constexpr int kDrainRounds = 100;

// Draws from the operating system's generator, so the key cannot be worked out from earlier output
// or a seed.
std::string RandomSecret()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string secret(40, ' ');
    // sizeof counts the terminating zero, so 63 - 1 = 62, and bounded(62) gives an index from 0 to
    // 61.
    for (char& c : secret)
        c = alphabet[QRandomGenerator::system()->bounded(static_cast<int>(sizeof(alphabet) - 1))];
    return secret;
}

// Turns "api/" into "/api" and "/" into an empty string. Route and IsStoresPath append "/stores/"
// directly, so a slash left at the end would keep their paths from matching.
std::string NormalisedBasePath(std::string path)
{
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty() && path.front() != '/')
        path.insert(path.begin(), '/');
    return path;
}

std::string UrlHost(const std::string& address)
{
    return address.find(':') != std::string::npos && address.front() != '[' ? '[' + address + ']' : address;
}

// A configuration the service cannot serve is refused before anything is made; what it leaves
// to the service (the secret key, the base path's form) is settled here.
std::optional<std::string> CheckConfig(StoreServerConfig& config)
{
    if (config.token.empty())
        return "no token configured";
    // The log masks every occurrence of the token; a short one would be told by the gaps it leaves.
    if (config.token.size() < kMinTokenBytes)
        return "the token is " + std::to_string(config.token.size()) + " bytes long; it needs at least " +
               std::to_string(kMinTokenBytes);
    if (config.maxSize < 0)
        return "the maximum size must not be negative";
    if (config.secretKey.empty())
        config.secretKey = RandomSecret();
    config.basePath = NormalisedBasePath(config.basePath);
    for (const std::string& peer : config.proxyProtocolFrom) {
        boost::system::error_code bad;
        boost::asio::ip::make_address(peer, bad);
        if (bad)
            return "the PROXY protocol peer " + peer + " is not an IP address";
    }
    return std::nullopt;
}

FrontEndSettings FrontEndSettingsOf(const StoreServerConfig& config, ServiceMetrics& metrics)
{
    FrontEndSettings settings;
    settings.limits.bodyLimit = static_cast<std::uint64_t>(config.maxSize) + kFormOverhead;
    settings.headerTimeout = config.headerTimeout;
    settings.bodyStallTimeout = config.bodyStallTimeout;
    settings.bodyGrace = config.bodyGrace;
    settings.minBodyRate = config.minBodyRate;
    settings.answerGrace = config.answerGrace;
    settings.minAnswerRate = config.minAnswerRate;
    settings.maxConnections = std::max<size_t>(1, config.maxConnections);
    settings.maxUnprovenPerAddress = config.maxUnprovenPerAddress;
    settings.metrics = &metrics;
    for (const std::string& peer : config.proxyProtocolFrom)
        settings.proxyPeers.push_back(boost::asio::ip::make_address(peer)); // checked by CheckConfig
    return settings;
}

// What the front end refuses on its own, told in S3's terms as the storage's refusals are.
std::string RefusalXml(unsigned status)
{
    const char* code = status == 431   ? "RequestHeaderSectionTooLarge"
                       : status == 501 ? "NotImplemented"
                       : status == 503 ? "ServiceUnavailable"
                                       : "InvalidRequest";
    return S3Error{static_cast<int>(status), code,
                   "The request was refused with HTTP status " + QByteArray::number(status) + '.'}
        .Xml();
}

} // namespace

struct StoreServer::Impl {
    ServiceContext context;
    // One context per thread: a connection's handlers all run on one thread.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    // Keeps a context's thread running while it has no connection yet.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<size_t> nextWriter{0};
    std::unique_ptr<HttpFrontEnd> frontEnd;
    std::unique_ptr<StoresApi> stores;
    std::unique_ptr<BuiltInStorage> storage;
    std::vector<std::thread> threads;
    std::unique_ptr<PeriodicScrub> scrub;
    std::unique_ptr<StorageReadiness> readiness; // with a storage endpoint only
    std::atomic<bool> draining{false};
    // The last status each quiet route answered: only a change is logged, not every balancer's check
    // or scrape.
    std::array<std::atomic<unsigned>, 4> quietStatus{};
    // Held while the service may run: the data directory is this instance's alone.
    int dataDirLock = -1;

    std::optional<std::string> Wire();
    void Unlock();
    void Run();
    std::optional<Answer> Route(const std::shared_ptr<HttpSession>& session);
    Answer Health(std::string_view path, http::verb method) const;
    Answer Metrics(http::verb method) const;
    MetricRoute RouteOf(std::string_view method, std::string_view path) const;
    void LogRequest(std::string_view method, std::string_view path, unsigned status, double ms,
                    std::optional<CutAnswer> cut);
};

namespace {

// For a load balancer and a supervisor, without a token: /healthz and /readyz answer 503 from
// Drain() on, /readyz also while the storage does not answer; /livez while the process serves.
constexpr std::array<std::string_view, 3> kHealthPaths{"/healthz", "/readyz", "/livez"};
// Prometheus' text format, without a token either.
constexpr std::string_view kMetricsPath = "/metrics";

bool IsHealthPath(std::string_view path)
{
    return std::find(kHealthPaths.begin(), kHealthPaths.end(), path) != kHealthPaths.end();
}

// The health routes' and /metrics' place among the quiet statuses; none for every other path.
std::optional<size_t> QuietRoute(std::string_view path)
{
    for (size_t i = 0; i < kHealthPaths.size(); ++i) {
        if (path == kHealthPaths[i])
            return i;
    }
    if (path == kMetricsPath)
        return kHealthPaths.size();
    return std::nullopt;
}

bool StartsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

} // namespace

std::optional<Answer> StoreServer::Impl::Route(const std::shared_ptr<HttpSession>& session)
{
    const std::string_view path = session->Path();
    if (context.config.beforeRoute)
        context.config.beforeRoute(path);
    const std::string& base = context.config.basePath;
    if (IsHealthPath(path))
        return Health(path, session->Message().method());
    if (path == kMetricsPath)
        return Metrics(session->Message().method());
    if (path.rfind(base + "/stores/", 0) == 0)
        return stores->Handle(session);
    if (path.rfind("/storage/", 0) == 0) {
        storage->Handle(session); // streams uploads and objects, so it writes its own answers
        return std::nullopt;
    }
    if (!base.empty() && path.rfind(base + '/', 0) == 0)
        return StoresApi::Refusal(404, "not_found", "no such endpoint");
    return MakeAnswer(404, "application/xml", kNoSuchKey.Xml());
}

Answer StoreServer::Impl::Health(std::string_view path, http::verb method) const
{
    if (method != http::verb::get && method != http::verb::head)
        return MakeAnswer(405, "text/plain", "GET or HEAD\n");
    if (path == "/livez")
        return MakeAnswer(200, "text/plain", "ok\n");
    if (draining)
        return MakeAnswer(503, "text/plain", "draining\n", true);
    if (path == "/readyz" && readiness) {
        if (const std::string reason = readiness->NotReadyReason(); !reason.empty())
            return MakeAnswer(503, "text/plain", reason + '\n');
    }
    return MakeAnswer(200, "text/plain", "ok\n");
}

Answer StoreServer::Impl::Metrics(http::verb method) const
{
    if (method != http::verb::get && method != http::verb::head)
        return MakeAnswer(405, "text/plain", "GET or HEAD\n");
    ServiceMetrics::Gauges gauges;
    gauges.openConnections = frontEnd ? frontEnd->OpenConnections() : 0;
    gauges.logLinesDropped = context.logWriter ? context.logWriter->Dropped() : 0;
    return MakeAnswer(200, "text/plain; version=0.0.4", context.metrics.Text(gauges, PYLO_STORE_SERVICE_VERSION));
}

// The route as Route chose it, from what the front end logs (a path of "-" when it had none).
MetricRoute StoreServer::Impl::RouteOf(std::string_view method, std::string_view path) const
{
    if (IsHealthPath(path))
        return MetricRoute::Health;
    if (path == kMetricsPath)
        return MetricRoute::Metrics;
    if (StartsWith(path, "/storage/"))
        return method == "POST"                      ? MetricRoute::StoragePost
               : method == "GET" || method == "HEAD" ? MetricRoute::StorageGet
                                                     : MetricRoute::Other;
    // Without a string made: this runs for every request.
    const std::string& base = context.config.basePath;
    constexpr std::string_view kStores = "/stores/";
    if (StartsWith(path, base) && StartsWith(path.substr(base.size()), kStores)) {
        const std::string_view endpoint = path.substr(base.size() + kStores.size());
        if (endpoint == "object_key")
            return MetricRoute::ObjectKey;
        if (endpoint == "post_policy")
            return MetricRoute::PostPolicy;
    }
    return MetricRoute::Other;
}

void StoreServer::Impl::LogRequest(std::string_view method, std::string_view path, unsigned status, double ms,
                                   std::optional<CutAnswer> cut)
{
    context.metrics.CountRequest(RouteOf(method, path), status, ms / 1000);
    if (const std::optional<size_t> route = QuietRoute(path); route && quietStatus[*route].exchange(status) == status)
        return;
    context.LogRequest(method, path, status, ms, cut);
}

// CheckStorage and StoresApi both build their probe from this, so a check made beforehand uses the
// same endpoint, credentials and time-out as the requests served later.
S3ObjectProbeSettings StorageProbeSettingsOf(const StoreServerConfig& config)
{
    S3ObjectProbeSettings settings;
    settings.endpoint = config.storageEndpoint;
    settings.bucket = config.bucket;
    settings.accessKeyId = QByteArray::fromStdString(config.accessKeyId);
    settings.secretKey = QByteArray::fromStdString(config.secretKey);
    settings.region = QByteArray::fromStdString(config.region);
    settings.timeout = config.storageTimeout;
    return settings;
}

// Makes the asynchronous probe a blocking call by running it on a context of its own, so it needs
// no started server.
bool CheckStorage(const StoreServerConfig& config, std::string* error)
{
    boost::asio::io_context io(1);
    S3ObjectProbe probe(io.get_executor(), StorageProbeSettingsOf(config));
    ProbeResult result;
    probe.CheckBucket([&result](ProbeResult r) { result = std::move(r); });
    // Blocks until the context has no work left. The callback writes to result by reference, which
    // holds because result lives past this call.
    io.run();
    if (result.outcome == ProbeResult::Outcome::Stored)
        return true;
    if (error)
        *error = result.detail;
    return false;
}

StoreServer::StoreServer(StoreServerConfig config) : m_impl(std::make_unique<Impl>())
{
    m_impl->context.config = std::move(config);
    m_impl->context.tokenMask = TokenMask(m_impl->context.config.token);
}

StoreServer::~StoreServer() { Stop(); }

// Every piece a request meets is made and bound to the port before a thread runs, so a
// failure leaves nothing running behind it.
std::optional<std::string> StoreServer::Impl::Wire()
{
    const StoreServerConfig& config = context.config;
    context.checkSettings = PolicyCheckSettings{QByteArray::fromStdString(config.bucket),
                                                QByteArray::fromStdString(config.accessKeyId),
                                                QByteArray::fromStdString(config.region),
                                                QByteArray::fromStdString(config.secretKey),
                                                config.maxSize,
                                                {}};
    for (const std::string& key : config.olderSecretKeys)
        context.checkSettings.olderSecretKeys << QByteArray::fromStdString(key);
    int threadCount =
        config.workerThreads > 0 ? config.workerThreads : static_cast<int>(std::thread::hardware_concurrency());
    threadCount = std::clamp(threadCount, 1, kMaxThreads);
    std::vector<boost::asio::io_context*> serving;
    for (int i = 0; i < threadCount; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>(1));
        serving.push_back(contexts.back().get());
    }
    stores = std::make_unique<StoresApi>(context, serving.front()->get_executor());
    if (!config.storageEndpoint.empty())
        readiness = std::make_unique<StorageReadiness>(serving.front()->get_executor(), StorageProbeSettingsOf(config),
                                                       config.readyCheckEvery);
    // An upload is hashed and written on other threads than the one parsing it.
    storage = std::make_unique<BuiltInStorage>(context, [this](const boost::asio::any_io_executor& parsing) {
        for (;;) {
            auto executor = contexts[nextWriter++ % contexts.size()]->get_executor();
            if (contexts.size() == 1 || boost::asio::any_io_executor(executor) != parsing)
                return boost::asio::any_io_executor(executor);
        }
    });
    frontEnd = std::make_unique<HttpFrontEnd>(
        serving, FrontEndSettingsOf(config, context.metrics),
        [this](const std::shared_ptr<HttpSession>& session) { return Route(session); },
        [this](std::string_view method, std::string_view path, unsigned status, double ms,
               std::optional<CutAnswer> cut) { LogRequest(method, path, status, ms, cut); },
        RefusalXml,
        [this](std::string_view method, std::string_view path, const char* what) {
            const TokenMask& token = context.tokenMask;
            context.Log("exception while serving " + LoggedPath(method, token) + ' ' + LoggedPath(path, token) + ": " +
                        LoggedPath(what, token) + "; that connection is closed");
        },
        [this](const std::string& line) { context.Log(line); });
    std::string listenError;
    if (!frontEnd->Listen(config.listenAddress, config.port, &listenError)) {
        frontEnd.reset();
        storage.reset();
        stores.reset();
        contexts.clear();
        return listenError;
    }
    context.port = frontEnd->Port();
    return std::nullopt;
}

// The threads start last, once nothing can fail any more.
void StoreServer::Impl::Run()
{
    if (!context.config.log)
        context.logWriter = std::make_unique<LogWriter>(STDERR_FILENO);
    if (readiness)
        readiness->Start(); // queued on its context, which runs from below
    for (auto& io : contexts) {
        work.push_back(boost::asio::make_work_guard(*io));
        threads.emplace_back([io = io.get(), &c = context] {
            // The last line of defence: a connection's own handlers catch what they throw.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& exception) {
                    c.Log(std::string("exception in a service thread: ") + exception.what());
                } catch (...) {
                    c.Log("exception of unknown type in a service thread");
                }
            }
        });
    }
}

void StoreServer::Impl::Unlock()
{
    if (dataDirLock >= 0)
        ::close(dataDirLock);
    dataDirLock = -1;
}

bool StoreServer::Start(std::string* error)
{
    Impl& d = *m_impl;
    std::optional<std::string> failure = d.contexts.empty()
                                             ? CheckConfig(d.context.config)
                                             : std::optional<std::string>("the service is already running");
    if (!failure)
        failure = PrepareDataDir(d.context, &d.dataDirLock);
    if (!failure)
        failure = d.Wire();
    if (failure) {
        if (d.contexts.empty())
            d.Unlock();
        if (error)
            *error = *failure;
        return false;
    }
    d.Run();
    if (d.context.config.scrubEvery.count() > 0)
        d.scrub = std::make_unique<PeriodicScrub>(d.context, d.context.config.scrubEvery,
                                                  d.context.config.scrubBytesPerSecond);
    return true;
}

void StoreServer::Drain()
{
    Impl& d = *m_impl;
    d.draining = true;
    if (d.frontEnd)
        d.frontEnd->Drain();
}

void StoreServer::Stop()
{
    Impl& d = *m_impl;
    if (d.contexts.empty())
        return;
    // The grace time counts from here, the listeners' last moment included.
    const auto graceEnds = std::chrono::steady_clock::now() + d.context.config.stopGrace;
    d.scrub.reset(); // at its next piece, before the log it writes to goes
    d.frontEnd->BeginStop();
    auto waitForConnections = [&d](std::chrono::steady_clock::time_point until) {
        while (d.frontEnd->OpenConnections() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    waitForConnections(graceEnds);
    d.frontEnd->CloseAll();
    waitForConnections(std::chrono::steady_clock::now() + kCloseTime);
    d.work.clear();
    for (auto& context : d.contexts)
        context->stop();
    for (std::thread& thread : d.threads)
        thread.join();
    d.threads.clear();
    // Run what is still queued (an upload's pieces on their strands) here rather
    // than leave it to the contexts' destruction: a handler destroyed there may
    // hold the last owner of a strand of a context being shut down, which Asio
    // does not survive. Bounded, in case a handler keeps queueing more.
    for (int round = 0; round < kDrainRounds; ++round) {
        size_t ran = 0;
        for (auto& context : d.contexts) {
            context->restart();
            try {
                ran += context->poll();
            } catch (...) {
                ++ran; // a leftover handler failed; the rest still run
            }
        }
        if (ran == 0)
            break;
    }
    // Handlers still queued go with the context; the endpoints and the listener before it.
    d.frontEnd.reset();
    d.readiness.reset();
    d.stores.reset();
    d.storage.reset();
    d.contexts.clear();
    d.context.logWriter.reset();
    d.Unlock();
}

int StoreServer::Port() const { return m_impl->context.port; }

std::string StoreServer::BaseUrl() const
{
    const StoreServerConfig& config = m_impl->context.config;
    return "http://" + UrlHost(config.listenAddress) + ':' + std::to_string(m_impl->context.port) + config.basePath;
}

const StoreServerConfig& StoreServer::Config() const { return m_impl->context.config; }

// Reads 0 before Start and after Stop, when there is no front end. The pointer itself is not
// guarded, so do not call this while another thread is in Start or Stop.
std::uint64_t StoreServer::BytesRead() const { return m_impl->frontEnd ? m_impl->frontEnd->BytesRead() : 0; }

size_t StoreServer::OpenConnections() const { return m_impl->frontEnd ? m_impl->frontEnd->OpenConnections() : 0; }

size_t StoreServer::UnprovenConnections() const
{
    return m_impl->frontEnd ? m_impl->frontEnd->UnprovenConnections() : 0;
}

} // namespace zentorq::storeservice
