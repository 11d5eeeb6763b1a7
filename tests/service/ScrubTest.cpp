// The serving instance's own scrub: on a thread of its own, paced, and safe
// beside uploads of the very keys it moves aside.

#include "ServiceFixture.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zentorq::test {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<missing>");
}

class ScrubTest : public ::testing::Test, public ServiceInstance {
protected:
    void TearDown() override { Stop(); }

    void StartScrubbing(std::chrono::milliseconds every, std::uint64_t bytesPerSecond)
    {
        StartService([=](storeservice::StoreServerConfig& config) {
            config.scrubEvery = every;
            config.scrubBytesPerSecond = bytesPerSecond;
        });
    }
    std::string Store(const std::string& content)
    {
        std::string key = Md5Hex(content);
        const auto result = Upload(RequestPolicy(key), content);
        EXPECT_TRUE(result && result->status == 204) << (result ? result->body : "no answer");
        return key;
    }
    std::vector<std::string> PassLines() const
    {
        std::vector<std::string> passes;
        for (const std::string& line : LogLines()) {
            if (line.find(" objects checked, ") != std::string::npos)
                passes.push_back(line);
        }
        return passes;
    }
    std::string LineWith(const std::string& text) const
    {
        for (const std::string& line : LogLines()) {
            if (line.find(text) != std::string::npos)
                return line;
        }
        return {};
    }
    QStringList Quarantined(const std::string& key) const
    {
        return QDir(DataDir() + QStringLiteral("/quarantine"))
            .entryList({QString::fromStdString(key) + QStringLiteral(".*")}, QDir::Files, QDir::Name);
    }
};

// What this process's threads have read so far (the kernel's rchar): the scrub's reads show there.
std::uint64_t BytesReadHere()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar: "))
            return line.mid(7).toULongLong();
    }
    return 0;
}

double PassSeconds(const std::string& line)
{
    std::smatch match;
    return std::regex_search(line, match, std::regex(" bytes read in ([0-9.]+) s")) ? std::stod(match[1]) : -1;
}

TEST_F(ScrubTest, APeriodicPassFindsAFlippedByteWhileUploadsGoOn)
{
    StartScrubbing(20ms, 0);
    const std::string content = RandomBytes(3 << 20);
    const std::string key = Store(content);
    const std::string other = Store(RandomBytes(100000));
    ASSERT_TRUE(FlipAByte(ObjectPath(key)));
    const std::string damaged = ReadFile(ObjectPath(key));

    const std::string found = "storage scrub: objects/" + key + " is bad (its MD5 is ";
    const auto until = std::chrono::steady_clock::now() + Scaled(20s);
    int uploads = 0;
    while (LineWith(found).empty() && std::chrono::steady_clock::now() < until) {
        Store(RandomBytes(50000)); // served meanwhile, by the other threads
        ++uploads;
    }
    ASSERT_FALSE(LineWith(found).empty()) << "no pass found it within the bound, after " << uploads << " uploads";
    EXPECT_EQ(ObjectKeyOf(key), "");
    EXPECT_EQ(ObjectKeyOf(other), "objects/" + other);
    const QStringList aside = Quarantined(key);
    ASSERT_EQ(aside.size(), 2);
    EXPECT_TRUE(ReadFile(DataDir() + QStringLiteral("/quarantine/") + aside[0]) == damaged);

    // Taken again as new; the passes after it find nothing.
    Store(content);
    EXPECT_TRUE(ReadFile(ObjectPath(key)) == content);
    EXPECT_EQ(ObjectKeyOf(key), "objects/" + key);
    const size_t before = PassLines().size();
    const auto later = std::chrono::steady_clock::now() + Scaled(20s);
    while (PassLines().size() < before + 2 && std::chrono::steady_clock::now() < later)
        std::this_thread::sleep_for(10ms);
    const std::vector<std::string> passes = PassLines();
    ASSERT_GE(passes.size(), before + 2);
    EXPECT_NE(passes.back().find(" 0 bad (quarantined), 0 errors"), std::string::npos) << passes.back();
    EXPECT_EQ(Quarantined(key).size(), 2);
}

