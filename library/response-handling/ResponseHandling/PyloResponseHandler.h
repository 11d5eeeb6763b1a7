#pragma once

#include "ResponseHandling/IResponseHandler.h"

#include <QJsonValue>

namespace zentorq {

// The component-store dialect: the base's outcome fields and reply check, and
// the response envelope.
template <typename T>
// The exported members are these: copies, and no moves, which would be new exports.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class PyloResponseHandler : public IResponseHandler<T> {
public:
    // Defined below the class, so that an exported instance carries them
    // (MinGW exports no member defined in the class body).
    PyloResponseHandler();
    PyloResponseHandler(const PyloResponseHandler&);
    PyloResponseHandler& operator=(const PyloResponseHandler&);
    ~PyloResponseHandler() override;

protected:
    void HandleBody(const QJsonObject& body) override;

    virtual void HandleData(const QJsonValue& data) = 0;
};

template <typename T>
PyloResponseHandler<T>::PyloResponseHandler() = default;
template <typename T>
PyloResponseHandler<T>::PyloResponseHandler(const PyloResponseHandler&) = default;
template <typename T>
PyloResponseHandler<T>& PyloResponseHandler<T>::operator=(const PyloResponseHandler&) = default;
template <typename T>
PyloResponseHandler<T>::~PyloResponseHandler() = default;
template <typename T>
void PyloResponseHandler<T>::HandleBody(const QJsonObject& body)
{
    if (detail::EnvelopeSucceeded(body, this->m_errorMessage))
        HandleData(body[QLatin1String("data")]);
}

} // namespace zentorq
