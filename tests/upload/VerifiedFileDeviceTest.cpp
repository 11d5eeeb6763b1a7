// The integrity device on its own: what it hands over of a file that changes
// while it is read.

#include "UploaderFixture.h"
#include "support/ByLabel.h"

#include "PyloUpload/VerifiedFileDevice.h"

#include <QTemporaryDir>

#include <functional>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace zentorq::test {
namespace {

constexpr int kSize = 200 * 1024;
constexpr int kPiece = 16 * 1024;

struct ReadCase {
    const char* label;
    qint64 changeAt;                    // bytes handed over when the file changes
    std::function<void(QFile&)> change; // null: left alone
    qint64 piece;                       // bytes asked for per read
    const char* error;                  // null: every byte is handed over
};

// ctest shows the label.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class DeviceReadTest : public ::testing::TestWithParam<ReadCase> {
protected:
    QTemporaryDir m_dir;
};

TEST_P(DeviceReadTest, HandsOverTheLastPieceOnlyForTheHashedFile)
{
    const ReadCase& c = GetParam();
    const QByteArray content = Content(kSize, 'd');
    const QString path = m_dir.filePath(S("f.bin"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    VerifiedFileDevice device(path, kSize, Md5(content));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly)) << device.errorString().toStdString();
    EXPECT_EQ(device.size(), kSize);

    QByteArray handed;
    QByteArray buffer(int(c.piece), '\0');
    qint64 got = 0;
    while (true) {
        if (c.change && handed.size() >= c.changeAt && handed.size() < c.changeAt + c.piece) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            c.change(file);
        }
        got = device.read(buffer.data(), c.piece);
        if (got <= 0)
            break;
        handed += buffer.left(int(got));
    }
    if (!c.error) {
        EXPECT_EQ(got, 0);
        EXPECT_EQ(handed, content);
        EXPECT_TRUE(device.atEnd());
        EXPECT_FALSE(device.Failed());
        return;
    }
    EXPECT_EQ(got, -1);
    EXPECT_TRUE(device.Failed());
    EXPECT_EQ(device.errorString(), S(c.error));
    EXPECT_LT(handed.size(), kSize); // the last piece stayed back
    EXPECT_EQ(handed, content.left(handed.size()));
    EXPECT_EQ(device.read(buffer.data(), c.piece), -1); // and stays failed
    EXPECT_FALSE(device.reset());
}

