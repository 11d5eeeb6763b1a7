#pragma once

#include "support/Spawn.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zentorq::test {

// Writes value and a newline to a file of mode 600; false when it cannot.
bool WriteSecretFile(const QString& path, const QByteArray& value);

// A pylo-store-service process on 127.0.0.1 and a free port, with its token
// in a file of mode 600, its own data directory and a clean environment.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it with extraArguments after its own and reads the port from its
    // first line; false (with a test failure) when it does not come up.
    // Without a token it makes a fresh one.
    bool Start(const QStringList& extraArguments = {}, const QString& token = {});
    // A program and its arguments that Start() runs the service through (it must exec the service, so
    // the service keeps its pid), such as unshare(1); empty: the service itself.
    void SetLauncher(const QStringList& launcher) { m_launcher = launcher; }
    // SIGTERM, then SIGKILL (and a test failure) if it has not ended within
    // 20 s. Everything it wrote since it started; idempotent.
    ProgramRun Stop();
    // SIGKILL, and waits until it is gone; Start() may bring it up again.
    void Kill();
    qint64 Pid() const { return m_process.processId(); }

    // A file of mode 600 beside its token, for --secret-key-file; empty (with a
    // test failure) when it cannot be written.
    QString WriteSecretFile(const QString& name, const QByteArray& value);

    QString Endpoint() const { return m_endpoint; } // http://127.0.0.1:PORT/api
    QString Token() const { return m_token; }
    QString TokenFile() const { return m_dir.filePath(QStringLiteral("token")); }
    QString DataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    // The lines it logged so far ("POST /storage/pylo 204 ..."). It writes
    // them from a thread of its own, a little after the answer: what a test
    // has just been answered may not be there yet. Once Stop() has returned
    // the log is whole, as the service writes every line before it ends.
    QStringList RequestLog();
    int CountRequests(const QString& prefix);
    // Waits until at least count lines start with prefix; false (with the log
    // in a test failure) when they do not come within the log's bound.
    bool AwaitRequests(const QString& prefix, int count);

private:
    // Its stderr, kept across restarts.
    QString ErrorFile() const { return m_dir.filePath(QStringLiteral("stderr")); }
    QByteArray ReadErrorFile() const;

    QTemporaryDir m_dir;
    QStringList m_launcher;
    QProcess m_process;
    QString m_endpoint;
    QString m_token;
    QByteArray m_out;
    ProgramRun m_ended;
};

} // namespace zentorq::test