TEST_F(ScrubTest, ABadObjectThatCannotBeMovedAsideIsNeitherAnsweredAsStoredNorServed)
{
    StartScrubbing(20ms, 0);
    const std::string content = RandomBytes(100000);
    const std::string key = Store(content);
    // A file where quarantine/ was: nothing can be moved into it.
    const QString quarantine = DataDir() + QStringLiteral("/quarantine");
    ASSERT_TRUE(QDir(quarantine).removeRecursively());
    QFile blocker(quarantine);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ASSERT_TRUE(FlipAByte(ObjectPath(key)));

    const std::string found = "storage scrub: objects/" + key + " is bad (its MD5 is ";
    const auto until = std::chrono::steady_clock::now() + Scaled(20s);
    while (LineWith(found).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    const std::string line = LineWith(found);
    ASSERT_NE(line.find(") but could not be moved aside: Not a directory"), std::string::npos) << line;
    EXPECT_EQ(ObjectKeyOf(key), "");
    // Nor served: its bytes are not the object's.
    const auto bad = Client().Get("/storage/pylo/objects/" + key);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 404);
    Store(content);
    EXPECT_TRUE(ReadFile(ObjectPath(key)) == content);
    EXPECT_EQ(ObjectKeyOf(key), "objects/" + key);
    const auto repaired = Client().Get("/storage/pylo/objects/" + key);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->status, 200);
    EXPECT_TRUE(repaired->body == content);
}

TEST_F(ScrubTest, APassReadsNoFasterThanItsRate)
{
    StartScrubbing(10ms, 4 << 20);
    Store(RandomBytes(8 << 20));
    const auto until = std::chrono::steady_clock::now() + Scaled(30s);
    std::string pass;
    while (pass.empty() && std::chrono::steady_clock::now() < until) {
        pass = LineWith("storage scrub: 1 objects checked");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(pass.empty());
    // 8 MiB at 4 MiB a second: two seconds at least, however fast the disk.
    EXPECT_GE(PassSeconds(pass), 1.9) << pass;
}

TEST_F(ScrubTest, StopEndsAPassUnderWay)
{
    StartScrubbing(10ms, 1 << 20);
    Store(RandomBytes(32 << 20)); // a pass of 32 s at this rate
    // Nothing else reads now: a few MiB more read are the pass's.
    const std::uint64_t before = BytesReadHere();
    const auto until = std::chrono::steady_clock::now() + Scaled(20s);
    while (BytesReadHere() < before + (3 << 20) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(BytesReadHere(), before + (3 << 20)) << "no pass got under way";
    const auto start = std::chrono::steady_clock::now();
    Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), Scaled(5000)) << "ms to stop";
    const std::string pass = LineWith("storage scrub: 0 objects checked");
    ASSERT_FALSE(pass.empty()) << "no pass was under way";
    EXPECT_LT(PassSeconds(pass), 30) << pass;
}

TEST_F(ScrubTest, AnObjectRepairedByAnUploadIsNeverMovedAsideInItsPlace)
{
    StartScrubbing(1ms, 0);
    const std::string content = RandomBytes(256 << 10);
    const std::string key = Store(content);
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(FlipAByte(ObjectPath(key)));
        // Repaired by this upload, or moved aside by the scrub first and stored anew: either way good after it.
        Store(content);
        ASSERT_TRUE(ReadFile(ObjectPath(key)) == content) << "round " << round;
    }
    Stop();
    const QDir quarantine(DataDir() + QStringLiteral("/quarantine"));
    for (const QString& name : Quarantined(key)) {
        if (!name.endsWith(QStringLiteral(".sha256"))) {
            EXPECT_TRUE(ReadFile(quarantine.filePath(name)) != content) << "a good copy went to quarantine";
        }
    }
}

} // namespace
} // namespace zentorq::test
