#pragma once

#include <QNetworkReply>

#include <string>

namespace zentorq::test {

template <typename T>
struct Outcome {
    T result;
    std::wstring error;
};

// One Handle call, the caller's error message starting non-empty.
template <typename Handler>
auto RunHandler(Handler& handler, QNetworkReply* reply)
{
    Outcome<decltype(handler.Handle(reply, std::declval<std::wstring&>()))> outcome{{}, L"stale"};
    outcome.result = handler.Handle(reply, outcome.error);
    return outcome;
}

} // namespace zentorq::test
