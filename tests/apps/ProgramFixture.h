#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zentorq::test {

// What one run of a program left behind.
struct ProgramRun {
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
    long peakRssKiB = 0; // only from RunMeasured
};

// A pylo-store-service process on 127.0.0.1 and a free port, with a fresh
// token (in a file of mode 600) and data directory.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it and reads the port from its first line; false (with a test
    // failure) when it does not come up. Without a token it makes a fresh one.
    bool Start(const QStringList& extraArguments = {}, const QString& token = {});

    // SIGTERM, then SIGKILL if it has not ended within 10 s.
    void Stop();

    QString Endpoint() const { return m_endpoint; } // http://127.0.0.1:PORT/api
    QString Token() const { return m_token; }
    QString TokenFile() const { return m_dir.filePath(QStringLiteral("token")); }
    QString DataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    // The request lines it logged so far ("POST /storage/pylo 204 ...").
    QStringList RequestLog();
    int CountRequests(const QString& prefix);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_endpoint;
    QString m_token;
    QByteArray m_log;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The environment a run starts from: this process's, without any PYLO_* or
    // ZENTORQ_* variable, plus the service's token in PYLO_TOKEN.
    QProcessEnvironment Environment(bool withToken = true) const;
    // pylo-store with --endpoint first, then arguments.
    ProgramRun Run(const QStringList& arguments, bool withToken = true);
    ProgramRun RunWith(const QStringList& arguments, const QProcessEnvironment& environment);
    // Like RunWith, and measures the process's peak resident size.
    ProgramRun RunMeasured(const QStringList& arguments, const QProcessEnvironment& environment);
    // The same with arguments as raw bytes, which need not be valid UTF-8.
    ProgramRun Spawn(const QList<QByteArray>& arguments, const QProcessEnvironment& environment);

    // A file of `size` bytes (a pattern that differs per file) in the scratch dir.
    QString WriteFile(const QString& name, qint64 size, char seed = 'a');
    static QString Md5OfFile(const QString& path);

    ServiceProcess m_service;
    QTemporaryDir m_scratch;

private:
    void ExpectNoToken(const ProgramRun& run) const;
};

} // namespace zentorq::test
