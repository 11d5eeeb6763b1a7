/*
 * Builds the paths, URLs, JSON body and log lines for the store's object key and upload policy
 * requests, and carries out the blocking exchange through cpprestsdk. The path helpers give what
 * follows the base address, and the URL helpers join the two. The functions keep no state of their
 * own, so they need no particular order of calls.
 */
#include "ZentOrqStoreService/StoreRequests.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/IOrqLogger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <exception>
#include <optional>

namespace zentorq::detail {

namespace {

void LogInfo(const QString& text) { IOrqLogger::Get()->LogInfo(OrqLogObject(text)); }

// The client for a base address that cpprestsdk accepts.
std::optional<web::http::client::http_client> HttpClientFor(const QString& endPoint)
{
    // The cpprestsdk constructors throw on an address they reject; turning that into an empty
    // optional lets the caller test for it without a handler.
    try {
        return web::http::client::http_client(
            web::uri(ComponentCommonUtils::ToStringT(endPoint.toStdWString())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

QString ObjectKeyPath(const std::wstring& md5)
{
    // Encoding keeps characters such as & or # in md5 from changing the query. Its output is
    // ASCII, so Latin-1 loses nothing.
    return QStringLiteral("/stores/object_key?md5=") +
           QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdWString(md5)));
}

QString UploadPolicyPath() { return QStringLiteral("stores/post_policy"); }

QString ObjectKeyUrl(const QString& endPoint, const std::wstring& md5) { return endPoint + ObjectKeyPath(md5); }

// Unlike the object key path, the policy path has no leading slash, so the separator is added
// here.
QString UploadPolicyUrl(const QString& endPoint) { return endPoint + QLatin1Char('/') + UploadPolicyPath(); }

QByteArray PolicyRequestBody(const std::wstring& md5, const std::wstring& name)
{
    QJsonObject object;
    object.insert(QStringLiteral("md5"), QString::fromStdWString(md5));
    object.insert(QStringLiteral("name"), QString::fromStdWString(name));
    return QJsonDocument(object).toJson();
}

void LogObjectKeyRequest(const QString& urlOrPath)
{
    LogInfo(QStringLiteral("request for object key. request url:") + urlOrPath);
}

void LogUploadPolicyRequest(const QString& urlOrPath)
{
    LogInfo(QStringLiteral("request for upload policy. request url:") + urlOrPath);
}

void LogUploadPolicyBody(const QByteArray& body)
{
    LogInfo(QStringLiteral("request for upload policy. request body:") + QString::fromUtf8(body));
}

bool ExchangeByHttp(const QString& endPoint, const QString& path, const std::wstring& method,
                    const std::string& body, const std::wstring& userId, const std::wstring& token,
                    std::string& response)
{
    const std::optional<web::http::client::http_client> client = HttpClientFor(endPoint);
    // A rejected base address ends here, with nothing sent and response left as it was.
    if (!client)
        return false;
    return ComponentCommonUtils::GetComponentDetailFromHttp(*client, path.toStdWString(), std::wstring(), userId,
                                                            token, response, method, body);
}

} // namespace zentorq::detail
