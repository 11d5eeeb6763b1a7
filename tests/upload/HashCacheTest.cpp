// The hash cache: a stored file that has not changed is looked up by the MD5
// kept from an earlier run, without a read of its content; anything else about
// it (a changed file, a cache file that is not whole) means the file is hashed
// as without the cache. Against the service in this process, on real files.

#include "UploaderFixture.h"
#include "support/ByLabel.h"
#include "support/SettledFiles.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <set>

namespace zentorq::test {
namespace {

// The file's layout, as docs/internals/upload-integrity.md gives it.
constexpr int kHeader = 16;
constexpr int kEntry = 64;
constexpr int kTrailer = 32;
constexpr int kMaxEntries = 100000;

// Bytes this process has read through read() and its kin, files and sockets
// alike (Linux's /proc/self/io).
qint64 BytesReadByProcess()
{
    QFile io(S("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

QByteArray Sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// The cache file with its checksum made right again after a change.
QByteArray Resealed(QByteArray bytes)
{
    bytes.chop(kTrailer);
    return bytes + Sha256(bytes);
}

class HashCacheTest : public UploaderTest {
protected:
    QString CacheFile() const { return m_dir.filePath(S("cache/md5-cache")); }

    // One upload with the cache; its result.
    PyloUploadResult UploadWithCache(const QString& path, const QString& cacheFile = QString())
    {
        PyloUploader uploader;
        uploader.SetHashCache(cacheFile.isEmpty() ? CacheFile() : cacheFile);
        EXPECT_TRUE(uploader.Upload(path));
        EXPECT_TRUE(WaitFinished(&uploader));
        EXPECT_TRUE(uploader.Result().Succeeded()) << uploader.Result().error.toStdString();
        return uploader.Result();
    }

    QByteArray ReadCache() const
    {
        QFile file(CacheFile());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    void WriteCache(const QByteArray& bytes) const
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(CacheFile()).path()));
        QFile file(CacheFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
};

// Large enough that a read of it stands out from the look-up's few kilobytes.
const int kLarge = 24 << 20;

TEST_F(HashCacheTest, AStoredFileRunAgainIsLookedUpWithoutAReadOfItsContent)
{
    const QByteArray content = Content(kLarge, 'c');
    const QString path = WriteFile(S("stored.bin"), content);
    AwaitSettled({path});

    const PyloUploadResult first = UploadWithCache(path);
    EXPECT_FALSE(first.alreadyStored);
    EXPECT_FALSE(first.md5FromCache);
    EXPECT_EQ(first.md5, Md5(content));

    // A new uploader: what it knows comes from the file.
    const auto run = [&](bool cache, PyloUploadResult* result) {
        PyloUploader uploader;
        if (cache)
            uploader.SetHashCache(CacheFile());
        QSignalSpy hashed(&uploader, &PyloUploader::hashed);
        QSignalSpy phases(&uploader, &PyloUploader::phaseChanged);
        const qint64 before = BytesReadByProcess();
        EXPECT_TRUE(uploader.Upload(path));
        EXPECT_TRUE(WaitFinished(&uploader));
        const qint64 read = BytesReadByProcess() - before;
        *result = uploader.Result();
        bool hashing = false;
        for (const QList<QVariant>& phase : phases)
            hashing = hashing || phase.at(0).value<PyloUploadPhase>() == PyloUploadPhase::Hashing;
        EXPECT_EQ(hashed.count(), cache ? 0 : 1);
        EXPECT_EQ(hashing, !cache);
        return read;
    };
    ASSERT_GE(BytesReadByProcess(), 0);
    PyloUploadResult cached;
    const qint64 readWithCache = run(true, &cached);
    EXPECT_TRUE(cached.Succeeded()) << cached.error.toStdString();
    EXPECT_TRUE(cached.alreadyStored);
    EXPECT_TRUE(cached.md5FromCache);
    EXPECT_EQ(cached.md5, first.md5);
    EXPECT_EQ(cached.objectKey, first.objectKey);
    EXPECT_LT(readWithCache, kLarge / 8);
    // The measure sees a read when there is one.
    PyloUploadResult hashedAgain;
    EXPECT_GE(run(false, &hashedAgain), kLarge);
    EXPECT_TRUE(hashedAgain.alreadyStored);
    EXPECT_FALSE(hashedAgain.md5FromCache);
}

TEST_F(HashCacheTest, AFileChangedWithinTheLastSecondsIsNotKept)
{
    const QString path = WriteFile(S("fresh.bin"), Content(100000, 'f'));
    EXPECT_FALSE(UploadWithCache(path).md5FromCache);
    const PyloUploadResult again = UploadWithCache(path);
    EXPECT_TRUE(again.alreadyStored);
    EXPECT_FALSE(again.md5FromCache);
}

// A change that keeps the size and puts the modification time back is seen by the change time
// (or, for a file put in the other's place, by the inode).
struct ChangeCase {
    const char* label;
    bool replaced; // a new file renamed over the old one; else rewritten in place
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.label; }

class HashCacheChangeTest : public HashCacheTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(HashCacheChangeTest, IsHashedAndUploadedAgain)
{
    const QByteArray before = Content(300000, 'b');
    const QByteArray after = Content(300000, 'a');
    ASSERT_NE(Md5(before), Md5(after));
    const QString path = WriteFile(S("changed.bin"), before);
    AwaitSettled({path});
    EXPECT_EQ(UploadWithCache(path).md5, Md5(before));

    struct stat original {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &original), 0);
    if (GetParam().replaced) {
        const QString other = WriteFile(S("other.bin"), after);
        ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    } else {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write(after), after.size());
    }
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    struct stat changed {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &changed), 0);
    ASSERT_EQ(changed.st_size, original.st_size);
    ASSERT_EQ(changed.st_mtim.tv_sec, original.st_mtim.tv_sec);
    ASSERT_EQ(changed.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    EXPECT_EQ(changed.st_ino != original.st_ino, GetParam().replaced);

    const PyloUploadResult second = UploadWithCache(path);
    EXPECT_FALSE(second.alreadyStored);
    EXPECT_FALSE(second.md5FromCache);
    EXPECT_EQ(second.md5, Md5(after));
    QFile stored(StoredPath(Md5(after)));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), after);
}

INSTANTIATE_TEST_SUITE_P(Changes, HashCacheChangeTest,
                         ::testing::Values(ChangeCase{"RewrittenInPlace", false}, ChangeCase{"RenamedOver", true}),
                         ByLabel());

// A cache file that is not whole, or not ours, is never trusted: the file is
// hashed, and the cache written anew.
// A good cache file of two entries, and the raw MD5s of their files (the first one's is looked up).
struct CacheBytes {
    QByteArray file;
    QByteArray firstMd5;
    QByteArray secondMd5;
};

struct DamageCase {
    const char* label;
    std::function<QByteArray(const CacheBytes& good)> damage; // the cache file after the damage
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class HashCacheDamageTest : public HashCacheTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(HashCacheDamageTest, IsIgnoredAndRewritten)
{
    const QByteArray firstContent = Content(200000, '1');
    const QByteArray secondContent = Content(200000, '2');
    const QString first = WriteFile(S("first.bin"), firstContent);
    const QString second = WriteFile(S("second.bin"), secondContent);
    AwaitSettled({first, second});
    UploadWithCache(first);
    UploadWithCache(second);
    const QByteArray good = ReadCache();
    ASSERT_EQ(good.size(), kHeader + 2 * kEntry + kTrailer);

    WriteCache(GetParam().damage(
        {good, QByteArray::fromHex(Md5(firstContent).toLatin1()), QByteArray::fromHex(Md5(secondContent).toLatin1())}));
    const PyloUploadResult damaged = UploadWithCache(first);
    EXPECT_TRUE(damaged.alreadyStored);
    EXPECT_FALSE(damaged.md5FromCache);
    EXPECT_EQ(damaged.md5, Md5(firstContent));

    // Rewritten whole, with what that run learned.
    const QByteArray rewritten = ReadCache();
    ASSERT_GE(rewritten.size(), kHeader + kEntry + kTrailer);
    EXPECT_EQ(rewritten.right(kTrailer), Sha256(rewritten.left(rewritten.size() - kTrailer)));
    const PyloUploadResult after = UploadWithCache(first);
    EXPECT_TRUE(after.md5FromCache);
    EXPECT_EQ(after.md5, Md5(firstContent));
}

QByteArray WithCount(QByteArray bytes, quint32 count)
{
    qToLittleEndian(count, bytes.data() + 12);
    return bytes;
}

// A row's damage, from the good file.
QByteArray Cut(const CacheBytes& good, int size) { return good.file.left(size); }

QByteArray WithMd5OfTheSecond(const CacheBytes& good)
{
    QByteArray bytes = good.file;
    const int at = bytes.indexOf(good.firstMd5);
    return at < 0 ? QByteArray() : bytes.replace(at, good.secondMd5.size(), good.secondMd5);
}

QByteArray WithVersion(const CacheBytes& good, quint32 version)
{
    QByteArray bytes = good.file;
    qToLittleEndian(version, bytes.data() + 8);
    return Resealed(bytes);
}

QByteArray WithMagic(const CacheBytes& good, const char* magic)
{
    return Resealed(QByteArray(magic, 8) + good.file.mid(8));
}

// Well formed and sealed, with one entry more than any cache file holds (none of them a file of ours).
QByteArray PastTheBound(const CacheBytes& good)
{
    QByteArray bytes = good.file.left(good.file.size() - kTrailer);
    QByteArray filler(kEntry, '\0');
    for (quint64 i = 2; i < kMaxEntries + 1; ++i) {
        qToLittleEndian(quint64(1) << 40 | i, filler.data() + 8);
        bytes.append(filler);
    }
    return Resealed(WithCount(bytes + QByteArray(kTrailer, '\0'), kMaxEntries + 1));
}

const DamageCase kDamage[] = {
    {"Empty", [](const CacheBytes&) { return QByteArray(); }},
    {"CutInTheHeader", [](const CacheBytes& good) { return Cut(good, 10); }},
    {"CutAfterAnEntry", [](const CacheBytes& good) { return Cut(good, kHeader + kEntry); }},
    {"CountPastTheEnd", [](const CacheBytes& good) { return Resealed(WithCount(good.file, 3)); }},
    // The first file's entry names the second's MD5, as a flipped bit could:
    // trusted, it would call the first file stored under the second's key.
    {"AnotherFilesMd5", WithMd5OfTheSecond},
    {"UnknownVersion", [](const CacheBytes& good) { return WithVersion(good, 2); }},
    {"NotACacheFile", [](const CacheBytes& good) { return WithMagic(good, "XYLOMD5C"); }},
    {"PastTheBound", PastTheBound},
};

INSTANTIATE_TEST_SUITE_P(Damage, HashCacheDamageTest, ::testing::ValuesIn(kDamage), ByLabel());

// A whole, sealed cache whose MD5 for the file is not the file's (and not
// stored): the look-up says no, the hash gives the right one, and that is kept.
TEST_F(HashCacheTest, AKeptMd5TheHashContradictsIsPutRight)
{
    const QByteArray content = Content(90000, 'w');
    const QString path = WriteFile(S("wrong.bin"), content);
    AwaitSettled({path});
    UploadWithCache(path);
    const QByteArray right = QByteArray::fromHex(Md5(content).toLatin1());
    const QByteArray wrong = QByteArray::fromHex(Md5("not stored anywhere").toLatin1());
    QByteArray bytes = ReadCache();
    ASSERT_EQ(bytes.indexOf(right), kHeader + kEntry - 16);
    WriteCache(Resealed(bytes.replace(kHeader + kEntry - 16, 16, wrong)));

    const PyloUploadResult corrected = UploadWithCache(path);
    EXPECT_TRUE(corrected.alreadyStored);
    EXPECT_FALSE(corrected.md5FromCache);
    EXPECT_EQ(corrected.md5, Md5(content));
    EXPECT_EQ(ReadCache().mid(kHeader + kEntry - 16, 16), right);
    const PyloUploadResult after = UploadWithCache(path);
    EXPECT_TRUE(after.md5FromCache);
    EXPECT_EQ(after.md5, Md5(content));
}

// A full cache keeps its bound: the entry used longest ago makes room for the new one.
TEST_F(HashCacheTest, AFullCacheDropsTheEntryUsedLongestAgo)
{
    // kMaxEntries entries of files that are not there, each used a millisecond after the one before.
    QByteArray seeded = QByteArray("PYLOMD5C") + QByteArray(8, '\0');
    qToLittleEndian(quint32(1), seeded.data() + 8);
    seeded = WithCount(seeded, kMaxEntries);
    const auto inodeOf = [](int i) { return quint64(1) << 40 | quint64(i); };
    QByteArray entry(kEntry, '\0');
    for (int i = 0; i < kMaxEntries; ++i) {
        qToLittleEndian(inodeOf(i), entry.data() + 8);
        qToLittleEndian(qint64(1000) + i, entry.data() + 40);
        qToLittleEndian(quint32(i), entry.data() + 48);
        seeded.append(entry);
    }
    WriteCache(seeded + Sha256(seeded));

    const QByteArray content = Content(70000, 'n');
    const QString path = WriteFile(S("new.bin"), content);
    AwaitSettled({path});
    UploadWithCache(path);
    const QByteArray kept = ReadCache();
    ASSERT_EQ(kept.size(), kHeader + kMaxEntries * kEntry + kTrailer);
    EXPECT_EQ(qFromLittleEndian<quint32>(kept.constData() + 12), quint32(kMaxEntries));
    std::set<quint64> inodes;
    for (qint64 at = kHeader; at + kEntry <= kept.size() - kTrailer; at += kEntry)
        inodes.insert(qFromLittleEndian<quint64>(kept.constData() + at + 8));
    const auto holdsInode = [&](int i) { return inodes.count(inodeOf(i)) == 1; };
    EXPECT_FALSE(holdsInode(0));
    EXPECT_TRUE(holdsInode(1));
    EXPECT_TRUE(holdsInode(kMaxEntries - 1));
    EXPECT_TRUE(kept.contains(QByteArray::fromHex(Md5(content).toLatin1())));
    EXPECT_TRUE(UploadWithCache(path).md5FromCache);
}

// Two runs at once, each reading the cache before the other writes it: each
// merges with what is on disk when it writes, so neither loses the other's entry.
TEST_F(HashCacheTest, TwoRunsThatOverlapKeepEachOthersEntries)
{
    const QString first = WriteFile(S("one.bin"), Content(120000, 'o'));
    const QString second = WriteFile(S("two.bin"), Content(120000, 't'));
    AwaitSettled({first, second});
    PyloUploader one;
    PyloUploader two;
    one.SetHashCache(CacheFile());
    two.SetHashCache(CacheFile());
    // Each reads the (missing) cache file in Upload(), before either has ended.
    ASSERT_TRUE(one.Upload(first));
    ASSERT_TRUE(two.Upload(second));
    ASSERT_TRUE(WaitFinished(&one));
    ASSERT_TRUE(WaitFinished(&two));
    ASSERT_TRUE(one.Result().Succeeded() && two.Result().Succeeded());
    EXPECT_EQ(ReadCache().size(), kHeader + 2 * kEntry + kTrailer);
    EXPECT_TRUE(UploadWithCache(first).md5FromCache);
    EXPECT_TRUE(UploadWithCache(second).md5FromCache);
}

// Not stored under the kept MD5 (the store lost it, or it is another store):
// hashed, and posted, as without the cache.
TEST_F(HashCacheTest, AFileTheStoreNoLongerHasIsHashedAndPosted)
{
    const QByteArray content = Content(150000, 'g');
    const QString path = WriteFile(S("gone.bin"), content);
    AwaitSettled({path});
    const QString cacheFile = CacheFile();
    UploadWithCache(path, cacheFile);
    InProcessService empty; // another store, which has nothing
    StartSignedIn(empty, {});
    PyloUploader uploader;
    uploader.SetHashCache(cacheFile);
    QSignalSpy hashed(&uploader, &PyloUploader::hashed);
    ASSERT_TRUE(uploader.Upload(path));
    ASSERT_TRUE(WaitFinished(&uploader));
    const PyloUploadResult& result = uploader.Result();
    ASSERT_TRUE(result.Succeeded()) << result.error.toStdString();
    EXPECT_FALSE(result.alreadyStored);
    EXPECT_FALSE(result.md5FromCache);
    EXPECT_EQ(hashed.count(), 1);
    QFile stored(empty.ObjectPath(Md5(content)));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), content);
}

} // namespace
} // namespace zentorq::test
