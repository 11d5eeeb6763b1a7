#pragma once

#include "PyloStoreService/InProcessService.h"
#include "support/TestTime.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <QJsonObject>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zentorq::test {

inline constexpr char kServiceToken[] = "svc-token-7f3a9c1e";
inline constexpr char kServiceSecret[] = "svc-secret-Qm4vT8xL2pW9zR1cY6nB3kJ5hG0dF7sA";

// What post_policy handed out: where to send the upload and the fields to send.
struct UploadPolicy {
    std::string host;
    std::string path; // host's path, for a client of the service itself
    std::string objectKey;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string Field(const std::string& name) const;
    void SetField(const std::string& name, const std::string& value);
    void RemoveField(const std::string& name);
};

std::string Md5Hex(const std::string& bytes);
// The head (request line, headers, fields, the file part's headers) of a storage
// POST whose file part is fileSize bytes that follow it, and the tail that closes it.
struct RawUpload {
    std::string head;
    std::string tail;
};
RawUpload RawUploadRequest(const UploadPolicy& policy, size_t fileSize, const std::string& extraHeaders = "");
std::string RandomBytes(size_t size);
// Flips a bit of the file's middle byte in place, as a disk may; false when it cannot.
bool FlipAByte(const QString& path);
QJsonObject JsonObject(const std::string& text);

// A StoreServer on 127.0.0.1 and an ephemeral port, with its own data
// directory, a client on one kept connection and a record of every log line it wrote.
class ServiceInstance {
public:
    ServiceInstance() = default;
    ~ServiceInstance() { Stop(); }
    ServiceInstance(const ServiceInstance&) = delete;
    ServiceInstance& operator=(const ServiceInstance&) = delete;

    // (Re)starts the service; adjust changes the configuration first.
    void StartService(const std::function<void(storeservice::StoreServerConfig&)>& adjust = {});
    void Stop();

    httplib::Client& Client() { return *m_client; }
    httplib::Headers AuthHeaders() const { return {{"Authorization", kServiceToken}}; }
    QString DataDir() const { return m_service.DataDir(); }
    QString ObjectPath(const std::string& md5) const;
    int Port() const { return m_service.Port(); }
    storeservice::StoreServer& Service() { return m_service.Service(); }
    // Files left in the data directory's tmp folder, named or held open.
    int LeftoverTemporaryFiles() const;

    httplib::Result GetObjectKey(const std::string& query);
    // The data of object_key for this MD5; fails the test on another code.
    std::string ObjectKeyOf(const std::string& md5);
    httplib::Result PostPolicy(const std::string& body);
    UploadPolicy RequestPolicy(const std::string& md5);
    // Sends the fields in order, then the file part, to this service's storage endpoint.
    httplib::Result Upload(const UploadPolicy& policy, const std::string& content, bool withFile = true);
    // Status and <Code> of an XML error answer.
    static std::pair<int, std::string> S3Code(const httplib::Result& result);

    std::vector<std::string> LogLines() const { return m_service.LogLines(); }
    // The service answers an ordinary request, whatever came before.
    void ExpectStillServing();

private:
    InProcessService m_service{InProcessService::Log::Kept};
    std::unique_ptr<httplib::Client> m_client;
};

// A test with one service, started before each test with the default configuration.
class ServiceTest : public ::testing::Test, public ServiceInstance {
protected:
    void SetUp() override { StartService(); }
    void TearDown() override { Stop(); }
};

} // namespace zentorq::test
