// The upload queue driven directly: against a loopback store that counts the
// files in flight and can hold posts back, against the store service run in
// this process, and its path walk on real directory trees.

#include "PyloUpload/PyloPathFilter.h"
#include "PyloUpload/PyloUploadModel.h"
#include "PyloUpload/PyloUploadQueue.h"

#include "PyloStoreService/InProcessService.h"
#include "support/ByLabel.h"
#include "support/FileContent.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/PostedEvents.h"
#include "support/SettingsGuard.h"
#include "support/TestTime.h"

#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/UserService.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zentorq::test {
namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

// A store on loopback that speaks the two "stores" requests and takes the
// storage posts itself. A file is in flight from its object-key look-up to the
// end of its post; the most files in flight at once is kept. Posts of the MD5s
// in `slow` take longer; with Hold() every post waits until Release().
class CountingStore {
public:
    // The handler given to m_server captures this, so the object must stay where it was built.
    CountingStore(const CountingStore&) = delete;
    CountingStore& operator=(const CountingStore&) = delete;
    CountingStore() : m_server([this](const httplib::Request& req, httplib::Response& res) { Respond(req, res); }) {}
    // Lifts the hold before the members go, so that a handler still sleeping in it can end while
    // the server is being stopped.
    ~CountingStore() { Release(); }

    QString Endpoint() const { return m_server.Url(S("/api")); }
    int MostInFlight() const { return m_most; }
    // Posts() counts posts handled to their end, PostsStarted() those that have arrived. During a
    // hold the two differ, which lets a test wait until a post is under way.
    int Posts() const { return m_posts; }
    int PostsStarted() const { return m_postsStarted; }
    // The handler reads this set without the lock, so a call during a batch would be a data race.
    void Slow(const QString& md5) { m_slow.insert(md5.toStdString()); }
    void Hold() { m_hold = true; }
    void Release() { m_hold = false; }

private:
    void Respond(const httplib::Request& req, httplib::Response& res)
    {
        if (req.method == "GET" && req.path == "/api/stores/object_key") {
            Enter(req.get_param_value("md5"));
            res.set_content(Envelope("success", "", "\"\""), "application/json");
        } else if (req.method == "POST" && req.path == "/api/stores/post_policy") {
            const QString md5 =
                QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object().value(S("md5")).toString();
            const std::string key = "objects/" + md5.toStdString();
            res.set_content(Envelope("success", "",
                                     "{\"host\":\"" + m_server.Url(S("/storage")).toStdString() +
                                         "\",\"objectKey\":\"" + key + "\",\"formParameters\":{\"key\":\"" + key +
                                         "\"}}"),
                            "application/json");
        } else if (req.method == "POST" && req.path == "/storage") {
            ++m_postsStarted;
            const std::string key = req.has_file("key") ? req.get_file_value("key").content : std::string();
            const std::string md5 = key.substr(key.find('/') + 1);
            // Bounded, so a test that never releases cannot hang the server.
            for (int i = 0; m_hold && i < 500; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(m_slow.count(md5) ? 400 : 40));
            ++m_posts;
            Leave(md5);
            res.status = 204;
            res.set_header("ETag", "\"" + md5 + "\"");
            // libcurl keeps idle connections for the process; one left open
            // would hold the server's stop for its keep-alive time-out.
            res.set_header("Connection", "close");
        } else {
            res.status = 404;
        }
    }

    void Enter(const std::string& md5)
    {
        // The lock covers the set and the read-then-write of m_most, so two look-ups at once
        // cannot lose the higher peak. Equal MD5s fill one place in the set, so files must differ
        // in content to be counted apart.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.insert(md5);
        m_most = std::max(m_most.load(), int(m_inFlight.size()));
    }
    void Leave(const std::string& md5)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.erase(md5);
    }

    std::mutex m_mutex;
    std::set<std::string> m_inFlight;
    std::set<std::string> m_slow; // set before the uploads start
    // The counters are atomic because server threads write them while the test's thread reads them
    // without the lock.
    std::atomic<int> m_most{0};
    std::atomic<int> m_posts{0};
    std::atomic<int> m_postsStarted{0};
    std::atomic<bool> m_hold{false};
    // Declared last, so it is built after the fields its handler uses and destroyed before them.
    LoopbackServer m_server;
};

// Gives each test a signed-in user and an empty directory of its own. The settings are saved when
// the fixture is built, before SetUp signs in and before a test changes the endpoint, so both
// changes are undone at the end.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { SignInTestUser(); }

    // Makes the parent directories as needed and returns the full path. The file is closed on
    // return, so a queue started next reads the whole content. The check is an EXPECT because
    // ASSERT can only be used in a function that returns void.
    QString WriteFile(const QString& name, const QByteArray& content)
    {
        QString path = m_dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // Files of different sizes and contents, named f0, f1, ...
    QStringList WriteFiles(int count, std::vector<QByteArray>* contents = nullptr)
    {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            // Size and fill both depend on the index: f0 gets 1000 and 'a', f6 gets 4000 and 'g'.
            // The MD5s therefore differ, which CountingStore needs to tell the files apart.
            const QByteArray content = Content(1000 + 500 * i, char('a' + i));
            paths << WriteFile(QStringLiteral("f%1").arg(i), content);
            if (contents)
                contents->push_back(content);
        }
        return paths;
    }

    SettingsGuard m_settings;
    QTemporaryDir m_dir;
};

