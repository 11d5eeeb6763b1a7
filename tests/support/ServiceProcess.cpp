/*
 * Runs the real service as a child process and lets tests talk to it and read its request log.
 * Start() writes the token file, launches the program and takes the endpoint from the first line
 * of its stdout. Its stderr goes to a file in the temporary directory, which the log methods read
 * afresh on each call while the service is running. Stop() gathers both outputs into a result it
 * keeps, so later calls return the same one.
 */
#include "support/ServiceProcess.h"

#include "support/StopChild.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTest>
#include <QUuid>

namespace zentorq::test {

namespace {

constexpr int kStartLimitMs = 20000;
// StopChild waits this long twice, after SIGTERM and again after SIGKILL, so a stop can take up to
// double.
constexpr int kStopLimitMs = 20000;
// The log writer's pause between batches is some 10 ms; this is for a loaded machine.
constexpr int kLogLimitMs = 5000;

} // namespace

bool WriteSecretFile(const QString& path, const QByteArray& value)
{
    QFile file(path);
    // The mode is narrowed before the value is written, so the secret is never in a file with
    // wider permissions. The count includes the newline: "abc" must write 4 bytes.
    return file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
           file.write(value + '\n') == value.size() + 1;
}

ServiceProcess::~ServiceProcess() { Stop(); }

QString ServiceProcess::WriteSecretFile(const QString& name, const QByteArray& value)
{
    QString path = m_dir.filePath(name);
    // The test:: is needed: the member of the same name hides the free function.
    if (!m_dir.isValid() || !test::WriteSecretFile(path, value)) {
        ADD_FAILURE() << "cannot write " << name.toStdString();
        return QString();
    }
    return path;
}

bool ServiceProcess::Start(const QStringList& extraArguments, const QString& token)
{
    // A restart without a token makes a new one and overwrites the file, so a test that kept the
    // old token must pass it in again.
    m_token = token.isEmpty() ? QStringLiteral("svc-") + QUuid::createUuid().toString(QUuid::WithoutBraces) : token;
    if (WriteSecretFile(QStringLiteral("token"), m_token.toUtf8()).isEmpty())
        return false;
    m_process.setProcessEnvironment(CleanProcessEnvironment());
    // A line per request: into a file, as a pipe nobody reads between polls
    // would fill and stall the service after some thousand requests.
    m_process.setStandardErrorFile(ErrorFile(), QIODevice::Append);
    QStringList command = m_launcher;
    command << QStringLiteral(PYLO_STORE_SERVICE_BINARY) << QStringLiteral("--listen") << QStringLiteral("127.0.0.1")
            << QStringLiteral("--port") << QStringLiteral("0") << QStringLiteral("--token-file") << TokenFile()
            << QStringLiteral("--data-dir") << DataDir();
    // With the launcher {"unshare", "-r"} the program is unshare and the service binary becomes
    // one of its arguments; with no launcher the binary itself comes first.
    const QString program = command.takeFirst();
    m_process.start(program, command + extraArguments);
    // Ends with a whole line, or when a wait fails because time ran out or the process ended; the
    // prefix check below then sorts out which. The limit holds for each wait, not for the loop.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(Scaled(kStartLimitMs))) {
    }
    const QByteArray line = m_process.readLine();
    // readLine takes the line out of the process's buffer, so it is kept here for Stop() to put in
    // front of the rest.
    m_out += line;
    const QByteArray prefix = "pylo-store-service listening on ";
    if (!line.startsWith(prefix)) {
        ADD_FAILURE() << "the service did not come up: " << line.toStdString() << " / "
                      << ReadErrorFile().toStdString();
        return false;
    }
    m_endpoint = QString::fromUtf8(line.mid(prefix.size()).trimmed());
    return true;
}

ProgramRun ServiceProcess::Stop()
{
    // Also the way out after Kill(), which records nothing: the result is then that of an earlier
    // Stop(), or a default one.
    if (m_process.state() == QProcess::NotRunning)
        return m_ended;
    if (!StopChild(m_process, Scaled(kStopLimitMs)))
        ADD_FAILURE() << "the service did not stop on SIGTERM";
    m_ended.exited = m_process.exitStatus() == QProcess::NormalExit;
    m_ended.exitCode = m_process.exitCode();
    m_ended.out = m_out + m_process.readAllStandardOutput();
    m_ended.err = ReadErrorFile();
    return m_ended;
}

void ServiceProcess::Kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(Scaled(kStopLimitMs));
}

QByteArray ServiceProcess::ReadErrorFile() const
{
    QFile file(ErrorFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList ServiceProcess::RequestLog()
{
    return QString::fromUtf8(ReadErrorFile()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The log file is appended to across restarts, so the count covers earlier runs of this object as
// well.
int ServiceProcess::CountRequests(const QString& prefix)
{
    int count = 0;
    for (const QString& line : RequestLog())
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

bool ServiceProcess::AwaitRequests(const QString& prefix, int count)
{
    // qWaitFor keeps the event loop turning between polls, so Qt objects in the test go on working
    // meanwhile.
    if (QTest::qWaitFor([&] { return CountRequests(prefix) >= count; }, Scaled(kLogLimitMs)))
        return true;
    ADD_FAILURE() << count << " lines starting \"" << prefix.toStdString() << "\" did not come; the log:\n"
                  << RequestLog().join(QLatin1Char('\n')).toStdString();
    return false;
}

} // namespace zentorq::test
