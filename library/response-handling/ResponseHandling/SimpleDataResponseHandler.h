#pragma once

#include "ResponseHandling/ResponseHandlerBase.h"

#include <string>

namespace zentorq {

// For a result type that has no string form: every successful envelope is an error.
template <typename T>
class SimpleDataResponseHandler : public ResponseHandlerBase<T> {
protected:
    void HandleData(const QJsonValue&) override { this->m_errorMessage = L"undefined simple data handler."; }
};

template <>
class SimpleDataResponseHandler<std::wstring> : public ResponseHandlerBase<std::wstring> {
protected:
    void HandleData(const QJsonValue& data) override { m_result = data.toString(QString()).toStdWString(); }
};

} // namespace zentorq
