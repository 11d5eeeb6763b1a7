/*
 * Builds the component store's requests and sends them in two ways. The asynchronous methods hand
 * a QNetworkRequest to the shared manager and return a CustomReply, whose handler reads the answer
 * later. The blocking ones pass a relative path, body and credentials to ExchangeByHttp and read
 * the answer text before returning. Both ask UserService for the token on each request, so a new
 * token takes effect with the next call.
 */
#include "ZentOrqStoreService/PyloStoreClient.h"

#include "SiblingInterfaces/DebugMessageMgr.h"
#include "SiblingInterfaces/EnvService.h"
#include "SiblingInterfaces/IOrqLogger.h"
#include "SiblingInterfaces/UserService.h"
#include "ResponseHandling/PyloSimpleDataResponseHandler.h"
#include "ZentOrqStoreService/BlockingAnswers.h"
#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"
#include "ZentOrqStoreService/StoreRequests.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace zentorq {

namespace {

const wchar_t kOwnerTag[] = L"zentorq-store";
const wchar_t kDateTag[] = L"2020-09-22";

// The line comes from the caller, because __LINE__ here would name this helper for every warning.
void Warn(int line, const char* function, const wchar_t* message)
{
    hesk::DebugMessageMgr::GetDebugMessageMgr()->ShowDebugWarn(__FILE__, line, function, message, kOwnerTag, kDateTag);
}

} // namespace

// The base address is read once, so a later change in EnvService does not reach this client or its
// copies. The manager has no parent, as the shared pointer alone must delete it, and it belongs to
// the thread that runs this constructor.
PyloStoreClient::PyloStoreClient()
    : m_spNetworkAccessManager(std::make_shared<QNetworkAccessManager>(nullptr)),
      m_apiEndPoint(QString::fromStdWString(EnvService::GetPyloApiEndPoint()))
{}

PyloStoreClient::PyloStoreClient(const PyloStoreClient& other) = default;

PyloStoreClient& PyloStoreClient::operator=(const PyloStoreClient& other) = default;

PyloStoreClient::~PyloStoreClient() = default;

// Both texts stay empty without a service or a token, so a user id is never handed out without its
// token.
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

// Without a service the request goes out with no Authorization header. The log gets only the
// length in UTF-8 bytes: a 20-letter ASCII token shows as "<redacted, 20 bytes>".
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
    const QString url = detail::ObjectKeyUrl(m_apiEndPoint, md5);
    detail::LogObjectKeyRequest(url);
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    ConfigureAuthorization(request);

    // Created before the check, so the caller gets an object to own on the early return too.
    auto* pCustomReply = new CustomReply<std::wstring>(nullptr);
    if (!m_spNetworkAccessManager) {
        Warn(__LINE__, "zentorq::PyloStoreClient::GetObjectKey", L"m_spNetworkAccessManager 为空");
        return pCustomReply;
    }
    pCustomReply->SetReply(m_spNetworkAccessManager->get(request));
    // Needed although the registry has a handler for std::wstring: that one is
    // SimpleDataResponseHandler, which reads the service's dialect and not the component store's.
    pCustomReply->SetResponseHandler(std::make_shared<PyloSimpleDataResponseHandler<std::wstring>>());
    return pCustomReply;
}

CustomReply<std::shared_ptr<PyloUploadPolicy>>* PyloStoreClient::GetUploadPolicy(const std::wstring& md5,
                                                                                 const std::wstring& name) const
{
    const QString url = detail::UploadPolicyUrl(m_apiEndPoint);
    detail::LogUploadPolicyRequest(url);
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QVariant(QStringLiteral("application/json")));
    ConfigureAuthorization(request);
    const QByteArray body = detail::PolicyRequestBody(md5, name);
    detail::LogUploadPolicyBody(body);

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
    // The registry has no row for this result type, so without this handler the reply would end
    // with "ResponseHandler not found."
    pCustomReply->SetResponseHandler(std::make_shared<PyloUploadPolicyResponseHandler>());
    return pCustomReply;
}

std::wstring PyloStoreClient::GetObjectKeyByHttp(const std::wstring& md5) const
{
    const QString path = detail::ObjectKeyPath(md5);
    detail::LogObjectKeyRequest(path);
    std::wstring userId, token;
    GetAuthorization(userId, token);
    std::string response;
    // A failed exchange returns the same empty text as an answer without a key, so callers cannot
    // tell the two apart.
    if (!detail::ExchangeByHttp(m_apiEndPoint, path, L"GET", std::string(), userId, token, response))
        return std::wstring();
    return detail::ObjectKeyFromAnswer(response);
}

std::shared_ptr<PyloUploadPolicy> PyloStoreClient::GetUploadPolicyByHttp(const std::wstring& md5,
                                                                         const std::wstring& name) const
{
    const QString path = detail::UploadPolicyPath();
    detail::LogUploadPolicyRequest(path);
    const QByteArray body = detail::PolicyRequestBody(md5, name);
    detail::LogUploadPolicyBody(body);
    std::wstring userId, token;
    GetAuthorization(userId, token);
    std::string response;
    if (!detail::ExchangeByHttp(m_apiEndPoint, path, L"POST", body.toStdString(), userId, token, response))
        return nullptr;
    // Null unless "data" is an object. Missing members read as empty: {"data":{"host":"h"}} gives
    // a policy with host "h", an empty object key and no form fields.
    return detail::UploadPolicyFromAnswer(response);
}

} // namespace zentorq
