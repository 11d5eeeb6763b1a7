// Answer handling beside the raw reading of the same bytes, and how it scales
// with the number of form fields.
//
//   zentorq-bench-answers --callgrind            under callgrind: one dump per case
//   zentorq-bench-answers [--callgrind-dir DIR]  Google Benchmark, then the tables

#include "BenchSupport.h"
#include "JsonCppRaw.h"

#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "ResponseHandling/SimpleDataResponseHandler.h"
#include "ZentOrqStoreService/BlockingAnswers.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

using namespace zentorq;
using namespace zentorq::bench;

namespace {

// One measurable unit, tied to the rest by text alone. The part of the id before the first slash
// picks the table it appears in (handle, blocking or scaling), and the id also names the
// benchmark, the callgrind dump and the key in both result maps.
struct Case {
    std::string id;       // benchmark and callgrind name
    std::string answer;   // row label
    std::string path;     // library path, or empty for a baseline
    // Looked up by exact text, so an id that matches no case raises no error: the raw columns then
    // show zero time and dashes.
    std::string baseline; // id of the baseline a library path is compared with
    // Also the divisor when the dumps are read back. Changing it between the callgrind run and the
    // table run skews the instruction counts.
    int callgrindRuns;    // measured iterations under callgrind
    std::function<void()> run;
};

const QUrl kKeyUrl(QStringLiteral("http://127.0.0.1:8642/api/stores/object_key?md5=9e107d9d372bb6826bd81d3542a419d6"));
const QUrl kPolicyUrl(QStringLiteral("http://127.0.0.1:8642/api/stores/post_policy"));

// Reply and handler are built once, outside the measured call. They sit behind shared pointers
// because std::function needs a copyable callable; copies of the returned function therefore share
// one reply and must not run at the same time.
template <typename Handler>
std::function<void()> HandleCase(const QByteArray& bytes, const QUrl& url)
{
    auto reply = std::make_shared<FixedReply>(bytes, url);
    auto handler = std::make_shared<Handler>();
    return [reply, handler] {
        // The same reply serves each iteration and reading moves it on, so it has to go back to
        // the start before the next Handle.
        reply->Rewind();
        std::wstring errorMessage;
        auto result = handler->Handle(reply.get(), errorMessage);
        // Without a visible use of the results the compiler could drop part of the work being
        // measured.
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(errorMessage);
    };
}

// The raw column: the same reply read and parsed by hand.
template <typename Parse>
std::function<void()> RawCase(const QByteArray& bytes, const QUrl& url, Parse parse)
{
    auto reply = std::make_shared<FixedReply>(bytes, url);
    return [reply, parse] {
        reply->Rewind();
        std::wstring errorMessage;
        if (reply->error() != QNetworkReply::NoError)
            return;
        // readAll stays inside the measured call so that the raw column pays for reading the bytes
        // as well as for parsing them.
        auto result = parse(reply->readAll(), errorMessage);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(errorMessage);
    };
}

// For parsers that take text instead of a reply. The conversion to std::string happens once here,
// and the lambda owns the copy, so only the parse is measured.
template <typename F>
std::function<void()> TextCase(const QByteArray& bytes, F parse)
{
    const std::string text = bytes.toStdString();
    return [text, parse] {
        auto result = parse(text);
        benchmark::DoNotOptimize(result);
    };
}

// Cases and PrintTables both build scaling ids from this list. Keep it ascending with at least two
// entries: the last two form the tail fit, and the row labels there spell out 10, 1,000 and 10,000
// as fixed text.
const int kScalingFields[] = {10, 100, 1000, 10000};

// Builds the full list that both modes work from. A library case and its baseline get the same
// bytes and the same number of callgrind runs. The order does not matter to the tables, since
// pairs are joined by id.
std::vector<Case> Cases()
{
    const QByteArray key = ObjectKeyAnswer();
    const QByteArray typical = TypicalPolicyAnswer();
    const QByteArray large = PolicyAnswer(1000);
    const std::string typicalName = "typical policy (8 fields, " + Grouped(typical.size()) + " B)";
    const std::string largeName = "large policy (1,000 fields, " + Grouped(large.size()) + " B)";
    std::vector<Case> cases = {
        {"handle/key/raw", "object key", "", "", 200, RawCase(key, kKeyUrl, RawObjectKey)},
        {"handle/key/pylo_simple", "object key", "`PyloSimpleDataResponseHandler<std::wstring>`", "handle/key/raw", 200,
         HandleCase<PyloSimpleDataResponseHandler<std::wstring>>(key, kKeyUrl)},
        {"handle/key/simple", "object key", "`SimpleDataResponseHandler<std::wstring>`", "handle/key/raw", 200,
         HandleCase<SimpleDataResponseHandler<std::wstring>>(key, kKeyUrl)},
        {"handle/typical/raw", typicalName, "", "", 100, RawCase(typical, kPolicyUrl, RawUploadPolicy)},
        {"handle/typical/policy", typicalName, "`PyloUploadPolicyResponseHandler`", "handle/typical/raw", 100,
         HandleCase<PyloUploadPolicyResponseHandler>(typical, kPolicyUrl)},
        {"handle/large/raw", largeName, "", "", 5, RawCase(large, kPolicyUrl, RawUploadPolicy)},
        {"handle/large/policy", largeName, "`PyloUploadPolicyResponseHandler`", "handle/large/raw", 5,
         HandleCase<PyloUploadPolicyResponseHandler>(large, kPolicyUrl)},
        {"blocking/key/raw", "object key", "", "", 200, TextCase(key, JsonObjectKey)},
        {"blocking/key/lib", "object key", "`detail::ObjectKeyFromAnswer`", "blocking/key/raw", 200,
         TextCase(key, detail::ObjectKeyFromAnswer)},
        {"blocking/typical/raw", typicalName, "", "", 100, TextCase(typical, JsonUploadPolicy)},
        {"blocking/typical/lib", typicalName, "`detail::UploadPolicyFromAnswer`", "blocking/typical/raw", 100,
         TextCase(typical, detail::UploadPolicyFromAnswer)},
        {"blocking/large/raw", largeName, "", "", 5, TextCase(large, JsonUploadPolicy)},
        {"blocking/large/lib", largeName, "`detail::UploadPolicyFromAnswer`", "blocking/large/raw", 5,
         TextCase(large, detail::UploadPolicyFromAnswer)},
    };
    for (const int fields : kScalingFields) {
        const QByteArray bytes = PolicyAnswer(fields);
        const std::string n = std::to_string(fields);
        // Fewer iterations for larger answers, with a floor of two: 10 fields give 200 runs, 100
        // give 20, 1,000 give 2, and 10,000 would give 0 but is raised to 2.
        const int runs = std::max(2, 2000 / fields);
        cases.push_back({"scaling/" + n + "/raw", n, "", "", runs, RawCase(bytes, kPolicyUrl, RawUploadPolicy)});
        cases.push_back({"scaling/" + n + "/policy", n, "`PyloUploadPolicyResponseHandler`", "scaling/" + n + "/raw",
                         runs, HandleCase<PyloUploadPolicyResponseHandler>(bytes, kPolicyUrl)});
    }
    return cases;
}

// Under callgrind: only the measured iterations are collected, one dump each.
void RunUnderCallgrind(const std::vector<Case>& cases, const std::string& only)
{
    // Only a warning: the client requests below do nothing outside valgrind, so the cases still
    // run but leave no dumps.
    if (!RUNNING_ON_VALGRIND)
        std::fprintf(stderr, "--callgrind: not running under valgrind; nothing is counted\n");
    for (const Case& c : cases) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        // "handle/key" picks the three object key cases, and an empty prefix picks them all.
        if (c.id.rfind(only, 0) != 0)
            continue;
        for (int i = 0; i < 3; ++i) // first-use costs (static data, lazy symbols) stay out
            c.run();
        // The toggle flips the current state, so this relies on valgrind having been started with
        // collection off (--collect-atstart=no). Were it on, the toggle would switch it off just
        // for the measured loop.
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < c.callgrindRuns; ++i)
            c.run();
        // Switches collection off again, so the next case's warm-up is not counted.
        CALLGRIND_TOGGLE_COLLECT;
        // The id ends up in the dump's "desc: Trigger" line, where ReadCallgrind finds it. That
        // pattern stops at white space, so ids must not contain any.
        CALLGRIND_DUMP_STATS_AT(c.id.c_str());
    }
}

