#pragma once

#include "PyloStoreService/HttpFrontEnd.h"
#include "PyloStoreService/ServiceContext.h"
#include "PyloStoreService/S3ObjectProbe.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentorq::storeservice {

// The authenticated JSON endpoints under <base path>/stores/.
class StoresApi {
public:
    StoresApi(ServiceContext& context, const boost::asio::any_io_executor& executor);

    // The answer to the session's request under <base path>/stores/; none when it comes later, once
    // the body is read or the storage has said whether it holds the object.
    std::optional<Answer> Handle(const std::shared_ptr<HttpSession>& session);

    // An envelope without data as the whole answer.
    static Answer Refusal(unsigned status, std::string_view code, std::string_view message, bool close = false);
    // {"code":..,"message":..,"data":..}, message in UTF-8.
    static std::string Envelope(std::string_view code, std::string_view message, std::string_view dataJson = "null");
    // {"code":..,"message":..,"data": with the data and the closing brace still to come.
    static void AppendEnvelopeHead(std::string& out, std::string_view code, std::string_view message);

private:
    bool Authorized(const HttpSession::Request& request) const;
    std::optional<Answer> ObjectKey(const std::shared_ptr<HttpSession>& session);
    Answer Probed(const std::string& key, const ProbeResult& result);
    Answer PostPolicy(const HttpSession::Request& header, const std::string& body) const;
    void AppendStorageHost(std::string& out, const HttpSession::Request& request) const;
    bool IsStoresPath(std::string_view path, std::string_view endpoint) const;

    ServiceContext& m_context;
    std::unique_ptr<S3ObjectProbe> m_probe; // with a storage endpoint only
};

} // namespace zentorq::storeservice
