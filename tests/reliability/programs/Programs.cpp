#include "programs/Programs.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcessEnvironment>

#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace zentorq::test {

namespace {

constexpr int kHangLimitSeconds = 120;

bool WriteSecretFile(const QString& path, const QByteArray& value)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(value + '\n') == value.size() + 1;
}

} // namespace

QStringList CleanEnvironment(const QStringList& extra)
{
    QStringList environment;
    for (const QString& variable : QProcessEnvironment::systemEnvironment().toStringList()) {
        if (!variable.startsWith(QLatin1String("PYLO_")) && !variable.startsWith(QLatin1String("ZENTORQ_")))
            environment << variable;
    }
    return environment + extra;
}

ProgramRun Spawn(const QByteArray& program, const QList<QByteArray>& arguments, const QStringList& environment)
{
    QTemporaryDir dir;
    const QByteArray outPath = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    const QByteArray errPath = QFile::encodeName(dir.filePath(QStringLiteral("err")));
    std::vector<QByteArray> storage{program};
    for (const QByteArray& argument : arguments)
        storage.push_back(argument);
    const size_t argumentCount = storage.size();
    for (const QString& variable : environment)
        storage.push_back(variable.toUtf8());
    std::vector<char*> argv, envp;
    for (size_t i = 0; i < storage.size(); ++i)
        (i < argumentCount ? argv : envp).push_back(storage[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program.constData() << ": " << spawned;
        return run;
    }
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kHangLimitSeconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << program.constData() << " hung";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.exited = WIFEXITED(status);
    run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    QFile out(QFile::decodeName(outPath)), err(QFile::decodeName(errPath));
    if (out.open(QIODevice::ReadOnly))
        run.out = out.readAll();
    if (err.open(QIODevice::ReadOnly))
        run.err = err.readAll();
    return run;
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
        const int equals = variable.indexOf(QLatin1Char('='));
        environment.insert(variable.left(equals), variable.mid(equals + 1));
    }
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral(PYLO_STORE_SERVICE_BINARY),
                    {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--token-file"), tokenFile,
                     QStringLiteral("--secret-key-file"), keyFile, QStringLiteral("--data-dir"),
                     m_dir.filePath(QStringLiteral("data"))});
    while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) {
    }
    const QByteArray line = m_process.readLine();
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
