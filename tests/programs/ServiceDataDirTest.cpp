// One instance per data directory: a second one started on it is refused
// before it touches tmp/, so the first's uploads under way still finish; a
// killed instance leaves its lock file behind, and that file locks nothing.
// --scrub takes that lock too, and moves what no longer matches its key to
// quarantine/, from where an upload of the right bytes is taken again.

#include "support/RawConnection.h"
#include "support/ServiceProcess.h"
#include "support/Spawn.h"
#include "support/TestTime.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <string>
#include <thread>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;

// Starts real service processes on data directories and checks what they leave on disk and answer
// over HTTP. Uploads are built by hand: a policy is requested from the running service, turned
// into a raw multipart request, and sent whole, in halves or after a restart. The scrub tests
// plant objects and their digests directly, damage some, run the scrub as a separate program and
// then compare its report with the files. Serving and scrubbing need the same lock, so a test that
// wants a scrub to succeed runs it while no instance is up. The last tests rewrite the secret file
// between runs to see which policies still post.
QString S(const char* text) { return QString::fromUtf8(text); }

// Read from the endpoint at each call, so no helper keeps a port across a restart. QUrl gives -1
// when the endpoint names no port.
int PortOf(const ServiceProcess& service) { return QUrl(service.Endpoint()).port(); }

// Another instance on service's data directory, with its token; stopped at the limit if it serves.
ProgramRun StartAnotherOn(const ServiceProcess& service)
{
    // Port 0 asks the system for a free port, so a refusal cannot come from a clash with the
    // running instance's port.
    return SpawnProgram(PYLO_STORE_SERVICE_BINARY,
                        {"--listen", "127.0.0.1", "--port", "0", "--token-file", QFile::encodeName(service.TokenFile()),
                         "--data-dir", QFile::encodeName(service.DataDir())},
                        CleanEnvironment(), 15);
}

// The full stderr expected from a refused program. It holds the absolute path and the holder's
// pid, so comparing it also checks that the right process is named.
QByteArray Refusal(const ServiceProcess& holder)
{
    return "pylo-store-service: the data dir " + QFile::encodeName(QDir(holder.DataDir()).absolutePath()) +
           " is in use by another instance (pid " + QByteArray::number(holder.Pid()) + ")\n";
}

// A failed ASSERT in here returns from this helper alone; the calling test records the failure and
// goes on.
void ExpectRefused(const ServiceProcess& holder)
{
    const ProgramRun run = StartAnotherOn(holder);
    ASSERT_TRUE(run.exited) << "the second instance did not end: it served on the first's data directory";
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, Refusal(holder));
    EXPECT_EQ(run.out, QByteArray());
}

void ExpectHealthy(const ServiceProcess& service)
{
    // A fresh client means a new connection, so this shows that the service still accepts them.
    httplib::Client client("127.0.0.1", PortOf(service));
    const auto result = client.Get("/healthz");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
}

// Repeatable bytes without a random source: the top byte of i times the constant, modulo 2^32.
// Index 0 gives 0, index 1 gives 158 (0x9E), index 2 gives 60 (0x3C). A shorter content is a
// prefix of a longer one, so tests use different sizes to get different MD5s.
QByteArray Content(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((unsigned(i) * 2654435761u) >> 24);
    return bytes;
}

// A storage POST of content under a policy of service's, as head and body.
struct SignedPost {
    // Request line and headers up to and including the blank line. Empty when no policy could be
    // had, which callers can test for.
    std::string head;
    std::string body;
};

