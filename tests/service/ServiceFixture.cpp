#include "ServiceFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>

namespace zentorq::test {

std::string UploadPolicy::Field(const std::string& name) const
{
    for (const auto& [key, value] : fields) {
        if (key == name)
            return value;
    }
    return {};
}

void UploadPolicy::SetField(const std::string& name, const std::string& value)
{
    for (auto& [key, current] : fields) {
        if (key == name) {
            current = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

void UploadPolicy::RemoveField(const std::string& name)
{
    fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == name; }),
                 fields.end());
}

std::string Md5Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5).toHex().toStdString();
}

std::string RandomBytes(size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

bool FlipAByte(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(file.size() / 2))
        return false;
    char byte = 0;
    return file.getChar(&byte) && file.seek(file.size() / 2) && file.putChar(char(byte ^ 0x01));
}

RawUpload RawUploadRequest(const UploadPolicy& policy, size_t fileSize, const std::string& extraHeaders)
{
    const std::string boundary = "----raw-upload-7d3f";
    std::string fields;
    for (const auto& [name, value] : policy.fields)
        fields +=
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    fields += "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"part.bin\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n";
    RawUpload upload;
    upload.tail = "\r\n--" + boundary + "--\r\n";
    upload.head = "POST " + policy.path +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                  "\r\nContent-Length: " + std::to_string(fields.size() + fileSize + upload.tail.size()) + "\r\n" +
                  extraHeaders + "\r\n" + fields;
    return upload;
}

QJsonObject JsonObject(const std::string& text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

void ServiceInstance::Stop()
{
    m_client.reset();
    m_service.Stop();
}

void ServiceInstance::StartService(const std::function<void(storeservice::StoreServerConfig&)>& adjust)
{
    Stop();
    std::string error;
    ASSERT_TRUE(m_service.Start(
        kServiceToken,
        [&](storeservice::StoreServerConfig& config) {
            config.secretKey = kServiceSecret;
            config.workerThreads = 8;
            // Objects are read back unsigned here; the refusal of unsigned reads is tested on its own.
            config.publicRead = true;
            if (adjust)
                adjust(config);
        },
        &error))
        << error;
    m_client = std::make_unique<httplib::Client>("127.0.0.1", m_service.Port());
    m_client->set_read_timeout(Scaled(std::chrono::seconds(10)));
    m_client->set_keep_alive(true); // one connection throughout, as the real clients use it
}

int ServiceInstance::LeftoverTemporaryFiles() const
{
    const QString tmp = QDir(DataDir()).absoluteFilePath(QStringLiteral("tmp"));
    int count = QDir(tmp).entryList(QDir::Files | QDir::NoDotAndDotDot).size();
    // A file already unlinked but still open counts too.
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
        if (fd.symLinkTarget().startsWith(tmp + QLatin1Char('/')))
            ++count;
    }
    return count;
}

QString ServiceInstance::ObjectPath(const std::string& md5) const
{
    return m_service.ObjectPath(QString::fromStdString(md5));
}

httplib::Result ServiceInstance::GetObjectKey(const std::string& query)
{
    return Client().Get("/api/stores/object_key" + query, AuthHeaders());
}

std::string ServiceInstance::ObjectKeyOf(const std::string& md5)
{
    const auto result = GetObjectKey("?md5=" + md5);
    if (!result) {
        ADD_FAILURE() << "object_key failed: " << httplib::to_string(result.error());
        return {};
    }
    const QJsonObject envelope = JsonObject(result->body);
    EXPECT_EQ(envelope.value(QLatin1String("code")).toString(), QLatin1String("success")) << result->body;
    return envelope.value(QLatin1String("data")).toString().toStdString();
}

httplib::Result ServiceInstance::PostPolicy(const std::string& body)
{
    return Client().Post("/api/stores/post_policy", AuthHeaders(), body, "application/json");
}

UploadPolicy ServiceInstance::RequestPolicy(const std::string& md5)
{
    UploadPolicy policy;
    const auto result = PostPolicy(R"({"md5":")" + md5 + R"(","name":"part.bin"})");
    if (!result || result->status != 200) {
        ADD_FAILURE() << "post_policy failed";
        return policy;
    }
    const QJsonObject data = JsonObject(result->body).value(QLatin1String("data")).toObject();
    policy.host = data.value(QLatin1String("host")).toString().toStdString();
    policy.path = QUrl(QString::fromStdString(policy.host)).path().toStdString();
    policy.objectKey = data.value(QLatin1String("objectKey")).toString().toStdString();
    const QJsonObject form = data.value(QLatin1String("formParameters")).toObject();
    for (auto it = form.begin(); it != form.end(); ++it)
        policy.fields.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
    return policy;
}

httplib::Result ServiceInstance::Upload(const UploadPolicy& policy, const std::string& content, bool withFile)
{
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : policy.fields)
        items.push_back({name, value, "", ""});
    if (withFile)
        items.push_back({"file", content, "part.bin", "application/octet-stream"});
    return Client().Post(policy.path, items);
}

std::pair<int, std::string> ServiceInstance::S3Code(const httplib::Result& result)
{
    if (!result)
        return {0, "no answer"};
    const std::string& body = result->body;
    const size_t begin = body.find("<Code>");
    const size_t end = body.find("</Code>");
    if (body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>", 0) != 0 || end == std::string::npos)
        return {result->status, "not an S3 error: " + body};
    return {result->status, body.substr(begin + 6, end - begin - 6)};
}

void ServiceInstance::ExpectStillServing()
{
    httplib::Client fresh("127.0.0.1", Port());
    const auto result = fresh.Get("/api/stores/object_key?md5=" + std::string(32, '0'), AuthHeaders());
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"code":"success","message":"","data":""})");
}

} // namespace zentorq::test
