#pragma once

#include "support/CleanEnvironment.h"

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QStringList>

namespace zentorq::test {

// How one run of a program ended, and what it wrote.
struct ProgramRun {
    bool exited = false; // a normal exit, not a signal
    int exitCode = -1;
    int signal = 0;
    long peakRssKiB = 0; // the child's own peak resident size (SpawnProgram only)
    QByteArray out;
    QByteArray err;
};

// Runs a program with arguments as raw bytes (they need not be valid UTF-8),
// stdin from /dev/null, and collects its output. posix_spawn and wait4 rather
// than QProcess: wait4 hands back the child's peak resident size exactly. A
// program still running after the limit (stretched by TimeScale()) is killed
// and reported as a failure.
ProgramRun SpawnProgram(const QByteArray& program, const QList<QByteArray>& arguments, const QStringList& environment,
                        int hangLimitSeconds = 120);

} // namespace zentorq::test