// Gets a policy for content's MD5 with the service's token, then builds the form that the policy
// allows. The result does not need the token again, so it can be sent later, even to another run
// on the same data directory.
SignedPost PostOf(const ServiceProcess& service, const QByteArray& content)
{
    const std::string md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex().toStdString();
    httplib::Client client("127.0.0.1", PortOf(service));
    const auto result = client.Post("/api/stores/post_policy", {{"Authorization", service.Token().toStdString()}},
                                    R"({"md5":")" + md5 + R"(","name":"large.bin"})", "application/json");
    SignedPost post;
    if (!result || result->status != 200) {
        // ASSERT macros need a function returning void, so the failure is recorded here and an
        // empty post returned.
        ADD_FAILURE() << "post_policy failed";
        return post;
    }
    const QJsonObject data = QJsonDocument::fromJson(QByteArray::fromStdString(result->body))
                                 .object()
                                 .value(QLatin1String("data"))
                                 .toObject();
    // Must not occur in the content after a line break and two dashes, or the file part would end
    // early.
    const std::string boundary = "datadirboundary";
    // The policy's fields are copied as they come, and the file part follows them, so the service
    // has read the policy before the content arrives.
    const QJsonObject form = data.value(QLatin1String("formParameters")).toObject();
    for (auto it = form.begin(); it != form.end(); ++it)
        post.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + it.key().toStdString() +
                     "\"\r\n\r\n" + it.value().toString().toStdString() + "\r\n";
    post.body += "--" + boundary +
                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"large.bin\"\r\nContent-Type: "
                 "application/octet-stream\r\n\r\n" +
                 content.toStdString() + "\r\n--" + boundary + "--\r\n";
    // Just the path of the policy's host is used; the connection itself goes to the loopback port.
    const std::string path = QUrl(data.value(QLatin1String("host")).toString()).path().toStdString();
    // Built after the body, since Content-Length is the size of the finished form with its part
    // headers and closing boundary.
    post.head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(PortOf(service)) +
                "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                "\r\nContent-Length: " + std::to_string(post.body.size()) + "\r\nConnection: close\r\n\r\n";
    return post;
}

// Waits until the service has begun writing an upload into tmp/; false when it does not within the bound.
bool AwaitTemporaryFile(const ServiceProcess& service)
{
    const QDir tmp(QDir(service.DataDir()).filePath(S("tmp")));
    const auto until = std::chrono::steady_clock::now() + Scaled(10s);
    // The folder is looked at before the clock, so a file that appears during the last sleep still
    // counts.
    while (tmp.entryList(QDir::Files).isEmpty()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ServiceDataDirTest, ASecondInstanceIsRefusedAndTheFirstsUploadUnderWayIsStored)
{
    ServiceProcess first;
    ASSERT_TRUE(first.Start());
    // 8 MiB, so that half of the form leaves about 4 MiB outstanding while the second instance
    // tries to start.
    const QByteArray content = Content(8 << 20);
    const SignedPost post = PostOf(first, content);
    ASSERT_FALSE(post.head.empty());

    RawConnection uploader(PortOf(first));
    // The head announces the full length, so after this half the service has to wait for the rest
    // and the upload stays open.
    const size_t half = post.body.size() / 2;
    ASSERT_TRUE(uploader.Send(post.head + post.body.substr(0, half)));
    // Without this wait the second instance might start before there is any temporary file for it
    // to disturb.
    ASSERT_TRUE(AwaitTemporaryFile(first)) << "the upload did not reach tmp/";

    ExpectRefused(first);
    // Completes the same request on the same connection; a 204 now means that the temporary file
    // outlived the refused start.
    ASSERT_TRUE(uploader.Send(post.body.substr(half)));
    EXPECT_EQ(uploader.Status(Scaled(20s)), 204) << uploader.Answer(0ms).substr(0, 600);

    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    // The object's file name is the MD5 of its content in hex, so name and bytes are checked
    // against each other.
    QFile stored(QDir(first.DataDir()).filePath(S("objects/") + QString::fromLatin1(md5)));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(stored.readAll(), QCryptographicHash::Md5).toHex(), md5);
    ExpectHealthy(first);
    EXPECT_TRUE(first.AwaitRequests(S("POST /storage/pylo 204 "), 1));
}

