// Blocking requests on loopback: the library's ...ByHttp calls against a bare
// cpprestsdk exchange that also builds a new client per call, both against the
// same in-process store service.
//
//   zentorq-bench-blocking [--calls N]

#include "BenchSupport.h"
#include "PyloStoreService/InProcessService.h"
#include "JsonCppRaw.h"

#include "ZentOrqStoreService/PyloStoreClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#ifndef _TURN_OFF_PLATFORM_STRING
#define _TURN_OFF_PLATFORM_STRING // NOLINT(bugprone-reserved-identifier): cpprestsdk names it so
#endif
#include <cpprest/http_client.h>

#include <cstdio>
#include <cstring>
#include <functional>

using namespace zentorq;
using namespace zentorq::bench;

namespace {

// Calls one column makes before the other takes its turn.
const int kBlock = 50;

// Running totals for one column, added to by successive Time() calls. seconds sums the calls' own
// durations, so time spent on the other column in between doesn't count.
struct Outcome {
    double seconds = 0;
    std::vector<double> latencyMs;
    int errors = 0;
};

void Time(Outcome& outcome, int count, int first, const std::function<bool(int)>& call)
{
    QElapsedTimer clock;
    for (int i = first; i < first + count; ++i) {
        clock.start();
        // A failed call is counted as an error and still timed, so latencyMs gets one sample per
        // call.
        if (!call(i))
            ++outcome.errors;
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        outcome.latencyMs.push_back(ms);
        outcome.seconds += ms / 1e3;
    }
}

std::string Narrow(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

// One exchange as cpprestsdk's documentation shows it; empty on any failure.
std::string Exchange(const std::string& url, const web::http::method& method, const std::string& body)
{
    try {
        // Built inside the function, so setting up the client falls within the time measured for
        // the call.
        web::http::client::http_client client{web::uri(url)};
        web::http::http_request request(method);
        request.headers().add("Authorization", kToken);
        request.headers().add("X-User-Id", kUserId);
        if (!body.empty())
            request.set_body(body, "application/json");
        web::http::http_response response = client.request(request).get();
        if (response.status_code() < 200 || response.status_code() >= 300)
            return std::string();
        // Passing true makes cpprestsdk skip its check of the Content-Type header. Both get()
        // calls block until their task is done.
        return response.extract_utf8string(true).get();
    } catch (const std::exception&) {
        // Failures become empty text rather than an exception, which would otherwise leave Time()
        // and end the run. The callers turn the empty text into an error count.
        return std::string();
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int calls = 2000;
    std::string only; // "library:key", "bare:policy", ...: one column alone, for a profiler
    for (int i = 1; i < argc; ++i) {
        // The floor of 2 also covers text that isn't a number, which atoi reads as 0.
        if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            calls = std::max(2, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
    }
    DiscardLogs();
    test::InProcessService service;
    StartBenchService(service);
    const std::string base = service.BaseUrl();
    // Declared after the service, so it is destroyed first, while the service still exists.
    PyloStoreClient client;

    const std::function<bool(int)> libKey = [&](int i) {
        // An empty key is a valid answer (no such object); nothing to count.
        const std::wstring key = client.GetObjectKeyByHttp(Md5Of(i));
        return true;
    };
    const std::function<bool(int)> libPolicy = [&](int i) {
        return client.GetUploadPolicyByHttp(Md5Of(i), NameOf(i)) != nullptr;
    };
    const std::function<bool(int)> bareKey = [&](int i) {
        const std::string answer =
            Exchange(base + "/stores/object_key?md5=" + Narrow(Md5Of(i)), web::http::methods::GET, std::string());
        // The key isn't used further; it is parsed so that this column also pays for reading the
        // JSON. Success depends on the answer having arrived, not on the key.
        const std::wstring key = JsonObjectKey(answer);
        return !answer.empty();
    };
    const std::function<bool(int)> barePolicy = [&](int i) {
        // The library's body: QJsonDocument's indented form of {md5, name}.
        const std::string body =
            "{\n    \"md5\": \"" + Narrow(Md5Of(i)) + "\",\n    \"name\": \"" + Narrow(NameOf(i)) + "\"\n}\n";
        // An empty answer from a failed exchange doesn't parse, so it gives null here and counts
        // as an error.
        return JsonUploadPolicy(Exchange(base + "/stores/post_policy", web::http::methods::POST, body)) != nullptr;
    };

    // Points at the function objects above, which must stay alive as long as the rows.
    struct Row {
        const char* name;
        const std::function<bool(int)>* lib;
        const std::function<bool(int)>* raw;
    };
    const Row rows[] = {{"`GetObjectKeyByHttp`", &libKey, &bareKey},
                        {"`GetUploadPolicyByHttp`", &libPolicy, &barePolicy}};

    if (!only.empty()) {
        // The bool doubles as the row index: "library:key" picks rows[0].lib, "bare:policy" picks
        // rows[1].raw. Text that doesn't start with "library" runs the bare column.
        const bool policy = only.find("policy") != std::string::npos;
        const bool library = only.rfind("library", 0) == 0;
        Outcome alone;
        // This mode runs without a warm-up, so first-call costs are part of its average.
        Time(alone, calls, 0, *(library ? rows[policy].lib : rows[policy].raw));
        std::printf("%s: %d calls, %.3f ms each, %d errors\n", only.c_str(), calls, alone.seconds * 1e3 / calls,
                    alone.errors);
        return 0;
    }

    // The outcomes are thrown away; 100 calls a column move one-time set-up costs out of the
    // measured blocks.
    for (const Row& row : rows) { // warm-up
        Outcome warm;
        Time(warm, 100, 0, *row.lib);
        Time(warm, 100, 0, *row.raw);
    }

    MarkdownTable table({"call", "calls/s (library)", "calls/s (bare)", "ratio", "p50 ms (library)", "p50 ms (bare)",
                         "p99 ms (library)", "p99 ms (bare)", "errors", "target"});
    for (const Row& row : rows) {
        Outcome lib, raw;
        // Short blocks in turn, A B B A ..., so a busy machine's drift falls on both columns.
        for (int first = 0, block = 0; first < calls; first += kBlock, ++block) {
            // The last block may be short: 120 calls split into 50, 50 and 20. Both columns get
            // the same first and n, hence the same inputs.
            const int n = std::min(kBlock, calls - first);
            // Even blocks run bare first, odd ones library first, so block 0 and block 1 together
            // give bare, library, library, bare.
            if (block % 2 == 0) {
                Time(raw, n, first, *row.raw);
                Time(lib, n, first, *row.lib);
            } else {
                Time(lib, n, first, *row.lib);
                Time(raw, n, first, *row.raw);
            }
        }
        // Calls divided by the time spent inside them: 2000 calls in 4 s make 500 calls/s.
        const double libRate = double(lib.latencyMs.size()) / lib.seconds;
        const double rawRate = double(raw.latencyMs.size()) / raw.seconds;
        const double ratio = libRate / rawRate;
        // Speed alone isn't enough: 480 against 500 calls/s is a ratio of 0.96 and passes, but a
        // single error in either column still makes it a miss.
        const bool met = ratio >= 0.95 && lib.errors == 0 && raw.errors == 0;
        table.Add({row.name, Grouped(libRate), Grouped(rawRate), Fixed(ratio, 3),
                   Fixed(Percentile(lib.latencyMs, 0.5), 3), Fixed(Percentile(raw.latencyMs, 0.5), 3),
                   Fixed(Percentile(lib.latencyMs, 0.99), 3), Fixed(Percentile(raw.latencyMs, 0.99), 3),
                   std::to_string(lib.errors) + " / " + std::to_string(raw.errors),
                   Verdict(met, ratio < 0.95 ? Fixed(ratio, 3) + " < 0.95" : "errors")});
        std::fprintf(stderr, "blocking: %s done\n", row.name);
    }
    std::printf("### Blocking requests on loopback: `...ByHttp` vs a bare cpprestsdk exchange (new client per call)\n\n"
                "%d calls per row and column, one at a time; target: ratio ≥ 0.95; errors library / bare.\n\n%s\n",
                calls, table.Text().c_str());
    return 0;
}