// What the queue said while it ran.
struct QueueSignals {
    explicit QueueSignals(PyloUploadQueue& queue)
        : finished(&queue, &PyloUploadQueue::finished), progress(&queue, &PyloUploadQueue::progress),
          batch(&queue, &PyloUploadQueue::batchProgress), all(&queue, &PyloUploadQueue::allFinished)
    {}
    bool WaitAll(int milliseconds = Scaled(20000)) { return all.count() > 0 || all.wait(milliseconds); }
    std::vector<int> FinishedOrder() const
    {
        std::vector<int> order;
        for (const QList<QVariant>& arguments : finished)
            order.push_back(arguments.at(0).toInt());
        return order;
    }
    QSignalSpy finished;
    QSignalSpy progress;
    QSignalSpy batch;
    QSignalSpy all;
};

// Progress never goes back and ends at the batch's total.
void ExpectProgressUpTo(const QSignalSpy& progress, qint64 total)
{
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_GE(progress.count(), 1);
    // Starts below zero so that a first report of 0 bytes passes. Equal values in a row pass too;
    // only a step back fails.
    qint64 last = -1;
    for (const QList<QVariant>& arguments : progress) {
        EXPECT_GE(arguments.at(0).toLongLong(), last);
        EXPECT_EQ(arguments.at(1).toLongLong(), total);
        last = arguments.at(0).toLongLong();
    }
    EXPECT_EQ(last, total);
}

// The label also becomes the last part of the test's name, so it may hold only letters, digits and
// underscores.
struct JobsCase {
    const char* label;
    int jobs;
    PyloUploadQueue::Transport transport;
};

// ctest shows the label, not the bytes.
void PrintTo(const JobsCase& c, std::ostream* os) { *os << c.label; }

class JobsTest : public QueueTest, public ::testing::WithParamInterface<JobsCase> {};

// Runs seven files against a store that measures the overlap itself, so the limit is checked from
// the server's side and not from what the queue says. One slow file makes the order of ending
// differ from the order of the list, which shows whether results are kept by index.
TEST_P(JobsTest, KeepsAtMostJobsFilesInFlightAndResultsByIndex)
{
    const int jobs = GetParam().jobs;
    CountingStore store;
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    std::vector<QByteArray> contents;
    const QStringList files = WriteFiles(7, &contents);
    // The first file ends last when others run beside it.
    store.Slow(Md5(contents[0]));

    PyloUploadQueue queue;
    queue.SetJobs(jobs);
    queue.SetTransport(GetParam().transport);
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start(files));
    // The refused second call must leave the running batch as it is: the checks below still find
    // seven files and one allFinished().
    EXPECT_FALSE(queue.Start(files));   // one batch at a time
    EXPECT_EQ(spy.finished.count(), 0); // never from inside the call
    ASSERT_TRUE(spy.WaitAll());
    EXPECT_TRUE(queue.IsFinished());
    EXPECT_EQ(spy.all.count(), 1);

    EXPECT_LE(store.MostInFlight(), jobs);
    if (jobs > 1) {
        // The upper bound alone would also pass for a queue that ignores its job count and works
        // through the files singly.
        EXPECT_GE(store.MostInFlight(), 2) << "the files went one at a time";
    }
    EXPECT_EQ(store.Posts(), files.size());

    std::vector<int> order = spy.FinishedOrder();
    if (jobs > 1) {
        // File 0 is held for about 400 ms and its neighbours for 40 ms, so some other file should
        // end first. Just the first place is checked, since the rest of the order depends on
        // timing.
        EXPECT_NE(order.front(), 0) << "the slow first file was expected to end after others";
    }
    std::sort(order.begin(), order.end());
    // Once sorted, the list must be 0 to 6, which shows that every file ended exactly once, with
    // none missing and none reported twice.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    qint64 total = 0;
    ASSERT_EQ(queue.Count(), files.size());
    for (int i = 0; i < files.size(); ++i) {
        const PyloUploadResult& result = queue.Result(i);
        EXPECT_TRUE(result.Succeeded()) << i << ": " << result.error.toStdString();
        EXPECT_EQ(result.filePath, files[i]);
        // The MD5 ties the result at index i to the content of file i, so results stored in order
        // of ending would fail here.
        EXPECT_EQ(result.md5, Md5(contents[std::size_t(i)]));
        EXPECT_EQ(result.objectKey, S("objects/") + result.md5);
        total += contents[std::size_t(i)].size();
    }
    for (const QList<QVariant>& arguments : spy.finished) {
        const int index = arguments.at(0).toInt();
        // The signal carries its own copy of the result, which must agree with the one the queue
        // keeps under that index.
        EXPECT_EQ(arguments.at(1).value<PyloUploadResult>().md5, queue.Result(index).md5) << index;
    }
    EXPECT_EQ(queue.BytesTotal(), total);
    ExpectProgressUpTo(spy.progress, total);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobsTest,
                         ::testing::Values(JobsCase{"One", 1, PyloUploadQueue::Transport::Default},
                                           JobsCase{"Three", 3, PyloUploadQueue::Transport::Default},
                                           JobsCase{"ThreeOnSharedQt", 3, PyloUploadQueue::Transport::Qt},
                                           JobsCase{"Most", PyloUploadQueue::kMaxJobs,
                                                    PyloUploadQueue::Transport::Default}),
                         ByLabel());

