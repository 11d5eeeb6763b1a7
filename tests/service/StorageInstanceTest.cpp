// A service whose storage is a second instance of the service, reached as any
// S3-compatible storage is: its policies point there, and object_key asks
// there with a signed HEAD. The storage instance checks that signature.

#include "ServiceFixture.h"

#include "support/ByLabel.h"
#include "support/LoopbackServer.h"

#include <QFileInfo>
#include <QTest>

namespace zentorq::test {
namespace {

constexpr char kOtherSecret[] = "another-secret-Zp3wX9qL1mV7rT5yK2nC8bJ4";
constexpr char kUnavailable[] = "storage unavailable for object_key: status ";

enum class Storage {
    Instance,  // an instance with the same key id and secret
    OtherKey,  // an instance with another secret: every signed HEAD is refused
    Stopped,   // an instance that held the object, then stopped
    OtherEtag, // a scripted storage answering 200 with another object's ETag
};

struct StorageCase {
    const char* label;
    Storage storage;
    bool stored;       // the object is put into the storage first
    int status;        // of object_key
    const char* code;  // of its envelope
    bool answersKey;   // data is the key; "" for success otherwise
    int storageStatus; // what the front logs of the storage's answer; -1: nothing logged
};

void PrintTo(const StorageCase& c, std::ostream* out) { *out << c.label; }

class StorageInstance : public ServiceTest, public ::testing::WithParamInterface<StorageCase> {
protected:
    void SetUp() override {}

    std::string BuiltInStorage(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/storage"; }

    // The front, this fixture's own service, with its storage at endpoint.
    void StartFront(const std::string& endpoint)
    {
        StartService([&](storeservice::StoreServerConfig& config) {
            config.storageEndpoint = endpoint;
            config.storageTimeout = std::chrono::milliseconds(2000);
        });
    }

    void StartStorage(const char* secret)
    {
        m_storage.StartService([secret](storeservice::StoreServerConfig& config) {
            config.secretKey = secret;
            config.publicRead = false; // the HEAD must be signed to be answered
        });
    }

    // The lines that start with prefix.
    static std::vector<std::string> Logged(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        }
        return found;
    }

