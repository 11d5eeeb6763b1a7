/*
 * Fetches object keys and upload policies from a store API, each in two forms. The asynchronous
 * form sends through the Qt network manager and returns a CustomReply that holds the running reply
 * and the handler for its answer. The blocking form goes through ComponentCommonUtils and returns
 * the value itself, empty or null on failure. Both forms start from the endpoint read at
 * construction and share the MD5 encoding and the policy body, but each takes its credentials
 * through its own helper.
 */
#include "ZentOrqStoreService/PyloStoreClient.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "SiblingInterfaces/DebugMessageMgr.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/UserService.h"
#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "ZentOrqStoreService/AnswerParsing.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <exception>
#include <optional>

namespace zentorq {

namespace {

const wchar_t kOwnerTag[] = L"zentorq-store";
const wchar_t kDateTag[] = L"2020-09-22";

void LogInfo(const QString& text) { IOrqLogger::Get()->LogInfo(OrqLogObject(text)); }

void Warn(int line, const char* function, const wchar_t* message)
{
    // __FILE__ expands here, so it names this source file for every warning; the line and function
    // have to come from the call site.
    hesk::DebugMessageMgr::GetDebugMessageMgr()->ShowDebugWarn(__FILE__, line, function, message, kOwnerTag,
                                                              kDateTag);
}

// The MD5 text as one query value: a hexadecimal digest is unchanged, and
// nothing the caller passes can add parameters or cut the URL short.
QString QueryValue(const std::wstring& md5)
{
    // Percent-encoding yields plain ASCII, so Latin-1 loses nothing: "a&b" becomes "a%26b" and
    // stays inside the md5 parameter.
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromStdWString(md5)));
}

// Building the body through QJsonObject escapes quotes, backslashes and control characters in the
// name, so no file name can break the JSON.
QByteArray PolicyRequestBody(const std::wstring& md5, const std::wstring& name)
{
    QJsonObject object;
    object.insert(QStringLiteral("md5"), QString::fromStdWString(md5));
    object.insert(QStringLiteral("name"), QString::fromStdWString(name));
    return QJsonDocument(object).toJson();
}