TEST(ServiceDataDirTest, AKilledInstancesLockFileLocksNothing)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    service.Kill();
    const QDir dataDir(service.DataDir());
    // Makes sure the case is the intended one: the file is still there, so a successful start
    // below shows that its mere presence does not lock.
    ASSERT_TRUE(QFile::exists(dataDir.filePath(S("lock"))));
    // What a killed instance left in tmp/ is nobody's once its lock is free.
    QFile leftOver(dataDir.filePath(S("tmp/upload-left-over")));
    // "cut off" is 7 bytes, so a short write fails the setup.
    ASSERT_TRUE(leftOver.open(QIODevice::WriteOnly) && leftOver.write("cut off") == 7);
    leftOver.close();

    // Starts on the same data directory, taking over the stale lock file and clearing tmp/.
    ASSERT_TRUE(service.Start());
    EXPECT_FALSE(leftOver.exists());
    ExpectHealthy(service);
    // The taken-over lock must hold again, and the refusal must name the new pid, not the killed
    // one.
    ExpectRefused(service);
    ExpectHealthy(service);
}

QByteArray Md5Of(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex(); }
QByteArray Sha256Of(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The marker keeps a missing file apart from an empty one in comparisons.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Truncate matters when a shorter text replaces a longer one, as no tail of the old may remain. A
// short write counts as failure.
bool WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// An object as the service keeps it (objects/<md5>, sha256/<md5>), then what the disk did to it.
struct Planted {
    // The bytes as first planted. Damage is done to the file and not here, so a test can still
    // upload the right content later.
    QByteArray content;
    // Hex MD5 of the undamaged content; names both the object file and its digest file.
    QByteArray md5;
};

// Creates the folders itself because the service may not have run on this directory yet. The
// digest file is the hex SHA-256 and a newline.
Planted Plant(const QDir& dataDir, const QByteArray& content)
{
    Planted planted{content, Md5Of(content)};
    EXPECT_TRUE(dataDir.mkpath(S("objects")) && dataDir.mkpath(S("sha256")));
    EXPECT_TRUE(WriteAll(dataDir.filePath(S("objects/") + QString::fromLatin1(planted.md5)), content));
    EXPECT_TRUE(WriteAll(dataDir.filePath(S("sha256/") + QString::fromLatin1(planted.md5)), Sha256Of(content) + '\n'));
    return planted;
}

QString ObjectFile(const QDir& dataDir, const Planted& planted)
{
    return dataDir.filePath(S("objects/") + QString::fromLatin1(planted.md5));
}

// Takes neither token nor port, as a scrub does not serve.
ProgramRun RunScrub(const QString& dataDir)
{
    return SpawnProgram(PYLO_STORE_SERVICE_BINARY, {"--scrub", "--data-dir", QFile::encodeName(dataDir)},
                        CleanEnvironment(), 60);
}

// What object_key answers for md5: the key, or "" when not stored.
std::string ObjectKeyAt(const ServiceProcess& service, const QByteArray& md5)
{
    httplib::Client client("127.0.0.1", PortOf(service));
    const auto result = client.Get("/api/stores/object_key?md5=" + md5.toStdString(),
                                   {{"Authorization", service.Token().toStdString()}});
    // Distinct from "", which stands for an object that is not stored, so a failed request cannot
    // pass for that answer.
    if (!result || result->status != 200)
        return "<no answer>";
    return QJsonDocument::fromJson(QByteArray::fromStdString(result->body))
        .object()
        .value(QLatin1String("data"))
        .toString()
        .toStdString();
}

TEST(ServiceDataDirTest, AScrubQuarantinesWhatNoLongerMatchesItsKeyAndAnUploadStoresItAgain)
{
    ServiceProcess service;
    // The service is not started until the scrubs are done; until then it just supplies the
    // directory.
    const QDir dataDir(service.DataDir());
    const Planted good = Plant(dataDir, Content(300000));
    const Planted flipped = Plant(dataDir, Content(2 << 20));
    const Planted cut = Plant(dataDir, Content(100003));
    const Planted lost = Plant(dataDir, Content(5000));        // its kept SHA-256 is gone
    const Planted misdigested = Plant(dataDir, Content(7000)); // its MD5 matches, its kept SHA-256 does not
    const QByteArray otherSha256 = Sha256Of("other bytes");
    ASSERT_TRUE(WriteAll(dataDir.filePath(S("sha256/") + QString::fromLatin1(misdigested.md5)), otherSha256 + '\n'));
    // A copy, so flipped.content stays intact. One bit changes in the byte at offset 1048576, the
    // middle of the 2 MiB, and the size stays the same: nothing but reading the bytes can reveal
    // it.
    QByteArray damaged = flipped.content;
    damaged[1 << 20] = char(damaged[1 << 20] ^ 0x10);
    ASSERT_TRUE(WriteAll(ObjectFile(dataDir, flipped), damaged));
    ASSERT_TRUE(QFile(ObjectFile(dataDir, cut)).resize(100));
    ASSERT_TRUE(QFile::remove(dataDir.filePath(S("sha256/") + QString::fromLatin1(lost.md5))));
    // Not named like an MD5, so it is counted among the skipped names and its bytes are not in the
    // total.
    ASSERT_TRUE(WriteAll(dataDir.filePath(S("objects/notes.txt")), "not an object"));

    const ProgramRun run = RunScrub(service.DataDir());
    ASSERT_TRUE(run.exited);
    // Status 1 reports that bad objects were found, even though all of them were moved away.
    EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
    // The three bad ones are flipped, cut and misdigested; lost still matches its MD5 and has its
    // digest restored. Bytes read are 300000 + 2097152 + 100 + 5000 + 7000 = 2409252, the cut
    // object counting with the 100 left of it. The text stops before the elapsed time, which
    // varies.
    EXPECT_TRUE(run.out.startsWith("scrub of " + QFile::encodeName(service.DataDir()) +
                                   ": 5 objects checked, 3 bad (quarantined), 0 errors, 1 kept SHA-256 restored, "
                                   "1 other names skipped, " +
                                   QByteArray::number(300000 + (2 << 20) + 100 + 5000 + 7000) + " bytes read in "))
        << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("storage scrub: objects/" + flipped.md5 + " is bad (its MD5 is " + Md5Of(damaged) +
                                 "); moved to quarantine/" + flipped.md5 + '.'))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("storage scrub: objects/" + cut.md5 + " is bad (its MD5 is " +
                                 Md5Of(cut.content.left(100)) + "); moved to quarantine/" + cut.md5 + '.'));
    EXPECT_TRUE(run.err.contains("storage scrub: objects/" + lost.md5 + " had no readable kept SHA-256"));
    EXPECT_TRUE(run.err.contains("storage scrub: objects/" + misdigested.md5 + " is bad (its SHA-256 is " +
                                 Sha256Of(misdigested.content) + ", the kept one " + otherSha256 + ")"));

    // Each bad object beside the SHA-256 kept for it; nothing of them left in place.
    const QDir quarantine(dataDir.filePath(S("quarantine")));
    for (const Planted* bad : {&flipped, &cut, &misdigested}) {
        // The quarantined name is the MD5, a dot and a suffix. In name order the object comes
        // before its digest, which has the same name plus ".sha256".
        const QStringList names = quarantine.entryList({QString::fromLatin1(bad->md5) + S(".*")}, QDir::Files);
        ASSERT_EQ(names.size(), 2) << names.join(S(" ")).toStdString();
        EXPECT_TRUE(names[1] == names[0] + S(".sha256")) << names.join(S(" ")).toStdString();
        // The digest is moved as it was kept, so misdigested still carries the wrong one written
        // above.
        EXPECT_EQ(ReadAll(quarantine.filePath(names[1])),
                  (bad == &misdigested ? otherSha256 : Sha256Of(bad->content)) + '\n');
        EXPECT_FALSE(QFile::exists(ObjectFile(dataDir, *bad)));
        EXPECT_FALSE(QFile::exists(dataDir.filePath(S("sha256/") + QString::fromLatin1(bad->md5))));
    }
    // Quarantine holds the damaged bytes as found. Comparing inside EXPECT_TRUE keeps 2 MiB out of
    // a failure message.
    EXPECT_TRUE(ReadAll(quarantine.filePath(quarantine.entryList({QString::fromLatin1(flipped.md5) + S(".*")})[0])) ==
                damaged);
    EXPECT_EQ(ReadAll(dataDir.filePath(S("sha256/") + QString::fromLatin1(lost.md5))), Sha256Of(lost.content) + '\n');

    // Just good and lost are left in objects/, and the digest restored by the first run now counts
    // as kept, so this run ends with 0.
    const ProgramRun again = RunScrub(service.DataDir());
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains(": 2 objects checked, 0 bad (quarantined), 0 errors, 0 kept SHA-256 restored"))
        << again.out.toStdString();

    ASSERT_TRUE(service.Start());
    EXPECT_EQ(ObjectKeyAt(service, flipped.md5), "");
    EXPECT_EQ(ObjectKeyAt(service, good.md5), "objects/" + good.md5.toStdString());
    // The same keys are uploaded again with the right bytes; neither the earlier damage nor the
    // quarantined copy may stand in the way.
    for (const Planted* bad : {&flipped, &cut, &misdigested}) {
        const SignedPost post = PostOf(service, bad->content);
        RawConnection uploader(PortOf(service));
        ASSERT_TRUE(uploader.Send(post.head + post.body));
        EXPECT_EQ(uploader.Status(Scaled(20s)), 204) << uploader.Answer(0ms).substr(0, 600);
        EXPECT_TRUE(ReadAll(ObjectFile(dataDir, *bad)) == bad->content);
        EXPECT_EQ(ObjectKeyAt(service, bad->md5), "objects/" + bad->md5.toStdString());
    }
}

