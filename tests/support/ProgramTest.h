#pragma once

#include "support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zentorq::test {

// pylo-store run as a program against a pylo-store-service process of its own.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The environment a run starts from: this process's, without any PYLO_* or
    // ZENTORQ_* variable, plus the service's token in PYLO_TOKEN; XDG_CACHE_HOME
    // is <scratch>/cache.
    QProcessEnvironment Environment(bool withToken = true) const;
    // pylo-store with --endpoint first, then arguments.
    ProgramRun Run(const QStringList& arguments, bool withToken = true);
    // input, when not null, is the program's standard input, closed after it.
    ProgramRun RunWith(const QStringList& arguments, const QProcessEnvironment& environment,
                       const QByteArray& input = QByteArray());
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
