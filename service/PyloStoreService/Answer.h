#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace zentorq::storeservice {

namespace http = boost::beast::http;

// What a handler answers, built without the connection, which writes it in one place
// (HttpSession::Respond): status, headers and body, and whether the connection ends after it.
// The session sets the version, Connection and Content-Length, and drops the body for a HEAD.
struct Answer {
    http::response<http::string_body> response;
    bool close = false;
};

// A status, a Content-Type (none when empty) and a body.
inline Answer MakeAnswer(unsigned status, std::string_view contentType, std::string body, bool close = false)
{
    Answer answer{http::response<http::string_body>{static_cast<http::status>(status), 11}, close};
    if (!contentType.empty())
        answer.response.set(http::field::content_type,
                            boost::beast::string_view(contentType.data(), contentType.size()));
    answer.response.body() = std::move(body);
    return answer;
}

} // namespace zentorq::storeservice