// Values outside the range are moved to the nearest end and not refused: 0 becomes 1, and 1000
// becomes kMaxJobs.
TEST_F(QueueTest, JobsAreClampedToTheirRange)
{
    PyloUploadQueue queue;
    EXPECT_EQ(queue.Jobs(), PyloUploadQueue::kDefaultJobs);
    queue.SetJobs(0);
    EXPECT_EQ(queue.Jobs(), 1);
    queue.SetJobs(1000);
    EXPECT_EQ(queue.Jobs(), PyloUploadQueue::kMaxJobs);
}

TEST_F(QueueTest, AnEmptyBatchStillEndsWithAllFinished)
{
    PyloUploadQueue queue;
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start({}));
    EXPECT_EQ(spy.all.count(), 0);
    ASSERT_TRUE(spy.WaitAll(Scaled(5000)));
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(spy.finished.count(), 0);
}

TEST_F(QueueTest, AbortEndsEveryFileNotYetDone)
{
    CountingStore store;
    store.Hold();
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    const QStringList files = WriteFiles(6);

    PyloUploadQueue queue;
    queue.SetJobs(2);
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start(files));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.PostsStarted() == 2; }, Scaled(10000)));
    queue.Abort();
    EXPECT_EQ(spy.finished.count(), 0); // never from inside the call
    ASSERT_TRUE(spy.WaitAll(Scaled(5000)));
    store.Release();

    EXPECT_EQ(spy.finished.count(), files.size());
    EXPECT_EQ(spy.all.count(), 1);
    EXPECT_TRUE(queue.IsFinished());
    for (int i = 0; i < files.size(); ++i) {
        EXPECT_EQ(queue.Result(i).error, S("the upload was aborted")) << i;
        EXPECT_EQ(queue.Result(i).errorKind, PyloUploadError::Aborted) << i;
        EXPECT_TRUE(queue.Result(i).retryMayHelp) << i;
        EXPECT_EQ(queue.Result(i).filePath, files[i]);
        EXPECT_EQ(queue.Phase(i), PyloUploadPhase::Done) << i;
    }
    // Aborted files count as failed: both counts end at the total.
    ExpectProgressUpTo(spy.progress, queue.BytesTotal());
    ASSERT_GE(spy.batch.count(), 1);
    const PyloBatchProgress last = spy.batch.last().at(0).value<PyloBatchProgress>();
    EXPECT_EQ(last.BytesDone(), queue.BytesTotal());
    EXPECT_EQ(last.bytesFailed, queue.BytesTotal());
    EXPECT_EQ(last.filesFailed, files.size());
    // Nothing of the aborted batch comes later: a later batch on the same
    // queue runs to its end, and what the aborted one still had on its way,
    // queued here or in a transfer's thread, would have come before that.
    const QString later = WriteFile(S("later"), Content(900, 'l'));
    ASSERT_TRUE(queue.Start({later}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.all.count() >= 2; }, Scaled(20000)));
    EXPECT_TRUE(queue.Result(0).Succeeded()) << queue.Result(0).error.toStdString();
    EXPECT_EQ(spy.finished.count(), files.size() + 1);
    EXPECT_EQ(spy.all.count(), 2);
    EXPECT_EQ(store.PostsStarted(), 3);
}

// Aborting from inside finished(): the job that just ended is gone with the
// batch, and nothing of it may run later.
TEST_F(QueueTest, AbortFromInsideFinished)
{
    CountingStore store;
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    const QStringList files = WriteFiles(5);
    PyloUploadQueue queue;
    queue.SetJobs(2);
    QueueSignals spy(queue);
    QObject::connect(&queue, &PyloUploadQueue::finished, &queue, [&queue] { queue.Abort(); });
    ASSERT_TRUE(queue.Start(files));
    ASSERT_TRUE(spy.WaitAll());
    // What the batch queued before its end runs now.
    ASSERT_TRUE(RunPostedEvents());
    EXPECT_EQ(spy.all.count(), 1);
    std::vector<int> order = spy.FinishedOrder();
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    int aborted = 0;
    for (int i = 0; i < files.size(); ++i)
        aborted += queue.Result(i).error == S("the upload was aborted") ? 1 : 0;
    EXPECT_GE(aborted, 3);
}