// Instructions per iteration by case, from the dumps of a --callgrind run.
std::map<std::string, double> ReadCallgrind(const QString& dir, const std::vector<Case>& cases)
{
    std::map<std::string, int> runs;
    for (const Case& c : cases)
        runs[c.id] = c.callgrindRuns;
    std::map<std::string, double> perRun;
    // Multiline mode lets ^ match at each line start. Only the first number after the label is
    // captured, which is the first event column; the tables present it as instructions.
    const QRegularExpression total(QStringLiteral("^(?:summary|totals):\\s*(\\d+)"),
                                   QRegularExpression::MultilineOption);
    const QRegularExpression desc(QStringLiteral("^desc: Trigger: Client Request: (\\S+)"),
                                  QRegularExpression::MultilineOption);
    for (const QFileInfo& info : QDir(dir).entryInfoList(QDir::Files)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(file.readAll());
        const auto d = desc.match(text);
        const auto t = total.match(text);
        // Files lacking either line are passed over. This also drops the dump callgrind writes
        // when the program ends, as its trigger is not a client request.
        if (!d.hasMatch() || !t.hasMatch())
            continue;
        const std::string id = d.captured(1).toStdString();
        // The count check skips ids of no known case and keeps runs[id] from inserting a zero
        // divisor. A total of 1,000,000 over 200 runs gives 5,000 per iteration. If two files
        // carry the same id, the one listed later wins.
        if (runs.count(id))
            perRun[id] = t.captured(1).toDouble() / runs[id];
    }
    return perRun;
}

