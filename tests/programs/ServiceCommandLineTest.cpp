// The service's command line: help, its version and the parser's refusals in
// Qt's words and exit codes, whether or not an application object serves them.

#include "support/ByLabel.h"
#include "support/Spawn.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

namespace zentorq::test {
namespace {

// Runs the service binary with one set of arguments per row and compares its exit code, stdout and
// stderr with the row's. The rows are the parameters of a single test body, which fills in the
// program's path where the expected output has "%1" before it compares. Help is compared up to the
// end of the row's text, other output byte for byte. A separate test passes a non-ASCII path under
// a UTF-8 locale and looks for the same bytes in the error message.
struct CommandLineCase {
    const char* label;
    QList<QByteArray> arguments;
    int exitCode;
    QByteArray out; // "%1": the program as started; checked as a prefix when prefixOnly
    QByteArray err;
    bool prefixOnly = false;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case prints its label and not a
// dump of the struct's bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.label; }

class ServiceCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ServiceCommandLine, AnswersAsQtsParserDoes)
{
    const CommandLineCase& c = GetParam();
    const ProgramRun run = SpawnProgram(PYLO_STORE_SERVICE_BINARY, c.arguments, CleanEnvironment(), 30);
    // Ends the case here, as the exit code and output of a run that did not end by itself say
    // nothing.
    ASSERT_TRUE(run.exited) << "hung or crashed";
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
    // Works on a copy because replace() changes the array in place and the parameter is const. A
    // row without "%1" comes through unchanged.
    const QByteArray out = QByteArray(c.out).replace("%1", PYLO_STORE_SERVICE_BINARY);
    if (c.prefixOnly)
        EXPECT_TRUE(run.out.startsWith(out)) << run.out.left(400).toStdString();
    else
        EXPECT_EQ(run.out, out);
    // Compared whole for all rows, so the {} of the help and version rows demands an empty stderr.
    EXPECT_EQ(run.err, c.err);
}

// Stops after the first option, so options listed later can change without touching the help rows.
// The column spacing counts, as the bytes are compared.
const QByteArray kUsage = "Usage: %1 [options]\nLocal store service for pylo-store, its tests and benchmarks.\n\n"
                          "Options:\n  -h, --help                           Displays help on commandline options.\n";

// Exit code 1 goes with the parser's own refusals, 2 with arguments that parse but that the
// service turns down. Limits are tried just outside their range: 8761 hours is one past 8760 (365
// * 24), and -1 is one below 0. An unknown option wins even when --help comes before it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ServiceCommandLine,
    ::testing::Values(
        CommandLineCase{"Help", {"--help"}, 0, kUsage, {}, true},
        CommandLineCase{"ShortHelp", {"-h"}, 0, kUsage, {}, true},
        CommandLineCase{"HelpAll", {"--help-all"}, 0, kUsage, {}, true},
        CommandLineCase{
            "HelpBeforeAnUnknownOption", {"--help", "--bogus"}, 1, {}, "pylo-store-service: Unknown option 'bogus'.\n"},
        CommandLineCase{"Version", {"--version"}, 0, "pylo-store-service " PYLO_STORE_SERVICE_VERSION "\n", {}},
        CommandLineCase{"UnknownOption", {"--bogus"}, 1, {}, "pylo-store-service: Unknown option 'bogus'.\n"},
        CommandLineCase{"UnknownShortOption", {"-x"}, 1, {}, "pylo-store-service: Unknown option 'x'.\n"},
        CommandLineCase{"MissingValue", {"--port"}, 1, {}, "pylo-store-service: Missing value after '--port'.\n"},
        CommandLineCase{"ValueToAFlag",
                        {"--public-read=yes"},
                        1,
                        {},
                        "pylo-store-service: Unexpected value after '--public-read'.\n"},
        CommandLineCase{"PositionalArgument", {"extra"}, 2, {}, "pylo-store-service: unexpected argument extra\n"},
        CommandLineCase{
            "BadValue", {"--port=70000"}, 2, {}, "pylo-store-service: --port must be a number from 0 to 65535\n"},
        CommandLineCase{"NoScrubPeriod",
                        {"--scrub-every=0"},
                        2,
                        {},
                        "pylo-store-service: --scrub-every must be a positive number of hours, at most 8760\n"},
        CommandLineCase{"ScrubPeriodPastAYear",
                        {"--scrub-every=8761"},
                        2,
                        {},
                        "pylo-store-service: --scrub-every must be a positive number of hours, at most 8760\n"},
        CommandLineCase{"NegativeScrubRate",
                        {"--scrub-rate=-1"},
                        2,
                        {},
                        "pylo-store-service: --scrub-rate must be a number of MiB a second from 0 to 1000000\n"},
        CommandLineCase{"ScrubWhileServing",
                        {"--scrub", "--scrub-every=1"},
                        2,
                        {},
                        "pylo-store-service: --scrub goes with neither --scrub-every nor --check-storage\n"},
        CommandLineCase{"UnprovenLimitNotANumber",
                        {"--max-unproven-per-address=-1"},
                        2,
                        {},
                        "pylo-store-service: --max-unproven-per-address must be a number from 0 to 1000000\n"}),
    ByLabel());

// An argument reaches the service as the locale's text: a non-ASCII path comes back in its own bytes.
TEST(ServiceCommandLineText, ANonAsciiPathIsTheOneNamed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The two bytes c3 a9 are one UTF-8 character. The file is never created, so the service has
    // to fail on it and name it.
    const QByteArray path = QFile::encodeName(dir.path()) + "/jeton-\xc3\xa9t\xc3\xa9";
    QStringList environment = CleanEnvironment();
    // LC_ALL outranks LANG and the other LC_ variables. Dropping inherited LC_ entries first
    // leaves a single LC_ALL in the list.
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [](const QString& entry) { return entry.startsWith(QLatin1String("LC_")); }),
                      environment.end());
    environment << QStringLiteral("LC_ALL=C.UTF-8");
    const ProgramRun run =
        SpawnProgram(PYLO_STORE_SERVICE_BINARY, {"--port", "0", "--token-file", path}, environment, 30);
    ASSERT_TRUE(run.exited) << "hung or crashed";
    EXPECT_EQ(run.exitCode, 2);
    // The path must come back unchanged: a lossy trip through the locale would show here as
    // replaced bytes.
    EXPECT_EQ(run.err, "pylo-store-service: cannot read a token from " + path + ": No such file or directory\n");
}

} // namespace
} // namespace zentorq::test