// Jobs that end in one turn of the event loop (files refused before any
// request): the first to go on finds the batch done and ends it; the jobs it
// ended must not be touched after that (AddressSanitizer sees it when they are).
TEST_F(QueueTest, JobsEndingTogetherEndTheBatchOnce)
{
    for (const int jobs : {2, 4, PyloUploadQueue::kMaxJobs}) {
        SCOPED_TRACE(jobs);
        QStringList files;
        for (int i = 0; i < jobs; ++i)
            files << m_dir.filePath(QStringLiteral("missing%1.bin").arg(i));
        PyloUploadQueue queue;
        queue.SetJobs(jobs);
        QueueSignals spy(queue);
        ASSERT_TRUE(queue.Start(files));
        ASSERT_TRUE(spy.WaitAll(Scaled(5000)));
        ASSERT_TRUE(RunPostedEvents()); // whatever the batch left queued runs now
        EXPECT_EQ(spy.all.count(), 1);
        EXPECT_EQ(spy.finished.count(), jobs);
        for (int i = 0; i < jobs; ++i)
            EXPECT_TRUE(queue.Result(i).error.startsWith(S("cannot read the file")))
                << queue.Result(i).error.toStdString();
    }
}

// The store service in this process: a file already stored and one that
// cannot be read still count as done, so progress reaches the total.
TEST_F(QueueTest, MixedResultsAgainstTheStoreService)
{
    InProcessService service;
    std::string error;
    // The service gets the test user's token, so the uploads below are made as a user it knows.
    ASSERT_TRUE(service.Start(QString::fromWCharArray(kTestToken).toStdString(), {}, &error)) << error;
    EnvService::SetPyloApiEndPoint(service.Endpoint().toStdWString());

    const QByteArray storedContent = Content(3000, 's');
    const QString stored = WriteFile(S("stored.bin"), storedContent);
    {
        // Puts stored.bin into the service beforehand, through a queue of its own, so that the
        // counts of the batch under test begin at zero.
        PyloUploadQueue first;
        QueueSignals spy(first);
        first.Start({stored});
        ASSERT_TRUE(spy.WaitAll());
        ASSERT_TRUE(first.Result(0).Succeeded()) << first.Result(0).error.toStdString();
    }
    const QByteArray freshContent = Content(5000, 'n');
    // One file for each outcome, in this order: sent, failed, skipped.
    const QStringList files{WriteFile(S("new.bin"), freshContent), m_dir.filePath(S("missing.bin")), stored};

    PyloUploadQueue queue;
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start(files));
    ASSERT_TRUE(spy.WaitAll());
    EXPECT_TRUE(queue.Result(0).Succeeded()) << queue.Result(0).error.toStdString();
    EXPECT_FALSE(queue.Result(0).alreadyStored);
    EXPECT_FALSE(queue.Result(1).Succeeded());
    EXPECT_TRUE(queue.Result(2).Succeeded());
    EXPECT_TRUE(queue.Result(2).alreadyStored);
    EXPECT_EQ(queue.FileSize(1), 0);
    // The missing file adds 0, so the total is 5000 + 3000 = 8000 bytes, and progress can reach it
    // although one file failed.
    ExpectProgressUpTo(spy.progress, freshContent.size() + storedContent.size());
    // Sent, skipped and failed apart: a speed taken from the sent bytes is the real one.
    const PyloBatchProgress last = queue.Progress();
    // The last batchProgress signal must already hold the final state, or a display fed by signals
    // alone would stop short of the end.
    EXPECT_EQ(spy.batch.last().at(0).value<PyloBatchProgress>().BytesDone(), last.BytesDone());
    EXPECT_EQ(last.bytesSent, freshContent.size());
    EXPECT_EQ(last.bytesSkipped, storedContent.size());
    EXPECT_EQ(last.bytesFailed, 0); // the missing file has no size
    EXPECT_EQ(last.filesFailed, 1);
    // Done counts every file that has ended, however it ended: one sent, one skipped and one
    // failed make 3.
    EXPECT_EQ(last.filesDone, 3);
    EXPECT_EQ(last.msLeft, 0);
    EXPECT_EQ(queue.Result(1).errorKind, PyloUploadError::NotFound);
    // Reads the object from the service's own storage, so the check does not rest on what the
    // queue reports.
    QFile kept(service.ObjectPath(Md5(freshContent)));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), freshContent);
}

// --- one upload per content ---------------------------------------------------

class SameContentTest : public QueueTest, public ::testing::WithParamInterface<int> {};

// Three files of one content among others: one post for it, whatever the
// jobs; the other two name the one that was stored.
TEST_P(SameContentTest, IsSentOnce)
{
    CountingStore store;
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    const QByteArray same = Content(200000, 's');
    const QStringList files{WriteFile(S("s1"), same), WriteFile(S("o1"), Content(3000, 'o')), WriteFile(S("s2"), same),
                            WriteFile(S("s3"), same), WriteFile(S("o2"), Content(4000, 'p'))};
    PyloUploadQueue queue;
    queue.SetJobs(GetParam());
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start(files));
    ASSERT_TRUE(spy.WaitAll());
    EXPECT_EQ(spy.all.count(), 1);
    EXPECT_EQ(store.Posts(), 3);
    EXPECT_EQ(spy.finished.count(), files.size());
    int carrier = -1;
    for (const int i : {0, 2, 3}) {
        if (queue.Result(i).sameContentAs.isEmpty()) {
            EXPECT_EQ(carrier, -1) << "two files carried one content";
            carrier = i;
        }
    }
    ASSERT_GE(carrier, 0);
    for (const int i : {0, 2, 3}) {
        const PyloUploadResult& result = queue.Result(i);
        EXPECT_TRUE(result.Succeeded()) << i << ": " << result.error.toStdString();
        EXPECT_EQ(result.md5, Md5(same));
        EXPECT_EQ(result.objectKey, S("objects/") + Md5(same));
        if (i != carrier) {
            EXPECT_EQ(result.sameContentAs, files[carrier]) << i;
            EXPECT_TRUE(result.alreadyStored) << i;
        }
    }
    // Bytes of one copy sent, of the others skipped.
    const PyloBatchProgress last = queue.Progress();
    EXPECT_EQ(last.bytesSent, same.size() + 3000 + 4000);
    EXPECT_EQ(last.bytesSkipped, 2 * same.size());
    EXPECT_EQ(last.filesDone, 5);
    ExpectProgressUpTo(spy.progress, queue.BytesTotal());
}