    ServiceInstance m_storage;
};

TEST_P(StorageInstance, AnswersObjectKey)
{
    const StorageCase& c = GetParam();
    const std::string content = "stored in the storage instance: " + std::string(c.label);
    const std::string md5 = Md5Hex(content);
    const std::string key = "objects/" + md5;
    std::unique_ptr<LoopbackServer> scripted;

    if (c.storage == Storage::OtherEtag) {
        scripted = std::make_unique<LoopbackServer>([](const httplib::Request&, httplib::Response& res) {
            res.set_header("ETag", '"' + Md5Hex("some other content") + '"');
        });
        StartFront(BuiltInStorage(scripted->Port()));
    } else {
        StartStorage(c.storage == Storage::OtherKey ? kOtherSecret : kServiceSecret);
        StartFront(BuiltInStorage(m_storage.Port()));
    }
    if (c.stored) {
        // The front's policy sends the file to the storage; a storage with
        // another secret takes only its own policies.
        const UploadPolicy policy = c.storage == Storage::OtherKey ? m_storage.RequestPolicy(md5) : RequestPolicy(md5);
        if (c.storage != Storage::OtherKey) {
            EXPECT_EQ(policy.host, "http://127.0.0.1:" + std::to_string(m_storage.Port()) + "/storage/pylo");
        }
        const auto upload = m_storage.Upload(policy, content);
        ASSERT_TRUE(upload);
        ASSERT_EQ(upload->status, 204) << upload->body;
        ASSERT_TRUE(QFileInfo::exists(m_storage.ObjectPath(md5)));
    }
    if (c.storage == Storage::Stopped)
        m_storage.Stop();

    const auto result = GetObjectKey("?md5=" + md5);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << result->body;
    const QJsonObject envelope = JsonObject(result->body);
    EXPECT_EQ(envelope.value(QLatin1String("code")).toString().toStdString(), c.code) << result->body;
    if (c.status == 200) {
        EXPECT_EQ(envelope.value(QLatin1String("data")).toString().toStdString(), c.answersKey ? key : "");
    } else {
        EXPECT_TRUE(envelope.value(QLatin1String("data")).isNull()) << result->body;
    }
    // The front holds nothing itself: the answer came from the storage.
    EXPECT_FALSE(QFileInfo::exists(ObjectPath(md5)));

    // A request's line is written once its answer is out, so it may trail the answer.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Logged(LogLines(), "GET /api/stores/object_key ").size() == 1; }, Scaled(5000)));
    const std::vector<std::string> logged = Logged(LogLines(), kUnavailable);
    if (c.storageStatus < 0) {
        EXPECT_TRUE(logged.empty()) << logged.size();
    } else {
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged.front().rfind(kUnavailable + std::to_string(c.storageStatus) + ",", 0), 0u) << logged.front();
    }
    if (c.storage == Storage::Instance || c.storage == Storage::OtherKey) {
        const std::string status = c.storage == Storage::OtherKey ? "403" : c.stored ? "200" : "404";
        const std::string head = "HEAD /storage/pylo/" + key + ' ';
        // Stopped, the storage has written the line of every request it answered: one HEAD, not more.
        m_storage.Stop();
        const std::vector<std::string> heads = Logged(m_storage.LogLines(), head);
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads.front().rfind(head + status + ' ', 0), 0u) << heads.front();
    }
    if (scripted) {
        // The object's requests: the readiness check asks for the bucket on its own.
        std::vector<RecordedRequest> requests;
        for (const RecordedRequest& request : scripted->Requests()) {
            if (request.path != "/storage/pylo" && request.path != "/storage/pylo/")
                requests.push_back(request);
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests.front().method, "HEAD");
        EXPECT_EQ(requests.front().target, "/storage/pylo/" + key);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Storages, StorageInstance,
    ::testing::Values(StorageCase{"Stored", Storage::Instance, true, 200, "success", true, -1},
                      StorageCase{"NotStored", Storage::Instance, false, 200, "success", false, -1},
                      StorageCase{"WrongEtag", Storage::OtherEtag, false, 200, "success", false, -1},
                      StorageCase{"StorageDown", Storage::Stopped, true, 502, "storage_unavailable", false, 0},
                      StorageCase{"StorageRefusesTheSignature", Storage::OtherKey, true, 502, "storage_unavailable",
                                  false, 403}),
    ByLabel());

struct LoggedHeaderCase {
    const char* label;
    std::string requestId; // the storage's x-amz-request-id, as it sends it
    const char* logged;    // as the log shows it
};

void PrintTo(const LoggedHeaderCase& c, std::ostream* out) { *out << c.label; }

class LoggedHeader : public ServiceTest, public ::testing::WithParamInterface<LoggedHeaderCase> {};

// A header value from the storage reaches the log escaped, as a client's path does.
TEST_P(LoggedHeader, IsEscapedInTheLog)
{
    const LoggedHeaderCase& c = GetParam();
    LoopbackServer scripted([&c](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_header("x-amz-request-id", c.requestId);
    });
    StartService([&scripted](storeservice::StoreServerConfig& config) {
        config.storageEndpoint = "http://127.0.0.1:" + std::to_string(scripted.Port()) + "/storage";
        config.storageTimeout = std::chrono::milliseconds(2000);
    });
    const auto result = GetObjectKey("?md5=" + Md5Hex(c.label));
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 502) << result->body;
    const auto unavailable = [this] {
        std::vector<std::string> found;
        for (const std::string& line : LogLines())
            if (line.rfind(kUnavailable, 0) == 0)
                found.push_back(line);
        return found;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !unavailable().empty(); }, Scaled(5000)));
    const std::vector<std::string> lines = unavailable();
    ASSERT_EQ(lines.size(), 1u);
    const std::string logged = std::string("x-amz-request-id ") + c.logged + ')';
    EXPECT_NE(lines.front().find(logged), std::string::npos) << lines.front() << " / expected " << logged;
}

INSTANTIATE_TEST_SUITE_P(Values, LoggedHeader,
                         ::testing::Values(LoggedHeaderCase{"C1Byte",
                                                            "id\x9b"
                                                            "31m",
                                                            "id\\x9b31m"},
                                           LoggedHeaderCase{"C1Character",
                                                            "id\xc2\x9b"
                                                            "31m",
                                                            "id\\u009b31m"},
                                           LoggedHeaderCase{"Tab", "id\tend", "id\\tend"},
                                           LoggedHeaderCase{"InvalidByte",
                                                            "id\xff"
                                                            "end",
                                                            "id\\xffend"},
                                           LoggedHeaderCase{"Backslash", "id\\x1b", "id\\\\x1b"}),
                         ByLabel());

// "Not stored" is never remembered: once the file is in, the next answer is its key.
TEST_F(StorageInstance, AnObjectStoredAfterANegativeAnswerIsFound)
{
    StartStorage(kServiceSecret);
    StartFront(BuiltInStorage(m_storage.Port()));
    const std::string content = "uploaded after the first look-up";
    const std::string md5 = Md5Hex(content);
    EXPECT_EQ(ObjectKeyOf(md5), "");
    const auto upload = m_storage.Upload(RequestPolicy(md5), content);
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 204) << upload->body;
    EXPECT_EQ(ObjectKeyOf(md5), "objects/" + md5);
}

} // namespace
} // namespace zentorq::test
