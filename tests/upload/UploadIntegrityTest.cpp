// The bytes posted are the bytes hashed: files changed between the hash and the
// post, files that are not regular, and the hash kept off the event loop.

#include "FirstPieceHook.h"
#include "ScriptedStorage.h"
#include "UploaderFixture.h"
#include "support/ByLabel.h"

#include "PyloUpload/CurlStoragePost.h"
#include "PyloUpload/VerifiedFileDevice.h"
#include "support/PostedEvents.h"

#include <QLocalServer>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

#include <sys/stat.h>

namespace zentorq::test {
namespace {

constexpr int kFileSize = 3 << 20; // many pieces of Qt's post
// Changed on the first progress: large enough that the post still runs then,
// past what the device's read-ahead and the socket buffers take at once.
constexpr int kPostedFileSize = 32 << 20;

// --- a file changed between the hash and the post ---------------------------

struct Change {
    const char* label;
    std::function<void(QFile&)> apply; // on the open file; null: left alone
    const char* error;                 // null: the upload succeeds
    bool whilePosted = false;          // after the post's first piece, not on hashed()
};

// ctest shows the label.
void PrintTo(const Change& c, std::ostream* os) { *os << c.label; }

const Change kChanges[] = {
    {"Unchanged", nullptr, nullptr},
    {"RewrittenSameSize",
     [](QFile& file) {
         file.seek(kFileSize / 2);
         file.write(QByteArray(1, 'X') + Content(99, 'z'));
     },
     VerifiedFileDevice::kChanged},
    {"Truncated", [](QFile& file) { file.resize(1000); }, VerifiedFileDevice::kShorter},
    {"Extended",
     [](QFile& file) {
         file.seek(file.size());
         file.write("more");
     },
     VerifiedFileDevice::kChanged},
    // Qt's multipart read out of bounds when its file shrank under it.
    {"TruncatedWhilePosted", [](QFile& file) { file.resize(1000); }, VerifiedFileDevice::kShorter, true},
    {"RewrittenWhilePosted",
     [](QFile& file) {
         file.seek(file.size() - 10);
         file.write("X");
     },
     VerifiedFileDevice::kChanged, true},
};

enum class Target {
    ServiceAsynchronous, // Upload(), the service's own storage
    ServiceBlocking,
    ServicePostFile,
    AnyPostStorage // PostFile() to a storage that checks no MD5
};

std::string TargetName(Target target)
{
    switch (target) {
    case Target::ServiceAsynchronous: return "ServiceAsynchronous";
    case Target::ServiceBlocking: return "ServiceBlocking";
    case Target::ServicePostFile: return "ServicePostFile";
    case Target::AnyPostStorage: return "AnyPostStorage";
    }
    return "";
}

class ChangedFileTest : public UploaderTest, public ::testing::WithParamInterface<std::tuple<Change, Target>> {};

TEST_P(ChangedFileTest, FailsAndNothingIsStored)
{
    const auto& [change, target] = GetParam();
    const QByteArray content = Content(change.whilePosted ? kPostedFileSize : kFileSize, 'c');
    const QString path = WriteFile(S("changing.bin"), content);
    ScriptedStorage storage;

    PyloUploader uploader;
    uploader.SetRetryDelay(1);
    uploader.SetRequestForm(target == Target::ServiceBlocking ? PyloUploader::RequestForm::Blocking
                                                              : PyloUploader::RequestForm::Asynchronous);
    std::atomic<bool> changed{false};
    const auto applyOnce = [&, &change = change] {
        if (!change.apply || changed)
            return;
        changed = true;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        change.apply(file);
    };
    if (change.whilePosted)
        uploader.SetTransport([&] { return std::make_unique<FirstPieceHookPost<CurlStoragePost>>(applyOnce); });
    else
        QObject::connect(&uploader, &PyloUploader::hashed, applyOnce);
    if (target == Target::AnyPostStorage) {
        PyloUploadPolicy policy;
        policy.SetHost(storage.Url().toStdWString());
        policy.SetObjectKey((S("objects/") + Md5(content)).toStdWString());
        policy.SetFormParameter(L"key", policy.ObjectKey());
        uploader.PostFile(path, policy);
    } else if (target == Target::ServicePostFile) {
        uploader.PostFile(path, PolicyFor(Md5(content), S("changing.bin")));
    } else {
        uploader.Upload(path);
    }
    ASSERT_TRUE(WaitFinished(&uploader));

    const PyloUploadResult& result = uploader.Result();
    const bool stored =
        target == Target::AnyPostStorage ? storage.CompleteBodies() > 0 : QFile::exists(StoredPath(Md5(content)));
    EXPECT_EQ(changed.load(), change.apply != nullptr);
    if (!change.error) {
        EXPECT_TRUE(result.Succeeded()) << result.error.toStdString();
        EXPECT_TRUE(stored);
        return;
    }
    EXPECT_EQ(result.error, S(change.error));
    EXPECT_EQ(result.attempts, 1); // not a failure to try again
    EXPECT_FALSE(stored);
    EXPECT_TRUE(QDir(m_service.DataDir() + S("/objects")).isEmpty());
    EXPECT_TRUE(result.objectKey.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedFileTest,
                         ::testing::Combine(::testing::ValuesIn(kChanges),
                                            ::testing::Values(Target::ServiceAsynchronous, Target::ServiceBlocking,
                                                              Target::ServicePostFile, Target::AnyPostStorage)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) + "_" +
                                    TargetName(std::get<1>(info.param));
                         });

// --- what is not a regular file ---------------------------------------------

struct OddFile {
    const char* label;
    std::function<QString(const QString& dir)> make; // its path
    const char* error;
};

// ctest shows the label.
void PrintTo(const OddFile& c, std::ostream* os) { *os << c.label; }

class OddFileTest : public UploaderTest, public ::testing::WithParamInterface<OddFile> {};

TEST_P(OddFileTest, IsRefusedBeforeAnythingIsReadOrSent)
{
    const OddFile& c = GetParam();
    QLocalServer socketOwner; // keeps the socket file while the test runs
    const QString path = c.make(m_dir.path());
    if (QByteArray(c.label) == "UnixSocket") {
        ASSERT_TRUE(socketOwner.listen(path)) << socketOwner.errorString().toStdString();
    }
    ScriptedStorage storage;
    PyloUploadPolicy policy;
    policy.SetHost(storage.Url().toStdWString());

    for (const bool post : {false, true}) {
        PyloUploader uploader;
        QSignalSpy hashed(&uploader, &PyloUploader::hashed);
        if (post)
            uploader.PostFile(path, policy);
        else
            uploader.Upload(path);
        // A FIFO without a writer, or /dev/zero, would hold the upload far longer.
        ASSERT_TRUE(WaitFinished(&uploader, Scaled(2000))) << (post ? "PostFile" : "Upload");
        EXPECT_EQ(uploader.Result().error, S(c.error));
        EXPECT_EQ(hashed.count(), 0);
        EXPECT_TRUE(uploader.Result().md5.isEmpty());
    }
    EXPECT_TRUE(storage.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OddFileTest,
    ::testing::Values(
        OddFile{"Fifo",
                [](const QString& dir) {
                    QString path = dir + S("/fifo");
                    EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
                    return path;
                },
                "not a regular file (a FIFO)"},
        OddFile{"UnixSocket", [](const QString& dir) { return dir + S("/socket"); }, "not a regular file (a socket)"},
        OddFile{"DevZero", [](const QString&) { return S("/dev/zero"); }, "not a regular file (a character device)"},
        OddFile{"Directory", [](const QString& dir) { return dir; }, "cannot read the file: is a directory"}),
    ByLabel());

// --- the hash runs on a worker thread ---------------------------------------

// A sparse file: large to hash, nothing on the disk.
QString SparseFile(const QString& path, qint64 size)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_TRUE(file.resize(size));
    return path;
}

TEST_F(UploaderTest, TheEventLoopKeepsTurningWhileALargeFileIsHashed)
{
    const QString path = SparseFile(m_dir.filePath(S("large.bin")), qint64(256) << 20);
    int ticks = 0;
    int ticksAtHash = -1;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);

