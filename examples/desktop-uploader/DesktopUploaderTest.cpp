// Runs the window against a local store service (pylo-store-service, started
// here) the way a user would: one 256 MiB file, 500 small files, a file the
// store already holds, and a cancel followed by "Retry failed". Checks what
// the model shows, that the GUI thread never stalls longer than 50 ms (a 5 ms
// timer probe), and how often the progress signals come; saves screenshots in
// DESKTOP_UPLOADER_ARTEFACTS (default ./artefacts).
// The service: DESKTOP_UPLOADER_SERVICE, the path of pylo-store-service.
#include "SignIn.h"
#include "StallProbe.h"
#include "UploaderWindow.h"

#include "PyloUpload/PyloUploadModel.h"
#include "SiblingInterfaces/IOrqLogger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using zentorq::PyloBatchProgress;
using zentorq::PyloUploadError;
using zentorq::PyloUploadModel;
using zentorq::PyloUploadPhase;
using zentorq::PyloUploadQueue;

namespace {

constexpr qint64 kMiB = 1 << 20;
constexpr int kStallLimitMs = 50;

// Emission times of one signal, for its rate.
struct Rate {
    // Milliseconds on one test's clock, in order of arrival; both functions below need values that
    // never fall.
    std::vector<qint64> ms;

    // The most emissions within any one second.
    int MostPerSecond() const
    {
        // A window slides over the times: i moves up until ms[i] lies less than 1000 ms before
        // ms[j], which leaves j - i + 1 emissions inside. For 0, 500, 999 and 1000 the counts are
        // 1, 2, 3 and, as 0 drops out, 3 again.
        int most = 0;
        for (std::size_t i = 0, j = 0; j < ms.size(); ++j) {
            while (ms[j] - ms[i] >= 1000)
                ++i;
            most = std::max(most, int(j - i + 1));
        }
        return most;
    }
    qint64 SmallestGap() const
    {
        // Stays -1 with fewer than two emissions, when there is no gap to measure.
        qint64 gap = -1;
        for (std::size_t i = 1; i < ms.size(); ++i)
            gap = gap < 0 ? ms[i] - ms[i - 1] : std::min(gap, ms[i] - ms[i - 1]);
        return gap;
    }
};

} // namespace

// The tests share one service, window and queue, and Qt Test runs them in the order declared here,
// so they depend on each other: the stored-file test adds the first test's file again through
// m_bigRow, and the log check counts records since initTestCase. Rows pile up, so each test takes
// queue.Count() as its first row.
class DesktopUploaderTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void uploadsA256MiBFile();
    void uploads500SmallFiles();
    void sendsNothingForAStoredFile();
    void cancelsAFileThenRetriesIt();
    void cleanupTestCase();

private:
    QString WriteFile(const QString& name, qint64 size, char seed);
    bool WaitAllFinished(int timeoutMs);
    QString ResultText(int row) const;
    int ErrorKind(int row) const;
    void Shot(const QString& name);
    void Stalls(const char* label);

    // Declared ahead of m_service and so destroyed after it: the service works on files in here,
    // and the QProcess destructor ends a process still running before the directory is removed.
    QTemporaryDir m_dir;
    QProcess m_service;
    QString m_artefacts;
    UploaderWindow* m_window = nullptr;
    int m_bigRow = -1;
    QStringList m_summary;
    // Atomic because the sink may be called from a thread other than the GUI one.
    std::atomic<int> m_logRecords{0};
};

// Writes blocks of up to 1 MiB and gives an empty path if the file cannot be opened. Contents must
// differ between files, as the store answers a repeat with "already stored"; the seed sees to that
// for files of equal size. Blocks differ too: at is a multiple of 1 MiB, so at * 131 adds nothing
// modulo 256, and at / kMiB shifts each block by one.
QString DesktopUploaderTest::WriteFile(const QString& name, qint64 size, char seed)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    QByteArray block(int(std::min(size, kMiB)), '\0');
    for (qint64 at = 0; at < size; at += block.size()) {
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((unsigned(at + i) * 131u + unsigned(seed) * 7u + unsigned(at / kMiB)) & 0xffu);
        file.write(block.constData(), std::min<qint64>(block.size(), size - at));
    }
    return path;
}

void DesktopUploaderTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_artefacts = qEnvironmentVariable("DESKTOP_UPLOADER_ARTEFACTS", QStringLiteral("artefacts"));
    QVERIFY(QDir().mkpath(m_artefacts));
    const QString service = qEnvironmentVariable("DESKTOP_UPLOADER_SERVICE");
    QVERIFY2(!service.isEmpty(), "DESKTOP_UPLOADER_SERVICE names no pylo-store-service");

    // Each file holds this text, a dash, its own name and a newline. PYLO_TOKEN below has to spell
    // the same as the token file.
    const QByteArray token =
        QByteArray("desktop-uploader-token-") + QByteArray::number(QCoreApplication::applicationPid());
    for (const char* name : {"token", "secret"}) {
        QFile file(m_dir.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        file.write(token + "-" + name + "\n");
    }
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("data")));
    // Its log goes to a file, so a pipe nobody reads never holds it up.
    m_service.setStandardErrorFile(m_dir.filePath(QStringLiteral("service.log")));
    m_service.start(service, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--token-file"),
                              m_dir.filePath(QStringLiteral("token")), QStringLiteral("--secret-key-file"),
                              m_dir.filePath(QStringLiteral("secret")), QStringLiteral("--data-dir"),
                              m_dir.filePath(QStringLiteral("data"))});
    QVERIFY2(m_service.waitForStarted(10000), qPrintable(m_service.errorString()));
    QVERIFY(QTest::qWaitFor([&] { return m_service.canReadLine(); }, 20000));
    // Port 0 leaves the choice of port to the system, so the address is known only from the last
    // word of the service's first output line.
    const QString first = QString::fromUtf8(m_service.readLine()).trimmed();
    const QString endpoint = first.section(QLatin1Char(' '), -1);
    QVERIFY2(endpoint.startsWith(QLatin1String("http://")), qPrintable(first));

    // Signed in as the application's user would be, from the environment.
    qputenv("PYLO_API_ENDPOINT", endpoint.toUtf8());
    qputenv("PYLO_USER_ID", "desktop-user");
    qputenv("PYLO_TOKEN", token + "-token");
    // Both user variables are set by now, so SignIn returns without its dialog, which would wait
    // for someone to click.
    QVERIFY(SignIn(nullptr));
    // What the component would write to stderr, at its default level.
    zentorq::IOrqLogger::SetSink([this](zentorq::LogLevel, const zentorq::OrqLogObject&) { ++m_logRecords; });

    m_window = new UploaderWindow;
    m_window->resize(1000, 620);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

bool DesktopUploaderTest::WaitAllFinished(int timeoutMs)
{
    // qWaitFor keeps the event loop running, so the queue's signals, the repaints and the probe's
    // ticks go on meanwhile. False on timeout.
    return QTest::qWaitFor([&] { return m_window->Queue().IsFinished(); }, timeoutMs);
}

QString DesktopUploaderTest::ResultText(int row) const
{
    return m_window->Model().index(row, PyloUploadModel::ResultColumn).data().toString();
}

int DesktopUploaderTest::ErrorKind(int row) const
{
    return m_window->Model().index(row, PyloUploadModel::ResultColumn).data(PyloUploadModel::ErrorKindRole).toInt();
}

void DesktopUploaderTest::Shot(const QString& name)
{
    // Rendering the window and writing the PNG hold up the GUI thread, so Excluding keeps them
    // from counting as a stall. A failed save only warns.
    m_window->Probe().Excluding([&] {
        const QString path = QDir(m_artefacts).filePath(name + QStringLiteral(".png"));
        if (!m_window->grab().save(path))
            qWarning("cannot save %s", qPrintable(path));
    });
}

