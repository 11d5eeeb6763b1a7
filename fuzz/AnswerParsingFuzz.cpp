// The blocking requests' answers, read by jsoncpp. Where Qt's reader, which
// serves the asynchronous forms, reads the same strings, both forms agree.

#include "FuzzReply.h"

#include "ZentOrqStoreService/AnswerParsing.h"

#include <QJsonDocument>

using namespace zentorq;
using namespace zentorq::fuzz;

namespace {

// A string as Qt reads it, or nothing for any other value. A lone surrogate
// escape becomes one U+FFFD in Qt and three in jsoncpp's bytes: garbage either
// way, so such strings are not compared.
std::optional<std::wstring> QtString(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    std::wstring text = value.toString().toStdWString();
    if (text.find(L'\ufffd') != std::wstring::npos)
        return std::nullopt;
    return text;
}

std::optional<std::wstring> QtString(const QJsonObject& object, const char* name)
{
    return QtString(object.value(QLatin1String(name)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    StartLogTap();
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const std::wstring key = detail::ObjectKeyFromAnswer(answer);
    const std::shared_ptr<PyloUploadPolicy> policy = detail::UploadPolicyFromAnswer(answer);

    const std::optional<QJsonDocument> doc = QtRead(QByteArray::fromRawData(answer.data(), int(size)));
    const bool qtRead = doc && doc->isObject();
    const QJsonObject root = doc ? doc->object() : QJsonObject();
    if (qtRead && !key.empty()) {
        if (const auto expected = QtString(root, "data"))
            Require(key == *expected, "both forms read the same object key");
    }
    if (!policy)
        return 0;
    const PyloUploadPolicy::FormParameters fields = policy->GetFormParameters();
    for (size_t i = 1; i < fields.size(); ++i)
        Require(!(fields[i].first < fields[i - 1].first), "the fields are sorted by name");
    if (!qtRead)
        return 0;
    const QJsonObject object = root.value(QLatin1String("data")).toObject();
    if (const auto host = QtString(object, "host"))
        Require(policy->Host() == *host, "the policy carries the host");
    if (const auto objectKey = QtString(object, "objectKey"))
        Require(policy->ObjectKey() == *objectKey, "the policy carries the object key");
    const QJsonObject params = object.value(QLatin1String("formParameters")).toObject();
    for (const auto& field : fields) {
        if (field.first.find(L'\ufffd') != std::wstring::npos)
            continue;
        if (const auto value = QtString(params.value(QString::fromStdWString(field.first))))
            Require(field.second == *value, "both forms read the same field value");
    }
    return 0;
}