INSTANTIATE_TEST_SUITE_P(Jobs, SameContentTest, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Jobs"; });

// The file that carries a content fails (here: cancelled while its post is
// held): the one that waited on it is tried and sent.
TEST_F(QueueTest, AFileWaitingOnAFailedOneOfItsContentIsTried)
{
    CountingStore store;
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    store.Hold();
    const QByteArray same = Content(5000, 't');
    const QStringList files{WriteFile(S("t1"), same), WriteFile(S("t2"), same)};
    PyloUploadQueue queue;
    queue.SetJobs(2);
    QueueSignals spy(queue);
    QSignalSpy phases(&queue, &PyloUploadQueue::phaseChanged);
    ASSERT_TRUE(queue.Start(files));
    // A file that hashed to the content under way goes back to Waiting.
    int waiting = -1;
    QElapsedTimer clock;
    clock.start();
    while (waiting < 0 && clock.elapsed() < Scaled(10000)) {
        for (const QList<QVariant>& arguments : phases) {
            if (arguments.at(1).value<PyloUploadPhase>() == PyloUploadPhase::Waiting)
                waiting = arguments.at(0).toInt();
        }
        if (waiting < 0)
            phases.wait(100);
    }
    ASSERT_GE(waiting, 0) << "no file waited on the other";
    const int carrier = 1 - waiting;
    ASSERT_TRUE(queue.Cancel(carrier));
    store.Release();
    ASSERT_TRUE(spy.WaitAll());
    EXPECT_EQ(queue.Result(carrier).errorKind, PyloUploadError::Aborted);
    const PyloUploadResult& tried = queue.Result(waiting);
    EXPECT_TRUE(tried.Succeeded()) << tried.error.toStdString();
    EXPECT_FALSE(tried.alreadyStored);
    EXPECT_TRUE(tried.sameContentAs.isEmpty());
    EXPECT_EQ(tried.objectKey, S("objects/") + Md5(same));
    EXPECT_EQ(spy.all.count(), 1);
}

// --- per-file signals and control --------------------------------------------

// started(), then the phases in order, each phase's progress ending at the
// file's size, then Done and finished().
TEST_F(QueueTest, EachFileSaysWhereItStands)
{
    CountingStore store;
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    const QStringList files = WriteFiles(3);
    PyloUploadQueue queue;
    queue.SetJobs(2);
    // Kept by file index because two jobs run at once and their signals interleave. Only the order
    // within one file is fixed.
    std::map<int, std::vector<QString>> events;
    QObject::connect(&queue, &PyloUploadQueue::started, [&](int i) { events[i].push_back(S("started")); });
    QObject::connect(&queue, &PyloUploadQueue::phaseChanged, [&](int i, PyloUploadPhase phase) {
        events[i].push_back(QStringLiteral("phase %1").arg(int(phase)));
        // The queue must have taken on the new phase before it emits the signal, so that a slot
        // asking Phase() gets the same answer.
        EXPECT_EQ(queue.Phase(i), phase);
    });
    QObject::connect(&queue, &PyloUploadQueue::fileProgress, [&](int i, qint64 done, qint64 total) {
        EXPECT_EQ(total, queue.FileSize(i));
        // Only the report that reaches the total is noted, since the number of reports before it
        // depends on how the file is cut into pieces.
        if (done == total)
            events[i].push_back(QStringLiteral("all of phase %1").arg(int(queue.Phase(i))));
    });
    QObject::connect(&queue, &PyloUploadQueue::finished,
                     [&](int i, const PyloUploadResult&) { events[i].push_back(S("finished")); });
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start(files));
    EXPECT_TRUE(events.empty()); // never from inside the call
    ASSERT_TRUE(spy.WaitAll());
    const auto phase = [](PyloUploadPhase p) { return QStringLiteral("phase %1").arg(int(p)); };
    const auto all = [](PyloUploadPhase p) { return QStringLiteral("all of phase %1").arg(int(p)); };
    // The look-up and the policy request have no "all of" entry, as they move none of the file's
    // bytes. The comparison is exact, so a second full report within a phase would fail too.
    const std::vector<QString> expected{S("started"),
                                        phase(PyloUploadPhase::Hashing),
                                        all(PyloUploadPhase::Hashing),
                                        phase(PyloUploadPhase::LookingUp),
                                        phase(PyloUploadPhase::RequestingPolicy),
                                        phase(PyloUploadPhase::Sending),
                                        all(PyloUploadPhase::Sending),
                                        phase(PyloUploadPhase::Done),
                                        S("finished")};
    for (int i = 0; i < files.size(); ++i)
        EXPECT_EQ(events[i], expected) << i;
}