TEST(ServiceDataDirTest, AScrubIsRefusedWhileAnInstanceServesTheDataDir)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    // Refused with the same message and status as a second serving instance, and before any report
    // is printed.
    const ProgramRun run = RunScrub(service.DataDir());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, Refusal(service));
    EXPECT_EQ(run.out, QByteArray());
    ExpectHealthy(service);
}

TEST(ServiceDataDirTest, AScrubThatCannotKeepADigestEndsWithItsOwnStatus)
{
    QTemporaryDir dir;
    const QDir dataDir(dir.path());
    const Planted planted = Plant(dataDir, Content(4096));
    // A folder where its SHA-256 goes: nothing can be kept there.
    const QString digest = dataDir.filePath(S("sha256/") + QString::fromLatin1(planted.md5));
    // A folder cannot be opened for writing even by root, whom a change of permissions would not
    // stop.
    ASSERT_TRUE(QFile::remove(digest) && dataDir.mkpath(digest));
    const ProgramRun run = RunScrub(dir.path());
    ASSERT_TRUE(run.exited);
    // Status 3 is for an object that could not be fully dealt with although none is bad; the
    // object itself must stay where it is.
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.out.contains(": 1 objects checked, 0 bad (quarantined), 1 errors")) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains("storage scrub: cannot keep the SHA-256 of objects/" + planted.md5))
        << run.err.toStdString();
    EXPECT_TRUE(ReadAll(ObjectFile(dataDir, planted)) == planted.content);
}