void FlipAt(QFile& file, qint64 at)
{
    file.seek(at);
    const char byte = file.read(1).at(0);
    file.seek(at);
    file.write(QByteArray(1, char(byte ^ 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceReadTest,
    ::testing::Values(ReadCase{"InPieces", 0, nullptr, kPiece, nullptr},
                      ReadCase{"AllAtOnce", 0, nullptr, kSize, nullptr},
                      ReadCase{"MoreThanTheFileAtOnce", 0, nullptr, kSize + 1000, nullptr},
                      // What was already handed over is what was hashed: the post stays true.
                      ReadCase{"ChangedBehindTheReader", 100 * 1024, [](QFile& f) { FlipAt(f, 10); }, kPiece, nullptr},
                      ReadCase{"ChangedAheadOfTheReader", 100 * 1024, [](QFile& f) { FlipAt(f, kSize - 10); }, kPiece,
                               VerifiedFileDevice::kChanged},
                      ReadCase{"ChangedInTheLastPiece", 0, [](QFile& f) { FlipAt(f, kSize - 1); }, kSize,
                               VerifiedFileDevice::kChanged},
                      ReadCase{"Truncated", 100 * 1024, [](QFile& f) { f.resize(50 * 1024); }, kPiece,
                               VerifiedFileDevice::kShorter},
                      ReadCase{"TruncatedByOneByte", 100 * 1024, [](QFile& f) { f.resize(kSize - 1); }, kPiece,
                               VerifiedFileDevice::kShorter},
                      ReadCase{"ExtendedByOneByte", 100 * 1024,
                               [](QFile& f) {
                                   f.seek(kSize);
                                   f.write("x");
                               },
                               kPiece, VerifiedFileDevice::kChanged}),
    ByLabel());

// --- checked against the block checksums of the hash pass -------------------

constexpr qint64 kBlock = 4096;

struct BlockCase {
    const char* label;
    qint64 size;
    std::function<void(QFile&)> change; // between the hash and the read; null: left alone
    qint64 piece;
    const char* error; // null: every byte is handed over
    qint64 handed;     // bytes handed over before the failure: the blocks before the first bad one
};

// ctest shows the label.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.label; }

void Append(QFile& file)
{
    file.seek(file.size());
    file.write("x");
}

class DeviceBlockTest : public ::testing::TestWithParam<BlockCase> {
protected:
    QTemporaryDir m_dir;
};

TEST_P(DeviceBlockTest, HandsOverABlockOnlyOnceItsChecksumMatched)
{
    const BlockCase& c = GetParam();
    const QByteArray content = Content(int(c.size), 'b');
    const QString path = m_dir.filePath(S("f.bin"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const std::atomic<bool> cancel{false};
    const FileHash hash = HashRegularFile(path, cancel, kBlock);
    ASSERT_TRUE(hash.error.isEmpty()) << hash.error.toStdString();
    EXPECT_EQ(hash.md5, Md5(content));
    EXPECT_EQ(hash.size, c.size);
    ASSERT_TRUE(hash.blocks);
    EXPECT_EQ(qint64(hash.blocks->sums.size()), (c.size + kBlock - 1) / kBlock);
    if (c.change) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        c.change(file);
    }

    VerifiedFileDevice device(path, hash.size, hash.blocks);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly)) << device.errorString().toStdString();
    const auto readAll = [&](QByteArray* handed) {
        QByteArray buffer(int(c.piece), '\0');
        qint64 got = 0;
        while ((got = device.read(buffer.data(), c.piece)) > 0)
            handed->append(buffer.constData(), int(got));
        return got;
    };
    QByteArray handed;
    const qint64 last = readAll(&handed);
    EXPECT_EQ(handed, content.left(int(c.handed)));
    if (!c.error) {
        EXPECT_EQ(last, 0);
        EXPECT_FALSE(device.Failed());
        // A transport sending it again, from the end and from the middle
        // (the checker then waits, a block ahead, to be stopped).
        ASSERT_TRUE(device.reset());
        QByteArray again(int(c.piece), '\0');
        again.resize(int(qMax<qint64>(device.read(again.data(), c.piece), 0)));
        EXPECT_EQ(again, content.left(again.size()));
        EXPECT_EQ(again.isEmpty(), c.size == 0);
        ASSERT_TRUE(device.reset());
        again.clear();
        EXPECT_EQ(readAll(&again), 0);
        EXPECT_EQ(again, content);
        // One read asked for everything gets everything, across blocks, as
        // from a file: readAll() asks only once.
        ASSERT_TRUE(device.reset());
        EXPECT_EQ(device.readAll(), content);
        return;
    }
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(device.Failed());
    EXPECT_EQ(device.errorString(), S(c.error));
    EXPECT_FALSE(device.reset()); // and stays failed
}

constexpr qint64 kOdd = 5 * kBlock + 100; // a partial block at the end
constexpr qint64 kWhole = 4 * kBlock;     // none

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceBlockTest,
    ::testing::Values(
        BlockCase{"InSmallPieces", kOdd, nullptr, 1000, nullptr, kOdd},
        BlockCase{"InPiecesLargerThanABlock", kOdd, nullptr, 3 * kBlock, nullptr, kOdd},
        BlockCase{"ExactlyABlockMultiple", kWhole, nullptr, kBlock, nullptr, kWhole},
        BlockCase{"Empty", 0, nullptr, kBlock, nullptr, 0}, BlockCase{"OneByte", 1, nullptr, kBlock, nullptr, 1},
        BlockCase{"ChangedInTheMiddleBlockOnly", kOdd, [](QFile& f) { FlipAt(f, 2 * kBlock + 7); }, 1000,
                  VerifiedFileDevice::kChanged, 2 * kBlock},
        BlockCase{"ChangedInTheLastPartialBlockOnly", kOdd, [](QFile& f) { FlipAt(f, kOdd - 1); }, 3 * kBlock,
                  VerifiedFileDevice::kChanged, 5 * kBlock},
        BlockCase{"ChangedInTheLastWholeBlock", kWhole, [](QFile& f) { FlipAt(f, kWhole - 1); }, 1000,
                  VerifiedFileDevice::kChanged, 3 * kBlock},
        BlockCase{"LongerByOneByte", kOdd, Append, 1000, VerifiedFileDevice::kChanged, 5 * kBlock},
        BlockCase{"BlockMultipleLongerByOneByte", kWhole, Append, kBlock, VerifiedFileDevice::kChanged, 3 * kBlock},
        BlockCase{"ShorterInTheMiddleBlock", kOdd, [](QFile& f) { f.resize(2 * kBlock + 10); }, 1000,
                  VerifiedFileDevice::kShorter, 2 * kBlock},
        BlockCase{"ShorterByOneByte", kOdd, [](QFile& f) { f.resize(kOdd - 1); }, 1000, VerifiedFileDevice::kShorter,
                  5 * kBlock},
        // A block that reads whole yet differs, of a file that is shorter now:
        // what a read racing the cut may see.
        BlockCase{"ChangedAndShorterBehindTheFirstBlock", kOdd,
                  [](QFile& f) {
                      FlipAt(f, 7);
                      f.resize(kBlock + 10);
                  },
                  1000, VerifiedFileDevice::kShorter, 0},
        BlockCase{"EmptyThenLonger", 0, Append, kBlock, VerifiedFileDevice::kChanged, 0},
        BlockCase{"OneByteChanged", 1, [](QFile& f) { FlipAt(f, 0); }, kBlock, VerifiedFileDevice::kChanged, 0},
        BlockCase{"OneByteThenLonger", 1, Append, kBlock, VerifiedFileDevice::kChanged, 0},
        // A file of one block is checked without a thread of its own.
        BlockCase{"OneWholeBlock", kBlock, nullptr, 1000, nullptr, kBlock},
        BlockCase{"OneWholeBlockChanged", kBlock, [](QFile& f) { FlipAt(f, kBlock / 2); }, 1000,
                  VerifiedFileDevice::kChanged, 0},
        BlockCase{"OneBlockShorter", 1000, [](QFile& f) { f.resize(500); }, 1000, VerifiedFileDevice::kShorter, 0},
        BlockCase{"OneWholeBlockThenLonger", kBlock, Append, kBlock, VerifiedFileDevice::kChanged, 0}),
    ByLabel());

// The hash pass takes a block's checksum in the pieces it reads, cut anywhere
// in the block; the device takes it of the whole block at once.
TEST(VerifiedFileDeviceTest, ChecksumsOfBlocksCutAcrossTheHashPiecesMatch)
{
    QTemporaryDir dir;
    constexpr qint64 kOddBlock = 100003;    // cut by the hash pass's pieces at odd places
    constexpr int kLarge = 3 * 262144 + 77; // several pieces and blocks, a partial one last
    const QByteArray content = Content(kLarge, 'c');
    const QString path = dir.filePath(S("f.bin"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const std::atomic<bool> cancel{false};
    for (const qint64 flipAt : {qint64(-1), qint64(kLarge - 1), 5 * kOddBlock + 23}) {
        SCOPED_TRACE(flipAt);
        const FileHash hash = HashRegularFile(path, cancel, kOddBlock);
        ASSERT_TRUE(hash.error.isEmpty()) << hash.error.toStdString();
        if (flipAt >= 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            FlipAt(file, flipAt);
        }
        VerifiedFileDevice device(path, hash.size, hash.blocks);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        const QByteArray handed = device.readAll();
        // What was checked is handed over; the read after it tells.
        EXPECT_TRUE(device.read(1).isEmpty());
        EXPECT_EQ(device.Failed(), flipAt >= 0);
        EXPECT_EQ(handed, content.left(flipAt < 0 ? kLarge : int(flipAt / kOddBlock * kOddBlock)));
        if (flipAt >= 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            FlipAt(file, flipAt);
        }
    }
}

TEST(VerifiedFileDeviceTest, RefusesBlockChecksumsThatDoNotFitTheSize)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(S("f.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Content(int(kOdd), 'r'));
    file.close();
    const std::atomic<bool> cancel{false};
    const FileHash hash = HashRegularFile(path, cancel, kBlock);
    ASSERT_TRUE(hash.blocks);
    // One block more or less than the size needs: a reader could index past the checksums.
    for (const qint64 size : {kOdd - 100 - kBlock, kOdd + kBlock}) {
        VerifiedFileDevice device(path, size, hash.blocks);
        EXPECT_FALSE(device.open(QIODevice::ReadOnly)) << size;
        EXPECT_EQ(device.errorString(), S("the block checksums do not fit the file's size"));
    }
}

TEST(FileHashTest, RefusesAFileLargerThanItsChecksumsAllowBeforeReadingIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(S("huge.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Sparse: nothing on the disk; a file system that cannot hold it has nothing to show.
    if (!file.resize(BlockChecksums::kMaxFileSize + 1))
        GTEST_SKIP() << "the file system here holds no sparse file past 1 TiB";
    file.close();
    const std::atomic<bool> cancel{false};
    const FileHash hash = HashRegularFile(path, cancel);
    EXPECT_EQ(hash.error, S("the file is too large to upload (more than 1099511627776 bytes)"));
    EXPECT_FALSE(hash.blocks);
    EXPECT_TRUE(hash.md5.isEmpty());
}

// A block size too small for the file would make a checksum per byte (4 TiB of
// them for the largest file): the blocks grow so that there are never more
// than kMaxBlocks, and the device checks the file against them all the same.
TEST(FileHashTest, KeepsItsChecksumsBoundedWhateverBlockSizeIsAskedFor)
{
#ifdef _WIN32
    // The bound is the same code everywhere; the device reads each block apart.
    GTEST_SKIP() << "840,000 reads of 5-byte blocks take over a minute under Wine";
#endif
    QTemporaryDir dir;
    constexpr qint64 kFile = 4 * BlockChecksums::kMaxBlocks + 3;
    const QByteArray content = Content(int(kFile), 'm');
    const QString path = dir.filePath(S("f.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    const std::atomic<bool> cancel{false};
    const FileHash hash = HashRegularFile(path, cancel, 1);
    ASSERT_TRUE(hash.blocks) << hash.error.toStdString();
    EXPECT_EQ(hash.blocks->blockSize, 5);
    EXPECT_EQ(qint64(hash.blocks->sums.size()), (kFile + 4) / 5);
    EXPECT_LE(qint64(hash.blocks->sums.size()), BlockChecksums::kMaxBlocks);

    VerifiedFileDevice device(path, hash.size, hash.blocks);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly)) << device.errorString().toStdString();
    QByteArray handed;
    QByteArray buffer(kPiece, '\0');
    qint64 got = 0;
    while ((got = device.read(buffer.data(), kPiece)) > 0)
        handed.append(buffer.constData(), int(got));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(handed, content);
}

TEST(VerifiedFileDeviceTest, StartsOverFromTheBeginningAndCanBeReadOnAnotherThread)
{
    QTemporaryDir dir;
    const QByteArray content = Content(kSize, 's');
    const QString path = dir.filePath(S("f.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    VerifiedFileDevice device(path, kSize, Md5(content));
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    EXPECT_EQ(device.read(kPiece), content.left(kPiece));
    EXPECT_FALSE(device.seek(10)); // only back to the start
    ASSERT_TRUE(device.reset());
    QByteArray handed;
    std::thread reader([&] {
        char buffer[kPiece];
        for (qint64 got; (got = device.read(buffer, kPiece)) > 0;)
            handed.append(buffer, int(got));
    });
    reader.join();
    EXPECT_EQ(handed, content);
    EXPECT_FALSE(device.Failed());
}

// What is no regular file is refused by open() without blocking on it: each
// platform's own kinds, looked at through its own calls.
TEST(VerifiedFileDeviceTest, OpensOnlyARegularFile)
{
    QTemporaryDir dir;
    struct Case {
        QString path;
        const char* error;
    };
#ifdef Q_OS_WIN
    // A pipe waiting for its client: opening it would connect, reading it would wait.
    const QString pipe = QStringLiteral("\\\\.\\pipe\\zentorq-device-test-%1").arg(::GetCurrentProcessId());
    const HANDLE server =
        ::CreateNamedPipeW(pipe.toStdWString().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The system's own words for a missing file: only their start is ours.
    const char* const missing = "cannot read the file: ";
    const Case cases[] = {
        {pipe, "not a regular file (a pipe)"},
        {S("NUL"), "not a regular file (a character device)"},
#else
    const char* const missing = "cannot read the file: No such file or directory";
    const QString fifo = dir.filePath(S("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const Case cases[] = {{fifo, "not a regular file (a FIFO)"},
                          {S("/dev/null"), "not a regular file (a character device)"},
#endif
        {dir.path(), "cannot read the file: is a directory"},
        {dir.filePath(S("missing")), missing}
    };
    for (const auto& c : cases) {
        VerifiedFileDevice device(c.path, 0, Md5(QByteArray()));
        EXPECT_FALSE(device.open(QIODevice::ReadOnly)) << c.path.toStdString();
        if (c.error == missing)
            EXPECT_TRUE(device.errorString().startsWith(S(missing))) << device.errorString().toStdString();
        else
            EXPECT_EQ(device.errorString().toStdString(), c.error);
    }
#ifdef Q_OS_WIN
    ::CloseHandle(server);
#endif
}

// A name outside the Basic Multilingual Plane (UTF-16 surrogate pairs on
// Windows) is hashed and read as the file it names.
TEST(VerifiedFileDeviceTest, ReadsAFileWhoseNameIsOutsideTheBmp)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(S("Bauteil-\xF0\x9F\x94\xA9-\xE4\xB8\xBA\xE7\xA9\xBA.step"));
    const QByteArray content = Content(3 * kPiece + 5, 'u');
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    const std::atomic<bool> cancel{false};
    const FileHash hash = HashRegularFile(path, cancel, kPiece);
    ASSERT_TRUE(hash.error.isEmpty()) << hash.error.toStdString();
    EXPECT_EQ(hash.md5, Md5(content));
    VerifiedFileDevice device(path, hash.size, hash.blocks);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly)) << device.errorString().toStdString();
    EXPECT_EQ(device.readAll(), content);
    EXPECT_FALSE(device.Failed());
}

} // namespace
} // namespace zentorq::test
