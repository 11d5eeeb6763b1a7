#pragma once

#include "zenttrubdatamanagement_export.h"

// cpprestsdk's U() macro would clash with users' code (GoogleTest among them).
#ifndef _TURN_OFF_PLATFORM_STRING
#define _TURN_OFF_PLATFORM_STRING // NOLINT(bugprone-reserved-identifier): cpprestsdk names it so
#endif
#include <cpprest/http_client.h>

#include <chrono>
#include <string>

namespace zentorq {

class ZENTTRUBDATAMANAGEMENT_EXPORT ComponentCommonUtils {
public:
    // One blocking exchange with client's base address joined to path by one
    // slash. True only for a 2xx answer, whose body lands in response; false on
    // a transport error, the time-out or any other status. Never throws.
    static bool GetComponentDetailFromHttp(web::http::client::http_client client, const std::wstring& path,
                                           const std::wstring& third, const std::wstring& userId,
                                           const std::wstring& token, std::string& response, std::wstring method,
                                           const std::string& body);

    // Limit on the whole exchange, 30 s unless set; a call returns within it and a second more.
    static void SetTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds Timeout();
    // Largest answer body taken; a longer one fails the exchange. 16 MiB unless set.
    static void SetMaxResponseSize(std::size_t bytes);
    static std::size_t MaxResponseSize();

    // Wide text in cpprestsdk's own string type (UTF-8 off Windows).
    static utility::string_t ToStringT(const std::wstring& text);
};

} // namespace zentorq
