#include "PyloStoreService/StoresApi.h"

#include "PyloStoreService/JsonString.h"
#include "PyloStoreService/SigV4.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace zentorq::storeservice {

namespace {

constexpr size_t kMaxJsonBody = 64 * 1024;
constexpr char kJson[] = "application/json";

bool IsWildcard(const std::string& address)
{
    return address.empty() || address == "0.0.0.0" || address == "::" || address == "[::]";
}

std::string UrlHost(const std::string& address)
{
    return address.find(':') != std::string::npos && address.front() != '[' ? '[' + address + ']' : address;
}

} // namespace

StoresApi::StoresApi(ServiceContext& context, const boost::asio::any_io_executor& executor) : m_context(context)
{
    if (!context.config.storageEndpoint.empty())
        m_probe = std::make_unique<S3ObjectProbe>(executor, StorageProbeSettingsOf(context.config));
}

std::string StoresApi::JsonString(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return storeservice::JsonString(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

// Written in this order by hand: code, message, data, as the clients document it.
std::string StoresApi::Envelope(const char* code, const QString& message, const std::string& dataJson)
{
    return "{\"code\":" + JsonString(QString::fromLatin1(code)) + ",\"message\":" + JsonString(message) +
           ",\"data\":" + dataJson + '}';
}

bool StoresApi::Authorized(const HttpSession& session) const
{
    const auto& header = session.Message();
    const auto found = header.find(http::field::authorization);
    return found != header.end() &&
           SigV4::ConstantTimeEqual(std::string_view(found->value().data(), found->value().size()),
                                    m_context.config.token);
}

void StoresApi::Handle(const std::shared_ptr<HttpSession>& session)
{
    const std::string stores = m_context.config.basePath + "/stores/";
    const std::string_view path = session->Path();
    const http::verb method = session->Message().method();
    auto answer = [&session](unsigned status, const char* code, const QString& message) {
        session->Answer(status, kJson, Envelope(code, message));
    };
    // Before any body is read: a stranger's body is never waited for.
    if (!Authorized(*session))
        return answer(401, "unauthorized", QStringLiteral("missing or wrong Authorization token"));
    if (method == http::verb::post && path == stores + "post_policy") {
        session->ReadBody(kMaxJsonBody, [this, session](bool tooLarge, const std::string& body) {
            if (tooLarge)
                return session->Answer(
                    413, kJson, Envelope("payload_too_large", QStringLiteral("request body exceeds 64 KiB")), true);
            PostPolicy(session, body);
        });
        return;
    }
    if ((method == http::verb::get || method == http::verb::head) && path == stores + "object_key")
        return ObjectKey(session);
    answer(404, "not_found", QStringLiteral("no such endpoint"));
}

void StoresApi::ObjectKey(const std::shared_ptr<HttpSession>& session)
{
    const std::string_view query = session->Query();
    const QStringList values = QUrlQuery(QString::fromUtf8(query.data(), static_cast<int>(query.size())))
                                   .allQueryItemValues(QStringLiteral("md5"), QUrl::FullyDecoded);
    const QByteArray md5 = values.size() == 1 ? NormalisedMd5(values.front().toStdString()) : QByteArray();
    if (md5.isEmpty())
        return session->Answer(200, kJson,
                               Envelope("invalid_md5", QStringLiteral("md5 must be 32 hexadecimal digits")));
    const std::string key = "objects/" + md5.toStdString();
    if (!m_probe) {
        const bool stored = QFileInfo::exists(m_context.ObjectPath(md5));
        return session->Answer(200, kJson,
                               Envelope("success", QString(), JsonString(QString::fromStdString(stored ? key : ""))));
    }
    m_probe->Probe(key, md5, [this, session, key](ProbeResult result) {
        session->Post([this, session, key, result = std::move(result)] {
            if (result.outcome == ProbeResult::Outcome::Unavailable) {
                m_context.Log("storage unavailable for object_key: status " + std::to_string(result.status) + ", " +
                              LoggedPath(result.detail, m_context.config.token));
                // The client shows this text: refused credentials read apart from a storage that is not there.
                return session->Answer(
                    502, kJson,
                    Envelope("storage_unavailable",
                             result.status == 403
                                 ? QStringLiteral("the storage refused our credentials")
                                 : QStringLiteral("storage unavailable: ") + QString::fromStdString(result.detail)));
            }
            const bool stored = result.outcome == ProbeResult::Outcome::Stored;
            session->Answer(200, kJson,
                            Envelope("success", QString(), JsonString(QString::fromStdString(stored ? key : ""))));
        });
    });
}

std::string StoresApi::StorageHost(const HttpSession& session) const
{
    const StoreServerConfig& config = m_context.config;
    if (!config.storageEndpoint.empty()) {
        std::string endpoint = config.storageEndpoint;
        while (!endpoint.empty() && endpoint.back() == '/')
            endpoint.pop_back();
        return endpoint + '/' + config.bucket;
    }
    // A wildcard address is no place to send a client to; the address it used is.
    const auto host = session.Message().find(http::field::host);
    const std::string authority = IsWildcard(config.listenAddress) && host != session.Message().end()
                                      ? std::string(host->value())
                                      : UrlHost(config.listenAddress) + ':' + std::to_string(m_context.port);
    return "http://" + authority + "/storage/" + config.bucket;
}

void StoresApi::PostPolicy(const std::shared_ptr<HttpSession>& session, const std::string& body)
{
    auto answer = [&session](unsigned status, const char* code, const QString& message) {
        session->Answer(status, kJson, Envelope(code, message));
    };
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return answer(400, "bad_request", QStringLiteral("request body must be a JSON object"));
    const QJsonObject request = document.object();
    const QJsonValue md5Value = request.value(QLatin1String("md5"));
    const QByteArray md5 = md5Value.isString() ? NormalisedMd5(md5Value.toString().toStdString()) : QByteArray();
    if (md5.isEmpty())
        return answer(200, "invalid_md5", QStringLiteral("md5 must be 32 hexadecimal digits"));
    const QJsonValue name = request.value(QLatin1String("name"));
    if (!name.isString() || name.toString().isEmpty())
        return answer(200, "invalid_name", QStringLiteral("name must be a non-empty string"));

    const PolicyCheckSettings& settings = m_context.checkSettings;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray date = SigV4::DateStamp(now);
    SigV4::PostPolicy policy;
    policy.expiration = now.addSecs(m_context.config.policyTtlSeconds);
    policy.bucket = QByteArray::fromStdString(m_context.config.bucket);
    policy.key = "objects/" + md5;
    policy.maxSize = m_context.config.maxSize;
    policy.credential = SigV4::Credential(settings.accessKeyId, date, settings.region);
    policy.amzDate = SigV4::AmzDate(now);
    const QByteArray encoded = SigV4::StringToSign(SigV4::PolicyDocument(policy));
    const QByteArray signature =
        SigV4::Signature(SigV4::CachedSigningKey(settings.secretKey, date, settings.region), encoded);

    // As text, in the order Qt's JSON objects would write it (keys sorted).
    auto quoted = [](const QByteArray& text) {
        return storeservice::JsonString(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    };
    const std::string data =
        "{\"formParameters\":{\"key\":" + quoted(policy.key) + ",\"policy\":" + quoted(encoded) +
        ",\"x-amz-algorithm\":" + quoted(SigV4::kAlgorithm) + ",\"x-amz-credential\":" + quoted(policy.credential) +
        ",\"x-amz-date\":" + quoted(policy.amzDate) + ",\"x-amz-signature\":" + quoted(signature) +
        "},\"host\":" + storeservice::JsonString(StorageHost(*session)) + ",\"objectKey\":" + quoted(policy.key) + '}';
    session->Answer(200, kJson, Envelope("success", QString(), data));
}

} // namespace zentorq::storeservice