// The client for a base address that cpprestsdk accepts.
std::optional<web::http::client::http_client> HttpClientFor(const QString& endPoint)
{
    // web::uri throws on malformed text and the client constructor on an unsupported scheme; both
    // turn into an empty optional, which the blocking methods test before sending.
    try {
        return web::http::client::http_client(
            web::uri(ComponentCommonUtils::ToStringT(endPoint.toStdWString())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// The endpoint is read once, so a later change in EnvService reaches only clients constructed
// after it.
PyloStoreClient::PyloStoreClient()
    : m_spNetworkAccessManager(std::make_shared<QNetworkAccessManager>(nullptr)),
      m_apiEndPoint(QString::fromStdWString(EnvService::GetPyloApiEndPoint()))
{
}

// Copies share one network manager, which lives until the last of them is gone.
PyloStoreClient::PyloStoreClient(const PyloStoreClient& other) = default;

PyloStoreClient& PyloStoreClient::operator=(const PyloStoreClient& other) = default;

PyloStoreClient::~PyloStoreClient() = default;

// Yields either a non-empty token with its user ID or two empty strings. Clearing first keeps a
// caller's old values from surviving an early return, and GetComponentDetailFromHttp leaves out
// the header for an empty string.
void PyloStoreClient::GetAuthorization(std::wstring& userId, std::wstring& token) const
{
    userId.clear();
    token.clear();
    UserService* service = UserService::Get();
    if (!service)
        return;
    std::wstring currentToken = service->GetToken();
    if (currentToken.empty())
        return;
    userId = service->GetUserId();
    token = std::move(currentToken);
}

void PyloStoreClient::ConfigureAuthorization(QNetworkRequest& request) const
{
    UserService* service = UserService::Get();
    QString shown = QStringLiteral("<none>");
    if (service) {
        const QByteArray value = QString::fromStdWString(service->GetToken()).toUtf8();
        request.setRawHeader(QByteArrayLiteral("Authorization"), value);
        shown = QStringLiteral("<redacted, %1 bytes>").arg(value.size());
    }
    IOrqLogger::Get()->LogDebug(OrqLogObject{OrqLogObject(L"Authorization header: "), OrqLogObject(shown)});
}

CustomReply<std::wstring>* PyloStoreClient::GetObjectKey(const std::wstring& md5) const
{
    // The two-argument arg() fills both markers in one pass, so a "%2F" inside the endpoint is not
    // mistaken for the second marker.
    const QString url = QStringLiteral("%1/stores/object_key?md5=%2").arg(m_apiEndPoint, QueryValue(md5));
    LogInfo(QStringLiteral("request for object key. request url:") + url);
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    ConfigureAuthorization(request);

    auto* pCustomReply = new CustomReply<std::wstring>(nullptr);
    if (!m_spNetworkAccessManager) {
        Warn(__LINE__, "zentorq::PyloStoreClient::GetObjectKey", L"m_spNetworkAccessManager 为空");
        // The caller gets a non-null object here too, but one with neither a reply nor a handler.
        return pCustomReply;
    }
    pCustomReply->SetReply(m_spNetworkAccessManager->get(request));
    pCustomReply->SetResponseHandler(std::make_shared<PyloSimpleDataResponseHandler<std::wstring>>());
    return pCustomReply;
}

CustomReply<std::shared_ptr<PyloUploadPolicy>>* PyloStoreClient::GetUploadPolicy(const std::wstring& md5,
                                                                                 const std::wstring& name) const
{
    const QString url = QStringLiteral("%1/stores/post_policy").arg(m_apiEndPoint);
    LogInfo(QStringLiteral("request for upload policy. request url:") + url);
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QVariant(QStringLiteral("application/json")));
    ConfigureAuthorization(request);
    const QByteArray body = PolicyRequestBody(md5, name);
    LogInfo(QStringLiteral("request for upload policy. request body:") + QString::fromUtf8(body));

    auto* pCustomReply = new CustomReply<std::shared_ptr<PyloUploadPolicy>>(nullptr);
    if (!m_spNetworkAccessManager) {
        Warn(__LINE__, "zentorq::PyloStoreClient::GetUploadPolicy", L"m_spNetworkAccessManager 为空");
        return pCustomReply;
    }
    QNetworkReply* pReply = m_spNetworkAccessManager->post(request, body);
    if (!pReply) {
        Warn(__LINE__, "zentorq::PyloStoreClient::GetUploadPolicy", L"pReply 为空");
        return pCustomReply;
    }
    pCustomReply->SetReply(pReply);
    pCustomReply->SetResponseHandler(std::make_shared<PyloUploadPolicyResponseHandler>());
    return pCustomReply;
}

// Blocks the calling thread for the whole exchange. An empty string covers a rejected endpoint, a
// transport error, a timeout, a status outside 200 to 299 and an answer without a usable key
// alike.
std::wstring PyloStoreClient::GetObjectKeyByHttp(const std::wstring& md5) const
{
    const std::optional<web::http::client::http_client> client = HttpClientFor(m_apiEndPoint);
    const QString path = QStringLiteral("/stores/object_key?md5=%1").arg(QueryValue(md5));
    LogInfo(QStringLiteral("request for object key. request url:") + path);
    if (!client)
        return std::wstring();
    std::wstring userId, token;
    GetAuthorization(userId, token);
    std::string response;
    if (!ComponentCommonUtils::GetComponentDetailFromHttp(*client, path.toStdWString(), std::wstring(), userId,
                                                          token, response, L"GET", std::string()))
        return std::wstring();
    return detail::ObjectKeyFromAnswer(response);
}

std::shared_ptr<PyloUploadPolicy> PyloStoreClient::GetUploadPolicyByHttp(const std::wstring& md5,
                                                                          const std::wstring& name) const
{
    const std::optional<web::http::client::http_client> client = HttpClientFor(m_apiEndPoint);
    // The missing leading slash makes no difference: JoinUrl strips slashes on both sides and puts
    // exactly one between base and path.
    const QString path = QStringLiteral("stores/post_policy");
    LogInfo(QStringLiteral("request for upload policy. request url:") + path);
    const QByteArray body = PolicyRequestBody(md5, name);
    LogInfo(QStringLiteral("request for upload policy. request body:") + QString::fromUtf8(body));
    if (!client)
        return nullptr;
    std::wstring userId, token;
    GetAuthorization(userId, token);
    std::string response;
    // The body is never empty, so the callee always sends it, as application/json; the empty third
    // argument is ignored there.
    if (!ComponentCommonUtils::GetComponentDetailFromHttp(*client, path.toStdWString(), std::wstring(), userId,
                                                          token, response, L"POST", body.toStdString()))
        return nullptr;
    return detail::UploadPolicyFromAnswer(response);
}

} // namespace zentorq
