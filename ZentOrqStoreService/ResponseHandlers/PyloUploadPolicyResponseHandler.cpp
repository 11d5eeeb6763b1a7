#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

#include <QJsonObject>

#include <algorithm>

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
    // Sorted here: Qt 5.15 drops a U+FEFF opening a name yet files the member
    // under the name as read, so its order is not that of the names it gives.
    PyloUploadPolicy::FormParameters fields;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        fields.emplace_back(it.key().toStdWString(), it.value().toString(QString()).toStdWString());
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& field : fields)
        m_result->SetFormParameter(field.first, field.second);
}

} // namespace zentorq