// --- the built-in storage's secret ------------------------------------------

// What a post of an earlier policy gets from service: its status.
int Posted(const ServiceProcess& service, const SignedPost& post)
{
    RawConnection connection(PortOf(service));
    // 0 is no HTTP status, so a failed send cannot match an expected answer.
    if (!connection.Send(post.head + post.body))
        return 0;
    return connection.Status(Scaled(20s));
}

TEST(ServiceDataDirTest, ThePolicyOfAnEarlierRunPostsAfterARestart)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    const SignedPost before = PostOf(service, Content(1000));
    ASSERT_FALSE(before.head.empty());
    service.Stop();
    const QString secret = QDir(service.DataDir()).filePath(S("secret"));
    // Qt's "user" bits repeat the owner's for the owner itself.
    const QFileDevice::Permissions others =
        ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    // With the user bits masked out, the rest must be exactly the owner's read and write: mode
    // 0600, with any group or other bit failing the test.
    EXPECT_EQ(QFile::permissions(secret) & others, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray key = ReadAll(secret);
    EXPECT_EQ(key.size(), 65) << "32 random bytes in hex and a newline";

    ASSERT_TRUE(service.Start({}, service.Token()));
    // This post was signed in the first run, so it passes only if the second run checks it with
    // the same key.
    EXPECT_EQ(Posted(service, before), 204);
    EXPECT_EQ(ReadAll(secret), key);
}

