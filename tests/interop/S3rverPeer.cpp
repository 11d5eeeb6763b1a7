/*
 * Runs s3rver as a child on loopback and finds its port in what it prints. Start and Log both
 * append to m_log, and StoredUploads counts in that whole text, so its number covers everything
 * since the start. The constructor sets the bucket because Start passes it on the command line.
 */
#include "S3rverPeer.h"
#include "support/StopChild.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

namespace zentorq::test {

namespace {

constexpr int kStartLimitMs = 20000;

} // namespace

S3rverPeer::S3rverPeer()
{
    m_bucket = "pylo";
    // s3rver's own credentials.
    m_accessKeyId = "S3RVER";
    m_secretKey = "S3RVER";
}

S3rverPeer::~S3rverPeer() { StopChild(m_process, Scaled(10000)); }

bool S3rverPeer::Start()
{
    const QString program = QStringLiteral(S3RVER_BINARY);
    if (!QFileInfo(program).isExecutable()) {
        ADD_FAILURE() << "s3rver is not installed at " << program.toStdString()
                      << ": run ./scripts/test, or `npm ci` in tests/interop";
        return false;
    }
    if (!m_dir.isValid()) {
        ADD_FAILURE() << "no temporary directory for s3rver";
        return false;
    }
    // One stream for both, so m_log also holds the error output that the failure message shows.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Port 0 lets the system pick a free port; the real one is read from the log below.
    m_process.start(program, {QStringLiteral("--address"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                              QStringLiteral("0"), QStringLiteral("--directory"), m_dir.path(),
                              QStringLiteral("--configure-bucket"), QString::fromUtf8(m_bucket)});
    const QRegularExpression listening(QStringLiteral("S3rver listening on 127\\.0\\.0\\.1:(\\d+)"));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < Scaled(kStartLimitMs) && m_process.state() != QProcess::NotRunning) {
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_log));
        if (match.hasMatch()) {
            m_endpoint = QStringLiteral("http://127.0.0.1:") + match.captured(1);
            return true;
        }
        m_process.waitForReadyRead(100);
        m_log += m_process.readAll();
    }
    // Picks up what came after the last read, often the reason for the exit.
    m_log += m_process.readAll();
    ADD_FAILURE() << "s3rver did not start (" << m_process.errorString().toStdString()
                  << "; is Node installed? run ./scripts/test): " << m_log.toStdString();
    return false;
}

QString S3rverPeer::ObjectFile(const QString& key) const
{
    // The key "objects/ab" becomes "objects/ab._S3rver_object" under the bucket's directory;
    // whether it exists is left to the caller.
    return QDir(m_dir.path())
        .filePath(QString::fromUtf8(m_bucket) + QLatin1Char('/') + key + QStringLiteral("._S3rver_object"));
}

// The text ends at the opening quote, so it matches every key, and a key stored twice counts
// twice.
int S3rverPeer::StoredUploads() { return QString::fromUtf8(Log()).count(QStringLiteral("Stored object \"")); }

QByteArray S3rverPeer::Log()
{
    // Takes in output already waiting in the pipe without blocking, as no event loop need have run
    // since the last call.
    m_process.waitForReadyRead(0);
    m_log += m_process.readAll();
    return m_log;
}

} // namespace zentorq::test
