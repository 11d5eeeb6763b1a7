// What the S3 subset's signatures and the storage probe cost: a signature
// check per signed read, a HEAD per object_key answered from storage.
//   zentorq-bench-s3 [Google Benchmark flags]

#include "PyloStoreService/RequestSignature.h"
#include "PyloStoreService/S3ObjectProbe.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <boost/asio/io_context.hpp>

#include <QCoreApplication>

#include <thread>

using namespace zentorq::storeservice;

namespace {

// Three benchmarks time the signature code in memory, and the fourth times the storage probe over
// real loopback HTTP. They share one key and one set of credential values, so what is signed here
// also verifies here. Checks sign once before the loop and time only the check; signing builds and
// signs a request in each pass.
const char kMd5[] = "9e107d9d372bb6826bd81d3542a419d6";

PolicyCheckSettings Credentials()
{
    return PolicyCheckSettings{"pylo", "AKIABENCHEXAMPLE", "eu-central-1", "bench/secret+key", 0, {}};
}

SignedRequest Plain()
{
    return {"GET",
            std::string("/storage/pylo/objects/") + kMd5,
            {{"Host", "127.0.0.1:9000"}, {"User-Agent", "bench"}, {"Accept", "*/*"}, {"Range", "bytes=0-1023"}}};
}

void CheckHeaderSigned(benchmark::State& state)
{
    // One instant serves both signing and checking, so the signature does not age however long the
    // loop runs.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    SignedRequest request = Plain();
    SignRequest(request, Credentials(), now);
    for (auto _ : state) {
        const std::optional<S3Error> refusal = CheckRequestSignature(request, Credentials(), now);
        if (refusal)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(refusal);
    }
}
BENCHMARK(CheckHeaderSigned);

void CheckPresigned(benchmark::State& state)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    SignedRequest request = Plain();
    // This form carries its signature in the target, valid for one hour; the headers stay as
    // Plain() gave them.
    request.target = PresignedTarget(request, Credentials(), now, std::chrono::hours(1));
    for (auto _ : state) {
        const std::optional<S3Error> refusal = CheckRequestSignature(request, Credentials(), now);
        if (refusal)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(refusal);
    }
}
BENCHMARK(CheckPresigned);

void Sign(benchmark::State& state)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (auto _ : state) {
        // Signing changes the request, so each pass starts from an unsigned one; building it is
        // part of the measured time.
        SignedRequest request = Plain();
        SignRequest(request, Credentials(), now);
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(Sign);

// One probe at a time against a loopback storage answering 200 with the MD5.
void Probe(benchmark::State& state)
{
    httplib::Server storage;
    storage.set_tcp_nodelay(true);
    // httplib serves HEAD through its GET handlers, so this one route answers the probe too.
    storage.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("ETag", std::string("\"") + kMd5 + '"');
    });
    const int port = storage.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence the thread; binding first makes the port known
    // here.
    std::thread thread([&] { storage.listen_after_bind(); });
    while (!storage.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    S3ObjectProbeSettings settings;
    settings.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/storage";
    settings.bucket = "pylo";
    settings.accessKeyId = "AKIABENCHEXAMPLE";
    settings.secretKey = "bench/secret+key";
    settings.region = "eu-central-1";
    // Seconds, 0 or 30 from the registration below; every pass asks for the same key.
    settings.positiveCache = std::chrono::seconds(state.range(0));
    boost::asio::io_context io;
    S3ObjectProbe probe(io.get_executor(), settings);
    for (auto _ : state) {
        bool stored = false;
        probe.Probe(std::string("objects/") + kMd5, kMd5,
                    [&](const ProbeResult& r) { stored = r.outcome == ProbeResult::Outcome::Stored; });
        // run() leaves the context stopped once its work is done; without restart() the next pass
        // would return at once with stored still false.
        io.restart();
        io.run();
        if (!stored)
            state.SkipWithError("not stored");
    }
    storage.stop();
    thread.join();
}
// Much of a probe is spent waiting on the server's thread, which this thread's CPU time would
// miss.
BENCHMARK(Probe)->ArgName("cache_s")->Arg(0)->Arg(30)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
