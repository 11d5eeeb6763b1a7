#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

#include <QJsonObject>

namespace zentorq {

PyloUploadPolicyResponseHandler::PyloUploadPolicyResponseHandler() = default;

PyloUploadPolicyResponseHandler::PyloUploadPolicyResponseHandler(const PyloUploadPolicyResponseHandler& other) = default;

PyloUploadPolicyResponseHandler&
PyloUploadPolicyResponseHandler::operator=(const PyloUploadPolicyResponseHandler& other) = default;

PyloUploadPolicyResponseHandler::~PyloUploadPolicyResponseHandler() = default;

void PyloUploadPolicyResponseHandler::HandleData(const QJsonValue& data)
{
    const QJsonObject object = data.toObject();
    if (object.isEmpty()) {
        m_result = nullptr;
        return;
    }
    m_result = std::make_shared<PyloUploadPolicy>();
    m_result->SetHost(object.value(QLatin1String("host")).toString().toStdWString());
    m_result->SetObjectKey(object.value(QLatin1String("objectKey")).toString().toStdWString());
    const QJsonObject params = object.value(QLatin1String("formParameters")).toObject();
    // QJsonObject iterates in ascending order of the keys, as keys() lists them.
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        m_result->SetFormParameter(it.key().toStdWString(), it.value().toString(QString()).toStdWString());
}

} // namespace zentorq