// Keeps each benchmark's median CPU time (ns); still prints the usual table to stderr.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        benchmark::ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            // Mean, deviation and other aggregates are dropped here; plain runs and the median
            // pass.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            // The adjusted time comes in the run's own unit, so it is scaled to nanoseconds: 2.5
            // in microseconds becomes 2,500.
            const double ns = run.GetAdjustedCPUTime() * (run.time_unit == benchmark::kMicrosecond   ? 1e3
                                                          : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                                     : 1.0);
            // The function name is the registered id without suffixes for repetitions or
            // aggregates, so it equals Case::id and PrintTables can look it up.
            std::string name = run.run_name.function_name;
            medians[name] = ns; // the median aggregate comes last and wins
        }
    }
    std::map<std::string, double> medians;
};

// Switches unit at 100,000 ns: 99,000 stays in nanoseconds, 250,000 is shown as 250 µs.
std::string Ns(double ns) { return ns >= 1e5 ? Grouped(ns / 1e3) + " µs" : Grouped(ns) + " ns"; }
std::string Ratio(double a, double b) { return b > 0 ? Fixed(a / b, 2) + "x" : "–"; }

// Joins cases with the two result maps by id and writes Markdown to standard output: one table per
// group, then the scaling table and the exponents fitted to it.
void PrintTables(const std::vector<Case>& cases, const std::map<std::string, double>& ns,
                 const std::map<std::string, double>& ir)
{
    // A missing id reads as 0, which the helpers for instructions, ratios and slopes take to mean
    // "not measured" and print as a dash.
    const auto at = [](const std::map<std::string, double>& m, const std::string& k) {
        const auto f = m.find(k);
        return f == m.end() ? 0.0 : f->second;
    };
    const auto irText = [](double v) { return v > 0 ? Grouped(v) : std::string("–"); };

    for (const char* group : {"handle", "blocking"}) {
        if (std::strcmp(group, "handle") == 0)
            std::printf(
                "### Answer handling: `Handle` on a finished reply vs `readAll` + `QJsonDocument::fromJson`\n\n");
        else
            std::printf("### Blocking answers' parsing vs a bare jsoncpp parse\n\n");
        MarkdownTable table({"answer", "library path", "instructions (library)", "instructions (raw)",
                             "ratio (instructions)", "time (library)", "time (raw)", "ratio (time)", "target"});
        for (const Case& c : cases) {
            // Baselines get no row of their own; they fill the raw columns of the case that names
            // them. Scaling cases match neither group and wait for their own table.
            if (c.path.empty() || c.id.rfind(group, 0) != 0)
                continue;
            const double irLib = at(ir, c.id), irRaw = at(ir, c.baseline);
            std::string target = "–";
            // The one case with a target, judged on instructions. At 1,450,000 against 1,000,000
            // the ratio is 1.45 and the target is met; without a dump for the baseline the cell
            // stays a dash.
            if (c.id == "handle/typical/policy" && irRaw > 0)
                target = "≤ 1.5x: " + Verdict(irLib / irRaw <= 1.5, Fixed(irLib / irRaw, 2) + "x");
            table.Add({c.answer, c.path, irText(irLib), irText(irRaw), irRaw > 0 ? Ratio(irLib, irRaw) : "–",
                       Ns(at(ns, c.id)), Ns(at(ns, c.baseline)), Ratio(at(ns, c.id), at(ns, c.baseline)), target});
        }
        std::printf("%s\n", table.Text().c_str());
    }

    std::printf("### Scaling: `PyloUploadPolicyResponseHandler::Handle` by number of form fields\n\n");
    MarkdownTable table({"form fields", "answer bytes", "time (library)", "time (raw)", "ratio (time)",
                         "instructions (library)", "instructions (raw)", "ratio (instructions)"});
    std::vector<double> x, libNs, rawNs, libIr, rawIr;
    for (const int fields : kScalingFields) {
        const std::string n = std::to_string(fields);
        // These ids must be spelled exactly as in Cases.
        const std::string lib = "scaling/" + n + "/policy", raw = "scaling/" + n + "/raw";
        x.push_back(fields);
        libNs.push_back(at(ns, lib));
        rawNs.push_back(at(ns, raw));
        libIr.push_back(at(ir, lib));
        rawIr.push_back(at(ir, raw));
        table.Add({Grouped(fields), Grouped(PolicyAnswer(fields).size()), Ns(libNs.back()), Ns(rawNs.back()),
                   Ratio(libNs.back(), rawNs.back()), irText(libIr.back()), irText(rawIr.back()),
                   rawIr.back() > 0 ? Ratio(libIr.back(), rawIr.back()) : "–"});
    }
    std::printf("%s\n", table.Text().c_str());
    // A logarithm needs positive values, so a single missing measurement turns the whole fit into
    // a dash. An exponent near 1 means linear growth, near 2 quadratic.
    const auto slope = [](const std::vector<double>& xs, const std::vector<double>& ys) {
        for (double y : ys)
            if (y <= 0)
                return std::string("–");
        return Fixed(LogLogSlope(xs, ys), 3);
    };
    // Fixed costs weigh on small answers and flatten the full fit, so the two largest sizes are
    // also fitted alone. Going from 2 ms to 22 ms over ten times the fields gives log10(11), about
    // 1.04.
    const std::vector<double> tailX(x.end() - 2, x.end());
    const auto tail = [&](const std::vector<double>& ys) { return std::vector<double>(ys.end() - 2, ys.end()); };
    MarkdownTable fit({"fitted exponent (log-log least squares)", "library", "raw"});
    fit.Add({"time, 10–10,000 fields", slope(x, libNs), slope(x, rawNs)});
    fit.Add({"instructions, 10–10,000 fields", slope(x, libIr), slope(x, rawIr)});
    fit.Add({"time, 1,000–10,000 fields", slope(tailX, tail(libNs)), slope(tailX, tail(rawNs))});
    fit.Add({"instructions, 1,000–10,000 fields", slope(tailX, tail(libIr)), slope(tailX, tail(rawIr))});
    std::printf("%s\n", fit.Text().c_str());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    DiscardLogs();
    const std::vector<Case> cases = Cases();

    QString callgrindDir;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        // Acts as soon as it is met and ends the program, so Google Benchmark never starts in this
        // mode.
        if (std::strcmp(argv[i], "--callgrind") == 0) {
            // An optional id prefix picks the cases, e.g. for callgrind_annotate.
            RunUnderCallgrind(cases, i + 1 < argc ? argv[i + 1] : "");
            return 0;
        }
        // With no directory after it, the option is passed on to Google Benchmark like the other
        // arguments.
        if (std::strcmp(argv[i], "--callgrind-dir") == 0 && i + 1 < argc)
            callgrindDir = QString::fromLocal8Bit(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    // Repetitions in random order, so drift of a busy machine spreads over both columns.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    // Placed right after the program name and before the user's arguments, so a repetition count
    // given on the command line is parsed later and overrides this one.
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());

    for (const Case& c : cases) {
        const auto run = c.run;
        benchmark::RegisterBenchmark(c.id.c_str(), [run](benchmark::State& state) {
            for (auto _ : state)
                run();
        });
    }
    Collector collector;
    // Both streams go to standard error, which leaves standard output to the Markdown tables.
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // Without a dump directory the map is empty, and the instruction columns show dashes beside
    // the measured times.
    const std::map<std::string, double> ir =
        callgrindDir.isEmpty() ? std::map<std::string, double>() : ReadCallgrind(callgrindDir, cases);
    PrintTables(cases, collector.medians, ir);
    return 0;
}