// Judges the largest gap since the last Probe().Reset(), so each test resets just before the step
// it measures. QVERIFY2 returns from this function alone: the test is marked as failed, but the
// caller goes on.
void DesktopUploaderTest::Stalls(const char* label)
{
    const StallProbe& probe = m_window->Probe();
    const QString line = QStringLiteral("%1: largest gap between %2 ms ticks %3 ms (%4 ticks)")
                             .arg(QLatin1String(label))
                             .arg(StallProbe::kIntervalMs)
                             .arg(probe.LargestGapMsExact(), 0, 'f', 1)
                             .arg(probe.Ticks());
    m_summary << line;
    std::printf("stall probe: %s\n", qPrintable(line));
    QVERIFY2(probe.LargestGapMs() <= kStallLimitMs, qPrintable(line));
}

void DesktopUploaderTest::uploadsA256MiBFile()
{
    const QString path = WriteFile(QStringLiteral("assembly-256MiB.step"), 256 * kMiB, 'b');
    QVERIFY(!path.isEmpty());
    PyloUploadQueue& queue = m_window->Queue();
    Rate hashRate, sendRate, batchRate;
    QElapsedTimer clock;
    clock.start();
    bool hashMoved = false, shot = false;
    m_bigRow = queue.Count();
    const int row = m_bigRow;
    const auto fileConnection =
        connect(&queue, &PyloUploadQueue::fileProgress, this, [&](int index, qint64 done, qint64 total) {
            if (index != row)
                return;
            const PyloUploadPhase phase = queue.Phase(index);
            (phase == PyloUploadPhase::Hashing ? hashRate : sendRate).ms.push_back(clock.elapsed());
            // Only a value strictly between the ends counts, so a single jump from 0 to the total
            // would not pass as movement.
            hashMoved = hashMoved || (phase == PyloUploadPhase::Hashing && done > 0 && done < total);
        });
    const auto batchConnection =
        connect(&queue, &PyloUploadQueue::batchProgress, this, [&](const PyloBatchProgress& progress) {
            batchRate.ms.push_back(clock.elapsed());
            // Taken here, so the batch's bar shows the same moment as the file's.
            if (!shot && progress.BytesDone() >= progress.bytesTotal / 2 &&
                queue.Phase(row) == PyloUploadPhase::Sending) {
                shot = true;
                Shot(QStringLiteral("1-mid-upload-256MiB"));
            }
        });
    // Reset after WriteFile, whose 256 MiB of writing blocks the GUI thread and would show as a
    // stall.
    m_window->Probe().Reset();
    m_window->AddFiles({path});
    QVERIFY(WaitAllFinished(120000));
    // Disconnected ahead of the comparisons, each of which may leave the function: the lambdas
    // refer to its locals, while the queue lives on and signals again in the next test.
    disconnect(fileConnection);
    disconnect(batchConnection);

    QCOMPARE(ResultText(row), QStringLiteral("stored"));
    QCOMPARE(m_window->Model().index(row, PyloUploadModel::ProgressColumn).data(PyloUploadModel::PercentRole).toInt(),
             100);
    QVERIFY2(hashMoved, "nothing moved while the file was hashed");
    QVERIFY(shot);
    const PyloBatchProgress progress = queue.Progress();
    QCOMPARE(progress.bytesSent, 256 * kMiB);
    QCOMPARE(progress.BytesDone(), progress.bytesTotal);
    const QString rates = QStringLiteral("256 MiB: fileProgress while hashing %1 (at most %2 in a second, smallest gap "
                                         "%3 ms), while sending %4 (at most %5/s, smallest gap %6 ms); batchProgress "
                                         "%7 (at most %8/s) in %9 ms")
                              .arg(hashRate.ms.size())
                              .arg(hashRate.MostPerSecond())
                              .arg(hashRate.SmallestGap())
                              .arg(sendRate.ms.size())
                              .arg(sendRate.MostPerSecond())
                              .arg(sendRate.SmallestGap())
                              .arg(batchRate.ms.size())
                              .arg(batchRate.MostPerSecond())
                              .arg(clock.elapsed());
    m_summary << rates;
    std::printf("signal rates: %s\n", qPrintable(rates));
    // About 30 a second, a phase's last value and the first of the next beside them.
    QVERIFY2(hashRate.MostPerSecond() <= 33 && sendRate.MostPerSecond() <= 33 && batchRate.MostPerSecond() <= 34,
             qPrintable(rates));
    Stalls("256 MiB file");
}