// One file cancelled while it is sent, one while it waits, one added to the
// running batch; then the two cancelled ones tried again.
TEST_F(QueueTest, CancelAddAndRetryFailed)
{
    CountingStore store;
    store.Hold();
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    QStringList files = WriteFiles(4);
    PyloUploadQueue queue;
    queue.SetJobs(1);
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start(files));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.PostsStarted() == 1; }, Scaled(10000)));
    EXPECT_TRUE(queue.Cancel(0)); // sending
    EXPECT_TRUE(queue.Cancel(2)); // waiting
    const QString added = WriteFile(S("added"), Content(777, 'z'));
    EXPECT_EQ(queue.Add({added}), 4);
    EXPECT_EQ(queue.Count(), 5);
    store.Release();
    ASSERT_TRUE(spy.WaitAll());
    EXPECT_EQ(spy.all.count(), 1);
    for (const int i : {0, 2}) {
        EXPECT_EQ(queue.Result(i).error, S("the upload was aborted")) << i;
        EXPECT_EQ(queue.Result(i).errorKind, PyloUploadError::Aborted) << i;
    }
    for (const int i : {1, 3, 4})
        EXPECT_TRUE(queue.Result(i).Succeeded()) << i << ": " << queue.Result(i).error.toStdString();
    EXPECT_EQ(spy.finished.count(), 5);
    EXPECT_FALSE(queue.Cancel(1)); // ended already
    EXPECT_FALSE(queue.Cancel(9));
    PyloBatchProgress progress = queue.Progress();
    EXPECT_EQ(progress.bytesFailed, queue.FileSize(0) + queue.FileSize(2));
    EXPECT_EQ(progress.BytesDone(), queue.BytesTotal());
    EXPECT_EQ(progress.filesFailed, 2);

    EXPECT_EQ(queue.RetryFailed(), 2);
    EXPECT_FALSE(queue.IsFinished());
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.all.count() == 2; }, Scaled(20000)));
    for (int i = 0; i < queue.Count(); ++i)
        EXPECT_TRUE(queue.Result(i).Succeeded()) << i << ": " << queue.Result(i).error.toStdString();
    progress = queue.Progress();
    EXPECT_EQ(progress.bytesFailed, 0);
    EXPECT_EQ(progress.bytesSent, queue.BytesTotal());
    EXPECT_EQ(progress.filesDone, 5);
    EXPECT_EQ(queue.RetryFailed(), 0);
    // Five files, and the post cancelled on its way, which the store had begun to take.
    EXPECT_EQ(store.Posts(), 6);
}

TEST_F(QueueTest, APausedBatchStartsNothingUntilResumed)
{
    CountingStore store;
    EnvService::SetPyloApiEndPoint(store.Endpoint().toStdWString());
    const QStringList files = WriteFiles(3);
    PyloUploadQueue queue;
    QSignalSpy started(&queue, &PyloUploadQueue::started);
    QueueSignals spy(queue);
    queue.SetPaused(true);
    ASSERT_TRUE(queue.Start(files));
    // The step Start() queued to start the files has run, and started none.
    ASSERT_TRUE(RunPostedEvents());
    EXPECT_EQ(started.count(), 0);
    EXPECT_TRUE(queue.IsRunning());
    queue.SetPaused(false);
    ASSERT_TRUE(spy.WaitAll());
    EXPECT_EQ(started.count(), 3);
    EXPECT_EQ(store.Posts(), 3);
}

// The table a view shows: its rows follow the queue, its texts the results.
TEST_F(QueueTest, TheModelShowsTheQueue)
{
    InProcessService service;
    std::string error;
    ASSERT_TRUE(service.Start(QString::fromWCharArray(kTestToken).toStdString(), {}, &error)) << error;
    EnvService::SetPyloApiEndPoint(service.Endpoint().toStdWString());
    const QString fresh = WriteFile(S("fresh.bin"), Content(4000, 'f'));
    PyloUploadQueue queue;
    PyloUploadModel model(&queue);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QueueSignals spy(queue);
    ASSERT_TRUE(queue.Start({fresh, m_dir.filePath(S("missing.bin"))}));
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), int(PyloUploadModel::ColumnCount));
    EXPECT_EQ(model.index(0, PyloUploadModel::PhaseColumn).data().toString(), S("waiting"));
    queue.Add({fresh});
    EXPECT_EQ(inserted.count(), 1);
    ASSERT_EQ(model.rowCount(), 3);
    ASSERT_TRUE(spy.WaitAll());
    const auto text = [&](int row, int column) { return model.index(row, column).data().toString(); };
    EXPECT_EQ(text(0, PyloUploadModel::FileColumn), S("fresh.bin"));
    EXPECT_EQ(text(0, PyloUploadModel::SizeColumn), S("3.9 KiB"));
    EXPECT_EQ(text(0, PyloUploadModel::PhaseColumn), S("done"));
    EXPECT_EQ(text(0, PyloUploadModel::ProgressColumn), S("100 %"));
    EXPECT_EQ(text(1, PyloUploadModel::ResultColumn), S("file not found"));
    EXPECT_EQ(model.index(1, PyloUploadModel::ResultColumn).data(Qt::ToolTipRole).toString(), queue.Result(1).error);
    EXPECT_EQ(model.index(1, 0).data(PyloUploadModel::ErrorKindRole).toInt(), int(PyloUploadError::NotFound));
    // The same file twice in one batch: whichever looks it up second may find it stored.
    EXPECT_TRUE(text(0, PyloUploadModel::ResultColumn) == S("stored") ||
                text(0, PyloUploadModel::ResultColumn) == S("already stored"));
    EXPECT_TRUE(text(2, PyloUploadModel::ResultColumn) == S("stored") ||
                text(2, PyloUploadModel::ResultColumn) == S("already stored"));
    ASSERT_TRUE(queue.Start({fresh}));
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(model.rowCount(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return queue.IsFinished(); }, Scaled(20000)));
    EXPECT_EQ(text(0, PyloUploadModel::ResultColumn), S("already stored"));
}

