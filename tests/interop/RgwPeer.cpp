/*
 * Runs the cluster script as a child and learns about the cluster from the "name=value" lines it
 * prints before "ready". Start keeps these in m_values, fills the endpoint, bucket and credentials
 * from them, and the log and pid lookups read the same map later, so they need a successful Start
 * first.
 */
#include "RgwPeer.h"
#include "support/StopChild.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <csignal>

namespace zentorq::test {

namespace {

constexpr int kStartLimitMs = 120000;
constexpr int kStopLimitMs = 60000;

} // namespace

bool RgwPeer::Skipped() { return qEnvironmentVariable("ZENTORQ_SKIP_CEPH") == QLatin1String("1"); }

RgwPeer::~RgwPeer()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The script takes end of input as its order to shut down. StopChild comes in after the full
    // limit, and the test fails even then.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(Scaled(kStopLimitMs))) {
        ADD_FAILURE() << "tests/ceph/rgw-cluster did not stop on end of input";
        StopChild(m_process, Scaled(kStopLimitMs));
    }
}

bool RgwPeer::Start()
{
    // Keeps standard error out of the lines parsed below; it is read for the failure message.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral(RGW_CLUSTER_SCRIPT), QStringList());
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < Scaled(kStartLimitMs)) {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine();
            m_out += line;
            const QString text = QString::fromUtf8(line).trimmed();
            if (text == QLatin1String("ready")) {
                m_endpoint = m_values.value(QStringLiteral("endpoint"));
                m_bucket = m_values.value(QStringLiteral("bucket")).toUtf8();
                m_accessKeyId = m_values.value(QStringLiteral("access_key")).toUtf8();
                m_secretKey = m_values.value(QStringLiteral("secret_key")).toUtf8();
                m_region = m_values.value(QStringLiteral("region")).toUtf8();
                return true;
            }
            // Splits at the first '=', so a value may hold more of them: "secret_key=ab=c" gives
            // "ab=c". Lines without a name are skipped.
            const int equals = text.indexOf(QLatin1Char('='));
            if (equals > 0)
                m_values.insert(text.left(equals), text.mid(equals + 1));
        }
        if (m_process.state() == QProcess::NotRunning)
            break;
        // A short wait, so that the clock and the child's state are looked at again.
        m_process.waitForReadyRead(100);
    }
    ADD_FAILURE() << "the Ceph cluster did not come up (" << m_process.errorString().toStdString()
                  << "; ./scripts/test installs Ceph, ZENTORQ_SKIP_CEPH=1 skips these tests): " << m_out.toStdString()
                  << m_process.readAllStandardError().toStdString();
    return false;
}

QByteArray RgwPeer::Log()
{
    QFile file(m_values.value(QStringLiteral("rgw_log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Counts over the whole log at each call. For a bucket "b", "POST /b HTTP/1.1" with 204 counts; a
// 403 does not.
int RgwPeer::StoredUploads() { return int(Log().count(QByteArray("\"POST /") + m_bucket + " HTTP/1.1\" 204 ")); }

qint64 RgwPeer::Pid(const char* name) const { return m_values.value(QString::fromLatin1(name)).toLongLong(); }

void RgwPeer::StopRgw()
{
    const qint64 pid = Pid("rgw_pid");
    // A missing or unreadable pid comes back as 0, and kill on 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGTERM);
    QElapsedTimer clock;
    clock.start();
    // Signal 0 delivers nothing and tells whether the pid exists; an ended process still exists
    // until its parent reaps it.
    while (::kill(pid_t(pid), 0) == 0 && clock.elapsed() < Scaled(kStopLimitMs))
        QThread::msleep(20);
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "RGW still runs";
}

void RgwPeer::StopOsd()
{
    const qint64 pid = Pid("osd_pid");
    ASSERT_GT(pid, 0);
    QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // Makes sure the pid belongs to an OSD before freezing it.
    ASSERT_TRUE(command.open(QIODevice::ReadOnly) && command.readAll().startsWith("ceph-osd"))
        << "pid " << pid << " is no OSD: " << m_out.toStdString();
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    // Stopped once its state says so: "T" after the name in /proc/PID/stat.
    const auto stopped = [pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        const QByteArray text = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
        // Searches from the end because the name may itself contain ')'. "42 (ceph-osd) T 1" gives
        // "T"; an unreadable file gives an empty text, which counts as not stopped.
        return text.mid(text.lastIndexOf(')') + 2, 1) == "T";
    };
    QElapsedTimer clock;
    clock.start();
    while (!stopped() && clock.elapsed() < Scaled(kStopLimitMs))
        QThread::msleep(10);
    EXPECT_TRUE(stopped()) << "the OSD did not stop";
}

} // namespace zentorq::test
