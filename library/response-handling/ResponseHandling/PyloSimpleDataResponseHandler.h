#pragma once

#include "ResponseHandling/PyloResponseHandler.h"

#include <string>

namespace zentorq {

// Defined for wide-string results only.
template <typename T>
class PyloSimpleDataResponseHandler;

template <>
class PyloSimpleDataResponseHandler<std::wstring> : public PyloResponseHandler<std::wstring> {
protected:
    // Any data but a JSON string gives the empty string, without an error.
    void HandleData(const QJsonValue& data) override { m_result = data.toString(QString()).toStdWString(); }
};

} // namespace zentorq
