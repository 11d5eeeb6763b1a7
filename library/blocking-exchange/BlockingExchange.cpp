// The blocking exchange's module: the sibling's cpprestsdk exchange behind one
// C function, loaded by the client library on its first blocking request.

#include "ZentOrqStoreService/BlockingExchange.h"

#include "SiblingInterfaces/ComponentCommonUtils.h"
#include "zentorqblockingexchange_export.h"

#include <exception>
#include <type_traits>
#include <optional>

namespace {

// The client for a base address that cpprestsdk accepts.
std::optional<web::http::client::http_client> HttpClientFor(const std::wstring& endPoint)
{
    try {
        return web::http::client::http_client(web::uri(zentorq::ComponentCommonUtils::ToStringT(endPoint)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" ZENTORQBLOCKINGEXCHANGE_EXPORT bool
zentorq_blocking_exchange(const std::wstring& endPoint, const std::wstring& path, const std::wstring& method,
                          const std::string& body, const std::wstring& userId, const std::wstring& token,
                          std::string& response) noexcept
{
    static_assert(std::is_same_v<decltype(zentorq_blocking_exchange), zentorq::detail::BlockingExchangeFunction>);
    try {
        const std::optional<web::http::client::http_client> client = HttpClientFor(endPoint);
        if (!client)
            return false;
        return zentorq::ComponentCommonUtils::GetComponentDetailFromHttp(*client, path, std::wstring(), userId, token,
                                                                         response, method, body);
    } catch (...) {
        return false; // nothing may cross the C boundary
    }
}
