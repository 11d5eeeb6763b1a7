#pragma once

#include "ResponseHandling/IResponseHandler.h"

#include <QJsonValue>

namespace zentorq {

// The service dialect: its own outcome fields (hiding the inherited pair, which
// stays empty), its own reply check and log shapes, the same envelope.
template <typename T>
// The exported members are these: copies, and no moves, which would be new exports.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class ResponseHandlerBase : public IResponseHandler<T> {
public:
    ResponseHandlerBase() = default;
    ResponseHandlerBase(const ResponseHandlerBase&) = default;
    ResponseHandlerBase& operator=(const ResponseHandlerBase&) = default;
    ~ResponseHandlerBase() override = default;

    T Handle(QNetworkReply* reply, std::wstring& errorMessage) override
    {
        return IResponseHandler<T>::Run(m_result, m_errorMessage, errorMessage, [&] { PrivateHandle(reply); });
    }

protected:
    virtual void HandleData(const QJsonValue& data) = 0;

    T m_result{};
    std::wstring m_errorMessage;

private:
    void HandleBody(const QJsonObject& body) override
    {
        if (detail::EnvelopeSucceeded(body, m_errorMessage))
            HandleData(body[QLatin1String("data")]);
    }

    void PrivateHandle(QNetworkReply* reply)
    {
        QJsonObject body;
        if (detail::CheckReply(reply, detail::Dialect::Service, m_errorMessage, body))
            HandleBody(body);
    }
};

} // namespace zentorq