void DesktopUploaderTest::uploads500SmallFiles()
{
    // File 0 has 512 bytes, file 1 has 549, and file 190 wraps round to 542. The seeds repeat
    // after 120 files, but 37 shares no factor with 7000, so no two of the 500 sizes are equal and
    // no two files are the same. A repeat could come back as "already stored" and fail the check
    // below.
    QStringList paths;
    for (int i = 0; i < 500; ++i)
        paths << WriteFile(QStringLiteral("part-%1.step").arg(i, 3, 10, QLatin1Char('0')), 512 + (i * 37) % 7000,
                           char(i % 120 + 1));
    PyloUploadQueue& queue = m_window->Queue();
    const int first = queue.Count();
    bool shot = false;
    Rate batchRate;
    int fileSignals = 0;
    QElapsedTimer clock;
    clock.start();
    const auto rates = connect(&queue, &PyloUploadQueue::batchProgress, this,
                               [&](const PyloBatchProgress&) { batchRate.ms.push_back(clock.elapsed()); });
    const auto perFile = connect(&queue, &PyloUploadQueue::fileProgress, this, [&] { ++fileSignals; });
    const auto connection = connect(&queue, &PyloUploadQueue::finished, this, [&](int index, const auto&) {
        // Uses >= and a flag, so the shot does not depend on the files finishing in row order. The
        // view scrolls first to bring that row into the picture.
        if (!shot && index >= first + 250) {
            shot = true;
            m_window->View().scrollTo(m_window->Model().index(index, 0));
            Shot(QStringLiteral("2-mid-upload-500-files"));
        }
    });
    m_window->Probe().Reset();
    m_window->AddFiles(paths);
    QVERIFY(WaitAllFinished(300000));
    disconnect(connection);
    disconnect(rates);
    disconnect(perFile);
    const QString line =
        QStringLiteral("500 files: batchProgress %1 (at most %2/s), fileProgress %3 (%4 a file) in %5 ms")
            .arg(batchRate.ms.size())
            .arg(batchRate.MostPerSecond())
            .arg(fileSignals)
            .arg(double(fileSignals) / 500.0, 0, 'f', 1)
            .arg(clock.elapsed());
    m_summary << line;
    std::printf("signal rates: %s\n", qPrintable(line));
    QVERIFY2(batchRate.MostPerSecond() <= 34, qPrintable(line));
    for (int i = 0; i < 500; ++i)
        QCOMPARE(ResultText(first + i), QStringLiteral("stored"));
    // Quiet by default: warnings and errors only, and there were none.
    const QString records = QStringLiteral("log records at the default level after 501 files: %1").arg(m_logRecords);
    m_summary << records;
    QVERIFY2(m_logRecords == 0, qPrintable(records));
    Stalls("500 small files");
}

