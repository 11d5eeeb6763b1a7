/*
 * Runs the store program and its service as child processes for the tests. SetUp starts the
 * service, whose first output line gives the endpoint that Run passes on to the program. Run and
 * RunWith use QProcess, while RunMeasured goes through Spawn, which also reports peak memory. Both
 * ways end in the same checks: the program did not crash, and the service's token is in neither
 * output stream.
 */
#include "ProgramFixture.h"

#include "support/Spawn.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QUuid>


#include <vector>

namespace zentorq::test {

namespace {

// Bounds each wait for output, not the start as a whole.
constexpr int kStartLimitMs = 20000;
constexpr int kRunLimitMs = 120000;

} // namespace

ServiceProcess::~ServiceProcess()
{
    Stop();
}

void ServiceProcess::Stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        // Also collects the process after a kill, so that it is gone before the members it uses
        // are destroyed.
        m_process.waitForFinished(10000);
    }
}

bool ServiceProcess::Start(const QStringList& extraArguments, const QString& token)
{
    m_token = token.isEmpty() ? QStringLiteral("svc-") + QUuid::createUuid().toString(QUuid::WithoutBraces) : token;
    QFile tokenFile(TokenFile());
    // The permissions are narrowed before the write, so the token is never in a file that others
    // may read.
    if (!tokenFile.open(QIODevice::WriteOnly) ||
        !tokenFile.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        tokenFile.write(m_token.toUtf8() + '\n') <= 0) {
        ADD_FAILURE() << "cannot write the token file";
        return false;
    }
    // Closing flushes the token to disk before the service is started with this file.
    tokenFile.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An inherited variable must not reach the service beside the token file.
    environment.remove(QStringLiteral("PYLO_STORE_TOKEN"));
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral(PYLO_STORE_SERVICE_BINARY),
                    QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                QStringLiteral("0"), QStringLiteral("--token-file"), TokenFile(),
                                QStringLiteral("--data-dir"), DataDir()} +
                        extraArguments);
    // Ends when a whole line is there, when a wait times out or when the process ends; the prefix
    // check below tells these apart.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(kStartLimitMs)) {
    }
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    const QString prefix = QStringLiteral("pylo-store-service listening on ");
    if (!line.startsWith(prefix)) {
        ADD_FAILURE() << "the service did not come up: " << line.toStdString() << " / "
                      << m_process.readAllStandardError().toStdString();
        return false;
    }
    m_endpoint = line.mid(prefix.size());
    return true;
}

QStringList ServiceProcess::RequestLog()
{
    // Takes in what the pipe holds now without waiting for more. Reading drains the channel, so
    // m_log keeps the earlier lines for the next call.
    m_process.waitForReadyRead(0);
    m_log += m_process.readAllStandardError();
    return QString::fromUtf8(m_log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int ServiceProcess::CountRequests(const QString& prefix)
{
    // Counts from the start of the service, so a test that wants the requests of one step must
    // compare two counts.
    int count = 0;
    for (const QString& line : RequestLog())
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

void ProgramTest::SetUp()
{
    // A fatal failure here keeps the test body from running.
    ASSERT_TRUE(m_scratch.isValid());
    ASSERT_TRUE(m_service.Start());
}

QProcessEnvironment ProgramTest::Environment(bool withToken) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing variables inside the loop does not disturb it.
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("PYLO_")) || name.startsWith(QLatin1String("ZENTORQ_")))
            environment.remove(name);
    }
    if (withToken) {
        environment.insert(QStringLiteral("PYLO_TOKEN"), m_service.Token());
        environment.insert(QStringLiteral("PYLO_USER_ID"), QStringLiteral("user-7"));
    }
    return environment;
}

ProgramRun ProgramTest::Run(const QStringList& arguments, bool withToken)
{
    return RunWith(QStringList{QStringLiteral("--endpoint"), m_service.Endpoint()} + arguments,
                   Environment(withToken));
}

ProgramRun ProgramTest::RunWith(const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PYLO_STORE_BINARY), arguments);
    ProgramRun run;
    // Also false when the program could not be started. A program killed here counts as crashed,
    // which adds a second failure below.
    if (!process.waitForFinished(kRunLimitMs)) {
        ADD_FAILURE() << "pylo-store did not finish: " << arguments.join(QLatin1Char(' ')).toStdString();
        process.kill();
        process.waitForFinished();
    }
    run.crashed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // Only a crash fails here; the exit code is left to the test, since some tests expect a
    // refusal.
    EXPECT_FALSE(run.crashed) << run.err.toStdString();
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
    const ProgramExit exit = SpawnProgram(QByteArrayLiteral(PYLO_STORE_BINARY), arguments, environment.toStringList());
    ProgramRun run;
    // Without a normal exit the run counts as crashed, as in RunWith.
    run.crashed = !exit.exited;
    run.exitCode = exit.exitCode;
    run.peakRssKiB = exit.peakRssKiB;
    run.out = exit.out;
    run.err = exit.err;
    EXPECT_FALSE(run.crashed) << run.err.toStdString();
    ExpectNoToken(run);
    return run;
}

void ProgramTest::ExpectNoToken(const ProgramRun& run) const
{
    // Needs a service whose Start was called: an empty token would be found in any output and fail
    // both checks.
    const QByteArray token = m_service.Token().toUtf8();
    EXPECT_FALSE(run.out.contains(token)) << "the token reached stdout";
    EXPECT_FALSE(run.err.contains(token)) << "the token reached stderr";
}

QString ProgramTest::WriteFile(const QString& name, qint64 size, char seed)
{
    const QString path = m_scratch.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The content depends on seed and size, not on the name: 'a' (97) with 5000 bytes seeds 97 *
    // 7919 + 5000 = 773143. Two files of one size need different seeds to differ.
    QRandomGenerator random(quint32(seed) * 7919u + quint32(size));
    QByteArray chunk(1 << 16, '\0');
    for (qint64 written = 0; written < size; written += chunk.size()) {
        random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        // The last chunk is cut to fit: 100000 bytes are written as 65536 and then 34464.
        file.write(chunk.constData(), std::min<qint64>(chunk.size(), size - written));
    }
    return path;
}

QString ProgramTest::Md5OfFile(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    // A file that cannot be opened or read to its end gives an empty string, which equals no
    // digest.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace zentorq::test
