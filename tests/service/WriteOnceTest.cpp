/*
 * Checks that an object, once stored, keeps the bytes it was first given, and that damage on disk
 * is repaired only by an upload of those same bytes. Two different messages with one MD5 compete
 * for one object key, so the MD5 alone cannot tell them apart and the SHA-256 kept under sha256/
 * in the data directory has to. Uploads go through the running service, while the tests read,
 * damage or replace the files on disk between them. Most checks therefore compare three things:
 * the answer, the object file and its kept digest.
 */
#include "ServiceFixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <functional>

#include <sys/stat.h>

namespace zentorq::test {
namespace {

// Two 128-byte messages with one MD5 (Wang and Yu, 2004): what a colliding upload looks like.
const QByteArray kCollisionA = QByteArray::fromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e488832571415a085125e8f7cdc99f"
    "d91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0e99f33420f577ee8ce54b67080a80d1e"
    "c69821bcb6a8839396f9652b6ff72a70");
const QByteArray kCollisionB = QByteArray::fromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e4888325f1415a085125e8f7cdc99f"
    "d91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0e99f33420f577ee8ce54b67080280d1e"
    "c69821bcb6a8839396f965ab6ff72a70");

// A file that cannot be opened reads as "<missing>" and an empty one as "", so a failed comparison
// tells the two apart.
std::string ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<missing>");
}

// Gives 0 when stat fails, so a caller must rule out 0 before comparing two results: two missing
// files would look like the same one.
ino_t Inode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// 64 lower-case hex digits without a line end; the kept digest file has one, hence the '\n' added
// in the comparisons.
std::string Sha256Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

class WriteOnceTest : public ServiceTest {
protected:
    // Declaration order matters: md5 is initialised from a, so a must come first.
    const std::string a = kCollisionA.toStdString();
    const std::string b = kCollisionB.toStdString();
    const std::string md5 = Md5Hex(a);

