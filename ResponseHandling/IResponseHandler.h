#pragma once

#include "ResponseHandling/ReplyCheck.h"

#include <QJsonObject>

#include <string>

class QNetworkReply;

namespace zentorq {

// Turns one finished network reply into a result of type T and an error
// message. T() is the empty result.
template <typename T>
class IResponseHandler {
public:
    IResponseHandler() = default;
    IResponseHandler(const IResponseHandler&) = default;
    IResponseHandler& operator=(const IResponseHandler&) = default;
    virtual ~IResponseHandler() = default;

    // Resets the outcome, checks and parses the reply; leaves the error message
    // (empty on success) in errorMessage and returns the result.
    virtual T Handle(QNetworkReply* reply, std::wstring& errorMessage)
    {
        m_result = T();
        m_errorMessage.clear();
        PrivateHandle(reply);
        if (&errorMessage != &m_errorMessage)
            errorMessage = m_errorMessage;
        return m_result;
    }

protected:
    virtual void HandleBody(const QJsonObject& body) = 0;

    T m_result{};
    std::wstring m_errorMessage;

private:
    void PrivateHandle(QNetworkReply* reply)
    {
        QJsonObject body;
        if (detail::CheckReply(reply, detail::Dialect::ComponentStore, m_errorMessage, body))
            HandleBody(body);
    }
};

} // namespace zentorq
