#include "ZentOrqStoreService/StoreRequests.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"

#include <exception>
#include <optional>

namespace zentorq::detail {

namespace {

// The client for a base address that cpprestsdk accepts.
std::optional<web::http::client::http_client> HttpClientFor(const QString& endPoint)
{
    try {
        return web::http::client::http_client(web::uri(ComponentCommonUtils::ToStringT(endPoint.toStdWString())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

bool ExchangeByHttp(const QString& endPoint, const QString& path, const std::wstring& method, const std::string& body,
                    const std::wstring& userId, const std::wstring& token, std::string& response)
{
    const std::optional<web::http::client::http_client> client = HttpClientFor(endPoint);
    if (!client)
        return false;
    return ComponentCommonUtils::GetComponentDetailFromHttp(*client, path.toStdWString(), std::wstring(), userId, token,
                                                            response, method, body);
}

} // namespace zentorq::detail
