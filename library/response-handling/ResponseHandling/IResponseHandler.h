#pragma once

#include "ResponseHandling/ReplyCheck.h"

#include <QJsonObject>

#include <string>

class QNetworkReply;

namespace zentorq {

// Turns one finished network reply into a result of type T and an error
// message. T() is the empty result.
template <typename T>
// The exported members are these: copies, and no moves, which would be new exports.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class IResponseHandler {
public:
    // Defined below the class, so that an exported instance carries them
    // (MinGW exports no member defined in the class body).
    IResponseHandler();
    IResponseHandler(const IResponseHandler&);
    IResponseHandler& operator=(const IResponseHandler&);
    virtual ~IResponseHandler();

    // Resets the outcome, checks and parses the reply; leaves the error message
    // (empty on success) in errorMessage and returns the result.
    virtual T Handle(QNetworkReply* reply, std::wstring& errorMessage);

protected:
    virtual void HandleBody(const QJsonObject& body) = 0;

    // The steps of Handle on one pair of outcome fields: reset, check, copy out.
    template <typename Check>
    static T Run(T& result, std::wstring& error, std::wstring& errorOut, Check&& check)
    {
        result = T();
        error.clear();
        check();
        if (&errorOut != &error)
            errorOut = error;
        return result;
    }

    T m_result{};
    std::wstring m_errorMessage;

private:
    // Below the class too, so that the exported instance carries it.
    void PrivateHandle(QNetworkReply* reply);
};

template <typename T>
IResponseHandler<T>::IResponseHandler() = default;
template <typename T>
IResponseHandler<T>::IResponseHandler(const IResponseHandler&) = default;
template <typename T>
IResponseHandler<T>& IResponseHandler<T>::operator=(const IResponseHandler&) = default;
template <typename T>
IResponseHandler<T>::~IResponseHandler() = default;
template <typename T>
T IResponseHandler<T>::Handle(QNetworkReply* reply, std::wstring& errorMessage)
{
    return Run(m_result, m_errorMessage, errorMessage, [&] { PrivateHandle(reply); });
}
template <typename T>
void IResponseHandler<T>::PrivateHandle(QNetworkReply* reply)
{
    QJsonObject body;
    if (detail::CheckReply(reply, detail::Dialect::Pylo, m_errorMessage, body))
        HandleBody(body);
}

} // namespace zentorq
