#pragma once

#include "PyloStoreService/HttpFrontEnd.h"
#include "PyloStoreService/ServiceContext.h"
#include "PyloStoreService/S3ObjectProbe.h"

#include <memory>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// The authenticated JSON endpoints under <base path>/stores/.
class StoresApi {
public:
    StoresApi(ServiceContext& context, const boost::asio::any_io_executor& executor);

    // The session's request is under <base path>/stores/.
    void Handle(const std::shared_ptr<HttpSession>& session);

    // {"code":..,"message":..,"data":..}, message in UTF-8.
    static std::string Envelope(std::string_view code, std::string_view message, std::string_view dataJson = "null");
    // {"code":..,"message":..,"data": with the data and the closing brace still to come.
    static void AppendEnvelopeHead(std::string& out, std::string_view code, std::string_view message);

private:
    bool Authorized(const HttpSession& session) const;
    void ObjectKey(const std::shared_ptr<HttpSession>& session);
    void PostPolicy(const std::shared_ptr<HttpSession>& session, const std::string& body);
    void AppendStorageHost(std::string& out, const HttpSession& session) const;
    bool IsStoresPath(std::string_view path, std::string_view endpoint) const;

    ServiceContext& m_context;
    std::unique_ptr<S3ObjectProbe> m_probe; // with a storage endpoint only
};

} // namespace zentorq::storeservice
