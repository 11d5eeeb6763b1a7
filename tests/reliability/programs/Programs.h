#pragma once

#include "support/Spawn.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zentorq::test {

using ProgramRun = ProgramExit;

// The environment without any PYLO_* or ZENTORQ_* variable, plus `extra` (NAME=value).
QStringList CleanEnvironment(const QStringList& extra = {});

// Runs a program with arguments as raw bytes; see SpawnProgram.
inline ProgramRun Spawn(const QByteArray& program, const QList<QByteArray>& arguments, const QStringList& environment)
{
    return SpawnProgram(program, arguments, environment);
}

// pylo-store-service on 127.0.0.1 and a free port, with the given token and
// secret key (written to files of mode 600) and its own data directory.
class ServiceProgram {
public:
    ~ServiceProgram();
    bool Start(const QByteArray& token, const QByteArray& secretKey);
    QString Endpoint() const { return m_endpoint; }
    // Stops it (SIGTERM) and returns everything it wrote.
    ProgramRun Stop();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_endpoint;
    QByteArray m_out;
};

} // namespace zentorq::test