    PyloUploader uploader;
    QThread* hashedOn = nullptr;
    QObject::connect(&uploader, &PyloUploader::hashed, [&] {
        ticksAtHash = ticks;
        hashedOn = QThread::currentThread();
        uploader.Abort(); // the hash is what is measured
    });
    uploader.Upload(path);
    ASSERT_TRUE(WaitFinished(&uploader, Scaled(60000)));
    EXPECT_GE(ticksAtHash, 2);
    EXPECT_EQ(hashedOn, uploader.thread());
    EXPECT_EQ(uploader.Result().md5, S("1f5039e50bd66b290c56684d8550c6c2")); // 256 MiB of zero bytes
    EXPECT_EQ(uploader.Result().error, S("the upload was aborted"));
}

// A small file is hashed on the event loop's thread, so it must still be small
// when opened: one swapped for a large file after the stat would stall the loop.
TEST_F(UploaderTest, ASmallFileThatGrewAfterItsStatIsNotHashedInPlace)
{
    const QString path = WriteFile(S("grows.bin"), Content(1000, 'g'));
    PyloUploader uploader;
    QObject::connect(&uploader, &PyloUploader::phaseChanged, [&](PyloUploadPhase phase) {
        if (phase == PyloUploadPhase::Hashing)
            SparseFile(path, PyloUploader::kHashedInPlaceBytes + 1);
    });
    uploader.Upload(path);
    ASSERT_TRUE(WaitFinished(&uploader, Scaled(10000)));
    EXPECT_EQ(uploader.Result().errorKind, PyloUploadError::ChangedWhileUploading);
    EXPECT_EQ(uploader.Result().error, S(VerifiedFileDevice::kChanged));
    EXPECT_TRUE(uploader.Result().md5.isEmpty());
}

TEST_F(UploaderTest, AbortOrDestructionWhileHashingStopsTheHash)
{
    // Hashing all of it takes seconds; a cancelled hash stops within a piece.
    const QString path = SparseFile(m_dir.filePath(S("huge.bin")), qint64(8) << 30);
    {
        PyloUploader uploader;
        QSignalSpy hashed(&uploader, &PyloUploader::hashed);
        uploader.Upload(path);
        uploader.Abort();
        ASSERT_TRUE(WaitFinished(&uploader, Scaled(2000)));
        EXPECT_EQ(uploader.Result().error, S("the upload was aborted"));
        EXPECT_EQ(hashed.count(), 0);
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(Scaled(3000)));
    }
    {
        auto uploader = std::make_unique<PyloUploader>();
        uploader->Upload(path);
        uploader.reset();
        EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(Scaled(3000)));
        // The hash task has ended: what it posted before is delivered now, to no one.
        ASSERT_TRUE(RunPostedEvents());
    }
}

} // namespace
} // namespace zentorq::test
