#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

#include "ZentOrqStoreService/StoreRequests.h"

#include <QJsonObject>

#include <utility>

namespace zentorq {

PyloUploadPolicyResponseHandler::PyloUploadPolicyResponseHandler() = default;

PyloUploadPolicyResponseHandler::PyloUploadPolicyResponseHandler(const PyloUploadPolicyResponseHandler& other) =
    default;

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
    PyloUploadPolicy::FormParameters fields;
    fields.reserve(std::size_t(params.size()));
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        fields.emplace_back(it.key().toStdWString(), it.value().toString(QString()).toStdWString());
    // Qt iterates in the order of UTF-16 units, not of code points, and it drops
    // a U+FEFF opening a name yet files the member under the name as read; only
    // where that shows does this reorder them.
    detail::SortByName(fields);
    // The record is new: taking the list whole is appending each field in turn.
    m_result->m_formParameters = std::move(fields);
}

} // namespace zentorq
