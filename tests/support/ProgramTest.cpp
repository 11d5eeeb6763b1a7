/*
 * Runs the pylo-store binary for a test and collects its exit state and output. SetUp starts the
 * service whose endpoint and token the runs use. Run and RunWith go through QProcess, RunMeasured
 * and Spawn through SpawnProgram, and both ways end in ExpectNoToken, so each run also checks that
 * the token did not leak into the output.
 */
#include "support/ProgramTest.h"

#include "support/TestTime.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <vector>

namespace zentorq::test {

namespace {

// Two minutes before scaling; it bounds RunWith alone.
constexpr int kRunLimitMs = 120000;

} // namespace

void ProgramTest::SetUp()
{
    // A fatal failure in SetUp keeps the test body from running without a folder or service.
    ASSERT_TRUE(m_scratch.isValid());
    ASSERT_TRUE(m_service.Start());
}

QProcessEnvironment ProgramTest::Environment(bool withToken) const
{
    QProcessEnvironment environment = CleanProcessEnvironment();
    // The hash cache of each test's own, never the user's (on Windows the
    // folder comes from the system, not from the environment).
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_scratch.filePath(QStringLiteral("cache")));
    if (withToken) {
        environment.insert(QStringLiteral("PYLO_TOKEN"), m_service.Token());
        environment.insert(QStringLiteral("PYLO_USER_ID"), QStringLiteral("user-7"));
    }
    return environment;
}

ProgramRun ProgramTest::Run(const QStringList& arguments, bool withToken)
{
    return RunWith(QStringList{QStringLiteral("--endpoint"), m_service.Endpoint()} + arguments, Environment(withToken));
}

ProgramRun ProgramTest::RunWith(const QStringList& arguments, const QProcessEnvironment& environment,
                                const QByteArray& input)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PYLO_STORE_BINARY), arguments);
    // Null and empty differ: an empty, non-null input writes nothing but still closes the channel,
    // so the program sees end of input at once.
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    ProgramRun run;
    if (!process.waitForFinished(Scaled(kRunLimitMs))) {
        ADD_FAILURE() << "pylo-store did not finish: " << arguments.join(QLatin1Char(' ')).toStdString();
        process.kill();
        // The killed process has to be reaped before its exit status and remaining output are
        // read.
        process.waitForFinished();
    }
    run.exited = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // A non-fatal check, so the caller still gets the run with its output.
    EXPECT_TRUE(run.exited) << run.err.toStdString();
    ExpectNoToken(run);
    return run;
}

// The child's own peak resident size (the VmHWM it had when it ended) comes back exactly.
ProgramRun ProgramTest::RunMeasured(const QStringList& arguments, const QProcessEnvironment& environment)
{
    QList<QByteArray> bytes;
    for (const QString& argument : arguments)
        bytes << argument.toUtf8();
    return Spawn(bytes, environment);
}

ProgramRun ProgramTest::Spawn(const QList<QByteArray>& arguments, const QProcessEnvironment& environment)
{
    ProgramRun run = SpawnProgram(QByteArrayLiteral(PYLO_STORE_BINARY), arguments, environment.toStringList());
    EXPECT_TRUE(run.exited) << "ended by signal " << run.signal << ": " << run.err.toStdString();
    ExpectNoToken(run);
    return run;
}

void ProgramTest::ExpectNoToken(const ProgramRun& run) const
{
    const QByteArray token = m_service.Token().toUtf8();
    EXPECT_FALSE(run.out.contains(token)) << "the token reached stdout";
    EXPECT_FALSE(run.err.contains(token)) << "the token reached stderr";
}

QString ProgramTest::WriteFile(const QString& name, qint64 size, char seed)
{
    QString path = m_scratch.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The name plays no part: equal seed and size give equal bytes. Seed 'a' (97) with 1000 bytes
    // starts the generator at 97 * 7919 + 1000 = 769143.
    QRandomGenerator random(quint32(seed) * 7919u + quint32(size));
    QByteArray chunk(1 << 16, '\0');
    for (qint64 written = 0; written < size; written += chunk.size()) {
        random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        // The last chunk is cut to fit: 100000 bytes are written as 65536 and then 34464. A size
        // of 0 leaves an empty file.
        file.write(chunk.constData(), std::min<qint64>(chunk.size(), size - written));
    }
    return path;
}

QString ProgramTest::Md5OfFile(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    // The hash reads the file through the device, so a large one is not loaded whole; a failed
    // open or read gives an empty string.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace zentorq::test