TEST(ServiceDataDirTest, ASecretOthersMayReadOrABadOneRefusesTheStart)
{
    ServiceProcess service;
    ASSERT_TRUE(service.Start());
    service.Stop();
    const QString secret = QDir(service.DataDir()).filePath(S("secret"));
    // A valid key made by the service itself, so the first two cases can be refused for their mode
    // alone.
    const QByteArray key = ReadAll(secret);
    const auto refusal = [&secret](const QString& why) {
        return "pylo-store-service: " + QFile::encodeName(secret) + why.toUtf8() + '\n';
    };
    struct Case {
        const char* label;
        QByteArray content;
        QFileDevice::Permissions mode;
        QByteArray err;
    };
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Mode 0640 is the owner's 0600 plus group read 0040; 0602 adds write for others. Two newlines
    // make no key at all. The saved key ends in a newline, so "short" becomes key 2, and its 5
    // characters are below 16. The last text is 22 characters long, so its spaces are what is
    // refused.
    const Case cases[] = {
        {"group-readable", key, owner | QFileDevice::ReadGroup,
         refusal(S(" may be read or written by others than its owner (mode 0640); chmod 600 it"))},
        {"world-writable", key, owner | QFileDevice::WriteOther,
         refusal(S(" may be read or written by others than its owner (mode 0602); chmod 600 it"))},
        {"empty", "\n\n", owner, refusal(S(" must list from 1 to 16 keys, one a line"))},
        {"short key", key + "short\n", owner,
         "pylo-store-service: key 2 of " + QFile::encodeName(secret) +
             " is not 16 to 256 printable characters without spaces\n"},
        {"a space", "with a space inside it\n", owner,
         "pylo-store-service: key 1 of " + QFile::encodeName(secret) +
             " is not 16 to 256 printable characters without spaces\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(WriteAll(secret, c.content));
        ASSERT_TRUE(QFile::setPermissions(secret, c.mode));
        // The first instance is stopped and its lock free, so the refusal comes from the secret
        // file and not from the lock.
        const ProgramRun run = StartAnotherOn(service);
        ASSERT_TRUE(run.exited) << "it served";
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, c.err);
        // Nothing is put in the place of a file the operator wrote.
        EXPECT_EQ(ReadAll(secret), c.content);
    }
}

TEST(ServiceDataDirTest, ARotationTakesPostsUnderEitherKeyAndSignsWithTheFirst)
{
    const QByteArray oldKey = "old-key-of-the-built-in-storage";
    const QByteArray newKey = "new-key-of-the-built-in-storage";
    ServiceProcess service;
    const QString secret = QDir(service.DataDir()).filePath(S("secret"));
    // Restarts the service on a given key list. The folder is made first because the first call
    // comes before any start, and the mode is set because a secret open to others is refused.
    const auto startWith = [&](const QByteArray& keys) {
        service.Stop();
        ASSERT_TRUE(QDir().mkpath(service.DataDir()) && WriteAll(secret, keys));
        ASSERT_TRUE(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        ASSERT_TRUE(service.Start({}, service.Token()));
    };
    startWith(oldKey + '\n');
    const SignedPost signedOld = PostOf(service, Content(1001));

    // New key first, old key second: the first signs new policies, and both are accepted on posts.
    startWith(newKey + '\n' + oldKey + '\n');
    const SignedPost signedNew = PostOf(service, Content(1002));
    EXPECT_EQ(Posted(service, signedOld), 204);

    // Once the old key is dropped, only the new one's policies post: they were signed with it.
    startWith(newKey + '\n');
    EXPECT_EQ(Posted(service, signedNew), 204);
    // Sent by hand and not through Posted, because the answer's text is needed as well as its
    // status.
    RawConnection connection(PortOf(service));
    ASSERT_TRUE(connection.Send(signedOld.head + signedOld.body));
    EXPECT_EQ(connection.Status(Scaled(20s)), 403);
    EXPECT_NE(connection.Answer(0ms).find("SignatureDoesNotMatch"), std::string::npos);
}

} // namespace
} // namespace zentorq::test