// --- the path walk ----------------------------------------------------------

struct WalkCase {
    // One call of the walk and the list it must give. The three options are handed straight to
    // WalkOptions, and the label names the test.
    const char* label;
    bool recursive;
    bool followLinks;
    // Levels of directories below an argument that are walked; 64 is far more than the tree has,
    // so only DepthBounded reaches its limit.
    int maxDepth;
    std::vector<const char*> arguments; // under the tree's root
    // Paths under the root in order; an entry "!path" is a refusal of path.
    std::vector<const char*> expected;
};

// ctest shows the label, not the bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.label; }

// Builds the same tree for every case, holding what a walk can trip over: an empty directory, a
// pipe, links to a file and to a directory, a cycle and a link to nothing.
class WalkTest : public QueueTest, public ::testing::WithParamInterface<WalkCase> {
protected:
    // tree/b.bin, tree/a/{z,y}.bin, tree/a/deep/er/f.bin, tree/empty/, tree/fifo,
    // tree/link-file -> b.bin, tree/link-dir -> a, tree/a/loop -> .., tree/dangling -> nowhere
    void SetUp() override
    {
        QueueTest::SetUp();
        m_root = m_dir.filePath(S("tree"));
        WriteFile(S("tree/b.bin"), "b");
        WriteFile(S("tree/a/z.bin"), "z");
        WriteFile(S("tree/a/y.bin"), "y");
        WriteFile(S("tree/a/deep/er/f.bin"), "f");
        // A sort of whole paths would put it before a/...: names are sorted within each directory.
        WriteFile(S("tree/a-b.bin"), "ab");
        ASSERT_TRUE(QDir().mkpath(m_root + S("/empty")));
        // Opening a pipe for reading blocks until something writes to it, so a walk that passed it
        // on from a directory would leave an upload hanging.
        ASSERT_EQ(::mkfifo(QFile::encodeName(m_root + S("/fifo")).constData(), 0600), 0);
        // A relative target is resolved from the directory that holds the link, so "b.bin" means
        // the file beside it, and ".." in tree/a means tree itself.
        ASSERT_TRUE(QFile::link(S("b.bin"), m_root + S("/link-file")));
        ASSERT_TRUE(QFile::link(S("a"), m_root + S("/link-dir")));
        ASSERT_TRUE(QFile::link(S(".."), m_root + S("/a/loop")));
        ASSERT_TRUE(QFile::link(S("nowhere"), m_root + S("/dangling")));
    }
    QString m_root;
};