void DesktopUploaderTest::sendsNothingForAStoredFile()
{
    PyloUploadQueue& queue = m_window->Queue();
    // The totals run on across the tests, so what this file adds shows only as a difference.
    const PyloBatchProgress before = queue.Progress();
    const int row = queue.Count();
    m_window->Probe().Reset();
    m_window->AddFiles({queue.FilePath(m_bigRow)});
    QVERIFY(WaitAllFinished(60000));
    QCOMPARE(ResultText(row), QStringLiteral("already stored"));
    const PyloBatchProgress after = queue.Progress();
    // Nothing more is sent, and the full 256 MiB goes to bytesSkipped, which counts towards
    // BytesDone; the batch therefore still reaches its total.
    QCOMPARE(after.bytesSent, before.bytesSent);
    QCOMPARE(after.bytesSkipped - before.bytesSkipped, 256 * kMiB);
    QCOMPARE(after.BytesDone(), after.bytesTotal);
    Stalls("already stored file");
}

void DesktopUploaderTest::cancelsAFileThenRetriesIt()
{
    const QString path = WriteFile(QStringLiteral("drawing-128MiB.step"), 128 * kMiB, 'c');
    PyloUploadQueue& queue = m_window->Queue();
    const int row = queue.Count();
    // Cancelled as the user would: the row selected, the button clicked, once the post is on its way.
    const auto connection =
        connect(&queue, &PyloUploadQueue::phaseChanged, this, [&](int index, PyloUploadPhase phase) {
            if (index != row || phase != PyloUploadPhase::Sending)
                return;
            // The selection comes first: it makes the window's UpdateButtons enable the button,
            // and a click on a disabled button does nothing. CancelSelected then reads the same
            // selection.
            m_window->View().selectRow(row);
            QTest::mouseClick(&m_window->CancelButton(), Qt::LeftButton);
        });
    m_window->Probe().Reset();
    m_window->AddFiles({path});
    QVERIFY(WaitAllFinished(60000));
    disconnect(connection);
    QCOMPARE(ResultText(row), QStringLiteral("cancelled"));
    QCOMPARE(ErrorKind(row), int(PyloUploadError::Aborted));
    QVERIFY(m_window->Model().index(row, 0).data(PyloUploadModel::RetryMayHelpRole).toBool());
    QCOMPARE(queue.Result(row).error, QStringLiteral("the upload was aborted"));
    // A cancelled file counts as done in full, so the batch's bar does not stop short of its end.
    QCOMPARE(queue.Progress().BytesDone(), queue.Progress().bytesTotal);
    QVERIFY(m_window->RetryButton().isEnabled());
    Stalls("cancel");

    m_window->Probe().Reset();
    QTest::mouseClick(&m_window->RetryButton(), Qt::LeftButton);
    // The cancel left the queue finished, so the retry gets up to 5 s to start; otherwise
    // WaitAllFinished could return at once on the old state.
    QVERIFY(QTest::qWaitFor([&] { return !queue.IsFinished(); }, 5000) || queue.IsFinished());
    QVERIFY(WaitAllFinished(60000));
    QCOMPARE(ResultText(row), QStringLiteral("stored"));
    QCOMPARE(queue.Progress().filesFailed, 0);
    QCOMPARE(queue.Progress().BytesDone(), queue.Progress().bytesTotal);
    Stalls("retry failed");
}

void DesktopUploaderTest::cleanupTestCase()
{
    // Null when initTestCase failed early, as Qt Test calls this function even then.
    if (m_window) {
        m_window->View().scrollToBottom();
        QTest::qWait(50);
        Shot(QStringLiteral("3-end"));
        delete m_window;
    }
    // The sink captures this, so it is removed before the test object goes, but after the window,
    // whose teardown may still log.
    zentorq::IOrqLogger::SetSink({});
    std::printf("summary:\n");
    for (const QString& line : m_summary)
        std::printf("  %s\n", qPrintable(line));
    // Asks the service to end, and kills it if it is still there after 10 s.
    m_service.terminate();
    if (!m_service.waitForFinished(10000))
        m_service.kill();
}

QTEST_MAIN(DesktopUploaderTest)
#include "DesktopUploaderTest.moc"
