#include "ZentOrqStoreService/ResponseHandlers/PyloUploadPolicyResponseHandler.h"

#include <QJsonObject>

#include <algorithm>
#include <utility>
#include <vector>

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
    // Qt iterates in ascending order of the names, except that it drops a
    // U+FEFF opening a name yet files the member under the name as read; only
    // then are the fields sorted here.
    std::vector<std::pair<QString, QJsonValue>> fields;
    fields.reserve(std::size_t(params.size()));
    bool sorted = true;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        if (!fields.empty() && it.key() < fields.back().first)
            sorted = false;
        fields.emplace_back(it.key(), it.value());
    }
    if (!sorted)
        std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields)
        m_result->SetFormParameter(name.toStdWString(), value.toString(QString()).toStdWString());
}

} // namespace zentorq