TEST_P(WalkTest, ListsRegularFilesInAStableOrder)
{
    const WalkCase& c = GetParam();
    PyloUploadQueue::WalkOptions options;
    options.recursive = c.recursive;
    options.followLinks = c.followLinks;
    options.maxDepth = c.maxDepth;
    QStringList arguments;
    // An empty argument stands for the root of the tree; others are joined to it with a slash.
    for (const char* argument : c.arguments)
        arguments << (QString::fromUtf8(argument).isEmpty() ? m_root : m_root + QLatin1Char('/') + S(argument));
    QStringList got;
    for (const PyloUploadQueue::PathEntry& entry : PyloUploadQueue::ExpandPaths(arguments, options)) {
        // Cuts the root and the slash after it, so root/a/y.bin is compared as a/y.bin, whatever
        // the temporary directory is called.
        QString path = entry.path.mid(m_root.size() + 1);
        if (!entry.error.isEmpty())
            path = QLatin1Char('!') + path;
        got << path;
    }
    QStringList expected;
    for (const char* path : c.expected)
        expected << S(path);
    // Compared as one text with a path on each line, so that a failure shows which lines differ.
    // The order counts as well as the names.
    EXPECT_EQ(got.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WalkTest,
    ::testing::Values(
        WalkCase{
            "ArgumentsAsGiven", false, false, 64, {"b.bin", "a", "fifo", "missing"}, {"b.bin", "a", "fifo", "missing"}},
        WalkCase{
            "LinksNotFollowed", true, false, 64, {""}, {"a/deep/er/f.bin", "a/y.bin", "a/z.bin", "a-b.bin", "b.bin"}},
        // The link cycle tree/a/loop -> tree and the second way into tree/a end the walk there.
        WalkCase{"LinksFollowedCyclesOnce",
                 true,
                 true,
                 64,
                 {""},
                 {"a/deep/er/f.bin", "a/y.bin", "a/z.bin", "a-b.bin", "b.bin", "link-file"}},
        WalkCase{"ArgumentOrderKept",
                 true,
                 false,
                 64,
                 {"b.bin", "a/deep", "a-b.bin"},
                 {"b.bin", "a/deep/er/f.bin", "a-b.bin"}},
        WalkCase{"LinkArgumentFollowed",
                 true,
                 false,
                 64,
                 {"link-dir"},
                 {"link-dir/deep/er/f.bin", "link-dir/y.bin", "link-dir/z.bin"}},
        WalkCase{"DepthBounded", true, false, 2, {""}, {"!a/deep/er", "a/y.bin", "a/z.bin", "a-b.bin", "b.bin"}}),
    ByLabel());

// What the walk passes over is counted: links not followed, special files,
// names no QString stands for, files the filter leaves out.
TEST_F(WalkTest, CountsWhatItPassesOver)
{
    // Bytes not valid in the locale's encoding, where it has such bytes.
    const QByteArray badName = QFile::encodeName(m_root) + "/bad-\xff.bin";
    const bool localeRefuses = QFile::encodeName(QFile::decodeName(badName)) != badName;
    const int fd = ::open(badName.constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    PyloPathFilter filter;
    QString error;
    ASSERT_TRUE(filter.Add(PyloPathFilter::Action::Exclude, S("/a/*.bin"), &error));
    for (const bool followLinks : {false, true}) {
        PyloUploadQueue::WalkOptions options;
        options.recursive = true;
        options.followLinks = followLinks;
        options.filter = &filter;
        const PyloWalk walk = PyloUploadQueue::Walk({m_root}, options);
        // a/y.bin and a/z.bin; the anchored pattern's * does not reach below a/deep.
        EXPECT_EQ(walk.skipped.excluded, 2) << followLinks;
        EXPECT_EQ(walk.skipped.special, 1) << followLinks; // the FIFO
        // link-file, link-dir, a/loop and the dangling one; followed, only the dangling one is left.
        EXPECT_EQ(walk.skipped.links, followLinks ? 1 : 4);
        EXPECT_EQ(walk.skipped.badNames, localeRefuses ? 1 : 0) << followLinks;
        QStringList paths;
        for (const PyloUploadQueue::PathEntry& entry : walk.entries)
            paths << entry.path.mid(m_root.size() + 1);
        EXPECT_TRUE(paths.contains(S("a/deep/er/f.bin")));
        EXPECT_FALSE(paths.contains(S("a/y.bin")));
    }
    // The temporary directory's removal could not name it.
    ::unlink(badName.constData());
}

// Ten files against a limit of five entries. The result is a single refusal under the argument's
// path, without the files seen before the limit was reached, so a caller cannot take a cut-off
// list for a whole one.
TEST_F(QueueTest, WalkBoundsTheEntriesItLooksAt)
{
    for (int i = 0; i < 10; ++i)
        WriteFile(QStringLiteral("many/%1").arg(i), "x");
    PyloUploadQueue::WalkOptions options;
    options.recursive = true;
    options.maxEntries = 5;
    const auto entries = PyloUploadQueue::ExpandPaths({m_dir.filePath(S("many"))}, options);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, m_dir.filePath(S("many")));
    EXPECT_TRUE(entries[0].error.contains(S("more than 5"))) << entries[0].error.toStdString();
}

TEST_F(QueueTest, AnUnreadableDirectoryIsReportedAndTheWalkGoesOn)
{
    WriteFile(S("open/a.bin"), "a");
    WriteFile(S("shut/b.bin"), "b");
    const QString shut = m_dir.filePath(S("shut"));
    ASSERT_EQ(::chmod(QFile::encodeName(shut).constData(), 0), 0);
    // Root can read the directory in spite of its mode, so the refusal cannot be brought about.
    // The mode is put back before the skip, as the skip leaves the test.
    if (::access(QFile::encodeName(shut).constData(), R_OK) == 0) {
        ::chmod(QFile::encodeName(shut).constData(), 0700);
        GTEST_SKIP() << "running as root: permissions do not keep anyone out";
    }
    PyloUploadQueue::WalkOptions options;
    options.recursive = true;
    // The shut directory comes first, so the file from the second argument shows that the walk
    // went on after the refusal.
    const auto entries = PyloUploadQueue::ExpandPaths({shut, m_dir.filePath(S("open"))}, options);
    ::chmod(QFile::encodeName(shut).constData(), 0700);
    // The mode is already restored at this point, because a failed ASSERT leaves the test and the
    // temporary directory could then not be cleared.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, shut);
    EXPECT_EQ(entries[0].error, S("cannot read the directory: Permission denied"));
    EXPECT_EQ(entries[1].path, m_dir.filePath(S("open/a.bin")));
    EXPECT_TRUE(entries[1].error.isEmpty());
}

} // namespace
} // namespace zentorq::test
