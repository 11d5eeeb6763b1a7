// Both programs read their token the same way: the first line of a regular
// file, bounded, never waiting on a FIFO or reading a device for ever.

#include "support/ByLabel.h"
#include "support/Spawn.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>

namespace zentorq::test {
namespace {

// Time enough to refuse; a program that reads /dev/zero or waits on a FIFO takes it all.
constexpr int kHangLimitSeconds = 15;

// One row drives both programs at the same path. The service's text is compared as its whole
// stderr, while the CLI's only has to appear somewhere in it.
struct TokenFileCase {
    const char* label;
    const char* name;                              // in the scratch directory, or an absolute path
    std::function<bool(const QString& path)> make; // null: the path exists already
    const char* serviceError;                      // "%1": the path
    const char* cliError;                          // null: the CLI takes it
};

void PrintTo(const TokenFileCase& c, std::ostream* os) { *os << c.label; }

// True only when the whole array was accepted. The QFile closes on return, which flushes it, so
// the bytes are in the file before either program starts.
bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class TokenFileTest : public ::testing::TestWithParam<TokenFileCase> {
protected:
    // GoogleTest builds a new fixture for each case, so names such as "fifo" never meet a
    // leftover, and the service's data directory goes away with it.
    QTemporaryDir m_dir;
};

TEST_P(TokenFileTest, BothProgramsRefuseItAtOnce)
{
    const TokenFileCase& c = GetParam();
    const QString path = QDir::isAbsolutePath(QString::fromUtf8(c.name)) ? QString::fromUtf8(c.name)
                                                                         : m_dir.filePath(QString::fromUtf8(c.name));
    // An empty function means the path is used as it stands, as for /dev/zero. If making the file
    // fails, the assertion ends the test before a program is run on a missing path.
    if (c.make) {
        ASSERT_TRUE(c.make(path));
    }
    const QByteArray file = QFile::encodeName(path);
    const ProgramRun service = SpawnProgram(
        PYLO_STORE_SERVICE_BINARY,
        {"--port", "0", "--data-dir", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))), "--token-file", file},
        CleanEnvironment(), kHangLimitSeconds);
    EXPECT_TRUE(service.exited) << "hung or crashed";
    EXPECT_EQ(service.exitCode, 2);
    // Equality, not a search: one extra line on stderr fails the case. A text without "%1" passes
    // through arg() unchanged, as for the tokens that are too short.
    EXPECT_EQ(service.err, "pylo-store-service: " + QString::fromUtf8(c.serviceError).arg(path).toUtf8() + '\n');
    EXPECT_TRUE(service.out.isEmpty()) << service.out.toStdString();

    const ProgramRun cli = SpawnProgram(PYLO_STORE_BINARY,
                                        {"--endpoint", "http://127.0.0.1:9/api", "--token-file", file, "object-key",
                                         "0123456789abcdef0123456789abcdef"},
                                        CleanEnvironment(), kHangLimitSeconds);
    EXPECT_TRUE(cli.exited) << "hung or crashed";
    // The minimum of 16 bytes is the service's rule alone. The CLI accepts the short token, so its
    // exit code is 1 for the failed request, not 2 for a refused file.
    if (!c.cliError) {
        EXPECT_EQ(cli.exitCode, 1) << cli.err.toStdString(); // read, then the request failed
        return;
    }
    EXPECT_EQ(cli.exitCode, 2) << cli.err.toStdString();
    EXPECT_TRUE(cli.err.contains(QString::fromUtf8(c.cliError).arg(path).toUtf8())) << cli.err.toStdString();
}

// OneLineWithoutEnd holds 200 * 1024 = 204800 bytes with no newline, past the 65536 bound. The
// fifteen-byte case has a second line just as long and is still reported as 15 bytes, so the bound
// and the count apply to the first line only. "e\n" counts as 1: the newline is not part of the
// token. Nothing ever writes to the FIFO, so a program that opened it for a plain blocking read
// would wait until the time limit.
INSTANTIATE_TEST_SUITE_P(
    Files, TokenFileTest,
    ::testing::Values(
        TokenFileCase{"DevZero", "/dev/zero", nullptr, "cannot read a token from %1: not a regular file",
                      "cannot read the token file %1: not a regular file"},
        TokenFileCase{"Fifo", "fifo", [](const QString& p) { return ::mkfifo(QFile::encodeName(p), 0600) == 0; },
                      "cannot read a token from %1: not a regular file",
                      "cannot read the token file %1: not a regular file"},
        TokenFileCase{"Directory", "dir", [](const QString& p) { return QDir().mkdir(p); },
                      "cannot read a token from %1: not a regular file",
                      "cannot read the token file %1: not a regular file"},
        TokenFileCase{"OneLineWithoutEnd", "long",
                      [](const QString& p) { return WriteBytes(p, QByteArray(200 * 1024, 't')); },
                      "cannot read a token from %1: its first line is longer than 65536 bytes",
                      "cannot read the token file %1: its first line is longer than 65536 bytes"},
        TokenFileCase{"OneLetter", "short", [](const QString& p) { return WriteBytes(p, "e\n"); },
                      "the token is 1 bytes long; it needs at least 16", nullptr},
        TokenFileCase{"FifteenBytesAndALongSecondLine", "fifteen",
                      [](const QString& p) { return WriteBytes(p, "0123456789abcde\n" + QByteArray(200 * 1024, 'x')); },
                      "the token is 15 bytes long; it needs at least 16", nullptr}),
    ByLabel());

} // namespace
} // namespace zentorq::test
