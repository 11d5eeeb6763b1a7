/*
 * Runs the service binary as a child process for tests and builds environments free of the
 * developer's own settings. Start() writes the secrets to files, launches the service on a free
 * port and learns the endpoint from its first output line. Stop() ends it and returns its exit
 * state with everything it wrote.
 */
#include "programs/Programs.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcessEnvironment>

#include <vector>

namespace zentorq::test {

namespace {

// The permissions are narrowed before the secret is written. The count includes the newline: a
// value of 3 bytes must write 4.
bool WriteSecretFile(const QString& path, const QByteArray& value)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(value + '\n') == value.size() + 1;
}

} // namespace

// The extras are added after the filtering, so they may carry the prefixes removed here.
QStringList CleanEnvironment(const QStringList& extra)
{
    QStringList environment;
    for (const QString& variable : QProcessEnvironment::systemEnvironment().toStringList()) {
        if (!variable.startsWith(QLatin1String("PYLO_")) && !variable.startsWith(QLatin1String("ZENTORQ_")))
            environment << variable;
    }
    return environment + extra;
}

ServiceProgram::~ServiceProgram()
{
    if (m_process.state() != QProcess::NotRunning)
        Stop();
}

bool ServiceProgram::Start(const QByteArray& token, const QByteArray& secretKey)
{
    const QString tokenFile = m_dir.filePath(QStringLiteral("token"));
    const QString keyFile = m_dir.filePath(QStringLiteral("secret-key"));
    if (!m_dir.isValid() || !WriteSecretFile(tokenFile, token) || !WriteSecretFile(keyFile, secretKey)) {
        ADD_FAILURE() << "cannot write the service's files";
        return false;
    }
    QProcessEnvironment environment;
    for (const QString& variable : CleanEnvironment()) {
        // Splits at the first equals sign, so A=b=c gives A the value b=c.
        const int equals = variable.indexOf(QLatin1Char('='));
        environment.insert(variable.left(equals), variable.mid(equals + 1));
    }
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral(PYLO_STORE_SERVICE_BINARY),
                    {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--token-file"), tokenFile,
                     QStringLiteral("--secret-key-file"), keyFile, QStringLiteral("--data-dir"),
                     m_dir.filePath(QStringLiteral("data"))});
    // Ends at a full line, or when the service exits or stays silent for 20 seconds; the prefix
    // check then fails.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) {
    }
    const QByteArray line = m_process.readLine();
    // Kept because Stop() could not read this line again.
    m_out += line;
    const QByteArray prefix = "pylo-store-service listening on ";
    if (!line.startsWith(prefix)) {
        ADD_FAILURE() << "the service did not start: " << line.constData() << m_process.readAllStandardError().constData();
        return false;
    }
    m_endpoint = QString::fromUtf8(line.mid(prefix.size()).trimmed());
    return true;
}

ProgramRun ServiceProgram::Stop()
{
    ProgramRun run;
    m_process.terminate();
    // Also false for a process that has already finished, so Stop() needs a running one.
    if (!m_process.waitForFinished(20000)) {
        ADD_FAILURE() << "the service did not stop on SIGTERM";
        m_process.kill();
        m_process.waitForFinished(20000);
    }
    run.exited = m_process.exitStatus() == QProcess::NormalExit;
    run.exitCode = m_process.exitCode();
    run.out = m_out + m_process.readAllStandardOutput();
    run.err = m_process.readAllStandardError();
    return run;
}

} // namespace zentorq::test
