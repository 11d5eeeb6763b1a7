#pragma once

#include "ResponseHandling/IResponseHandler.h"

#include <QJsonValue>

namespace zentorq {

// The component-store dialect: the base's outcome fields and reply check, and
// the response envelope.
template <typename T>
class PyloResponseHandler : public IResponseHandler<T> {
public:
    PyloResponseHandler() = default;
    PyloResponseHandler(const PyloResponseHandler&) = default;
    PyloResponseHandler& operator=(const PyloResponseHandler&) = default;
    ~PyloResponseHandler() override = default;

protected:
    void HandleBody(const QJsonObject& body) override
    {
        if (detail::EnvelopeSucceeded(body, this->m_errorMessage))
            HandleData(body[QLatin1String("data")]);
    }

    virtual void HandleData(const QJsonValue& data) = 0;
};

} // namespace zentorq