    QString DigestPath() const { return DataDir() + QStringLiteral("/sha256/") + QString::fromStdString(md5); }
    // The policy is always made for the shared md5, whatever the content, so a and b aim at the
    // same object. Gives 204 with the ETag, or the refusal's status with its S3 code, or 0 when no
    // answer came.
    std::pair<int, std::string> Post(const std::string& content)
    {
        const auto result = Upload(RequestPolicy(md5), content);
        if (!result)
            return {0, "no answer"};
        return result->status == 204 ? std::make_pair(204, result->get_header_value("ETag")) : S3Code(result);
    }
    bool Logged(const std::string& text) const
    {
        for (const std::string& line : LogLines()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Guards the two constants: with a mistyped digit, b would no longer belong under md5 and the
// refusals below would prove nothing.
TEST_F(WriteOnceTest, TheFixtureCollides)
{
    ASSERT_NE(a, b);
    ASSERT_EQ(Md5Hex(b), md5);
}

TEST_F(WriteOnceTest, TheSameBytesAgainAreAcceptedAndTheObjectStaysAsItWas)
{
    ASSERT_EQ(Post(a), std::make_pair(204, '"' + md5 + '"'));
    // A new file renamed over the object would hold equal bytes but have another inode, which
    // reading the content could not show.
    const ino_t stored = Inode(ObjectPath(md5));
    ASSERT_NE(stored, ino_t(0));
    EXPECT_EQ(ReadFile(DigestPath()), Sha256Hex(a) + '\n');

    EXPECT_EQ(Post(a), std::make_pair(204, '"' + md5 + '"'));
    EXPECT_EQ(Inode(ObjectPath(md5)), stored); // not replaced by a copy
    EXPECT_EQ(ReadFile(ObjectPath(md5)), a);
    EXPECT_EQ(LeftoverTemporaryFiles(), 0);
}

TEST_F(WriteOnceTest, OtherBytesUnderAStoredMd5AreRefusedAndLogged)
{
    ASSERT_EQ(Post(a).first, 204);
    EXPECT_EQ(Post(b), std::make_pair(412, std::string("PreconditionFailed")));
    EXPECT_EQ(ReadFile(ObjectPath(md5)), a);
    EXPECT_EQ(ReadFile(DigestPath()), Sha256Hex(a) + '\n');
    EXPECT_TRUE(Logged("refused objects/" + md5 + " with SHA-256 " + Sha256Hex(b)));
    EXPECT_EQ(LeftoverTemporaryFiles(), 0);
    EXPECT_EQ(ObjectKeyOf(md5), "objects/" + md5);
    // The first one's bytes are still welcome.
    EXPECT_EQ(Post(a).first, 204);
}

TEST_F(WriteOnceTest, AnObjectWhoseDigestWasLostIsReadAnew)
{
    ASSERT_EQ(Post(b).first, 204);
    ASSERT_TRUE(QFile::remove(DigestPath()));
    EXPECT_EQ(Post(a), std::make_pair(412, std::string("PreconditionFailed")));
    // The digest is b's although the upload just refused was a: it has to come from the stored
    // object, not from the incoming bytes.
    EXPECT_EQ(ReadFile(DigestPath()), Sha256Hex(b) + '\n');
    EXPECT_EQ(Post(b).first, 204);
    EXPECT_EQ(ReadFile(ObjectPath(md5)), b);
}

// What the disk may have done to a stored object and the SHA-256 kept beside it.
struct Damage {
    const char* label;
    // Returns false when the damage could not be done, so that a row cannot pass on an intact
    // object.
    std::function<bool(const QString& object, const QString& digest)> apply;
};

TEST_F(WriteOnceTest, AnUploadOfTheRightBytesReplacesAStoredObjectThatNoLongerMatchesItsKey)
{
    const Damage damages[] = {
        {"a flipped byte", [](const QString& object, const QString&) { return FlipAByte(object); }},
        {"cut short", [](const QString& object, const QString&) { return QFile(object).resize(100); }},
        {"emptied", [](const QString& object, const QString&) { return QFile(object).resize(0); }},
        {"grown",
         [](const QString& object, const QString&) {
             QFile file(object);
             return file.open(QIODevice::Append) && file.write("more") == 4;
         }},
        {"a flipped byte, its digest lost",
         [](const QString& object, const QString& digest) { return FlipAByte(object) && QFile::remove(digest); }},
        {"a flipped byte, its digest not one",
         [](const QString& object, const QString& digest) {
             QFile file(digest);
             // 64 characters and a line end, 65 bytes like a real digest, but 'z' is no hex digit:
             // a check of the length alone would accept it.
             return FlipAByte(object) && file.open(QIODevice::WriteOnly) &&
                    file.write(QByteArray(64, 'z') + '\n') == 65;
         }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.label);
        // New random bytes for each row give a new key, so the log line looked for below cannot be
        // one left by an earlier row.
        const std::string content = RandomBytes(200000);
        const std::string key = Md5Hex(content);
        const QString digest = DataDir() + QStringLiteral("/sha256/") + QString::fromStdString(key);
        ASSERT_EQ(Upload(RequestPolicy(key), content)->status, 204);
        ASSERT_TRUE(damage.apply(ObjectPath(key), digest));

        const auto again = Upload(RequestPolicy(key), content);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 204) << again->body;
        EXPECT_TRUE(ReadFile(ObjectPath(key)) == content);
        EXPECT_EQ(ReadFile(digest), Sha256Hex(content) + '\n');
        EXPECT_TRUE(Logged("storage: objects/" + key + " no longer matched its key; stored again from this upload"));
        EXPECT_EQ(ObjectKeyOf(key), "objects/" + key);
        EXPECT_EQ(LeftoverTemporaryFiles(), 0);
    }
}

TEST_F(WriteOnceTest, ADamagedObjectIsNotReplacedByOtherBytesUnderItsMd5)
{
    ASSERT_EQ(Post(a).first, 204);
    ASSERT_TRUE(FlipAByte(ObjectPath(md5)));
    const std::string damaged = ReadFile(ObjectPath(md5));
    // The kept SHA-256 says which bytes were stored: not these, though their MD5 is the key.
    EXPECT_EQ(Post(b), std::make_pair(412, std::string("PreconditionFailed")));
    // The refusal leaves even the damaged bytes alone; a, whose SHA-256 is the kept one, then
    // restores the object.
    EXPECT_TRUE(ReadFile(ObjectPath(md5)) == damaged);
    EXPECT_EQ(Post(a).first, 204);
    EXPECT_EQ(ReadFile(ObjectPath(md5)), a);
}

TEST_F(WriteOnceTest, AKeptDigestThatIsNoFileIsNeitherWaitedForNorFollowed)
{
    const std::string content = RandomBytes(4096);
    const std::string key = Md5Hex(content);
    const QString digest = DataDir() + QStringLiteral("/sha256/") + QString::fromStdString(key);
    const QString elsewhere = DataDir() + QStringLiteral("/elsewhere");
    ASSERT_EQ(Upload(RequestPolicy(key), content)->status, 204);
    const std::function<bool()> replacements[] = {
        [&] { return ::mkfifo(QFile::encodeName(digest).constData(), 0644) == 0; }, // an open would wait for a writer
        [&] {
            QFile other(elsewhere);
            // The link's target holds the right digest but no line end, so the comparison with
            // '\n' below fails if the link is still in place.
            return other.open(QIODevice::WriteOnly) && other.write(QByteArray::fromStdString(Sha256Hex(content))) &&
                   QFile::link(elsewhere, digest);
        },
    };
    for (const auto& replace : replacements) {
        // Both mkfifo and link fail on a path that exists, so the digest left by the round before
        // has to go first.
        ASSERT_TRUE(QFile::remove(digest));
        ASSERT_TRUE(replace());
        const auto again = Upload(RequestPolicy(key), content);
        ASSERT_TRUE(again) << "no answer: the kept digest was waited for";
        EXPECT_EQ(again->status, 204);
        EXPECT_EQ(ReadFile(digest), Sha256Hex(content) + '\n');
        // isFile also holds for a link to a regular file, so the link is ruled out separately.
        EXPECT_TRUE(QFileInfo(digest).isFile() && !QFileInfo(digest).isSymLink());
        EXPECT_TRUE(ReadFile(ObjectPath(key)) == content);
    }
}

} // namespace
} // namespace zentorq::test
